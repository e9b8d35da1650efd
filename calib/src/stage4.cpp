// The thumb stage: the hand-frame transform of the capture, its keyframe
// plan along the thumb coil's X, the sequential pool solve and the outer
// search over scale and proportion, one round per phase.

#include <zq_calib/keyframe_rows.h>
#include <zq_calib/stage12.h>
#include <zq_calib/stage3.h>
#include <zq_calib/stage4.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zq_calib {

namespace {

// Returns false so a caller can store the text and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The base state with the thumb at (s, r), no middle ratio, no coil shift.
HandCalibState thumb_state(const HandCalibState& base, double s, double r) {
    // Works on a copy, so run_stage4 can derive the state of each round from the same base.
    HandCalibState state = base;
    state.finger_scale[0] = s;
    state.r_pp[0] = r;
    state.r_mp[0] = 0.0;
    for (double& v : state.coil_pos_delta[0]) v = 0.0;
    return state;
}

// Changes p and q in place. The mirror for a left hand comes after the move into the hand frame
// and before the rotation offsets are removed, so those offsets act on mirrored orientations.
void to_hand_frame(Eigen::MatrixXd& p, Eigen::MatrixXd& q, const StagedCalib& staged) {
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = staged.base_rot[i][j];
    transform_coil_poses(p, q, r, Eigen::Vector3d(staged.base_pos[0], staged.base_pos[1], staged.base_pos[2]));
    if (staged.seed.hand == "left") {
        for (Eigen::Index i = 0; i < p.rows(); ++i)
            for (int c = 0; c < kFingerCount; ++c) {
                // Mirrors across the YZ plane: x of the position changes sign, and of the
                // quaternion (w, x, y, z) only y and z do. A turn of +30 degrees about z becomes
                // -30, while a turn about x stays as it is.
                p(i, 3 * c) = -p(i, 3 * c);
                q(i, 4 * c + 2) = -q(i, 4 * c + 2);
                q(i, 4 * c + 3) = -q(i, 4 * c + 3);
            }
    }
    remove_coil_rot_offsets(q, staged.coil_offset_rot_rpy);
}

// A revisit is scored just like the first scale phase. Other names, "done" included, give null,
// which the round loop turns into an exception.
const char* scoring_phase(const std::string& phase) {
    if (phase == "sf" || phase == "sf_revisit") return "sf";
    if (phase == "ratio") return "ratio";
    return nullptr;
}

// The phase that follows one round, with s the thumb's scale after it.
void advance_phase(OuterFingerState& st, double s, double r, double revisit_rel) {
    std::string next;
    if (st.phase == "sf") {
        // sf_star is set only here and stays the yardstick for the later revisit test; a revisit
        // moves sf_centre alone.
        st.sf_star = st.sf_centre = s;
        next = "ratio";
    } else if (st.phase == "sf_revisit") {
        st.sf_centre = s;
        next = "ratio";
    } else if (!st.revisited && std::abs(s - st.sf_star) / (std::abs(st.sf_star) + 1e-12) > revisit_rel) {
        // The flag allows one revisit, so the longest path is sf, ratio, sf_revisit, ratio, done:
        // four rounds. With sf_star 1.00 and s 1.03 the relative change is 0.03, which passes a
        // revisit_rel of 0.02 and fails one of 0.05.
        st.revisited = true;
        next = "sf_revisit";
    } else {
        next = "done";
    }
    st.phase = next;
    if (next == "done") return;
    st.rounds = 0;
    // Scores do not carry over between phases. Infinity lets the first accepted finite score
    // become the best, and the current s and r stand in until then.
    st.best_score = std::numeric_limits<double>::infinity();
    st.best_scale = s;
    st.best_r_pp = r;
    st.best_r_mp = 0.0;
}

}  // namespace

// Solves the frames one after another and returns one row of joint values per entry of frames, in
// that order. Each solve starts from the one before, so the order of frames affects the result.
Eigen::MatrixXd solve_pool_frames(CalibHandModel& model, const CalibModelLayout& layout, KeyframeIkProblem& problem,
                                  const HandCalibState& state, const Eigen::MatrixXd& positions,
                                  const Eigen::MatrixXd& orientations, const std::vector<std::int64_t>& frames,
                                  const CalibIkConfig& config, const kinematics::Model& reference) {
    update_hand_geometry(model, layout, state, reference, {});
    const auto count = static_cast<Eigen::Index>(frames.size());
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(count, layout.nq);
    const Eigen::VectorXd neutral = neutral_q(model);
    Eigen::Matrix<double, kFingerCount, 3> target_pos;
    Eigen::Matrix<double, kFingerCount, 4> target_quat;
    Eigen::VectorXd previous;
    for (Eigen::Index i = 0; i < count; ++i) {
        const Eigen::Index f = frames[static_cast<std::size_t>(i)];
        int cap = config.inner_ik.max_iters;
        // Only the first rows get the warm-up cap, and it can raise the limit but not lower it.
        // With max_iters 20, warmup_max_iters 50 and warmup_frames 5, rows 0 to 4 get 50 and later
        // ones 20. The test uses the position in the list, not the frame number.
        if (config.inner_ik.warmup_frames > 0 && i < config.inner_ik.warmup_frames &&
            cap < config.inner_ik.warmup_max_iters)
            cap = config.inner_ik.warmup_max_iters;
        for (int c = 0; c < kFingerCount; ++c) {
            for (int k = 0; k < 3; ++k) target_pos(c, k) = positions(f, 3 * c + k);
            for (int k = 0; k < 4; ++k) target_quat(c, k) = orientations(f, 4 * c + k);
        }
        // The first frame has no predecessor: it starts at the neutral pose and passes null. Later
        // frames pass the previous solution both as start and as the previous pose.
        previous = solve_keyframe_ik(problem, target_pos, target_quat, i == 0 ? neutral : previous,
                                     i == 0 ? nullptr : &previous, cap);
        rows.row(i) = previous.transpose();
    }
    return rows;
}

// Writes to staged only at the very end, after the last check, so a false return leaves it
// unchanged.
bool run_stage4(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                const std::int64_t* timestamps_ns, std::int64_t n, StagedCalib* staged,
                const std::string& model_path, const CalibIkConfig& config, Stage4Result* result,
                std::string* error, const std::atomic<bool>* cancel) {
    if (!staged) return fail(error, "null state");
    if (n <= 0 || n != positions.rows() || n != orientations.rows())
        return fail(error, "thumb session size mismatch");
    try {
        Eigen::MatrixXd P = positions;
        Eigen::MatrixXd Q = orientations;
        to_hand_frame(P, Q, *staged);

        const std::vector<std::string> fingers = {"thumb"};
        const double rate = capture_rate_hz(timestamps_ns, n);
        // The window is the first duration_s seconds, cut to the capture and at least one frame:
        // 100 Hz for 8 s asks for 800 frames, but a capture of 500 gives 500.
        std::int64_t k = std::min<std::int64_t>(n, std::llround(rate * config.stage4.duration_s));
        if (k <= 1) k = 1;
        FrameList inner(static_cast<std::size_t>(k));
        for (std::int64_t i = 0; i < k; ++i) inner[static_cast<std::size_t>(i)] = i;

        // The plan is made once, so all rounds are scored on the same keyframes and weights.
        const AxisBinPlan plan =
            plan_axis_bins(P, 0, config.stage4.n_bins, config.stage4.frames_per_bin, fingers,
                           config.outer.static_anchor_weight, config.outer.static_anchor_weight, 0, false, inner, inner);
        const auto kf = plan.finger_keyframes.find("thumb");
        const auto kw = plan.finger_weights.find("thumb");
        if (kf == plan.finger_keyframes.end() || kw == plan.finger_weights.end())
            return fail(error, "stage4: missing thumb outer keyframe plan");
        const FrameList keyframes = kf->second;
        const std::vector<double> weights = kw->second;

        const double s0 = scale_ratio_from_bones(staged->bone_lengths[0], staged->seed.bone_lengths[0], true).scale;
        double s = s0, r = kThumbRatioStart;
        const HandCalibState base = make_hand_calib_state(*staged);
        // Upper bound on rounds. With both phase maxima at 1 the first term is 4, just enough for
        // the longest phase path.
        const int ticks = std::max(2 * (config.stage3.sf_max_rounds + config.stage3.ratio_max_rounds),
                                   config.stage3.max_outer_rounds);

        OuterFingerState thumb;
        thumb.phase = "sf";
        thumb.sf_star = thumb.sf_centre = s0;
        thumb.best_score = std::numeric_limits<double>::infinity();
        thumb.best_scale = s0;
        thumb.best_r_pp = kThumbRatioStart;

        const HandCalibState start = thumb_state(base, s0, kThumbRatioStart);
        CalibHandModel model;
        CalibModelLayout layout;
        std::string build_error;
        if (!build_calib_model(model_path, start, &model, &layout, &build_error)) return fail(error, build_error);
        // Each solver has its own Data, but both share the one model whose geometry changes from
        // round to round.
        kinematics::Data smooth_data(model);
        kinematics::Data score_data(model);
        const kinematics::Model& reference = cached_hand_model(model_path);

        std::unique_ptr<KeyframeIkProblem> smooth_problem, score_problem;
        build_keyframe_ik(smooth_problem, model, smooth_data, layout, config, fingers, true, &fingers, true, false);
        build_keyframe_ik(score_problem, model, score_data, layout, config, fingers, false, &fingers, true, false);

        // Covers the whole window, not just the keyframes. Row i belongs to inner[i], and
        // row_index finds the row of a given frame.
        Eigen::MatrixXd pool = solve_pool_frames(model, layout, *smooth_problem, start, P, Q, inner, config, reference);
        const FrameRowIndex row_index = frame_row_index(inner);

        int j = 0;
        double p = 0.0;
        while (ticks >= 1 && thumb.phase != "done") {
            // Cancelling takes effect between rounds; a round that has begun runs to its end.
            if (cancel && cancel->load()) return fail(error, "cancelled");
            const char* scoring = scoring_phase(thumb.phase);
            const HandCalibState working = thumb_state(base, s, r);
            update_hand_geometry(model, layout, working, reference, fingers);
            const Eigen::MatrixXd rows = q_rows_for_frames(row_index, pool, keyframes);
            thumb.rounds += 1;
            if (!scoring) throw std::runtime_error("unknown outer phase " + thumb.phase);

            // The error of the present scale and ratio with the present pool, which the candidate
            // has to beat.
            const double baseline =
                finger_position_rmse(model, score_data, layout, rows, keyframes, P, 0, weights);
            OuterCandidate candidate =
                bilevel_outer_step(model_path, working, "thumb", scoring, pool, thumb.sf_centre, inner, keyframes,
                                   weights, P, Q, config, model, score_data, layout, *score_problem);
            // An equal or NaN score is refused. On acceptance the pool is replaced together with s
            // and r, because the next baseline needs joint rows that belong to the same geometry.
            if (baseline > candidate.score) {
                pool = std::move(candidate.joint_rows);
                s = candidate.state.finger_scale[0];
                r = candidate.state.r_pp[0];
                p = candidate.score;
                if (candidate.score < thumb.best_score) {
                    thumb.best_score = candidate.score;
                    thumb.best_scale = s;
                    thumb.best_r_pp = r;
                }
            } else {
                // The outer step was handed the model, so the working geometry is set again when
                // its candidate is refused.
                update_hand_geometry(model, layout, working, reference, fingers);
                p = baseline;
            }
            const int limit = std::string(scoring) == "sf" ? std::max(config.stage3.sf_max_rounds, 1)
                                                          : std::max(config.stage3.ratio_max_rounds, 1);
            // The best values start as those the phase began with, so a phase without an accepted
            // candidate leaves s and r as they were.
            if (thumb.rounds >= limit) s = thumb.best_scale, r = thumb.best_r_pp;
            ++j;
            advance_phase(thumb, s, r, config.stage3.sf_revisit_rel);
            if (j == ticks) break;
        }

        const double* b = staged->seed.bone_lengths[0];
        if (b[0] + b[1] + b[2] <= 1e-12) return fail(error, "seed bone total must be positive");
        if (r <= 1e-12) return fail(error, "thumb r_pp must be positive");
        // b[0] and b[2] share their scaled sum in the ratio r to 1, while b[1] is only scaled.
        // Seeds 0.045, 0.030, 0.025 with s 1.1 and r 1.5 give t4 0.077 and lengths 0.0462, 0.033,
        // 0.0308, whose total is 1.1 times the seed total.
        const double t4 = (b[0] + b[2]) * s;
        staged->bone_lengths[0][0] = r * t4 / (1.0 + r);
        staged->bone_lengths[0][1] = b[1] * s;
        staged->bone_lengths[0][2] = t4 / (1.0 + r);
        if (result) {
            result->thumb_s = s;
            result->thumb_ratio_pp = r;
            for (double& v : result->reserved) v = 0.0;
            result->n_plan_frames = static_cast<std::int32_t>(k);
            result->rounds = j;
            // The error kept by the last round. No orientation error is computed in this function,
            // so that field is set to 0.
            result->pos_rmse_m = p;
            result->ori_rmse_rad = 0.0;
        }
    } catch (const std::exception& e) {
        return fail(error, e.what());
    }
    return true;
}

}  // namespace zq_calib
