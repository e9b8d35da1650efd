#pragma once

// Owns the hand threads: two slots (one per port index), each with a
// HandWorker in its own QThread. Stopping waits a bounded time; a thread that
// outlives the wait leaves its port a zombie until that thread ends. Worker
// and thread are deleted on the GUI thread once the thread has finished.
// Every call is made on the GUI thread.

#include <zeq/hand_id.h>

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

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
    static constexpr int kSlowStopNoticeMs = 1000;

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
    // Every worker is told to stop before any is waited for, so the hands
    // stop side by side and a stuck one never holds the other's stop up.
    // The wait for all of them together is bounded by waitMs (negative: the
    // manager's own stop wait); slowStop hears, once per thread, what the
    // wait is still waiting for after kSlowStopNoticeMs. Without
    // processEvents the clean-up of the ended threads is left to the event
    // loop (a process that is about to end has none to spare). Returns the
    // threads that outlived the wait ("hand1 /dev/ttyUSB1"), whose ports
    // stay zombies.
    QStringList stopAll(int waitMs = -1, const LogFn& slowStop = {}, bool processEvents = true);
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

    // A slot being stopped: taken out of its slot, told to stop, not yet
    // waited for.
    struct Stopping {
        int index = -1;
        QString port;
        QThread* thread = nullptr;
        HandWorker* worker = nullptr;
        bool asked = false;  // the stop was posted into a running thread
    };

    static int slotIndex(int hand) { return hand == 0 ? 0 : 1; }
    void stopSlot(int index);
    Stopping beginStop(int index);
    // False when the thread still runs at the deadline; its port is then a
    // zombie.
    bool waitStopped(const Stopping& stopping, const QDeadlineTimer& deadline,
                     const LogFn& slowStop);
    void settleEndedThreads();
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
