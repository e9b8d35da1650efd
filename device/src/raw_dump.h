#pragma once

// The raw serial dump of one hand worker: every byte the frame loop reads is
// teed into a bounded queue that a writer thread drains into a file. The
// hand thread starts, stops, tees and joins; the writer only writes.
//
// The queue, its lock and flags live in a state block shared with the
// writer, so a writer that outlives its join wait (a disk that hangs) keeps
// them alive on its own; it reaches the worker's status line only while the
// RawDump that started it exists, and its thread frees itself on exit.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace zeq {

struct RawDumpState;
struct RawDumpOwnerLink;

// "<serial>_<stamp>_left.bin" for hand 0, "..._right.bin" otherwise;
// "UNKNOWN" stands in for a glove that reported no serial number.
QString rawDumpFileName(const QString& serialText, const QString& stamp, int hand);

class RawDump {
public:
    // The disk slower than the glove: the oldest chunks beyond this go.
    static constexpr std::uint64_t kQueueLimitBytes = 64ull * 1024 * 1024;
    static constexpr int kDefaultStartWaitMs = 2000;
    static constexpr int kDefaultJoinWaitMs = 15000;

    using StatusFn = std::function<void(const QString&)>;

    // `status` carries the dump's messages; the writer thread calls it too,
    // for its final line, but never after this object is gone.
    explicit RawDump(StatusFn status);
    ~RawDump();
    RawDump(const RawDump&) = delete;
    RawDump& operator=(const RawDump&) = delete;

    // Stops and joins any running dump, then writes the stream to `path`.
    // Returns the path once the writer has the file open, else empty.
    QString start(const QString& path);
    // Ends teeing and asks the writer to finish what is queued; no wait.
    void stop();
    // stop(), then waits for the writer (at most the join wait).
    void stopAndJoin();
    // Called with every read of the frame loop.
    void tee(const char* bytes, std::int64_t count);

    bool active() const;
    std::uint64_t queuedBytes() const;

    // Tests shorten the waits; 0 or less restores a default.
    static void setWaits(int startWaitMs, int joinWaitMs);

private:
    StatusFn status_;
    std::shared_ptr<RawDumpOwnerLink> link_;
    std::shared_ptr<RawDumpState> state_;
    std::thread writer_;
};

}  // namespace zeq
