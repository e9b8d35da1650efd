/*
 * Passes each accepted write directly to the board and collects its answer in one input buffer
 * that the read calls empty. There is no background thread: stream frames and scheduled bytes
 * enter the buffer only when bytesAvailable, readAll or a wait built on them polls for what is
 * due. Being open and being plugged in are tracked separately, so after unplug and replugAfter the
 * port is usable only once reopen has succeeded.
 */
#pragma once

// The simulated main board behind the SerialIo a job gets, without a line in
// between: what the engine writes reaches the board at once and the board's
// answers and stream frames are readable right away. The link can be pulled
// and plugged in again.

#include <glovesim/firmware_board.h>
#include <zeq/serial_io.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <functional>
#include <vector>

namespace zeq::fw::testsupport {

class SimBoardIo final : public SerialIo {
public:
    // Both the board and the cancel flag are borrowed and must outlive this object. Without a flag
    // the port is never cancelled.
    SimBoardIo(glovesim::FirmwareBoard& board, const std::atomic<bool>* cancel = nullptr)
        : board_(board), cancel_(cancel) {}

    // Called with every write's bytes before the board sees them; return
    // false to fail the write.
    std::function<bool(const QByteArray&)> onWrite;

    // Unread input is lost, but scheduled bytes are kept: those already due are delivered at the
    // first poll after a successful reopen.
    void unplug() {
        open_ = false;
        present_ = false;
        pending_.clear();
        board_.powerCycle();
    }
    // Plugged in again after `ms`; the port stays closed until reopened.
    void replugAfter(int ms) {
        replugTimer_.start();
        replugMs_ = ms;
    }
    void setOpen(bool open) { open_ = open; }
    // Bytes that arrive `ms` from now, whatever the board does.
    void schedule(int ms, const QByteArray& bytes) {
        QElapsedTimer at;
        at.start();
        scheduled_.push_back({at, ms, bytes});
    }
    int writes() const { return writes_; }

    bool isOpen() override { return open_; }
    qint64 write(const char* data, qint64 length) override {
        if (length <= 0) return 0;
        if (!open_ || data == nullptr || isCancelled()) return -1;
        const QByteArray bytes(data, length);
        if (onWrite && !onWrite(bytes)) return -1;
        // onWrite may have unplugged the port and still returned true, so the state is checked
        // again before the board sees anything or the write is counted.
        if (!open_) return -1;
        ++writes_;
        const auto out = board_.receive(reinterpret_cast<const std::uint8_t*>(data), std::size_t(length));
        pending_.append(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
        return length;
    }
    bool waitForBytesWritten(int) override { return open_; }
    bool waitForReadyRead(int timeoutMs) override {
        if (!open_) return false;
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            if (bytesAvailable() > 0) return true;
            // Polls once more on the way out, so bytes that came due at the last moment still
            // count. A zero timeout therefore still sees what is ready now.
            if (isCancelled() || timer.elapsed() >= timeoutMs) return bytesAvailable() > 0;
            QThread::msleep(1);
        }
    }
    qint64 bytesAvailable() override {
        pump();
        return open_ ? pending_.size() : 0;
    }
    QByteArray readAll() override {
        pump();
        if (!open_) return {};
        QByteArray out;
        out.swap(pending_);
        return out;
    }
    bool clear(int directions) override {
        if (!open_) return false;
        // Bit 1 selects the input. Reading it out polls first, so frames due by now are dropped
        // too, while bytes scheduled for later still arrive.
        if (directions & 1) readAll();
        return true;
    }
    bool flush() override { return open_; }
    QString errorString() override { return open_ ? QString() : QStringLiteral("device gone"); }
    QString portName() override { return QStringLiteral("/dev/simglove"); }
    bool isPortPresent() override {
        // The replug takes effect only when someone asks: the first query after the delay marks
        // the port present and disarms the timer.
        if (!present_ && replugTimer_.isValid() && replugTimer_.elapsed() >= replugMs_) {
            present_ = true;
            replugTimer_.invalidate();
        }
        return present_;
    }
    bool isDisconnected() override { return !open_ || !isPortPresent(); }
    bool reopen(int timeoutMs) override {
        // The port is closed first, so a timeout or a cancel leaves it closed. Presence is tested
        // before the timeout, which gives even a zero timeout one try; the 200 ms sleep means the
        // call can overrun its limit by about that much.
        open_ = false;
        QElapsedTimer timer;
        timer.start();
        while (!isCancelled()) {
            if (isPortPresent()) {
                open_ = true;
                pending_.clear();
                return true;
            }
            if (timer.elapsed() >= timeoutMs) return false;
            QThread::msleep(200);
        }
        return false;
    }
    bool isCancelled() override { return cancel_ != nullptr && cancel_->load(); }

private:
    void pump() {
        if (!open_) return;
        const auto frames = board_.streamDue(glovesim::FirmwareBoard::Clock::now());
        pending_.append(reinterpret_cast<const char*>(frames.data()), qsizetype(frames.size()));
        // Due entries are delivered in the order they were scheduled, not by due time: with 40 ms
        // scheduled before 20 ms and the first poll at 50 ms, the 40 ms bytes come first.
        for (auto it = scheduled_.begin(); it != scheduled_.end();) {
            if (it->since.elapsed() >= it->ms) {
                pending_.append(it->bytes);
                it = scheduled_.erase(it);
            } else {
                ++it;
            }
        }
    }

    struct Scheduled {
        QElapsedTimer since;
        int ms;
        QByteArray bytes;
    };
    std::vector<Scheduled> scheduled_;

    glovesim::FirmwareBoard& board_;
    const std::atomic<bool>* cancel_;
    QByteArray pending_;
    bool open_ = true;
    bool present_ = true;
    QElapsedTimer replugTimer_;
    qint64 replugMs_ = 0;
    int writes_ = 0;
};

}  // namespace zeq::fw::testsupport
