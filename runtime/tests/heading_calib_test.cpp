#include "attitude_bank.h"

#include "imu_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace heading_calib_test {
namespace {

namespace zm = zelora_magsensor;
using imu_motion::toEigen;
using imu_motion::toQuat;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kChannel = 4;
constexpr int kWindow = 80;
const zm::ImuReading kLevelAtRest{{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}};

// A bank whose filters have settled level and at rest; heading samples are
// built so that the IMU prediction is off the magnetic attitude by a chosen
// heading.
class HeadingCalib : public ::testing::Test {
protected:
    void SetUp() override {
        bank.setChannelExtrinsic(kChannel, extrinsic);
        for (int i = 0; i < 10; ++i) {
            bank.updateTx(kLevelAtRest);
            bank.updateChannel(kChannel, imuOnly());
        }
        start = channelQuat();
    }

    static zm::ChannelAttitudeSample imuOnly() {
        zm::ChannelAttitudeSample s;
        s.imu = kLevelAtRest;
        return s;
    }

    zm::Quat channelQuat() const {
        zm::Quat q = zm::kIdentityQuat;
        EXPECT_TRUE(bank.channelAttitude(kChannel, &q));
        return q;
    }

    // A clean magnetic sample that disagrees with the filter's start attitude
    // by differenceDeg of heading.
    zm::ChannelAttitudeSample headingSample(double differenceDeg) const {
        const zm::Quat turned = toQuat(toEigen(imu_motion::yawQuat(differenceDeg)) * toEigen(start));
        const zm::RelativeAttitude m = zm::imuRelativeAttitude(turned, bank.txAttitude(), extrinsic);
        zm::ChannelAttitudeSample s;
        s.magAttitude = {m.x, m.y, m.z, m.w};
        s.magValid = 1;
        s.residual = 0.01;
        s.residualScale = 0.05;
        s.channelRateDps = 5.0;
        s.txRateDps = 3.0;
        return s;
    }

    // Heading the filter has been turned by since the start (degrees).
    double turnedDeg() const {
        const Eigen::Quaterniond d = toEigen(channelQuat()) * toEigen(start).conjugate();
        return zm::wrapDeg180(2.0 * std::atan2(d.z(), d.w()) * 180.0 / M_PI);
    }

    // Offers `count` samples; returns the last step's result and expects no
    // decision before it.
    int offer(double differenceDeg, int count) {
        int result = 0;
        for (int i = 0; i < count; ++i) {
            result = bank.autoHeadingStep(kChannel, headingSample(differenceDeg));
            if (i + 1 < count) {
                EXPECT_EQ(result, 0) << "sample " << i;
            }
        }
        return result;
    }

    zm::ChannelExtrinsic extrinsic = imu_motion::skewedExtrinsic();
    zm::AttitudeBank bank{1.0 / 120.0};
    zm::Quat start = zm::kIdentityQuat;
};

TEST_F(HeadingCalib, FirstDecisionBootstrapsThenLaterOnesTrackInSmallSteps) {
    const struct {
        double differenceDeg;
        int result;
        double turnDeg;
    } cases[] = {
        {10.0, 1, 2.0},    // moderate: a 2-degree step only
        {20.0, 1, 20.0},   // large: the whole estimate
        {-50.0, 1, -50.0},
        {120.0, 1, 90.0},  // at most a quarter turn
        {1.0, 0, 0.0},     // inside the dead band
        {14.9, 1, 2.0},
        {15.0, 1, 15.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.differenceDeg);
        bank.reset();
        bank.updateTx(kLevelAtRest);
        bank.updateChannel(kChannel, imuOnly());
        start = channelQuat();
        EXPECT_EQ(offer(c.differenceDeg, kWindow), c.result);
        EXPECT_NEAR(turnedDeg(), c.turnDeg, 1e-9);
        // The bootstrap has ended in every case: the next window tracks.
        start = channelQuat();
        EXPECT_EQ(offer(10.0, kWindow), 1);
        EXPECT_NEAR(turnedDeg(), 3.0, 1e-9);
    }
}

TEST_F(HeadingCalib, TrackingTurnsOnlyBeyondThreeDegreesAndAtMostThree) {
    ASSERT_TRUE(bank.applyHeadingOffsetDeg(kChannel, 0.0));  // ends the bootstrap
    const struct {
        double differenceDeg;
        int result;
        double turnDeg;
    } cases[] = {{2.9, 0, 0.0}, {-2.9, 0, 0.0}, {3.0, 1, 3.0}, {-7.0, 1, -3.0}, {60.0, 1, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.differenceDeg);
        start = channelQuat();
        EXPECT_EQ(offer(c.differenceDeg, kWindow), c.result);
        EXPECT_NEAR(turnedDeg(), c.turnDeg, 1e-9);
    }
}

TEST_F(HeadingCalib, MedianIsTheUpperMiddleOfThePlainWrappedValues) {
    // Half the window just left of +180, half just right of -180: the plain
    // median picks +179, not the circular mean near 180.
    for (int i = 0; i < kWindow / 2; ++i) bank.autoHeadingStep(kChannel, headingSample(-179.0));
    for (int i = 0; i < kWindow / 2 - 1; ++i) bank.autoHeadingStep(kChannel, headingSample(179.0));
    EXPECT_EQ(bank.autoHeadingStep(kChannel, headingSample(179.0)), 1);
    EXPECT_NEAR(turnedDeg(), 90.0, 1e-9);
}

TEST_F(HeadingCalib, SampleGates) {
    using Change = std::function<void(zm::ChannelAttitudeSample&)>;
    const struct {
        const char* name;
        Change change;
        bool accepted;
    } cases[] = {
        {"clean", [](zm::ChannelAttitudeSample&) {}, true},
        {"no magnetic attitude", [](zm::ChannelAttitudeSample& s) { s.magValid = 0; }, false},
        {"disturbed", [](zm::ChannelAttitudeSample& s) { s.magDisturbed = 1; }, false},
        {"residual at half the scale", [](zm::ChannelAttitudeSample& s) { s.residual = 0.025; }, false},
        {"residual just below half", [](zm::ChannelAttitudeSample& s) { s.residual = 0.0249; }, true},
        {"residual NaN", [](zm::ChannelAttitudeSample& s) { s.residual = kNaN; }, false},
        {"scale zero", [](zm::ChannelAttitudeSample& s) { s.residualScale = 0.0; }, false},
        {"both rates unknown",
         [](zm::ChannelAttitudeSample& s) { s.channelRateDps = s.txRateDps = -1.0; }, true},
        {"channel at 40 deg/s", [](zm::ChannelAttitudeSample& s) { s.channelRateDps = 40.0; }, true},
        {"channel at 41 deg/s", [](zm::ChannelAttitudeSample& s) { s.channelRateDps = 41.0; }, false},
        {"transmitter at 41 deg/s, channel unknown",
         [](zm::ChannelAttitudeSample& s) {
             s.channelRateDps = -1.0;
             s.txRateDps = 41.0;
         },
         false},
        {"channel rate NaN counts as rest", [](zm::ChannelAttitudeSample& s) { s.channelRateDps = kNaN; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bank.reset();
        bank.updateTx(kLevelAtRest);
        bank.updateChannel(kChannel, imuOnly());
        start = channelQuat();
        offer(20.0, kWindow - 1);
        zm::ChannelAttitudeSample last = headingSample(20.0);
        c.change(last);
        // The 80th sample completes the window only when it is taken.
        EXPECT_EQ(bank.autoHeadingStep(kChannel, last), c.accepted ? 1 : 0);
    }
}

TEST_F(HeadingCalib, InterferenceChangeEmptiesTheWindowAndPausesSampling) {
    offer(20.0, kWindow - 1);
    EXPECT_EQ(bank.setMagInterference(kChannel, 1, 100), 1);
    EXPECT_TRUE(bank.magInterferenceChanged(kChannel));
    EXPECT_EQ(bank.autoHeadingStep(kChannel, headingSample(20.0)), 0);
    // A second report in the same frame changes nothing and repeats the flag.
    EXPECT_EQ(bank.setMagInterference(kChannel, 0, 100), 1);
    EXPECT_EQ(bank.autoHeadingStep(kChannel, headingSample(20.0)), 0);

    EXPECT_EQ(bank.setMagInterference(kChannel, 1, 101), 0);  // still disturbed
    EXPECT_FALSE(bank.magInterferenceChanged(kChannel));
    EXPECT_EQ(bank.autoHeadingStep(kChannel, headingSample(20.0)), 0);
    EXPECT_EQ(bank.setMagInterference(kChannel, 0, 102), 1);  // clean again, changed this frame
    EXPECT_EQ(bank.autoHeadingStep(kChannel, headingSample(20.0)), 0);
    EXPECT_EQ(bank.setMagInterference(kChannel, 0, 103), 0);

    // The 79 earlier samples are gone: a whole new window is needed.
    EXPECT_EQ(offer(20.0, kWindow), 1);
    EXPECT_NEAR(turnedDeg(), 20.0, 1e-9);

    for (int bad : {-1, 6}) {
        EXPECT_EQ(bank.setMagInterference(bad, 1, 200), 0);
        EXPECT_FALSE(bank.magInterferenceChanged(bad));
        EXPECT_EQ(bank.autoHeadingStep(bad, headingSample(20.0)), 0);
    }
}

TEST_F(HeadingCalib, ChannelStepFeedsTheSameCalibration) {
    // The frame pipeline's samples carry no magnetic attitude and never decide.
    for (int i = 0; i < 2 * kWindow; ++i) {
        bank.updateTx(kLevelAtRest);
        bank.updateChannel(kChannel, imuOnly());
    }
    EXPECT_NEAR(turnedDeg(), 0.0, 1e-6);

    // Samples with one: the 80th channel step turns the filter, and the
    // relative attitude it returns already contains the turn.
    start = channelQuat();
    zm::RelativeAttitude r;
    for (int i = 0; i < kWindow; ++i) {
        zm::ChannelAttitudeSample s = headingSample(30.0);
        s.imu = kLevelAtRest;
        bank.updateTx(kLevelAtRest);
        r = bank.updateChannel(kChannel, s);
    }
    EXPECT_NEAR(turnedDeg(), 30.0, 1e-3);
    const zm::RelativeAttitude expected = zm::imuRelativeAttitude(channelQuat(), bank.txAttitude(), extrinsic);
    EXPECT_NEAR(std::fabs(r.x * expected.x + r.y * expected.y + r.z * expected.z + r.w * expected.w), 1.0, 1e-12);

    // While the channel is disturbed the channel step offers nothing.
    bank.setMagInterference(kChannel, 1, 7);
    start = channelQuat();
    for (int i = 0; i < kWindow; ++i) {
        zm::ChannelAttitudeSample s = headingSample(-30.0);
        s.imu = kLevelAtRest;
        bank.updateTx(kLevelAtRest);
        bank.updateChannel(kChannel, s);
    }
    EXPECT_NEAR(turnedDeg(), 0.0, 1e-3);
}

}  // namespace
}  // namespace heading_calib_test
