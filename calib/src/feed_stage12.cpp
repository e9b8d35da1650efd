/*
 * Loads the open and fist static takes, runs Stages 1 and 2 on them and stores the outcome for the
 * later steps. Configuration and base seed come first because the stages read them. The takes and
 * results stay local until both stages pass, so a failure keeps the former ones.
 */
#include "feed_operations.h"
#include "feed_takes.h"

#include <zq_calib/stage12.h>

#include <cstring>

namespace zq_calib {

int feed_stage12_body(zq_calib_ctx& ctx, const char* open_static_path, const char* fist_static_path,
                      double open_prefix_s, double fist_prefix_s) {
    if (const int code = load_context_config(ctx)) return code;
    if (const int code = prepare_base_seed(ctx)) return code;

    std::unique_ptr<CalibSession> open, fist;
    if (const int code = load_feed_take(ctx, open_static_path, open_prefix_s, &open)) return code;
    if (const int code = check_cancel(&ctx)) return code;
    if (const int code = load_feed_take(ctx, fist_static_path, fist_prefix_s, &fist)) return code;
    if (const int code = check_cancel(&ctx)) return code;

    Stage1Result stage1;
    std::string error;
    if (!run_stage1(*open, *fist, &ctx.config, &stage1, &error)) return set_error(&ctx, ZQ_CALIB_ERR_STAGE, error);
    if (const int code = check_cancel(&ctx)) return code;
    Stage2Result stage2;
    // Stage 2 builds on the Stage 1 result, so the order is fixed.
    if (!run_stage2(*open, *fist, ctx.seed, ctx.model_path, stage1, &ctx.config, &stage2, &error))
        return set_error(&ctx, ZQ_CALIB_ERR_STAGE, error);

    // Later runs start from the knuckles this one placed.
    if (stage2.palm_mcp_present) {
        std::memcpy(ctx.seed.palm_mcp, stage2.palm_mcp_m, sizeof ctx.seed.palm_mcp);
        ctx.seed.has_palm_mcp = true;
    }
    {
        std::lock_guard lock(ctx.mutex);
        // Takes, results and flags change under one lock, so another holder of the mutex does not
        // see a mixture.
        ctx.open_static = std::move(open);
        ctx.fist_static = std::move(fist);
        ctx.stage1 = stage1;
        ctx.stage2 = stage2;
        ctx.stage12_done = true;
        // Whatever was built on the former results has to be run again.
        ctx.coil_rot_done = false;
        ctx.stage3_done = false;
        ctx.stage4_done = false;
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
