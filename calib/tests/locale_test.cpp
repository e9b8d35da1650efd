// Numbers in the axis map, the calibration TOML and the loader's messages
// under a decimal-comma process locale, as a Qt program started with
// LANG=de_DE.UTF-8 has: they read and spell "." exactly as under "C".

#include "npz_fixture.h"

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/hand_calibration.h>
#include <zq_calib/stage12.h>
#include <zq_calib/zq_calib.h>

#include <localetest/decimal_comma.h>

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <stdexcept>
#include <string>

namespace {

// The locale belongs to the whole process, so it is set before each test body and put back to "C"
// after it. gtest calls TearDown even when SetUp fails, so later tests do not inherit the comma.
class DecimalComma : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means success, anything else is the reason for failure. The fatal
        // assertion makes gtest skip the body, which would prove nothing under a locale that still
        // uses the point.
        const std::string why = localetest::enterDecimalComma();
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override { localetest::enterC(); }
};

// Both arguments are pasted in as raw JSON text, so a case can pass a malformed matrix as easily
// as a good one.
std::string matrices(const std::string& source, const std::string& coil) {
    return "{\"R_source_hw_to_urdf\": " + source + ", \"R_coil_body_hw_to_urdf\": " + coil + "}";
}

TEST_F(DecimalComma, AxisMapReadsPointDecimals) {
    const std::string identity = "[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]";
    struct Case {
        const char* what;
        std::string text;
        // Expected values row by row: element 3 is the first number of the second row.
        double source[9];
    };
    const Case cases[] = {
        {"built-in map", zq_calib::kDefaultAxisMapJson, {-1, 0, 0, 0, 0, 1, 0, 1, 0}},
        {"fractions and exponents",
         matrices("[[0.5, -0.25, 1e-3], [.75, -.5, 2.5E+1], [-0.0, 1.125, 3]]", identity),
         {0.5, -0.25, 1e-3, 0.75, -0.5, 25.0, -0.0, 1.125, 3.0}},
        {"leading plus",
         matrices("[[+1.5, +0.0, 0], [0, 1, 0], [0, 0, 1]]", identity),
         {1.5, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        zq_calib::AxisMap m;
        std::string error;
        ASSERT_TRUE(zq_calib::AxisMap::from_json(c.text, &m, &error)) << c.what << ": " << error;
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(m.R_source_hw_to_urdf[i], c.source[i]) << c.what << " [" << i << "]";
        // This compares pointers, not text: c refers into the array, so just the first case
        // matches. The built-in map has 0 at the centre of its coil matrix, while the other cases
        // pass the identity, with 1 there.
        EXPECT_EQ(m.R_coil_body_hw_to_urdf[4], c.what == cases[0].what ? 0.0 : 1.0) << c.what;
    }
    // A comma separates numbers, never decimals: "1,5" is the two numbers 1
    // and 5 (the rows then hold ten, the tenth left unread).
    zq_calib::AxisMap split;
    std::string error;
    ASSERT_TRUE(zq_calib::AxisMap::from_json(
        matrices("[[1,5, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]", identity), &split, &error))
        << error;
    // A parser that followed the locale would have read 1.5 here.
    EXPECT_EQ(split.R_source_hw_to_urdf[0], 1.0);
    EXPECT_EQ(split.R_source_hw_to_urdf[1], 5.0);
    // A doubled sign, a matrix of eight numbers, and a value too large for a double. The coil
    // matrix is good each time, so the message has to name the source matrix.
    for (const std::string& text : {matrices("[[+-1, 0, 0], [0, 1, 0], [0, 0, 1]]", identity),
                                    matrices("[[1, 0, 0], [0, 1, 0], [0, 0]]", identity),
                                    matrices("[[1e999, 0, 0], [0, 1, 0], [0, 0, 1]]", identity)}) {
        zq_calib::AxisMap m;
        EXPECT_FALSE(zq_calib::AxisMap::from_json(text, &m, &error)) << text;
        EXPECT_EQ(error, "mvqt JSON: bad 3x3 for R_source_hw_to_urdf") << text;
    }
}

// The seed read and the result written under the decimal-comma locale are
// the text the "C" locale gives, byte for byte.
TEST_F(DecimalComma, CalibrationTomlMatchesTheCLocale) {
    for (const char* hand : {"right", "left"}) {
        zq_calib::HandCalibration seed;
        std::string error, comma;
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_calib_default_seed_toml(hand), &seed, &error))
            << error;
        seed.base_position[0] = -0.00001;  // rounds to a signed zero
        // The quarter is exact in binary, so one decimal is a tie that goes to the even digit,
        // 12345678.2. Eight whole digits would also reveal digit grouping.
        seed.coil_along_bone_mm[1] = 12345678.25;
        ASSERT_TRUE(zq_calib::format_calibration_toml(seed, &comma, &error)) << error;

        // The seed is loaded afresh under "C", so a difference in reading shows up as well as one
        // in writing. The later switch back also leaves the comma locale on for the second hand.
        localetest::enterC();
        zq_calib::HandCalibration cSeed;
        std::string c;
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_calib_default_seed_toml(hand), &cSeed, &error))
            << error;
        cSeed.base_position[0] = -0.00001;
        cSeed.coil_along_bone_mm[1] = 12345678.25;
        ASSERT_TRUE(zq_calib::format_calibration_toml(cSeed, &c, &error)) << error;
        EXPECT_EQ(comma, c) << hand;
        EXPECT_NE(c.find("along_bone_mm = 12345678.2\n"), std::string::npos) << c;
        EXPECT_NE(c.find("[-0.0000"), std::string::npos) << c;

        // Read back under the decimal-comma locale: the same record.
        ASSERT_TRUE(localetest::enterDecimalComma().empty());
        zq_calib::HandCalibration again;
        std::string againText;
        ASSERT_TRUE(zq_calib::load_seed_from_text(c, &again, &error)) << error;
        ASSERT_TRUE(zq_calib::format_calibration_toml(again, &againText, &error)) << error;
        // The texts are compared, not the records: c holds values already rounded for printing,
        // and printing them again must change nothing.
        EXPECT_EQ(againText, c) << hand;
    }
}

TEST_F(DecimalComma, MessagesSpellAPoint) {
    // A capture whose accelerations are converter counts.
    std::map<std::string, calibtest::Bytes> m = calibtest::captureMembers(200);
    std::vector<double> acc(3000, 0.0);
    // 3000 values are 200 frames of 5 sensors with 3 axes. Setting just the third axis gives each
    // sample a magnitude of exactly 4096.5, and so the median too.
    for (std::size_t i = 2; i < acc.size(); i += 3) acc[i] = 4096.5;
    m["imu_acc_g"] = calibtest::npy<double>("<f8", "(200, 5, 3)", acc);
    zq_calib::CalibSession s;
    std::string error;
    EXPECT_FALSE(zq_calib::load_calib_session_bytes(calibtest::zipOfMembers(m),
                                                    zq_calib::kDefaultAxisMapJson, &s, &error));
    EXPECT_EQ(error, "imu_acc_g median |a|=4096.500000 looks like ADC, expected physical g (~1)");

    // A transmitter too low on the glove.
    const Eigen::Matrix<double, 4, 3> model = Eigen::Matrix<double, 4, 3>::Zero();
    double means[5][3] = {};
    // With an identity rotation and a zero model, a mean height of -0.0499 m gives a base height
    // of 49.9 mm, just under the limit of 50. Row 0 stays zero and does not shift that result.
    for (int f = 1; f < 5; ++f) means[f][2] = -0.0499;
    try {
        zq_calib::estimate_base_position(Eigen::Matrix3d::Identity(), means, means, model, model,
                                         "right", true);
        // Reached when nothing is thrown; without it a missing refusal would pass unnoticed.
        ADD_FAILURE() << "49.9 mm passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "base t_z=49.9 mm outside 50\u201390 mm: the transmitter is not sitting on "
                     "the back of this glove");
    }
}

}  // namespace
