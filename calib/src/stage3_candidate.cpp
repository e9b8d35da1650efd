/*
 * Searches either the scale or the two ratios of one finger and returns the best-scoring geometry
 * with its joint rows. Grid candidates are scored on a subset of the keyframes through one shared
 * context; the winner is then solved again on all keyframes and its joints are written into a copy
 * of the caller's rows. The shared model is changed on the way and ends with the winner's
 * geometry, so a caller that rejects the result has to restore it.
 */
#include <zq_calib/stage3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

namespace zq_calib {

// Each row holds the r_pp and r_mp centres, then the r_pp limits, then the r_mp limits. The
// thumb's r_mp entries are zero because its grid varies r_pp only.
const RatioRange kRatioRanges[kFingerCount] = {
    {1.4, 0.0, 1.2, 1.6, 0.0, 0.0},     // thumb
    {2.2, 1.3, 1.8, 2.5, 1.2, 1.4},     // index
    {2.2, 1.4, 1.8, 2.4, 1.3, 1.6},     // middle
    {2.2, 1.4, 1.8, 2.4, 1.3, 1.5},     // ring
    {1.9, 1.15, 1.6, 2.2, 1.15, 1.25},  // little
};

namespace {

struct Triple {
    double sf, r_pp, r_mp;
};

const char* const kFour[4] = {"index", "middle", "ring", "little"};

using MicroKey = std::tuple<long, long, long>;

// Rounds to millionths so that floating-point noise does not make a new candidate: 1.0000002 and
// 1.0 both become 1000000.
MicroKey microKey(const Triple& c) {
    return {std::lround(c.r_mp * 1e6), std::lround(c.r_pp * 1e6), std::lround(c.sf * 1e6)};
}

}  // namespace

OuterCandidate bilevel_outer_step(const std::string& urdf_path, const HandCalibState& state,
                                  const std::string& finger, const std::string& phase,
                                  const Eigen::MatrixXd& joint_rows, double sf_value, const FrameList& inner_frames,
                                  const FrameList& keyframes, const std::vector<double>& weights,
                                  const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                                  const CalibIkConfig& config, CalibHandModel& model, kinematics::Data& data,
                                  const CalibModelLayout& chains, KeyframeIkProblem& solver) {
    if (phase != "sf" && phase != "ratio") throw std::runtime_error("bilevel Outer only for sf/ratio");
    const int g = require_finger_index(finger);
    const bool thumb = g == 0;
    const RatioRange& range = kRatioRanges[g];
    const auto& s3 = config.stage3;
    const int iterations = config.inner_ik.max_iters;

    FrameList subset;
    std::vector<double> subset_weights;
    scoring_subset(keyframes, weights, &subset, &subset_weights);
    const FrameRowIndex rows_of = frame_row_index(inner_frames);
    const Eigen::MatrixXd warm = q_rows_for_frames(rows_of, joint_rows, subset);

    FingerCandidateContext ctx;
    ctx.state = &state;
    ctx.finger = g;
    for (int k = 0; k < 3; ++k) ctx.coil_pos_delta[k] = state.coil_pos_delta[g][k];
    ctx.model = &model;
    ctx.data = &data;
    ctx.layout = &chains;
    ctx.reference = &cached_hand_model(urdf_path);
    ctx.solver = &solver;
    // The thumb and pinky names reach the same q indices as their slots.
    ctx.q_indices = finger_q_indices(chains, thumb ? std::string("thumb") : std::string(kFour[g - 1]));
    ctx.coil_pos = &coil_pos;
    ctx.coil_quat = &coil_quat;
    Eigen::MatrixXd solved;
    ctx.solved_rows = &solved;

    std::vector<Triple> candidates;
    Triple start{state.finger_scale[g], range.r_pp_centre, range.r_mp_centre};
    if (phase == "sf") {
        for (double sf : value_grid(s3.sf_min, s3.sf_max, s3.sf_grid_step)) {
            // The scale search holds both ratios at their range centres and does not use the
            // ratios in state, so its winner resets them too.
            candidates.push_back({sf, range.r_pp_centre, range.r_mp_centre});
        }
        // The current scale competes as well, even if it lies between grid points or outside the
        // scale limits.
        candidates.push_back(start);
    } else {
        const double sf = std::clamp(sf_value, s3.sf_min, s3.sf_max);
        const int n = std::max(s3.ratio_grid_n, 3);
        // With at least three points, n - 1 cannot be zero. For n = 3 the index finger gets r_pp
        // values 1.8, 2.15 and 2.5.
        auto gridValue = [n](double lo, double hi, int i) { return lo + static_cast<double>(i) / (n - 1) * (hi - lo); };
        for (int i = 0; i < n; ++i) {
            const double r_pp = gridValue(range.r_pp_low, range.r_pp_high, i);
            if (thumb) {
                candidates.push_back({sf, r_pp, 0.0});
                continue;
            }
            for (int j = 0; j < n; ++j) candidates.push_back({sf, r_pp, gridValue(range.r_mp_low, range.r_mp_high, j)});
        }
        const double r_pp = std::clamp(state.r_pp[g], range.r_pp_low, range.r_pp_high);
        const double r_mp = thumb ? 0.0 : std::clamp(state.r_mp[g], range.r_mp_low, range.r_mp_high);
        candidates.push_back({sf, r_pp, r_mp});
        start = {state.finger_scale[g], r_pp, r_mp};
    }

    std::set<MicroKey> seen;
    double best_score = std::numeric_limits<double>::infinity();
    // Stays the result if no score is below infinity, which includes the case where the scores are
    // NaN.
    Triple best = start;
    auto evaluate = [&](const Triple& c) {
        if (!seen.insert(microKey(c)).second) return;
        const double score =
            evaluate_finger_candidate(ctx, iterations, subset, subset_weights, warm, c.sf, c.r_pp, c.r_mp);
        // The strict comparison keeps the earlier candidate on a tie.
        if (score < best_score) {
            best_score = score;
            best = c;
        }
    };
    for (const Triple& c : candidates) evaluate(c);
    if (phase == "sf") {
        // Second pass with the finer step around the coarse winner, cut to the scale limits: a
        // best of 1.10 with a half-width of 0.02 scans 1.08 to 1.12.
        const double lo = std::max(best.sf - s3.sf_fine_half, s3.sf_min);
        const double hi = std::min(best.sf + s3.sf_fine_half, s3.sf_max);
        const Triple coarse = best;
        for (double sf : value_grid(lo, hi, s3.sf_fine_step)) evaluate({sf, coarse.r_pp, coarse.r_mp});
    }

    // The winner on every keyframe with its plan weight.
    const Eigen::MatrixXd all_warm = q_rows_for_frames(rows_of, joint_rows, keyframes);
    OuterCandidate out;
    // This has to stay the last evaluation, because solved is read below as the winner's rows, one
    // per entry of keyframes.
    out.score = evaluate_finger_candidate(ctx, iterations, keyframes, weights, all_warm, best.sf, best.r_pp, best.r_mp);
    out.joint_rows = joint_rows;
    for (std::size_t i = 0; i < keyframes.size(); ++i) {
        // A keyframe outside the inner frames throws here. In the rows found, only this finger's
        // joint columns are replaced, so the other fingers keep the caller's solution.
        const int row = rows_of.at(keyframes[i]);
        for (int j : ctx.q_indices) out.joint_rows(row, j) = solved(static_cast<Eigen::Index>(i), j);
    }
    out.state = state;
    out.state.finger_scale[g] = best.sf;
    out.state.r_pp[g] = best.r_pp;
    out.state.r_mp[g] = best.r_mp;
    for (int f = 0; f < kFingerCount; ++f) out.state.finger_flags[f] = f != 0;
    update_finger_geometry(model, chains, out.state, g, *ctx.reference, true);
    return out;
}

}  // namespace zq_calib
