// The two searches of the pinch stage: the transmitter-bias grid per coil,
// then the joint half-step refinement of bias and coil shift along the bone
// of each long finger.

#include <zq_calib/pinch.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zq_calib {

namespace {

constexpr const char* kPartners[4] = {"index", "middle", "ring", "little"};

// A null flag means the search cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Picks pool rows in subset order; store_rows is the inverse and leaves the other pool rows alone.
Eigen::MatrixXd rows_at(const Eigen::MatrixXd& pooled, const std::vector<std::int32_t>& index) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(index.size()), pooled.cols());
    for (std::size_t r = 0; r < index.size(); ++r) out.row(static_cast<Eigen::Index>(r)) = pooled.row(index[r]);
    return out;
}

void store_rows(Eigen::MatrixXd& pooled, const std::vector<std::int32_t>& index, const Eigen::MatrixXd& rows) {
    for (std::size_t r = 0; r < index.size(); ++r) pooled.row(index[r]) = rows.row(static_cast<Eigen::Index>(r));
}

// The subset's positions with coil `finger` moved by `shift`; the subset
// itself stays as it was.
Eigen::MatrixXd shifted(const Eigen::MatrixXd& positions, int finger, const Eigen::Vector3d& shift) {
    Eigen::MatrixXd out = positions;
    for (Eigen::Index i = 0; i < out.rows(); ++i) out.row(i).segment<3>(3 * finger) += shift.transpose();
    return out;
}

// The box is configured in millimetres, while positions and biases here are in metres.
double box_metres(const CalibIkConfig& config) { return config.stage5.tx_bias_xy_box_mm * 0.001; }

// The baseline and the running best of one finger's search.
struct FingerSearch {
    // Stays fixed for the whole search, so the limits on coil error and gap do not drift as better
    // candidates are accepted.
    PinchMetrics baseline;
    double best_score = 0.0;
    // Always belongs to the bias and shift currently recorded as best, so it can be stored without
    // another solve.
    Eigen::MatrixXd best_rows;
};

}  // namespace

// Returns v and its neighbours one step either way, clamped to the range, ascending and without
// duplicates. For v = 2 in [-2, 2] with step 0.5, the upper neighbour clamps back to 2 and the
// result is {1.5, 2}.
std::vector<double> step_candidates(double v, double lo, double hi, double step) {
    const double clamped = std::min(hi, std::max(lo, v));
    // With no step or an empty range there is a single candidate, and a start outside the range is
    // pulled to its edge.
    if (step <= 1e-15 || hi <= lo + 1e-15) return {clamped};
    double values[3] = {std::min(hi, std::max(lo, clamped - step)), clamped,
                        std::min(hi, std::max(lo, clamped + step))};
    std::sort(values, values + 3);
    std::vector<double> out{values[0]};
    // Clamping can make neighbours equal; dropping repeats saves a full solve for each one.
    for (int i = 1; i < 3; ++i)
        if (std::abs(values[i] - out.back()) > 1e-12) out.push_back(values[i]);
    return out;
}

// Builds an n by n grid over the square from -box to +box, edges included. A 2 mm box with n = 5
// gives -2, -1, 0, 1 and 2 mm on each axis.
std::vector<std::pair<double, double>> tx_bias_grid(const CalibIkConfig& config) {
    const double box = box_metres(config);
    const int n = config.stage5.tx_bias_grid_n;
    std::vector<std::pair<double, double>> grid;
    // Fewer than two points would divide by zero in the spacing, so that case and an empty box
    // reduce to the single point zero.
    if (n >= 2 && box > 1e-15) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                grid.emplace_back(i * (2.0 * box) / (n - 1) - box, j * (2.0 * box) / (n - 1) - box);
    } else {
        grid.emplace_back(0.0, 0.0);
    }
    return grid;
}

// Searches the fingers one after another, writing each best bias and its solved rows back before
// the next begins. Their order therefore affects the result. Returns false on cancellation, with
// the fingers already finished kept in bias and pooled_rows.
bool search_tx_bias_grid(const std::vector<std::string>& fingers, PinchBias& bias,
                         const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                         const std::vector<PinchNamePair>& names, const StagedCalib& state,
                         const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                         PinchSolvers& solvers, const CalibIkConfig& config, Eigen::MatrixXd& pooled_rows,
                         const std::atomic<bool>* cancel) {
    const double box = box_metres(config);
    // Written as a negation so that a NaN box is refused as well as a negative one.
    if (!(box >= 0.0)) throw std::runtime_error("calib_ik_config [stage5] tx_bias_xy_box_mm must be >= 0");

    const std::vector<std::pair<double, double>> grid = tx_bias_grid(config);

    const auto pool_size = static_cast<Eigen::Index>(names.size());
    // A pool with the wrong number of rows cannot be indexed by frame, so it is replaced with
    // zeros and not used as seeds until one finger has been solved.
    bool seeds_available = pooled_rows.rows() == pool_size;
    if (!seeds_available) pooled_rows = Eigen::MatrixXd::Zero(pool_size, layout.nq);
    const bool smooth = config.inner_ik.w_reg_smooth > 0.0;

    for (const std::string& name : fingers) {
        if (cancelled(cancel)) return false;
        const int f = require_finger_index(name);
        Eigen::MatrixXd obs_pos, obs_quat;
        // Recomputed for every finger so that biases accepted for earlier fingers are included.
        pinch_observations(positions, orientations, state, bias, &obs_pos, &obs_quat);
        // Finger index 0 is tuned on the whole pool; another finger only on frames where it is the
        // partner.
        const PinchSubset subset = f == 0 ? all_pinch_frames(obs_pos, obs_quat, names)
                                          : select_pinch_frames(obs_pos, obs_quat, names, name);
        if (subset.pool_index.empty()) continue;

        Eigen::MatrixXd seeds;
        if (seeds_available) seeds = rows_at(pooled_rows, subset.pool_index);
        FingerSearch search;
        // The current bias is solved and measured first, and serves as both the baseline and the
        // first best.
        search.best_rows = solve_pinch_frames(model, layout, solvers, subset.positions, subset.orientations,
                                              subset.names, config, smooth, seeds_available ? &seeds : nullptr);
        search.baseline = pinch_metrics(model, data, layout, search.best_rows, subset.positions,
                                        subset.finger_pairs, subset.names, config);
        search.best_score = pinch_score(search.baseline, config);
        // Each candidate is seeded from this copy rather than from the last accepted one, so all
        // start from the same postures. It must be a copy because best_rows is replaced during the
        // loop.
        const Eigen::MatrixXd baseline_rows = search.best_rows;
        const double x0 = bias[static_cast<std::size_t>(f)][0], y0 = bias[static_cast<std::size_t>(f)][1];
        double best_x = x0, best_y = y0;

        // Without an engaged frame there is no gap to reduce, so the finger keeps its bias and
        // only its solved rows are stored.
        if (search.baseline.engaged_frames >= 1) {
            for (const auto& [gx, gy] : grid) {
                if (cancelled(cancel)) return false;
                // The point equal to the current bias is the baseline itself, already measured.
                if (std::abs(gx - x0) <= 1e-15 && std::abs(gy - y0) <= 1e-15) continue;
                // The subset already includes the current bias, so only the difference is applied.
                // From x0 = 1 mm, the grid point 2 mm shifts by 1 mm, not 2.
                const Eigen::MatrixXd moved = shifted(subset.positions, f, tx_bias_shift(state, gx - x0, gy - y0));
                Eigen::MatrixXd rows = solve_pinch_frames(model, layout, solvers, moved, subset.orientations,
                                                          subset.names, config, smooth, &baseline_rows);
                const PinchMetrics metrics =
                    pinch_metrics(model, data, layout, rows, moved, subset.finger_pairs, subset.names, config);
                if (pinch_candidate_accepted(search.baseline, metrics, search.best_score, config)) {
                    best_x = gx, best_y = gy;
                    search.best_score = pinch_score(metrics, config);
                    search.best_rows = std::move(rows);
                }
            }
        }
        bias[static_cast<std::size_t>(f)][0] = best_x;
        bias[static_cast<std::size_t>(f)][1] = best_y;
        // Runs even when no candidate won, because the baseline rows are valid seeds for later
        // solves.
        store_rows(pooled_rows, subset.pool_index, search.best_rows);
        seeds_available = true;
    }
    return true;
}

// Refines each long finger that occurs in the pool over its bias x and y and its coil shift z
// together, at most 26 candidates around the start. Unlike the grid search, it also edits geometry
// and the model, which must be kept in step with each other.
bool refine_pinch_offsets(PinchBias& bias, const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                          const std::vector<PinchNamePair>& names, const StagedCalib& state,
                          HandCalibState& geometry, CalibHandModel& model, kinematics::Data& data,
                          const CalibModelLayout& layout, PinchSolvers& solvers,
                          const kinematics::Model& reference, const CalibIkConfig& config,
                          Eigen::MatrixXd& pooled_rows, bool& changed, const std::atomic<bool>* cancel) {
    // Reset on entry, so the flag reports this pass alone.
    changed = false;
    const double box = box_metres(config);
    const int n = config.stage5.tx_bias_grid_n;
    // Half the grid spacing reaches the midpoints between grid points. A 2 mm box with n = 5 has 1
    // mm spacing, so this is 0.5 mm.
    const double half_step = n >= 2 ? (2.0 * box / (n - 1)) * 0.5 : 0.0;
    const double zmax = config.stage5.coil_z_max_m;
    const double z_step = 0.5 * zmax;
    const bool smooth = config.inner_ik.w_reg_smooth > 0.0;

    for (const char* partner : kPartners) {
        if (cancelled(cancel)) return false;
        // A finger with no frames is skipped before its geometry or bias is touched.
        if (std::none_of(names.begin(), names.end(), [&](const PinchNamePair& p) { return p.second == partner; }))
            continue;
        const int f = require_finger_index(partner);
        const auto fs = static_cast<std::size_t>(f);
        const double x0 = bias[fs][0], y0 = bias[fs][1], z0 = geometry.coil_pos_delta[f][2];

        Eigen::MatrixXd obs_pos, obs_quat;
        pinch_observations(positions, orientations, state, bias, &obs_pos, &obs_quat);
        const PinchSubset subset = select_pinch_frames(obs_pos, obs_quat, names, partner);
        // Brings the model in line with the stored shift before the baseline is measured.
        update_finger_geometry(model, layout, geometry, f, reference, false);

        // Rows of pool frames the bias grid has not solved yet are zeros; they
        // are still the seeds, as the grid leaves them.
        Eigen::MatrixXd seeds = pooled_rows.rows() == static_cast<Eigen::Index>(names.size())
                                    ? rows_at(pooled_rows, subset.pool_index)
                                    : Eigen::MatrixXd();
        FingerSearch search;
        // If the pool had the wrong number of rows, seeds is empty and the solve falls back to
        // chaining from neutral.
        search.best_rows = solve_pinch_frames(model, layout, solvers, subset.positions, subset.orientations,
                                              subset.names, config, smooth, &seeds);
        search.baseline = pinch_metrics(model, data, layout, search.best_rows, subset.positions,
                                        subset.finger_pairs, subset.names, config);
        search.best_score = pinch_score(search.baseline, config);
        const Eigen::MatrixXd baseline_rows = search.best_rows;
        // Starting from the original values means that a start outside the box stays as it is
        // unless a clamped candidate is accepted.
        double best_x = x0, best_y = y0, best_z = z0;

        if (search.baseline.engaged_frames > 0) {
            const std::vector<double> xs = step_candidates(x0, -box, box, half_step);
            const std::vector<double> ys = step_candidates(y0, -box, box, half_step);
            const std::vector<double> zs = step_candidates(z0, -zmax, zmax, z_step);
            // The shift is the outer loop because changing it means updating the finger geometry,
            // while x and y merely move the observed positions.
            for (const double z : zs) {
                if (cancelled(cancel)) return false;
                // Compared with the value now in geometry, not with z0, since the previous round
                // may have left another trial shift there. Going from -2 mm back to a z0 of 0 has
                // to update the model again.
                if (std::abs(z - geometry.coil_pos_delta[f][2]) > 1e-15) {
                    geometry.coil_pos_delta[f][2] = z;
                    update_finger_geometry(model, layout, geometry, f, reference, false);
                }
                for (const double x : xs)
                    for (const double y : ys) {
                        const bool xy_moved = std::abs(x - x0) > 1e-15 || std::abs(y - y0) > 1e-15;
                        // The unchanged combination is the baseline. With z moved, the same x and
                        // y are still worth solving.
                        if (!xy_moved && std::abs(z - z0) <= 1e-15) continue;
                        const Eigen::MatrixXd moved =
                            xy_moved ? shifted(subset.positions, f, tx_bias_shift(state, x - x0, y - y0))
                                     : subset.positions;
                        Eigen::MatrixXd rows = solve_pinch_frames(model, layout, solvers, moved, subset.orientations,
                                                                  subset.names, config, smooth, &baseline_rows);
                        const PinchMetrics metrics = pinch_metrics(model, data, layout, rows, moved,
                                                                   subset.finger_pairs, subset.names, config);
                        if (pinch_candidate_accepted(search.baseline, metrics, search.best_score, config)) {
                            best_x = x, best_y = y, best_z = z;
                            search.best_score = pinch_score(metrics, config);
                            search.best_rows = std::move(rows);
                        }
                    }
            }
            // Catches a cancellation during the last shift's solves, before any result is written
            // back.
            if (cancelled(cancel)) return false;
        }
        // The loop leaves the last shift tried in geometry, so the winner has to be put back and
        // the model updated even if nothing was accepted.
        geometry.coil_pos_delta[f][2] = best_z;
        update_finger_geometry(model, layout, geometry, f, reference, false);
        bias[fs][0] = best_x;
        bias[fs][1] = best_y;
        // The pool must have a row for each frame before store_rows writes by pool index.
        if (pooled_rows.rows() != static_cast<Eigen::Index>(names.size()))
            pooled_rows = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(names.size()), layout.nq);
        store_rows(pooled_rows, subset.pool_index, search.best_rows);
        // The flag is set by a real move of any of the three values and is never cleared by a
        // later finger.
        if (std::abs(best_x - x0) > 1e-12 || std::abs(best_y - y0) > 1e-12 || std::abs(best_z - z0) > 1e-12)
            changed = true;
    }
    // Applied once after the last finger; a cancelled pass returns before reaching it.
    update_hand_geometry(model, layout, geometry, reference, {});
    return true;
}

// Runs a pass and repeats it once if it changed something, because moving one finger can alter the
// best choice for another. Returns the number of passes completed, 1 or 2, or -1 if either pass
// returned false. Whether the second pass changed anything is not examined, so two is the limit.
int run_refine_passes(const std::function<bool(bool& changed)>& pass) {
    bool changed = false;
    if (!pass(changed)) return -1;
    if (!changed) return 1;
    if (!pass(changed)) return -1;
    return 2;
}

}  // namespace zq_calib
