/*
 * Exercises the smoothing of a single tracker pose. Each test feeds poses with explicit timestamps
 * to a filter, which overwrites the pose with its output and keeps its state for the next call.
 * The tests look at both, since the raw rotation the filter has accepted can differ from the
 * smoothed one it returns. A glove hint can put the filter into a hold, during which sudden turns
 * are held back until a second frame confirms them.
 */
#include "body_math.h"
#include "pose_filter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pose_filter_test {
namespace {

using qvx::velunt::GloveHoldHint;
using qvx::velunt::PoseFilter;
using qvx::velunt::Quat;
using qvx::velunt::TrackerJoint;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

TrackerJoint pose(double x, double yawDeg) {
    TrackerJoint t;
    t.position = {x, 0.0, 0.0};
    t.rotation = {0.0, 0.0, std::sin(yawDeg * kDeg / 2), std::cos(yawDeg * kDeg / 2)};
    t.valid = true;
    return t;
}

// Holds only for rotations about z, which is all that pose() makes.
double yawDeg(const Quat& q) { return 2.0 * std::atan2(q[2], q[3]) / kDeg; }

const GloveHoldHint kNoHint{};
// Hold is set and the hint is fresh; without the last flag the hold bit has no effect.
const GloveHoldHint kHold{false, true, true};

TEST(PoseFilter, EqualStampsCountAsElevenMilliseconds) {
    PoseFilter f;
    TrackerJoint a = pose(0.0, 0.0);
    f.apply(a, kNoHint, 500);
    TrackerJoint b = pose(0.011, 0.0);
    f.apply(b, kNoHint, 500);
    // The gain of a 1 Hz low-pass over 11 ms: 0.0691 / 1.0691, about 0.065. The measured speed is
    // 1 m/s, so the velocity, starting at zero, becomes the gain itself. A real zero interval
    // would divide by zero.
    const double gain = 2 * M_PI * 0.011 / (1 + 2 * M_PI * 0.011);
    EXPECT_NEAR(f.velocity[0], gain * 1.0, 1e-12);  // 11 mm in 11 ms
}

TEST(PoseFilter, GapAboveOneSecondOrBackwardsRestarts) {
    struct Case {
        std::uint32_t second;
        bool restarted;
    };
    // A gap of exactly 1000 ms still filters; 1001 ms or one step back restarts. A restart passes
    // the pose through unchanged with zero velocity, hence the exact comparisons.
    for (const Case& c : {Case{1000 + 1000, false}, Case{1000 + 1001, true}, Case{999, true}}) {
        PoseFilter f;
        TrackerJoint a = pose(0.0, 0.0);
        f.apply(a, kNoHint, 1000);
        TrackerJoint b = pose(0.5, 20.0);
        f.apply(b, kNoHint, c.second);
        EXPECT_EQ(b.position[0] == 0.5, c.restarted) << c.second;
        EXPECT_EQ(f.velocity[0] == 0.0, c.restarted) << c.second;
        EXPECT_EQ(f.last_timestamp_ms, c.second);
    }
}

TEST(PoseFilter, InvalidPoseClearsTheFilterAndPassesUnchanged) {
    PoseFilter f;
    TrackerJoint a = pose(0.1, 0.0);
    f.apply(a, kHold, 10);
    TrackerJoint lost = pose(0.7, 40.0);
    lost.valid = false;
    // The hint still asks for a hold, but an invalid pose also drops the latch.
    f.apply(lost, kHold, 20);
    EXPECT_FALSE(f.initialised);
    EXPECT_FALSE(f.hold_latched);
    EXPECT_EQ(lost.position[0], 0.7);
    TrackerJoint back = pose(0.3, 10.0);
    f.apply(back, kNoHint, 30);
    EXPECT_EQ(back.position[0], 0.3);  // starts afresh
}

TEST(PoseFilter, HoldRejectsASingleJumpUntilConfirmed) {
    PoseFilter f;
    TrackerJoint p = pose(0.0, 0.0);
    f.apply(p, kHold, 100);
    p = pose(0.0, 1.0);
    f.apply(p, kHold, 108);
    // The 1° turn is stored as a pending jump, while the accepted rotation stays at 0°.
    EXPECT_TRUE(f.hold_rotation_valid);
    EXPECT_NEAR(yawDeg(f.raw_rotation), 0.0, 1e-9);  // rejected
    EXPECT_NEAR(yawDeg(p.rotation), 0.0, 1e-9);
    p = pose(0.0, 1.3);  // within 0.5° of the held jump: confirmed
    // 1.3° is 0.3° from the pending jump, so the new measurement is accepted in full. Only the
    // output lags behind, because of its limit per frame.
    f.apply(p, kHold, 116);
    EXPECT_FALSE(f.hold_rotation_valid);
    EXPECT_NEAR(yawDeg(f.raw_rotation), 1.3, 1e-9);
    // While holding, the output turns at most 0.25° per frame.
    EXPECT_GT(yawDeg(p.rotation), 0.0);
    EXPECT_LE(yawDeg(p.rotation), 0.25 + 1e-9);

    // Without a fresh hint the same jump passes at once.
    PoseFilter g;
    TrackerJoint q = pose(0.0, 0.0);
    g.apply(q, kNoHint, 100);
    q = pose(0.0, 1.0);
    g.apply(q, GloveHoldHint{false, true, false}, 108);
    EXPECT_NEAR(yawDeg(g.raw_rotation), 1.0, 1e-9);
}

TEST(PoseFilter, HoldOutlastsTheHoldBitBySixtyMilliseconds) {
    // The limit is inclusive: a hold still stands 60 ms after the timer starts and is gone at 61
    // ms.
    for (std::uint32_t after : {60u, 61u}) {
        PoseFilter f;
        TrackerJoint p = pose(0.0, 0.0);
        f.apply(p, kHold, 900);
        const GloveHoldHint released{false, false, true};
        p = pose(0.0, 0.0);
        // The timer counts from the first frame without the hold bit, not from the last one with
        // it at 900. Otherwise the hold would already have run out.
        f.apply(p, released, 1000);  // the release timer starts here
        EXPECT_TRUE(f.release_timer_running);
        p = pose(0.0, 1.0);
        f.apply(p, released, 1000 + after);
        const bool stillHolding = after < 61;
        EXPECT_EQ(f.hold_rotation_valid, stillHolding) << after;
        EXPECT_EQ(f.hold_latched, stillHolding) << after;
        EXPECT_NEAR(yawDeg(f.raw_rotation), stillHolding ? 0.0 : 1.0, 1e-9) << after;
    }
}

TEST(PoseFilter, FastMotionRaisesTheCutoff) {
    // The same 5 cm step is followed more closely when the tracker already moves fast.
    auto settle = [](double speedMPerFrame) {
        PoseFilter f;
        TrackerJoint p = pose(0.0, 0.0);
        f.apply(p, kNoHint, 0);
        double x = 0.0;
        for (int k = 1; k <= 20; ++k) {
            x += speedMPerFrame;
            p = pose(x, 0.0);
            f.apply(p, kNoHint, 8 * k);
        }
        // At constant speed, lag divided by the step per frame is the delay in frames. A fixed
        // cutoff would give the same ratio at both speeds, so the smaller one at 2.5 m/s, against
        // 0.125 m/s, shows that the cutoff rose.
        return x - p.position[0];  // lag behind the measurement
    };
    EXPECT_LT(settle(0.02) / 0.02, settle(0.001) / 0.001);
}

}  // namespace
}  // namespace pose_filter_test
