/*
 * Pins the rules by which calibration text becomes a parameter record, working on strings in
 * memory without files or keys. The table-driven suite sends each row's text through the splitter
 * and the parser, then hands the record to that row's check; separate tests cover a complete text,
 * the tokenizer and the splitter alone. Lines take effect in order, so a later line for a key
 * works on what an earlier one left. A line with too few numbers zeroes the whole value for some
 * keys and overwrites just the leading numbers for others.
 */
#include "calib_test_support.h"
#include "calib_text.h"

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace zelora_magsensor;

CalibParams parseText(const std::string& text) {
    // The refusals of the file loader do not apply on this path: a missing field model, a singular
    // gain or an infinite value comes back in the record.
    return parseCalibLines(splitCalibText(text));
}

Eigen::Matrix3d imuMount() {
    Eigen::Matrix3d m;
    // Swaps x and y and reverses z, a proper rotation with determinant +1. The matrix is
    // symmetric, so filling it row by row here agrees with the column order of the text format.
    m << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    return m;
}

// One rule of the text format: a text and the check its record must pass.
struct ParseCase {
    const char* name;
    std::string text;
    std::function<void(const CalibParams&)> check;
};

class ParseRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRules, Applies) {
    GetParam().check(parseText(GetParam().text));
}

const ParseCase kParseCases[] = {
    {"EmptyTextIsDefaultWithUnitFieldScale", "",
     [](const CalibParams& p) {
         EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(3, 3, 3));
         EXPECT_EQ(p.K_rx, Eigen::Matrix3d::Identity());
         EXPECT_EQ(p.K_rx_inv, Eigen::Matrix3d::Identity());
         EXPECT_EQ(p.T_pos_rigid, Eigen::Matrix4d::Identity());
         EXPECT_EQ(p.t_coil, Eigen::Vector3d(1, 1, 1));
         EXPECT_EQ(p.imu_acc_scale, Eigen::Vector3d(1, 1, 1));
         // The gain is the identity by default, and sqrt(3 / 3) gives a scale of 1.
         EXPECT_EQ(p.K_avg, 1.0);
         EXPECT_EQ(p.imu_R_ic_valid, 0);
     }},
    {"UnknownKeysOnlyIsDefault", "foo,1,2\nbar\nm_tx,1,2,3,4,5,6,7,8,9\n",
     [](const CalibParams& p) {
         // The m_tx line has nine good numbers, yet its lower-case key is unknown, so the matrix
         // stays zero.
         EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.K_avg, 1.0);
     }},
    {"MatrixNumbersAreColumnMajor",
     "M_tx,1,2,3,4,5,6,7,8,9\nT_pos_rigid,1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1",
     [](const CalibParams& p) {
         EXPECT_EQ(p.M_tx.col(0), Eigen::Vector3d(1, 2, 3));  // moment of the x coil
         // The fourth number opens the second column, so it lands in row 0, column 1.
         EXPECT_EQ(p.M_tx(0, 1), 4);
         EXPECT_EQ(p.T_pos_rigid.col(3), Eigen::Vector4d(5, 6, 7, 1));
     }},
    {"ShortMatrixLineZeroesWholeMatrix", "M_tx,1,2,3,4,5,6,7,8,9\nM_tx,1,2,3,4,5,6,7,8",
     [](const CalibParams& p) { EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Zero()); }},
    {"ShortWholeOrZeroKeysAllZero",
     "T_pos_rigid,1,2\ndT_frame,1\nR_att_rigid,1\ndR_frame,1\nR_ortho,1\nC_elec,1\nRic_tx,1,0,0,0,"
     "1",
     [](const CalibParams& p) {
         // A short line is not the same as no line: this matrix defaults to the identity, but two
         // numbers out of sixteen turn it into zero.
         EXPECT_EQ(p.T_pos_rigid, Eigen::Matrix4d::Zero());
         EXPECT_EQ(p.dT_frame, Eigen::Matrix4d::Zero());
         EXPECT_EQ(p.R_att_rigid, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.dR_frame, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.R_ortho, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.C_elec, Eigen::Matrix3d::Zero());
         // Too small a norm for the rotation check to touch it.
         EXPECT_EQ(p.Ric_tx, Eigen::Matrix3d::Zero());
     }},
    {"ShortExponentLineKeepsTheRest", "n_exp,2",
     [](const CalibParams& p) { EXPECT_EQ(p.n_exp, Eigen::Vector3d(2, 3, 3)); }},
    {"CoilCentresCollectedAndXColumnZero", "c_y,0.5,0.1,0.2\nc_z,0.1,0.2,0.3\nc_y,,0.6,0.7",
     [](const CalibParams& p) {
         EXPECT_EQ(p.coil_centre.col(0), Eigen::Vector3d::Zero());
         // The second c_y line has an empty field, which is dropped, so 0.6 and 0.7 fill the first
         // two places. The third place keeps 0.2 from the first c_y line.
         EXPECT_EQ(p.coil_centre.col(1), Eigen::Vector3d(0.6, 0.7, 0.2));
         EXPECT_EQ(p.coil_centre.col(2), Eigen::Vector3d(0.1, 0.2, 0.3));
     }},
    {"DiagonalGainInvertsAndScales", "K_rx,2,0,0,0,2,0,0,0,2",
     [](const CalibParams& p) {
         EXPECT_EQ(p.K_rx_inv, 0.5 * Eigen::Matrix3d::Identity());
         // sqrt(3 * 4 / 3) = 2, so a uniform gain is its own scale.
         EXPECT_DOUBLE_EQ(p.K_avg, 2.0);
     }},
    {"GeneralGainInverse", "K_rx,1.02,0.01,0.003,0.01,0.98,0.02,-0.004,0.02,1.01",
     [](const CalibParams& p) {
         // The product is compared within a tolerance because this inverse involves rounding,
         // unlike the exact 0.5 of the diagonal case.
         EXPECT_TRUE((p.K_rx * p.K_rx_inv).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
     }},
    {"SingularGainGivesZeroInverse", "K_rx,1,2,3",
     [](const CalibParams& p) {
         EXPECT_EQ(p.K_rx, Eigen::Matrix3d::Zero());
         // Three numbers are too few, so the gain is zero and has no inverse; the parser stores a
         // zero matrix in its place, not infinities or NaN.
         EXPECT_EQ(p.K_rx_inv, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.K_avg, 0.0);
     }},
    {"SpacesAndEmptyFieldsIgnored", "  M_tx , 1,0 ,\t0,,0, 1 ,0,0,0,1  \r",
     [](const CalibParams& p) { EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Identity()); }},
    {"NonNumericFieldSkippedNextTakesItsPlace", "bias,1,abc,2,3",
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d(1, 2, 3)); }},
    {"NumericPrefixCounts", "imu_lever_mm,2.5mm,-1e1x,0x10",
     [](const CalibParams& p) { EXPECT_EQ(p.imu_lever_mm, Eigen::Vector3d(2.5, -10, 16)); }},
    {"OutOfRangeNumberSkipped", "imu_acc_bias,1e999,4,5,6",
     [](const CalibParams& p) { EXPECT_EQ(p.imu_acc_bias, Eigen::Vector3d(4, 5, 6)); }},
    {"InfinityAndNanReadAsSuch", "imu_gyro_bias,inf,-INFINITY,nan",
     [](const CalibParams& p) {
         // The parser lets infinities and NaN through, in either letter case; it is the file
         // loader that rejects them.
         EXPECT_EQ(p.imu_gyro_bias.x(), std::numeric_limits<double>::infinity());
         EXPECT_EQ(p.imu_gyro_bias.y(), -std::numeric_limits<double>::infinity());
         // NaN compares unequal to itself, so an equality check could not be used here.
         EXPECT_TRUE(std::isnan(p.imu_gyro_bias.z()));
     }},
    {"NumbersBeyondUsedIgnored", "imu_rate_hz,120,240\nimu_ric_rms_deg,0.5,9",
     [](const CalibParams& p) {
         EXPECT_EQ(p.imu_rate_hz, 120);
         EXPECT_EQ(p.imu_ric_rms_deg, 0.5);
     }},
    {"NumberlessLineHasNoEffect", "M_tx,1,0,0,0,1,0,0,0,1\nM_tx\nM_tx,abc",
     [](const CalibParams& p) { EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Identity()); }},
    {"QuadrupoleBuiltTracelessPerAxis",
     "Q_quad,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\nQ_quad,-1,-2,-3",
     [](const CalibParams& p) {
         Eigen::Matrix3d x;
         // Five numbers a, b, c, d, e per axis build the rows (a c d), (c b e), (d e -a-b). The
         // second line replaces -1, -2, -3 while 4 and 5 remain from the first, and the corner
         // becomes 1 + 2 = 3.
         x << -1, -3, 4, -3, -2, 5, 4, 5, 3;
         EXPECT_EQ(p.Q_quad[0], x);
         Eigen::Matrix3d z;
         // The third axis takes numbers 11 to 15, and its corner is -(11 + 12) = -23.
         z << 11, 13, 14, 13, 12, 15, 14, 15, -23;
         EXPECT_EQ(p.Q_quad[2], z);
         // The corner cancels the other two diagonal entries, and with whole numbers the sum is
         // exactly 0.
         for (const auto& q : p.Q_quad) EXPECT_EQ(q.trace(), 0.0);
     }},
    {"OctupolePrefix", "O3,1,2,3",
     [](const CalibParams& p) {
         EXPECT_EQ(p.O3[2], 3);
         EXPECT_EQ(p.O3[3], 0);
     }},
    {"IdentityImuRotationReplacedByMounting",
     "imu_R_ic,1,0,0,0,1,0,0,0,1\nRic_tx,1,0,0,0,1,0,0,0,1",
     [](const CalibParams& p) {
         // An identity here is replaced by the fixed mounting rotation and counts as valid, while
         // the same numbers for Ric_tx are kept as they are.
         EXPECT_EQ(p.imu_R_ic, imuMount());
         EXPECT_EQ(p.imu_R_ic_valid, 1);
         EXPECT_EQ(p.Ric_tx, Eigen::Matrix3d::Identity());
     }},
    {"ImuRotationNearMountingKept",
     "imu_R_ic,0.0871557,0.9961947,0,0.9961947,-0.0871557,0,0,0,-1",  // 5 degrees off
     [](const CalibParams& p) {
         EXPECT_NE(p.imu_R_ic, imuMount());
         // Stays exactly as written: a rotation close to the mounting is not snapped to it.
         EXPECT_EQ(p.imu_R_ic(1, 0), 0.9961947);
     }},
    {"TransmitterRotationFarFromIdentityReset", "Ric_tx,0,1,0,-1,0,0,0,0,1",
     [](const CalibParams& p) { EXPECT_EQ(p.Ric_tx, Eigen::Matrix3d::Identity()); }},
    {"TinyImuRotationIsNotValid", "imu_R_ic,1e-7,0,0,0,0,0,0,0,0",
     [](const CalibParams& p) {
         // A matrix this small does not count as a rotation, so the flag stays 0, but the number
         // read is left in place.
         EXPECT_EQ(p.imu_R_ic_valid, 0);
         EXPECT_EQ(p.imu_R_ic(0, 0), 1e-7);
     }},
    {"ShortImuRotationZeroAndInvalid", "imu_R_ic,0,1,0,1,0,0,0,0,-1\nimu_R_ic,1",
     [](const CalibParams& p) {
         // The short second line wipes the good matrix of the first, and the flag follows the
         // final matrix, not the fact that a valid one was seen.
         EXPECT_EQ(p.imu_R_ic, Eigen::Matrix3d::Zero());
         EXPECT_EQ(p.imu_R_ic_valid, 0);
     }},
    {"CrLfEndingsParseAsLf", "n_exp,1,2,3\r\nbias,4,5,6\r\n",
     [](const CalibParams& p) {
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(1, 2, 3));
         EXPECT_EQ(p.bias, Eigen::Vector3d(4, 5, 6));
     }},
    {"ByteOrderMarkSpoilsFirstKey", "\xEF\xBB\xBFn_exp,1,2,3\nbias,4,5,6",
     [](const CalibParams& p) {
         // The three mark bytes become part of the first key, which is then unknown, so n_exp
         // keeps its default of 3. The next line is unaffected.
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(3, 3, 3));
         EXPECT_EQ(p.bias, Eigen::Vector3d(4, 5, 6));
     }},
    {"KeysAreCaseSensitive", "BIAS,1,2,3\nBias,1,2,3",
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d::Zero()); }},
};

// Row names become test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calib, ParseRules, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalibParse, CompleteTextFillsEveryField) {
    const CalibParams p = parseText(calibtest::sampleText());
    EXPECT_EQ(p.M_tx(0, 0), 0.012);
    EXPECT_EQ(p.n_exp, Eigen::Vector3d(3.01, 2.99, 3.0));
    EXPECT_EQ(p.coil_centre.col(1), Eigen::Vector3d(0.0012, 0.0001, 0));
    // The last of the 21 octupole numbers; writing nine digits and reading them back gives the
    // same double as the literal.
    EXPECT_EQ(p.O3[20], 21e-6);
    EXPECT_EQ(p.T_pos_rigid.col(3), Eigen::Vector4d(10, -20, 30, 1));
    EXPECT_EQ(p.imu_rate_hz, 120);
    EXPECT_EQ(p.imu_R_ic, imuMount());
    EXPECT_EQ(p.imu_R_ic_valid, 1);
    // The sample text has no line for A_rx, so its default shows.
    EXPECT_EQ(p.A_rx, Eigen::Matrix3d::Identity());
    EXPECT_DOUBLE_EQ(p.K_avg, std::sqrt(p.K_rx.squaredNorm() / 3));
}

TEST(CalibParse, TokenizerSplitsKeyAndNumbers) {
    struct Case {
        const char* line;
        const char* key;
        std::vector<double> values;
    };
    // The key is the first non-empty field, so leading commas are skipped. Fields with no leading
    // number, such as "x", are dropped, and "1;2" counts as 1.
    const Case cases[] = {
        {"", "", {}},
        {" , ,\t", "", {}},
        {"key", "key", {}},
        {",,key,,1,,2,", "key", {1, 2}},
        {"a,+1.5,-.5,1e3,x", "a", {1.5, -0.5, 1000}},
        {"a,1;2", "a", {1}},
    };
    for (const auto& c : cases) {
        const CalibLine t = tokenizeCalibLine(c.line);
        EXPECT_EQ(t.key, c.key) << c.line;
        EXPECT_EQ(t.values, c.values) << c.line;
    }
}

TEST(CalibParse, SplitBehavesLikeReadingLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A final newline ends its line and does not open another, so "a" and "a\n" give the same
    // result, while two newlines alone give two empty lines.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\r\r\n", {"a\r"}},  // only one CR is dropped
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitCalibText(c.text), c.lines) << c.text;
}

}  // namespace
