#pragma once

// Every tuning value of the staged hand calibration: weights and iteration
// limits of the per-keyframe inner IK, the static-window search and the
// schedules of Stages 3 to 5. A context fills one record from the built-in
// TOML text; the stage solvers read it.

#include <cstdint>
#include <string>
#include <string_view>

namespace zq_calib {

// The member initialisers are the values of the built-in text.
struct CalibIkConfig {
    struct InnerIk {
        double w_reg = 0.01;
        double w_reg_smooth = 2.0;
        double w_pos = 200.0;
        double w_rot = 0.1;
        double w_couple = 1.0;
        double w_abd = 0.1;
        double w_roll = 0.1;
        std::int32_t max_iters = 12;
        std::int32_t warmup_frames = 3;
        std::int32_t warmup_max_iters = 40;
        double function_tolerance = 1e-7;
        bool operator==(const InnerIk&) const = default;
    };
    struct Outer {
        bool use_rot = true;        // kept only; the outer scores are position-only
        double w_s = 1.0;           // kept only
        double w_ratio = 8.0;       // kept only
        double w_coil = 8.0;        // kept only
        double w_geom = 1.0;        // kept only
        double static_anchor_weight = 8.0;
        double rmse_improve_min_m = 0.0002;  // knuckle probe acceptance margin
        double ori_warn_delta_deg = 3.0;
        bool operator==(const Outer&) const = default;
    };
    struct Stage3 {
        double sf_grid_step = 0.05;
        double sf_fine_step = 0.01;
        double sf_fine_half = 0.05;
        std::int32_t ratio_grid_n = 5;
        std::int32_t sf_max_rounds = 8;
        std::int32_t ratio_max_rounds = 8;
        std::int32_t max_outer_rounds = 40;
        double sf_min = 0.7;
        double sf_max = 1.3;
        double sf_fine_eps = 0.03;  // kept only
        double sf_revisit_rel = 0.03;
        double duration_s = 5.0;
        std::int32_t n_bins = 5;
        std::int32_t frames_per_bin = 10;
        double extreme_bin_weight = 6.0;
        bool operator==(const Stage3&) const = default;
    };
    struct Stage4 {
        double duration_s = 5.0;
        std::int32_t n_bins = 5;
        std::int32_t frames_per_bin = 10;
        bool operator==(const Stage4&) const = default;
    };
    struct Stage5 {
        double tx_bias_xy_box_mm = 5.0;
        std::int32_t tx_bias_grid_n = 5;
        double rmse_budget_m = 0.0002;  // written in millimetres (rmse_budget_mm)
        double coil_z_max_m = 0.003;
        bool estimate_thumb_tx_bias = true;
        std::int32_t max_outer_rounds = 80;  // kept only
        double d_contact_m = 0.0;
        double engage_coil_m = 0.06;
        std::int32_t pinch_iters = 20;
        double w_gap = 1.0;
        double duration_s = 2.0;
        double outer_hz = 20.0;
        std::int32_t outer_max_frames = 60;
        bool operator==(const Stage5&) const = default;
    };
    // The TOML section [static]; the member carries a trailing underscore
    // because the section name is a keyword.
    struct Static {
        double duration_s = 1.5;
        double max_pos_var_m2 = 1.0e-6;
        bool operator==(const Static&) const = default;
    };

    InnerIk inner_ik;
    Outer outer;
    Stage3 stage3;
    Stage4 stage4;
    Stage5 stage5;
    Static static_;

    bool operator==(const CalibIkConfig&) const = default;
};

// The configuration text compiled into the library (UTF-8 TOML).
std::string_view builtin_calib_ik_config_text();

// Fill `out` from a TOML text or file. On failure `out` is unchanged and
// `error` (when given) holds a text containing "calib_ik_config"; it is not
// cleared on success.
bool load_calib_ik_config_text(std::string_view text, CalibIkConfig* out, std::string* error);
bool load_calib_ik_config_file(const std::string& path, CalibIkConfig* out, std::string* error);
// The table-level reader and its per-key helpers: calib_ik_config_toml.h
// inside the library.

}  // namespace zq_calib
