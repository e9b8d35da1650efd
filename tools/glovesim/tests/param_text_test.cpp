/*
 * Tests the text form of a calibration record by writing it with formatCalibText and reading it
 * back through the runtime's own parser. A second test checks that the transmitter and receiver
 * parts of that text divide the keys between them, and that the receivers of one glove share the
 * transmitter's constants.
 */
#include <glovesim/invented_params.h>
#include <glovesim/param_text.h>

#include <zelora_magsensor/calib_loading.h>

#include <gtest/gtest.h>

#include <sstream>

namespace glovesim {
namespace {

namespace zm = zelora_magsensor;

// Splits the text into the line vector the parser takes. Line ends are dropped, empty lines are
// kept, and a last line without a line end still counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Parsing the written text gives the record back: every number survives,
// and the parser's derived values agree with the invented ones.
TEST(ParamText, ParsesBackToTheSameRecord) {
    const struct {
        const char* name;
        bool withImu;
    } cases[] = {{"IMU channel", true}, {"magnetic-only channel", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zm::CalibParams p = inventCalibParams(17);
        if (!c.withImu) {
            // The matrix and its flag are cleared together, so the record describes a channel
            // without a usable module rotation; both must survive the round trip.
            p.imu_R_ic.setZero();
            p.imu_R_ic_valid = 0;
        }
        const zm::CalibParams back = zm::parseCalibLines(lines(formatCalibText(p)));
        // Exact comparison means the text has to carry enough digits to restore each double bit
        // for bit, which takes up to 17 significant ones.
        EXPECT_EQ(back.M_tx, p.M_tx);
        EXPECT_EQ(back.n_exp, p.n_exp);
        EXPECT_EQ(back.coil_centre, p.coil_centre);
        EXPECT_EQ(back.d_ry, p.d_ry);
        EXPECT_EQ(back.d_rz, p.d_rz);
        EXPECT_EQ(back.bias, p.bias);
        EXPECT_EQ(back.C_elec, p.C_elec);
        EXPECT_EQ(back.K_rx, p.K_rx);
        // Compared with a tolerance because inverting K_rx again may round differently in the last
        // digits.
        EXPECT_TRUE(back.K_rx_inv.isApprox(p.K_rx_inv, 1e-12));
        for (int a = 0; a < 3; ++a) EXPECT_EQ(back.Q_quad[a], p.Q_quad[a]) << a;
        EXPECT_EQ(back.O3, p.O3);
        EXPECT_EQ(back.T_pos_rigid, p.T_pos_rigid);
        EXPECT_EQ(back.R_att_rigid, p.R_att_rigid);
        EXPECT_EQ(back.R_ortho, p.R_ortho);
        EXPECT_DOUBLE_EQ(back.K_avg, p.K_avg);
        EXPECT_EQ(back.imu_rate_hz, p.imu_rate_hz);
        EXPECT_EQ(back.imu_gyro_bias, p.imu_gyro_bias);
        EXPECT_EQ(back.imu_acc_scale, p.imu_acc_scale);
        EXPECT_EQ(back.imu_acc_bias, p.imu_acc_bias);
        EXPECT_EQ(back.imu_R_ic, p.imu_R_ic);
        EXPECT_EQ(back.imu_R_ic_valid, p.imu_R_ic_valid);
        EXPECT_EQ(back.imu_ghat_tx, p.imu_ghat_tx);
        EXPECT_EQ(back.imu_lever_mm, p.imu_lever_mm);
        EXPECT_EQ(back.imu_ric_rms_deg, p.imu_ric_rms_deg);
        EXPECT_EQ(back.Ric_tx, p.Ric_tx);
    }
}

// The transmitter and receiver halves split the keys without overlap, and a
// glove's receivers share one transmitter but keep their own constants.
TEST(ParamText, GloveFilesSplitTheKeys) {
    const auto glove = inventGloveCalibParams(40);
    // Channel 0 is the reference for the other five: transmitter constants must be equal, receiver
    // constants must differ.
    for (int c = 1; c < 6; ++c) {
        EXPECT_EQ(glove[c].M_tx, glove[0].M_tx);
        EXPECT_EQ(glove[c].O3, glove[0].O3);
        EXPECT_NE(glove[c].K_rx, glove[0].K_rx);
        EXPECT_NE(glove[c].T_pos_rigid, glove[0].T_pos_rigid);
    }
    const auto tx = lines(formatCalibText(glove[2], ParamKeys::Transmitter));
    const auto rx = lines(formatCalibText(glove[2], ParamKeys::Receiver));
    const auto all = lines(formatCalibText(glove[2]));
    // Equal line counts show that the two halves together are as long as the full text. The key
    // comparison below adds that no key stands in both.
    EXPECT_EQ(tx.size() + rx.size(), all.size());
    for (const auto& line : tx) {
        // The key is the text before the first comma; for a line without one, find returns npos
        // and substr yields the whole line.
        const std::string key = line.substr(0, line.find(','));
        for (const auto& other : rx) EXPECT_NE(other.substr(0, other.find(',')), key);
    }
}

}  // namespace
}  // namespace glovesim
