#pragma once

// A drawn right hand seen from the back, in the gestures of the guided
// calibration. Plain shapes only: the pictures show which gesture a step
// wants, not a likeness.

#include <QImage>
#include <QList>
#include <QString>

#include <array>

namespace guidemedia {

struct HandPose {
    // Index, middle, ring, little: 0 straight .. 1 a full fist.
    std::array<double, 4> curl{0.0, 0.0, 0.0, 0.0};
    // 0 the thumb spread out .. 1 folded across the palm.
    double thumbFlex = 0.0;
    // The finger (0 index .. 3 little) whose tip the thumb touches; -1 none.
    int pinchFinger = -1;
    // A table surface under the hand.
    bool onTable = false;
};

constexpr int kPictureSidePx = 480;

QImage drawHand(const HandPose& pose, int sidePx = kPictureSidePx);

// The eight guide files by name, each a still or the frames of an animation.
struct GuideMedium {
    QString fileName;
    QList<QImage> frames;  // one for a still
};
QList<GuideMedium> guideMedia();

// Writes every guide file into the folder (created when missing); false with
// the failing file's name in `error` when one cannot be written.
bool writeGuideMedia(const QString& folder, QString* error);

}  // namespace guidemedia
