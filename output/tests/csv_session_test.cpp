// The CSV session as it lands on disk: what the recorder writes for live
// frames of one and two hands, read back by line and, where python3 is
// installed, by an independent CSV reader; and the faults of disks and
// locales the writer has to survive.

#include "record_test_support.h"

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>
#include <qttestutil/thread_gate.h>
#include <zeq/csv_session.h>
#include <zeq/output_coordinator.h>
#include <zeq/output_frame.h>
#include <zeq/record_service.h>
#include <qttestutil/event_loop.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <sys/resource.h>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace rectest;
using qttestutil::coreApp;
using qttestutil::pumpUntil;
using zeq::HandFrameSnapshot;

// What the service's signals have reported so far. Tests read it only after pumping events, since
// the reports arrive through the event loop.
struct Recording {
    QStringList status;
    QString dir;
    // -1 stands for "no end reported yet"; 0 would not do, because a session without frames ends
    // with a count of 0.
    int finishedCount = -1;
};

// Drives one recorder session: frames in, stop, wait for the end report.
class CsvRecorder : public ::testing::Test {
protected:
    // Connects to all three signals before any session can start, so the first status line is
    // caught too. The application object has to exist first, because the waits below pump its
    // event loop.
    void SetUp() override {
        coreApp();
        ASSERT_TRUE(tmp_.isValid());
        QObject::connect(&rec_, &zeq::RecordService::statusMessage, [this](const QString& s) { log_.status << s; });
        QObject::connect(&rec_, &zeq::RecordService::recordingStarted, [this](const QString& d) { log_.dir = d; });
        QObject::connect(&rec_, &zeq::RecordService::recordingFinished,
                         [this](int n, const QString&) { log_.finishedCount = n; });
        rec_.setStorageDirectory(tmp_.path());
    }

    // Waits for the start report as well as the recording state: every path the tests build comes
    // from log_.dir, which is empty until that report is delivered. A failed ASSERT in here ends
    // this helper and not the test that called it.
    void startAndWaitOpen() {
        ASSERT_TRUE(rec_.startRecording());
        ASSERT_TRUE(pumpUntil([&] { return rec_.isRecording() && !log_.dir.isEmpty(); },
                              qttestutil::kHangMs));
    }

    // The stop is only a request. The service stays busy until its end report has been delivered,
    // so events must be pumped before finishedCount or the last status line can be checked.
    void stopAndWaitEnd() {
        rec_.requestStop();
        ASSERT_TRUE(pumpUntil([&] { return !rec_.isBusy(); }, qttestutil::kHangMs));
    }

    // The order matters: frames handed over before the session is open, or after the stop request,
    // do not count as part of it.
    void record(const std::vector<HandFrameSnapshot>& frames) {
        startAndWaitOpen();
        for (const auto& f : frames) rec_.onWorkerFrame(f);
        stopAndWaitEnd();
    }

    // Valid once recordingStarted has been delivered; before that log_.dir is empty and the path
    // would not point into a session.
    QString file(const char* name) const { return QDir(log_.dir).filePath(QLatin1String(name)); }
    QJsonObject sessionJson() const {
        return QJsonDocument::fromJson(readAll(file(zeq::kSessionInfoFile))).object();
    }

    // Declared before the service, so it is destroyed after it and the folder outlives the writer
    // working in it.
    QTemporaryDir tmp_;
    zeq::CsvRecordService rec_;
    Recording log_;
};

// Builds left and right frames in turn: pair n sits at index 2n (left) and 2n + 1 (right). The
// right frame is altered so that a row shows which hand each merged cell came from: pair 0 must
// give frame index 5 and the right hand's time stamp.
std::vector<HandFrameSnapshot> alternating(int perHand) {
    std::vector<HandFrameSnapshot> frames;
    for (int n = 0; n < perHand; ++n) {
        frames.push_back(syntheticHand(0, n));
        HandFrameSnapshot right = syntheticHand(1, n);
        right.frameCounter = n + 5;     // the larger index wins
        right.timestampNs -= 2;         // the smaller non-zero stamp wins
        frames.push_back(right);
    }
    return frames;
}

// The joint the writer should store: relative to the wrist, in the export
// axes when asked.
void expectedJoint(const HandFrameSnapshot& s, int k, int exportFrame, float out[3]) {
    // Worked out here from the snapshot instead of being taken from the row under test. Joint 0 of
    // a snapshot is the wrist and has no column of its own, so column j00 is snapshot joint 1 and
    // callers pass j + 1 as k.
    float rel[3];
    for (int c = 0; c < 3; ++c) rel[c] = s.jointPos[k][c] - s.jointPos[0][c];
    if (exportFrame == 1) {
        zeq::exportPosition(s.hand, rel, out);
    } else {
        std::copy_n(rel, 3, out);
    }
}

// 2000 frames have to become exactly 1000 rows, with nothing dropped and no row holding a single
// hand. The count is checked three ways: in the closing status line, in the end signal and by the
// lines in each file.
TEST_F(CsvRecorder, AlternatingHandsPairIntoRowsOfBoth) {
    const auto frames = alternating(1000);
    record(frames);
    EXPECT_EQ(log_.status,
              (QStringList{QStringLiteral("CSV 录制已开始: %1").arg(log_.dir),
                           QStringLiteral("CSV 录制结束 rows=1000 drops=0 dir=%1").arg(log_.dir)}));
    EXPECT_EQ(log_.finishedCount, 1000);
    EXPECT_TRUE(QFileInfo(log_.dir).isAbsolute());

    struct FileShape {
        const char* name;
        int columns;
        const char* first;
        const char* last;
    };
    // The widths follow from the layout. Positions: 4 leading cells + 2 hands x 20 joints x 3 =
    // 124. Orientations: 2 + 2 x 20 x 4 = 162. Tips: 2 + 2 x 6 tips x 7 (position and quaternion)
    // = 86.
    const FileShape shapes[] = {
        {zeq::kCsvPositionFile, 124, "timestamp_ns,output_seq,frame_index,flags,L_j00_pos_x", "R_j19_pos_z"},
        {zeq::kCsvOrientationFile, 162, "timestamp_ns,output_seq,L_j00_quat_w", "R_j19_quat_z"},
        {zeq::kCsvTipsFile, 86, "timestamp_ns,output_seq,L_tip_thumb_pos_x", "R_tip_forearm_quat_z"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const QStringList lines = readLines(file(shape.name));
        // One header line and 1000 rows. An ASSERT, because the loop below indexes lines up to
        // 1000.
        ASSERT_EQ(lines.size(), 1001);
        EXPECT_TRUE(lines[0].startsWith(QLatin1String(shape.first)));
        EXPECT_TRUE(lines[0].endsWith(QLatin1String(shape.last)));
        for (int r = 1; r <= 1000; ++r) {
            const QStringList cells = lines[r].split(QLatin1Char(','));
            ASSERT_EQ(cells.size(), shape.columns) << r;
            // Row r comes from pair r - 1, and the right frame of that pair has the smaller stamp:
            // row 1 is checked against frames[1], row 2 against frames[3].
            EXPECT_EQ(cells[0].toULongLong(), static_cast<quint64>(frames[2 * (r - 1) + 1].timestampNs));
            // output_seq counts from 1 and has no gaps, and the same row number carries the same
            // sequence number and stamp in all three files.
            EXPECT_EQ(cells[1].toInt(), r);
        }
    }
    const QStringList pos = readLines(file(zeq::kCsvPositionFile));
    for (int r = 1; r <= 1000; ++r) {
        const QStringList cells = pos[r].split(QLatin1Char(','));
        // The right hand's counter is n + 5 and beats the left one, so row 1 holds 5 and row 1000
        // holds 1004.
        EXPECT_EQ(cells[2].toInt(), r - 1 + 5);
        // 3 marks a row with both hands; a row of the left hand alone holds 1.
        EXPECT_EQ(cells[3], QStringLiteral("3"));
    }
    const QJsonObject info = sessionJson();
    EXPECT_EQ(info.value(QStringLiteral("format_version")).toString(), QStringLiteral("3"));
    EXPECT_EQ(info.value(QStringLiteral("nominal_hz")).toInt(), 120);
    EXPECT_EQ(info.value(QStringLiteral("delay_ns")).toInteger(), 25000000);
    EXPECT_EQ(info.value(QStringLiteral("position_decimal_places")).toInt(), 6);
    EXPECT_EQ(info.value(QStringLiteral("quaternion_decimal_places")).toInt(), 6);
    EXPECT_EQ(info.value(QStringLiteral("hand_mode")).toString(), QStringLiteral("both"));
    // Arrays compare by order as well as by content, so the order of the file names in the session
    // info is fixed by this check.
    EXPECT_EQ(info.value(QStringLiteral("files")).toArray(),
              (QJsonArray{QStringLiteral("joints_position.csv"), QStringLiteral("joints_orientation.csv"),
                          QStringLiteral("tips_trajectory.csv")}));
}

// Every joint position read back by column name with python's csv module.
TEST_F(CsvRecorder, IndependentReaderFindsThePosedJoints) {
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable()) GTEST_SKIP() << "no python3";
    // Both runs use the same service and storage folder, so this also covers a second session
    // after a first one, with the axis setting changed in between.
    for (int exportFrame : {0, 1}) {
        SCOPED_TRACE(exportFrame);
        // Without this reset the second run would find the first run's folder still in log_.dir,
        // stop waiting too early and read the wrong files.
        log_ = {};
        rec_.setExportCoordFrame(exportFrame);
        const auto frames = alternating(200);
        record(frames);
        QProcess py;
        // With -c, the arguments after the script start at sys.argv[1], which is the position
        // file. DictReader looks cells up by header name, so a header out of step with its cells
        // shows up here, where a check by column number would miss it. float() also rejects any
        // cell that is not a plain number.
        py.start(python, {QStringLiteral("-c"), QStringLiteral(R"(
import csv, json, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.DictReader(f))
out = {}
for side in 'LR':
    for j in range(20):
        for a in 'xyz':
            name = '%s_j%02d_pos_%s' % (side, j, a)
            out[name] = [float(r[name]) for r in rows]
print(json.dumps(out))
)"), file(zeq::kCsvPositionFile)});
        ASSERT_TRUE(py.waitForFinished(30000));
        ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        const QJsonObject cols = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        // 2 hands x 20 joints x 3 axes.
        ASSERT_EQ(cols.size(), 120);
        for (int hand = 0; hand < 2; ++hand) {
            for (int j = 0; j < 20; ++j) {
                for (int a = 0; a < 3; ++a) {
                    // Builds the same name as the script does, for example R_j07_pos_y for hand 1,
                    // joint 7, axis 1; the joint number is padded to two digits.
                    const QString name = QStringLiteral("%1_j%2_pos_%3")
                                             .arg(QLatin1Char(hand ? 'R' : 'L'))
                                             .arg(j, 2, 10, QLatin1Char('0'))
                                             .arg(QLatin1Char("xyz"[a]));
                    const QJsonArray values = cols.value(name).toArray();
                    ASSERT_EQ(values.size(), 200) << name.toStdString();
                    for (int r = 0; r < 200; ++r) {
                        float want[3];
                        expectedJoint(frames[2 * r + hand], j + 1, exportFrame, want);
                        // Six decimals alone can be off by 0.0000005 through rounding; the rest of
                        // the margin is for float arithmetic done in a different order.
                        ASSERT_NEAR(values[r].toDouble(), want[a], 2e-6) << name.toStdString() << " row " << r;
                    }
                }
            }
        }
    }
}

// Pins the axis mapping with literal text, since the test above uses exportPosition itself and
// would follow a change in it. Rows go straight to the writer without pairing, so each hand gets a
// row of its own.
TEST(CsvSessionWriter, ExportAxesOfEachHand) {
    QTemporaryDir tmp;
    zeq::CsvSessionWriter writer;
    ASSERT_TRUE(writer.begin(tmp.path()));
    const QString dir = writer.sessionDir();
    for (int hand : {0, 1}) {
        HandFrameSnapshot s = syntheticHand(hand, 0);
        // Puts the first joint at (0.01, 0.02, 0.03) from the wrist. Three different sizes make a
        // swapped axis as visible as a flipped sign.
        for (int k = 0; k < 3; ++k) s.jointPos[1][k] = s.jointPos[0][k] + 0.01f * (k + 1);
        writer.appendRow(zeq::csvRowFromSnapshot(s, 1));
    }
    ASSERT_TRUE(writer.close());
    const QStringList lines = readLines(QDir(dir).filePath(QLatin1String(zeq::kCsvPositionFile)));
    ASSERT_EQ(lines.size(), 3);
    // Cells 4 to 6 are the left hand's first joint. (x, y, z) comes out as (-x, z, y).
    EXPECT_TRUE(lines[1].section(QLatin1Char(','), 4, 6) == QLatin1String("-0.010000,0.030000,0.020000"))
        << lines[1].toStdString();
    // The right hand starts at cell 4 + 20 x 3 = 64. Its mapping is (x, -z, y), so the first two
    // signs are opposite to those of the left hand.
    EXPECT_TRUE(lines[2].section(QLatin1Char(','), 64, 66) == QLatin1String("0.010000,-0.030000,0.020000"))
        << lines[2].toStdString();
}

TEST_F(CsvRecorder, LeftHandAloneFillsTheRightWithDefaults) {
    std::vector<HandFrameSnapshot> frames;
    for (int n = 0; n < 10; ++n) frames.push_back(syntheticHand(0, n));
    // Marks one tip as invalid in a frame whose hand is present, to show that validity is kept per
    // tip. Frame 3 becomes row 4, as rows count from 1.
    frames[3].tipValid[2] = 0;
    record(frames);
    const QStringList pos = readLines(file(zeq::kCsvPositionFile));
    const QStringList ori = readLines(file(zeq::kCsvOrientationFile));
    const QStringList tips = readLines(file(zeq::kCsvTipsFile));
    ASSERT_EQ(pos.size(), 11);
    for (int r = 1; r <= 10; ++r) {
        const QStringList p = pos[r].split(QLatin1Char(','));
        EXPECT_EQ(p[3], QStringLiteral("1"));
        // Positions of the absent hand are plain zeros, so a reader has to look at the flags to
        // tell them from a joint at the wrist.
        for (int c = 64; c < 124; ++c) EXPECT_EQ(p[c], QStringLiteral("0.000000"));
        const QStringList o = ori[r].split(QLatin1Char(','));
        // The absent hand gets identity rotations, w first: cells 82, 86, 90 and so on hold 1 and
        // the three after each hold 0. All zeros would not be a valid rotation.
        for (int c = 82; c < 162; ++c) EXPECT_EQ(o[c], (c - 82) % 4 == 0 ? QStringLiteral("1.000000") : QStringLiteral("0.000000"));
        const QStringList t = tips[r].split(QLatin1Char(','));
        // Tips differ from joints here: an absent hand is written as nan. Its cells start at 2 + 6
        // x 7 = 44.
        for (int c = 44; c < 86; ++c) EXPECT_EQ(t[c], QStringLiteral("nan"));
        // Tip 2 of frame 3 was not valid: seven "nan" cells among numbers.
        for (int c = 2 + 14; c < 2 + 21; ++c) EXPECT_EQ(t[c] == QLatin1String("nan"), r == 4) << r << " " << c;
    }
    EXPECT_EQ(sessionJson().value(QStringLiteral("hand_mode")).toString(), QStringLiteral("left"));
}

TEST_F(CsvRecorder, SessionWithoutFramesHasHeadersOnly) {
    // Goes through the full start and stop with no frame in between, so the files have to be
    // created with their headers at opening and not at the first row.
    record({});
    EXPECT_EQ(log_.status.back(), QStringLiteral("CSV 录制结束 rows=0 drops=0 dir=%1").arg(log_.dir));
    for (const char* name : {zeq::kCsvPositionFile, zeq::kCsvOrientationFile, zeq::kCsvTipsFile})
        EXPECT_EQ(readLines(file(name)).size(), 1) << name;
    const QJsonObject info = sessionJson();
    // With no row there is no hand to name, so the key is left out altogether instead of being
    // written with an empty value.
    EXPECT_FALSE(info.contains(QStringLiteral("hand_mode")));
    // The opening time, not the closing one.
    EXPECT_EQ(QDateTime::fromString(info.value(QStringLiteral("started_wall_local")).toString(), Qt::ISODate)
                  .toString(QStringLiteral("yyyyMMdd_HHmmss")),
              QFileInfo(log_.dir).fileName().left(15));
}

TEST(CsvRowPairer, FiveLeftFramesBeforeAnyRight) {
    zeq::CsvRowPairer pairer;
    std::vector<zeq::CsvRowRecord> rows;
    auto sink = [&](zeq::CsvRowRecord& r) { rows.push_back(r); };
    for (int n = 0; n < 5; ++n) {
        pairer.push(zeq::csvRowFromSnapshot(syntheticHand(0, n), 1), sink);
        // Up to three left frames wait for a partner; one more pushes out the oldest as a row of
        // its own. So n = 0, 1, 2 give no row, n = 3 gives one and n = 4 gives two.
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(std::max(0, n - 2))) << n;
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].frameIndex, 0u);
    EXPECT_EQ(rows[1].frameIndex, 1u);
    EXPECT_EQ(rows[1].flags, 1);
    // The right frame is joined to a waiting left one at once. Its counter 7 is larger than that
    // of any waiting left frame, so the row takes 7.
    pairer.push(zeq::csvRowFromSnapshot(syntheticHand(1, 7), 1), sink);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].flags, 3);
    EXPECT_EQ(rows[2].frameIndex, 7u);
    // Two left frames are still waiting; finish has to hand them out, in order, or the end of a
    // one-handed stretch would be lost.
    pairer.finish(sink);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].frameIndex, 4u);
}

TEST(CsvSessionWriter, CellsAtTheEdgesOfTheirTypes) {
    QTemporaryDir tmp;
    zeq::CsvSessionWriter writer;
    ASSERT_TRUE(writer.begin(tmp.path()));
    const QString dir = writer.sessionDir();
    HandFrameSnapshot s = syntheticHand(1, 0);
    // The counter is signed in the snapshot but has to be written as unsigned, so the lowest int32
    // appears as 2147483648 and not as a negative number.
    s.frameCounter = std::numeric_limits<std::int32_t>::min();  // glove counter 2^31
    zeq::CsvRowRecord row = zeq::csvRowFromSnapshot(s, 0);
    // Set on the finished row, after the conversion, so that these exact values reach the number
    // formatting. Infinity is expected to be written as nan too, so a reader meets just one
    // special word.
    row.rightJoints[0].pos[0] = std::numeric_limits<float>::quiet_NaN();
    row.rightJoints[0].pos[1] = -std::numeric_limits<float>::infinity();
    // The largest negative float gives the longest cell there is with six decimals: 47 characters.
    // Filling 19 joints with it makes the lines about as long as this hand can make them.
    for (int i = 1; i < zeq::kCsvJointCount; ++i) {
        for (float& v : row.rightJoints[i].pos) v = -std::numeric_limits<float>::max();
        for (float& v : row.rightJoints[i].quat) v = -std::numeric_limits<float>::max();
    }
    writer.appendRow(row);
    ASSERT_TRUE(writer.close());
    const QStringList pos = readLines(QDir(dir).filePath(QLatin1String(zeq::kCsvPositionFile)));
    const QStringList ori = readLines(QDir(dir).filePath(QLatin1String(zeq::kCsvOrientationFile)));
    ASSERT_EQ(pos.size(), 2);
    ASSERT_EQ(ori.size(), 2);
    const QStringList p = pos[1].split(QLatin1Char(','));
    ASSERT_EQ(p.size(), 124);
    EXPECT_EQ(p[2], QStringLiteral("2147483648"));
    EXPECT_EQ(p[64], QStringLiteral("nan"));
    EXPECT_EQ(p[65], QStringLiteral("nan"));
    // Cells 64 to 66 belong to joint 0, so 67 is the first cell of joint 1.
    EXPECT_EQ(p[67], QStringLiteral("-340282346638528859811704183484516925440.000000"));
    EXPECT_EQ(ori[1].split(QLatin1Char(',')).size(), 162);
    // 76 cells of 47 characters plus the short cells and commas come to roughly 4400 characters,
    // which leaves room under the limit.
    EXPECT_LT(ori[1].size(), 8191);
}

TEST(CsvSessionWriter, SessionsInOneSecondGetTheirOwnFolders) {
    QTemporaryDir tmp;
    const QDateTime when = QDateTime::currentDateTime();
    // The function only picks a free name and creates nothing, so each folder has to be made
    // before the next call; otherwise the same name would come back.
    const QString first = zeq::uniqueSessionFolder(tmp.path(), when);
    ASSERT_TRUE(QDir().mkdir(first));
    const QString second = zeq::uniqueSessionFolder(tmp.path(), when);
    ASSERT_TRUE(QDir().mkdir(second));
    EXPECT_EQ(second, first + QStringLiteral("_2"));
    EXPECT_EQ(zeq::uniqueSessionFolder(tmp.path(), when), first + QStringLiteral("_3"));

    // Two writers open at the same time in one storage folder must not share files, even when both
    // begin within the same second.
    zeq::CsvSessionWriter a, b;
    ASSERT_TRUE(a.begin(tmp.path()));
    ASSERT_TRUE(b.begin(tmp.path()));
    EXPECT_NE(a.sessionDir(), b.sessionDir());
}

TEST(CsvSessionWriter, StorageFolders) {
    QTemporaryDir tmp;
    const QString blocked = QDir(tmp.path()).filePath(QStringLiteral("file"));
    ASSERT_TRUE(writeFile(blocked, "x"));
    struct Case {
        QString storage;
        bool opens;
    };
    // Missing parent folders are created, with spaces and Chinese characters in their names. A
    // regular file in the place of the storage folder, or of one of its parents, has to make begin
    // fail with a reason.
    const Case cases[] = {
        {QDir(tmp.path()).filePath(QStringLiteral("新建 文件夹/录制")), true},
        {blocked, false},
        {QDir(blocked).filePath(QStringLiteral("below")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage.toStdString());
        zeq::CsvSessionWriter writer;
        EXPECT_EQ(writer.begin(c.storage), c.opens);
        if (c.opens) {
            EXPECT_TRUE(writer.sessionDir().startsWith(c.storage));
            EXPECT_TRUE(writer.close());
        } else {
            EXPECT_TRUE(writer.errorText().startsWith(QLatin1String("mkdir failed:")));
        }
    }
    // Outer blanks are trimmed, ~ becomes the home folder and ".." is resolved, so rec/../data
    // leaves only data. The relative path in the next check comes back unchanged.
    EXPECT_EQ(zeq::expandStorageDirectory(QStringLiteral("  ~/rec/../data  ")), QDir::homePath() + QStringLiteral("/data"));
    EXPECT_EQ(zeq::expandStorageDirectory(QStringLiteral("rel/dir")), QStringLiteral("rel/dir"));
}

TEST_F(CsvRecorder, RefusedAndRepeatedStarts) {
    zeq::CsvRecordService blank;
    QStringList status;
    QObject::connect(&blank, &zeq::RecordService::statusMessage, [&](const QString& s) { status << s; });
    // A path of blanks counts as not set. The refusal is reported within the call itself: the
    // status is checked with no events pumped.
    blank.setStorageDirectory(QStringLiteral("   "));
    EXPECT_FALSE(blank.startRecording());
    EXPECT_EQ(status, QStringList{QStringLiteral("录制失败：存储目录未设置")});

    startAndWaitOpen();
    // Returns true because recording is indeed on; the filter at the end of the test shows that no
    // second session was opened.
    EXPECT_TRUE(rec_.startRecording());  // already recording: nothing new
    rec_.requestStop();
    // Still saving: the start is refused out loud, not swallowed.
    if (rec_.isBusy()) {
        EXPECT_FALSE(rec_.startRecording());
        EXPECT_TRUE(log_.status.contains(QStringLiteral("录制失败：上一段录制仍在保存")));
    }
    ASSERT_TRUE(pumpUntil([&] { return !rec_.isBusy(); }, qttestutil::kHangMs));
    EXPECT_EQ(log_.status.filter(QStringLiteral("CSV 录制已开始")).size(), 1);
}

TEST_F(CsvRecorder, FullQueueDropsTheOldest) {
    // Holding this mutex parks the writer thread inside its pass hook, so nothing leaves the queue
    // while the test fills it.
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> holding{false};
    rec_.setPassHook([&] {
        holding = true;
        std::lock_guard wait(gate);
    });
    startAndWaitOpen();
    // Frames may be sent only once the writer is known to be parked; one still running could empty
    // part of the queue and the drop count would vary.
    ASSERT_TRUE(pumpUntil([&] { return holding.load(); }, qttestutil::kHangMs));
    // One frame more than the 2048 the queue holds, so exactly one is lost.
    for (int n = 0; n < 2049; ++n) rec_.onWorkerFrame(syntheticHand(0, n));
    EXPECT_EQ(rec_.droppedCount(), 1u);
    // Must come before the stop: the writer cannot finish its session while it waits for the
    // mutex.
    held.unlock();
    stopAndWaitEnd();
    EXPECT_EQ(log_.status.back(), QStringLiteral("CSV 录制结束 rows=2048 drops=1 dir=%1").arg(log_.dir));
    const QStringList pos = readLines(file(zeq::kCsvPositionFile));
    ASSERT_EQ(pos.size(), 2049);
    // The first row holds frame 1, which shows that the oldest frame gave way and not the newest.
    EXPECT_EQ(pos[1].section(QLatin1Char(','), 2, 2), QStringLiteral("1"));  // frame 0 was dropped
}

// One frame before the start, one during the session and one after the stop request. Only the
// middle one may be counted, even though the last may arrive while the writer is still finishing.
TEST_F(CsvRecorder, FramesOutsideTheSessionAreNotRecorded) {
    rec_.onWorkerFrame(syntheticHand(0, 0));
    startAndWaitOpen();
    rec_.onWorkerFrame(syntheticHand(0, 1));
    rec_.requestStop();
    rec_.onWorkerFrame(syntheticHand(0, 2));
    ASSERT_TRUE(pumpUntil([&] { return !rec_.isBusy(); }, qttestutil::kHangMs));
    EXPECT_EQ(log_.finishedCount, 1);
}

TEST_F(CsvRecorder, StopAndWaitReturnsWhenTheThreadEnds) {
    startAndWaitOpen();
    // The wait ends with the thread, long before its time-out.
    EXPECT_TRUE(qttestutil::returnsWithin([&] { rec_.stopAndWait(4 * qttestutil::kHangMs); }));
    // The thread has ended, but its end report still has to be delivered through the event loop.
    ASSERT_TRUE(pumpUntil([&] { return !rec_.isBusy(); }, qttestutil::kHangMs));
    EXPECT_EQ(log_.status.back(),
              QStringLiteral("CSV 录制结束 rows=0 drops=0 dir=%1").arg(log_.dir));
}

// Playback asks whether the folder it opens is a session still being
// written, and waits for it. That holds from the moment the session is open,
// before its start has been reported, whether or not it was asked to stop
// (a session that ended on a write error has not been), and for any
// spelling of its folder; it ends once the files are closed, before the end
// is reported. The writer is held on its first pass and no event is
// delivered until it is let go.
TEST_F(CsvRecorder, ItsSessionIsBeingWrittenUntilItsFilesAreClosed) {
    qttestutil::ThreadGate gate;
    rec_.setPassHook([&gate] { gate.pass(); });
    gate.close();
    ASSERT_TRUE(rec_.startRecording());
    // The writer reaches its first pass after opening the session, so from here on the folder
    // exists on disk.
    ASSERT_TRUE(gate.waitUntilHeld());
    // The folder has to be looked up on disk, because log_.dir stays empty as long as no events
    // are pumped.
    const QStringList made = QDir(tmp_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    const QString dir = QDir(tmp_.path()).filePath(made.first());
    EXPECT_TRUE(log_.dir.isEmpty());

    QTemporaryDir elsewhere;
    const QString link = elsewhere.filePath(QStringLiteral("storage"));
    // Gives the session a second path through a symbolic link, so a plain comparison of path
    // strings would not be enough to recognise it.
    ASSERT_TRUE(QFile::link(tmp_.path(), link));
    const struct {
        const char* label;
        QString folder;
        bool written;
    } cases[] = {
        {"the session folder", dir, true},
        {"with a trailing slash", dir + QLatin1Char('/'), true},
        {"through a link to the storage folder", QDir(link).filePath(made.first()), true},
        {"relative to the working folder", QDir::current().relativeFilePath(dir), true},
        {"the storage folder", tmp_.path(), false},
        {"a folder elsewhere", elsewhere.path(), false},
        {"a folder that does not exist", dir + QStringLiteral("_2"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rec_.writesSession(c.folder), c.written);
    }

    // Held, the session does not end, asked to stop or not; a wait for
    // something that does not happen has its own short time.
    EXPECT_FALSE(rec_.waitForSessionEnd(50));
    // A stop request does not end the session by itself: the writer is still held and its files
    // are still open.
    rec_.requestStop();
    EXPECT_TRUE(rec_.writesSession(dir));
    EXPECT_FALSE(rec_.waitForSessionEnd(50));

    gate.open();
    // Waits on the writer itself and needs no event loop, so a caller can block here and then read
    // closed files.
    EXPECT_TRUE(rec_.waitForSessionEnd(qttestutil::kHangMs));
    EXPECT_FALSE(rec_.writesSession(dir));
    // Between the closing of the files and the delivery of the end report the service is still
    // busy, yet the folder can already be read.
    EXPECT_TRUE(rec_.isBusy());
    ASSERT_TRUE(pumpUntil([&] { return !rec_.isBusy(); }, qttestutil::kHangMs));
    EXPECT_EQ(log_.dir, dir);
    EXPECT_EQ(log_.status.back(), QStringLiteral("CSV 录制结束 rows=0 drops=0 dir=%1").arg(dir));
}

// The coordinator's switch: one start, one "off", a refused start leaves
// it off.
TEST(OutputCoordinatorRecording, SwitchStartsAndStopsOneSession) {
    coreApp();
    QTemporaryDir tmp;
    zeq::OutputCoordinator c;
    QStringList status;
    int started = 0, finished = -1;
    QObject::connect(&c, &zeq::OutputCoordinator::statusMessage, [&](const QString& s) { status << s; });
    QObject::connect(&c, &zeq::OutputCoordinator::recordingStarted, [&] { ++started; });
    QObject::connect(&c, &zeq::OutputCoordinator::recordingFinished, [&](int n) { finished = n; });

    // No storage folder is set yet, so the switch has to fall back to off and say why.
    c.setRecording(true);
    EXPECT_EQ(status, QStringList{QStringLiteral("录制失败：存储目录未设置")});
    EXPECT_FALSE(c.isRecording());

    c.setStorageDirectory(tmp.path());
    c.setRecording(true);
    // Comes before the session is known to be open; the second call must not start another one.
    c.setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return c.isRecording(); }, qttestutil::kHangMs));
    // n % 2 picks the hand and n / 2 the frame, so 20 frames make 10 pairs and 10 rows.
    for (int n = 0; n < 20; ++n) c.feedRecorders(syntheticHand(n % 2, n / 2));
    ASSERT_TRUE(pumpUntil([&] { return c.recordedFrameCount() >= 7; }, qttestutil::kHangMs));
    c.setRecording(false);
    c.setRecording(false);
    // The switch reads off at once, although the files are finished later; that is why the next
    // line waits for the end signal.
    EXPECT_FALSE(c.isRecording());
    ASSERT_TRUE(pumpUntil([&] { return finished >= 0; }, qttestutil::kHangMs));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 10);
    // The count stays readable after the session has ended, and the repeated "off" above adds no
    // second status line.
    EXPECT_EQ(c.recordedFrameCount(), 10);
    EXPECT_EQ(status.count(QStringLiteral("录制: 关")), 1);
}

}  // namespace

namespace {

// Child processes stand for hostile surroundings: a locale with a decimal
// comma, a disk that fills up. The child is this test program again,
// running only CsvChild.Run, which records and prints its status lines.
constexpr const char* kChildModeVar = "ZEQ_CSV_CHILD";
constexpr const char* kChildStorageVar = "ZEQ_CSV_STORAGE";
constexpr int kFullDiskPerHand = 3000;
constexpr int kLocalePerHand = 50;

// Starts this program again in the given mode and returns its status lines without their prefix,
// and probe lines whole. The modifier runs in the child just before the program is loaded, so
// limits set there do not touch the parent.
QStringList runChild(const QString& mode, const QString& storage, const QStringList& extraEnv,
                     std::function<void()> modifier = {}) {
    QProcess child;
    QStringList env = QProcess::systemEnvironment();
    env << QStringLiteral("%1=%2").arg(QLatin1String(kChildModeVar), mode)
        << QStringLiteral("%1=%2").arg(QLatin1String(kChildStorageVar), storage) << extraEnv;
    child.setEnvironment(env);
    if (modifier) child.setChildProcessModifier(modifier);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=CsvChild.Run")});
    EXPECT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    QStringList lines;
    for (const QString& l : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (l.startsWith(QLatin1String("status: "))) lines << l.mid(8);
        if (l.startsWith(QLatin1String("probe: "))) lines << l;
    }
    return lines;
}

// Records the alternating frames without the fixture, so that the child and the parent can run the
// same code. Returns the session folder, or an empty string if the session did not open.
QString recordInProcess(const QString& storage, int perHand, QStringList* status) {
    // Declared before the service and so destroyed after it, because the writer thread counts in
    // it.
    std::atomic<int> passes{0};
    zeq::CsvRecordService rec;
    rec.setPassHook([&passes] { ++passes; });
    QString dir;
    QObject::connect(&rec, &zeq::RecordService::statusMessage, [&](const QString& s) { *status << s; });
    QObject::connect(&rec, &zeq::RecordService::recordingStarted, [&](const QString& d) { dir = d; });
    rec.setStorageDirectory(storage);
    if (!rec.startRecording() || !pumpUntil([&] { return !dir.isEmpty(); }, 10000)) return {};
    // In small bursts, each taken by the writer before the next, so that the
    // queue never overflows and the writer flushes many times however busy
    // the machine (the full-disk case needs some flushes to land before one
    // fails). A pass that began after a burst drains it.
    const auto frames = alternating(perHand);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        rec.onWorkerFrame(frames[i]);
        if (i % 50 == 49) {
            const int seen = passes.load();
            // The count goes up as a pass begins. Pass seen + 1 starts after the burst and drains
            // it; once seen + 2 has begun, that pass is done. The second condition ends the wait
            // when a write error has stopped the session and no more passes come.
            pumpUntil([&] { return passes.load() >= seen + 2 || !rec.isRecording(); }, qttestutil::kHangMs);
        }
    }
    rec.requestStop();
    pumpUntil([&] { return !rec.isBusy(); }, 30000);
    return dir;
}

TEST(CsvChild, Run) {
    const QByteArray mode = qgetenv(kChildModeVar);
    // In an ordinary run of the whole program the variable is not set and this test does nothing.
    if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of the fault tests";
    coreApp();
    if (mode == "locale") {
        // Takes the locale from the environment the parent prepared. The probe line then tells the
        // parent whether numbers really are printed with a comma.
        std::setlocale(LC_ALL, "");
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        std::printf("probe: %s\n", probe);
    }
    QStringList status;
    recordInProcess(QString::fromLocal8Bit(qgetenv(kChildStorageVar)), mode == "locale" ? kLocalePerHand : kFullDiskPerHand,
                    &status);
    for (const QString& s : status) std::printf("status: %s\n", s.toUtf8().constData());
}

TEST(CsvSessionFaults, DecimalCommaLocaleWritesTheSameBytes) {
    coreApp();
    QTemporaryDir tmp;
    const QString locales = QDir(tmp.path()).filePath(QStringLiteral("locales"));
    QDir().mkpath(locales);
    QProcess localedef;
    // Builds the locale in a temporary folder, which LOCPATH points to later, so the test does not
    // depend on the locales installed.
    localedef.start(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                                 QStringLiteral("UTF-8"), locales + QStringLiteral("/de_DE.UTF-8")});
    // Looks for the finished folder and not at the exit code, because localedef can return a
    // non-zero code for mere warnings.
    if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit ||
        !QFileInfo(locales + QStringLiteral("/de_DE.UTF-8")).isDir())
        GTEST_SKIP() << "localedef cannot make de_DE";
    const QString childStorage = QDir(tmp.path()).filePath(QStringLiteral("child"));
    const QStringList lines = runChild(QStringLiteral("locale"), childStorage,
                                       {QStringLiteral("LOCPATH=") + locales, QStringLiteral("LC_ALL=de_DE.UTF-8")});
    // If the child had silently fallen back to a decimal point, equal files would prove nothing.
    ASSERT_TRUE(lines.contains(QStringLiteral("probe: 0,5"))) << lines.join(QLatin1Char('|')).toStdString();
    QStringList status;
    // The same frames recorded under the parent's own locale. Rows carry the stamps of the frames
    // and no clock time, so two runs can be compared byte by byte.
    const QString mine = recordInProcess(QDir(tmp.path()).filePath(QStringLiteral("parent")), kLocalePerHand, &status);
    const QStringList childDirs = QDir(childStorage).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(childDirs.size(), 1);
    for (const char* name : {zeq::kCsvPositionFile, zeq::kCsvOrientationFile, zeq::kCsvTipsFile}) {
        const QByteArray theirs = readAll(QDir(childStorage).filePath(childDirs[0] + QLatin1Char('/') + QLatin1String(name)));
        // Rules out a match between two files that are equally empty or cut short.
        EXPECT_EQ(theirs.count('\n'), kLocalePerHand + 1) << name;
        EXPECT_EQ(theirs, readAll(QDir(mine).filePath(QLatin1String(name)))) << name;
    }
}

TEST(CsvSessionFaults, FullDiskEndsWithEqualCompleteRows) {
    coreApp();
    QTemporaryDir tmp;
    // The limit applies to each file and survives the start of the program, as does the ignored
    // signal. Ignoring SIGXFSZ matters: by default it would kill the child, while now the write
    // fails with an error the writer can report.
    const QStringList status = runChild(QStringLiteral("fulldisk"), tmp.path(), {}, [] {
        // About 2 MB a file: a few flushes land, a later one does not.
        const rlimit limit{2 << 20, 2 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
    });
    // Exactly three lines: the start, the failure and the end. The end report has to come even
    // after a write error.
    ASSERT_EQ(status.size(), 3) << status.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(status[1].startsWith(QStringLiteral("CSV 录制失败: "))) << status[1].toStdString();
    const QStringList dirs = QDir(tmp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(dirs.size(), 1);
    const QString dir = QDir(tmp.path()).filePath(dirs[0]);
    const QStringList pos = readLines(QDir(dir).filePath(QLatin1String(zeq::kCsvPositionFile)));
    const int rows = static_cast<int>(pos.size()) - 1;
    // More than no rows and fewer than all: this shows that the limit struck in the middle of the
    // session, after some rows had landed.
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, kFullDiskPerHand);
    // The reported count has to match what is on disk, so rows lost in the failed flush are not
    // counted. No drops, because the bursts keep the queue from overflowing.
    EXPECT_EQ(status[2], QStringLiteral("CSV 录制结束 rows=%1 drops=0 dir=%2").arg(rows).arg(dir));
    const struct {
        const char* name;
        int columns;
    } files[] = {{zeq::kCsvPositionFile, 124}, {zeq::kCsvOrientationFile, 162}, {zeq::kCsvTipsFile, 86}};
    for (const auto& f : files) {
        // The files have rows of different lengths and do not reach the limit together. All three
        // must still end at the same row, with a line end and no half-written row.
        const QByteArray bytes = readAll(QDir(dir).filePath(QLatin1String(f.name)));
        EXPECT_TRUE(bytes.endsWith('\n')) << f.name;
        const QStringList lines = readLines(QDir(dir).filePath(QLatin1String(f.name)));
        ASSERT_EQ(lines.size(), rows + 1) << f.name;
        for (int r = 1; r <= rows; ++r) {
            ASSERT_EQ(lines[r].count(QLatin1Char(',')) + 1, f.columns) << f.name << " row " << r;
            // Sequence numbers run from 1 without a gap, so row r describes the same moment in
            // each file.
            ASSERT_EQ(lines[r].section(QLatin1Char(','), 1, 1).toInt(), r) << f.name;
        }
    }
}

}  // namespace
