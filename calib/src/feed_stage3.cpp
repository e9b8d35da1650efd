/*
 * Refines the coil rotation's record on the repeated-fist take, with anchor poses from the open
 * and fist static takes, and stores it as the Stage 3 record. It needs both static takes and the
 * coil rotation in the context.
 */
#include "feed_operations.h"
#include "feed_takes.h"

#include <zq_calib/stage3.h>
#include <zq_calib/static_window.h>

namespace zq_calib {

int feed_stage3_body(zq_calib_ctx& ctx, const char* repeated_fist_path, double prefix_s) {
    // The take the coil rotation loaded serves again for the same path and prefix.
    const bool reuse = ctx.repeated_fist && ctx.repeated_fist_path == repeated_fist_path &&
                       ctx.repeated_fist_prefix_s == prefix_s;
    // The prefix is compared exactly, so even a slightly different value loads again. The new take
    // stays in the context even if the stage fails later.
    if (!reuse) {
        std::unique_ptr<CalibSession> take;
        if (const int code = load_feed_take(ctx, repeated_fist_path, prefix_s, &take)) return code;
        ctx.repeated_fist = std::move(take);
        ctx.repeated_fist_path = repeated_fist_path;
        ctx.repeated_fist_prefix_s = prefix_s;
    }
    const CalibSession& take = *ctx.repeated_fist;
    Eigen::MatrixXd P, Q;
    take_to_matrices(take, &P, &Q);

    // Five fingers with three position values and four quaternion values each.
    double open_pos[15], open_quat[20], fist_pos[15], fist_quat[20];
    std::string error;
    if (!static_anchor(*ctx.open_static, ctx.config, open_pos, open_quat, &error) ||
        !static_anchor(*ctx.fist_static, ctx.config, fist_pos, fist_quat, &error))
        return set_error(&ctx, ZQ_CALIB_ERR_STAGE, error);
    if (const int code = check_cancel(&ctx)) return code;

    // The solver changes this copy, so the coil rotation's record stays intact for Stage 4 or
    // another run.
    StagedCalib staged;
    {
        std::lock_guard lock(ctx.mutex);
        staged = ctx.after_coil_rot;
    }
    HandCalibState state;
    const std::int64_t frames = static_cast<std::int64_t>(take.monotonic_ns.size());
    // A cancel inside the solver also returns false; its text tells it apart from a real failure.
    if (!run_stage3(P, Q, take.monotonic_ns.data(), std::min<std::int64_t>(take.frame_count, frames), &staged,
                    ctx.model_path, ctx.config, open_pos, open_quat, fist_pos, fist_quat, &state, &error,
                    &ctx.cancel_requested))
        return set_error(&ctx, error == kCancelledText ? ZQ_CALIB_ERR_CANCELLED : ZQ_CALIB_ERR_STAGE, error);
    // A cancel that arrives after the solve still discards the result.
    if (const int code = check_cancel(&ctx)) return code;

    {
        std::lock_guard lock(ctx.mutex);
        ctx.after_stage3 = staged;
        ctx.stage3_done = true;
        ctx.stage3_rounds = static_cast<std::int32_t>(state.round_log.size());
        // The last round's errors are the ones kept.
        if (!state.round_log.empty()) {
            ctx.stage3_pos_rmse_m = state.round_log.back().pos_rmse_m;
            ctx.stage3_ori_rmse_rad = state.round_log.back().ori_rmse_rad;
        }
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
