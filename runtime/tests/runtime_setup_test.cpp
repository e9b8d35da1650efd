// Set-up of the runtime through initialize from parameter files on disk:
// transmitter plus receiver files, and enciphered joint bundles.
#include <zelora_magsensor/runtime.h>

#include "glove_files_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace runtime_setup_test {
namespace {

namespace zm = zelora_magsensor;
using glovetest::GloveParams;

// The body must end with a newline, or END_CHANNEL would run on from its last line.
std::string section(int channel, const std::string& body) {
    return "CHANNEL " + std::to_string(channel) + "\n" + body + "END_CHANNEL\n";
}

class RuntimeSetUp : public glovetest::GloveFiles {
protected:
    void SetUp() override {
        GloveFiles::SetUp();
        params = glovetest::magneticOnlyGlove();
        withImu = glovesim::inventGloveCalibParams(100);
        // Six magnetic-only receivers behind one transmitter; the cases below copy this list and
        // change single entries.
        decoupled = writeDecoupled(params);
        thumbImu = writeText("rx_thumb_imu.txt",
                             glovesim::formatCalibText(withImu[0], glovesim::ParamKeys::Receiver));
    }

    // One frame at the truth poses: which channels the set-up left able to solve.
    std::array<bool, zm::kChannelCount> solvedChannels(zm::Runtime& rt) const {
        // The stream always carries all six channels from params, whatever was set up, so a
        // channel missing from the result is down to the set-up and not to the data.
        std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
        for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
        glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6);
        const auto bytes = glovesim::encodeFrame(
            glove.next(glovetest::posesAt(params, 0), glovetest::restingImu(), glovetest::kHalfBatteryMv));
        std::vector<zm::FrameOutput> out;
        std::array<bool, zm::kChannelCount> solved{};
        // Returning the all-false array here lets a failed set-up, which yields no record, be
        // compared with "none" like any other case.
        if (rt.processBytes(bytes.data(), bytes.size(), &out) != 1) return solved;
        for (int c = 0; c < zm::kChannelCount; ++c) solved[c] = out[0].channels[c].valid != 0;
        return solved;
    }

    std::string bundle(const std::string& name, const std::string& text) const {
        return writeContainer(name, text);
    }
    // Sections are written in the order the caller lists them, which lets a case shuffle them.
    std::string allSections(std::initializer_list<int> channels) const {
        std::string text;
        for (int c : channels) text += section(c, glovesim::formatCalibText(params[c]));
        return text;
    }

    GloveParams params;
    GloveParams withImu;
    std::vector<std::string> decoupled;  // transmitter file, then receivers 0..5
    std::string thumbImu;
};

// The channel number appears at both ends of the line: channel 3 from "decoupled" gives "Ch3(ring)
// loaded [decoupled] mag-only mapped_calib_ch=3". Valid for 0 to 5 only, the size of the name
// table.
std::string magOnlyLine(int c, const char* source) {
    static const char* const names[] = {"thumb", "index", "middle", "ring", "little", "wrist"};
    return "Ch" + std::to_string(c) + "(" + names[c] + ") loaded [" + source +
           "] mag-only mapped_calib_ch=" + std::to_string(c);
}

struct SetUpCase {
    const char* name;
    // A function and not a list, so the files a case needs are written only when that case runs.
    std::function<std::vector<std::string>()> paths;
    bool ok;
    // Expected lists; "{0}" .. "{9}" stand for paths[0..9].
    std::vector<std::string> info;
    // Compared as complete, ordered lists: an extra line or a changed order fails the case.
    std::vector<std::string> errors;
    std::array<bool, zm::kChannelCount> solved;  // magnetic-only channels that give a pose
};

std::string expand(std::string text, const std::vector<std::string>& paths) {
    // A mark holds a single digit, so paths after the tenth cannot be named. For i = 4 the mark is
    // "{4}".
    for (std::size_t i = 0; i < paths.size() && i < 10; ++i) {
        const std::string mark{'{', static_cast<char>('0' + i), '}'};
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), paths[i]);
        }
    }
    return text;
}

TEST_F(RuntimeSetUp, MessagesAndChannelsFromFiles) {
    // Expected info for separate files: the transmitter line comes first, then one line for each
    // loaded channel in ascending order.
    const auto dec = [](std::initializer_list<int> channels) {
        std::vector<std::string> lines{"TX gold: {0}"};
        for (int c : channels) lines.push_back(magOnlyLine(c, "decoupled"));
        return lines;
    };
    // Takes the list by value and returns the extended copy, so the closing summary line can be
    // added inside the case table.
    const auto with = [](std::vector<std::string> lines, const std::string& last) {
        lines.push_back(last);
        return lines;
    };
    // Shared by the cases with a single file that is not accepted as a bundle, whether it is plain
    // text or enciphered with a different key.
    const std::string notBundle =
        "Single param is not a joint bundle. Decoupled loading needs TX + at least 1 RX.";
    constexpr std::array<bool, 6> all{true, true, true, true, true, true};
    constexpr std::array<bool, 6> none{};

    // In the lists of separate files, entry 0 is the transmitter and entry c + 1 belongs to
    // channel c. The "param files" count in the messages is the length of the list, including the
    // transmitter and empty entries.
    const SetUpCase cases[] = {
        {"six magnetic-only receivers", [this] { return decoupled; }, true,
         with(dec({0, 1, 2, 3, 4, 5}), "Init 6 fingers from 7 param files"), {}, all},
        {"IMU thumb",
         [this] {
             auto p = decoupled;
             // Entry 1 is channel 0. The thumb loads and is counted among the six, yet no pose is
             // expected from it after the single frame solvedChannels sends.
             p[1] = thumbImu;
             return p;
         },
         true,
         {"TX gold: {0}", "Ch0(thumb) loaded [decoupled] IMU mapped_calib_ch=0", magOnlyLine(1, "decoupled"),
          magOnlyLine(2, "decoupled"), magOnlyLine(3, "decoupled"), magOnlyLine(4, "decoupled"),
          magOnlyLine(5, "decoupled"), "Init 6 fingers from 7 param files"},
         {},
         {false, true, true, true, true, true}},
        {"empty receiver path skips its channel",
         [this] {
             // The empty entry 2 costs channel 1 its place but does not move the others up: entry
             // 3 still becomes channel 2. Two fingers load from four entries, and no error is
             // reported.
             return std::vector<std::string>{decoupled[0], decoupled[1], "", decoupled[3]};
         },
         true, with(dec({0, 2}), "Init 2 fingers from 4 param files"), {},
         {true, false, true, false, false, false}},
        {"unreadable receiver file",
         [this] {
             auto p = decoupled;
             // Entry 4 is channel 3, hence "Ch3" together with "{4}" in the error. One bad
             // receiver does not fail the set-up; the other five still load.
             p[4] = path("no_such_ring.txt");
             return p;
         },
         true, with(dec({0, 1, 2, 4, 5}), "Init 5 fingers from 7 param files"),
         {"Ch3 load fail: Cannot open calibration file: {4}"},
         {true, true, true, false, true, true}},
        {"receiver files beyond the sixth are never opened",
         [this] {
             auto p = decoupled;
             // This file is never written, so opening it would add an error line. The empty error
             // list shows that it is left alone, though the count rises to 8.
             p.push_back(path("seventh_receiver.txt"));
             return p;
         },
         true, with(dec({0, 1, 2, 3, 4, 5}), "Init 6 fingers from 8 param files"), {}, all},
        {"unreadable transmitter file",
         [this] {
             // The transmitter line is reported before the file is read, so it appears even here.
             // Each of the two receivers then fails with the transmitter's path, not its own.
             return std::vector<std::string>{path("no_such_tx.txt"), decoupled[1], decoupled[2]};
         },
         false, {"TX gold: {0}"},
         {"Ch0 load fail: Cannot open calibration file: {0}",
          "Ch1 load fail: Cannot open calibration file: {0}", "No fingers loaded."},
         none},
        {"only empty receiver paths",
         [this] { return std::vector<std::string>{decoupled[0], "", ""}; }, false,
         {"TX gold: {0}"}, {"No fingers loaded."}, none},
        {"joint bundle with every channel",
         [this] {
             // The text before the first section is skipped, and the shuffled sections are still
             // reported in channel order 0 to 5.
             return std::vector<std::string>{
                 bundle("glove.vxb", "made by the factory\n" + allSections({3, 0, 5, 1, 4, 2}))};
         },
         true,
         {magOnlyLine(0, "joint-bundle"), magOnlyLine(1, "joint-bundle"), magOnlyLine(2, "joint-bundle"),
          magOnlyLine(3, "joint-bundle"), magOnlyLine(4, "joint-bundle"), magOnlyLine(5, "joint-bundle"),
          "Init 6 channels from joint bundle {0}"},
         {},
         all},
        {"joint bundle with an IMU thumb",
         [this] {
             // Only channels 0 and 1 have sections. The absent ones are no error, and one bundle
             // may mix IMU and magnetic-only channels.
             return std::vector<std::string>{bundle(
                 "imu.vxb", section(0, glovesim::formatCalibText(withImu[0])) + allSections({1}))};
         },
         true,
         {"Ch0(thumb) loaded [joint-bundle] IMU mapped_calib_ch=0", magOnlyLine(1, "joint-bundle"),
          "Init 2 channels from joint bundle {0}"},
         {},
         {false, true, false, false, false, false}},
        {"joint bundle missing a section, one unterminated, one with a bad header",
         [this] {
             // Sections 0, 1, 3 and 5 are sound. "CHANNEL 04" is not taken as channel 4, and the
             // section for 2 comes last so that no later END_CHANNEL can close it. Both are passed
             // over without an error line, leaving four channels.
             std::string text = allSections({0, 1, 3, 5});
             text += "CHANNEL 04\n" + glovesim::formatCalibText(params[4]) + "END_CHANNEL\n";
             text += "CHANNEL 2\n" + glovesim::formatCalibText(params[2]);
             return std::vector<std::string>{bundle("gaps.vxb", text)};
         },
         true,
         {magOnlyLine(0, "joint-bundle"), magOnlyLine(1, "joint-bundle"), magOnlyLine(3, "joint-bundle"),
          magOnlyLine(5, "joint-bundle"), "Init 4 channels from joint bundle {0}"},
         {},
         {true, true, false, true, false, true}},
        {"joint bundle without a usable section",
         [this] {
             // Channel 7 is outside 0 to 5. The file does decipher as a bundle, so the error
             // differs from notBundle: the bundle was read but gave no channel.
             return std::vector<std::string>{bundle("other.vxb", allSections({}) + section(7, "n_exp,3\n"))};
         },
         false, {}, {"No channels loaded from joint bundle."}, none},
        {"plain file with sections is no joint bundle",
         [this] {
             // The sections themselves are well formed; it is the missing encipherment that makes
             // the runtime treat the file as a single parameter file.
             return std::vector<std::string>{writeText("plain_bundle.txt", allSections({0, 1}))};
         },
         false, {}, {notBundle}, none},
        {"bundle enciphered with another key is no joint bundle",
         [this] {
             const auto otherKey = zm::makeCalibKey("another-passphrase-of-24", "");
             return std::vector<std::string>{writeBytes(
                 "foreign.vxb", zm::encipherCalibText(allSections({0, 1, 2}), otherKey))};
         },
         false, {}, {notBundle}, none},
    };

    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Called once per case, so initialize and the expected messages work from the same paths.
        const std::vector<std::string> paths = c.paths();
        zm::Runtime rt;
        // Old entries in both lists show that initialize clears them, also on failure.
        std::vector<std::string> info{"stale"}, errors{"stale"};
        ::testing::internal::CaptureStdout();  // the loaders' own log lines
        const bool ok = rt.initialize(paths, 0, &info, &errors, 120.0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        std::vector<std::string> wantInfo, wantErrors;
        for (const auto& line : c.info) wantInfo.push_back(expand(line, paths));
        for (const auto& line : c.errors) wantErrors.push_back(expand(line, paths));
        EXPECT_EQ(info, wantInfo);
        EXPECT_EQ(errors, wantErrors);
        // Runs after failed set-ups too, where the runtime must accept the bytes without giving a
        // record.
        EXPECT_EQ(solvedChannels(rt), c.solved);
    }
}

// A new set-up replaces the old one whatever its outcome: a failed one
// leaves nothing running, a good one numbers its records from 1 again.
TEST_F(RuntimeSetUp, RepeatedSetUpStartsAfresh) {
    // One runtime is used for all three set-ups, since the test is about what one leaves behind
    // for the next.
    zm::Runtime rt;
    ::testing::internal::CaptureStdout();
    // Null lists are allowed when the caller wants no messages.
    ASSERT_TRUE(rt.initialize(decoupled, 1, nullptr, nullptr, 0.0));
    const auto bytes = [&] {
        std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
        for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
        // One session makes all three frames, so their counters run on from one to the next as in
        // a real stream.
        glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6);
        std::vector<std::uint8_t> b;
        for (int i = 0; i < 3; ++i) {
            const auto f = glovesim::encodeFrame(
                glove.next(glovetest::posesAt(params, i), glovetest::restingImu(), glovetest::kHalfBatteryMv));
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }();
    std::vector<zm::FrameOutput> out;
    // Three frames in one call give one record, for the newest; the two before it are counted in
    // skippedFrames.
    ASSERT_EQ(rt.processBytes(bytes.data(), bytes.size(), &out), 1);
    EXPECT_EQ(out[0].outputSequence, 1u);
    EXPECT_EQ(out[0].skippedFrames, 2);

    // Half a frame stays in the old decoder; the next set-up must drop it.
    ASSERT_EQ(rt.processBytes(bytes.data(), bytes.size() / 6, &out), 0);
    ASSERT_TRUE(rt.initialize(decoupled, 0, nullptr, nullptr, 120.0));
    // Sends the other five sixths: the second half of frame 1, then frames 2 and 3 whole. Had the
    // old half survived, frame 1 would be complete again and skippedFrames would be 2.
    ASSERT_EQ(rt.processBytes(bytes.data() + bytes.size() / 6, bytes.size() - bytes.size() / 6, &out), 1);
    EXPECT_EQ(out[0].outputSequence, 1u);
    EXPECT_EQ(out[0].skippedFrames, 1);  // frames 2 and 3; the cut first frame is gone
    EXPECT_EQ(out[0].deviceCounter, 1u);

    std::vector<std::string> errors;
    // The transmitter file is good and the only receiver is missing, so this fails after two
    // set-ups that worked.
    EXPECT_FALSE(rt.initialize({decoupled[0], path("missing.txt")}, 0, nullptr, &errors, 120.0));
    ::testing::internal::GetCapturedStdout();
    // Only the last entry is checked, as the error for the channel itself comes before it.
    EXPECT_EQ(errors.back(), "No fingers loaded.");
    // out still holds the record from the previous call, so the check that it is empty also shows
    // that processBytes clears it when nothing is running.
    EXPECT_EQ(rt.processBytes(bytes.data(), bytes.size(), &out), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace runtime_setup_test
