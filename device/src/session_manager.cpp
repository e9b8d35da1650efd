/*
 * Runs a HandWorker per hand in a QThread of its own and tracks both in a slot. Starting a hand
 * first stops the session in its slot, then builds a new pair and wires its clean-up. Stopping
 * goes in three steps: beginStop() empties the slot and asks the worker to end, waitStopped()
 * waits for the thread up to a deadline, and settleEndedThreads() runs the events that delete the
 * ended pair. A thread that misses the deadline is listed as a zombie, and its port is refused
 * until it ends.
 */
#include <zeq/session_manager.h>

#include <zeq/hand_worker.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace zeq {
namespace {

constexpr int kEventPasses = 3;

}  // namespace

SessionManager::SessionManager(LogFn log, int stopWaitMs)
    : log_(std::move(log)),
      stopWaitMs_(stopWaitMs),
      slots_(std::make_shared<Slots>()),
      zombies_(std::make_shared<Zombies>()) {}

SessionManager::~SessionManager() { stopAll(); }

void SessionManager::log(const QString& line) const {
    if (log_) log_(line);
}

// Also drops threads that have ended but whose queued clean-up has not run yet, so their port is
// free again at once.
void SessionManager::purgeZombies() const {
    Zombies& zombies = *zombies_;
    zombies.erase(std::remove_if(zombies.begin(), zombies.end(),
                                 [](const ZombiePort& z) { return z.thread == nullptr || !z.thread->isRunning(); }),
                  zombies.end());
}

bool SessionManager::isZombiePort(const QString& port) const {
    purgeZombies();
    return !port.isEmpty() && std::any_of(zombies_->begin(), zombies_->end(), [&](const ZombiePort& z) {
               return z.port == port && z.thread != nullptr && z.thread->isRunning();
           });
}

bool SessionManager::refuseZombie(const QString& port) const {
    if (!isZombiePort(port)) return false;
    log(QStringLiteral("[err] 端口 %1 仍被未退出的旧会话占用，拒绝启动").arg(port));
    return true;
}

bool SessionManager::startHand(HandId hand, const QString& port, int baud, const CreatedFn& onCreated) {
    const int index = slotIndex(hand);
    if (refuseZombie(port)) return false;
    stopSlot(index);
    // The stop may just have turned this very port into a zombie.
    if (refuseZombie(port)) return false;

    auto* thread = new QThread();
    auto* worker = new HandWorker(hand, nullptr);
    worker->moveToThread(thread);

    HandSlot& slot = (*slots_)[index];
    // Lets a late clean-up of an earlier session see that the slot has been reused.
    slot.generation += 1;
    slot.thread = thread;
    slot.worker = worker;
    slot.port = port;
    slot.active.store(true);
    wireCleanup(worker, thread, index, slot.generation);
    // Called before the thread starts, so connections the caller makes here are in place before
    // the worker does anything.
    if (onCreated) onCreated(worker, index);

    QObject::connect(
        thread, &QThread::started, worker, [worker, port, baud] { worker->start(port, baud); },
        Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
    return true;
}

void SessionManager::wireCleanup(HandWorker* worker, QThread* thread, int index, std::uint64_t generation) {
    QObject::connect(worker, &HandWorker::finished, thread, &QThread::quit);
    // Still in the hand thread, just before it ends: hand the worker over to
    // the GUI thread, which deletes it below. The port, its notifier and the
    // poll timer belong to this thread, so a session still open here (the
    // thread was told to quit from outside) is closed before the move; a
    // timer moved while running would be re-registered after its owner is gone.
    QObject::connect(
        thread, &QThread::finished, worker,
        [worker] {
            worker->stop();
            // Qt lets an object be moved away only by the thread it lives in, so the move happens
            // here and not in the queued clean-up below.
            if (QCoreApplication* app = QCoreApplication::instance()) worker->moveToThread(app->thread());
        },
        Qt::DirectConnection);

    QObject* context = QCoreApplication::instance();
    if (context == nullptr) return;
    // The clean-up holds shares of the lists instead of `this`, since a thread that outlasts the
    // stop wait can end after the manager is gone.
    std::shared_ptr<Slots> slotsRef = slots_;
    std::shared_ptr<Zombies> zombiesRef = zombies_;
    QPointer<HandWorker> guardedWorker(worker);
    QPointer<QThread> guardedThread(thread);
    // Connected after the direct handler above, and so posted only once that one has handed the
    // worker over; the reverse order could delete the worker while its own thread still uses it.
    QObject::connect(
        thread, &QThread::finished, context,
        [slotsRef, zombiesRef, index, generation, guardedWorker, guardedThread] {
            HandSlot& slot = (*slotsRef)[index];
            // If the session of generation 4 ends when the slot already holds generation 5, the
            // slot is left alone, while the old worker and thread are still deleted below.
            if (slot.generation == generation) {
                if (guardedWorker && slot.worker == guardedWorker.data()) slot.worker = nullptr;
                if (guardedThread && slot.thread == guardedThread.data()) {
                    slot.thread = nullptr;
                    slot.active.store(false);
                    slot.port.clear();
                }
            }
            if (guardedThread) {
                QThread* ended = guardedThread.data();
                zombiesRef->erase(std::remove_if(zombiesRef->begin(), zombiesRef->end(),
                                                 [ended](const ZombiePort& z) { return z.thread == ended; }),
                                  zombiesRef->end());
            }
            // Handed over to this thread as its own thread ended.
            if (guardedWorker) delete guardedWorker.data();
            if (guardedThread) {
                QThread* t = guardedThread.data();
                // finished() is emitted shortly before the thread has really ended, and deleting a
                // QThread that still runs aborts the program.
                t->wait();
                delete t;
            }
        },
        Qt::QueuedConnection);
}

// Takes the session out of its slot at once, so worker() and activeHandCount() no longer see it
// while its thread winds down. A null worker in the result means there is nothing to wait for;
// `asked` stays false if the thread was not running.
SessionManager::Stopping SessionManager::beginStop(int index) {
    Stopping stopping;
    if (index < 0 || index > 1) return stopping;
    HandSlot& slot = (*slots_)[index];
    if (!slot.active.load()) return stopping;
    stopping.index = index;
    stopping.worker = slot.worker;
    stopping.thread = slot.thread;
    stopping.port = slot.port;
    slot.worker = nullptr;
    slot.thread = nullptr;
    slot.port.clear();
    slot.active.store(false);
    if (stopping.worker == nullptr) return stopping;

    stopping.worker->requestStop();
    if (stopping.thread && stopping.thread->isRunning()) {
        QMetaObject::invokeMethod(stopping.worker, "stop", Qt::QueuedConnection);
        stopping.asked = true;
    }
    return stopping;
}

bool SessionManager::waitStopped(const Stopping& stopping, const QDeadlineTimer& deadline,
                                 const LogFn& slowStop) {
    if (!stopping.asked) return true;
    QDeadlineTimer notice(kSlowStopNoticeMs);
    // The notice is given only if its time falls before the deadline. The wait below then uses up
    // what is left, so the notice adds nothing to the total.
    if (slowStop && notice.deadline() < deadline.deadline() && !stopping.thread->wait(notice)) {
        slowStop(QStringLiteral("hand%1 %2").arg(stopping.index).arg(stopping.port));
    }
    if (stopping.thread->wait(deadline)) return true;
    log(QStringLiteral("[warn] hand%1 stop 超时，端口 %2 标为占用直至线程退出")
            .arg(stopping.index)
            .arg(stopping.port));
    // Listed before any event runs: the thread's clean-up, when it ends
    // later, takes the entry away again.
    if (!stopping.port.isEmpty()) zombies_->push_back({stopping.port, stopping.thread});
    return false;
}

void SessionManager::settleEndedThreads() {
    if (!QCoreApplication::instance()) return;
    // The clean-up queued by each ended thread and the workers' last queued
    // signals run before the caller goes on. Only after every wait: the
    // clean-up deletes the threads waited for.
    for (int pass = 0; pass < kEventPasses; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void SessionManager::stopSlot(int index) {
    const Stopping stopping = beginStop(index);
    if (stopping.worker == nullptr) return;
    if (waitStopped(stopping, QDeadlineTimer(stopWaitMs_), {})) settleEndedThreads();
}

void SessionManager::stopHand(HandId hand) { stopSlot(slotIndex(hand)); }

QStringList SessionManager::stopAll(int waitMs, const LogFn& slowStop, bool processEvents) {
    // Both hands are asked before either is waited for, so they wind down side by side, and one
    // deadline covers both. With waitMs 3000, a first hand that takes 2000 leaves the second 1000
    // more. A negative waitMs selects the wait given to the constructor.
    const Stopping stopping[2] = {beginStop(0), beginStop(1)};
    const QDeadlineTimer deadline(waitMs < 0 ? stopWaitMs_ : waitMs);
    QStringList running;
    bool anyEnded = false;
    for (const Stopping& s : stopping) {
        if (s.worker == nullptr) continue;
        if (waitStopped(s, deadline, slowStop)) {
            anyEnded = true;
        } else {
            running << QStringLiteral("hand%1 %2").arg(s.index).arg(s.port);
        }
    }
    // Without processEvents the clean-up of the ended threads stays queued until the application
    // next handles events.
    if (anyEnded && processEvents) settleEndedThreads();
    return running;
}

HandWorker* SessionManager::worker(HandId hand) const {
    const int wanted = slotIndex(hand);
    for (const HandSlot& slot : *slots_) {
        if (slot.active.load() && slot.worker && slotIndex(slot.worker->hand()) == wanted) return slot.worker;
    }
    return nullptr;
}

bool SessionManager::hasWorker(HandId hand) const { return worker(hand) != nullptr; }

int SessionManager::activeHandCount() const {
    return static_cast<int>(std::count_if(slots_->begin(), slots_->end(),
                                          [](const HandSlot& s) { return s.active.load(); }));
}

// Forgets the session without asking it to stop. The clean-up wired at its start still applies
// when the thread ends; it finds the slot's pointers already null and leaves them so.
void SessionManager::releaseSlot(int index) {
    if (index < 0 || index > 1) return;
    HandSlot& slot = (*slots_)[index];
    if (!slot.active.load()) return;
    slot.worker = nullptr;
    slot.thread = nullptr;
    slot.port.clear();
    slot.active.store(false);
}

}  // namespace zeq
