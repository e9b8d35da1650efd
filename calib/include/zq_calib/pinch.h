#pragma once

// Stage 5, the pinch fine-tuning: with bone lengths, base pose and coil
// rotations frozen, each coil's transmitter-frame origin bias (x, y) and
// each long finger's coil shift along its distal bone are moved only where
// the thumb tip then meets the partner fingertip better without the coils
// fitting worse than a small budget. Frames of the four pinch captures are
// solved per thumb-partner pair; candidates are scored on those solves.
// Everything runs on the caller's thread.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/keyframe_ik.h>
#include <zq_calib/staged_calib.h>

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zq_calib {

// Per coil (thumb..little) x, y, z in metres, transmitter frame.
using PinchBias = std::array<std::array<double, 3>, kFingerCount>;
// ("thumb", partner) of one pooled frame.
using PinchNamePair = std::pair<std::string, std::string>;

// Pooled frames of the four pinch takes, positions n x 15 (m) and
// orientations n x 20 (w, x, y, z) as loaded.
struct PinchFrames {
    Eigen::MatrixXd positions;
    Eigen::MatrixXd orientations;
    std::vector<PinchNamePair> names;
};

// Frames of one partner (or all), in pool order.
struct PinchSubset {
    Eigen::MatrixXd positions;
    Eigen::MatrixXd orientations;
    std::vector<PinchNamePair> names;
    std::vector<std::int32_t> pool_index;
    std::vector<std::pair<std::int32_t, std::int32_t>> finger_pairs;
};

// Slots of the per-partner figures: index, middle, ring, little.
struct PinchMetrics {
    double coil_rmse_m = 0.0;
    double gap_m = 0.0;
    double partner_gap_m[4] = {};
    bool partner_has_gap[4] = {};
    std::int32_t engaged_frames = 0;
};

// Thumb-partner solvers keyed by partner name.
using PinchSolvers = std::map<std::string, std::unique_ptr<KeyframeIkProblem>>;

// ---- frame evaluation -------------------------------------------------------

// The pooled observations in the hand frame under the biases: bias added to
// each coil, base transform, left-hand mirror, coil offset rotations removed.
void pinch_observations(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                        const StagedCalib& state, const PinchBias& bias, Eigen::MatrixXd* out_positions,
                        Eigen::MatrixXd* out_orientations);

// Hand-frame move of a coil whose bias moves by (dx, dy, 0).
Eigen::Vector3d tx_bias_shift(const StagedCalib& state, double dx, double dy);

// Frames whose partner is `partner`. Throws "unknown finger: <name>".
PinchSubset select_pinch_frames(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                                const std::vector<PinchNamePair>& names, const std::string& partner);
// Every frame (the thumb's subset).
PinchSubset all_pinch_frames(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                             const std::vector<PinchNamePair>& names);

// One row of joints per subset frame, solved in order; the warm start,
// warm-up cap and smoothing reference restart at every change of partner.
// `seed_rows` is used only when it has one row per frame. Throws
// "Stage5 missing solver for <name>".
Eigen::MatrixXd solve_pinch_frames(const CalibHandModel& model, const CalibModelLayout& layout,
                                   PinchSolvers& solvers, const Eigen::MatrixXd& positions,
                                   const Eigen::MatrixXd& orientations, const std::vector<PinchNamePair>& names,
                                   const CalibIkConfig& config, bool smooth, const Eigen::MatrixXd* seed_rows);

// Coil RMSE of the pair over all frames and the fingertip gaps of the
// engaged ones. Throws "not a four-finger: <name>".
PinchMetrics pinch_metrics(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                           const Eigen::MatrixXd& rows, const Eigen::MatrixXd& positions,
                           const std::vector<std::pair<std::int32_t, std::int32_t>>& finger_pairs,
                           const std::vector<PinchNamePair>& names, const CalibIkConfig& config);

// w_gap * gap + coil RMSE.
double pinch_score(const PinchMetrics& metrics, const CalibIkConfig& config);
// Whether a candidate replaces the best so far (score best_score): measured
// against the baseline for the budget, the gap and every partner's gap, and
// strictly better than both the baseline and the best.
bool pinch_candidate_accepted(const PinchMetrics& baseline, const PinchMetrics& candidate, double best_score,
                              const CalibIkConfig& config);

// ---- searches ---------------------------------------------------------------

// v clamped, then v - step and v + step clamped; one to three ascending values.
std::vector<double> step_candidates(double v, double lo, double hi, double step);

// The absolute (x, y) bias points of the grid, x slowest; the single point
// (0, 0) when the grid has fewer than two values per axis or no box.
std::vector<std::pair<double, double>> tx_bias_grid(const CalibIkConfig& config);

// Grid search of the listed fingers' x, y biases. False only when cancelled.
// Throws "calib_ik_config [stage5] tx_bias_xy_box_mm must be >= 0".
bool search_tx_bias_grid(const std::vector<std::string>& fingers, PinchBias& bias,
                         const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                         const std::vector<PinchNamePair>& names, const StagedCalib& state,
                         const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                         PinchSolvers& solvers, const CalibIkConfig& config, Eigen::MatrixXd& pooled_rows,
                         const std::atomic<bool>* cancel);

// Joint half-step refinement of each long finger's bias and coil shift along
// the bone. False only when cancelled; `changed` tells whether anything moved.
bool refine_pinch_offsets(PinchBias& bias, const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                          const std::vector<PinchNamePair>& names, const StagedCalib& state,
                          HandCalibState& geometry, CalibHandModel& model, kinematics::Data& data,
                          const CalibModelLayout& layout, PinchSolvers& solvers,
                          const kinematics::Model& reference, const CalibIkConfig& config,
                          Eigen::MatrixXd& pooled_rows, bool& changed, const std::atomic<bool>* cancel);

// The pass rule of the refinement: one pass, and a second one only when the
// first moved something. The number of passes run, or -1 when a pass was
// cancelled (returned false).
int run_refine_passes(const std::function<bool(bool& changed)>& pass);

// ---- stage driver -----------------------------------------------------------

// Takes in the order index, middle, ring, pinky. On success `state` holds
// the biases and the long fingers' coil shifts along the bone; error (when
// given) is emptied. False with the reason ("cancelled" after a cancel).
bool run_stage5(const CalibSession* const takes[4], StagedCalib* state, const std::string& model_path,
                const CalibIkConfig& config, const std::atomic<bool>* cancel, std::string* error);

// The pool of the takes: per take the first [stage5] duration_s seconds,
// sampled at outer_hz (at most outer_max_frames). False with the reason.
bool pool_pinch_frames(const CalibSession* const takes[4], const CalibIkConfig& config, PinchFrames* pool,
                       std::string* error);

}  // namespace zq_calib
