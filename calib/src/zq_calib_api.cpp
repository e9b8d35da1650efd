// The C functions: argument, cancellation and order checks, then the
// operation's body, with every exception stopped at this boundary.

#include "calib_context.h"
#include "feed_operations.h"

#include <zq_ik/zq_ik.h>

#include <cstring>
#include <utility>

using namespace zq_calib;

namespace {

// Handed back when there is no context to hold a text; a constant has static storage, so the
// pointer stays valid.
constexpr char kNoContextText[] = "内部错误：标定未创建。";

// noexcept backs up guarded_call: an exception that still got out would end the process instead of
// unwinding into a C caller.
template <typename Body>
int guarded(zq_calib_ctx* ctx, Body&& body) noexcept {
    return guarded_call(ctx, std::forward<Body>(body));
}

// Cancellation, then the order rule: 0 when the operation may go on.
int admit(zq_calib_ctx* ctx, bool in_order, const char* order_text) {
    // Cancellation goes first, so a cancelled context answers ZQ_CALIB_ERR_CANCELLED even when the
    // call is also out of order.
    if (const int code = check_cancel(ctx)) return code;
    if (!in_order) return set_error(ctx, ZQ_CALIB_ERR_ORDER, order_text);
    return ZQ_CALIB_OK;
}

// Reads the progress flags together; a thread writing them holds the mutex.
template <typename F>
bool flags(zq_calib_ctx* ctx, F&& test) {
    // One lock covers the whole test, so a test of several flags sees a single state. It is
    // released on return, before the operation's body takes the same mutex itself.
    std::lock_guard lock(ctx->mutex);
    return test(*ctx);
}

// Looks only at the first character that is not a blank: "{}" passes, while "[1, 2]" and a file
// path fail. The terminator is not a blank, so the loop ends on all-blank text.
bool axisMapLooksLikeJson(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return *p == '{';
}

}  // namespace

extern "C" {

zq_calib_ctx* zq_calib_create(const char* hand, const char* seed_toml, const char* axis_map_json,
                              const char* out_toml_path) {
    if (!hand || !seed_toml || !axis_map_json || !out_toml_path) return nullptr;
    // An empty out_toml_path is accepted, unlike an empty seed or axis map. The seed is not parsed
    // here, so malformed TOML shows up only in the first operation that loads it.
    if (!*seed_toml || !*axis_map_json) return nullptr;
    if (std::strcmp(hand, "left") != 0 && std::strcmp(hand, "right") != 0) return nullptr;
    if (!axisMapLooksLikeJson(axis_map_json)) return nullptr;
    try {
        auto* ctx = new zq_calib_ctx;
        ctx->hand = hand;
        ctx->seed_toml = seed_toml;
        ctx->out_toml_path = out_toml_path;
        ctx->axis_map_json = axis_map_json;
        return ctx;
    } catch (...) {
        return nullptr;
    }
}

// Null is fine, since delete ignores it. No other thread may still be using the context.
void zq_calib_destroy(zq_calib_ctx* ctx) { delete ctx; }

void zq_calib_request_cancel(zq_calib_ctx* ctx) {
    if (!ctx) return;
    // Nothing here resets the flag, so a cancelled context stays cancelled for later operations.
    ctx->cancel_requested.store(true);
    set_error(ctx, ZQ_CALIB_ERR_CANCELLED, kCancelledText);
}

// The text belongs to the calling thread, so read it on the thread whose call failed.
const char* zq_calib_last_error(zq_calib_ctx* ctx) {
    if (!ctx) return kNoContextText;
    try {
        return thread_last_error(ctx);
    } catch (...) {
        return "";
    }
}

int zq_calib_feed_stage12(zq_calib_ctx* ctx, const char* open_static_path, const char* fist_static_path,
                          double open_prefix_s, double fist_prefix_s) {
    // Null arguments return ahead of guarded, which leaves the last error text as it was.
    if (!ctx || !open_static_path || !fist_static_path) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        if (const int code = check_cancel(ctx)) return code;
        return feed_stage12_body(*ctx, open_static_path, fist_static_path, open_prefix_s, fist_prefix_s);
    });
}

int zq_calib_feed_coil_rot(zq_calib_ctx* ctx, const char* repeated_fist_path, double prefix_s) {
    if (!ctx || !repeated_fist_path) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // stage12_done alone is not enough: use_completed_profile_body sets it without providing
        // open_static, and a context opened that way is refused here.
        const bool ready = flags(ctx, [](const zq_calib_ctx& c) { return c.stage12_done && c.open_static; });
        if (const int code = admit(ctx, ready, "feed_stage12 required before coil_rot")) return code;
        return feed_coil_rot_body(*ctx, repeated_fist_path, prefix_s);
    });
}

int zq_calib_feed_stage3(zq_calib_ctx* ctx, const char* repeated_fist_path, double prefix_s) {
    if (!ctx || !repeated_fist_path) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // After a completed profile coil_rot_done is true, yet without the two static takes the
        // answer is still ZQ_CALIB_ERR_ORDER.
        const bool ready = flags(
            ctx, [](const zq_calib_ctx& c) { return c.coil_rot_done && c.open_static && c.fist_static; });
        if (const int code = admit(ctx, ready, "feed_coil_rot required before stage3")) return code;
        return feed_stage3_body(*ctx, repeated_fist_path, prefix_s);
    });
}

int zq_calib_feed_stage4(zq_calib_ctx* ctx, const char* thumb_motion_path, double prefix_s) {
    if (!ctx || !thumb_motion_path) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // stage3_done is not asked for, so Stages 3 and 4 can run side by side once the coil
        // rotations are there.
        const bool ready = flags(ctx, [](const zq_calib_ctx& c) { return c.coil_rot_done; });
        if (const int code = admit(ctx, ready, "feed_coil_rot required before stage4")) return code;
        return feed_stage4_body(*ctx, thumb_motion_path, prefix_s);
    });
}

int zq_calib_stage5(zq_calib_ctx* ctx, const char* pinch_index_path, const char* pinch_middle_path,
                    const char* pinch_ring_path, const char* pinch_little_path, double prefix_s) {
    const char* const paths[4] = {pinch_index_path, pinch_middle_path, pinch_ring_path, pinch_little_path};
    if (!ctx || !paths[0] || !paths[1] || !paths[2] || !paths[3]) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // Both flags come either from the two feeds or together from use_completed_profile_body.
        const bool ready = flags(ctx, [](const zq_calib_ctx& c) { return c.stage3_done && c.stage4_done; });
        if (const int code = admit(ctx, ready, "feed_stage3+4 required before stage5")) return code;
        return stage5_body(*ctx, paths, prefix_s);
    });
}

int zq_calib_use_completed_profile(zq_calib_ctx* ctx) {
    if (!ctx) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // There is no order rule: the body sets the four progress flags itself, so a fresh context
        // may start here.
        if (const int code = check_cancel(ctx)) return code;
        return use_completed_profile_body(*ctx);
    });
}

int zq_calib_finalize(zq_calib_ctx* ctx, const char* report_json_path) {
    if (!ctx) return ZQ_CALIB_ERR_NULL;
    return guarded(ctx, [&] {
        // Two tests give two technical texts, nothing started or something left out, under the
        // same error code. Stage 5 is not required, and report_json_path may be null.
        const bool started = flags(ctx, [](const zq_calib_ctx& c) { return c.stage12_done; });
        if (const int code = admit(ctx, started, "nothing to finalize")) return code;
        const bool complete = flags(
            ctx, [](const zq_calib_ctx& c) { return c.coil_rot_done && c.stage3_done && c.stage4_done; });
        if (!complete) return set_error(ctx, ZQ_CALIB_ERR_ORDER, "finalize needs coil_rot + stage3 + stage4");
        return finalize_body(*ctx, report_json_path);
    });
}

const char* zq_calib_result_toml(zq_calib_ctx* ctx) {
    // Null until there is a result. The pointer refers to the context's own string, so it ends
    // with the context or with the next change of that string.
    if (!ctx || ctx->result_toml.empty()) return nullptr;
    return ctx->result_toml.c_str();
}

const char* zq_calib_default_seed_toml(const char* hand) {
    if (!hand) return nullptr;
    if (std::strcmp(hand, "left") == 0) return zq_ik_default_calibration_toml(ZQ_IK_HAND_LEFT);
    if (std::strcmp(hand, "right") == 0) return zq_ik_default_calibration_toml(ZQ_IK_HAND_RIGHT);
    return nullptr;
}

const char* zq_calib_default_axis_map_json(void) { return zq_ik_default_axis_map_json(); }

const char* zq_calib_version(void) { return "1.1.4"; }

const char* zq_calib_build_time(void) { return "2026-10-13 13:32:34"; }

}  // extern "C"
