// A base calibration of the simulated glove's looping hand, captured the
// way a person runs the guide: the hand loops until the step's title is
// typed during the countdown, then holds or plays that gesture; each step's
// frames go through the pose runtime into a capture buffer and an NPZ file,
// and the stages solve them. The glove wears the side's seed calibration,
// so the written calibration is compared with that known hand.

#include <zq_calib/zq_calib.h>

#include "calib_context.h"

#include <calibsim/hand_loop.h>
#include <glovesim/param_text.h>
#include <zelora_magsensor/runtime.h>
#include <zeq/calib_capture_buffer.h>
#include <zeq/capture_npz_writer.h>
#include <zq_ik/hand_calibration.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kRateHz = 120.0;

struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

struct Step {
    const char* gesture;
    double captureS;
};
// The guide's base steps; each has a 3 s countdown before its capture.
constexpr Step kBaseSteps[] = {
    {"open_static", 2.0}, {"fist_static", 2.0}, {"repeated_fist", 5.0}, {"thumb_motion", 5.0}};
constexpr double kPrepS = 3.0;

// The glove streaming its looping hand into the pose runtime.
class LoopingGlove {
public:
    explicit LoopingGlove(const std::string& hand) : hand_(hand) {
        // Every channel shares the transmitter model the runtime's files
        // describe, as a glove's own parameter files do.
        params_ = glovesim::inventGloveCalibParams(23);
        player_ = std::make_shared<calibsim::HandLoopPlayer>(calibsim::seedHandTruth(hand), params_);
        source_ = calibsim::HandLoopPlayer::streamSource(player_);
    }
    bool start(const QString& dir, std::string* error) {
        std::vector<std::string> info, errors;
        const bool ok = runtime_.initialize(glovesim::writeDecoupledParamFiles(dir.toStdString(), params_),
                                            hand_ == "left" ? 0 : 1, &info, &errors, kRateHz);
        if (!ok && error && !errors.empty()) *error = errors.front();
        return ok;
    }
    // Streams for `seconds`, into the buffer when one is given.
    void play(double seconds, zeq::CalibCaptureBuffer* buffer = nullptr) {
        const int frames = static_cast<int>(std::lround(seconds * kRateHz));
        for (int k = 0; k < frames; ++k) {
            const std::uint32_t index = next_++;
            const glovesim::Bytes bytes = source_(index);
            std::vector<zelora_magsensor::FrameOutput> out;
            runtime_.processBytes(bytes.data(), bytes.size(), &out);
            const auto stamp = static_cast<std::int64_t>(std::llround(index / kRateHz * 1e9));
            if (buffer)
                for (const auto& r : out) buffer->append(r, stamp);
        }
    }
    calibsim::HandLoopPlayer& player() { return *player_; }

private:
    std::string hand_;
    glovesim::HandParams params_;
    std::shared_ptr<calibsim::HandLoopPlayer> player_;
    glovesim::StreamSource source_;
    zelora_magsensor::Runtime runtime_;
    std::uint32_t next_ = 0;
};

struct Paths {
    std::string open, fist, repeated, thumb;
};

// Runs the four base steps: the title typed `typedAfterS` into each
// countdown, the capture written where the guide writes it.
bool captureBaseSteps(LoopingGlove& glove, const QTemporaryDir& dir, const std::string& hand, double typedAfterS,
                      Paths* paths) {
    std::string* outs[] = {&paths->open, &paths->fist, &paths->repeated, &paths->thumb};
    int phase = 1;
    for (const Step& step : kBaseSteps) {
        glove.play(typedAfterS);
        if (!glove.player().perform(step.gesture)) return false;
        glove.play(kPrepS - typedAfterS);
        zeq::CalibCaptureBuffer buffer;
        buffer.arm(static_cast<std::size_t>(std::ceil(150 * step.captureS)) + 64, phase++);
        glove.play(step.captureS, &buffer);
        const std::vector<zeq::CalibCaptureRecord> records = buffer.take();
        const QString path = dir.filePath(QString::fromLatin1(step.gesture) + QStringLiteral(".npz"));
        QString error;
        if (!zeq::writeCaptureNpz(path, QString::fromStdString(hand), QString::fromLatin1(step.gesture), records, &error))
            return false;
        *outs[phase - 2] = path.toStdString();
        glove.play(0.5);  // saving, then the next step's countdown
    }
    return true;
}

double rmsMm(const double a[3], const double b[3]) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(s / 3.0);
}

class HandLoopCalibration : public ::testing::TestWithParam<const char*> {};

// The simulated person makes the fist the guide shows: fingers curled deep
// and closed together. A fist with parallel fingers puts the knuckles ten
// millimetres too far out (index 45.6 mm for 35.9 on the left hand).
// What stays off is the stages' own: Stage 1's pitch heuristic with a real
// fist, Stage 2's fixed knuckle fractions, and a base position that Stage 2
// finds with the reference bone lengths (not this hand's) and with the
// coil biases added only to the fitted poses; the bone lengths that Stage 3
// and 4 fit against that base follow it.
TEST_P(HandLoopCalibration, GuidedBaseCalibrationAgainstTheWornHand) {
    const std::string hand = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LoopingGlove glove(hand);
    std::string error;
    ASSERT_TRUE(glove.start(dir.path(), &error)) << error;
    glove.play(4.0);  // the hand loops before the calibration starts
    Paths paths;
    ASSERT_TRUE(captureBaseSteps(glove, dir, hand, 1.0, &paths));

    Ctx ctx(zq_calib_create(hand.c_str(), zq_calib_default_seed_toml(hand.c_str()), zq_calib_default_axis_map_json(),
                            ""));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(zq_calib_feed_stage12(ctx.get(), paths.open.c_str(), paths.fist.c_str(), 0, 0), 0)
        << zq_calib_last_error(ctx.get());
    const zq_calib::Stage2Result stage2 = ctx->stage2;
    ASSERT_EQ(zq_calib_feed_coil_rot(ctx.get(), paths.repeated.c_str(), 0), 0) << zq_calib_last_error(ctx.get());
    int code4 = -1;
    std::thread thumb([&] { code4 = zq_calib_feed_stage4(ctx.get(), paths.thumb.c_str(), 0); });
    const int code3 = zq_calib_feed_stage3(ctx.get(), paths.repeated.c_str(), 0);
    thumb.join();
    ASSERT_EQ(code3, 0) << zq_calib_last_error(ctx.get());
    ASSERT_EQ(code4, 0) << zq_calib_last_error(ctx.get());
    ASSERT_EQ(zq_calib_finalize(ctx.get(), nullptr), 0) << zq_calib_last_error(ctx.get());
    const zq_ik::HandCalibration got = zq_ik::parse_hand_calibration_toml(zq_calib_result_toml(ctx.get()));
    const calibsim::HandTruth worn = calibsim::seedHandTruth(hand);

    double rpyOff[3], posOffMm[3];
    for (int k = 0; k < 3; ++k) {
        rpyOff[k] = got.rot_rpy[k] - worn.base_rpy_deg[k];
        posOffMm[k] = (got.base.translation[k] - worn.base_pos_m[k]) * 1000.0;
    }
    std::printf("[ %s ] base rotation off by %.3f %.3f %.3f deg, position by %.2f %.2f %.2f mm\n", hand.c_str(),
                rpyOff[0], rpyOff[1], rpyOff[2], posOffMm[0], posOffMm[1], posOffMm[2]);
    // Roll and yaw come from the transmitter's attitude; the pitch from the
    // fist, whose converging fingers move sideways as it closes.
    EXPECT_LT(std::fabs(rpyOff[0]), 0.1);
    EXPECT_LT(std::fabs(rpyOff[2]), 0.1);
    EXPECT_LT(std::fabs(rpyOff[1]), 2.5);
    // Across the hand the fist places the base within a few millimetres;
    // along it the reference bones and the biases move it most.
    EXPECT_LT(std::fabs(posOffMm[0]), 3.0);
    EXPECT_LT(std::fabs(posOffMm[2]), 4.0);
    EXPECT_LT(std::fabs(posOffMm[1]), 11.0);

    // Stage 2 spreads the knuckles over the fist's index to little gap; the
    // file keeps them (Stage 3 moves them only along the palm).
    const double knuckleLimitMm[5] = {0.0, 5.0, 2.0, 2.0, 3.0};
    double squares = 0.0;
    for (int f = 0; f < 5; ++f) {
        const std::string word(zq_ik::kFingerWords[f]);
        const zq_ik::FingerBones& b = got.bone_lengths.at(word);
        const double mm[3] = {b.mcp_to_pip * 1000.0, b.pip_to_dip * 1000.0, b.dip_to_tip * 1000.0};
        const double rms = rmsMm(mm, worn.bone_lengths_mm[f]);
        squares += 3.0 * rms * rms;
        const double knuckleMm = got.palm_mcp.at(word)[0] * 1000.0;
        const double wornKnuckleMm = worn.palm_mcp_m[f][0] * 1000.0;
        std::printf("[ %s ] %-6s bones %.2f %.2f %.2f mm (worn %.2f %.2f %.2f, rms %.2f), knuckle x %.2f mm "
                    "(Stage 2 %.2f, worn %.2f), coil rpy %.2f %.2f %.2f (worn %.2f %.2f %.2f)\n",
                    hand.c_str(), word.c_str(), mm[0], mm[1], mm[2], worn.bone_lengths_mm[f][0],
                    worn.bone_lengths_mm[f][1], worn.bone_lengths_mm[f][2], rms, knuckleMm,
                    stage2.palm_mcp_m[f][0] * 1000.0, wornKnuckleMm, ctx->after_stage3.coil_offset_rot_rpy[f][0],
                    ctx->after_stage3.coil_offset_rot_rpy[f][1], ctx->after_stage3.coil_offset_rot_rpy[f][2],
                    worn.coil_offset_rpy_deg[f][0], worn.coil_offset_rpy_deg[f][1], worn.coil_offset_rpy_deg[f][2]);
        if (f > 0) EXPECT_LT(std::fabs(knuckleMm - wornKnuckleMm), knuckleLimitMm[f]) << word;
        EXPECT_LT(rms, 6.0) << word;
    }
    const double boneRms = std::sqrt(squares / 15.0);
    std::printf("[ %s ] all bones rms %.2f mm\n", hand.c_str(), boneRms);
    EXPECT_LT(boneRms, 3.2);
}

INSTANTIATE_TEST_SUITE_P(BothHands, HandLoopCalibration, ::testing::Values("left", "right"));

}  // namespace
