#pragma once

// Stage 4: the thumb's whole-finger scale and its proximal-to-distal
// proportion from the thumb motion capture, by the same one-finger outer
// search as the long fingers, over the first seconds of the capture. Runs on
// the caller's thread on its own copy of the calibration, model and
// problems, so it may run beside Stage 3.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_model.h>
#include <zq_calib/keyframe_ik.h>
#include <zq_calib/staged_calib.h>

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zq_calib {

struct Stage4Result {
    double thumb_s = 1.0;
    double thumb_ratio_pp = 1.4;
    double reserved[3] = {};
    std::int32_t n_plan_frames = 0;
    std::int32_t rounds = 0;
    double pos_rmse_m = 0.0;
    double ori_rmse_rad = 0.0;  // the thumb stage measures no orientation error
};

// The thumb's anatomical proportion the search starts from.
inline constexpr double kThumbRatioStart = 1.4;

// One joint row per listed frame, solved in order, each warm-started and
// smoothed from the one before; the first frames get the warm-up cap.
Eigen::MatrixXd solve_pool_frames(CalibHandModel& model, const CalibModelLayout& layout, KeyframeIkProblem& problem,
                                  const HandCalibState& state, const Eigen::MatrixXd& positions,
                                  const Eigen::MatrixXd& orientations, const std::vector<std::int64_t>& frames,
                                  const CalibIkConfig& config, const kinematics::Model& reference);

// positions n x 15 (m), orientations n x 20 (w, x, y, z) as loaded. On
// success the thumb's bone lengths in staged are replaced; result, error and
// cancel may be null. False with "cancelled" after a cancel.
bool run_stage4(const Eigen::MatrixXd& positions, const Eigen::MatrixXd& orientations,
                const std::int64_t* timestamps_ns, std::int64_t n, StagedCalib* staged,
                const std::string& model_path, const CalibIkConfig& config, Stage4Result* result,
                std::string* error, const std::atomic<bool>* cancel);

}  // namespace zq_calib
