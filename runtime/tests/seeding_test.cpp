/*
 * Checks how a pose search gets its starting points from one coupling measurement, using couplings
 * generated for known poses. The raw matrix is first corrected for offsets; its strength gives a
 * range and its principal direction a line, and the seeds are a mirrored pair on that line plus
 * three shells of points. For a given position, the orientation follows from the modelled field
 * and the gain-compensated measurement by way of the nearest rotation. The last test covers the
 * choice between a position and its mirror image, which a dipole field alone cannot settle.
 */
#include <zelora_magsensor/seeding.h>

#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include "pose_sampling.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zelora_magsensor {
namespace {

using glovesim::CoilPose;
using glovesim::CouplingGenerator;

// Dipoles of any moments, receiver coils at one point: the principal
// direction is then exact.
CalibParams pureDipoleParams() {
    CalibParams p = glovesim::inventCalibParams(6);
    p.coil_centre.setZero();
    p.d_ry.setZero();
    p.d_rz.setZero();
    p.Q_quad = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    p.O3 = {};
    return p;
}

TEST(Seeding, NoFieldGivesNoSeeds) {
    const CalibParams params = glovesim::inventCalibParams(2);
    // Correcting a zero matrix leaves the negated offsets. With the sign turned back, that is a
    // raw measurement holding nothing but offsets, so its corrected field vanishes up to rounding.
    const Coupling offsetsOnly = correctedMeasurement(Coupling::Zero(), params) * -1.0;
    const SeedSet set = seedCandidates(offsetsOnly, params, AcquireLimits{});
    EXPECT_EQ(set.valid, 0);
    EXPECT_TRUE(set.seeds.empty());
    EXPECT_LT(set.corrected.norm(), 1e-12);
    // With no seeds the best cost is infinite, so a comparison with any finite cost goes against
    // it.
    EXPECT_EQ(set.bestCost(params), std::numeric_limits<double>::infinity());
}

TEST(Seeding, ShellLayoutFollowsTheSeedCount) {
    const CalibParams params = glovesim::inventCalibParams(2);
    const Coupling m =
        CouplingGenerator(params).ideal(CoilPose{{0.02, 0.03, -0.08}, Quat(0, 0, 0, 1)});
    struct Case {
        int seedCount;
        std::size_t expectedSeeds;
    };
    // The total is 2 + 3n: the mirrored pair plus three shells of n points. 18 gives 56, 1 gives
    // 5, and a negative count behaves like 0 and leaves the pair.
    for (const Case& c : std::vector<Case>{{0, 2}, {-5, 2}, {1, 5}, {18, 56}}) {
        const SeedSet set = seedCandidates(m, params, AcquireLimits{0, 0, 0, 0, c.seedCount});
        ASSERT_EQ(set.valid, 1);
        ASSERT_EQ(set.seeds.size(), c.expectedSeeds) << c.seedCount;
        const double r0 = set.seeds[0].norm();
        // The pair must be exact opposites, as a dipole's field has the same value at p and at -p.
        EXPECT_LT((set.seeds[0] + set.seeds[1]).norm(), 1e-15);
        const int n = std::max(c.seedCount, 0);
        for (int shell = 0; shell < 3; ++shell) {
            const double radius = r0 * std::vector<double>{1.0, 0.6, 0.35}[shell];
            for (int i = 0; i < n; ++i) {
                // Shells lie one after another behind the pair, so point i of a shell is at 2 +
                // shell * n + i. With n = 18 the shells start at 2, 20 and 38.
                EXPECT_NEAR(set.seeds[2 + shell * n + i].norm(), radius, 1e-12);
            }
        }
    }
    const SeedSet set = seedCandidates(m, params, AcquireLimits{0, 0, 0, 0, 18});
    const double r0 = set.seeds[0].norm();
    // The first of 18 points has height 1 - 1/18 = 17/18 and no y part, so x = sqrt(1 - 0.892),
    // about 0.329. The same direction opens the second shell at 0.6 of the radius.
    const Eigen::Vector3d first(std::sqrt(1.0 - std::pow(17.0 / 18.0, 2)), 0.0, 17.0 / 18.0);
    EXPECT_LT((set.seeds[2] - r0 * first).norm(), 1e-15);
    EXPECT_LT((set.seeds[20] - 0.6 * r0 * first).norm(), 1e-15);
}

TEST(Seeding, RangeIsClampedBetweenOneCentimetreAndTwoMetres) {
    struct Case {
        double scale;
        double expectedRange;
    };
    CalibParams params = glovesim::inventCalibParams(2);
    // Offsets would not scale with the measurement. Without them, multiplying m by a factor
    // multiplies the corrected field by that same factor.
    params.bias.setZero();
    params.C_elec.setZero();
    const Coupling m =
        CouplingGenerator(params).ideal(CoilPose{{0.02, 0.03, -0.08}, Quat(0, 0, 0, 1)});
    // The pose is about 0.088 m away and a dipole field falls with the cube of distance. A field
    // 1e8 times stronger suggests a range 464 times shorter, 0.0002 m; one 1e7 times weaker
    // suggests 215 times longer, about 19 m. Both lie beyond the limits.
    for (const Case& c : std::vector<Case>{{1e8, 0.01}, {1e-7, 2.0}}) {
        const SeedSet set = seedCandidates(c.scale * m, params, AcquireLimits{0, 0, 0, 0, 0});
        ASSERT_EQ(set.valid, 1);
        EXPECT_DOUBLE_EQ(set.seeds[0].norm(), c.expectedRange);
    }
    // Degenerate input must also end on a limit: a zero second argument gives the upper one, a
    // zero first argument or NaN the lower one.
    EXPECT_EQ(rangeEstimate(1.0, 0.0, 1.0 / 6.0), 2.0);
    EXPECT_EQ(rangeEstimate(0.0, 5.0, 1.0 / 6.0), 0.01);
    EXPECT_EQ(rangeEstimate(1.0, std::nan(""), 1.0 / 6.0), 0.01);
}

TEST(Seeding, RangeAndDirectionOfAPureDipole) {
    const CalibParams params = pureDipoleParams();
    CouplingGenerator gen(params);
    std::mt19937 rng(17);
    for (int i = 0; i < 10; ++i) {
        const CoilPose truth = testing::randomClearPose(rng, params, 40.0, 200.0);
        const SeedSet set = seedCandidates(gen.ideal(truth), params, AcquireLimits{0, 0, 0, 0, 0});
        const Eigen::Vector3d dir = truth.positionM.normalized();
        const Eigen::Vector3d d = set.seeds[0].normalized();
        // The sign of the direction is open, hence fabs. Its tolerance is tight because the
        // direction is exact for coils at one point, unlike the range below.
        EXPECT_GT(std::fabs(d.dot(dir)), 1.0 - 1e-10) << i;
        // Moments and gains equal within a few per cent: so is the range.
        EXPECT_NEAR(set.seeds[0].norm() / truth.positionM.norm(), 1.0, 0.05) << i;
    }
}

TEST(NearestRotation, SpecialMatrices) {
    struct Case {
        const char* name;
        Eigen::Matrix3d G;
    };
    // diag(1, 1, -1) has determinant -1 and is no rotation; identity is among the proper rotations
    // closest to it. Zero and NaN matrices determine no rotation at all, and identity is the
    // required fallback.
    const std::vector<Case> cases = {
        {"identity", Eigen::Matrix3d::Identity()},
        {"reflection", Eigen::Vector3d(1, 1, -1).asDiagonal()},
        {"zero", Eigen::Matrix3d::Zero()},
        {"notFinite", Eigen::Matrix3d::Constant(std::nan(""))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearestRotationQuat(c.G), Quat(0, 0, 0, 1)) << c.name;
    }
}

TEST(NearestRotation, RecoversRotationsOnEveryBranch) {
    std::vector<Eigen::Matrix3d> rotations;
    const std::vector<Eigen::Vector3d> axes = {
        Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(),
        Eigen::Vector3d(1, 1, 1).normalized(), Eigen::Vector3d(-1, 2, 0.5).normalized()};
    for (const Eigen::Vector3d& axis : axes) {
        // At 0.3 the w component dominates. At 3.14159 it is about 1.3e-6, so a conversion that
        // divides by w would lose its accuracy; the axes then make x, y or z the large component.
        for (const double angle : {0.3, 2.0, 3.1, 3.14159}) {
            rotations.push_back(Eigen::AngleAxisd(angle, axis).toRotationMatrix());
        }
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    for (const Eigen::Matrix3d& R : rotations) {
        // A scaled, slightly disturbed correlation keeps its nearest rotation.
        Eigen::Matrix3d G = 4.0 * R;
        for (int k = 0; k < 9; ++k) G.data()[k] += noise(rng);
        const Quat q = nearestRotationQuat(G);
        EXPECT_NEAR(q.norm(), 1.0, 1e-12);
        // Matrices are compared because q and -q describe the same rotation. The undisturbed R on
        // the next line must come back far more closely.
        EXPECT_LT((quatToRotation(q) - R).norm(), 0.01) << R;
        EXPECT_LT((quatToRotation(nearestRotationQuat(R)) - R).norm(), 1e-9) << R;
    }
}

TEST(OrientationFit, RecoversTheOrientationAtTheTruePosition) {
    const CalibParams params = glovesim::inventCalibParams(10);
    CouplingGenerator gen(params);
    std::mt19937 rng(23);
    const SolverModel model = makeSolverModel(params);
    for (int i = 0; i < 6; ++i) {
        const CoilPose truth = testing::randomClearPose(rng, params, 60.0, 200.0);
        const Coupling c = correctedMeasurement(gen.ideal(truth), params);
        // Both inputs must be in the same terms: offsets are removed and receiver gains undone
        // before the measurement is set against the field modelled at the true position.
        const Quat q = orientationFromFields(fieldMatrixAt(model, truth.positionM),
                                             compensatedMeasurement(c, params.K_rx_inv));
        // Only the receiver coils' offsets (about 1.5 mm) separate the fit
        // from the truth.
        EXPECT_LT(testing::quatAngleDeg(q, truth.q), 3.0) << i;
    }
}

TEST(InitialPose, HeightRulePicksTheHandSide) {
    CalibParams params = pureDipoleParams();
    const CoilPose truth{{0.01, -0.02, 0.06}, Quat(0.2, 0.1, -0.3, 0.9).normalized()};
    const Coupling raw = CouplingGenerator(params).ideal(truth);
    const Coupling c = correctedMeasurement(raw, params);
    const Coupling v = compensatedMeasurement(c, params.K_rx_inv);
    struct Case {
        const char* name;
        double offsetZmm;
        double expectedSign;  // of the result relative to the truth
    };
    // Heights: truth 60 + offset, mirror -60 + offset (mm).
    const std::vector<Case> cases = {
        // Both below: the cost decides, and a pure dipole's field is the
        // same at p and -p, so either may win.
        {"bothBelow", -50.0, 0.0},
        {"mirrorBelow", 0.0, -1.0},
        {"mirrorJustBelow", 79.9, -1.0},
        {"neitherBelow", 90.0, 0.0},  // 0: either, by cost
    };
    for (const Case& cs : cases) {
        // The offset raises both candidates together. At 0 they stand at 60 and -60, at 79.9 at
        // 139.9 and 19.9, at 90 at 150 and 30; the cases thus place the height limit between 19.9
        // and 30 mm. When exactly one candidate is below it, that one must win.
        params.T_pos_rigid(2, 3) = cs.offsetZmm;
        // The model is rebuilt because the offset has just changed. The exact distance is passed
        // in, so what remains to be tested is the side, not the range.
        const PoseStart s =
            initialPoseFromRange(makeSolverModel(params), c, v, truth.positionM.norm());
        const double along = s.position.normalized().dot(truth.positionM.normalized());
        if (cs.expectedSign != 0.0) {
            EXPECT_NEAR(along, cs.expectedSign, 1e-9) << cs.name;
        } else {
            EXPECT_NEAR(std::fabs(along), 1.0, 1e-9) << cs.name;
        }
        EXPECT_NEAR(s.q.norm(), 1.0, 1e-12) << cs.name;
    }
}

}  // namespace
}  // namespace zelora_magsensor
