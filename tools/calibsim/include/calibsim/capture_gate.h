#pragma once

// A guided calibration times each step's capture by the wall clock and then
// wants a minimum of frames from it. A simulated glove on a loaded machine,
// or a sanitizer build decoding its stream, can deliver fewer in that time
// than a real glove on a real machine would. The gate holds the thread that
// runs the calibration controller at the last second of each capture until
// the hand has delivered the step's minimum of frames since the capture
// began, exactly as a busy machine that turns its event loop late would; so
// a test's captures come up short only when the hand stops delivering.
// Test code, not product.

#include <QString>

#include <cstddef>
#include <functional>

namespace calibsim {

class CaptureFrameGate {
public:
    // `framesSoFar` counts the frames the hand has delivered, read from the
    // controller's thread while the hand's thread adds to it. A hold that
    // lasts `holdLimitMs` gives up and lets the capture end short.
    explicit CaptureFrameGate(std::function<long()> framesSoFar, int holdLimitMs = 120000);

    // Feed every capture status line of the controller to this, on the
    // controller's thread, directly from the signal.
    void onRecordStatus(const QString& line);

    // Captures that had to be held so far, and those whose hold gave up.
    int held() const { return held_; }
    int gaveUp() const { return gaveUp_; }

private:
    std::function<long()> framesSoFar_;
    int holdLimitMs_;
    long startFrames_ = 0;
    int held_ = 0;
    int gaveUp_ = 0;
};

}  // namespace calibsim
