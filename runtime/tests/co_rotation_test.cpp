/*
 * Checks how rate histories decide whether a channel turns together with the transmitter, and how
 * a constant heading offset is recovered from pairs of attitudes. Most tracker tests push
 * synthetic rates through run(), which notes the update at which each state first appears. The
 * tracker belongs to the caller and keeps its state between runs, so a test can lock it with one
 * signal and go on with another. Nothing is evaluated until a window is full. The last test
 * repeats the lock timing through AttitudeBank, giving it the transmitter sample before the
 * channel sample in each step.
 */
#include "co_rotation.h"

#include "imu_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace co_rotation_test {
namespace {

namespace zm = zelora_magsensor;
using imu_motion::toEigen;
using imu_motion::toQuat;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPeriodS = 1.0 / 120.0;
// Most trackers here are left unconfigured, so this must equal their default window; otherwise the
// expected update numbers shift.
constexpr int kWindow = 24;

// A rate whose magnitude averages well above 2 deg/s and swings by far more
// than 5 deg/s within one window.
zm::Vec3 swingingRate(int i) {
    // m stays between 10 and 50, and (0.6, -0.8) has length 1, so m is the magnitude of the rate.
    // One swing takes 17 updates, so a 24-sample window holds more than a full swing.
    const double m = 30.0 + 20.0 * std::sin(2 * M_PI * i / 17.0);
    return {0.6 * m, -0.8 * m, 0.0};
}

// A field left at -1 means the event did not happen during the run.
struct Trace {
    int firstEvaluation = -1;  // update number (1-based) of the first finite correlation
    int locked = -1;           // update number at which the lock came
    int confirmed = -1;
};

// Numbers count from the start of this call, not from the tracker's first update, so they equal
// the tracker's own count only when it is new.
Trace run(zm::CoRotationTracker& t, int updates, const std::function<zm::Vec3(int)>& channel,
          const std::function<zm::Vec3(int)>& tx) {
    Trace trace;
    for (int i = 0; i < updates; ++i) {
        t.update(channel(i), tx(i), true, kPeriodS);
        const int n = i + 1;
        // The relative gap marks an evaluation even when the rates are constant and the
        // correlation is NaN, as in the case with both modules at rest.
        if (trace.firstEvaluation < 0 && !std::isnan(t.lastRelGap())) trace.firstEvaluation = n;
        if (trace.locked < 0 && t.locked()) trace.locked = n;
        if (trace.confirmed < 0 && t.confirmed()) trace.confirmed = n;
    }
    return trace;
}

TEST(CoRotationTracker, LocksAndConfirmsOnTheStatedEvaluations) {
    const auto atRest = [](int) { return zm::Vec3{0.3, -0.2, 0.1}; };
    // The first call asks for index -1, which is fine because the rate is computed by formula and
    // not read from an array.
    const auto delayed = [](int i) { return swingingRate(i - 1); };
    // Evaluation k comes with update 23 + k.
    const struct {
        const char* name;
        std::function<zm::Vec3(int)> channel, tx;
        Trace expected;
    } cases[] = {
        {"identical swinging rates", swingingRate, swingingRate, {kWindow, kWindow + 7, kWindow + 9}},
        {"channel one sample behind", delayed, swingingRate, {kWindow, kWindow + 7, kWindow + 9}},
        {"both at rest: locked, never strong", atRest, atRest, {kWindow, kWindow + 7, -1}},
        {"channel still while the transmitter swings", atRest, swingingRate, {kWindow, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::CoRotationTracker t;
        // 64 updates give 41 evaluations, so an expected -1 means the state stayed away well past
        // the usual 8 or 10.
        const Trace got = run(t, kWindow + 40, c.channel, c.tx);
        EXPECT_EQ(got.firstEvaluation, c.expected.firstEvaluation);
        EXPECT_EQ(got.locked, c.expected.locked);
        EXPECT_EQ(got.confirmed, c.expected.confirmed);
    }
}

TEST(CoRotationTracker, FiguresOfTheLastEvaluation) {
    zm::CoRotationTracker t;
    EXPECT_TRUE(std::isnan(t.channelRateDps()) && std::isnan(t.lastRho()) && std::isnan(t.lastRelGap()));
    // One update short of a window: the rate figures already follow the newest sample, index 22,
    // while the correlation is still NaN.
    run(t, kWindow - 1, swingingRate, swingingRate);
    EXPECT_TRUE(std::isnan(t.lastRho()));
    EXPECT_FALSE(t.confirmed());
    EXPECT_NEAR(t.channelRateDps(), std::hypot(swingingRate(kWindow - 2)[0], swingingRate(kWindow - 2)[1]), 1e-12);
    EXPECT_EQ(t.rateGapDps(), 0.0);

    t.update(swingingRate(kWindow - 1), swingingRate(kWindow - 1), true, kPeriodS);
    EXPECT_NEAR(t.lastRho(), 1.0, 1e-12);
    EXPECT_EQ(t.lastRelGap(), 0.0);
    EXPECT_TRUE(t.lastStrong());

    // Ignored updates leave everything, the rate figures included.
    const double rate = t.channelRateDps();
    // The rates of 100 and 50 differ from the stored figure, so an update that was wrongly
    // accepted would show.
    const struct {
        const char* name;
        zm::Vec3 channel, tx;
        bool valid;
    } ignored[] = {
        {"marked invalid", {100, 0, 0}, {50, 0, 0}, false},
        {"channel NaN", {kNaN, 0, 0}, {50, 0, 0}, true},
        {"transmitter infinite", {100, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}, true},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        t.update(c.channel, c.tx, c.valid, kPeriodS);
        EXPECT_EQ(t.channelRateDps(), rate);
        EXPECT_NEAR(t.lastRho(), 1.0, 1e-12);
    }
}

TEST(CoRotationTracker, UnlocksOnlyAfterEightMismatchesAndHoldsThroughUndecidedOnes) {
    zm::CoRotationTracker t;
    // 32 updates make 9 evaluations: past the lock at the 8th, short of the confirmation at the
    // 10th.
    run(t, kWindow + 8, swingingRate, swingingRate);
    ASSERT_TRUE(t.locked());

    // A transmitter at an exactly constant rate: no correlation, no verdict.
    const auto steady = [](int) { return zm::Vec3{30.0, 0.0, 0.0}; };
    // Three windows' worth of updates push out the swinging samples, so the final evaluation sees
    // constant rates only.
    run(t, 3 * kWindow, steady, steady);
    EXPECT_TRUE(std::isnan(t.lastRho()));
    EXPECT_TRUE(t.locked());

    // Channel rates unrelated to the transmitter's: the eighth mismatching
    // evaluation in a row unlocks.
    std::mt19937 rng(5);
    // The noise averages 30, like the swinging rate, so the mean rates alone do not tell the two
    // signals apart.
    std::uniform_real_distribution<double> noise(0.0, 60.0);
    std::vector<zm::Vec3> random(200);
    for (auto& v : random) v = {noise(rng), 0.0, 0.0};
    int unlockedAt = -1;
    for (int i = 0; i < 200 && unlockedAt < 0; ++i) {
        t.update(random[i], swingingRate(i), true, kPeriodS);
        if (!t.locked()) unlockedAt = i + 1;
    }
    // This also fails if the lock never went, since unlockedAt is then -1. The count may exceed 8
    // because the first windows still contain steady samples.
    EXPECT_GE(unlockedAt, 8);
    EXPECT_FALSE(t.confirmed());
}

TEST(CoRotationTracker, WindowIsClampedAndNegativeLagMeansLagZeroOnly) {
    // Requests are clamped to 8..64. Running exactly the kept number of updates makes an early
    // evaluation fail as well as a missing one.
    const struct {
        int asked, kept;
    } windows[] = {{0, 8}, {7, 8}, {24, 24}, {64, 64}, {1000, 64}};
    for (const auto& w : windows) {
        zm::CoRotationConfig config;
        config.window = w.asked;
        zm::CoRotationTracker t;
        t.configure(config);
        EXPECT_EQ(t.config().window, w.kept);
        const Trace got = run(t, w.kept, swingingRate, swingingRate);
        EXPECT_EQ(got.firstEvaluation, w.kept) << w.asked;
    }

    // One sample of delay: only the lag search sees the same signal.
    zm::CoRotationConfig lagZero;
    lagZero.maxLag = -1;
    zm::CoRotationTracker t;
    t.configure(lagZero);
    run(t, kWindow, [](int i) { return swingingRate(i - 1); }, swingingRate);
    // Over whole periods, a sine sampled every 1/17 turn correlates with its one-sample delay at
    // cos(360/17 deg), about 0.93, which is below the bound.
    EXPECT_LT(t.lastRho(), 0.95);
}

TEST(Pearson, Degenerate) {
    const double a[] = {1, 2, 3, 4};
    const double flat[] = {2, 2, 2, 2};
    EXPECT_TRUE(std::isnan(zm::pearsonCorrelation(a, a, 0)));
    // A constant series has zero variance, so the correlation is undefined and must come back as
    // NaN, not 0.
    EXPECT_TRUE(std::isnan(zm::pearsonCorrelation(a, flat, 4)));
    const double reversed[] = {4, 3, 2, 1};
    EXPECT_NEAR(zm::pearsonCorrelation(a, reversed, 4), -1.0, 1e-15);
}

// Attitudes of a channel module rigidly mounted on the transmitter module,
// with the channel's heading reference off by a known angle.
struct RigidCollection {
    std::vector<zm::Quat> tx, channel;
};

RigidCollection rigidCollection(int pairs, double headingOffsetDeg) {
    const Eigen::Quaterniond mount(Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 1, 0).normalized()));
    // Multiplied from the left, the error turns the channel's reference frame, while the mount on
    // the right acts in the module's own frame. The negative sign makes the expected search result
    // the positive offset, the yaw that undoes the error.
    const Eigen::Quaterniond headingError = toEigen(imu_motion::yawQuat(-headingOffsetDeg));
    RigidCollection c;
    for (int i = 0; i < pairs; ++i) {
        // The axis changes with i on purpose. If the module turned about the vertical only, the
        // heading error would commute with each attitude and look like part of the mount, leaving
        // no single best yaw.
        const Eigen::Quaterniond tx(Eigen::AngleAxisd(0.05 * i, Eigen::Vector3d(std::sin(0.3 * i), 1.0, 0.5 * std::cos(0.2 * i)).normalized()));
        c.tx.push_back(toQuat(tx));
        c.channel.push_back(toQuat(headingError * tx * mount));
    }
    return c;
}

TEST(RigidYawSearch, FindsTheHeadingOffsetOnTheGrid) {
    const zm::ChannelExtrinsic e = imu_motion::skewedExtrinsic();
    // 88 and -90 probe the ends of the allowed range, where the result must still stay within 90
    // degrees.
    for (double offset : {37.3, -61.7, 88.0, -90.0}) {
        SCOPED_TRACE(offset);
        const RigidCollection c = rigidCollection(32, offset);
        // Starting from NaN makes the comparisons below fail if the search reports success without
        // writing a result.
        double yaw = kNaN, cost = kNaN;
        ASSERT_TRUE(zm::searchRigidYawOffset(c.tx, c.channel, e, &yaw, &cost));
        EXPECT_NEAR(yaw, offset, 0.05 + 1e-9);
        EXPECT_LE(std::fabs(yaw), 90.0);
        EXPECT_LT(cost, 1e-6);
    }
    // The cost is a spread: only zero at the true offset.
    const RigidCollection c = rigidCollection(32, 37.3);
    EXPECT_NEAR(zm::rigidYawCost(c.tx, c.channel, e, 37.3), 0.0, 1e-9);
    EXPECT_GT(zm::rigidYawCost(c.tx, c.channel, e, 40.0), 1.0);
}

TEST(RigidYawSearch, RefusesAndWritesNothing) {
    // 30 pairs are the fewest accepted: this set succeeds at the end of the test, while 29 pairs
    // are refused.
    const RigidCollection enough = rigidCollection(30, 10.0);
    const RigidCollection short29 = rigidCollection(29, 10.0);
    std::vector<zm::Quat> oneShort = enough.channel;
    oneShort.pop_back();
    zm::ChannelExtrinsic unusable = imu_motion::skewedExtrinsic();
    unusable.valid = 0;
    // Count and lengths are in order here, so only the attitudes themselves can cause the refusal.
    const std::vector<zm::Quat> nanAttitudes(30, zm::Quat(kNaN, 0, 0, 1));
    const struct {
        const char* name;
        std::vector<zm::Quat> tx, channel;
        zm::ChannelExtrinsic extrinsic;
    } cases[] = {
        {"29 pairs", short29.tx, short29.channel, imu_motion::skewedExtrinsic()},
        {"different lengths", enough.tx, oneShort, imu_motion::skewedExtrinsic()},
        {"extrinsic unusable", enough.tx, enough.channel, unusable},
        {"no pair can be judged", nanAttitudes, enough.channel, imu_motion::skewedExtrinsic()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arbitrary starting values that show whether a refused search touched its outputs.
        double yaw = 123.0, cost = 456.0;
        EXPECT_FALSE(zm::searchRigidYawOffset(c.tx, c.channel, c.extrinsic, &yaw, &cost));
        EXPECT_EQ(yaw, 123.0);
        EXPECT_EQ(cost, 456.0);
    }
    // The yaw pointer is required even with good data, whereas the cost pointer may be null.
    EXPECT_FALSE(zm::searchRigidYawOffset(enough.tx, enough.channel, imu_motion::skewedExtrinsic(), nullptr, nullptr));
    double yaw = 0.0;
    EXPECT_TRUE(zm::searchRigidYawOffset(enough.tx, enough.channel, imu_motion::skewedExtrinsic(), &yaw, nullptr));
}

// The bank gives each channel the standard tracker and feeds it from the
// channel step with the last transmitter gyro.
TEST(AttitudeBankCoRotation, ChannelStepDrivesTheTracker) {
    zm::AttitudeBank bank(kPeriodS);
    bank.setChannelExtrinsic(1, imu_motion::skewedExtrinsic());
    // The loop runs 33 steps, so the heading correlation becomes ready in the last one, i = 32;
    // the lock shows from i = 30.
    for (int i = 0; i < kWindow + 9; ++i) {
        const zm::Vec3 g = swingingRate(i);
        // The transmitter sample goes first so that the channel step compares rates of the same
        // instant. With the same g on both sides the gap is exactly 0.
        bank.updateTx({{0.0, 0.0, 1.0}, g});
        zm::ChannelAttitudeSample s;
        s.imu = {{0.0, 0.0, 1.0}, g};
        const zm::RelativeAttitude r = bank.updateChannel(1, s);
        const bool expectLocked = i + 1 >= kWindow + 7;
        EXPECT_EQ(r.coRotating, expectLocked ? 1 : 0) << i;
        EXPECT_EQ(bank.channelReady(1), expectLocked) << i;
        EXPECT_EQ(bank.headingCorrelationReady(1), i + 1 >= kWindow + 9) << i;
        EXPECT_EQ(r.rateGapDps, 0.0);
        // Channel 2 gets no samples, so the lock on channel 1 must not spill over to it.
        EXPECT_FALSE(bank.channelReady(2));
    }
}

}  // namespace
}  // namespace co_rotation_test
