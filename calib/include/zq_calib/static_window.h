#pragma once

// The stretch of a take in which the hand held most still, and the averaged
// coil poses over it that several stages start from.

#include <zq_calib/calib_ik_config.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/hand_calibration.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace zq_calib {

struct StaticWindow {
    std::int32_t first = -1;  // first frame, -1 when unset
    std::int32_t last = -1;   // last frame, inclusive
    double mean_coil_pos[kFingerCount][3] = {};  // m, rows thumb..little
};

// Population variance of frames first..last, averaged over the 15 coil
// coordinates (m^2); +infinity for an empty range. `positions` holds 15
// values per frame (five coils x, y, z).
double window_position_variance(const double* positions, int first, int last);

// The lowest-variance window lasting at least duration_s (first to last
// stamp), earliest start and then earliest end on ties, grown to the end
// that keeps its variance lowest. False with the reason in `error`.
bool find_static_window(const std::int64_t* times_ns, int n, const double* positions, StaticWindow* out,
                        std::string* error, double duration_s, double max_var);

// Frames as rows: P (n x 15) coil positions, Q (n x 20) coil quaternions
// w, x, y, z, thumb first.
void take_to_matrices(const CalibSession& take, Eigen::MatrixXd* positions, Eigen::MatrixXd* quaternions);

// The averaged coil pose of a take's static window (config's [static]
// values): 15 position values and 20 quaternion values (w, x, y, z per
// coil, sign-aligned on w, (1, 0, 0, 0) when the sum vanishes).
bool static_anchor(const CalibSession& take, const CalibIkConfig& config, double anchor_pos[15],
                   double anchor_quat[20], std::string* error);

}  // namespace zq_calib
