// The guided calibration controller against a hand worker that is alive in
// its own thread but has no glove: the start refusals, cancels and aborts,
// the capture and fingertip checks, and teardown while a solve is queued.

#include <zeq/calib_session_controller.h>

#include <zeq/calib_solve_worker.h>
#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <qttestutil/event_loop.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using qttestutil::pumpUntil;
using zeq::CalibSessionController;
using zeq::HandId;
using zeq::HandWorker;

// One whole step takes some 5 s; a loaded machine may take many times as
// long, and a wait only ends early when the event comes.
constexpr int kStepMs = 60000;

// An idle hand worker (no port, no runtime) living in a running thread.
struct IdleHand {
    QThread thread;
    HandWorker* worker;
    explicit IdleHand(HandId hand) : worker(new HandWorker(hand)) {
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker,
                         [w = worker] { w->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        thread.start();
    }
    ~IdleHand() {
        thread.quit();
        thread.wait();
        delete worker;
    }
};

class CalibController : public ::testing::Test {
protected:
    void SetUp() override {
        qttestutil::coreApp();
        qRegisterMetaType<HandId>("zeq::HandId");
        ASSERT_TRUE(tmp.isValid());
        dataRoot = tmp.filePath(QStringLiteral("数据根"));
        QDir().mkpath(dataRoot);
        qputenv("ZELORA_DATA_ROOT", dataRoot.toUtf8());
        qputenv("ZELORA_FACTORY_ROOT", tmp.filePath(QStringLiteral("factory")).toUtf8());
        controller = std::make_unique<CalibSessionController>();
        zeq::CalibHooks hooks;
        hooks.workerFor = [this](HandId) { return handPresent ? hand.worker : nullptr; };
        hooks.isStreaming = [this](HandId) { return streaming; };
        hooks.busyChanged = [this](bool b) { busyLog.push_back(b); };
        hooks.calibrationSaved = [this] { ++saves; };
        controller->setHooks(std::move(hooks));
        finished = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::calibFinished);
        logs = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::logMessage);
        guides = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::calibGuideChanged);
    }
    void TearDown() override {
        controller.reset();
        qunsetenv("ZELORA_DATA_ROOT");
        qunsetenv("ZELORA_FACTORY_ROOT");
    }

    bool waitFinished(int ms) { return pumpUntil([&] { return finished->count() > 0; }, ms); }
    void expectFinished(bool ok, const QString& text, bool userCancelled) {
        ASSERT_EQ(finished->count(), 1);
        const auto& args = finished->at(0);
        EXPECT_EQ(args.at(0).value<HandId>(), zeq::RightHand);
        EXPECT_EQ(args.at(1).toBool(), ok);
        EXPECT_EQ(args.at(2).toString(), text);
        EXPECT_EQ(args.at(3).toBool(), userCancelled);
    }
    bool logged(const QString& line) const {
        for (const auto& args : *logs) {
            if (args.at(0).toString() == line) return true;
        }
        return false;
    }
    // What a finished base calibration leaves: the profile and the four
    // base captures (their content is never read before the pinch solve).
    void fakeBaseCalibration() {
        const QString slot = zeq::calibSlotDir(zeq::RightHand, user);
        QDir().mkpath(slot);
        for (const char* g : {"open_static", "fist_static", "repeated_fist", "thumb_motion"}) {
            QFile f(zeq::captureNpzPath(zeq::RightHand, user, QString::fromLatin1(g)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        QFile p(zeq::userProfilePath(zeq::RightHand, user));
        ASSERT_TRUE(p.open(QIODevice::WriteOnly));
        p.write("profile");
    }
    QStringList leftoverTemporaries() const {
        QStringList out;
        QDirIterator it(dataRoot, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QStringLiteral(".tmp")) || path.contains(QStringLiteral("/."))) out << path;
        }
        return out;
    }

    QTemporaryDir tmp;
    QString dataRoot;
    const QString user = QStringLiteral("tester");
    IdleHand hand{zeq::RightHand};
    bool handPresent = true;
    bool streaming = true;
    std::vector<bool> busyLog;
    int saves = 0;
    std::unique_ptr<CalibSessionController> controller;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> logs;
    std::unique_ptr<QSignalSpy> guides;
};

TEST_F(CalibController, StartRefusals) {
    QString error;
    EXPECT_FALSE(controller->startBaseCalibration(zeq::RightHand, QString(), &error));
    EXPECT_EQ(error, QStringLiteral("请先登录用户"));
    EXPECT_FALSE(controller->startPinchCalibration(zeq::RightHand, QString(), &error));
    EXPECT_EQ(error, QStringLiteral("请先登录用户"));
    EXPECT_FALSE(controller->startPinchCalibration(zeq::RightHand, user, &error));
    EXPECT_EQ(error, QStringLiteral("请先完成该手「左手/右手标定」，再做对指标定"));
    EXPECT_FALSE(controller->startBaseCalibration(zeq::RightHand, QStringLiteral("bad/name"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(busyLog.empty());

    ASSERT_TRUE(controller->startBaseCalibration(zeq::RightHand, user, &error)) << error.toStdString();
    EXPECT_TRUE(QDir(zeq::calibSlotDir(zeq::RightHand, user)).exists());
    for (auto start : {&CalibSessionController::startBaseCalibration,
                       &CalibSessionController::startPinchCalibration}) {
        EXPECT_FALSE(((*controller).*start)(zeq::RightHand, user, &error));
        EXPECT_EQ(error, QStringLiteral("标定进行中，请等待完成或先取消"));
    }
    controller->cancel();
    ASSERT_TRUE(waitFinished(kStepMs));
    expectFinished(false, QStringLiteral("已取消"), true);
    EXPECT_TRUE(logged(QStringLiteral("已请求取消标定")));
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));
}

// The live solve is already queued when the steps refuse to begin; it must
// still end, with the cancellation, and not leave the calibration busy.
TEST_F(CalibController, NotStreamingEndsTheQueuedSolve) {
    streaming = false;
    QString error;
    EXPECT_FALSE(controller->startBaseCalibration(zeq::RightHand, user, &error));
    EXPECT_EQ(error, QStringLiteral("请先开流该手，再开始标定"));
    ASSERT_TRUE(waitFinished(kStepMs));
    expectFinished(false, QStringLiteral("已取消"), false);
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));
    EXPECT_FALSE(controller->isBusy());
    // The next calibration starts normally.
    streaming = true;
    finished->clear();
    EXPECT_TRUE(controller->startBaseCalibration(zeq::RightHand, user, &error)) << error.toStdString();
    EXPECT_FALSE(waitFinished(300));
}

TEST_F(CalibController, CancelDuringPinchCapturesEndsAtOnce) {
    fakeBaseCalibration();
    QString error;
    ASSERT_TRUE(controller->startPinchCalibration(zeq::RightHand, user, &error)) << error.toStdString();
    ASSERT_GE(guides->count(), 1);
    EXPECT_EQ(guides->at(0).at(0).toString(), QStringLiteral("pinch_thumb_index"));
    EXPECT_EQ(guides->at(0).at(1).toString(), QString::fromUtf8("第 1 / 4 步\u3000食指对指"));
    EXPECT_EQ(guides->at(0).at(4).toString(), QString::fromUtf8("准备：食指对指 \u2014 3 秒后开始"));
    controller->cancel();
    expectFinished(false, QStringLiteral("已取消"), true);
    EXPECT_TRUE(logged(QStringLiteral("对指标定已取消")));
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));
    const auto& last = guides->last();
    EXPECT_FALSE(last.at(5).toBool());
    EXPECT_TRUE(last.at(6).toBool());
}

// Aborts during the steps: each with its text as log line, guide status
// and the calibration's end, also where the live solve's answer to the
// cancel comes after the abort.
TEST_F(CalibController, AbortsDuringTheSteps) {
    struct Case {
        const char* name;
        bool pinch;
        bool dropHandBeforeCapture;
        QString text;
        QString finishText;
    };
    const QString tooFew = QString::fromUtf8(
        "标定中断：【食指对指】有效数据太少。手套信号不稳，或采集结束前动作就停了。"
        "请信号稳定后重新点标定，按图把这一步做满。");
    const QString tipFail = QString::fromUtf8(
        "标定中断：模块到指尖标定失败（vornex 未初始化）。平放静止时请贴紧桌面、完全停住。");
    const QString stopped = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    const Case cases[] = {
        {"no frames arrive during a pinch capture", true, false, tooFew, tooFew},
        {"the stream stopped before a pinch capture", true, true, stopped, stopped},
        {"fingertip calibration refused on open_static", false, false, tipFail, tipFail},
    };
    fakeBaseCalibration();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        finished->clear();
        logs->clear();
        busyLog.clear();
        handPresent = true;
        QString error;
        const bool started = k.pinch ? controller->startPinchCalibration(zeq::RightHand, user, &error)
                                     : controller->startBaseCalibration(zeq::RightHand, user, &error);
        ASSERT_TRUE(started) << error.toStdString();
        if (k.dropHandBeforeCapture) handPresent = false;
        ASSERT_TRUE(waitFinished(kStepMs));
        expectFinished(false, k.finishText, false);
        EXPECT_TRUE(logged(k.text));
        ASSERT_FALSE(logs->isEmpty());
        EXPECT_EQ(logs->last().at(0).toString().toStdString(), k.text.toStdString());
        EXPECT_EQ(guides->last().at(4).toString().toStdString(), k.text.toStdString());
        EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));
    }
    EXPECT_TRUE(leftoverTemporaries().isEmpty()) << leftoverTemporaries().join(QLatin1Char(' ')).toStdString();
}

// Ends the process when the GUI thread stays stuck: a test of a deadlock
// fails with a message instead of hanging until the harness gives up.
class StuckGuard {
public:
    explicit StuckGuard(std::chrono::seconds limit)
        : watcher_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fputs("GUI thread stuck waiting on a hand thread that has ended\n", stderr);
                  std::_Exit(1);
              }
          }) {}
    ~StuckGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};

// The glove goes away just as the controller calls into its hand thread at
// a capture's start or end: the hand thread is busy when the call is queued
// and then ends, handing its worker (with the call still queued) over to
// this thread. The calibration ends with that step's failure text instead
// of waiting for itself; a capture whose hand ended before it was taken back
// fails because the hand stopped.
TEST_F(CalibController, GloveLostWhileTheControllerCallsIntoItsThread) {
    struct Case {
        const char* name;
        QString armedBy;  // status line after which the next worker request is the one
        QString text;
    };
    const QString cannotCapture = QStringLiteral("标定中断：无法开始采集，请重试。");
    const QString stopped = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    const Case cases[] = {
        {"at the capture's start", QString::fromUtf8("准备：食指对指 \u2014 还剩 1 秒"),
         cannotCapture},
        {"at the capture's end", QString::fromUtf8("采集中：食指对指 \u2014 还剩 1 秒"), stopped},
    };
    fakeBaseCalibration();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        finished->clear();
        logs->clear();
        auto lost = std::make_unique<IdleHand>(zeq::RightHand);
        HandWorker* worker = lost->worker;
        bool armed = false;
        bool sprung = false;
        QObject context;
        QObject::connect(controller.get(), &CalibSessionController::calibRecordStatus, &context,
                         [&](const QString& line) {
                             if (line == k.armedBy) armed = true;
                         });
        zeq::CalibHooks hooks;
        hooks.workerFor = [&](HandId) {
            if (armed && !sprung) {
                sprung = true;
                // Busy the hand thread, let the controller queue its call
                // behind that, then lose the glove.
                auto begun = std::make_shared<QSemaphore>();
                EXPECT_TRUE(zeq::postToWorker(worker, [worker, begun] {
                    begun->release();
                    QThread::msleep(500);
                    worker->stop();
                }));
                begun->acquire();
            }
            return worker;
        };
        hooks.isStreaming = [](HandId) { return true; };
        hooks.busyChanged = [this](bool b) { busyLog.push_back(b); };
        controller->setHooks(std::move(hooks));

        QString error;
        ASSERT_TRUE(controller->startPinchCalibration(zeq::RightHand, user, &error)) << error.toStdString();
        {
            StuckGuard guard(std::chrono::seconds(4 * kStepMs / 1000));
            ASSERT_TRUE(waitFinished(2 * kStepMs));
        }
        EXPECT_TRUE(sprung);
        EXPECT_EQ(worker->thread(), QThread::currentThread());
        expectFinished(false, k.text, false);
        EXPECT_TRUE(logged(k.text));
        EXPECT_FALSE(controller->isBusy());
    }
}

// The hand stops early in a capture: the step fails then, with the reason,
// instead of counting down to its end and judging what little came.
TEST_F(CalibController, HandStoppingDuringACaptureFailsTheStepAtOnce) {
    const QString captureStart = QString::fromUtf8("采集中：食指对指 \u2014 还剩 2 秒");
    const QString captureTick = QString::fromUtf8("采集中：食指对指 \u2014 还剩 1 秒");
    const QString stopped = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    fakeBaseCalibration();
    QStringList statuses;
    QObject context;
    QObject::connect(controller.get(), &CalibSessionController::calibRecordStatus, &context,
                     [&](const QString& line) {
                         statuses << line;
                         if (line != captureStart) return;
                         // The hand's worker ends before the controller turns
                         // its event loop again, so the loss is in before the
                         // capture's next tick whatever the machine's load.
                         HandWorker* worker = hand.worker;
                         ASSERT_TRUE(zeq::postToWorker(worker, [worker] { worker->stop(); }));
                         ASSERT_TRUE(hand.thread.wait(kStepMs));
                     });
    QString error;
    ASSERT_TRUE(controller->startPinchCalibration(zeq::RightHand, user, &error))
        << error.toStdString();
    ASSERT_TRUE(waitFinished(2 * kStepMs));
    expectFinished(false, stopped, false);
    EXPECT_TRUE(statuses.contains(captureStart));
    EXPECT_FALSE(statuses.contains(captureTick));
    EXPECT_EQ(statuses.last().toStdString(), stopped.toStdString());
    EXPECT_EQ(logs->last().at(0).toString().toStdString(), stopped.toStdString());
    EXPECT_FALSE(QFile::exists(
        zeq::captureNpzPath(zeq::RightHand, user, QStringLiteral("pinch_thumb_index"))));
    EXPECT_FALSE(controller->isBusy());
}

// Destroying the controller while its live solve waits for captures waits
// for the solve thread to end and leaves nothing running.
TEST_F(CalibController, DestroyWhileSolvingWaitsForTheThread) {
    QString error;
    ASSERT_TRUE(controller->startBaseCalibration(zeq::RightHand, user, &error)) << error.toStdString();
    pumpUntil([] { return false; }, 200);
    controller.reset();
    SUCCEED();
}

TEST(CalibControllerRace, CancelRacingDestruction) {
    qttestutil::coreApp();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    qputenv("ZELORA_DATA_ROOT", tmp.path().toUtf8());
    IdleHand hand(zeq::RightHand);
    for (int i = 0; i < 1000; ++i) {
        CalibSessionController controller;
        zeq::CalibHooks hooks;
        hooks.workerFor = [&](HandId) { return hand.worker; };
        hooks.isStreaming = [](HandId) { return true; };
        controller.setHooks(std::move(hooks));
        QString error;
        ASSERT_TRUE(controller.startBaseCalibration(zeq::RightHand, QStringLiteral("u"), &error));
        if (i % 2) controller.cancel();
    }
    qunsetenv("ZELORA_DATA_ROOT");
}

}  // namespace
