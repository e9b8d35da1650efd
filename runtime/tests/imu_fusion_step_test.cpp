/*
 * Drives the fusion filter frame by frame with synthetic magnetic solves and IMU samples, then
 * checks both the reported output and the filter's own state. A shared fixture holds one
 * configuration, one filter and one output; a setting changed in the configuration counts only
 * once the filter is configured with it again. A test usually feeds good frames first, so that the
 * filter has a pose to hold, and then withholds, jitters or corrupts one input. Time is counted in
 * frames at 120 Hz, so limits in seconds become exact frame counts.
 */
#include "imu_fusion_step.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace imu_fusion_step_test {
namespace {

using namespace zelora_magsensor;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRateHz = 120.0;

// Eigen's constructor takes w first, but Quat stores x, y, z, w, so w has to go last here and is
// read back from index 3 below.
Quat quatOf(const Eigen::Quaterniond& q) {
    return {q.x(), q.y(), q.z(), q.w()};
}

// Both sides are normalised first, so scaled quaternions can be compared. angularDistance treats q
// and -q as the same rotation, so a sign flip counts as zero degrees.
double angleBetweenDeg(const Quat& a, const Quat& b) {
    const Eigen::Quaterniond qa(a[3], a[0], a[1], a[2]);
    const Eigen::Quaterniond qb(b[3], b[0], b[1], b[2]);
    return qa.normalized().angularDistance(qb.normalized()) * 180.0 / std::numbers::pi;
}

// Receiver and transmitter lying still, gravity along the transmitter's z.
constexpr ImuSix kRestRx{0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
constexpr ImuSix kRestTx{0.0, 0.0, 1.0, 0.0, 0.0, 0.0};

class FusionStep : public ::testing::Test {
protected:
    void SetUp() override { configure(true); }

    // Starts from a default TrackerConfig, which drops whatever an earlier loop pass changed. A
    // test that edits cfg afterwards must call f.configure(cfg) itself.
    void configure(bool zupt) {
        cfg = TrackerConfig{};
        cfg.imuToCoil = Matrix3d::Identity();
        cfg.sampleRateHz = kRateHz;
        cfg.enableZupt = zupt ? 1 : 0;
        f.configure(cfg);
    }

    FusionInput magnetic(const Vector3d& p, const Quat& q = Quat(0, 0, 0, 1),
                         double r = 0.01) const {
        FusionInput in;
        in.position = p;
        in.quaternion = q;
        in.valid = 1;
        in.relativeResidual = r;
        return in;
    }

    // Returns a reference to the shared out, which the next call overwrites; a test that needs an
    // earlier frame must copy it. The transmitter sample goes in as a pointer and the receiver
    // sample by reference.
    const FusionOutput& step(const FusionInput& in, const ImuSix& rx = kRestRx,
                             const ImuSix* tx = &kRestTx) {
        f.step(out, in, rx, tx);
        return out;
    }

    TrackerConfig cfg;
    ImuFusionFilter f;
    FusionOutput out;
    const Vector3d p0{0.06, 0.03, -0.04};
};

TEST_F(FusionStep, TheFirstValidSolveGivesTheFilterItsPose) {
    cfg.attitudeAlignment = Eigen::AngleAxisd(0.4, Vector3d::UnitZ()).toRotationMatrix();
    f.configure(cfg);
    const Quat q =
        quatOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Vector3d(1, 2, 3).normalized())));

    // Before the first solve there is no pose to report, so attitude validity, position and weight
    // all have to stay at zero.
    EXPECT_FALSE(step(FusionInput{}).attitudeValid);
    EXPECT_EQ(out.position, Vector3d::Zero());
    EXPECT_EQ(out.attitudeWeight, 0.0);

    // Doubling q keeps the rotation but breaks unit length, so the filter has to normalise it. The
    // output must also equal q despite the 0.4 rad alignment configured above.
    step(magnetic(p0, 2.0 * q));
    EXPECT_TRUE(out.attitudeValid);
    EXPECT_EQ(out.attitudeWeight, 1.0);
    EXPECT_TRUE(out.position.isApprox(p0, 1e-15));
    EXPECT_LT(angleBetweenDeg(out.quaternion, q), 1e-6);
    EXPECT_EQ(out.confidence, 1.0);
}

TEST_F(FusionStep, ConfidenceFallsLinearlyToZeroOverTheSkipTimeWithoutASolve) {
    struct Case {
        double maxSkippedTimeS;
        int frames;
        double confidence;
    } cases[] = {{10.0, 10, 1.0 - 10.0 / 1200.0}, {0.5, 30, 0.5}, {0.5, 60, 0.0}, {0.5, 90, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        cfg.maxSkippedUpdateTimeS = c.maxSkippedTimeS;
        f.configure(cfg);
        step(magnetic(p0));
        for (int i = 0; i < c.frames; ++i) step(FusionInput{});
        EXPECT_NEAR(out.confidence, c.confidence, 1e-12);
        EXPECT_TRUE(out.attitudeValid);
        EXPECT_TRUE(out.position.isApprox(p0, 1e-15));  // the held position
    }
}

TEST_F(FusionStep, RestFreezesTheOutputExactlyOnlyWithZeroVelocityUpdatesOn) {
    for (const bool zupt : {true, false}) {
        SCOPED_TRACE(zupt);
        configure(zupt);
        // Seeding inside the loop gives both passes the same noise, so only the zero velocity
        // setting differs between them.
        std::mt19937 rng(5);
        std::normal_distribution<double> jitter(0.0, 0.002);
        // The stationarity windows need ten samples; the magnetic pose holds still meanwhile.
        for (int i = 0; i < 9; ++i) step(magnetic(p0));
        // A copy, since out changes with each step. Nine frames have gone in, so the first
        // jittered frame is the tenth sample and must already be frozen.
        const FusionOutput before = out;
        int frozen = 0;
        for (int i = 0; i < 120; ++i) {
            const Vector3d p = p0 + Vector3d(jitter(rng), jitter(rng), jitter(rng));
            // Ten times the position jitter gives a spread of 0.02 rad, a little over one degree.
            const Quat q =
                quatOf(Eigen::Quaterniond(Eigen::AngleAxisd(jitter(rng) * 10, Vector3d::UnitX())));
            step(magnetic(p, q));
            EXPECT_EQ(out.bothStationary, zupt ? 1 : 0);
            // Exact equality is intended: a frozen output repeats the same bits, while a merely
            // smoothed one would differ slightly and not be counted.
            if (out.position == before.position && out.quaternion == before.quaternion) ++frozen;
        }
        EXPECT_EQ(frozen, zupt ? 120 : 0);
    }
}

TEST_F(FusionStep, PositionsBeyondTheRangeAreShortenedAlongTheirDirection) {
    const Vector3d far(0.3, 0.0, 0.0);
    step(magnetic(far));
    EXPECT_TRUE(out.position.isApprox(Vector3d(0.22, 0.0, 0.0), 1e-15));
}

TEST_F(FusionStep, WhileDisturbedTheMagneticAttitudeIsSkippedUntilTheSkipTimeHasPassed) {
    cfg.enableZupt = 0;
    // One second is 120 frames, so the loop below covers the whole skip time and the step after it
    // is the 121st disturbed frame.
    cfg.maxSkippedUpdateTimeS = 1.0;
    cfg.exitResidualRatio = 0.1;  // keeps 0.01 residual frames from counting as clean
    f.configure(cfg);
    step(magnetic(p0));
    // Sets the flag directly in the filter state, so the test needs no frames that would provoke a
    // disturbance.
    f.disturbance.disturbed = 1;
    const Quat turned = quatOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Vector3d::UnitY())));
    const Matrix3d held = f.R;
    for (int i = 1; i <= 120; ++i) {
        step(magnetic(p0, turned));
        ASSERT_TRUE(out.disturbed) << i;
        ASSERT_TRUE(f.R.isApprox(held, 1e-12)) << i;
    }
    EXPECT_EQ(out.headingNoiseScale, 100.0);
    // The skip time is used up, so this frame's attitude must be taken: R leaves the held value
    // and the skip count returns to zero.
    step(magnetic(p0, turned));
    EXPECT_FALSE(f.R.isApprox(held, 1e-9));
    EXPECT_EQ(f.skippedUpdates, 0);
}

TEST_F(FusionStep, NonFiniteInputsNeverReachTheStateOrTheOutput) {
    struct Case {
        const char* name;
        FusionInput in;
        ImuSix rx;
        ImuSix tx;
        std::uint8_t rxUsed, txUsed, magneticValid;
    };
    FusionOutput probe;
    const FusionInput good = magnetic(p0);
    FusionInput nanQ = good, zeroQ = good, nanP = good;
    nanQ.quaternion[1] = kNaN;
    // All components are finite, yet a zero quaternion has no direction to normalise, so a
    // finiteness check alone would let it through.
    zeroQ.quaternion = Quat::Zero();
    nanP.position.x() = kNaN;
    ImuSix nanGyro = kRestRx, nanAcc = kRestRx, infTx = kRestTx;
    nanGyro[4] = kNaN;
    nanAcc[0] = kNaN;
    infTx[2] = kInf;
    // The last three numbers are the expected receiver, transmitter and magnetic flags. One bad
    // component rules out its own source only; the other two stay in use.
    const Case cases[] = {
        {"NaN receiver gyro", good, nanGyro, kRestTx, 0, 1, 1},
        {"NaN receiver acceleration", good, nanAcc, kRestTx, 0, 1, 1},
        {"infinite transmitter sample", good, kRestRx, infTx, 1, 0, 1},
        {"NaN quaternion", nanQ, kRestRx, kRestTx, 1, 1, 0},
        {"zero quaternion", zeroQ, kRestRx, kRestTx, 1, 1, 0},
        {"NaN position", nanP, kRestRx, kRestTx, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With zero velocity updates on, a resting output would be frozen and could hide a bad
        // value in the state.
        configure(false);
        for (int i = 0; i < 20; ++i) step(good);
        for (int i = 0; i < 5; ++i) {
            step(c.in, c.rx, &c.tx);
            EXPECT_EQ(out.rxImuUsed, c.rxUsed);
            EXPECT_EQ(out.txImuUsed, c.txUsed);
            EXPECT_EQ(out.magneticValid, c.magneticValid);
            EXPECT_TRUE(out.position.allFinite() && out.quaternion.allFinite() &&
                        out.euler.allFinite());
            EXPECT_TRUE(out.rxGyro.allFinite() && out.txGyro.allFinite() &&
                        out.relativeRate.allFinite());
            EXPECT_TRUE(std::isfinite(out.confidence) && std::isfinite(out.residualThreshold) &&
                        std::isfinite(out.driftRateDegS) && std::isfinite(out.stillnessScore));
            EXPECT_FALSE(out.disturbed);
        }
        EXPECT_TRUE(f.R.allFinite() && f.P.allFinite() && f.bRx.allFinite() && f.bTx.allFinite());
        EXPECT_TRUE(f.position.allFinite() && f.txGravity.allFinite());
        // A single good frame must bring back the pose, which shows that the five bad ones left
        // nothing behind in the state.
        step(good);
        EXPECT_TRUE(out.position.isApprox(p0, 1e-12));
        EXPECT_LT(angleBetweenDeg(out.quaternion, Quat(0, 0, 0, 1)), 0.01);
    }
}

TEST_F(FusionStep, ARestingTransmitterTeachesItsGyroBias) {
    const Vector3d biasDegS(0.8, -0.5, 0.3);
    ImuSix tx = kRestTx;
    // Elements 3 to 5 of a sample hold the gyro rates in degrees per second; 0 to 2 hold the
    // acceleration.
    for (int k = 0; k < 3; ++k) tx[static_cast<std::size_t>(3 + k)] = biasDegS[k];
    for (int i = 0; i < 120; ++i) step(magnetic(p0), kRestRx, &tx);
    // The tolerance is relative: 0.05 of a bias about 0.99 deg/s long allows an error of roughly
    // 0.05 deg/s. The learned bias is in rad/s, hence the conversion.
    EXPECT_TRUE((out.gyroBiasTx * 180.0 / std::numbers::pi).isApprox(biasDegS, 0.05));
}

TEST_F(FusionStep, TheLearnedGravityOffsetStaysWithinFiveDegrees) {
    // The receiver's accelerometer disagrees with the magnetic attitude by
    // 10°: a mounting error the offset may only partly absorb.
    const Vector3d tilted =
        Eigen::AngleAxisd(10.0 * std::numbers::pi / 180.0, Vector3d::UnitX()) * Vector3d::UnitZ();
    const ImuSix rx{tilted.x(), tilted.y(), tilted.z(), 0.0, 0.0, 0.0};
    cfg.gravityOffsetTauS = 0.5;  // learns within a second
    f.configure(cfg);
    for (int i = 0; i < 120; ++i) step(magnetic(p0), rx, &kRestTx);
    // The offset's length is the sine of its angle, so the limit is sin 5°, about 0.0872, where
    // the full 10° error would give about 0.1736.
    EXPECT_NEAR(f.gravityOffset.norm(), std::sin(5.0 * std::numbers::pi / 180.0), 1e-12);
    EXPECT_NEAR(out.gravityOffsetDeg, 5.0, 1e-9);
}

TEST_F(FusionStep, AZeroAccelerometerScaleLeavesTheReceiverSampleOut) {
    // The sample itself is finite; only the zero x scale makes it unusable, and the state must
    // remain finite without it.
    cfg.accScale = Vector3d(0.0, 1.0, 1.0);
    f.configure(cfg);
    for (int i = 0; i < 20; ++i) {
        step(magnetic(p0));
        EXPECT_EQ(out.rxImuUsed, 0);
    }
    EXPECT_TRUE(f.R.allFinite() && f.P.allFinite() && f.bRx.allFinite());
    EXPECT_TRUE(out.quaternion.allFinite() && out.position.isApprox(p0, 1e-15));
}

}  // namespace
}  // namespace imu_fusion_step_test
