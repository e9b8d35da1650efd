#pragma once

// A calibration being estimated: the seed it started from and the current
// estimates the stages pass forward.

#include <zq_calib/hand_calibration.h>

namespace zq_calib {

struct StagedCalib {
    HandCalibration seed;
    double base_rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // [row][col], like the seed's
    double base_pos[3] = {};                                    // m
    double bone_lengths[kFingerCount][3] = {};                  // mm
    double coil_offset_rot_rpy[kFingerCount][3] = {};           // degrees
    double coil_offset_pos[kFingerCount][3] = {};               // m
    double coil_tx_bias[kFingerCount][3] = {};                  // m
    bool stage1_valid = false;
    double stage1_angle = 0.0;                     // degrees
    double gyro_bias_dps[kFingerCount][3] = {};

    StagedCalib() = default;
    // Starts from the seed: every current estimate is the seed's value.
    explicit StagedCalib(const HandCalibration& from);
};

}  // namespace zq_calib
