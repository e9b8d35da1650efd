// Calls into a hand worker's thread: they run there or report "not run",
// and a waiting caller never outlives the thread it waits on.

#include "test_support.h"

#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using zeq::HandWorker;

constexpr auto kCallerBound = std::chrono::seconds(10);

// A hand thread that may stay alive for a while after its event loop has
// ended, the way a worker's thread does while it winds down: calls posted
// then are never dequeued there.
class LingeringThread : public QThread {
public:
    std::atomic<bool> linger{false};
    std::atomic<bool> leftLoop{false};

protected:
    void run() override {
        exec();
        leftLoop.store(true);
        while (linger.load()) QThread::msleep(2);
    }
};

// A worker in a thread of its own, as the session manager sets one up; when
// `handBack` is set it moves to the GUI thread as its thread ends, taking
// its queued calls along.
struct ThreadedWorker {
    explicit ThreadedWorker(bool handBack = true, bool startThread = true) {
        devtest::coreApp();
        worker = new HandWorker(zeq::RightHand);
        worker->moveToThread(&thread);
        if (handBack) {
            QObject::connect(&thread, &QThread::finished, worker,
                             [w = worker] { w->moveToThread(QCoreApplication::instance()->thread()); },
                             Qt::DirectConnection);
        }
        if (startThread) thread.start();
    }
    ~ThreadedWorker() {
        thread.linger.store(false);
        thread.quit();
        thread.wait();
        delete worker;
    }
    // Ends the hand thread from inside, the way a finished worker does.
    void endThread() {
        QMetaObject::invokeMethod(worker, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
        ASSERT_TRUE(thread.wait(devtest::kHangMs));
    }

    // Ends the event loop from inside and holds the thread alive after it.
    void leaveLoopAndLinger() {
        thread.linger.store(true);
        QMetaObject::invokeMethod(
            worker, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
        ASSERT_TRUE(devtest::pumpUntil([&] { return thread.leftLoop.load(); }, devtest::kHangMs));
    }

    LingeringThread thread;
    HandWorker* worker = nullptr;
};

TEST(WorkerCall, JobsRunInTheWorkersOwnThread) {
    ThreadedWorker w;
    QThread* seen = nullptr;
    EXPECT_TRUE(zeq::callInWorker(w.worker, [&] { seen = QThread::currentThread(); }));
    EXPECT_EQ(seen, &w.thread);

    std::atomic<QThread*> posted{nullptr};
    std::atomic<int> notRuns{0};
    EXPECT_TRUE(zeq::postToWorker(
        w.worker, [&] { posted.store(QThread::currentThread()); }, [&] { ++notRuns; }));
    ASSERT_TRUE(devtest::pumpUntil([&] { return posted.load() != nullptr; }, devtest::kHangMs));
    EXPECT_EQ(posted.load(), &w.thread);
    // A job that ran answers only once: its fallback never follows.
    devtest::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(notRuns.load(), 0);
}

TEST(WorkerCall, WorkersWithoutALiveHandThreadRunNothing) {
    enum class Case { NoWorker, NeverMoved, ThreadNotStarted, EndedAndHandedBack, EndedAndLeftBehind };
    for (Case c : {Case::NoWorker, Case::NeverMoved, Case::ThreadNotStarted, Case::EndedAndHandedBack,
                   Case::EndedAndLeftBehind}) {
        SCOPED_TRACE(static_cast<int>(c));
        std::unique_ptr<HandWorker> unmoved;
        std::unique_ptr<ThreadedWorker> threaded;
        HandWorker* worker = nullptr;
        switch (c) {
            case Case::NoWorker:
                break;
            case Case::NeverMoved:
                devtest::coreApp();
                unmoved = std::make_unique<HandWorker>(zeq::LeftHand);
                worker = unmoved.get();
                break;
            case Case::ThreadNotStarted:
                threaded = std::make_unique<ThreadedWorker>(true, false);
                worker = threaded->worker;
                break;
            case Case::EndedAndHandedBack:
            case Case::EndedAndLeftBehind:
                threaded = std::make_unique<ThreadedWorker>(c == Case::EndedAndHandedBack);
                threaded->endThread();
                worker = threaded->worker;
                break;
        }
        int ran = 0;
        int notRun = 0;
        EXPECT_FALSE(zeq::callInWorker(worker, [&] { ++ran; }));
        EXPECT_FALSE(zeq::postToWorker(worker, [&] { ++ran; }, [&] { ++notRun; }));
        devtest::pumpUntil([] { return false; }, 30);
        EXPECT_EQ(ran, 0);
        // Nothing was posted, so nothing answers either.
        EXPECT_EQ(notRun, 0);
    }
}

TEST(WorkerCall, ABlockingCallFromTheWorkersOwnThreadIsRefused) {
    ThreadedWorker w;
    bool nestedResult = true;
    bool nestedRan = false;
    ASSERT_TRUE(zeq::callInWorker(w.worker, [&] {
        nestedResult = zeq::callInWorker(w.worker, [&] { nestedRan = true; });
    }));
    EXPECT_FALSE(nestedResult);
    EXPECT_FALSE(nestedRan);
}

// Calls posted after the hand thread has left its event loop: the thread
// ends while a caller waits, and the caller comes back with "not run"; the
// posted job travels to the GUI thread with its worker and answers "not run"
// there.
TEST(WorkerCall, AThreadEndingUnderQueuedCallsAnswersNotRun) {
    ThreadedWorker w;
    w.leaveLoopAndLinger();

    std::atomic<int> postedRan{0};
    std::atomic<QThread*> notRunIn{nullptr};
    ASSERT_TRUE(zeq::postToWorker(
        w.worker, [&] { ++postedRan; }, [&] { notRunIn.store(QThread::currentThread()); }));

    std::atomic<int> blockedRan{0};
    auto caller = std::async(std::launch::async, [&] { return zeq::callInWorker(w.worker, [&] { ++blockedRan; }); });
    // Give the caller time to start waiting; the outcome is the same if it
    // comes later.
    QThread::msleep(100);
    w.thread.linger.store(false);
    ASSERT_EQ(caller.wait_for(kCallerBound), std::future_status::ready) << "the caller outlived the thread";
    EXPECT_FALSE(caller.get());
    ASSERT_TRUE(w.thread.wait(devtest::kHangMs));

    ASSERT_TRUE(devtest::pumpUntil([&] { return notRunIn.load() != nullptr; }, devtest::kHangMs));
    EXPECT_EQ(notRunIn.load(), QCoreApplication::instance()->thread());
    devtest::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(postedRan.load(), 0);
    EXPECT_EQ(blockedRan.load(), 0);
}

// A worker left behind in its ended thread keeps its queued calls until it
// is deleted; each then answers "not run" once.
TEST(WorkerCall, CallsDiscardedWithTheirWorkerAnswerNotRun) {
    auto w = std::make_unique<ThreadedWorker>(false);
    w->leaveLoopAndLinger();
    int ran = 0;
    int notRun = 0;
    ASSERT_TRUE(zeq::postToWorker(w->worker, [&] { ++ran; }, [&] { ++notRun; }));
    w->thread.linger.store(false);
    ASSERT_TRUE(w->thread.wait(devtest::kHangMs));
    EXPECT_EQ(notRun, 0);
    w.reset();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(notRun, 1);
}

}  // namespace
