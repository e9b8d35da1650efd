#pragma once

// The serial port as a job borrowing a hand worker's glove port sees it
// (firmware upgrades, their version queries, node calibration re-import).
// The job never opens or closes a port of its own: it gets a SerialIo for
// the length of its call, in the worker's hand thread, and every waiting
// operation gives up once the worker is asked to stop.

#include <zeq/qextserialenumerator.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

class QextSerialPort;

namespace zeq::fw {

class SerialIo {
public:
    virtual ~SerialIo() = default;

    virtual bool isOpen() = 0;
    // The whole length, or -1; 0 for a length of 0 or less.
    virtual qint64 write(const char* data, qint64 length) = 0;
    virtual bool waitForBytesWritten(int timeoutMs) = 0;
    virtual bool waitForReadyRead(int timeoutMs) = 0;
    virtual qint64 bytesAvailable() = 0;
    virtual QByteArray readAll() = 0;
    // Bit 0: discard pending input.
    virtual bool clear(int directions) = 0;
    virtual bool flush() = 0;
    virtual QString errorString() = 0;
    virtual QString portName() = 0;
    virtual bool isPortPresent() = 0;
    virtual bool isDisconnected() = 0;
    // Closes the port and opens it again once its device is back.
    virtual bool reopen(int timeoutMs) = 0;
    virtual bool isCancelled() = 0;
};

// Over the worker's open port; neither the port nor the flag is owned.
class QextSerialIo final : public SerialIo {
public:
    static constexpr int kWriteRetries = 500;
    static constexpr int kRetrySleepMs = 1;
    static constexpr int kClearReads = 64;
    static constexpr int kReopenPollMs = 200;

    QextSerialIo(QextSerialPort* port, const std::atomic<bool>* cancelFlag) : port_(port), cancelFlag_(cancelFlag) {}

    bool isOpen() override;
    qint64 write(const char* data, qint64 length) override;
    bool waitForBytesWritten(int timeoutMs) override;
    bool waitForReadyRead(int timeoutMs) override;
    qint64 bytesAvailable() override;
    QByteArray readAll() override;
    bool clear(int directions) override;
    bool flush() override;
    QString errorString() override;
    QString portName() override;
    bool isPortPresent() override;
    bool isDisconnected() override;
    bool reopen(int timeoutMs) override;
    bool isCancelled() override;

private:
    QextSerialPort* port_;
    const std::atomic<bool>* cancelFlag_;
};

// A port name as the device it opens, for comparing names: blanks trimmed,
// a leading "\\.\" dropped, "/dev/" put before a bare name, upper case.
QString normalizedPortName(const QString& name);

// Where isPortPresent and reopen look for the system's serial ports. An
// empty function restores the default, QextSerialEnumerator::getPorts.
// Tests replace it: pseudo-terminals are not in udev's tty list.
void setSerialPortLister(std::function<QList<QextPortInfo>()> lister);

}  // namespace zeq::fw
