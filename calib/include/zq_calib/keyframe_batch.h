#pragma once

// The inner IK over a whole keyframe list (one problem per finger or one
// joint problem, warm starts and smoothing along the motion part), and the
// fit of the model coils to the measured ones on the solved rows. Problems
// live in a cache that a stage run keeps, so each is built once per run.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>
#include <zq_calib/keyframe_ik.h>
#include <zq_calib/keyframe_rows.h>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq_calib {

// Keyed by finger name, or "__joint__" for the one problem of all listed
// fingers. An entry, once present, is reused as it is.
using KeyframeProblemCache = std::unordered_map<std::string, std::unique_ptr<KeyframeIkProblem>>;

inline constexpr char kJointProblemKey[] = "__joint__";

// Solves every keyframe; the result (also in *rows_out when given) has one
// row per keyframe. initial_rows (optional) is indexed by frame. Throws
// "batch_solve_keyframes requires model/data/layout" without them.
Eigen::MatrixXd batch_solve_keyframes(Eigen::MatrixXd* rows_out, const Eigen::MatrixXd& coil_pos,
                                      const Eigen::MatrixXd& coil_quat, const FrameList& keyframes,
                                      const CalibIkConfig& config, int max_iterations,
                                      const Eigen::MatrixXd* initial_rows, bool per_finger,
                                      const std::vector<std::string>& fingers, bool sequence, long long threshold,
                                      const CalibHandModel* model, kinematics::Data* data,
                                      const CalibModelLayout* layout, KeyframeProblemCache& cache, bool warm);

// Position RMSE per coordinate over all listed fingers, the mean (not RMS)
// rotation error, and the per-finger position RMSE; each output optional.
void keyframe_coil_fit_error(const CalibHandModel& model, kinematics::Data& data, const CalibModelLayout& layout,
                             const Eigen::MatrixXd& rows, const FrameList& keyframes,
                             const Eigen::MatrixXd& coil_pos, const Eigen::MatrixXd& coil_quat,
                             const std::vector<std::string>& fingers, double* pos_rmse_m, double* rot_mean_rad,
                             std::unordered_map<std::string, double>* finger_rmse_m);

}  // namespace zq_calib
