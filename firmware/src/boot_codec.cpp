/*
 * Builds the frames sent to a device and decodes the replies that come back over a serial link.
 * Outgoing frames start 55 AA and replies start AA 55; then come a command or id, a payload
 * length, the payload and a CRC, all little-endian. Builders lay out a zeroed head, fill the
 * payload and append the CRC last, because it covers everything before it. Replies are read byte
 * by byte through a state machine, out of a growing buffer, or by scanning a finished capture. The
 * command, words and handshake text that enter the bootloader come from QSettings and are checked
 * in full before use.
 */
#include <zeq/fw/boot_codec.h>

#include <zelora_magsensor/crc32.h>
#include <zeq/glove_protocol.h>

#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cstring>

namespace zeq::fw {

namespace {

constexpr char kMagicOut0 = 0x55;
constexpr char kMagicOut1 = char(0xAA);
constexpr quint8 kReplyMagic0 = 0xAA;
constexpr quint8 kReplyMagic1 = 0x55;
// Two magic bytes, two of id, two of length and four of CRC. A reply with a 4-byte payload
// therefore takes 14 bytes, with its CRC at offset 10.
constexpr int kReplyOverhead = 10;
// The buffer decoder admits one byte more than the byte-wise parser.
constexpr int kMaxBufferedPayload = 1024;
constexpr int kHexSampleBytes = 48;

void putU16(QByteArray& out, int at, quint16 v) {
    out[at] = char(v & 0xFF);
    out[at + 1] = char(v >> 8);
}

void putU32(QByteArray& out, int at, quint32 v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

quint16 getU16(const char* p) {
    return quint16(quint8(p[0]) | (quint8(p[1]) << 8));
}

// Each byte is widened to quint32 before the shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
quint32 getU32(const char* p) {
    return quint32(quint8(p[0])) | (quint32(quint8(p[1])) << 8) | (quint32(quint8(p[2])) << 16) |
           (quint32(quint8(p[3])) << 24);
}

quint32 floatBits(float f) {
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Must be the last step of a builder: the CRC covers the magic up to the last payload byte, so a
// later change to the frame would make it invalid.
void appendCrc(QByteArray& frame) {
    const int n = frame.size();
    frame.resize(n + 4);
    putU32(frame, n, crc32(kFrameCrcInit, frame.constData(), quint32(n)));
}

// A frame's magic, command word and payload length.
QByteArray frameHead(quint16 cmd, quint16 payloadLength, int totalBytes) {
    // Leaves out the four CRC bytes, which appendCrc adds. The zero fill also supplies any payload
    // byte that a builder does not write.
    QByteArray frame(totalBytes - 4, '\0');
    frame[0] = kMagicOut0;
    frame[1] = kMagicOut1;
    putU16(frame, 2, cmd);
    putU16(frame, 4, payloadLength);
    return frame;
}

bool parseWord(const QString& text, quint32* out) {
    bool ok = false;
    // Base 0 follows C prefixes: "0x10" gives 16, "010" gives 8 and "10" gives 10. Parsing in 64
    // bits lets the next check refuse values above 32 bits instead of cutting them; on failure
    // *out is untouched.
    const qulonglong v = text.trimmed().toULongLong(&ok, 0);
    if (!ok || v > 0xFFFFFFFFull) return false;
    *out = quint32(v);
    return true;
}

// An INI value with bare commas is read back as a list, a quoted one as a single string, so both
// forms are accepted.
QStringList settingList(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList)
        return value.toStringList();
    return value.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
}

}  // namespace

// Empty input returns the running value unchanged. BootReplyParser chains one-byte calls through
// init and expects the same result as one call over the whole span.
quint32 crc32(quint32 init, const void* data, quint32 len) {
    if (data == nullptr || len == 0) return init;
    return zelora_magsensor::crc32Update(init, static_cast<const std::uint8_t*>(data), len);
}

QByteArray buildCommandFrameWords(quint16 cmd, const std::array<quint32, 6>& words) {
    QByteArray frame = frameHead(cmd, kCommandPayloadBytes, kCommandFrameBytes);
    for (int i = 0; i < 6; ++i) putU32(frame, 6 + 4 * i, words[std::size_t(i)]);
    appendCrc(frame);
    return frame;
}

// The two floats travel as their raw IEEE 754 bits, not converted to integers: 1.0f becomes
// 0x3F800000 and is sent as 00 00 80 3F.
QByteArray buildCommandFrame(quint16 cmd, float p0, float p1, quint32 p2, quint32 p3, quint32 p4,
                             quint32 p5) {
    return buildCommandFrameWords(cmd, {floatBits(p0), floatBits(p1), p2, p3, p4, p5});
}

QByteArray buildVersionRequestFrame() {
    return buildCommandFrame(kCmdDeviceInfo, 0.0f, 0.0f, 0, 0, 0, 0);
}

QByteArray buildDataFrame(quint8 cmd, quint8 flag, quint32 offset, quint16 len, const char* data) {
    QByteArray frame = frameHead(cmd, kDataFramePayloadBytes, kDataFrameBytes);
    const int copied = data != nullptr ? qMin<int>(len, kChunkBytes) : 0;
    if (copied > 0) std::memcpy(frame.data() + 6, data, std::size_t(copied));
    putU32(frame, 6 + kChunkBytes, offset);
    putU16(frame, 10 + kChunkBytes, len);
    frame[12 + kChunkBytes] = char(flag);
    appendCrc(frame);
    return frame;
}

// The frame shrinks with the data, unlike the fixed-size data frame. For n = 16 the payload length
// is 23 and the frame 33 bytes: data at 6, offset at 22, length at 26, a zero byte at 28 and the
// CRC at 29. Null data gives a frame with n = 0.
QByteArray buildProgramFrame(quint32 offset, quint16 len, const char* data) {
    const quint16 n = data != nullptr ? qMin<quint16>(len, kChunkBytes) : 0;
    QByteArray frame = frameHead(kCmdProgram, quint16(n + 7), n + 17);
    if (n > 0) std::memcpy(frame.data() + 6, data, n);
    putU32(frame, 6 + n, offset);
    putU16(frame, 10 + n, n);
    appendCrc(frame);
    return frame;
}

// Both pointers may be null, which turns the call into a plain check of the settings. The entry is
// assembled locally, so *out changes only when every part has passed.
bool loadBootloaderEntry(BootloaderEntry* out, QString* error) {
    const auto fail = [error] {
        if (error) *error = QString::fromLatin1(kEntrySettingsMissingText);
        return false;
    };
    QSettings settings;
    const QVariant cmdValue = settings.value(QStringLiteral("firmware/enterBootloaderCommand"));
    const QVariant wordsValue = settings.value(QStringLiteral("firmware/enterBootloaderWords"));
    const QVariant textValue = settings.value(QStringLiteral("firmware/nodeHandshakeText"));
    if (!cmdValue.isValid() || !wordsValue.isValid() || !textValue.isValid()) return fail();

    BootloaderEntry entry;
    quint32 cmd = 0;
    if (!parseWord(cmdValue.toString(), &cmd) || cmd > 0xFFFF) return fail();
    entry.command = quint16(cmd);
    const QStringList words = settingList(wordsValue);
    if (words.size() != int(entry.words.size())) return fail();
    for (int i = 0; i < words.size(); ++i) {
        if (!parseWord(words[i], &entry.words[std::size_t(i)])) return fail();
    }
    const QString text = textValue.toString();
    if (text.size() != kHandshakeBytes) return fail();
    // Only ASCII passes, so toLatin1 yields exactly one unchanged byte for each character and the
    // length checked above holds for the bytes too.
    for (const QChar c : text) {
        if (c.unicode() > 0x7F) return fail();
    }
    entry.handshake = text.toLatin1();
    if (out) *out = entry;
    return true;
}

QByteArray enterBootloaderFrame(const BootloaderEntry& entry) {
    return buildCommandFrameWords(entry.command, entry.words);
}

QByteArray bootHandshakeText(const BootloaderEntry& entry) {
    return entry.handshake;
}

void BootReplyParser::reset() {
    state = 0;
    crc = kFrameCrcInit;
    index = 0;
    id = 0;
    length = 0;
    idLow = 0;
    lengthLow = 0;
    crcBytes = {};
    payload.fill(0);
}

// Returns true only on the last CRC byte of a valid frame, and only then writes *out. States 0 and
// 1 match the magic, 2 to 5 read id and length, 6 the payload, and the rest the CRC. A null out
// makes even a valid frame return false.
bool BootReplyParser::feed(quint8 byte, BootReply* out) {
    const auto start = [this, byte] {
        reset();
        crc = crc32(kFrameCrcInit, &byte, 1);
        state = 1;
    };
    // Covers the second magic byte through the payload; the first byte is hashed in start(), and
    // the CRC bytes must stay out of the sum.
    if (state >= 1 && state <= 6) crc = crc32(crc, &byte, 1);
    switch (state) {
    case 0:
        if (byte == kReplyMagic0) start();
        return false;
    case 1:
        if (byte == kReplyMagic1) {
            state = 2;
        } else if (byte == kReplyMagic0) {
            // A repeated 0xAA may itself be the real first byte, so AA AA 55 still locks on: the
            // sum restarts from the second AA.
            start();
        } else {
            reset();
        }
        return false;
    case 2:
        idLow = byte;
        state = 3;
        return false;
    case 3:
        id = quint16(idLow | (byte << 8));
        state = 4;
        return false;
    case 4:
        lengthLow = byte;
        state = 5;
        return false;
    case 5:
        length = quint16(lengthLow | (byte << 8));
        // Refused here, before state 6 uses the length as its bound for writing into the payload
        // array.
        if (length == 0 || length > kMaxPayload) {
            reset();
        } else {
            index = 0;
            state = 6;
        }
        return false;
    case 6:
        payload[index++] = byte;
        if (index >= length) state = 7;
        return false;
    case 7:
    case 8:
    case 9:
        crcBytes[std::size_t(state - 7)] = byte;
        ++state;
        return false;
    default: {
        const quint32 received = quint32(crcBytes[0]) | (quint32(crcBytes[1]) << 8) |
                                 (quint32(crcBytes[2]) << 16) | (quint32(byte) << 24);
        const bool good = received == crc && out != nullptr;
        if (good) {
            out->id = id;
            out->payload = QByteArray(reinterpret_cast<const char*>(payload.data()), length);
            out->word0 = 0;
            out->word1 = 0;
            // word1 reads payload bytes 4 to 7, so eight bytes are needed; with fewer, both words
            // stay 0.
            if (length > 7) {
                const char* p = out->payload.constData();
                if (id == kReplyStatus) out->word0 = getU32(p);
                if (id == kReplyStatus || id == kReplyImageCrc || id == kReplyProgramAck)
                    out->word1 = getU32(p + 4);
            }
        }
        reset();
        return good;
    }
    }
}

bool parseDeviceInfoPayload(const QByteArray& payload, DeviceVersionInfo* out) {
    if (payload.size() < 4) return false;
    if (out) out->softwareVersion = getU32(payload.constData());
    return true;
}

// The caller keeps buffer between calls, so a reply split over several chunks is completed later.
// Valid frames with another id are consumed and skipped; bytes after the wanted reply stay for the
// next call.
bool takeDeviceInfoReply(QByteArray& buffer, const QByteArray& chunk, DeviceVersionInfo* out) {
    buffer.append(chunk);
    const QByteArray magic("\xAA\x55", 2);
    while (buffer.size() >= kReplyOverhead) {
        const qsizetype at = buffer.indexOf(magic);
        if (at < 0) {
            buffer.clear();
            return false;
        }
        if (at > 0) {
            buffer.remove(0, at);
            if (buffer.size() < kReplyOverhead) return false;
        }
        const char* p = buffer.constData();
        const quint16 id = getU16(p + 2);
        const int length = getU16(p + 4);
        if (length == 0 || length > kMaxBufferedPayload) {
            // Dropping just the two magic bytes lets the search find a real frame that begins
            // inside the false one.
            buffer.remove(0, 2);
            continue;
        }
        if (buffer.size() < length + kReplyOverhead) return false;
        if (crc32(kFrameCrcInit, p, quint32(length + 6)) != getU32(p + 6 + length)) {
            buffer.remove(0, 2);
            continue;
        }
        const QByteArray payload = buffer.mid(6, length);
        buffer.remove(0, length + kReplyOverhead);
        if (id == kReplyDeviceInfo && parseDeviceInfoPayload(payload, out)) return true;
    }
    return false;
}

// Works on a finished capture without changing it and accepts the magic in either order. Since it
// moves on one byte after a mismatch, noise or a broken frame in front does not hide a later
// reply.
bool scanVersionReply(const QByteArray& scan, DeviceVersionInfo* out) {
    const char* p = scan.constData();
    const qsizetype n = scan.size();
    for (qsizetype at = 0; at + kReplyOverhead <= n; ++at) {
        const quint8 m0 = quint8(p[at]);
        const quint8 m1 = quint8(p[at + 1]);
        if (!((m0 == 0xAA && m1 == 0x55) || (m0 == 0x55 && m1 == 0xAA))) continue;
        if (getU16(p + at + 2) != kReplyDeviceInfo) continue;
        const qsizetype length = getU16(p + at + 4);
        // A version needs four payload bytes, and the whole frame must lie inside the capture
        // before its CRC is read.
        if (length <= 3 || at + length + kReplyOverhead > n) continue;
        if (crc32(kFrameCrcInit, p + at, quint32(length + 6)) != getU32(p + at + 6 + length)) continue;
        if (out) out->softwareVersion = getU32(p + at + 6);
        return true;
    }
    return false;
}

QString versionText(const DeviceVersionInfo& info) {
    return QString::number(info.softwareVersion);
}

QString hexSample(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.left(kHexSampleBytes).toHex(' ').toUpper());
}

}  // namespace zeq::fw
