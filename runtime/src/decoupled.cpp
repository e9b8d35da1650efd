/*
 * Builds one calibration record from two sets of "key,values" lines, one for the transmitter and
 * one for the receiver. Both sets are indexed by key, the transmitter's frame corrections and the
 * receiver's coil gains are multiplied into the matrices they affect, and the lines are then
 * picked in kMergedKeys order. loadDecoupledCalibParams puts reading, parsing, checking and
 * logging around that merge. Matrices stay text between these steps, so each product is written
 * back as a line before the parser sees it.
 */
#include "decoupled.h"

#include "calib_text.h"

#include <array>
#include <charconv>

namespace zelora_magsensor {
namespace {

// Receiver keys first, then the transmitter's; t_coil, dT_frame and dR_frame
// are consumed by the merge itself and never reach the parser.
constexpr std::array<std::string_view, 24> kMergedKeys = {
    "bias",
    "C_elec",
    "K_rx",
    "M_tx",
    "n_exp",
    "O3",
    "c_y",
    "c_z",
    "d_ry",
    "d_rz",
    "Q_quad",
    "T_pos_rigid",
    "R_att_rigid",
    "R_ortho",
    "imu_calib_marker",
    "imu_rate_hz",
    "imu_gyro_bias",
    "imu_acc_scale",
    "imu_acc_bias",
    "imu_R_ic",
    "imu_ghat_tx",
    "imu_lever_mm",
    "imu_ric_rms_deg",
    "Ric_tx",
};

// The N×N matrix of a key: identity when it has no numbers, zero when it has
// too few, else its first N·N numbers column by column.
template <int N>
Eigen::Matrix<double, N, N> matrixOf(const CalibLineIndex& index, const std::string& key) {
    using M = Eigen::Matrix<double, N, N>;
    const auto v = lookupCalibValues(index, key);
    if (v.empty()) return M::Identity();
    if (v.size() < static_cast<std::size_t>(N * N)) return M::Zero();
    // The Map only views v; converting it to the return type copies the numbers out before v is
    // destroyed.
    return Eigen::Map<const M>(v.data());
}

std::string formatLine(const std::string& key, const double* data, int count) {
    std::string line = key;
    for (int i = 0; i < count; ++i) {
        // to_chars is locale-independent; printf's %.10g would follow the
        // host's decimal comma and split the number at the field separator.
        char buf[32];
        // Ten significant digits need at most 17 characters, as in -1.234567891e-300, so the
        // 32-byte buffer cannot run out and res.ec needs no test.
        const auto res =
            std::to_chars(buf, buf + sizeof buf, data[i], std::chars_format::general, 10);
        line += ',';
        line.append(buf, res.ptr);
    }
    return line;
}

// A key whose line holds no numbers counts as having none, just like a missing key.
bool hasValues(const CalibLineIndex& index, const std::string& key) {
    return !lookupCalibValues(index, key).empty();
}

}  // namespace

CalibLineIndex indexCalibLines(const std::vector<std::string>& lines) {
    CalibLineIndex index;
    for (const auto& line : lines) {
        auto key = tokenizeCalibLine(line).key;
        if (!key.empty()) index[std::move(key)] = line;
    }
    return index;
}

std::vector<double> lookupCalibValues(const CalibLineIndex& index, const std::string& key) {
    const auto it = index.find(key);
    if (it == index.end()) return {};
    return tokenizeCalibLine(it->second).values;
}

std::string formatMatrixLine(const std::string& key, const Eigen::Matrix3d& m) {
    return formatLine(key, m.data(), 9);
}

std::string formatMatrixLine(const std::string& key, const Eigen::Matrix4d& m) {
    return formatLine(key, m.data(), 16);
}

std::vector<std::string> mergeDecoupledCalibLines(const std::vector<std::string>& txLines,
                                                  const std::vector<std::string>& rxLines) {
    CalibLineIndex tx = indexCalibLines(txLines);
    CalibLineIndex rx = indexCalibLines(rxLines);

    const Eigen::Matrix4d dT = matrixOf<4>(tx, "dT_frame");
    const Eigen::Matrix3d dR = matrixOf<3>(tx, "dR_frame");

    // Without this test matrixOf would return identity for a missing pose and the merge would
    // invent a line equal to dT. The correction multiplies from the left, so it acts after the
    // receiver's own transform.
    if (hasValues(rx, "T_pos_rigid")) {
        rx["T_pos_rigid"] =
            formatMatrixLine("T_pos_rigid", Eigen::Matrix4d(dT * matrixOf<4>(rx, "T_pos_rigid")));
    }
    if (hasValues(rx, "R_att_rigid")) {
        rx["R_att_rigid"] =
            formatMatrixLine("R_att_rigid", Eigen::Matrix3d(dR * matrixOf<3>(rx, "R_att_rigid")));
    }

    const auto gains = lookupCalibValues(rx, "t_coil");
    // Column i of M_tx belongs to transmitter axis i, so gains 1,2,1 double only the second
    // column, stored numbers 3 to 5. The result goes into tx and is used only when rx has no M_tx
    // line.
    if (gains.size() >= 3 && hasValues(tx, "M_tx")) {
        Eigen::Matrix3d m = matrixOf<3>(tx, "M_tx");
        for (int axis = 0; axis < 3; ++axis) m.col(axis) *= gains[axis];
        tx["M_tx"] = formatMatrixLine("M_tx", m);
    }

    std::vector<std::string> merged;
    for (const auto key : kMergedKeys) {
        // The presence of a line decides, not its numbers: a receiver line with a bare key still
        // hides the transmitter's line.
        if (const auto it = rx.find(key); it != rx.end()) {
            merged.push_back(it->second);
        } else if (const auto jt = tx.find(key); jt != tx.end()) {
            merged.push_back(jt->second);
        }
    }
    return merged;
}

CalibParams loadDecoupledCalibParams(const std::string& txPath, const std::string& rxPath) {
    // Receiver first: when both are unreadable the error names the receiver.
    const CalibSource rxSource = readCalibSource(rxPath);
    const CalibSource txSource = readCalibSource(txPath);
    const CalibParams params =
        parseCalibLines(mergeDecoupledCalibLines(txSource.lines, rxSource.lines));
    checkLoadedRecord(params, rxSource.fromContainer || txSource.fromContainer,
                      "gold=" + txPath + " rx=" + rxPath);
    logCalibLoaded("Loaded decoupled: gold=" + txPath + "  rx=" + rxPath, params.K_avg);
    return params;
}

}  // namespace zelora_magsensor
