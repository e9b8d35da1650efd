#pragma once

// Multipole model of one receiver module in the transmitter's field, with the
// residual and analytic Jacobian that the pose fits minimise. Everything here
// is pure arithmetic on fixed-size values: no state, no allocation.
//
// Conventions: positions in metres in the transmitter (TX) frame; quaternions
// are Eigen::Vector4d stored (x, y, z, w), not necessarily of unit length, and
// the rotation built from one maps receiver-body vectors into the TX frame.
// A coupling matrix is 9 values, index 3i + j = RX coil j while TX axis i is
// driven.

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace zelora_magsensor {

using Coupling = Eigen::Matrix<double, 9, 1>;
// Rows: residual index 3i + j; columns: position x, y, z, quaternion x, y, z, w.
using PoseJacobian = Eigen::Matrix<double, 9, 7>;
using Quat = Eigen::Vector4d;  // x, y, z, w
using Octupole = std::array<double, 7>;

struct AxisSignal {
    double s = 0.0;                                   // u . B
    Eigen::Vector3d B = Eigen::Vector3d::Zero();      // field at the point
    Eigen::Vector3d grad = Eigen::Vector3d::Zero();   // d s / d r
};

struct QuatNormalization {
    Quat q{0.0, 0.0, 0.0, 1.0};                       // unit quaternion
    Eigen::Matrix4d N = Eigen::Matrix4d::Zero();      // d q_unit / d q (symmetric)
};

// Field-relevant quantities of one channel with the per-axis switches already
// decided. The coil pose solver keeps one (thresholds 1e-9 for both
// multipole terms); residualAndJacobian builds one from a CalibParams record
// and the caller's switches.
struct SolverModel {
    struct Axis {
        Eigen::Vector3d moment = Eigen::Vector3d::Zero();
        double momentNorm = 0.0;    // scales the octupole term
        double n = 3.0;             // fall-off exponent
        std::uint8_t falloffCode = 3;  // integer exponent 2..6, or 0 for the general power
        Eigen::Matrix3d Q = Eigen::Matrix3d::Zero();
        bool quadOn = false;
        Octupole oct{};
        bool octOn = false;
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();  // TX coil centre, metres
    };
    std::array<Axis, 3> axes;
    std::array<Eigen::Vector3d, 3> rxOffset;  // RX coil centres relative to coil 0, body frame
    std::array<Eigen::Vector3d, 3> rxAxis;    // sensitivity vector of each RX coil, body frame
    Eigen::Matrix3d M_tx = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d M_tx_inv = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d K_rx = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d K_rx_inv = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d A_rx = Eigen::Matrix3d::Identity();
    Eigen::Matrix4d T_pos_rigid = Eigen::Matrix4d::Identity();
    double k = 1.0;        // field scale (K_avg)
    double nMean = 3.0;    // mean fall-off exponent
    double rangeExponent = 1.0 / 6.0;  // 1 / (2 nMean)
};

// Integer exponent k when round(n) is 2..6 and n is that integer within
// 1e-12, otherwise 0 (general power).
std::uint8_t falloffCodeFor(double n);

// The coil pose solver's derived model: quadrupole and octupole switched on
// when their largest absolute entry exceeds 1e-9.
SolverModel makeSolverModel(const CalibParams& params);

Eigen::Matrix3d quatToRotation(const Quat& q);
std::array<Eigen::Matrix3d, 4> rotationQuatDerivatives(const Quat& q);
QuatNormalization normalizeQuatWithJacobian(const Quat& q);
// (0, 0, 0, 1) below norm 1e-9.
Quat normalizedQuat(const Quat& q);

// Upper three rows of T applied to (1000 p, 1): millimetres.
Eigen::Vector3d rigidPositionMm(const Eigen::Matrix4d& T, const Eigen::Vector3d& p);

// r^(-n); 0 for r <= 0. A falloff code 2..6 takes that integer power whatever n is.
double inversePower(std::uint8_t falloffCode, double r, double n);

Eigen::Vector3d axisField(const Eigen::Vector3d& r, const Eigen::Vector3d& m,
                          std::uint8_t falloffCode, const Eigen::Matrix3d& Q, bool quadOn,
                          double n, const Octupole& oct, bool octOn);

Eigen::Vector3d axisFieldFromParams(const Eigen::Vector3d& r, int txAxis,
                                    const CalibParams& params);

// Column i: field of TX axis i at x (TX frame) for an unrotated receiver.
Eigen::Matrix3d fieldMatrixAt(const SolverModel& model, const Eigen::Vector3d& x);

AxisSignal coilSignal(const Eigen::Vector3d& r, const Eigen::Vector3d& u,
                      const Eigen::Vector3d& m, std::uint8_t falloffCode,
                      const Eigen::Matrix3d& Q, double n, bool quadOn, const Octupole& oct,
                      bool octOn);

// Squared Frobenius norm of (predicted - corrected measurement).
double poseCost(const CalibParams& params, const Coupling& corrected, const Eigen::Vector3d& p,
                const Quat& q);

// Residual = predicted - corrected measurement; the Jacobian is filled when
// jacobian is not null.
void residualAndJacobian(const CalibParams& params, const std::array<std::uint8_t, 3>& falloffCodes,
                         const std::array<bool, 3>& quadOn, const std::array<bool, 3>& octOn,
                         const Coupling& corrected, const Eigen::Vector3d& p, const Quat& q,
                         Coupling& residual, PoseJacobian* jacobian);

void solverResidualAndJacobian(const SolverModel& model, const Coupling& corrected,
                               const Eigen::Vector3d& p, const Quat& q, Coupling& residual,
                               PoseJacobian* jacobian);

// Adjugate over determinant; no singularity test (a singular matrix gives
// non-finite entries, which the callers tolerate).
Eigen::Matrix3d cofactorInverse(const Eigen::Matrix3d& A);

}  // namespace zelora_magsensor
