/*
 * Pins down how calibration text becomes a HandCalibration: which values come out, in which units,
 * and the exact message for each kind of bad input. Most cases start from one valid text held as
 * separate sections, edit a section or the top lines, join the pieces and parse the result. The
 * built-in left and right seeds are parsed as they stand and checked against literal numbers. The
 * last tests call the rotation builder and the finger name functions directly, which the other
 * expectations lean on.
 */
#include <zq_ik/hand_calibration.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace zq_ik {
namespace {

// A calibration text assembled from sections, so a case can drop or replace
// one section and leave the rest valid.
struct CalibText {
    // Written ahead of every header, because in TOML a bare key that follows a header belongs to
    // that table.
    std::string top;
    // The map keeps one body per header, so assigning a header again replaces its section instead
    // of producing a duplicate table, which TOML forbids. It also fixes the output order to the
    // byte order of the headers.
    std::map<std::string, std::string> sections;  // header -> body

    std::string str() const {
        std::string out = top + "\n";
        for (const auto& [header, body] : sections) out += "[" + header + "]\n" + body + "\n\n";
        return out;
    }
};

// Builds the smallest text the cases rely on as valid. It leaves out palm_mcp, coil_tx_bias and
// heading_trim_deg, so a test that needs one of these optional parts adds it itself.
CalibText valid_calibration() {
    CalibText c;
    c.top = "schema_version = 1\nhand = \"right\"";
    c.sections["base_calibration"] = "rot_rpy = [1.0, 2.0, 3.0]\npos_xyz = [0.01, 0.02, 0.07]";
    for (const std::string f : {"thumb", "index", "middle", "ring", "pinky"}) {
        // Integers and floats are mixed on purpose of coverage: 30 and 40.0 must both be read as
        // numbers. Keys here are in millimetres, and the parsed bones are in metres, so 40.0
        // becomes 0.04.
        c.sections["bone_lengths." + f] = "mcp_to_pip = 40.0\npip_to_dip = 30\ndip_to_tip = 20.0";
        c.sections["coil_offsets." + f] = "rot_rpy = [0, 0, 0]\npos_xyz = [0.0, 0.0, 0.0]";
        c.sections["coil_geometry." + f] = "along_bone_mm = 13.0\ndorsal_offset_mm = 10.0";
        c.sections["pad_geometry." + f] = "along_bone_mm = 5.0\npalm_offset_mm = 7.0";
    }
    return c;
}

// Returns the text of the runtime_error the parser throws. A parse that succeeds yields a marker
// string, which then fails the comparison in the caller, and an exception of another type escapes
// and fails the test.
std::string error_of(const std::string& text) {
    try {
        parse_hand_calibration_toml(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Bounds the largest absolute difference of all nine entries. Rotations pass through sines,
// cosines and products, so exact equality would be too strict for them.
void expect_matrix_near(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-12) << a << "\n--\n" << b;
}

TEST(SeedCalibration, LeftSeedValues) {
    const HandCalibration c = parse_hand_calibration_toml(kSeedCalibrationLeftToml);
    EXPECT_EQ(c.hand, "left");
    // The angles are kept in degrees exactly as written, so this can compare without a tolerance;
    // only base.rotation holds the converted form.
    EXPECT_EQ(c.rot_rpy, Eigen::Vector3d(9.583, -7.850, -8.178));
    EXPECT_DOUBLE_EQ(c.heading_trim_deg, 0.0);
    EXPECT_DOUBLE_EQ(c.base.translation.x(), 0.00407);
    EXPECT_DOUBLE_EQ(c.base.translation.y(), 0.03102);
    EXPECT_DOUBLE_EQ(c.base.translation.z(), 0.07);
    expect_matrix_near(c.base.rotation,
                       se3_from_rpy_deg(Eigen::Vector3d::Zero(), 9.583, -7.850, -8.178).rotation);

    const FingerBones& thumb = c.bone_lengths.at("thumb");
    EXPECT_DOUBLE_EQ(thumb.mcp_to_pip, 0.039663);
    EXPECT_DOUBLE_EQ(thumb.pip_to_dip, 0.035085);
    EXPECT_DOUBLE_EQ(thumb.dip_to_tip, 0.03051);
    // The text spells this finger "pinky", but the parsed maps are keyed by the canonical word
    // "little".
    EXPECT_DOUBLE_EQ(c.bone_lengths.at("little").dip_to_tip, 0.023611);
    EXPECT_DOUBLE_EQ(c.coil_geometry.at("thumb").along_bone, 0.016);
    EXPECT_DOUBLE_EQ(c.coil_geometry.at("index").along_bone, 0.013);
    EXPECT_DOUBLE_EQ(c.coil_geometry.at("ring").dorsal_offset, 0.010);
    EXPECT_DOUBLE_EQ(c.pad_geometry.at("thumb").along_bone, 0.005);
    EXPECT_DOUBLE_EQ(c.pad_geometry.at("little").palm_offset, 0.007);

    // Knuckles are stored in metres. For the four fingers other than the thumb, y is limited to 3
    // mm either side of zero, so 0.002 lies inside the band.
    const Eigen::Vector3d index_knuckle = c.palm_mcp.at("index");
    EXPECT_DOUBLE_EQ(index_knuckle.x(), 0.035873);
    EXPECT_DOUBLE_EQ(index_knuckle.y(), 0.002);
    EXPECT_DOUBLE_EQ(index_knuckle.z(), 0.077425);
    EXPECT_DOUBLE_EQ(c.palm_mcp.at("thumb").y(), -0.004);  // the thumb's height is not held
    EXPECT_EQ(c.palm_mcp.size(), 5u);

    // The coil arrays are indexed by finger number, with 0 for the thumb and 1 for the index
    // finger, while bones, geometry and knuckles are looked up by word.
    expect_matrix_near(c.coil_offsets[1].rotation,
                       se3_from_rpy_deg(Eigen::Vector3d::Zero(), 25.773, -9.278, -12.116).rotation);
    expect_matrix_near(c.coil_offsets[0].rotation, Eigen::Matrix3d::Identity());
    EXPECT_EQ(c.coil_tx_bias[0], Eigen::Vector3d(-0.00185, -0.00119, 0.0));
    EXPECT_EQ(c.coil_tx_bias[4], Eigen::Vector3d(-0.00034, 0.00129, 0.0));
}

TEST(SeedCalibration, RightSeedValues) {
    const HandCalibration c = parse_hand_calibration_toml(kSeedCalibrationRightToml);
    EXPECT_EQ(c.hand, "right");
    EXPECT_EQ(c.rot_rpy, Eigen::Vector3d(8.098, 5.700, 6.985));
    EXPECT_DOUBLE_EQ(c.base.translation.x(), -0.00103);
    EXPECT_DOUBLE_EQ(c.bone_lengths.at("thumb").mcp_to_pip, 0.044613);
    EXPECT_DOUBLE_EQ(c.pad_geometry.at("thumb").along_bone, 0.015);
    EXPECT_DOUBLE_EQ(c.pad_geometry.at("index").along_bone, 0.005);
    // The right seed is expected to give no coil rotation and no bias for any finger, unlike the
    // left seed, so values leaking from one side to the other would show here.
    for (int f = 0; f < 5; ++f) {
        EXPECT_EQ(c.coil_tx_bias[f], Eigen::Vector3d::Zero());
        expect_matrix_near(c.coil_offsets[f].rotation, Eigen::Matrix3d::Identity());
    }
    // The y value sits exactly on the lower edge of the 3 mm band that applies to fingers other
    // than the thumb.
    EXPECT_EQ(c.palm_mcp.at("little"), Eigen::Vector3d(-0.034715, -0.003, 0.077031));
}

// Checks the seeds as raw text, down to spacing, decimals and comments, which parsing would not
// notice.
TEST(SeedCalibration, TextLayout) {
    for (const std::string text : {kSeedCalibrationLeftToml, kSeedCalibrationRightToml}) {
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test.
        EXPECT_EQ(text.rfind("schema_version = 1\nhand = \"", 0), 0u);
        EXPECT_NE(text.find("rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)\n"),
                  std::string::npos);
        EXPECT_NE(text.find("; y locked dorsal.\n[palm_mcp.thumb]\n"), std::string::npos);
        EXPECT_NE(text.find("[bone_lengths.pinky]\n"), std::string::npos);
        // The text must use the "pinky" spelling alone; "little" exists only after parsing.
        EXPECT_EQ(text.find("[bone_lengths.little]"), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
    }
}

struct ErrorCase {
    // Also becomes the name of the generated test, so it must be unique in the list and made of
    // letters and digits.
    const char* name;
    // Runs on a fresh copy of the valid text, so the edit is the only possible cause of the error.
    std::function<void(CalibText&)> edit;
    // Compared as a whole, so a change of wording or of the finger spelling in an error fails the
    // case.
    std::string message;
};

class CalibrationErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CalibrationErrors, ExactMessage) {
    CalibText text = valid_calibration();
    GetParam().edit(text);
    EXPECT_EQ(error_of(text.str()), GetParam().message);
}

// Replaces a section, or adds it when the valid text has none, as with coil_tx_bias and palm_mcp.
// The returned lambda holds its own copies of the strings, because it runs long after this call
// has returned.
const auto set = [](std::string header, std::string body) {
    return [header, body](CalibText& c) { c.sections[header] = body; };
};
// Erasing a header that is not there does nothing, so a mistyped name leaves the text valid and
// the case fails on the missing error.
const auto drop = [](std::string header) {
    return [header](CalibText& c) { c.sections.erase(header); };
};
// Removes every section that starts with the family name and a dot. In TOML, [bone_lengths.thumb]
// alone creates the parent table, so all five must go before the reader can report the parent
// itself as missing rather than one finger.
const auto drop_family = [](std::string family) {
    return [family](CalibText& c) {
        std::erase_if(c.sections, [&](const auto& s) { return s.first.rfind(family + ".", 0) == 0; });
    };
};
// The body is copied before the old header is erased, so the two names must differ or the section
// would be lost. A header that does not exist makes at() throw instead of passing unnoticed.
const auto rename = [](std::string from, std::string to) {
    return [from, to](CalibText& c) {
        c.sections[to] = c.sections.at(from);
        c.sections.erase(from);
    };
};
// Replaces all the top lines, schema_version included, so these cases also show that the reader
// gets as far as the hand check without a version line.
const auto top = [](std::string line) { return [line](CalibText& c) { c.top = line; }; };

// Messages usually name the finger by its canonical word: a bad number under bone_lengths.pinky is
// reported as bone_lengths.little. Names that are unknown, or palm_mcp entries that are not
// tables, keep the written spelling, as in "Thumbs" and "palm_mcp.Middle". KnuckleReadsBackwards
// has text in elements 0 and 1 and expects the complaint about 1, which fixes the order in which
// elements are read. A knuckle given only in polar form is refused, because xyz_mm is the one form
// that is read.
INSTANTIATE_TEST_SUITE_P(
    Reader, CalibrationErrors,
    testing::Values(
        ErrorCase{"HandNotString", top("hand = 1"), "hand calibration hand= must be a string"},
        ErrorCase{"HandBoth", top("hand = \"both\""), "hand calibration hand= must be left|right"},
        ErrorCase{"NoBase", drop("base_calibration"), "hand calibration missing [base_calibration]"},
        ErrorCase{"BaseNotTable",
                  [](CalibText& c) {
                      // The section has to go as well, since a scalar and a table under the same
                      // key would be a TOML syntax error and never reach the check under test.
                      c.sections.erase("base_calibration");
                      c.top = "base_calibration = 3";
                  },
                  "hand calibration missing [base_calibration]"},
        ErrorCase{"BaseNoPos", set("base_calibration", "rot_rpy = [1, 2, 3]"),
                  "hand calibration missing rot_rpy/pos_xyz in base_calibration"},
        ErrorCase{"BaseShortRpy", set("base_calibration", "rot_rpy = [1, 2]\npos_xyz = [0, 0, 0]"),
                  "hand calibration bad rot_rpy/pos_xyz in base_calibration"},
        ErrorCase{"BaseRpyNotArray",
                  set("base_calibration", "rot_rpy = \"1 2 3\"\npos_xyz = [0, 0, 0]"),
                  "hand calibration bad rot_rpy/pos_xyz in base_calibration"},
        ErrorCase{"BaseRpyText",
                  set("base_calibration", "rot_rpy = [1, \"2\", 3]\npos_xyz = [0, 0, 0]"),
                  "expected number in SE3 table"},
        ErrorCase{"TrimText",
                  set("base_calibration",
                      "rot_rpy = [1, 2, 3]\npos_xyz = [0, 0, 0]\nheading_trim_deg = \"5\""),
                  "expected number in SE3 table"},
        ErrorCase{"NoBoneSection", drop_family("bone_lengths"),
                  "hand calibration missing [bone_lengths]"},
        ErrorCase{"BoneNotFinger", rename("bone_lengths.thumb", "bone_lengths.Thumbs"),
                  "Unknown finger name in calibration: Thumbs"},
        ErrorCase{"BoneMissingKey",
                  set("bone_lengths.thumb", "mcp_to_pip = 40.0\npip_to_dip = 30.0"),
                  "hand calibration missing bone_lengths.thumb.dip_to_tip"},
        ErrorCase{"BoneBadNumber",
                  set("bone_lengths.pinky",
                      "mcp_to_pip = \"40\"\npip_to_dip = 30.0\ndip_to_tip = 20.0"),
                  "hand calibration bad number bone_lengths.little.mcp_to_pip"},
        ErrorCase{"BoneMissingFinger", drop("bone_lengths.middle"),
                  "hand calibration missing [bone_lengths.middle]"},
        ErrorCase{"OffsetNoRpy", set("coil_offsets.index", "pos_xyz = [0, 0, 0]"),
                  "hand calibration missing rot_rpy/pos_xyz in coil_offsets.index"},
        ErrorCase{"OffsetShortPos", set("coil_offsets.ring", "rot_rpy = [0, 0, 0]\npos_xyz = [0, 0]"),
                  "hand calibration bad rot_rpy/pos_xyz in coil_offsets.ring"},
        ErrorCase{"OffsetText",
                  set("coil_offsets.ring", "rot_rpy = [0, 0, 0]\npos_xyz = [0, 0, true]"),
                  "expected number in SE3 table"},
        ErrorCase{"OffsetMissingFinger", drop("coil_offsets.thumb"),
                  "hand calibration missing [coil_offsets.thumb]"},
        ErrorCase{"BiasNoArray", set("coil_tx_bias.middle", "pos = [0, 0, 0]"),
                  "coil_tx_bias.middle needs pos_xyz array"},
        ErrorCase{"BiasScalar", set("coil_tx_bias.middle", "pos_xyz = 0.0"),
                  "coil_tx_bias.middle needs pos_xyz array"},
        ErrorCase{"BiasShort", set("coil_tx_bias.Pinky", "pos_xyz = [0.0, 0.0]"),
                  "coil_tx_bias.little pos_xyz needs 3 numbers"},
        ErrorCase{"BiasText", set("coil_tx_bias.thumb", "pos_xyz = [0.0, \"x\", 0.0]"),
                  "coil_tx_bias pos_xyz expected number"},
        ErrorCase{"CoilGeometryMissingKey", set("coil_geometry.ring", "along_bone_mm = 13.0"),
                  "hand calibration missing coil_geometry.ring.dorsal_offset_mm"},
        ErrorCase{"PadGeometryBadNumber",
                  set("pad_geometry.thumb", "along_bone_mm = 5.0\npalm_offset_mm = true"),
                  "hand calibration bad number pad_geometry.thumb.palm_offset_mm"},
        ErrorCase{"NoPadSection", drop_family("pad_geometry"),
                  "hand calibration missing [pad_geometry]"},
        ErrorCase{"CoilGeometryMissingFinger", drop("coil_geometry.pinky"),
                  "hand calibration missing [coil_geometry.little]"},
        ErrorCase{"PadGeometryMissingFinger", drop("pad_geometry.index"),
                  "hand calibration missing [pad_geometry.index]"},
        ErrorCase{"KnuckleNotTable", set("palm_mcp", "Middle = 3"),
                  "palm_mcp.Middle must be a table"},
        ErrorCase{"KnuckleNotFinger", set("palm_mcp.thumbs", "xyz_mm = [0, 0, 0]"),
                  "Unknown finger name in calibration: thumbs"},
        ErrorCase{"KnucklePolarOnly", set("palm_mcp.middle", "r_mm = 83.8\ntheta_deg = 8.4"),
                  "palm_mcp.middle needs xyz_mm (polar is display-only)"},
        ErrorCase{"KnuckleShort", set("palm_mcp.Index", "xyz_mm = [1.0, 2.0]"),
                  "palm_mcp.index bad xyz_mm"},
        ErrorCase{"KnuckleNotArray", set("palm_mcp.index", "xyz_mm = 1.0"),
                  "palm_mcp.index bad xyz_mm"},
        ErrorCase{"KnuckleLastText", set("palm_mcp.index", "xyz_mm = [1.0, 2.0, \"z\"]"),
                  "expected number in palm_mcp.index.xyz_mm[2]"},
        ErrorCase{"KnuckleReadsBackwards", set("palm_mcp.index", "xyz_mm = [\"x\", \"y\", 3.0]"),
                  "expected number in palm_mcp.index.xyz_mm[1]"},
        ErrorCase{"KnuckleNan", set("palm_mcp.ring", "xyz_mm = [nan, 0.0, 80.0]"),
                  "palm_mcp.ring: non-finite xyz"},
        ErrorCase{"KnuckleInf", set("palm_mcp.ring", "xyz_mm = [0.0, 0.0, -inf]"),
                  "palm_mcp.ring: non-finite xyz"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(CalibrationReader, SyntaxErrorCarriesParserDescription) {
    // A key without a value and an unclosed header are both invalid TOML. Only the prefix is
    // compared, because the rest of the message comes from the parser; the size check then makes
    // sure that something follows it.
    const std::string message = error_of("hand = \n[base_calibration");
    EXPECT_EQ(message.rfind("hand calibration TOML parse error: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("hand calibration TOML parse error: ").size());
}

TEST(CalibrationReader, HandWord) {
    struct Case {
        std::string top;
        std::string hand;
    };
    // Letter case is folded to lower. A text without the key gives an empty hand and no error,
    // whereas a wrong word such as "both" is refused.
    for (const Case& c : {Case{"hand = \"LEFT\"", "left"}, Case{"hand = \"Right\"", "right"},
                          Case{"", ""}}) {
        CalibText text = valid_calibration();
        text.top = c.top;
        EXPECT_EQ(parse_hand_calibration_toml(text.str()).hand, c.hand) << c.top;
    }
}

// The trim is limited to 15 degrees either way, and NaN or a missing key counts as zero. With
// pitch 2 and a trim of 20, the base is built with pitch 2 + 15 = 17, while rot_rpy still reports
// the untrimmed 2.
TEST(CalibrationReader, HeadingTrimIsClampedAndAddedToPitch) {
    struct Case {
        std::string line;
        double trim;
    };
    for (const Case& c : {Case{"heading_trim_deg = 20", 15.0}, Case{"heading_trim_deg = -40.0", -15.0},
                          Case{"heading_trim_deg = nan", 0.0}, Case{"", 0.0},
                          Case{"heading_trim_deg = 3.5", 3.5}}) {
        CalibText text = valid_calibration();
        // The line joins the end of the base_calibration body; an empty one stands for a text
        // without the key.
        text.sections["base_calibration"] =
            "rot_rpy = [1.0, 2.0, 3.0]\npos_xyz = [0.01, 0.02, 0.07]\n" + c.line;
        const HandCalibration calib = parse_hand_calibration_toml(text.str());
        EXPECT_DOUBLE_EQ(calib.heading_trim_deg, c.trim) << c.line;
        EXPECT_EQ(calib.rot_rpy, Eigen::Vector3d(1.0, 2.0, 3.0));
        expect_matrix_near(calib.base.rotation,
                           se3_from_rpy_deg(Eigen::Vector3d::Zero(), 1.0, 2.0 + c.trim, 3.0).rotation);
    }
}

// The record is parsed with a trim of 3 and then changed repeatedly. Setting 5 must give pitch 2 +
// 5 = 7, not 2 + 3 + 5 = 10, which works only if the rotation is rebuilt from the untrimmed
// rot_rpy.
TEST(CalibrationReader, SetHeadingTrimReplacesRatherThanAccumulates) {
    CalibText text = valid_calibration();
    text.sections["base_calibration"] =
        "rot_rpy = [1.0, 2.0, 3.0]\npos_xyz = [0.01, 0.02, 0.07]\nheading_trim_deg = 3";
    HandCalibration calib = parse_hand_calibration_toml(text.str());
    const Eigen::Vector3d translation = calib.base.translation;

    struct Case {
        double set;
        double stored;
    };
    // One object goes through all the values in turn, so a remainder of an earlier trim would show
    // in the next pass. The setter applies the same limit and NaN rule as the parser.
    for (const Case& c : {Case{5.0, 5.0}, Case{40.0, 15.0}, Case{-40.0, -15.0}, Case{NAN, 0.0}}) {
        calib.set_heading_trim(c.set);
        EXPECT_DOUBLE_EQ(calib.heading_trim_deg, c.stored);
        expect_matrix_near(calib.base.rotation,
                           se3_from_rpy_deg(Eigen::Vector3d::Zero(), 1.0, 2.0 + c.stored, 3.0).rotation);
        EXPECT_EQ(calib.base.translation, translation);
    }
}

TEST(CalibrationReader, LaterFingerKeyWins) {
    // Keys are visited in byte order: "Pinky" < "little" < "pinky".
    struct Case {
        std::string loser, winner;
    };
    for (const Case& c : {Case{"little", "pinky"}, Case{"Pinky", "little"}}) {
        CalibText text = valid_calibration();
        // Without this, the second case would still hold the default "pinky" section, which is
        // visited last and would win with 40 mm.
        text.sections.erase("bone_lengths.pinky");
        text.sections["bone_lengths." + c.loser] = "mcp_to_pip = 1.0\npip_to_dip = 1\ndip_to_tip = 1";
        text.sections["bone_lengths." + c.winner] = "mcp_to_pip = 2.0\npip_to_dip = 1\ndip_to_tip = 1";
        // The winner's 2.0 mm is 0.002 m; the loser would give 0.001.
        EXPECT_DOUBLE_EQ(parse_hand_calibration_toml(text.str()).bone_lengths.at("little").mcp_to_pip,
                         0.002)
            << c.winner;
    }
}

TEST(CalibrationReader, OptionalSectionsAndLenientArrays) {
    CalibText text = valid_calibration();
    // Elements past the third are ignored, although an array that is too short is an error.
    text.sections["base_calibration"] = "rot_rpy = [1, 2, 3, 99]\npos_xyz = [0.01, 0.02, 0.07, 5]";
    text.sections["bone_lengths.index"] = "mcp_to_pip = 40\npip_to_dip = 30\ndip_to_tip = 20\nextra = 1";
    // An entry in bone_lengths that is not a table is skipped before its name is checked as a
    // finger. The same thing in palm_mcp is an error.
    text.sections["bone_lengths"] = "note = \"ignored\"";
    HandCalibration calib = parse_hand_calibration_toml(text.str());
    EXPECT_EQ(calib.rot_rpy, Eigen::Vector3d(1, 2, 3));
    EXPECT_DOUBLE_EQ(calib.bone_lengths.at("index").mcp_to_pip, 0.04);
    // Without their sections, knuckles stay an empty map, while the biases are a fixed array
    // filled with zeros.
    EXPECT_TRUE(calib.palm_mcp.empty());
    for (const Eigen::Vector3d& bias : calib.coil_tx_bias) EXPECT_EQ(bias, Eigen::Vector3d::Zero());

    // All three heights lie 5 mm from zero. Index and ring are limited to 3 and -3 mm, and the
    // thumb keeps its 5 mm.
    text.sections["palm_mcp.index"] = "xyz_mm = [35.0, 5.0, 77.0]";
    text.sections["palm_mcp.thumb"] = "xyz_mm = [25.0, 5.0, 8.0]";
    text.sections["palm_mcp.ring"] = "xyz_mm = [-12.0, -5, 82.0]";
    text.sections["coil_tx_bias.ring"] = "pos_xyz = [0.001, -0.002, 0.003, 4]";
    calib = parse_hand_calibration_toml(text.str());
    EXPECT_DOUBLE_EQ(calib.palm_mcp.at("index").y(), 0.003);  // held at the band
    EXPECT_DOUBLE_EQ(calib.palm_mcp.at("ring").y(), -0.003);
    EXPECT_DOUBLE_EQ(calib.palm_mcp.at("thumb").y(), 0.005);
    EXPECT_EQ(calib.palm_mcp.size(), 3u);
    // The bias is already in metres and is stored unscaled, unlike keys ending in _mm. Slot 3 is
    // the ring finger, and the fourth number is dropped.
    EXPECT_EQ(calib.coil_tx_bias[3], Eigen::Vector3d(0.001, -0.002, 0.003));
}

// If the trim of 10 leaked into the coil offsets, the pitch here would be 30 instead of 20.
TEST(CalibrationReader, CoilOffsetTakesNoTrim) {
    CalibText text = valid_calibration();
    text.sections["base_calibration"] =
        "rot_rpy = [0, 0, 0]\npos_xyz = [0, 0, 0]\nheading_trim_deg = 10";
    text.sections["coil_offsets.middle"] = "rot_rpy = [10, 20, 30]\npos_xyz = [0.001, 0.002, 0.003]";
    const HandCalibration calib = parse_hand_calibration_toml(text.str());
    const Se3 expected = se3_from_rpy_deg(Eigen::Vector3d(0.001, 0.002, 0.003), 10, 20, 30);
    expect_matrix_near(calib.coil_offsets[2].rotation, expected.rotation);
    EXPECT_EQ(calib.coil_offsets[2].translation, expected.translation);
}

TEST(Rotation, RollPitchYawAboutFixedAxes) {
    struct Case {
        Eigen::Vector3d rpy_deg, from, to;
    };
    // Each quarter turn carries one axis onto the next, which fixes both the sign and the axis
    // that each of the three angles belongs to.
    for (const Case& c : {Case{{0, 0, 90}, Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()},
                          Case{{90, 0, 0}, Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()},
                          Case{{0, 90, 0}, Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()}}) {
        const Se3 t = se3_from_rpy_deg(Eigen::Vector3d(1, 2, 3), c.rpy_deg.x(), c.rpy_deg.y(),
                                       c.rpy_deg.z());
        EXPECT_LT((t.rotation * c.from - c.to).norm(), 1e-12) << c.rpy_deg.transpose();
        // The translation is stored as given and is not rotated.
        EXPECT_EQ(t.translation, Eigen::Vector3d(1, 2, 3));
    }
    // Against an independent composition: yaw after pitch after roll.
    for (const Eigen::Vector3d& rpy : {Eigen::Vector3d(9.583, -7.85, -8.178),
                                       Eigen::Vector3d(-170, 89, 45), Eigen::Vector3d(33, -60, 181)}) {
        const double k = M_PI / 180.0;
        // The rightmost factor acts on a vector first, so roll comes before pitch and yaw. The
        // single-axis cases above cannot detect a wrong order, but these mixed angles can; they
        // include a pitch near 90 and a yaw beyond 180 degrees.
        const Eigen::Matrix3d expected =
            (Eigen::AngleAxisd(rpy.z() * k, Eigen::Vector3d::UnitZ()) *
             Eigen::AngleAxisd(rpy.y() * k, Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(rpy.x() * k, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        expect_matrix_near(se3_from_rpy_deg({0, 0, 0}, rpy.x(), rpy.y(), rpy.z()).rotation, expected);
    }
}

TEST(FingerNames, CanonicalWordsAndIndices) {
    struct Case {
        std::string written, word;
        int index;
    };
    // Blanks and tabs around the name are trimmed, letter case is ignored, and "pinky" turns into
    // "little".
    for (const Case& c : {Case{"thumb", "thumb", 0}, Case{"INDEX", "index", 1},
                          Case{" \tMiddle ", "middle", 2}, Case{"ring", "ring", 3},
                          Case{"Pinky", "little", 4}, Case{"little", "little", 4}}) {
        EXPECT_EQ(canonical_finger_name(c.written), c.word);
        // Takes the canonical word, not the written one, because finger_index does no folding of
        // its own.
        EXPECT_EQ(finger_index(c.word), c.index);
    }
    // A longer word, an empty name, an inner space and bytes outside ASCII are all refused, and
    // the message repeats the name as written.
    for (const std::string bad : {"thumbs", "", "pin ky", "\xc3\x84ring"}) {
        try {
            canonical_finger_name(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown finger name in calibration: " + bad);
        }
    }
    try {
        // The alias is known to canonical_finger_name only, so names must pass through that
        // function before they are turned into an index.
        finger_index("pinky");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown finger pinky");
    }
}

}  // namespace
}  // namespace zq_ik
