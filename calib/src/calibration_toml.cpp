/*
 * Writes a hand calibration as TOML text and converts between rotation matrices and roll, pitch
 * and yaw in degrees. The formatter turns the base rotation into angles, then appends one section
 * per finger for each group of values, with a fixed number of decimals. Units vary by section:
 * positions and bias are in metres, while bone, coil and pad geometry and the knuckles are in
 * millimetres.
 */
#include <zq_calib/hand_calibration.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zq_calib {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 3.141592653589793 / 180.0;
constexpr double kGimbalEps = 1e-8;
// Knuckles of index to little sit on the palm's mid-plane within 3 mm.
constexpr double kKnuckleYLimitM = 0.003;
// Same finger order as the calibration arrays. These names become part of the section headings, so
// changing one changes the file format.
const char* const kSectionNames[kFingerCount] = {"thumb", "index", "middle", "ring", "pinky"};

// Fixed-point, "C" locale digits whatever the process locale says; a negative
// value that rounds to zero keeps its sign.
// Sized to the value: a huge finite value has hundreds of digits, and a cut
// text would read back as another number.
std::string fixed(double v, int decimals) {
    // Sign, 309 integer digits of the largest double, the point.
    std::string s(static_cast<std::size_t>(320 + std::max(decimals, 0)), '\0');
    const std::to_chars_result end =
        std::to_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed, decimals);
    // A failed conversion gives an empty string, not a partial number.
    if (end.ec != std::errc()) return {};
    s.resize(static_cast<std::size_t>(end.ptr - s.data()));
    return s;
}

std::string list3(const double v[3], int decimals) {
    return "[" + fixed(v[0], decimals) + ", " + fixed(v[1], decimals) + ", " + fixed(v[2], decimals) + "]";
}

std::string tomlBasicString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and be
    // escaped as control characters. They pass through unchanged, which preserves UTF-8 text.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Six characters and the terminator fit: a newline becomes a backslash, u and 000A.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// Builds Rz(yaw) * Ry(pitch) * Rx(roll), so roll acts first. A yaw of 90 degrees alone takes the x
// axis to y.
void rotation_from_rpy_deg(double roll, double pitch, double yaw, double out[3][3]) {
    const double cr = std::cos(roll * kRadPerDeg), sr = std::sin(roll * kRadPerDeg);
    const double cp = std::cos(pitch * kRadPerDeg), sp = std::sin(pitch * kRadPerDeg);
    const double cy = std::cos(yaw * kRadPerDeg), sy = std::sin(yaw * kRadPerDeg);
    out[0][0] = cy * cp;
    out[0][1] = cy * sp * sr - sy * cr;
    out[0][2] = cy * sp * cr + sy * sr;
    out[1][0] = sy * cp;
    out[1][1] = sy * sp * sr + cy * cr;
    out[1][2] = sy * sp * cr - cy * sr;
    out[2][0] = -sp;
    out[2][1] = cp * sr;
    out[2][2] = cp * cr;
}

void rpy_deg_from_rotation(const double r[3][3], double out[3]) {
    // This entry is -sin(pitch), which makes d the squared cosine of pitch. The d > 0 test keeps
    // the square root real when rounding pushes the entry past 1.
    const double c = r[2][0];
    const double d = 1.0 - c * c;
    double roll, pitch, yaw;
    if (d > 0 && std::sqrt(d) > kGimbalEps) {
        pitch = std::atan2(-c, std::sqrt(d));
        roll = std::atan2(r[2][1], r[2][2]);
        yaw = std::atan2(r[1][0], r[0][0]);
    } else {
        // Near a pitch of 90 degrees either way, roll and yaw turn about the same line and cannot
        // be told apart, so roll is set to 0 and yaw takes the whole turn. Roll 30, pitch 90 and
        // yaw 50 come back as 0, 90 and 20. The clamp keeps asin within its domain.
        pitch = std::asin(-std::clamp(c, -1.0, 1.0));
        yaw = std::atan2(-r[0][1], r[1][1]);
        roll = 0.0;
    }
    out[0] = roll * kDegPerRad;
    out[1] = pitch * kDegPerRad;
    out[2] = yaw * kDegPerRad;
}

bool format_calibration_toml(const HandCalibration& k, std::string* out_text, std::string* error) {
    if (!out_text) {
        if (error) *error = "out_text is null";
        return false;
    }
    // Clears a message left from an earlier call, so a non-empty error means this call failed.
    if (error) error->clear();
    std::string t;
    t.reserve(4096);
    t += "schema_version = 1\n";
    t += "hand = " + tomlBasicString(k.hand) + "\n\n";
    double rpy[3];
    rpy_deg_from_rotation(k.base_rotation, rpy);
    t += "[base_calibration]\n";
    t += "rot_rpy = " + list3(rpy, 3) + "  # roll, pitch, yaw (degree)\n";
    t += "pos_xyz = " + list3(k.base_position, 5) + "  # x, y, z (meters)\n\n";
    for (int f = 0; f < kFingerCount; ++f) {
        t += std::string("[coil_geometry.") + kSectionNames[f] + "]\n";
        t += "along_bone_mm = " + fixed(k.coil_along_bone_mm[f], 1) + "\n";
        t += "dorsal_offset_mm = " + fixed(k.coil_dorsal_offset_mm[f], 1) + "\n\n";
    }
    for (int f = 0; f < kFingerCount; ++f) {
        t += std::string("[pad_geometry.") + kSectionNames[f] + "]\n";
        t += "along_bone_mm = " + fixed(k.pad_along_bone_mm[f], 2) + "\n";
        t += "palm_offset_mm = " + fixed(k.pad_palm_offset_mm[f], 1) + "\n\n";
    }
    for (int f = 0; f < kFingerCount; ++f) {
        t += std::string("[coil_offsets.") + kSectionNames[f] + "]\n";
        t += "rot_rpy = " + list3(k.coil_offset_rpy[f], 3) + "\n";
        t += "pos_xyz = " + list3(k.coil_offset_pos[f], 3) + "\n\n";
    }
    for (int f = 0; f < kFingerCount; ++f) {
        t += std::string("[coil_tx_bias.") + kSectionNames[f] + "]\n";
        t += "pos_xyz = " + list3(k.coil_tx_bias[f], 5) + "  # mag-frame origin bias (m)\n\n";
    }
    for (int f = 0; f < kFingerCount; ++f) {
        t += std::string("[bone_lengths.") + kSectionNames[f] + "]\n";
        // Rounded to a thousandth of a millimetre: 41.23456 is written as 41.235.
        t += "mcp_to_pip = " + fixed(k.bone_lengths[f][0], 3) + "\n";
        t += "pip_to_dip = " + fixed(k.bone_lengths[f][1], 3) + "\n";
        t += "dip_to_tip = " + fixed(k.bone_lengths[f][2], 3) + "\n\n";
    }
    // Without measured knuckles the sections are left out altogether rather than written as zeros.
    if (k.has_palm_mcp) {
        for (int f = 0; f < kFingerCount; ++f) {
            double y = k.palm_mcp[f][1];
            // Applies to the written text alone, as k is const. An index knuckle at y = 0.0045 m
            // is written as 3.000 mm; the thumb is exempt.
            if (f != 0) y = std::clamp(y, -kKnuckleYLimitM, kKnuckleYLimitM);
            const double mm[3] = {k.palm_mcp[f][0] * 1000.0, y * 1000.0, k.palm_mcp[f][2] * 1000.0};
            t += std::string("[palm_mcp.") + kSectionNames[f] + "]\n";
            t += "xyz_mm = " + list3(mm, 3) + "\n\n";
        }
    }
    *out_text = std::move(t);
    return true;
}

}  // namespace zq_calib
