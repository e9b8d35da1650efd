/*
 * Builds a two-arm model, fits it to measured lengths and gives its solver an extra goal for
 * likely poses and smooth motion. Each arm is a chain of upper arm, ulna and forearm with five
 * coordinates: three at the shoulder, one at the elbow, one for the forearm's turn. The solver
 * shares the target references with the model holder, so new values reach it without a rebuild.
 * The prior goal reads body rotations as features and carries their gradient back to the
 * coordinates.
 */
#include "arm_model.h"

#include <cmath>

namespace qvx::velunt {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Mass properties only matter to the model's validity, not to the IK.
constexpr double kUpperArmMassKg = 1.0;
constexpr double kUpperArmInertiaKgM2 = 0.0010000000000000002;
constexpr double kUlnaMassKg = 0.1;
constexpr double kUlnaInertiaKgM2 = 0.00004;
constexpr double kForearmMassKg = 1.0;
constexpr double kForearmInertiaKgM2 = 0.00064;

// The quaternion round trip (largest-diagonal extraction, normalised)
// removes the drift a chain of products leaves in a rotation matrix.
Mat3 reorthonormalized(const SimTK::Rotation& r) {
    SimTK::Vec4 q = r.convertRotationToQuaternion().asVec4();
    const double n = q.norm();
    if (n > 0.0) q /= n;
    const SimTK::Rotation clean(SimTK::Quaternion(q, true));
    Mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = clean[i][j];
    return m;
}

// Here s is +1 for the left arm, which extends along +y, and -1 for the right. The returned
// pointers refer to parts the model owns and die with it.
ArmSegments buildArm(simmodel::Model& model, const ArmModelSettings& settings, const std::string& side,
                     double s) {
    const double lu = settings.nominalUpperArmLength;
    const double lf = settings.nominalForearmLength;
    simmodel::Body& upper = model.addBody(side + "_upper_arm", kUpperArmMassKg, SimTK::Vec3(0),
                                          SimTK::Inertia(kUpperArmInertiaKgM2));
    simmodel::Body& ulna =
        model.addBody(side + "_ulna", kUlnaMassKg, SimTK::Vec3(0), SimTK::Inertia(kUlnaInertiaKgM2));
    simmodel::Body& forearm = model.addBody(side + "_forearm", kForearmMassKg, SimTK::Vec3(0),
                                            SimTK::Inertia(kForearmInertiaKgM2));

    simmodel::Joint& shoulder = model.addBallJoint(side + "_shoulder_joint", model.ground(), {}, upper, {});
    simmodel::Joint& elbow =
        model.addPinJoint(side + "_elbow_flexion_joint", upper, {SimTK::Vec3(0, s * lu, 0), SimTK::Vec3(0)}, ulna, {});
    simmodel::Coordinate& flexion = elbow.coordinate();
    flexion.setName(side + "_elbow_flexion");
    // Flexion about +Z bends the left arm forward with negative angles.
    if (s > 0)
        flexion.setRange(-settings.elbowFlexionRange[1], -settings.elbowFlexionRange[0]);
    else
        flexion.setRange(settings.elbowFlexionRange[0], settings.elbowFlexionRange[1]);
    flexion.setClamped(true);

    // Turning the pin frames by -s·90° about X puts the pin axis on the arm's long axis.
    const simmodel::FrameOffset alongArm{SimTK::Vec3(0), SimTK::Vec3(-s * kPi / 2, 0, 0)};
    // Both frames get the same turn, so a zero angle leaves the forearm lined up with the ulna.
    // The left axis comes out as +y and the right as -y, pointing from elbow to wrist on either
    // side, which is why one range serves both.
    simmodel::Joint& rotation = model.addPinJoint(side + "_forearm_rotation_joint", ulna, alongArm, forearm, alongArm);
    simmodel::Coordinate& pronation = rotation.coordinate();
    pronation.setName(side + "_forearm_rotation");
    pronation.setRange(settings.forearmRotationRange[0], settings.forearmRotationRange[1]);
    pronation.setClamped(true);

    model.addMarker(side + "_tracker_axis_elbow_marker", forearm, SimTK::Vec3(0));
    model.addMarker(side + "_wrist_marker", forearm, SimTK::Vec3(0, s * lf, 0));
    return {&upper, &ulna, &forearm, &shoulder, &elbow, &rotation, s};
}

void scaleToMeasuredLengths(simmodel::Model& model, SimTK::State& state, const ArmModelSettings& settings,
                            const std::array<double, 4>& measured) {
    simmodel::ScaleSet scales;
    for (int side = 0; side < 2; ++side) {
        const std::string name = side == 0 ? "left" : "right";
        // Only y, the long axis, is stretched: with a nominal length of 0.3, the left upper arm's
        // factor would be 0.24 / 0.3 = 0.8. The measured lengths are ordered left upper arm, left
        // forearm, right upper arm, right forearm.
        scales.push_back({name + "_upper_arm", SimTK::Vec3(1, measured[2 * side] / settings.nominalUpperArmLength, 1)});
        scales.push_back({name + "_ulna", SimTK::Vec3(1, 1, 1)});
        scales.push_back({name + "_forearm", SimTK::Vec3(1, measured[2 * side + 1] / settings.nominalForearmLength, 1)});
    }
    model.scale(state, scales, true, -1.0);
}

}  // namespace

double measuredUpperArmLength(bool left) { return left ? 0.23996929591945498 : 0.24149284813730285; }
double measuredForearmLength(bool left) { return left ? 0.2980301491709896 : 0.2908485260667306; }

// The state must be realised to the position stage first. The report and the solver's goal both go
// through here, so they judge a pose by the same features.
ArmFeatures armFeatures(double s, const simmodel::Body& upperArm, const simmodel::Body& forearm,
                        const SimTK::State& state) {
    return packArmFeatures(s, reorthonormalized(upperArm.transformInGround(state).R()),
                           reorthonormalized(forearm.transformInGround(state).R()));
}

ArmIKSolver::ArmIKSolver(const simmodel::Model& model, std::shared_ptr<LiveMarkersReference> markers,
                         std::shared_ptr<LiveOrientationsReference> orientations, double orientationGoalWeight,
                         GoalHook hook)
    : InverseKinematicsSolver(model, std::move(markers), std::move(orientations), SimTK::Infinity),
      orientationGoalWeight_(orientationGoalWeight), goalHook_(std::move(hook)) {}

void ArmIKSolver::setupGoals(SimTK::State& state) {
    InverseKinematicsSolver::setupGoals(state);
    // Condition 2 is the orientation goal (after constraints and markers).
    updAssembler().setAssemblyConditionWeight(SimTK::AssemblyConditionIndex(2), orientationGoalWeight_);
    // Runs last: the prior goal is then appended behind the existing conditions and does not shift
    // index 2.
    goalHook_(updAssembler());
}

// Keeps references to the bodies and a pointer to two priors, left then right, all of which must
// outlive the condition; the weights are copied and stay fixed.
ArmStatePriorCondition::ArmStatePriorCondition(const simmodel::Body& leftUpperArm,
                                               const simmodel::Body& rightUpperArm,
                                               const simmodel::Body& leftForearm,
                                               const simmodel::Body& rightForearm,
                                               const ArmMotionPrior* motionPriors, double mixtureWeight,
                                               double motionWeight)
    : SimTK::AssemblyCondition("learned_arm_motion"), leftUpperArm_(leftUpperArm), rightUpperArm_(rightUpperArm),
      leftForearm_(leftForearm), rightForearm_(rightForearm), motionPriors_(motionPriors),
      mixtureWeight_(mixtureWeight), motionWeight_(motionWeight) {}

int ArmStatePriorCondition::calcGoal(const SimTK::State& state, SimTK::Real& goal) const {
    evaluate(state, goal, nullptr);
    return 0;
}

int ArmStatePriorCondition::calcGoalGradient(const SimTK::State& state, SimTK::Vector& gradient) const {
    const SimTK::SimbodyMatterSubsystem& matter = getMatterSubsystem();
    bodyGradients_.resize(matter.getNumBodies());
    // Zeroed each time because body torques are added onto what is there; the buffer is a member
    // so repeated calls can reuse its storage.
    bodyGradients_ = SimTK::SpatialVec(SimTK::Vec3(0), SimTK::Vec3(0));
    SimTK::Real goal = 0.0;
    evaluate(state, goal, &bodyGradients_);
    // The body torques map to the mobilities through the system Jacobian's
    // transpose, and from mobilities to coordinates through N⁻ᵀ (the ball
    // joints' Euler angles are not their angular velocities).
    matter.multiplyBySystemJacobianTranspose(state, bodyGradients_, mobilityGradient_);
    const int freeQs = getNumFreeQs();
    gradient.resize(freeQs);
    if (freeQs == state.getNQ()) {
        matter.multiplyByNInv(state, true, mobilityGradient_, gradient);
        return 0;
    }
    allQGradient_.resize(state.getNQ());
    matter.multiplyByNInv(state, true, mobilityGradient_, allQGradient_);
    // Entries of coordinates that are not free are dropped and the rest close up: if coordinate 3
    // were locked, free index 3 would take entry 4.
    for (SimTK::Assembler::FreeQIndex fx(0); fx < freeQs; ++fx) gradient[fx] = allQGradient_[getQIndexOfFreeQ(fx)];
    return 0;
}

namespace {

// The features read columns 1 and 2 of a body's rotation R. Turning the
// body by a small angle δθ in ground moves column r by δθ × r, so a
// feature gradient g_r on that column contributes r × g_r to the gradient
// by δθ. `first` is the body's first feature (0 upper arm, 6 forearm).
SimTK::Vec3 rotationGradient(double s, const SimTK::Rotation& r, const ArmFeatureGradient& g, int first) {
    // Reflecting the arm across the x-z plane flips the matrix entries with exactly one y index,
    // so those features carry s. The chain rule puts the same sign on their gradients: x and z of
    // the y column, y of the z column.
    const SimTK::Vec3 byY(s * g[first], g[first + 1], s * g[first + 2]);
    const SimTK::Vec3 byZ(g[first + 3], s * g[first + 4], g[first + 5]);
    return SimTK::cross(SimTK::Vec3(r.y()), byY) + SimTK::cross(SimTK::Vec3(r.z()), byZ);
}

}  // namespace

void ArmStatePriorCondition::evaluate(const SimTK::State& state, SimTK::Real& goal,
                                      SimTK::Vector_<SimTK::SpatialVec>* bodyGradients) const {
    // The assembler moves the coordinates between calls, so the transforms must be brought up to
    // date before the features are read.
    getMultibodySystem().realize(state, SimTK::Stage::Position);
    goal = 0.0;
    const simmodel::Body* upper[2] = {&leftUpperArm_, &rightUpperArm_};
    const simmodel::Body* fore[2] = {&leftForearm_, &rightForearm_};
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        const ArmFeatures f = armFeatures(s, *upper[side], *fore[side], state);
        ArmFeatureGradient total{};
        ArmFeatureGradient g;
        ArmFeatureGradient* const gp = bodyGradients ? &g : nullptr;
        // Cost and gradient get the same factor of half the weight; a mismatch would point the
        // optimiser off the slope of its own goal. With weight 0.002 a cost of 3 adds 0.003.
        const auto add = [&](double weight, double cost) {
            goal += 0.5 * weight * cost;
            if (gp)
                for (int i = 0; i < kArmFeatureCount; ++i) total[i] += 0.5 * weight * g[i];
        };
        if (mixtureWeight_ > 0.0) add(mixtureWeight_, ArmPosePrior::cost(f, gp));
        if (motionWeight_ > 0.0) add(motionWeight_, motionPriors_[side].cost(f, gp));
        if (!bodyGradients) continue;
        // A gradient by a small ground-frame rotation has the form of a torque, so it can be
        // applied to the body as one and summed per body.
        upper[side]->mobilizedBody().applyBodyTorque(
            state, rotationGradient(s, upper[side]->transformInGround(state).R(), total, 0), *bodyGradients);
        fore[side]->mobilizedBody().applyBodyTorque(
            state, rotationGradient(s, fore[side]->transformInGround(state).R(), total, 6), *bodyGradients);
    }
}

void ArmModel::initialize(const ArmModelSettings& settings, const std::function<void()>& fillTargets,
                          ArmIKSolver::GoalHook priorHook) {
    registerModelTypes();
    solver.reset();  // it refers to the model it replaces
    model = std::make_unique<simmodel::Model>();
    model->setName("trelvo_bilateral_arm_ik");
    model->setGravity(SimTK::Vec3(0));
    // Set before fillTargets runs, as the callback uses the forearm lengths to place the elbow
    // targets.
    measuredLengths = {measuredUpperArmLength(true), measuredForearmLength(true), measuredUpperArmLength(false),
                       measuredForearmLength(false)};
    left = buildArm(*model, settings, "left", 1.0);
    right = buildArm(*model, settings, "right", -1.0);

    markers = std::make_shared<LiveMarkersReference>();
    // The order must match the target array: elbow axis then wrist, left side first.
    markers->names = {"left_tracker_axis_elbow_marker", "left_wrist_marker", "right_tracker_axis_elbow_marker",
                      "right_wrist_marker"};
    markers->weights = {settings.elbowAxisMarkerWeight, settings.wristMarkerWeight, settings.elbowAxisMarkerWeight,
                        settings.wristMarkerWeight};
    markers->values = SimTK::Array_<SimTK::Vec3>(4, SimTK::Vec3(0));
    orientations = std::make_shared<LiveOrientationsReference>();
    orientations->names = {"left_forearm", "right_forearm"};
    orientations->weights = {settings.forearmOrientationWeight, settings.forearmOrientationWeight};
    orientations->values = SimTK::Array_<SimTK::Rotation>(2, SimTK::Rotation());
    fillTargets();

    model->buildSystem();
    state = model->initializeState();
    // Scaling needs the state from initializeState and comes before the solver is made, so the
    // solver starts from the measured arm lengths.
    scaleToMeasuredLengths(*model, state, settings, measuredLengths);

    solver = std::make_unique<ArmIKSolver>(*model, markers, orientations, settings.orientationGoalWeight,
                                           std::move(priorHook));
    solver->setAccuracy(settings.accuracy);
}

// Users go before what they use: the solver first, the segment pointers later, and the model that
// owns the bodies last.
void ArmModel::reset() {
    solver.reset();
    orientations.reset();
    markers.reset();
    state = SimTK::State();
    left = ArmSegments{};
    right = ArmSegments{};
    model.reset();
}

// The returned hook holds references to the arms and weights and reads them each time goals are
// set up, so they must outlive the solver that stores it.
ArmIKSolver::GoalHook makeArmPriorHook(const ArmModel& arms, const double& mixtureWeight,
                                       const double& motionWeight, const ArmMotionPrior* motionPriors) {
    return [&arms, &mixtureWeight, &motionWeight, motionPriors](SimTK::Assembler& assembler) {
        if (mixtureWeight <= 0.0 && motionWeight <= 0.0) return;
        // The assembler takes ownership of the new condition. Its outer weight is 1 because the
        // two prior weights are already applied inside.
        assembler.adoptAssemblyGoal(new ArmStatePriorCondition(*arms.left.upperArm, *arms.right.upperArm,
                                                               *arms.left.forearm, *arms.right.forearm, motionPriors,
                                                               mixtureWeight, motionWeight),
                                    1.0);
    };
}

void registerModelTypes() {
    // A function-local static is the once flag: thread-safe, and retried
    // when the set-up throws. (std::call_once would make the shared library
    // need the dynamic loader for its thread-local state.)
    static const bool registered = (simmodel::initialize(), true);
    (void)registered;
}

}  // namespace qvx::velunt
