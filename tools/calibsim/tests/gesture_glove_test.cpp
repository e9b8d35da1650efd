// The gesture-playing glove through the real pose runtime and the capture
// buffer: what a live capture records must be what the generator writes for
// the same gesture and moment, within what the glove's wire leaves.

#include <calibsim/gesture_glove.h>

#include <glovesim/param_text.h>

#include <zelora_magsensor/runtime.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using calibsim::Gesture;

TEST(GestureKeys, StepNamesAndGestureNamesPickTheGesture) {
    struct Case {
        const char* key;
        bool known;
        Gesture gesture;
    };
    const Case cases[] = {
        {"open_static", true, Gesture::OpenStatic},
        {"fist_static", true, Gesture::FistStatic},
        {"repeated_fist", true, Gesture::RepeatedFist},
        {"thumb_motion", true, Gesture::ThumbMotion},
        {"pinch_thumb_index", true, Gesture::PinchIndex},
        {"pinch_thumb_middle", true, Gesture::PinchMiddle},
        {"pinch_thumb_ring", true, Gesture::PinchRing},
        {"pinch_thumb_pinky", true, Gesture::PinchLittle},
        {"pinch_little", true, Gesture::PinchLittle},
        {"pinch_thumb_little", false, Gesture::OpenStatic},
        {"Open_Static", false, Gesture::OpenStatic},
        {"", false, Gesture::OpenStatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Gesture got = Gesture::OpenStatic;
        EXPECT_EQ(calibsim::GesturePlayer::gestureForKey(c.key, &got), c.known);
        if (c.known) {
            EXPECT_EQ(got, c.gesture);
        }
    }
}

double angleDeg(const double a[4], const double b[4]) {
    double dot = 0.0;
    for (int k = 0; k < 4; ++k) dot += a[k] * b[k];
    return 2.0 * std::acos(std::fmin(1.0, std::fabs(dot))) * 180.0 / M_PI;
}

// Transmitter "up" (the attitude's third row) from x, y, z, w.
Eigen::Vector3d up(const double q[4]) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix().row(2);
}

class GestureGloveRuntime : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        params_ = glovesim::inventGloveCalibParams(57);
        for (auto& p : params_) {
            p.imu_R_ic.setZero();
            p.imu_R_ic_valid = 0;
        }
        std::vector<std::string> info, errors;
        ASSERT_TRUE(runtime_.initialize(glovesim::writeDecoupledParamFiles(dir_.path().toStdString(), params_),
                                        hand() == "left" ? 0 : 1, &info, &errors, 120.0))
            << (errors.empty() ? std::string() : errors.front());
        truth_.hand = hand();
        player_ = std::make_shared<calibsim::GesturePlayer>(truth_, params_);
        source_ = calibsim::GesturePlayer::streamSource(player_);
    }
    std::string hand() const { return GetParam(); }

    // Plays `frames` frames through the runtime into an armed buffer.
    std::vector<zeq::CalibCaptureRecord> capture(int frames) {
        zeq::CalibCaptureBuffer buffer;
        buffer.arm(static_cast<std::size_t>(frames), 1);
        for (int k = 0; k < frames; ++k) {
            const glovesim::Bytes bytes = source_(next_++);
            std::vector<zelora_magsensor::FrameOutput> out;
            runtime_.processBytes(bytes.data(), bytes.size(), &out);
            for (const auto& r : out) buffer.append(r, 0);
        }
        return buffer.take();
    }

    // Every record against the generator's record of the same moment of the
    // gesture that started at frame `start`.
    void expectLikeTheGenerator(const std::vector<zeq::CalibCaptureRecord>& got, std::uint32_t firstFrame,
                                Gesture gesture, std::uint32_t start) {
        const calibsim::Simulator sim(truth_);
        const calibsim::GestureOptions options = calibsim::guidedGestureOptions(sim);
        double worstMm = 0.0, worstDeg = 0.0, worstAccG = 0.0, worstGyroDps = 0.0, worstTiltDeg = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double t = static_cast<double>(firstFrame + i - start) / 120.0;
            const zeq::CalibCaptureRecord want = sim.record(gesture, options, t);
            const zeq::CalibCaptureRecord frameBefore = sim.record(gesture, options, t - 1.0 / 120.0);
            for (int f = 0; f < calibsim::kFingers; ++f) {
                double d2 = 0.0, step2 = 0.0;
                for (int k = 0; k < 3; ++k) {
                    d2 += std::pow(got[i].coil_pos_mm[f][k] - want.coil_pos_mm[f][k], 2);
                    step2 += std::pow(frameBefore.coil_pos_mm[f][k] - want.coil_pos_mm[f][k], 2);
                    worstAccG = std::fmax(worstAccG, std::fabs(got[i].imu_acc_g[f][k] - want.imu_acc_g[f][k]));
                    worstGyroDps =
                        std::fmax(worstGyroDps, std::fabs(got[i].imu_gyro_dps[f][k] - want.imu_gyro_dps[f][k]));
                }
                // The runtime's position filter trails a moving coil by
                // less than a frame.
                worstMm = std::fmax(worstMm, std::sqrt(d2) - std::sqrt(step2));
                worstDeg = std::fmax(worstDeg, angleDeg(got[i].coil_quat_xyzw[f], want.coil_quat_xyzw[f]));
            }
            const double c = up(got[i].tx_ahrs_quat_xyzw).dot(up(want.tx_ahrs_quat_xyzw));
            worstTiltDeg = std::fmax(worstTiltDeg, std::acos(std::fmin(1.0, c)) * 180.0 / M_PI);
        }
        // The wire's 16-bit couplings and raw IMU counts.
        EXPECT_LT(worstMm, 0.5);
        EXPECT_LT(worstDeg, 0.5);
        EXPECT_LE(worstAccG, 1.3e-4);
        // Central differences a tenth of a frame wide against the generator's.
        EXPECT_LE(worstGyroDps, 0.5);
        EXPECT_LT(worstTiltDeg, 0.5);
    }

    QTemporaryDir dir_;
    glovesim::HandParams params_;
    zelora_magsensor::Runtime runtime_;
    calibsim::HandTruth truth_;
    std::shared_ptr<calibsim::GesturePlayer> player_;
    glovesim::StreamSource source_;
    std::uint32_t next_ = 0;
};

// The hand starts flat and still: the transmitter filter settles, the
// runtime's fingertip calibration completes, and the capture is the
// generator's open hand.
TEST_P(GestureGloveRuntime, OpenHandIsStillAndCalibratesTheFingertips) {
    ASSERT_EQ(capture(240).size(), 240u);
    ASSERT_TRUE(runtime_.startFingertipCalibration()) << runtime_.fingertipCalibrationText();
    const std::uint32_t first = next_;
    const auto got = capture(240);
    ASSERT_EQ(got.size(), 240u);
    EXPECT_EQ(runtime_.fingertipCalibrationState(), 2) << runtime_.fingertipCalibrationText();
    for (const auto& r : got) {
        for (int f = 0; f < calibsim::kFingers; ++f) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(r.imu_gyro_dps[f][k], 0.0);
        }
    }
    expectLikeTheGenerator(got, first, Gesture::OpenStatic, 0);
}

// Each gesture, once the hand has moved into it, plays as the generator
// writes it from the moment it was asked for.
TEST_P(GestureGloveRuntime, GesturesPlayLikeTheGeneratorAfterTheBlend) {
    const int blendFrames = static_cast<int>(std::ceil(calibsim::kGestureBlendS * 120.0));
    capture(240);
    for (const Gesture g : {Gesture::FistStatic, Gesture::RepeatedFist, Gesture::ThumbMotion, Gesture::PinchRing,
                            Gesture::OpenStatic}) {
        SCOPED_TRACE(calibsim::gestureName(g));
        player_->play(g);
        const std::uint32_t start = next_;
        capture(blendFrames + 1);
        const std::uint32_t first = next_;
        const auto got = capture(180);
        ASSERT_EQ(got.size(), 180u);
        expectLikeTheGenerator(got, first, g, start);
    }
}

INSTANTIATE_TEST_SUITE_P(BothHands, GestureGloveRuntime, ::testing::Values("right", "left"));

}  // namespace
