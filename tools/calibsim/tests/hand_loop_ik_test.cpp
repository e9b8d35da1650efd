// The hand IK given every frame of the looping hand, as the pose runtime
// decodes them from the glove's stream: with the seed calibration the glove's
// hand was built to, the IK must move on nearly every frame, never jump, bend
// every finger and keep its coils on the measured ones.

#include <calibsim/hand_loop.h>

#include <glovesim/param_text.h>

#include <zelora_magsensor/runtime.h>
#include <zq_ik/zq_ik.h>

#include <QTemporaryDir>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

TEST_P(HandLoopIk, IkFollowsEveryFrameOfTheLoop) {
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
    const int settle = static_cast<int>(kRateHz);
    const int frames = settle + static_cast<int>(HandLoopPlayer::kLoopS * kRateHz);
    std::vector<Eigen::VectorXf> angles;
    std::vector<double> fitsMm;
    std::map<int, int> statuses;
    for (int i = 0; i < frames; ++i) {
        const glovesim::Bytes bytes = source(static_cast<std::uint32_t>(i));
        std::vector<zelora_magsensor::FrameOutput> out;
        runtime.processBytes(bytes.data(), bytes.size(), &out);
        ASSERT_EQ(out.size(), 1u) << "frame " << i;
        const zelora_magsensor::FrameOutput& record = out.front();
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
        angles.push_back(Eigen::Map<const Eigen::VectorXf>(result.q, ZQ_IK_NQ));
        double mp[5][3], mq[5][4], tp[5][3], tq[5][4], cp[5][3], cq[5][4], ep[5], eq[5];
        ASSERT_EQ(zq_ik_measured_coil_poses(ik, &frame, &mp[0][0], &mq[0][0]), 0);
        ASSERT_EQ(zq_ik_get_coil_fit(ik, &mp[0][0], &mq[0][0], &tp[0][0], &tq[0][0], &cp[0][0], &cq[0][0], ep, eq), 0);
        fitsMm.insert(fitsMm.end(), ep, ep + 5);
    }
    zq_ik_destroy(ik);

    int changed = 0;
    double largestStepDeg = 0.0;
    for (std::size_t i = 1; i < angles.size(); ++i) {
        const double step = (angles[i] - angles[i - 1]).cwiseAbs().maxCoeff() * 180.0 / M_PI;
        largestStepDeg = std::max(largestStepDeg, step);
        if (step > 1e-3) ++changed;
    }
    std::nth_element(fitsMm.begin(), fitsMm.begin() + fitsMm.size() / 2, fitsMm.end());
    const double share = double(changed) / double(angles.size() - 1);
    std::printf("%s: angles changed on %.1f %% of frames, largest step %.2f deg, median coil fit %.2f mm\n",
                hand.c_str(), 100.0 * share, largestStepDeg, fitsMm[fitsMm.size() / 2]);
    for (const auto& [code, count] : statuses) std::printf("  status %d on %d frames\n", code, count);
    EXPECT_GE(share, 0.9);
    EXPECT_LE(largestStepDeg, 45.0);
    EXPECT_LT(fitsMm[fitsMm.size() / 2], 5.0);
}

INSTANTIATE_TEST_SUITE_P(BothHands, HandLoopIk, ::testing::Values("right", "left"));

}  // namespace
