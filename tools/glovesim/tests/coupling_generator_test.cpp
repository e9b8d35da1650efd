/*
 * Tests the path from calibration constants to simulated coupling measurements: rounding to wire
 * counts, the invented parameter records, and CouplingGenerator on top of both. The generator's
 * noiseless output is checked against the runtime's pose cost, and its measured output against
 * that noiseless output. Fixed seeds make each run repeat the same draws.
 */
#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include <zelora_magsensor/field_model.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace glovesim {
namespace {

using zelora_magsensor::Coupling;
using zelora_magsensor::Quat;

TEST(Wire, CountsRoundAndSaturate) {
    struct Case {
        double value;
        std::int16_t counts;
    };
    // The expected counts fit a step of about 0.05: 0.074 is 1.48 steps and rounds to 1, while
    // 0.076 is 1.52 and rounds to 2. Values beyond 16 bits stop at the limits, and NaN becomes 0.
    const std::vector<Case> cases = {
        {0.0, 0},          {0.05, 1},          {0.074, 1},
        {0.076, 2},        {-0.05, -1},        {-0.126, -3},
        {1e6, 32767},      {-1e6, -32768},     {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(toWireCount(c.value), c.counts) << c.value;
    EXPECT_DOUBLE_EQ(throughWire(12.34, WireFormat::Int16Scaled), 247 * kWireCountScale);
    // Passing through a float loses digits, so the result has to equal 0.1f widened again and not
    // the double 0.1.
    EXPECT_EQ(throughWire(0.1, WireFormat::Float32), static_cast<double>(0.1f));
    EXPECT_EQ(throughWire(0.1, WireFormat::Exact), 0.1);
}

TEST(InventedParams, DeterministicConsistentAndDistinct) {
    const auto a = inventCalibParams(4), b = inventCalibParams(4), c = inventCalibParams(5);
    EXPECT_EQ(a.M_tx, b.M_tx);
    EXPECT_EQ(a.T_pos_rigid, b.T_pos_rigid);
    EXPECT_NE(a.M_tx, c.M_tx);
    EXPECT_LT((a.K_rx * a.K_rx_inv - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // K_avg is the root mean square of the row lengths of K_rx; an identity matrix would give
    // sqrt(3 / 3) = 1.
    EXPECT_DOUBLE_EQ(a.K_avg, std::sqrt(a.K_rx.squaredNorm() / 3.0));
    EXPECT_EQ(a.coil_centre.col(0), Eigen::Vector3d::Zero());
    for (const auto& Q : a.Q_quad) {
        EXPECT_NEAR(Q.trace(), 0.0, 1e-18);
        EXPECT_EQ(Q, Q.transpose());
    }
    const Eigen::Vector3d rigid(12.0, -40.0, -75.0);
    // The runtime's conversion must undo the simulator's, which shows that both use T_pos_rigid in
    // the same direction and units.
    const Eigen::Vector3d p = txPositionFromRigidMm(a, rigid);
    EXPECT_LT((zelora_magsensor::rigidPositionMm(a.T_pos_rigid, p) - rigid).norm(), 1e-9);
}

TEST(Generator, IdealMeasurementIsTheModelPlusOffsets) {
    const auto params = inventCalibParams(9);
    const CouplingGenerator gen(params);
    const CoilPose pose{{0.03, -0.05, -0.09}, Quat(0.3, 0.1, -0.5, 0.8).normalized()};
    const Coupling raw = gen.ideal(pose);
    Coupling corrected;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Index i is the transmitter axis and j the receiver coil. The bias belongs to the
            // coil alone, whereas C_elec has one entry per pair with the receiver as its row,
            // hence the swapped indices.
            corrected[3 * i + j] = raw[3 * i + j] - params.bias[j] - params.C_elec(j, i);
        }
    }
    EXPECT_LT(zelora_magsensor::poseCost(params, corrected, pose.positionM, pose.q), 1e-20);
    // Keeps the cost check meaningful, as a vanishing coupling could also leave a tiny residual.
    EXPECT_GT(corrected.norm(), 1.0);
}

TEST(Generator, CouplingsAtThirtyMillimetresFitTheWire) {
    std::mt19937 rng(1);
    std::normal_distribution<double> n(0.0, 1.0);
    // The random engine is not restarted per seed, so the five parameter sets see different poses,
    // 250 in all.
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        const auto params = inventCalibParams(seed);
        const CouplingGenerator gen(params);
        for (int i = 0; i < 50; ++i) {
            const Eigen::Vector3d dir = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
            const Quat q = Quat(n(rng), n(rng), n(rng), n(rng)).normalized();
            const Coupling raw = gen.ideal(CoilPose{0.03 * dir, q});
            EXPECT_LT(raw.cwiseAbs().maxCoeff(), 32767 * kWireCountScale) << seed;
        }
    }
}

TEST(Generator, WireFormatsAndNoise) {
    const auto params = inventCalibParams(2);
    const CoilPose pose{{0.02, 0.04, -0.1}, Quat(0, 0, 0, 1)};
    CouplingGenerator quantised(params, {0.0, WireFormat::Int16Scaled, 1});
    const Coupling q = quantised.measure(pose);
    for (int k = 0; k < 9; ++k) {
        const double counts = q[k] / kWireCountScale;
        EXPECT_NEAR(counts, std::round(counts), 1e-9);
        // Rounding to the nearest count moves a value by half a step at most; the noise is zero
        // here, so nothing else may contribute.
        EXPECT_LE(std::fabs(q[k] - quantised.ideal(pose)[k]), 0.5 * kWireCountScale + 1e-12);
    }
    CouplingGenerator tooClose(params, {0.0, WireFormat::Int16Scaled, 1});
    // At 5 mm the strongest positive coupling exceeds the 16-bit range and has to stop at the
    // largest count instead of wrapping.
    EXPECT_EQ(tooClose.measure(CoilPose{{0.005, 0.0, 0.0}, Quat(0, 0, 0, 1)}).maxCoeff(),
              32767 * kWireCountScale);

    const double sigma = 0.4;
    // The Exact format keeps rounding out of the noise statistics below.
    CouplingGenerator a(params, {sigma, WireFormat::Exact, 11});
    CouplingGenerator b(params, {sigma, WireFormat::Exact, 11});
    CouplingGenerator c(params, {sigma, WireFormat::Exact, 12});
    const Coupling ideal = a.ideal(pose);
    double sumSq = 0.0;
    const int draws = 400;
    for (int i = 0; i < draws; ++i) {
        const Coupling ma = a.measure(pose);
        // Equal seeds agree only while both generators have made the same number of draws, so b
        // must be measured exactly once for each measurement of a.
        EXPECT_EQ(ma, b.measure(pose));
        EXPECT_NE(ma, c.measure(pose));
        sumSq += (ma - ideal).squaredNorm();
    }
    // The estimate rests on 9 * 400 = 3600 values and should scatter by roughly 1 percent, well
    // within the 10 percent allowed.
    EXPECT_NEAR(std::sqrt(sumSq / (9 * draws)), sigma, 0.1 * sigma);
}

}  // namespace
}  // namespace glovesim
