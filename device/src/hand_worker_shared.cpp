/*
 * Holds two process-wide objects, the time-sync table and the performance counters. The table
 * keeps up to two ports and the enable switch behind one mutex, because hand threads register and
 * remove their ports independently.
 */
#include <zeq/hand_worker_shared.h>

#include <charconv>
#include <cstdio>

namespace zeq {

// Built at the first call; the language makes that initialisation thread-safe even if both hands
// arrive together.
TimeSyncTable& TimeSyncTable::instance() {
    static TimeSyncTable table;
    return table;
}

void TimeSyncTable::setEnabled(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = on;
    // Switching on sends at the next read of the acting port.
    if (on) lastSendNs_ = 0;
}

bool TimeSyncTable::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

// A port already in a slot is not entered twice, and with both slots taken a further port is not
// entered.
void TimeSyncTable::registerPort(QextSerialPort* port) {
    if (port == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (slotA_ == port || slotB_ == port) return;
    if (slotA_ == nullptr) {
        slotA_ = port;
    } else if (slotB_ == nullptr) {
        slotB_ = port;
    }
}

void TimeSyncTable::unregisterPort(QextSerialPort* port) {
    if (port == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (slotA_ == port) slotA_ = nullptr;
    if (slotB_ == port) slotB_ = nullptr;
}

bool TimeSyncTable::isRegistered(const QextSerialPort* port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port != nullptr && (slotA_ == port || slotB_ == port);
}

void TimeSyncTable::reportGapOnce(double gapMs) {
    if (gapLogged_) return;
    gapLogged_ = true;
    char gap[400] = {};  // "%.4f" in the "C" locale whatever the process locale
    // to_chars writes no terminator, so it gets one byte less and the zeroed last byte closes the
    // text. The largest double needs 309 digits, a point and four decimals, well within the array.
    std::to_chars(gap, gap + sizeof gap - 1, gapMs, std::chars_format::fixed, 4);
    std::fprintf(stderr, "AT+PR dual send gap %s ms\n", gap);
}

PerfCounters& PerfCounters::instance() {
    static PerfCounters counters;
    return counters;
}

}  // namespace zeq
