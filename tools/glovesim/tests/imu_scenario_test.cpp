/*
 * Tests how motion paths become IMU samples, how magnetic disturbances alter couplings, and how
 * samples become wire counts. The IMU tests share a fixture that holds one invented parameter
 * record and a start attitude, and that undoes the receiver module's calibration. Expected forces
 * and rates can then be written in the coil frame and compared directly.
 */
#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace glovesim;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using glovesim::CouplingValues;
using glovesim::QuatXyzw;

// Samples hold rates in deg/s, while the expected rates are in rad/s.
constexpr double kRadPerDeg = std::numbers::pi / 180.0;

Vector3d accOf(const ImuSix& s) {
    return {s[0], s[1], s[2]};
}
Vector3d gyroOf(const ImuSix& s) {
    return {s[3], s[4], s[5]};
}

// QuatXyzw keeps w at index 3, whereas Eigen's constructor wants it first; q must have unit
// length.
Matrix3d rotationOf(const QuatXyzw& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
}

class ImuFromMotion : public ::testing::Test {
protected:
    // What the tracker makes of a receiver sample: coil-frame force (g) and rate (rad/s).
    Vector3d rxForceCoil(const ImuSix& s) const {
        // Undoes the reading in reverse order: the bias was added last, so it comes off before the
        // division by scale. Only then is the module frame turned into the coil frame.
        const Vector3d a = (accOf(s) - params.imu_acc_bias).cwiseQuotient(params.imu_acc_scale);
        return params.imu_R_ic.transpose() * a;
    }
    Vector3d rxRateCoil(const ImuSix& s) const {
        // The bias is in deg/s like the reading, so it has to be subtracted before the conversion.
        return params.imu_R_ic.transpose() * ((gyroOf(s) - params.imu_gyro_bias) * kRadPerDeg);
    }

    zelora_magsensor::CalibParams params = inventCalibParams(4);
    QuatXyzw q0 = QuatXyzw(0.2, -0.1, 0.3, 0.9).normalized();
};

TEST_F(ImuFromMotion, AtRestBothModulesSeeGravityAndOnlyTheirBias) {
    const ImuPairSample s =
        ImuGenerator(params).ideal(restingPath(Vector3d(0.05, 0.02, -0.03), q0), 1.0);
    const Matrix3d filterAttitude = params.R_att_rigid * rotationOf(q0);
    // The transposed attitude carries the upward unit vector into the coil frame, where a resting
    // module reads +1 g along it.
    EXPECT_TRUE(rxForceCoil(s.rx).isApprox(filterAttitude.transpose() * Vector3d::UnitZ(), 1e-9));
    EXPECT_LT(rxRateCoil(s.rx).norm(), 1e-9);
    EXPECT_TRUE((params.Ric_tx * accOf(s.tx)).isApprox(Vector3d::UnitZ(), 1e-12));
    EXPECT_LT(gyroOf(s.tx).norm(), 1e-9);
}

TEST_F(ImuFromMotion, RatesFollowTheTurningModules) {
    struct Case {
        const char* name;
        bool receiverTurns;
        bool transmitterTurns;
    } cases[] = {{"receiver", true, false}, {"transmitter", false, true}, {"both", true, true}};
    constexpr double w = 1.5;  // rad/s about the transmitter's z
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds references to c and q0, so it is valid only within this loop pass.
        const MotionPath path = [&](double t) {
            ChannelMotion m;
            m.coil.positionM = Vector3d(0.05, 0.02, -0.03);
            const Eigen::Quaterniond turn(
                Eigen::AngleAxisd(c.receiverTurns ? w * t : 0.0, Vector3d::UnitZ()));
            // Multiplying from the left turns the coil about the transmitter's fixed z axis; from
            // the right it would turn about the coil's own z.
            const Eigen::Quaterniond q = turn * Eigen::Quaterniond(q0[3], q0[0], q0[1], q0[2]);
            m.coil.q = QuatXyzw(q.x(), q.y(), q.z(), q.w());
            if (c.transmitterTurns)
                m.txAttitude = Eigen::AngleAxisd(w * t, Vector3d::UnitX()).toRotationMatrix();
            return m;
        };
        const ImuPairSample s = ImuGenerator(params).ideal(path, 0.3);
        const ChannelMotion now = path(0.3);
        const Matrix3d filterAttitude = params.R_att_rigid * rotationOf(now.coil.q);
        // The transmitter turns about x, an axis the rotation itself leaves in place, so this
        // vector is the same before and after the turn.
        const Vector3d txRate = c.transmitterTurns ? Vector3d(w, 0, 0) : Vector3d::Zero();
        // The receiver turns with the transmitter plus its own turn about the
        // transmitter's z (in the filter frame: R_att z).
        const Vector3d relativeInFilter =
            c.receiverTurns ? Vector3d(params.R_att_rigid * Vector3d(0, 0, w)) : Vector3d::Zero();
        const Vector3d rxExpected = filterAttitude.transpose() * (txRate + relativeInFilter);
        EXPECT_LT((rxRateCoil(s.rx) - rxExpected).norm(), 1e-6);
        EXPECT_LT((params.Ric_tx * gyroOf(s.tx) * kRadPerDeg - txRate).norm(), 1e-6);
    }
}

TEST_F(ImuFromMotion, BiasAndNoiseAreAddedOnTop) {
    ImuErrorOptions errors;
    errors.rxGyroBiasDegS = Vector3d(0.5, -0.25, 0.125);
    errors.txGyroBiasDegS = Vector3d(-1.0, 0.0, 2.0);
    const MotionPath path = restingPath(Vector3d(0.05, 0.0, -0.03), q0);
    const ImuPairSample s = ImuGenerator(params, errors).ideal(path, 0.0);
    // The error bias comes on top of the calibrated one, so removing the calibrated bias must
    // leave exactly the error. The transmitter reading is compared without such a correction.
    EXPECT_TRUE((gyroOf(s.rx) - params.imu_gyro_bias).isApprox(errors.rxGyroBiasDegS, 1e-9));
    EXPECT_TRUE(gyroOf(s.tx).isApprox(errors.txGyroBiasDegS, 1e-9));

    errors.gyroNoiseDegS = 0.1;
    ImuGenerator noisy(params, errors);
    double sumSq = 0.0;
    constexpr int kSamples = 2000;
    // Uses sample, since ideal leaves the noise out. The 3 * 2000 = 6000 values put the estimate
    // within about 1 percent, against a tolerance of 10.
    for (int i = 0; i < kSamples; ++i)
        sumSq += (gyroOf(noisy.sample(path, 0.0).tx) - errors.txGyroBiasDegS).squaredNorm();
    EXPECT_NEAR(std::sqrt(sumSq / (3 * kSamples)), 0.1, 0.01);
}

TEST(MagneticDisturbances, EachKindActsInItsWindow) {
    CouplingValues field = CouplingValues::Zero();
    field[0] = 3.0;
    field[4] = 4.0;  // length 5
    constexpr double dt = 0.01;
    // The window runs from 0.1 to 0.2 and the strength is 0.2 of the field length, so a full
    // effect measures 0.2 * 5 = 1. Offset has already ended at 0.2, and Spike lasts a single step
    // of dt. Growth rises linearly, reaching half at 0.15, and keeps its full size after the
    // window.
    struct Case {
        MagDisturbance::Kind kind;
        double t;
        double size;  // expected length of the added vector
    } cases[] = {
        {MagDisturbance::Kind::Offset, 0.05, 0.0}, {MagDisturbance::Kind::Offset, 0.1, 1.0},
        {MagDisturbance::Kind::Offset, 0.2, 0.0},  {MagDisturbance::Kind::Spike, 0.1, 1.0},
        {MagDisturbance::Kind::Spike, 0.11, 0.0},  {MagDisturbance::Kind::Growth, 0.1, 0.0},
        {MagDisturbance::Kind::Growth, 0.15, 0.5}, {MagDisturbance::Kind::Growth, 0.5, 1.0},
    };
    for (const Case& c : cases) {
        // A fresh injector per case keeps one case's state from reaching the next.
        DisturbanceInjector injector;
        injector.add({c.kind, 0.1, 0.2, 0.2, 3});
        CouplingValues raw = field;
        injector.apply(raw, field, c.t, dt);
        EXPECT_NEAR((raw - field).norm(), c.size, 1e-12)
            << static_cast<int>(c.kind) << " at " << c.t;
    }
}

TEST(ImuWire, SamplesBecomeRoundedSaturatedCounts) {
    // 1 g gives 1 / 2.44e-4 = 4098.4 counts and 14 deg/s gives 14 / 0.14 = 100. The 100 g entry is
    // far above the range and saturates, and the NaN must come out as 0.
    const ImuSix sample{1.0, -0.5, 100.0, 14.0, -0.07, std::numeric_limits<double>::quiet_NaN()};
    const zelora_magsensor::ImuRaw raw = toImuRaw(sample);
    EXPECT_EQ(raw[0], 4098);
    EXPECT_EQ(raw[1], -2049);
    EXPECT_EQ(raw[2], 32767);
    EXPECT_EQ(raw[3], 100);
    EXPECT_EQ(raw[4], -1);  // -0.5 counts rounds away from zero
    EXPECT_EQ(raw[5], 0);
    // A sample has only six values, so the seventh count stays zero.
    EXPECT_EQ(raw[6], 0);
}

}  // namespace
