/*
 * Fits a model's coordinates to marker positions and body orientations with Simbody's Assembler.
 * An assemble builds a new assembler with its goals, solves on a copy of the state and writes the
 * answer back; a track reuses that assembler and starts from the solution it holds, so it needs a
 * successful assemble first. Both paths load the current reference values into the goals before
 * solving. The assembler owns the goals, and the solver's pointers to them are valid only while
 * that assembler lives.
 */
#include <simmodel/ik_solver.h>

#include <stdexcept>

namespace simmodel {

InverseKinematicsSolver::InverseKinematicsSolver(const Model& model, std::shared_ptr<MarkersReference> markers,
                                                 std::shared_ptr<OrientationsReference> orientations,
                                                 double constraintWeight)
    : model_(model), markersRef_(std::move(markers)), orientationsRef_(std::move(orientations)),
      constraintWeight_(constraintWeight) {}

InverseKinematicsSolver::~InverseKinematicsSolver() = default;

const SimTK::Assembler& InverseKinematicsSolver::getAssembler() const {
    if (!assembler_) throw std::logic_error("IK solver has no assembler before its first assemble");
    return *assembler_;
}

// The assembler is created inside setupGoals(), so an override can call this once the base version
// has run.
SimTK::Assembler& InverseKinematicsSolver::updAssembler() {
    if (!assembler_) throw std::logic_error("IK solver has no assembler before its first assemble");
    return *assembler_;
}

void InverseKinematicsSolver::setupGoals(SimTK::State& state) {
    // Replacing the assembler below destroys the goals it owned, so the pointers to them are
    // cleared first.
    markerGoal_ = nullptr;
    orientationGoal_ = nullptr;
    assembler_ = std::make_unique<SimTK::Assembler>(model_.multibodySystem());
    assembler_->setAccuracy(accuracy_);
    assembler_->setSystemConstraintsWeight(constraintWeight_);
    for (const Coordinate* c : model_.coordinates()) {
        // An unclamped coordinate gets no bounds here and may leave its range during the solve.
        if (!c->clamped()) continue;
        assembler_->restrictQ(c->joint().child().mobilizedBodyIndex(), c->mobilizerQIndex(), c->rangeMin(),
                              c->rangeMax());
    }

    // A null or empty reference adds no goal; the pointer stays null and updateGoals() skips it.
    if (markersRef_ && markersRef_->getNumRefs() > 0) {
        auto goal = std::make_unique<SimTK::Markers>();
        const SimTK::Array_<std::string>& names = markersRef_->getNames();
        SimTK::Array_<double> weights;
        markersRef_->getWeights(state, weights);
        for (unsigned i = 0; i < names.size(); ++i) {
            const Marker* m = model_.findMarker(names[i]);
            // A throw here leaves a new assembler that was never initialized, which track()
            // refuses.
            if (!m) throw std::invalid_argument("IK marker " + names[i] + " is not in the model");
            goal->addMarker(names[i], m->body->mobilizedBodyIndex(), m->location, weights[i]);
        }
        // The observation order is the reference's, fixed for the assembler's life.
        goal->defineObservationOrder(names);
        // The pointer is kept before release() hands ownership to the assembler.
        markerGoal_ = goal.get();
        assembler_->adoptAssemblyGoal(goal.release());
    }

    if (orientationsRef_ && orientationsRef_->getNumRefs() > 0) {
        auto goal = std::make_unique<SimTK::OrientationSensors>();
        const SimTK::Array_<std::string>& names = orientationsRef_->getNames();
        SimTK::Array_<double> weights;
        orientationsRef_->getWeights(state, weights);
        for (unsigned i = 0; i < names.size(); ++i) {
            const Body* b = model_.findBody(names[i]);
            if (!b) throw std::invalid_argument("IK orientation " + names[i] + " is not a body of the model");
            // The identity rotation lines the sensor up with the body frame, so an observed value
            // is the body's own orientation in ground.
            goal->addOSensor(names[i], b->mobilizedBodyIndex(), SimTK::Rotation(), weights[i]);
        }
        goal->defineObservationOrder(names);
        orientationGoal_ = goal.get();
        assembler_->adoptAssemblyGoal(goal.release());
    }
    updateGoals(state);
}

void InverseKinematicsSolver::updateGoals(const SimTK::State& state) {
    if (markerGoal_) {
        // Value i belongs to name i, the observation order fixed during set-up.
        markersRef_->getValues(state, markerValues_);
        for (unsigned i = 0; i < markerValues_.size(); ++i)
            markerGoal_->moveOneObservation(SimTK::Markers::ObservationIx(i), markerValues_[i]);
    }
    if (orientationGoal_) {
        orientationsRef_->getValues(state, orientationValues_);
        for (unsigned i = 0; i < orientationValues_.size(); ++i)
            orientationGoal_->moveOneObservation(SimTK::OrientationSensors::ObservationIx(i),
                                                 orientationValues_[i]);
    }
}

void InverseKinematicsSolver::assemble(SimTK::State& state) {
    // Solving on a copy leaves the caller's state as it was if any step throws.
    SimTK::State working = state;
    setupGoals(working);
    assembler_->initialize(working);
    assembler_->assemble();
    assembler_->updateFromInternalState(working);
    model_.realizePosition(working);
    // Writing q drops the state below the Position stage, so the caller must realize it again
    // before reading transforms.
    state.updQ() = working.getQ();
    state.updTime() = working.getTime();
}

void InverseKinematicsSolver::track(SimTK::State& state) {
    if (!assembler_ || !assembler_->isInitialized())
        throw std::logic_error("IK solver tracks only after a successful assemble");
    updateGoals(state);
    // Only the time comes from the caller's state; coordinates edited there since the last solve
    // do not move the starting point.
    assembler_->track(state.getTime());
    assembler_->updateFromInternalState(state);
}

}  // namespace simmodel
