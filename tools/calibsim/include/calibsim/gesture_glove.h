#pragma once

// The known hand playing the guided calibration gestures live on a simulated
// glove: every frame the runtime decodes reports the coil poses, fingertip
// IMU readings and transmitter tilt that the capture generator would write
// for that moment, so a calibration captured from the live stream solves
// like one written by the generator. The hand starts flat and still (the
// runtime's fingertip calibration completes on it) and moves to each new
// gesture smoothly, as a person would. Test code, not product.

#include <calibsim/calibsim.h>

#include <glovesim/pty_glove.h>
#include <glovesim/reported_stream.h>
#include <glovesim/simulated_hand.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace calibsim {

// Time the hand takes to move from one gesture into the next.
inline constexpr double kGestureBlendS = 0.5;

// The gestures as a person following the guide makes them: the held fist
// and the fist the repeated clenching reaches have the four fingers curled
// deep and closed together (their tips nearer each other than the
// knuckles), the calibration's reference fist, not the generator's plain
// fist with parallel fingers.
GestureOptions guidedGestureOptions(const Simulator& sim);

class GesturePlayer {
public:
    GesturePlayer(const HandTruth& truth, const glovesim::HandParams& params, double rateHz = 120.0);

    // Any thread: from the next frame on the hand moves into the gesture and
    // then plays it from its start. Playing the current gesture again
    // changes nothing.
    void play(Gesture gesture);
    // The same for a guided step's capture name ("open_static", ...,
    // "pinch_thumb_pinky") or a gesture's own name; false, and the hand
    // keeps what it does, for any other key.
    bool play(const std::string& key);
    static bool gestureForKey(const std::string& key, Gesture* gesture);

    // The frame at a glove frame index; frame indices only grow between calls.
    glovesim::ReportedFrame frameAt(std::uint32_t frameIndex);
    // The stream of the player on a glove with these channels; it keeps the
    // player alive.
    static glovesim::StreamSource streamSource(std::shared_ptr<GesturePlayer> player);

    const HandTruth& truth() const { return sim_.truth(); }

private:
    Eigen::VectorXd jointsAt(double gestureTimeS) const;

    Simulator sim_;
    glovesim::HandParams params_;
    double rateHz_;
    GestureOptions options_;

    std::mutex mutex_;
    Gesture requested_ = Gesture::OpenStatic;
    Gesture playing_ = Gesture::OpenStatic;
    std::uint32_t startFrame_ = 0;
    Eigen::VectorXd from_;  // where the hand was when the gesture began
    Eigen::VectorXd last_;  // the pose of the latest frame
};

// A glove of one hand ("left" or "right") on a pseudo-terminal playing the
// gestures: invented magnetic-only channels (seed picks them), the glove's
// parameter files and serial numbers, streaming once the host asks.
struct GestureGlove {
    std::shared_ptr<GesturePlayer> player;
    std::unique_ptr<glovesim::PtyGlove> glove;
};
// Null glove when no pseudo-terminal can be had.
GestureGlove startGestureGlove(const std::string& hand, std::uint32_t seed);

}  // namespace calibsim
