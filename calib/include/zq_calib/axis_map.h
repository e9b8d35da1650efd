#pragma once

// The two fixed rotations from the glove's hardware axes (magnetic source,
// coil body) into the hand model's axes, read from a small JSON text.

#include <string>

namespace zq_calib {

struct AxisMap {
    double R_source_hw_to_urdf[9] = {};     // row by row
    double R_coil_body_hw_to_urdf[9] = {};  // row by row

    // `source` is JSON text when its first non-blank character is "{",
    // otherwise the path of a JSON file. `out` is written only on success.
    static bool from_json(const std::string& source, AxisMap* out, std::string* error);
    // Like from_json, but a source that is not JSON text is refused rather
    // than opened: for sources taken from capture content.
    static bool from_json_text(const std::string& text, AxisMap* out, std::string* error);

    // Five coils: positions mm and quaternions x, y, z, w in; metres and
    // w, x, y, z in the model frame out.
    void apply_raw(const double raw_pos_mm[15], const double raw_quat_xyzw[20], double pos_m[15],
                   double quat_wxyz[20]) const;
    // Five coils already in metres and w, x, y, z.
    void apply(const double pos_m[15], const double quat_wxyz[20], double out_pos_m[15],
               double out_quat_wxyz[20]) const;
};

bool read_json_matrix3(const std::string& text, const std::string& key, double out[9], std::string* error);

// The built-in axis map every calibration context is given.
extern const char kDefaultAxisMapJson[];

}  // namespace zq_calib
