// The live-worker tests' stop helper: it frees a worker only once the
// worker's thread has ended, and says so when the thread did not end in
// time, leaving the worker to it.

#include <qttestutil/live_hand_worker.h>

#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

namespace {

TEST(StopHandWorker, AThreadHeldPastTheWaitKeepsItsWorkerAndIsReported) {
    qttestutil::coreApp();
    // The hand thread's first job holds it, as a worker stuck in a call
    // that does not come back would.
    QSemaphore release;
    QThread thread;
    zeq::HandWorker* worker = qttestutil::startHandWorker(
        thread, zeq::RightHand, QString(), {}, [&release](zeq::HandWorker& w) {
            QMetaObject::invokeMethod(&w, [&release] { release.acquire(); }, Qt::QueuedConnection);
        });
    ASSERT_NE(worker, nullptr);
    constexpr int kShortWaitMs = 100;
    EXPECT_FALSE(qttestutil::stopHandWorker(thread, worker, kShortWaitMs));
    EXPECT_NE(worker, nullptr) << "freed under a running thread";
    EXPECT_TRUE(thread.isRunning());

    // Let go, the thread ends and the worker goes with it.
    release.release();
    EXPECT_TRUE(qttestutil::stopHandWorker(thread, worker));
    EXPECT_EQ(worker, nullptr);
    EXPECT_TRUE(thread.isFinished());
}

}  // namespace
