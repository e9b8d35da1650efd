/*
 * Runs the coil rotation on a newly loaded repeated-fist take, using the open take and the Stage 1
 * results held in the context. It then assembles the record that Stages 3 and 4 each copy as their
 * start. The take and results are stored after the solve has succeeded, so a failed run leaves the
 * previous ones in place.
 */
#include "feed_operations.h"
#include "feed_takes.h"

#include <zq_calib/coil_rot.h>
#include <zq_calib/stage12.h>

#include <cstring>

namespace zq_calib {

int feed_coil_rot_body(zq_calib_ctx& ctx, const char* repeated_fist_path, double prefix_s) {
    std::unique_ptr<CalibSession> take;
    if (const int code = load_feed_take(ctx, repeated_fist_path, prefix_s, &take)) return code;
    if (const int code = check_cancel(&ctx)) return code;

    CoilRotResult result;
    std::string error;
    // The false lets a failed axis check pass without ending the step, and the nullptr makes the
    // coil map come from the context's axis map.
    if (!run_coil_rot(*ctx.open_static, *take, ctx.stage1.base_rotation, ctx.stage1.gyro_bias, ctx.hand, &result,
                      kCoilRotOmegaThreshDps, kCoilRotActiveWindowS, &error, kCoilRotMinFastFrames, false, nullptr,
                      ctx.axis_map_json))
        return set_error(&ctx, ZQ_CALIB_ERR_STAGE, error);

    // The working calibration Stages 3 and 4 start from.
    StagedCalib staged(ctx.seed);
    std::memcpy(staged.base_rot, ctx.stage1.base_rotation, sizeof staged.base_rot);
    std::memcpy(staged.base_pos, ctx.stage2.base_pos_m, sizeof staged.base_pos);
    std::memcpy(staged.bone_lengths, ctx.stage2.bone_lengths_mm, sizeof staged.bone_lengths);
    std::memcpy(staged.coil_offset_rot_rpy, result.rot_rpy_deg, sizeof staged.coil_offset_rot_rpy);
    std::memcpy(staged.coil_offset_pos, ctx.seed.coil_offset_pos, sizeof staged.coil_offset_pos);
    staged.stage1_valid = ctx.stage1.aux_flag;
    staged.stage1_angle = ctx.stage1.pitch_copy_deg;
    std::memcpy(staged.gyro_bias_dps, ctx.stage1.gyro_bias, sizeof staged.gyro_bias_dps);

    // Kept with its path and prefix so that feed_stage3_body can recognise the take and skip
    // loading it.
    ctx.repeated_fist = std::move(take);
    ctx.repeated_fist_path = repeated_fist_path;
    ctx.repeated_fist_prefix_s = prefix_s;
    ctx.coil_rot = result;
    {
        std::lock_guard lock(ctx.mutex);
        ctx.coil_rot_done = true;
        ctx.after_coil_rot = staged;
        // Earlier Stage 3 and 4 results were built on the replaced record.
        ctx.stage3_done = false;
        ctx.stage4_done = false;
    }
    return clear_error(&ctx);
}

}  // namespace zq_calib
