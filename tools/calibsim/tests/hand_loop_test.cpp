// The looping hand of the simulated glove: a smooth, never-still loop whose
// module IMU readings agree with the motion, and gestures on request that
// hold still enough for the runtime's fingertip calibration.

#include <calibsim/hand_loop.h>

#include <glovesim/param_text.h>

#include <zelora_magsensor/runtime.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace hand_loop_test {
namespace {

using calibsim::HandLoopPlayer;

constexpr double kRateHz = 120.0;

class HandLoop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        params_ = glovesim::inventHandParams(31);
        player_ = std::make_shared<HandLoopPlayer>(calibsim::seedHandTruth(GetParam()), params_);
    }
    glovesim::HandParams params_;
    std::shared_ptr<HandLoopPlayer> player_;
};

TEST_P(HandLoop, LoopIsSmoothPeriodicAndNeverStill) {
    const int frames = static_cast<int>(HandLoopPlayer::kLoopS * kRateHz);
    double largestStep = 0.0, smallestStep = 1e9, flexRange = 0.0;
    const int middle = player_->simulator().q_index("middle_middle_joint");
    for (int i = 0; i < frames; ++i) {
        const Eigen::VectorXd a = player_->loopJoints(i / kRateHz);
        const Eigen::VectorXd b = player_->loopJoints((i + 1) / kRateHz);
        largestStep = std::max(largestStep, (b - a).cwiseAbs().maxCoeff());
        smallestStep = std::min(smallestStep, (b - a).cwiseAbs().maxCoeff());
        flexRange = std::max(flexRange, a[middle]);
    }
    EXPECT_LT(largestStep, 0.05);    // radians per frame
    EXPECT_GT(smallestStep, 1e-4);   // some joint always moves
    EXPECT_GT(flexRange, 1.0);       // a real fist
    EXPECT_LT((player_->loopJoints(0.0) - player_->loopJoints(HandLoopPlayer::kLoopS)).norm(), 1e-9);
    EXPECT_TRUE(player_->loopWrist(0.0).isIdentity(1e-12));
    EXPECT_FALSE(player_->loopWrist(HandLoopPlayer::kLoopS - 2.0).isIdentity(0.1));
}

// Gravity is fixed in the world, so each module's accelerometer turns
// against its own gyroscope: a(t + dt) = a(t) - w x a(t) dt. The forearm
// rests while the hand and its transmitter turn.
TEST_P(HandLoop, ModuleReadingsAgreeWithTheMotion) {
    const int frames = static_cast<int>(HandLoopPlayer::kLoopS * kRateHz);
    const double dt = 1.0 / kRateHz;
    glovesim::ReportedFrame previous = player_->frameAt(0);
    double worstGap = 0.0, largestChange = 0.0, worstNorm = 0.0, txTurnDeg = 0.0;
    const Eigen::Quaterniond txRest(previous.txAttitude[3], previous.txAttitude[0], previous.txAttitude[1],
                                    previous.txAttitude[2]);
    for (int i = 1; i <= frames; ++i) {
        const glovesim::ReportedFrame now = player_->frameAt(static_cast<std::uint32_t>(i));
        for (int c = 0; c < 6; ++c) {
            worstNorm = std::max(worstNorm, std::fabs(now.accG[c].norm() - 1.0));
            const Eigen::Vector3d w0 = previous.gyroDps[c] * M_PI / 180.0, w1 = now.gyroDps[c] * M_PI / 180.0;
            const Eigen::Vector3d predicted = previous.accG[c] - (0.5 * (w0 + w1)).cross(previous.accG[c]) * dt;
            worstGap = std::max(worstGap, (now.accG[c] - predicted).norm());
            largestChange = std::max(largestChange, (now.accG[c] - previous.accG[c]).norm());
        }
        EXPECT_EQ(now.gyroDps[5], Eigen::Vector3d::Zero());
        const Eigen::Quaterniond tx(now.txAttitude[3], now.txAttitude[0], now.txAttitude[1], now.txAttitude[2]);
        txTurnDeg = std::max(txTurnDeg, tx.angularDistance(txRest) * 180.0 / M_PI);
        previous = now;
    }
    EXPECT_LT(worstNorm, 1e-9);
    EXPECT_GT(largestChange, 0.01);              // the modules do turn against gravity
    EXPECT_LT(worstGap, 0.05 * largestChange);   // and their gyroscopes say how
    EXPECT_GT(txTurnDeg, 20.0);                  // the wrist turn carries the transmitter
    EXPECT_LT(txTurnDeg, 60.0);
}

// A person asked to lay the hand flat holds it still: the runtime's
// fingertip calibration completes; "loop" sets the hand moving again.
TEST_P(HandLoop, RequestedGestureHoldsStillForTheFingertipCalibration) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    zelora_magsensor::Runtime runtime;
    std::vector<std::string> info, errors;
    ASSERT_TRUE(runtime.initialize(glovesim::writeDecoupledParamFiles(dir.path().toStdString(), params_),
                                   std::string(GetParam()) == "left" ? 0 : 1, &info, &errors, kRateHz));
    const glovesim::StreamSource source = HandLoopPlayer::streamSource(player_);
    std::uint32_t next = 0;
    auto play = [&](int frames) {
        for (int k = 0; k < frames; ++k) {
            const glovesim::Bytes bytes = source(next++);
            std::vector<zelora_magsensor::FrameOutput> out;
            runtime.processBytes(bytes.data(), bytes.size(), &out);
        }
    };
    play(static_cast<int>(HandLoopPlayer::kLoopS * kRateHz) - 240);  // into the wrist turn
    EXPECT_FALSE(player_->perform("Open_Static"));
    ASSERT_TRUE(player_->perform("open_static"));
    play(240);
    ASSERT_TRUE(runtime.startFingertipCalibration()) << runtime.fingertipCalibrationText();
    play(240);
    EXPECT_EQ(runtime.fingertipCalibrationState(), 2) << runtime.fingertipCalibrationText();
    const glovesim::ReportedFrame held = player_->frameAt(next++);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(held.gyroDps[c], Eigen::Vector3d::Zero());

    ASSERT_TRUE(player_->perform("loop"));
    player_->frameAt(next++);
    const glovesim::ReportedFrame a = player_->frameAt(next + 60);
    const glovesim::ReportedFrame b = player_->frameAt(next + 61);
    EXPECT_GT((a.coilMm[2] - b.coilMm[2]).norm() + (a.coilMm[0] - b.coilMm[0]).norm(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(BothHands, HandLoop, ::testing::Values("right", "left"));

}  // namespace
}  // namespace hand_loop_test
