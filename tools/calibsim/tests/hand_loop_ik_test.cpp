// The hand IK given every frame of the looping hand, as the pose runtime
// decodes them from the glove's stream: with the seed calibration the glove's
// hand was built to, every solve must find the hand that made the frame, its
// fingertips where the true tips are and its joints at the true angles. The
// truth is the loop's own joint vector through the simulated hand's
// kinematics, which share nothing with the IK's model.

#include <calibsim/hand_fk.h>
#include <calibsim/hand_loop.h>
#include <calibsim/ik_truth.h>

#include <glovesim/param_text.h>

#include <zelora_magsensor/runtime.h>
#include <zq_ik/zq_ik.h>

#include <QTemporaryDir>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using calibsim::HandLoopPlayer;

constexpr double kRateHz = 120.0;
// The built-in axis map: both rotations take (x, y, z) to (-x, z, y).
const Eigen::Matrix3d kAxes = (Eigen::Matrix3d() << -1, 0, 0, 0, 0, 1, 0, 1, 0).finished();

class HandLoopIk : public ::testing::TestWithParam<const char*> {};

TEST_P(HandLoopIk, EverySolveFindsTheTrueHand) {
    const std::string hand = GetParam();
    const std::uint8_t handByte = hand == "left" ? 0 : 1;
    const glovesim::HandParams params = glovesim::inventHandParams(23);
    auto player = std::make_shared<HandLoopPlayer>(calibsim::seedHandTruth(hand), params);
    const glovesim::StreamSource source = HandLoopPlayer::streamSource(player);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    zelora_magsensor::Runtime runtime;
    std::vector<std::string> info, errors;
    ASSERT_TRUE(runtime.initialize(glovesim::writeDecoupledParamFiles(dir.path().toStdString(), params), handByte,
                                   &info, &errors, kRateHz));
    zq_ik_context* ik = zq_ik_create(zq_ik_default_calibration_toml(handByte), handByte);
    ASSERT_NE(ik, nullptr);

    // One second to settle, then the whole loop.
    const calibsim::HandFk fk(player->truth());
    calibsim::IkTruthTally tally;
    const int settle = static_cast<int>(kRateHz);
    const int frames = settle + static_cast<int>(HandLoopPlayer::kLoopS * kRateHz);
    std::map<int, int> statuses;
    for (int i = 0; i < frames; ++i) {
        const glovesim::Bytes bytes = source(static_cast<std::uint32_t>(i));
        std::vector<zelora_magsensor::FrameOutput> out;
        runtime.processBytes(bytes.data(), bytes.size(), &out);
        ASSERT_EQ(out.size(), 1u) << "frame " << i;
        const zelora_magsensor::FrameOutput& record = out.front();
        ASSERT_EQ(record.deviceCounter, static_cast<std::uint32_t>(i));
        zq_ik_frame frame{};
        frame.kind = ZQ_IK_KIND_FRAME;
        frame.hand = handByte;
        frame.frame_id = static_cast<std::int32_t>(record.deviceCounter);
        for (int c = 0; c < ZQ_IK_COIL_COUNT; ++c) {
            const zelora_magsensor::ChannelOutput& ch = record.channels[c];
            if (!ch.valid) continue;
            const Eigen::Vector3d p = kAxes * Eigen::Vector3d(ch.position[0], ch.position[1], ch.position[2]) / 1000.0;
            const Eigen::Quaterniond q(kAxes * Eigen::Quaterniond(ch.orientation[3], ch.orientation[0],
                                                                  ch.orientation[1], ch.orientation[2])
                                                   .normalized()
                                                   .toRotationMatrix() *
                                       kAxes);
            const float pose[7] = {float(p.x()), float(p.y()), float(p.z()), float(q.w()),
                                   float(q.x()), float(q.y()), float(q.z())};
            std::copy(pose, pose + 3, frame.coils[c].pos);
            std::copy(pose + 3, pose + 7, frame.coils[c].quat);
            frame.coils[c].valid = 1;
        }
        zq_ik_solve_result result{};
        const int code = zq_ik_solve(ik, &frame, &result);
        if (i < settle) continue;
        ++statuses[code];

        // The loop has blended in from the open hand long before; the IK
        // solves the right-hand model, the left hand's truth is its mirror.
        const Eigen::VectorXd truth = player->loopJoints(i / kRateHz);
        const calibsim::HandFk::Posed posed = fk.pose(truth);
        float kp[calibsim::HandFk::kKeypointCount][3], kq[calibsim::HandFk::kKeypointCount][4];
        ASSERT_EQ(zq_ik_get_keypoints(ik, &kp[0][0], &kq[0][0]), 0);
        std::array<Eigen::Vector3d, calibsim::HandFk::kKeypointCount> solved;
        for (int k = 0; k < calibsim::HandFk::kKeypointCount; ++k) solved[k] = Eigen::Vector3f(kp[k]).cast<double>();
        const auto angles = calibsim::IkTruthTally::worstAngleDeg(
            fk, Eigen::Map<const Eigen::VectorXf>(result.q, ZQ_IK_NQ).cast<double>(), truth);
        for (int f = 0; f < 5; ++f)
            tally.add(f, (solved[4 + 4 * f] - posed.tip[f].pos).norm() * 1000.0,
                      calibsim::IkTruthTally::worstJointMm(f, solved, posed), angles[f]);
    }
    zq_ik_destroy(ik);

    std::printf("%s hand, %d frames against the true hand:\n%s", hand.c_str(), tally.frames(),
                tally.report().c_str());
    for (const auto& [code, count] : statuses) std::printf("  status %d on %d frames\n", code, count);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(tally.beyondBounds(f), "") << "finger " << f;
}

INSTANTIATE_TEST_SUITE_P(BothHands, HandLoopIk, ::testing::Values("right", "left"));

}  // namespace
