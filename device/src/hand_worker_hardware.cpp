/*
 * Asks the glove for its device record over the serial port that normally carries the frame
 * stream, and hands the answer out as a HardwareDeviceInfo. The query borrows the port: it takes
 * the worker out of streaming, sends the pause line, asks until an answer comes or the attempts
 * run out, and then restores the streaming state it found. The caller's struct is written only
 * after an answer, so a failed query leaves it as it was.
 */
#include <zeq/hand_worker.h>

#include <zeq/glove_protocol.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/hardware_device_info.h>
#include <zeq/qextserialport.h>

#include <QThread>
#include <QTimer>

#include <cstring>

namespace zeq {
namespace {

// The stream drains for this long after the pause line before the query.
constexpr int kPauseSettleMs = 300;
// With the waits below, a silent device holds this thread for about 300 + 3 x (3000 + 200) ms,
// close to ten seconds.
constexpr int kQueryAttempts = 3;
// Each attempt waits this long for the reply.
constexpr int kQueryTimeoutMs = 3000;
constexpr int kRetryPauseMs = 200;

void copyRecord(const fw::DeviceInfoRecord& from, HardwareDeviceInfo* to) {
    HardwareDeviceInfo r;
    r.mainSoftwareVersion = from.mainSoftwareVersion;
    r.mainHardwareVersion = from.mainHardwareVersion;
    // The length is the destination's size, so the source array must be at least as long. The
    // terminator then replaces the last byte, which costs a text that fills the whole array its
    // final character.
    std::memcpy(r.mainBaseBoardVersion, from.mainBaseBoardVersion, sizeof(r.mainBaseBoardVersion));
    r.mainBaseBoardVersion[sizeof(r.mainBaseBoardVersion) - 1] = '\0';
    for (int n = 0; n < HardwareDeviceInfo::kNodeCount; ++n) {
        r.nodeSoftwareVersion[n] = from.nodeSoftwareVersion[n];
        r.nodeHardwareVersion[n] = from.nodeHardwareVersion[n];
        r.nodeBaseBoardVersion[n] = from.nodeBaseBoardVersion[n];
        for (int w = 0; w < 3; ++w) r.nodeSerial[n][w] = from.nodeSerial[n][static_cast<std::size_t>(w)];
        r.nodeFaultCode[n] = from.nodeFaultCode[n];
        r.nodeCalibrationFlags[n] = from.nodeCalibFlags[n];
    }
    for (int w = 0; w < 3; ++w) r.mainSerial[w] = from.mainSerial[static_cast<std::size_t>(w)];
    r.mainFaultCode = from.mainFaultCode;
    r.mainCalibrationFlags = from.mainCalibFlag;
    r.reservedFlags = from.unusedByte;
    r.hand = from.hand;
    *to = r;
}

}  // namespace

void registerHardwareDeviceInfoType() { qRegisterMetaType<HardwareDeviceInfo>("zeq::HardwareDeviceInfo"); }

bool HandWorker::queryHardwareInfo(HardwareDeviceInfo* out, QString* error) {
    const auto fail = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (out == nullptr) return fail(QStringLiteral("设备信息输出参数为空"));
    if (port_ == nullptr || !port_->isOpen()) return fail(QStringLiteral("串口尚未打开"));
    const QString l = letter();
    emit statusMessage(QStringLiteral("[%1] 硬件信息查询开始").arg(l));

    // Pause: the frame loop stays out (streaming clear, no poll ticks) and the
    // other hand's thread no longer writes time syncs to this port.
    const bool wasStreaming = streaming_;
    streaming_ = false;
    TimeSyncTable::instance().unregisterPort(port_);
    if (pollTimer_) pollTimer_->stop();

    // Drained before the pause line and again after the settle time, so that stream bytes already
    // buffered or still on their way do not sit in front of the reply.
    drainPort();
    fw::sendAtLine(port_, QByteArray(fw::kStreamPauseLine));
    QThread::msleep(kPauseSettleMs);
    drainPort();

    fw::DeviceInfoRecord record{};
    bool answered = false;
    for (int attempt = 1; attempt <= kQueryAttempts && !answered; ++attempt) {
        // Starting from an empty record keeps anything an earlier attempt may have written out of
        // the result.
        record = fw::DeviceInfoRecord{};
        drainPort();
        answered = port_ && fw::queryDeviceInfo(port_, &record, kQueryTimeoutMs);
        if (!answered) {
            emit statusMessage(QStringLiteral("[%1] 版本查询无回复，重试 %2/%3").arg(l).arg(attempt).arg(kQueryAttempts));
            QThread::msleep(kRetryPauseMs);
        }
    }

    // The worker is left as it was found, whatever the answer.
    if (wasStreaming && port_) {
        // Only a worker that was streaming is started again. The port rejoins the time-sync table
        // after the stream is back, the reverse of the order used for pausing.
        startStream();
        streaming_ = true;
        TimeSyncTable::instance().registerPort(port_);
        if (pollTimer_) pollTimer_->start();
        onReadyRead();
    }

    if (!answered) {
        emit statusMessage(QStringLiteral("[%1] 硬件信息查询失败").arg(l));
        return fail(QStringLiteral("设备无响应：版本查询超时"));
    }
    copyRecord(record, out);
    if (error) error->clear();
    emit statusMessage(QStringLiteral("[%1] 硬件信息查询成功").arg(l));
    return true;
}

}  // namespace zeq
