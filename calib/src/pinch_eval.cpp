// Solving and measuring the pinch frames of one candidate geometry, and the
// rule that decides whether a candidate replaces the best one.

#include <zq_calib/pinch.h>
#include <zq_calib/stage12.h>

#include <kinematics/algorithms.h>

#include <cmath>
#include <stdexcept>

namespace zq_calib {

namespace {

// Copies the nested array element by element, with the first index as the row.
Eigen::Matrix3d base_rotation(const StagedCalib& state) {
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = state.base_rot[i][j];
    return r;
}

bool is_left(const StagedCalib& state) { return state.seed.hand == "left"; }

// Gives the index used in the per-partner arrays of PinchMetrics. Other names, the thumb included,
// throw.
int partner_slot(const std::string& name) {
    if (name == "index") return 0;
    if (name == "middle") return 1;
    if (name == "ring") return 2;
    if (name == "little") return 3;
    throw std::runtime_error("not a four-finger: " + name);
}

// Collects the frames of one partner, or of the whole pool when partner is null. Pool order is
// kept, which the frame chaining in solve_pinch_frames depends on.
PinchSubset gather(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                   const std::vector<PinchNamePair>& names, const std::string* partner) {
    PinchSubset subset;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (partner && names[i].second != *partner) continue;
        // Maps a subset row back to its pool row, so solved rows can later be written to the right
        // place. If pool frames 2 and 5 match, subset row 1 maps to 5.
        subset.pool_index.push_back(static_cast<std::int32_t>(i));
        subset.names.push_back(names[i]);
        subset.finger_pairs.emplace_back(require_finger_index(names[i].first),
                                         require_finger_index(names[i].second));
    }
    const auto m = static_cast<Eigen::Index>(subset.pool_index.size());
    // Each row holds five fingers side by side: 3 position values or 4 quaternion values per
    // finger.
    subset.positions.resize(m, 15);
    subset.orientations.resize(m, 20);
    for (Eigen::Index r = 0; r < m; ++r) {
        subset.positions.row(r) = positions.row(subset.pool_index[static_cast<std::size_t>(r)]);
        subset.orientations.row(r) = orientations.row(subset.pool_index[static_cast<std::size_t>(r)]);
    }
    return subset;
}

}  // namespace

// Converts raw coil readings into the frame the solver works in: bias, base transform, mirroring
// for a left hand, then removal of the coil rotation offsets. It works on copies, so the inputs
// stay raw and can be converted again with another bias.
void pinch_observations(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                        const StagedCalib& state, const PinchBias& bias, Eigen::MatrixXd* out_positions,
                        Eigen::MatrixXd* out_orientations) {
    Eigen::MatrixXd p = positions;
    Eigen::MatrixXd q = orientations;
    // The bias belongs to the transmitter frame: it goes in before the base transform.
    for (Eigen::Index i = 0; i < p.rows(); ++i)
        for (int c = 0; c < kFingerCount; ++c)
            for (int k = 0; k < 3; ++k) p(i, 3 * c + k) += bias[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
    transform_coil_poses(p, q, base_rotation(state), Eigen::Vector3d(state.base_pos[0], state.base_pos[1],
                                                                     state.base_pos[2]));
    // A left hand is mirrored in x. Reflecting x turns a quaternion (w, x, y, z) into (w, x, -y,
    // -z), hence the sign change on the last two components.
    if (is_left(state)) {
        for (Eigen::Index i = 0; i < p.rows(); ++i)
            for (int c = 0; c < kFingerCount; ++c) {
                p(i, 3 * c) = -p(i, 3 * c);
                q(i, 4 * c + 2) = -q(i, 4 * c + 2);
                q(i, 4 * c + 3) = -q(i, 4 * c + 3);
            }
    }
    remove_coil_rot_offsets(q, state.coil_offset_rot_rpy);
    *out_positions = std::move(p);
    *out_orientations = std::move(q);
}

// Gives the change in observed position caused by a change in bias, so a search can shift
// converted positions instead of repeating pinch_observations. The base translation cancels in a
// difference. With an identity rotation, dx = 0.001 moves a right hand by +0.001 in x and a left
// hand by -0.001.
Eigen::Vector3d tx_bias_shift(const StagedCalib& state, double dx, double dy) {
    Eigen::Vector3d shift = base_rotation(state) * Eigen::Vector3d(dx, dy, 0.0);
    if (is_left(state)) shift.x() = -shift.x();
    return shift;
}

PinchSubset select_pinch_frames(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                                const std::vector<PinchNamePair>& names, const std::string& partner) {
    return gather(positions, orientations, names, &partner);
}

PinchSubset all_pinch_frames(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                             const std::vector<PinchNamePair>& names) {
    return gather(positions, orientations, names, nullptr);
}

// Solves the frames in order and returns one joint row per frame. Frames of one partner must be
// contiguous, because a change of partner restarts the chain.
Eigen::MatrixXd solve_pinch_frames(const CalibHandModel& model, const CalibModelLayout& layout,
                                   PinchSolvers& solvers, const Eigen::MatrixXd& positions,
                                   const Eigen::MatrixXd& orientations, const std::vector<PinchNamePair>& names,
                                   const CalibIkConfig& config, bool smooth, const Eigen::MatrixXd* seed_rows) {
    const auto m = static_cast<Eigen::Index>(names.size());
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(m, layout.nq);
    // Seeds of the wrong shape are ignored rather than rejected, so an empty matrix means the same
    // as no seeds.
    const bool seeded = seed_rows && seed_rows->rows() == m && seed_rows->cols() == layout.nq;
    const Eigen::VectorXd neutral = neutral_q(model);
    Eigen::VectorXd previous;
    bool has_previous = false;
    int chain = 0;
    Eigen::Matrix<double, kFingerCount, 3> target_pos;
    Eigen::Matrix<double, kFingerCount, 4> target_quat;
    for (Eigen::Index i = 0; i < m; ++i) {
        const std::string& partner = names[static_cast<std::size_t>(i)].second;
        // A new partner is a new capture: nothing carries over from the last one.
        if (i == 0 || partner != names[static_cast<std::size_t>(i - 1)].second) {
            has_previous = false;
            chain = 0;
        }
        // A partner absent from the map and one with a null solver are both errors.
        const auto found = solvers.find(partner);
        if (found == solvers.end() || !found->second) throw std::runtime_error("Stage5 missing solver for " + partner);

        // A seed row wins over the previous solution. Without seeds, the first frame of each
        // partner starts from neutral and later ones from the frame before.
        Eigen::VectorXd start = seeded ? Eigen::VectorXd(seed_rows->row(i).transpose())
                                       : has_previous ? previous : neutral;
        // The first frames of each chain get a larger iteration budget, as they may start far from
        // the solution. With pinch_iters 10, warmup_frames 3 and warmup_max_iters 50, frames 0 to
        // 2 get 50 and the rest 10. Taking the maximum keeps warm-up from lowering the cap.
        int cap = config.stage5.pinch_iters;
        if (config.inner_ik.warmup_frames > 0 && chain < config.inner_ik.warmup_frames)
            cap = std::max(cap, config.inner_ik.warmup_max_iters);
        // Smoothing pulls towards the previous solved frame even when the start comes from a seed,
        // and is off for the first frame of a partner.
        const Eigen::VectorXd* reference = smooth && has_previous ? &previous : nullptr;
        for (int c = 0; c < kFingerCount; ++c) {
            for (int k = 0; k < 3; ++k) target_pos(c, k) = positions(i, 3 * c + k);
            for (int k = 0; k < 4; ++k) target_quat(c, k) = orientations(i, 4 * c + k);
        }
        const Eigen::VectorXd& solved = solve_keyframe_ik(*found->second, target_pos, target_quat, start, reference, cap);
        rows.row(i) = solved.transpose();
        // This copy has to follow the solve, because start and reference both draw on the old
        // value.
        previous = solved;
        has_previous = true;
        ++chain;
    }
    return rows;
}

// Measures solved rows against the positions they were solved for. The row, position, pair and
// name lists must line up index by index. data is scratch space, overwritten for every frame.
PinchMetrics pinch_metrics(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                           const Eigen::MatrixXd& rows, const Eigen::MatrixXd& positions,
                           const std::vector<std::pair<std::int32_t, std::int32_t>>& finger_pairs,
                           const std::vector<PinchNamePair>& names, const CalibIkConfig& config) {
    PinchMetrics out;
    const auto m = static_cast<Eigen::Index>(finger_pairs.size());
    double coil_sum = 0.0, excess_sum = 0.0;
    double slot_sum[4] = {};
    int slot_count[4] = {};
    int engaged = 0;
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto [a, b] = finger_pairs[static_cast<std::size_t>(i)];
        kinematics::forwardKinematics(model, data, rows.row(i).transpose());
        kinematics::updateFramePlacements(model, data);
        const Eigen::Vector3d obs_a = positions.row(i).segment<3>(3 * a).transpose();
        const Eigen::Vector3d obs_b = positions.row(i).segment<3>(3 * b).transpose();
        const Eigen::Vector3d& coil_a = data.framePoses[static_cast<std::size_t>(layout.coil_frame_id[a])].translation;
        const Eigen::Vector3d& coil_b = data.framePoses[static_cast<std::size_t>(layout.coil_frame_id[b])].translation;
        // Coil error counts in every frame, engaged or not, and covers just the two pinching
        // fingers.
        coil_sum += (coil_a - obs_a).squaredNorm() + (coil_b - obs_b).squaredNorm();

        const double d = (obs_a - obs_b).norm();
        // Engagement is judged from the observed coils, not the solved tips. Shifting a coil can
        // therefore change which frames count as engaged between a baseline and a candidate.
        const bool engaged_frame = std::isfinite(d) && d >= 0.0 && d <= config.stage5.engage_coil_m &&
                                   layout.has_tip_link_frame[a] && layout.has_tip_link_frame[b];
        if (!engaged_frame) continue;
        const Eigen::Vector3d& tip_a =
            data.framePoses[static_cast<std::size_t>(layout.tip_link_frame_id[a])].translation;
        const Eigen::Vector3d& tip_b =
            data.framePoses[static_cast<std::size_t>(layout.tip_link_frame_id[b])].translation;
        const double g = (tip_a - tip_b).norm();
        const int slot = partner_slot(names[static_cast<std::size_t>(i)].second);
        // The partner sums hold the raw tip distance, whereas excess_sum holds only the part
        // beyond contact. With a contact distance of 10 mm, gaps of 12 and 8 mm give a partner
        // mean of 10 mm but a mean excess of 1 mm.
        slot_sum[slot] += g;
        slot_count[slot] += 1;
        ++engaged;
        excess_sum += std::max(0.0, g - config.stage5.d_contact_m);
    }
    // Two coils with three coordinates each make six residuals per frame. One frame with both
    // coils 3 mm off along one axis gives sqrt(18 / 6), about 1.73 mm.
    out.coil_rmse_m = m > 0 ? std::sqrt(coil_sum / (6.0 * static_cast<double>(m))) : 0.0;
    out.gap_m = engaged > 0 ? excess_sum / engaged : 0.0;
    out.engaged_frames = engaged;
    for (int k = 0; k < 4; ++k) {
        // Partners without an engaged frame are left unmarked, so they are not mistaken for a
        // perfect zero gap.
        if (slot_count[k] == 0) continue;
        out.partner_has_gap[k] = true;
        out.partner_gap_m[k] = slot_sum[k] / slot_count[k];
    }
    return out;
}

// Lower is better; w_gap sets how much coil error one metre of excess gap is worth.
double pinch_score(const PinchMetrics& metrics, const CalibIkConfig& config) {
    return config.stage5.w_gap * metrics.gap_m + metrics.coil_rmse_m;
}

// A candidate must pass every test against the baseline and also beat the best score so far. The
// coil error may grow by rmse_budget_m at most, while the mean excess gap may not grow beyond
// rounding.
bool pinch_candidate_accepted(const PinchMetrics& baseline, const PinchMetrics& candidate, double best_score,
                              const CalibIkConfig& config) {
    const double score = pinch_score(candidate, config);
    // The negated comparisons make a NaN metric fail, where a plain greater-than test would let it
    // through.
    if (!(candidate.coil_rmse_m <= baseline.coil_rmse_m + config.stage5.rmse_budget_m)) return false;
    if (!(candidate.gap_m <= baseline.gap_m + 1e-12)) return false;
    if (!(score < pinch_score(baseline, config))) return false;
    // Stops an improved average from hiding a finger that got worse. Partners are compared only if
    // both sides measured them, with a micrometre of tolerance.
    for (int k = 0; k < 4; ++k)
        if (baseline.partner_has_gap[k] && candidate.partner_has_gap[k] &&
            candidate.partner_gap_m[k] > baseline.partner_gap_m[k] + 1e-6)
            return false;
    // Being strict, this keeps the earlier candidate on a tie.
    return score < best_score;
}

}  // namespace zq_calib
