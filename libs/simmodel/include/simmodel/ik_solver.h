#pragma once

// Inverse kinematics on SimTK::Assembler: the model's markers follow the
// marker reference and its bodies' orientations the orientation reference,
// each as a weighted goal; clamped coordinates stay inside their ranges.
// `assemble` sets the goals up anew and solves from the given state;
// `track` moves the targets to their current values and solves from the
// previous solution, keeping the goals.

#include <simmodel/model.h>
#include <simmodel/references.h>

#include <memory>

namespace simmodel {

class InverseKinematicsSolver {
public:
    // The model must keep its system (no rebuild) while the solver lives.
    // constraintWeight is the weight of the system's own constraints
    // (SimTK::Infinity: enforced exactly).
    InverseKinematicsSolver(const Model& model, std::shared_ptr<MarkersReference> markers,
                            std::shared_ptr<OrientationsReference> orientations,
                            double constraintWeight = SimTK::Infinity);
    virtual ~InverseKinematicsSolver();
    InverseKinematicsSolver(const InverseKinematicsSolver&) = delete;
    InverseKinematicsSolver& operator=(const InverseKinematicsSolver&) = delete;

    // Takes effect at the next `assemble`.
    void setAccuracy(double accuracy) { accuracy_ = accuracy; }
    double accuracy() const { return accuracy_; }

    // Writes the solved coordinates (and the time) into `state`. Throws
    // what the assembler throws when it cannot meet the accuracy.
    void assemble(SimTK::State& state);
    // Needs a successful `assemble` first (std::logic_error otherwise).
    void track(SimTK::State& state);

    bool hasAssembler() const { return assembler_ != nullptr; }
    const SimTK::Assembler& getAssembler() const;

protected:
    // Builds a new assembler: accuracy, constraint weight, clamped ranges,
    // then the marker goal (condition 1) and the orientation goal
    // (condition 2) after the built-in constraints (condition 0). A
    // reference name the model does not know throws std::invalid_argument.
    virtual void setupGoals(SimTK::State& state);
    SimTK::Assembler& updAssembler();
    const Model& getModel() const { return model_; }

private:
    void updateGoals(const SimTK::State& state);

    const Model& model_;
    std::shared_ptr<MarkersReference> markersRef_;
    std::shared_ptr<OrientationsReference> orientationsRef_;
    double constraintWeight_;
    double accuracy_ = 1e-4;
    std::unique_ptr<SimTK::Assembler> assembler_;
    SimTK::Markers* markerGoal_ = nullptr;               // owned by the assembler
    SimTK::OrientationSensors* orientationGoal_ = nullptr;  // owned by the assembler
    SimTK::Array_<SimTK::Vec3> markerValues_;
    SimTK::Array_<SimTK::Rotation> orientationValues_;
};

}  // namespace simmodel
