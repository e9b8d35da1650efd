/*
 * Predicts what three receiver coils pick up from three transmitter axes, using a dipole plus
 * optional quadrupole and octupole terms, and how that changes with the pose. makeSolverModel
 * turns CalibParams into per-axis constants; solverResidualAndJacobian then calls coilSignal for
 * each axis and coil and assembles the residual and its derivatives. axisField gives the same
 * field without derivatives and serves fieldMatrixAt and poseCost. The formulas therefore exist
 * twice: a change to the field in coilSignal must be made in axisField too, or the cost and the
 * residual stop agreeing.
 */
#include <zelora_magsensor/field_model.h>

#include <cmath>

namespace zelora_magsensor {
namespace {

// Squared distance below which a point counts as sitting on a coil centre
// (1 micrometre): the multipole expansion is singular there.
constexpr double kCoincidentSq = 1e-12;

double largestAbs(const Eigen::Matrix3d& Q) { return Q.cwiseAbs().maxCoeff(); }

// fmax drops a NaN operand, so a NaN entry is ignored here and the result comes from the other
// entries.
double largestAbs(const double* v, int count) {
    double best = 0.0;
    for (int i = 0; i < count; ++i) best = std::fmax(best, std::fabs(v[i]));
    return best;
}

// The result starts with one factor already in it, so the loop adds k - 1 more: k = 3 and r = 2
// give 0.5, 0.25, 0.125.
double integerInversePower(int k, double r) {
    const double inv = 1.0 / r;
    double result = inv;
    for (int i = 1; i < k; ++i) result *= inv;
    return result;
}

// Needs r > 0 because of the logarithm; inversePower returns before calling it otherwise.
double generalPower(double r, double exponent) { return std::exp2(std::log2(r) * exponent); }

// Cubic harmonic Phi, its gradient and its Hessian at r.
struct Harmonic3 {
    double phi = 0.0;
    Eigen::Vector3d grad = Eigen::Vector3d::Zero();
    Eigen::Matrix3d hess = Eigen::Matrix3d::Zero();
};

// Phi is a sum of seven cubic polynomials weighted by o, and the gradient and Hessian are its
// derivatives written out term by term. Two identities help to check an edit: Phi is harmonic, so
// hxx + hyy + hzz is zero for each coefficient (for o[0]: -6z - 6z + 12z), and it is homogeneous
// of degree three, so r.grad equals 3 Phi. Without withHessian, hess stays zero.
Harmonic3 octupolePolynomial(const Eigen::Vector3d& r, const Octupole& o, bool withHessian) {
    const double x = r.x(), y = r.y(), z = r.z();
    const double xx = x * x, yy = y * y, zz = z * z;
    Harmonic3 h;
    h.phi = o[0] * z * (2 * zz - 3 * xx - 3 * yy) + o[1] * x * (4 * zz - xx - yy) +
            o[2] * y * (4 * zz - xx - yy) + o[3] * z * (xx - yy) + o[4] * x * y * z +
            o[5] * x * (xx - 3 * yy) + o[6] * y * (3 * xx - yy);
    h.grad.x() = o[0] * (-6 * x * z) + o[1] * (4 * zz - 3 * xx - yy) + o[2] * (-2 * x * y) +
                 o[3] * (2 * x * z) + o[4] * (y * z) + o[5] * (3 * xx - 3 * yy) +
                 o[6] * (6 * x * y);
    h.grad.y() = o[0] * (-6 * y * z) + o[1] * (-2 * x * y) + o[2] * (4 * zz - xx - 3 * yy) +
                 o[3] * (-2 * y * z) + o[4] * (x * z) + o[5] * (-6 * x * y) +
                 o[6] * (3 * xx - 3 * yy);
    h.grad.z() = o[0] * (6 * zz - 3 * xx - 3 * yy) + o[1] * (8 * x * z) + o[2] * (8 * y * z) +
                 o[3] * (xx - yy) + o[4] * (x * y);
    if (withHessian) {
        const double hxx = o[0] * (-6 * z) + o[1] * (-6 * x) + o[2] * (-2 * y) + o[3] * (2 * z) +
                           o[5] * (6 * x) + o[6] * (6 * y);
        const double hyy = o[0] * (-6 * z) + o[1] * (-2 * x) + o[2] * (-6 * y) + o[3] * (-2 * z) +
                           o[5] * (-6 * x) + o[6] * (-6 * y);
        const double hzz = o[0] * (12 * z) + o[1] * (8 * x) + o[2] * (8 * y);
        const double hxy = o[1] * (-2 * y) + o[2] * (-2 * x) + o[4] * z + o[5] * (-6 * y) +
                           o[6] * (6 * x);
        const double hxz = o[0] * (-6 * x) + o[1] * (8 * z) + o[3] * (2 * x) + o[4] * y;
        const double hyz = o[0] * (-6 * y) + o[2] * (8 * z) + o[3] * (-2 * y) + o[4] * x;
        h.hess << hxx, hxy, hxz, hxy, hyy, hyz, hxz, hyz, hzz;
    }
    return h;
}

// Collects the constants of axis i and decides which higher terms count. The thresholds are
// arguments because the two callers differ: makeSolverModel keeps a quadrupole only above 1e-9,
// while axisFieldFromParams keeps one from 1e-12 on, so a largest entry of 5e-10 is seen by
// poseCost but not by the solver.
SolverModel::Axis axisFromParams(const CalibParams& params, int i, double quadThreshold,
                                 bool quadInclusive, double octThreshold) {
    SolverModel::Axis a;
    a.moment = params.M_tx.col(i);
    a.momentNorm = a.moment.norm();
    a.n = params.n_exp[i];
    a.falloffCode = falloffCodeFor(a.n);
    a.Q = params.Q_quad[static_cast<std::size_t>(i)];
    const double qMax = largestAbs(a.Q);
    a.quadOn = quadInclusive ? qMax >= quadThreshold : qMax > quadThreshold;
    // O3 holds seven coefficients per axis in a row, so axis 2 reads entries 14 to 20.
    for (int k = 0; k < 7; ++k) a.oct[static_cast<std::size_t>(k)] = params.O3[7 * i + k];
    a.octOn = largestAbs(a.oct.data(), 7) > octThreshold;
    a.centre = params.coil_centre.col(i);
    return a;
}

}  // namespace

// Gives 2 to 6 when n is that integer to within 1e-12, and 0 otherwise. Thus 3.0 gives 3, while
// 3.2 and 7.0 give 0, which makes inversePower work from n itself.
std::uint8_t falloffCodeFor(double n) {
    // The magnitude test keeps the integer conversion defined for huge or
    // non-finite exponents.
    if (!(std::fabs(n) < 1e6)) return 0;
    const double k = std::round(n);
    if (k >= 2.0 && k <= 6.0 && std::fabs(n - k) <= 1e-12) return static_cast<std::uint8_t>(k);
    return 0;
}

// Forms the transposed cofactor matrix and divides by the determinant. The matrix must be
// non-singular, because the division is not guarded.
Eigen::Matrix3d cofactorInverse(const Eigen::Matrix3d& A) {
    Eigen::Matrix3d adj;
    adj(0, 0) = A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1);
    adj(0, 1) = A(0, 2) * A(2, 1) - A(0, 1) * A(2, 2);
    adj(0, 2) = A(0, 1) * A(1, 2) - A(0, 2) * A(1, 1);
    adj(1, 0) = A(1, 2) * A(2, 0) - A(1, 0) * A(2, 2);
    adj(1, 1) = A(0, 0) * A(2, 2) - A(0, 2) * A(2, 0);
    adj(1, 2) = A(0, 2) * A(1, 0) - A(0, 0) * A(1, 2);
    adj(2, 0) = A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0);
    adj(2, 1) = A(0, 1) * A(2, 0) - A(0, 0) * A(2, 1);
    adj(2, 2) = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
    // Expands along the first row of A; the cofactors it needs already stand in the first column
    // of adj.
    const double det = A(0, 0) * adj(0, 0) + A(0, 1) * adj(1, 0) + A(0, 2) * adj(2, 0);
    return adj / det;
}

SolverModel makeSolverModel(const CalibParams& params) {
    SolverModel m;
    for (int i = 0; i < 3; ++i) {
        m.axes[static_cast<std::size_t>(i)] = axisFromParams(params, i, 1e-9, false, 1e-9);
    }
    // Coil 0 is the reference point of the receiver, and the other two are placed relative to it.
    m.rxOffset = {Eigen::Vector3d::Zero(), params.d_ry, params.d_rz};
    for (int j = 0; j < 3; ++j) m.rxAxis[static_cast<std::size_t>(j)] = params.K_rx.row(j).transpose();
    m.M_tx = params.M_tx;
    m.M_tx_inv = cofactorInverse(params.M_tx);
    m.K_rx = params.K_rx;
    m.K_rx_inv = params.K_rx_inv;
    m.A_rx = params.A_rx;
    m.T_pos_rigid = params.T_pos_rigid;
    m.k = params.K_avg;
    m.nMean = params.n_exp.sum() / 3.0;
    // With a mean exponent of 3 this is 1/6, the power that turns a quantity falling as r^-6 into
    // one falling as 1/r.
    m.rangeExponent = 1.0 / (2.0 * m.nMean);
    return m;
}

// Component order is x, y, z, w. The formula gives a rotation only for a unit quaternion, so
// callers normalise first; (0,0,1,0) gives diag(-1,-1,1), a half turn about z.
Eigen::Matrix3d quatToRotation(const Quat& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix3d R;
    R << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),    //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return R;
}

// Entry c is the derivative of quatToRotation by component c, with the four components treated as
// independent. The unit-length constraint is not included; solverResidualAndJacobian brings it in
// through the matrix N.
std::array<Eigen::Matrix3d, 4> rotationQuatDerivatives(const Quat& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    std::array<Eigen::Matrix3d, 4> d;
    d[0] << 0, 2 * y, 2 * z,  //
        2 * y, -4 * x, -2 * w,  //
        2 * z, 2 * w, -4 * x;
    d[1] << -4 * y, 2 * x, 2 * w,  //
        2 * x, 0, 2 * z,            //
        -2 * w, 2 * z, -4 * y;
    d[2] << -4 * z, -2 * w, 2 * x,  //
        2 * w, -4 * z, 2 * y,        //
        2 * x, 2 * y, 0;
    d[3] << 0, -2 * z, 2 * y,  //
        2 * z, 0, -2 * x,       //
        -2 * y, 2 * x, 0;
    return d;
}

QuatNormalization normalizeQuatWithJacobian(const Quat& q) {
    QuatNormalization out;
    const double nu = q.norm();
    // Too short to have a direction: out goes back as constructed, and nothing is divided by a
    // norm near zero.
    if (nu < 1e-9) return out;
    out.q = q / nu;
    // Derivative of q / |q|. The projection removes the part along q, since changing only the
    // length leaves the rotation alone: q = (0,0,0,2) gives diag(0.5, 0.5, 0.5, 0).
    out.N = (Eigen::Matrix4d::Identity() - out.q * out.q.transpose()) / nu;
    return out;
}

Quat normalizedQuat(const Quat& q) {
    const double nu = q.norm();
    // A quaternion too short to have a direction becomes the identity. A NaN norm fails this test,
    // so NaN passes through to the caller.
    if (nu < 1e-9) return Quat(0.0, 0.0, 0.0, 1.0);
    return q / nu;
}

// The factor 1000 acts on p only, so for p in metres the translation part of T must already be in
// millimetres.
Eigen::Vector3d rigidPositionMm(const Eigen::Matrix4d& T, const Eigen::Vector3d& p) {
    return T.topLeftCorner<3, 3>() * (1000.0 * p) + T.topRightCorner<3, 1>();
}

// Computes r^-n, or r^-falloffCode when the code is 2 to 6, in which case n is ignored. Whole
// powers use repeated multiplication, and what is left over goes through generalPower. A
// non-positive r gives 0 instead of a division by zero.
double inversePower(std::uint8_t falloffCode, double r, double n) {
    if (r <= 0.0) return 0.0;
    if (falloffCode >= 2 && falloffCode <= 6) return integerInversePower(falloffCode, r);
    const double k = std::fabs(n) < 1e6 ? std::round(n) : 0.0;
    if (k >= 2.0 && k <= 6.0) {
        const double base = integerInversePower(static_cast<int>(k), r);
        // Splits off the nearest whole power: n = 3.2 gives r^-3 times r^-0.2, and n = 2.6 gives
        // r^-3 times r^0.4.
        if (std::fabs(n - k) > 1e-12) return base * generalPower(r, -(n - k));
        return base;
    }
    // Negative n means growth with distance; for these three exponents the result is r, its square
    // root or its fourth root, with no logarithm needed.
    if (std::fabs(n + 1.0) <= 1e-12) return r;
    if (std::fabs(n + 0.5) <= 1e-12) return std::sqrt(r);
    if (std::fabs(n + 0.25) <= 1e-12) return std::sqrt(std::sqrt(r));
    return generalPower(r, -n);
}

// Returns the field B at r, its component s along the coil axis u, and the gradient of s with
// respect to r. The gradient holds u fixed; the caller adds the effect of u turning with the
// receiver. Within a micrometre of the centre, out is returned as constructed.
AxisSignal coilSignal(const Eigen::Vector3d& r, const Eigen::Vector3d& u,
                      const Eigen::Vector3d& m, std::uint8_t falloffCode,
                      const Eigen::Matrix3d& Q, double n, bool quadOn, const Octupole& oct,
                      bool octOn) {
    AxisSignal out;
    const double rho2 = r.squaredNorm();
    if (rho2 <= kCoincidentSq) return out;
    const double rho = std::sqrt(rho2);
    const double ru = r.dot(u);

    // Dipole with fall-off rho^-n.
    // An integer falloff code overrides n, so the derivative follows the code.
    const double nEff = (falloffCode >= 2 && falloffCode <= 6) ? falloffCode : n;
    const double f = inversePower(falloffCode, rho, n);
    const double W = f / rho2;
    const double rm = r.dot(m);
    const double mu = m.dot(u);
    // With n = 3 and a unit moment, a point at distance 2 along m gets 0.375 - 0.125 = 0.25, and
    // one at the same distance sideways gets -0.125.
    out.B = 3.0 * rm * W * r - f * m;
    // Product rule on s = 3 ru rm W - f mu. Differentiating f brings down -nEff and W brings down
    // -(nEff + 2), which is why nEff has to match the power that inversePower really used.
    out.grad =
        3.0 * W * (ru * m + rm * u) + W * (nEff * mu - 3.0 * (nEff + 2.0) * ru * rm / rho2) * r;

    if (quadOn) {
        // B_q = -1/2 grad(r'Qr / rho^5).
        const double inv5 = inversePower(5, rho, 5.0);
        // w stands for half the gradient of r'Qr, which holds for a symmetric Q. The derivative
        // below keeps Q and its transpose apart, so it matches this expression in either case.
        const Eigen::Vector3d w = Q * r;
        const double a = r.dot(w);
        const double c = u.dot(w);
        out.B += (2.5 * a / rho2 * r - w) * inv5;
        const double inv7 = inv5 / rho2;
        const Eigen::Vector3d gradA = w + Q.transpose() * r;
        out.grad += 2.5 * ((ru * gradA + a * u) * inv7 - 7.0 * a * ru * inv7 / rho2 * r) -
                    (Q.transpose() * u * inv5 - 5.0 * c * inv7 * r);
    }

    if (octOn) {
        // B_o = -|m| grad(Phi / rho^7), Phi a cubic harmonic.
        const Harmonic3 h = octupolePolynomial(r, oct, true);
        const double mNorm = m.norm();
        // Code 0 sends the exponent 7 through the logarithm route, since whole-power codes end at
        // 6.
        const double inv7 = inversePower(0, rho, 7.0);
        const double inv9 = inv7 / rho2;
        const double inv11 = inv9 / rho2;
        out.B += -mNorm * (h.grad * inv7 - 7.0 * h.phi * inv9 * r);
        const double ug = u.dot(h.grad);
        // The factor 63 is 7 times 9: the term with rho^-9 brings down another -9 when
        // differentiated.
        out.grad += -mNorm * (h.hess * u * inv7 - 7.0 * inv9 * (ug * r + ru * h.grad + h.phi * u) +
                              63.0 * h.phi * ru * inv11 * r);
    }
    out.s = u.dot(out.B);
    return out;
}

// Field only, with the same formulas and cut-off as coilSignal. Note that quadOn and n stand in
// the opposite order here; swapped arguments would still compile, because bool and double convert
// into each other.
Eigen::Vector3d axisField(const Eigen::Vector3d& r, const Eigen::Vector3d& m,
                          std::uint8_t falloffCode, const Eigen::Matrix3d& Q, bool quadOn,
                          double n, const Octupole& oct, bool octOn) {
    const double rho2 = r.squaredNorm();
    if (rho2 <= kCoincidentSq) return Eigen::Vector3d::Zero();
    const double rho = std::sqrt(rho2);
    const double f = inversePower(falloffCode, rho, n);
    Eigen::Vector3d B = 3.0 * r.dot(m) * f / rho2 * r - f * m;
    if (quadOn) {
        const Eigen::Vector3d w = Q * r;
        B += (2.5 * r.dot(w) / rho2 * r - w) * inversePower(5, rho, 5.0);
    }
    if (octOn) {
        const Harmonic3 h = octupolePolynomial(r, oct, false);
        const double inv7 = inversePower(0, rho, 7.0);
        B += -m.norm() * (h.grad * inv7 - 7.0 * h.phi * inv7 / rho2 * r);
    }
    return B;
}

Eigen::Vector3d axisFieldFromParams(const Eigen::Vector3d& r, int txAxis,
                                    const CalibParams& params) {
    const SolverModel::Axis a = axisFromParams(params, txAxis, 1e-12, true, 1e-15);
    return axisField(r, a.moment, a.falloffCode, a.Q, a.quadOn, a.n, a.oct, a.octOn);
}

// Column i is the field of transmitter axis i at x. A column stays zero when x sits on that coil's
// centre.
Eigen::Matrix3d fieldMatrixAt(const SolverModel& model, const Eigen::Vector3d& x) {
    Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
    for (int i = 0; i < 3; ++i) {
        const SolverModel::Axis& a = model.axes[static_cast<std::size_t>(i)];
        const Eigen::Vector3d r = x - a.centre;
        if (r.squaredNorm() > kCoincidentSq) {
            F.col(i) = axisField(r, a.moment, a.falloffCode, a.Q, a.quadOn, a.n, a.oct, a.octOn);
        }
    }
    return F;
}

// Squared distance between the predicted and the measured coupling for one pose. It works directly
// from params rather than from a SolverModel, so the lower thresholds of axisFieldFromParams
// apply.
double poseCost(const CalibParams& params, const Coupling& corrected, const Eigen::Vector3d& p,
                const Quat& q) {
    const Eigen::Matrix3d R = quatToRotation(normalizedQuat(q));
    const std::array<Eigen::Vector3d, 3> offsets{Eigen::Vector3d::Zero(), params.d_ry,
                                                 params.d_rz};
    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();  // row RX coil, column TX axis
    for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d centre = params.coil_centre.col(i);
        for (int j = 0; j < 3; ++j) {
            const Eigen::Vector3d r = p + R * offsets[static_cast<std::size_t>(j)] - centre;
            if (r.squaredNorm() <= kCoincidentSq) continue;
            const Eigen::Vector3d u = R * params.K_rx.row(j).transpose();
            S(j, i) = u.dot(axisFieldFromParams(r, i, params));
        }
    }
    const Eigen::Matrix3d predicted = params.A_rx * S;
    // reshaped reads column by column, so corrected must list the three coils of axis 0 first,
    // then those of axis 1 and axis 2. The residual in solverResidualAndJacobian has the same
    // order.
    return (predicted.reshaped() - corrected).squaredNorm();
}

// Fills nine residuals, three coils for each transmitter axis, and on request their derivatives:
// columns 0 to 2 for position, 3 to 6 for the quaternion as passed in. A null jacobian skips the
// derivative work.
void solverResidualAndJacobian(const SolverModel& model, const Coupling& corrected,
                               const Eigen::Vector3d& p, const Quat& q, Coupling& residual,
                               PoseJacobian* jacobian) {
    residual.setZero();
    if (jacobian != nullptr) jacobian->setZero();
    const QuatNormalization nq = normalizeQuatWithJacobian(q);
    const Eigen::Matrix3d R = quatToRotation(nq.q);
    const std::array<Eigen::Matrix3d, 4> D = rotationQuatDerivatives(nq.q);

    for (int i = 0; i < 3; ++i) {
        const SolverModel::Axis& a = model.axes[static_cast<std::size_t>(i)];
        Eigen::Vector3d s;
        Eigen::Matrix<double, 3, 7> rows = Eigen::Matrix<double, 3, 7>::Zero();
        for (int j = 0; j < 3; ++j) {
            const Eigen::Vector3d& d = model.rxOffset[static_cast<std::size_t>(j)];
            const Eigen::Vector3d& k = model.rxAxis[static_cast<std::size_t>(j)];
            const Eigen::Vector3d r = p + R * d - a.centre;
            const AxisSignal sig =
                coilSignal(r, R * k, a.moment, a.falloffCode, a.Q, a.n, a.quadOn, a.oct, a.octOn);
            s[j] = sig.s;
            if (jacobian == nullptr) continue;
            rows.block<1, 3>(j, 0) = sig.grad.transpose();
            Eigen::Vector4d e;
            for (int c = 0; c < 4; ++c) {
                const Eigen::Matrix3d& Dc = D[static_cast<std::size_t>(c)];
                // Turning the receiver changes a signal in two ways: the coil axis R k swings, and
                // the coil itself moves because R d changes. For coil 0 the offset is zero and
                // only the first part remains.
                e[c] = (Dc * k).dot(sig.B) + sig.grad.dot(Dc * d);
            }
            // The derivatives so far are for the normalised quaternion; N carries them back to the
            // raw q.
            rows.block<1, 4>(j, 3) = (nq.N * e).transpose();
        }
        residual.segment<3>(3 * i) = model.A_rx * s - corrected.segment<3>(3 * i);
        // A_rx mixes the three coils linearly, so the derivatives take the same factor as the
        // signals.
        if (jacobian != nullptr) jacobian->block<3, 7>(3 * i, 0) = model.A_rx * rows;
    }
}

// Same computation with the caller's switches in place of those derived from params. A code of 3
// on an axis with n = 3.2 therefore gives a plain r^-3. Each call builds a whole model first.
void residualAndJacobian(const CalibParams& params, const std::array<std::uint8_t, 3>& falloffCodes,
                         const std::array<bool, 3>& quadOn, const std::array<bool, 3>& octOn,
                         const Coupling& corrected, const Eigen::Vector3d& p, const Quat& q,
                         Coupling& residual, PoseJacobian* jacobian) {
    SolverModel model = makeSolverModel(params);
    for (std::size_t i = 0; i < 3; ++i) {
        model.axes[i].falloffCode = falloffCodes[i];
        model.axes[i].quadOn = quadOn[i];
        model.axes[i].octOn = octOn[i];
    }
    solverResidualAndJacobian(model, corrected, p, q, residual, jacobian);
}

}  // namespace zelora_magsensor
