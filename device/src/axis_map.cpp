/*
 * Reads two row-major 3x3 rotations from a JSON axis map and applies them to poses. The parser
 * picks one group of keys, reads both matrices from it, and hands back a default-constructed map
 * if either cannot be read. A position is rotated by the source matrix alone. An orientation
 * becomes a matrix, is multiplied by the source matrix on the left and the coil matrix on the
 * right, and is turned back into a unit quaternion, ordered w, x, y, z throughout.
 */
#include <zeq/axis_map.h>

#include "axis_map_math.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace zeq {
namespace {

constexpr double kTinyNorm = 1e-12;

// out must not be the same array as a or b, because elements are written while the inputs are
// still being read.
void multiply3(const double a[9], const double b[9], double out[9]) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
        }
    }
}

// Dividing by the norm first makes the scale of q irrelevant: (2, 0, 0, 0) gives the same matrix
// as (1, 0, 0, 0). A quaternion of nearly zero length has no direction to recover, so it counts as
// no rotation.
void rotationOfQuat(const double q[4], double m[9]) {
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (norm < kTinyNorm) {
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < 9; ++i) m[i] = identity[i];
        return;
    }
    const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
    m[0] = 1 - 2 * (y * y + z * z);
    m[1] = 2 * (x * y - w * z);
    m[2] = 2 * (x * z + w * y);
    m[3] = 2 * (x * y + w * z);
    m[4] = 1 - 2 * (x * x + z * z);
    m[5] = 2 * (y * z - w * x);
    m[6] = 2 * (x * z - w * y);
    m[7] = 2 * (y * z + w * x);
    m[8] = 1 - 2 * (x * x + y * y);
}

}  // namespace

// Each branch takes its square root for a component that is well away from zero, then divides by
// s, which is four times that component. For a half turn about z, diag(-1, -1, 1), the trace is -1
// and the last branch runs: s = 2 * sqrt(4) = 4, giving (0, 0, 0, 1). Dividing by w there would
// divide by zero.
void quatOfRotation(const double m[9], double q[4]) {
    const double m00 = m[0], m01 = m[1], m02 = m[2];
    const double m10 = m[3], m11 = m[4], m12 = m[5];
    const double m20 = m[6], m21 = m[7], m22 = m[8];
    const double trace = m00 + m11 + m22;
    if (trace > 0) {
        const double s = 2 * std::sqrt(trace + 1);
        q[0] = s / 4, q[1] = (m21 - m12) / s, q[2] = (m02 - m20) / s, q[3] = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        const double s = 2 * std::sqrt(1 + m00 - m11 - m22);
        q[0] = (m21 - m12) / s, q[1] = s / 4, q[2] = (m01 + m10) / s, q[3] = (m02 + m20) / s;
    } else if (m11 > m22) {
        const double s = 2 * std::sqrt(1 + m11 - m00 - m22);
        q[0] = (m02 - m20) / s, q[1] = (m01 + m10) / s, q[2] = s / 4, q[3] = (m12 + m21) / s;
    } else {
        const double s = 2 * std::sqrt(1 + m22 - m00 - m11);
        q[0] = (m10 - m01) / s, q[1] = (m02 + m20) / s, q[2] = (m12 + m21) / s, q[3] = s / 4;
    }
}

// Four rows are accepted so that a homogeneous 4x4 transform can be given; its last row and its
// translation column are ignored. An element that is not a number reads as 0. On false, out may
// already be partly overwritten.
bool readAxisMatrix(const QJsonValue& value, double out[9]) {
    if (!value.isArray()) return false;
    const QJsonArray rows = value.toArray();
    if (rows.size() != 3 && rows.size() != 4) return false;
    for (int r = 0; r < 3; ++r) {
        if (!rows.at(r).isArray()) return false;
        const QJsonArray row = rows.at(r).toArray();
        if (row.size() < 3) return false;
        for (int c = 0; c < 3; ++c) out[3 * r + c] = row.at(c).toDouble(0.0);
    }
    return true;
}

AxisMap AxisMap::fromJson(const QByteArray& json, QString* error) {
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error) *error = QStringLiteral("invalid axis map JSON: ") + parseError.errorString();
        return {};
    }
    const QJsonObject obj = doc.object();
    // Each key group replaces both matrices together; a key present with a
    // null value still counts as present.
    QJsonValue source;
    QJsonValue coil;
    if (obj.contains(QLatin1String("R_source_hw_to_urdf")) &&
        obj.contains(QLatin1String("R_coil_body_hw_to_urdf"))) {
        source = obj.value(QLatin1String("R_source_hw_to_urdf"));
        coil = obj.value(QLatin1String("R_coil_body_hw_to_urdf"));
    } else if (obj.contains(QLatin1String("T_source_hw_to_urdf")) &&
               obj.contains(QLatin1String("T_coil_body_hw_to_urdf"))) {
        source = obj.value(QLatin1String("T_source_hw_to_urdf"));
        coil = obj.value(QLatin1String("T_coil_body_hw_to_urdf"));
    } else {
        // In this last group only "rotation" is required: an undefined value is no array, so
        // readAxisMatrix refuses it. A missing second matrix means identity.
        source = obj.contains(QLatin1String("rotation")) ? obj.value(QLatin1String("rotation"))
                                                         : QJsonValue(QJsonValue::Undefined);
        if (obj.contains(QLatin1String("rotation_post"))) {
            coil = obj.value(QLatin1String("rotation_post"));
        } else if (obj.contains(QLatin1String("coil_rotation"))) {
            coil = obj.value(QLatin1String("coil_rotation"));
        } else {
            coil = QJsonArray{QJsonArray{1, 0, 0}, QJsonArray{0, 1, 0}, QJsonArray{0, 0, 1}};
        }
    }
    AxisMap map;
    if (!readAxisMatrix(source, map.sourceRotation) || !readAxisMatrix(coil, map.coilBodyRotation)) {
        if (error) *error = QStringLiteral("axis map missing rotation matrices");
        return {};
    }
    // Reached only once both matrices were read, so a map returned after an error keeps its
    // initial flag.
    map.isDefault = false;
    return map;
}

void AxisMap::rotateBySource(const double v[3], double out[3]) const {
    const double* m = sourceRotation;
    // Copying v first lets out be the same array as v.
    const double x = v[0], y = v[1], z = v[2];
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * x + m[3 * r + 1] * y + m[3 * r + 2] * z;
}

// With a source matrix of a quarter turn about z, an identity coil matrix and an identity q, the
// point (1, 0, 0) maps to (0, 1, 0) and the orientation to about (0.707, 0, 0, 0.707).
void AxisMap::mapTipPose(const double p[3], const double q[4], double pOut[3], double qOut[4]) const {
    rotateBySource(p, pOut);
    double rq[9];
    rotationOfQuat(q, rq);
    double left[9];
    double m[9];
    multiply3(sourceRotation, rq, left);
    multiply3(left, coilBodyRotation, m);
    double out[4];
    quatOfRotation(m, out);
    // Matrices from the file may be rounded and so not exact rotations, which leaves the
    // quaternion slightly off unit length.
    const double norm = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2] + out[3] * out[3]);
    if (norm > kTinyNorm) {
        for (double& v : out) v /= norm;
    }
    for (int i = 0; i < 4; ++i) qOut[i] = out[i];
}

}  // namespace zeq
