#include <glovesim/coil_field.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace glovesim {
namespace {

using zelora_magsensor::CalibParams;
using Eigen::Vector3d;

constexpr double kMinQuatNorm = 1e-9;
constexpr double kMinDistanceSq = 1e-12;  // (1 micrometre)^2

// Dipole of moment m whose strength falls off as rho^-n:
// (3 (m . r) r / rho^2 - m) rho^-n, the textbook dipole for n = 3.
Vector3d dipole(const Vector3d& r, double rhoSq, double rho, const Vector3d& m, double n) {
    return (3.0 * m.dot(r) / rhoSq * r - m) * std::pow(rho, -n);
}

// Field of the scalar potential r^T Q r / (2 rho^5) of a symmetric Q:
// minus its gradient.
Vector3d quadrupole(const Vector3d& r, double rhoSq, double rho, const Eigen::Matrix3d& Q) {
    const Vector3d w = Q * r;
    return (2.5 * r.dot(w) / rhoSq * r - w) / std::pow(rho, 5.0);
}

// Field of the potential |m| Phi / rho^7, Phi a combination of the seven
// real third-degree harmonic polynomials: minus its gradient.
Vector3d octupole(const Vector3d& r, double rhoSq, double rho, const double* o, double momentNorm) {
    const double x = r.x(), y = r.y(), z = r.z();
    const double xx = x * x, yy = y * y, zz = z * z;
    // Each polynomial with its gradient (d/dx, d/dy, d/dz).
    const std::array<double, 7> phi = {
        z * (2.0 * zz - 3.0 * xx - 3.0 * yy),
        x * (4.0 * zz - xx - yy),
        y * (4.0 * zz - xx - yy),
        z * (xx - yy),
        x * y * z,
        x * (xx - 3.0 * yy),
        y * (3.0 * xx - yy),
    };
    const std::array<Vector3d, 7> grad = {
        Vector3d(-6.0 * x * z, -6.0 * y * z, 6.0 * zz - 3.0 * xx - 3.0 * yy),
        Vector3d(4.0 * zz - 3.0 * xx - yy, -2.0 * x * y, 8.0 * x * z),
        Vector3d(-2.0 * x * y, 4.0 * zz - xx - 3.0 * yy, 8.0 * y * z),
        Vector3d(2.0 * x * z, -2.0 * y * z, xx - yy),
        Vector3d(y * z, x * z, x * y),
        Vector3d(3.0 * xx - 3.0 * yy, -6.0 * x * y, 0.0),
        Vector3d(6.0 * x * y, 3.0 * xx - 3.0 * yy, 0.0),
    };
    double potential = 0.0;
    Vector3d potentialGrad = Vector3d::Zero();
    for (std::size_t k = 0; k < phi.size(); ++k) {
        potential += o[k] * phi[k];
        potentialGrad += o[k] * grad[k];
    }
    // grad(Phi rho^-7) = grad(Phi) rho^-7 - 7 Phi r rho^-9
    const double inv7 = std::pow(rho, -7.0);
    return -momentNorm * (potentialGrad * inv7 - 7.0 * potential / rhoSq * inv7 * r);
}

}  // namespace

Eigen::Matrix3d bodyToTxRotation(const QuatXyzw& q) {
    const double norm = q.norm();
    if (!(norm >= kMinQuatNorm)) return Eigen::Matrix3d::Identity();
    const QuatXyzw u = q / norm;
    return Eigen::Quaterniond(u[3], u[0], u[1], u[2]).toRotationMatrix();
}

Vector3d transmitterField(const CalibParams& params, int axis, const Vector3d& pointM) {
    const Vector3d r = pointM - params.coil_centre.col(axis);
    const double rhoSq = r.squaredNorm();
    if (rhoSq <= kMinDistanceSq) return Vector3d::Zero();
    const double rho = std::sqrt(rhoSq);
    const Vector3d m = params.M_tx.col(axis);
    const auto a = static_cast<std::size_t>(axis);
    return dipole(r, rhoSq, rho, m, params.n_exp[axis]) + quadrupole(r, rhoSq, rho, params.Q_quad[a]) +
           octupole(r, rhoSq, rho, &params.O3[7 * a], m.norm());
}

CouplingValues receiverCouplings(const CalibParams& params, const Vector3d& positionM, const QuatXyzw& q) {
    const Eigen::Matrix3d R = bodyToTxRotation(q);
    // Receiver coil j: its centre relative to coil 0 and its sensitivity
    // vector (row j of K_rx), both in the body frame.
    const std::array<Vector3d, 3> offset = {Vector3d::Zero(), params.d_ry, params.d_rz};
    Eigen::Matrix3d signal;  // row: receiver coil, column: transmitter axis
    for (int j = 0; j < 3; ++j) {
        const Vector3d at = positionM + R * offset[static_cast<std::size_t>(j)];
        const Vector3d sensitivity = R * params.K_rx.row(j).transpose();
        for (int i = 0; i < 3; ++i) signal(j, i) = sensitivity.dot(transmitterField(params, i, at));
    }
    const Eigen::Matrix3d mixed = params.A_rx * signal;
    CouplingValues out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[3 * i + j] = mixed(j, i);
    }
    return out;
}

}  // namespace glovesim
