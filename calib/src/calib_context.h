#pragma once

// The calibration context behind the C API and the operations that every
// feed, stage and finalize body shares: error texts, cancellation,
// configuration and seed loading.

#include "stage_results.h"

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/hand_calibration.h>
#include <zq_calib/staged_calib.h>
#include <zq_calib/zq_calib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

struct zq_calib_ctx {
    zq_calib_ctx() { seed.hand.clear(); }

    std::string hand;  // "left" or "right"
    std::string model_path = "embedded://zelora.urdf";
    std::string seed_toml;
    std::string out_toml_path;
    std::string result_toml;
    std::string axis_map_json;
    std::atomic<bool> cancel_requested{false};

    zq_calib::HandCalibration seed;  // parsed on first use; hand empty until then
    zq_calib::CalibIkConfig config;
    bool config_loaded = false;

    std::unique_ptr<zq_calib::CalibSession> open_static;
    std::unique_ptr<zq_calib::CalibSession> fist_static;
    std::unique_ptr<zq_calib::CalibSession> repeated_fist;
    std::string repeated_fist_path;
    double repeated_fist_prefix_s = 0.0;

    zq_calib::Stage1Result stage1;
    zq_calib::Stage2Result stage2;
    bool stage12_done = false;
    zq_calib::CoilRotResult coil_rot;
    bool coil_rot_done = false;
    zq_calib::StagedCalib after_coil_rot;
    zq_calib::StagedCalib after_stage3;
    zq_calib::StagedCalib after_stage4;
    bool stage3_done = false;
    bool stage4_done = false;
    zq_calib::StagedCalib after_stage5;
    bool stage5_done = false;
    std::int32_t stage3_rounds = 0;
    double stage3_pos_rmse_m = 0.0;
    double stage3_ori_rmse_rad = 0.0;
    std::int32_t stage4_rounds = 0;
    double stage4_pos_rmse_m = 0.0;
    double stage4_ori_rmse_rad = 0.0;
    double thumb_s = 0.0;
    double thumb_ratio_pp = 0.0;

    // Guards the error slots, and the copies into and out of the StagedCalib
    // records together with the flags and report numbers written with them.
    std::mutex mutex;

    // The user text of each calling thread's last failure, so that Stages 3
    // and 4 failing together on two threads each report their own. Slots are
    // never removed before the context dies, so a returned pointer stays put.
    static constexpr std::size_t kErrorCapacity = 512;
    using ErrorSlot = std::array<char, kErrorCapacity>;
    std::unordered_map<std::thread::id, std::unique_ptr<ErrorSlot>> last_error;
};

namespace zq_calib {

inline constexpr char kBuiltinModelKey[] = "embedded://zelora.urdf";
inline constexpr char kCancelledText[] = "cancelled";

// The user text for a technical message (first matching row wins).
const char* map_error_text(std::string_view technical);

// Maps the text into the calling thread's last error (cut to 511 bytes on a
// character boundary) and returns code; a null ctx only returns code. Never
// throws.
int set_error(zq_calib_ctx* ctx, int code, std::string_view technical);
// Empties the calling thread's last error; returns 0.
int clear_error(zq_calib_ctx* ctx);
// 1 for a null ctx, 0 when not cancelled, else "已取消。" and 4.
int check_cancel(zq_calib_ctx* ctx);
// The calling thread's slot text, "" when it has none.
const char* thread_last_error(zq_calib_ctx* ctx);

// Thrown by while_loading: a loader, parser or writer gave up by exception.
// The API boundary turns it into code 2 with the mapped message; any other
// standard exception gives code 3.
class LoadFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename F>
decltype(auto) while_loading(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const LoadFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw LoadFailure(e.what());
    }
}

// Fills ctx.config from the built-in text once; 0, or 2 with the mapped
// parser text (the record and flag stay untouched then).
int load_context_config(zq_calib_ctx& ctx);

// The first-use seed parse of the base calibration: when ctx.seed is not
// parsed yet, reads seed_toml, puts in the built-in reference bone lengths
// and the context's hand. 0, or 2 with the reader's text.
int prepare_base_seed(zq_calib_ctx& ctx);

// Reference bone lengths (mm) every base calibration starts from, by finger.
extern const double kReferenceBoneLengthsMm[kFingerCount][3];

}  // namespace zq_calib
