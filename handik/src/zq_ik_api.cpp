// The flat C interface of the hand IK: built-in texts, settings and the
// per-frame solve. Nothing thrown inside crosses these functions.

#include "context.h"

#include <zq_ik/zq_ik.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>

namespace zq_ik {

namespace {

// Runs one hand IK solve per frame for C callers and lets them read or change settings on the same
// context. A frame passes through solve_attempt, which screens it, conditions the coil poses,
// advances the disturbance state, steps the pinch controller and then runs the solver on the
// context's joint angles. The outcome is kept in the context's stored result, from which
// zq_ik_solve copies to the caller. The angles carry over between frames, so frames should be
// given in the order they were captured.
constexpr char kVersion[] = "1.1.4";
constexpr char kBuildTime[] = "2026-10-13 13:32:33";

// Both matrices negate X and swap Y with Z: a measured (1, 2, 3) becomes (-1, 3, 2). The
// determinant is +1, so handedness is kept, and each matrix is its own inverse. Positions take
// only the source matrix, on the left; orientations also take the coil body matrix, on the right.
constexpr char kDefaultAxisMapJson[] = R"json({
  "comment": "约定：位置 = R_source_hw_to_urdf × 测得位置；姿态 = R_source_hw_to_urdf × 测得旋转 × R_coil_body_hw_to_urdf，其中 R_coil_body_hw_to_urdf 把线圈本体轴映射到模型线圈坐标系的轴，右乘；用本映射录制的数据会记录其哈希；若将两个矩阵换成单位阵，IK 残差将从约 12° 升至约 47°。",
  "udp_port": 15001,
  "R_source_hw_to_urdf": [
    [-1.0, 0.0, 0.0],
    [0.0, 0.0, 1.0],
    [0.0, 1.0, 0.0]
  ],
  "R_coil_body_hw_to_urdf": [
    [-1.0, 0.0, 0.0],
    [0.0, 0.0, 1.0],
    [0.0, 1.0, 0.0]
  ]
}
)json";

// Pinch diagnostic lines are rate-limited to one per this many frame ids
// while the state holds.
constexpr std::int64_t kDiagRepeatFrames = 23;
// Half a millimetre, in the metres used by the model; distances closer than this count as equal
// when the pinch state is chosen.
constexpr double kDiagToleranceM = 0.0005;
constexpr double kMm = 1000.0;

// Gives the word printed after stop= in the diagnostic line. The switch has no default, so a
// compiler can warn when a new state lacks a case; None reaches the final return.
const char* state_word(PinchStopState state) {
    switch (state) {
        case PinchStopState::AtContact:
            return "at_contact";
        case PinchStopState::CeresShort:
            return "ceres_short";
        case PinchStopState::CmdLag:
            return "cmd_lag";
        case PinchStopState::CloserThanCmd:
            return "closer_than_cmd";
        case PinchStopState::Tracking:
            return "tracking";
        case PinchStopState::None:
            break;
    }
    return "none";
}

// Reads the monotonic clock, so wall-clock adjustments cannot make the time between solves jump or
// go negative. Only differences between two readings mean anything.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One NaN or infinity in the position or quaternion drops this finger's coil for the frame, even
// if its valid flag is set; the other fingers are judged separately.
bool coil_entry_usable(const zq_ik_coil& coil) {
    if (coil.valid == 0) return false;
    for (float v : coil.pos)
        if (!std::isfinite(v)) return false;
    for (float v : coil.quat)
        if (!std::isfinite(v)) return false;
    return true;
}

// Classifies how far the solve followed the pinch command and prints a line
// on a state change or every 24 frame ids.
void pinch_diagnostics(zq_ik_context& context, const PinchSolveInput& input,
                       std::int32_t frame_id) {
    // winner indexes the controller's configured finger list, not the hand. The word found there
    // is turned into a finger number before tip_frame_ids is indexed, where entry 0 is the thumb.
    const auto& words = context.pinch->fingers();
    if (input.winner < 0 || input.winner >= static_cast<int>(words.size())) return;
    const std::string& word = words[input.winner];
    const int finger = pinch_finger_number(word);

    const HandModel& model = *context.model;
    const auto& poses = model.data().framePoses;
    // Thumb-to-finger tip distance reached by the solve, which is why this runs after it. Below, m
    // is compared with d, the distance in the pinch input, and c, the commanded one.
    const double m = (poses.at(model.tip_frame_ids()[0]).translation -
                      poses.at(model.tip_frame_ids()[finger]).translation)
                         .norm();
    const double d = input.winner_d;
    const double c = input.winner_d_cmd;
    const double dc = context.configuration.pinch.d_contact_m;
    const double eps = kDiagToleranceM;

    PinchStopState state = PinchStopState::Tracking;
    // The order matters, as contact wins over every other state. With d = 20 mm, c = 10 mm and dc
    // = 0, m = 16 mm is CeresShort, 10.2 mm is CmdLag and 9 mm is CloserThanCmd. The halfway test
    // adds something only when d exceeds c by less than 1 mm, or is below it: with d = 10.4 and c
    // = 10, m = 10.3 is already short.
    if (m <= dc + eps)
        state = PinchStopState::AtContact;
    else if ((d - c) * 0.5 > d - m || m > c + eps)
        state = PinchStopState::CeresShort;
    else if (std::abs(m - c) <= eps && c > dc + eps)
        state = PinchStopState::CmdLag;
    else if (m < c - eps)
        state = PinchStopState::CloserThanCmd;

    // After a line at frame 100, the same state stays quiet through frame 123 and prints again at
    // 124. The ids are widened to 64 bits so the subtraction cannot overflow.
    if (state == context.diag_state &&
        static_cast<std::int64_t>(frame_id) - context.diag_frame_id <= kDiagRepeatFrames)
        return;
    context.diag_frame_id = frame_id;
    context.diag_state = state;

    // Averages over the five fingers the distance between the solved coil frame and the
    // conditioned measurement, which is stored by axis first and finger second.
    double coil_mm = 0.0;
    const auto& cached = context.coil_cache.poses;
    for (int f = 0; f < 5; ++f) {
        const Eigen::Vector3d measured(cached.pos[0][f], cached.pos[1][f], cached.pos[2][f]);
        coil_mm += (poses.at(model.coil_frame_ids()[f]).translation - measured).norm() * kMm;
    }
    coil_mm /= 5.0;
    const double w = input.w_eff;
    // The weight enters as its square root because least squares squares the residual. It is
    // one-sided, zero once the tips are at or inside the command, and a negative weight counts as
    // zero. With w = 135, winner_W = 1 and a 2 mm shortfall it is about 0.023.
    const double r_pinch = (w < 0.0 ? 0.0 : std::sqrt(w)) * input.winner_W * std::max(m - c, 0.0);
    const double dq = (context.q - context.q_before).norm();
    // The "C" locale's decimal point whatever the process locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // uselocale switches only the calling thread, so formatting elsewhere in the process is
    // unaffected; the previous locale must be put back after printing.
    const locale_t previous = uselocale(cLocale);
    std::fprintf(stderr,
                 "[PinchStop] thumb-%s d0=%.1f d_cmd=%.1f d_final=%.1f dc=%.1f W=%.2f a=%.2f "
                 "w_eff=%.0f r_pinch=%.3f coil_mm=%.1f dq=%.3f stop=%s\n",
                 word.c_str(), d * kMm, c * kMm, m * kMm, dc * kMm, input.winner_W, input.alpha, w,
                 r_pinch, coil_mm, dq, state_word(state));
    uselocale(previous);
}

// Null, wrong-kind and wrong-hand frames return before anything in the context changes. Later
// exits record their status in the stored result as well as returning it.
int solve_attempt(zq_ik_context* context, const zq_ik_frame* frame) {
    if (context == nullptr || frame == nullptr) return ZQ_IK_ERR_NULL;
    if (frame->kind != ZQ_IK_KIND_FRAME) return ZQ_IK_ERR_INVALID_ARGUMENT;
    if (frame->hand != context->hand) return ZQ_IK_ERR_REJECTED;
    zq_ik_solve_result& stored = context->stored;

    // Only the latest id is remembered and compared for equality. A repeat leaves the stored
    // angles alone and does not advance the disturbance or pinch state a second time.
    if (context->solved && frame->frame_id == context->last_solved_frame_id) {
        stored.status = ZQ_IK_ALREADY_SOLVED;
        stored.solve_ns = 0;
        return ZQ_IK_ALREADY_SOLVED;
    }

    refresh_forearm_cache(*context, *frame);

    std::array<bool, 5> valid{};
    for (int f = 0; f < 5; ++f) valid[f] = coil_entry_usable(frame->coils[f]);
    if (std::none_of(valid.begin(), valid.end(), [](bool v) { return v; })) {
        stored.status = ZQ_IK_NO_VALID_COIL;
        stored.solve_ns = 0;
        // A frame without coils still counts as handled, so repeating it gives
        // ZQ_IK_ALREADY_SOLVED. The angles and the solve clock are untouched, so the next dt spans
        // the gap.
        context->last_solved_frame_id = stored.frame_id = frame->frame_id;
        context->solved = true;
        return ZQ_IK_NO_VALID_COIL;
    }

    auto& cache = context->coil_cache;
    cache.poses = condition_coil_poses(context->calibration, context->hand, *frame);
    cache.frame_id = frame->frame_id;
    cache.valid = true;

    try {
        const std::int64_t now = steady_now_ns();
        // Seconds since the previous attempt that got this far, 0 for the first; 16,000,000 ns
        // gives 0.016.
        const double dt =
            context->has_previous_solve_time ? (now - context->previous_solve_time_ns) * 1e-9 : 0.0;
        context->has_previous_solve_time = true;
        context->previous_solve_time_ns = now;
        context->solver->update_disturbance(dt);

        const PinchSolveInput* pinch = nullptr;
        if (context->pinch)
            pinch = context->pinch->step(*context->model, context->q, context->kinematics_current);
        const bool diagnose = context->pinch_diagnostics && pinch != nullptr && pinch->winner >= 0;
        // The solver updates context->q in place, so the starting angles must be saved first for
        // the dq figure.
        if (diagnose) context->q_before = context->q;

        const HandIkSolver::SolveResult result =
            context->solver->solve(cache.poses.pos, cache.poses.quat, valid, context->q, pinch);

        // Reached only if the solver did not throw, so a frame whose solve threw can be tried
        // again under the same id. An unusable result is still marked as solved and its angles are
        // still stored.
        context->last_solved_frame_id = stored.frame_id = frame->frame_id;
        context->solved = true;
        stored.solve_ns = result.solve_ns;
        for (int k = 0; k < ZQ_IK_NQ; ++k) stored.q[k] = static_cast<float>(context->q[k]);
        context->kinematics_current = true;

        if (diagnose) pinch_diagnostics(*context, *pinch, frame->frame_id);

        stored.status = result.usable ? ZQ_IK_OK : ZQ_IK_NOT_USABLE;
        return stored.status;
    } catch (...) {
        stored.status = ZQ_IK_ERR_EXCEPTION;
        stored.solve_ns = 0;
        return ZQ_IK_ERR_EXCEPTION;
    }
}

}  // namespace

}  // namespace zq_ik

extern "C" {

// The text has static storage, so callers must not free it.
const char* zq_ik_version(void) {
    return zq_ik::kVersion;
}

const char* zq_ik_build_time(void) {
    return zq_ik::kBuildTime;
}

const char* zq_ik_default_calibration_toml(uint8_t hand) {
    if (hand == ZQ_IK_HAND_LEFT) return zq_ik::kSeedCalibrationLeftToml;
    if (hand == ZQ_IK_HAND_RIGHT) return zq_ik::kSeedCalibrationRightToml;
    return nullptr;
}

const char* zq_ik_default_axis_map_json(void) {
    return zq_ik::kDefaultAxisMapJson;
}

// The trim lives in the calibration that solve_attempt hands to condition_coil_poses; repeating an
// already solved frame id does not run that step again.
int zq_ik_set_heading_trim_deg(zq_ik_context* context, double degrees) {
    if (context == nullptr) return ZQ_IK_ERR_NULL;
    context->calibration.set_heading_trim(degrees);
    return ZQ_IK_OK;
}

int zq_ik_get_heading_trim_deg(const zq_ik_context* context, double* out) {
    if (context == nullptr || out == nullptr) return ZQ_IK_ERR_NULL;
    *out = context->calibration.heading_trim_deg;
    return ZQ_IK_OK;
}

int zq_ik_set_mag_disturbed(zq_ik_context* context, int32_t finger, int32_t disturbed) {
    if (context == nullptr || !context->solver) return ZQ_IK_ERR_NULL;
    if (!context->solver->set_mag_disturbed(finger, disturbed != 0)) return ZQ_IK_ERR_REJECTED;
    return ZQ_IK_OK;
}

// Reports the configured thresholds, not any finger's current state, and needs no solver.
// Confidence limits are narrowed to float, so 0.85 comes back as the nearest float.
int zq_ik_get_disturb_gates(const zq_ik_context* context, zq_ik_disturb_gates* out) {
    if (context == nullptr || out == nullptr) return ZQ_IK_ERR_NULL;
    const zq_ik::DisturbParams& d = context->configuration.disturb;
    out->immediate_enter_below = static_cast<float>(d.immediate_enter_below);
    out->accumulated_enter_below = static_cast<float>(d.accumulated_enter_below);
    out->accumulated_enter_frames = d.accumulated_enter_frames;
    out->exit_above = static_cast<float>(d.exit_above);
    out->enter_ms = d.enter_ms;
    out->enter_abort_ms = d.enter_abort_ms;
    out->exit_hold_ms = d.exit_hold_ms;
    return ZQ_IK_OK;
}

// Keeps the flag in step between configuration, solver and controller. Each call with a non-empty
// finger list builds a new controller, even when the flag is unchanged, so the old one's state is
// dropped; it is replaced only once construction has succeeded.
int zq_ik_set_pinch_enabled(zq_ik_context* context, int32_t enabled) {
    if (context == nullptr || !context->solver) return ZQ_IK_ERR_NULL;
    try {
        zq_ik::PinchParams& pinch = context->configuration.pinch;
        pinch.enabled = enabled != 0;
        context->solver->set_pinch_enabled(pinch.enabled);
        if (pinch.fingers.empty()) return ZQ_IK_OK;
        context->pinch =
            std::make_unique<zq_ik::PinchController>(zq_ik::pinch_params_from_config(pinch));
        return ZQ_IK_OK;
    } catch (...) {
        return ZQ_IK_ERR_EXCEPTION;
    }
}

int zq_ik_solve(zq_ik_context* context, const zq_ik_frame* frame, zq_ik_solve_result* result) {
    const int code = zq_ik::solve_attempt(context, frame);
    if (context != nullptr && result != nullptr) {
        *result = context->stored;
        // Set after the copy, which overwrites the whole struct.
        result->kind = ZQ_IK_KIND_SOLVE_RESULT;
    }
    return code;
}

}  // extern "C"
