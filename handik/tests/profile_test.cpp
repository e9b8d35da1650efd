/*
 * Checks the signed profile file from both sides: what the writer puts on disk is compared with an
 * image built here by hand, and hand-built or damaged images are given to the reader. The file
 * functions are tested first with an explicit key, then the C interface, which takes its key from
 * the environment and reports status codes. Each test works in a temporary folder of its own, and
 * the interface tests also clear the key variable before and after, so no state passes from one to
 * the next.
 */
#include <zq_ik/hand_calibration.h>
#include <zq_ik/hand_profile.h>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <semaphore>
#include <string>
#include <thread>

namespace zq_ik {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "unit-test profile key";

// A file that cannot be opened yields an empty string, which can't equal an expected image, since
// even the image of an empty text has 40 bytes.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are there for the next read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file a profile of `text` must be, computed independently of the writer.
std::string expected_image(const std::string& text, const std::string& key) {
    std::string image = "ZQP1";
    const auto n = static_cast<std::uint32_t>(text.size());
    // The length is stored lowest byte first whatever the host's byte order: a text of 300 bytes,
    // 0x12c, gives 2c 01 00 00.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    image += text;
    unsigned char tag[32];
    unsigned int tag_len = 0;
    // The tag is computed over the magic and the length as well as the text, so it has to be taken
    // after all three are in the image and before the tag itself is appended.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(image.data()), image.size(), tag, &tag_len);
    // SHA-256 gives 32 tag bytes, so an image is 4 + 4 + text + 32 bytes, 40 more than its text.
    image.append(reinterpret_cast<const char*>(tag), tag_len);
    return image;
}

class ProfileFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zq_ik_profile_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and dir_
        // may only be taken from the pattern afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Expects the read to fail and returns its message. The text is filled beforehand to prove
    // that a refused profile leaves the caller's string as it was.
    std::string read_error(const std::string& file, const std::string& key = kKey) const {
        std::string text = "untouched";
        std::string error;
        EXPECT_FALSE(read_hand_profile(file, key, &text, &error));
        EXPECT_EQ(text, "untouched");
        return error;
    }

    fs::path dir_;
};

TEST_F(ProfileFile, SeedRoundTripReproducesTheCalibration) {
    const std::string seed = kSeedCalibrationLeftToml;
    const std::string file = path("hand_profile_left.bin");
    std::string error;
    ASSERT_TRUE(write_hand_profile(file, seed, kKey, &error)) << error;

    const std::string bytes = read_bytes(file);
    EXPECT_EQ(bytes.size(), seed.size() + 40);
    EXPECT_EQ(bytes, expected_image(seed, kKey));

    std::string text;
    ASSERT_TRUE(read_hand_profile(file, kKey, &text, &error)) << error;
    EXPECT_EQ(text, seed);
    // Parsing both texts shows that the round trip keeps the calibration values and not merely a
    // file of the right size.
    const HandCalibration a = parse_hand_calibration_toml(seed);
    const HandCalibration b = parse_hand_calibration_toml(text);
    EXPECT_EQ(a.rot_rpy, b.rot_rpy);
    EXPECT_EQ(a.palm_mcp, b.palm_mcp);
    EXPECT_EQ(a.coil_tx_bias, b.coil_tx_bias);
}

// The smallest valid image, 40 bytes with length 0, is readable although the writer refuses to
// produce one. The text starts as "x" so that a reader which leaves it alone is noticed.
TEST_F(ProfileFile, EmptyTextWithValidTagReads) {
    const std::string file = path("empty.bin");
    write_bytes(file, expected_image("", kKey));
    std::string text = "x";
    std::string error;
    EXPECT_TRUE(read_hand_profile(file, kKey, &text, &error)) << error;
    EXPECT_EQ(text, "");
}

TEST_F(ProfileFile, DamagedOrForeignFilesAreRefused) {
    const std::string good = expected_image("hand = \"left\"\n", kKey);
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        std::string error;
        // Only the "other key" row overrides this; its file is intact and must fail on the tag
        // alone.
        std::string key = kKey;
    };
    const auto flipped = [&](std::size_t at) {
        // The position is captured by value because the returned lambda outlives this call.
        // Flipping one bit changes the byte whatever it held, so each such row is truly damaged.
        return [&good, at] {
            std::string b = good;
            b[at] = static_cast<char>(b[at] ^ 0x01);
            return b;
        };
    };
    // The expected messages pin the order of the checks: minimum size, magic, length, then tag.
    // The good image has 14 text bytes, 54 in all: offset 4 is the low length byte, where the flip
    // turns 14 into 15, offset 7 the high one, which adds 16777216, offset 8 the first text byte,
    // 54 - 33 = 21 the last one, and 53 the end of the tag. The 39-byte row is one below the
    // minimum of 40.
    const Case cases[] = {
        {"39 bytes", [&] { return good.substr(0, 39); }, "profile too small"},
        {"empty file", [] { return std::string(); }, "profile too small"},
        {"magic", flipped(0), "not a hand profile"},
        {"plain toml", [] { return std::string(kSeedCalibrationLeftToml); }, "not a hand profile"},
        {"length", flipped(4), "profile size mismatch"},
        {"high length byte", flipped(7), "profile size mismatch"},
        {"one byte appended", [&] { return good + "x"; }, "profile size mismatch"},
        {"last byte cut", [&] { return good.substr(0, good.size() - 1); }, "profile size mismatch"},
        {"text byte", flipped(8), "profile checksum failed"},
        {"last text byte", flipped(good.size() - 33), "profile checksum failed"},
        {"tag byte", flipped(good.size() - 1), "profile checksum failed"},
        {"other key", [&] { return good; }, "profile checksum failed", "another key"},
    };
    for (const Case& c : cases) {
        const std::string file = path("case.bin");
        write_bytes(file, c.bytes());
        EXPECT_EQ(read_error(file, c.key), c.error) << c.name;
    }
    EXPECT_EQ(read_error(path("missing.bin")), "cannot read profile");
    // A folder given as the file must end in the same message as a missing file.
    EXPECT_EQ(read_error(dir_.string()), "cannot read profile");
}

TEST_F(ProfileFile, WriteCreatesFoldersAndReplacesAtomically) {
    const std::string file = path("a/b/c/profile.bin");
    ASSERT_TRUE(write_hand_profile(file, "first", kKey, nullptr));
    ASSERT_TRUE(write_hand_profile(file, "second text", kKey, nullptr));
    EXPECT_EQ(read_bytes(file), expected_image("second text", kKey));
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    // Counting the entries also catches a leftover temporary file under some other name than the
    // one checked above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a/b/c"), fs::directory_iterator()), 1);
}

TEST_F(ProfileFile, FailedWritesLeaveTheTargetAlone) {
    const std::string file = path("profile.bin");
    ASSERT_TRUE(write_hand_profile(file, "kept", kKey, nullptr));

    std::string error;
    EXPECT_FALSE(write_hand_profile(file, "", kKey, &error));
    // Empty text is refused without leaving a temporary file behind.
    EXPECT_EQ(error, "empty calibration");
    EXPECT_FALSE(fs::exists(file + ".tmp"));

    fs::create_directory(file + ".tmp");  // the temporary file cannot be opened
    EXPECT_FALSE(write_hand_profile(file, "replacement", kKey, &error));
    EXPECT_EQ(error, "cannot write profile");
    // The earlier profile must survive byte for byte, because the write goes to the temporary name
    // first and the target is only replaced by a rename.
    EXPECT_EQ(read_bytes(file), expected_image("kept", kKey));
    // Clears the blocking folder.
    fs::remove(file + ".tmp");

    const std::string folder = path("folder");
    fs::create_directories(folder + "/inside");  // rename onto a non-empty folder fails
    EXPECT_FALSE(write_hand_profile(folder, "text", kKey, &error));
    EXPECT_EQ(error, "cannot write profile");
    // When the rename fails, the finished temporary file has to be removed as well.
    EXPECT_FALSE(fs::exists(folder + ".tmp"));
}

// A worker thread can still be on its way out when the program ends and
// OpenSSL's exit cleanup runs (a QThread reports itself finished before the
// thread is gone). Whatever OpenSSL kept for that thread is lost then, which
// the leak checker of the sanitizer build reports when this child exits.
TEST_F(ProfileFile, ThreadKeepsNoCryptoStateAfterATag) {
    const std::string file = path("profile.bin");
    // The body runs in a child process, since it shuts OpenSSL down and exits. The semaphores fix
    // the order: the worker writes and reads a profile, the main thread runs the cleanup while the
    // worker is still alive, and only then may the worker end.
    EXPECT_EXIT(
        {
            std::binary_semaphore tagged{0};
            std::binary_semaphore cleaned{0};
            std::thread worker([&] {
                std::string text;
                const bool ok = write_hand_profile(file, "text", kKey, nullptr) &&
                                read_hand_profile(file, kKey, &text, nullptr) && text == "text";
                tagged.release();
                cleaned.acquire();
                // Leaves with code 2 at once, without exit handlers, so a failed round trip can't
                // pass as the expected code 0.
                if (!ok) std::_Exit(2);
            });
            tagged.acquire();
            OPENSSL_cleanup();
            cleaned.release();
            worker.join();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

class ProfileInterface : public ProfileFile {
protected:
    // Without the variable the built-in key applies, so a value set in the developer's shell can't
    // change the results.
    void SetUp() override {
        ProfileFile::SetUp();
        ::unsetenv(kProfileKeyEnvVar);
    }
    void TearDown() override {
        ::unsetenv(kProfileKeyEnvVar);
        ProfileFile::TearDown();
    }
};

// Failures of either call return -5. A successful save returns 0 and a successful load the text
// length without the terminator, so a caller can ask for the size first and then fetch the text.
TEST_F(ProfileInterface, SaveAndLoadStatusCodes) {
    const std::string file = path("p.bin");
    EXPECT_EQ(zq_ik_profile_save(nullptr, "x"), -5);
    EXPECT_EQ(zq_ik_profile_save("", "x"), -5);
    EXPECT_EQ(zq_ik_profile_save(file.c_str(), nullptr), -5);
    EXPECT_EQ(zq_ik_profile_save(file.c_str(), ""), -5);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(zq_ik_profile_load(nullptr, nullptr, 0), -5);
    EXPECT_EQ(zq_ik_profile_load("", nullptr, 0), -5);
    // The refused saves above created no file, so this load fails for want of one.
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), nullptr, 0), -5);

    const std::string text = "hand = \"right\"\n";
    const int n = static_cast<int>(text.size());
    ASSERT_EQ(zq_ik_profile_save(file.c_str(), text.c_str()), 0);
    // A null buffer of size 0 is the size query.
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), nullptr, 0), n);

    std::string buffer(text.size() + 8, '#');
    // The text has 15 characters and needs 16 bytes with its terminator. A size of 15 still
    // returns 15 but copies nothing, so a caller must compare the result with its buffer size; 16
    // copies the text and the zero.
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), buffer.data(), n), n);
    EXPECT_EQ(buffer, std::string(text.size() + 8, '#'));  // too small: nothing copied
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), buffer.data(), n + 1), n);
    EXPECT_EQ(buffer.substr(0, text.size() + 1), text + '\0');
    // The byte after the terminator keeps its filler, so the copy stays within the size given.
    EXPECT_EQ(buffer[text.size() + 1], '#');

    const std::string plain = path("plain.toml");
    write_bytes(plain, kSeedCalibrationRightToml);
    EXPECT_EQ(zq_ik_profile_load(plain.c_str(), nullptr, 0), -5);
}

TEST_F(ProfileInterface, KeyComesFromTheEnvironment) {
    EXPECT_EQ(profile_key_from_environment().size(), 27u);
    const std::string default_key = profile_key_from_environment();
    ::setenv(kProfileKeyEnvVar, "", 1);
    // An empty variable counts as unset.
    EXPECT_EQ(profile_key_from_environment(), default_key);

    const std::string file = path("p.bin");
    ::setenv(kProfileKeyEnvVar, "site key", 1);
    EXPECT_EQ(profile_key_from_environment(), "site key");
    ASSERT_EQ(zq_ik_profile_save(file.c_str(), "text"), 0);
    EXPECT_EQ(read_bytes(file), expected_image("text", "site key"));
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), nullptr, 0), 4);

    ::unsetenv(kProfileKeyEnvVar);
    // The file still carries the tag made with "site key", so it stops loading once the default
    // key is back; saving it again below signs it anew.
    EXPECT_EQ(zq_ik_profile_load(file.c_str(), nullptr, 0), -5);
    ASSERT_EQ(zq_ik_profile_save(file.c_str(), "text"), 0);
    EXPECT_EQ(read_bytes(file), expected_image("text", default_key));
}

}  // namespace
}  // namespace zq_ik
