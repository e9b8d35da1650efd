#pragma once

// The One Euro smoothing filter: a low-pass whose cut-off rises with the
// signal's speed, so slow motion is smoothed and fast motion lags little.

#include <QQuaternion>
#include <QString>
#include <QVector3D>

namespace zeq {

struct OneEuroParams {
    float minCutoffHz;
    float beta;
    float derivativeCutoffHz;
};

// "medium", "strong", "very_strong"; any other name filters as "weak".
OneEuroParams oneEuroParams(const QString& name);

struct OneEuroAxis {
    bool initialized = false;
    float value = 0.0f;
    float derivative = 0.0f;

    float step(float x, float dt, const OneEuroParams& p);
};

struct OneEuroVec3 {
    OneEuroAxis x, y, z;

    QVector3D step(const QVector3D& v, float dt, const OneEuroParams& p);
};

struct OneEuroQuat {
    bool initialized = false;
    OneEuroAxis w, x, y, z;
    QQuaternion output;

    // Sign-aligned with the last output so that q and -q filter alike.
    QQuaternion step(const QQuaternion& q, float dt, const OneEuroParams& p);
    // Fresh state seeded with q (not normalised), as after a gap.
    void restart(const QQuaternion& q);
};

}  // namespace zeq
