// The controller's diagnostic dumps: the raw serial dump of the streaming
// gloves (folders, refusals, start and stop) and the body-IK dump in its
// BIK1 file, read back by a reader of its own.

#include "live_controller_support.h"

#include <zeq/app_controller.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;

// The file as the format defines it.
struct Bik1 {
    char magic[4] = {};
    // Together with the magic this makes 4 + 6 × 4 = 28 bytes in front of the first record.
    std::int32_t header[6] = {};
    struct Record {
        std::int64_t timeMs = 0;
        std::uint8_t leftValid = 0, rightValid = 0;
        // Fills the 8 + 1 + 1 bytes before it up to 16; the test expects all six to be zero.
        std::uint8_t zero[6] = {};
        zeq::PicoTrackerFrame frame;
        zeq::BodyHandBlock left, right;
        float positions[64][3] = {};
        float rotations[64][4] = {};
    };
    std::vector<Record> records;
    qint64 size = 0;

    static bool read(const QString& path, Bik1* out) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return false;
        const QByteArray all = file.readAll();
        // Stored before the size is judged, so that a failed read can still report how long the
        // file was.
        out->size = all.size();
        // Accepts the header plus whole records only: 28 bytes are a valid file without records,
        // 28 + 4240 one with a single record, and a record cut short is refused. The copies below
        // rely on this, as they check no bounds.
        if (all.size() < 28 || (all.size() - 28) % 4240 != 0) return false;
        const char* at = all.constData();
        // Copies n bytes and moves the cursor on, so the calls must follow the file's field order
        // exactly. Copying with memcpy spares the reader any concern about alignment.
        const auto take = [&at](void* to, std::size_t n) {
            std::memcpy(to, at, n);
            at += n;
        };
        take(out->magic, 4);
        take(out->header, sizeof out->header);
        for (qint64 i = 0; i < (all.size() - 28) / 4240; ++i) {
            Record r;
            take(&r.timeMs, 8);
            take(&r.leftValid, 1);
            take(&r.rightValid, 1);
            take(r.zero, 6);
            // The sizes add up to one record: 16 + 1200 + 616 + 616 + 768 + 1024 = 4240. The last
            // two are 64 × 3 and 64 × 4 floats of 4 bytes; a change to any of them has to change
            // the 4240 above too.
            take(r.frame.entries, 1200);
            take(r.left.records, 616);
            take(r.right.records, 616);
            take(r.positions, 768);
            take(r.rotations, 1024);
            out->records.push_back(r);
        }
        return true;
    }
};

// One body-IK step's inputs, distinct per step and field.
struct Step {
    zeq::PicoTrackerFrame frame;
    zeq::BodyHandBlock left, right;
    float positions[64][3];
    float rotations[64][4];
    bool leftValid, rightValid;

    // The left hand is valid in even steps only, so steps 0, 1 and 2 cover both values of the
    // flag. The same n gives the same data, which lets a test rebuild a step later for comparison.
    explicit Step(int n) : leftValid(n % 2 == 0), rightValid(true) {
        float v = 1000.0f * static_cast<float>(n);
        // Each assignment raises v first and stores the result: step 0 begins with 0.5 and 1.0,
        // step 1 with 1000.5. Since v runs on from field to field, swapped hands or shifted fields
        // show up in the comparison.
        for (auto& entry : frame.entries) for (float& x : entry) x = v += 0.5f;
        for (auto* block : {&left, &right}) {
            for (auto& r : block->records) {
                for (float& x : r.position) x = v += 0.25f;
                for (float& x : r.rotation) x = v += 0.125f;
            }
        }
        for (auto& p : positions) for (float& x : p) x = v += 1.0f;
        for (auto& q : rotations) for (float& x : q) x = v -= 3.0f;
    }
    void writeTo(AppController& c) const {
        c.writeBodyIkDumpRecord(frame, leftValid, left, rightValid, right, positions, rotations);
    }
};

class BodyIkDump : public ::testing::Test {
protected:
    // The order of the members counts: the data root must be in place before the controller is
    // built, and the collector must go before the controller it listens to.
    ScopedAppEnvironment env_;
    AppController controller_;
    LogCollector log_{controller_};
};

TEST_F(BodyIkDump, EveryStepBecomesOneRecordOfTheBik1File) {
    QString path;
    QString error;
    ASSERT_TRUE(controller_.startBodyIkDump(&path, &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(env_.dataRoot()).filePath(QStringLiteral("body_ik_dumps")));
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("body_ik_")));
    EXPECT_TRUE(log_.contains(QStringLiteral("[body_ik_dump] 开始: %1").arg(path)));
    QString again;
    // Starting while a dump runs succeeds and reports the running file. It also shows that the
    // error pointer may be null.
    EXPECT_TRUE(controller_.startBodyIkDump(&again, nullptr));
    EXPECT_EQ(again, path);

    constexpr int kSteps = 3;
    // The two readings bracket the write times of the records. Steps can fall into the same
    // millisecond, so the checks below include both ends.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    for (int n = 0; n < kSteps; ++n) Step(n).writeTo(controller_);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // The file is read back only after the stop, when no more records can be on their way into it.
    controller_.stopBodyIkDump();
    EXPECT_FALSE(controller_.isBodyIkDumping());
    EXPECT_EQ(log_.lines().last(), QStringLiteral("[body_ik_dump] 停止: %1 帧 → %2").arg(kSteps).arg(path));

    Bik1 file;
    ASSERT_TRUE(Bik1::read(path, &file)) << file.size;
    // Three steps make 28 + 3 × 4240 = 12748 bytes.
    EXPECT_EQ(file.size, 28 + 4240 * kSteps);
    EXPECT_EQ(std::memcmp(file.magic, "BIK1", 4), 0);
    const std::int32_t header[6] = {1, 64, 30, 10, 22, 7};
    EXPECT_EQ(std::memcmp(file.header, header, sizeof header), 0);
    ASSERT_EQ(file.records.size(), static_cast<std::size_t>(kSteps));
    for (int n = 0; n < kSteps; ++n) {
        SCOPED_TRACE(n);
        const Step step(n);
        const Bik1::Record& r = file.records[n];
        EXPECT_GE(r.timeMs, before);
        EXPECT_LE(r.timeMs, after);
        EXPECT_EQ(r.leftValid, step.leftValid ? 1 : 0);
        EXPECT_EQ(r.rightValid, 1);
        for (std::uint8_t z : r.zero) EXPECT_EQ(z, 0);
        EXPECT_EQ(std::memcmp(&r.frame, &step.frame, sizeof step.frame), 0);
        // Compared in step 1 as well, where the left hand is invalid: the flag does not keep the
        // block from being written.
        EXPECT_EQ(std::memcmp(&r.left, &step.left, sizeof step.left), 0);
        EXPECT_EQ(std::memcmp(&r.right, &step.right, sizeof step.right), 0);
        EXPECT_EQ(std::memcmp(r.positions, step.positions, sizeof step.positions), 0);
        EXPECT_EQ(std::memcmp(r.rotations, step.rotations, sizeof step.rotations), 0);
    }

    // Nothing runs: no word, and records go nowhere.
    const auto lines = log_.lines().size();
    controller_.stopBodyIkDump();
    Step(9).writeTo(controller_);
    EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(BodyIkDump, AFailedWriteStopsTheDumpCountingWholeRecords) {
    // The file is named by the second it starts in: every name of the
    // coming seconds leads to a full disk.
    const QString folder = QDir(env_.dataRoot()).filePath(QStringLiteral("body_ik_dumps"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDateTime now = QDateTime::currentDateTime();
    // Five links cover the current second and the next four, so the start still meets one of them
    // if the clock ticks on in between.
    for (int s = 0; s < 5; ++s) {
        const QString name = QStringLiteral("body_ik_%1.bin").arg(now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss")));
        // On Linux /dev/full opens normally and fails each write with "no space left", so the
        // start succeeds and the error appears once data is written.
        QFile::link(QStringLiteral("/dev/full"), QDir(folder).filePath(name));
    }
    QString path;
    ASSERT_TRUE(controller_.startBodyIkDump(&path, nullptr));
    Step(0).writeTo(controller_);
    EXPECT_FALSE(controller_.isBodyIkDumping());
    const QStringList& lines = log_.lines();
    ASSERT_GE(lines.size(), 2);
    // The failure is logged first and the usual stop line after it, which is why this looks at the
    // last line but one.
    EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("[body_ik_dump] 写入失败: ")));
    // Longer than the bare prefix: some reason must follow it.
    EXPECT_GT(lines[lines.size() - 2].size(), QStringLiteral("[body_ik_dump] 写入失败: ").size());
    // One record was attempted and none was completed, so the count is 0.
    EXPECT_EQ(lines.last(), QStringLiteral("[body_ik_dump] 停止: 0 帧 → %1").arg(path));
}

TEST_F(BodyIkDump, AFolderThatCannotBeMadeRefusesTheStart) {
    // A plain file under the folder's name keeps the folder from being made, and with it the dump
    // file inside.
    QFile blocker(QDir(env_.dataRoot()).filePath(QStringLiteral("body_ik_dumps")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    EXPECT_FALSE(controller_.startBodyIkDump(nullptr, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("无法创建: %1/body_ik_").arg(blocker.fileName()))) << error.toStdString();
    EXPECT_FALSE(controller_.isBodyIkDumping());
}

class RawDumpControl : public ::testing::Test {
protected:
    // Runs even when a fatal assertion has left the test body early, so a streaming session is
    // ended while the controller and the collector still exist.
    void TearDown() override { controller_.stopSession(); }
    ScopedAppEnvironment env_;
    AppController controller_;
    LogCollector log_{controller_};
};

TEST_F(RawDumpControl, WithoutAStreamingHandNothingStartsOrStops) {
    QSignalSpy changed(&controller_, &AppController::serialRawDumpChanged);
    QString error;
    QString folder;
    EXPECT_FALSE(controller_.startRawDump(&folder, &error));
    EXPECT_EQ(error, QStringLiteral("请先开流至少一只手"));
    // A refused start leaves the caller's folder text alone; the stop that follows finds nothing
    // running and neither logs nor signals.
    EXPECT_TRUE(folder.isEmpty());
    const auto lines = log_.lines().size();
    controller_.stopRawDump();
    EXPECT_EQ(log_.lines().size(), lines);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(RawDumpControl, TheStreamingHandDumpsIntoOneFolderPerMinute) {
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    zeq::OutputSettings settings = controller_.outputSettings();
    // The blanks around the path are deliberate: the folder check after the start passes only if
    // they are trimmed.
    settings.storageDirectory = QStringLiteral("  %1  ").arg(storage.path());
    controller_.applyOutputSettings(settings);
    auto glove = apptest::makePtyGlove(1, 61);
    ASSERT_TRUE(apptest::startOneGlove(controller_, *glove, zeq::RightHand)) << log_.lines().join('\n').toStdString();
    ASSERT_FALSE(controller_.isHandActive(zeq::LeftHand));
    // Set up once the hand streams, so the counts below begin with the first dump.
    QSignalSpy changed(&controller_, &AppController::serialRawDumpChanged);

    QString first;
    QString error;
    ASSERT_TRUE(controller_.startRawDump(&first, &error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(first).absolutePath(), QFileInfo(storage.path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QStringLiteral("raw_")));
    EXPECT_TRUE(log_.contains(QStringLiteral("[raw_dump] 开始: %1").arg(first)));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    // Only the right hand streams: one file.
    const QStringList files = QDir(first).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].endsWith(QStringLiteral("_right.bin")));

    QString again;
    // As with the body dump, a second start returns the running folder. The signal count stays at
    // 1 because nothing changed.
    EXPECT_TRUE(controller_.startRawDump(&again, nullptr));
    EXPECT_EQ(again, first);
    EXPECT_EQ(changed.count(), 1);

    controller_.stopRawDump();
    EXPECT_TRUE(log_.contains(QStringLiteral("[raw_dump] 停止: %1").arg(first)));
    ASSERT_EQ(changed.count(), 2);
    EXPECT_FALSE(changed.at(1).at(0).toBool());
    EXPECT_TRUE(controller_.rawDumpFolder().isEmpty());

    // The same minute again: the folder gets a number.
    QString second;
    ASSERT_TRUE(controller_.startRawDump(&second, nullptr));
    const QString firstName = QFileInfo(first).fileName();
    // Skips the four characters of "raw_" and compares the next 13, the length of a yyyyMMdd_HHmm
    // stamp. If the minute turned between the two starts, the names differ anyway and no number is
    // expected.
    if (QFileInfo(second).fileName().mid(4, 13) == firstName.mid(4, 13)) {
        EXPECT_EQ(second, first + QStringLiteral("_2"));
    }
    controller_.stopRawDump();
}

TEST_F(RawDumpControl, AStorageFolderThatIsAFileRefusesTheStart) {
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const QString blocker = storage.filePath(QStringLiteral("file"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    zeq::OutputSettings settings = controller_.outputSettings();
    settings.storageDirectory = blocker;
    controller_.applyOutputSettings(settings);
    auto glove = apptest::makePtyGlove(1, 62);
    // A hand has to stream first; otherwise the start would be refused for that reason and never
    // reach the folder.
    ASSERT_TRUE(apptest::startOneGlove(controller_, *glove, zeq::RightHand));
    QString error;
    EXPECT_FALSE(controller_.startRawDump(nullptr, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("无法创建文件夹: %1/raw_").arg(blocker))) << error.toStdString();
    // The refused start leaves no folder behind in the controller's state, just as after a stop.
    EXPECT_TRUE(controller_.rawDumpFolder().isEmpty());
}

}  // namespace
