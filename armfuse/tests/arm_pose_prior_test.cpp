/*
 * Checks a pose prior and a motion prior over arm features, plus the step between frame stamps.
 * The mixture table is pinned first, since the cost tests take its means and log weights as known
 * input. Gradients of both priors go through one helper that compares them with central
 * differences of the same cost function. Mirror symmetry is tested on whole arm poses and on
 * hand-written matrices. The motion prior carries state from frame to frame: beginFrame comes
 * first, then the cost is read, and commit stores the accepted features last.
 */
#include "arm_pose_prior.h"
#include "arm_test_poses.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

namespace {

using qvx::velunt::ArmFeatureGradient;
using qvx::velunt::ArmFeatures;
using qvx::velunt::ArmMotionPrior;
using qvx::velunt::ArmPosePrior;
using qvx::velunt::kArmFeatureCount;
using qvx::velunt::kArmPosePriorTable;
using qvx::velunt::kArmPriorComponents;

constexpr int n = kArmFeatureCount;

// Lower Cholesky factorisation succeeds exactly for positive definite matrices.
bool positiveDefinite(const double* a) {
    // Row-major, like the input. Only the lower triangle of `a` is read, so an asymmetric matrix
    // goes unnoticed here; the table test compares the two triangles itself.
    double l[n * n] = {};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
            if (i == j) {
                // Written as a negated comparison so that a NaN pivot fails too; `s <= 0.0` would
                // be false for NaN and let it reach the square root.
                if (!(s > 0.0)) return false;
                l[i * n + i] = std::sqrt(s);
            } else {
                l[i * n + j] = s / l[j * n + j];
            }
        }
    }
    return true;
}

TEST(ArmPosePriorTable, HoldsTheFixedWeightsAnchorsAndPositiveDefinitePrecisions) {
    const double logWeights[kArmPriorComponents] = {
        -4.0338686897351685, -3.2873904326665127, -2.0207881646146646, -5.84752248521783,
        -4.127574430971251,  -2.661692679243142,  -4.261537799067003,  -3.7011044413144987,
        -5.019493222330187,  -4.032184463684761,  -3.7013974967202152, -3.649327771242387,
        -3.3911999591167756, -4.1506945163983175, -5.698445308582656,  -5.962270360567384,
        -4.641876486253064,  -4.692455760798371,  -4.176548126732271,  -0.9661665922401035,
        -3.532557026599914,  -2.9732046803707206, -3.6149895032054857, -3.4299726617616244};
    double weightSum = 0.0;
    for (int j = 0; j < kArmPriorComponents; ++j) {
        EXPECT_EQ(kArmPosePriorTable.logWeights[j], logWeights[j]) << j;
        weightSum += std::exp(kArmPosePriorTable.logWeights[j]);
    }
    EXPECT_NEAR(weightSum, 1.0, 1e-12);

    const double row0[6] = {0.2665404615793813,   0.6808646499792116, -0.594613529953921,
                            -0.18503892734315128, 0.6602497070563716, 0.6719357977702758};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(kArmPosePriorTable.means[0][i], row0[i]) << i;
    // Rounded to two decimals, hence the tolerance of 0.005, half a unit in the last digit. The
    // log weights and means above are compared exactly.
    const double diagonal0[n] = {25.06, 65.79, 53.40, 55.47, 68.14, 71.58, 64.31, 50.61, 50.05, 43.19, 69.83, 37.50};
    for (int i = 0; i < n; ++i) EXPECT_NEAR(kArmPosePriorTable.precisions[0][i * n + i], diagonal0[i], 0.005) << i;

    for (int j = 0; j < kArmPriorComponents; ++j) {
        const double* p = kArmPosePriorTable.precisions[j];
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < r; ++c) EXPECT_EQ(p[r * n + c], p[c * n + r]) << j;
        EXPECT_TRUE(positiveDefinite(p)) << j;
    }
}

TEST(ArmPosePrior, CostAtTheHeaviestMeanIsBoundedByItsWeight) {
    ArmFeatures f;
    for (int i = 0; i < n; ++i) f.values[i] = kArmPosePriorTable.means[19][i];
    const double cost = ArmPosePrior::cost(f);
    // The bound is 0.9661665922401035 / 12, the negated log weight of component 19 over the
    // feature count. At its own mean that component's distance term vanishes, and the other
    // components can only add probability, which lowers the cost; hence an upper bound and not an
    // equality.
    EXPECT_LE(cost, 0.0805138826866753);
    EXPECT_GT(cost, 0.0);
    // Far from every mean the cost grows.
    for (double& v : f.values) v += 3.0;
    EXPECT_GT(ArmPosePrior::cost(f), cost + 1.0);
}

TEST(ArmPosePrior, NonFiniteFeaturesGiveANonFiniteCost) {
    ArmFeatures f;
    // A single NaN among the features has to reach the result, so that a caller can detect it from
    // the cost alone.
    f.values[4] = NAN;
    EXPECT_FALSE(std::isfinite(ArmPosePrior::cost(f)));
}

// Central differences of `cost` at f against its analytic gradient.
void expectGradientMatches(const std::function<double(const ArmFeatures&, ArmFeatureGradient*)>& cost,
                           const ArmFeatures& f, double tolerance) {
    ArmFeatureGradient analytic;
    cost(f, &analytic);
    constexpr double h = 1e-6;
    for (int i = 0; i < n; ++i) {
        ArmFeatures up = f, down = f;
        up.values[i] += h;
        down.values[i] -= h;
        // nullptr asks for the cost without a gradient. It is spelled out because std::function
        // does not carry over a default argument.
        const double numeric = (cost(up, nullptr) - cost(down, nullptr)) / (2 * h);
        // Relative tolerance for slopes above 1, absolute below: at 1e-6 a slope of 50 may be off
        // by 5e-5, and a slope of 0 still by 1e-6, where a purely relative test would demand an
        // exact match.
        EXPECT_NEAR(analytic[i], numeric, tolerance * std::fmax(1.0, std::fabs(numeric))) << i;
    }
}

// Blends linearly from mean a at t = 0 to mean b at t = 1, so between(19, 2, 0.3) is 70% of mean
// 19 and 30% of mean 2.
ArmFeatures between(int a, int b, double t) {
    ArmFeatures f;
    for (int i = 0; i < n; ++i)
        f.values[i] = (1 - t) * kArmPosePriorTable.means[a][i] + t * kArmPosePriorTable.means[b][i];
    return f;
}

TEST(ArmPosePrior, GradientMatchesCentralDifferences) {
    for (const ArmFeatures& f : {between(19, 2, 0.3), between(0, 5, 0.5), between(7, 13, 0.9)})
        expectGradientMatches(ArmPosePrior::cost, f, 1e-6);
}

TEST(ArmPosePrior, MirroredArmsHaveEqualFeaturesAndCost) {
    qvx::velunt::ArmModel arms;
    const double weight = 0.0;
    armfuse_test::buildArmModel(arms, weight, weight, nullptr);
    const armfuse_test::ArmAngles poses[] = {
        {SimTK::Vec3(-1.2, 0.3, -0.4), -1.0, 0.5},
        {SimTK::Vec3(0.4, -0.5, -1.3), -2.2, -1.1},
        {SimTK::Vec3(-0.1, 0.9, 0.2), -0.1, 0.0},
    };
    for (const armfuse_test::ArmAngles& pose : poses) {
        SimTK::State s = arms.state;
        armfuse_test::setArm(arms.left, s, pose);
        armfuse_test::setArm(arms.right, s, armfuse_test::mirrored(pose));
        // Setting the coordinates invalidates the position stage, so it must be realised again
        // before armFeatures reads the body rotations from this state.
        arms.model->realizePosition(s);
        const ArmFeatures left = qvx::velunt::armFeatures(1.0, *arms.left.upperArm, *arms.left.forearm, s);
        const ArmFeatures right = qvx::velunt::armFeatures(-1.0, *arms.right.upperArm, *arms.right.forearm, s);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(left.values[i], right.values[i], 1e-12) << i;
        EXPECT_NEAR(ArmPosePrior::cost(left), ArmPosePrior::cost(right), 1e-12);
    }
}

TEST(ArmFeatures, PickAndSignTheYAndZColumns) {
    const qvx::velunt::Mat3 a{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    const qvx::velunt::Mat3 b{{{10, 11, 12}, {13, 14, 15}, {16, 17, 18}}};
    const ArmFeatures right = qvx::velunt::packArmFeatures(-1.0, a, b);
    // Mirroring across the XZ plane negates the Y row and the Y column. Column Y of `a` (2, 5, 8)
    // becomes -2, 5, -8, the 5 being negated twice, and column Z (3, 6, 9) becomes 3, -6, 9. `b`
    // follows the same pattern, and the X columns are not packed.
    const std::array<double, n> expected{-2, 5, -8, 3, -6, 9, -11, 14, -17, 12, -15, 18};
    EXPECT_EQ(right.values, expected);
}

ArmFeatures constantFeatures(double v) {
    ArmFeatures f;
    f.values.fill(v);
    return f;
}

TEST(ArmMotionPrior, FollowsTheAcceptedFramesAfterAReset) {
    ArmMotionPrior prior;
    const double dt = 0.01;
    // First accepted frame: nothing to compare with.
    prior.beginFrame(true, dt);
    EXPECT_FALSE(prior.active());
    EXPECT_EQ(prior.cost(constantFeatures(5.0)), 0.0);
    prior.commit(constantFeatures(0.1));

    // Second: predicts the previous features; h = dt.
    prior.beginFrame(true, dt);
    EXPECT_TRUE(prior.active());
    EXPECT_FALSE(prior.hasVelocity());
    EXPECT_EQ(prior.prediction().values, constantFeatures(0.1).values);
    ArmFeatures f = constantFeatures(0.1);
    const double e0 = 0.5;  // error in units of the allowed change of feature 0
    // The allowed change is scale * dt * h. Half of it costs (sqrt(1.25) - 1) / 12, about 0.00984,
    // because the other eleven features sit on their prediction and add nothing.
    f.values[0] += e0 * qvx::velunt::kArmMotionScales[0] * dt * dt;
    EXPECT_NEAR(prior.cost(f), (std::hypot(1.0, e0) - 1.0) / n, 1e-12);
    prior.commit(constantFeatures(0.2));

    // Third, after a longer step: velocity (0.2 - 0.1) / 0.01 carried over 0.02 s; h = (0.01 + 0.02) / 2.
    prior.beginFrame(true, 0.02);
    EXPECT_TRUE(prior.hasVelocity());
    EXPECT_NEAR(prior.prediction().values[3], 0.2 + 10.0 * 0.02, 1e-12);
    f = prior.prediction();
    // Here dt and h differ (0.02 and 0.015), so swapping one for the other would show, which the
    // previous frame could not reveal.
    f.values[0] += e0 * qvx::velunt::kArmMotionScales[0] * 0.02 * 0.015;
    EXPECT_NEAR(prior.cost(f), (std::hypot(1.0, e0) - 1.0) / n, 1e-12);
    expectGradientMatches([&](const ArmFeatures& x, ArmFeatureGradient* g) { return prior.cost(x, g); },
                          f, 1e-5);
}

TEST(ArmMotionPrior, ARejectedStepClearsTheHistory) {
    struct Case {
        bool usable;
        double dt;
    };
    // A step too short, one too long and a NaN on usable frames, then a good step on an unusable
    // frame. The three commits below first build up a velocity, so that there is something to
    // clear.
    for (const Case c : {Case{true, 0.0005}, Case{true, 0.06}, Case{true, NAN}, Case{false, 0.01}}) {
        ArmMotionPrior prior;
        for (int k = 0; k < 3; ++k) {
            prior.beginFrame(true, 0.01);
            prior.commit(constantFeatures(0.1 * k));
        }
        prior.beginFrame(c.usable, c.dt);
        EXPECT_FALSE(prior.active());
        EXPECT_FALSE(prior.hasVelocity());
        EXPECT_EQ(prior.velocity().values, ArmFeatures{}.values);
        ArmFeatureGradient g;
        EXPECT_EQ(prior.cost(constantFeatures(1.0), &g), 0.0);
        // The gradient comes back as zeros even while the prior is inactive.
        EXPECT_EQ(g, ArmFeatureGradient{});
        // A usable frame still records its features: the next one is active
        // without velocity. An unusable one is not committed.
        if (c.usable) prior.commit(constantFeatures(0.5));
        prior.beginFrame(true, 0.01);
        EXPECT_EQ(prior.active(), c.usable);
        EXPECT_FALSE(prior.hasVelocity());
    }
}

TEST(ArmFrameStep, ComesFromTheStampDifference) {
    struct Case {
        std::int32_t now, last;
        bool hasPrevious;
        double dt;
        bool backwards;
    };
    // Stamps count milliseconds: 1080 - 1000 gives 0.08 s. Without a previous frame, or when the
    // difference is not positive, the step falls back to 1/90 s. From INT_MAX - 5 to INT_MIN + 5
    // is 5 + 1 + 5 = 11 ticks modulo 2^32.
    const Case cases[] = {
        {1000, 0, false, 1.0 / 90.0, false},  // no previous frame
        {1000, 1000, true, 1.0 / 90.0, false},  // same stamp
        {1080, 1000, true, 0.08, false},      // a gap the motion prior will reject
        {990, 1000, true, 1.0 / 90.0, true},  // backwards
        // Across the int32 wrap the modular difference is 11 ms, not a jump back.
        {INT_MIN + 5, INT_MAX - 5, true, 0.011, false},
        {INT_MAX - 5, INT_MIN + 5, true, 1.0 / 90.0, true},
    };
    for (const Case& c : cases) {
        const qvx::velunt::ArmFrameStep step = qvx::velunt::armFrameStep(c.now, c.last, c.hasPrevious);
        EXPECT_DOUBLE_EQ(step.dtS, c.dt) << c.now << " after " << c.last;
        EXPECT_EQ(step.backwards, c.backwards) << c.now << " after " << c.last;
    }
}

}  // namespace
