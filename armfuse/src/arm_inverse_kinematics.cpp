/*
 * Turns two wrist poses into shoulder, elbow and wrist poses by moving a shared model state until
 * it fits targets derived from the trackers. The first solve builds the model and assembles it
 * from a seeded pose; later solves refresh the targets and track on from the state the last one
 * left. Within a solve the order matters: targets, backup, solver step, outputs, then the commit
 * to the motion priors. A failed solve throws up to the update call, which works on copies and so
 * keeps the last good arms.
 */
#include "arm_inverse_kinematics.h"

#include "arm_model.h"
#include "body_math.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qvx::velunt {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Shoulder centres in the body frame (chest at the origin); the model's
// shoulders sit at its ground origin.
constexpr Vec3 kLeftShoulder{-0.025, 0.189382668, 0.115};
constexpr Vec3 kRightShoulder{-0.025, -0.189382668, 0.115};

bool finite(const TrackerJoint& t) {
    for (double v : t.position)
        if (!std::isfinite(v)) return false;
    for (double v : t.rotation)
        if (!std::isfinite(v)) return false;
    return true;
}

// The valid flag alone is not enough: the rotation must also have a length above 1e-6 (squared,
// 1e-12), or normalising it would give no usable orientation.
bool usable(const TrackerJoint& t) { return t.valid && finite(t) && qdot(t.rotation, t.rotation) > 1e-12; }

// Simbody's quaternion normalisation: zero gives the identity, a norm
// below machine epsilon NaN.
SimTK::Rotation rotationOf(const Quat& q) {
    return SimTK::Rotation(SimTK::Quaternion(SimTK::Vec4(q[3], q[0], q[1], q[2])));
}

Quat quatOf(const SimTK::Rotation& r) {
    const SimTK::Vec4 wxyz = r.convertRotationToQuaternion().asVec4();
    return qnormalized({wxyz[1], wxyz[2], wxyz[3], wxyz[0]});
}

Vec3 vec(const SimTK::Vec3& v) { return {v[0], v[1], v[2]}; }
SimTK::Vec3 simVec(const Vec3& v) { return SimTK::Vec3(v[0], v[1], v[2]); }

double clampRange(double v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

void setBallJointFromQuaternion(const simmodel::Joint& ball, SimTK::State& state, const Quat& q) {
    const SimTK::Vec3 angles = rotationOf(q).convertRotationToBodyFixedXYZ();
    for (int i = 0; i < 3; ++i) ball.coordinate(i).setValue(state, angles[i]);
}

}  // namespace

struct ArmInverseKinematics::Impl {
    ArmModelSettings settings;  // nominal lengths, ranges, goal weights, accuracy
    ArmModel arms;              // model, working state, segments, lengths, references, solver
    SimTK::Array_<SimTK::Vec3> markerTargets{4, SimTK::Vec3(0)};  // left elbow axis, left wrist, right …
    SimTK::Array_<SimTK::Rotation> orientationTargets{2, SimTK::Rotation()};  // left, right forearm
    // While false, the next solver step seeds the joints and assembles from scratch; a failed step
    // and a reset both clear it.
    bool assembled = false;
    std::array<ArmMotionPrior, 2> motionPriors;  // left, right
    double mixtureWeight = 0.002;
    double motionWeight = 0.002;
    std::int32_t lastTimestampMs = 0;
    bool hasPrevious = false;
    ArmSolveReport report;
    SimTK::Vector backupQ;  // the working state's coordinates and time before the solver step
    double backupTimeS = 0.0;

    void solve(const TrackerJoint& left, const TrackerJoint& right, std::int32_t timestampMs,
               std::array<ArmJointPose, 3>& leftOut, std::array<ArmJointPose, 3>& rightOut) {
        // Clearing first means a solve that throws during the solver step leaves a report with
        // solved false, not the numbers of the last good frame.
        report = ArmSolveReport{};
        rejectNonFinite(left, right);
        const double dt = stepTime(timestampMs);
        prepareModel(left, right);
        motionPriors[0].beginFrame(usable(left), dt);
        motionPriors[1].beginFrame(usable(right), dt);
        // Taken after the model exists and before time advances, so a failed step returns to the
        // pose and time the frame started from.
        backupCoordinates();
        const auto start = std::chrono::steady_clock::now();
        arms.state.updTime() += dt;
        solverStep(left, right);
        arms.model->realizePosition(arms.state);
        writeArmOutputs(arms.left, kLeftShoulder, left, leftOut);
        writeArmOutputs(arms.right, kRightShoulder, right, rightOut);
        report.solve_time_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        report.solved = true;
        evaluateArm(0, arms.left, left, leftOut);
        evaluateArm(1, arms.right, right, rightOut);
        // A side without a usable tracker was posed against an old target, so its features are
        // kept out of the motion history.
        if (usable(left)) motionPriors[0].commit(report.arms[0].features);
        if (usable(right)) motionPriors[1].commit(report.arms[1].features);
        // Reached only when nothing threw, so after a failed frame the next time step is still
        // measured from the last solved one.
        lastTimestampMs = timestampMs;
        hasPrevious = true;
    }

    static void rejectNonFinite(const TrackerJoint& left, const TrackerJoint& right) {
        for (const TrackerJoint* t : {&left, &right}) {
            if (t->valid && !usable(*t)) throw std::runtime_error("OpenSim arm IK received a non-finite pose");
        }
    }

    double stepTime(std::int32_t timestampMs) {
        const ArmFrameStep step = armFrameStep(timestampMs, lastTimestampMs, hasPrevious);
        if (step.backwards) {
            // After time runs backwards the motion history no longer precedes this frame, so both
            // sides drop it before beginFrame is called.
            for (ArmMotionPrior& p : motionPriors) p.reset();
            hasPrevious = false;
        }
        return step.dtS;
    }

    void prepareModel(const TrackerJoint& left, const TrackerJoint& right) {
        if (arms.model) {
            updateTargets(left, right);
            return;
        }
        if (!usable(left) || !usable(right))
            throw std::runtime_error("OpenSim arm IK requires two valid wrist trackers for initialization");
        try {
            arms.initialize(settings, [&] { updateTargets(left, right); },
                            makeArmPriorHook(arms, mixtureWeight, motionWeight, motionPriors.data()));
        } catch (...) {
            // The model pointer is set early in initialize; left in place after a throw, it would
            // make the next call take the half-built model for a finished one.
            reset();
            throw;
        }
    }

    // A solver step changes only the working state's coordinates and time,
    // so those are what a failed step restores. Copying the whole state
    // would clone every cache entry on every frame.
    void backupCoordinates() {
        backupQ = arms.state.getQ();
        backupTimeS = arms.state.getTime();
    }

    void restoreCoordinates() {
        arms.state.updQ() = backupQ;
        arms.state.setTime(backupTimeS);
    }

    void solverStep(const TrackerJoint& left, const TrackerJoint& right) {
        try {
            if (!assembled) {
                seedArm(arms.left, left);
                seedArm(arms.right, right);
                arms.solver->assemble(arms.state);
                assembled = true;
            } else {
                arms.solver->track(arms.state);
            }
        } catch (...) {
            restoreCoordinates();
            assembled = false;
            for (ArmMotionPrior& p : motionPriors) p.reset();
            throw;
        }
    }

    void updateTargets(const TrackerJoint& left, const TrackerJoint& right) {
        const TrackerJoint* trackers[2] = {&left, &right};
        for (int side = 0; side < 2; ++side) {
            const TrackerJoint& t = *trackers[side];
            if (!t.valid) continue;  // the side keeps its previous targets
            const double s = side == 0 ? 1.0 : -1.0;
            const Vec3& shoulder = side == 0 ? kLeftShoulder : kRightShoulder;
            const Quat q = qnormalized(t.rotation);
            const Vec3 wrist = sub(t.position, shoulder);
            // The elbow target lies one forearm length back from the wrist along the tracker's own
            // y axis. For the left arm with no rotation and a wrist 0.5 m out along y from the
            // shoulder, it is at 0.5 - 0.298 = 0.202 m; the right arm mirrors the sign.
            const Vec3 elbowAxis = sub(wrist, rotate(q, {0.0, s * arms.measuredLengths[2 * side + 1], 0.0}));
            markerTargets[2 * side] = simVec(elbowAxis);
            markerTargets[2 * side + 1] = simVec(wrist);
            orientationTargets[side] = rotationOf(t.rotation);
        }
        arms.markers->values = markerTargets;
        arms.orientations->values = orientationTargets;
    }

    void seedArm(const ArmSegments& arm, const TrackerJoint& tracker) {
        setBallJointFromQuaternion(*arm.shoulder, arms.state, kIdentityQuat);
        const Quat q = qdot(tracker.rotation, tracker.rotation) > 0.0 ? qnormalized(tracker.rotation)
                                                                        : tracker.rotation;
        const double x = q[0], y = q[1], z = q[2], w = q[3];
        const double s = arm.mirrorSign;
        // With the shoulder at identity the forearm's rotation is a turn about z by the elbow
        // angle followed by a turn about its own y, so both angles can be read off matrix entries
        // written in quaternion terms. A left tracker turned by -90° about z has z = -0.707 and w
        // = 0.707, which gives atan2(-1, 0) = -90° for the elbow and 0 for the forearm.
        double elbow = std::atan2(2.0 * (w * z - x * y), 1.0 - 2.0 * (x * x + z * z));
        double forearm = s * std::atan2(2.0 * (w * y - x * z), 1.0 - 2.0 * (x * x + y * y));
        const std::array<double, 2>& flex = settings.elbowFlexionRange;
        // The left elbow bends with negative angles, so its limits are negated and swapped: a
        // range of 0.1 to 2.5 becomes -2.5 to -0.1.
        elbow = s > 0 ? clampRange(elbow, -flex[1], -flex[0]) : clampRange(elbow, flex[0], flex[1]);
        forearm = clampRange(forearm, settings.forearmRotationRange[0], settings.forearmRotationRange[1]);
        arm.elbowFlexion->coordinate().setValue(arms.state, elbow);
        arm.forearmRotation->coordinate().setValue(arms.state, forearm);
    }

    void writeArmOutputs(const ArmSegments& arm, const Vec3& shoulderOffset, const TrackerJoint& tracker,
                         std::array<ArmJointPose, 3>& out) const {
        const bool left = arm.mirrorSign > 0;
        const double forearmLength = arms.measuredLengths[left ? 1 : 3];
        const SimTK::Transform& upper = arm.upperArm->transformInGround(arms.state);
        const SimTK::Transform& ulna = arm.ulna->transformInGround(arms.state);
        const SimTK::Transform& forearm = arm.forearm->transformInGround(arms.state);
        out[0].position = add(vec(upper.p()), shoulderOffset);
        out[0].rotation = quatOf(upper.R());
        out[1].position = add(vec(ulna.p()), shoulderOffset);
        out[1].rotation = quatOf(ulna.R());
        // The forearm body's origin is at the elbow, so the wrist is found one measured length
        // along its y axis. This is the model's wrist, which can differ from the tracker's
        // position.
        out[2].position =
            add(vec(forearm.p() + forearm.R() * SimTK::Vec3(0, arm.mirrorSign * forearmLength, 0)), shoulderOffset);
        // An invalid tracker leaves the rotation passed in, which is the last published one.
        if (tracker.valid) out[2].rotation = qnormalized(tracker.rotation);
    }

    void evaluateArm(int index, const ArmSegments& arm, const TrackerJoint& tracker,
                     const std::array<ArmJointPose, 3>& out) {
        ArmSolveReport::Arm& r = report.arms[index];
        r.features = armFeatures(arm.mirrorSign, *arm.upperArm, *arm.forearm, arms.state);
        r.prior_cost = ArmPosePrior::cost(r.features);
        r.tracker_ok = usable(tracker);
        if (!r.tracker_ok) return;
        r.wrist_position_error_m = norm(sub(out[2].position, tracker.position));
        // The error uses the model's forearm rotation, since the wrist output carries the
        // tracker's own rotation and would show no error.
        const Quat forearmQ = quatOf(arm.forearm->transformInGround(arms.state).R());
        r.wrist_orientation_error_deg = rotationAngle(qmul(qconj(forearmQ), qnormalized(tracker.rotation))) * 180.0 / kPi;
    }

    // The prior weights survive, which setPriorWeights depends on; the model is gone, so the next
    // solve needs both trackers again.
    void reset() {
        arms.reset();
        assembled = false;
        hasPrevious = false;
        report = ArmSolveReport{};
        for (ArmMotionPrior& p : motionPriors) p.reset();
    }
};

ArmInverseKinematics::ArmInverseKinematics() : impl(std::make_unique<Impl>()) {
    for (int k = 0; k < 3; ++k) {
        leftArm[k].slot = 7 + k;
        rightArm[k].slot = 36 + k;
    }
}

ArmInverseKinematics::~ArmInverseKinematics() = default;

void ArmInverseKinematics::update(const TrackerJoint& left, const TrackerJoint& right, std::int32_t timestampMs) {
    if (!solved && !(left.valid && right.valid)) return;
    try {
        // Solve into copies so a failure leaves the published outputs untouched.
        std::array<ArmJointPose, 3> l = leftArm;
        std::array<ArmJointPose, 3> r = rightArm;
        impl->solve(left, right, timestampMs, l, r);
        leftArm = l;
        rightArm = r;
        solved = true;
    } catch (const std::exception&) {
        // A frame the solver cannot take keeps the previous arms.
    }
}

// The published arms keep their last pose; only the solved flag tells a caller that they are
// stale.
void ArmInverseKinematics::reset() {
    impl->reset();
    solved = false;
}

void ArmInverseKinematics::setPriorWeights(double mixtureWeight, double motionWeight) {
    if (!std::isfinite(mixtureWeight) || !std::isfinite(motionWeight) || mixtureWeight < 0.0 ||
        motionWeight < 0.0) {
        throw std::invalid_argument("Arm prior weights must be finite and nonnegative");
    }
    impl->mixtureWeight = mixtureWeight;
    impl->motionWeight = motionWeight;
    // The prior goal copies the weights when the solver sets up its goals, so new ones take effect
    // through a rebuild.
    reset();
}

const ArmSolveReport& ArmInverseKinematics::solveReport() const { return impl->report; }

}  // namespace qvx::velunt
