// Stage 3 through the C API on 5 s synthetic captures after Stages 1, 2 and
// the coil rotation: recovery of known finger scales and ratios for both
// hands, the reuse of the coil rotation's take, and cancellation.

#include <zq_calib/stage3.h>
#include <zq_calib/zq_calib.h>

#include "calib_context.h"
#include "stage3_truth.h"
#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

constexpr char kCancelText[] = "已取消。";
using stage3_truth::fingerTruth;
using stage3_truth::kTruthScale;
using stage3_truth::Ratios;
using stage3_truth::truthRatio;

struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

Ctx makeCtx(const char* hand) {
    return Ctx(zq_calib_create(hand, zq_calib_default_seed_toml(hand), zq_calib_default_axis_map_json(), ""));
}

struct Captures {
    QTemporaryDir dir;
    std::string open, fist, repeated;
    explicit Captures(const calibsim::HandTruth& truth) {
        const auto write = [&](calibsim::Gesture g, calibsim::GestureOptions o, const char* name) {
            return synthetic::writeTake(dir, truth, g, o, QString::fromLatin1(name)).toStdString();
        };
        open = write(calibsim::Gesture::OpenStatic, {}, "open_static");
        fist = write(calibsim::Gesture::FistStatic, {}, "fist_static");
        calibsim::GestureOptions clench;
        clench.duration_s = 5.0;
        repeated = write(calibsim::Gesture::RepeatedFist, clench, "repeated_fist");
    }
};

// Stages 1, 2 and the coil rotation on the captures.
void feedUpToCoilRot(zq_calib_ctx* ctx, const Captures& caps) {
    ASSERT_EQ(zq_calib_feed_stage12(ctx, caps.open.c_str(), caps.fist.c_str(), 0, 0), 0) << zq_calib_last_error(ctx);
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx, caps.repeated.c_str(), 0), 0) << zq_calib_last_error(ctx);
}

double scaleOf(const zq_calib::StagedCalib& s, int f) {
    double total = 0, ref = 0;
    for (int k = 0; k < 3; ++k) total += s.bone_lengths[f][k], ref += zq_calib::kReferenceBoneLengthsMm[f][k];
    return total / ref;
}

struct RecoveryCase {
    const char* name;
    const char* hand;
    Ratios ratios;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Stage3Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// Tolerances reached on these captures. Scales: within 0.03 of the truth
// (small errors of Stages 1, 2 and the coil rotation, and the ratios below,
// shift the best scale by a grid step of 0.01 or two); the margin covers the
// rounding of a 0.03 step. Ratios: hardly determined by the coil positions;
// the inner IK's neutral prior (w_reg) draws them towards the ends of their
// anatomical ranges whatever the truth, r_pp by up to 0.53 and r_mp by up to
// 0.23 here.
constexpr double kScaleTolerance = 0.0301;
constexpr double kRppTolerance = 0.55;
constexpr double kRmpTolerance = 0.25;

TEST_P(Stage3Recovery, FindsTheFourFingerScalesAndRatios) {
    const RecoveryCase& c = GetParam();
    const Captures caps(fingerTruth(c.hand, c.ratios));
    Ctx ctx = makeCtx(c.hand);
    feedUpToCoilRot(ctx.get(), caps);
    const zq_calib::StagedCalib before = ctx->after_coil_rot;
    // The coil rotation's take serves again: the file is no longer needed.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(caps.repeated)));
    ASSERT_EQ(zq_calib_feed_stage3(ctx.get(), caps.repeated.c_str(), 0), 0) << zq_calib_last_error(ctx.get());
    ASSERT_TRUE(ctx->stage3_done);
    const zq_calib::StagedCalib& s = ctx->after_stage3;
    for (int k = 0; k < 4; ++k) {
        const int f = k + 1;
        EXPECT_NEAR(scaleOf(s, f), kTruthScale[k], kScaleTolerance) << "finger " << f;
        EXPECT_NEAR(s.bone_lengths[f][0] / s.bone_lengths[f][2], truthRatio(k, c.ratios, false), kRppTolerance)
            << "finger " << f;
        EXPECT_NEAR(s.bone_lengths[f][1] / s.bone_lengths[f][2], truthRatio(k, c.ratios, true), kRmpTolerance)
            << "finger " << f;
        // The truth's knuckles are the seed's: the probe leaves them.
        EXPECT_EQ(s.seed.palm_mcp[f][2], before.seed.palm_mcp[f][2]) << "finger " << f;
    }
    // The four come out in the truth's order: index, little, middle, ring.
    EXPECT_LT(scaleOf(s, 1), scaleOf(s, 4));
    EXPECT_LT(scaleOf(s, 4), scaleOf(s, 2));
    EXPECT_LT(scaleOf(s, 2), scaleOf(s, 3));
    // The thumb belongs to Stage 4.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.bone_lengths[0][k], before.bone_lengths[0][k]);
        EXPECT_EQ(s.coil_offset_rot_rpy[0][k], before.coil_offset_rot_rpy[0][k]);
        EXPECT_EQ(s.coil_offset_pos[0][k], before.coil_offset_pos[0][k]);
    }
    // The search never moves coil positions: offsets stay bit-identical.
    EXPECT_EQ(std::memcmp(s.coil_offset_pos, before.coil_offset_pos, sizeof s.coil_offset_pos), 0);
    EXPECT_GE(ctx->stage3_rounds, 2);
    EXPECT_LE(ctx->stage3_rounds, 4);
    EXPECT_GT(ctx->stage3_pos_rmse_m, 0.0);
    EXPECT_LT(ctx->stage3_pos_rmse_m, 0.003);

    // Another prefix loads again; the file is gone, and nothing stored moves.
    const zq_calib::StagedCalib kept = ctx->after_stage3;
    const int rounds = ctx->stage3_rounds;
    const double rmse = ctx->stage3_pos_rmse_m;
    EXPECT_EQ(zq_calib_feed_stage3(ctx.get(), caps.repeated.c_str(), 1.0), 2);
    EXPECT_TRUE(ctx->stage3_done);
    EXPECT_EQ(std::memcmp(ctx->after_stage3.bone_lengths, kept.bone_lengths, sizeof kept.bone_lengths), 0);
    EXPECT_EQ(ctx->stage3_rounds, rounds);
    EXPECT_EQ(ctx->stage3_pos_rmse_m, rmse);
}

TEST(Stage3Feed, CancelDuringTheSearchReturnsFour) {
    const Captures caps(fingerTruth("right", Ratios::Centres));
    Ctx ctx = makeCtx("right");
    feedUpToCoilRot(ctx.get(), caps);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        zq_calib_request_cancel(ctx.get());
    });
    const int code = zq_calib_feed_stage3(ctx.get(), caps.repeated.c_str(), 0);
    canceller.join();
    EXPECT_EQ(code, 4);
    EXPECT_STREQ(zq_calib_last_error(ctx.get()), kCancelText);
    EXPECT_FALSE(ctx->stage3_done);
    EXPECT_EQ(ctx->stage3_rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(Truths, Stage3Recovery,
                         ::testing::Values(RecoveryCase{"RightCentres", "right", Ratios::Centres},
                                           RecoveryCase{"LeftCentres", "left", Ratios::Centres},
                                           RecoveryCase{"RightGrid", "right", Ratios::Grid},
                                           RecoveryCase{"LeftGrid", "left", Ratios::Grid}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
