#pragma once

// Owns the hand threads: two slots (one per port index), each with a
// HandWorker in its own QThread. Stopping waits a bounded time; a thread that
// outlives the wait leaves its port a zombie until that thread ends. Worker
// and thread are deleted on the GUI thread once the thread has finished.
// Every call is made on the GUI thread.

#include <zeq/hand_id.h>

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QThread;

namespace zeq {

class HandWorker;

class SessionManager {
public:
    using LogFn = std::function<void(const QString&)>;
    using CreatedFn = std::function<void(HandWorker*, int)>;

    static constexpr int kStopWaitMs = 35000;

    struct HandSlot {
        std::atomic<bool> active{false};
        std::uint64_t generation = 0;  // +1 for every worker the slot receives
        QString port;
        QThread* thread = nullptr;
        HandWorker* worker = nullptr;
    };

    struct ZombiePort {
        QString port;
        QThread* thread = nullptr;
    };

    // stopWaitMs bounds the wait for each hand thread on a stop.
    explicit SessionManager(LogFn log, int stopWaitMs = kStopWaitMs);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // False when the port is held by a thread that did not end in time.
    bool startHand(HandId hand, const QString& port, int baud, const CreatedFn& onCreated);
    void stopHand(HandId hand);
    void stopAll();
    // The worker whose glove is this hand (slot 0 first), or null.
    HandWorker* worker(HandId hand) const;
    bool hasWorker(HandId hand) const;
    int activeHandCount() const;
    // Forgets the slot's worker and thread without stopping or deleting them.
    void releaseSlot(int slot);

    bool isZombiePort(const QString& port) const;

private:
    using Slots = std::array<HandSlot, 2>;
    using Zombies = std::vector<ZombiePort>;

    static int slotIndex(int hand) { return hand == 0 ? 0 : 1; }
    void stopSlot(int index);
    void purgeZombies() const;
    bool refuseZombie(const QString& port) const;
    void wireCleanup(HandWorker* worker, QThread* thread, int index, std::uint64_t generation);
    void log(const QString& line) const;

    LogFn log_;
    int stopWaitMs_;
    std::shared_ptr<Slots> slots_;
    std::shared_ptr<Zombies> zombies_;
};

}  // namespace zeq
