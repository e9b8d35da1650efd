#pragma once

#include <glovesim/firmware_board.h>
#include <glovesim/pty_link.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glovesim {

using Bytes = std::vector<std::uint8_t>;
using Serial = std::array<std::uint32_t, 3>;
constexpr int kSimNodes = 6;

// What the simulated main board reports in its device information.
struct SimDeviceInfo {
    // 250 or 251: old layout with a numeric base-board version; 252 and more:
    // new layout with four characters.
    std::size_t payloadBytes = 252;
    std::uint32_t mainSoftwareVersion = 0x010203;
    std::uint32_t mainHardwareVersion = 0x0201;
    std::uint16_t baseBoardNumber = 0;       // old layout
    std::array<char, 4> baseBoardText = {};  // new layout
    std::array<Serial, kSimNodes> nodeSerial = {};
    Serial mainSerial = {};
    std::array<std::uint32_t, kSimNodes> nodeSoftwareVersion = {};
    std::array<std::uint32_t, kSimNodes> nodeHardwareVersion = {};
    std::array<std::uint16_t, kSimNodes> nodeBaseBoardVersion = {};
    std::array<std::uint32_t, kSimNodes> nodeFaultCode = {};
    std::uint32_t mainFaultCode = 0;
    std::array<std::uint8_t, kSimNodes> nodeCalibFlags = {};
    std::uint8_t mainCalibFlag = 0;
    std::uint8_t hand = 0;
};

struct SimRxParams {
    Bytes bytes;
    std::string fileName;  // at most 50 bytes go on the wire
    std::uint16_t status = 0;
};

// The parameter set the glove answers from: blobs of bytes per board.
struct SimGloveParams {
    SimDeviceInfo device;
    Bytes txBlob;
    std::uint8_t txStatus = 0;
    // 0: the information reply omits the maximum field (12-byte payload).
    std::uint32_t txMaximum = 0;
    std::array<SimRxParams, kSimNodes> rx;
};

enum class Fault {
    Silence,             // no reply at all
    BadCrcThenGood,      // a damaged copy, then the good one
    GarbageBefore,       // junk bytes (with stray magic halves) first
    StreamFramesBefore,  // a few data-stream frames first
    SplitReply,          // the reply in several writes, the magic split
    OversizedChunk,      // a parameter chunk with more bytes than asked
    HangUp,              // the device vanishes instead of answering
};

struct ReceivedRequest {
    std::uint16_t command = 0;
    Bytes frame;
};

// Stream frame for a running frame index; the default is a well-formed frame
// of the glove's framing with an identifier no request uses.
using StreamSource = std::function<Bytes(std::uint32_t frameIndex)>;

// The main board's answer to a node calibration re-import request for the
// nodes still pending (bits 0-5): the bytes to send, empty for silence.
using ReimportResponder = std::function<Bytes(std::uint8_t pendingMask)>;

// A glove on a pseudo-terminal: the code under test opens portPath() like a
// real serial device. A thread reads the commands, answers requests from the
// parameter set, streams frames at 120 Hz while streaming is on and applies
// the injected faults.
class PtyGlove {
public:
    explicit PtyGlove(SimGloveParams params);
    ~PtyGlove();
    PtyGlove(const PtyGlove&) = delete;
    PtyGlove& operator=(const PtyGlove&) = delete;

    // Opens the pseudo-terminal and starts the thread; false when no
    // pseudo-terminal can be had.
    bool start();
    void stop();
    const std::string& portPath() const { return portPath_; }

    // The next `times` replies to `command` (0: to any request) suffer `fault`.
    void injectFault(std::uint16_t command, Fault fault, int times = 1);
    void setStreamSource(StreamSource source);
    // Bytes straight onto the line, as if the glove sent them.
    void sendRaw(const Bytes& bytes);
    // While off, the glove reads nothing, so the host's writes back up.
    void setReading(bool on);
    void hangUp();

    // Firmware maintenance on the same line (before start()): the stream stop
    // and resume lines, the bootloader, node passthrough and the node
    // calibration re-import are answered by a simulated main board, whose
    // version the device information then reports. The stream keeps coming
    // from the stream source and starts off, as without the board.
    void enableFirmware(FirmwareBoardConfig config);
    // Runs `f` on the board with the glove's thread kept out; false without one.
    bool withBoard(const std::function<void(FirmwareBoard&)>& f);
    // Without one, every pending node is imported at once.
    void setReimportResponder(ReimportResponder responder);
    static Bytes reimportReply(std::uint16_t errorCode, std::uint32_t importedMask, std::uint32_t remainingMask,
                               std::uint32_t statusWord);

    bool streaming() const { return streaming_.load(); }
    std::vector<ReceivedRequest> requests() const;
    std::vector<std::string> atLines() const;
    std::size_t requestCount(std::uint16_t command) const;
    void clearLog();

    static Bytes frame(std::uint8_t magic0, std::uint8_t magic1, std::uint16_t id, const Bytes& payload);
    static Bytes reply(std::uint16_t id, const Bytes& payload) { return frame(0xAA, 0x55, id, payload); }
    static Bytes encodeDeviceInfo(const SimDeviceInfo& info);
    static Bytes defaultStreamFrame(std::uint32_t frameIndex);

private:
    struct PendingFault {
        std::uint16_t command;
        Fault fault;
        int times;
    };

    void run();
    void consumeInput();
    void handleLine(const std::string& line);
    void handleRequest(std::uint16_t command, const Bytes& frame);
    Bytes answerFor(std::uint16_t command, const Bytes& frame, bool oversized) const;
    std::vector<Fault> takeFaults(std::uint16_t command);
    void writeAll(const Bytes& bytes);
    void closeDevice();
    bool boardInCharge() const;
    void toBoard(const std::uint8_t* data, std::size_t size);
    void answerReimport(const Bytes& request);
    bool streamsNow();

    SimGloveParams params_;
    PtyLink link_;
    std::string portPath_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> hangUpRequested_{false};
    Bytes input_;
    std::uint32_t frameIndex_ = 0;

    mutable std::mutex mutex_;  // guards the log, faults and stream source
    std::vector<ReceivedRequest> requests_;
    std::vector<std::string> atLines_;
    std::vector<PendingFault> faults_;
    StreamSource streamSource_;

    // The firmware personality; guarded by boardMutex_ once running.
    std::unique_ptr<FirmwareBoard> board_;
    mutable std::mutex boardMutex_;
    ReimportResponder reimportResponder_;  // guarded by mutex_
};

}  // namespace glovesim
