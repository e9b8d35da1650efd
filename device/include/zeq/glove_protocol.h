#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class QIODevice;

namespace zeq::fw {

// Three 32-bit words; a node that is not connected reports all zero.
using SerialNumber = std::array<std::uint32_t, 3>;

// Receiver channels (nodes): 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky,
// 5 forearm.
constexpr int kNodeCount = 6;

// Command lines the glove obeys without an answer we read.
inline constexpr char kStreamPauseLine[] = "AT+STREAM_MODE=10001\r\n";
inline constexpr char kStreamModeLine[] = "AT+STREAM_MODE=10000\r\n";
inline constexpr char kPcStreamLine[] = "AT+PC_STREAM=YES\r\n";
inline constexpr char kTimeSyncLine[] = "AT+PR\r";

// Binary request commands and the identifiers of their replies.
constexpr std::uint16_t kCmdDeviceInfo = 0x0001;
constexpr std::uint16_t kReplyDeviceInfo = 0x00FF;
constexpr std::uint16_t kCmdTxParamInfo = 30200;
constexpr std::uint16_t kCmdTxParamChunk = 30201;
// Receiver channel c is fetched with kCmdRxParamBase + c and answered with
// the same number.
constexpr std::uint16_t kCmdRxParamBase = 30230;

// A frame is magic (2), identifier (2), payload length (2), payload, CRC (4).
constexpr std::size_t kFrameHeaderBytes = 6;
constexpr std::size_t kFrameOverheadBytes = 10;
// Longest payload a reply header may announce; a larger value is taken for
// damage and skipped.
constexpr std::uint16_t kMaxReplyPayload = 0xFFF7;

constexpr std::size_t kDeviceInfoMinPayload = 250;

// The main board's device information, zero-filled before parsing. Text
// fields are NUL-terminated.
struct DeviceInfoRecord {
    std::uint32_t mainSoftwareVersion;  // 0: none reported
    std::uint32_t mainHardwareVersion;
    char mainBaseBoardVersion[5];
    SerialNumber nodeSerial[kNodeCount];
    SerialNumber mainSerial;  // the transmitter's
    std::uint32_t nodeSoftwareVersion[kNodeCount];
    std::uint32_t nodeHardwareVersion[kNodeCount];
    std::uint16_t nodeBaseBoardVersion[kNodeCount];
    char unusedText[17];
    std::uint8_t unusedBytes[16];
    std::uint32_t unusedWord1;
    std::uint32_t unusedWord2;
    std::uint32_t nodeFaultCode[kNodeCount];
    std::uint32_t mainFaultCode;
    // Bit 0: the node carries its own calibration (receiver parameters).
    std::uint8_t nodeCalibFlags[kNodeCount];
    // Bit 0: the main board carries a production magnetic calibration.
    std::uint8_t mainCalibFlag;
    std::uint8_t unusedByte;
    std::uint8_t hand;  // 0 left, anything else right
};

// Writes one command line (draining pending input first, flushing after).
// False when the port is null or closed, or a write fails.
bool sendAtLine(QIODevice* port, const QByteArray& line);

// Request frame with the magic bytes 0x55 0xAA (device information, receiver
// parameters).
std::vector<std::uint8_t> buildRequestFrame(std::uint16_t command,
                                            const std::vector<std::uint8_t>& payload);
// Request frame with the magic bytes 0xAA 0x55 (transmitter parameters).
std::vector<std::uint8_t> buildParamFrame(std::uint16_t command,
                                          const std::vector<std::uint8_t>& payload);

// Reads until a reply with the identifier and a good CRC arrives, skipping
// stream frames, other replies and damaged bytes; the whole frame, or empty
// on time-out.
std::vector<std::uint8_t> awaitReply(QIODevice* port, std::uint16_t replyId, int timeoutMs);

// Drain, send a buildRequestFrame frame, wait for the reply; empty when a
// write failed or no reply came in time.
std::vector<std::uint8_t> sendRequest(QIODevice* port, std::uint16_t command,
                                      const std::vector<std::uint8_t>& payload,
                                      std::uint16_t replyId, int timeoutMs);

bool queryDeviceInfo(QIODevice* port, DeviceInfoRecord* out, int timeoutMs);

// Picks the layout by length: 250 and 251 bytes carry a 2-byte base-board
// version, 252 and more a 4-character one that shifts later fields by 2.
bool parseDeviceInfo(const std::uint8_t* payload, std::size_t length, DeviceInfoRecord* out);

bool isZeroSerial(const SerialNumber& serial);

}  // namespace zeq::fw
