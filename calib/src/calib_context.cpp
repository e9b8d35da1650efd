/*
 * Carries out the steps that calls on a calibration context share: reporting errors, checking for
 * cancellation, loading configuration and seed on first use, and stopping exceptions at the
 * boundary. A failure's technical text is mapped to a short user text and stored in the calling
 * thread's slot, while the numeric code goes back through the return value. Storing and reading a
 * slot lock the context's mutex, which is not recursive, so a caller must not hold it when
 * reporting an error or checking for cancellation.
 */
#include "calib_context.h"

#include "feed_operations.h"

#include <zq_calib/solve_cancel.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zq_calib {

namespace {

// One fragment is enough to select the row. Matching is case-sensitive, which is why the table
// lists some words in two spellings.
struct ErrorRow {
    std::initializer_list<std::string_view> fragments;
    const char* user_text;
};

// Tested in order; the first row with a fragment inside the technical text
// wins. The empty text and the catch-all are handled around the table.
const ErrorRow kErrorRows[] = {
    {{"cancelled"}, "已取消。"},
    {{"variance above"}, "手晃动太大，没采到稳定数据，请保持姿势后重录。"},
    {{"no window of required duration"}, "录制太短或一直在动，没采到稳定数据，请重来。"},
    {{"static window"}, "没采到稳定数据，请保持姿势后重录。"},
    {{"omega thresh", "pose-axis", "frames above omega"}, "反复握拳动作不够充分，没采到有效数据，请重来。"},
    {{"lack 5x coil", "coil_valid", "imu_valid", "tx_ahrs", "TX AHRS", "AHRS", "imu_acc", "imu_gyro",
      "zero gravity", "ADC", "gyro_bias", "empty gyro"},
     "手套信号不完整（线圈或姿态丢失），请检查佩戴后重录。"},
    {{"required before", "nothing to finalize", "finalize needs"}, "请按顺序做完前面的动作再继续。"},
    {{"report "}, "结果文件写失败，请检查磁盘后重试。"},
    {{"calib_ik_config", "mvqt", "URDF", "urdf", "null out", "null model", "null state", "null session"},
     "标定配置异常，请检查安装后重试。"},
    {{"cannot open", "read failed", "seek failed", "zip ", "npy", "schema", "key "},
     "录制文件读失败，请重录这一段。"},
};

constexpr char kEmptyText[] = "标定失败，请重录这一段再试。";
constexpr char kOtherText[] = "这次没算出来，请重录这一段再试。";
constexpr char kCancelledUserText[] = "已取消。";

// The slot of the calling thread, created on first use. Caller holds the mutex.
zq_calib_ctx::ErrorSlot& slotOf(zq_calib_ctx& ctx) {
    // The map owns each slot through a pointer, so a rehash moves the pointer and not the text.
    auto& slot = ctx.last_error[std::this_thread::get_id()];
    if (!slot) {
        slot = std::make_unique<zq_calib_ctx::ErrorSlot>();
        (*slot)[0] = '\0';
    }
    return *slot;
}

// Copies at most capacity - 1 bytes, never ending inside a UTF-8 sequence.
void writeSlot(zq_calib_ctx::ErrorSlot& slot, std::string_view text) {
    std::size_t n = std::min(text.size(), slot.size() - 1);
    // text[n] is the first byte left out, and it exists only when the text was cut. If a
    // three-byte character starts at byte 510, n goes from 511 back to 510 and the whole character
    // is dropped.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (n > 0) std::memcpy(slot.data(), text.data(), n);
    slot[n] = '\0';
}

void storeUserText(zq_calib_ctx* ctx, std::string_view text) noexcept {
    if (!ctx) return;
    try {
        std::lock_guard lock(ctx->mutex);
        writeSlot(slotOf(*ctx), text);
    } catch (...) {
        // No room for a new slot: the code still reaches the caller.
    }
}

}  // namespace

// prepare_base_seed copies this table as raw bytes, so its shape and element type must match
// HandCalibration::bone_lengths.
const double kReferenceBoneLengthsMm[kFingerCount][3] = {
    {45.99272222222222, 39.422333333333334, 32.85194444444445},
    {45.76977777777778, 27.04577777777778, 20.804444444444446},
    {48.66495652173913, 30.96860869565217, 22.120434782608694},
    {47.641478260869576, 30.317304347826088, 21.65521739130435},
    {36.91160493827161, 22.341234567901235, 19.427160493827163},
};

const char* map_error_text(std::string_view technical) {
    if (technical.empty()) return kEmptyText;
    // Order decides when several rows fit: "mvqt JSON missing key ..." contains both "mvqt" and
    // "key ", and gets the configuration text because that row comes first.
    for (const ErrorRow& row : kErrorRows) {
        for (std::string_view fragment : row.fragments) {
            if (technical.find(fragment) != std::string_view::npos) return row.user_text;
        }
    }
    return kOtherText;
}

int set_error(zq_calib_ctx* ctx, int code, std::string_view technical) {
    storeUserText(ctx, map_error_text(technical));
    return code;
}

int clear_error(zq_calib_ctx* ctx) {
    // Stores the empty text directly, because map_error_text would turn it into the general
    // failure message.
    storeUserText(ctx, {});
    return ZQ_CALIB_OK;
}

// Leaves the flag set, so later checks keep reporting cancellation until something else resets it.
int check_cancel(zq_calib_ctx* ctx) {
    if (!ctx) return ZQ_CALIB_ERR_NULL;
    if (!ctx->cancel_requested.load()) return ZQ_CALIB_OK;
    storeUserText(ctx, kCancelledUserText);
    return ZQ_CALIB_ERR_CANCELLED;
}

const char* thread_last_error(zq_calib_ctx* ctx) {
    std::lock_guard lock(ctx->mutex);
    const auto it = ctx->last_error.find(std::this_thread::get_id());
    return it == ctx->last_error.end() ? "" : it->second->data();
}

// A false return is reported here, while an exception leaves as LoadFailure for guarded_call to
// turn into the same code. The flag is set only after success, so a failed load is tried again on
// the next call.
int load_context_config(zq_calib_ctx& ctx) {
    if (ctx.config_loaded) return ZQ_CALIB_OK;
    std::string error;
    const bool ok = while_loading(
        [&] { return load_calib_ik_config_text(builtin_calib_ik_config_text(), &ctx.config, &error); });
    if (!ok) return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    ctx.config_loaded = true;
    return ZQ_CALIB_OK;
}

// A non-empty ctx.seed.hand marks the seed as parsed. The record is completed locally and moved in
// last, so a failure leaves ctx.seed unparsed. Bone lengths from the seed text are replaced by the
// reference table.
int prepare_base_seed(zq_calib_ctx& ctx) {
    if (!ctx.seed.hand.empty()) return ZQ_CALIB_OK;
    HandCalibration seed;
    std::string error;
    if (!while_loading([&] { return load_seed_from_text(ctx.seed_toml, &seed, &error); })) {
        return set_error(&ctx, ZQ_CALIB_ERR_LOAD, error);
    }
    std::memcpy(seed.bone_lengths, kReferenceBoneLengthsMm, sizeof seed.bone_lengths);
    seed.hand = ctx.hand;
    ctx.seed = std::move(seed);
    return ZQ_CALIB_OK;
}

// Passes the body's own code through and turns exceptions into codes. LoadFailure is itself a
// std::exception, so its handler must come before the general one, or load errors would return the
// stage code.
int guarded_call(zq_calib_ctx* ctx, const std::function<int()>& body) noexcept {
    // Technical text of a non-standard exception; it matches no specific row.
    constexpr char kUnknownThrow[] = "unknown exception";
    const SolveCancelScope cancelScope(ctx ? &ctx->cancel_requested : nullptr);
    try {
        return body();
    } catch (const SolveCancelled&) {
        return set_error(ctx, ZQ_CALIB_ERR_CANCELLED, kCancelledText);
    } catch (const LoadFailure& e) {
        return set_error(ctx, ZQ_CALIB_ERR_LOAD, e.what());
    } catch (const std::exception& e) {
        return set_error(ctx, ZQ_CALIB_ERR_STAGE, e.what());
    } catch (...) {
        return set_error(ctx, ZQ_CALIB_ERR_STAGE, kUnknownThrow);
    }
}

int stage_not_built(zq_calib_ctx& ctx, std::string_view stage) {
    return set_error(&ctx, ZQ_CALIB_ERR_STAGE, std::string(stage) + ": solver not in this build");
}

// Copies the arrays out for the stages to work on and keeps the whole source record in seed, so
// changing the arrays leaves the starting values intact. Each size is that of the destination, so
// both sides must have the same shape.
StagedCalib::StagedCalib(const HandCalibration& from) : seed(from) {
    std::memcpy(base_rot, from.base_rotation, sizeof base_rot);
    std::memcpy(base_pos, from.base_position, sizeof base_pos);
    std::memcpy(bone_lengths, from.bone_lengths, sizeof bone_lengths);
    std::memcpy(coil_offset_rot_rpy, from.coil_offset_rpy, sizeof coil_offset_rot_rpy);
    std::memcpy(coil_offset_pos, from.coil_offset_pos, sizeof coil_offset_pos);
    std::memcpy(coil_tx_bias, from.coil_tx_bias, sizeof coil_tx_bias);
}

}  // namespace zq_calib
