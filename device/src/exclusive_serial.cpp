#include <zeq/hand_worker.h>

#include <zeq/hand_worker_shared.h>
#include <zeq/qextserialport.h>
#include <zeq/serial_io.h>

#include <QTimer>

namespace zeq {

bool HandWorker::runExclusiveSerial(const std::function<void(fw::SerialIo&)>& job, bool resumeStreaming,
                                    QString* error) {
    const auto fail = [error](const QString& text) {
        if (error) *error = text;
        return false;
    };
    if (port_ == nullptr || !port_->isOpen()) return fail(QStringLiteral("串口尚未打开"));

    // The frame loop stays out and the other hand's thread stops writing
    // time syncs into the port while the job has it.
    const bool wasStreaming = streaming_;
    streaming_ = false;
    TimeSyncTable::instance().unregisterPort(port_);
    if (pollTimer_) pollTimer_->stop();
    drainPort();

    if (job) {
        fw::QextSerialIo io(port_, &stopping_);
        job(io);
    }

    // The pending stop closes the session; nothing is resumed for it.
    if (stopping_.load()) return fail(QStringLiteral("采集已停止"));

    if (port_ && port_->isOpen()) {
        if (wasStreaming) {
            if (resumeStreaming) startStream();
            streaming_ = true;
            TimeSyncTable::instance().registerPort(port_);
            if (pollTimer_) pollTimer_->start();
            onReadyRead();
        }
        if (error) error->clear();
        return true;
    }
    emit statusMessage(QStringLiteral("[%1] 手套断开").arg(letter()));
    closeSession();
    finish();
    return fail(QStringLiteral("串口已断开，请重新点击“开始”"));
}

}  // namespace zeq
