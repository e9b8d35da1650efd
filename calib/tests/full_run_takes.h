#pragma once

// A whole calibration through the C API on synthetic captures of one hand:
// the takes of every stage and Stages 3 and 4 run side by side, as the solve
// worker runs them.

#include "synthetic_takes.h"

#include <zq_calib/zq_calib.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace fullrun {

struct CtxDeleter {
    void operator()(zq_calib_ctx* c) const { zq_calib_destroy(c); }
};
using Ctx = std::unique_ptr<zq_calib_ctx, CtxDeleter>;

// The captures of one hand with a small base rotation and an index coil
// bias (2.5, -2.5) mm; the four pinch takes only when asked for.
struct Captures {
    QTemporaryDir dir;
    std::string open, fist, repeated, thumb, pinch[4];
    explicit Captures(const char* hand, bool withPinch) {
        calibsim::HandTruth truth;
        truth.hand = hand;
        truth.base_rpy_deg[0] = 5.0, truth.base_rpy_deg[1] = -2.5, truth.base_rpy_deg[2] = 8.0;
        truth.coil_tx_bias_m[1][0] = 0.0025, truth.coil_tx_bias_m[1][1] = -0.0025;
        const auto write = [&](calibsim::Gesture g, calibsim::GestureOptions o, const char* name) {
            return synthetic::writeTake(dir, truth, g, o, QString::fromLatin1(name)).toStdString();
        };
        open = write(calibsim::Gesture::OpenStatic, {}, "open_static");
        fist = write(calibsim::Gesture::FistStatic, {}, "fist_static");
        calibsim::GestureOptions motion;
        motion.duration_s = 5.0;
        repeated = write(calibsim::Gesture::RepeatedFist, motion, "repeated_fist");
        thumb = write(calibsim::Gesture::ThumbMotion, motion, "thumb_motion");
        if (!withPinch) return;
        pinch[0] = write(calibsim::Gesture::PinchIndex, {}, "pinch_index");
        pinch[1] = write(calibsim::Gesture::PinchMiddle, {}, "pinch_middle");
        pinch[2] = write(calibsim::Gesture::PinchRing, {}, "pinch_ring");
        pinch[3] = write(calibsim::Gesture::PinchLittle, {}, "pinch_little");
    }
};

// Stages 1 and 2 and the coil rotations, each of which must succeed.
inline ::testing::AssertionResult feedUpToCoilRotations(zq_calib_ctx* ctx, const Captures& caps) {
    if (!ctx) return ::testing::AssertionFailure() << "no calibration context";
    if (zq_calib_feed_stage12(ctx, caps.open.c_str(), caps.fist.c_str(), 0, 0) != 0)
        return ::testing::AssertionFailure() << "stages 1 and 2: " << zq_calib_last_error(ctx);
    if (zq_calib_feed_coil_rot(ctx, caps.repeated.c_str(), 0) != 0)
        return ::testing::AssertionFailure() << "coil rotations: " << zq_calib_last_error(ctx);
    return ::testing::AssertionSuccess();
}

// Stages 3 and 4 side by side, `meanwhile` on a third thread; the codes of both.
inline std::pair<int, int> stagesThreeAndFour(zq_calib_ctx* ctx, const Captures& caps,
                                              const std::function<void()>& meanwhile = {}) {
    int code4 = -1;
    std::thread thumb([&] { code4 = zq_calib_feed_stage4(ctx, caps.thumb.c_str(), 0); });
    std::thread other;
    if (meanwhile) other = std::thread(meanwhile);
    const int code3 = zq_calib_feed_stage3(ctx, caps.repeated.c_str(), 0);
    thumb.join();
    if (other.joinable()) other.join();
    return {code3, code4};
}

}  // namespace fullrun
