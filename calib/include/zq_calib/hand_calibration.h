#pragma once

// One hand's static calibration as the calibration library keeps it, its
// TOML text form, the seed reader and the atomic calibration file writer.

#include <string>

namespace zq_calib {

inline constexpr int kFingerCount = 5;  // thumb, index, middle, ring, little

struct HandCalibration {
    std::string hand = "right";
    double base_rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double base_position[3] = {};                 // m
    double bone_lengths[kFingerCount][3] = {};    // mm: mcp-pip, pip-dip, dip-tip
    double coil_along_bone_mm[kFingerCount] = {};
    double coil_dorsal_offset_mm[kFingerCount] = {};
    double pad_along_bone_mm[kFingerCount] = {};
    double pad_palm_offset_mm[kFingerCount] = {};
    double coil_offset_rpy[kFingerCount][3] = {};  // degrees
    double coil_offset_pos[kFingerCount][3] = {};  // m
    double coil_tx_bias[kFingerCount][3] = {};     // m
    bool has_palm_mcp = false;
    double palm_mcp[kFingerCount][3] = {};  // m, palm frame
};

// Rz(yaw) * Ry(pitch) * Rx(roll), degrees.
void rotation_from_rpy_deg(double roll, double pitch, double yaw, double out[3][3]);
// Its inverse; at pitch +-90 degrees the whole turn goes into yaw.
void rpy_deg_from_rotation(const double r[3][3], double out[3]);

bool format_calibration_toml(const HandCalibration& calib, std::string* out_text, std::string* error);

std::string normalize_key(const std::string& key);
int finger_index(const std::string& key);  // -1 for a word that names no finger

bool load_seed_from_text(const std::string& text, HandCalibration* out, std::string* error);
bool load_seed_from_file(const std::string& path, HandCalibration* out, std::string* error);

bool write_calibration_toml_file(const std::string& path, const HandCalibration& calib, std::string* error);

}  // namespace zq_calib
