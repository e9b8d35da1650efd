/*
 * Runs the node calibration re-import against a scripted port that answers each request through a
 * callback. The exchange leaves passthrough mode, sends a request with the pending node mask, asks
 * again for what a reply leaves over, and ends a successful import with a soft reboot. The tests
 * count the frames written and compare the exact user messages, then mix noise, cancellation and
 * silence into the wait. The reply builders write every field low byte first, independent of the
 * host.
 */
#include <zeq/fw/node_calib_import.h>

#include <zeq/fw/boot_codec.h>

#include "script_io.h"

#include <QElapsedTimer>

#include <qttestutil/hang_guard.h>

#include <gtest/gtest.h>

#include <functional>

namespace zeq::fw {
namespace {

using testsupport::ScriptIo;

// Same layout as the requests in this exchange: AA 55, id, payload length, payload, CRC. The CRC
// is taken over everything before it, so it has to be computed after the payload is appended.
QByteArray replyFrame(quint16 id, const QByteArray& payload) {
    QByteArray f(6, '\0');
    f[0] = char(0xAA);
    f[1] = char(0x55);
    f[2] = char(id & 0xFF);
    f[3] = char(id >> 8);
    f[4] = char(payload.size() & 0xFF);
    f[5] = char(payload.size() >> 8);
    f.append(payload);
    const quint32 crc = crc32(kFrameCrcInit, f.constData(), quint32(f.size()));
    for (int i = 0; i < 4; ++i) f.append(char((crc >> (8 * i)) & 0xFF));
    return f;
}

// The 16 bytes are the answered command at 0, the error at 2, the imported mask at 4, the
// remaining mask at 8 and the status word at 12. The default 30211 is 0x7603, the command of the
// request itself; another value marks a reply to something else.
QByteArray reimportPayload(quint16 error, quint32 imported, quint32 remaining, quint32 status, quint16 answered = 30211) {
    QByteArray p(16, '\0');
    const auto put = [&p](int at, quint32 v, int bytes) {
        for (int i = 0; i < bytes; ++i) p[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    put(0, answered, 2);
    put(2, error, 2);
    put(4, imported, 4);
    put(8, remaining, 4);
    put(12, status, 4);
    return p;
}

QByteArray reimportReply(quint16 error, quint32 imported, quint32 remaining, quint32 status) {
    return replyFrame(kReplyNodeCalibReimport, reimportPayload(error, imported, remaining, status));
}

// The mask is the first payload byte, right behind the six header bytes.
quint8 requestedMask(const QByteArray& request) {
    return quint8(request[6]);
}

// The main board as a function of the pending mask of each request.
void answerRequests(ScriptIo& io, std::function<QByteArray(quint8)> board) {
    // The callback is moved into the stored lambda because the parameter is gone once this
    // function returns, while frames arrive later.
    io.onFrame = [board = std::move(board)](const QByteArray& frame) {
        const quint16 cmd = quint16(quint8(frame[2]) | (quint8(frame[3]) << 8));
        // Frames with other commands, such as the passthrough select and the reboot, get no bytes
        // back.
        return cmd == kCmdNodeCalibReimport ? board(requestedMask(frame)) : QByteArray();
    };
}

TEST(NodeMaskText, NamesTheNodesInBitOrder) {
    // 0x21 has bits 0 and 5 set, the first and the last of the six node names.
    EXPECT_EQ(nodeMaskText(0x21), QStringLiteral("大拇指、小臂"));
    EXPECT_EQ(nodeMaskText(0x3F), QStringLiteral("大拇指、食指、中指、无名指、小拇指、小臂"));
    // Bits 6 and 7 belong to no node, so they add neither a name nor a separator.
    EXPECT_EQ(nodeMaskText(0xC0), QString());
    EXPECT_EQ(nodeMaskText(0), QString());
}

TEST(NodeCalibImport, RequestCarriesThePendingMaskAndTheFrameCrc) {
    const QByteArray request = buildReimportRequest(0x3F);
    ASSERT_EQ(request.size(), 14);
    // Reads as magic AA 55, command 0x7603, length 4, then mask 3F followed by 01 00 00. Commands
    // built by buildCommandFrame start with 55 AA instead.
    EXPECT_EQ(request.left(10), QByteArray::fromHex("AA550376" "0400" "3F010000"));
    const quint32 crc = crc32(kFrameCrcInit, request.constData(), 10);
    EXPECT_EQ(request.mid(10), QByteArray::fromRawData(reinterpret_cast<const char*>(&crc), 4));
}

TEST(NodeCalibImport, EmptyMaskLeavesThePortAlone) {
    ScriptIo io;
    // 0x40 is outside the six node bits, so nothing is left pending and the call succeeds without
    // a single write.
    const NodeCalibImportResult r = reimportNodeCalibration(io, 0x40);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.alreadyInSync);
    EXPECT_EQ(r.message, QStringLiteral("4A0本地参数已与460记录一致，无需重新导入"));
    EXPECT_TRUE(io.frames.isEmpty());
}

TEST(NodeCalibImport, ClosedPortAndFailedWritesEndWithTheirTexts) {
    ScriptIo closed;
    closed.open = false;
    EXPECT_EQ(reimportNodeCalibration(closed, 1).message, QStringLiteral("串口尚未打开"));

    ScriptIo noSelect;
    // Refusing every write makes the very first one fail, which is the step that leaves
    // passthrough mode.
    noSelect.acceptWrite = [](const QByteArray&) { return false; };
    EXPECT_EQ(reimportNodeCalibration(noSelect, 1).message, QStringLiteral("退出透传模式失败"));

    ScriptIo noRequest;
    // Refuses just frames that start with the request's magic and command, so the passthrough step
    // succeeds and the failure moves on to the request.
    noRequest.acceptWrite = [](const QByteArray& b) { return !b.startsWith(QByteArray::fromHex("AA550376")); };
    const NodeCalibImportResult r = reimportNodeCalibration(noRequest, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, QStringLiteral("发送重新导入指令失败"));
}

TEST(NodeCalibImport, PartialImportAsksAgainForTheRest) {
    ScriptIo io;
    // Asked for 0x07, the board imports 0x03 and leaves 0x04. The second request must carry 0x04
    // alone, and the result joins 0x03 and 0x04 to 0x07, three nodes, with one reboot at the end.
    answerRequests(io, [](quint8 pending) {
        return pending == 0x07 ? reimportReply(0, 0x03, 0x04, 0) : reimportReply(0, pending, 0, 0);
    });
    const NodeCalibImportResult r = reimportNodeCalibration(io, 0x07);
    const auto requests = io.framesOf(kCmdNodeCalibReimport);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requestedMask(requests[0]), 0x07);
    EXPECT_EQ(requestedMask(requests[1]), 0x04);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.alreadyInSync);
    EXPECT_EQ(r.importedMask, 0x07);
    EXPECT_EQ(r.message, QStringLiteral("参数导入成功，已发送软重启，共导入3条"));
    EXPECT_EQ(io.framesOf(kCmdSoftReboot).size(), 1);
}

TEST(NodeCalibImport, OutcomesOfOneReply) {
    struct Case {
        const char* name;
        quint8 mask;
        QByteArray reply;
        bool ok;
        bool inSync;
        quint8 noCalib;
        int requests;
        QString message;
    };
    // The low byte of the status names nodes without calibration, which don't make the import
    // fail: 0x03 imported and 0x04 without data still counts two. The flash row gets the same
    // error each time and is given up after three requests. In the last row the error concerns a
    // node that the same reply reports as imported, so one request is enough and the result is a
    // success.
    const Case cases[] = {
        {"in sync", 0x3F, reimportReply(0, 0, 0, 0), true, true, 0, 1,
         QStringLiteral("4A0本地参数已是最新，无需重复导入")},
        {"one node without calibration", 0x07, reimportReply(0, 0x03, 0, 0x04), true, false, 0x04, 1,
         QStringLiteral("参数导入成功，部分模块没有标定参数（中指），已发送软重启，共导入2条")},
        {"flash write fails for the thumb", 0x01,
         reimportReply(5, 0, 0x01, (2u << 24) | (1u << 16) | (7u << 8) | (2u << 28)), false, false, 0, 3,
         QStringLiteral("重新导入失败，模块 大拇指，阶段 写入4A0 Flash，错误码 5，内部状态 7，重试 2 次，剩余0x1")},
        {"error for a node no longer pending", 0x03, reimportReply(4, 0x01, 0x02, (3u << 24) | (1u << 16)), true,
         false, 0, 1, QStringLiteral("参数导入成功，已发送软重启，共导入1条")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptIo io;
        answerRequests(io, [&c](quint8) { return c.reply; });
        const NodeCalibImportResult r = reimportNodeCalibration(io, c.mask);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.alreadyInSync, c.inSync);
        EXPECT_EQ(r.noCalibMask, c.noCalib);
        EXPECT_EQ(io.framesOf(kCmdNodeCalibReimport).size(), c.requests);
        // A reboot is sent after success alone; a failed import must not restart the board.
        EXPECT_EQ(io.framesOf(kCmdSoftReboot).size(), c.ok ? 1 : 0);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(NodeCalibImport, FailedRebootWriteStillImportsButSaysSo) {
    ScriptIo io;
    answerRequests(io, [](quint8 pending) { return reimportReply(0, pending, 0, 0); });
    // Built exactly as the exchange builds it, so the comparison below refuses this frame and lets
    // the others through.
    const QByteArray reboot = buildCommandFrame(kCmdSoftReboot, 0, 0, 0, 0, 0, 0);
    io.acceptWrite = [&](const QByteArray& b) { return b != reboot; };
    const NodeCalibImportResult r = reimportNodeCalibration(io, 0x05);
    // The nodes are already imported when the reboot fails, so the result stays ok and the message
    // asks for a power cycle instead. 0x05 has two bits set, hence two entries.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.importedMask, 0x05);
    EXPECT_EQ(r.message,
              QStringLiteral("参数导入成功，共导入2条，软重启指令发送失败，请重新给手套上电"));
}

TEST(NodeCalibImport, ForeignAndDamagedFramesAroundTheReplyAreSkipped) {
    const QByteArray good = reimportReply(0, 0x01, 0, 0);
    // B1 04 is 0x04B1 = 1201, but just 20 bytes follow. A parser that waited for the rest would
    // swallow the frames behind it.
    QByteArray oversized = QByteArray::fromHex("AA55FC75B104");  // length 1201
    oversized.append(QByteArray(20, '\x11'));
    QByteArray badCrc = good;
    badCrc[badCrc.size() - 1] = char(badCrc.back() ^ 0xFF);
    // Four of these frames have a valid CRC but are not the wanted reply: a foreign id, an answer
    // to command 30212, a payload one byte short, and id 30205. The oversized header and the
    // damaged CRC are to be skipped without being counted.
    const QByteArray noise = oversized + replyFrame(0x0B01, QByteArray(96, '\x22')) +
                             replyFrame(kReplyNodeCalibReimport, reimportPayload(0, 0x01, 0, 0, 30212)) +
                             replyFrame(kReplyNodeCalibReimport, QByteArray(15, '\0')) +
                             replyFrame(30205, reimportPayload(0, 0x01, 0, 0)) + badCrc;

    // All at once through the buffer parser: exactly one reply, at the end.
    QByteArray buffer = noise + good;
    int replies = 0;
    int others = 0;
    for (;;) {
        ReimportReply reply;
        // Each call has to consume what it reports, or this loop would never reach NeedMore.
        const ReimportFrame f = takeReimportFrame(buffer, &reply);
        if (f == ReimportFrame::NeedMore) break;
        (f == ReimportFrame::Reply ? replies : others)++;
        if (f == ReimportFrame::Reply) {
            EXPECT_EQ(reply.importedMask, 0x01u);
        }
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(others, 4);
    EXPECT_TRUE(buffer.isEmpty());

    // Through the exchange, the reply split across reads behind the noise.
    ScriptIo io;
    io.onFrame = [&](const QByteArray& frame) {
        if (quint16(quint8(frame[2]) | (quint8(frame[3]) << 8)) == kCmdNodeCalibReimport) {
            // The cut after five bytes falls inside the six-byte header, so the exchange must keep
            // the partial header until the next read.
            io.feed(noise + good.left(5));
            return good.mid(5);
        }
        return QByteArray();
    };
    const NodeCalibImportResult r = reimportNodeCalibration(io, 0x01);
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    // Noise must not count as a failed attempt; a second request would show that it did.
    EXPECT_EQ(io.framesOf(kCmdNodeCalibReimport).size(), 1);
}

TEST(NodeCalibImport, CancelEndsTheWaitAtOnce) {
    ScriptIo io;
    io.onFrame = [&](const QByteArray& frame) {
        // The flag is raised while the request is being written, so the cancel meets the wait for
        // the reply and not an earlier step.
        if (quint16(quint8(frame[2]) | (quint8(frame[3]) << 8)) == kCmdNodeCalibReimport) io.cancelled = true;
        return QByteArray();
    };
    // Without the cancel the wait would last the whole 45 s reply budget.
    NodeCalibImportResult r;
    // The guard turns a cancel that goes unnoticed into a test failure. The result lives outside
    // the lambda so it can be read afterwards.
    EXPECT_TRUE(qttestutil::returnsWithin([&] { r = reimportNodeCalibration(io, 0x01); }));
    EXPECT_FALSE(r.ok);
    // A cancelled wait ends with the same text as a board that never answers.
    EXPECT_EQ(r.message, QStringLiteral("重新导入失败：4A0无应答（请确认主控固件支持该功能）"));
}

// Real time: the whole 45 s reply budget.
TEST(NodeCalibImportSlow, SilentBoardGetsOneRequestAndTheWholeBudget) {
    // No callback is set, so nothing ever answers.
    ScriptIo io;
    QElapsedTimer timer;
    timer.start();
    const NodeCalibImportResult r = reimportNodeCalibration(io, 0x3F);
    EXPECT_GE(timer.elapsed(), 45000);
    EXPECT_FALSE(r.ok);
    // Silence is not retried, unlike an error reply: the one request uses up the whole budget.
    EXPECT_EQ(io.framesOf(kCmdNodeCalibReimport).size(), 1);
    EXPECT_EQ(r.message, QStringLiteral("重新导入失败：4A0无应答（请确认主控固件支持该功能）"));
}

}  // namespace
}  // namespace zeq::fw
