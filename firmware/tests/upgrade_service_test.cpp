// The job runner and both upgrade services without a glove: refusals that
// change only the status, and jobs handed to a worker that can no longer run
// them.

#include <zeq/fingertip_upgrade_service.h>
#include <zeq/fw/hand_session_runner.h>
#include <zeq/glove_upgrade_service.h>
#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include "live_glove.h"

#include <qttestutil/hang_guard.h>

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zeq::fw {
namespace {

using qttestutil::coreApp;
using qttestutil::pumpFor;
using qttestutil::pumpUntil;

// Hooks over fixed answers, counting their calls.
struct FakeHooks {
    // Slot 1 answers for the right hand and slot 0 for the left.
    bool streaming[2] = {false, false};
    HandWorker* worker = nullptr;
    int streamingCalls = 0;
    int workerCalls = 0;

    HandSessionHooks hooks() {
        HandSessionHooks h;
        // The lambdas keep a pointer to this object, so it must outlive whatever holds the hooks
        // and must not move. In return, fields changed after hooks() still take effect.
        h.isStreaming = [this](HandId hand) {
            ++streamingCalls;
            // Any id other than 1 falls to slot 0, which keeps the index inside the array for odd
            // values too.
            return streaming[int(hand) == 1 ? 1 : 0];
        };
        h.workerFor = [this](HandId) {
            ++workerCalls;
            return worker;
        };
        return h;
    }
};

TEST(HandSessionRunner, NoHooksRefuseWithoutAskingAnything) {
    coreApp();
    HandSessionRunner runner(nullptr);
    EXPECT_FALSE(runner.hasHooks());
    EXPECT_FALSE(runner.isHandReady(RightHand));
    EXPECT_FALSE(runner.anyHandReady());
    QString error;
    bool ran = false;
    // The job and the completion set the same flag, because a refused start may call neither. The
    // refusal is told only by the return value and the error text.
    EXPECT_FALSE(runner.start(RightHand, true, [&](SerialIo&) { ran = true; }, [&](bool, const QString&) { ran = true; },
                              &error));
    EXPECT_EQ(error, HandSessionRunner::notReadyText());
    EXPECT_EQ(HandSessionRunner::notReadyText(),
              QStringLiteral("请先在主界面点击“开始”打开串口。本页会复用已打开串口，不会重新开串口。"));
    // Gives a completion that was queued by mistake the time to arrive before the flag is read.
    pumpFor(20);
    EXPECT_FALSE(ran);
    EXPECT_EQ(HandSessionRunner::handName(RightHand), QStringLiteral("右手"));
    EXPECT_EQ(HandSessionRunner::handName(LeftHand), QStringLiteral("左手"));
    // A value outside the enum still gets a name: whatever is not the right hand reads as left.
    EXPECT_EQ(HandSessionRunner::handName(HandId(5)), QStringLiteral("左手"));
}

TEST(HandSessionRunner, ReadinessAsksStreamingFirstAndTheWorkerOnlyWhenStreaming) {
    coreApp();
    HandWorker worker(RightHand);
    FakeHooks fake;
    fake.streaming[1] = true;
    fake.worker = &worker;
    HandSessionRunner runner(nullptr);
    runner.setHooks(fake.hooks());
    // The left hand is not streaming, so the answer is settled without a worker lookup and the
    // count stays 0. The right hand then needs exactly one lookup, which makes it 1.
    EXPECT_FALSE(runner.isHandReady(LeftHand));
    EXPECT_EQ(fake.workerCalls, 0);
    EXPECT_TRUE(runner.anyHandReady());
    EXPECT_EQ(fake.workerCalls, 1);
    // Starts with old text to show that a refusal overwrites what the caller passed in.
    QString error = QStringLiteral("old");
    EXPECT_FALSE(runner.start(LeftHand, true, {}, {}, &error));
    EXPECT_EQ(error, HandSessionRunner::notReadyText());
}

// A worker that lives in the GUI thread has no hand thread: the job never
// runs, and the completion says why.
TEST(HandSessionRunner, JobThatCannotRunStillCompletes) {
    coreApp();
    HandWorker worker(RightHand);
    FakeHooks fake;
    fake.streaming[1] = true;
    fake.worker = &worker;
    QObject context;
    HandSessionRunner runner(&context);
    runner.setHooks(fake.hooks());

    QString error = QStringLiteral("old");
    bool jobRan = false;
    QStringList completions;
    // start() accepts the job because the hooks report a ready hand. That the worker can't run it
    // comes out later, through the completion and not through the return value.
    ASSERT_TRUE(runner.start(RightHand, true, [&](SerialIo&) { jobRan = true; },
                             [&](bool ok, const QString& message) { completions << (ok ? "ok:" : "failed:") + message; },
                             &error));
    // A successful start resets the caller's text to a null string, so the old content is gone;
    // isNull() is stricter here than isEmpty().
    EXPECT_TRUE(error.isNull());
    ASSERT_TRUE(pumpUntil([&] { return !completions.isEmpty(); }, qttestutil::kHangMs));
    // Leaves room for a second completion, which the comparison of the whole list below would
    // expose.
    pumpFor(20);
    EXPECT_FALSE(jobRan);
    EXPECT_EQ(completions, QStringList{QStringLiteral("failed:采集已停止")});

    // A null error text is left alone; an empty completion is fine.
    EXPECT_TRUE(runner.start(RightHand, true, {}, {}, nullptr));
    pumpFor(20);
}

// The worker's thread ends while the job waits behind another one.
TEST(HandSessionRunner, WorkerEndingBeforeTheJobsTurnCompletesWithItsReason) {
    coreApp();
    QThread thread;
    auto* worker = new HandWorker(RightHand);
    worker->moveToThread(&thread);
    // The direct connection runs this in the thread that is ending. That matters because Qt lets
    // an object be moved away only from the thread it lives in. If the blocking call below has
    // already moved the worker, this move changes nothing.
    QObject::connect(&thread, &QThread::finished, worker,
                     [worker] { worker->moveToThread(QCoreApplication::instance()->thread()); },
                     Qt::DirectConnection);
    thread.start();
    FakeHooks fake;
    fake.streaming[1] = true;
    fake.worker = worker;
    QObject context;
    HandSessionRunner runner(&context);
    runner.setHooks(fake.hooks());

    // Atomic because the test thread sets it while the hand thread polls it.
    std::atomic<bool> release{false};
    // The session ends in the hand thread: the worker goes back to the GUI
    // thread with what is still queued for it, as when its thread finishes.
    ASSERT_TRUE(postToWorker(worker, [&] {
        while (!release.load()) QThread::msleep(1);
        // Events still queued for an object travel with it, so the waiting job is handled by the
        // GUI thread's loop after this move. The move has to come before quit(), while the hand
        // thread is still the worker's owner.
        worker->moveToThread(QCoreApplication::instance()->thread());
        QThread::currentThread()->quit();
    }));
    QStringList completions;
    ASSERT_TRUE(runner.start(RightHand, true, [](SerialIo&) {},
                             [&](bool ok, const QString& message) { completions << (ok ? "ok:" : "failed:") + message; },
                             nullptr));
    // Released only after start() has returned, which guarantees that the job is queued behind the
    // blocking call and can't run in the hand thread first.
    release = true;
    ASSERT_TRUE(thread.wait(qttestutil::kHangMs));
    // The job now sits in this thread's queue, so its completion can appear only while the test
    // pumps.
    ASSERT_TRUE(pumpUntil([&] { return !completions.isEmpty(); }, qttestutil::kHangMs));
    pumpFor(20);
    EXPECT_EQ(completions, QStringList{QStringLiteral("failed:采集已停止")});
    // The thread has finished and the worker lives in this thread again, so a plain delete is
    // allowed here.
    delete worker;
}

TEST(HandSessionRunner, PostsArriveInOrderAndNotAfterTheContextIsGone) {
    coreApp();
    auto context = std::make_unique<QObject>();
    HandSessionRunner runner(context.get());
    std::vector<int> seen;
    // Posts from a foreign thread, as a job does. The calls run in the pumping thread, so the
    // vector needs no lock.
    std::thread poster([&] {
        for (int i = 0; i < 500; ++i) runner.post([&seen, i] { seen.push_back(i); });
    });
    // Joining first means that all 500 calls are queued before the test starts to pump; the order
    // seen is then purely the order of posting.
    poster.join();
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 500; }, qttestutil::kHangMs));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[std::size_t(i)], i);

    // Posted while alive, the context destroyed before the calls run.
    bool ran = false;
    std::thread late([&] { runner.post([&ran] { ran = true; }); });
    late.join();
    // The call is already queued at this point. Destroying the context has to discard it, since a
    // real callback would use members of an object that no longer exists.
    context.reset();
    pumpFor(30);
    EXPECT_FALSE(ran);
    // The other half of the rule: posting after the context is gone must be harmless and have no
    // effect. The runner itself is still alive.
    runner.post([&ran] { ran = true; });
    pumpFor(10);
    EXPECT_FALSE(ran);
}

// Ready hooks over a worker without a hand thread, entry settings filled.
class ServiceRefusals : public ::testing::Test {
protected:
    // Fills the entry settings up front, so each test meets only the refusal it sets up; the
    // missing-parameter cases remove a single key again.
    void SetUp() override {
        coreApp();
        testsupport::fillEntrySettings(settings);
        fake.streaming[1] = true;
        fake.worker = &worker;
    }

    // Writes a small valid firmware file and returns its path. EXPECT is used because the fatal
    // ASSERT macros can't be used in a function that returns a value.
    QString writeFile(const QString& name) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(glovesim::writeFirmwareFile(path.toStdString(), glovesim::makeAppImage(1024, 7), 0,
                                                kDefaultAesKeyHex));
        return path;
    }

    // Members are destroyed in reverse order, so the fake hooks go before the worker they point
    // to, and the temporary settings go last.
    testsupport::TempSettings settings;
    QTemporaryDir dir;
    HandWorker worker{RightHand};
    FakeHooks fake;
};

TEST_F(ServiceRefusals, GloveServiceChecksChangeOnlyTheStatus) {
    GloveUpgradeService service;
    QSignalSpy logSpy(&service, &GloveUpgradeService::logTextChanged);
    QSignalSpy runningSpy(&service, &GloveUpgradeService::runningChanged);
    EXPECT_EQ(service.statusText(), QStringLiteral("待命"));

    // No hooks are set yet, so even a valid file gets the not-ready text.
    EXPECT_FALSE(service.startUpgrade(RightHand, writeFile(QStringLiteral("a.firmware"))));
    EXPECT_EQ(service.statusText(), HandSessionRunner::notReadyText());

    service.setSessionHooks(fake.hooks());
    const QString bin = dir.filePath(QStringLiteral("glove.bin"));
    // The content is a valid package; only the extension differs, so the refusal can come from
    // nothing but the name.
    QFile(writeFile(QStringLiteral("b.firmware"))).copy(bin);
    EXPECT_FALSE(service.startUpgrade(RightHand, bin));
    EXPECT_EQ(service.statusText(), QStringLiteral("请选择 .firmware 固件文件"));

    // Removing one of the prepared keys is enough to refuse the start, with a valid file and a
    // ready hand.
    QSettings().remove(QStringLiteral("firmware/enterBootloaderWords"));
    EXPECT_FALSE(service.startUpgrade(RightHand, writeFile(QStringLiteral("c.firmware"))));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级模式参数未配置"));

    // The point of the test: three refusals, and neither a log line nor a change of the running
    // flag.
    EXPECT_EQ(logSpy.count(), 0);
    EXPECT_EQ(runningSpy.count(), 0);
    EXPECT_TRUE(service.logText().isEmpty());
    EXPECT_EQ(worker.thread(), QThread::currentThread());
}

TEST_F(ServiceRefusals, GloveServiceIsBusyUntilAJobThatNeverRanCompletes) {
    GloveUpgradeService service;
    service.setSessionHooks(fake.hooks());
    QSignalSpy finished(&service, &GloveUpgradeService::upgradeFinished);
    QSignalSpy paths(&service, &GloveUpgradeService::firmwarePathChanged);
    const QString path = writeFile(QStringLiteral("glove.firmware"));
    // The path is passed with blanks around it and must be stored trimmed, with a single change
    // signal.
    ASSERT_TRUE(service.startUpgrade(RightHand, QStringLiteral("  ") + path + QStringLiteral(" ")));
    EXPECT_EQ(service.firmwarePath(), path);
    EXPECT_EQ(paths.count(), 1);
    // The job can fail only once events are pumped, so the service stays busy through the checks
    // that follow. That makes the busy state testable without a glove.
    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(service.statusText(), QStringLiteral("串口升级已开始"));

    // Both refusals replace the status text but leave the pending run alone; it still completes
    // below.
    EXPECT_FALSE(service.startUpgrade(RightHand, path));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级任务已在运行中"));
    EXPECT_FALSE(service.queryVersion(RightHand));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级任务运行中，请先停止升级"));

    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, qttestutil::kHangMs));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_FALSE(service.isRunning());
    // The status stays general, while the concrete reason goes to the last log line.
    EXPECT_EQ(service.statusText(), QStringLiteral("串口升级失败"));
    EXPECT_TRUE(service.logText().endsWith(QStringLiteral("] 采集已停止")));

    // After trimming this equals the stored path, so no second change signal may follow.
    service.setFirmwarePath(path + QStringLiteral("  "));
    EXPECT_EQ(paths.count(), 1);
    QSignalSpy logSpy(&service, &GloveUpgradeService::logTextChanged);
    service.clearLog();
    service.clearLog();
    // The first call empties the log and signals; the second finds nothing to remove and stays
    // silent.
    EXPECT_EQ(logSpy.count(), 1);
    // With no run active a stop request must not write its log line, so the log stays empty.
    service.stopUpgrade();
    EXPECT_TRUE(service.logText().isEmpty());
}

TEST_F(ServiceRefusals, FingertipServiceChecksChangeOnlyTheStatus) {
    FingertipUpgradeService service;
    service.setSessionHooks(fake.hooks());
    QSignalSpy logSpy(&service, &FingertipUpgradeService::logTextChanged);
    QSignalSpy rowsSpy(&service, &FingertipUpgradeService::targetStatesChanged);
    const QString node = writeFile(QStringLiteral("finger_f460.firmware"));

    struct Case {
        const char* name;
        // The callables capture the service and the file path by reference and are run within this
        // test, while those locals are alive.
        std::function<bool()> start;
        QString status;
    };
    // Each case differs from a valid call in one thing. Targets run from 0 to 5, so 6 and -1 are
    // just outside. The two main-board names mix upper and lower case and place the mark in
    // different spots, showing that the match ignores both.
    const Case cases[] = {
        {"target 6", [&] { return service.startUpgrade(RightHand, node, 6); }, QStringLiteral("目标选择无效")},
        {"target -1 query", [&] { return service.queryVersion(RightHand, -1); }, QStringLiteral("目标选择无效")},
        {"main-board image", [&] { return service.startUpgrade(RightHand, writeFile(QStringLiteral("Glove_hc32F4a0.firmware")), 1); },
         QStringLiteral("指尖升级必须选择 HC32F460 固件")},
        {"main-board image, all", [&] { return service.startUpgradeAll(RightHand, writeFile(QStringLiteral("x4A0y.firmware"))); },
         QStringLiteral("指尖升级必须选择 HC32F460 固件")},
        {"left hand", [&] { return service.startUpgrade(LeftHand, node, 1); }, HandSessionRunner::notReadyText()},
        {"missing file", [&] { return service.startUpgradeAll(RightHand, dir.filePath(QStringLiteral("none.firmware"))); },
         QStringLiteral("固件文件不存在")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.start());
        EXPECT_EQ(service.statusText(), c.status);
    }
    QSettings().remove(QStringLiteral("firmware/nodeHandshakeText"));
    EXPECT_FALSE(service.startUpgrade(RightHand, node, 1));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级模式参数未配置"));

    EXPECT_EQ(logSpy.count(), 0);
    // A refused start must not reset the rows either, so results of an earlier run stay visible.
    EXPECT_EQ(rowsSpy.count(), 0);
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(FingertipUpgradeService::targetName(6), QStringLiteral("未知"));
}

TEST_F(ServiceRefusals, FingertipServiceIsBusyUntilAJobThatNeverRanCompletes) {
    FingertipUpgradeService service;
    service.setSessionHooks(fake.hooks());
    QSignalSpy finished(&service, &FingertipUpgradeService::upgradeFinished);
    const QString node = writeFile(QStringLiteral("finger.firmware"));
    ASSERT_TRUE(service.startUpgrade(RightHand, node, 3));
    // The row changes before any event is pumped, so the display shows the node as busy from the
    // moment of the start.
    EXPECT_EQ(service.targetStates().at(3).state, FingertipUpgradeService::Upgrading);
    EXPECT_EQ(service.statusText(), QStringLiteral("单个升级：正在停止数据流..."));

    EXPECT_FALSE(service.startUpgradeAll(RightHand, node));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级任务正在运行"));
    EXPECT_FALSE(service.queryVersion(RightHand, 1));
    EXPECT_EQ(service.statusText(), QStringLiteral("升级运行中，请先停止"));

    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }, qttestutil::kHangMs));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    // The row must leave Upgrading even though the job never ran; otherwise it would look busy
    // forever.
    EXPECT_EQ(service.targetStates().at(3).state, FingertipUpgradeService::Failed);
    EXPECT_EQ(service.statusText(), QStringLiteral("指尖升级失败"));
    EXPECT_TRUE(service.logText().contains(QStringLiteral("] 采集已停止")));
    EXPECT_FALSE(service.isRunning());

    // The all-nodes run that never ran ends with the stream summary.
    QSignalSpy all(&service, &FingertipUpgradeService::allFinished);
    // The same service is used again, which shows that a failed run releases the busy state for
    // the next one.
    ASSERT_TRUE(service.startUpgradeAll(RightHand, node));
    ASSERT_TRUE(pumpUntil([&] { return all.count() == 1; }, qttestutil::kHangMs));
    EXPECT_FALSE(all.at(0).at(0).toBool());
    EXPECT_EQ(all.at(0).at(1).toString(), QStringLiteral("数据流未停止，已取消全部升级，请检查连接或固件状态"));
}

TEST(FingertipProgress, OverallBarSplitsTheRunBetweenOnlineNodes) {
    // The expected values fit k * 100 / count + percent / count with each division truncated. For
    // the last of six nodes at 100 percent that is 83 + 16 = 99, and for the last of two 50 + 50 =
    // 100. Truncating only the final sum would give 100 in both cases, so the rows with 99 pin the
    // rounding.
    const int cases[][4] = {
        // k, count, engine percent, bar
        {0, 1, 37, 37}, {0, 1, 100, 100}, {1, 3, 0, 33}, {1, 3, 100, 66}, {2, 3, 100, 99},
        {5, 6, 0, 83},  {5, 6, 100, 99},  {0, 2, 50, 25}, {1, 2, 100, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FingertipUpgradeService::overallProgress(c[0], c[1], c[2]), c[3]) << c[0] << "/" << c[1] << " " << c[2];
    }
}

}  // namespace
}  // namespace zeq::fw
