/*
 * Checks the pose solver against synthetic measurements: a CouplingGenerator turns a chosen true
 * pose into the coupling it would produce, the solver works back from that coupling, and the error
 * is taken in millimetres or degrees. The first half covers early exits, cold starts and a moving
 * trajectory. The TrackedSolverTest fixture then drives one solver through rejections, jumps,
 * hints and bad input, where a result depends on the calls before it; tests that need a track
 * configure and solve once before they provoke anything. The last tests exercise refinement,
 * seed-based acquisition and the roll, pitch and yaw conversion without a solver object.
 */
#include <zelora_magsensor/coil_pose_solver.h>

#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include "pose_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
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

// Takes millimetres in the rigid frame and yields a pose in metres in the transmitter frame. The
// default orientation has to be normalised, since the squares of its four parts sum to 0.95.
CoilPose poseAtRigidMm(const CalibParams& params, const Eigen::Vector3d& rigidMm,
                       const Quat& q = Quat(0.1, -0.2, 0.3, 0.9).normalized()) {
    return CoilPose{glovesim::txPositionFromRigidMm(params, rigidMm), q};
}

// ---- status codes ----

struct StatusCase {
    // Becomes the suffix of the test name, so it must be unique within its suite and use only
    // letters, digits or underscores.
    std::string name;
    // When false, configure is not called at all and the solver is asked to solve as constructed.
    bool configure;
    double rateHz;
    bool globalAcquisition;
    Coupling measurement;  // raw
    // 1 stands for no configuration or an unusable rate, 2 for a measurement that is not finite or
    // whose energy overflows, 3 for no field, and 4 for no fit while the global search is off. A
    // solved pose gives 5.
    int expectedStatus;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Works on its own copy of m, so one constant measurement can be spoiled in a single entry while
// the other entries stay valid.
Coupling withEntry(Coupling m, int index, double value) {
    m[index] = value;
    return m;
}

class SolverStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SolverStatusTest, ReportsStatusAndChangesNoStateOnEarlyExit) {
    const StatusCase& c = GetParam();
    CalibParams params = glovesim::inventCalibParams(1);
    // With both offsets at zero, a raw measurement of all zeros really means zero field, which the
    // noField case depends on.
    params.bias.setZero();
    params.C_elec.setZero();
    CoilPoseSolver solver;
    // Set before configure, so the noGlobalSearch case also shows that configure keeps this flag:
    // it would not end with status 4 if the flag were switched back on.
    solver.globalAcquisition = c.globalAcquisition ? 1 : 0;
    if (c.configure) solver.configure(params, c.rateHz);
    const CoilSolveResult r = solver.solve(c.measurement);
    EXPECT_EQ(r.status, c.expectedStatus);
    EXPECT_EQ(r.valid, 0);
    // A failed solve must not pass for a pose: the cost is infinite and the orientation is the
    // identity, scalar part last. The solver must also hold no previous pose and an unstarted
    // filter, so that the next call still begins cold.
    EXPECT_EQ(r.cost, kInf);
    EXPECT_EQ(r.orientation, Quat(0, 0, 0, 1));
    EXPECT_FALSE(solver.hasPreviousPose());
    EXPECT_EQ(solver.filter().initialised, 0);
}

// Each row breaks one condition and leaves the others good, so the status can be traced to a
// single cause. In the overflow row, -3e158 squared is 9e316, beyond the largest double of about
// 1.8e308, although the entry itself is finite.
INSTANTIATE_TEST_SUITE_P(
    EarlyExits, SolverStatusTest,
    ::testing::Values(
        StatusCase{"unconfigured", false, kRateHz, true, Coupling::Constant(5.0), 1},
        StatusCase{"zeroRate", true, 0.0, true, Coupling::Constant(5.0), 1},
        StatusCase{"nanRate", true, kNaN, true, Coupling::Constant(5.0), 1},
        StatusCase{"notANumber", true, kRateHz, true, withEntry(Coupling::Constant(5.0), 4, kNaN), 2},
        StatusCase{"infinity", true, kRateHz, true, withEntry(Coupling::Constant(5.0), 8, -kInf), 2},
        // Finite, but its energy overflows: no pose can explain it.
        StatusCase{"overflowingEnergy", true, kRateHz, true, withEntry(Coupling::Constant(5.0), 3, -3e158), 2},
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
    // Gives the three axes slightly different exponents: 2.98 becomes 2.98, 2.99 and 2.965. An
    // nExp of 0 is a marker and leaves the invented exponents in place.
    if (c.nExp != 0.0) params.n_exp = Eigen::Vector3d(c.nExp, c.nExp + 0.01, c.nExp - 0.015);
    CouplingGenerator gen(params);
    // Derives a separate but repeatable pose sequence from each parameter seed: seed 1 gives 7932
    // and seed 2 gives 15851.
    std::mt19937 rng(c.paramsSeed * 7919u + 13u);
    CoilPoseSolver solver;
    for (int i = 0; i < c.poses; ++i) {
        const CoilPose truth = randomClearPose(rng, params, 30.0, 220.0);
        // Configuring again for each pose drops the track left by the pose before, so each solve
        // is a cold start. The exact match with the filter position at the end of the loop also
        // needs a filter that has just started.
        solver.configure(params, kRateHz);
        const CoilSolveResult r = solver.solve(gen.ideal(truth));
        // Positions are in metres, so the factor 1000 turns the distance into millimetres. The
        // filter holds millimetres, hence the division by 1000 in the last check.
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
    double seconds;
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

// Hand-like motion in the rigid frame, 60..126 mm from the transmitter at up
// to about 80 mm/s, while the coil turns at up to 60 deg/s. Beyond about
// 130 mm the 0.05 steps of the 16-bit wire values alone move a single fit by
// more than 0.5 mm (the error grows with the fourth power of the range).
CoilPose trajectoryPose(const CalibParams& params, double t) {
    // The sines keep x within -35 to 55, y within -35 to 35 and z within -110 to -60 mm. The
    // differing rates and phases stop the axes from turning round together, so the path is not a
    // straight line swept to and fro.
    const Eigen::Vector3d rigid(45.0 * std::sin(1.0 * t) + 10.0,
                                35.0 * std::sin(1.6 * t + 0.3),
                                -85.0 + 25.0 * std::sin(1.2 * t + 1.0));
    const Eigen::Quaterniond q =
        Eigen::AngleAxisd(0.6 * std::sin(0.9 * t), Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(0.5 * std::sin(0.7 * t + 0.5), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
    // Quat takes its scalar part last, while the Eigen constructor takes it first, so the parts
    // are passed by name and not as a block.
    return CoilPose{glovesim::txPositionFromRigidMm(params, rigid),
                    Quat(q.x(), q.y(), q.z(), q.w())};
}

class TrackingTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackingTest, FollowsTrajectoryOnEveryFrame) {
    const TrackCase& c = GetParam();
    const CalibParams params = glovesim::inventCalibParams(21);
    CouplingGenerator gen(params, {c.noiseStd, c.format, 5});
    CoilPoseSolver solver;
    // Configured once for the whole run: only the first frame is a cold start, and later frames
    // build on the track left by the ones before.
    solver.configure(params, kRateHz);
    double worstMm = 0.0;
    // Six seconds at 120 Hz make 720 frames, two seconds make 240.
    const int frames = static_cast<int>(c.seconds * kRateHz);
    for (int f = 0; f < frames; ++f) {
        const CoilPose truth = trajectoryPose(params, f / kRateHz);
        const CoilSolveResult r = solver.solve(gen.measure(truth));
        // Stops the test at the first unsolved frame, because the frames after it would start from
        // a broken track and only repeat the failure. The error check below merely records its
        // failure and goes on.
        ASSERT_EQ(r.status, 5) << "frame " << f;
        const double errMm = 1000.0 * (r.position - truth.positionM).norm();
        worstMm = std::max(worstMm, errMm);
        EXPECT_LT(errMm, c.toleranceMm) << "frame " << f;
    }
    // Writes the largest error into the test report even when the run passes, which shows how much
    // of the tolerance is used up.
    RecordProperty("worst_mm", std::to_string(worstMm));
}

INSTANTIATE_TEST_SUITE_P(
    WireFormats, TrackingTest,
    ::testing::Values(TrackCase{"int16", glovesim::WireFormat::Int16Scaled, 0.0, 0.5, 6.0},
                      TrackCase{"float32", glovesim::WireFormat::Float32, 0.0, 0.5, 2.0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelora_magsensor

namespace zelora_magsensor {
namespace {

// A solver already tracking a known pose of invented parameter set 7.
class TrackedSolverTest : public ::testing::Test {
protected:
    // Only configures the solver. It has no pose until a test makes its first solveAt call, so
    // tests that need a track must make that call themselves.
    void SetUp() override {
        params = glovesim::inventCalibParams(7);
        solver.configure(params, kRateHz);
        // Built here and held by pointer because it needs the filled params; a plain member would
        // be constructed before SetUp runs.
        gen = std::make_unique<CouplingGenerator>(params);
    }
    // Uses the default orientation for every position, so successive calls differ in place but not
    // in rotation.
    CoilSolveResult solveAt(const Eigen::Vector3d& rigidMm) {
        return solver.solve(gen->ideal(poseAtRigidMm(params, rigidMm)));
    }
    Eigen::Vector3d txAt(const Eigen::Vector3d& rigidMm) const {
        return glovesim::txPositionFromRigidMm(params, rigidMm);
    }

    CalibParams params;
    CoilPoseSolver solver;
    std::unique_ptr<CouplingGenerator> gen;
};

TEST_F(TrackedSolverTest, TwoRejectionsFailThenThirdSearchesGlobally) {
    struct Step {
        int status;
        int failures;
        bool previous;
    };
    struct Case {
        bool global;
        std::vector<Step> steps;
    };
    // With the global search allowed, two frames fail while the previous pose is kept, and the
    // third finds b and clears the count. Without it, the third failure drops the previous pose
    // and the count then stays at 3 instead of growing.
    const std::vector<Case> cases = {
        {true, {{4, 1, true}, {4, 2, true}, {5, 0, true}}},
        {false, {{4, 1, true}, {4, 2, true}, {4, 3, false}, {4, 3, false}}},
    };
    const Eigen::Vector3d a(0, 30, -70), b(60, -60, -200);  // 169 mm apart
    for (const Case& c : cases) {
        solver.configure(params, kRateHz);
        ASSERT_EQ(solveAt(a).status, 5);
        // Changed only after the solve at a, which is a cold start and needs the search. configure
        // does not restore the flag, so the case that turns it off comes last; placed first, it
        // would make the next solve at a fail.
        solver.globalAcquisition = c.global ? 1 : 0;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const CoilSolveResult r = solveAt(b);
            EXPECT_EQ(r.status, c.steps[k].status) << "global " << c.global << " step " << k;
            EXPECT_EQ(solver.trackingFailures(), c.steps[k].failures) << "step " << k;
            EXPECT_EQ(solver.hasPreviousPose(), c.steps[k].previous) << "step " << k;
        }
    }
}

TEST_F(TrackedSolverTest, ThreeJumpsHoldThePredictionAndTheFourthRestartsThere) {
    // The points lie 115 mm apart. Covered in one frame at 120 Hz that would be 13.8 m/s, yet each
    // fit succeeds with status 5, so it is the filter step that holds the position back and not
    // the fit.
    const Eigen::Vector3d a(0, 0, -60), b(0, 0, -175);
    const CoilSolveResult first = solveAt(a);
    ASSERT_EQ(first.status, 5);
    for (int k = 1; k <= 3; ++k) {
        const CoilSolveResult r = solveAt(b);
        ASSERT_EQ(r.status, 5);
        EXPECT_EQ(solver.jumpCount(), k);
        // The filter has seen a single position and so has no motion to carry forward; its
        // prediction stays at the first result while b is refused.
        EXPECT_LT((r.position - first.position).norm(), 1e-9) << "jump " << k;
    }
    const CoilSolveResult r = solveAt(b);
    EXPECT_EQ(solver.jumpCount(), 0);
    EXPECT_LT((r.position - txAt(b)).norm(), 1e-6);
}

TEST_F(TrackedSolverTest, HintSeedsTrackingWithoutGlobalSearch) {
    const Eigen::Vector3d truth = txAt({20, -30, -90});
    struct Case {
        const char* name;
        Eigen::Vector3d hint;
        int status;
    };
    const std::vector<Case> cases = {
        {"nearHint", truth + Eigen::Vector3d(0.006, -0.004, 0.005), 5},
        {"nonFiniteHintIsNone", Eigen::Vector3d(kNaN, 0, 0), 4},
    };
    for (const Case& c : cases) {
        solver.configure(params, kRateHz);
        // Without the global search, status 5 can only come from the hint. The NaN hint therefore
        // ends in 4, which shows that it was dropped and not used as a start.
        solver.globalAcquisition = 0;
        solver.reset(c.hint);
        const CoilSolveResult r = solveAt({20, -30, -90});
        EXPECT_EQ(r.status, c.status) << c.name;
        if (r.status == 5) {
            EXPECT_LT((r.position - truth).norm(), 1e-7) << c.name;
        }
    }
}

TEST_F(TrackedSolverTest, NonFiniteMeasurementsLeaveTheTrackIntact) {
    ASSERT_EQ(solveAt({0, 20, -80}).status, 5);
    ASSERT_EQ(solveAt({1, 20, -80}).status, 5);
    // A full copy taken before the bad input. It later gets the same good measurement, so any
    // trace the bad frames left in the solver shows as a difference.
    CoilPoseSolver untouched = solver;
    Coupling bad = gen->ideal(poseAtRigidMm(params, {2, 20, -80}));
    for (const double v : {kNaN, kInf, -kInf}) {
        bad[3] = v;
        EXPECT_EQ(solver.solve(bad).status, 2);
    }
    const Coupling good = gen->ideal(poseAtRigidMm(params, {2, 20, -80}));
    const CoilSolveResult r = solver.solve(good);
    const CoilSolveResult expected = untouched.solve(good);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.position, expected.position);
    EXPECT_EQ(r.orientation, expected.orientation);
    // Comparing the covariance as well catches a filter step taken for a bad frame, even one that
    // left the position unchanged.
    EXPECT_EQ(solver.filter().P, untouched.filter().P);
}

TEST(RefinePose, NoIterationsReturnsTheStartAndItsCost) {
    const CalibParams params = glovesim::inventCalibParams(4);
    const SolverModel model = makeSolverModel(params);
    const Eigen::Vector3d p(0.03, 0.02, -0.07);
    const Quat q(0, 0, 0, 1);
    PoseRefineOptions none = kTrackingRefineOptions;
    // With no iterations allowed, the start must come back bit for bit, and the cost must equal
    // the squared residual computed separately below. The constant measurement is arbitrary, as no
    // fit to it is expected.
    none.maxIterations = 0;
    const Coupling measured = Coupling::Constant(2.0);
    const PoseFit fit = refinePose(model, measured, p, q, none);
    Coupling r;
    solverResidualAndJacobian(model, measured, p, q, r, nullptr);
    EXPECT_EQ(fit.position, p);
    EXPECT_EQ(fit.q, q);
    EXPECT_EQ(fit.cost, r.squaredNorm());
}

// ---- acquisition from seeds ----

const AcquireLimits kHandLimits{0.0, -1000.0, 30.0, 220.0, 18};

TEST(Acquire, FindsKnownPosesWithinTheLimits) {
    const CalibParams params = glovesim::inventCalibParams(8);
    CouplingGenerator gen(params);
    std::mt19937 rng(99);
    for (int i = 0; i < 2; ++i) {
        const CoilPose truth = randomClearPose(rng, params, 40.0, 200.0, 25.0);
        const AcquireResult r = acquirePose(gen.ideal(truth), params, kHandLimits);
        ASSERT_EQ(r.valid, 1) << i;
        EXPECT_EQ(r.limitsMet, 1) << i;
        EXPECT_LT(1000.0 * (r.position - truth.positionM).norm(), 0.1) << i;
        // The result carries the position twice, in metres and as rigid-frame millimetres. Both
        // must describe the same point under T_pos_rigid.
        EXPECT_LT((r.rigidPositionMm - rigidPositionMm(params.T_pos_rigid, r.position)).norm(),
                  1e-9);
    }
}

TEST(Acquire, OutsideEveryLimitStillReturnsTheBestCandidate) {
    const CalibParams params = glovesim::inventCalibParams(8);
    const CoilPose truth = poseAtRigidMm(params, {30, 10, -100});
    AcquireLimits impossible = kHandLimits;
    // The true pose has z = -100 in the rigid frame, far above a zMax of -1000, so the right
    // answer breaks the limits. It must still come back as valid, with limitsMet at 0.
    impossible.zMax = -1000.0;
    const AcquireResult r = acquirePose(CouplingGenerator(params).ideal(truth), params, impossible);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.limitsMet, 0);
    EXPECT_TRUE(r.position.allFinite());
}

TEST(Acquire, NoFieldNoCandidate) {
    CalibParams params = glovesim::inventCalibParams(8);
    // At 1e9 mm, a thousand kilometres, the field has died away and only the constant offsets
    // remain. Acquisition has to discount them and report no candidate, and both cost functions
    // then return infinity.
    const Coupling offsetsOnly = CouplingGenerator(params).ideal(poseAtRigidMm(params, {0, 0, -1e9}));
    const AcquireResult r = acquirePose(offsetsOnly, params, kHandLimits);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(seedCost(offsetsOnly, params, kHandLimits), kInf);
    EXPECT_EQ(refinedSeedCost(offsetsOnly, params, kHandLimits), kInf);
}

TEST(Acquire, RefinedSeedCostTellsTheMeasurementSign) {
    const CalibParams params = glovesim::inventCalibParams(12);
    CouplingGenerator gen(params);
    std::mt19937 rng(3);
    for (int i = 0; i < 2; ++i) {
        const Coupling m = gen.ideal(randomClearPose(rng, params, 50.0, 180.0));
        const double right = refinedSeedCost(m, params, kHandLimits);
        const double flipped = refinedSeedCost(-m, params, kHandLimits);
        EXPECT_LT(right, 1e-6) << i;
        // The added 1.0 keeps the bound useful when the right cost is almost zero: a right cost of
        // 1e-7 still requires the flipped one to exceed 1.00001.
        EXPECT_GT(flipped, 100.0 * right + 1.0) << i;
        EXPECT_TRUE(std::isfinite(seedCost(m, params, kHandLimits))) << i;
    }
}

TEST(RollPitchYaw, KnownRotations) {
    struct Case {
        Eigen::Vector3d axis;
        double angleDeg;
        Eigen::Vector3d rpyDeg;
    };
    // Each case turns about one axis, so at most one of the three angles is non-zero. At a pitch
    // of 90 degrees rounding may push the sine past 1, where an unclamped arcsine gives NaN, and a
    // NaN fails the comparison below.
    const std::vector<Case> cases = {
        {Eigen::Vector3d::UnitX(), 0.0, {0, 0, 0}},
        {Eigen::Vector3d::UnitX(), 30.0, {30, 0, 0}},
        {Eigen::Vector3d::UnitY(), -40.0, {0, -40, 0}},
        {Eigen::Vector3d::UnitZ(), 120.0, {0, 0, 120}},
        {Eigen::Vector3d::UnitY(), 90.0, {0, 90, 0}},  // pitch argument reaches 1
    };
    for (const Case& c : cases) {
        const Eigen::Quaterniond e(Eigen::AngleAxisd(c.angleDeg * std::numbers::pi / 180.0, c.axis));
        const Eigen::Vector3d rpy = rollPitchYawDeg(Quat(e.x(), e.y(), e.z(), e.w()));
        EXPECT_LT((rpy - c.rpyDeg).norm(), 1e-6) << c.angleDeg << " about " << c.axis.transpose();
    }
}

}  // namespace
}  // namespace zelora_magsensor
