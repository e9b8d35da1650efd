/*
 * Writes calibration parameters as text, one line per key followed by comma-separated values.
 * Transmitter and receiver keys can go out together or apart; the decoupled form is one
 * transmitter file plus one file for each of six receivers. That split only works if all channels
 * hold the same transmitter values, which inventGloveCalibParams() ensures.
 */
#include <glovesim/invented_params.h>
#include <glovesim/param_text.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <stdexcept>

namespace glovesim {

using zelora_magsensor::CalibParams;

namespace {

void appendLine(std::string& text, const char* key, const double* values, int count) {
    text += key;
    for (int i = 0; i < count; ++i) {
        // The longest case, a comma, a sign, 17 digits with a point and an exponent such as e-308,
        // takes 25 characters, so 32 leave room for the terminator.
        char number[32];
        // 17 significant digits bring every double back bit for bit.
        std::snprintf(number, sizeof number, ",%.17g", values[i]);
        text += number;
    }
    text += '\n';
}

void appendLine(std::string& text, const char* key, std::initializer_list<double> values) {
    appendLine(text, key, values.begin(), static_cast<int>(values.size()));
}

void appendTransmitter(std::string& t, const CalibParams& p) {
    // Matrices are written in storage order, which is column by column for Eigen's default layout;
    // whoever reads the file must fill them the same way.
    appendLine(t, "M_tx", p.M_tx.data(), 9);
    appendLine(t, "n_exp", p.n_exp.data(), 3);
    appendLine(t, "c_y", p.coil_centre.col(1).data(), 3);
    appendLine(t, "c_z", p.coil_centre.col(2).data(), 3);
    appendLine(t, "O3", p.O3.data(), 21);
    // Five coefficients per axis: the symmetric, traceless matrix is built back from them.
    double coefficients[15];
    for (int axis = 0; axis < 3; ++axis) {
        const auto& Q = p.Q_quad[axis];
        // Q(2, 2) is left out because it equals -Q(0, 0) - Q(1, 1): entries of 2 and 1 give -3.
        const double five[5] = {Q(0, 0), Q(1, 1), Q(0, 1), Q(0, 2), Q(1, 2)};
        for (int k = 0; k < 5; ++k) coefficients[5 * axis + k] = five[k];
    }
    appendLine(t, "Q_quad", coefficients, 15);
    appendLine(t, "Ric_tx", p.Ric_tx.data(), 9);
}

void appendReceiver(std::string& t, const CalibParams& p) {
    appendLine(t, "d_ry", p.d_ry.data(), 3);
    appendLine(t, "d_rz", p.d_rz.data(), 3);
    appendLine(t, "bias", p.bias.data(), 3);
    appendLine(t, "C_elec", p.C_elec.data(), 9);
    appendLine(t, "K_rx", p.K_rx.data(), 9);
    appendLine(t, "T_pos_rigid", p.T_pos_rigid.data(), 16);
    appendLine(t, "R_att_rigid", p.R_att_rigid.data(), 9);
    appendLine(t, "R_ortho", p.R_ortho.data(), 9);
    appendLine(t, "imu_rate_hz", {p.imu_rate_hz});
    appendLine(t, "imu_gyro_bias", p.imu_gyro_bias.data(), 3);
    appendLine(t, "imu_acc_scale", p.imu_acc_scale.data(), 3);
    appendLine(t, "imu_acc_bias", p.imu_acc_bias.data(), 3);
    // The key is left out entirely when the rotation is not valid, so no placeholder can be taken
    // for a real one.
    if (p.imu_R_ic_valid) appendLine(t, "imu_R_ic", p.imu_R_ic.data(), 9);
    appendLine(t, "imu_ghat_tx", p.imu_ghat_tx.data(), 3);
    appendLine(t, "imu_lever_mm", p.imu_lever_mm.data(), 3);
    appendLine(t, "imu_ric_rms_deg", {p.imu_ric_rms_deg});
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Catches a failed open as well as a failed write, since both leave the stream in an error
    // state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string formatCalibText(const CalibParams& params, ParamKeys keys) {
    std::string text;
    if (keys != ParamKeys::Receiver) appendTransmitter(text, params);
    if (keys != ParamKeys::Transmitter) appendReceiver(text, params);
    return text;
}

std::array<CalibParams, 6> inventGloveCalibParams(std::uint32_t seed) {
    std::array<CalibParams, 6> glove;
    // Channel c uses seed + c, so glove seeds that lie close together share receivers: channel 1
    // of seed 10 equals channel 0 of seed 11.
    for (std::uint32_t c = 0; c < glove.size(); ++c) glove[c] = inventCalibParams(seed + c);
    const CalibParams& tx = glove[0];
    for (CalibParams& p : glove) {
        // These are the fields that appendTransmitter() writes; a new transmitter field has to be
        // added in both places.
        p.M_tx = tx.M_tx;
        p.n_exp = tx.n_exp;
        p.coil_centre = tx.coil_centre;
        p.Q_quad = tx.Q_quad;
        p.O3 = tx.O3;
        p.Ric_tx = tx.Ric_tx;
    }
    return glove;
}

// Returns seven paths, the transmitter's first and then the receivers in channel order. The
// directory must already exist, and a failed write throws, leaving the files written before it in
// place.
std::vector<std::string> writeDecoupledParamFiles(const std::string& dir,
                                                  const std::array<CalibParams, 6>& params) {
    static const char* const kNames[6] = {"thumb", "index", "middle", "ring", "little", "wrist"};
    std::vector<std::string> paths{dir + "/tx_params.txt"};
    writeText(paths[0], formatCalibText(params[0], ParamKeys::Transmitter));
    for (int c = 0; c < 6; ++c) {
        paths.push_back(dir + "/rx_" + kNames[c] + ".txt");
        writeText(paths.back(), formatCalibText(params[c], ParamKeys::Receiver));
    }
    return paths;
}

}  // namespace glovesim
