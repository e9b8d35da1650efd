/*
 * Checks the magnetic field model against closed forms, finite differences and a second route
 * through the same model. Invented calibration parameters, fixed by a seed, go through
 * makeSolverModel, which settles for each axis the falloff code and whether the quadrupole and
 * octupole terms are on; fieldMatrixAt and solverResidualAndJacobian then evaluate that model.
 * axisFieldFromParams and poseCost start from the raw parameters with switches of their own, while
 * residualAndJacobian is handed its switches by the caller, so the tests compare the routes where
 * they must agree and where they differ. JacobianTest repeats three checks over parameter sets
 * chosen to reach different branches.
 */
#include <zelora_magsensor/field_model.h>

#include <glovesim/invented_params.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace zelora_magsensor {
namespace {

TEST(InversePower, IntegerGeneralAndShortcutPaths) {
    struct Case {
        std::uint8_t code;
        double r, n, expected;
    };
    // Expected values are r to the power -n. Where a code is given it replaces n: {3, 2.0, 7.0}
    // gives 1/8 and not 1/128, and {6, 0.5, 0.0} gives 0.5^-6 = 64. Negative exponents turn into
    // roots, as in 16^0.25 = 2. Zero and negative distances yield 0 and never an infinity.
    const std::vector<Case> cases = {
        {0, 2.0, 3.0, 0.125},           // n rounds to the integer path
        {3, 2.0, 7.0, 0.125},           // the falloff code wins over n
        {0, 0.0, 3.0, 0.0},             // no distance, no field
        {0, -1.0, 3.0, 0.0},
        {0, 2.0, 7.0, 1.0 / 128.0},     // integer outside 2..6: general power
        {0, 3.0, -1.0, 3.0},
        {0, 4.0, -0.5, 2.0},
        {0, 16.0, -0.25, 2.0},
        {6, 0.5, 0.0, 64.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(inversePower(c.code, c.r, c.n), c.expected)
            << "code " << int(c.code) << " r " << c.r << " n " << c.n;
    }
    // Exact comparison on purpose: EXPECT_DOUBLE_EQ above lets a few units in the last place pass,
    // while a power of two must come out with no rounding at all.
    EXPECT_EQ(inversePower(0, 2.0, 3.0), 0.125);
    // 3.0 + 1e-9 must not be taken for 3: that would shift 2^-n by about 8.7e-11, far more than
    // the 1e-14 allowed.
    for (const double n : {3.5, 2.97, 3.0 + 1e-9, 4.2, 1.3, 8.6}) {
        EXPECT_NEAR(inversePower(0, 2.0, n), std::pow(2.0, -n), 1e-14) << n;
        // The tolerance is relative because the values grow large: 0.07^-8.6 is above 8e9, where
        // an absolute 1e-12 is finer than a double can resolve.
        EXPECT_NEAR(inversePower(0, 0.07, n), std::pow(0.07, -n), 1e-12 * std::pow(0.07, -n)) << n;
    }
}

// Code 0 stands for no shortcut. The tolerance for counting as an integer has to lie between 1e-13
// and 1e-9. NaN and 1e300 have no int value, so they must be turned away before any conversion to
// an integer.
TEST(FalloffCode, OnlyExactIntegersTwoToSix) {
    EXPECT_EQ(falloffCodeFor(3.0), 3);
    EXPECT_EQ(falloffCodeFor(6.0), 6);
    EXPECT_EQ(falloffCodeFor(3.0 + 1e-13), 3);
    EXPECT_EQ(falloffCodeFor(3.0 + 1e-9), 0);
    EXPECT_EQ(falloffCodeFor(7.0), 0);
    EXPECT_EQ(falloffCodeFor(1.0), 0);
    EXPECT_EQ(falloffCodeFor(std::nan("")), 0);
    EXPECT_EQ(falloffCodeFor(1e300), 0);
}

TEST(AxisField, PureDipoleOnAxis) {
    const Eigen::Vector3d B = axisField(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(1, 0, 0), 3,
                                        Eigen::Matrix3d::Zero(), false, 3.0, Octupole{}, false);
    // On the axis a dipole gives (3 - 1) m / r^3, here 2 * 1 / 0.1^3 = 2000. No physical constant
    // is multiplied in, so moments are in the model's own scaled units.
    EXPECT_NEAR(B.x(), 2000.0, 1e-9);
    EXPECT_EQ(B.y(), 0.0);
    EXPECT_EQ(B.z(), 0.0);
}

TEST(AxisField, QuadrupoleIsMinusHalfGradientOfPotential) {
    Eigen::Matrix3d Q;
    // Symmetric and trace-free (0.3 - 0.5 + 0.2 = 0), as a quadrupole tensor must be.
    Q << 0.3, 0.1, -0.2, 0.1, -0.5, 0.05, -0.2, 0.05, 0.2;
    const Eigen::Vector3d r(0.04, -0.03, 0.05);
    const auto potential = [&](const Eigen::Vector3d& x) {
        // The factor -0.5 already sits in this function, so its plain gradient is the expected
        // field: (2.5 (r.Qr) r / r^2 - Qr) / r^5.
        return -0.5 * x.dot(Q * x) / std::pow(x.norm(), 5);
    };
    const double h = 1e-7;
    Eigen::Vector3d grad;
    for (int k = 0; k < 3; ++k) {
        Eigen::Vector3d e = Eigen::Vector3d::Zero();
        e[k] = h;
        grad[k] = (potential(r + e) - potential(r - e)) / (2 * h);
    }
    const Eigen::Vector3d B =
        axisField(r, Eigen::Vector3d::Zero(), 3, Q, true, 3.0, Octupole{}, false);
    EXPECT_LT((B - grad).norm(), 1e-6 * grad.norm());
}

TEST(AxisField, CoilCentreGivesZeroColumn) {
    const CalibParams params = glovesim::inventCalibParams(3);
    const SolverModel model = makeSolverModel(params);
    // At the centre of coil 1 the offset for column 1 is zero, which would divide by zero without
    // the special case. The other two coils are centred elsewhere, so their columns must stay
    // non-zero.
    const Eigen::Matrix3d F = fieldMatrixAt(model, params.coil_centre.col(1));
    EXPECT_EQ(F.col(1), Eigen::Vector3d::Zero());
    EXPECT_GT(F.col(0).norm(), 0.0);
    EXPECT_GT(F.col(2).norm(), 0.0);
}

TEST(AxisField, SolverModelAgreesWithParameterPathAboveBothThresholds) {
    const CalibParams params = glovesim::inventCalibParams(5);
    const SolverModel model = makeSolverModel(params);
    for (const Eigen::Vector3d& x : {Eigen::Vector3d(0.03, 0.01, -0.02),
                                    Eigen::Vector3d(-0.1, 0.05, -0.12),
                                    Eigen::Vector3d(0.0, 0.0, -0.2)}) {
        const Eigen::Matrix3d F = fieldMatrixAt(model, x);
        for (int i = 0; i < 3; ++i) {
            // fieldMatrixAt takes a position and handles the coil centres itself, whereas
            // axisFieldFromParams wants the offset from the centre, hence the subtraction here.
            const Eigen::Vector3d ref = axisFieldFromParams(x - params.coil_centre.col(i), i, params);
            EXPECT_LT((F.col(i) - ref).norm(), 1e-12 * ref.norm()) << i;
        }
    }
}

TEST(AxisField, SmallQuadrupoleSwitchedByPath) {
    CalibParams params = glovesim::inventCalibParams(9);
    params.Q_quad[0].setZero();
    // So small that makeSolverModel drops the term while the parameter path keeps it. The two
    // entries cancel, which keeps the tensor trace-free.
    params.Q_quad[0](0, 0) = 5e-10;
    params.Q_quad[0](1, 1) = -5e-10;
    // Without octupoles, the quadrupole is the only term by which the two paths can differ.
    for (double& o : params.O3) o = 0.0;
    const SolverModel model = makeSolverModel(params);
    EXPECT_FALSE(model.axes[0].quadOn);
    EXPECT_FALSE(model.axes[0].octOn);

    const Eigen::Vector3d r(0.011, 0.0, 0.0);
    const Eigen::Vector3d withQuad = axisFieldFromParams(r, 0, params);
    // The same r serves both calls because axis 0's centre is the origin, so position and offset
    // coincide.
    const Eigen::Vector3d dipoleOnly = fieldMatrixAt(model, r).col(0);
    const Eigen::Vector3d expectedQuad =
        (2.5 * r.dot(params.Q_quad[0] * r) / r.squaredNorm() * r - params.Q_quad[0] * r) /
        std::pow(r.norm(), 5);
    EXPECT_NEAR((withQuad - dipoleOnly - expectedQuad).norm(), 0.0, 1e-12 * withQuad.norm());
    // Guards against an empty check. On the x axis at 0.011 the term is 1.5 * 5e-10 * 0.011 /
    // 0.011^5, about 0.051, so dropping it shows clearly.
    EXPECT_GT(expectedQuad.norm(), 1e-9);
}

TEST(Quaternion, RotationMatchesHamiltonConvention) {
    const Eigen::Quaterniond e(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()));
    // Quat stores x, y, z, w, while Eigen's four-argument quaternion constructor takes w first;
    // mixing up the two orders gives a different rotation.
    const Quat q(e.x(), e.y(), e.z(), e.w());
    EXPECT_LT((quatToRotation(q) - e.toRotationMatrix()).norm(), 1e-14);
}

TEST(Quaternion, DerivativesMatchFiniteDifferences) {
    // The squared length is 0.93, so the derivatives are checked away from unit length, with each
    // component moved on its own and no renormalisation in the test.
    const Quat q(0.3, -0.4, 0.2, 0.8);
    const auto D = rotationQuatDerivatives(q);
    const double h = 1e-6;
    for (int k = 0; k < 4; ++k) {
        Quat dq = Quat::Zero();
        dq[k] = h;
        const Eigen::Matrix3d fd = (quatToRotation(q + dq) - quatToRotation(q - dq)) / (2 * h);
        EXPECT_LT((fd - D[static_cast<std::size_t>(k)]).norm(), 1e-9) << k;
    }
}

// A quaternion too short to give a direction becomes the identity with a zero Jacobian, so it
// yields no gradient instead of a huge one. For a usable one, N must map q itself to zero, since
// stretching q does not change its normalised form.
TEST(Quaternion, NormalizationOfShortQuaternionIsIdentity) {
    const QuatNormalization n = normalizeQuatWithJacobian(Quat(1e-10, 0, 0, 0));
    EXPECT_EQ(n.q, Quat(0, 0, 0, 1));
    EXPECT_EQ(n.N, Eigen::Matrix4d::Zero());
    const QuatNormalization m = normalizeQuatWithJacobian(Quat(0, 0, 0, 2));
    EXPECT_EQ(m.q, Quat(0, 0, 0, 1));
    EXPECT_LT((m.N * Quat(0, 0, 0, 2)).norm(), 1e-15);
}

TEST(RigidPosition, IdentityGivesMillimetres) {
    const Eigen::Vector3d p(0.012, -0.034, 0.056);
    EXPECT_LT((rigidPositionMm(Eigen::Matrix4d::Identity(), p) - 1000.0 * p).norm(), 1e-12);
}

// Parameter sets that switch on each evaluation branch; multipole terms are
// exaggerated so a wrong derivative of theirs cannot hide under the dipole.
struct JacobianCase {
    std::string name;
    double nExp;       // 0: keep the invented exponents
    double quadScale;  // multiplies the invented quadrupoles
    double octScale;
    Eigen::Vector3d positionM;
    Quat q;
};

void PrintTo(const JacobianCase& c, std::ostream* os) { *os << c.name; }

CalibParams paramsFor(const JacobianCase& c) {
    CalibParams p = glovesim::inventCalibParams(11);
    // The axes get different exponents, so one model can mix the paths: 3.0 gives 3.0, 3.011 and
    // 2.98, where only axis 0 is an exact integer.
    if (c.nExp != 0.0) p.n_exp = Eigen::Vector3d(c.nExp, c.nExp + 0.011, c.nExp - 0.02);
    for (auto& Q : p.Q_quad) Q *= c.quadScale;
    for (double& o : p.O3) o *= c.octScale;
    return p;
}

class JacobianTest : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(JacobianTest, MatchesCentralDifferences) {
    const JacobianCase& c = GetParam();
    const CalibParams params = paramsFor(c);
    const SolverModel model = makeSolverModel(params);
    // Any constant would do for the derivative check, as the measurement cancels when two
    // residuals are subtracted.
    const Coupling measured = Coupling::Constant(0.7);

    Coupling r;
    PoseJacobian J;
    solverResidualAndJacobian(model, measured, c.positionM, c.q, r, &J);

    // Column order of the Jacobian: three position components in metres, then the quaternion as x,
    // y, z, w.
    Eigen::Matrix<double, 7, 1> x;
    x << c.positionM, c.q;
    const auto residualAt = [&](const Eigen::Matrix<double, 7, 1>& v) {
        Coupling out;
        solverResidualAndJacobian(model, measured, v.head<3>(), v.tail<4>(), out, nullptr);
        return out;
    };
    PoseJacobian fd;
    for (int k = 0; k < 7; ++k) {
        const double h = 1e-7;
        Eigen::Matrix<double, 7, 1> e = Eigen::Matrix<double, 7, 1>::Zero();
        e[k] = h;
        fd.col(k) = (residualAt(x + e) - residualAt(x - e)) / (2 * h);
    }
    // The largest entry sets the tolerance for all columns, because the rounding error of the
    // differences grows with the size of the values.
    const double scale = J.cwiseAbs().maxCoeff();
    EXPECT_LT((fd - J).cwiseAbs().maxCoeff(), 2e-6 * scale) << "\nanalytic\n"
                                                            << J << "\nnumeric\n"
                                                            << fd;
    // The quaternion's length is not observable.
    EXPECT_LT((J.rightCols<4>() * c.q).cwiseAbs().maxCoeff(), 1e-9 * scale);
}

// Only the direction of q matters, so doubling it leaves the residual and the position columns
// alone. A step of the same size then turns the rotation half as far, which halves the quaternion
// columns.
TEST_P(JacobianTest, QuaternionScaleOnlyScalesItsColumns) {
    const JacobianCase& c = GetParam();
    const SolverModel model = makeSolverModel(paramsFor(c));
    Coupling r1, r2;
    PoseJacobian J1, J2;
    solverResidualAndJacobian(model, Coupling::Zero(), c.positionM, c.q, r1, &J1);
    solverResidualAndJacobian(model, Coupling::Zero(), c.positionM, 2.0 * c.q, r2, &J2);
    EXPECT_LT((r1 - r2).norm(), 1e-12 * r1.norm());
    EXPECT_LT((J1.leftCols<3>() - J2.leftCols<3>()).norm(), 1e-12 * J1.norm());
    EXPECT_LT((0.5 * J1.rightCols<4>() - J2.rightCols<4>()).norm(), 1e-12 * J1.norm());
}

TEST_P(JacobianTest, ParameterPathWithSolverSwitchesIsTheSameEvaluation) {
    const JacobianCase& c = GetParam();
    const CalibParams params = paramsFor(c);
    const SolverModel model = makeSolverModel(params);
    // residualAndJacobian takes its switches as arguments. Copying them from the solver model
    // makes both calls take the same branches, which is what permits the exact comparison below.
    std::array<std::uint8_t, 3> codes{};
    std::array<bool, 3> quad{}, oct{};
    for (std::size_t i = 0; i < 3; ++i) {
        codes[i] = model.axes[i].falloffCode;
        quad[i] = model.axes[i].quadOn;
        oct[i] = model.axes[i].octOn;
    }
    const Coupling measured = Coupling::Constant(-0.3);
    Coupling r1, r2;
    PoseJacobian J1, J2;
    solverResidualAndJacobian(model, measured, c.positionM, c.q, r1, &J1);
    residualAndJacobian(params, codes, quad, oct, measured, c.positionM, c.q, r2, &J2);
    // Equality to the last bit: reordering the arithmetic in just one of the two routes is enough
    // to fail here.
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(J1, J2);
    // poseCost is the same model through the other switches.
    EXPECT_NEAR(poseCost(params, measured, c.positionM, c.q), r1.squaredNorm(),
                1e-9 * r1.squaredNorm());
}

const Quat kTilted = Quat(0.21, -0.47, 0.33, 0.79).normalized();

// The scales of 300 make one multipole strong enough to test its derivative, and a scale of 0
// removes the term. The last case passes a quaternion that is not unit length. Names become part
// of the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Branches, JacobianTest,
    ::testing::Values(
        JacobianCase{"dipoleInteger", 3.0, 0.0, 0.0, {0.05, -0.02, -0.06}, kTilted},
        JacobianCase{"dipoleGeneralPower", 2.9, 0.0, 0.0, {-0.08, 0.1, -0.04}, kTilted},
        JacobianCase{"quadrupole", 3.0, 300.0, 0.0, {0.04, 0.03, -0.05}, kTilted},
        JacobianCase{"octupole", 3.0, 0.0, 300.0, {-0.03, -0.05, -0.04}, kTilted},
        JacobianCase{"allTermsNear", 0.0, 30.0, 30.0, {0.02, 0.015, -0.025}, kTilted},
        JacobianCase{"allTermsFar", 3.1, 1.0, 1.0, {0.12, -0.15, -0.1}, kTilted},
        JacobianCase{"unnormalisedQuaternion", 3.0, 10.0, 10.0, {0.06, 0.0, -0.07},
                     Quat(0.4, 0.9, -1.2, 0.3)}),
    [](const auto& info) { return info.param.name; });

// The normalisation replaces a zero quaternion by the identity with a zero Jacobian. The residual
// therefore equals that of (0, 0, 0, 1) exactly and the quaternion columns vanish, while the
// position can still be solved for.
TEST(Jacobian, ZeroQuaternionIsIdentityWithZeroQuaternionColumns) {
    const CalibParams params = glovesim::inventCalibParams(2);
    const SolverModel model = makeSolverModel(params);
    const Eigen::Vector3d p(0.05, 0.02, -0.07);
    Coupling r0, r1;
    PoseJacobian J;
    solverResidualAndJacobian(model, Coupling::Zero(), p, Quat::Zero(), r0, &J);
    solverResidualAndJacobian(model, Coupling::Zero(), p, Quat(0, 0, 0, 1), r1, nullptr);
    EXPECT_EQ(r0, r1);
    EXPECT_EQ(J.rightCols<4>(), (Eigen::Matrix<double, 9, 4>::Zero()));
    EXPECT_GT(J.leftCols<3>().norm(), 0.0);
}

TEST(PoseCost, ReceiverCoilOnTransmitterCentreContributesNothing) {
    CalibParams params = glovesim::inventCalibParams(4);
    // With the multipoles gone only the dipole terms remain, the simplest model in which the
    // coinciding coils must give zero.
    params.Q_quad = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    params.O3 = {};
    // RX coil 0 sits on TX axis 0's centre (the origin).
    const Eigen::Vector3d p = Eigen::Vector3d::Zero();
    const Quat q(0, 0, 0, 1);
    Coupling pred;
    // A measurement of zero makes the residual the bare prediction, up to sign.
    solverResidualAndJacobian(makeSolverModel(params), Coupling::Zero(), p, q, pred, nullptr);
    EXPECT_EQ(pred[0], 0.0);  // TX axis 0, RX coil 0
    EXPECT_NE(pred[1], 0.0);  // RX coil 1 is 1.5 mm away
    // poseCost has to treat the zero distance in the same way, or its sum of squares would be
    // infinite or NaN.
    EXPECT_NEAR(poseCost(params, Coupling::Zero(), p, q), pred.squaredNorm(),
                1e-12 * pred.squaredNorm());
}

}  // namespace
}  // namespace zelora_magsensor
