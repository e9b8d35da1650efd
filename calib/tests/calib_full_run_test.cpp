// A whole base calibration and a pinch calibration on top of it through the
// C API, on synthetic captures of both hands, with Stages 3 and 4 on two
// threads as the solve worker runs them.

#include "calib_context.h"
#include "full_run_takes.h"

#include <zq_calib/zq_calib.h>

#include <zq_ik/zq_ik.h>

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace calib_full_run_test {
namespace {

using fullrun::Captures;
using fullrun::Ctx;
using fullrun::stagesThreeAndFour;

bool handIkAccepts(const char* toml, const std::string& hand) {
    zq_ik_context* ik = zq_ik_create(toml, hand == "left" ? ZQ_IK_HAND_LEFT : ZQ_IK_HAND_RIGHT);
    zq_ik_destroy(ik);
    return ik != nullptr;
}

class FullRun : public ::testing::TestWithParam<const char*> {};

TEST_P(FullRun, BaseThenPinchAndACancelDuringStagesThreeAndFour) {
    const std::string hand = GetParam();
    const Captures caps(GetParam(), true);
    Ctx ctx(zq_calib_create(hand.c_str(), zq_calib_default_seed_toml(hand.c_str()),
                            zq_calib_default_axis_map_json(), ""));
    ASSERT_TRUE(fullrun::feedUpToCoilRotations(ctx.get(), caps));

    const auto [code3, code4] = stagesThreeAndFour(ctx.get(), caps);
    ASSERT_EQ(code3, 0);
    ASSERT_EQ(code4, 0);
    // The base pose and coil rotations here are estimates, not the truth.
    EXPECT_NEAR(ctx->thumb_s, 1.0, 0.05);
    EXPECT_TRUE(ctx->stage4_rounds == 2 || ctx->stage4_rounds == 4) << ctx->stage4_rounds;
    // Stage 4 alone after Stage 3 gives the same thumb as beside it.
    const zq_calib::StagedCalib beside = ctx->after_stage4;
    ASSERT_EQ(zq_calib_feed_stage4(ctx.get(), caps.thumb.c_str(), 0), 0);
    EXPECT_EQ(std::memcmp(ctx->after_stage4.bone_lengths, beside.bone_lengths, sizeof beside.bone_lengths), 0);

    const std::string report = caps.dir.filePath("r.json").toStdString();
    ASSERT_EQ(zq_calib_finalize(ctx.get(), report.c_str()), 0) << zq_calib_last_error(ctx.get());
    ASSERT_NE(zq_calib_result_toml(ctx.get()), nullptr);
    EXPECT_TRUE(handIkAccepts(zq_calib_result_toml(ctx.get()), hand));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(report)));

    // The pinch run on the finished calibration.
    const std::string base_toml = zq_calib_result_toml(ctx.get());
    Ctx pinch(zq_calib_create(hand.c_str(), base_toml.c_str(), zq_calib_default_axis_map_json(), ""));
    ASSERT_EQ(zq_calib_use_completed_profile(pinch.get()), 0);
    pinch->config.stage5.outer_hz = 5.0;  // 10 frames of each take keep the run short under the sanitizers
    EXPECT_EQ(zq_calib_stage5(pinch.get(), caps.pinch[0].c_str(), nullptr, caps.pinch[2].c_str(),
                              caps.pinch[3].c_str(), 0),
              1);
    ASSERT_EQ(zq_calib_stage5(pinch.get(), caps.pinch[0].c_str(), caps.pinch[1].c_str(), caps.pinch[2].c_str(),
                              caps.pinch[3].c_str(), 1.0),
              0)
        << zq_calib_last_error(pinch.get());
    EXPECT_TRUE(pinch->stage5_done);
    // Both searches move every long finger off the start (biases and coil
    // shifts 0). Under the shipped prior, on estimated base pose, coil
    // rotations and bones, the result is not the truth (index bias (2.5, -2.5)
    // mm, nothing else): pinned as recorded, (x, y) bias and shift along the
    // bone in mm per coil thumb..little.
    const double pinned[2][5][3] = {
        {{0, 0, 0}, {2.5, -2.5, 3}, {0, -1.25, 3}, {0, -2.5, 3}, {1.25, -2.5, 3}},         // right
        {{0, 0, 0}, {3.75, -2.5, 3}, {0, -1.25, 3}, {-1.25, -1.25, 3}, {-2.5, -1.25, 3}},  // left
    };
    const auto& pin = pinned[hand == "left" ? 1 : 0];
    for (int f = 0; f < 5; ++f) {
        EXPECT_NEAR(pinch->after_stage5.coil_tx_bias[f][0], pin[f][0] * 1e-3, 1e-9) << "coil " << f;
        EXPECT_NEAR(pinch->after_stage5.coil_tx_bias[f][1], pin[f][1] * 1e-3, 1e-9) << "coil " << f;
        EXPECT_NEAR(pinch->after_stage5.coil_offset_pos[f][2] - pinch->after_stage3.coil_offset_pos[f][2],
                    pin[f][2] * 1e-3, 1e-9)
            << "coil " << f;
    }
    ASSERT_EQ(zq_calib_finalize(pinch.get(), nullptr), 0);
    EXPECT_TRUE(handIkAccepts(zq_calib_result_toml(pinch.get()), hand));

    // A cancel while Stages 3 and 4 run stops both.
    const auto [cancel3, cancel4] = stagesThreeAndFour(ctx.get(), caps, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zq_calib_request_cancel(ctx.get());
    });
    EXPECT_EQ(cancel3, 4);
    EXPECT_EQ(cancel4, 4);
    EXPECT_EQ(std::memcmp(ctx->after_stage4.bone_lengths, beside.bone_lengths, sizeof beside.bone_lengths), 0);
}

INSTANTIATE_TEST_SUITE_P(BothHands, FullRun, ::testing::Values("right", "left"));

TEST(Stage5Api, OrderLoadsAndCancelLeaveNoResult) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Ctx ctx(zq_calib_create("right", zq_calib_default_seed_toml("right"), zq_calib_default_axis_map_json(), ""));
    const std::string missing = dir.filePath("missing.npz").toStdString();
    const char* p = missing.c_str();
    EXPECT_EQ(zq_calib_stage5(ctx.get(), p, p, p, p, 0), 5);
    ASSERT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
    EXPECT_EQ(zq_calib_stage5(ctx.get(), p, p, p, p, 0), 2);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "录制文件读失败，请重录这一段。");
    EXPECT_FALSE(ctx->stage5_done);
}

}  // namespace
}  // namespace calib_full_run_test
