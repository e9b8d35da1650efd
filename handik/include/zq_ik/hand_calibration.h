#pragma once

// One hand's calibration as the hand IK uses it, read from a calibration TOML
// text. Lengths are metres and angles degrees unless a name says otherwise.

#include <Eigen/Core>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zq_ik {

// A rigid transform: x_parent = rotation * x_child + translation (metres).
struct Se3 {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Finger words in finger-index order (0 thumb ... 4 little).
inline constexpr std::array<std::string_view, 5> kFingerWords{"thumb", "index", "middle", "ring",
                                                              "little"};

// Segment lengths of one finger, metres.
struct FingerBones {
    double mcp_to_pip = 0.0;
    double pip_to_dip = 0.0;
    double dip_to_tip = 0.0;
};

// Where the fingertip coil sits on the distal bone, metres.
struct CoilGeometry {
    double along_bone = 0.0;     // from the distal joint towards the tip
    double dorsal_offset = 0.0;  // above the bone, on the nail side
};

// Where the fingertip pad sits on the distal bone, metres.
struct PadGeometry {
    double along_bone = 0.0;   // from the distal joint towards the tip
    double palm_offset = 0.0;  // below the bone, on the palm side
};

struct HandCalibration {
    std::string hand;  // "left", "right", or empty when the text does not say
    Eigen::Vector3d rot_rpy = Eigen::Vector3d::Zero();  // base roll, pitch, yaw as written, degrees
    double heading_trim_deg = 0.0;                       // always within [-15, 15]
    Se3 base;  // built from rot_rpy with the trim added to the pitch
    std::unordered_map<std::string, FingerBones> bone_lengths;   // by finger word
    std::unordered_map<std::string, CoilGeometry> coil_geometry;  // by finger word
    std::unordered_map<std::string, PadGeometry> pad_geometry;    // by finger word
    std::array<Se3, 5> coil_offsets{};                           // by finger index
    std::array<Eigen::Vector3d, 5> coil_tx_bias{
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};       // by finger index, metres
    std::unordered_map<std::string, Eigen::Vector3d> palm_mcp;   // knuckle origins, any subset

    // Replaces (never adds to) the heading trim and rebuilds `base` with the
    // pitch plus the trim, keeping its translation. A non-finite trim is 0;
    // the trim is clamped to [-15, 15] degrees.
    void set_heading_trim(double trim_deg);
};

// Rotation Rz(yaw) * Ry(pitch) * Rx(roll) (fixed axes, roll applied first),
// angles in degrees, with the given translation.
Se3 se3_from_rpy_deg(const Eigen::Vector3d& translation, double roll_deg, double pitch_deg,
                     double yaw_deg);

// Lower-cases A-Z, trims spaces and tabs, maps "pinky" to "little"; throws
// std::runtime_error when the result is not a finger word.
std::string canonical_finger_name(std::string_view name);

// 0..4 for a finger word; throws std::runtime_error otherwise.
int finger_index(std::string_view word);

// Reads a calibration TOML text; throws std::runtime_error with a message that
// names the faulty section or key. Pure: no I/O, no state.
HandCalibration parse_hand_calibration_toml(std::string_view text);

// The built-in calibrations a user without one of their own starts from.
extern const char kSeedCalibrationLeftToml[];
extern const char kSeedCalibrationRightToml[];

}  // namespace zq_ik
