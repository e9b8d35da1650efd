// The guided calibration end to end: a hand worker streams from a simulated
// glove that plays each step's gesture as the guide announces it, the
// controller captures the steps and the solve runs live. Half a minute of
// steps plus the solve per case, hence the "slow" label.

#include <zeq/calib_session_controller.h>

#include <zeq/calib_steps.h>
#include <zeq/calibration_files.h>
#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>

#include <calibsim/capture_gate.h>
#include <calibsim/gesture_glove.h>
#include <qttestutil/event_loop.h>
#include <qttestutil/live_hand_worker.h>
#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>
#include <zq_ik/zq_ik.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qttestutil::pumpUntil;
using zeq::CalibSessionController;
using zeq::HandId;
using zeq::HandWorker;

// A sanitizer build starts a glove in several seconds and solves for
// minutes, many times as long on a loaded machine.
constexpr int kStreamStartMs = 30000;
constexpr int kCalibrationMs = 1500000;
constexpr int kStepsUpToStage3Ms = 60000;

const QString kSaved = QStringLiteral("calibrationSaved");
const QString kRebuilt = QStringLiteral("handik 已按当前标定重建");

// What happened, in order, across the GUI and hand threads.
struct EventLog {
    mutable std::mutex mutex;
    QStringList events;
    void add(const QString& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events << e;
    }
    QStringList snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

class GuidedCalibration : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        qttestutil::coreApp();
        qRegisterMetaType<HandId>("zeq::HandId");
        ASSERT_TRUE(tmp.isValid());
        const QString dataRoot = tmp.filePath(QStringLiteral("数据根"));
        QDir().mkpath(dataRoot);
        qputenv("ZELORA_DATA_ROOT", dataRoot.toUtf8());
        qputenv("ZELORA_FACTORY_ROOT", tmp.filePath(QStringLiteral("factory")).toUtf8());

        glove = calibsim::startGestureGlove(GetParam(), 61);
        ASSERT_TRUE(glove.glove) << "no pseudo-terminal";
        handId = std::string(GetParam()) == "left" ? zeq::LeftHand : zeq::RightHand;
        startWorker();
        ASSERT_TRUE(pumpUntil([&] { return frames.load() >= 5; }, kStreamStartMs))
            << events.snapshot().join('\n').toStdString();

        controller = std::make_unique<CalibSessionController>();
        zeq::CalibHooks hooks;
        hooks.workerFor = [this](HandId) { return worker; };
        hooks.isStreaming = [](HandId) { return true; };
        hooks.busyChanged = [this](bool b) { busyLog.push_back(b); };
        hooks.calibrationSaved = [this] { events.add(kSaved); };
        controller->setHooks(std::move(hooks));
        // The simulated user does what the guide shows.
        QObject::connect(controller.get(), &CalibSessionController::calibGuideChanged,
                         [this](const QString& gesture, const QString& title, const QString&, const QString&,
                                const QString&, bool, bool) {
                             if (!gesture.isEmpty()) glove.player->play(gesture.toStdString());
                             if (!title.isEmpty() && (titles.isEmpty() || titles.last() != title)) titles << title;
                         });
        QObject::connect(controller.get(), &CalibSessionController::logMessage,
                         [this](const QString& line) { events.add(line); });
        // Each capture lasts until the glove has delivered what it needs,
        // however slowly a loaded machine lets it stream.
        QObject::connect(controller.get(), &CalibSessionController::calibRecordStatus, controller.get(),
                         [this](const QString& line) { gate.onRecordStatus(line); });
        finished = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::calibFinished);
        progress = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::calibProgress);
        statuses = std::make_unique<QSignalSpy>(controller.get(), &CalibSessionController::calibRecordStatus);
    }

    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(qttestutil::stopHandWorker(thread, worker)) << "the hand thread did not end";
        if (glove.glove) glove.glove->stop();
        qunsetenv("ZELORA_DATA_ROOT");
        qunsetenv("ZELORA_FACTORY_ROOT");
    }

    void startWorker() {
        worker = new HandWorker(handId);
        worker->setUserName(user);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker,
                         [w = worker] { w->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        QObject::connect(worker, &HandWorker::statusMessage, worker,
                         [this](const QString& s) { events.add(s); }, Qt::DirectConnection);
        QObject::connect(worker, &HandWorker::frameReady, worker, [this] { ++frames; }, Qt::DirectConnection);
        const QString port = QString::fromStdString(glove.glove->portPath());
        QObject::connect(&thread, &QThread::started, worker, [w = worker, port] { w->start(port, 921600); },
                         Qt::QueuedConnection);
        thread.start();
    }

    bool saw(const QSignalSpy& spy, const QString& line) const {
        for (const auto& args : spy) {
            if (args.at(0).toString() == line) return true;
        }
        return false;
    }
    bool waitFinished(int ms) { return pumpUntil([&] { return finished->count() > 0; }, ms); }
    QString slotCapture(const char* gesture) const {
        return zeq::captureNpzPath(handId, user, QString::fromLatin1(gesture));
    }

    QTemporaryDir tmp;
    const QString user = QStringLiteral("tester");
    HandId handId = zeq::RightHand;
    calibsim::GestureGlove glove;
    QThread thread;
    HandWorker* worker = nullptr;
    std::atomic<int> frames{0};
    calibsim::CaptureFrameGate gate{[this] { return static_cast<long>(frames.load()); }};
    EventLog events;
    std::vector<bool> busyLog;
    QStringList titles;
    std::unique_ptr<CalibSessionController> controller;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> progress;
    std::unique_ptr<QSignalSpy> statuses;
};

TEST_P(GuidedCalibration, BaseCalibrationSavesTheProfileAndRebuildsTheHand) {
    QString error;
    ASSERT_TRUE(controller->startBaseCalibration(handId, user, &error)) << error.toStdString();
    ASSERT_TRUE(waitFinished(kCalibrationMs)) << events.snapshot().join('\n').toStdString();
    pumpUntil([] { return false; }, 300);  // nothing more may follow

    ASSERT_EQ(finished->count(), 1) << events.snapshot().join('\n').toStdString();
    const auto& end = finished->at(0);
    EXPECT_EQ(end.at(0).value<HandId>(), handId);
    EXPECT_EQ(end.at(2).toString(), QStringLiteral("标定完成，参数已更新")) << events.snapshot().join('\n').toStdString();
    EXPECT_TRUE(end.at(1).toBool());
    EXPECT_FALSE(end.at(3).toBool());
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));

    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("第 1 / 4 步\u3000平放静止"),
                                   QString::fromUtf8("第 2 / 4 步\u3000握拳静止"),
                                   QString::fromUtf8("第 3 / 4 步\u3000重复握拳"),
                                   QString::fromUtf8("第 4 / 4 步\u3000拇指伸展")}));

    // Every step's capture, as the calibration reads it.
    for (const zeq::CalibStep& step : zeq::baseCalibSteps()) {
        SCOPED_TRACE(step.gesture);
        zq_calib::CalibSession take;
        std::string loadError;
        ASSERT_TRUE(zq_calib::load_calib_session(zeq::nativePathBytes(slotCapture(step.gesture)).toStdString(),
                                                 zq_calib::kDefaultAxisMapJson, &take, &loadError))
            << loadError;
        EXPECT_GE(static_cast<std::size_t>(take.frame_count), zeq::calibStepMinRecords(step));
        EXPECT_EQ(take.hand, GetParam());
    }

    // The profile is the IK's, saved before the live hand was rebuilt from it.
    QString text;
    ASSERT_TRUE(zeq::loadCalibrationArchive(zeq::userProfilePath(handId, user), &text, nullptr));
    zq_ik_context* ik = zq_ik_create(text.toUtf8().constData(), handId == zeq::LeftHand ? 0 : 1);
    EXPECT_NE(ik, nullptr);
    zq_ik_destroy(ik);
    const QStringList seen = events.snapshot();
    const int savedAt = static_cast<int>(seen.indexOf(kSaved));
    ASSERT_GE(savedAt, 0);
    EXPECT_GT(seen.indexOf(kRebuilt, savedAt), savedAt);
    EXPECT_TRUE(seen.contains(QStringLiteral("手模型已按新参数刷新")));
    EXPECT_EQ(seen.count(kSaved), 1);

    // Captures and profile went through temporary files; none is left.
    QDirIterator it(QString::fromUtf8(qgetenv("ZELORA_DATA_ROOT")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_FALSE(path.endsWith(QStringLiteral(".tmp")) || it.fileName().startsWith(QLatin1Char('.')))
            << path.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothHands, GuidedCalibration, ::testing::Values("right", "left"));

class GuidedCalibrationRight : public GuidedCalibration {};

// A cancel that lands while a step's capture is being written: the write's
// result still arrives afterwards and must change nothing.
TEST_P(GuidedCalibrationRight, SaveResultArrivingAfterTheCancelIsIgnored) {
    const QString saving = QString::fromUtf8("正在保存：平放静止…");
    bool cancelQueued = false;
    QObject::connect(controller.get(), &CalibSessionController::calibRecordStatus, controller.get(),
                     [&](const QString& line) {
                         if (line != saving || cancelQueued) return;
                         cancelQueued = true;
                         // Posted now, so it runs before the writer thread's
                         // result, which it then waits for.
                         QTimer::singleShot(0, controller.get(), [&] { controller->cancel(); });
                     });
    QString error;
    ASSERT_TRUE(controller->startBaseCalibration(handId, user, &error)) << error.toStdString();
    ASSERT_TRUE(waitFinished(kStepsUpToStage3Ms)) << events.snapshot().join('\n').toStdString();
    ASSERT_TRUE(cancelQueued);
    pumpUntil([] { return false; }, 1500);

    ASSERT_EQ(finished->count(), 1);
    EXPECT_FALSE(finished->at(0).at(1).toBool());
    EXPECT_EQ(finished->at(0).at(2).toString(), QStringLiteral("已取消"));
    EXPECT_TRUE(finished->at(0).at(3).toBool());
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));
    const QStringList seen = events.snapshot();
    // The capture was written, but its result came too late to count.
    EXPECT_TRUE(QFile::exists(slotCapture("open_static")));
    EXPECT_FALSE(seen.contains(QString::fromUtf8("已完成：平放静止")));
    EXPECT_EQ(titles, QStringList{QString::fromUtf8("第 1 / 4 步\u3000平放静止")});
    EXPECT_FALSE(saw(*statuses, QString::fromUtf8("准备：握拳静止 \u2014 3 秒后开始")));
    EXPECT_FALSE(QFile::exists(zeq::userProfilePath(handId, user)));
}

// The glove is lost in the middle of the repeated-fist capture, after more
// than the step's minimum of frames came in: the step fails with the reason
// while the live solve answers the cancel, and the capture an earlier
// calibration saved for that step stays as it was.
TEST_P(GuidedCalibrationRight, GloveLostDuringACaptureFailsThatStepAndKeepsTheEarlierCapture) {
    const zeq::CalibStep& step = zeq::baseCalibSteps()[2];
    ASSERT_STREQ(step.gesture, "repeated_fist");
    const QString stopped = QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。");
    const QString earlierPath = slotCapture(step.gesture);
    const QByteArray earlier("an earlier calibration's repeated_fist capture");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(earlierPath).absolutePath()));
    {
        QFile f(earlierPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(earlier), earlier.size());
    }

    // Two seconds into the five: the loss comes once the capture holds what
    // would pass, and is complete (the hand's thread over) before the
    // controller turns its event loop again.
    long captureStartFrames = 0;
    bool lost = false;
    QObject::connect(controller.get(), &CalibSessionController::calibRecordStatus, controller.get(),
                     [&](const QString& line) {
                         const int seconds = zeq::calibStepCaptureCountdown(step);
                         if (line == zeq::calibCaptureStatus(step, seconds))
                             captureStartFrames = frames.load();
                         if (line != zeq::calibCaptureStatus(step, seconds - 2) || lost) return;
                         lost = true;
                         // Without turning the event loop, as the capture gate holds it.
                         const long enough = captureStartFrames +
                                             static_cast<long>(zeq::calibStepMinRecords(step)) + 20;
                         QDeadlineTimer limit(kStreamStartMs);
                         while (frames.load() < enough && !limit.hasExpired()) QThread::msleep(2);
                         EXPECT_GE(frames.load(), enough);
                         glove.glove->hangUp();
                         EXPECT_TRUE(thread.wait(kStreamStartMs));
                     });
    QSignalSpy logs(controller.get(), &CalibSessionController::logMessage);

    QString error;
    ASSERT_TRUE(controller->startBaseCalibration(handId, user, &error)) << error.toStdString();
    ASSERT_TRUE(waitFinished(kStepsUpToStage3Ms + kCalibrationMs))
        << events.snapshot().join('\n').toStdString();
    ASSERT_TRUE(lost);
    pumpUntil([] { return false; }, 300);  // nothing more may follow

    ASSERT_EQ(finished->count(), 1);
    EXPECT_FALSE(finished->at(0).at(1).toBool());
    EXPECT_EQ(finished->at(0).at(2).toString().toStdString(), stopped.toStdString())
        << events.snapshot().join('\n').toStdString();
    EXPECT_FALSE(finished->at(0).at(3).toBool());
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_EQ(logs.last().at(0).toString().toStdString(), stopped.toStdString());
    EXPECT_EQ(busyLog, (std::vector<bool>{true, false}));

    // The step failed while it captured: nothing of it was kept or counted.
    const QStringList seen = events.snapshot();
    EXPECT_TRUE(seen.contains(QString::fromUtf8("已完成：握拳静止")));
    EXPECT_FALSE(seen.contains(QString::fromUtf8("已完成：重复握拳")));
    EXPECT_FALSE(saw(*statuses, zeq::calibSavingStatus(step)));
    EXPECT_FALSE(saw(*statuses, zeq::calibCaptureStatus(step, 1)));
    EXPECT_EQ(titles.last(), QString::fromUtf8("第 3 / 4 步\u3000重复握拳"));
    QFile f(earlierPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), earlier);
    EXPECT_FALSE(QFile::exists(zeq::userProfilePath(handId, user)));
}

// Going away while the four fingers are being solved: the destructor waits
// for the solve thread, the hand keeps streaming without the capture
// buffer, and no profile appears.
TEST_P(GuidedCalibrationRight, DestroyingTheControllerDuringStage3WaitsAndExitsCleanly) {
    QString error;
    ASSERT_TRUE(controller->startBaseCalibration(handId, user, &error)) << error.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return saw(*progress, QStringLiteral("正在计算四指长度…")) || finished->count(); },
                          kStepsUpToStage3Ms + kCalibrationMs))
        << events.snapshot().join('\n').toStdString();
    ASSERT_EQ(finished->count(), 0) << finished->at(0).at(2).toString().toStdString();
    controller.reset();

    // The thumb step was capturing into the controller's buffer: the hand
    // must have let go of it before it went.
    const int before = frames.load();
    EXPECT_TRUE(pumpUntil([&] { return frames.load() >= before + 60; }, kStreamStartMs));
    EXPECT_FALSE(QFile::exists(zeq::userProfilePath(handId, user)));
    EXPECT_FALSE(events.snapshot().contains(kSaved));
}

INSTANTIATE_TEST_SUITE_P(OneHand, GuidedCalibrationRight, ::testing::Values("right"));

}  // namespace
