/*
 * Checks how calibration records are picked out of a text that holds one section per channel. The
 * tests build such texts, write them either enciphered in a container or as plain bytes, load one
 * channel and compare the record, the log line or the error. Sections count only inside a
 * container that deciphers and has a channel header; other readable files are parsed whole,
 * whichever channel is asked for.
 */
#include "joint_bundle.h"
#include "calib_test_support.h"
#include "calib_text.h"

#include <functional>
#include <sstream>

namespace joint_bundle_test {
namespace {

using namespace zelora_magsensor;
using calibtest::CalibFiles;
using calibtest::expectCalibError;

// The body must end with a newline, because the end marker is appended directly and counts only on
// a line of its own.
std::string section(int channel, const std::string& body) {
    return "CHANNEL " + std::to_string(channel) + "\n" + body + "END_CHANNEL\n";
}

// The leading line and the shuffled order make sure that a section is found by the number in its
// header and not by its position.
std::string sixSections() {
    std::string text = "header line before any section\n";
    for (int ch : {3, 0, 5, 1, 4, 2}) text += section(ch, calibtest::sampleText(ch));
    return text;
}

// A stream prints up to six significant digits and drops trailing zeros, so 1 stays "1" as in the
// log line; std::to_string would give "1.000000".
std::string sixDigits(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

class JointBundle : public CalibFiles {};

TEST_F(JointBundle, SixSectionsGiveSixDistinctRecords) {
    const std::string bundle = writeContainer("bundle.vxb", sixSections());
    ASSERT_TRUE(isJointBundle(bundle));
    std::vector<CalibParams> records;
    for (int ch = 0; ch < 6; ++ch) {
        ::testing::internal::CaptureStdout();
        records.push_back(loadJointBundleChannel(bundle, ch));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[CalibParams] Loaded joint bundle: " + bundle + "  channel=" +
                      std::to_string(ch) + "  K_avg=" + sixDigits(records.back().K_avg) + "\n");
        // The reference is the same channel's text parsed on its own, so anything leaking in from
        // a neighbouring section would show up as a difference.
        calibtest::expectSameRecord(records.back(),
                                    parseCalibLines(splitCalibText(calibtest::sampleText(ch))));
    }
    // Compares each pair once. A loader that returned the same section for each channel would fail
    // here.
    for (int a = 0; a < 6; ++a) {
        for (int b = a + 1; b < 6; ++b) EXPECT_NE(records[a].M_tx, records[b].M_tx) << a << b;
    }
    const std::string tail = " section missing or unterminated.";
    EXPECT_EQ(tail.size(), 33u);
    expectCalibError([&] { loadJointBundleChannel(bundle, 6); }, {"Channel 6" + tail});
}

struct SectionCase {
    const char* name;
    std::string text;
    int channel;
    std::function<void(const CalibParams&)> check;  // empty: the load must fail
};

class BundleSections : public CalibFiles, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(BundleSections, Load) {
    const auto& c = GetParam();
    const std::string bundle = writeContainer("b.vxb", c.text);
    // An empty std::function tests as false, and calling it would throw, so the failing cases have
    // to return before the check below.
    if (!c.check) {
        expectCalibError(
            [&] { loadJointBundleChannel(bundle, c.channel); },
            {"Channel " + std::to_string(c.channel) + " section missing or unterminated."});
        return;
    }
    c.check(loadJointBundleChannel(bundle, c.channel));
}

// Has to stand above the case table: both are initialised at run time, in the order they appear in
// this file, and the table copies this text.
const std::string kField = "M_tx,1,0,0,0,1,0,0,0,1\n";

// A header must match exactly, apart from a carriage return at the line end. The first matching
// header opens the section and the first exact end marker closes it; headers in between, even for
// another channel, do not. Channel -1 skips the search and parses everything: bias 1,2,3 followed
// by "bias,4" replaces the first value only and gives 4,2,3.
const SectionCase kSectionCases[] = {
    {"TrailingSpaceIsNoHeader", "CHANNEL 3 \n" + kField + "END_CHANNEL\n", 3, {}},
    {"LeadingZeroIsNoHeader", "CHANNEL 03\n" + kField + "END_CHANNEL\n", 3, {}},
    {"SignedNumberIsNoHeader", "CHANNEL +3\n" + kField + "END_CHANNEL\n", 3, {}},
    {"UnterminatedSectionFailsEvenWhenComplete",
     section(0, kField) + "CHANNEL 2\n" + kField,
     2,
     {}},
    {"EndMarkerWithTrailingTextDoesNotEnd", "CHANNEL 1\n" + kField + "END_CHANNEL \n", 1, {}},
    {"CrLfMarkersStillMatch", "CHANNEL 1\r\nn_exp,2,2,2\r\n" + kField + "END_CHANNEL\r\n", 1,
     [](const CalibParams& p) { EXPECT_EQ(p.n_exp, Eigen::Vector3d(2, 2, 2)); }},
    {"FirstOfTwoSectionsCounts",
     section(2, kField + "bias,1,1,1\n") + section(2, kField + "bias,2,2,2\n"), 2,
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d(1, 1, 1)); }},
    {"OwnHeaderRepeatedInsideIsSkipped",
     "CHANNEL 3\n" + kField + "CHANNEL 3\nbias,3,3,3\nCHANNEL 4\nEND_CHANNEL\n", 3,
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d(3, 3, 3)); }},
    {"OtherSectionsPlayNoPart",
     "bias,9,9,9\n" + section(0, kField + "bias,1,2,3\n") + section(1, kField + "n_exp,1,1,1\n"), 1,
     [](const CalibParams& p) {
         // Neither the 9,9,9 ahead of the sections nor channel 0's 1,2,3 may reach channel 1, so
         // its bias keeps the default zero.
         EXPECT_EQ(p.bias, Eigen::Vector3d::Zero());
         EXPECT_EQ(p.n_exp, Eigen::Vector3d(1, 1, 1));
     }},
    {"NegativeChannelParsesWhole", section(0, kField + "bias,1,2,3\n") + section(1, "bias,4\n"), -1,
     [](const CalibParams& p) { EXPECT_EQ(p.bias, Eigen::Vector3d(4, 2, 3)); }},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which is why the case names have no spaces.
INSTANTIATE_TEST_SUITE_P(Calib, BundleSections, ::testing::ValuesIn(kSectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JointBundle, PlainFileIsNeverABundleAndParsesWhole) {
    // Read whole, the later bias line wins, so asking for channel 0 still yields 7,8,9 from the
    // section of channel 1.
    const std::string text = section(0, kField + "bias,1,2,3\n") + section(1, "bias,7,8,9\n");
    const std::string plain = writeBytes("plain.txt", text);
    EXPECT_FALSE(isJointBundle(plain));
    ::testing::internal::CaptureStdout();
    const CalibParams p = loadJointBundleChannel(plain, 0);
    // The wording of the log differs between a plain file, a single container and a bundle, so it
    // also shows which path the load took.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[CalibParams] Loaded: " + plain + "  K_avg=1\n");
    EXPECT_EQ(p.bias, Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(p.M_tx, Eigen::Matrix3d::Identity());
}

TEST_F(JointBundle, ContainerWithoutSectionsIsParsedWhole) {
    // "CHANNELS,1" begins like a header but lacks the space after CHANNEL, so it must not turn the
    // container into a bundle.
    const std::string box = writeContainer("box.vxb", kField + "CHANNELS,1\nbias,1,2,3\n");
    EXPECT_FALSE(isJointBundle(box));
    ::testing::internal::CaptureStdout();
    const CalibParams p = loadJointBundleChannel(box, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[CalibParams] Loaded param: " + box + "  K_avg=1\n");
    EXPECT_EQ(p.bias, Eigen::Vector3d(1, 2, 3));
}

TEST_F(JointBundle, UndecipherableFilesAreNotBundles) {
    const std::string bundleText = sixSections();
    // A missing file, one too short for a container, one enciphered with a different key, and a
    // directory.
    const std::string cases[] = {
        path("missing.vxb"),
        writeBytes("short.vxb", "VXB"),
        writeBytes("wrongkey.vxb",
                   encipherCalibText(bundleText, makeCalibKey("not-the-right-passphrase", ""))),
        dir_.string(),
    };
    // The query answers false for all four instead of raising an error; the reason comes out only
    // when the file is loaded, as the next two checks show.
    for (const auto& p : cases) EXPECT_FALSE(isJointBundle(p)) << p;
    expectCalibError([&] { loadJointBundleChannel(cases[2], 0); }, {"does not decipher", cases[2]});
    expectCalibError([&] { loadJointBundleChannel(cases[0], 0); },
                     {"Cannot open calibration file: " + cases[0]});
}

TEST(JointBundleText, ChannelSectionTest) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The quick test wants "CHANNEL" and a space at the start of some line, in capitals. It does
    // not look at what follows, so "CHANNEL x" passes here although no channel number would match
    // it on loading.
    const Case cases[] = {
        {"", false},          {"CHANNEL", false},         {"CHANNEL\n", false},
        {"CHANNEL x", true},  {"a\nCHANNEL 1\r\n", true}, {" CHANNEL 1", false},
        {"channel 1", false}, {"CHANNELS 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasChannelSection(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace joint_bundle_test
