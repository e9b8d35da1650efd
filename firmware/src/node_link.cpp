/*
 * Points the serial link at one of the glove's nodes, reads a version over it and brings the data
 * stream to a halt. selectTarget drops the current passthrough mode before choosing a new one,
 * readNodeVersion questions whatever the link points at, and stopStreamUntilQuiet leaves
 * passthrough first and then listens for silence. The methods share io, the receive buffer and
 * currentTarget, and they block the calling thread. Mode changes are sent several times without
 * reading an answer, so their success means the bytes were written, not that a node responded.
 */
#include <zeq/fw/node_link.h>

#include <zeq/fw/boot_codec.h>
#include <zeq/fw/stream_control.h>
#include <zeq/serial_io.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace zeq::fw {

namespace {

constexpr int kFirstNodeMode = 10;
constexpr int kExitSelects = 5;
constexpr int kEnterSelects = 3;
constexpr int kSelectGapMs = 20;
constexpr int kSelectSettleMs = 120;
constexpr int kGraceWindowMs = 800;
constexpr int kStopAttempts = 3;
constexpr int kQuietListenMs = 800;
constexpr int kQuietPollMs = 100;

void sleepMs(int ms) {
    QThread::msleep(ulong(ms));
}

// A short write counts as a failure, since it leaves just part of a frame on the line.
bool writeWhole(SerialIo& io, const QByteArray& frame) {
    return io.write(frame.constData(), frame.size()) == frame.size();
}

// Waits for the rest of `windowMs` and feeds what arrives to the version
// decoder. False when a wait fails or the window ends without a reply.
bool listenForVersion(SerialIo& io, QByteArray& buffer, int windowMs, QString* version) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < windowMs) {
        // Waits for no more than the rest of the window, and for at least 1 ms because the time
        // may run out between the loop test and this line.
        const int left = std::max(int(windowMs - timer.elapsed()), 1);
        if (!io.waitForReadyRead(left)) return false;
        DeviceVersionInfo info;
        if (takeDeviceInfoReply(buffer, io.readAll(), &info)) {
            if (version) *version = versionText(info);
            return true;
        }
    }
    return false;
}

}  // namespace

// Targets 0 to 5 become modes 10 to 15. Any other target gives 0, the mode that exitPassthrough
// sends, so selectTarget must reject it before writing.
int nodePassthroughMode(int target) {
    return target >= 0 && target < kNodeTargets ? target + kFirstNodeMode : 0;
}

QString nodeTargetName(int target) {
    switch (target) {
    case 0: return QStringLiteral("大拇指");
    case 1: return QStringLiteral("食指");
    case 2: return QStringLiteral("中指");
    case 3: return QStringLiteral("无名指");
    case 4: return QStringLiteral("小拇指");
    case 5: return QStringLiteral("小臂");
    default: return QStringLiteral("未知");
    }
}

void NodeLink::say(const QString& line) const {
    if (log) log(line);
}

// Clears the input before and after, so that later reads do not start with bytes from the previous
// mode. Five sends take at least 220 ms: five gaps of 20 ms and a settling time of 120 ms.
bool NodeLink::writeSelect(float mode, int times) {
    const QByteArray frame = buildCommandFrame(kCmdPassthroughSelect, mode, 0.0f, 0, 0, 0, 0);
    io->clear(kClearInput);
    for (int i = 0; i < times; ++i) {
        if (!writeWhole(*io, frame)) return false;
        sleepMs(kSelectGapMs);
    }
    sleepMs(kSelectSettleMs);
    io->clear(kClearInput);
    return true;
}

bool NodeLink::exitPassthrough() {
    if (io == nullptr || !io->isOpen()) return false;
    return writeSelect(0.0f, kExitSelects);
}

bool NodeLink::selectTarget(int target) {
    const int mode = nodePassthroughMode(target);
    if (mode < 1) return false;
    say(QStringLiteral("切换透传目标：%1（模式 %2）").arg(nodeTargetName(target)).arg(mode));
    if (!exitPassthrough()) {
        say(QStringLiteral("退出透传模式失败"));
        return false;
    }
    // Leaving passthrough has slept for a while, so the port may have closed since the first
    // check.
    if (!io->isOpen() || !writeSelect(float(mode), kEnterSelects)) {
        say(QStringLiteral("进入透传模式失败"));
        return false;
    }
    currentTarget = target;
    return true;
}

bool NodeLink::readNodeVersion(QString* version, int attempts, int windowMs) {
    if (version) version->clear();
    if (io == nullptr || !io->isOpen()) return false;
    // Old bytes are thrown away on both sides, or a reply to an earlier request could pass for
    // this node's version.
    rxBuffer.clear();
    io->clear(kClearInput);
    const QByteArray request = buildVersionRequestFrame();
    const int tries = std::max(attempts, 1);
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (!writeWhole(*io, request)) return false;
        if (listenForVersion(*io, rxBuffer, windowMs, version)) return true;
    }
    // Gives a late reply one more window without another request. Two attempts of 500 ms therefore
    // listen for up to 1800 ms in total.
    return listenForVersion(*io, rxBuffer, kGraceWindowMs, version);
}

bool NodeLink::stopStreamUntilQuiet(const std::atomic<bool>* cancel) {
    if (io == nullptr || !io->isOpen()) return false;
    // The target is forgotten even if the exit could not be written; the rounds below decide
    // whether the stream has stopped.
    if (currentTarget >= 0) {
        exitPassthrough();
        currentTarget = -1;
    }
    // A worker that is stopping makes every wait fail at once, so a silent
    // listen would prove nothing: cancellation from either side ends the stop.
    const auto cancelled = [&] { return (cancel != nullptr && cancel->load()) || io->isCancelled(); };
    for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
        if (cancelled()) return false;
        say(QStringLiteral("正在停止 4A0 数据流（第 %1 轮）...").arg(attempt));
        stopGloveStream(io, log);
        io->clear(kClearInput);
        bool quiet = true;
        QElapsedTimer listen;
        listen.start();
        while (listen.elapsed() < kQuietListenMs) {
            if (cancelled()) return false;
            // One received byte spoils the round, but listening goes on for the full window, which
            // also drains the input before the next stop.
            if (io->waitForReadyRead(kQuietPollMs) && !io->readAll().isEmpty()) quiet = false;
        }
        // Cancellation may have come during the last wait, and the silence after it must not be
        // reported as a stopped stream.
        if (cancelled()) return false;
        if (quiet) {
            say(QStringLiteral("数据流已停止（800ms 无数据确认）"));
            return true;
        }
        say(QStringLiteral("仍有数据上报，重试停止..."));
    }
    return false;
}

}  // namespace zeq::fw
