/*
 * Carries one firmware upgrade over a serial port from the first contact to the version read back.
 * run repeats sync rounds until the bootloader answers, then makes up to three attempts to erase,
 * upload, verify and commit the image. Replies reach the steps through shared fields:
 * feedReplyBytes stores parsed values in status_, reportedCrc_ and ackOffset_, and the wait
 * methods poll them. A field therefore has to be reset before a wait, or an old answer would pass
 * for a new one. The calls block their thread and look at the cancel state between short sleeps.
 */
#include <zeq/fw/upgrade_engine.h>

#include <zeq/fw/stream_control.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>

namespace zeq::fw {

namespace {

// Upper limit for one uninterrupted sleep, so a cancel is noticed within about this time even
// during pauses of several seconds.
constexpr int kSleepStepMs = 20;
constexpr int kReadWaitMaxMs = 5;
constexpr int kSyncSampleBytes = 96;
constexpr int kScanKeepBytes = 4096;
constexpr int kReopenTimeoutMs = 3000;
constexpr int kPortPollMs = 50;
constexpr int kPortSettleMs = 150;
constexpr int kEnterRepeats = 3;
constexpr int kHandshakeRepeats = 30;
constexpr int kGetSyncAttempts = 5;
// Rounds without re-plugging before a run gives up (or, when nothing ever
// answered, turns to waiting for the user to re-plug).
constexpr int kPlainRounds = 7;
constexpr int kUpgradeAttempts = 3;
constexpr int kResendAttempts = 100;
constexpr int kAckTimeoutMs = 2000;
constexpr int kVersionTries = 10;
constexpr int kRebootWaitMs = 3500;
constexpr int kRequestPeriodMs = 250;
constexpr int kProgressStepMs = 1000;

void sleepMs(int ms) {
    QThread::msleep(ulong(ms));
}

}  // namespace

// The caller keeps scan between calls, so a version reply that is split over two chunks is still
// found.
bool scanForVersion(QByteArray& scan, const QByteArray& chunk, DeviceVersionInfo* out) {
    scan.append(chunk);
    if (scanVersionReply(scan, out)) return true;
    // Only the newest bytes stay, so a steady stream cannot make the buffer grow without end. With
    // 4000 bytes kept and 300 new ones, the first 204 are dropped.
    if (scan.size() > kScanKeepBytes) scan.remove(0, scan.size() - kScanKeepBytes);
    return false;
}

SerialUpgradeEngine::SerialUpgradeEngine(const UpgradeConfig& config, SerialIo* io, UpgradeCallbacks callbacks,
                                         const std::atomic<bool>* cancelFlag)
    : config_(config), io_(io), callbacks_(std::move(callbacks)), cancelFlag_(cancelFlag) {
    parser_.reset();
}

// The sources are asked in order: once a cancel flag was handed in, the port's own cancel state is
// no longer looked at.
bool SerialUpgradeEngine::isCancelled() const {
    if (abort_) return true;
    if (cancelFlag_ != nullptr) return cancelFlag_->load();
    return io_ != nullptr && io_->isCancelled();
}

// Returns false on a cancel, also on one that came during the last step. A pause of 50 ms with
// steps of 20 sleeps 20, 20 and 10 ms.
bool SerialUpgradeEngine::sleepWithCancel(int ms, int stepMs) {
    for (int remaining = ms; remaining > 0;) {
        if (isCancelled()) return false;
        const int step = std::min(remaining, stepMs);
        sleepMs(step);
        remaining -= step;
    }
    return !isCancelled();
}

// There is no time limit: only the port showing up or a cancel ends the wait. The settle time lies
// between the port appearing and the caller opening it.
bool SerialUpgradeEngine::waitForPort() {
    while (!isCancelled()) {
        if (portPresent()) return sleepWithCancel(kPortSettleMs, kSleepStepMs);
        sleepMs(kPortPollMs);
    }
    return false;
}

bool SerialUpgradeEngine::portPresent() const {
    return io_ != nullptr && io_->isPortPresent();
}

bool SerialUpgradeEngine::portDisconnected() const {
    return io_ == nullptr || io_->isDisconnected();
}

void SerialUpgradeEngine::log(const QString& line) {
    if (callbacks_.log) callbacks_.log(line);
}

void SerialUpgradeEngine::setProgress(int percent) {
    if (callbacks_.progress) callbacks_.progress(percent);
}

void SerialUpgradeEngine::reportVersion(const QString& text) {
    if (callbacks_.version) callbacks_.version(text);
}

// Clears what is left at three levels: the port's buffers, a half-parsed reply and the collected
// version bytes. Otherwise the start of a reply from before a reopen could be joined to bytes from
// after it. io_ must not be null.
void SerialUpgradeEngine::resetLink() {
    io_->clear(kClearBoth);
    parser_.reset();
    versionBuffer_.clear();
}

// Does nothing when the port is open and not reported as lost. After a re-plug call
// reopenAfterLoss instead, which opens again whatever the old handle says.
bool SerialUpgradeEngine::reopenPort(const QString& reason) {
    if (io_ == nullptr) return false;
    if (io_->isOpen() && !io_->isDisconnected()) return true;
    return reopenAfterLoss(reason);
}

bool SerialUpgradeEngine::reopenAfterLoss(const QString& reason) {
    if (io_ == nullptr) return false;
    if (io_->reopen(kReopenTimeoutMs)) {
        log(QStringLiteral("串口已重新打开：%1（%2）").arg(io_->portName(), reason));
        return true;
    }
    log(QStringLiteral("串口打开失败：%1").arg(io_->errorString()));
    return false;
}

bool SerialUpgradeEngine::sendFrame(const QByteArray& frame) {
    if (io_ == nullptr || !io_->isOpen()) {
        log(QStringLiteral("串口未打开"));
        return false;
    }
    if (frame.isEmpty()) {
        log(QStringLiteral("尝试发送空串口数据包"));
        return false;
    }
    // A cancel returns false without a log line, just like a failed write does with one. Callers
    // that treat the two differently have to ask isCancelled themselves.
    if (isCancelled()) return false;
    if (io_->write(frame.constData(), frame.size()) != frame.size()) {
        log(QStringLiteral("串口发送失败：%1").arg(io_->errorString()));
        return false;
    }
    if (!io_->waitForBytesWritten(2000)) {
        log(QStringLiteral("串口写入超时：%1").arg(io_->errorString()));
        return false;
    }
    io_->flush();
    return true;
}

bool SerialUpgradeEngine::sendBytewise(const QByteArray& bytes, int gapMs) {
    if (io_ == nullptr || !io_->isOpen()) {
        log(QStringLiteral("串口未打开"));
        return false;
    }
    if (bytes.isEmpty()) {
        log(QStringLiteral("尝试发送空串口数据包"));
        return false;
    }
    // A cancel is looked for before each byte, so a frame can stop halfway. With a gap of 0 there
    // is no pause, but each byte is still waited for until it is written.
    for (const char c : bytes) {
        if (isCancelled()) return false;
        if (io_->write(&c, 1) != 1 || !io_->waitForBytesWritten(100)) {
            log(QStringLiteral("串口发送失败：%1").arg(io_->errorString()));
            return false;
        }
        if (gapMs > 0 && !sleepWithCancel(gapMs, kSleepStepMs)) return false;
    }
    io_->flush();
    return true;
}

bool SerialUpgradeEngine::sendCommand(quint16 cmd) {
    return sendFrame(buildCommandFrame(cmd, 0.0f, 0.0f, 0, 0, 0, 0));
}

void SerialUpgradeEngine::feedReplyBytes(const QByteArray& chunk) {
    // Only the first 96 bytes of a GetSync wait are kept, for the log and to tell a silent line
    // from one that carries unusable data.
    if (sampling_ && syncSample_.size() < kSyncSampleBytes)
        syncSample_.append(chunk.left(kSyncSampleBytes - syncSample_.size()));
    BootReply reply;
    // The parser keeps a partial reply between calls, so chunk borders do not matter. When a chunk
    // holds several replies of one kind, the last one wins.
    for (const char c : chunk) {
        if (!parser_.feed(quint8(c), &reply)) continue;
        if (reply.id == kReplyStatus) {
            status_ = reply.word0;
        } else if (reply.id == kReplyImageCrc) {
            reportedCrc_ = reply.word1;
        } else if (reply.id == kReplyProgramAck) {
            ackOffset_ = reply.word1;
        }
    }
}

// Reads and parses input until done holds, the time is up or the run is cancelled. The condition
// is tested after each chunk, before later bytes can overwrite the fields it looks at.
bool SerialUpgradeEngine::waitForCondition(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (timer.elapsed() >= timeoutMs || isCancelled()) {
            if (isCancelled()) return false;
            // When the time is up, what already lies in the input is still parsed, so an answer
            // that came in just at the deadline is not lost.
            while (io_->bytesAvailable() > 0) {
                const QByteArray chunk = io_->readAll();
                if (chunk.isEmpty()) break;
                feedReplyBytes(chunk);
                if (done()) return true;
            }
            return done();
        }
        bool ready = io_->bytesAvailable() > 0;
        if (!ready) {
            const int remaining = int(std::max<qint64>(timeoutMs - timer.elapsed(), 1));
            // Waits at most 5 ms at a time, so that a cancel and the deadline are looked at often.
            io_->waitForReadyRead(std::min(remaining, kReadWaitMaxMs));
            ready = io_->bytesAvailable() > 0;
        }
        while (ready && !isCancelled()) {
            const QByteArray chunk = io_->readAll();
            if (chunk.isEmpty()) break;
            feedReplyBytes(chunk);
            if (done()) return true;
            ready = io_->bytesAvailable() > 0;
        }
        if (done()) return true;
        // Keeps the loop from spinning at full speed if the wait above returns at once without
        // data.
        if (io_->bytesAvailable() <= 0) sleepMs(1);
    }
}

bool SerialUpgradeEngine::waitForOkAck(int timeoutMs) {
    // Forgets an earlier OK. Doing so after the command has gone out loses nothing, because
    // replies are parsed only inside waitForCondition; until then they stay in the port's input.
    status_ = 0;
    return waitForCondition([this] { return status_ == kStatusOk; }, timeoutMs);
}

// Does not reset ackOffset_ itself. uploadChunks does that once per chunk, so a late ACK for the
// first send still counts while a resend is waiting.
bool SerialUpgradeEngine::waitForProgramAck(quint32 offset, int timeoutMs) {
    return waitForCondition([this, offset] { return ackOffset_ == offset; }, timeoutMs);
}

bool SerialUpgradeEngine::waitForCrcAck(int timeoutMs) {
    // Zero stands for no report yet, so the wait ends with the first CRC that is not zero.
    reportedCrc_ = 0;
    return waitForCondition([this] { return reportedCrc_ != 0; }, timeoutMs);
}

bool SerialUpgradeEngine::getSync() {
    syncSample_.clear();
    // Sampling is on only for this exchange. syncRounds reads the sample afterwards to learn
    // whether anything came back.
    sampling_ = true;
    bool ok = sendCommand(kCmdGetSync);
    if (ok && !isCancelled()) ok = waitForOkAck(1000);
    sampling_ = false;
    return ok && !isCancelled();
}

bool SerialUpgradeEngine::eraseApp() {
    // The fixed 2 s pause comes on top of the 45 s limit for the answer. An ACK that arrives
    // during the pause stays in the input and is found when the wait starts.
    return sendCommand(kCmdEraseApp) && sleepWithCancel(2000, kSleepStepMs) && waitForOkAck(45000);
}

bool SerialUpgradeEngine::verifyCrc() {
    reportedCrc_ = 0;
    // The request is sent ten times, 20 ms apart, and one report is enough. The wait's own result
    // is not needed: without a report the field stays 0, and the comparison below decides.
    for (int i = 0; i < 10; ++i) {
        if (!sendCommand(kCmdImageCrc) || !sleepWithCancel(20, kSleepStepMs)) return false;
    }
    if (isCancelled()) return false;
    waitForCrcAck(2000);
    return reportedCrc_ == config_.imageCrc;
}

bool SerialUpgradeEngine::commitFirmwareAndReboot() {
    status_ = 0;
    if (!sendCommand(kCmdCommitReboot)) return false;
    // A refused or failed commit ends the wait as well, so that an error is reported at once and
    // not after the full 60 s.
    const bool answered = waitForCondition(
        [this] {
            return status_ == kStatusOk || status_ == kStatusCommitRefused || status_ == kStatusCommitFailed;
        },
        60000);
    return answered && status_ == kStatusOk;
}

// True means that the frames were written and nothing was cancelled; no answer confirms the new
// mode. Input and parser are cleared on both sides of the switch, so bytes from the old route do
// not run into a reply from the new one.
bool SerialUpgradeEngine::selectPassthrough(int mode) {
    if (io_ == nullptr || !io_->isOpen()) return false;
    io_->clear(kClearInput);
    parser_.reset();
    const QByteArray frame = buildCommandFrame(kCmdPassthroughSelect, float(mode), 0.0f, 0, 0, 0, 0);
    // Mode 0, which leaves passthrough, is sent five times, other modes three times.
    const int frames = mode == 0 ? 5 : 3;
    for (int i = 0; i < frames && !isCancelled(); ++i) {
        if (!sendFrame(frame)) return false;
        if (!sleepWithCancel(20, kSleepStepMs)) return false;
    }
    io_->clear(kClearInput);
    parser_.reset();
    return !isCancelled();
}

bool SerialUpgradeEngine::enablePassthrough() {
    if (config_.passthroughMode <= 0) return true;
    log(QStringLiteral("Enable HC32 passthrough mode %1").arg(config_.passthroughMode));
    return selectPassthrough(config_.passthroughMode);
}

bool SerialUpgradeEngine::reselectPassthrough() {
    // Zero or less means that the target is reached without passthrough, so there is nothing to
    // switch and this counts as success.
    if (config_.passthroughMode <= 0) return true;
    log(QStringLiteral("Reselect HC32 passthrough mode %1").arg(config_.passthroughMode));
    // Goes through mode 0 first instead of sending the mode again. The pauses add up to at least 5
    // * 20 + 120 + 3 * 20 = 280 ms per call, which each sync round pays once.
    return selectPassthrough(0) && sleepWithCancel(120, kSleepStepMs) &&
           selectPassthrough(config_.passthroughMode);
}

bool SerialUpgradeEngine::exitPassthrough() {
    // With no open port there is nothing to send to, and run goes on as after a successful exit.
    if (io_ == nullptr || !io_->isOpen()) return true;
    log(QStringLiteral("Exit HC32 passthrough mode"));
    return selectPassthrough(0);
}

bool SerialUpgradeEngine::stopF4a0DataStream() {
    // Only a direct connection needs the stream stopped; with a passthrough mode set this step is
    // skipped.
    if (config_.passthroughMode > 0) return true;
    log(QStringLiteral("Stop F4A0 data stream before BootLoader entry"));
    // The sequence returns no result, so a stream that goes on is seen only in its log line. A
    // cancel during it takes effect at the sleep that follows.
    stopGloveStream(io_, [this](const QString& line) { log(line); });
    io_->clear(kClearInput);
    parser_.reset();
    return sleepWithCancel(120, kSleepStepMs);
}

// Returns true only when the new version was read back, so false can also follow a finished flash
// commit. Offset, size and CRC in config_ are used as given and have to describe the image before
// the call.
bool SerialUpgradeEngine::run() {
    setProgress(0);
    abort_ = false;
    // Once set, this stays set for the rest of the run. It silences the per-attempt GetSync lines
    // and lifts the limit on sync rounds.
    replugWait_ = false;

    // Without the glove firmware's own entry values nothing could reach the
    // bootloader: refuse before the port is touched.
    BootloaderEntry entry;
    QString entryError;
    if (!loadBootloaderEntry(&entry, &entryError)) {
        log(entryError);
        return false;
    }

    if (!portPresent()) {
        replugWait_ = true;
        log(QStringLiteral("串口未连接，等待重新插拔 USB（插上后自动开始同步）"));
        if (!waitForPort()) {
            log(QStringLiteral("Serial upgrade cancelled"));
            return false;
        }
        // The handle still open from before the loss points at a device that
        // is gone; only a fresh open reaches the glove that came back.
        if (!reopenAfterLoss(QStringLiteral("upgrade serial"))) return false;
    } else if (!reopenPort(QStringLiteral("upgrade serial"))) {
        return false;
    }
    // After a re-plug the stop sequence is skipped, so the first sync round starts without that
    // delay.
    const bool quiet = exitPassthrough() && (replugWait_ || stopF4a0DataStream());
    if (!quiet) {
        // A failure with the port still there ends the run. A lost port does not: syncRounds waits
        // for it to come back.
        if (!portDisconnected()) return false;
        replugWait_ = true;
    }

    const SyncResult sync = syncRounds(entry);
    if (sync != SyncResult::Synced) return false;

    log(QStringLiteral("BootLoader sync succeeded"));
    QFile file(config_.firmwarePath);
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Open firmware file failed"));
        return false;
    }
    bool completed = false;
    for (int attempt = 0; attempt < kUpgradeAttempts && !isCancelled(); ++attempt) {
        // Above zero the upgrade is done, zero asks for a new attempt from the erase on, and below
        // zero the run ends. A cancelled attempt also gives zero, and the loop condition then
        // stops it.
        const int outcome = upgradeAttempt(file, &completed);
        if (outcome > 0) break;
        if (outcome < 0) return false;
    }
    file.close();
    // A completed run has already left passthrough right after the version
    // came back.
    if (!completed) exitPassthrough();
    if (isCancelled()) log(QStringLiteral("Serial upgrade cancelled"));
    return completed;
}

// One round reselects passthrough, sends the enter frames, adds the handshake if a passthrough
// mode is set, and then tries GetSync. Both texts are built once, as they depend only on the entry
// values.
SerialUpgradeEngine::SyncResult SerialUpgradeEngine::syncRounds(const BootloaderEntry& entry) {
    const QByteArray enterFrame = enterBootloaderFrame(entry);
    const QByteArray handshake = bootHandshakeText(entry);
    int round = 0;
    bool bytesSeen = false;
    // A failed send: a lost link waits for the replug, anything else ends the run.
    const auto linkFailed = [this] {
        // True sends the caller back to the top of the loop, where the lost port is waited for.
        if (!portDisconnected()) return false;
        replugWait_ = true;
        return true;
    };
    bool ended = false;
    while (!ended) {
        if (isCancelled()) break;
        if (portDisconnected()) {
            replugWait_ = true;
            log(QStringLiteral("串口已断开，等待重新插拔 USB（插上后自动重新同步）"));
            if (!waitForPort()) break;
            if (reopenAfterLoss(QStringLiteral("USB reconnect"))) {
                resetLink();
                log(QStringLiteral("串口已恢复，立即重新同步 BootLoader"));
            } else if (!sleepWithCancel(300, kSleepStepMs)) {
                break;
            }
            // Starts over so that the port is tested again before anything is sent. Neither
            // waiting nor a failed reopen counts as a round.
            continue;
        }
        ++round;
        if (!reselectPassthrough()) {
            if (linkFailed()) continue;
            return SyncResult::LinkFailed;
        }
        log(QStringLiteral("BootLoader sync round %1: send enter command %2 times at selected baud %3")
                .arg(round)
                .arg(kEnterRepeats)
                .arg(config_.baudRate));
        bool sent = true;
        for (int i = 0; i < kEnterRepeats && sent && !isCancelled(); ++i) sent = sendBytewise(enterFrame, 0);
        if (sent && config_.passthroughMode > 0) {
            log(QStringLiteral("BootLoader sync round %1: send channel handshake %2 times")
                    .arg(round)
                    .arg(kHandshakeRepeats));
            // The pauses keep the handshake going for at least 30 * 10 = 300 ms.
            for (int i = 0; i < kHandshakeRepeats && sent && !isCancelled(); ++i) {
                sent = sendFrame(handshake);
                // Cancelled: the end of the loop says so.
                if (sent && !sleepWithCancel(10, kSleepStepMs)) break;
            }
        }
        // A send stops at a cancel as it stops at a failed write: a cancel
        // that came while the frames went out is a cancel, not a lost link,
        // and ends the run with its own line.
        if (!sent && isCancelled()) break;
        if (!sent) {
            if (linkFailed()) continue;
            return SyncResult::LinkFailed;
        }
        if (!sleepWithCancel(80, kSleepStepMs)) break;
        // Bytes that came in while the frames went out are no answer to GetSync. Left in place,
        // they could be parsed as one or spoil the first sample.
        io_->clear(kClearInput);
        parser_.reset();

        if (!replugWait_)
            log(QStringLiteral("BootLoader sync round %1: try GetSync up to %2 times").arg(round).arg(kGetSyncAttempts));
        bool lostLink = false;
        for (int attempt = 1; attempt <= kGetSyncAttempts && !isCancelled(); ++attempt) {
            // Each try waits up to 1 s for its ACK, so a silent round spends about 5 s here.
            if (getSync()) return SyncResult::Synced;
            if (portDisconnected()) {
                replugWait_ = true;
                lostLink = true;
                break;
            }
            if (!replugWait_)
                log(QStringLiteral("GetSync has no OK ACK: round %1, attempt %2/%3, read sample [%4]")
                        .arg(round)
                        .arg(attempt)
                        .arg(kGetSyncAttempts)
                        .arg(hexSample(syncSample_)));
            if (!syncSample_.isEmpty()) bytesSeen = true;
        }
        if (lostLink) continue;
        // First true in round 8, and only if none of the rounds brought a byte. The run then waits
        // for a re-plug without a limit; a single byte seen earlier lets it end as failed below.
        if (!replugWait_ && round > kPlainRounds && !bytesSeen && !isCancelled()) {
            replugWait_ = true;
            log(QStringLiteral("设备完全无回应，转入守候模式：请重新插拔 USB 供电，插上瞬间将自动重新同步（按停止可退出）"));
            bytesSeen = false;
            continue;
        }
        log(QStringLiteral("BootLoader sync not ready; keep current serial port and baud, then retry"));
        if (!sleepWithCancel(100, kSleepStepMs)) break;
        // With replugWait_ set this never ends the loop. Then only a sync, a cancel or a send that
        // fails with the port still present does.
        ended = !replugWait_ && round > kPlainRounds;
    }
    if (isCancelled()) {
        log(QStringLiteral("Serial upgrade cancelled"));
    } else if (bytesSeen) {
        log(QStringLiteral("BootLoader sync failed"));
    } else {
        log(QStringLiteral("BootLoader sync failed: no bytes received from COM port. Check 4A0 passthrough mode, "
                           "target channel, wiring, power, and baud rate."));
    }
    return SyncResult::Failed;
}

// Sends one chunk at a time and moves on only after its ACK. A cancel seen by the loop condition
// also leads to true, so the caller has to test isCancelled as well.
bool SerialUpgradeEngine::uploadChunks(QFile& file) {
    const qint64 total = config_.imageSize;
    qint64 offset = 0;
    while (offset < total && !isCancelled()) {
        const QByteArray chunk = file.read(std::min<qint64>(kChunkBytes, total - offset));
        if (chunk.isEmpty()) {
            log(QStringLiteral("Firmware file ended early"));
            return false;
        }
        // This holds for the last chunk too: a remainder of 40 bytes is refused, one of 48 passes.
        if (chunk.size() % 16 != 0) {
            log(QStringLiteral("Firmware chunk size must keep 16-byte AES alignment"));
            return false;
        }
        // Zero would not do as the empty mark, because it is the offset of the first chunk and its
        // ACK would seem to be there already.
        ackOffset_ = 0xFFFFFFFFu;
        const quint32 at = quint32(offset);
        const QByteArray frame = config_.useProgramFrames
                                     ? buildProgramFrame(at, quint16(chunk.size()), chunk.constData())
                                     : buildDataFrame(kCmdProgram, 0, at, quint16(chunk.size()), chunk.constData());
        if (!sendFrame(frame) || !sleepWithCancel(1, kSleepStepMs)) return false;
        if (!waitForProgramAck(at, kAckTimeoutMs)) {
            log(QStringLiteral("Offset %1 has no program ACK, resend current chunk").arg(at));
            bool acked = false;
            // The same frame with the same offset goes out again. With 2 s of waiting per try, an
            // unanswered chunk holds the run for over 200 s before it gives up.
            for (int attempt = 1; attempt <= kResendAttempts && !isCancelled(); ++attempt) {
                if (attempt == 1 || attempt % 10 == 0)
                    log(QStringLiteral("Resend chunk at offset %1, attempt %2/%3").arg(at).arg(attempt).arg(kResendAttempts));
                if (!sendFrame(frame) || !sleepWithCancel(1, kSleepStepMs)) break;
                if (waitForProgramAck(at, kAckTimeoutMs)) {
                    log(QStringLiteral("Offset %1 got program ACK after resend attempt %2").arg(at).arg(attempt));
                    acked = true;
                    break;
                }
            }
            if (!acked) {
                log(QStringLiteral("Program ACK timeout at offset %1").arg(at));
                return false;
            }
        }
        offset += chunk.size();
        // Maps the upload to 1 to 80 percent: half of the image gives int(39.5) + 1 = 40, all of
        // it 79 + 1 = 80.
        setProgress(std::min(int(double(offset) / double(total) * 79.0) + 1, 80));
    }
    return true;
}

// Any failure up to the commit returns 0, and the next attempt erases and uploads from the start.
// Once the commit has succeeded a missing version returns -1, so the image is not written again
// just because it could not be read back.
int SerialUpgradeEngine::upgradeAttempt(QFile& file, bool* versionRead) {
    file.seek(config_.imageOffset);
    log(QStringLiteral("Preparing 240K RAM staging area and erasing target APP sectors"));
    if (!eraseApp()) {
        log(QStringLiteral("Erase failed, prepare retry"));
        return 0;
    }
    if (!sleepWithCancel(300, kSleepStepMs)) return 0;

    setProgress(1);
    log(QStringLiteral("Uploading firmware to BootLoader RAM staging area"));
    // Late answers to the erase must not be parsed as replies during the upload.
    io_->clear(kClearBoth);
    parser_.reset();
    // The file is shared by the attempts, and an earlier upload has left it at a later position.
    file.seek(config_.imageOffset);
    if (!uploadChunks(file) || isCancelled()) return 0;

    log(QStringLiteral("Verifying firmware CRC"));
    if (!verifyCrc()) {
        log(QStringLiteral("CRC verify failed"));
        return 0;
    }
    log(QStringLiteral("CRC passed, committing %1 bytes from RAM to APP flash").arg(config_.imageSize));
    if (!commitFirmwareAndReboot()) {
        log(QStringLiteral("APP flash commit failed"));
        return 0;
    }
    setProgress(80);
    // The result is not needed here: a cancel is caught by the condition of the loop below.
    sleepWithCancel(kRebootWaitMs, kSleepStepMs);

    bool queried = false;
    bool found = false;
    // The ten tries are for getting the port and the passthrough back. Once both are there the
    // query runs a single time, whatever its result.
    for (int attempt = 0; attempt < kVersionTries && !isCancelled(); ++attempt) {
        if (!reopenPort(QStringLiteral("APP version query"))) {
            if (!sleepWithCancel(300, kSleepStepMs)) break;
            continue;
        }
        if (!reselectPassthrough()) continue;
        resetLink();
        // Tells a port that could not be used apart from a query without an answer, so that the
        // log names the right one.
        queried = true;
        found = waitForAppVersionAfterReboot();
        // Has to happen here, since run skips the exit for a completed upgrade.
        if (found) exitPassthrough();
        break;
    }
    if (!queried) log(QStringLiteral("Reopen serial port for APP version query failed"));
    if (found) {
        setProgress(100);
        log(QStringLiteral("Serial upgrade completed"));
        *versionRead = true;
        return 1;
    }
    log(QStringLiteral("APP version query failed after reboot"));
    return -1;
}

bool SerialUpgradeEngine::waitForAppVersionAfterReboot() {
    log(QStringLiteral("Waiting for APP version after reboot"));
    // Goes on from the 80 percent of the upload and rises by one each second, so it reaches 99
    // after about 19 s and stays there for the rest of the 30 s.
    int counter = 80;
    if (pausePcStream(io_)) {
        const bool found = queryAppVersion(30000, &counter);
        // Resumes the stream whether or not a version was found, so that every successful pause is
        // matched.
        resumePcStream(io_);
        if (found) return true;
    } else {
        log(QStringLiteral("Pause PC stream before APP version query failed"));
    }
    if (isCancelled()) return false;
    log(QStringLiteral("Retry APP version query with a fresh serial session"));
    if (!sleepWithCancel(500, kSleepStepMs)) return false;
    if (reopenPort(QStringLiteral("APP version query retry")) && reselectPassthrough()) {
        io_->clear(kClearBoth);
        // Half a reply from the first query must not be joined to bytes of the second.
        versionBuffer_.clear();
        if (pausePcStream(io_)) {
            const bool found = queryAppVersion(10000, nullptr);
            resumePcStream(io_);
            if (found) return true;
        } else {
            log(QStringLiteral("Pause PC stream before APP version retry failed"));
        }
    }
    setProgress(99);
    return false;
}

// Gives false alike for a timeout, a cancel and a failed send. progressCounter may be null, in
// which case the progress is left alone.
bool SerialUpgradeEngine::queryAppVersion(int timeoutMs, int* progressCounter) {
    QElapsedTimer query;
    QElapsedTimer progress;
    QElapsedTimer request;
    query.start();
    progress.start();
    int requests = 0;
    qint64 bytesRead = 0;
    QByteArray sample;
    QByteArray scan;
    const QByteArray requestFrame = buildVersionRequestFrame();
    const auto found = [this](const DeviceVersionInfo& info) {
        const QString text = versionText(info);
        reportVersion(text);
        log(QStringLiteral("APP version detected: %1").arg(text));
        return true;
    };
    while (query.elapsed() < timeoutMs) {
        if (isCancelled()) break;
        // The timer is not valid until its first start, so the first request goes out at once and
        // the next ones at least 250 ms apart.
        if (!request.isValid() || request.elapsed() >= kRequestPeriodMs) {
            if (!sendFrame(requestFrame)) return false;
            ++requests;
            request.start();
        }
        if (io_->bytesAvailable() > 0 || (io_->waitForReadyRead(50) && io_->bytesAvailable() > 0)) {
            const QByteArray chunk = io_->readAll();
            bytesRead += chunk.size();
            if (sample.size() < kSyncSampleBytes) sample.append(chunk.left(kSyncSampleBytes - sample.size()));
            DeviceVersionInfo info;
            // Two decoders look at the same bytes, each with its own carry-over. versionBuffer_
            // outlives this call and has to be cleared by the callers, while scan starts empty
            // each time.
            if (takeDeviceInfoReply(versionBuffer_, chunk, &info)) return found(info);
            if (scanForVersion(scan, chunk, &info)) return found(info);
        }
        if (progressCounter != nullptr && *progressCounter <= 98 && progress.elapsed() >= kProgressStepMs) {
            ++*progressCounter;
            setProgress(*progressCounter);
            progress.restart();
        }
    }
    log(QStringLiteral("APP version query timeout: sent %1 requests, read %2 bytes, sample [%3]")
            .arg(requests)
            .arg(bytesRead)
            .arg(hexSample(sample)));
    return false;
}

}  // namespace zeq::fw
