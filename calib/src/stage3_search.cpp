/*
 * Runs the complete stage 3 search: it builds the model and solvers, plans the frames, and then
 * improves scale and ratios finger by finger while the others stay fixed. Joint rows exist in two
 * forms, one row per chosen frame for scoring and one per captured frame as the start of batch
 * solves, and the two are kept in step after each accepted change. The model does not follow the
 * working state by itself, so its geometry has to be updated before a solve or a score relies on
 * it. Knuckle probes run around the rounds, and a final batch solve produces the returned joints.
 */
#include <zq_calib/stage3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace zq_calib {

namespace {

const std::vector<std::string> kFour = {"index", "middle", "ring", "little"};
constexpr double kPi = 3.141592653589793;

// Row k of the inner solution belongs to the k-th inner frame.
void writeFrameRows(const FrameList& inner, const Eigen::MatrixXd& rows, Eigen::MatrixXd& frame_q) {
    for (std::size_t k = 0; k < inner.size(); ++k) {
        frame_q.row(inner[k]) = rows.row(static_cast<Eigen::Index>(k));
    }
}

// Starts a new phase for one finger. The best score is infinite but the best geometry is the
// current one, so going back to the best without an accepted step restores the values the phase
// began with.
void resetBest(OuterFingerState& fs, const HandCalibState& state, int g) {
    fs.rounds = 0;
    fs.best_score = std::numeric_limits<double>::infinity();
    fs.best_scale = state.finger_scale[g];
    fs.best_r_pp = state.r_pp[g];
    fs.best_r_mp = state.r_mp[g];
    for (int k = 0; k < 3; ++k) fs.best_coil_pos_delta[k] = state.coil_pos_delta[g][k];
}

// Exact comparison is enough, because a candidate state is a copy of the working one and unchanged
// values match bit for bit.
bool sameGeometry(const HandCalibState& a, const HandCalibState& b, int g) {
    bool same = a.finger_scale[g] == b.finger_scale[g] && a.r_pp[g] == b.r_pp[g] && a.r_mp[g] == b.r_mp[g];
    for (int k = 0; k < 3; ++k) same = same && a.coil_pos_delta[g][k] == b.coil_pos_delta[g][k];
    return same;
}

}  // namespace

HandCalibState stage3_outer_search(const HandCalibState& state, const std::string& model_path,
                                   const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                                   const CalibIkConfig& config, int n_anchor_in, const std::int64_t* timestamps_ns,
                                   std::int64_t n, const std::atomic<bool>* cancel) {
    HandCalibState working = state;
    const int n_anchor = static_cast<int>(std::clamp<std::int64_t>(n_anchor_in, 0, coil_pos.rows()));

    CalibHandModel model;
    CalibModelLayout layout;
    std::string error;
    if (!build_calib_model(model_path, working, &model, &layout, &error)) throw std::runtime_error(error);
    kinematics::Data data(model);
    const kinematics::Model& reference = cached_hand_model(model_path);

    // Every problem evaluates the model through its own work data.
    std::vector<std::unique_ptr<kinematics::Data>> problem_data;
    // The smoothing problems serve the batch solves; the scoring ones serve the candidate search
    // and the knuckle probe.
    KeyframeProblemCache smoothing_cache, scoring_cache;
    for (const std::string& name : kFour) {
        for (bool smoothing : {true, false}) {
            // The data sits on the heap so that the references given to the problems stay valid
            // when the vector grows. The vector is declared before the caches and is therefore
            // destroyed after them.
            problem_data.push_back(std::make_unique<kinematics::Data>(model));
            auto& slot = (smoothing ? smoothing_cache : scoring_cache)[name];
            build_keyframe_ik(slot, model, *problem_data.back(), layout, config, {name}, smoothing, nullptr, false,
                              false);
        }
    }

    const Stage3KeyframePlan plan =
        plan_stage3_keyframes(working, coil_pos, config, n_anchor, timestamps_ns, n, model);
    const FrameList& inner = plan.frames;
    const FrameRowIndex rows_of = frame_row_index(inner);
    // Indexed by frame number, unlike joint_rows, which is indexed by position in inner.
    Eigen::MatrixXd frame_q = plan.q_init;
    // Taken before a probe can move the knuckles, so that both probes measure from the same
    // starting set and their shifts do not add up.
    const KnuckleSet knuckle_reference = knuckle_set_of(working);

    OuterFingerState fingers[4];
    for (int k = 0; k < 4; ++k) {
        // Slot k holds finger k + 1, because the thumb at index 0 takes no part in this search.
        const int g = k + 1;
        OuterFingerState& fs = fingers[k];
        fs.phase = "sf";
        fs.sf_star = fs.sf_centre = working.finger_scale[g];
        fs.revisited = false;
        resetBest(fs, working, g);
    }

    const int batch_cap = std::max(config.inner_ik.max_iters, 2);
    // Uses the model and frame_q as they stand at the call, so the geometry update and
    // writeFrameRows have to come first.
    auto batchSolve = [&](int cap) {
        return batch_solve_keyframes(nullptr, coil_pos, coil_quat, inner, config, cap, &frame_q, true, kFour, true,
                                     n_anchor, &model, &data, &layout, smoothing_cache, true);
    };
    update_hand_geometry(model, layout, working, reference, {});
    Eigen::MatrixXd joint_rows = batchSolve(batch_cap);
    writeFrameRows(inner, joint_rows, frame_q);

    const bool knuckles = working.calib.has_palm_mcp;
    // The early probe runs only while the four finger scales are still 1, before a fitted scale
    // could influence the choice of knuckle height.
    bool unit_scales = true;
    for (int g = 1; g < kFingerCount; ++g) unit_scales = unit_scales && std::abs(working.finger_scale[g] - 1.0) <= 1e-9;
    if (knuckles && unit_scales) {
        Eigen::MatrixXd probed = joint_rows;
        // The probe changes working directly. If it reports a change, its partly updated rows are
        // dropped and the whole batch is solved again for the new geometry.
        if (probe_knuckle_z(model_path, &working, &probed, inner, plan, coil_pos, coil_quat, config, &model, &data,
                            &layout, &scoring_cache, knuckle_reference)) {
            update_hand_geometry(model, layout, working, reference, {});
            joint_rows = batchSolve(batch_cap);
        } else {
            joint_rows = std::move(probed);
        }
        writeFrameRows(inner, joint_rows, frame_q);
    }

    std::unordered_map<std::string, double> rmse;
    double ori_rmse = 0.0;
    keyframe_coil_fit_error(model, data, layout, joint_rows, inner, coil_pos, coil_quat, kFour, nullptr, &ori_rmse,
                            &rmse);

    const auto& s3 = config.stage3;
    // Upper limit on ticks, with two sf and two ratio phases allowed for: limits of 2 and 2 with 6
    // outer rounds give 8. The loop ends sooner once the fingers are done.
    const int T = std::max(2 * (s3.sf_max_rounds + s3.ratio_max_rounds), s3.max_outer_rounds);
    double previous_ori = ori_rmse;
    Eigen::MatrixXd keyframe_rows;
    for (int tick = 0; tick < T; ++tick) {
        // Cancellation is checked once per tick, so a request takes effect after the running tick
        // has handled its fingers.
        if (cancel != nullptr && cancel->load()) throw std::runtime_error("cancelled");
        std::vector<int> active;
        for (int k = 0; k < 4; ++k) {
            if (fingers[k].phase != "done") active.push_back(k);
        }
        if (active.empty()) break;
        // Going back to a phase's best values changes working but not the model, so the two are
        // brought together again before scoring.
        update_hand_geometry(model, layout, working, reference, {});
        const double ori_delta = previous_ori < 0.0 ? 0.0 : (ori_rmse - previous_ori) * 180.0 / kPi;
        previous_ori = ori_rmse;

        OuterRound record;
        record.tick = tick;
        for (int k = 0; k < 4; ++k) record.finger_phase[k] = fingers[k].phase;
        std::vector<std::string> phases_used;

        for (int k : active) {
            const std::string& name = kFour[static_cast<std::size_t>(k)];
            const int g = k + 1;
            OuterFingerState& fs = fingers[k];
            // A revisit is scored by the same scale search; the separate name only matters for the
            // phase changes below.
            const std::string scoring = (fs.phase == "sf" || fs.phase == "sf_revisit") ? std::string("sf") : fs.phase;
            if (std::find(phases_used.begin(), phases_used.end(), scoring) == phases_used.end()) {
                phases_used.push_back(scoring);
            }
            const FrameList& keyframes = plan.finger_keyframes.at(name);
            const std::vector<double>& weights = plan.finger_weights.at(name);
            const HandCalibState snapshot = working;
            if (scoring != "sf" && scoring != "ratio") throw std::runtime_error("unknown outer phase " + scoring);

            fill_q_rows_for_frames(rows_of, joint_rows, keyframes, &keyframe_rows);
            // Must be computed before the outer step, which leaves the model with its winner's
            // geometry. Baseline and candidate use the same keyframes and weights, so the two
            // scores can be compared.
            const double baseline =
                finger_position_rmse(model, data, layout, keyframe_rows, keyframes, coil_pos, g, weights);
            OuterCandidate candidate =
                bilevel_outer_step(model_path, working, name, scoring, joint_rows, fs.sf_centre, inner, keyframes,
                                   weights, coil_pos, coil_quat, config, model, data, layout, *scoring_cache.at(name));
            ++fs.rounds;

            // Without a change of geometry, the freshly solved joints are dropped too and the step
            // does not count as accepted.
            if (sameGeometry(candidate.state, snapshot, g)) {
                // Nothing to decide: the step kept the finger as it is.
            } else if (baseline > candidate.score) {
                // Only a strictly lower error is accepted. State, joint rows and frame rows are
                // replaced together so that they describe the same geometry, and fingers later in
                // this tick already build on them.
                record.accepted[k] = true;
                working = std::move(candidate.state);
                joint_rows = std::move(candidate.joint_rows);
                writeFrameRows(inner, joint_rows, frame_q);
                rmse[name] = candidate.score;
                if (candidate.score < fs.best_score) {
                    fs.best_score = candidate.score;
                    fs.best_scale = working.finger_scale[g];
                    fs.best_r_pp = working.r_pp[g];
                    fs.best_r_mp = working.r_mp[g];
                    for (int j = 0; j < 3; ++j) fs.best_coil_pos_delta[j] = working.coil_pos_delta[g][j];
                }
            } else {
                // The rejected candidate is still in the model; without this, the next finger
                // would be scored against a geometry that working does not have.
                update_finger_geometry(model, layout, working, g, reference, knuckles);
            }

            const int limit = scoring == "sf" ? std::max(s3.sf_max_rounds, 1) : std::max(s3.ratio_max_rounds, 1);
            // At the round limit the finger returns to the best geometry accepted in this phase,
            // or to the phase's starting values if there was none.
            if (fs.rounds >= limit) {
                working.finger_scale[g] = fs.best_scale;
                working.r_pp[g] = fs.best_r_pp;
                working.r_mp[g] = fs.best_r_mp;
                for (int j = 0; j < 3; ++j) working.coil_pos_delta[g][j] = fs.best_coil_pos_delta[j];
            }
            const double s = working.finger_scale[g];
            // Each step moves the finger on to another phase: sf, ratio, then done, or once more
            // through sf_revisit and ratio before done.
            if (fs.phase == "sf") {
                // sf_star remembers the scale found by the first sf phase for the later revisit
                // check, while sf_centre is the scale that the ratio step uses.
                fs.sf_star = fs.sf_centre = s;
                fs.phase = "ratio";
            } else if (fs.phase == "sf_revisit") {
                fs.sf_centre = s;
                fs.phase = "ratio";
            } else if (fs.phase == "ratio") {
                // Relative change of the scale since the first sf phase: from 1.00 to 1.03 is
                // 0.03, which asks for a revisit if the threshold is 0.02. The revisited flag
                // allows this only once per finger, so the phases cannot cycle.
                const bool moved = std::abs(s - fs.sf_star) / (std::abs(fs.sf_star) + 1e-12) > s3.sf_revisit_rel;
                if (!fs.revisited && moved) {
                    fs.revisited = true;
                    fs.phase = "sf_revisit";
                } else {
                    fs.phase = "done";
                }
            } else {
                throw std::runtime_error("unknown outer phase " + fs.phase);
            }
            // A new phase must not compete with the scores of the previous one, so its best score
            // and round count start afresh.
            if (fs.phase != "done") resetBest(fs, working, g);
        }

        double mean = 0.0;
        for (int k = 0; k < 4; ++k) {
            // An accepted step has stored its candidate score here; otherwise the value from the
            // initial fit or an earlier tick is repeated.
            record.finger_rmse_m[k] = rmse[kFour[static_cast<std::size_t>(k)]];
            mean += record.finger_rmse_m[k];
        }
        record.pos_rmse_m = mean / 4.0;
        record.ori_rmse_rad = ori_rmse;
        record.ori_delta_deg = ori_delta;
        record.ori_warn = ori_delta > config.outer.ori_warn_delta_deg;
        for (int g = 0; g < kFingerCount; ++g) {
            record.finger_scale[g] = working.finger_scale[g];
            record.ratios[g][0] = working.r_pp[g];
            record.ratios[g][1] = working.r_mp[g];
        }
        for (int j = 0; j < 3; ++j) record.base_pos_m[j] = working.base_pos[j];
        for (std::size_t i = 0; i < phases_used.size(); ++i) {
            // Fingers in different phases are joined in order of first use, for example
            // "sf+ratio".
            record.phase_summary += (i ? "+" : "") + phases_used[i];
        }
        for (int k = 0; k < 4; ++k) record.coil_phase = record.coil_phase || fingers[k].phase == "coil";
        // The log is part of the working state, so it is carried along when a candidate state,
        // itself a copy, replaces that state.
        working.round_log.push_back(std::move(record));
    }

    update_hand_geometry(model, layout, working, reference, {});
    if (knuckles) {
        Eigen::MatrixXd rows(static_cast<Eigen::Index>(inner.size()), frame_q.cols());
        // Repacks the rows from frame order into inner order, the form in which the probe looks
        // them up.
        for (std::size_t k = 0; k < inner.size(); ++k) rows.row(static_cast<Eigen::Index>(k)) = frame_q.row(inner[k]);
        // Unlike the early probe, this one runs whatever the finger scales are. Its effect is the
        // knuckle change in working; the rows it adjusts are not used further, as the batch solve
        // below computes them again.
        probe_knuckle_z(model_path, &working, &rows, inner, plan, coil_pos, coil_quat, config, &model, &data, &layout,
                        &scoring_cache, knuckle_reference);
    }
    // Brings the model to the final state, including any knuckle change, so that the returned
    // joints are solved for the returned geometry.
    update_hand_geometry(model, layout, working, reference, {});
    // The closing solve uses the configured iteration limit itself, without the minimum of 2 that
    // applied to the earlier batches.
    joint_rows = batchSolve(config.inner_ik.max_iters);

    // Row k of joint_rows belongs to inner_frames[k], so a user of the result needs both together.
    working.inner_frames = inner;
    working.joint_rows = std::move(joint_rows);
    return working;
}

}  // namespace zq_calib
