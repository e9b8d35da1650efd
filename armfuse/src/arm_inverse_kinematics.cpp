#include "arm_inverse_kinematics.h"

#include "body_math.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qvx::velunt {
namespace {

constexpr double kUpperArmM = 0.24;
constexpr double kForearmM = 0.24;
// Shoulder centres in the body frame (chest at the origin).
constexpr Vec3 kLeftShoulder{-0.025, 0.189382668, 0.115};
constexpr Vec3 kRightShoulder{-0.025, -0.189382668, 0.115};
constexpr double kPi = 3.14159265358979323846;

bool finite(const TrackerJoint& t) {
    for (double v : t.position)
        if (!std::isfinite(v)) return false;
    for (double v : t.rotation)
        if (!std::isfinite(v)) return false;
    return true;
}

bool usable(const TrackerJoint& t) {
    return t.valid && finite(t) && qdot(t.rotation, t.rotation) > 1e-12;
}

Vec3 normalizedOr(const Vec3& v, const Vec3& fallback) {
    const double n = norm(v);
    return n > 1e-12 ? scale(v, 1.0 / n) : fallback;
}

// Shortest-arc rotation taking unit vector a to unit vector b.
Quat arcBetween(const Vec3& a, const Vec3& b) {
    const double d = dot(a, b);
    if (d < -1.0 + 1e-12) {
        // Half turn about any axis perpendicular to a.
        Vec3 axis = cross(a, Vec3{1.0, 0.0, 0.0});
        if (dot(axis, axis) < 1e-12) axis = cross(a, Vec3{0.0, 0.0, 1.0});
        axis = normalizedOr(axis, Vec3{0.0, 0.0, 1.0});
        return {axis[0], axis[1], axis[2], 0.0};
    }
    const Vec3 c = cross(a, b);
    return qnormalized({c[0], c[1], c[2], 1.0 + d});
}

}  // namespace

struct ArmInverseKinematics::Impl {
    double mixtureWeight = 0.002;
    double motionWeight = 0.002;
    bool initialised = false;
    std::array<Vec3, 2> wristTarget{};
    std::array<Quat, 2> wristRotation{kIdentityQuat, kIdentityQuat};
    ArmSolveReport report;

    void reset() {
        initialised = false;
        report = ArmSolveReport{};
    }

    // One arm: elbow in the plane of shoulder, wrist and a downward pole, so
    // the elbow hangs below the line from shoulder to wrist.
    void solveArm(int side, std::array<ArmJointPose, 3>& out) const {
        const double mirror = side == 0 ? 1.0 : -1.0;
        const Vec3& shoulder = side == 0 ? kLeftShoulder : kRightShoulder;
        const Vec3 reach = sub(wristTarget[side], shoulder);
        const Vec3 axisRest{0.0, mirror, 0.0};  // the arm's direction in the reference pose
        const Vec3 u = normalizedOr(reach, axisRest);
        const double d = std::fmin(std::fmax(norm(reach), 1e-6), kUpperArmM + kForearmM);
        const double along = (kUpperArmM * kUpperArmM - kForearmM * kForearmM + d * d) / (2.0 * d);
        const double off = std::sqrt(std::fmax(kUpperArmM * kUpperArmM - along * along, 0.0));
        const Vec3 down{0.0, 0.0, -1.0};
        Vec3 pole = sub(down, scale(u, dot(down, u)));
        pole = normalizedOr(pole, normalizedOr(sub(Vec3{-1.0, 0.0, 0.0}, scale(u, -u[0])),
                                               Vec3{0.0, 0.0, -1.0}));
        const Vec3 elbow = add(add(shoulder, scale(u, along)), scale(pole, off));
        const Vec3 upperDir = normalizedOr(sub(elbow, shoulder), u);
        const Vec3 foreDir = normalizedOr(sub(wristTarget[side], elbow), u);
        out[0].position = shoulder;
        out[0].rotation = arcBetween(axisRest, upperDir);
        out[1].position = elbow;
        out[1].rotation = arcBetween(axisRest, foreDir);
        out[2].position = add(elbow, scale(foreDir, kForearmM));
    }

    void solve(const TrackerJoint& left, const TrackerJoint& right,
               std::array<ArmJointPose, 3>& leftOut, std::array<ArmJointPose, 3>& rightOut) {
        report = ArmSolveReport{};
        const TrackerJoint* trackers[2] = {&left, &right};
        for (const TrackerJoint* t : trackers) {
            if (t->valid && !usable(*t)) throw std::runtime_error("arm IK received a non-finite pose");
        }
        if (!initialised && !(usable(left) && usable(right))) {
            throw std::runtime_error("arm IK requires two valid wrist trackers for initialization");
        }
        initialised = true;
        const auto start = std::chrono::steady_clock::now();
        for (int side = 0; side < 2; ++side) {
            if (!trackers[side]->valid) continue;  // keep the side's last target
            wristTarget[side] = trackers[side]->position;
            wristRotation[side] = qnormalized(trackers[side]->rotation);
        }
        std::array<ArmJointPose, 3>* outs[2] = {&leftOut, &rightOut};
        for (int side = 0; side < 2; ++side) {
            solveArm(side, *outs[side]);
            if (trackers[side]->valid) (*outs[side])[2].rotation = wristRotation[side];
        }
        report.solve_time_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        report.solved = true;
        for (int side = 0; side < 2; ++side) {
            ArmSolveReport::Arm& arm = report.arms[side];
            arm.tracker_ok = usable(*trackers[side]);
            if (!arm.tracker_ok) continue;
            const std::array<ArmJointPose, 3>& out = *outs[side];
            arm.wrist_position_error_m = norm(sub(out[2].position, trackers[side]->position));
            arm.wrist_orientation_error_deg =
                angleBetween(out[1].rotation, wristRotation[side]) * 180.0 / kPi;
        }
    }
};

ArmInverseKinematics::ArmInverseKinematics() : impl(std::make_unique<Impl>()) {
    for (int k = 0; k < 3; ++k) {
        leftArm[k].slot = 7 + k;
        rightArm[k].slot = 36 + k;
    }
}

ArmInverseKinematics::~ArmInverseKinematics() = default;

void ArmInverseKinematics::update(const TrackerJoint& left, const TrackerJoint& right,
                                  std::int32_t /*timestampMs*/) {
    if (!solved && !(left.valid && right.valid)) return;
    try {
        // Solve into copies so a failure leaves the published outputs untouched.
        std::array<ArmJointPose, 3> l = leftArm;
        std::array<ArmJointPose, 3> r = rightArm;
        impl->solve(left, right, l, r);
        leftArm = l;
        rightArm = r;
        solved = true;
    } catch (const std::exception&) {
        // A frame the solver cannot take keeps the previous arms.
    }
}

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
    reset();
}

const ArmSolveReport& ArmInverseKinematics::solveReport() const { return impl->report; }

}  // namespace qvx::velunt
