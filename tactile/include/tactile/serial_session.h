#pragma once

// One tactile glove's serial port: opened and configured on a reader thread
// of its own, decoded into frames there, published under a mutex and read
// by snapshot. The host never writes to a tactile port.

#include <tactile/frame_decoder.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tactile {

class SerialSession {
public:
    enum State : int { Idle = 0, Connecting = 1, Open = 2, Error = 3 };

    struct Snapshot {
        Frame values{};
        State state = Idle;
        QString error;
        QString port;
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        std::uint64_t trailerErrors = 0;
        std::uint64_t droppedBytes = 0;
        std::chrono::steady_clock::time_point lastFrame{};
    };

    SerialSession() = default;
    ~SerialSession();
    SerialSession(const SerialSession&) = delete;
    SerialSession& operator=(const SerialSession&) = delete;

    // Stops any earlier run, then opens `port` (used as given) on a new
    // reader thread.
    void start(const QString& port);
    // Ends the reader thread and returns to Idle with everything cleared.
    // Safe in any state and repeatedly.
    void stop();
    Snapshot snapshot() const;
    // Marks the session failed: values go to zero, counters stay.
    void setError(const QString& text);

private:
    void run(QString port);
    void resetPublished();

    mutable std::mutex mutex;
    Frame values{};
    State state = Idle;
    QString error;
    QString port;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t trailerErrors = 0;
    std::uint64_t droppedBytes = 0;
    std::chrono::steady_clock::time_point lastFrame{};
    std::atomic<bool> stopRequested{false};
    std::thread thread;
};

// Candidate tactile ports: the device nodes /dev/ttyUSB*, /dev/ttyACM* and
// /dev/cu.*, sorted by name without regard to case. May be empty.
QStringList availablePorts();

}  // namespace tactile
