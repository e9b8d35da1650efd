#pragma once

// Numerical tuning of the hand IK: solver limits, cost weights, priors, pinch
// and magnetic-disturbance handling. Times are milliseconds, pinch distances
// metres, schedule thresholds millimetres, angles radians.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zq_ik {

// Iteration limits picked by the previous frame's mean position error.
struct SolverParams {
    std::int32_t max_iters_default = 2;
    std::int32_t max_iters_small_err = 2;
    std::int32_t max_iters_mid_err = 2;
    double function_tolerance = 0.0005;
};

struct ScheduleParams {
    double err_mm_small = 5.0;
    double err_mm_mid = 10.0;
};

struct WeightParams {
    double w_reg = 0.01;         // pull of every angle towards 0
    double w_reg_smooth = 0.2;   // pull towards the previous frame's angles
    double w_pos = 150.0;        // coil position residual
    double w_rot = 0.1;          // coil orientation residual (rotation log, ~rad)
};

struct JointFlexibilityParams {
    bool enabled = false;
    double K = 0.0;
    bool has_K = false;
    double eps = 0.0001;
    // Per joint name; each finger's weights sum to 1. Empty while disabled.
    std::unordered_map<std::string, double> alpha;
};

// Huber thresholds; 0 or less means plain squared residuals.
struct RobustParams {
    double delta_pos = 0.0;
    double delta_rot = 0.0;
};

struct SoftLimitParams {
    bool enabled = false;
    double w_neg = 0.0;      // distal joints below 0
    double w_neg_abd = 0.0;  // ring and little abduction below 0
    double tau_rad = 0.0;    // hinge transition width
};

struct PinchParams {
    bool enabled = false;
    std::vector<std::string> fingers;  // thumb's partner fingers, in the order given
    double d_far_m = 0.0;
    double d_near_m = 0.0;
    double d_contact_m = 0.0;
    double w_pinch = 0.0;
    double d_wta_margin_m = 0.0;
    double c_thumb_min = 0.0;
    double alpha_thumb = 0.0;
    double alpha_max = 0.0;
    double d_refine_m = 0.0;
    double refine_gain = 0.0;
};

// Prior that straightens abduction and roll and deepens flexion of a curled hand.
struct FistPoseParams {
    bool enabled = false;
    double flex_start_rad = 0.0;
    double flex_full_rad = 0.0;
    double w_abd = 0.0;
    double w_roll = 0.0;
    double w_flex = 0.0;
};

// Middle and distal targets of a disturbed finger, proportional to its proximal angle.
struct CurlParams {
    bool enabled = true;
    double pip_over_mcp = 1.2;
    double dip_over_mcp = 0.5;
    double w = 4.0;
    double step_enter_rad = 0.02;  // per-frame step limit while entering
    double step_rad = 0.08;        // per-frame step limit afterwards
};

// Per-finger magnetic-disturbance handling; confidences run from 0 to 1.
struct DisturbParams {
    double immediate_enter_below = 0.6;
    double accumulated_enter_below = 0.75;
    std::int32_t accumulated_enter_frames = 5;
    double exit_above = 0.8;
    std::int32_t enter_ms = 40;
    std::int32_t enter_abort_ms = 200;
    std::int32_t exit_hold_ms = 1000;
    std::int32_t leave_ms = 350;
    std::int32_t fist_ms = 200;
    bool entry_hold_enabled = true;
    std::int32_t entry_hold_ms = 200;
    double entry_hold_w0 = 10.0;
    double entry_hold_w1 = 0.15;
    double w_pos = 1.0;
    double w_rot = 0.1;
    double w_reg = 0.01;
    double w_reg_smooth = 0.2;
    bool pinch_enabled = false;
    bool soft_limits_enabled = false;
    FistPoseParams fist_pose;
    CurlParams curl;
};

// A default-constructed record equals what an empty tuning text yields.
struct IkConfig {
    SolverParams solver;
    ScheduleParams schedule;
    WeightParams weights;
    JointFlexibilityParams joint_flexibility;
    RobustParams robust;
    SoftLimitParams soft_limits;
    PinchParams pinch;
    FistPoseParams fist_pose;
    DisturbParams disturb;
};

// The tuning the library is built with (UTF-8 TOML, NUL-terminated).
extern const char kBuiltinIkConfigToml[];

// Reads a tuning text; throws std::runtime_error ("ik_config..." messages) on
// any fault and never returns a partial record. Pure: no I/O, no state.
IkConfig parse_ik_config(std::string_view text);

// The pinch group the controller and the IK problem are built from: a copy
// when enabled; when disabled, the same fingers with fixed fallback numbers.
PinchParams pinch_params_from_config(const PinchParams& pinch);

}  // namespace zq_ik
