// The Stage 1/2 and coil rotation feeds through the C API on synthetic
// captures: what they keep, what they clear, and that a failure keeps the
// context as it was.

#include <zq_calib/zq_calib.h>

#include "calib_context.h"
#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace feed_stage12_test {
namespace {

// The feeds return 5 together with this text when a stage is called before the stages it depends
// on.
constexpr char kOrderText[] = "请按顺序做完前面的动作再继续。";
constexpr char kClenchText[] = "反复握拳动作不够充分，没采到有效数据，请重来。";

// zq_calib_create hands out a raw pointer that only zq_calib_destroy may release. Held in a
// unique_ptr, the context is also released when a failed ASSERT leaves the test early.
struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

Ctx makeCtx(const char* hand) {
    return Ctx(zq_calib_create(hand, zq_calib_default_seed_toml(hand), zq_calib_default_axis_map_json(), ""));
}

// The captures of one hand: 2 s still open hand and fist, 5 s of clenching,
// and a few spoilt variants.
struct Captures {
    // QTemporaryDir deletes its folder when it is destroyed, so the paths below are good only
    // while this object lives. Each test declares its captures before the context and feeds from
    // them while both exist.
    QTemporaryDir dir;
    std::string open, fist, repeated, slow, shortOpen, high;
    explicit Captures(const char* hand) {
        calibsim::HandTruth truth;
        truth.hand = hand;
        // Known truths for the test to find again: Stage 1 has to return the first angle, 5.0,
        // within 1e-6, and the coil rotation has to return the 12.0 and -7.0 of the next line
        // within 0.1.
        truth.base_rpy_deg[0] = 5.0, truth.base_rpy_deg[1] = -2.5, truth.base_rpy_deg[2] = 8.0;
        truth.coil_offset_rpy_deg[1][0] = 12.0, truth.coil_offset_rpy_deg[3][2] = -7.0;
        // The truth is a parameter and not captured, so that the raised hand below can go through
        // the same writer. The options come by value, so changing `clench` after a call does not
        // touch a take already written.
        const auto write = [&](const calibsim::HandTruth& t, calibsim::Gesture g, calibsim::GestureOptions o,
                               const char* name) {
            return synthetic::writeTake(dir, t, g, o, QString::fromLatin1(name)).toStdString();
        };
        open = write(truth, calibsim::Gesture::OpenStatic, {}, "open_static");
        fist = write(truth, calibsim::Gesture::FistStatic, {}, "fist_static");
        calibsim::GestureOptions clench;
        clench.duration_s = 5.0;
        repeated = write(truth, calibsim::Gesture::RepeatedFist, clench, "repeated_fist");
        // At 0.02 Hz a take of 5 s covers 0.02 x 5 = 0.1 of a clenching cycle. The hand hardly
        // moves, and the coil rotation feed must refuse the take with code 3.
        clench.clench_hz = 0.02;
        slow = write(truth, calibsim::Gesture::RepeatedFist, clench, "slow_fist");
        calibsim::GestureOptions brief;
        // Everything but the length is as in the good open hand take, so a refusal can only come
        // from the single second of recording.
        brief.duration_s = 1.0;
        shortOpen = write(truth, calibsim::Gesture::OpenStatic, brief, "short_open");
        // A copy of the same hand that differs only in the height of its base. Stage 2 is the one
        // that places the base, so this take is meant to fail there and not for shaking or length.
        calibsim::HandTruth raised = truth;
        raised.base_pos_m[2] = 0.15;
        high = write(raised, calibsim::Gesture::OpenStatic, {}, "high_open");
    }
};

class FeedRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(FeedRoad, StagesOneTwoAndCoilRotationKeepTheirResults) {
    const Captures caps(GetParam());
    Ctx ctx = makeCtx(GetParam());
    ASSERT_EQ(zq_calib_feed_stage12(ctx.get(), caps.open.c_str(), caps.fist.c_str(), 0, 0), 0)
        << zq_calib_last_error(ctx.get());
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "");
    EXPECT_TRUE(ctx->stage12_done);
    EXPECT_FALSE(ctx->coil_rot_done);
    // The comparison is of bytes, without a tolerance: after the feed the seed must hold the
    // reference bone lengths themselves, not values computed close to them.
    EXPECT_EQ(std::memcmp(ctx->seed.bone_lengths, zq_calib::kReferenceBoneLengthsMm, sizeof ctx->seed.bone_lengths), 0);
    // The seed carries knuckles, so Stage 2 placed them and they went back.
    ASSERT_TRUE(ctx->stage2.palm_mcp_present);
    EXPECT_TRUE(ctx->seed.has_palm_mcp);
    EXPECT_EQ(std::memcmp(ctx->seed.palm_mcp, ctx->stage2.palm_mcp_m, sizeof ctx->seed.palm_mcp), 0);
    EXPECT_NEAR(ctx->stage1.base_rot_rpy_deg[0], 5.0, 1e-6);
    // The context keeps both loaded takes after the feed. The failure test below uses the address
    // of the open one to see that it was not replaced.
    ASSERT_TRUE(ctx->open_static && ctx->fist_static);

    // Whatever the seed says of the thumb coil, the coil rotation zeroes it.
    ctx->seed.coil_offset_rpy[0][1] = 4.0;
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx.get(), caps.repeated.c_str(), 0), 0) << zq_calib_last_error(ctx.get());
    EXPECT_TRUE(ctx->coil_rot_done);
    // This is a reference into the context, so it shows whatever the latest coil rotation feed
    // stored. The checks on it must stay ahead of the second feed.
    const zq_calib::StagedCalib& staged = ctx->after_coil_rot;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(staged.coil_offset_rot_rpy[0][k], 0.0);
    EXPECT_NEAR(staged.coil_offset_rot_rpy[1][0], 12.0, 0.1);
    EXPECT_NEAR(staged.coil_offset_rot_rpy[3][2], -7.0, 0.1);
    // The staged record is put together from several sources: base rotation, gyro bias and angle
    // from Stage 1, base position from Stage 2, and the transmitter bias from the seed. Each must
    // arrive bit for bit, hence memcmp.
    EXPECT_EQ(std::memcmp(staged.base_rot, ctx->stage1.base_rotation, sizeof staged.base_rot), 0);
    EXPECT_EQ(std::memcmp(staged.base_pos, ctx->stage2.base_pos_m, sizeof staged.base_pos), 0);
    EXPECT_EQ(std::memcmp(staged.gyro_bias_dps, ctx->stage1.gyro_bias, sizeof staged.gyro_bias_dps), 0);
    EXPECT_EQ(std::memcmp(staged.coil_tx_bias, ctx->seed.coil_tx_bias, sizeof staged.coil_tx_bias), 0);
    EXPECT_EQ(staged.stage1_angle, ctx->stage1.pitch_copy_deg);
    EXPECT_EQ(ctx->repeated_fist_path, caps.repeated);

    // A second success replaces the results and sends Stages 3 and 4 back;
    // a prefix of half a second still keeps 210 frames.
    ctx->stage3_done = ctx->stage4_done = true;
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx.get(), caps.repeated.c_str(), 0.5), 0) << zq_calib_last_error(ctx.get());
    EXPECT_FALSE(ctx->stage3_done || ctx->stage4_done);
    EXPECT_EQ(ctx->repeated_fist->frame_count, 210);
    EXPECT_EQ(ctx->repeated_fist_prefix_s, 0.5);
    // A copy, not a reference: it has to hold the old numbers while the next feed has its chance
    // to overwrite the context.
    const zq_calib::CoilRotResult kept = ctx->coil_rot;

    // A failed one keeps what was there.
    ctx->stage3_done = true;
    // This call passes a prefix of 0 where the last good one passed 0.5. The later check for 0.5
    // therefore shows that even the parameters of a failed feed are not stored.
    EXPECT_EQ(zq_calib_feed_coil_rot(ctx.get(), caps.slow.c_str(), 0), 3);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kClenchText);
    EXPECT_EQ(std::memcmp(ctx->coil_rot.rot_rpy_deg, kept.rot_rpy_deg, sizeof kept.rot_rpy_deg), 0);
    EXPECT_EQ(std::memcmp(ctx->coil_rot.n_fast_frames, kept.n_fast_frames, sizeof kept.n_fast_frames), 0);
    EXPECT_TRUE(ctx->coil_rot_done && ctx->stage3_done);
    EXPECT_EQ(ctx->repeated_fist_prefix_s, 0.5);

    // Stages 1 and 2 again: the coil rotation must be redone before Stage 3.
    ASSERT_EQ(zq_calib_feed_stage12(ctx.get(), caps.open.c_str(), caps.fist.c_str(), 0, 0), 0);
    EXPECT_FALSE(ctx->coil_rot_done || ctx->stage3_done || ctx->stage4_done);
    // after_coil_rot still holds numbers from the earlier feeds, yet Stage 3 must refuse. What
    // counts is the cleared flag, not whether an old record is there.
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), caps.repeated.c_str(), 0), 5);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
}

INSTANTIATE_TEST_SUITE_P(BothHands, FeedRoad, ::testing::Values("right", "left"));

TEST(FeedStage12, PoorGesturesFailAsStagesAndKeepThePreviousResults) {
    const Captures caps("right");
    Ctx ctx = makeCtx("right");
    ASSERT_EQ(zq_calib_feed_stage12(ctx.get(), caps.open.c_str(), caps.fist.c_str(), 0, 0), 0);
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx.get(), caps.repeated.c_str(), 0), 0);
    const zq_calib::Stage1Result stage1 = ctx->stage1;
    const zq_calib::Stage2Result stage2 = ctx->stage2;
    // Only the address is kept, and the context still owns the take. An equal pointer later means
    // that the failed feed did not swap in a newly loaded take, even one with the same contents.
    const zq_calib::CalibSession* openTake = ctx->open_static.get();
    struct Case {
        const std::string* open;
        const std::string* fist;
        const char* text;
    };
    // All four return 3, so only the text tells them apart. The first two are caught by the
    // quality of the recording, while the last two are steady and long enough but give no usable
    // solution, and share one text.
    const Case cases[] = {
        {&caps.repeated, &caps.fist, "手晃动太大，没采到稳定数据，请保持姿势后重录。"},
        {&caps.shortOpen, &caps.fist, "录制太短或一直在动，没采到稳定数据，请重来。"},
        {&caps.open, &caps.open, "这次没算出来，请重录这一段再试。"},   // no finger curled
        {&caps.high, &caps.fist, "这次没算出来，请重录这一段再试。"},   // base height off the glove
    };
    // No fresh context is made for each case. Since a failure must change nothing, each round
    // starts from the same good results, and one that leaked a change would show up in its own
    // checks.
    for (const Case& c : cases) {
        EXPECT_EQ(zq_calib_feed_stage12(ctx.get(), c.open->c_str(), c.fist->c_str(), 0, 0), 3) << c.text;
        EXPECT_STREQ(zq_calib_last_error(ctx.get()), c.text);
        EXPECT_EQ(std::memcmp(ctx->stage1.base_rotation, stage1.base_rotation, sizeof stage1.base_rotation), 0);
        EXPECT_EQ(std::memcmp(ctx->stage1.gyro_bias, stage1.gyro_bias, sizeof stage1.gyro_bias), 0);
        EXPECT_EQ(std::memcmp(ctx->stage2.base_pos_m, stage2.base_pos_m, sizeof stage2.base_pos_m), 0);
        EXPECT_EQ(std::memcmp(ctx->stage2.palm_mcp_m, stage2.palm_mcp_m, sizeof stage2.palm_mcp_m), 0);
        EXPECT_EQ(ctx->open_static.get(), openTake);
        EXPECT_TRUE(ctx->stage12_done && ctx->coil_rot_done);
    }
    // A take that cannot be read returns 2, apart from the 3 of a take that was read but was no
    // good.
    EXPECT_EQ(zq_calib_feed_stage12(ctx.get(), "/nonexistent/open.npz", caps.fist.c_str(), 0, 0), 2);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "录制文件读失败，请重录这一段。");
}

TEST(FeedCoilRot, BeforeStagesOneAndTwoIsOutOfOrder) {
    Ctx ctx = makeCtx("right");
    // Nothing in this test writes that file. Getting 5 and not the 2 of a failed read shows that
    // the order is checked before the file is opened.
    EXPECT_EQ(zq_calib_feed_coil_rot(ctx.get(), "repeated_fist.npz", 0), 5);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
}

TEST(UseCompletedProfile, SetsStagesOneToFourAndClearsStageFive) {
    Ctx ctx = makeCtx("right");
    // Set by hand first, so that the false expected below is the work of the call and not the
    // state of a new context.
    ctx->stage5_done = true;
    ASSERT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
    EXPECT_TRUE(ctx->stage12_done && ctx->coil_rot_done && ctx->stage3_done && ctx->stage4_done);
    EXPECT_FALSE(ctx->stage5_done);
}

}  // namespace
}  // namespace feed_stage12_test
