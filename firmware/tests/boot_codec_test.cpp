/*
 * Builds bootloader frames for the host side and checks them at fixed byte offsets, then forges
 * device replies and runs them through the byte-wise parser, the buffered device info reader and
 * the version scan. Forged replies are sealed with the codec's own crc32 and seed 1, so builder
 * and parser are compared with each other, while the published check value ties crc32 itself to
 * the standard. The last tests write entry settings, load them and inspect the resulting frame.
 * Multi-byte values are mostly copied in host order, so the expected bytes assume a little-endian
 * host.
 */
#include <zeq/fw/boot_codec.h>

#include "temp_settings.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstring>
#include <vector>

namespace zeq::fw {
namespace {

// Copies with memcpy because the offsets are often unaligned, such as 1037. There is no range
// check, so callers assert the frame size first.
quint32 u32At(const QByteArray& b, int at) {
    quint32 v;
    std::memcpy(&v, b.constData() + at, 4);
    return v;
}

// The quint8 casts stop sign extension: a raw char 0xFF would become -1 and set the whole upper
// half when combined.
quint16 u16At(const QByteArray& b, int at) {
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

// A device reply with either magic order.
QByteArray reply(quint16 id, const QByteArray& payload, bool swappedMagic = false) {
    // Frame layout is magic, id, payload length, payload, CRC. An 8-byte payload therefore makes 6
    // + 8 + 4 = 18 bytes.
    QByteArray f;
    f.append(swappedMagic ? "\x55\xAA" : "\xAA\x55", 2);
    f.append(char(id & 0xFF)).append(char(id >> 8));
    // The length field counts the payload alone, low byte first, without header or CRC.
    f.append(char(payload.size() & 0xFF)).append(char(payload.size() >> 8));
    f.append(payload);
    // The CRC must be taken before its own bytes are appended. It covers the magic too, so the two
    // magic orders give different CRCs for the same payload.
    const quint32 crc = crc32(1, f.constData(), quint32(f.size()));
    f.append(reinterpret_cast<const char*>(&crc), 4);
    return f;
}

QByteArray words(quint32 w0, quint32 w1) {
    QByteArray p(8, '\0');
    std::memcpy(p.data(), &w0, 4);
    std::memcpy(p.data() + 4, &w1, 4);
    return p;
}

// Feeds one byte per call, as a serial stream might arrive. The parser keeps its state between
// calls, while the fresh BootReply for each byte keeps fields of an earlier reply from leaking
// into the next one.
std::vector<BootReply> feedAll(BootReplyParser& parser, const QByteArray& bytes) {
    std::vector<BootReply> out;
    for (char c : bytes) {
        BootReply r;
        if (parser.feed(quint8(c), &r)) out.push_back(r);
    }
    return out;
}

TEST(Crc32, StandardCheckValueFromItsUsualSeedAndLinkSeed) {
    // The reflected CRC-32 of "123456789" is 0xCBF43926 with the usual
    // 0xFFFFFFFF seed and final inversion; without the inversion it is the
    // complement.
    const char text[] = "123456789";
    // The explicit length of 9 keeps the terminating NUL of the array out of the sum.
    EXPECT_EQ(crc32(0xFFFFFFFFu, text, 9), ~0xCBF43926u);
    // Zero length or null data gives back the seed unchanged, even when a non-zero length comes
    // with the null pointer.
    EXPECT_EQ(crc32(0, text, 0), 0u);
    EXPECT_EQ(crc32(1, nullptr, 5), 1u);
}

TEST(CommandFrame, LayoutAndCrc) {
    const QByteArray f = buildCommandFrame(kCmdPassthroughSelect, 2.0f, 0.0f, 3, 4, 5, 0xFFFFFFFFu);
    // Asserted rather than expected, since the reads below would run past a shorter frame.
    ASSERT_EQ(f.size(), kCommandFrameBytes);
    EXPECT_EQ(quint8(f[0]), 0x55);
    EXPECT_EQ(quint8(f[1]), 0xAA);
    EXPECT_EQ(u16At(f, 2), kCmdPassthroughSelect);
    // The 24 payload bytes are two floats at 6 and 10, then four integers at 14, 18, 22 and 26.
    // The CRC follows at 6 + 24 = 30.
    EXPECT_EQ(u16At(f, 4), 24);
    float p0;
    std::memcpy(&p0, f.constData() + 6, 4);
    EXPECT_EQ(p0, 2.0f);
    EXPECT_EQ(u32At(f, 14), 3u);
    EXPECT_EQ(u32At(f, 26), 0xFFFFFFFFu);
    EXPECT_EQ(u32At(f, 30), crc32(1, f.constData(), 30));

    const QByteArray v = buildVersionRequestFrame();
    EXPECT_EQ(u16At(v, 2), 1);
    EXPECT_EQ(v.mid(6, 24), QByteArray(24, '\0'));
}

TEST(DataFrame, ShortChunkIsZeroFilledAndCarriesItsLength) {
    const QByteArray data(100, char(0x5A));
    const QByteArray f = buildDataFrame(kCmdProgram, 0, 0x1400, 100, data.constData());
    ASSERT_EQ(f.size(), kDataFrameBytes);
    EXPECT_EQ(u16At(f, 2), kCmdProgram);
    // 1031 is the fixed 1024-byte data field plus a 4-byte offset, a 2-byte chunk length and one
    // more byte. The offset thus sits at 6 + 1024 = 1030 however short the chunk is.
    EXPECT_EQ(u16At(f, 4), 1031);
    EXPECT_EQ(f.mid(6, 100), data);
    // 106 is 6 + 100, and 1024 - 100 leaves 924 bytes of fill.
    EXPECT_EQ(f.mid(106, 924), QByteArray(924, '\0'));
    EXPECT_EQ(u32At(f, 1030), 0x1400u);
    EXPECT_EQ(u16At(f, 1034), 100);
    EXPECT_EQ(quint8(f[1036]), 0);
    EXPECT_EQ(u32At(f, 1037), crc32(1, f.constData(), 1037));

    // Null data with a non-zero size must give a zeroed field instead of a read through the
    // pointer.
    const QByteArray empty = buildDataFrame(kCmdProgram, 0, 0, 50, nullptr);
    EXPECT_EQ(empty.mid(6, 1024), QByteArray(1024, '\0'));
}

TEST(ProgramFrame, VariableLength) {
    const QByteArray data(48, char(7));
    const QByteArray f = buildProgramFrame(2048, 48, data.constData());
    // The 17 extra bytes are the 6-byte header, 7 trailing payload bytes and the 4-byte CRC.
    // Unlike the data frame there is no fill, so the trailer moves with the chunk: 6 + 48 puts the
    // offset at 54.
    ASSERT_EQ(f.size(), 48 + 17);
    EXPECT_EQ(u16At(f, 2), kCmdProgram);
    EXPECT_EQ(u16At(f, 4), 55);
    EXPECT_EQ(f.mid(6, 48), data);
    EXPECT_EQ(u32At(f, 54), 2048u);
    EXPECT_EQ(u16At(f, 58), 48);
    EXPECT_EQ(quint8(f[60]), 0);
    EXPECT_EQ(u32At(f, 61), crc32(1, f.constData(), 61));
}

TEST(BootReplyParserTest, WordsByIdAndPayloadLength) {
    struct Case {
        quint16 id;
        QByteArray payload;
        quint32 word0;
        quint32 word1;
    };
    // Which words are filled depends on the id: status gives both, image CRC and program ack give
    // just the second, and id 255 gives neither. The raw payload is handed over in each case.
    const Case cases[] = {
        {kReplyStatus, words(16, 7), 16, 7},
        {kReplyStatus, QByteArray("\x10\0\0\0\x01", 5), 0, 0},  // 4..7 bytes: no words
        {kReplyImageCrc, words(1, 0xDEADBEEF), 0, 0xDEADBEEF},
        {kReplyProgramAck, words(9, 3072), 0, 3072},
        {255, words(5, 6), 0, 0},
    };
    for (const Case& c : cases) {
        BootReplyParser parser;
        parser.reset();
        const auto got = feedAll(parser, reply(c.id, c.payload));
        // Must stop here on a mismatch, because got[0] is read next.
        ASSERT_EQ(got.size(), 1u) << c.id;
        EXPECT_EQ(got[0].id, c.id);
        EXPECT_EQ(got[0].word0, c.word0) << c.id;
        EXPECT_EQ(got[0].word1, c.word1) << c.id;
        EXPECT_EQ(got[0].payload, c.payload);
    }
}

TEST(BootReplyParserTest, ResynchronisesOnDamageAndForeignBytes) {
    QByteArray bad = reply(kReplyStatus, words(16, 0));
    // Flips one bit of the stored CRC, leaving header and payload intact.
    bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x01);
    const QByteArray good = reply(kReplyProgramAck, words(0, 1024));
    // A 1024-byte payload is too long for this parser, although takeDeviceInfoReply accepts the
    // same length.
    const QByteArray longReply = reply(7, QByteArray(1024, 'x'));
    // The explicit size is needed because the header contains NUL bytes.
    const QByteArray zeroLength("\xAA\x55\x64\x00\x00\x00", 6);
    const QByteArray hugeLength("\xAA\x55\x64\x00\xFF\xFF", 6);
    // A host-side frame (55 AA) and a stream-like frame between replies.
    const QByteArray foreign = buildCommandFrame(3, 100.0f, 0, 0, 0, 0, 0);

    struct Case {
        const char* name;
        QByteArray bytes;
        std::vector<quint16> ids;
    };
    // In each row the parser has to recover in time for the good reply. In the garbage row the
    // last AA and first 55 form a magic, and the following 55 bytes read as length 0x5555 = 21845;
    // waiting for that many bytes would swallow the good reply.
    const Case cases[] = {
        {"bad crc then good", bad + good, {kReplyProgramAck}},
        {"AA AA 55", QByteArray("\xAA", 1) + good, {kReplyProgramAck}},
        {"length 1024 refused", longReply + good, {kReplyProgramAck}},
        {"length 0", zeroLength + good, {kReplyProgramAck}},
        {"length 65535", hugeLength + good, {kReplyProgramAck}},
        {"foreign frames", foreign + good + foreign + good, {kReplyProgramAck, kReplyProgramAck}},
        {"garbage", QByteArray(5000, char(0xAA)) + QByteArray(300, char(0x55)) + good,
         {kReplyProgramAck}},
    };
    for (const Case& c : cases) {
        BootReplyParser parser;
        parser.reset();
        std::vector<quint16> ids;
        for (const BootReply& r : feedAll(parser, c.bytes)) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(BootReplyParserTest, NoOutputMeansNoFrame) {
    BootReplyParser parser;
    parser.reset();
    int completed = 0;
    // Without an output pointer even the last byte of a valid reply must not report a completed
    // frame.
    for (char c : reply(kReplyStatus, words(16, 0))) completed += parser.feed(quint8(c), nullptr);
    EXPECT_EQ(completed, 0);
}

TEST(TakeDeviceInfoReply, EdgeCases) {
    const QByteArray v7 = reply(255, words(7, 0));
    const QByteArray v9 = reply(255, words(9, 0));
    QByteArray corrupt = v7;
    // Index 7 is the second payload byte. Without the CRC check the version would read 7 + 0x4000
    // = 16391 instead of being skipped.
    corrupt[7] = char(corrupt[7] ^ 0x40);
    const QByteArray len1024 = reply(255, QByteArray(1024, '\x02'));

    struct Case {
        const char* name;
        QByteArray bytes;
        bool found;
        quint32 version;
    };
    // Replies that don't qualify must be passed over within one call, so the later v9 is still
    // found. The version is the first four payload bytes, hence 0x02020202 for the long reply.
    const Case cases[] = {
        {"plain", v7, true, 7},
        {"short payload skipped", reply(255, QByteArray(3, '\x01')) + v9, true, 9},
        {"other id skipped", reply(100, words(16, 0)) + v9, true, 9},
        {"bad crc skipped", corrupt + v9, true, 9},
        {"length 1024 accepted", len1024, true, 0x02020202},
        {"garbage first", QByteArray("\x01\x02\xAA\x03", 4) + v7, true, 7},
        {"unsigned", reply(255, words(0x80000001u, 0)), true, 0x80000001u},
    };
    for (const Case& c : cases) {
        QByteArray buffer;
        DeviceVersionInfo info;
        EXPECT_EQ(takeDeviceInfoReply(buffer, c.bytes, &info), c.found) << c.name;
        EXPECT_EQ(info.softwareVersion, c.version) << c.name;
    }
    EXPECT_EQ(versionText(DeviceVersionInfo{0x80000001u}), QStringLiteral("2147483649"));
}

TEST(TakeDeviceInfoReply, BufferWithoutMagicIsEmptiedAndSplitRepliesJoin) {
    QByteArray buffer;
    // Bytes that cannot begin a frame are dropped, so noise doesn't pile up in the caller's
    // buffer.
    EXPECT_FALSE(takeDeviceInfoReply(buffer, QByteArray(40, '\x11'), nullptr));
    EXPECT_TRUE(buffer.isEmpty());

    const QByteArray v = reply(255, words(42, 0));
    DeviceVersionInfo info;
    bool found = false;
    // The buffer carries the partial reply from call to call. The call stands left of the || so
    // that it runs for each byte.
    for (char c : v) found = takeDeviceInfoReply(buffer, QByteArray(1, c), &info) || found;
    EXPECT_TRUE(found);
    EXPECT_EQ(info.softwareVersion, 42u);
}

TEST(ScanVersionReply, EitherMagicOrder) {
    DeviceVersionInfo info;
    // The stray 55 in front makes 55 55 AA, so the scan has to retry from the second 55.
    EXPECT_TRUE(scanVersionReply(QByteArray("\x00\x55", 2) + reply(255, words(12, 0), true), &info));
    EXPECT_EQ(info.softwareVersion, 12u);
    // Three payload bytes cannot hold the 4-byte version; the next line fails on the id instead.
    EXPECT_FALSE(scanVersionReply(reply(255, QByteArray(3, '\x01'), true), &info));
    EXPECT_FALSE(scanVersionReply(reply(254, words(12, 0), true), &info));
}

TEST(HexSample, FirstFortyEightBytesUpperCase) {
    EXPECT_EQ(hexSample(QByteArray("\xAA\x05\x5b", 3)), QStringLiteral("AA 05 5B"));
    // 48 bytes give 96 digits and 47 separating spaces, 143 characters.
    EXPECT_EQ(hexSample(QByteArray(60, '\x01')).size(), 48 * 3 - 1);
    EXPECT_TRUE(hexSample({}).isEmpty());
}

class BootloaderEntryTest : public ::testing::Test {
protected:
    // Writes the three keys together, so a table row never inherits a value from the row before.
    void setAll(const QVariant& cmd, const QVariant& words, const QVariant& text) {
        settings.set(QStringLiteral("firmware/enterBootloaderCommand"), cmd);
        settings.set(QStringLiteral("firmware/enterBootloaderWords"), words);
        settings.set(QStringLiteral("firmware/nodeHandshakeText"), text);
    }
    testsupport::TempSettings settings;
};

TEST_F(BootloaderEntryTest, MissingByDefault) {
    QString error;
    EXPECT_FALSE(loadBootloaderEntry(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("BootLoader entry settings are missing"));
}

TEST_F(BootloaderEntryTest, ReadsTheFrameAndHandshake) {
    // Words may be decimal or 0x-prefixed hex, and 4294967295 is the largest that fits 32 bits.
    setAll(4660, QStringList{"1", "2", "0x30", "4", "5", "4294967295"}, "0123456789abcdef");
    BootloaderEntry entry;
    QString error;
    ASSERT_TRUE(loadBootloaderEntry(&entry, &error)) << error.toStdString();
    const QByteArray f = enterBootloaderFrame(entry);
    ASSERT_EQ(f.size(), kCommandFrameBytes);
    EXPECT_EQ(u16At(f, 2), 4660);
    EXPECT_EQ(u32At(f, 6), 1u);
    // The six words fill bytes 6 to 29 in order, so the third starts at 6 + 2 * 4 = 14.
    EXPECT_EQ(u32At(f, 14), 0x30u);
    EXPECT_EQ(u32At(f, 26), 0xFFFFFFFFu);
    EXPECT_EQ(u32At(f, 30), crc32(1, f.constData(), 30));
    EXPECT_EQ(bootHandshakeText(entry), QByteArray("0123456789abcdef"));
}

TEST_F(BootloaderEntryTest, RefusesMalformedValues) {
    const QStringList six{"1", "2", "3", "4", "5", "6"};
    struct Case {
        const char* name;
        QVariant cmd;
        QVariant words;
        QVariant text;
    };
    // Each row breaks one value and keeps the others valid. Cut to their field widths, 4294967296
    // would become 0 and 70000 would become 4464, so range has to be checked before narrowing. The
    // non-ASCII text has 16 characters but 17 UTF-8 bytes, so counting characters alone would let
    // it through.
    const Case cases[] = {
        {"five words", 1, QStringList{"1", "2", "3", "4", "5"}, "0123456789abcdef"},
        {"word not a number", 1, QStringList{"1", "2", "x", "4", "5", "6"}, "0123456789abcdef"},
        {"word above 32 bits", 1, QStringList{"1", "2", "4294967296", "4", "5", "6"}, "0123456789abcdef"},
        {"command above 16 bits", 70000, six, "0123456789abcdef"},
        {"15-byte handshake", 1, six, "0123456789abcde"},
        {"non-ASCII handshake", 1, six, QString::fromUtf8("0123456789abcde\xC3\xA9")},
    };
    for (const Case& c : cases) {
        setAll(c.cmd, c.words, c.text);
        BootloaderEntry entry;
        // Marker value that shows a refused load leaves the caller's entry untouched.
        entry.command = 77;
        QString error;
        EXPECT_FALSE(loadBootloaderEntry(&entry, &error)) << c.name;
        EXPECT_EQ(error, QStringLiteral("BootLoader entry settings are missing")) << c.name;
        EXPECT_EQ(entry.command, 77) << c.name;
    }
}

}  // namespace
}  // namespace zeq::fw
