/*
 * Single-precision vector, matrix, quaternion and Euler angle arithmetic. Matrices are stored row
 * by row, element (i, j) at 3 * i + j, and multiply column vectors; quaternions are listed w, x,
 * y, z, unlike the x, y, z, w of the body fusion. Angles are radians unless a name says degrees.
 * Normalising tests for a length above 0 before dividing, so a zero vector stays zero and a zero
 * quaternion becomes the identity.
 */
#include "float_math.h"

#include <algorithm>
#include <cmath>

namespace qvx::mocap {

float radToDeg(float x) { return x * 180.0f / kPif; }
float degToRad(float x) { return x * kPif / 180.0f; }

float clampf(float x, float lo, float hi) {
    if (x < lo) return lo;
    // A NaN fails both comparisons and comes out as hi.
    return x <= hi ? x : hi;
}

int encodeUnitComponent(float x) {
    // A NaN has no fixed-point value; converting it to int would be undefined.
    if (std::isnan(x)) return 0;
    float v = x < -1.0f ? -10000.0f : std::min(x, 1.0f) * 10000.0f;
    // The int conversion truncates towards zero, so adding half a unit with the value's sign
    // rounds to nearest: 0.00016 becomes 1.6, then 2.1, then 2, and -0.00016 becomes -2.
    v += v >= 0.0f ? 0.5f : -0.5f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int>(v);
}

float Vec3f::length() const { return std::sqrt(lengthSquared()); }

Vec3f Vec3f::normalized() const {
    const float n = length();
    return n > 0.0f ? *this / n : Vec3f{};
}

bool Vec3f::normalize() {
    const float n = length();
    if (!(n > 0.0f)) {
        *this = Vec3f{};
        return false;
    }
    *this = *this / n;
    return true;
}

bool Vec3f::isZero() const {
    return std::fabs(x) < 1e-6f && std::fabs(y) < 1e-6f && std::fabs(z) < 1e-6f;
}

// An index other than 1 or 2 selects x; there is no range check.
float Vec3f::operator[](int i) const { return i == 1 ? y : i == 2 ? z : x; }
float& Vec3f::operator[](int i) { return i == 1 ? y : i == 2 ? z : x; }

float angleBetween(const Vec3f& a, const Vec3f& b) {
    // 1000 marks an undefined direction. It cannot be mistaken for a real angle, which is at most
    // π.
    if (a.length() * b.length() < 1e-6f) return 1000.0f;
    return std::acos(clampf(dot(a.normalized(), b.normalized()), -1.0f, 1.0f));
}

float angleBetweenDeg(const Vec3f& a, const Vec3f& b) {
    const float r = angleBetween(a, b);
    // The marker passes through unconverted, so callers can test for 1000 in degrees too, where
    // real angles end at 180.
    return r == 1000.0f ? r : radToDeg(r);
}

Mat3f Mat3f::identity() {
    Mat3f r;
    r.m[0] = r.m[4] = r.m[8] = 1.0f;
    return r;
}

float Mat3f::determinant() const {
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[6] * m[4]);
}

Mat3f Mat3f::transposed() const {
    Mat3f r = *this;
    std::swap(r.m[1], r.m[3]);
    std::swap(r.m[2], r.m[6]);
    std::swap(r.m[5], r.m[7]);
    return r;
}

Vec3f operator*(const Mat3f& a, const Vec3f& v) {
    return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
            a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}

Mat3f operator*(const Mat3f& a, const Mat3f& b) {
    Mat3f r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[3 * i + j] = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
    return r;
}

// Inverts by cofactors in double precision. `out` is written only on success, and last, so it may
// be the same object as `in`.
bool inverse(const Mat3f& in, Mat3f& out) {
    double s = 0.0;
    for (float v : in.m) {
        if (!std::isfinite(v)) return false;
        s = std::max(s, static_cast<double>(std::fabs(v)));
    }
    if (!(s > 0.0)) return false;
    // Scaling by the largest element keeps the determinant test independent of units.
    double a[9];
    for (int i = 0; i < 9; ++i) a[i] = in.m[i] / s;
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double d = a[0] * c00 + a[1] * c01 + a[2] * c02;
    // For 0.001 times the identity the unscaled determinant would be 1e-9 and fail this test;
    // divided by s = 0.001 it is 1 and passes.
    if (std::fabs(d) <= 1e-8) return false;
    const double adj[9] = {c00, a[2] * a[7] - a[1] * a[8], a[1] * a[5] - a[2] * a[4],
                           c01, a[0] * a[8] - a[2] * a[6], a[2] * a[3] - a[0] * a[5],
                           c02, a[1] * a[6] - a[0] * a[7], a[0] * a[4] - a[1] * a[3]};
    Mat3f r;
    for (int i = 0; i < 9; ++i) {
        // Dividing by d inverts the scaled matrix; the further division by s undoes the scaling,
        // since the inverse of A / s is s times the inverse of A.
        r.m[i] = static_cast<float>(adj[i] / d / s);
        // An invertible matrix can still have an inverse beyond float range: elements near 1e-39
        // would need about 1e39.
        if (!std::isfinite(r.m[i])) return false;
    }
    out = r;
    return true;
}

Quatf Quatf::normalized() const {
    const float n = std::sqrt(w * w + x * x + y * y + z * z);
    if (!(n > 0.0f)) return identity();
    return {w / n, x / n, y / n, z / n};
}

Quatf operator*(const Quatf& a, const Quatf& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Skips normalising, so a quaternion of norm 2 gives the rotation matrix times 4, the squared
// norm. toMatrix() normalises first.
Mat3f toMatrixRaw(const Quatf& q) {
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    Mat3f r;
    r.m[0] = w * w + x * x - y * y - z * z;
    r.m[1] = 2.0f * (x * y - w * z);
    r.m[2] = 2.0f * (x * z + w * y);
    r.m[3] = 2.0f * (x * y + w * z);
    r.m[4] = w * w - x * x + y * y - z * z;
    r.m[5] = 2.0f * (y * z - w * x);
    r.m[6] = 2.0f * (x * z - w * y);
    r.m[7] = 2.0f * (y * z + w * x);
    r.m[8] = w * w - x * x - y * y + z * z;
    return r;
}

Mat3f toMatrix(const Quatf& q) { return toMatrixRaw(q.normalized()); }

Quatf fromMatrix(const Mat3f& mat) {
    const float* m = mat.m;
    const float t = m[0] + m[4] + m[8];
    Quatf q;
    // Each branch divides by s, four times the magnitude of one quaternion component, chosen so
    // that for a rotation matrix s is at least 2. A half turn about X has diagonal 1, -1, -1 and
    // trace -1; the second branch gets s = 4 and the quaternion 0, 1, 0, 0, where the first would
    // divide by zero.
    if (t > 0.0f) {
        const float s = 2.0f * std::sqrt(t + 1.0f);
        q = {s / 4.0f, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const float s = 2.0f * std::sqrt(1.0f + m[0] - m[4] - m[8]);
        q = {(m[7] - m[5]) / s, s / 4.0f, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
    } else if (m[4] > m[8]) {
        const float s = 2.0f * std::sqrt(1.0f + m[4] - m[0] - m[8]);
        q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, s / 4.0f, (m[5] + m[7]) / s};
    } else {
        const float s = 2.0f * std::sqrt(1.0f + m[8] - m[0] - m[4]);
        q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, s / 4.0f};
    }
    q = q.normalized();
    // q and -q are the same rotation; keeping w at 0 or above picks one of them.
    if (q.w < 0.0f) q = {-q.w, -q.x, -q.y, -q.z};
    return q;
}

// The product of yaw about Z, pitch about Y and roll about X, in that order, so about fixed axes
// roll acts first.
Quatf fromEulerZYX(float roll, float pitch, float yaw) {
    const float cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const float cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const float cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    return Quatf{cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                 cr * cp * sy - sr * sp * cy}
        .normalized();
}

Vec3f toEulerZYX(const Quatf& q) {
    const Mat3f m = toMatrix(q);
    const float m20 = m(2, 0);
    // Element (2, 0) is minus the sine of pitch. Rounding can push it just past ±1, where asin
    // would return NaN.
    const float s = m20 > 1.0f ? -1.0f : m20 < -1.0f ? 1.0f : -m20;
    return {std::atan2(m(2, 1), m(2, 2)), std::asin(s), std::atan2(m(1, 0), m(0, 0))};
}

Vec3f toEulerZYXDeg(const Quatf& q) {
    const Vec3f r = toEulerZYX(q);
    return {radToDeg(r.x), radToDeg(r.y), radToDeg(r.z)};
}

// The product of the X, Z and Y rotations in that order, so about fixed axes Y acts first;
// toEulerXZY() takes it apart again.
Quatf fromEulerXZY(const Vec3f& a) {
    const float cx = std::cos(a.x / 2), sx = std::sin(a.x / 2);
    const float cy = std::cos(a.y / 2), sy = std::sin(a.y / 2);
    const float cz = std::cos(a.z / 2), sz = std::sin(a.z / 2);
    return Quatf{cx * cy * cz + sx * sy * sz, sx * cy * cz - cx * sy * sz, cx * sy * cz - sx * cy * sz,
                 cx * cy * sz + sx * sy * cz}
        .normalized();
}

Vec3f toEulerXZY(const Quatf& in) {
    const Quatf q = in.normalized();
    const float s = clampf(2.0f * (q.w * q.z - q.x * q.y), -1.0f, 1.0f);
    Vec3f a;
    a.z = std::asin(s);
    // The float next below 1 still gives a cosine near 3.5e-4, so the other branch is taken only
    // when s is ±1.
    if (std::fabs(std::cos(a.z)) > 1e-6f) {
        a.x = std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z));
        a.y = std::atan2(2.0f * (q.x * q.z + q.w * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
    } else {
        // Gimbal lock: only the sum or difference of x and y is defined; put it all in x.
        a.z = s >= 0.0f ? kPif / 2 : -kPif / 2;
        a.y = 0.0f;
        // With y at 0, matrix element (2, 0) is sin(x) times s; multiplying by s, which is ±1,
        // recovers sin(x).
        a.x = std::atan2(2.0f * (q.x * q.z - q.w * q.y) * s, 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
    }
    return a;
}

Vec3f toRotationVector(const Quatf& in) {
    Quatf q = in.normalized();
    // Makes the result the shorter turn, at most π long: 270° about Z comes out as -90°.
    if (q.w < 0.0f) q = {-q.w, -q.x, -q.y, -q.z};
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Near zero rotation w is close to 1 and the angle is about 2n, so the factor tends to 2 and
    // the division by n is avoided.
    const float k = n < 1e-8f ? 2.0f : 2.0f * std::atan2(n, q.w) / n;
    return {k * q.x, k * q.y, k * q.z};
}

Quatf fromRotationVector(const Vec3f& v) {
    const float t = v.lengthSquared();
    if (t < 1e-12f) return {1.0f, v.x / 2, v.y / 2, v.z / 2};
    // This covers angles below 0.05 rad. At that limit the first dropped cosine term, t³ / 46080,
    // is about 3.4e-13, far below float resolution.
    if (t < 0.0025f) {
        // Series of cos(θ/2) and sin(θ/2)/θ, accurate where θ is tiny.
        const float k = 0.5f - t / 48.0f + t * t / 3840.0f;
        return {1.0f - t / 8.0f + t * t / 384.0f, v.x * k, v.y * k, v.z * k};
    }
    const float theta = std::sqrt(t);
    const float k = std::sin(theta / 2) / theta;
    return {std::cos(theta / 2), v.x * k, v.y * k, v.z * k};
}

}  // namespace qvx::mocap
