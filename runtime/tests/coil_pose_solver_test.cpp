#include <zelora_magsensor/coil_pose_solver.h>

#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include "pose_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace zelora_magsensor {
namespace {

using glovesim::CoilPose;
using glovesim::CouplingGenerator;
using testing::quatAngleDeg;
using testing::randomClearPose;

constexpr double kRateHz = 120.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

CoilPose poseAtRigidMm(const CalibParams& params, const Eigen::Vector3d& rigidMm,
                       const Quat& q = Quat(0.1, -0.2, 0.3, 0.9).normalized()) {
    return CoilPose{glovesim::txPositionFromRigidMm(params, rigidMm), q};
}

// ---- status codes ----

struct StatusCase {
    std::string name;
    bool configure;
    double rateHz;
    bool globalAcquisition;
    Coupling measurement;  // raw
    int expectedStatus;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

Coupling withEntry(Coupling m, int index, double value) {
    m[index] = value;
    return m;
}

class SolverStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SolverStatusTest, ReportsStatusAndChangesNoStateOnEarlyExit) {
    const StatusCase& c = GetParam();
    CalibParams params = glovesim::inventCalibParams(1);
    params.bias.setZero();
    params.C_elec.setZero();
    CoilPoseSolver solver;
    solver.globalAcquisition = c.globalAcquisition ? 1 : 0;
    if (c.configure) solver.configure(params, c.rateHz);
    const CoilSolveResult r = solver.solve(c.measurement);
    EXPECT_EQ(r.status, c.expectedStatus);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.cost, kInf);
    EXPECT_EQ(r.orientation, Quat(0, 0, 0, 1));
    EXPECT_FALSE(solver.hasPreviousPose());
    EXPECT_EQ(solver.filter().initialised, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EarlyExits, SolverStatusTest,
    ::testing::Values(
        StatusCase{"unconfigured", false, kRateHz, true, Coupling::Constant(5.0), 1},
        StatusCase{"zeroRate", true, 0.0, true, Coupling::Constant(5.0), 1},
        StatusCase{"nanRate", true, kNaN, true, Coupling::Constant(5.0), 1},
        StatusCase{"notANumber", true, kRateHz, true, withEntry(Coupling::Constant(5.0), 4, kNaN), 2},
        StatusCase{"infinity", true, kRateHz, true, withEntry(Coupling::Constant(5.0), 8, -kInf), 2},
        StatusCase{"noField", true, kRateHz, true, Coupling::Zero(), 3},
        StatusCase{"noGlobalSearch", true, kRateHz, false, Coupling::Constant(5.0), 4}),
    [](const auto& info) { return info.param.name; });

TEST(Solver, ZeroFieldReportsZeroEnergy) {
    CalibParams params = glovesim::inventCalibParams(1);
    params.bias.setZero();
    params.C_elec.setZero();
    CoilPoseSolver solver;
    solver.configure(params, kRateHz);
    const CoilSolveResult r = solver.solve(Coupling::Zero());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.fieldEnergy, 0.0);
}

// ---- cold start ----

struct ColdStartCase {
    std::string name;
    std::uint32_t paramsSeed;
    double nExp;  // 0: the invented exponents
    int poses;
};

void PrintTo(const ColdStartCase& c, std::ostream* os) { *os << c.name; }

class ColdStartTest : public ::testing::TestWithParam<ColdStartCase> {};

TEST_P(ColdStartTest, KnownPosesSolveFromNothing) {
    const ColdStartCase& c = GetParam();
    CalibParams params = glovesim::inventCalibParams(c.paramsSeed);
    if (c.nExp != 0.0) params.n_exp = Eigen::Vector3d(c.nExp, c.nExp + 0.01, c.nExp - 0.015);
    CouplingGenerator gen(params);
    std::mt19937 rng(c.paramsSeed * 7919u + 13u);
    CoilPoseSolver solver;
    for (int i = 0; i < c.poses; ++i) {
        const CoilPose truth = randomClearPose(rng, params, 30.0, 220.0);
        solver.configure(params, kRateHz);
        const CoilSolveResult r = solver.solve(gen.ideal(truth));
        const double errMm = 1000.0 * (r.position - truth.positionM).norm();
        const double errDeg = quatAngleDeg(r.orientation, truth.q);
        EXPECT_EQ(r.status, 5) << "pose " << i;
        EXPECT_LT(errMm, 0.1) << "pose " << i << " at " << 1000.0 * truth.positionM.transpose();
        EXPECT_LT(errDeg, 0.1) << "pose " << i;
        // The filter starts exactly at the solved position.
        EXPECT_EQ(r.position, solver.filter().position() / 1000.0);
    }
}

INSTANTIATE_TEST_SUITE_P(ParameterSets, ColdStartTest,
                         ::testing::Values(ColdStartCase{"set1", 1, 0.0, 40},
                                           ColdStartCase{"set2", 2, 0.0, 40},
                                           ColdStartCase{"set3GeneralFalloff", 3, 2.98, 40}),
                         [](const auto& info) { return info.param.name; });

// ---- tracking ----

struct TrackCase {
    std::string name;
    glovesim::WireFormat format;
    double noiseStd;
    double toleranceMm;
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

// Hand-like motion in the rigid frame, 60..126 mm from the transmitter at up
// to about 80 mm/s, while the coil turns at up to 60 deg/s. Beyond about
// 130 mm the 0.05 steps of the 16-bit wire values alone move a single fit by
// more than 0.5 mm (the error grows with the fourth power of the range).
CoilPose trajectoryPose(const CalibParams& params, double t) {
    const Eigen::Vector3d rigid(45.0 * std::sin(1.0 * t) + 10.0,
                                35.0 * std::sin(1.6 * t + 0.3),
                                -85.0 + 25.0 * std::sin(1.2 * t + 1.0));
    const Eigen::Quaterniond q =
        Eigen::AngleAxisd(0.6 * std::sin(0.9 * t), Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(0.5 * std::sin(0.7 * t + 0.5), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
    return CoilPose{glovesim::txPositionFromRigidMm(params, rigid),
                    Quat(q.x(), q.y(), q.z(), q.w())};
}

class TrackingTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackingTest, FollowsTrajectoryOnEveryFrame) {
    const TrackCase& c = GetParam();
    const CalibParams params = glovesim::inventCalibParams(21);
    CouplingGenerator gen(params, {c.noiseStd, c.format, 5});
    CoilPoseSolver solver;
    solver.configure(params, kRateHz);
    double worstMm = 0.0;
    const int frames = 20 * static_cast<int>(kRateHz);
    for (int f = 0; f < frames; ++f) {
        const CoilPose truth = trajectoryPose(params, f / kRateHz);
        const CoilSolveResult r = solver.solve(gen.measure(truth));
        ASSERT_EQ(r.status, 5) << "frame " << f;
        const double errMm = 1000.0 * (r.position - truth.positionM).norm();
        worstMm = std::max(worstMm, errMm);
        EXPECT_LT(errMm, c.toleranceMm) << "frame " << f;
    }
    RecordProperty("worst_mm", std::to_string(worstMm));
}

INSTANTIATE_TEST_SUITE_P(
    WireFormats, TrackingTest,
    ::testing::Values(TrackCase{"int16", glovesim::WireFormat::Int16Scaled, 0.0, 0.5},
                      TrackCase{"float32", glovesim::WireFormat::Float32, 0.0, 0.5}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelora_magsensor
