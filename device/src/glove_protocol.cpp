/*
 * Builds the glove's binary frames, sends them and waits for the matching reply, from which the
 * device information record is decoded. A request first drops stale input, then writes the whole
 * frame, then feeds incoming bytes to a scanner until that returns a frame or the time is up.
 * Request and parameter frames differ only in the order of their two magic bytes. Multi-byte
 * values are little-endian throughout, in frames and payloads alike.
 */
#include <zeq/glove_protocol.h>
#include <zeq/qextserialport.h>

#include "glove_link_io.h"
#include "reply_scanner.h"

#include <zelora_magsensor/crc32.h>

#include <QElapsedTimer>
#include <QIODevice>
#include <QThread>

#include <cstring>
#include <mutex>

namespace zeq::fw {
namespace {

// Replies arrive within milliseconds once the glove answers; polling every
// 5 ms keeps the wait cheap without adding noticeable delay.
constexpr unsigned long kReplyPollMs = 5;

constexpr std::size_t kDeviceInfoRequestPayload = 24;
// From this payload length on, the base board field takes four bytes and not two, which moves
// every later field on by 2.
constexpr std::size_t kNewLayoutMinPayload = 252;

// The frame holds the magic at 0 and 1, the command at 2, the payload length at 4, the payload
// after the header, and last a checksum over all bytes before it. Low bytes go first: command
// 0x0102 puts 0x02 at 2 and 0x01 at 3.
std::vector<std::uint8_t> buildFrame(std::uint8_t magic0, std::uint8_t magic1,
                                     std::uint16_t command,
                                     const std::vector<std::uint8_t>& payload) {
    // The length field has 16 bits, so a payload may hold at most 65535 bytes.
    const auto length = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> frame(std::size_t{length} + kFrameOverheadBytes, 0);
    frame[0] = magic0;
    frame[1] = magic1;
    frame[2] = static_cast<std::uint8_t>(command & 0xFF);
    frame[3] = static_cast<std::uint8_t>(command >> 8);
    frame[4] = static_cast<std::uint8_t>(length & 0xFF);
    frame[5] = static_cast<std::uint8_t>(length >> 8);
    std::copy_n(payload.begin(), length, frame.begin() + kFrameHeaderBytes);
    const std::uint32_t crc = zelora_magsensor::crc32(frame.data(), length + kFrameHeaderBytes);
    for (int i = 0; i < 4; ++i) {
        frame[length + kFrameHeaderBytes + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return frame;
}

// Reads little-endian values at byte offsets. They are put together byte by byte, so an offset
// needs no alignment. Nothing is checked against the payload's end: the caller has to know that
// the length covers every offset it asks for.
class PayloadReader {
public:
    explicit PayloadReader(const std::uint8_t* payload) : p_(payload) {}

    std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(p_[at] | (p_[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at) const {
        return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    }
    template <std::size_t N>
    void u32s(std::size_t at, std::uint32_t (&out)[N]) const {
        for (std::size_t i = 0; i < N; ++i) {
            out[i] = u32(at + 4 * i);
        }
    }
    void serial(std::size_t at, SerialNumber& out) const {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = u32(at + 4 * i);
        }
    }
    const std::uint8_t* at(std::size_t offset) const { return p_ + offset; }

private:
    const std::uint8_t* p_;
};

}  // namespace

void drainPort(QIODevice* port) {
    // QIODevice::readAll is not virtual, so a serial port is cast to its own type and asked
    // directly; other devices go through the base class.
    auto* serial = qobject_cast<QextSerialPort*>(port);
    while (port->bytesAvailable() > 0) {
        // A port that reports bytes but yields none has failed; stop rather
        // than spin.
        if ((serial ? serial->readAll() : port->readAll()).isEmpty()) {
            break;
        }
    }
}

bool sendBytes(QIODevice* port, const std::uint8_t* data, std::size_t size) {
    drainPort(port);
    auto* serial = qobject_cast<QextSerialPort*>(port);
    // One message, however many writes it takes.
    std::unique_lock<std::recursive_mutex> whole;
    // Other devices have no such lock, and for them the guard stays empty.
    if (serial) whole = std::unique_lock<std::recursive_mutex>(serial->writeLock());
    std::size_t done = 0;
    while (done < size) {
        const qint64 n = port->write(reinterpret_cast<const char*>(data + done),
                                     static_cast<qint64>(size - done));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (serial) {
        // Released before the flush, so that other threads can write while it runs.
        whole.unlock();
        serial->flush();
    }
    return true;
}

bool sendAtLine(QIODevice* port, const QByteArray& line) {
    if (!port || !port->isOpen()) {
        return false;
    }
    return sendBytes(port, reinterpret_cast<const std::uint8_t*>(line.constData()),
                     static_cast<std::size_t>(line.size()));
}

std::vector<std::uint8_t> buildRequestFrame(std::uint16_t command,
                                            const std::vector<std::uint8_t>& payload) {
    return buildFrame(0x55, 0xAA, command, payload);
}

std::vector<std::uint8_t> buildParamFrame(std::uint16_t command,
                                          const std::vector<std::uint8_t>& payload) {
    return buildFrame(0xAA, 0x55, command, payload);
}

// One scanner lives for the whole wait, so the bytes of a reply may come in over several reads.
// The timeout covers the whole wait and is not extended by arriving bytes. A missing port and a
// timeout both give an empty result.
std::vector<std::uint8_t> awaitReply(QIODevice* port, std::uint16_t replyId, int timeoutMs) {
    if (!port) {
        return {};
    }
    ReplyScanner scanner(replyId);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const qint64 available = port->bytesAvailable();
        if (available <= 0) {
            QThread::msleep(kReplyPollMs);
            continue;
        }
        const QByteArray bytes = port->read(available);
        std::vector<std::uint8_t> frame = scanner.feed(
            reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
        if (!frame.empty()) {
            return frame;
        }
    }
    return {};
}

// An empty result stands for a closed port, a failed write and a timeout alike; the caller cannot
// tell them apart.
std::vector<std::uint8_t> sendRequest(QIODevice* port, std::uint16_t command,
                                      const std::vector<std::uint8_t>& payload,
                                      std::uint16_t replyId, int timeoutMs) {
    if (!port || !port->isOpen()) {
        return {};
    }
    const std::vector<std::uint8_t> frame = buildRequestFrame(command, payload);
    if (!sendBytes(port, frame.data(), frame.size())) {
        return {};
    }
    return awaitReply(port, replyId, timeoutMs);
}

bool queryDeviceInfo(QIODevice* port, DeviceInfoRecord* out, int timeoutMs) {
    const std::vector<std::uint8_t> reply =
        sendRequest(port, kCmdDeviceInfo, std::vector<std::uint8_t>(kDeviceInfoRequestPayload, 0),
                    kReplyDeviceInfo, timeoutMs);
    // Makes sure that the two length bytes read next exist.
    if (reply.size() < kFrameOverheadBytes) {
        return false;
    }
    const std::size_t length = reply[4] | (static_cast<std::size_t>(reply[5]) << 8);
    // The length is the glove's own claim, so it has to reach the minimum and also fit the bytes
    // that really came in before the parser relies on it.
    if (length < kDeviceInfoMinPayload || reply.size() < length + kFrameHeaderBytes) {
        return false;
    }
    return parseDeviceInfo(reply.data() + kFrameHeaderBytes, length, out);
}

// Offsets are written for the older layout, and s adds the shift of the newer one: the main serial
// lies at 82 or 84, the serial of node 2 at 10 + 24 = 34 or at 36. The length is checked once, up
// front. The last byte read is at 230 + s, so kDeviceInfoMinPayload must not fall below 231.
bool parseDeviceInfo(const std::uint8_t* payload, std::size_t length, DeviceInfoRecord* out) {
    if (!payload || !out || length < kDeviceInfoMinPayload) {
        return false;
    }
    const PayloadReader in(payload);
    const bool newLayout = length >= kNewLayoutMinPayload;
    const std::size_t s = newLayout ? 2 : 0;

    out->mainSoftwareVersion = in.u32(0);
    out->mainHardwareVersion = in.u32(4);
    // Cleared first, because the copies below write four bytes at most and add no terminator.
    std::memset(out->mainBaseBoardVersion, 0, sizeof(out->mainBaseBoardVersion));
    if (newLayout) {
        std::memcpy(out->mainBaseBoardVersion, in.at(8), 4);
    } else {
        // Older boards report a number; four digits fit the text field.
        const unsigned value = in.u16(8) % 10000u;
        // 12345 is stored as "2345" and 7 as "7"; a remainder of 0 leaves the text empty.
        if (value != 0) {
            const QByteArray digits = QByteArray::number(value);
            std::memcpy(out->mainBaseBoardVersion, digits.constData(), static_cast<std::size_t>(digits.size()));
        }
    }
    for (int node = 0; node < kNodeCount; ++node) {
        in.serial(10 + s + 12 * static_cast<std::size_t>(node), out->nodeSerial[node]);
    }
    in.serial(82 + s, out->mainSerial);
    in.u32s(94 + s, out->nodeSoftwareVersion);
    in.u32s(118 + s, out->nodeHardwareVersion);
    for (int node = 0; node < kNodeCount; ++node) {
        out->nodeBaseBoardVersion[node] = in.u16(142 + s + 2 * static_cast<std::size_t>(node));
    }
    std::memcpy(out->unusedText, in.at(154 + s), 16);
    // The 16 bytes from the glove need not contain a terminator, so one is put behind them.
    out->unusedText[16] = '\0';
    std::memcpy(out->unusedBytes, in.at(170 + s), 16);
    out->unusedWord1 = in.u32(186 + s);
    out->unusedWord2 = in.u32(190 + s);
    in.u32s(194 + s, out->nodeFaultCode);
    out->mainFaultCode = in.u32(218 + s);
    std::memcpy(out->nodeCalibFlags, in.at(222 + s), kNodeCount);
    out->mainCalibFlag = *in.at(228 + s);
    out->unusedByte = *in.at(229 + s);
    out->hand = *in.at(230 + s);
    return true;
}

bool isZeroSerial(const SerialNumber& serial) {
    return serial[0] == 0 && serial[1] == 0 && serial[2] == 0;
}

}  // namespace zeq::fw
