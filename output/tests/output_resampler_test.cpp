// Choosing, interpolating and extrapolating the resampled frame, with the
// clock given by the test.

#include "output_resampler.h"

#include <zeq/output_frame.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using zeq::HandFrameSnapshot;
using zeq::SnapshotHistory;

// Checks how hand frames held in a short history become one frame for a requested instant. The
// plain tests build a SnapshotHistory themselves and pass it to resampleHistory, while the fixture
// tests write into double buffers and let OutputResampler::step pick the frames up, collecting
// what it emits. Times are nanoseconds supplied by the test, so no case sleeps or depends on the
// machine's speed.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT = 10'000 * kMs;

// The same x goes to tip 0's x and to each joint's y, so one expected number serves both. The
// quaternion is w first and turns by twice `angle` about x; slerp moves linearly in `angle`, so
// expected angles are plain proportions.
HandFrameSnapshot frame(int counter, float x, float angle) {
    HandFrameSnapshot s;
    s.hand = 0;
    s.frameCounter = counter;
    s.timestampNs = counter;  // all frames of a read share a stamp; the pickup times decide
    s.tipPos[0][0] = x;
    s.tipQuat[0][0] = std::cos(angle);
    s.tipQuat[0][1] = std::sin(angle);
    s.tipValid[0] = 1;
    for (int k = 0; k < zeq::kKeypointCount; ++k) {
        s.jointPos[k][1] = x;
        s.jointQuat[k][0] = std::cos(angle);
        s.jointQuat[k][1] = std::sin(angle);
    }
    s.ikValid = 1;
    return s;
}

SnapshotHistory history(std::initializer_list<std::pair<HandFrameSnapshot, std::int64_t>> entries) {
    SnapshotHistory h;
    // Pass entries oldest first: they are pushed in list order, and beyond three the earliest
    // drops out.
    for (const auto& [snap, at] : entries) h.push(snap, at);
    return h;
}

HandFrameSnapshot resample(const SnapshotHistory& h, std::int64_t target) {
    HandFrameSnapshot out;
    zeq::resampleHistory(h, target, out);
    return out;
}

// Compares components, not rotations, so the same rotation with all signs flipped fails.
void expectQuat(const float q[4], float angle) {
    EXPECT_NEAR(q[0], std::cos(angle), 1e-5f);
    EXPECT_NEAR(q[1], std::sin(angle), 1e-5f);
    EXPECT_NEAR(q[2], 0.0f, 1e-6f);
    EXPECT_NEAR(q[3], 0.0f, 1e-6f);
}

TEST(OutputResampler, InterpolatesBetweenTheBracketingFrames) {
    const SnapshotHistory h = history({{frame(1, 0.0f, 0.0f), kT}, {frame(2, 0.010f, 0.5f), kT + 8 * kMs}});
    // 2 ms into an 8 ms gap is a fraction of 0.25, giving 0.0025 and 0.125. The counter comes from
    // the later frame and the stamp is the target.
    const HandFrameSnapshot out = resample(h, kT + 2 * kMs);
    EXPECT_NEAR(out.tipPos[0][0], 0.0025f, 1e-6f);
    expectQuat(out.tipQuat[0], 0.125f);
    EXPECT_NEAR(out.jointPos[20][1], 0.0025f, 1e-6f);
    expectQuat(out.jointQuat[20], 0.125f);
    EXPECT_EQ(out.ikValid, 1);
    EXPECT_EQ(out.frameCounter, 2);
    EXPECT_EQ(out.timestampNs, kT + 2 * kMs);
}

TEST(OutputResampler, ExtrapolatesShortlyBeyondTheNewest) {
    const SnapshotHistory h = history({{frame(1, 0.0f, 0.0f), kT}, {frame(2, 0.010f, 0.5f), kT + 8 * kMs}});
    // The pair's motion is carried on to 10 / 8 = 1.25 of the gap: 0.0125 and 0.625. The tip moves
    // at 1.25 m/s here, below the speed limit.
    const HandFrameSnapshot out = resample(h, kT + 10 * kMs);
    EXPECT_NEAR(out.tipPos[0][0], 0.0125f, 1e-6f);
    expectQuat(out.tipQuat[0], 0.625f);
    EXPECT_NEAR(out.jointPos[0][1], 0.0125f, 1e-6f);
    EXPECT_EQ(out.timestampNs, kT + 10 * kMs);
}

TEST(OutputResampler, ExtrapolationSpeedIsLimitedToTwoMetresPerSecond) {
    // 5 m/s along (3, 4, 0)/5 over 8 ms.
    HandFrameSnapshot a = frame(1, 0.0f, 0.0f);
    HandFrameSnapshot b = frame(2, 0.024f, 0.0f);
    b.tipPos[0][1] = 0.032f;
    const SnapshotHistory h = history({{a, kT}, {b, kT + 8 * kMs}});
    const HandFrameSnapshot out = resample(h, kT + 10 * kMs);
    // The limit shortens the step but keeps its direction: 2 m/s for 2 ms is 4 mm, split into 2.4
    // mm and 3.2 mm on top of the newest position.
    EXPECT_NEAR(out.tipPos[0][0], 0.024f + 2.0f * 0.6f * 0.002f, 1e-6f);
    EXPECT_NEAR(out.tipPos[0][1], 0.032f + 2.0f * 0.8f * 0.002f, 1e-6f);
}

TEST(OutputResampler, FallsBackToAWholeFrame) {
    struct Case {
        const char* name;
        std::int64_t gapNs;     // between the two pickups
        std::int64_t targetNs;  // relative to the first pickup
        int expectedCounter;
        float expectedX;
    };
    // 14 ms is 6 ms past the newest frame at 8 ms. In the last case the target does lie between
    // the frames, but the gap is too long to blend, so the later frame is used whole.
    const Case cases[] = {
        {"more than 5 ms beyond the newest", 8 * kMs, 14 * kMs, 2, 0.010f},
        {"before the oldest", 8 * kMs, -3 * kMs, 1, 0.0f},
        {"at the oldest", 8 * kMs, 0, 1, 0.0f},
        {"50 ms gap", 50 * kMs, 20 * kMs, 2, 0.010f},
    };
    for (const Case& c : cases) {
        const SnapshotHistory h = history({{frame(1, 0.0f, 0.0f), kT}, {frame(2, 0.010f, 0.5f), kT + c.gapNs}});
        const HandFrameSnapshot out = resample(h, kT + c.targetNs);
        EXPECT_EQ(out.frameCounter, c.expectedCounter) << c.name;
        EXPECT_EQ(out.tipPos[0][0], c.expectedX) << c.name;
        EXPECT_EQ(out.timestampNs, kT + c.targetNs) << c.name;
    }
    const SnapshotHistory one = history({{frame(5, 0.3f, 0.0f), kT}});
    EXPECT_EQ(resample(one, kT - 50 * kMs).frameCounter, 5);
    EXPECT_EQ(resample(one, kT + 50 * kMs).frameCounter, 5);
}

TEST(OutputResampler, ThreeEntriesUseTheBracketingPair) {
    const SnapshotHistory h = history({{frame(1, 0.0f, 0.0f), kT},
                                      {frame(2, 0.010f, 0.0f), kT + 8 * kMs},
                                      {frame(3, 0.030f, 0.0f), kT + 16 * kMs}});
    // 12 ms is halfway between the second and third frames, (0.010 + 0.030) / 2; 4 ms is halfway
    // between the first two.
    EXPECT_NEAR(resample(h, kT + 12 * kMs).tipPos[0][0], 0.020f, 1e-6f);
    EXPECT_NEAR(resample(h, kT + 4 * kMs).tipPos[0][0], 0.005f, 1e-6f);
    // A fourth frame pushes the first out.
    SnapshotHistory four = h;
    four.push(frame(4, 0.040f, 0.0f), kT + 24 * kMs);
    EXPECT_EQ(four.count, 3);
    // The oldest frame left was picked up at 8 ms, so a target of kT now lies before the history
    // and gives frame 2.
    EXPECT_EQ(resample(four, kT).frameCounter, 2);
}

TEST(OutputResampler, ValidityDecidesWhatIsBlended) {
    HandFrameSnapshot a = frame(1, 0.0f, 0.0f);
    HandFrameSnapshot b = frame(2, 0.010f, 0.5f);
    a.tipPos[1][0] = 0.5f;
    a.tipValid[1] = 1;  // only the earlier frame
    a.tipPos[2][0] = 0.7f;
    b.tipPos[2][0] = 0.9f;  // neither
    // With the later frame's joints invalid, joints are not blended and its own values are passed
    // on.
    b.ikValid = 0;
    const SnapshotHistory h = history({{a, kT}, {b, kT + 8 * kMs}});
    const HandFrameSnapshot mid = resample(h, kT + 2 * kMs);
    EXPECT_EQ(mid.tipPos[1][0], 0.5f);
    EXPECT_EQ(mid.tipValid[1], 1);
    EXPECT_EQ(mid.tipPos[2][0], 0.9f);
    EXPECT_EQ(mid.tipValid[2], 0);
    EXPECT_EQ(mid.ikValid, 0);
    EXPECT_EQ(mid.jointPos[3][1], 0.010f);
    // Carrying invalid values on by 1.25 would give 0.95 for tip 2 and 0.0125 for the joint; both
    // must stay at the later frame's values.
    const HandFrameSnapshot ahead = resample(h, kT + 10 * kMs);
    EXPECT_EQ(ahead.tipPos[2][0], 0.9f);
    EXPECT_EQ(ahead.tipValid[2], 0);
    EXPECT_EQ(ahead.jointPos[3][1], 0.010f);
}

TEST(OutputResampler, DegenerateAndNonFiniteQuaternionsBecomeIdentity) {
    const float zero[4] = {0, 0, 0, 0};
    const float nan[4] = {NAN, 0, 0, 0};
    const float unit[4] = {1, 0, 0, 0};
    for (const float* q : {zero, nan}) {
        const auto r = zeq::slerpQuat(q, q, 0.3f);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(r[c], unit[c]);
    }
    // Opposite signs describe the same rotation: the short way round.
    const float a[4] = {std::cos(0.2f), std::sin(0.2f), 0, 0};
    const float b[4] = {-std::cos(0.4f), -std::sin(0.4f), 0, 0};
    // Halfway between 0.2 and 0.4, with the signs of `a`.
    expectQuat(zeq::slerpQuat(a, b, 0.5f).data(), 0.3f);
}

// The intake from the double buffers, ticked with the test's clock.
class ResamplerIntake : public ::testing::Test {
protected:
    std::vector<HandFrameSnapshot> tick(std::int64_t nowNs) {
        std::vector<HandFrameSnapshot> sent;
        // `sent` is captured by reference, so this relies on step making its calls before it
        // returns.
        resampler_.step(buffers_, nowNs, [&](const HandFrameSnapshot& s) { sent.push_back(s); });
        return sent;
    }

    zeq::HandFrameDoubleBuffer buffers_[2];
    zeq::OutputResampler resampler_;
};

TEST_F(ResamplerIntake, TakesEachFrameOnceAndForgetsASilentHand) {
    EXPECT_TRUE(tick(kT).empty());
    HandFrameSnapshot right = frame(1, 0.0f, 0.0f);
    right.hand = 1;
    buffers_[1].write(right);
    ASSERT_EQ(tick(kT).size(), 1u);
    EXPECT_EQ(resampler_.history(1).count, 1);
    EXPECT_EQ(resampler_.history(0).count, 0);
    EXPECT_EQ(tick(kT + 4 * kMs).size(), 1u);
    EXPECT_EQ(resampler_.history(1).count, 1);  // same sequence, not taken again

    // The frame was picked up at kT. It is still sent 100 ms later, and at 101 ms the hand's
    // history is emptied.
    EXPECT_EQ(tick(kT + 100 * kMs).size(), 1u);
    EXPECT_TRUE(tick(kT + 101 * kMs).empty());
    EXPECT_EQ(resampler_.history(1).count, 0);
    // The old frame is still in the buffer, but forgetting a silent hand keeps its sequence, so it
    // is not taken again.
    EXPECT_TRUE(tick(kT + 110 * kMs).empty());

    right.frameCounter = 2;
    buffers_[1].write(right);
    const auto sent = tick(kT + 120 * kMs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().frameCounter, 2);
    // The resampler aims 5 ms behind the tick: 120 - 5 = 115. That is before the only entry, which
    // is therefore sent whole.
    EXPECT_EQ(sent.front().timestampNs, kT + 115 * kMs);
}

TEST_F(ResamplerIntake, ResetEmptiesBothHands) {
    buffers_[0].write(frame(1, 0.0f, 0.0f));
    buffers_[1].write(frame(1, 0.0f, 0.0f));
    EXPECT_EQ(tick(kT).size(), 2u);
    resampler_.reset();
    EXPECT_EQ(resampler_.history(0).count, 0);
    EXPECT_EQ(resampler_.history(1).count, 0);
    // The sequence is forgotten too, so the same frame is taken again.
    EXPECT_EQ(tick(kT + kMs).size(), 2u);
}

}  // namespace
