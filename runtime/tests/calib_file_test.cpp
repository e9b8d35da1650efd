/*
 * Checks that calibration parameters load correctly from disk, both as plain text and as VXB1
 * containers, and that bad input is refused with a message that identifies it. The tests write
 * bytes into the fixture's scratch folder, read them back through the loading functions, then
 * compare the record, the lines or fragments of the CalibError text. Deciphering takes its key
 * from process-wide state, so tests that need another key clear or replace the one the fixture
 * installed, or set environment variables. Containers face stricter rules than plain files: a
 * singular field model still loads from plain text but is refused in a container.
 */
#include "calib_test_support.h"
#include "calib_text.h"

#include <zelora_magsensor/calib_loading.h>

#include <array>
#include <functional>

namespace {

using namespace zelora_magsensor;
using calibtest::CalibFiles;
using calibtest::expectCalibError;
using namespace std::string_literals;

class CalibFile : public CalibFiles {};

TEST_F(CalibFile, PlainAndContainerLoadIdentically) {
    // Variant 0 leaves the sample values unscaled and variant 3 multiplies most of them by 1.03.
    // The second round reuses both file names, so it overwrites the files of the first.
    for (int variant : {0, 3}) {
        const std::string text = calibtest::sampleText(variant);
        const std::string plain = writeBytes("plain.txt", text);
        const std::string box = writeContainer("box.bin", text);
        EXPECT_FALSE(isCalibContainer(plain));
        EXPECT_TRUE(isCalibContainer(box));
        EXPECT_EQ(readCalibLines(plain), readCalibLines(box));
        EXPECT_EQ(decipherCalibContainer(box), text);
        // The container holds one parameter text, and reading it with channel -1 must give the
        // same record as the plain loader, compared without tolerance.
        calibtest::expectSameRecord(loadCalibParams(plain), loadJointBundleChannel(box, -1));
    }
}

TEST_F(CalibFile, CipherMatchesKnownKeyStream) {
    // djb2("zelora-test-passphrase24") = 0x8b6f600c; one xorshift step gives
    // the first four key bytes, a second step the next four.
    const std::string box = encipherCalibText("M_tx,1", calibtest::testKey());
    // Four header bytes plus six text bytes make 10, so the cipher adds no padding or length
    // field. The last two text bytes already use the second key step, which pins the change from
    // one step to the next.
    EXPECT_EQ(box, std::string("VXB1\x96\xfb\xc0\xf2\x60\x83", 10));
    // Empty text enciphers without an error to the bare header; it is loading such a container
    // that fails, for want of M_tx.
    EXPECT_EQ(encipherCalibText("", calibtest::testKey()), "VXB1");
}

TEST_F(CalibFile, ZeroHashPassphraseNeedsFallbackSeed) {
    // Bytes chosen so that the djb2 hash wraps to exactly 0: digits in base
    // 33 of the value that cancels 5381 * 33^24 modulo 2^32.
    std::uint32_t pow = 1;
    // djb2 multiplies the running hash by 33 per byte, so after 24 bytes the start value 5381 has
    // been scaled by 33^24. Unsigned arithmetic wraps modulo 2^32, just as the hash does.
    for (int i = 0; i < 24; ++i) pow *= 33u;
    std::uint32_t target = 0u - 5381u * pow;
    CalibKey key;
    // The last byte has weight 1 in the hash and the one before it weight 33, so the digits are
    // filled in from the back. A 32-bit value has at most seven digits in base 33, which leaves
    // the first 17 bytes zero.
    for (int i = 23; i >= 0; --i) {
        key.passphrase[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(target % 33u);
        target /= 33u;
    }
    const std::string text = "bias,1,2,3\n";
    // An xorshift generator started at 0 stays at 0 and would leave the text unchanged. Without a
    // fallback seed the call must therefore throw, and the message names the variable that
    // supplies one.
    expectCalibError([&] { encipherCalibText(text, key); }, {"ZELORA_CALIB_SEED"});

    key.fallbackSeed = 0x12345678u;
    const std::string box = writeBytes("seeded.bin", encipherCalibText(text, key));
    // Enciphering takes the key as an argument, but deciphering uses the configured one, so the
    // key has to be installed before the container is read.
    setCalibKey(key);
    EXPECT_EQ(decipherCalibContainer(box), text);
    // The two seeds differ in their lowest bit alone, which is enough to make the container
    // unreadable.
    key.fallbackSeed = 0x12345679u;
    setCalibKey(key);
    expectCalibError([&] { decipherCalibContainer(box); }, {box});
}

TEST_F(CalibFile, KeyComesFromEnvironmentWhenNoneIsSet) {
    const std::string box = writeContainer("box.bin", calibtest::sampleText());
    clearCalibKey();
    // The fixture has cleared both environment variables, so after clearCalibKey there is no
    // source left for a key.
    EXPECT_FALSE(configuredCalibKey().has_value());
    expectCalibError([&] { decipherCalibContainer(box); },
                     {"No calibration container key configured", "ZELORA_CALIB_PASSPHRASE", box});
    // Without a key the content cannot be examined; this query answers false where the decipher
    // call above throws.
    EXPECT_FALSE(isJointBundle(box));

    // The variable is set after the failed read, so the next call succeeds only if the environment
    // is looked up again at that time.
    setenv("ZELORA_CALIB_PASSPHRASE", "zelora-test-passphrase24", 1);
    EXPECT_EQ(decipherCalibContainer(box), calibtest::sampleText());

    // A key set by the caller wins over the environment.
    setCalibKey(makeCalibKey("other-test-passphrase-24", ""));
    // The environment still holds the passphrase that fits this container, so the failure shows
    // that it was not consulted.
    expectCalibError([&] { decipherCalibContainer(box); }, {"does not decipher to text"});
}

TEST(CalibKeyConfig, MalformedValuesAreRefusedWithoutEchoingThem) {
    struct Case {
        const char* passphrase;
        const char* seed;
        const char* fragment;
    };
    const Case cases[] = {
        {"short-secret", "", "exactly 24 bytes, got 12"},
        {"zelora-test-passphrase24-and-more", "", "exactly 24 bytes"},
        {"zelora-test-passphrase24", "0", "non-zero 32-bit"},
        {"zelora-test-passphrase24", "abc", "non-zero 32-bit"},
        {"zelora-test-passphrase24", "0x1G", "non-zero 32-bit"},
        {"zelora-test-passphrase24", "4294967296", "non-zero 32-bit"},
        {"zelora-test-passphrase24", "-5", "non-zero 32-bit"},
    };
    // The message has to say which rule was broken without containing the passphrase, and that
    // holds in the seed rows too, where the passphrase itself is fine. "short-secret" gives "got
    // 12" because it has 12 characters.
    for (const auto& c : cases) {
        try {
            makeCalibKey(c.passphrase, c.seed);
            // Reached when nothing was thrown; without it an accepted bad value would go
            // unnoticed.
            ADD_FAILURE() << c.passphrase << " / " << c.seed;
        } catch (const CalibError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
            EXPECT_EQ(msg.find(c.passphrase), std::string::npos) << msg;
        }
    }
    EXPECT_EQ(makeCalibKey("zelora-test-passphrase24", "0x10").fallbackSeed, 16u);
    // 4294967295 is 2^32 - 1, the largest seed that fits; one more is refused in the table above.
    EXPECT_EQ(makeCalibKey("zelora-test-passphrase24", "4294967295").fallbackSeed, 0xFFFFFFFFu);
}

TEST_F(CalibFile, EnvironmentValueMalformedFailsTheRead) {
    const std::string box = writeContainer("box.bin", "bias,1,2,3\n");
    clearCalibKey();
    setenv("ZELORA_CALIB_PASSPHRASE", "too-short", 1);
    // The nine-byte value is rejected when the container is read, and the message points to the
    // variable it came from.
    expectCalibError([&] { decipherCalibContainer(box); }, {"ZELORA_CALIB_PASSPHRASE"});
    EXPECT_FALSE(isJointBundle(box));
}

// A container read with the wrong key, or whose bytes were damaged, must not
// come back as a quietly "loaded" default record.
TEST_F(CalibFile, GarbledContainersAreRefused) {
    const std::string text = calibtest::sampleText();
    std::string flipped = encipherCalibText(text, calibtest::testKey());
    // Starting at byte 20 leaves the four header bytes intact, so the file is still recognised as
    // a container and fails on its content. Flipping the top bit turns ASCII characters into bytes
    // outside ASCII.
    for (std::size_t i = 20; i < flipped.size(); i += 37) flipped[i] ^= '\x80';
    // Drops the first line, which relies on sampleText writing M_tx first.
    std::string noMtx = text.substr(text.find('\n') + 1);
    struct Case {
        const char* name;
        std::string bytes;
        const char* fragment;
    };
    // The truncated row cuts at the last comma of the first line, leaving M_tx with eight numbers,
    // which the parser turns into a zero matrix. The singular and non-finite rows append a second
    // line for a key already present, and the later line wins; that K_rx has two equal columns, so
    // its determinant is 0.
    const Case cases[] = {
        {"wrong_key", encipherCalibText(text, makeCalibKey("not-the-right-passphrase", "")),
         "does not decipher to text"},
        {"flipped_bits", flipped, "does not decipher to text"},
        {"empty_body", "VXB1", "M_tx is missing or singular"},
        {"no_field_model", encipherCalibText(noMtx, calibtest::testKey()),
         "M_tx is missing or singular"},
        {"truncated_mid_line",
         encipherCalibText(text.substr(0, text.rfind(',', text.find('\n'))), calibtest::testKey()),
         "M_tx is missing or singular"},
        {"singular_gain",
         encipherCalibText(text + "K_rx,1,0,0,1,0,0,0,0,1\n", calibtest::testKey()),
         "K_rx is singular"},
        {"non_finite",
         encipherCalibText(text + "R_ortho,1,0,0,0,nan,0,0,0,1\n", calibtest::testKey()),
         "R_ortho holds a non-finite value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = writeBytes(c.name, c.bytes);
        // Capturing starts before the load because a successful load prints a "Loaded" line; the
        // checks have to run before that line is written.
        testing::internal::CaptureStdout();
        expectCalibError([&] { loadJointBundleChannel(p, -1); }, {c.fragment, p});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing may be logged as loaded";
    }
}

TEST_F(CalibFile, BadPlainInputIsReportedWithThePath) {
    const std::string missing = path("missing.txt");
    // One byte over the limit of 4194304, filled with newlines so that the size is the sole reason
    // to refuse it.
    const std::string big = writeBytes("big.txt", std::string(kMaxCalibFileBytes + 1, '\n'));
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> fragments;
    };
    // In huge_gain the entries are finite, but squaring 1e200 for the derived scale gives 1e400,
    // beyond the range of a double. In inf_translation the thirteenth number is infinite, which
    // column by column is the x translation.
    const Case cases[] = {
        {"missing", missing, {"Cannot open calibration file: " + missing}},
        {"directory", dir_.string(), {"Cannot open calibration file: " + dir_.string()}},
        {"oversized", big, {"larger than 4194304 bytes", big}},
        {"nan",
         writeBytes("nan.txt", "M_tx,1,0,0,0,1,0,0,0,1\nn_exp,3,nan,3\n"),
         {"Calibration key n_exp holds a non-finite value", "nan.txt"}},
        {"inf_translation",
         writeBytes("inf.txt", "T_pos_rigid,1,0,0,0,0,1,0,0,0,0,1,0,inf,0,0,1\n"),
         {"T_pos_rigid holds a non-finite value"}},
        {"huge_gain",
         writeBytes("gain.txt", "K_rx,1e200,0,0,0,1e200,0,0,0,1e200\n"),
         {"K_rx holds a non-finite value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectCalibError([&] { loadCalibParams(c.path); }, c.fragments);
    }
    expectCalibError([&] { readCalibLines(big); }, {"larger than"});
}

TEST_F(CalibFile, MalformedPlainContentStillLoads) {
    // Garbage lines, unknown keys and a singular field model are not refused
    // in plain files: the parser's rules cover them.
    const std::string p = writeBytes(
        "odd.txt", "\xEF\xBB\xBFheader\n#comment,1\nbias,1,abc,2,3\nM_tx,1,2\n\0\x01\n"s);
    testing::internal::CaptureStdout();
    const CalibParams params = loadCalibParams(p);
    // There is no K_rx line, so the gain stays the identity and its scale prints as 1.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[CalibParams] Loaded: " + p + "  K_avg=1\n");
    EXPECT_EQ(params.bias, Eigen::Vector3d(1, 2, 3));
    // "M_tx,1,2" is too short for a matrix and gives zero; in a container the same text would be
    // refused.
    EXPECT_EQ(params.M_tx, Eigen::Matrix3d::Zero());
}

TEST_F(CalibFile, ContainerErrorsNameTheirFailure) {
    const std::string missing = path("none.bin");
    const std::string shortFile = writeBytes("short.bin", "VXB");
    const std::string plain = writeBytes("plain.txt", "VXB2bias,1,2,3");
    expectCalibError([&] { decipherCalibContainer(missing); }, {"Cannot open VXB1 at " + missing});
    expectCalibError([&] { decipherCalibContainer(shortFile); },
                     {"Not a VXB1 container file: " + shortFile});
    expectCalibError([&] { decipherCalibContainer(plain); },
                     {"Not a VXB1 container file: " + plain});
    // The query answers false for a missing file, one shorter than the header, one with another
    // fourth byte and a directory, where deciphering the first three throws.
    for (const auto& p : {missing, shortFile, plain, dir_.string()}) {
        EXPECT_FALSE(isCalibContainer(p)) << p;
    }
    EXPECT_EQ(std::string_view("Cannot open VXB1 at ").size(), 20u);
    EXPECT_EQ(std::string_view("Not a VXB1 container file: ").size(), 27u);
}

TEST_F(CalibFile, ReadLinesNeverReadsContainerAsText) {
    const std::string box = writeContainer("box.bin", "n_exp,1,2,3\r\nbias,4\r\n");
    EXPECT_EQ(readCalibLines(box), (std::vector<std::string>{"n_exp,1,2,3", "bias,4"}));
    const std::string plain = writeBytes("p.txt", "a\r\n\r\nb");
    // The empty line between the two line ends is kept, so line positions survive the split.
    EXPECT_EQ(readCalibLines(plain), (std::vector<std::string>{"a", "", "b"}));
    expectCalibError([&] { readCalibLines(path("gone")); }, {"Cannot open calibration file: "});
}

TEST_F(CalibFile, LoadLogLineFormatsFieldScale) {
    const std::string p = writeBytes("k.txt", "K_rx,1.5,0,0,0,1.5,0,0,0,1.5\n");
    testing::internal::CaptureStdout();
    loadCalibParams(p);
    // The scale is the gain's norm over the root of 3: sqrt(3 * 2.25 / 3) = 1.5.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[CalibParams] Loaded: " + p + "  K_avg=1.5\n");
}

}  // namespace
