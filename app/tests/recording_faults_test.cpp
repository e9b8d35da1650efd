// Recordings that fail, driven through the controller and its real output
// coordinator: one whose folder cannot be made, and one whose files stop
// taking data while a simulated glove streams. Either way the record switch
// goes off, the transport bar hears "not recording", the log says why, and
// what reached the disk before stays a readable session. And sessions read
// back while a recorder still writes.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/csv_session.h>
#include <zeq/csv_session_reader.h>
#include <zeq/output_coordinator.h>
#include <zeq/record_service.h>

#include <qttestutil/thread_gate.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using apptest::LogCollector;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::OutputSettings;

constexpr int kRecorderWaitMs = 30000;

struct Progress {
    bool recording;
    int frames;
};

class RecordingFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        QObject::connect(&controller_, &AppController::csvRecordProgress,
                         [this](bool recording, int frames) { progress_.push_back({recording, frames}); });
    }

    // What the settings dialog applies: the folder and format, recording as
    // the controller has it.
    void applyStorage(const QString& folder, int format) {
        OutputSettings s = controller_.outputSettings();
        s.storageDirectory = folder;
        s.recordFileFormat = format;
        controller_.applyOutputSettings(s);
    }

    int linesStartingWith(const QString& prefix) const {
        int n = 0;
        for (const QString& l : log_.lines()) n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString lastLineStartingWith(const QString& prefix) const {
        for (auto it = log_.lines().crbegin(); it != log_.lines().crend(); ++it) {
            if (it->startsWith(prefix)) return *it;
        }
        return {};
    }

    // The press of the record button and what the bar is told after it.
    bool pressRecordAndWaitForTheSwitchToGoOff() {
        progress_.clear();
        controller_.setRecording(true);
        return pumpUntil(
            [&] { return !controller_.outputSettings().recordEnabled && !progress_.empty() && !progress_.back().recording; },
            kRecorderWaitMs);
    }

    ScopedAppEnvironment env_;
    QTemporaryDir tmp_;
    AppController controller_;
    LogCollector log_{controller_};
    std::vector<Progress> progress_;
};

// The folder and the system's reason in one line.
void expectFolderFailure(const QString& line, const QString& format, const QString& folder) {
    const QString head = QStringLiteral("%1 录制失败: mkdir failed: %2").arg(format, folder);
    EXPECT_TRUE(line.startsWith(head)) << line.toStdString();
    const QString reason = line.section(QStringLiteral(": "), -1);
    EXPECT_FALSE(reason.isEmpty() || reason.startsWith(QLatin1Char('/'))) << line.toStdString();
}

TEST_F(RecordingFaults, AFolderThatCannotBeMadeSwitchesRecordingOffAndSaysWhy) {
    const QString blocked = QDir(tmp_.path()).filePath(QStringLiteral("a file"));
    {
        QFile f(blocked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const struct {
        const char* label;
        QString folder;
        int format;
        const char* name;
        const char* endLine;
    } cases[] = {
        {"csv below a file", QDir(blocked).filePath(QStringLiteral("rec")), 0, "CSV",
         "CSV 录制结束 rows=0 drops=0 dir="},
        {"bvh below a file", QDir(blocked).filePath(QStringLiteral("rec")), 1, "BVH",
         "BVH 录制结束 frames=0 drops=0 dir="},
        // Exists, but no folder can be made in it.
        {"csv in /proc/sys", QStringLiteral("/proc/sys"), 0, "CSV", "CSV 录制结束 rows=0 drops=0 dir="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString failed = QStringLiteral("%1 录制失败: ").arg(QLatin1String(c.name));
        applyStorage(c.folder, c.format);
        const int failures = linesStartingWith(failed);

        ASSERT_TRUE(pressRecordAndWaitForTheSwitchToGoOff()) << log_.lines().join('\n').toStdString();
        ASSERT_TRUE(pumpUntil([&] { return log_.contains(QString::fromUtf8(c.endLine)); }, kRecorderWaitMs));
        EXPECT_EQ(linesStartingWith(failed), failures + 1);
        expectFolderFailure(lastLineStartingWith(failed), QLatin1String(c.name), c.folder);
        EXPECT_FALSE(controller_.state().csvRecording);
        EXPECT_EQ(progress_.back().frames, 0);

        // A settings edit keeps recording off, and the next press tries again.
        applyStorage(c.folder, c.format);
        EXPECT_TRUE(log_.lines().last().contains(QStringLiteral("record=off"))) << log_.lines().last().toStdString();
        ASSERT_TRUE(pressRecordAndWaitForTheSwitchToGoOff());
        ASSERT_TRUE(pumpUntil([&] { return linesStartingWith(failed) == failures + 2; }, kRecorderWaitMs));
    }

    // With a folder that works the same switch records.
    const QString good = QDir(tmp_.path()).filePath(QStringLiteral("good"));
    applyStorage(good, 0);
    controller_.setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return controller_.state().csvRecording; }, kRecorderWaitMs));
    controller_.setRecording(false);
    ASSERT_TRUE(pumpUntil(
        [&] { return !lastLineStartingWith(QStringLiteral("CSV 录制结束 rows=0 drops=0 dir=") + good).isEmpty(); },
        kRecorderWaitMs));
    ASSERT_FALSE(progress_.empty());
    EXPECT_FALSE(progress_.back().recording);
}

// The files' size limit of the process, lowered for the scope: writes past
// it fail with EFBIG instead of a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// The header and at least one row, whole: a flush writes the three files in
// turn and the tip file last, so once it holds a row the flush that brought
// it has put its rows in the other two as well.
bool holdsAWholeRow(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().count('\n') >= 2;
}

qint64 largestFile(const QString& dir) {
    qint64 n = 0;
    for (const char* name : {zeq::kCsvPositionFile, zeq::kCsvOrientationFile, zeq::kCsvTipsFile})
        n = std::max(n, QFileInfo(QDir(dir).filePath(QLatin1String(name))).size());
    return n;
}

TEST_F(RecordingFaults, AWriteErrorEndsTheRecordingKeepsItsRowsAndTheNextPressRecordsAgain) {
    qunsetenv("ZEQ_SKIP_IK");
    const auto glove = apptest::makePtyGlove(1, 57);
    ASSERT_TRUE(apptest::startOneGlove(controller_, *glove, zeq::RightHand));
    applyStorage(tmp_.path(), 0);
    controller_.setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return controller_.state().csvRecording; }, kRecorderWaitMs));
    const QString started = QStringLiteral("CSV 录制已开始: ");
    const QString dir = lastLineStartingWith(started).mid(started.size());
    // Some rows on disk first: those must survive. The sizes are read while
    // the writer may be in its next flush; that flush is the one that fails
    // and is cut back, and the rows of the completed one stay.
    const QString tips = QDir(dir).filePath(QLatin1String(zeq::kCsvTipsFile));
    ASSERT_TRUE(pumpUntil([&] { return holdsAWholeRow(tips); }, kRecorderWaitMs));
    {
        const FileSizeLimit full(static_cast<rlim_t>(largestFile(dir)));
        ASSERT_TRUE(pumpUntil([&] { return !controller_.outputSettings().recordEnabled; }, kRecorderWaitMs))
            << log_.lines().join('\n').toStdString();
        ASSERT_TRUE(pumpUntil([&] { return !controller_.state().csvRecording; }, kRecorderWaitMs));
    }
    ASSERT_FALSE(progress_.empty());
    EXPECT_FALSE(progress_.back().recording);
    const QString failure = lastLineStartingWith(QStringLiteral("CSV 录制失败: "));
    EXPECT_TRUE(failure.contains(dir)) << failure.toStdString();

    const QString end = lastLineStartingWith(QStringLiteral("CSV 录制结束 rows="));
    const int rows = end.section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0).toInt();
    EXPECT_GT(rows, 0) << end.toStdString();
    EXPECT_TRUE(end.endsWith(QStringLiteral("dir=") + dir)) << end.toStdString();
    zeq::CsvSessionReader reader;
    ASSERT_EQ(reader.open(dir), QString());
    EXPECT_EQ(reader.frameCount(), rows);
    zeq::CsvSessionRow row;
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(reader.readNext(row)) << i;
    reader.close();

    // The glove still streams, and the next press records again.
    controller_.setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return controller_.state().csvRecording && controller_.state().recordedFrames > 0; },
                          kRecorderWaitMs));
    EXPECT_NE(lastLineStartingWith(started).mid(started.size()), dir);
    controller_.setRecording(false);
    ASSERT_TRUE(pumpUntil([&] { return !controller_.state().csvRecording; }, kRecorderWaitMs));
    controller_.stopSession();
}

// Playback of a session while a recorder still writes: the controller over
// the real recorders, whose writer threads are held at the start of a pass
// where a test says so. Frames are handed to the recorders directly, as the
// hand threads do, so that every row is known.
class HeldRecorder : public ::testing::Test {
protected:
    // Let a writer still held go before the controller joins it.
    ~HeldRecorder() override {
        gate_.open();
        joinRelease();
    }

    // closeWaitMs: how long entering playback waits for a recording to close.
    void makeController(int closeWaitMs) {
        zeq::AppControllerServices services;
        services.output = [this](QObject* parent) {
            auto output = std::make_unique<zeq::OutputCoordinator>(parent);
            output_ = output.get();
            return output;
        };
        services.recordingCloseWaitMs = closeWaitMs;
        controller_ = std::make_unique<AppController>(std::move(services));
        log_ = std::make_unique<LogCollector>(*controller_);
        QObject::connect(controller_.get(), &AppController::stateChanged, controller_.get(),
                         [this](const zeq::AppState& s) { onStateChanged(s); });
        for (zeq::RecordService* recorder : {output_->csvRecorder(), output_->bvhRecorder()})
            recorder->setPassHook([this] { gate_.pass(); });
    }

    void applyStorage(const QString& folder, int format) {
        OutputSettings s = controller_->outputSettings();
        s.storageDirectory = folder;
        s.recordFileFormat = format;
        controller_->applyOutputSettings(s);
    }

    // Frames of the right hand, one row each.
    void feed(int frames) {
        for (int i = 0; i < frames; ++i) {
            zeq::HandFrameSnapshot snap{};
            snap.hand = 1;
            snap.frameCounter = fed_;
            snap.timestampNs = 1'000'000'000LL + 8'333'333LL * fed_;
            ++fed_;
            output_->feedRecorders(snap);
        }
    }

    int linesStartingWith(const QString& prefix) const {
        int n = 0;
        for (const QString& l : log_->lines()) n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString lastLineStartingWith(const QString& prefix) const {
        for (auto it = log_->lines().crbegin(); it != log_->lines().crend(); ++it) {
            if (it->startsWith(prefix)) return *it;
        }
        return {};
    }
    // Switched on, and the start reported.
    void startRecording(const QString& startedPrefix) {
        const int starts = linesStartingWith(startedPrefix);
        controller_->setRecording(true);
        ASSERT_TRUE(pumpUntil([&] { return linesStartingWith(startedPrefix) > starts; }, kRecorderWaitMs));
        ASSERT_TRUE(controller_->state().csvRecording);
    }
    int rowsOfLastEnd() const {
        return lastLineStartingWith(kCsvEnded).section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0).toInt();
    }

    // Switched on and reported, some rows written and on disk; its folder.
    QString startCsvSession(int rows) {
        startRecording(kCsvStarted);
        const QString dir = lastLineStartingWith(kCsvStarted).mid(kCsvStarted.size());
        feed(rows);
        EXPECT_TRUE(pumpUntil([&] { return holdsAWholeRow(QDir(dir).filePath(QLatin1String(zeq::kCsvTipsFile))); },
                              kRecorderWaitMs));
        return dir;
    }

    // The writer held at the start of its next pass, which the frame wakes.
    void holdWriter() {
        gate_.close();
        feed(1);
        ASSERT_TRUE(gate_.waitUntilHeld());
    }

    void waitForTheEnd(int ends) {
        ASSERT_TRUE(pumpUntil([&] { return log_->lines().filter(kEnded).size() > ends; }, kRecorderWaitMs));
    }

    // When the controller says it waits, the writer is let go a little later
    // from another thread: a controller that said so without waiting has read
    // the folder by then.
    void releaseOnceTheWaitIsShown() { releaseOnWait_ = true; }
    void joinRelease() {
        if (releaser_.joinable()) releaser_.join();
    }

    void onStateChanged(const zeq::AppState& s) {
        statusTexts_ << s.statusText;
        if (s.statusText != kWaitingText || !releaseOnWait_) return;
        releaseOnWait_ = false;
        releaser_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReleasePauseMs));
            gate_.open();
        });
    }

    static inline const QString kCsvStarted = QStringLiteral("CSV 录制已开始: ");
    static inline const QString kCsvEnded = QStringLiteral("CSV 录制结束 rows=");
    static inline const QString kEnded = QStringLiteral(" 录制结束 ");
    static inline const QString kWaitingText = QStringLiteral("等待录制保存完成...");
    static constexpr int kReleasePauseMs = 200;

    ScopedAppEnvironment env_;
    QTemporaryDir tmp_;
    qttestutil::ThreadGate gate_;
    std::thread releaser_;
    bool releaseOnWait_ = false;
    // The controller still reports its state while it is destroyed.
    QStringList statusTexts_;
    int fed_ = 0;
    zeq::OutputCoordinator* output_ = nullptr;
    std::unique_ptr<AppController> controller_;
    std::unique_ptr<LogCollector> log_;
};

// Another session opens at once and whole while a recorder of either format
// is held mid-session: its end has nothing to do with the folder read.
TEST_F(HeldRecorder, AnotherFolderOpensWithoutWaitingForIt) {
    makeController(qttestutil::kHangMs);
    const QString storage = tmp_.path();
    applyStorage(storage, 0);
    const QString other = startCsvSession(12);
    controller_->setRecording(false);
    waitForTheEnd(0);
    ASSERT_EQ(rowsOfLastEnd(), 12);

    const struct {
        const char* label;
        int format;
        const char* started;
    } cases[] = {
        {"a CSV recorder held", 0, "CSV 录制已开始: "},
        {"a BVH recorder held", 1, "BVH 录制已开始: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        applyStorage(storage, c.format);
        const int ends = log_->lines().filter(kEnded).size();
        startRecording(QString::fromUtf8(c.started));
        holdWriter();
        statusTexts_.clear();

        QString error;
        ASSERT_TRUE(controller_->enterPlayback(other, &error)) << error.toStdString();
        EXPECT_TRUE(gate_.isHeld());
        EXPECT_EQ(controller_->state().playbackFrameCount, 12);
        EXPECT_FALSE(statusTexts_.contains(kWaitingText));
        EXPECT_FALSE(controller_->outputSettings().recordEnabled);

        controller_->exitPlayback();
        gate_.open();
        waitForTheEnd(ends);
    }
}

// The session being recorded is read once its writer, held with rows still
// queued, has let them all reach the disk and closed the files; meanwhile
// the status line says why the window waits. Also for a recording whose
// start has not been reported yet (no event delivered since the switch), and
// for the folder named through a link to the storage folder.
TEST_F(HeldRecorder, TheSessionBeingRecordedIsReadWholeOnceItsWriterHasClosedIt) {
    makeController(qttestutil::kHangMs);
    QTemporaryDir elsewhere;
    const QString link = elsewhere.filePath(QStringLiteral("storage"));
    ASSERT_TRUE(QFile::link(tmp_.path(), link));
    applyStorage(tmp_.path(), 0);

    enum Start { Reported, NotReported };
    const struct {
        const char* label;
        Start start;
        bool throughLink;
    } cases[] = {
        {"start reported", Reported, false},
        {"start not yet reported", NotReported, false},
        {"through a link, with a trailing slash", Reported, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int ends = log_->lines().filter(kEnded).size();
        const int rowsBefore = fed_;
        QString dir;
        if (c.start == Reported) {
            dir = startCsvSession(10);
            holdWriter();
        } else {
            const QStringList sessionsBefore = QDir(tmp_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            gate_.close();
            controller_->setRecording(true);
            ASSERT_TRUE(gate_.waitUntilHeld());
            QStringList made = QDir(tmp_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString& name : sessionsBefore) made.removeOne(name);
            ASSERT_EQ(made.size(), 1);
            dir = QDir(tmp_.path()).filePath(made.first());
            ASSERT_FALSE(controller_->state().csvRecording);
        }
        feed(40);
        const int rows = fed_ - rowsBefore;
        const QString opened =
            c.throughLink ? QDir(link).filePath(QFileInfo(dir).fileName()) + QLatin1Char('/') : dir;

        const QString statusBefore = controller_->state().statusText;
        statusTexts_.clear();
        releaseOnceTheWaitIsShown();
        QString error;
        const bool ok = controller_->enterPlayback(opened, &error);
        gate_.open();
        joinRelease();
        ASSERT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(controller_->state().playbackFrameCount, rows);
        EXPECT_TRUE(statusTexts_.contains(kWaitingText));
        EXPECT_EQ(controller_->state().statusText.toStdString(), statusBefore.toStdString());
        waitForTheEnd(ends);
        EXPECT_EQ(rowsOfLastEnd(), rows);
        EXPECT_FALSE(controller_->outputSettings().recordEnabled);
        EXPECT_TRUE(lastLineStartingWith(QStringLiteral("[warn]")).isEmpty());
        controller_->exitPlayback();
    }
}

// A writer held past the bound: playback is refused with the reason, in
// the error and the log, and the half-written folder is not read at all.
// Once the writer has finished, the same folder plays back whole.
TEST_F(HeldRecorder, AWriterHeldPastTheBoundRefusesThePlaybackAndReadsNothing) {
    constexpr int kShortBoundMs = 200;
    makeController(kShortBoundMs);
    applyStorage(tmp_.path(), 0);
    const QString dir = startCsvSession(10);
    holdWriter();
    feed(20);
    const QString statusBefore = controller_->state().statusText;
    statusTexts_.clear();

    QString error;
    EXPECT_FALSE(controller_->enterPlayback(dir, &error));
    EXPECT_EQ(error.toStdString(),
              QStringLiteral("该会话仍在录制保存中，等待 0.2 秒仍未写完，未打开回放，请稍后再试:\n%1").arg(dir).toStdString());
    EXPECT_EQ(lastLineStartingWith(QStringLiteral("[warn]")).toStdString(),
              QStringLiteral("[warn] 回放：录制保存 0.2 秒未完成，未打开 %1").arg(dir).toStdString());
    EXPECT_TRUE(lastLineStartingWith(QStringLiteral("[playback]")).isEmpty());
    EXPECT_FALSE(controller_->state().playbackMode);
    EXPECT_FALSE(controller_->isPlaybackActive());
    EXPECT_EQ(controller_->state().playbackFrameCount, 0);
    EXPECT_TRUE(statusTexts_.contains(kWaitingText));
    EXPECT_EQ(controller_->state().statusText.toStdString(), statusBefore.toStdString());
    EXPECT_TRUE(gate_.isHeld());

    gate_.open();
    waitForTheEnd(0);
    ASSERT_EQ(rowsOfLastEnd(), 31);
    ASSERT_TRUE(controller_->enterPlayback(dir, &error)) << error.toStdString();
    EXPECT_EQ(controller_->state().playbackFrameCount, 31);
    controller_->exitPlayback();
}

}  // namespace
