#pragma once

// The glove's main board as firmware maintenance sees it, without a line:
// bytes from the host go in, the board's answers come out, and its 120 Hz
// stream is produced on demand. APP mode answers the stream stop and resume
// lines, stream-mode and device-information commands and passthrough
// selects; the enter frame takes it into a bootloader that decrypts
// uploaded chunks into a RAM staging area, reports their CRC and, on
// commit, reboots into an APP with the uploaded image's version. A node
// board behind the passthrough is the same model with program frames and
// a handshake before its bootloader answers.

#include <glovesim/firmware_file.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace glovesim {

struct FirmwareBoardConfig {
    std::uint32_t appVersion = 100;
    // The values the APP checks before it jumps to its bootloader.
    std::uint16_t enterCommand = 0;
    std::array<std::uint32_t, 6> enterWords = {};
    std::string handshake;  // a node's bootloader waits for it
    std::string keyHex;
    bool answersStopLine = true;   // false: older firmware, silent to AT+PC_STREAM=NO
    bool alwaysStreaming = false;  // nothing stops the stream
    bool swappedMagicReplies = false;  // the APP answers with 55 AA frames
    bool streaming = true;
};

enum class BootFault {
    None,
    Silent,   // the bootloader never answers
    Garbage,  // the bootloader answers every command with junk, never a frame
};

class FirmwareBoard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kStagingBytes = 245760;

    explicit FirmwareBoard(FirmwareBoardConfig config);

    // What the board answers to these bytes from the host.
    FirmwareBytes receive(const std::uint8_t* data, std::size_t size);
    // Stream frames due by `now` while streaming.
    FirmwareBytes streamDue(Clock::time_point now);
    // Power lost: back in the APP with the stream running.
    void powerCycle();

    // A node behind the main board's passthrough channel `channel`.
    void attachNode(int channel, std::unique_ptr<FirmwareBoard> node);
    FirmwareBoard* node(int channel) const;

    void setBootFault(BootFault fault) { bootFault_ = fault; }
    // The next `times` chunks at `offset` get no acknowledgement.
    void dropProgramAcks(std::uint32_t offset, int times) { dropAcks_[offset] += times; }
    // CRC reports are off by one until the APP area has been erased more
    // than `erases` times (1: wrong for the first upload only).
    void corruptCrcReports(int erases) { badCrcErases_ = erases; }

    bool inBootloader() const { return bootloader_; }
    bool streaming() const { return streaming_; }
    std::uint32_t appVersion() const { return config_.appVersion; }
    int passthroughChannel() const { return passthrough_; }
    // Every passthrough select the board took, as its channel, in order.
    const std::vector<int>& passthroughSelects() const { return selects_; }
    // The stream as the APP has it, whatever the bootloader or passthrough.
    void setStreaming(bool on) { streaming_ = on; }
    const FirmwareBytes& staging() const { return staging_; }
    std::size_t commandCount(std::uint16_t command) const;
    const std::vector<std::string>& atLines() const { return atLines_; }
    int handshakesSeen() const { return handshakes_; }
    int eraseCount() const { return int(commandCount(35)); }
    // Sizes of the program frames received (a node gets variable ones).
    const std::vector<std::size_t>& programFrameSizes() const { return programFrameSizes_; }

    static FirmwareBytes reply(std::uint16_t id, const FirmwareBytes& payload, bool swappedMagic = false);

private:
    FirmwareBytes handleFrame(const FirmwareBytes& frame);
    FirmwareBytes handleLine(const std::string& line);
    FirmwareBytes appCommand(std::uint16_t command, const FirmwareBytes& frame);
    FirmwareBytes bootCommand(std::uint16_t command, const FirmwareBytes& frame);
    FirmwareBytes status(std::uint32_t code) const;
    FirmwareBytes ok() const;
    bool isEnterFrame(const FirmwareBytes& frame) const;

    FirmwareBoardConfig config_;
    FirmwareBytes input_;
    bool bootloader_ = false;
    bool awaitingHandshake_ = false;
    bool streaming_;
    int passthrough_ = 0;
    BootFault bootFault_ = BootFault::None;
    std::map<std::uint32_t, int> dropAcks_;
    int badCrcErases_ = 0;
    FirmwareBytes staging_;
    std::map<std::uint16_t, std::size_t> commands_;
    std::vector<std::string> atLines_;
    std::vector<std::size_t> programFrameSizes_;
    std::vector<int> selects_;
    int handshakes_ = 0;
    std::uint32_t frameIndex_ = 0;
    Clock::time_point nextFrame_;
    std::map<int, std::unique_ptr<FirmwareBoard>> nodes_;
};

}  // namespace glovesim
