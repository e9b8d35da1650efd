#pragma once

// Small rotation helpers shared by Stages 1 and 2 and the coil rotation
// stage. Angles in radians unless a name says degrees; quaternions w, x, y, z.

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace zq_calib::rot {

inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
// Below this norm a vector or quaternion counts as zero.
inline constexpr double kTinyNorm = 1e-12;
// Smallest cos(pitch) of the regular roll-pitch-yaw branch.
inline constexpr double kMinCosPitch = 1e-8;

inline Eigen::Matrix3d rx(double a) {
    Eigen::Matrix3d m;
    m << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a);
    return m;
}
inline Eigen::Matrix3d ry(double a) {
    Eigen::Matrix3d m;
    m << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
    return m;
}
inline Eigen::Matrix3d rz(double a) {
    Eigen::Matrix3d m;
    m << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
    return m;
}
// Rz(yaw) Ry(pitch) Rx(roll), degrees.
inline Eigen::Matrix3d from_rpy_deg(double roll, double pitch, double yaw) {
    return rz(yaw * kDegToRad) * ry(pitch * kDegToRad) * rx(roll * kDegToRad);
}

// Rotation of (w, x, y, z) after normalising; identity for a near-zero one.
inline Eigen::Matrix3d quat_to_matrix(double w, double x, double y, double z) {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (n < kTinyNorm) return Eigen::Matrix3d::Identity();
    w /= n, x /= n, y /= n, z /= n;
    Eigen::Matrix3d m;
    m << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return m;
}

// Trace branch when the trace is positive, else the branch of the largest
// diagonal element; normalised when the norm exceeds kTinyNorm.
inline Eigen::Vector4d matrix_to_quat(const Eigen::Matrix3d& m) {
    const double t = m(0, 0) + m(1, 1) + m(2, 2);
    double w, x, y, z;
    if (t > 0) {
        const double s = 2 * std::sqrt(t + 1);
        w = s / 4, x = (m(2, 1) - m(1, 2)) / s, y = (m(0, 2) - m(2, 0)) / s, z = (m(1, 0) - m(0, 1)) / s;
    } else if (m(2, 2) > m(1, 1) && m(2, 2) > m(0, 0)) {
        const double s = 2 * std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
        z = s / 4, w = (m(1, 0) - m(0, 1)) / s, x = (m(0, 2) + m(2, 0)) / s, y = (m(1, 2) + m(2, 1)) / s;
    } else if (m(1, 1) > m(0, 0)) {
        const double s = 2 * std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
        y = s / 4, w = (m(0, 2) - m(2, 0)) / s, x = (m(0, 1) + m(1, 0)) / s, z = (m(1, 2) + m(2, 1)) / s;
    } else {
        const double s = 2 * std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
        x = s / 4, w = (m(2, 1) - m(1, 2)) / s, y = (m(0, 1) + m(1, 0)) / s, z = (m(0, 2) + m(2, 0)) / s;
    }
    Eigen::Vector4d q(w, x, y, z);
    const double n = q.norm();
    if (n > kTinyNorm) q /= n;
    return q;
}

// Roll, pitch, yaw (degrees) of O = Rz(yaw) Ry(pitch) Rx(roll); near the
// pitch singularity the roll is 0 and the whole turn goes into yaw.
inline Eigen::Vector3d rpy_deg_of(const Eigen::Matrix3d& o) {
    const double s = 1.0 - o(2, 0) * o(2, 0);
    const double cp = s > 0 ? std::sqrt(s) : 0.0;
    double roll, pitch, yaw;
    if (s > 0 && cp > kMinCosPitch) {
        roll = std::atan2(o(2, 1), o(2, 2));
        pitch = std::atan2(-o(2, 0), cp);
        yaw = std::atan2(o(1, 0), o(0, 0));
    } else {
        roll = 0.0;
        pitch = std::asin(std::clamp(-o(2, 0), -1.0, 1.0));
        yaw = std::atan2(-o(0, 1), o(1, 1));
    }
    return Eigen::Vector3d(roll, pitch, yaw) * kRadToDeg;
}

inline Eigen::Matrix3d to_eigen(const double m[3][3]) {
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m[i][j];
    return r;
}
inline void from_eigen(const Eigen::Matrix3d& r, double m[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = r(i, j);
}

}  // namespace zq_calib::rot
