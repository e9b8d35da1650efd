/*
 * Fits the thumb on its own motion take and stores the record, the fit errors and the thumb values
 * in the context. The solver works on a local copy, so a failed or cancelled run leaves the
 * previous Stage 4 result and the starting record unchanged.
 */
#include "feed_operations.h"
#include "feed_takes.h"

#include <zq_calib/stage4.h>
#include <zq_calib/static_window.h>

namespace zq_calib {

int feed_stage4_body(zq_calib_ctx& ctx, const char* thumb_motion_path, double prefix_s) {
    std::unique_ptr<CalibSession> take;
    if (const int code = load_feed_take(ctx, thumb_motion_path, prefix_s, &take)) return code;
    if (const int code = check_cancel(&ctx)) return code;
    Eigen::MatrixXd P, Q;
    take_to_matrices(*take, &P, &Q);

    // From the coil rotation's record, not Stage 3's: the two stages run
    // side by side and neither sees the other.
    StagedCalib staged;
    {
        std::lock_guard lock(ctx.mutex);
        staged = ctx.after_coil_rot;
    }
    Stage4Result result;
    std::string error;
    // Bounded by the rows of P as well, so the frame count does not exceed the position data
    // handed over.
    const std::int64_t frames = std::min<std::int64_t>(take->frame_count, static_cast<std::int64_t>(P.rows()));
    // False covers both failure and cancel; the error text decides which code is returned.
    if (!run_stage4(P, Q, take->monotonic_ns.data(), frames, &staged, ctx.model_path, ctx.config, &result, &error,
                    &ctx.cancel_requested))
        return set_error(&ctx, error == kCancelledText ? ZQ_CALIB_ERR_CANCELLED : ZQ_CALIB_ERR_STAGE, error);
    if (const int code = check_cancel(&ctx)) return code;
    {
        // The record and its figures are published together with the done flag.
        std::lock_guard lock(ctx.mutex);
        ctx.after_stage4 = staged;
        ctx.stage4_done = true;
        ctx.stage4_rounds = result.rounds;
        ctx.stage4_pos_rmse_m = result.pos_rmse_m;
        ctx.stage4_ori_rmse_rad = result.ori_rmse_rad;
        ctx.thumb_s = result.thumb_s;
        ctx.thumb_ratio_pp = result.thumb_ratio_pp;
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
