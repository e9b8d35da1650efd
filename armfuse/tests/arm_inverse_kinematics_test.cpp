/*
 * Checks the arm solver against poses whose answer is known. TruthArms runs forward kinematics on
 * the same kind of arm model to make wrist trackers and the matching elbow positions; the solver
 * sees the trackers alone, and its elbows and wrists are compared with the truth. The fixture
 * tests then cover invalid sides, unusable poses, odd time stamps, changed prior weights and
 * reset. Two flags are told apart throughout: solved on the solver outlasts a refused frame, while
 * solved in the report speaks of the latest update.
 */
#include "arm_inverse_kinematics.h"
#include "arm_test_poses.h"

#include "body_math.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

using armfuse_test::ArmAngles;
using qvx::velunt::ArmInverseKinematics;
using qvx::velunt::ArmJointPose;
using qvx::velunt::TrackerJoint;
using qvx::velunt::Vec3;

// Left then right, mirrored in y. The model has each shoulder at its own origin, so these offsets
// are added to what it computes.
const Vec3 kShoulder[2] = {{-0.025, 0.189382668, 0.115}, {-0.025, -0.189382668, 0.115}};

Vec3 vec(const SimTK::Vec3& v) { return {v[0], v[1], v[2]}; }

// Simbody keeps the scalar first, the library keeps it last.
qvx::velunt::Quat quat(const SimTK::Rotation& r) {
    const SimTK::Vec4 q = r.convertRotationToQuaternion().asVec4();
    return {q[1], q[2], q[3], q[0]};
}

// Forward kinematics on the library's model at the measured lengths: the
// wrist trackers a pose produces and where its elbows and wrists are.
class TruthArms {
public:
    // Zero weights and no priors leave plain kinematics, which is all that the truth needs.
    TruthArms() { armfuse_test::buildArmModel(arms_, zero_, zero_, nullptr); }

    // Index 0 is the left arm and 1 the right, as in kShoulder and the solve report.
    struct Frame {
        TrackerJoint tracker[2];
        Vec3 elbow[2];
    };

    Frame at(const ArmAngles& left, const ArmAngles& right) {
        // Works on a copy, so one call leaves no trace in the next. Positions must be realized
        // before transformInGround() can be read.
        SimTK::State s = arms_.state;
        armfuse_test::setArm(arms_.left, s, left);
        armfuse_test::setArm(arms_.right, s, right);
        arms_.model->realizePosition(s);
        Frame f;
        int side = 0;
        for (const qvx::velunt::ArmSegments* arm : {&arms_.left, &arms_.right}) {
            const SimTK::Transform& x = arm->forearm->transformInGround(s);
            // The lengths run upper arm, forearm for the left and then the right, so the forearms
            // are entries 1 and 3.
            const double length = arms_.measuredLengths[2 * side + 1];
            // The wrist lies along the forearm's y axis, on the positive side for the left arm and
            // the negative side for the right.
            f.tracker[side].position = qvx::velunt::add(vec(x * SimTK::Vec3(0, arm->mirrorSign * length, 0)), kShoulder[side]);
            f.tracker[side].rotation = quat(x.R());
            f.tracker[side].valid = true;
            f.elbow[side] = qvx::velunt::add(vec(x.p()), kShoulder[side]);
            ++side;
        }
        return f;
    }

private:
    const double zero_ = 0.0;
    qvx::velunt::ArmModel arms_;
};

// Blending joint angles rather than positions keeps each frame in between a pose the arm can take.
ArmAngles lerp(const ArmAngles& a, const ArmAngles& b, double t) {
    return {a.shoulder * (1 - t) + b.shoulder * t, a.elbow * (1 - t) + b.elbow * t,
            a.forearm * (1 - t) + b.forearm * t};
}

TEST(ArmInverseKinematics, RecoversTrajectoriesOfKnownPoses) {
    struct Case {
        const char* name;
        ArmAngles leftFrom, leftTo;  // right arm: the mirror of the left, swinging the other way
        std::int32_t startMs;
    };
    const Case cases[] = {
        {"hanging, bending", {SimTK::Vec3(-1.3, 0.1, -0.2), -0.6, 0.2}, {SimTK::Vec3(-1.1, 0.3, -0.5), -1.6, -0.4}, 1000},
        {"reaching forward", {SimTK::Vec3(-0.4, -0.3, -1.2), -0.4, 0.6}, {SimTK::Vec3(0.1, -0.5, -1.0), -1.0, 0.1}, 5000},
        // Stamps crossing the int32 range: the steps stay 11 ms.
        {"across the stamp wrap", {SimTK::Vec3(-0.9, 0.4, -0.6), -1.9, -0.8}, {SimTK::Vec3(-0.7, 0.2, -0.9), -1.3, 0.3}, INT_MAX - 400},
    };
    TruthArms truth;
    for (const Case& c : cases) {
        // A new solver for each case, so no pose or stamp carries over from the case before.
        ArmInverseKinematics ik;
        const int frames = 90;
        for (int k = 0; k < frames; ++k) {
            // Dividing by frames - 1 makes the last frame land exactly on the end pose.
            const double t = double(k) / (frames - 1);
            const ArmAngles left = lerp(c.leftFrom, c.leftTo, t);
            const ArmAngles right = armfuse_test::mirrored(lerp(c.leftTo, c.leftFrom, t));
            const TruthArms::Frame f = truth.at(left, right);
            // The sum is formed unsigned, where overflow is defined. In the wrap case frame 36
            // adds 396 and still fits, while frame 37 adds 407 and comes out negative.
            const auto stamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.startMs) + 11u * k);
            ik.update(f.tracker[0], f.tracker[1], stamp);
            ASSERT_TRUE(ik.solved) << c.name << " frame " << k;
            ASSERT_TRUE(ik.solveReport().solved) << c.name << " frame " << k;
            // The first frame has no earlier solution behind it, so it is held to the flags and
            // not to the error bounds.
            if (k == 0) continue;
            const std::array<ArmJointPose, 3>* outs[2] = {&ik.leftArm, &ik.rightArm};
            for (int side = 0; side < 2; ++side) {
                const std::array<ArmJointPose, 3>& out = *outs[side];
                // The trackers carry no elbow, so this bound tests what the solver infers, whereas
                // the wrist bound below tests how well it follows its target.
                EXPECT_LT(qvx::velunt::norm(qvx::velunt::sub(out[1].position, f.elbow[side])), 0.01)
                    << c.name << " frame " << k << " side " << side;
                EXPECT_LT(qvx::velunt::norm(qvx::velunt::sub(out[2].position, f.tracker[side].position)), 0.01)
                    << c.name << " frame " << k << " side " << side;
                const qvx::velunt::ArmSolveReport::Arm& r = ik.solveReport().arms[side];
                EXPECT_TRUE(r.tracker_ok);
                EXPECT_LT(r.wrist_orientation_error_deg, 2.0) << c.name << " frame " << k << " side " << side;
                // No weights were set here, so a positive cost shows that the prior is active by
                // default.
                EXPECT_GT(r.prior_cost, 0.0);
            }
            // Exact equality: the shoulder is a fixed point and must not pick up solver error.
            EXPECT_EQ(ik.leftArm[0].position, kShoulder[0]);
            EXPECT_EQ(ik.rightArm[0].position, kShoulder[1]);
        }
    }
}

class ArmInverseKinematicsEdges : public ::testing::Test {
protected:
    TruthArms truth;
    // Initialised from truth, which therefore has to be declared first.
    TruthArms::Frame pose = truth.at({SimTK::Vec3(-1.2, 0.2, -0.4), -1.1, 0.3},
                                     armfuse_test::mirrored({SimTK::Vec3(-1.0, 0.1, -0.6), -1.4, -0.2}));
    ArmInverseKinematics ik;

    void solveOnce(std::int32_t stamp = 1000) {
        ik.update(pose.tracker[0], pose.tracker[1], stamp);
        // A failed ASSERT leaves this helper but not the calling test, which would run on.
        ASSERT_TRUE(ik.solved);
    }
};

TEST_F(ArmInverseKinematicsEdges, BuildsOnlyWhenBothTrackersAreValid) {
    TrackerJoint right = pose.tracker[1];
    right.valid = false;
    const std::array<ArmJointPose, 3> before = ik.leftArm;
    ik.update(pose.tracker[0], right, 1000);
    EXPECT_FALSE(ik.solved);
    EXPECT_FALSE(ik.solveReport().solved);
    EXPECT_EQ(ik.leftArm[2].position, before[2].position);
    // The output slots are in place even though nothing has been solved yet.
    EXPECT_EQ(ik.leftArm[0].slot, 7);
    EXPECT_EQ(ik.rightArm[2].slot, 38);
}

TEST_F(ArmInverseKinematicsEdges, AnInvalidSideKeepsItsTargetsAndWristRotation) {
    solveOnce();
    const qvx::velunt::Quat rightWrist = ik.rightArm[2].rotation;
    const Vec3 rightElbow = ik.rightArm[1].position;
    TrackerJoint right = pose.tracker[1];
    right.valid = false;
    // The pose is made plainly wrong, so any use of it would throw the right arm far off and show
    // up below.
    right.rotation = {0.0, 0.0, 0.0, 1.0};
    right.position = {9.0, 9.0, 9.0};
    ik.update(pose.tracker[0], right, 1011);
    EXPECT_TRUE(ik.solveReport().solved);
    EXPECT_FALSE(ik.solveReport().arms[1].tracker_ok);
    EXPECT_TRUE(ik.solveReport().arms[0].tracker_ok);
    EXPECT_EQ(ik.rightArm[2].rotation, rightWrist);
    // The wrist rotation must match exactly, but the elbow is solved again together with the left
    // arm and may shift a little.
    EXPECT_LT(qvx::velunt::norm(qvx::velunt::sub(ik.rightArm[1].position, rightElbow)), 1e-3);
}

TEST_F(ArmInverseKinematicsEdges, RefusesNonFiniteOrZeroWristPoses) {
    solveOnce();
    const std::array<ArmJointPose, 3> left = ik.leftArm;
    const std::array<ArmJointPose, 3> right = ik.rightArm;
    TrackerJoint zero = pose.tracker[0];
    zero.rotation = {0.0, 0.0, 0.0, 0.0};
    TrackerJoint nanRotation = pose.tracker[0];
    nanRotation.rotation[1] = NAN;
    TrackerJoint infPosition = pose.tracker[0];
    infPosition.position[2] = INFINITY;
    TrackerJoint tiny = pose.tracker[0];
    // Its length is not zero but 1e-7, so the refusal must rest on a lower bound and not on a test
    // for exact zero.
    tiny.rotation = {1e-7, 0.0, 0.0, 0.0};
    // One bad side refuses the whole frame: the right tracker is good each time, yet neither arm
    // moves.
    for (const TrackerJoint& bad : {zero, nanRotation, infPosition, tiny}) {
        ik.update(bad, pose.tracker[1], 1011);
        // The solver survives the refusal, which is why the good frame after the loop needs no
        // rebuild.
        EXPECT_TRUE(ik.solved);
        EXPECT_FALSE(ik.solveReport().solved);
        EXPECT_EQ(ik.solveReport().solve_time_ms, 0.0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(ik.leftArm[k].position, left[k].position);
            EXPECT_EQ(ik.leftArm[k].rotation, left[k].rotation);
            EXPECT_EQ(ik.rightArm[k].position, right[k].position);
        }
    }
    // The next good frame tracks on.
    ik.update(pose.tracker[0], pose.tracker[1], 1022);
    EXPECT_TRUE(ik.solveReport().solved);
}

TEST_F(ArmInverseKinematicsEdges, StampsGoingBackOrRepeatingStillSolve) {
    solveOnce(2000);
    // After 2000 the steps are 0, -10, 80 and 80 ms, so a repeat, a step back and two long gaps
    // are covered in one run.
    for (std::int32_t stamp : {2000, 1990, 2070, 2150}) {
        ik.update(pose.tracker[0], pose.tracker[1], stamp);
        EXPECT_TRUE(ik.solveReport().solved) << stamp;
        EXPECT_LT(ik.solveReport().arms[0].wrist_position_error_m, 0.01) << stamp;
    }
}

TEST_F(ArmInverseKinematicsEdges, PriorWeightsAreCheckedThenRebuildTheSolver) {
    solveOnce();
    // Each pair has one bad weight and one zero, so both arguments are checked on their own. Even
    // -1e-9 counts as negative.
    for (const auto& [mixture, motion] : {std::pair{-1.0, 0.0}, std::pair{0.0, -1e-9}, std::pair{double(NAN), 0.0},
                                          std::pair{0.0, double(INFINITY)}}) {
        try {
            ik.setPriorWeights(mixture, motion);
            ADD_FAILURE() << mixture << ", " << motion << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Arm prior weights must be finite and nonnegative");
        }
        EXPECT_TRUE(ik.solved);  // nothing reset
        EXPECT_TRUE(ik.solveReport().solved);
    }
    // Zero is the smallest weight allowed. An accepted change drops the solution, unlike the
    // refused ones above.
    ik.setPriorWeights(0.0, 0.0);
    EXPECT_FALSE(ik.solved);
    EXPECT_FALSE(ik.solveReport().solved);
    // The rebuilt solver (no prior goal) takes the next frame with both trackers.
    ik.update(pose.tracker[0], pose.tracker[1], 1011);
    EXPECT_TRUE(ik.solved);
    EXPECT_LT(ik.solveReport().arms[1].wrist_position_error_m, 0.01);
}

TEST_F(ArmInverseKinematicsEdges, ResetNeedsBothTrackersAgain) {
    solveOnce();
    ik.reset();
    EXPECT_FALSE(ik.solved);
    TrackerJoint left = pose.tracker[0];
    left.valid = false;
    // After a first solve one valid side is enough, but a reset brings back the rule that the
    // first frame needs both.
    ik.update(left, pose.tracker[1], 1011);
    EXPECT_FALSE(ik.solved);
    ik.update(pose.tracker[0], pose.tracker[1], 1022);
    EXPECT_TRUE(ik.solved);
}

}  // namespace
