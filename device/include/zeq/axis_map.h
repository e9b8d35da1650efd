#pragma once

// The two fixed rotations between the glove's axes and the hand model's:
// the source rotation takes transmitter-frame vectors into model axes, the
// coil-body rotation takes a coil's body axes into the model's coil frame
// (applied on the right). Plain value type; pure functions; any thread.

#include <QByteArray>
#include <QString>

class QJsonValue;

namespace zeq {

struct AxisMap {
    double sourceRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};    // row-major
    double coilBodyRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
    bool isDefault = true;  // the identity fallback is in use

    // The matrices of an axis-map JSON object; the identity on any failure,
    // with the reason in *error (when error is not null).
    static AxisMap fromJson(const QByteArray& json, QString* error);

    // sourceRotation * v.
    void rotateBySource(const double v[3], double out[3]) const;

    // A glove tip pose (metres; quaternion w, x, y, z) in model axes:
    // position Rs * p, orientation Rs * R(q) * Rc. A quaternion of norm below
    // 1e-12 counts as the identity.
    void mapTipPose(const double p[3], const double q[4], double pOut[3], double qOut[4]) const;
};

// A 3x3 matrix, or the upper-left 3x3 of a 4x4 one, row by row; elements
// that are not numbers read as 0. False unless the value is an array of 3 or
// 4 rows whose first three rows have at least 3 elements.
bool readAxisMatrix(const QJsonValue& value, double out[9]);

}  // namespace zeq
