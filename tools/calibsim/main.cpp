// zelora_calibsim <folder> [left|right]: writes one synthetic capture per
// guided gesture of the default hand truth into <folder>/<gesture>.npz.

#include <calibsim/calibsim.h>

#include <QDir>

#include <cstdio>
#include <string>

// Returns 2 for bad arguments, 1 as soon as one capture cannot be written, and 0 when all are
// done. A failure ends the loop, so captures written before it stay in the folder and later
// gestures are not attempted.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [left|right]\n", argv[0]);
        return 2;
    }
    calibsim::HandTruth truth;
    if (argc == 3) truth.hand = argv[2];
    if (truth.hand != "left" && truth.hand != "right") {
        std::fprintf(stderr, "hand must be left or right\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const calibsim::Gesture gestures[] = {
        calibsim::Gesture::OpenStatic,  calibsim::Gesture::FistStatic,  calibsim::Gesture::RepeatedFist,
        calibsim::Gesture::ThumbMotion, calibsim::Gesture::PinchIndex,  calibsim::Gesture::PinchMiddle,
        calibsim::Gesture::PinchRing,   calibsim::Gesture::PinchLittle,
    };
    for (const calibsim::Gesture g : gestures) {
        calibsim::GestureOptions options;
        // The two moving gestures run at the default 1 Hz, so 5 s gives them five cycles, or 600
        // frames at 120 Hz; the others keep the default 2 s, 240 frames.
        if (g == calibsim::Gesture::RepeatedFist || g == calibsim::Gesture::ThumbMotion) options.duration_s = 5.0;
        const QString path = folder.filePath(QString::fromStdString(calibsim::gestureName(g)) + ".npz");
        QString error;
        if (!calibsim::writeCapture(path, truth, g, options, &error)) {
            std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
            return 1;
        }
        std::printf("%s\n", path.toLocal8Bit().constData());
    }
    return 0;
}
