/*
 * Merges the seed and the stage records into the final calibration, delivers it as a TOML file or
 * as text in the context, and optionally writes a JSON report of the fit figures. The calibration
 * is delivered before the report, so a report failure returns an error with the calibration
 * already in place. Stage values are copied under the context's mutex, while formatting and file
 * work happen outside it.
 */
#include "c_locale.h"
#include "feed_operations.h"

#include <zq_calib/hand_calibration.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zq_calib {

namespace {

constexpr char kReportFormat[] =
    "{\n  \"hand\": \"%s\",\n  \"stage3\": {\"rounds\": %d, \"pos_rmse_m\": %.9g, \"ori_rmse_rad\": %.9g},\n  "
    "\"stage4\": {\"rounds\": %d, \"pos_rmse_m\": %.9g, \"ori_rmse_rad\": %.9g, \"thumb_s\": %.9g, "
    "\"thumb_ratio_pp\": %.9g}\n}\n";

// The final calibration: the seed under the hand of the context, then the
// stage records, later ones winning. Stage 5 owns the transmitter biases:
// without it they stay the seed's.
HandCalibration compose_final(zq_calib_ctx& ctx) {
    // Fields that no stage below overwrites keep the seed's values.
    HandCalibration out = ctx.seed;
    out.hand = ctx.hand;
    std::lock_guard lock(ctx.mutex);
    const StagedCalib& s3 = ctx.after_stage3;
    const StagedCalib& s4 = ctx.after_stage4;
    std::memcpy(out.base_rotation, s3.base_rot, sizeof out.base_rotation);
    std::memcpy(out.base_position, s3.base_pos, sizeof out.base_position);
    if (s3.seed.has_palm_mcp) {
        out.has_palm_mcp = true;
        std::memcpy(out.palm_mcp, s3.seed.palm_mcp, sizeof out.palm_mcp);
    }
    const auto take_finger = [&out](const StagedCalib& from, int f) {
        for (int k = 0; k < 3; ++k) {
            out.bone_lengths[f][k] = from.bone_lengths[f][k];
            out.coil_offset_rpy[f][k] = from.coil_offset_rot_rpy[f][k];
            out.coil_offset_pos[f][k] = from.coil_offset_pos[f][k];
        }
    };
    for (int f = 1; f < kFingerCount; ++f) take_finger(s3, f);
    // Finger 0 comes from Stage 4, which worked on the thumb take; fingers 1 to 4 come from Stage
    // 3.
    take_finger(s4, 0);
    if (ctx.stage5_done) {
        const StagedCalib& s5 = ctx.after_stage5;
        // Stage 5 replaces bone lengths and coil positions of fingers 1 to 4. Their coil rotations
        // stay those of Stage 3, and the thumb stays that of Stage 4.
        for (int f = 1; f < kFingerCount; ++f)
            for (int k = 0; k < 3; ++k) {
                out.bone_lengths[f][k] = s5.bone_lengths[f][k];
                out.coil_offset_pos[f][k] = s5.coil_offset_pos[f][k];
            }
        std::memcpy(out.coil_tx_bias, s5.coil_tx_bias, sizeof out.coil_tx_bias);
    }
    return out;
}

// The report goes to a fresh owner-only file beside the target (created
// exclusively, so nothing already lying there is followed or reused) and is
// renamed onto the target; every failure removes that file again.
int write_report(zq_calib_ctx& ctx, const char* report_path) {
    char text[1024];
    std::int32_t s3_rounds = 0, s4_rounds = 0;
    double s3_pos = 0, s3_ori = 0, s4_pos = 0, s4_ori = 0, thumb_s = 0, thumb_r = 0;
    {
        std::lock_guard lock(ctx.mutex);
        s3_rounds = ctx.stage3_rounds, s3_pos = ctx.stage3_pos_rmse_m, s3_ori = ctx.stage3_ori_rmse_rad;
        s4_rounds = ctx.stage4_rounds, s4_pos = ctx.stage4_pos_rmse_m, s4_ori = ctx.stage4_ori_rmse_rad;
        thumb_s = ctx.thumb_s, thumb_r = ctx.thumb_ratio_pp;
    }
    // snprintf follows the locale's decimal mark, and a number such as 0,5 would not be valid
    // JSON.
    const CLocaleScope cLocale;
    const int length = std::snprintf(text, sizeof text, kReportFormat, ctx.hand.c_str(), s3_rounds, s3_pos,
                                     s3_ori, s4_rounds, s4_pos, s4_ori, thumb_s, thumb_r);
    // snprintf returns the length the full text needs, so 1023 characters plus the terminator just
    // fit and 1024 means the text was cut.
    if (length < 1 || length > 1023) return set_error(&ctx, ZQ_CALIB_ERR_LOAD, "report json format overflow");

    // Staying in the target's directory keeps the rename within one file system, where it replaces
    // the target in a single step.
    const std::string tmpl = std::string(report_path) + ".tmp.XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return set_error(&ctx, ZQ_CALIB_ERR_LOAD, "cannot open report tmp");
    std::FILE* file = fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor has no other owner and must be closed by hand;
    // afterwards fclose closes it.
    if (!file) {
        close(fd);
        unlink(name.data());
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, "cannot open report tmp");
    }
    // The order matters: fflush hands the buffered text to the system, then fsync pushes it to
    // storage. Doing this before the rename keeps a crash from leaving the report's name on
    // incomplete content.
    const bool written = std::fwrite(text, 1, static_cast<std::size_t>(length), file) ==
                             static_cast<std::size_t>(length) &&
                         std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    std::fclose(file);
    if (!written) {
        unlink(name.data());
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, "report write failed");
    }
    // If the rename fails, an existing report keeps its old content.
    if (std::rename(name.data(), report_path) != 0) {
        unlink(name.data());
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, "report rename failed");
    }
    return ZQ_CALIB_OK;
}

}  // namespace

int finalize_body(zq_calib_ctx& ctx, const char* report_json_path) {
    const HandCalibration final_calib = compose_final(ctx);
    std::string error;
    // Without an output path the text stays in the context for the caller to fetch.
    if (ctx.out_toml_path.empty()) {
        std::string text;
        if (!format_calibration_toml(final_calib, &text, &error)) return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
        ctx.result_toml = std::move(text);
    } else if (!write_calibration_toml_file(ctx.out_toml_path, final_calib, &error)) {
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    }
    // A null or empty path means no report is wanted.
    if (report_json_path && *report_json_path)
        if (const int code = write_report(ctx, report_json_path)) return code;
    return clear_error(&ctx);
}

}  // namespace zq_calib
