#pragma once

// Synthetic hands for the recording and playback tests: five fingers of
// fixed bone lengths, every joint bent about the palm's z axis by a known
// angle that changes with the frame number, and helpers to read the files
// a session leaves behind.

#include <zeq/hand_frame_snapshot.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include <cmath>

namespace rectest {

inline constexpr float kBoneM[4] = {0.045f, 0.032f, 0.024f, 0.018f};

// Joint angle (radians) of bone b of finger f in frame n.
inline float boneAngle(int n, int f, int b) { return 0.1f * static_cast<float>(b + 1) * std::sin(0.05f * n + f); }

// spinRad turns the thumb's first joint further, past any range.
inline zeq::HandFrameSnapshot syntheticHand(int hand, int n, bool ikValid = true, float spinRad = 0.0f) {
    zeq::HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = n;
    s.timestampNs = 1'000'000'000LL + 8'333'333LL * n + hand;
    s.ikValid = ikValid ? 1 : 0;
    // The wrist sits away from the origin: the recorders store joints
    // relative to it.
    const float wrist[3] = {0.1f, -0.2f, 0.3f};
    for (int k = 0; k < 3; ++k) s.jointPos[0][k] = wrist[k];
    s.jointQuat[0][0] = 1.0f;
    for (int f = 0; f < 5; ++f) {
        float x = wrist[0], y = wrist[1] + 0.02f * (f - 2);
        // Each bone points along its parent's x axis, so the bones keep
        // their lengths and their place in the parent's frame (as a
        // skeleton's do) while the joints turn.
        float angle = 0.0f;
        for (int b = 0; b < 4; ++b) {
            x += kBoneM[b] * std::cos(angle);
            y += kBoneM[b] * std::sin(angle);
            angle += boneAngle(n, f, b) + (f == 0 && b == 0 ? spinRad : 0.0f);
            const int k = 1 + f * 4 + b;
            s.jointPos[k][0] = x;
            s.jointPos[k][1] = y;
            s.jointPos[k][2] = wrist[2];
            s.jointQuat[k][0] = std::cos(angle / 2);
            s.jointQuat[k][3] = std::sin(angle / 2);
        }
    }
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        s.tipPos[j][0] = 0.01f * j + 0.001f * n;
        s.tipPos[j][1] = -0.02f * j;
        s.tipPos[j][2] = 0.005f;
        s.tipQuat[j][0] = 1.0f;
        s.tipValid[j] = 1;
    }
    return s;
}

inline QStringList readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace rectest
