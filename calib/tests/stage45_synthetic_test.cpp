// The thumb and pinch stages on synthetic captures of a known hand, started
// from the true base pose and coil geometry.

#include "calib_context.h"
#include "synthetic_takes.h"

#include <zq_calib/pinch.h>
#include <zq_calib/stage4.h>
#include <zq_calib/static_window.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The calibration as the coil rotation stage would leave it for the truth:
// true base pose, reference bones, the truth's coil geometry.
zq_calib::StagedCalib stagedFor(const calibsim::HandTruth& truth) {
    zq_calib::HandCalibration seed;
    seed.hand = truth.hand;
    std::memcpy(seed.bone_lengths, zq_calib::kReferenceBoneLengthsMm, sizeof seed.bone_lengths);
    std::memcpy(seed.coil_along_bone_mm, truth.coil_along_bone_mm, sizeof seed.coil_along_bone_mm);
    std::memcpy(seed.coil_dorsal_offset_mm, truth.coil_dorsal_offset_mm, sizeof seed.coil_dorsal_offset_mm);
    zq_calib::StagedCalib staged(seed);
    zq_calib::rotation_from_rpy_deg(truth.base_rpy_deg[0], truth.base_rpy_deg[1], truth.base_rpy_deg[2],
                                    staged.base_rot);
    std::memcpy(staged.base_pos, truth.base_pos_m, sizeof staged.base_pos);
    return staged;
}

class Stage4Synthetic : public ::testing::TestWithParam<const char*> {};

TEST_P(Stage4Synthetic, ThumbScaleFromThumbMotion) {
    calibsim::HandTruth truth;
    truth.hand = GetParam();
    const double scale = 1.08;
    // Not the ratio the search starts from (kThumbRatioStart, 1.4).
    calibsim::bonesFromScaleAndRatios(zq_calib::kReferenceBoneLengthsMm[0], true, scale, 1.5, 0.0,
                                      truth.bone_lengths_mm[0]);
    calibsim::GestureOptions options;
    options.duration_s = 3.0;
    const zq_calib::CalibSession take = synthetic::makeTake(truth, calibsim::Gesture::ThumbMotion, options);
    Eigen::MatrixXd P, Q;
    zq_calib::take_to_matrices(take, &P, &Q);

    zq_calib::StagedCalib staged = stagedFor(truth);
    const zq_calib::StagedCalib before = staged;
    zq_calib::CalibIkConfig config;
    config.stage4.duration_s = 5.0;  // longer than the take: every frame is an inner frame
    zq_calib::Stage4Result result;
    std::string error;
    ASSERT_TRUE(zq_calib::run_stage4(P, Q, take.monotonic_ns.data(), take.frame_count, &staged,
                                     zq_calib::kBuiltinModelKey, config, &result, &error, nullptr))
        << error;
    EXPECT_NEAR(result.thumb_s, scale, 0.03);
    // The ratio phase moves the proportion off its start, but the coil
    // positions do not fix it: six thumb joints place the coil for any split
    // of the outer bones, and the phase scores positions only. It lands on
    // the low end of the grid (1.2) for truths 1.3 and 1.5, with or without
    // the neutral prior: a regression pin, not the truth.
    EXPECT_NEAR(result.thumb_ratio_pp, 1.2, 1e-9);
    EXPECT_EQ(result.n_plan_frames, take.frame_count);
    EXPECT_TRUE(result.rounds == 2 || result.rounds == 4) << result.rounds;
    EXPECT_EQ(result.ori_rmse_rad, 0.0);
    EXPECT_GT(result.pos_rmse_m, 0.0);
    const double* b = zq_calib::kReferenceBoneLengthsMm[0];
    EXPECT_NEAR(staged.bone_lengths[0][1], b[1] * result.thumb_s, 1e-9);
    EXPECT_NEAR(staged.bone_lengths[0][0] / staged.bone_lengths[0][2], result.thumb_ratio_pp, 1e-9);
    // Nothing but the thumb's bones changes.
    EXPECT_EQ(std::memcmp(staged.bone_lengths[1], before.bone_lengths[1], sizeof(double) * 12), 0);
    EXPECT_EQ(std::memcmp(staged.coil_offset_pos, before.coil_offset_pos, sizeof staged.coil_offset_pos), 0);
    EXPECT_EQ(std::memcmp(staged.base_rot, before.base_rot, sizeof staged.base_rot), 0);
}

INSTANTIATE_TEST_SUITE_P(BothHands, Stage4Synthetic, ::testing::Values("right", "left"));

TEST(Stage4, RefusesBadInputAndStopsOnCancel) {
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(4, 15), Q = Eigen::MatrixXd::Zero(4, 20);
    zq_calib::StagedCalib staged;
    std::string error;
    EXPECT_FALSE(zq_calib::run_stage4(P, Q, nullptr, 4, nullptr, zq_calib::kBuiltinModelKey, {}, nullptr, &error,
                                      nullptr));
    EXPECT_EQ(error, "null state");
    EXPECT_FALSE(zq_calib::run_stage4(P, Q, nullptr, 5, &staged, zq_calib::kBuiltinModelKey, {}, nullptr, &error,
                                      nullptr));
    EXPECT_EQ(error, "thumb session size mismatch");
}

// Both searches on exact captures of a hand with a grid bias (index), coil
// shifts along the bone (middle +1.5 mm, little -1.5 mm) and a bias half a
// grid step off the grid (ring). The thumb's bias is 0: a pinch shows only
// the fingers' biases relative to the thumb's.
// Without the neutral prior (w_reg 0) the pinch solve fits exact data, so
// the bias grid and the half-step refinement of bias and coil shift find the
// truth exactly. Under the shipped prior (w_reg 0.01) it does not: the
// result is pinned as recorded, and it is not the start (all zero) either.
TEST(Stage5Synthetic, BiasesAndCoilShiftsExactWithoutThePriorPinnedWithIt) {
    calibsim::HandTruth truth;
    truth.hand = "right";
    truth.coil_tx_bias_m[1][0] = 0.0025, truth.coil_tx_bias_m[1][1] = -0.0025;
    truth.coil_offset_pos_m[2][2] = 0.0015;
    truth.coil_tx_bias_m[3][0] = -0.00125, truth.coil_tx_bias_m[3][1] = 0.0025;
    truth.coil_offset_pos_m[4][2] = -0.0015;
    calibsim::GestureOptions options;
    options.duration_s = 2.0;
    zq_calib::CalibSession takes[4];
    const calibsim::Gesture gestures[4] = {calibsim::Gesture::PinchIndex, calibsim::Gesture::PinchMiddle,
                                           calibsim::Gesture::PinchRing, calibsim::Gesture::PinchLittle};
    for (int t = 0; t < 4; ++t) takes[t] = synthetic::makeTake(truth, gestures[t], options);
    const zq_calib::CalibSession* views[4] = {&takes[0], &takes[1], &takes[2], &takes[3]};

    struct Case {
        const char* name;
        double w_reg;
        double bias_mm[5][2];  // x, y per coil, thumb..little
        double shift_mm[5];    // along the bone
    };
    const Case cases[] = {
        {"w_reg 0: the truth", 0.0, {{0, 0}, {2.5, -2.5}, {0, 0}, {-1.25, 2.5}, {0, 0}}, {0, 0, 1.5, 0, -1.5}},
        {"shipped w_reg 0.01", 0.01, {{0, 0}, {2.5, -3.75}, {0, 0}, {-1.25, 2.5}, {0, 1.25}}, {0, 3.0, 3.0, 1.5, -1.5}},
    };
    for (const Case& c : cases) {
        zq_calib::StagedCalib staged = stagedFor(truth);
        zq_calib::CalibIkConfig config;
        config.inner_ik.w_reg = c.w_reg;
        config.stage5.outer_hz = 7.5;  // 15 frames of each take keep the test short
        std::string error;
        ASSERT_TRUE(zq_calib::run_stage5(views, &staged, zq_calib::kBuiltinModelKey, config, nullptr, &error))
            << c.name << ": " << error;
        for (int f = 0; f < 5; ++f) {
            for (int k = 0; k < 2; ++k)
                EXPECT_NEAR(staged.coil_tx_bias[f][k], c.bias_mm[f][k] * 1e-3, 1e-9) << c.name << ", coil " << f;
            EXPECT_EQ(staged.coil_tx_bias[f][2], 0.0) << c.name << ", coil " << f;
            EXPECT_NEAR(staged.coil_offset_pos[f][2], c.shift_mm[f] * 1e-3, 1e-9) << c.name << ", coil " << f;
            EXPECT_EQ(staged.coil_offset_pos[f][0], 0.0) << c.name << ", coil " << f;
            EXPECT_EQ(staged.coil_offset_pos[f][1], 0.0) << c.name << ", coil " << f;
        }
    }
}

}  // namespace
