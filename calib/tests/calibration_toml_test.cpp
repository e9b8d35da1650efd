// The calibration record's TOML text: formatting rules, the seed reader's
// defaults and refusals, round trips of the built-in seeds, and the atomic
// file writer.

#include <zq_calib/hand_calibration.h>

#include <zq_ik/hand_calibration.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using zq_calib::HandCalibration;

// A formatter failure is recorded without ending the test, and whatever text was produced still
// comes back, so the caller's own comparisons run on it.
std::string formatted(const HandCalibration& k) {
    std::string text, error;
    EXPECT_TRUE(zq_calib::format_calibration_toml(k, &text, &error));
    return text;
}

// An empty part is found in any text, so a check made with one would prove nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Starts from a default record and sets only a few values, so the zeros and the hand "right" in
// the expected text also pin the defaults of HandCalibration.
TEST(FormatCalibrationToml, BaseRotationAndNumbers) {
    HandCalibration k;
    zq_calib::rotation_from_rpy_deg(9.583, -7.850, -8.178, k.base_rotation);
    // Base positions are written with five decimals: 0.0123456 m must be rounded to 0.01235, not
    // cut to 0.01234.
    k.base_position[0] = 0.0123456;
    // Offset positions are written with only three decimals, so -0.0004 m rounds to zero. The
    // expected text keeps the minus sign, as -0.000, so a formatter that normalised negative zero
    // would fail here.
    k.coil_offset_pos[1][0] = -0.0004;
    const std::string text = formatted(k);
    // rfind with position 0 can match only at the very start, so this is a prefix test: it pins
    // the order of the header lines and the base section without fixing the rest of the text.
    EXPECT_EQ(text.rfind("schema_version = 1\nhand = \"right\"\n\n[base_calibration]\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "rot_rpy = [9.583, -7.850, -8.178]  # roll, pitch, yaw (degree)\n"));
    EXPECT_TRUE(contains(text, "pos_xyz = [0.01235, 0.00000, 0.00000]  # x, y, z (meters)\n\n"));
    EXPECT_TRUE(contains(text, "[coil_offsets.index]\nrot_rpy = [0.000, 0.000, 0.000]\npos_xyz = [-0.000, 0.000, 0.000]\n"));
    EXPECT_TRUE(contains(text, "[coil_tx_bias.pinky]\npos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)\n"));
    // Taking everything from the last section header to the end proves that the little finger's
    // bone lengths close the text and that one blank line follows them.
    EXPECT_EQ(text.substr(text.rfind("[bone_lengths.pinky]")), "[bone_lengths.pinky]\nmcp_to_pip = 0.000\npip_to_dip = 0.000\ndip_to_tip = 0.000\n\n");

    // At a pitch of 90 degrees, roll and yaw turn about the same axis and only their difference
    // can be recovered from the matrix. The formatter must then put roll at zero and give the rest
    // to yaw: 30 - 10 = 20.
    zq_calib::rotation_from_rpy_deg(10, 90, 30, k.base_rotation);
    EXPECT_TRUE(contains(formatted(k), "rot_rpy = [0.000, 90.000, 20.000]  #"));

    std::string error;
    // The record is still valid here, so the null output pointer alone must cause the refusal, and
    // the message has to name it.
    EXPECT_FALSE(zq_calib::format_calibration_toml(k, nullptr, &error));
    EXPECT_EQ(error, "out_text is null");
}

TEST(FormatCalibrationToml, SectionsKnucklesAndHandText) {
    HandCalibration k;
    // Coil lengths are written with one decimal and the pad's along-bone length with two: 12.34
    // becomes 12.3, but 12.345 becomes 12.35. The tolerances in expectSameRecord depend on this
    // difference.
    k.coil_along_bone_mm[0] = 12.34;
    k.pad_along_bone_mm[0] = 12.345;
    k.pad_palm_offset_mm[0] = 7.0;
    k.has_palm_mcp = true;
    // Knuckles are held in metres and written in millimetres with three decimals, so -0.004
    // becomes -4.000. The limit of 3 mm either way applies to the y value, and the thumb is exempt
    // from it.
    k.palm_mcp[0][1] = -0.004;   // thumb: written as it is
    k.palm_mcp[1][1] = 0.0075;   // index: clamped to 3 mm
    k.palm_mcp[4][1] = -0.0042;  // little: clamped to -3 mm
    k.palm_mcp[2][0] = 0.0211;
    k.hand = "le\"ft\\\n";
    const std::string text = formatted(k);
    EXPECT_TRUE(contains(text, "hand = \"le\\\"ft\\\\\\u000A\"\n")) << text;
    EXPECT_TRUE(contains(text, "[coil_geometry.thumb]\nalong_bone_mm = 12.3\ndorsal_offset_mm = 0.0\n\n"));
    EXPECT_TRUE(contains(text, "[pad_geometry.thumb]\nalong_bone_mm = 12.35\npalm_offset_mm = 7.0\n\n"));
    EXPECT_TRUE(contains(text, "[palm_mcp.thumb]\nxyz_mm = [0.000, -4.000, 0.000]\n\n"));
    EXPECT_TRUE(contains(text, "[palm_mcp.index]\nxyz_mm = [0.000, 3.000, 0.000]\n\n"));
    EXPECT_TRUE(contains(text, "[palm_mcp.middle]\nxyz_mm = [21.100, 0.000, 0.000]\n\n"));
    EXPECT_TRUE(contains(text, "[palm_mcp.pinky]\nxyz_mm = [0.000, -3.000, 0.000]\n\n"));
    // Finger 4 must appear under the name pinky in every section written, even though the reader
    // also takes little and uses that name in its messages.
    EXPECT_FALSE(contains(text, "little"));
    // The escaped hand reads back as it was; plain hands come out unchanged.
    HandCalibration back;
    std::string error;
    // Loading has to succeed before the field is compared. The trailing newline must survive too,
    // although the reader strips blanks and tabs around a plain hand name, as the accepted forms
    // below show.
    ASSERT_TRUE(zq_calib::load_seed_from_text(text, &back, &error)) << error;
    EXPECT_EQ(back.hand, "le\"ft\\\n");
    k.hand = "left";
    EXPECT_TRUE(contains(formatted(k), "hand = \"left\"\n"));
}

// Compares two records field by field, with tolerances set by the decimals the formatter writes. A
// length with one decimal can move by 0.05 and one with two decimals by 0.005. If the formatter
// writes fewer digits, the matching bound here must grow.
void expectSameRecord(const HandCalibration& a, const HandCalibration& b, const std::string& what) {
    constexpr double kMm = 1e-3, kM = 1e-5, kDeg = 1e-3;
    EXPECT_EQ(a.hand, b.hand) << what;
    for (int i = 0; i < 3; ++i) {
        // Angles are written to 0.001 degree, so rounding moves one by at most 0.0005 degree,
        // about 9e-6 radian. That leaves the matrix elements well inside 1e-4.
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.base_rotation[i][j], b.base_rotation[i][j], 1e-4) << what;
        EXPECT_NEAR(a.base_position[i], b.base_position[i], kM) << what;
    }
    for (int f = 0; f < zq_calib::kFingerCount; ++f) {
        EXPECT_NEAR(a.coil_along_bone_mm[f], b.coil_along_bone_mm[f], 0.05) << what;
        EXPECT_NEAR(a.coil_dorsal_offset_mm[f], b.coil_dorsal_offset_mm[f], 0.05) << what;
        EXPECT_NEAR(a.pad_along_bone_mm[f], b.pad_along_bone_mm[f], 0.005) << what;
        EXPECT_NEAR(a.pad_palm_offset_mm[f], b.pad_palm_offset_mm[f], 0.05) << what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(a.bone_lengths[f][i], b.bone_lengths[f][i], kMm) << what;
            EXPECT_NEAR(a.coil_offset_rpy[f][i], b.coil_offset_rpy[f][i], kDeg) << what;
            EXPECT_NEAR(a.coil_offset_pos[f][i], b.coil_offset_pos[f][i], kMm) << what;
            EXPECT_NEAR(a.coil_tx_bias[f][i], b.coil_tx_bias[f][i], kM) << what;
            // Knuckles are in metres here but are written in millimetres with three decimals, so
            // rounding costs at most 0.5e-6 m.
            EXPECT_NEAR(a.palm_mcp[f][i], b.palm_mcp[f][i], 1e-6) << what;
        }
    }
    EXPECT_EQ(a.has_palm_mcp, b.has_palm_mcp) << what;
}

// Reads each built-in seed, formats it and reads the result again. The first and second records
// are compared rather than the texts, because the seed's own layout and comments need not match
// the formatter's.
TEST(SeedCalibration, BuiltInSeedsRoundTrip) {
    for (const char* seed : {zq_ik::kSeedCalibrationLeftToml, zq_ik::kSeedCalibrationRightToml}) {
        HandCalibration first, second;
        // The old text in error shows that a successful load clears the message instead of leaving
        // the caller with one from an earlier call.
        std::string error = "stale";
        ASSERT_TRUE(zq_calib::load_seed_from_text(seed, &first, &error)) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_TRUE(first.has_palm_mcp);
        const std::string text = formatted(first);
        ASSERT_TRUE(zq_calib::load_seed_from_text(text, &second, &error)) << error;
        expectSameRecord(first, second, first.hand);
    }
}

// Holds just the required sections; hand, pads, offsets, bias and knuckles are left out so that
// their defaults show. The fifth finger is pinky among the bones and little among the coils, so
// both names are exercised. The text ends with a newline, so tests can append a section directly,
// while a top-level key such as hand must go in front, before the first table header.
const char kMinimal[] = R"(
[base_calibration]
rot_rpy = [0, 0, 0]
pos_xyz = [0.1, 0.2, 0.3]
[bone_lengths.thumb]
mcp_to_pip = 1
pip_to_dip = 2
dip_to_tip = 3
[bone_lengths.index]
mcp_to_pip = 1
pip_to_dip = 2
dip_to_tip = 3
[bone_lengths.middle]
mcp_to_pip = 1
pip_to_dip = 2
dip_to_tip = 3
[bone_lengths.ring]
mcp_to_pip = 1
pip_to_dip = 2
dip_to_tip = 3
[bone_lengths.pinky]
mcp_to_pip = 1
pip_to_dip = 2
dip_to_tip = 3.5
[coil_geometry.thumb]
along_bone_mm = 11
dorsal_offset_mm = 4
[coil_geometry.index]
along_bone_mm = 12
dorsal_offset_mm = 4
[coil_geometry.middle]
along_bone_mm = 13
dorsal_offset_mm = 4
[coil_geometry.ring]
along_bone_mm = 14
dorsal_offset_mm = 4
[coil_geometry.little]
along_bone_mm = 15.5
dorsal_offset_mm = 4
)";

// Replaces only the first match: "dorsal_offset_mm = 4" occurs five times in kMinimal, and only
// the thumb's changes. A missing pattern is recorded as a failure and the text comes back
// unchanged, so a case cannot quietly test the unmodified seed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(SeedCalibration, DefaultsAndAcceptedForms) {
    HandCalibration k;
    std::string error;
    ASSERT_TRUE(zq_calib::load_seed_from_text(kMinimal, &k, &error)) << error;
    EXPECT_EQ(k.hand, "right");
    // Without a pad section the pad takes over the coil's along-bone length, here the fifth
    // finger's 15.5, while its palm offset falls back to 7 mm. The odd values 15.5 and 3.5 occur
    // only for that finger, so a mix-up of fingers would show.
    EXPECT_EQ(k.pad_along_bone_mm[4], 15.5);
    EXPECT_EQ(k.pad_palm_offset_mm[2], 7.0);
    EXPECT_EQ(k.bone_lengths[4][2], 3.5);
    EXPECT_EQ(k.base_position[2], 0.3);
    EXPECT_FALSE(k.has_palm_mcp);

    // Each row is a seed the reader must accept, with a check of the one value that the variation
    // could have changed.
    const struct {
        const char* what;
        std::string text;
        std::function<void(const HandCalibration&)> check;
    } cases[] = {
        {"little and pinky: pinky wins",
         std::string(kMinimal) + "[bone_lengths.little]\nmcp_to_pip = 9\npip_to_dip = 9\ndip_to_tip = 9\n",
         [](const HandCalibration& c) { EXPECT_EQ(c.bone_lengths[4][0], 1.0); }},
        {"capital key with a trailing space",
         replaced(kMinimal, "[coil_geometry.index]", "[coil_geometry.\"Index \"]"),
         [](const HandCalibration& c) { EXPECT_EQ(c.coil_along_bone_mm[1], 12.0); }},
        {"four numbers", replaced(kMinimal, "rot_rpy = [0, 0, 0]", "rot_rpy = [1, 2, 3, 4]"),
         [](const HandCalibration& c) {
             // The fourth number must be ignored. Element [2][1] is cos(pitch) * sin(roll), so it
             // differs from zero only if the first two angles were really read.
             double r[3][3];
             zq_calib::rotation_from_rpy_deg(1, 2, 3, r);
             EXPECT_NEAR(c.base_rotation[2][1], r[2][1], 1e-15);
         }},
        {"hand an integer", "hand = 5\n" + std::string(kMinimal),
         [](const HandCalibration& c) { EXPECT_EQ(c.hand, "right"); }},
        {"hand with blanks and capitals", "hand = \" LEFT\t\"\n" + std::string(kMinimal),
         [](const HandCalibration& c) { EXPECT_EQ(c.hand, "left"); }},
        {"index knuckle only", std::string(kMinimal) + "[palm_mcp.index]\nxyz_mm = [20, 7.5, -1]\nr_mm = 3\n",
         [](const HandCalibration& c) {
             // One knuckle is enough to set the flag, and the thumb then stays at zero.
             // Millimetres become metres, 20 giving 0.020, and the index finger's y of 7.5 mm is
             // clamped to 3 mm on reading as well as on writing.
             EXPECT_TRUE(c.has_palm_mcp);
             EXPECT_DOUBLE_EQ(c.palm_mcp[1][0], 0.020);
             EXPECT_DOUBLE_EQ(c.palm_mcp[1][1], 0.003);
             EXPECT_EQ(c.palm_mcp[0][0], 0.0);
         }},
        {"empty palm_mcp", std::string(kMinimal) + "[palm_mcp]\n",
         [](const HandCalibration& c) { EXPECT_FALSE(c.has_palm_mcp); }},
        {"non-table entry skipped", replaced(kMinimal, "[bone_lengths.thumb]", "[bone_lengths]\nnote = 1\n[bone_lengths.thumb]"),
         [](const HandCalibration& c) { EXPECT_EQ(c.bone_lengths[0][0], 1.0); }},
        {"offsets and bias",
         std::string(kMinimal) + "[coil_offsets.ring]\nrot_rpy = [1, 2, 3]\npos_xyz = [0.001, 0, 0]\n"
                                 "[coil_tx_bias.thumb]\npos_xyz = [0.5, 0, 0]\n[pad_geometry.thumb]\n"
                                 "along_bone_mm = 3\npalm_offset_mm = 2\n",
         [](const HandCalibration& c) {
             // The values sit at different fingers and axes, ring at index 3 and thumb at index 0,
             // so a swapped index would read a zero or another number.
             EXPECT_EQ(c.coil_offset_rpy[3][2], 3.0);
             EXPECT_EQ(c.coil_tx_bias[0][0], 0.5);
             EXPECT_EQ(c.pad_palm_offset_mm[0], 2.0);
         }},
    };
    // A refused row ends the whole test, because checking a record that was never filled would
    // only add misleading failures.
    for (const auto& c : cases) {
        HandCalibration got;
        ASSERT_TRUE(zq_calib::load_seed_from_text(c.text, &got, &error)) << c.what << ": " << error;
        c.check(got);
    }
}

// Each row spoils the minimal seed and pins the exact message. Rows with two faults also fix the
// order of the checks: with the thumb's and the index finger's coils both gone, the thumb is
// reported. Known fingers appear under the reader's own name, so a fault in coil_offsets.pinky is
// reported as coil_offsets.little, but an unknown name is quoted as written, such as Toe.
TEST(SeedCalibration, Refusals) {
    const std::string m = kMinimal;
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"no base", replaced(m, "[base_calibration]", "[base]"), "missing [base_calibration]"},
        {"base not arrays", replaced(m, "pos_xyz = [0.1, 0.2, 0.3]", "pos_xyz = 1"),
         "base_calibration needs rot_rpy and pos_xyz arrays"},
        {"two numbers", replaced(m, "rot_rpy = [0, 0, 0]", "rot_rpy = [0, 0]"), "base_calibration.rot_rpy: need 3 numbers"},
        {"text element", replaced(m, "rot_rpy = [0, 0, 0]", "rot_rpy = [0, \"a\", 0]"),
         "expected number in base_calibration.rot_rpy"},
        {"no bones", "[base_calibration]\nrot_rpy = [0, 0, 0]\npos_xyz = [0, 0, 0]\n", "missing [bone_lengths]"},
        {"ring without dip_to_tip", replaced(m, "[bone_lengths.ring]\nmcp_to_pip = 1\npip_to_dip = 2\ndip_to_tip = 3",
                                             "[bone_lengths.ring]\nmcp_to_pip = 1\npip_to_dip = 2"),
         "missing bone_lengths.ring.dip_to_tip"},
        {"text number", replaced(m, "dorsal_offset_mm = 4", "dorsal_offset_mm = \"4\""),
         "expected number in coil_geometry.thumb.dorsal_offset_mm"},
        {"unknown finger", replaced(m, "[bone_lengths.thumb]", "[bone_lengths.toe]"), "unknown finger toe"},
        {"no coil geometry", replaced(replaced(m, "[coil_geometry.thumb]", "[other.thumb]"), "[coil_geometry.index]",
                                      "[other.index]"),
         "seed toml missing finger thumb"},
        {"ring coil missing", replaced(m, "[coil_geometry.ring]", "[other.ring]"), "seed toml missing finger ring"},
        {"fifth coil missing", replaced(m, "[coil_geometry.little]", "[other.little]"),
         "seed toml missing finger little"},
        {"pad half", m + "[pad_geometry.thumb]\nalong_bone_mm = 3\n", "missing pad_geometry.thumb.palm_offset_mm"},
        {"offsets half", m + "[coil_offsets.pinky]\nrot_rpy = [1, 2, 3]\n", "coil_offsets.little needs rot_rpy and pos_xyz"},
        {"bias missing", m + "[coil_tx_bias.index]\nx = 1\n", "coil_tx_bias.index needs pos_xyz"},
        {"palm entry not a table", m + "[palm_mcp]\nindex = 3\n", "palm_mcp.index must be a table"},
        {"palm unknown", m + "[palm_mcp.Toe]\nxyz_mm = [1, 2, 3]\n", "unknown finger Toe"},
        {"palm polar only", m + "[palm_mcp.ring]\nr_mm = 3\ntheta_deg = 4\n",
         "palm_mcp.ring needs xyz_mm (polar is display-only)"},
        {"palm not finite", m + "[palm_mcp.ring]\nxyz_mm = [nan, 0, 0]\n", "palm_mcp.ring: non-finite xyz"},
    };
    for (const auto& c : cases) {
        HandCalibration k;
        // A marker value shows that a refused seed leaves the caller's hand as it was, even when
        // the fault comes in a late section.
        k.hand = "kept";
        std::string error;
        EXPECT_FALSE(zq_calib::load_seed_from_text(c.text, &k, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_EQ(k.hand, "kept") << c.what;
    }
    HandCalibration k;
    std::string error;
    // Only the prefix is compared, since the rest of the message is the parser's own wording.
    EXPECT_FALSE(zq_calib::load_seed_from_text("a = [", &k, &error));
    EXPECT_EQ(error.rfind("TOML parse error: ", 0), 0u) << error;
    EXPECT_FALSE(zq_calib::load_seed_from_text(kMinimal, nullptr, &error));
    EXPECT_EQ(error, "out is null");
    // A file that cannot be opened is reported with the same prefix as bad syntax, so callers
    // cannot tell the two apart by it.
    EXPECT_FALSE(zq_calib::load_seed_from_file("/nonexistent/seed.toml", &k, &error));
    EXPECT_EQ(error.rfind("TOML parse error: ", 0), 0u) << error;
}

// Runs each test inside its own new directory, which is also the working directory, so relative
// output paths land there and the absolute paths in messages can be built from dir_.
class CalibrationFileWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/calib_writer_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // The old directory must be saved before the change below, because TearDown needs it to
        // get back.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_ik::kSeedCalibrationLeftToml, &calib_, nullptr));
    }
    void TearDown() override {
        // Leaves the directory before deleting it; otherwise the process would keep a working
        // directory that no longer exists, and relative paths in later tests would fail.
        ASSERT_EQ(chdir(cwd_), 0);
        std::filesystem::remove_all(dir_);
    }
    // Lists a folder in the order readdir gives, which is not sorted, so compare the result only
    // when at most one name is expected. A folder that cannot be opened gives an empty list, just
    // like an empty one.
    std::vector<std::string> entries(const std::string& folder) const {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }
    std::string dir_;
    char cwd_[4096] = {};
    HandCalibration calib_;
};

TEST_F(CalibrationFileWriter, WritesAtomicallyWithOwnerOnlyRights) {
    ASSERT_EQ(mkdir("out", 0755), 0);
    std::string error;
    // The path has no suffix and is relative: the writer must add .toml and resolve it against the
    // working directory.
    ASSERT_TRUE(zq_calib::write_calibration_toml_file("out/left", calib_, &error)) << error;
    const std::string target = dir_ + "/out/left.toml";
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected;
    // The file must hold exactly what the formatter returns for the same record. Passing null for
    // the error text is allowed here.
    zq_calib::format_calibration_toml(calib_, &expected, nullptr);
    EXPECT_EQ(text.str(), expected);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others, although the folder itself is 0755.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The finished file must be alone in the folder, so the temporary file has been renamed or
    // removed by the time the call returns.
    EXPECT_EQ(entries(dir_ + "/out"), std::vector<std::string>{"left.toml"});

    // The suffix test is case-sensitive: .TOML does not count, so the file becomes x.TOML.toml.
    // This call also covers an absolute path.
    ASSERT_TRUE(zq_calib::write_calibration_toml_file(dir_ + "/out/x.TOML", calib_, &error)) << error;
    EXPECT_EQ(access((dir_ + "/out/x.TOML.toml").c_str(), F_OK), 0);
    ASSERT_TRUE(zq_calib::write_calibration_toml_file("out/left_staged.toml", calib_, &error)) << error;
}

// A file name or folder name starting with hand_seed_ marks a frozen seed. The out folder does not
// exist here, yet the first row gets the seed message and not a mkstemp one, so the name is
// checked before any file is created. In the third row the backslashes are ordinary characters on
// POSIX, which is why the whole string follows dir_ in the message.
TEST_F(CalibrationFileWriter, Refusals) {
    std::string error;
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"out/hand_seed_left", "refusing to overwrite frozen seed " + dir_ +
                                   "/out/hand_seed_left.toml; write out/*_staged.toml instead"},
        {"/x/hand_seed_dir/left.toml",
         "refusing to overwrite frozen seed /x/hand_seed_dir/left.toml; write out/*_staged.toml instead"},
        {"C:\\data\\hand_seed_r.toml",
         "refusing to overwrite frozen seed " + dir_ + "/C:\\data\\hand_seed_r.toml; write out/*_staged.toml instead"},
        {"missing/left", "mkstemp failed for " + dir_ + "/missing/left.toml"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(zq_calib::write_calibration_toml_file(c.path, calib_, &error)) << c.path;
        EXPECT_EQ(error, c.message) << c.path;
    }
    EXPECT_TRUE(entries(dir_).empty()) << "no temporary file left";
}

}  // namespace
