// Recordings that fail, driven through the controller and its real output
// coordinator: one whose folder cannot be made, and one whose files stop
// taking data while a simulated glove streams. Either way the record switch
// goes off, the transport bar hears "not recording", the log says why, and
// what reached the disk before stays a readable session. And a session read
// back while its recorder still writes it.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/csv_session.h>
#include <zeq/csv_session_reader.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <algorithm>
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

// Playback opened on the session whose recording it has just switched off
// reads it whole: the recorder's last rows, still in its buffers when the
// switch went off, are on disk before the folder is read. The writer is
// often quick enough on its own, so the round is run a few times.
TEST_F(RecordingFaults, PlayingBackTheSessionBeingRecordedReadsEveryRowItWrote) {
    qunsetenv("ZEQ_SKIP_IK");
    const auto glove = apptest::makePtyGlove(1, 58);
    ASSERT_TRUE(apptest::startOneGlove(controller_, *glove, zeq::RightHand));
    applyStorage(tmp_.path(), 0);
    const QString started = QStringLiteral("CSV 录制已开始: ");
    const QString ended = QStringLiteral("CSV 录制结束 rows=");
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int starts = linesStartingWith(started);
        const int ends = linesStartingWith(ended);
        controller_.setRecording(true);
        ASSERT_TRUE(pumpUntil([&] { return linesStartingWith(started) > starts; }, kRecorderWaitMs));
        const QString dir = lastLineStartingWith(started).mid(started.size());
        // Rows on disk, and more in the recorder's buffers: it writes them
        // out twice a second, so the switch goes off between two flushes.
        ASSERT_TRUE(pumpUntil([&] { return holdsAWholeRow(QDir(dir).filePath(QLatin1String(zeq::kCsvTipsFile))); },
                              kRecorderWaitMs));
        const int onDisk = controller_.state().recordedFrames;
        ASSERT_TRUE(pumpUntil([&] { return controller_.state().recordedFrames > onDisk + 10; }, kRecorderWaitMs));

        QString error;
        ASSERT_TRUE(controller_.enterPlayback(dir, &error)) << error.toStdString();
        const int shown = controller_.state().playbackFrameCount;
        ASSERT_TRUE(pumpUntil([&] { return linesStartingWith(ended) > ends; }, kRecorderWaitMs));
        const QString end = lastLineStartingWith(ended);
        const int rows = end.section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0).toInt();
        EXPECT_GT(rows, 0) << end.toStdString();
        EXPECT_EQ(shown, rows) << end.toStdString();
        controller_.exitPlayback();
    }
    controller_.stopSession();
}

}  // namespace
