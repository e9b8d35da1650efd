/*
 * Drives whole tracker frames through an Impl and checks the body frame it publishes, in head mode
 * and in body mode. Nothing is published until the wrist trackers are identified, so most tests
 * first send enough scripted frames to make the Impl ready. Filters, heading and the last
 * timestamp live on in the Impl between frames, which is why the tests choose their time gaps with
 * care. The frames that must be skipped are checked by comparing that state before and after. Arm
 * blending is tested apart, on hand-made poses.
 */
#include "armfuse_impl.h"
#include "body_math.h"
#include "fake_clock.h"
#include "tracker_script.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using qvx::mocap::ArmfuseApi;
using qvx::protocol::TrackerPayload;
using qvx::velunt::ArmJointPose;
using qvx::velunt::Quat;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Components are in x, y, z, w order; the joint records of the body frame put w first instead.
Quat aboutZ(double deg) { return {0.0, 0.0, std::sin(deg * kDeg / 2), std::cos(deg * kDeg / 2)}; }

// Runs the scripted identification (12 frames, 8 ms apart) and a few fused frames.
std::uint32_t identifyAndRun(ArmfuseApi::Impl& impl, const armfuse_test::TrackerScript& script,
                             int frames = 16, std::uint32_t t = 1000) {
    // The returned stamp is one step past the last frame sent: 16 frames from 1000 end at 1120 and
    // return 1128. Callers therefore use t - 8 for the frame last fused.
    for (int k = 0; k < frames; ++k, t += 8) impl.setTrackerPose(script.frame(t, k));
    return t;
}

// Entry 24 is tracker 0, the pelvis. Decoding does not mirror tracker rotations, so the yaw
// arrives with the sign given here.
void setPelvisYaw(TrackerPayload& p, double deg) {
    const Quat q = aboutZ(deg);
    for (int a = 0; a < 4; ++a) p.entries[24].rotation[a] = static_cast<float>(q[a]);
}

qvx::protocol::JointRecord bodyJoint(const ArmfuseApi::Impl& impl, int i) { return impl.body_frame.joints[i]; }

TEST(BodyMode, FirstFrameYawBecomesTheHeadingAndFeetAreCentred) {
    ArmfuseApi::Impl impl;
    impl.setHmdInHead(false);
    const armfuse_test::TrackerScript script;
    std::uint32_t t = 1000;
    // Twelve frames complete the identification; the remaining two are fused.
    for (int k = 0; k < 14; ++k, t += 8) {
        TrackerPayload p = script.frame(t, k);
        setPelvisYaw(p, 90.0);
        impl.setTrackerPose(p);
    }
    ASSERT_TRUE(impl.ready);
    const auto pelvis = bodyJoint(impl, 0);
    // The 90° of the first fused frame is taken as the heading, so the pelvis comes out as the
    // identity rotation.
    EXPECT_NEAR(pelvis.rotation[0], 1.0, 1e-6);
    EXPECT_NEAR(pelvis.rotation[3], 0.0, 1e-6);
    const auto l = bodyJoint(impl, 10), r = bodyJoint(impl, 11);
    // Opposite foot positions put the midpoint between the feet at the origin on each axis.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(l.position[a] + r.position[a], 0.0, 1e-6);

    // A later turn shows relative to the heading (a restart gap makes the filter exact).
    TrackerPayload turned = script.frame(t + 2000, 0);
    // The filter restarts after more than one second, so the 120° passes unsmoothed and 120 - 90
    // leaves 30°. The absolute value below leaves the direction of the turn open.
    setPelvisYaw(turned, 120.0);
    impl.setTrackerPose(turned);
    const auto after = bodyJoint(impl, 0);
    EXPECT_NEAR(std::fabs(2.0 * std::atan2(after.rotation[3], after.rotation[0])), 30.0 * kDeg, 1e-5);

    // Back through head mode: the next body-mode frame captures a new heading.
    impl.setHmdInHead(true);
    // Switching to head mode drops ready at once, and switching back leaves no heading set.
    EXPECT_FALSE(impl.ready);
    impl.setHmdInHead(false);
    EXPECT_FALSE(impl.heading_set);
    // Three frames are fewer than identification needs, so becoming ready here shows that the
    // identified wrists survive the mode switches.
    for (int k = 0; k < 3; ++k) {
        TrackerPayload p = script.frame(t + 4000 + 8 * k, k);
        setPelvisYaw(p, -45.0);
        impl.setTrackerPose(p);
    }
    ASSERT_TRUE(impl.ready);
    EXPECT_NEAR(bodyJoint(impl, 0).rotation[0], 1.0, 1e-6);
}

TEST(HeadMode, BodyFrameFromTheHeadsetEstimateWithSolvedArms) {
    ArmfuseApi::Impl impl;
    const armfuse_test::TrackerScript script;
    const std::uint32_t t = identifyAndRun(impl, script);
    ASSERT_TRUE(impl.ready);
    // The unary plus makes a temporary copy of the field, because the macro takes its arguments by
    // reference and would otherwise bind to the record itself.
    EXPECT_EQ(+impl.body_frame.magic, 0x55AA);
    EXPECT_EQ(+impl.body_frame.length, 676);
    EXPECT_EQ(+impl.body_frame.timestamp_us, (t - 8) * 1000u);
    // The head is the decoded entry 15, y mirrored.
    const TrackerPayload last = script.frame(t - 8, 15);
    // The script frame is rebuilt with the stamp and step of the last one sent, k = 15, so it
    // holds the same input.
    EXPECT_FLOAT_EQ(bodyJoint(impl, 15).position[1], -last.entries[15].position[1]);
    // The left arm's shoulder lies on the body's left.
    EXPECT_GT(bodyJoint(impl, 16).position[1], bodyJoint(impl, 17).position[1]);
    EXPECT_EQ(impl.body_joints[16].slot, 7);
}

TEST(ArmBlending, ReturningArmTurnsTwoDegreesPerFrame) {
    std::array<ArmJointPose, 3> solved{};
    for (int k = 0; k < 3; ++k) {
        solved[k].slot = 7 + k;
        solved[k].position = {0.0, 0.24 * k, 0.0};
        solved[k].rotation = aboutZ(0.0);
    }
    // The arm starts 9° away from the solved pose, with joints 0.24 m apart along y.
    std::array<ArmJointPose, 3> arm = solved;
    for (auto& j : arm) j.rotation = aboutZ(9.0);
    qvx::velunt::TrackerJoint wrist;
    bool pending = false;

    wrist.valid = false;
    const auto frozen = arm;
    // With the wrist lost, the arm keeps its last pose and pending is raised, which makes the
    // later return gradual instead of a jump.
    qvx::mocap::blendArm(solved, wrist, pending, arm);
    EXPECT_TRUE(pending);
    EXPECT_EQ(arm[2].rotation, frozen[2].rotation);

    wrist.valid = true;
    for (double expected : {7.0, 5.0, 3.0, 1.0}) {
        qvx::mocap::blendArm(solved, wrist, pending, arm);
        ASSERT_TRUE(pending);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(qvx::velunt::rotationAngle(arm[k].rotation), expected * kDeg, 1e-9);
        // The chain is re-posed from the shoulder with the blended rotations.
        const qvx::velunt::Vec3 bone = qvx::velunt::sub(arm[1].position, arm[0].position);
        // A bone along y turned by an angle about z points to (-sin, cos), so this recovers the
        // angle from the positions alone.
        EXPECT_NEAR(std::atan2(-bone[0], bone[1]), expected * kDeg, 1e-9);
    }
    // Only 1° is left, less than one 2° step, so the arm takes the solved rotations exactly and
    // pending is cleared.
    qvx::mocap::blendArm(solved, wrist, pending, arm);
    EXPECT_FALSE(pending);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(arm[k].rotation, solved[k].rotation);
}

// The frame-time repair reads the monotonic clock; a wall-clock step does not matter.
TEST(Mend, RepairedStampsFollowTheMonotonicClockAcrossAWallClockStep) {
    armfuse_test::FakeClock clock;
    ArmfuseApi::Impl impl(clock);
    const armfuse_test::TrackerScript script;
    std::uint32_t previous = 0;
    for (int k = 0; k < 20; ++k) {
        clock.advanceMs(8);
        if (k == 10) clock.wall_us -= 3'600'000'000;  // the wall clock is set back an hour
        // The payload stamp stays 0, so the times come from the repair. Twenty advances of 8 ms
        // end at 160.
        impl.setTrackerPose(script.frame(0, k));
        if (k > 0) {
            EXPECT_EQ(impl.last_timestamp_ms - previous, 8u) << "frame " << k;
        }
        previous = impl.last_timestamp_ms;
    }
    EXPECT_EQ(previous, 160u);
}

TEST(Mend, StampsFiveAndFiveGetMonotonicTimeOrSix) {
    for (std::int64_t elapsedMs : {250, 0}) {
        armfuse_test::FakeClock clock;
        ArmfuseApi::Impl impl(clock);
        const armfuse_test::TrackerScript script;
        impl.setTrackerPose(script.frame(5));
        EXPECT_EQ(impl.last_timestamp_ms, 5u);
        clock.advanceMs(elapsedMs);
        impl.setTrackerPose(script.frame(5));
        // A repeated stamp takes the monotonic time if that lies ahead of the last stamp, as 250
        // does. With no time elapsed it would not, so the last stamp plus one is used and time
        // still moves forward.
        EXPECT_EQ(impl.last_timestamp_ms, elapsedMs > 5 ? std::uint32_t(elapsedMs) : 6u);
    }
}

// After identification a degenerate frame carries wrist rotations that the
// orientation fix never saw: it must not reach the filters or the solver.
TEST(Mend, DegenerateFrameAfterIdentificationIsNotFused) {
    ArmfuseApi::Impl impl;
    const armfuse_test::TrackerScript script;
    const std::uint32_t t = identifyAndRun(impl, script);
    ASSERT_TRUE(impl.ready);
    const qvx::velunt::BodyFrameRecord before = impl.body_frame;
    const std::uint32_t filterTime = impl.left_wrist_filter.last_timestamp_ms;

    TrackerPayload degenerate = script.frame(t + 8, 40);
    // Trackers 1 and 2 in the same place make the frame degenerate, although neither is a wrist in
    // this script.
    std::memcpy(degenerate.entries[25].position, degenerate.entries[26].position, sizeof(float) * 3);
    impl.setTrackerPose(degenerate);
    EXPECT_TRUE(impl.ready);
    EXPECT_EQ(std::memcmp(&before, &impl.body_frame, sizeof before), 0);
    // The filter's clock must not move either. The next frame is then filtered over the true gap
    // since the last fused one, from t - 8 to t + 16, which is 24 ms.
    EXPECT_EQ(impl.left_wrist_filter.last_timestamp_ms, filterTime);

    impl.setTrackerPose(script.frame(t + 16, 41));
    EXPECT_EQ(+impl.body_frame.timestamp_us, (t + 16) * 1000u);
}

// Body mode hangs the body on the pelvis tracker; a frame without it changes nothing.
TEST(Mend, BodyModeFrameWithoutPelvisTrackerChangesNothing) {
    ArmfuseApi::Impl impl;
    impl.setHmdInHead(false);
    const armfuse_test::TrackerScript script;
    const std::uint32_t t = identifyAndRun(impl, script);
    ASSERT_TRUE(impl.ready);
    const qvx::velunt::BodyFrameRecord before = impl.body_frame;
    const auto leftFilter = impl.left_wrist_filter.last_timestamp_ms;

    TrackerPayload lost = script.frame(t, 30);
    std::memset(&lost.entries[24], 0, sizeof lost.entries[24]);  // absent: zeros, not valid
    impl.setTrackerPose(lost);
    EXPECT_TRUE(impl.ready);
    EXPECT_EQ(std::memcmp(&before, &impl.body_frame, sizeof before), 0);
    EXPECT_EQ(impl.left_wrist_filter.last_timestamp_ms, leftFilter);
    // The pelvis filter is the exception to the unchanged state: losing its tracker clears it, so
    // the next pelvis pose starts it afresh.
    EXPECT_FALSE(impl.pelvis_filter.initialised);

    impl.setTrackerPose(script.frame(t + 8, 31));
    EXPECT_EQ(+impl.body_frame.timestamp_us, (t + 8) * 1000u);
    EXPECT_NEAR(std::fabs(bodyJoint(impl, 9).rotation[0]), 1.0, 0.1);  // a real rotation again
}

TEST(HeadMode, PelvisTrackerIsNotNeeded) {
    ArmfuseApi::Impl impl;
    const armfuse_test::TrackerScript script;
    const std::uint32_t t = identifyAndRun(impl, script);
    TrackerPayload lost = script.frame(t, 30);
    // One cleared flag is enough to make the tracker invalid. Head mode still publishes the frame,
    // as its new stamp shows.
    lost.entries[24].valid_flags[0] = 0.0f;
    impl.setTrackerPose(lost);
    EXPECT_EQ(+impl.body_frame.timestamp_us, t * 1000u);
}

}  // namespace
