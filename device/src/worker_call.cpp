#include <zeq/worker_call.h>

#include <zeq/hand_worker.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace zeq {
namespace {

// The worker's thread while it is a running thread of its own; a worker in
// the GUI thread (never moved out, or handed back after its thread ended)
// has none.
QThread* liveHandThread(const HandWorker* worker) {
    if (worker == nullptr) return nullptr;
    QThread* thread = worker->thread();
    if (thread == nullptr) return nullptr;
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && thread == app->thread()) return nullptr;
    return thread->isRunning() ? thread : nullptr;
}

// One posted job: exactly one of `job` and `notRun` runs. The job runs only
// when the call is dequeued on the target thread; dequeued elsewhere, or
// discarded unrun with its event, the call runs `notRun`.
class Delivery {
public:
    Delivery(QThread* target, std::function<void()> job, std::function<void()> notRun)
        : target_(target), job_(std::move(job)), notRun_(std::move(notRun)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        if (!settled_ && notRun_) notRun_();
    }

    void run() {
        if (settled_) return;
        settled_ = true;
        if (QThread::currentThread() == target_) {
            job_();
        } else if (notRun_) {
            notRun_();
        }
    }
    // The call was never queued: neither function is to run.
    void dismiss() { settled_ = true; }

private:
    QThread* const target_;  // compared only, never dereferenced
    std::function<void()> job_;
    std::function<void()> notRun_;
    bool settled_ = false;  // touched only by the one thread holding the event
};

bool post(HandWorker* worker, QThread* target, std::function<void()> job, std::function<void()> notRun) {
    auto delivery = std::make_shared<Delivery>(target, std::move(job), std::move(notRun));
    if (QMetaObject::invokeMethod(worker, [delivery] { delivery->run(); }, Qt::QueuedConnection)) return true;
    delivery->dismiss();
    return false;
}

// Shared between a waiting caller and its posted job, which may outlive the
// wait.
struct CallState {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
    bool notRun = false;
    bool running = false;      // the job has begun on the hand thread
    bool threadEnded = false;  // the hand thread finished or was destroyed
    bool abandoned = false;    // the caller gave up: the job must not begin
};

}  // namespace

bool postToWorker(HandWorker* worker, std::function<void()> job, std::function<void()> notRun) {
    QThread* target = liveHandThread(worker);
    if (target == nullptr || !job) return false;
    return post(worker, target, std::move(job), std::move(notRun));
}

bool callInWorker(HandWorker* worker, std::function<void()> job) {
    QThread* target = liveHandThread(worker);
    if (target == nullptr || !job || QThread::currentThread() == target) return false;

    auto state = std::make_shared<CallState>();
    const auto markEnded = [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->threadEnded = true;
        state->changed.notify_all();
    };
    // Without a context object both run in the emitting thread, so they fire
    // even while this caller blocks the GUI thread.
    const QMetaObject::Connection onFinished = QObject::connect(target, &QThread::finished, markEnded);
    const QMetaObject::Connection onDestroyed = QObject::connect(target, &QObject::destroyed, markEnded);
    const auto disconnectBoth = [&] {
        QObject::disconnect(onFinished);
        QObject::disconnect(onDestroyed);
    };
    // An end before the connections is seen here, a later one through them.
    if (!target->isRunning()) {
        disconnectBoth();
        return false;
    }

    auto runJob = [state, job = std::move(job)] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->abandoned) return;
            state->running = true;
        }
        job();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->ran = true;
        state->changed.notify_all();
    };
    auto skipped = [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->notRun = true;
        state->changed.notify_all();
    };
    if (!post(worker, target, std::move(runJob), std::move(skipped))) {
        disconnectBoth();
        return false;
    }

    bool ran = false;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] {
            return state->ran || state->notRun || (state->threadEnded && !state->running);
        });
        ran = state->ran;
        if (!ran) state->abandoned = true;
    }
    disconnectBoth();
    return ran;
}

}  // namespace zeq
