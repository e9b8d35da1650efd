/*
 * Asks the glove's main controller to import node calibration again, follows the replies until no
 * requested node is pending, then sends a soft reboot. reimportNodeCalibration drives it: it
 * leaves passthrough, stops the stream and repeats a round of request, reply and bookkeeping.
 * takeReimportFrame cuts checked frames out of one receive buffer, and applyReimportReply folds
 * each reply into a ReimportState, whose pending mask forms the next request. The work blocks the
 * calling thread, and one time budget covers all the rounds.
 */
#include <zeq/fw/node_calib_import.h>

#include <zeq/fw/boot_codec.h>
#include <zeq/fw/node_link.h>
#include <zeq/fw/stream_control.h>
#include <zeq/serial_io.h>

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <bit>

namespace zeq::fw {

namespace {

// One bit for each of six nodes, bit 0 being target 0. Masks from replies are wider and are cut to
// these bits before they touch the state.
constexpr quint8 kNodeBits = 0x3F;
constexpr int kRequestBytes = 14;
constexpr int kReplyMinPayload = 16;
// Two marker bytes, two of id, two of length and four of CRC surround each payload.
constexpr int kFrameOverhead = 10;
constexpr int kStopSettleMs = 150;
constexpr int kRequestWriteMs = 500;
constexpr qint64 kReplyBudgetMs = 45000;
constexpr int kSliceMs = 300;
constexpr int kPollMs = 60;
constexpr int kRepeatPauseMs = 300;
constexpr int kMaxRequests = 3;
constexpr int kRebootWriteMs = 300;
constexpr int kRebootSettleMs = 350;
constexpr int kRebootWaitMs = 1500;

// Goes through quint8 because char may be signed, and a byte such as 0xAA would then spread ones
// into the upper half. The caller ensures that at + 1 is in range.
quint16 getU16(const QByteArray& b, int at) {
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

quint32 getU32(const QByteArray& b, int at) {
    return quint32(quint8(b[at])) | (quint32(quint8(b[at + 1])) << 8) | (quint32(quint8(b[at + 2])) << 16) |
           (quint32(quint8(b[at + 3])) << 24);
}

void putU32(QByteArray& b, int at, quint32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

QString stageName(quint32 stage) {
    switch (stage) {
    case 1: return QStringLiteral("读取460参数");
    case 2: return QStringLiteral("写入4A0 Flash");
    case 3: return QStringLiteral("保存记录头");
    default: return QStringLiteral("未知阶段");
    }
}

void sleepMs(int ms) {
    QThread::msleep(ulong(ms));
}

bool stopWaiting(SerialIo& io) {
    return io.isCancelled() || io.isDisconnected();
}

// Ended covers timeout, cancellation and a lost port alike; the caller leaves its loop in each
// case and judges by the pending mask.
enum class WaitOutcome { Reply, Ended };

// Waits for the re-import reply within what is left of the overall budget.
WaitOutcome waitForReply(SerialIo& io, QByteArray& buffer, const QElapsedTimer& overall, ReimportReply* reply) {
    while (overall.elapsed() < kReplyBudgetMs) {
        const int slice = int(std::clamp<qint64>(kReplyBudgetMs - overall.elapsed(), 1, kSliceMs));
        QElapsedTimer sliceTimer;
        sliceTimer.start();
        while (sliceTimer.elapsed() < slice) {
            // The buffer is examined before the port, since bytes read along with an earlier frame
            // may already hold the next one. For the same reason an unrelated frame leads straight
            // to another look without waiting.
            const ReimportFrame frame = takeReimportFrame(buffer, reply);
            if (frame == ReimportFrame::Reply) return WaitOutcome::Reply;
            if (frame == ReimportFrame::Other) continue;
            if (stopWaiting(io)) return WaitOutcome::Ended;
            // The lower bound of 1 matters because time passes between the loop test and this
            // line, and the remainder could otherwise be zero or negative.
            const int left = int(std::clamp<qint64>(slice - sliceTimer.elapsed(), 1, kPollMs));
            if (io.waitForReadyRead(left)) buffer.append(io.readAll());
        }
        if (stopWaiting(io)) return WaitOutcome::Ended;
    }
    return WaitOutcome::Ended;
}

}  // namespace

// Mask 0x05 gives the names of targets 0 and 2, joined by the Chinese list comma; an empty mask
// gives an empty string.
QString nodeMaskText(quint8 mask) {
    QStringList names;
    for (int i = 0; i < kNodeTargets; ++i) {
        if (mask & (1u << i)) names << nodeTargetName(i);
    }
    return names.join(QStringLiteral("、"));
}

// Bytes 6 to 9 are the payload, which is why the length field holds 4, and the CRC at byte 10
// covers the ten bytes before it. A mask of 0x05 gives the payload 05 01 00 00.
QByteArray buildReimportRequest(quint8 pendingMask) {
    QByteArray request(kRequestBytes, '\0');
    request[0] = char(0xAA);
    request[1] = char(0x55);
    request[2] = char(kCmdNodeCalibReimport & 0xFF);
    request[3] = char(kCmdNodeCalibReimport >> 8);
    request[4] = 4;
    request[5] = 0;
    request[6] = char(pendingMask & kNodeBits);
    request[7] = 1;
    putU32(request, 10, crc32(kFrameCrcInit, request.constData(), 10));
    return request;
}

// Takes at most one frame from the buffer per call. NeedMore keeps an incomplete frame for the
// next read; Other means a frame with a good CRC was removed but is not a usable re-import reply.
ReimportFrame takeReimportFrame(QByteArray& buffer, ReimportReply* reply) {
    static const QByteArray magic("\xAA\x55", 2);
    while (buffer.size() >= 2) {
        const qsizetype start = buffer.indexOf(magic);
        if (start < 0) {
            // A last AA may still begin a frame.
            const bool keepLast = quint8(buffer.back()) == 0xAA;
            buffer = keepLast ? buffer.right(1) : QByteArray();
            return ReimportFrame::NeedMore;
        }
        buffer.remove(0, start);
        if (buffer.size() < 6) return ReimportFrame::NeedMore;
        const int length = getU16(buffer, 4);
        // A damaged length could make the parser wait for tens of thousands of bytes. Dropping a
        // single byte restarts the search right behind the false marker, so a real frame further
        // on is still found.
        if (length > kReimportMaxPayload) {
            buffer.remove(0, 1);
            continue;
        }
        if (buffer.size() < length + kFrameOverhead) return ReimportFrame::NeedMore;
        // The CRC covers header and payload. For a 16-byte payload that is 22 bytes, the CRC sits
        // at 22 to 25 and the frame ends at 26.
        if (crc32(kFrameCrcInit, buffer.constData(), quint32(length + 6)) != getU32(buffer, length + 6)) {
            buffer.remove(0, 1);
            continue;
        }
        const quint16 id = getU16(buffer, 2);
        const QByteArray payload = buffer.mid(6, length);
        buffer.remove(0, length + kFrameOverhead);
        // The size test must precede the getU16 read, which would run past the end of a short
        // payload.
        if (id != kReplyNodeCalibReimport || payload.size() < kReplyMinPayload ||
            getU16(payload, 0) != kCmdNodeCalibReimport) {
            return ReimportFrame::Other;
        }
        if (reply) {
            reply->errorCode = getU16(payload, 2);
            reply->importedMask = getU32(payload, 4);
            reply->remainingMask = getU32(payload, 8);
            reply->statusWord = getU32(payload, 12);
        }
        return ReimportFrame::Reply;
    }
    return ReimportFrame::NeedMore;
}

// Nodes that were imported and nodes reported without calibration both leave the pending mask.
// With pending 0x07, an imported mask of 0x01 and status bits 0x02, pending becomes 0x04 and, with
// no error, the answer is Repeat.
ReimportStep applyReimportReply(ReimportState& state, const ReimportReply& reply) {
    const quint8 imported = quint8(reply.importedMask & kNodeBits);
    const quint8 noCalib = quint8(reply.statusWord & kNodeBits);
    state.imported |= imported;
    state.noCalib |= noCalib;
    state.pending = quint8(state.pending & ~(imported | noCalib));
    state.lastError = reply.errorCode;
    state.lastRemaining = reply.remainingMask;
    state.lastStatus = reply.statusWord;
    if (reply.importedMask == 0 && reply.errorCode == 0) {
        if (reply.remainingMask == 0 && noCalib == 0) {
            state.inSync = true;
            state.pending = 0;
            return ReimportStep::Finish;
        }
        return ReimportStep::Repeat;
    }
    if (state.pending == 0) return ReimportStep::Finish;
    if (reply.errorCode == 0) return ReimportStep::Repeat;
    // Bits 16 to 23 tell which nodes the error concerns. Status 0x02040000 gives 0x04, so with
    // pending 0x06 the request is repeated and pending stays unchanged.
    const quint8 failing = quint8((reply.statusWord >> 16) & 0xFF);
    if (state.pending & failing) return ReimportStep::Repeat;
    state.pending = quint8(state.pending & ~(reply.remainingMask & kNodeBits));
    return state.pending == 0 ? ReimportStep::Finish : ReimportStep::Repeat;
}

// Unpacks the last status word. 0x12040300 reads as one retry, stage 2, the node at bit 2 and
// internal state 3. A state that is zero throughout is reported as no answer.
QString reimportFailureText(const ReimportState& state) {
    if (state.lastStatus == 0 && state.lastRemaining == 0 && state.lastError == 0 && state.imported == 0)
        return QStringLiteral("重新导入失败：4A0无应答（请确认主控固件支持该功能）");
    const quint32 s = state.lastStatus;
    return QStringLiteral("重新导入失败，模块 %1，阶段 %2，错误码 %3，内部状态 %4，重试 %5 次，剩余0x%6")
        .arg(nodeMaskText(quint8((s >> 16) & kNodeBits)), stageName((s >> 24) & 0xF))
        .arg(state.lastError)
        .arg((s >> 8) & 0xFF)
        .arg((s >> 28) & 0xF)
        .arg(QString::number(state.lastRemaining & kNodeBits, 16).toUpper());
}

NodeCalibImportResult reimportNodeCalibration(SerialIo& io, quint8 nodeMask) {
    NodeCalibImportResult result;
    ReimportState state;
    state.pending = quint8(nodeMask & kNodeBits);
    // Nothing requested counts as success, and the port is not touched, not even to test whether
    // it is open.
    if (state.pending == 0) {
        result.ok = true;
        result.alreadyInSync = true;
        result.message = QStringLiteral("4A0本地参数已与460记录一致，无需重新导入");
        return result;
    }
    if (!io.isOpen()) {
        result.message = QStringLiteral("串口尚未打开");
        return result;
    }
    io.clear(kClearInput);
    if (!sendPassthroughSelect(&io, 0, 5)) {
        result.message = QStringLiteral("退出透传模式失败");
        return result;
    }
    stopGloveStream(&io, {});
    // Samples already on their way still arrive after the stop, so the input is cleared again once
    // they have had time to come in.
    sleepMs(kStopSettleMs);
    io.clear(kClearInput);

    // Started once for all rounds: if the first reply takes 40 s, the later ones share what is
    // left of the 45 s. The buffer is shared in the same way, so bytes behind one reply are not
    // lost.
    QElapsedTimer overall;
    overall.start();
    QByteArray buffer;
    for (int request = 1;; ++request) {
        if (!writeFrame(&io, buildReimportRequest(state.pending), kRequestWriteMs)) {
            result.message = QStringLiteral("发送重新导入指令失败");
            return result;
        }
        ReimportReply reply;
        if (waitForReply(io, buffer, overall, &reply) == WaitOutcome::Ended) break;
        // The pending mask is tested as well, because a reply that imports nothing but marks the
        // last nodes as having no calibration returns Repeat with nothing left to ask for.
        if (applyReimportReply(state, reply) == ReimportStep::Finish || state.pending == 0) break;
        sleepMs(kRepeatPauseMs);
        // Checked after the reply has been applied, so the third reply still counts.
        if (request >= kMaxRequests) break;
    }

    // Filled in before the failure return, so the caller can see a partial import.
    result.importedMask = state.imported;
    result.noCalibMask = state.noCalib;
    if (state.pending != 0) {
        result.message = reimportFailureText(state);
        return result;
    }
    io.clear(kClearInput);
    const bool rebootSent = writeFrame(&io, buildCommandFrame(kCmdSoftReboot, 0, 0, 0, 0, 0, 0), kRebootWriteMs);
    if (rebootSent) {
        // The two waits, 1850 ms together, keep the caller from using the port while the board
        // restarts.
        sleepMs(kRebootSettleMs);
        sleepMs(kRebootWaitMs);
    }
    result.ok = true;
    result.alreadyInSync = state.inSync;
    const int count = std::popcount(unsigned(state.imported));
    if (state.inSync) {
        result.message = QStringLiteral("4A0本地参数已是最新，无需重复导入");
    } else if (!rebootSent) {
        // The records are in, but the board keeps running the old ones until
        // it restarts: tell the user to power-cycle instead of claiming a reboot.
        result.message = QStringLiteral("参数导入成功，共导入%1条，软重启指令发送失败，请重新给手套上电").arg(count);
    } else if (state.noCalib != 0) {
        result.message = QStringLiteral("参数导入成功，部分模块没有标定参数（%1），已发送软重启，共导入%2条")
                             .arg(nodeMaskText(state.noCalib))
                             .arg(count);
    } else {
        result.message = QStringLiteral("参数导入成功，已发送软重启，共导入%1条").arg(count);
    }
    return result;
}

}  // namespace zeq::fw
