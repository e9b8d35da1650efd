#pragma once

// A simulated glove worn by a hand that keeps moving the way people try a
// glove out: an open hand, a fist, finger waves, the thumb to each fingertip
// and a turn of the wrist, over and over. The hand is the calibration
// generator's known hand (Simulator), so the coils sit where that hand's
// fingertips are; the wrist turn tilts the hand and its transmitter in the
// world, moves the forearm module relative to the transmitter and shows in
// every module's accelerometer and gyroscope. On request the hand stops the
// loop and performs a guided calibration gesture instead, as a person
// following the guide would. Test code, not product.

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

// The known hand at the hand IK's built-in seed calibration of a side
// ("left" or "right"): what the application assumes of a user who has not
// calibrated yet. Throws std::invalid_argument for any other side.
HandTruth seedHandTruth(const std::string& hand);

class HandLoopPlayer {
public:
    // Length of one pass of the loop.
    static constexpr double kLoopS = 17.0;

    HandLoopPlayer(const HandTruth& truth, const glovesim::HandParams& params, double rateHz = 120.0);
    ~HandLoopPlayer();
    HandLoopPlayer(const HandLoopPlayer&) = delete;
    HandLoopPlayer& operator=(const HandLoopPlayer&) = delete;

    // Any thread. "loop" starts the loop again from its open hand; a guided
    // step's capture name or a gesture's own name (as GesturePlayer takes
    // them) holds or plays that gesture with the wrist at rest until the
    // next request. The hand blends into the new motion over
    // kGestureBlendS. False, and nothing changes, for any other key.
    bool perform(const std::string& key);

    // The loop's joint vector and wrist turn (hand frame after the turn to
    // the hand frame at rest) at a time into the loop; periodic in kLoopS.
    Eigen::VectorXd loopJoints(double loopTimeS) const;
    Eigen::Matrix3d loopWrist(double loopTimeS) const;

    // The frame at a glove frame index; frame indices only grow between calls.
    glovesim::ReportedFrame frameAt(std::uint32_t frameIndex);
    static glovesim::StreamSource streamSource(std::shared_ptr<HandLoopPlayer> player);

    const HandTruth& truth() const { return sim_.truth(); }
    const Simulator& simulator() const { return sim_; }

private:
    struct Motion {
        Eigen::VectorXd q;
        Eigen::Matrix3d wrist;
    };
    Motion motionAt(double timeS) const;  // since the latest request, mutex held
    glovesim::ReportedFrame report(const Motion& before, const Motion& now, const Motion& after,
                                   double halfStepS) const;

    struct Fixed;
    Simulator sim_;
    glovesim::HandParams params_;
    double rateHz_;
    std::unique_ptr<Fixed> fixed_;

    std::mutex mutex_;
    bool looping_ = true;
    bool requestedLoop_ = true;
    Gesture requested_ = Gesture::OpenStatic;
    Gesture playing_ = Gesture::OpenStatic;
    bool changed_ = false;
    std::uint32_t startFrame_ = 0;
    Motion from_;  // where the hand was when the latest request began
    Motion last_;
};

// A glove of one hand ("left" or "right") on a pseudo-terminal worn by the
// looping hand at the side's seed calibration: invented magnetic-only
// channels (seed picks them), the glove's parameter files and serial
// numbers, streaming once the host asks. Null glove when no pseudo-terminal
// can be had.
struct HandLoopGlove {
    std::shared_ptr<HandLoopPlayer> player;
    std::unique_ptr<glovesim::PtyGlove> glove;
};
HandLoopGlove startHandLoopGlove(const std::string& hand, std::uint32_t seed);

}  // namespace calibsim
