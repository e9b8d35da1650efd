/*
 * Turns a hand snapshot into the OutputFrame that packets are built from. buildOutputFrame
 * converts units, normalizes quaternions (w first) and, on request, adds joint poses relative to
 * joint 0 in the chosen axes. buildForearmRecords then re-expresses those joint poses in the
 * forearm frame, so it must run second and with the same exportCoordFrame. The functions keep no
 * state between calls.
 */
#include <zeq/output_frame.h>

#include <cmath>
#include <cstring>

namespace zeq {
namespace {

constexpr float kSlerpLinearAbove = 0.9995f;

using Mat3 = float[3][3];

// Both export axes are signed permutations: row i of P picks component
// kAxis[i] with sign sign(hand, i).
constexpr int kAxis[3] = {0, 2, 1};

// Hand 0 maps (x, y, z) to (-x, z, y), any other hand to (x, -z, y); so (1, 2, 3) becomes (-1, 3,
// 2) or (1, -3, 2). One minus sign together with the swapped axes gives determinant +1, so both
// are proper rotations.
float axisSign(int hand, int row) {
    if (hand == 0) return row == 0 ? -1.0f : 1.0f;
    return row == 1 ? -1.0f : 1.0f;
}

// The formulas hold for a unit quaternion, w first.
void rotationOf(const float q[4], Mat3 r) {
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    r[0][0] = 1 - 2 * (y * y + z * z);
    r[0][1] = 2 * (x * y - w * z);
    r[0][2] = 2 * (x * z + w * y);
    r[1][0] = 2 * (x * y + w * z);
    r[1][1] = 1 - 2 * (x * x + z * z);
    r[1][2] = 2 * (y * z - w * x);
    r[2][0] = 2 * (x * z - w * y);
    r[2][1] = 2 * (y * z + w * x);
    r[2][2] = 1 - 2 * (x * x + y * y);
}

// Strict comparisons throughout; the result may be the negated quaternion.
std::array<float, 4> quatOfRotation(const Mat3 m) {
    // The trace is 4w² - 1, so a positive one means w is large enough to divide by; otherwise the
    // largest diagonal entry picks the component. Identity gives t = 3, k = 4 and w = 1; a
    // half-turn about x gives t = -1 and takes the next branch, with k = 4 and x = 1.
    const float t = m[0][0] + m[1][1] + m[2][2];
    if (t > 0) {
        const float k = 2 * std::sqrt(t + 1);
        return {k / 4, (m[2][1] - m[1][2]) / k, (m[0][2] - m[2][0]) / k, (m[1][0] - m[0][1]) / k};
    }
    if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const float k = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
        return {(m[2][1] - m[1][2]) / k, k / 4, (m[0][1] + m[1][0]) / k, (m[0][2] + m[2][0]) / k};
    }
    if (m[1][1] > m[2][2]) {
        const float k = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
        return {(m[0][2] - m[2][0]) / k, (m[0][1] + m[1][0]) / k, k / 4, (m[1][2] + m[2][1]) / k};
    }
    const float k = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
    return {(m[1][0] - m[0][1]) / k, (m[0][2] + m[2][0]) / k, (m[1][2] + m[2][1]) / k, k / 4};
}

// The order matters: a times b applies b first, then a.
std::array<float, 4> hamilton(const float a[4], const float b[4]) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
            a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
            a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// Vector part of q ⊗ (0, v) ⊗ q*.
void rotateVector(const float q[4], const float v[3], float out[3]) {
    const float pure[4] = {0, v[0], v[1], v[2]};
    // The conjugate stands in for the inverse, which is true only for a unit q.
    const float conj[4] = {q[0], -q[1], -q[2], -q[3]};
    const std::array<float, 4> qv = hamilton(q, pure);
    const std::array<float, 4> r = hamilton(qv.data(), conj);
    out[0] = r[1];
    out[1] = r[2];
    out[2] = r[3];
}

void copyQuat(const std::array<float, 4>& q, float out[4]) { std::memcpy(out, q.data(), sizeof(float) * 4); }

// Only the value 1 changes the axes; any other keeps those of the snapshot. The quaternion is
// normalized either way.
void convertPose(int hand, int exportCoordFrame, const float pos[3], const float quat[4], OutputPose& out) {
    if (exportCoordFrame == 1) {
        exportPosition(hand, pos, out.pos);
        copyQuat(normalizedQuat(exportQuat(hand, quat).data()), out.quat);
    } else {
        std::memcpy(out.pos, pos, sizeof out.pos);
        copyQuat(normalizedQuat(quat), out.quat);
    }
}

}  // namespace

std::array<float, 4> normalizedQuat(const float q[4]) {
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // The negated test also catches NaN; an infinite component gives an
    // infinite norm and no usable direction either.
    if (!(n > kDegenerateQuatNorm) || !std::isfinite(n)) return {1, 0, 0, 0};
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

std::array<float, 4> slerpQuat(const float a[4], const float b[4], float t) {
    const std::array<float, 4> qa = normalizedQuat(a);
    std::array<float, 4> qb = normalizedQuat(b);
    float d = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    // q and -q are the same rotation, so flipping one makes the blend take the shorter arc.
    if (d < 0) {
        for (float& c : qb) c = -c;
        d = -d;
    }
    std::array<float, 4> r;
    // Nearly equal quaternions make the sine below approach zero, so they are blended linearly and
    // the final normalization restores the length.
    if (d > kSlerpLinearAbove) {
        for (int i = 0; i < 4; ++i) r[i] = qa[i] + (qb[i] - qa[i]) * t;
    } else {
        const float theta = std::acos(std::min(d, 1.0f));
        const float s = std::sin(theta);
        // Halfway from identity to 90° about z, theta is 0.785 and both weights are 0.541, giving
        // (0.924, 0, 0, 0.383), which is 45° about z.
        const float wa = std::sin((1 - t) * theta) / s;
        const float wb = std::sin(t * theta) / s;
        for (int i = 0; i < 4; ++i) r[i] = qa[i] * wa + qb[i] * wb;
    }
    return normalizedQuat(r.data());
}

void exportPosition(int hand, const float in[3], float out[3]) {
    // The result is gathered here first so that in and out may be the same array, as
    // buildForearmRecords relies on.
    float moved[3];
    for (int i = 0; i < 3; ++i) {
        // Negation, not multiplication by -1: a zero x of the left hand must
        // leave as -0.0 either way, and this keeps it obvious.
        moved[i] = axisSign(hand, i) < 0 ? -in[kAxis[i]] : in[kAxis[i]];
    }
    std::memcpy(out, moved, sizeof moved);
}

std::array<float, 4> exportQuat(int hand, const float q[4]) {
    Mat3 r;
    rotationOf(q, r);
    Mat3 m;
    for (int i = 0; i < 3; ++i) {
        // This is P R Pᵀ, the same rotation seen in the export axes. For hand 0 a turn about z
        // becomes an equal turn about y.
        for (int j = 0; j < 3; ++j) m[i][j] = axisSign(hand, i) * axisSign(hand, j) * r[kAxis[i]][kAxis[j]];
    }
    return quatOfRotation(m);
}

OutputFrame buildOutputFrame(const HandFrameSnapshot& snap, int exportCoordFrame, OutputJoints joints) {
    OutputFrame f;
    // Zeroing leaves the valid flags at 0, so parts not filled in below read as absent.
    std::memset(static_cast<void*>(&f), 0, sizeof f);
    f.hand = snap.hand;
    f.frameCounter = static_cast<std::uint32_t>(snap.frameCounter);
    f.timestamp = static_cast<std::uint64_t>(snap.timestampNs);
    for (int j = 0; j < kTipSlotCount; ++j) {
        // Tips are scaled but keep the snapshot's axes; exportCoordFrame affects only the joint
        // poses below.
        for (int k = 0; k < 3; ++k) f.tipPosMm[j][k] = snap.tipPos[j][k] * kMmPerM;
        copyQuat(normalizedQuat(snap.tipQuat[j]), f.tipQuat[j]);
        f.tipValid[j] = snap.tipValid[j];
    }
    f.ikStatus = snap.ikStatus;
    if (snap.txImuValid) {
        f.sourceImuValid = 1;
        for (int k = 0; k < 3; ++k) {
            f.sourceAccel[k] = snap.txAccG[k] * kStandardGravityMps2;
            f.sourceGyro[k] = snap.txGyroDps[k] * kRadPerDeg;
        }
    }
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (!snap.tipImuValid[j]) continue;
        f.coilImuValid[j] = 1;
        for (int k = 0; k < 3; ++k) {
            f.coilAccel[j][k] = snap.tipAccG[j][k] * kStandardGravityMps2;
            f.coilGyro[j][k] = snap.tipGyroDps[j][k] * kRadPerDeg;
        }
    }
    // Returns before ikValid is set, so a frame built without joints is marked as having none even
    // if the snapshot does.
    if (joints == OutputJoints::Skip) return f;
    f.ikValid = snap.ikValid;
    if (!snap.ikValid) return f;
    for (int k = 0; k < kKeypointCount; ++k) {
        float rel[3];
        // Joint 0 lands at the origin. Only positions are made relative; orientations are not
        // turned into joint 0's frame.
        for (int c = 0; c < 3; ++c) rel[c] = snap.jointPos[k][c] - snap.jointPos[0][c];
        convertPose(snap.hand, exportCoordFrame, rel, snap.jointQuat[k], f.wristRel[k]);
    }
    return f;
}

void buildForearmRecords(const HandFrameSnapshot& snap, int exportCoordFrame, OutputFrame& frame) {
    // Cleared first, so that an early return leaves the records marked as absent.
    frame.forearmRelValid = 0;
    if (!snap.ikValid || !snap.forearmJointFrameValid || !frame.ikValid) return;
    // Relative to joint 0, like the wrist-relative records it is subtracted from.
    float pf[3];
    for (int c = 0; c < 3; ++c) pf[c] = snap.forearmJointFramePos[c] - snap.jointPos[0][c];
    std::array<float, 4> qf = normalizedQuat(snap.forearmJointFrameQuat);
    // The forearm frame must be in the same axes as wristRel before the two are combined.
    if (exportCoordFrame == 1) {
        qf = normalizedQuat(exportQuat(snap.hand, qf.data()).data());
        exportPosition(snap.hand, pf, pf);
    }
    const float conj[4] = {qf[0], -qf[1], -qf[2], -qf[3]};
    const std::array<float, 4> qi = normalizedQuat(conj);

    OutputPose& origin = frame.forearmRel[0];
    // Record 0 is the forearm frame itself, hence the identity pose; joint k is stored at k + 1.
    origin = OutputPose{{0, 0, 0}, {1, 0, 0, 0}};
    for (int k = 0; k < kKeypointCount; ++k) {
        const OutputPose& joint = frame.wristRel[k];
        OutputPose& out = frame.forearmRel[k + 1];
        const float d[3] = {joint.pos[0] - pf[0], joint.pos[1] - pf[1], joint.pos[2] - pf[2]};
        // Undoes the forearm's turn: if it is rotated 90° about z, an offset of (0, 1, 0) becomes
        // (1, 0, 0).
        rotateVector(qi.data(), d, out.pos);
        copyQuat(normalizedQuat(hamilton(qi.data(), joint.quat).data()), out.quat);
    }
    frame.forearmRelValid = 1;
}

}  // namespace zeq
