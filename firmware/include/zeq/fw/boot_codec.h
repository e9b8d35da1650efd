#pragma once

// Frames between the host and a glove board's bootloader (or its running
// APP) during maintenance: command, data and program frames out, reply
// frames in. No I/O here; the upgrade engine moves the bytes.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace zeq::fw {

// The glove link's CRC-32 with the caller's initial value: 1 for every
// frame, 0 for the firmware image check.
quint32 crc32(quint32 init, const void* data, quint32 len);

constexpr quint32 kFrameCrcInit = 1;
constexpr quint32 kImageCrcInit = 0;

// Command words of the upgrade path (the device information request is
// kCmdDeviceInfo of the glove protocol).
constexpr quint16 kCmdStreamMode = 3;
constexpr quint16 kCmdGetSync = 33;
constexpr quint16 kCmdEraseApp = 35;
constexpr quint16 kCmdProgram = 39;
constexpr quint16 kCmdImageCrc = 41;
constexpr quint16 kCmdCommitReboot = 48;
constexpr quint16 kCmdPassthroughSelect = 35000;

// Reply ids.
constexpr quint16 kReplyStatus = 100;
constexpr quint16 kReplyImageCrc = 30012;
constexpr quint16 kReplyProgramAck = 30013;

// Bootloader status codes carried in word0 of a status reply.
constexpr quint32 kStatusOk = 16;
constexpr quint32 kStatusCommitRefused = 17;
constexpr quint32 kStatusCommitFailed = 19;

constexpr int kCommandFrameBytes = 34;
constexpr int kCommandPayloadBytes = 24;
constexpr int kChunkBytes = 1024;
constexpr int kDataFrameBytes = 1041;
constexpr int kDataFramePayloadBytes = 1031;
constexpr int kHandshakeBytes = 16;

QByteArray buildCommandFrame(quint16 cmd, float p0, float p1, quint32 p2, quint32 p3, quint32 p4,
                             quint32 p5);
// Command frame with the six payload words taken as raw 32-bit values.
QByteArray buildCommandFrameWords(quint16 cmd, const std::array<quint32, 6>& words);
QByteArray buildVersionRequestFrame();
// `data` may be null or `len` 0: the data field is then all zero. At most
// kChunkBytes of `data` are taken.
QByteArray buildDataFrame(quint8 cmd, quint8 flag, quint32 offset, quint16 len, const char* data);
// Variable length: len + 17 bytes.
QByteArray buildProgramFrame(quint32 offset, quint16 len, const char* data);

// The values the running APP checks before it jumps to its bootloader, and
// the text a node's bootloader expects through the passthrough. They belong
// to the glove's firmware and come from the settings
// "firmware/enterBootloaderCommand", "firmware/enterBootloaderWords" and
// "firmware/nodeHandshakeText"; there are no built-in values.
struct BootloaderEntry {
    quint16 command = 0;
    std::array<quint32, 6> words = {};
    QByteArray handshake;  // kHandshakeBytes of ASCII
};

inline constexpr char kEntrySettingsMissingText[] = "BootLoader entry settings are missing";

// False with kEntrySettingsMissingText when a setting is absent or malformed
// (not a 16-bit command, not six 32-bit words, not 16 ASCII bytes).
bool loadBootloaderEntry(BootloaderEntry* out, QString* error);
QByteArray enterBootloaderFrame(const BootloaderEntry& entry);
QByteArray bootHandshakeText(const BootloaderEntry& entry);

struct BootReply {
    quint16 id = 0;
    quint32 word0 = 0;
    quint32 word1 = 0;
    QByteArray payload;
};

// Byte-wise reply parser: resynchronises on every bad header, length or CRC.
struct BootReplyParser {
    static constexpr quint16 kMaxPayload = 1023;

    int state = 0;
    quint32 crc = 1;
    quint16 index = 0;
    quint16 id = 0;
    quint16 length = 0;
    quint8 idLow = 0;
    quint8 lengthLow = 0;
    std::array<quint8, 3> crcBytes = {};
    std::array<quint8, 1024> payload = {};

    void reset();
    // True exactly when this byte completed a frame with a good CRC and
    // `out` (when given) was filled.
    bool feed(quint8 byte, BootReply* out);
};

struct DeviceVersionInfo {
    quint32 softwareVersion = 0;
};

bool parseDeviceInfoPayload(const QByteArray& payload, DeviceVersionInfo* out);
// Appends `chunk` to `buffer` and takes frames off its front until a good
// device information reply is found; the buffer keeps only what may still
// begin a frame.
bool takeDeviceInfoReply(QByteArray& buffer, const QByteArray& chunk, DeviceVersionInfo* out);
// Looks for a device information reply with either magic order (a new APP
// may answer with 55 AA) anywhere in `scan`.
bool scanVersionReply(const QByteArray& scan, DeviceVersionInfo* out);
QString versionText(const DeviceVersionInfo& info);

// Up to 48 bytes as "AA 55 0F", for log lines.
QString hexSample(const QByteArray& bytes);

}  // namespace zeq::fw
