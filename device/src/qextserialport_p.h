#pragma once

#include <zeq/qextserialport.h>

#include <QReadWriteLock>
#include <QString>

#include <termios.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

class QSocketNotifier;

// Bytes the notifier fetched from the driver and the reader has not taken
// yet. Storage grows by doubling from one block so that steady-state reads
// allocate nothing; it is kept across close so a reopened port reuses it.
class SerialReadBuffer {
public:
    static constexpr qint64 kGrowthBlock = 4096;

    qint64 size() const { return count_; }
    qint64 capacity() const { return capacity_; }
    const char* data() const { return first_; }

    // Makes room for `extra` bytes behind the unread ones and returns where
    // they go; commit() then says how many actually arrived.
    char* reserve(qint64 extra) {
        const qint64 tail = (storage_ ? (storage_.get() + capacity_) - (first_ + count_) : 0);
        if (extra <= tail) {
            return first_ + count_;
        }
        qint64 newCapacity = std::max(capacity_, kGrowthBlock);
        while (newCapacity < count_ + extra) {
            newCapacity *= 2;
        }
        if (newCapacity > capacity_) {
            std::unique_ptr<char[]> grown(new char[static_cast<std::size_t>(newCapacity)]);
            if (count_ > 0) {
                std::memcpy(grown.get(), first_, static_cast<std::size_t>(count_));
            }
            storage_ = std::move(grown);
            capacity_ = newCapacity;
        } else if (count_ > 0) {
            std::memmove(storage_.get(), first_, static_cast<std::size_t>(count_));
        }
        first_ = storage_.get();
        return first_ + count_;
    }

    void commit(qint64 added) { count_ += added; }

    qint64 take(char* out, qint64 maxSize) {
        const qint64 n = std::min(maxSize, count_);
        if (n > 0) {
            std::memcpy(out, first_, static_cast<std::size_t>(n));
            first_ += n;
            count_ -= n;
        }
        if (count_ == 0) {
            first_ = storage_.get();
        }
        return n;
    }

    bool containsLineFeed() const {
        return count_ > 0 && std::memchr(first_, '\n', static_cast<std::size_t>(count_)) != nullptr;
    }

    void clear() {
        count_ = 0;
        first_ = storage_.get();
    }

private:
    qint64 count_ = 0;
    char* first_ = nullptr;
    std::unique_ptr<char[]> storage_;
    qint64 capacity_ = 0;
};

class QextSerialPortPrivate {
public:
    // Bits of dirtyFlags; the low byte covers the line settings.
    static constexpr quint32 kDirtyBaud = 0x1;
    static constexpr quint32 kDirtyParity = 0x2;
    static constexpr quint32 kDirtyStopBits = 0x4;
    static constexpr quint32 kDirtyDataBits = 0x8;
    static constexpr quint32 kDirtyFlow = 0x10;
    static constexpr quint32 kDirtyTimeout = 0x100;
    static constexpr quint32 kDirtyLine = 0xFF;
    static constexpr quint32 kDirtyAll = 0xFFF;

    explicit QextSerialPortPrivate(QextSerialPort* owner);

    mutable QReadWriteLock lock{QReadWriteLock::Recursive};
    // Taken before `lock`, never after it.
    mutable std::recursive_mutex writeLock;
    QString portName;
    PortSettings settings;
    SerialReadBuffer readBuffer;
    quint32 dirtyFlags = kDirtyAll;
    qulonglong lastError = QextSerialPort::NoError;
    QString osErrorText;
    QextSerialPort::QueryMode queryMode = QextSerialPort::EventDriven;
    int fd = 0;
    QSocketNotifier* readNotifier = nullptr;
    termios currentTermios{};
    termios savedTermios{};
    QextSerialPort* const q;

    // Validation shared by the public setters and the settings constructors
    // (the caller holds the lock): an equal value changes nothing, an accepted
    // one is stored and marked dirty, a refused one is logged and dropped.
    void storeBaudRate(BaudRateType rate);
    void storeDataBits(DataBitsType bits);
    void storeParity(ParityType parity);
    void storeStopBits(StopBitsType bits);
    void storeFlowControl(FlowType flow);
    void storeTimeout(qint64 millisec);

    bool openDevice(QIODevice::OpenMode mode);
    void closeDevice();
    void applySettings();
    void translateError(int errorNumber);
    qint64 driverBytes() const;
    bool hungUp() const;
};

// Exposed for tests: the Linux speed code of an accepted rate, 0 when the rate
// is not accepted, and whether the rate is one that logs the portability note.
speed_t serialSpeedCode(qint32 rate);
bool serialRateLogsPortability(qint32 rate);
