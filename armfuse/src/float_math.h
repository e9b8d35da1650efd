#pragma once

// Single-precision 3-D maths of the glove kinematics: vectors, w-first
// quaternions and row-major 3×3 matrices acting on column vectors. Value
// operations only; special inputs give the documented special results
// rather than errors.

namespace qvx::mocap {

constexpr float kPif = 3.1415927f;

float radToDeg(float x);
float degToRad(float x);
// lo when x < lo, x when x <= hi, otherwise hi (so NaN gives hi).
float clampf(float x, float lo, float hi);
// Fixed-point glove component (times 10000, rounded half away from zero,
// saturated). NaN gives 0.
int encodeUnitComponent(float x);

struct Vec3f {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    float lengthSquared() const { return x * x + y * y + z * z; }
    float length() const;
    // v / length, or (0, 0, 0) when the length is not positive.
    Vec3f normalized() const;
    // false (and the vector zeroed) when the length is not positive.
    bool normalize();
    bool isZero() const;
    // 1 gives y, 2 gives z, any other index x.
    float operator[](int i) const;
    float& operator[](int i);

    Vec3f& operator+=(const Vec3f& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vec3f& operator-=(const Vec3f& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
};

inline Vec3f operator+(Vec3f a, const Vec3f& b) { return a += b; }
inline Vec3f operator-(Vec3f a, const Vec3f& b) { return a -= b; }
inline Vec3f operator-(const Vec3f& a) { return {-a.x, -a.y, -a.z}; }
inline Vec3f operator*(const Vec3f& a, float k) { return {a.x * k, a.y * k, a.z * k}; }
inline Vec3f operator/(const Vec3f& a, float k) { return {a.x / k, a.y / k, a.z / k}; }
inline float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3f cross(const Vec3f& a, const Vec3f& b) {
    return {a.y * b.z - b.y * a.z, a.z * b.x - b.z * a.x, a.x * b.y - b.x * a.y};
}

// Angle between two directions; 1000 when either is (nearly) zero.
float angleBetween(const Vec3f& a, const Vec3f& b);
float angleBetweenDeg(const Vec3f& a, const Vec3f& b);

struct Mat3f {
    float m[9] = {};  // row r, column c at 3r + c

    static Mat3f identity();
    float operator()(int r, int c) const { return m[3 * r + c]; }
    float determinant() const;
    Mat3f transposed() const;
    Vec3f column(int i) const { return {m[i], m[i + 3], m[i + 6]}; }
    void setColumn(int i, const Vec3f& v) { m[i] = v.x; m[i + 3] = v.y; m[i + 6] = v.z; }
};

Vec3f operator*(const Mat3f& a, const Vec3f& v);
Mat3f operator*(const Mat3f& a, const Mat3f& b);
// Scaled adjugate inverse; false (out untouched) for non-finite or singular input.
bool inverse(const Mat3f& m, Mat3f& out);

struct Quatf {
    float w = 1.0f, x = 0.0f, y = 0.0f, z = 0.0f;

    static Quatf identity() { return {}; }
    // q / norm, or the identity when the norm is not positive.
    Quatf normalized() const;
    void normalize() { *this = normalized(); }
    Quatf conjugate() const { return {w, -x, -y, -z}; }
};

// Hamilton product a ⊗ b.
Quatf operator*(const Quatf& a, const Quatf& b);

// Rotation matrix of the normalised quaternion (identity for a zero one).
Mat3f toMatrix(const Quatf& q);
// The same formula on the components as they are.
Mat3f toMatrixRaw(const Quatf& q);
// Result normalised with w >= 0.
Quatf fromMatrix(const Mat3f& m);
// q = qz(yaw) ⊗ qy(pitch) ⊗ qx(roll), radians.
Quatf fromEulerZYX(float roll, float pitch, float yaw);
Vec3f toEulerZYX(const Quatf& q);  // (roll, pitch, yaw)
Vec3f toEulerZYXDeg(const Quatf& q);
// q = qx(a.x) ⊗ qz(a.z) ⊗ qy(a.y), radians.
Quatf fromEulerXZY(const Vec3f& a);
Vec3f toEulerXZY(const Quatf& q);
// Axis times angle (radians) and back.
Vec3f toRotationVector(const Quatf& q);
Quatf fromRotationVector(const Vec3f& v);

}  // namespace qvx::mocap
