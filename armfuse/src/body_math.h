#pragma once

// Quaternion and vector operations of the body fusion, double precision,
// quaternions x, y, z, w. Normalising divides by the norm only when the
// squared norm is above 0, so a zero quaternion passes through unchanged.

#include "body_types.h"

#include <cmath>

namespace qvx::velunt {

inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 scale(const Vec3& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline Quat qmul(const Quat& a, const Quat& b) {
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    return {aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz};
}

inline Quat qconj(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

inline double qdot(const Quat& a, const Quat& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

inline Quat qnormalized(const Quat& q) {
    const double n2 = qdot(q, q);
    if (!(n2 > 0.0)) return q;
    const double n = std::sqrt(n2);
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// v + w·t + q_v × t with t = 2·(q_v × v); exact for unit quaternions and
// used as is for others.
inline Vec3 rotate(const Quat& q, const Vec3& v) {
    const Vec3 qv{q[0], q[1], q[2]};
    const Vec3 t = scale(cross(qv, v), 2.0);
    return add(add(v, scale(t, q[3])), cross(qv, t));
}

// Rotation angle of q, 2·atan2(|v|, |w|), in [0, π]; the norm of q cancels.
inline double rotationAngle(const Quat& q) {
    return 2.0 * std::atan2(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), std::fabs(q[3]));
}

// Angle of the rotation taking a to b.
inline double angleBetween(const Quat& a, const Quat& b) { return rotationAngle(qmul(qconj(a), b)); }

// Spherical interpolation along the shorter path, result normalised.
inline Quat slerp(const Quat& a, const Quat& b, double f) {
    const double d = qdot(a, b);
    double wa = 1.0 - f;
    double wb = f;
    if (!(std::fabs(d) >= 0.9999999999999998)) {
        const double phi = std::acos(std::fabs(d));
        const double s = std::sin(phi);
        wa = std::sin((1.0 - f) * phi) / s;
        wb = std::sin(f * phi) / s;
    }
    if (d < 0.0) wb = -wb;
    return qnormalized({wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2],
                        wa * a[3] + wb * b[3]});
}

}  // namespace qvx::velunt
