#include "feed_operations.h"

namespace zq_calib {

// A finished calibration becomes the result of Stages 1 to 4 as it stands,
// so only the pinch stage and finalize remain. Its bone lengths are the
// user's, not the reference table of a base run.
int use_completed_profile_body(zq_calib_ctx& ctx) {
    if (const int code = load_context_config(ctx)) return code;
    HandCalibration profile;
    std::string error;
    if (!while_loading([&] { return load_seed_from_text(ctx.seed_toml, &profile, &error); })) {
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    }
    profile.hand = ctx.hand;
    const StagedCalib staged(profile);
    {
        std::lock_guard lock(ctx.mutex);
        ctx.seed = std::move(profile);
        ctx.after_coil_rot = staged;
        ctx.after_stage3 = staged;
        ctx.after_stage4 = staged;
        ctx.stage5_done = false;
        ctx.stage12_done = true;
        ctx.coil_rot_done = true;
        ctx.stage3_done = true;
        ctx.stage4_done = true;
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
