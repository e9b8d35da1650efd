/*
 * Checks the glove's wire protocol from the inside out: building frames, finding a reply in a
 * stream of reads, decoding the device record, then whole queries over a pseudo-terminal to a
 * simulated glove. richDevice fills the simulator's device, the simulator encodes it, and
 * expectRecordMatches compares the decoded record with that source. The parser alone and the full
 * query run through the same kLayouts table. Tests on the fixture call startGlove before they
 * touch port or glove.
 */
#include "reply_scanner.h"
#include "test_support.h"

#include <zelora_magsensor/crc32.h>
#include <zeq/glove_protocol.h>

#include <QElapsedTimer>

#include <cstring>
#include <string>

namespace protocol_test {
namespace {

using namespace zeq::fw;
using glovesim::Bytes;
using glovesim::Fault;
using glovesim::PtyGlove;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(GloveFrames, CrcAndRequestFramesMatchTheWireExamples) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The common zlib CRC-32 gives 0x352441C2 for "abc", so it cannot stand in for this function.
    EXPECT_EQ(zelora_magsensor::crc32(abc, 3), 0xCBA7F2E7u);

    struct Case {
        const char* label;
        Bytes frame;
        Bytes expected;
    };
    // Written out byte by byte, so the builder is not checked against itself. Two magic bytes, two
    // command bytes, then the length low byte first: 0x18 0x00 is 24. With 24 zero bytes and a
    // 4-byte checksum the frame is 34 bytes. The parameter request below has the magic the other
    // way round and length 0, hence 10 bytes.
    Bytes deviceInfo = {0x55, 0xAA, 0x01, 0x00, 0x18, 0x00};
    deviceInfo.insert(deviceInfo.end(), 24, 0);
    deviceInfo.insert(deviceInfo.end(), {0xBD, 0xDB, 0x31, 0x34});
    const Case cases[] = {
        {"device information request", buildRequestFrame(kCmdDeviceInfo, Bytes(24, 0)), deviceInfo},
        {"transmitter information request", buildParamFrame(kCmdTxParamInfo, {}),
         {0xAA, 0x55, 0xF8, 0x75, 0x00, 0x00, 0x65, 0x35, 0xC0, 0x92}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.frame, c.expected);
    }
}

// One scanner run: each entry of reads goes to its own feed call, so a case decides where the
// stream is cut.
struct ScanCase {
    const char* label;
    std::vector<Bytes> reads;  // as they arrive
    bool found;
};

TEST(ReplyScanner, FindsTheReplyAmongNoiseAndAcrossReads) {
    const Bytes reply = PtyGlove::reply(kReplyDeviceInfo, Bytes(250, 0x11));
    Bytes badCrc = reply;
    // One flipped bit in the last checksum byte; header and payload stay valid, so only the
    // checksum can reject the frame.
    badCrc.back() ^= 0x01;
    const Bytes stream = PtyGlove::defaultStreamFrame(1);
    const Bytes other = PtyGlove::reply(kCmdTxParamInfo, Bytes(12, 0));
    // The last two bytes are the length, low byte first: 0xFFF8, or 65528. Adding 6 header and 4
    // checksum bytes gives 65538, which is 2 in 16 bits. A scanner that waited for such a payload
    // would never reach the reply behind it.
    const Bytes hugeHeader = {0xAA, 0x55, 0xFF, 0x00, 0xF8, 0xFF};
    // Just the first magic byte, so the cut falls inside the two-byte magic and the scanner has to
    // remember it until the next read.
    const Bytes firstHalf(reply.begin(), reply.begin() + 1);
    const Bytes rest(reply.begin() + 1, reply.end());

    const ScanCase cases[] = {
        {"bare reply", {reply}, true},
        {"stream frames and garbage first", {concat({{0x01, 0xAA, 0x02}, stream, stream, {0x55, 0xAA}, reply})}, true},
        {"bad checksum, then a good copy", {badCrc, reply}, true},
        {"bad checksum only", {badCrc}, false},
        {"reply to another request", {other}, false},
        {"magic split across reads", {concat({stream, firstHalf}), rest}, true},
        {"length of 0xFFF8 or more skipped by two bytes", {concat({hugeHeader, reply})}, true},
        {"request magic is not a reply", {PtyGlove::frame(0x55, 0xAA, kReplyDeviceInfo, Bytes(250, 0))}, false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new scanner for each case keeps leftover bytes from one case out of the next, while
        // reads within a case share its state.
        ReplyScanner scanner(kReplyDeviceInfo);
        Bytes found;
        for (const Bytes& bytes : c.reads) {
            found = scanner.feed(bytes.data(), bytes.size());
            if (!found.empty()) {
                // Stops at the first hit, since another feed would overwrite found.
                break;
            }
        }
        EXPECT_EQ(!found.empty(), c.found);
        if (c.found) {
            EXPECT_EQ(found, reply);
        }
    }
}

// Gives the fields values that mostly differ from each other and from node to node, so a wrong
// offset or index shows up as a mismatch. Node 2, for example, gets serial {0x1002, 0x2002,
// 0x3002}. Both the board number and the board text are set; payloadBytes decides which one the
// record shows.
glovesim::SimDeviceInfo richDevice(std::size_t payloadBytes) {
    glovesim::SimDeviceInfo d;
    d.payloadBytes = payloadBytes;
    d.mainSoftwareVersion = 0x01020304;
    d.mainHardwareVersion = 0x0A0B;
    d.baseBoardNumber = 12345;
    d.baseBoardText = {'V', '2', '.', '1'};
    for (int n = 0; n < glovesim::kSimNodes; ++n) {
        const auto u = static_cast<std::uint32_t>(n);
        d.nodeSerial[n] = {0x1000 + u, 0x2000 + u, 0x3000 + u};
        d.nodeSoftwareVersion[n] = 0x500 + u;
        d.nodeHardwareVersion[n] = 0x600 + u;
        d.nodeBaseBoardVersion[n] = static_cast<std::uint16_t>(0x70 + u);
        d.nodeFaultCode[n] = 0x80 + u;
        d.nodeCalibFlags[n] = static_cast<std::uint8_t>(n % 2);
    }
    d.mainSerial = {0x0000A1B2, 0xC3, 0xD4};
    d.mainFaultCode = 0x99;
    d.mainCalibFlag = 1;
    d.hand = 1;
    return d;
}

// baseText comes separately because the record holds text in both layouts, while the simulator
// keeps a number and a text.
void expectRecordMatches(const DeviceInfoRecord& r, const glovesim::SimDeviceInfo& d, const char* baseText) {
    EXPECT_EQ(r.mainSoftwareVersion, d.mainSoftwareVersion);
    EXPECT_EQ(r.mainHardwareVersion, d.mainHardwareVersion);
    EXPECT_STREQ(r.mainBaseBoardVersion, baseText);
    // Indexes the simulator's arrays with the parser's node count, so kNodeCount and kSimNodes
    // have to agree.
    for (int n = 0; n < kNodeCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(r.nodeSerial[n], d.nodeSerial[n]);
        EXPECT_EQ(r.nodeSoftwareVersion[n], d.nodeSoftwareVersion[n]);
        EXPECT_EQ(r.nodeHardwareVersion[n], d.nodeHardwareVersion[n]);
        EXPECT_EQ(r.nodeBaseBoardVersion[n], d.nodeBaseBoardVersion[n]);
        EXPECT_EQ(r.nodeFaultCode[n], d.nodeFaultCode[n]);
        EXPECT_EQ(r.nodeCalibFlags[n], d.nodeCalibFlags[n]);
    }
    EXPECT_EQ(r.mainSerial, d.mainSerial);
    EXPECT_EQ(r.mainFaultCode, d.mainFaultCode);
    EXPECT_EQ(r.mainCalibFlag, d.mainCalibFlag);
    EXPECT_EQ(r.hand, d.hand);
}

struct LayoutCase {
    std::size_t payloadBytes;
    std::uint16_t baseNumber;
    const char* baseText;
};

// 251 and 252 sit on either side of the layout switch. In the old layout 12345 becomes "2345", and
// 0 becomes an empty text, not "0".
constexpr LayoutCase kLayouts[] = {
    {250, 12345, "2345"},  // old layout: the number modulo 10000
    {251, 12345, "2345"},
    {250, 0, ""},
    {252, 0, "V2.1"},  // new layout: four characters, later fields 2 bytes on
    {260, 0, "V2.1"},
};

TEST(DeviceInfoParse, BothLayoutsFillTheRecord) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.payloadBytes);
        glovesim::SimDeviceInfo d = richDevice(c.payloadBytes);
        d.baseBoardNumber = c.baseNumber;
        const Bytes payload = PtyGlove::encodeDeviceInfo(d);
        DeviceInfoRecord r{};
        ASSERT_TRUE(parseDeviceInfo(payload.data(), payload.size(), &r));
        expectRecordMatches(r, d, c.baseText);
    }
}

TEST(DeviceInfoParse, NewLayoutReadsTheMainSerialTwoBytesOn) {
    // Built by hand instead of with encodeDeviceInfo, so the same offset mistake in encoder and
    // parser cannot cancel out. The serial is three little-endian 32-bit words at offset 84, which
    // is 82 in the old layout.
    Bytes payload(252, 0);
    const std::uint8_t serial[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    std::memcpy(payload.data() + 84, serial, sizeof(serial));
    std::memcpy(payload.data() + 8, "ABCD", 4);
    DeviceInfoRecord r{};
    ASSERT_TRUE(parseDeviceInfo(payload.data(), payload.size(), &r));
    EXPECT_EQ(r.mainSerial, (SerialNumber{1, 2, 3}));
    EXPECT_STREQ(r.mainBaseBoardVersion, "ABCD");
}

TEST(DeviceInfoParse, ShortPayloadIsRefusedAndZeroSerialsRecognised) {
    // One byte below 250, the smallest size in kLayouts.
    const Bytes payload(249, 0);
    DeviceInfoRecord r{};
    EXPECT_FALSE(parseDeviceInfo(payload.data(), payload.size(), &r));
    // Only the last word is set, which catches a check that looks at the first words alone.
    EXPECT_FALSE(isZeroSerial({0, 0, 1}));
    EXPECT_TRUE(isZeroSerial({0, 0, 0}));
}

class ProtocolOnPty : public ::testing::Test {
protected:
    // A second call within a test replaces both glove and port, so each loop case starts without
    // earlier requests or faults.
    void startGlove(glovesim::SimGloveParams params) {
        devtest::coreApp();
        glove = std::make_unique<PtyGlove>(std::move(params));
        ASSERT_TRUE(glove->start());
        port = devtest::openGlovePort(*glove);
    }
    void TearDown() override {
        // The port closes before the glove behind it goes away.
        port.reset();
        glove.reset();
    }
    // Declared before port, so plain member destruction also drops the port first.
    std::unique_ptr<PtyGlove> glove;
    std::unique_ptr<QextSerialPort> port;
};

TEST_F(ProtocolOnPty, DeviceQueryParsesBothLayouts) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.payloadBytes);
        glovesim::SimGloveParams params;
        params.device = richDevice(c.payloadBytes);
        params.device.baseBoardNumber = c.baseNumber;
        startGlove(params);
        DeviceInfoRecord r{};
        ASSERT_TRUE(queryDeviceInfo(port.get(), &r, 1500));
        expectRecordMatches(r, params.device, c.baseText);
        const auto requests = glove->requests();
        // Exactly one request: a query that is answered must not send again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].frame, buildRequestFrame(kCmdDeviceInfo, Bytes(24, 0)));
    }
}

TEST_F(ProtocolOnPty, ReplyFaultsThatStillCarryTheReplySucceed) {
    const Fault faults[] = {Fault::GarbageBefore, Fault::StreamFramesBefore, Fault::BadCrcThenGood, Fault::SplitReply};
    for (Fault f : faults) {
        SCOPED_TRACE(static_cast<int>(f));
        glovesim::SimGloveParams params;
        params.device = richDevice(252);
        startGlove(params);
        // The fault is tied to the command, so it has to be in place before the query sends it.
        glove->injectFault(kCmdDeviceInfo, f);
        DeviceInfoRecord r{};
        ASSERT_TRUE(queryDeviceInfo(port.get(), &r, 1500));
        expectRecordMatches(r, params.device, "V2.1");
    }
}

TEST_F(ProtocolOnPty, ReplyIsFoundWhileTheGloveStreams) {
    glovesim::SimGloveParams params;
    params.device = richDevice(252);
    startGlove(params);
    ASSERT_TRUE(sendAtLine(port.get(), kPcStreamLine));
    // Lets more than 200 stream bytes pile up unread, so the query starts with other data already
    // waiting ahead of its reply.
    ASSERT_TRUE(devtest::pumpUntil([&] { return port->bytesAvailable() > 200; }, devtest::kHangMs));
    DeviceInfoRecord r{};
    ASSERT_TRUE(queryDeviceInfo(port.get(), &r, 1500));
    EXPECT_EQ(r.mainSerial, params.device.mainSerial);
}

TEST_F(ProtocolOnPty, SilenceEndsTheWaitAtTheTimeOut) {
    glovesim::SimGloveParams params;
    params.device = richDevice(252);
    startGlove(params);
    glove->injectFault(kCmdDeviceInfo, Fault::Silence);
    QElapsedTimer timer;
    timer.start();
    DeviceInfoRecord r{};
    // Starts as true, so the later EXPECT_FALSE passes only if the query really returned and
    // reported failure.
    bool answered = true;
    // Only a wait that ignores its time-out misses the guard.
    EXPECT_TRUE(
        devtest::returnsWithin([&] { answered = queryDeviceInfo(port.get(), &r, 200); }, [] {}));
    EXPECT_FALSE(answered);
    // The lower bound: giving up before the full 200 ms fails as well.
    EXPECT_GE(timer.elapsed(), 200);
}

TEST_F(ProtocolOnPty, ShortDeviceInformationCountsAsNoReply) {
    glovesim::SimGloveParams params;
    // No fault is injected; the payload is just one byte too short to parse, and the caller sees
    // the same false as for silence.
    params.device = richDevice(249);
    startGlove(params);
    DeviceInfoRecord r{};
    EXPECT_FALSE(queryDeviceInfo(port.get(), &r, 300));
}

TEST_F(ProtocolOnPty, CommandLinesSwitchTheStream) {
    startGlove({});
    ASSERT_TRUE(sendAtLine(port.get(), kPcStreamLine));
    // Waiting for the stream to start matters: otherwise the wait for !streaming() below could
    // succeed before the pause line had any effect.
    ASSERT_TRUE(devtest::pumpUntil([&] { return glove->streaming(); }, devtest::kHangMs));
    ASSERT_TRUE(sendAtLine(port.get(), kStreamPauseLine));
    ASSERT_TRUE(devtest::pumpUntil([&] { return !glove->streaming(); }, devtest::kHangMs));
    EXPECT_EQ(glove->atLines(),
              (std::vector<std::string>{"AT+PC_STREAM=YES", "AT+STREAM_MODE=10001"}));
}

TEST(CommandLines, NeedAnOpenPort) {
    devtest::coreApp();
    EXPECT_FALSE(sendAtLine(nullptr, kStreamPauseLine));
    // Never opened, so the device name need not exist.
    QextSerialPort closed(QStringLiteral("ttyUnused"), QextSerialPort::Polling);
    EXPECT_FALSE(sendAtLine(&closed, kStreamPauseLine));
    // An empty result is how sendRequest reports failure.
    EXPECT_TRUE(sendRequest(&closed, kCmdDeviceInfo, Bytes(24, 0), kReplyDeviceInfo, 10).empty());
}

}  // namespace
}  // namespace protocol_test
