// Finalize: order rules, composing the final calibration from the stage
// records, the TOML text or file, and the report written through a private
// temporary file.

#include "calib_context.h"

#include <zq_calib/hand_calibration.h>
#include <zq_calib/zq_calib.h>

#include <zq_ik/zq_ik.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace finalize_test {
namespace {

constexpr char kOrderText[] = "请按顺序做完前面的动作再继续。";
// Goes with code 2 from finalize, when an output could not be written.
constexpr char kWriteText[] = "结果文件写失败，请检查磁盘后重试。";

struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

// A given out_path changes what finalize delivers: the TOML goes to that file and
// zq_calib_result_toml returns null, as OutputPathGetsTheFileAndNoText checks.
Ctx makeCtx(const char* hand, const std::string& out_path = "") {
    return Ctx(zq_calib_create(hand, zq_calib_default_seed_toml(hand), zq_calib_default_axis_map_json(),
                               out_path.c_str()));
}

// A null text is turned into an empty one, because a std::string must not be built from null. The
// check is EXPECT since ASSERT cannot be used in a function that returns a value; after a failure
// the caller gets whatever `out` holds.
zq_calib::HandCalibration parse(const char* text) {
    zq_calib::HandCalibration out;
    std::string error;
    EXPECT_TRUE(zq_calib::load_seed_from_text(text ? text : "", &out, &error)) << error;
    return out;
}

// A completed profile whose stage records then get values of their own.
Ctx profileWithDistinctStages(const char* hand, bool with_stage5, const std::string& out_path = "") {
    Ctx ctx = makeCtx(hand, out_path);
    EXPECT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
    // These references write straight into the context's records, past the feeds. The stage flags
    // stay as the completed profile set them, so finalize accepts the altered records.
    auto& s3 = ctx->after_stage3;
    auto& s4 = ctx->after_stage4;
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 3; ++k) {
            // The values vary with finger and joint, so that a swapped row or column shows. For f
            // = 2, k = 1 they are 32.25, 4.0 and 0.004.
            s3.bone_lengths[f][k] = 30.0 + f + 0.25 * k;
            s3.coil_offset_rot_rpy[f][k] = 1.0 + f + k;
            s3.coil_offset_pos[f][k] = 0.001 * (f + 1) + 0.001 * k;
            s3.coil_tx_bias[f][k] = 0.02;  // never used
            // Stage 4 has the same numbers for every finger, all different from those of Stage 3.
            // Only the thumb row may reach the result; a 50 in another row would mean that Stage 4
            // was read too widely.
            s4.bone_lengths[f][k] = 50.0 + k;
            s4.coil_offset_rot_rpy[f][k] = -3.0 - k;
            s4.coil_offset_pos[f][k] = -0.002;
            s4.coil_tx_bias[f][k] = 0.03;  // never used
        }
    s3.base_pos[0] = 0.011, s3.base_pos[1] = -0.022, s3.base_pos[2] = 0.033;
    s3.seed.has_palm_mcp = true;
    s3.seed.palm_mcp[2][1] = 0.002;
    if (with_stage5) {
        // The copy must come after all edits to s3. Stage 5 then differs from Stage 3 only in the
        // entries set below, and a difference in the result can be traced to one of them.
        ctx->after_stage5 = s3;
        for (int f = 0; f < 5; ++f) {
            ctx->after_stage5.coil_tx_bias[f][0] = 0.0025 * f;
            ctx->after_stage5.coil_tx_bias[f][1] = -0.0025;
            ctx->after_stage5.coil_offset_pos[f][2] = -0.003;
            ctx->after_stage5.coil_offset_rot_rpy[f][0] = 77.0;  // not taken from Stage 5
        }
        // Needed as well as the record: the completed profile leaves this flag false, which is how
        // the run without Stage 5 is made.
        ctx->stage5_done = true;
    }
    return ctx;
}

TEST(Finalize, NeedsEveryBaseStage) {
    Ctx fresh = makeCtx("right");
    EXPECT_EQ(zq_calib_finalize(fresh.get(), nullptr), 5);
    EXPECT_STREQ(zq_calib_last_error(fresh.get()), kOrderText);
    Ctx stage12 = makeCtx("right");
    // One flag alone must not be enough; the coil rotation and Stages 3 and 4 are still open.
    stage12->stage12_done = true;  // as after zq_calib_feed_stage12 alone
    EXPECT_EQ(zq_calib_finalize(stage12.get(), nullptr), 5);
    EXPECT_STREQ(zq_calib_last_error(stage12.get()), kOrderText);
    // A refused finalize leaves no text behind, so null here means that there is no result yet.
    EXPECT_EQ(zq_calib_result_toml(stage12.get()), nullptr);
    EXPECT_EQ(zq_calib_finalize(nullptr, nullptr), 1);
}

TEST(Finalize, CompletedProfileRendersItsOwnValuesAndTheHandIkTakesThem) {
    for (const char* hand : {"right", "left"}) {
        Ctx ctx = makeCtx(hand);
        ASSERT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
        ASSERT_EQ(zq_calib_finalize(ctx.get(), ""), 0);
        EXPECT_STREQ(zq_calib_last_error(ctx.get()), "");
        // The text is never freed here, as it belongs to the context. It is used only while ctx
        // lives, and the ASSERT comes first because comparing a std::string with null is
        // undefined.
        const char* text = zq_calib_result_toml(ctx.get());
        ASSERT_NE(text, nullptr);
        // The rendering of the profile as it was read.
        zq_calib::HandCalibration expected = ctx->seed;
        std::string rendered;
        // Comparing whole texts also covers key order and the way numbers are printed, which
        // comparing parsed values would miss.
        ASSERT_TRUE(zq_calib::format_calibration_toml(expected, &rendered, nullptr));
        EXPECT_EQ(rendered, text) << hand;
        zq_ik_context* ik = zq_ik_create(text, std::string(hand) == "left" ? ZQ_IK_HAND_LEFT : ZQ_IK_HAND_RIGHT);
        EXPECT_NE(ik, nullptr) << hand;
        zq_ik_destroy(ik);
    }
}

TEST(Finalize, ComposesStageThreeFourAndFiveRecords) {
    for (const bool with_stage5 : {false, true}) {
        Ctx ctx = profileWithDistinctStages("left", with_stage5);
        // Without Stage 5 the transmitter bias has to come from the seed. The 0.02 and 0.03
        // planted in the Stage 3 and 4 records would show if either were used instead.
        const zq_calib::HandCalibration seed = ctx->seed;
        ASSERT_EQ(zq_calib_finalize(ctx.get(), nullptr), 0);
        const zq_calib::HandCalibration out = parse(zq_calib_result_toml(ctx.get()));
        EXPECT_EQ(out.hand, "left");
        EXPECT_NEAR(out.base_position[1], -0.022, 1e-9);
        EXPECT_TRUE(out.has_palm_mcp);
        EXPECT_NEAR(out.palm_mcp[2][1], 0.002, 1e-9);
        for (int k = 0; k < 3; ++k) {
            // The thumb comes from Stage 4, whatever Stage 3 held for it.
            EXPECT_NEAR(out.bone_lengths[0][k], 50.0 + k, 1e-6);
            EXPECT_NEAR(out.coil_offset_rpy[0][k], -3.0 - k, 1e-6);
            // For k = 2 this also guards the Stage 5 run: Stage 5 holds -0.003 for the thumb, and
            // the result must still be the -0.002 of Stage 4.
            EXPECT_NEAR(out.coil_offset_pos[0][k], -0.002, 1e-9);
            EXPECT_NEAR(out.bone_lengths[2][k], 32.0 + 0.25 * k, 1e-6);
            EXPECT_NEAR(out.coil_offset_rpy[2][k], 3.0 + k, 1e-6);
        }
        // 0.001 x (3 + 1) = 0.004 in both runs, because the Stage 5 copy leaves this component
        // alone.
        EXPECT_NEAR(out.coil_offset_pos[3][0], 0.004, 1e-9);
        if (with_stage5) {
            EXPECT_NEAR(out.coil_offset_pos[3][2], -0.003, 1e-9);
            // Stage 3 gives 1 + 3 + 0 = 4. Stage 5 holds 77 here, so only its coil position and
            // transmitter bias are taken over, not its rotation.
            EXPECT_NEAR(out.coil_offset_rpy[3][0], 4.0, 1e-6);
            for (int f = 0; f < 5; ++f) {
                EXPECT_NEAR(out.coil_tx_bias[f][0], 0.0025 * f, 1e-9);
                EXPECT_NEAR(out.coil_tx_bias[f][1], -0.0025, 1e-9);
            }
        } else {
            // Without Stage 5 the Stage 3 value stays: 0.001 x 4 + 0.001 x 2 = 0.006.
            EXPECT_NEAR(out.coil_offset_pos[3][2], 0.006, 1e-9);
            for (int f = 0; f < 5; ++f)
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.coil_tx_bias[f][k], seed.coil_tx_bias[f][k], 1e-12);
        }
    }
}

TEST(Finalize, OutputPathGetsTheFileAndNoText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("hand_r.toml").toStdString();
    Ctx ctx = profileWithDistinctStages("right", false, path);
    ASSERT_EQ(zq_calib_finalize(ctx.get(), nullptr), 0);
    EXPECT_EQ(zq_calib_result_toml(ctx.get()), nullptr);
    zq_calib::HandCalibration back;
    std::string error;
    ASSERT_TRUE(zq_calib::load_seed_from_file(path, &back, &error)) << error;
    // 51 is the Stage 4 thumb length 50 + 1, so the file carries the composed result and not the
    // seed.
    EXPECT_NEAR(back.bone_lengths[0][1], 51.0, 1e-6);
}

TEST(Finalize, ReportHasTheFourLinesAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Ctx ctx = profileWithDistinctStages("right", false);
    ctx->stage3_rounds = 12;
    // More digits than the report prints: 0.0012345678912 has to come out as 0.00123456789, nine
    // significant digits. The Stage 4 orientation error is left unset and is expected as a plain
    // 0.
    ctx->stage3_pos_rmse_m = 0.0012345678912;
    ctx->stage3_ori_rmse_rad = 0.5;
    ctx->stage4_rounds = 4;
    ctx->stage4_pos_rmse_m = 0.002;
    ctx->thumb_s = 1.05;
    ctx->thumb_ratio_pp = 1.4;
    const std::string path = dir.filePath("r.json").toStdString();
    // An earlier report is replaced; a link where the old fixed temporary
    // name was is left alone.
    {
        // The inner block closes the file, so the old contents are on disk before finalize
        // replaces them.
        QFile old(QString::fromStdString(path));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    // The target is never created, so the link dangles. Writing through the link would create
    // `victim`, which is what the later exists check looks for.
    const QString victim = dir.filePath("victim");
    ASSERT_TRUE(QFile::link(victim, QString::fromStdString(path + ".tmp")));
    ASSERT_EQ(zq_calib_finalize(ctx.get(), path.c_str()), 0);
    QFile report(QString::fromStdString(path));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_EQ(report.readAll().toStdString(),
              "{\n  \"hand\": \"right\",\n"
              "  \"stage3\": {\"rounds\": 12, \"pos_rmse_m\": 0.00123456789, \"ori_rmse_rad\": 0.5},\n"
              "  \"stage4\": {\"rounds\": 4, \"pos_rmse_m\": 0.002, \"ori_rmse_rad\": 0, \"thumb_s\": 1.05, "
              "\"thumb_ratio_pp\": 1.4}\n}\n");
    EXPECT_FALSE(QFile::exists(victim));
    // QDir::System is needed to list a link whose target is missing, and QDir::Hidden makes a
    // leftover temporary file with a leading dot count too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2);  // r.json, the link
}

TEST(Finalize, ReportInAMissingFolderFailsAndKeepsTheNewText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Ctx ctx = profileWithDistinctStages("right", false);
    const std::string path = dir.filePath("missing/r.json").toStdString();
    EXPECT_EQ(zq_calib_finalize(ctx.get(), path.c_str()), 2);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kWriteText);
    // The report failing does not take the calibration back: the call returns 2, but the composed
    // TOML can still be read from the context.
    EXPECT_NE(zq_calib_result_toml(ctx.get()), nullptr);
    // Empty means that the missing folder was not created on the way and that no temporary file
    // was left in its parent.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

}  // namespace
}  // namespace finalize_test
