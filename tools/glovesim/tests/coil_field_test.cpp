// The simulator's field model against the runtime's, and against physics:
// both are written from the same description, so agreement alone would not
// catch a shared mistake in it.

#include <glovesim/coil_field.h>
#include <glovesim/invented_params.h>

#include <zelora_magsensor/field_model.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace glovesim {
namespace {

namespace zm = zelora_magsensor;
using Eigen::Vector3d;

struct ParamCase {
    std::string label;
    std::function<zm::CalibParams()> make;
};

std::vector<ParamCase> paramCases() {
    return {
        {"invented", [] { return inventCalibParams(3); }},
        {"non-integer fall-off",
         [] {
             zm::CalibParams p = inventCalibParams(4);
             p.n_exp = Vector3d(2.7, 3.0 + 1e-9, 3.4);
             return p;
         }},
        {"strong multipoles, mixing receiver",
         [] {
             zm::CalibParams p = inventCalibParams(5);
             for (auto& Q : p.Q_quad) Q *= 100.0;
             for (double& o : p.O3) o *= 300.0;
             p.A_rx << 1.02, 0.01, -0.03, 0.02, 0.97, 0.01, -0.01, 0.04, 1.05;
             return p;
         }},
        {"integer fall-off other than 3",
         [] {
             zm::CalibParams p = inventCalibParams(6);
             p.n_exp = Vector3d(2.0, 4.0, 5.0);
             return p;
         }},
    };
}

// The runtime's prediction: its residual against a zero measurement, with
// the switches its parameter-record evaluation uses.
zm::Coupling runtimePrediction(const zm::CalibParams& p, const Vector3d& x, const zm::Quat& q) {
    std::array<std::uint8_t, 3> codes{};
    std::array<bool, 3> quadOn{}, octOn{};
    for (std::size_t i = 0; i < 3; ++i) {
        codes[i] = zm::falloffCodeFor(p.n_exp[static_cast<int>(i)]);
        quadOn[i] = p.Q_quad[i].cwiseAbs().maxCoeff() >= 1e-12;
        octOn[i] = std::any_of(&p.O3[7 * i], &p.O3[7 * i + 7], [](double o) { return std::fabs(o) > 1e-15; });
    }
    zm::Coupling predicted;
    zm::residualAndJacobian(p, codes, quadOn, octOn, zm::Coupling::Zero(), x, q, predicted, nullptr);
    return predicted;
}

TEST(CoilField, AgreesWithTheRuntimeModelToRounding) {
    const std::vector<ParamCase> cases = paramCases();
    std::mt19937 rng(17);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> rangeM(0.03, 0.22);
    double worst = 0.0;
    for (int k = 0; k < 200; ++k) {
        const ParamCase& c = cases[static_cast<std::size_t>(k) % cases.size()];
        const zm::CalibParams p = c.make();
        const Vector3d x = rangeM(rng) * Vector3d(gauss(rng), gauss(rng), gauss(rng)).normalized();
        // Not of unit length: both sides normalise.
        const zm::Quat q(gauss(rng), gauss(rng), gauss(rng), gauss(rng));
        const zm::Coupling expected = runtimePrediction(p, x, q);
        const CouplingValues got = receiverCouplings(p, x, q);
        const double scale = expected.cwiseAbs().maxCoeff();
        ASSERT_GT(scale, 0.0);
        const double relative = (got - expected).cwiseAbs().maxCoeff() / scale;
        worst = std::max(worst, relative);
        EXPECT_LE(relative, 1e-12) << c.label << " pose " << k << "\n" << got.transpose() << "\n"
                                   << expected.transpose();
    }
    std::ostringstream figure;
    figure << std::scientific << worst;
    RecordProperty("worst_relative_difference", figure.str());
}

TEST(CoilField, TextbookDipoleAndNothingAtTheCoilCentre) {
    zm::CalibParams p;
    p.M_tx = Eigen::Matrix3d::Identity();
    // On the axis of a unit moment at 0.1 m: 2 |m| / r^3.
    const Vector3d onAxis = transmitterField(p, 0, Vector3d(0.1, 0.0, 0.0));
    EXPECT_NEAR((onAxis - Vector3d(2000.0, 0.0, 0.0)).norm(), 0.0, 1e-9);
    // Broadside: -|m| / r^3.
    const Vector3d broadside = transmitterField(p, 0, Vector3d(0.0, 0.1, 0.0));
    EXPECT_NEAR((broadside - Vector3d(-1000.0, 0.0, 0.0)).norm(), 0.0, 1e-9);
    p.coil_centre.col(2) = Vector3d(0.001, 0.0, 0.0);
    EXPECT_EQ(transmitterField(p, 2, Vector3d(0.001, 0.0, 0.0)), Vector3d::Zero());
}

// Each term is the field of a potential solving Laplace's equation outside
// the coils: without curl and without divergence. A term is taken alone as
// the difference of the fields with and without it.
TEST(CoilField, EachTermHasNeitherCurlNorDivergence) {
    zm::CalibParams all = inventCalibParams(8);
    zm::CalibParams noQuadrupole = all;
    for (auto& Q : noQuadrupole.Q_quad) Q.setZero();
    zm::CalibParams dipoleOnly = noQuadrupole;
    dipoleOnly.O3 = {};
    zm::CalibParams noOctupole = all;
    noOctupole.O3 = {};
    struct Term {
        const char* label;
        const zm::CalibParams* with;
        const zm::CalibParams* without;  // null: nothing to take away
    };
    const Term terms[] = {{"dipole", &dipoleOnly, nullptr},
                          {"quadrupole", &all, &noQuadrupole},
                          {"octupole", &all, &noOctupole}};
    constexpr double h = 1e-6;
    const Vector3d x(0.041, -0.027, 0.058);
    for (const Term& t : terms) {
        for (int axis = 0; axis < 3; ++axis) {
            const auto field = [&](const Vector3d& at) {
                const Vector3d b = transmitterField(*t.with, axis, at);
                return t.without ? Vector3d(b - transmitterField(*t.without, axis, at)) : b;
            };
            Eigen::Matrix3d J;  // J(r, c) = d B_r / d x_c
            for (int c = 0; c < 3; ++c) {
                const Vector3d step = h * Vector3d::Unit(c);
                J.col(c) = (field(x + step) - field(x - step)) / (2 * h);
            }
            const double size = J.cwiseAbs().maxCoeff();
            ASSERT_GT(size, 0.0) << t.label;
            EXPECT_LT(std::fabs(J.trace()) / size, 1e-6) << t.label << " axis " << axis;
            EXPECT_LT((J - J.transpose()).cwiseAbs().maxCoeff() / size, 1e-6) << t.label << " axis " << axis;
        }
    }
}

}  // namespace
}  // namespace glovesim
