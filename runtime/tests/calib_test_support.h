/*
 * Shared equipment for the calibration tests: a fixture with a scratch folder and a known key, a
 * generator for complete parameter texts, and two checks for records and errors. The fixture
 * controls state that belongs to the whole process, namely the configured key and two environment
 * variables, by resetting it before and after each test. A typical test makes a text with
 * sampleText, stores it plain or enciphered through the fixture, loads it and passes the outcome
 * to expectSameRecord or expectCalibError.
 */
#pragma once

#include <zelora_magsensor/calib_loading.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace calibtest {

namespace zm = zelora_magsensor;

// The tests' own key; nothing else in the system knows it.
inline zm::CalibKey testKey() {
    // The passphrase must have exactly 24 bytes, or makeCalibKey throws.
    return zm::makeCalibKey("zelora-test-passphrase24", "");
}

// A scratch folder per test, removed afterwards; the key is set for the test
// and the environment's key variables are cleared so they cannot leak in.
class CalibFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the trailing X characters in place with the
        // name it created.
        char tmpl[] = "/tmp/zelora_calib_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        unsetenv("ZELORA_CALIB_PASSPHRASE");
        unsetenv("ZELORA_CALIB_SEED");
        zm::setCalibKey(testKey());
    }
    // The key and variables would otherwise carry over into the next test run by the same process.
    void TearDown() override {
        zm::clearCalibKey();
        unsetenv("ZELORA_CALIB_PASSPHRASE");
        unsetenv("ZELORA_CALIB_SEED");
        std::filesystem::remove_all(dir_);
    }

    // Builds the name without creating a file, so tests can also use it for paths that must not
    // exist.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string writeBytes(const std::string& name, const std::string& bytes) const {
        const std::string p = path(name);
        // The temporary stream is closed at the end of this statement, so the returned path can be
        // read at once. Binary mode keeps line ends and zero bytes as given, and an existing file
        // is replaced.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string writeContainer(const std::string& name, const std::string& text) const {
        // Enciphers with the test key whatever key is configured at the moment, so a container can
        // be written even after the configured key was cleared.
        return writeBytes(name, zm::encipherCalibText(text, testKey()));
    }

    std::filesystem::path dir_;
};

// A complete parameter text; `variant` shifts the values of the field model,
// gains and offsets so that texts for different channels give different
// records, and leaves the rotations alone.
inline std::string sampleText(int variant = 0) {
    // Variant 3 gives a factor of 1.03, so M_tx starts with 0.01236 where variant 0 has 0.012.
    const double s = 1.0 + 0.01 * variant;
    std::string t;
    auto line = [&t](const char* key, std::vector<double> values, double factor) {
        t.append(key);
        for (const double v : values) {
            char buf[40];
            // Nine significant digits, sign, point and exponent fit well within 40 characters.
            std::snprintf(buf, sizeof buf, ",%.9g", v * factor);
            t.append(buf);
        }
        t.push_back('\n');
    };
    std::vector<double> octupole, quadrupole;
    for (int i = 0; i < 21; ++i) octupole.push_back(1e-6 * (i + 1));
    for (int i = 0; i < 15; ++i) quadrupole.push_back(1e-5 * (i - 7));
    // Has to stay the first line: the container tests remove or cut the first line to get a text
    // without a usable field model.
    line("M_tx", {0.012, 0.0003, -0.0001, 0.0002, 0.0118, 0.0004, -0.0003, 0.0001, 0.0121}, s);
    line("n_exp", {3.01, 2.99, 3.0}, s);
    line("c_y", {0.0012, 0.0001, 0}, s);
    line("c_z", {0.0001, 0.0011, 0.0003}, s);
    line("O3", octupole, s);
    line("d_ry", {0.001, 0.0002, 0}, s);
    line("d_rz", {0.0003, 0.001, 0.0001}, s);
    line("bias", {12.5, -3.25, 0.75}, s);
    line("C_elec", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}, s);
    line("K_rx", {1.02, 0.01, 0, 0.01, 0.98, 0.02, 0, 0.02, 1.01}, s);
    line("Q_quad", quadrupole, s);
    // The line's factor is 1 so that the rotation part stays untouched; the x translation is
    // scaled on its own, from 10 to 10.3 for variant 3.
    line("T_pos_rigid", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10 * s, -20, 30, 1}, 1);
    line("R_att_rigid", {0, 1, 0, -1, 0, 0, 0, 0, 1}, 1);
    line("R_ortho", {1, 0.001, 0, -0.001, 1, 0, 0, 0, 1}, 1);
    line("imu_rate_hz", {120}, 1);
    line("imu_gyro_bias", {0.1, -0.2, 0.05}, s);
    line("imu_acc_scale", {1.01, 0.99, 1}, 1);
    line("imu_acc_bias", {0.01, -0.02, 0.005}, s);
    line("imu_R_ic", {0, 1, 0, 1, 0, 0, 0, 0, -1}, 1);
    line("imu_ghat_tx", {0, 0, 1}, 1);
    line("imu_lever_mm", {1.5, -2, 3}, s);
    line("imu_ric_rms_deg", {0.8}, s);
    line("Ric_tx", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1);
    return t;
}

// Field by field: the record has padding after its flag byte.
inline void expectSameRecord(const zm::CalibParams& a, const zm::CalibParams& b) {
    // Exact equality, since both records are expected to come from the same text by the same
    // arithmetic.
    EXPECT_EQ(a.M_tx, b.M_tx);
    EXPECT_EQ(a.n_exp, b.n_exp);
    EXPECT_EQ(a.coil_centre, b.coil_centre);
    EXPECT_EQ(a.d_ry, b.d_ry);
    EXPECT_EQ(a.d_rz, b.d_rz);
    EXPECT_EQ(a.bias, b.bias);
    EXPECT_EQ(a.C_elec, b.C_elec);
    EXPECT_EQ(a.K_rx, b.K_rx);
    EXPECT_EQ(a.K_rx_inv, b.K_rx_inv);
    EXPECT_EQ(a.A_rx, b.A_rx);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Q_quad[i], b.Q_quad[i]);
    EXPECT_EQ(a.O3, b.O3);
    EXPECT_EQ(a.T_pos_rigid, b.T_pos_rigid);
    EXPECT_EQ(a.R_att_rigid, b.R_att_rigid);
    EXPECT_EQ(a.R_ortho, b.R_ortho);
    EXPECT_EQ(a.t_coil, b.t_coil);
    EXPECT_EQ(a.dT_frame, b.dT_frame);
    EXPECT_EQ(a.dR_frame, b.dR_frame);
    EXPECT_EQ(a.K_avg, b.K_avg);
    EXPECT_EQ(a.imu_rate_hz, b.imu_rate_hz);
    EXPECT_EQ(a.imu_gyro_bias, b.imu_gyro_bias);
    EXPECT_EQ(a.imu_acc_scale, b.imu_acc_scale);
    EXPECT_EQ(a.imu_acc_bias, b.imu_acc_bias);
    EXPECT_EQ(a.imu_R_ic, b.imu_R_ic);
    EXPECT_EQ(a.imu_ghat_tx, b.imu_ghat_tx);
    EXPECT_EQ(a.imu_lever_mm, b.imu_lever_mm);
    EXPECT_EQ(a.imu_ric_rms_deg, b.imu_ric_rms_deg);
    EXPECT_EQ(a.Ric_tx, b.Ric_tx);
    EXPECT_EQ(a.imu_R_ic_valid, b.imu_R_ic_valid);
}

// Runs `f`, expecting a CalibError whose message contains every fragment.
template <class F>
void expectCalibError(F&& f, const std::vector<std::string>& fragments) {
    // An exception of another type is not caught here and fails the calling test.
    try {
        f();
        ADD_FAILURE() << "no error thrown";
    } catch (const zm::CalibError& e) {
        // The order of the fragments in the message does not matter, and an empty list checks the
        // exception type alone.
        for (const auto& frag : fragments) {
            EXPECT_NE(std::string(e.what()).find(frag), std::string::npos)
                << "message: " << e.what() << "\nmissing: " << frag;
        }
    }
}

}  // namespace calibtest
