#pragma once

// Process-wide state the hand threads share: the time-sync table (the only
// lock the two hand threads have in common) and the performance counters
// (lock-free).

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>

class QextSerialPort;

namespace zeq {

// Once a second the glove whose port sits in the first slot stamps a time
// sync and sends "AT+PR\r" on its own port; the glove in the second slot is
// asked to send the same line on its port from its own thread. No thread
// ever writes to a port it does not own. A port leaves the table before it
// is paused, closed or deleted, and its owner with it, so whatever the table
// holds is alive while the mutex is held.
class TimeSyncTable {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;

    struct Slot {
        QextSerialPort* port = nullptr;  // null: free
        QObject* owner = nullptr;        // the worker that owns the port
    };

    static TimeSyncTable& instance();

    void setEnabled(bool on);
    bool enabled() const;
    // Into the first free slot unless already present; nothing when full.
    void registerPort(QextSerialPort* port, QObject* owner);
    // Clears every slot holding the port.
    void unregisterPort(QextSerialPort* port);
    bool isRegistered(const QextSerialPort* port) const;

    // A read on `port` at `nowNs` (steady clock). When this port's worker is
    // the one to act and the interval has passed (or nothing was sent yet),
    // stamps the send and, under the mutex, calls writeOwn() and then, when
    // the other slot is taken, postPeer(peerOwner, sendNs). True when it
    // acted.
    template <typename WriteOwn, typename PostPeer>
    bool tick(const QextSerialPort* port, std::int64_t nowNs, WriteOwn&& writeOwn, PostPeer&& postPeer);

    // The second slot's owner writes its line: under the mutex, and only
    // while its port is still in the table. The first dual send of the
    // process reports the gap since the stamp on standard error. True when
    // writeOwn ran.
    template <typename WriteOwn>
    bool peerSend(const QextSerialPort* port, std::int64_t sendNs, std::int64_t nowNs, WriteOwn&& writeOwn);

private:
    void reportGapOnce(double gapMs);

    mutable std::mutex mutex_;
    Slot slotA_;
    Slot slotB_;
    std::int64_t lastSendNs_ = 0;  // 0: never sent
    bool enabled_ = false;
    bool gapLogged_ = false;
};

template <typename WriteOwn, typename PostPeer>
bool TimeSyncTable::tick(const QextSerialPort* port, std::int64_t nowNs, WriteOwn&& writeOwn,
                         PostPeer&& postPeer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || port == nullptr) return false;
    const bool dual = slotA_.port != nullptr && slotB_.port != nullptr;
    const bool acting = dual ? port == slotA_.port : (port == slotA_.port || port == slotB_.port);
    if (!acting) return false;
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < kIntervalNs) return false;
    lastSendNs_ = nowNs;
    writeOwn();
    if (dual) postPeer(slotB_.owner, nowNs);
    return true;
}

template <typename WriteOwn>
bool TimeSyncTable::peerSend(const QextSerialPort* port, std::int64_t sendNs, std::int64_t nowNs,
                             WriteOwn&& writeOwn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || port == nullptr || (port != slotA_.port && port != slotB_.port)) return false;
    writeOwn();
    reportGapOnce(static_cast<double>(nowNs - sendNs) / 1e6);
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
