/*
 * Checks an attitude filter that integrates two gyros into a relative rotation R and corrects it
 * with Kalman updates, together with the rotation helpers it is measured by. The error state has
 * nine entries, in the order attitude, receiver gyro bias, transmitter gyro bias, and P is its
 * covariance. The fixture configures a filter before each test; propagate then grows P and turns
 * R, while kalmanUpdate shrinks P and moves R and the biases. Tests write the public state
 * directly to isolate one effect at a time.
 */
#include "imu_fusion_filter.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

namespace {

using namespace zelora_magsensor;
using Eigen::Matrix3d;
using Eigen::Vector3d;

// Filter state and covariance are in radians, but propagate takes gyro readings in degrees per
// second, hence the divisions by this constant below.
constexpr double kDeg = std::numbers::pi / 180.0;

// Reference rotation built by Eigen, so that rotationExp and rotationLog are not checked against
// themselves.
Matrix3d axisAngle(double angle, const Vector3d& axis) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

class FusionFilter : public ::testing::Test {
protected:
    void SetUp() override {
        // Swaps x and y and negates z, which is a proper rotation equal to its own transpose. The
        // tests below rely on that when they map coil-frame rates to gyro readings with the plain
        // matrix; a matrix that is not symmetric would make the direction matter.
        cfg.imuToCoil << 0, 1, 0, 1, 0, 0, 0, 0, -1;
        cfg.rxGyroBiasCoil = Vector3d(0.001, -0.002, 0.003);
        cfg.sampleRateHz = 120.0;
        f.configure(cfg);
    }
    TrackerConfig cfg;
    ImuFusionFilter f;
};

TEST_F(FusionFilter, ConfigureStartsFromTheConfiguration) {
    EXPECT_EQ(f.R, Matrix3d::Identity());
    EXPECT_EQ(f.bRx, cfg.rxGyroBiasCoil);
    EXPECT_EQ(f.bTx, Vector3d::Zero());
    EXPECT_EQ(f.imuToCoilT, cfg.imuToCoil.transpose());
    EXPECT_DOUBLE_EQ(f.dt, 1.0 / 120.0);
    Eigen::Matrix<double, 9, 1> expected;
    // Starting standard deviations: 5 degrees of attitude, 0.05 deg/s of receiver bias and 0.5
    // deg/s of transmitter bias. The transmitter bias is thus ten times less certain, and its
    // variance a hundred times larger.
    const double a = 5 * kDeg, b = 0.05 * kDeg, c = 0.5 * kDeg;
    expected << a * a, a * a, a * a, b * b, b * b, b * b, c * c, c * c, c * c;
    EXPECT_TRUE(f.P.diagonal().isApprox(expected, 1e-15));
    // No error starts out correlated with another; correlations appear only through propagation.
    EXPECT_EQ(Matrix9d(f.P.diagonal().asDiagonal()), f.P);
    EXPECT_EQ(f.initialised, 0);
    EXPECT_EQ(f.attitudeJitterDeg, 99.0);
    EXPECT_EQ(f.positionHoldFactor, 1.0);
    EXPECT_EQ(f.disturbanceCriteria, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
    EXPECT_EQ(f.disturbance.driftHistoryDeg.size(), 11u);
    // NaN is unequal even to itself, so an equality check could not be used here.
    for (double d : f.disturbance.driftHistoryDeg) EXPECT_TRUE(std::isnan(d));
    EXPECT_EQ(f.disturbance.residualWindow, std::vector<std::int32_t>(2, 0));
    EXPECT_DOUBLE_EQ(f.txZeroRateGate, 3 * kDeg);
    EXPECT_DOUBLE_EQ(f.maxPosition, 0.22);
}

// Dirties state of several kinds and expects none of it to survive. Tests that call configure
// again inside a loop depend on this to keep their cases independent.
TEST_F(FusionFilter, ConfigureIsAFullReset) {
    f.R = axisAngle(1.0, Vector3d::UnitX());
    f.position = Vector3d(1, 2, 3);
    f.initialised = 1;
    f.skippedUpdates = 7;
    f.disturbance.anchorValid = 1;
    f.disturbanceCriteria[2] = 0;
    f.configure(cfg);
    EXPECT_EQ(f.R, Matrix3d::Identity());
    EXPECT_EQ(f.position, Vector3d::Zero());
    EXPECT_EQ(f.initialised, 0);
    EXPECT_EQ(f.skippedUpdates, 0);
    EXPECT_EQ(f.disturbance.anchorValid, 0);
    EXPECT_EQ(f.disturbanceCriteria[2], 1);
}

// A gravity vector too short to normalise is replaced by +z, and a usable one is scaled to unit
// length: (0, -3, 0) becomes (0, -1, 0). A rate of zero or below gives dt = 1000 s, the step of a
// 0.001 Hz rate, so dt stays finite and positive.
TEST(FusionFilterConfig, DegenerateValuesAreGuarded) {
    struct Case {
        const char* name;
        Vector3d gravity;
        double rateHz;
        Vector3d expectedGravity;
        double expectedDt;
    };
    const Case cases[] = {
        {"zero_gravity", Vector3d::Zero(), 100.0, Vector3d::UnitZ(), 0.01},
        {"tiny_gravity", Vector3d(1e-10, 0, 0), 100.0, Vector3d::UnitZ(), 0.01},
        {"scaled_gravity", Vector3d(0, -3, 0), 100.0, -Vector3d::UnitY(), 0.01},
        {"zero_rate", Vector3d::UnitZ(), 0.0, Vector3d::UnitZ(), 1000.0},
        {"negative_rate", Vector3d::UnitZ(), -5.0, Vector3d::UnitZ(), 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerConfig cfg;
        cfg.txGravityDirection = c.gravity;
        cfg.sampleRateHz = c.rateHz;
        // Negative and zero window lengths must still leave one slot in each buffer.
        cfg.driftWindowFrames = -3;
        cfg.residualWindowFrames = 0;
        ImuFusionFilter f;
        f.configure(cfg);
        EXPECT_EQ(f.gravityDirection, c.expectedGravity);
        EXPECT_EQ(f.txGravity, c.expectedGravity);
        EXPECT_EQ(f.learnedTxGravity, c.expectedGravity);
        EXPECT_DOUBLE_EQ(f.dt, c.expectedDt);
        EXPECT_EQ(f.disturbance.driftHistoryDeg.size(), 1u);
        EXPECT_EQ(f.disturbance.residualWindow.size(), 1u);
    }
}

TEST_F(FusionFilter, ZeroRatePropagationAddsOnlyGyroNoise) {
    // Gyros reading exactly the configured bias: no rotation at all.
    const Vector3d rxGyro = cfg.imuToCoil * cfg.rxGyroBiasCoil / kDeg;
    // With no prior covariance, P after one step holds that step's process noise alone.
    f.P.setZero();
    const auto w = f.propagate(rxGyro, Vector3d::Zero(), true);
    EXPECT_LT(w.relative.norm(), 1e-17);
    EXPECT_TRUE(f.R.isApprox(Matrix3d::Identity(), 1e-15));
    // Variance grows with density squared times dt: (0.02 deg in radians) squared over 120 is
    // about 1.0e-9. The transmitter is in use here, yet the attitude block receives this term only
    // once.
    const double q = std::pow(0.02 * kDeg, 2) * f.dt;
    EXPECT_TRUE((f.P.topLeftCorner<3, 3>()).isApprox(q * Matrix3d::Identity(), 1e-12));
    const double rxWalk = std::pow(0.002 * kDeg, 2) * f.dt;
    const double txWalk = std::pow(0.005 * kDeg, 2) * f.dt;
    EXPECT_TRUE((f.P.block<3, 3>(3, 3)).isApprox(rxWalk * Matrix3d::Identity(), 1e-12));
    EXPECT_TRUE((f.P.block<3, 3>(6, 6)).isApprox(txWalk * Matrix3d::Identity(), 1e-12));
}

TEST_F(FusionFilter, GyrosIntegrateTheRelativeRotation) {
    struct Case {
        const char* name;
        Vector3d rxRateCoil;  // rad/s in the receiver coil frame
        Vector3d txRateCoil;
        bool txUsed;
        Matrix3d expected;  // after one second
    };
    // A quarter turn per second for 120 steps of 1/120 s gives a quarter turn. Turning the
    // transmitter alone moves R the opposite way, and equal rates about the same axis cancel.
    const double quarter = std::numbers::pi / 2;
    const Case cases[] = {
        {"receiver_only", Vector3d(0, 0, quarter), Vector3d::Zero(), true,
         axisAngle(quarter, Vector3d::UnitZ())},
        {"both_turning_together", Vector3d(0, 0, quarter), Vector3d(0, 0, quarter), true,
         Matrix3d::Identity()},
        {"transmitter_ignored_when_unused", Vector3d(quarter, 0, 0), Vector3d(0, 0, 1), false,
         axisAngle(quarter, Vector3d::UnitX())},
        {"transmitter_only", Vector3d::Zero(), Vector3d(0, quarter, 0), true,
         axisAngle(-quarter, Vector3d::UnitY())},
    };
    // The configured bias would be subtracted from the wanted rates: its length of about 0.0037
    // rad/s would leave that many radians of error after one second, far above the 1e-9 limit. It
    // must be cleared before configure copies it.
    cfg.rxGyroBiasCoil.setZero();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.configure(cfg);
        // Sampled gyro readings that map to the wanted coil-frame rates.
        const Vector3d rxGyro = cfg.imuToCoil * c.rxRateCoil / kDeg;
        const Vector3d txGyro = cfg.txImuToCoil.transpose() * c.txRateCoil / kDeg;
        for (int i = 0; i < 120; ++i) f.propagate(rxGyro, txGyro, c.txUsed);
        EXPECT_LT(rotationLog(c.expected.transpose() * f.R).norm(), 1e-9);
        // R must stay orthonormal through all 120 steps, since its transpose is used as its
        // inverse.
        EXPECT_LT((f.R.transpose() * f.R - Matrix3d::Identity()).norm(), 1e-14);
    }
}

TEST_F(FusionFilter, UnusedTransmitterLeavesItsBlocksAlone) {
    f.propagate(Vector3d(10, -5, 30), Vector3d(100, 100, 100), false);
    // No transmitter coupling: its bias block is untouched and uncorrelated.
    EXPECT_TRUE((f.P.block<3, 6>(6, 0)).isZero(0.0));
    // Exactly the starting variance: an unused transmitter does not even receive its bias random
    // walk.
    EXPECT_EQ(f.P(6, 6), std::pow(0.5 * kDeg, 2));
    const Vector3d bTx = f.bTx;
    Eigen::Matrix<double, 3, 9> H = Eigen::Matrix<double, 3, 9>::Zero();
    // Observes the attitude error directly, so a bias can move only through its correlation with
    // attitude.
    H.leftCols<3>().setIdentity();
    f.kalmanUpdate<3>(Vector3d(0.05, -0.02, 0.01), H, 1e-4 * Matrix3d::Identity());
    // Zero cross-covariance means zero gain, which is why exact equality holds.
    EXPECT_EQ(f.bTx, bTx);
    EXPECT_NE(f.bRx, cfg.rxGyroBiasCoil);  // correlated through propagation
}

TEST_F(FusionFilter, ZeroResidualUpdateOnlyShrinksCovariance) {
    f.R = axisAngle(0.3, Vector3d(1, 2, 3));
    const Matrix3d R0 = f.R;
    const Matrix9d P0 = f.P;
    Eigen::Matrix<double, 3, 9> H = Eigen::Matrix<double, 3, 9>::Zero();
    H.leftCols<3>().setIdentity();
    // The measurement has a 0.5 degree deviation against a prior of 5 degrees, so each attitude
    // variance falls from 25 to about 0.25 square degrees.
    f.kalmanUpdate<3>(Vector3d::Zero(), H, std::pow(0.5 * kDeg, 2) * Matrix3d::Identity());
    EXPECT_TRUE(f.R.isApprox(R0, 1e-14));
    EXPECT_EQ(f.bRx, cfg.rxGyroBiasCoil);
    EXPECT_EQ(f.bTx, Vector3d::Zero());
    EXPECT_LT(f.P.trace(), P0.trace());
    // A smaller trace could hide growth in one direction. Requiring the drop to have no negative
    // eigenvalue, apart from rounding, shows that uncertainty grew in none.
    const Eigen::SelfAdjointEigenSolver<Matrix9d> drop(P0 - f.P);
    EXPECT_GE(drop.eigenvalues().minCoeff(), -1e-18);
    EXPECT_TRUE(f.P.isApprox(f.P.transpose(), 1e-15));
}

TEST_F(FusionFilter, ScalarUpdateMatchesClosedForm) {
    // One observed attitude component: gain P00 / (P00 + r).
    const double r = 1e-3;
    const double p00 = f.P(0, 0);
    Eigen::Matrix<double, 1, 9> H = Eigen::Matrix<double, 1, 9>::Zero();
    H(0, 0) = 1.0;
    const double y = 0.02;
    f.kalmanUpdate<1>(Eigen::Matrix<double, 1, 1>(y), H, Eigen::Matrix<double, 1, 1>(r));
    // With p00 near 0.0076 and r = 0.001 the gain is about 0.88, so a residual of 0.02 rad turns R
    // by about 0.0177 rad.
    const double gain = p00 / (p00 + r);
    EXPECT_LT((rotationLog(f.R) - Vector3d(gain * y, 0, 0)).norm(), 1e-15);
    EXPECT_NEAR(f.P(0, 0), p00 * r / (p00 + r), 1e-18);
    // P was diagonal, so observing the first component says nothing about the second.
    EXPECT_EQ(f.P(1, 1), std::pow(5 * kDeg, 2));
}

TEST_F(FusionFilter, RepeatedAttitudeMeasurementsConverge) {
    // The error state sits on the right of R, so the residual of a measured
    // attitude is log(R^T Rmeas). With a static state the estimate is the
    // weighted mean of the prior and n equal measurements: the prior's share
    // of the error is (r / p0) / (r / p0 + n).
    const double angle = 0.2;
    const Matrix3d truth = axisAngle(angle, Vector3d(0.3, -1, 0.5));
    const double r = std::pow(0.5 * kDeg, 2);
    const double p0 = f.P(0, 0);
    Eigen::Matrix<double, 3, 9> H = Eigen::Matrix<double, 3, 9>::Zero();
    H.leftCols<3>().setIdentity();
    const int n = 50;
    for (int i = 0; i < n; ++i) {
        f.kalmanUpdate<3>(rotationLog(f.R.transpose() * truth), H, r * Matrix3d::Identity());
    }
    // r / p0 is 0.01, so after 50 updates the prior keeps 0.01 / 50.01 of the 0.2 rad error, about
    // 4e-5 rad. The formula is linear while rotations are not, hence the 5 percent margin.
    const double predicted = angle * (r / p0) / (r / p0 + n);
    EXPECT_NEAR(rotationLog(f.R.transpose() * truth).norm(), predicted, 0.05 * predicted);
}

TEST_F(FusionFilter, PositionOperations) {
    f.position = Vector3d(0.1, -0.05, 0.02);
    f.heldPosition = Vector3d(0.09, -0.04, 0.03);
    f.disturbance.anchorPosition = Vector3d(0.08, 0.01, -0.02);
    const ImuFusionFilter before = f;
    // Mirroring negates the three positions and leaves attitude and covariance alone, so doing it
    // twice restores the state exactly. The anchor is negated even though it is not marked valid
    // here, unlike in reseedAt.
    f.mirror();
    EXPECT_EQ(f.position, -before.position);
    EXPECT_EQ(f.heldPosition, -before.heldPosition);
    EXPECT_EQ(f.disturbance.anchorPosition, -before.disturbance.anchorPosition);
    EXPECT_EQ(f.R, before.R);
    EXPECT_EQ(f.P, before.P);
    f.mirror();
    EXPECT_EQ(f.position, before.position);
    EXPECT_EQ(f.heldPosition, before.heldPosition);
    EXPECT_EQ(f.disturbance.anchorPosition, before.disturbance.anchorPosition);

    // One non-finite component is enough to reject the whole position.
    for (const Vector3d& bad : {Vector3d(NAN, 0, 0), Vector3d(0, INFINITY, 0)}) {
        f.reseedAt(bad);
        EXPECT_EQ(f.position, before.position);
        EXPECT_EQ(f.heldPosition, before.heldPosition);
    }
    const Vector3d p(0.12, 0.03, -0.01);
    f.reseedAt(p);
    EXPECT_EQ(f.position, p);
    EXPECT_EQ(f.heldPosition, p);
    EXPECT_EQ(f.disturbance.anchorPosition, before.disturbance.anchorPosition);  // anchor not valid
    f.disturbance.anchorValid = 1;
    // The opposite point is used so that the anchor has to move to pass.
    f.reseedAt(-p);
    EXPECT_EQ(f.disturbance.anchorPosition, -p);
}

TEST(Rotations, LogInvertsExp) {
    const Vector3d axes[] = {Vector3d::UnitX(), Vector3d(1, -2, 0.5).normalized(),
                             Vector3d(-0.3, 0.1, -1).normalized()};
    for (const auto& axis : axes) {
        // Covers the ends where the formulas lose precision: near zero the axis comes from tiny
        // differences, and near a half turn the sine that normally yields the axis vanishes.
        // Angles stay below pi because beyond it the logarithm would return the shorter turn the
        // other way.
        for (double angle : {1e-6, 1e-3, 0.5, 1.5, 2.5, 3.0, std::numbers::pi - 1e-7}) {
            const Vector3d w = axis * angle;
            const Matrix3d R = rotationExp(w);
            EXPECT_TRUE(R.isApprox(axisAngle(angle, axis), 1e-14)) << angle;
            EXPECT_LT((rotationLog(R) - w).norm(), 1e-9 * std::max(1.0, angle)) << angle;
        }
    }
    // No rotation has no axis, so the result must be exactly zero rather than 0/0.
    EXPECT_EQ(rotationLog(Matrix3d::Identity()), Vector3d::Zero());
    EXPECT_LT((rotationExp(Vector3d(1e-12, 0, 0)) - Matrix3d::Identity()).norm(), 1e-11);
}

TEST(Rotations, HalfTurnKeepsItsAngle) {
    for (const Vector3d& axis : {Vector3d(Vector3d::UnitZ()), Vector3d(1, 1, 0).normalized(),
                                 Vector3d(-1, 2, 2).normalized()}) {
        const Vector3d w = rotationLog(axisAngle(std::numbers::pi, axis));
        EXPECT_NEAR(w.norm(), std::numbers::pi, 1e-12);
        // At a half turn, the axis and its negative describe the same rotation, so either sign is
        // accepted.
        EXPECT_NEAR(std::abs(w.normalized().dot(axis)), 1.0, 1e-12);
    }
}

TEST(Rotations, NearestRotationIsProper) {
    struct Case {
        const char* name;
        Matrix3d m;
    };
    Matrix3d reflection = Matrix3d::Identity();
    // Orthogonal but with determinant -1: the nearest orthogonal matrix is itself, so a proper
    // rotation needs an explicit sign correction.
    reflection(2, 2) = -1;
    Matrix3d noisy = axisAngle(0.7, Vector3d(1, 1, 1));
    noisy(0, 1) += 1e-3;
    noisy(2, 0) -= 2e-3;
    const Case cases[] = {
        {"reflection", reflection},
        {"rotated_reflection", axisAngle(0.4, Vector3d(0, 1, 1)) * reflection},
        {"noisy_rotation", noisy},
        {"scaled_rotation", 3.0 * axisAngle(1.0, Vector3d::UnitY())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix3d R = nearestRotation(c.m);
        EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
        EXPECT_LT((R.transpose() * R - Matrix3d::Identity()).norm(), 1e-12);
    }
    const Matrix3d rot = axisAngle(1.0, Vector3d(1, 2, 3));
    EXPECT_TRUE(nearestRotation(rot).isApprox(rot, 1e-14));
    EXPECT_TRUE(nearestRotation(3.0 * rot).isApprox(rot, 1e-14));
    // The added noise has a norm of about 2.2e-3, and only its antisymmetric part can turn the
    // result, by at most that over the square root of two, about 1.6e-3 rad.
    EXPECT_LT(
        rotationLog(nearestRotation(noisy).transpose() * axisAngle(0.7, Vector3d(1, 1, 1))).norm(),
        2e-3);
}

TEST(Rotations, SkewIsCrossProduct) {
    const Vector3d v(0.3, -1.2, 2.5), u(-4, 0.5, 1);
    // Fixes the sign convention: the matrix of v times u is v cross u, not u cross v.
    EXPECT_TRUE((skewMatrix(v) * u).isApprox(v.cross(u)));
    EXPECT_EQ(skewMatrix(v).transpose(), -skewMatrix(v));
}

}  // namespace
