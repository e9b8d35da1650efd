/*
 * Quiets and restarts the device's data stream over a serial port, so that command replies do not
 * drown in streamed data. Binary frames go out through writeFrame and AT text lines through
 * sendAtCommand, which also collects the reply. The glove stop and resume sequences are built from
 * these two and the drain helpers, and end by emptying the input, so that the next reader starts
 * without leftovers. Nothing is remembered between calls: the caller owns the port, and a null or
 * closed one passed by pointer makes a call return early.
 */
#include <zeq/fw/stream_control.h>

#include <zeq/fw/boot_codec.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace zeq::fw {

namespace {

constexpr int kMinSliceMs = 1;
constexpr int kMaxSliceMs = 40;
constexpr int kByteWriteTimeoutMs = 80;
constexpr int kByteGapMs = 2;
constexpr int kLineWriteTimeoutMs = 120;
constexpr int kFrameWriteTimeoutMs = 180;
// An AT reply that pauses this long is over.
constexpr int kReplyGapMs = 120;
constexpr int kStopAttempts = 3;
constexpr int kResumeAttempts = 3;

bool usable(SerialIo* io) {
    return io != nullptr && io->isOpen();
}

// One wait for data of the rest of the step, clamped so that timers are
// looked at often enough.
bool waitSlice(SerialIo& io, int totalMs, const QElapsedTimer& timer) {
    // With a total of 450 ms and 430 ms gone the wait is 20 ms; at the start it is capped at 40
    // ms, and past the end it is still 1 ms, never zero or negative.
    const int remaining = int(std::max<qint64>(totalMs - timer.elapsed(), 0));
    return io.waitForReadyRead(std::clamp(remaining, kMinSliceMs, kMaxSliceMs));
}

QByteArray streamModeFrame(float mode) {
    return buildCommandFrame(kCmdStreamMode, mode, 0.0f, 0, 0, 0, 0);
}

void drainInput(SerialIo* io) {
    io->clear(kClearInput);
}

void sleepMs(int ms) {
    QThread::msleep(ulong(ms));
}

// The first OK ends the tries. Each try sends the whole line again byte by byte.
bool sendUntilOk(SerialIo* io, const QByteArray& line, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (sendAtCommand(io, line, 300, true)) return true;
    }
    return false;
}

}  // namespace

// An OK counts only once its CR LF has arrived, so callers test the collected reply and not the
// single chunk, which may end in the middle of it.
bool containsOk(const QByteArray& bytes) {
    return bytes.contains("\r\nOK\r\n") || bytes.contains("\nOK\r\n") || bytes.contains("OK\r\n");
}

bool writeFrame(SerialIo* io, const QByteArray& bytes, int timeoutMs) {
    if (!usable(io)) return false;
    qint64 done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the next one goes on from done. The timeout
        // holds for each part, not for the whole frame.
        const qint64 n = io->write(bytes.constData() + done, bytes.size() - done);
        if (n < 1) return false;
        done += n;
        if (!io->waitForBytesWritten(timeoutMs)) return false;
    }
    return true;
}

// True means that quietMs passed without data; false means that data kept coming until totalMs ran
// out. quietMs has to be below totalMs, or silence cannot be recognised in time.
bool drainUntilQuiet(SerialIo& io, int totalMs, int quietMs) {
    QElapsedTimer total;
    QElapsedTimer quiet;
    total.start();
    quiet.start();
    while (total.elapsed() < totalMs && quiet.elapsed() < quietMs) {
        if (waitSlice(io, totalMs, total) && io.bytesAvailable() > 0) {
            io.readAll();
            quiet.restart();
        }
    }
    return quiet.elapsed() >= quietMs;
}

// Unlike drainUntilQuiet this runs for the full time even on a silent line. The last read takes
// what arrived after the final slice.
void drainFor(SerialIo* io, int ms) {
    if (!usable(io)) return;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (waitSlice(*io, ms, timer)) io->readAll();
    }
    io->readAll();
}

bool sendAtCommand(SerialIo* io, const QByteArray& line, int waitMs, bool bytewise) {
    if (!usable(io)) return false;
    if (bytewise) {
        // Each byte is written out and followed by a pause, so the 17 bytes of AT+PC_STREAM=NO
        // with its line end take at least 34 ms. The reply timers start only after that.
        for (char c : line) {
            if (!writeFrame(io, QByteArray(1, c), kByteWriteTimeoutMs)) return false;
            sleepMs(kByteGapMs);
        }
    } else if (!writeFrame(io, line, kLineWriteTimeoutMs)) {
        return false;
    }
    QByteArray reply;
    QElapsedTimer total;
    QElapsedTimer quiet;
    total.start();
    quiet.start();
    for (;;) {
        if (total.elapsed() >= waitMs) return containsOk(reply);
        const bool ready = waitSlice(*io, waitMs, total);
        const QByteArray chunk = ready ? io->readAll() : QByteArray();
        if (!chunk.isEmpty()) {
            reply.append(chunk);
            if (containsOk(reply)) return true;
            quiet.restart();
        } else if (quiet.elapsed() >= kReplyGapMs) {
            // The gap clock also runs before the first byte, so a device that says nothing ends
            // the wait after about 120 ms, even with a waitMs of 300 or 450.
            return false;
        }
    }
}

bool pausePcStream(SerialIo* io) {
    if (!usable(io)) return false;
    drainInput(io);
    // The result tells only that the frame was written, since no answer is awaited. The second
    // clear drops data that was still under way during the 80 ms.
    const bool written = writeFrame(io, streamModeFrame(kStreamModePause), kFrameWriteTimeoutMs);
    if (written) {
        sleepMs(80);
        drainInput(io);
    }
    return written;
}

void resumePcStream(SerialIo* io) {
    if (!usable(io)) return;
    writeFrame(io, streamModeFrame(kStreamModeResume), kFrameWriteTimeoutMs);
}

bool sendPassthroughSelect(SerialIo* io, int channel, int repeats) {
    if (!usable(io)) return false;
    const QByteArray frame = buildCommandFrame(kCmdPassthroughSelect, float(channel), 0.0f, 0, 0, 0, 0);
    // The selection is repeated blindly, without waiting for an answer. Five repeats take at least
    // 5 * 25 + 180 = 305 ms.
    for (int i = 0; i < repeats; ++i) {
        if (!writeFrame(io, frame, kFrameWriteTimeoutMs)) return false;
        sleepMs(25);
    }
    sleepMs(180);
    drainInput(io);
    return true;
}

void stopGloveStream(SerialIo* io, const std::function<void(const QString&)>& log) {
    if (!usable(io)) return;
    drainInput(io);
    bool stopped = false;
    for (int attempt = 0; attempt < kStopAttempts && !stopped; ++attempt) {
        // Silence is as good as an OK here: if the reply is lost but the line then stays quiet for
        // 160 ms, the stream counts as stopped.
        stopped = sendAtCommand(io, "AT+PC_STREAM=NO\r\n", 450, true) || drainUntilQuiet(*io, 450, 160);
    }
    // The hint does not end the sequence; the remaining commands go out all the same.
    if (!stopped && log) log(QString::fromUtf8(kStopHintText));
    sendAtCommand(io, "AT+SETNO\r\n", 300, true);
    sendAtCommand(io, "AT+STREAM_MODE=0\r\n", 300, true);
    sendAtCommand(io, "AT+UART4=NO\r\n", 220, true);
    for (int round = 0; round < 2; ++round) {
        writeFrame(io, streamModeFrame(kStreamModeOff), kFrameWriteTimeoutMs);
        drainFor(io, 60);
        writeFrame(io, streamModeFrame(kStreamModePause), kFrameWriteTimeoutMs);
        drainFor(io, 60);
    }
    drainUntilQuiet(*io, 1200, 180);
    drainInput(io);
}

void stopGloveStreamQuick(SerialIo* io) {
    if (!usable(io)) return;
    drainInput(io);
    // Lines go out in one write and their results are ignored, so the waits add up to roughly 760
    // ms at most, besides the writing itself.
    sendAtCommand(io, "AT+PC_STREAM=NO\r\n", 280, false);
    sendAtCommand(io, "AT+STREAM_MODE=0\r\n", 220, false);
    drainUntilQuiet(*io, 260, 80);
    drainInput(io);
}

void resumeGloveStream(SerialIo* io) {
    if (!usable(io)) return;
    // Channel 0 is the selection that also ends passthrough in the upgrade engine, so it goes out
    // before the AT lines.
    sendPassthroughSelect(io, 0, 5);
    sendUntilOk(io, "AT+PC_STREAM=YES\r\n", kResumeAttempts);
    sendUntilOk(io, "AT+STREAM_MODE=10000\r\n", kResumeAttempts);
    const QByteArray resume = streamModeFrame(kStreamModeResume);
    for (int i = 0; i < 2; ++i) {
        writeFrame(io, resume, kFrameWriteTimeoutMs);
        sleepMs(20);
    }
    drainInput(io);
}

}  // namespace zeq::fw
