#pragma once

// Process-wide state the hand threads share: the time-sync table (its mutex,
// and under it the other glove's port write lock, are the only locks the two
// hand threads have in common) and the performance counters (lock-free).

#include <atomic>
#include <cstdint>
#include <mutex>

class QextSerialPort;

namespace zeq {

// Once a second the glove whose port sits in the first slot stamps a time
// sync and, holding the table's mutex, writes "AT+PR\r" to its own port and
// at once to the other glove's port, so that both gloves mark the same
// moment. Every writer of a port takes that port's write lock, so a line
// from the other hand's thread never lands inside one of the owner's. A port
// leaves the table before it is paused, closed or deleted, so whatever the
// table holds is alive while the mutex is held.
class TimeSyncTable {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;

    static TimeSyncTable& instance();

    void setEnabled(bool on);
    bool enabled() const;
    // Into the first free slot unless already present; nothing when full.
    void registerPort(QextSerialPort* port);
    // Clears every slot holding the port.
    void unregisterPort(QextSerialPort* port);
    bool isRegistered(const QextSerialPort* port) const;

    // A read on `port`. When this port is the one to act and the interval
    // has passed (or nothing was sent yet), stamps the send with nowNs() and,
    // under the mutex, calls writeLine with the first slot's port and then,
    // back to back, with the second slot's when that is taken. The first
    // dual send of the process reports on standard error the time from the
    // stamp to the end of the second write. True when it acted.
    template <typename NowNs, typename WriteLine>
    bool tick(const QextSerialPort* port, NowNs&& nowNs, WriteLine&& writeLine);

private:
    void reportGapOnce(double gapMs);

    mutable std::mutex mutex_;
    QextSerialPort* slotA_ = nullptr;  // null: free
    QextSerialPort* slotB_ = nullptr;
    std::int64_t lastSendNs_ = 0;  // 0: never sent
    bool enabled_ = false;
    bool gapLogged_ = false;
};

template <typename NowNs, typename WriteLine>
bool TimeSyncTable::tick(const QextSerialPort* port, NowNs&& nowNs, WriteLine&& writeLine) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || port == nullptr) return false;
    const bool dual = slotA_ != nullptr && slotB_ != nullptr;
    const bool acting = dual ? port == slotA_ : (port == slotA_ || port == slotB_);
    if (!acting) return false;
    const std::int64_t sendNs = nowNs();
    if (lastSendNs_ != 0 && sendNs - lastSendNs_ < kIntervalNs) return false;
    lastSendNs_ = sendNs;
    if (!dual) {
        writeLine(slotA_ != nullptr ? slotA_ : slotB_);
        return true;
    }
    writeLine(slotA_);
    writeLine(slotB_);
    if (!gapLogged_) reportGapOnce(static_cast<double>(nowNs() - sendNs) / 1e6);
    return true;
}

struct HandPerfCounters {
    std::atomic<std::uint64_t> decodeUs{0};      // pose-runtime decode time
    std::atomic<std::uint64_t> ikUs{0};          // timed IK solves
    std::atomic<std::uint64_t> outputPushUs{0};  // the frame hub's output hand-off
    std::atomic<std::uint64_t> totalUs{0};       // whole read batches
    std::atomic<std::uint32_t> batches{0};
    std::atomic<std::uint32_t> ikSolves{0};
    std::atomic<std::uint32_t> pendingOutputPushUs{0};  // added to by the frame hub
};

// Timing sums in microseconds, taken and zeroed by whoever shows them.
struct PerfCounters {
    static constexpr std::uint8_t kMeasureTotal = 0x01;
    static constexpr std::uint8_t kMeasureStages = 0x02;

    static PerfCounters& instance();
    HandPerfCounters& forHand(int hand) { return hand == 0 ? left : right; }

    std::atomic<std::uint8_t> flags{0};
    HandPerfCounters left;
    HandPerfCounters right;
};

}  // namespace zeq
