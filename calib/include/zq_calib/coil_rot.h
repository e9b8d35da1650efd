#pragma once

// The coil rotation stage: how each long finger's tip coil is turned against
// the finger, from the flexion axis the fingertip gyros show while the user
// clenches and the gravity its accelerometer feels in the open hand.

#include <zq_calib/calib_session.h>
#include <zq_calib/hand_calibration.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace zq_calib {

struct CoilRotResult {
    double rot_rpy_deg[kFingerCount][3] = {};
    double flex_axis[kFingerCount][3] = {};  // unit, hand base frame, x >= 0
    std::int32_t n_fast_frames[kFingerCount] = {};
    double axis_check_deg[kFingerCount] = {};  // +infinity when an axis is degenerate
    bool axis_check_failed[kFingerCount] = {};
    double finger_frame[kFingerCount][3][3] = {};  // [row][col]; columns axis, gravity, axis x gravity
};

// The values the feed operation uses.
inline constexpr double kCoilRotOmegaThreshDps = 30.0;
inline constexpr double kCoilRotActiveWindowS = 2.0;
inline constexpr int kCoilRotMinFastFrames = 3;

// `hand` is the context's hand name (mirrored when it reads "left" in any
// case). `r_coil` (nine values, row order) stands in for the axis map's
// coil rotation when given; otherwise `axis_map_json` is read.
bool run_coil_rot(const CalibSession& open_take, const CalibSession& repeated_fist, const double R_base[3][3],
                  const double gyro_bias[kFingerCount][3], const std::string& hand, CoilRotResult* out,
                  double omega_thresh_dps, double window_s, std::string* error, int min_fast_frames,
                  bool fail_on_axis_check, const double* r_coil, const std::string& axis_map_json);

// Unit direction of largest spread (sign as the decomposition gives it);
// (1, 0, 0) for an empty list.
Eigen::Vector3d principal_axis(const std::vector<Eigen::Vector3d>& vectors);
// Flexion axis from consecutive orientations (w, x, y, z) in the base frame.
Eigen::Vector3d relative_rotation_axis(const std::vector<Eigen::Vector4d>& quaternions, const Eigen::Matrix3d& R_base);
// S X S with S = diag(-1, 1, 1).
Eigen::Matrix3d mirror_x(const Eigen::Matrix3d& X);

}  // namespace zq_calib
