#pragma once

// One loaded capture take of one hand, as every calibration stage reads it,
// and its loader.

#include <zq_calib/npy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq_calib {

struct CalibSession {
    std::int32_t frame_count = 0;
    std::int32_t schema_version = 0;
    std::string hand;
    std::string axis_source;  // the axis-map JSON text or file path used
    std::vector<std::int64_t> seq;
    std::vector<std::int64_t> monotonic_ns;
    std::vector<std::int32_t> phase_id;
    std::vector<double> coil_pos_m;       // n x 5 x 3, model frame
    std::vector<double> coil_quat_wxyz;   // n x 5 x 4, model frame
    std::vector<std::uint8_t> coil_valid;  // n x 5
    std::vector<std::uint8_t> imu_valid;   // n x 5
    std::vector<double> imu_acc_g;         // n x 5 x 3, sensor axes
    std::vector<double> imu_gyro_dps;      // n x 5 x 3, sensor axes
    std::vector<double> tx_ahrs_quat_wxyz;  // n x 4
    std::vector<std::uint8_t> tx_ahrs_valid;  // n
};

inline constexpr char kObsFrame[] = "runtime_rfu_mm_xyzw";

// `mvqt_json_path`: the caller's axis-map source (JSON text or a file path),
// or empty to use the capture's own `mvqt_json` entry, which is accepted only
// as JSON text. False leaves `out` unchanged.
bool load_calib_session(const std::string& path, const std::string& mvqt_json_path, CalibSession* out,
                        std::string* error);
// The same on an archive already in memory (`path` names it in messages).
bool load_calib_session_bytes(const std::vector<std::uint8_t>& bytes, const std::string& mvqt_json_path,
                              CalibSession* out, std::string* error);
bool trim_session_prefix(CalibSession* session, int min_frames, std::string* error, double prefix_seconds);
bool require_key(const NpzArchive& archive, const std::string& key, std::string* error);
bool check_staged_session(const CalibSession& session, std::string* error);

}  // namespace zq_calib
