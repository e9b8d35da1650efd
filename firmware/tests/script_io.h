#pragma once

// A SerialIo whose peer is a script: every write is recorded, AT lines are
// answered "OK", and each whole frame written is handed to `onFrame`, whose
// bytes become readable at once. Writes can be made to fail and the port to
// report cancellation.

#include <zeq/serial_io.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <functional>

namespace zeq::fw::testsupport {

class ScriptIo final : public SerialIo {
public:
    // Answer to one frame the host wrote (magic either way round).
    std::function<QByteArray(const QByteArray& frame)> onFrame;
    // Return false to fail the write of these bytes.
    std::function<bool(const QByteArray& bytes)> acceptWrite;

    QList<QByteArray> frames;  // whole frames written, in order
    bool open = true;
    bool cancelled = false;

    // Bytes that become readable now, as if the peer sent them.
    void feed(const QByteArray& bytes) { pending_.append(bytes); }

    QList<QByteArray> framesOf(quint16 command) const {
        QList<QByteArray> out;
        for (const QByteArray& f : frames) {
            if (quint16(quint8(f[2]) | (quint8(f[3]) << 8)) == command) out << f;
        }
        return out;
    }

    bool isOpen() override { return open; }
    qint64 write(const char* data, qint64 length) override {
        if (length <= 0) return 0;
        if (!open || data == nullptr || cancelled) return -1;
        const QByteArray bytes(data, length);
        if (acceptWrite && !acceptWrite(bytes)) return -1;
        written_.append(bytes);
        take();
        return length;
    }
    bool waitForBytesWritten(int) override { return open; }
    bool waitForReadyRead(int timeoutMs) override {
        if (!open) return false;
        QElapsedTimer timer;
        timer.start();
        while (pending_.isEmpty()) {
            if (cancelled || timer.elapsed() >= timeoutMs) return !pending_.isEmpty();
            QThread::msleep(1);
        }
        return true;
    }
    qint64 bytesAvailable() override { return open ? pending_.size() : 0; }
    QByteArray readAll() override {
        QByteArray out;
        if (open) out.swap(pending_);
        return out;
    }
    bool clear(int directions) override {
        if (!open) return false;
        if (directions & 1) pending_.clear();
        return true;
    }
    bool flush() override { return open; }
    QString errorString() override { return {}; }
    QString portName() override { return QStringLiteral("/dev/scripted"); }
    bool isPortPresent() override { return open; }
    bool isDisconnected() override { return !open; }
    bool reopen(int) override { return open; }
    bool isCancelled() override { return cancelled; }

private:
    // Splits what was written into AT lines and frames.
    void take() {
        for (;;) {
            if (written_.startsWith('A') && (written_.size() < 2 || written_[1] == 'T')) {
                const qsizetype end = written_.indexOf('\n');
                if (end < 0) return;
                written_.remove(0, end + 1);
                pending_.append("OK\r\n");
                continue;
            }
            const bool magic = written_.size() >= 2 && ((quint8(written_[0]) == 0x55 && quint8(written_[1]) == 0xAA) ||
                                                        (quint8(written_[0]) == 0xAA && quint8(written_[1]) == 0x55));
            if (magic) {
                if (written_.size() < 6) return;
                const int length = quint8(written_[4]) | (quint8(written_[5]) << 8);
                if (written_.size() < length + 10) return;
                const QByteArray frame = written_.left(length + 10);
                written_.remove(0, length + 10);
                frames << frame;
                if (onFrame) pending_.append(onFrame(frame));
                continue;
            }
            if (written_.isEmpty()) return;
            if (written_.size() == 1 && (quint8(written_[0]) == 0x55 || quint8(written_[0]) == 0xAA)) return;
            // Line ends and stray bytes.
            written_.remove(0, 1);
        }
    }

    QByteArray written_;
    QByteArray pending_;
};

}  // namespace zeq::fw::testsupport
