/*
 * Reads calibration files, as plain text or as a container marked by leading magic bytes, and
 * checks the numbers parsed from them. One size-limited reader serves the loading functions; a
 * container body is deciphered first, after which both kinds are split into lines alike.
 * checkLoadedRecord throws on the first bad value, and loadCalibParams logs only after that check,
 * so a file it logs is one that passed. A file that cannot be opened raises CalibError, except in
 * isCalibContainer, which answers false.
 */
#include "calib_text.h"

#include <Eigen/SVD>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

namespace zelora_magsensor {
namespace {

constexpr std::string_view kCannotOpenPlain = "Cannot open calibration file: ";
constexpr std::string_view kCannotOpenContainer = "Cannot open VXB1 at ";
constexpr std::string_view kNotContainer = "Not a VXB1 container file: ";

// Only regular files: a FIFO or device would block or never end, and a
// directory "opens" and then reads as an empty file.
bool openRegular(const std::string& path, std::ifstream& in) {
    std::error_code ec;
    // The error_code form reports a missing or unreachable path as false instead of throwing, so
    // callers choose their own message.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    in.open(path, std::ios::binary);
    return in.is_open();
}

std::string readWholeFile(const std::string& path, std::string_view cannotOpen) {
    std::ifstream in;
    if (!openRegular(path, in)) throw CalibError(std::string(cannotOpen) + path);
    std::string bytes;
    constexpr std::size_t kChunk = 16 * 1024;
    char buf[kChunk];
    while (in) {
        in.read(buf, kChunk);
        // The last read sets the end-of-file and fail flags yet still delivers bytes, so gcount
        // decides the length: 20000 bytes arrive as 16384 and 3616.
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked per chunk, so an oversized file is dropped at most one chunk past the limit
        // instead of being read whole.
        if (bytes.size() > kMaxCalibFileBytes) {
            throw CalibError("Calibration file larger than " + std::to_string(kMaxCalibFileBytes) +
                             " bytes: " + path);
        }
    }
    // Reaching the end also stops the loop; only bad() marks a real read error.
    if (in.bad()) throw CalibError(std::string(cannotOpen) + path);
    return bytes;
}

bool startsWithMagic(std::string_view bytes) {
    // substr stops at the end of the bytes, so a file shorter than the magic compares unequal.
    return bytes.substr(0, kCalibContainerMagic.size()) == kCalibContainerMagic;
}

// Nearly dependent columns mean no usable inverse or field model; the
// threshold is far below any real coil or gain matrix's conditioning.
bool isSingular(const Eigen::Matrix3d& m) {
    constexpr double kMinSingularRatio = 1e-9;
    const Eigen::Vector3d sv = Eigen::JacobiSVD<Eigen::Matrix3d>(m).singularValues();
    // Singular values come sorted, largest first, and the ratio ignores overall scale: diag(1, 1,
    // 1e-10) is singular, diag(1e-5, 1e-5, 1e-5) is not.
    return !(sv(0) > 0.0) || sv(2) <= kMinSingularRatio * sv(0);
}

struct FieldCheck {
    std::string_view key;  // the file key that sets the field
    const double* data;
    int count;
};

}  // namespace

CalibSource readCalibSource(const std::string& path) {
    const std::string bytes = readWholeFile(path, kCannotOpenPlain);
    if (!startsWithMagic(bytes)) return {splitCalibText(bytes), false};
    const std::string text =
        decipherContainerBody(std::string_view(bytes).substr(kCalibContainerMagic.size()), path);
    return {splitCalibText(text), true};
}

// False covers a plain text file, one under four bytes and one that cannot be opened, so a caller
// cannot tell these apart.
bool isCalibContainer(const std::string& path) {
    std::ifstream in;
    if (!openRegular(path, in)) return false;
    char head[4] = {};
    in.read(head, sizeof head);
    return in.gcount() == sizeof head && startsWithMagic(std::string_view(head, sizeof head));
}

std::string decipherCalibContainer(const std::string& path) {
    const std::string bytes = readWholeFile(path, kCannotOpenContainer);
    if (!startsWithMagic(bytes)) throw CalibError(std::string(kNotContainer) + path);
    return decipherContainerBody(std::string_view(bytes).substr(kCalibContainerMagic.size()), path);
}

std::vector<std::string> readCalibLines(const std::string& path) {
    return readCalibSource(path).lines;
}

CalibParams loadCalibParams(const std::string& path) {
    const std::string bytes = readWholeFile(path, kCannotOpenPlain);
    const CalibParams params = parseCalibLines(splitCalibText(bytes));
    checkLoadedRecord(params, false, path);
    logCalibLoaded("Loaded: " + path, params.K_avg);
    return params;
}

void checkLoadedRecord(const CalibParams& p, bool fromContainer, const std::string& fileLabel) {
    // K_rx_inv and K_avg are listed under K_rx, so an error names a key that can be found in the
    // file. The counts must match the field sizes, as the loop reads through bare pointers.
    const FieldCheck fields[] = {
        {"M_tx", p.M_tx.data(), 9},
        {"n_exp", p.n_exp.data(), 3},
        {"c_y", p.coil_centre.col(1).data(), 3},
        {"c_z", p.coil_centre.col(2).data(), 3},
        {"d_ry", p.d_ry.data(), 3},
        {"d_rz", p.d_rz.data(), 3},
        {"bias", p.bias.data(), 3},
        {"C_elec", p.C_elec.data(), 9},
        {"K_rx", p.K_rx.data(), 9},
        {"K_rx", p.K_rx_inv.data(), 9},
        {"K_rx", &p.K_avg, 1},
        {"Q_quad", p.Q_quad[0].data(), 9},
        {"Q_quad", p.Q_quad[1].data(), 9},
        {"Q_quad", p.Q_quad[2].data(), 9},
        {"O3", p.O3.data(), 21},
        {"T_pos_rigid", p.T_pos_rigid.data(), 16},
        {"R_att_rigid", p.R_att_rigid.data(), 9},
        {"R_ortho", p.R_ortho.data(), 9},
        {"t_coil", p.t_coil.data(), 3},
        {"dT_frame", p.dT_frame.data(), 16},
        {"dR_frame", p.dR_frame.data(), 9},
        {"imu_rate_hz", &p.imu_rate_hz, 1},
        {"imu_gyro_bias", p.imu_gyro_bias.data(), 3},
        {"imu_acc_scale", p.imu_acc_scale.data(), 3},
        {"imu_acc_bias", p.imu_acc_bias.data(), 3},
        {"imu_R_ic", p.imu_R_ic.data(), 9},
        {"imu_ghat_tx", p.imu_ghat_tx.data(), 3},
        {"imu_lever_mm", p.imu_lever_mm.data(), 3},
        {"imu_ric_rms_deg", &p.imu_ric_rms_deg, 1},
        {"Ric_tx", p.Ric_tx.data(), 9},
    };
    for (const auto& f : fields) {
        for (int i = 0; i < f.count; ++i) {
            if (!std::isfinite(f.data[i])) {
                throw CalibError("Calibration key " + std::string(f.key) +
                                 " holds a non-finite value: " + fileLabel);
            }
        }
    }
    // Plain text files are held to finite values only; a container must also bring invertible M_tx
    // and K_rx.
    if (!fromContainer) return;
    if (isSingular(p.M_tx)) {
        throw CalibError("Calibration key M_tx is missing or singular: " + fileLabel);
    }
    if (isSingular(p.K_rx)) throw CalibError("Calibration key K_rx is singular: " + fileLabel);
}

void logCalibLoaded(const std::string& prefix, double kAvg) {
    std::ostringstream line;
    // Keeps the decimal point a dot whatever the global locale: 0.5, not 0,5.
    line.imbue(std::locale::classic());
    line << "[CalibParams] " << prefix << "  K_avg=" << kAvg << '\n';
    std::cout << line.str() << std::flush;
}

}  // namespace zelora_magsensor
