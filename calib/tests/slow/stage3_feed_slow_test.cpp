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

namespace stage3_feed_slow_test {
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
    double shipped[4][2];  // (r_pp, r_mp) per finger index..little as recorded with the shipped configuration
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Stage3Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// Scales: within 0.03 of the truth (small errors of Stages 1, 2 and the coil
// rotation, and the ratios below, shift the best scale by a grid step of 0.01
// or two); the margin covers the rounding of a 0.03 step. Ratios: the coil
// positions hardly determine them; the inner IK's neutral prior (w_reg)
// draws them towards the ends of their anatomical ranges whatever the truth
// (r_mp to the top end for every finger), so they are pinned to the grid
// points recorded with the shipped configuration, not to the truth.
constexpr double kScaleTolerance = 0.0301;
constexpr double kRatioPin = 1e-6;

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
        EXPECT_NEAR(s.bone_lengths[f][0] / s.bone_lengths[f][2], c.shipped[k][0], kRatioPin) << "finger " << f;
        EXPECT_NEAR(s.bone_lengths[f][1] / s.bone_lengths[f][2], c.shipped[k][1], kRatioPin) << "finger " << f;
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

// Without the neutral prior (w_reg 0) and from the truth's base pose, coil
// rotations and knuckles, the coil positions fit only the true geometry: the
// scales and the ratios (grid points of the truth) come back exactly.
class Stage3ExactRatios : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(Stage3ExactRatios, WithoutThePriorTheRatiosComeBackFromTheTrueStart) {
    const RecoveryCase& c = GetParam();
    const calibsim::HandTruth truth = fingerTruth(c.hand, c.ratios);
    const Captures caps(truth);
    Ctx ctx = makeCtx(c.hand);
    feedUpToCoilRot(ctx.get(), caps);
    zq_calib::StagedCalib& start = ctx->after_coil_rot;
    zq_calib::rotation_from_rpy_deg(truth.base_rpy_deg[0], truth.base_rpy_deg[1], truth.base_rpy_deg[2],
                                    start.base_rot);
    std::memcpy(start.base_pos, truth.base_pos_m, sizeof start.base_pos);
    std::memcpy(start.coil_offset_rot_rpy, truth.coil_offset_rpy_deg, sizeof start.coil_offset_rot_rpy);
    std::memcpy(start.coil_offset_pos, truth.coil_offset_pos_m, sizeof start.coil_offset_pos);
    std::memcpy(start.seed.palm_mcp, truth.palm_mcp_m, sizeof start.seed.palm_mcp);
    start.seed.has_palm_mcp = true;
    ctx->config.inner_ik.w_reg = 0.0;
    ASSERT_EQ(zq_calib_feed_stage3(ctx.get(), caps.repeated.c_str(), 0), 0) << zq_calib_last_error(ctx.get());
    const zq_calib::StagedCalib& s = ctx->after_stage3;
    for (int k = 0; k < 4; ++k) {
        const int f = k + 1;
        EXPECT_NEAR(scaleOf(s, f), kTruthScale[k], 1e-4) << "finger " << f;
        EXPECT_NEAR(s.bone_lengths[f][0] / s.bone_lengths[f][2], truthRatio(k, c.ratios, false), kRatioPin)
            << "finger " << f;
        EXPECT_NEAR(s.bone_lengths[f][1] / s.bone_lengths[f][2], truthRatio(k, c.ratios, true), kRatioPin)
            << "finger " << f;
    }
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
                         ::testing::Values(
                             RecoveryCase{"RightCentres", "right", Ratios::Centres,
                                          {{1.8, 1.4}, {2.1, 1.6}, {1.95, 1.5}, {1.6, 1.25}}},
                             RecoveryCase{"LeftCentres", "left", Ratios::Centres,
                                          {{2.15, 1.4}, {2.25, 1.6}, {2.1, 1.5}, {1.75, 1.25}}},
                             RecoveryCase{"RightGrid", "right", Ratios::Grid,
                                          {{1.8, 1.4}, {1.95, 1.6}, {1.95, 1.5}, {1.6, 1.25}}},
                             RecoveryCase{"LeftGrid", "left", Ratios::Grid,
                                          {{2.15, 1.4}, {2.25, 1.6}, {2.1, 1.5}, {1.75, 1.25}}}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });
// The grid truths only: away from the centres the prior would draw to.
INSTANTIATE_TEST_SUITE_P(Truths, Stage3ExactRatios,
                         ::testing::Values(RecoveryCase{"RightGrid", "right", Ratios::Grid, {}},
                                           RecoveryCase{"LeftGrid", "left", Ratios::Grid, {}}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace stage3_feed_slow_test
