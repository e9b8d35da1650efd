/*
 * Smooths positions and rotations with a low-pass filter whose cutoff rises with speed, so slow
 * jitter is damped while fast motion lags less. An axis keeps its last value and derivative
 * between steps. Vectors and quaternions run one axis filter per component, and the quaternion is
 * normalised again afterwards.
 */
#include <zeq/one_euro_filter.h>

#include <cmath>
#include <numbers>

namespace zeq {

namespace {

float alpha(float cutoffHz, float dt) {
    // Time constant 1/(2*pi*fc); the fallback is its value at 1e-6 Hz, which avoids dividing by
    // zero.
    const float tau = cutoffHz > 1e-6f ? 1.0f / (2.0f * std::numbers::pi_v<float> * cutoffHz) : 159154.94f;
    return 1.0f / (1.0f + tau / dt);
}

}  // namespace

OneEuroParams oneEuroParams(const QString& name) {
    if (name == QLatin1String("medium")) return {10.0f, 0.08f, 12.0f};
    if (name == QLatin1String("strong")) return {5.0f, 0.04f, 12.0f};
    if (name == QLatin1String("very_strong")) return {2.5f, 0.02f, 12.0f};
    // Any other name, the empty one included, gets this lightest smoothing.
    return {18.0f, 0.16f, 12.0f};
}

float OneEuroAxis::step(float x, float dt, const OneEuroParams& p) {
    if (!initialized) {
        initialized = true;
        value = x;
        derivative = 0.0f;
        return x;
    }
    // A zero or negative interval would break the division below.
    if (dt <= 1e-6f) dt = 1e-6f;
    const float rate = (x - value) / dt;
    const float ad = alpha(p.derivativeCutoffHz, dt);
    derivative = (1.0f - ad) * derivative + ad * rate;
    const float a = alpha(p.minCutoffHz + p.beta * std::fabs(derivative), dt);
    value = (1.0f - a) * value + a * x;
    return value;
}

QVector3D OneEuroVec3::step(const QVector3D& v, float dt, const OneEuroParams& p) {
    return {x.step(v.x(), dt, p), y.step(v.y(), dt, p), z.step(v.z(), dt, p)};
}

void OneEuroQuat::restart(const QQuaternion& q) {
    initialized = true;
    w = {true, q.scalar(), 0.0f};
    x = {true, q.x(), 0.0f};
    y = {true, q.y(), 0.0f};
    z = {true, q.z(), 0.0f};
    output = q;
}

QQuaternion OneEuroQuat::step(const QQuaternion& q, float dt, const OneEuroParams& p) {
    if (!initialized) {
        restart(q);
        return q;
    }
    // q and -q are the same rotation; taking the sign nearer the last output keeps the components
    // from blending through zero.
    const QQuaternion aligned = QQuaternion::dotProduct(q, output) < 0.0f ? -q : q;
    const float rw = w.step(aligned.scalar(), dt, p);
    const float rx = x.step(aligned.x(), dt, p);
    const float ry = y.step(aligned.y(), dt, p);
    const float rz = z.step(aligned.z(), dt, p);
    const double norm = std::sqrt(double(rw) * rw + double(rx) * rx + double(ry) * ry + double(rz) * rz);
    // The axis filters keep their unnormalised values; just the output is scaled to unit length.
    output = norm > 1e-12 ? QQuaternion(float(rw / norm), float(rx / norm), float(ry / norm), float(rz / norm))
                          : QQuaternion();
    return output;
}

}  // namespace zeq
