// The C API frame: create's argument table, error codes and per-thread last
// errors, cancellation, order rules, the error text mapping, exceptions at
// the boundary, and the built-in texts.

#include "calib_context.h"
#include "feed_operations.h"

#include <zq_calib/zq_calib.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <barrier>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

// The user texts are spelled out here instead of being taken from the library, so a changed
// wording fails the tests.
constexpr char kOrderText[] = "请按顺序做完前面的动作再继续。";
constexpr char kCancelText[] = "已取消。";
constexpr char kOtherText[] = "这次没算出来，请重录这一段再试。";

// Ends contexts through the C function, as a caller of the API would.
struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

// The hand is "left" whatever the seed says; tests pass the right hand's seed to see which of the
// two wins.
Ctx makeCtx(const char* seed = nullptr) {
    if (!seed) seed = zq_calib_default_seed_toml("left");
    return Ctx(zq_calib_create("left", seed, zq_calib_default_axis_map_json(), ""));
}

TEST(CalibCreate, ArgumentTable) {
    const char* seed = zq_calib_default_seed_toml("left");
    // Leading blanks must be skipped before the check for an opening brace.
    const std::string axis = std::string("  \n\t") + zq_calib_default_axis_map_json();
    struct Case {
        const char* hand;
        const char* seed;
        const char* axis;
        const char* out;
        bool made;
    };
    // "{}" is enough because create looks no further than the first character that is not a blank.
    // "\x01" does not count as a blank, so the brace after it is not reached, and the text of
    // three blanks runs into its terminator.
    const Case cases[] = {
        {"left", seed, axis.c_str(), "", true},
        {"right", seed, "{}", "/tmp/x.toml", true},
        {"left", seed, "[1, 2]", "", false},
        {"left", seed, "/etc/axis_map.json", "", false},
        {"left", seed, " \x01{}", "", false},
        {"left", seed, "", "", false},
        {"left", seed, "   ", "", false},
        {"Left", seed, "{}", "", false},
        {"left", "", "{}", "", false},
        {nullptr, seed, "{}", "", false},
        {"left", nullptr, "{}", "", false},
        {"left", seed, nullptr, "", false},
        {"left", seed, "{}", nullptr, false},
    };
    for (const Case& c : cases) {
        Ctx ctx(zq_calib_create(c.hand, c.seed, c.axis, c.out));
        EXPECT_EQ(ctx != nullptr, c.made) << (c.hand ? c.hand : "null") << " / " << (c.axis ? c.axis : "null");
        if (ctx) {
            // No error reads as an empty string, whereas no result reads as a null pointer.
            EXPECT_STREQ(zq_calib_last_error(ctx.get()), "");
            EXPECT_STREQ(zq_calib_result_toml(ctx.get()), nullptr);
        }
    }
}

TEST(CalibCreate, FreshContextHoldsItsTextsAndBuiltInConfiguration) {
    // Neither "seed" nor "{}" is a usable configuration, which shows that create stores the texts
    // without parsing them.
    Ctx ctx(zq_calib_create("right", "seed", "{}", "out.toml"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->hand, "right");
    EXPECT_EQ(ctx->model_path, "embedded://zelora.urdf");
    EXPECT_EQ(ctx->seed_toml, "seed");
    EXPECT_EQ(ctx->out_toml_path, "out.toml");
    // The parsed seed stays empty and config_loaded false until an operation loads them.
    EXPECT_TRUE(ctx->seed.hand.empty());
    EXPECT_FALSE(ctx->config_loaded);
    // This default, 0.2 mm, is in place before any configuration has been loaded.
    EXPECT_DOUBLE_EQ(ctx->config.stage5.rmse_budget_m, 0.0002);
}

TEST(CalibApi, NullContext) {
    EXPECT_STREQ(zq_calib_last_error(nullptr), "内部错误：标定未创建。");
    // The codes are written as numbers throughout, so renumbering the constants that C callers
    // rely on fails here. 1 is ZQ_CALIB_ERR_NULL.
    EXPECT_EQ(zq_calib_feed_stage12(nullptr, "a", "b", 0, 0), 1);
    EXPECT_EQ(zq_calib_feed_coil_rot(nullptr, "a", 0), 1);
    EXPECT_EQ(zq_calib_feed_stage3(nullptr, "a", 0), 1);
    EXPECT_EQ(zq_calib_feed_stage4(nullptr, "a", 0), 1);
    EXPECT_EQ(zq_calib_stage5(nullptr, "a", "b", "c", "d", 0), 1);
    EXPECT_EQ(zq_calib_use_completed_profile(nullptr), 1);
    EXPECT_EQ(zq_calib_finalize(nullptr, nullptr), 1);
    EXPECT_EQ(zq_calib_result_toml(nullptr), nullptr);
    // These two return nothing; the check is that they come back at all.
    zq_calib_request_cancel(nullptr);
    zq_calib_destroy(nullptr);
}

TEST(CalibApi, NullPathGivesOneAndKeepsTheText) {
    Ctx ctx = makeCtx();
    // Leaves an order error behind, so the last line can tell whether the null path calls touched
    // the text. They return before guarded and must not.
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), "x.npz", 0), 5);
    EXPECT_EQ(zq_calib_feed_stage12(ctx.get(), nullptr, "b", 0, 0), 1);
    EXPECT_EQ(zq_calib_feed_stage12(ctx.get(), "a", nullptr, 0, 0), 1);
    EXPECT_EQ(zq_calib_feed_coil_rot(ctx.get(), nullptr, 0), 1);
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), nullptr, 0), 1);
    EXPECT_EQ(zq_calib_feed_stage4(ctx.get(), nullptr, 0), 1);
    // One null among the four pinch paths is enough to refuse the call.
    EXPECT_EQ(zq_calib_stage5(ctx.get(), "a", "b", nullptr, "d", 0), 1);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
}

// feed_stage12 and use_completed_profile are absent because they have no order rule; either can be
// the first call on a context.
TEST(CalibApi, OrderRulesOnAFreshContext) {
    Ctx ctx = makeCtx();
    EXPECT_EQ(zq_calib_feed_coil_rot(ctx.get(), "x.npz", 0), 5);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), "x.npz", 0), 5);
    EXPECT_EQ(zq_calib_feed_stage4(ctx.get(), "x.npz", 0), 5);
    EXPECT_EQ(zq_calib_stage5(ctx.get(), "a", "b", "c", "d", 0), 5);
    // With stage12_done false this takes the "nothing to finalize" branch, which maps to the same
    // user text as the stages above.
    EXPECT_EQ(zq_calib_finalize(ctx.get(), nullptr), 5);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
}

TEST(CalibApi, FinalizeAfterStagesOneAndTwoOnlyIsStillOutOfOrder) {
    Ctx ctx = makeCtx();
    // Setting the flag by hand skips the capture work and gets finalize past its first test to the
    // second. That one has its own technical text, which the table in ErrorText does not list, so
    // its mapping is checked here.
    ctx->stage12_done = true;
    EXPECT_EQ(zq_calib_finalize(ctx.get(), nullptr), 5);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOrderText);
}

TEST(CalibApi, CancelStopsEveryLaterCall) {
    Ctx ctx = makeCtx();
    // The request itself leaves the cancelled text on the calling thread, before any operation has
    // noticed the flag.
    zq_calib_request_cancel(ctx.get());
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kCancelText);
    // The paths name no captures, but the cancel check returns 4 before they are opened.
    EXPECT_EQ(zq_calib_feed_stage12(ctx.get(), "a", "b", 0, 0), 4);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kCancelText);
    // Cancellation is checked before the order rules.
    EXPECT_EQ(zq_calib_feed_coil_rot(ctx.get(), "a", 0), 4);
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), "a", 0), 4);
    EXPECT_EQ(zq_calib_feed_stage4(ctx.get(), "a", 0), 4);
    EXPECT_EQ(zq_calib_stage5(ctx.get(), "a", "b", "c", "d", 0), 4);
    EXPECT_EQ(zq_calib_use_completed_profile(ctx.get()), 4);
    EXPECT_EQ(zq_calib_finalize(ctx.get(), nullptr), 4);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kCancelText);
}

TEST(CalibApi, UseCompletedProfileOpensStageFiveAndFinalize) {
    // A right hand's seed in a left hand's context, so that the hand check below can tell the two
    // apart.
    Ctx ctx = makeCtx(zq_calib_default_seed_toml("right"));
    ASSERT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "");
    EXPECT_TRUE(ctx->config_loaded);
    EXPECT_TRUE(ctx->stage12_done && ctx->coil_rot_done && ctx->stage3_done && ctx->stage4_done);
    EXPECT_EQ(ctx->seed.hand, "left");  // the context's hand, not the text's
    // The profile's own bones, not the reference table of a base run.
    EXPECT_DOUBLE_EQ(ctx->after_stage3.bone_lengths[0][0], 44.613);
    EXPECT_DOUBLE_EQ(ctx->after_stage4.seed.bone_lengths[1][2], 22.012);
    // Past the order rules: Stage 5 and the thumb stage get as far as their
    // captures, and finalize renders the profile.
    EXPECT_EQ(zq_calib_stage5(ctx.get(), "a", "b", "c", "d", 0), 2);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "录制文件读失败，请重录这一段。");
    // The failed load must leave stage4_done set, because finalize on the next line still needs
    // it.
    EXPECT_EQ(zq_calib_feed_stage4(ctx.get(), "t.npz", 0), 2);
    EXPECT_EQ(zq_calib_finalize(ctx.get(), nullptr), 0);
    EXPECT_NE(zq_calib_result_toml(ctx.get()), nullptr);
}

TEST(CalibApi, MalformedSeedFailsAsALoadOnFirstParse) {
    // The unary plus turns each lambda into a plain function pointer. Without it the two closures
    // have different types and the braced list has no common type to loop over.
    for (auto run : {+[](zq_calib_ctx* c) { return zq_calib_use_completed_profile(c); },
                     +[](zq_calib_ctx* c) { return zq_calib_feed_stage12(c, "a.npz", "b.npz", 0, 0); }}) {
        Ctx ctx = makeCtx("hand = [not toml");
        EXPECT_EQ(run(ctx.get()), 2);
        // A TOML parse error has no row of its own in the mapping, so the general text is shown.
        EXPECT_STREQ(zq_calib_last_error(ctx.get()), kOtherText);  // "TOML parse error: ..."
        EXPECT_TRUE(ctx->config_loaded);  // the configuration stays loaded
        // The profile is parsed into a local and moved into the context only on success, so a
        // failed parse leaves the seed empty.
        EXPECT_TRUE(ctx->seed.hand.empty());
    }
}

TEST(CalibApi, BaseSeedGetsReferenceBonesAndTheContextHand) {
    Ctx ctx = makeCtx(zq_calib_default_seed_toml("right"));
    // Fails later on (no such captures); the seed was parsed before that.
    EXPECT_NE(zq_calib_feed_stage12(ctx.get(), "a.npz", "b.npz", 0, 0), 0);
    EXPECT_EQ(ctx->seed.hand, "left");
    // Contrast with the completed profile test, where the bones of the text itself are kept.
    EXPECT_DOUBLE_EQ(ctx->seed.bone_lengths[4][2], 19.427160493827163);
    EXPECT_DOUBLE_EQ(ctx->seed.coil_along_bone_mm[0], 16.0);
}

TEST(ErrorText, OneTechnicalTextPerRow) {
    struct Case {
        const char* technical;
        const char* user;
    };
    // Several rows share words but need different answers: "coil_rot: 12 frames above omega
    // threshold" is about the motion, while "feed_coil_rot required before stage3" is about the
    // order. Rows with counts or paths in them show that the whole text need not match. A new
    // pattern must leave these pairs apart.
    const Case cases[] = {
        {"", "标定失败，请重录这一段再试。"},
        {"cancelled", "已取消。"},
        {"static window: variance above threshold", "手晃动太大，没采到稳定数据，请保持姿势后重录。"},
        {"static window: no window of required duration", "录制太短或一直在动，没采到稳定数据，请重来。"},
        {"static window: too few frames", "没采到稳定数据，请保持姿势后重录。"},
        {"coil_rot: 12 frames above omega threshold", "反复握拳动作不够充分，没采到有效数据，请重来。"},
        {"imu_acc_g median |a|=900.0 looks like ADC, expected physical g (~1)",
         "手套信号不完整（线圈或姿态丢失），请检查佩戴后重录。"},
        {"3/400 frames lack 5x coil_valid + 5x imu_valid + tx_ahrs_valid",
         "手套信号不完整（线圈或姿态丢失），请检查佩戴后重录。"},
        {"feed_coil_rot required before stage3", kOrderText},
        {"nothing to finalize", kOrderText},
        {"report rename failed", "结果文件写失败，请检查磁盘后重试。"},
        {"calib_ik_config [outer] missing use_rot", "标定配置异常，请检查安装后重试。"},
        {"URDF: no robot", "标定配置异常，请检查安装后重试。"},
        {"cannot open: /x.npz", "录制文件读失败，请重录这一段。"},
        {"calib session v2: missing key 'seq'", "录制文件读失败，请重录这一段。"},
        {"reporting nothing", kOtherText},  // "report" without its blank
        {"Cancelled", kOtherText},          // case-sensitive
        {"solver diverged", kOtherText},
    };
    for (const Case& c : cases) EXPECT_STREQ(zq_calib::map_error_text(c.technical), c.user) << c.technical;
}

TEST(ErrorText, SetErrorAndCheckCancel) {
    // Without a context the code still comes back, so callers can return set_error directly.
    EXPECT_EQ(zq_calib::set_error(nullptr, 3, "x"), 3);
    EXPECT_EQ(zq_calib::check_cancel(nullptr), 1);
    Ctx ctx = makeCtx();
    EXPECT_EQ(zq_calib::check_cancel(ctx.get()), 0);
    EXPECT_EQ(zq_calib::set_error(ctx.get(), 2, "npy data truncated"), 2);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "录制文件读失败，请重录这一段。");
    // Returns 0, which lets a body end with return clear_error(&ctx) and leave no old text after a
    // success.
    EXPECT_EQ(zq_calib::clear_error(ctx.get()), 0);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), "");
}

}  // namespace

TEST(CalibApi, TwoThreadsFailingTogetherEachReadTheirOwnText) {
    Ctx ctx = makeCtx();
    // Both reach the order rule of their stage; the texts they leave differ
    // by construction below, so any sharing would show.
    for (int run = 0; run < 200; ++run) {
        // Used twice per run: the first wait starts both threads together, the second holds back
        // the reads until both errors are written. With one shared text, at least one thread would
        // then read the other's.
        std::barrier sync(2);
        std::string seen[2];
        auto worker = [&](int i) {
            sync.arrive_and_wait();
            const int code = i == 0 ? zq_calib::set_error(ctx.get(), 3, "static window: variance above")
                                    : zq_calib::set_error(ctx.get(), 2, "cannot open: x");
            sync.arrive_and_wait();
            seen[i] = zq_calib_last_error(ctx.get());
            (void)code;
        };
        // New threads in each run, so neither starts with a text from an earlier one. The results
        // are compared only after both joins.
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        ASSERT_EQ(seen[0], "手晃动太大，没采到稳定数据，请保持姿势后重录。") << run;
        ASSERT_EQ(seen[1], "录制文件读失败，请重录这一段。") << run;
    }
}

TEST(CalibApi, TwoOperationsFailingTogetherThroughTheApi) {
    // This seed never parses, so use_completed_profile never sets the progress flags. Stage 3
    // therefore stays out of order in all 100 runs, however the two calls interleave.
    Ctx ctx = makeCtx("hand = [not toml");
    for (int run = 0; run < 100; ++run) {
        std::barrier sync(2);
        int codes[2] = {};
        std::string seen[2];
        std::thread a([&] {
            sync.arrive_and_wait();
            // Fails on the order rule with 5, while the other thread gets past its checks and
            // fails on loading with 2.
            codes[0] = zq_calib_feed_stage3(ctx.get(), "r.npz", 0);  // out of order
            sync.arrive_and_wait();
            seen[0] = zq_calib_last_error(ctx.get());
        });
        std::thread b([&] {
            sync.arrive_and_wait();
            codes[1] = zq_calib_use_completed_profile(ctx.get());  // seed does not parse
            sync.arrive_and_wait();
            seen[1] = zq_calib_last_error(ctx.get());
        });
        a.join();
        b.join();
        ASSERT_EQ(codes[0], 5);
        ASSERT_EQ(codes[1], 2);
        ASSERT_EQ(seen[0], kOrderText) << run;
        ASSERT_EQ(seen[1], kOtherText) << run;
    }
}

TEST(CalibApi, ExceptionsStopAtTheBoundary) {
    Ctx ctx = makeCtx();
    struct Case {
        // std::function gives the different closures one type. The throwing lambdas need the
        // written int return type, since a body that only throws would be deduced as void.
        std::function<int()> body;
        int code;
        const char* text;
    };
    // Where the exception is thrown decides the code: 3 directly in the body, 2 inside
    // while_loading. The text is mapped from the exception's message; a thrown int has none, so it
    // gets the general text.
    const Case cases[] = {
        {[]() -> int { throw std::runtime_error("static window: variance above threshold"); }, 3,
         "手晃动太大，没采到稳定数据，请保持姿势后重录。"},
        {[]() -> int { throw 42; }, 3, kOtherText},
        {[] { return zq_calib::while_loading([]() -> int { throw std::runtime_error("zip data OOB: x"); }); }, 2,
         "录制文件读失败，请重录这一段。"},
        {[] { return zq_calib::while_loading([]() -> int { throw std::bad_alloc(); }); }, 2, kOtherText},
        {[] { return zq_calib::while_loading([] { return 0; }); }, 0, ""},
    };
    for (const Case& c : cases) {
        // Without this the last row, which succeeds and expects an empty text, would see the error
        // of the row before it.
        zq_calib::clear_error(ctx.get());
        EXPECT_EQ(zq_calib::guarded_call(ctx.get(), c.body), c.code);
        EXPECT_STREQ(zq_calib_last_error(ctx.get()), c.text);
    }
    // Still usable afterwards.
    EXPECT_EQ(zq_calib_use_completed_profile(ctx.get()), 0);
}

TEST(CalibBuiltInTexts, VersionSeedsAndAxisMap) {
    // The same literals stand in zq_calib_api.cpp; change both places together.
    EXPECT_STREQ(zq_calib_version(), "1.1.4");
    EXPECT_STREQ(zq_calib_build_time(), "2026-10-13 13:32:34");
    EXPECT_STREQ(zq_calib_default_seed_toml("left"), zq_ik_default_calibration_toml(ZQ_IK_HAND_LEFT));
    EXPECT_STREQ(zq_calib_default_seed_toml("right"), zq_ik_default_calibration_toml(ZQ_IK_HAND_RIGHT));
    EXPECT_EQ(zq_calib_default_seed_toml(nullptr), nullptr);
    EXPECT_EQ(zq_calib_default_seed_toml("Left"), nullptr);
    EXPECT_EQ(zq_calib_default_seed_toml(""), nullptr);
    // Compares addresses, not contents: the function must pass on the pointer from zq_ik and not a
    // copy of the text.
    EXPECT_EQ(zq_calib_default_axis_map_json(), zq_ik_default_axis_map_json());
}
