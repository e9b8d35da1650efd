// Playing a CSV session back: what the reader accepts, refuses and derives
// from a folder, and the playback coordinator's frames and positions for a
// session the recorder wrote.

#include "record_test_support.h"

#include <localetest/decimal_comma.h>
#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>
#include <zeq/csv_session.h>
#include <zeq/csv_session_reader.h>
#include <zeq/playback_coordinator.h>
#include <zeq/record_service.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace rectest;
using qttestutil::coreApp;
using qttestutil::pumpUntil;
using zeq::CsvSessionReader;
using zeq::CsvSessionRow;
using zeq::HandFrameSnapshot;

// Yields 4 + 2 × 20 × 3 = 124 columns, all left-hand joints before the right-hand ones, with names
// such as L_j00_pos_x.
QByteArray positionHeader() {
    QByteArray h = "timestamp_ns,output_seq,frame_index,flags";
    for (char side : {'L', 'R'})
        for (int i = 0; i < 20; ++i)
            for (char a : {'x', 'y', 'z'}) h += QStringLiteral(",%1_j%2_pos_%3").arg(side).arg(i, 2, 10, QLatin1Char('0')).arg(a).toLatin1();
    return h + "\n";
}

// A position row: the four leading cells, then 120 joint cells of `fill`.
QByteArray positionRow(const QByteArray& ts, const QByteArray& seq, const QByteArray& index, const QByteArray& flags,
                       const QByteArray& fill = "0.5") {
    // The row carries no line feed, so that a test can add a carriage return, an extra cell or
    // nothing at all after it.
    QByteArray r = ts + "," + seq + "," + index + "," + flags;
    for (int i = 0; i < 120; ++i) r += "," + fill;
    return r;
}

// A fresh temporary folder per test, filled by hand with put(). The one reader is opened again and
// again on it, so these tests also show that open() carries nothing over from the session before.
class SessionFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
    QString path(const char* name) const { return QDir(tmp_.path()).filePath(QLatin1String(name)); }
    void put(const char* name, const QByteArray& bytes) { ASSERT_TRUE(writeFile(path(name), bytes)); }
    QString open() {
        bool failed = false;
        const QString text = reader_.open(tmp_.path(), &failed);
        // The flag and the text must agree on each open: failed with a reason, or succeeded with
        // an empty text.
        EXPECT_EQ(failed, !text.isEmpty());
        return text;
    }
    QTemporaryDir tmp_;
    CsvSessionReader reader_;
};

// The steps build on each other in one folder: each adds or replaces a file so that the reader
// gets one check further. Reordering them changes which refusal comes first.
TEST_F(SessionFolder, RefusalsNameTheirCause) {
    const QString abs = QFileInfo(tmp_.path()).absoluteFilePath();
    const QString pos = QDir(abs).filePath(QStringLiteral("joints_position.csv"));
    EXPECT_EQ(reader_.open(abs + QStringLiteral("/nope")), QStringLiteral("会话目录不存在: %1/nope").arg(abs));
    EXPECT_EQ(open(), QStringLiteral("缺少必要文件 joints_position.csv:\n%1").arg(abs));
    put("right_hand.bvh", "HIERARCHY\n");
    EXPECT_EQ(open(), QStringLiteral("当前仅支持 CSV 回放，该目录是 BVH 会话（缺少 joints_position.csv）:\n%1").arg(abs));
    // The upper-case extension must still count as BVH and the number in the list must do no harm.
    // Now the description itself says BVH, so the text no longer mentions the absent CSV file.
    put("session.json", R"({"files": ["right_hand.BVH", 3]})");
    EXPECT_EQ(open(), QStringLiteral("当前仅支持 CSV 回放，该目录是 BVH 会话:\n%1").arg(abs));
    // One CSV name in the list is enough to get past the BVH refusal.
    put("session.json", R"({"files": ["a.bvh", "joints_position.csv"]})");
    // A FIFO exists but is no regular file. A plain blocking open for reading would wait for a
    // writer, so the reader has to refuse it instead of hanging the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pos).constData(), 0600), 0);
    EXPECT_EQ(open(), QStringLiteral("无法打开 joints_position.csv:\n%1").arg(pos));
    // The FIFO has to go first, or the next put() would try to write into it.
    QFile::remove(pos);
    put("joints_position.csv", "");
    EXPECT_EQ(open(), QStringLiteral("joints_position.csv 缺少表头或为空:\n%1").arg(pos));
    put("joints_position.csv", positionHeader());
    EXPECT_EQ(open(), QStringLiteral("回放数据为空（0 帧）:\n%1").arg(pos));
    // The row is whole and ends in a line feed; only its one cell too many keeps it from being
    // counted.
    put("joints_position.csv", positionHeader() + positionRow("5", "1", "0", "1") + ",\n");  // 125 columns
    EXPECT_EQ(open(), QStringLiteral("回放数据为空（0 帧）:\n%1").arg(pos));
    EXPECT_FALSE(reader_.isOpen());
}

// A description never stops a session from opening here: a rate that is not a positive whole
// number, a wrong type or broken JSON falls back to 120 Hz, and a missing hand mode to 0. The mode
// is matched without regard to case or surrounding spaces.
TEST_F(SessionFolder, SessionDescription) {
    put("joints_position.csv", positionHeader() + positionRow("5000000", "1", "0", "1") + "\n");
    const struct {
        QByteArray json;
        int hz;
        int handMode;
    } cases[] = {
        {R"({"nominal_hz": 0})", 120, 0},     {R"({"nominal_hz": -5})", 120, 0},
        {R"({"nominal_hz": 59.5})", 120, 0},  {R"({"nominal_hz": "60"})", 120, 0},
        {R"({"nominal_hz": 60, "hand_mode": " Left "})", 60, 1},
        {R"({"hand_mode": "both", "extra": [1]})", 120, 3},
        {R"([1, 2])", 120, 0},                {"not json", 120, 0},
    };
    // The order of the cases matters. The fifth sets 60 Hz and mode 1, and the sixth names no rate
    // and must be back at 120; the seventh must likewise drop the sixth's mode 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        put("session.json", c.json);
        ASSERT_EQ(open(), QString());
        EXPECT_EQ(reader_.info().nominalHz, c.hz);
        EXPECT_EQ(reader_.info().handMode, c.handMode);
    }
}

// Separates two levels of checking: open() only scans the rows to count and time them, while the
// read calls convert the cells. A row can therefore be counted and still fail to read.
TEST_F(SessionFolder, CellsAndRows) {
    const QByteArray rows[] = {
        positionRow("1000000", "1", "0", "300"),                // flags keep the low 8 bits
        positionRow("2000000", "2", "1", "1", "NaN"),           // "nan" in any case reads 0
        positionRow("x", "3", "2", "1"),                        // not counted, not readable
        positionRow("4000000", "4", "3", "1", "nan") + "\r",   // CR LF
        positionRow("5000000", "5", "4294967296", "1"),         // counted, unreadable
        positionRow("6000000", "6", "5", "1"),
    };
    QByteArray file = positionHeader();
    for (const auto& r : rows) file += r + "\n";
    file.chop(1);  // no final line feed: the last row was cut
    put("joints_position.csv", file);
    ASSERT_EQ(open(), QString());
    // Rows 1, 2, 4 and 5 count. The "x" row has no usable timestamp, and the sixth is dropped as
    // cut because its line feed is missing.
    EXPECT_EQ(reader_.frameCount(), 4);
    EXPECT_TRUE(reader_.lastRowCut());
    EXPECT_EQ(reader_.firstFrameMs(), 1);
    // Comes from the fifth row, 5000000 ns, although its index cell, 2^32, makes that row
    // unreadable.
    EXPECT_EQ(reader_.lastFrameMs(), 5);

    CsvSessionRow row;
    ASSERT_TRUE(reader_.readNext(row));
    // 300 is 256 + 44, and only the low byte is kept.
    EXPECT_EQ(row.flags, 44);
    EXPECT_FLOAT_EQ(row.leftJointPos[0][0], 0.5f);
    EXPECT_EQ(row.leftJointQuat[0][0], 1.0f);  // no orientation file: identity
    EXPECT_EQ(row.leftTipValid[0], 0);
    ASSERT_TRUE(reader_.readNext(row));
    // The last cell of the "NaN" row; the missing value becomes 0 and does not fail the row.
    EXPECT_EQ(row.rightJointPos[19][2], 0.0f);
    EXPECT_FALSE(reader_.readNext(row));
    // A failed read leaves the index at the last row that was delivered.
    EXPECT_EQ(reader_.readIndex(), 1);

    // Indexes outside 0..frameCount() - 1 are refused without moving the position either.
    EXPECT_FALSE(reader_.readFrameAt(-1, row));
    EXPECT_FALSE(reader_.readFrameAt(reader_.frameCount(), row));
    EXPECT_EQ(reader_.readIndex(), 1);
    // Going back works after a failed read, so the failure does not leave the reader stuck.
    ASSERT_TRUE(reader_.readFrameAt(0, row));
    EXPECT_EQ(reader_.readIndex(), 0);
    EXPECT_FALSE(reader_.readFrameAt(2, row));  // the "x" row is in the way

    // open() still accepts this file, since the scan does not look into the joint cells.
    put("joints_position.csv", positionHeader() + positionRow("1", "1", "0", "1", "") + "\n");
    ASSERT_EQ(open(), QString());
    EXPECT_FALSE(reader_.readNext(row));  // an empty cell fails the row
}

// Cells as other tools write them: any finite decimal form, read the same
// under the "C" and a decimal-comma process locale; "nan" is a missing cell.
// An infinity, spelt out or beyond a float's range, and whatever else does
// not convert fails the row.
TEST_F(SessionFolder, FloatCellsAreFiniteDecimalsOrNan) {
    // The limits sit on both sides of the float range: 3.4028235e38 is the largest float, 3.5e38
    // is finite only as a double, and 1e400 overflows even that. Too small is no error: 1e-50
    // reads as 0. Leading spaces, hexadecimal and nan(1) are forms strtod would take, so a bare
    // call to it is not enough.
    const struct {
        const char* cell;
        bool reads;
        float value;
    } cases[] = {
        {"0.5", true, 0.5f},         {"1e-05", true, 1e-5f},      {"-2.5E+2", true, -250.0f},
        {"+1.5", true, 1.5f},        {"+1e3", true, 1000.0f},     {".25", true, 0.25f},
        {"3.", true, 3.0f},          {"3.4e38", true, 3.4e38f},   {"-3.4e38", true, -3.4e38f},
        {"3.4028235e38", true, std::numeric_limits<float>::max()},
        {"1e-50", true, 0.0f},       {"NaN", true, 0.0f},         {"nan", true, 0.0f},
        {"NAN", true, 0.0f},         {"-nan", true, 0.0f},
        {"inf", false, 0},           {"-inf", false, 0},          {"+Inf", false, 0},
        {"INF", false, 0},           {"infinity", false, 0},      {"-Infinity", false, 0},
        {"1e39", false, 0},          {"-1e39", false, 0},         {"3.5e38", false, 0},
        {"1e300", false, 0},         {"1e400", false, 0},         {"nan(1)", false, 0},
        {"nanx", false, 0},          {"0x1p3", false, 0},         {"0X1.8P1", false, 0},
        {"0x10", false, 0},          {"", false, 0},              {"+", false, 0},
        {"++1", false, 0},           {"+-1", false, 0},           {"1.5f", false, 0},
        {" 1", false, 0},            {"1e", false, 0},            {"1.5.2", false, 0},
    };
    // The "C" round comes first, because the locale belongs to the process and stays switched once
    // entered.
    for (const bool decimalComma : {false, true}) {
        if (decimalComma) {
            const std::string why = localetest::enterDecimalComma();
            ASSERT_TRUE(why.empty()) << why;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.cell) + (decimalComma ? " under a decimal-comma locale" : ""));
            // The cell under test fills all 120 joint columns, so the first and the last one can
            // both be checked below.
            put("joints_position.csv", positionHeader() + positionRow("1000000", "1", "0", "1", c.cell) + "\n");
            // Opening succeeds for the bad cells as well; the refusal is left to readNext().
            ASSERT_EQ(open(), QString());
            CsvSessionRow row;
            ASSERT_EQ(reader_.readNext(row), c.reads);
            if (c.reads) {
                EXPECT_EQ(row.leftJointPos[0][0], c.value);
                EXPECT_EQ(row.rightJointPos[19][2], c.value);
            }
        }
    }
    // Later tests in this process would otherwise run under the decimal comma.
    localetest::enterC();
}

// An infinite cell in the orientation or tips file fails that file's row as
// any malformed cell does: identity quaternions, no valid tips.
TEST_F(SessionFolder, InfiniteOrientationAndTipCellsFailTheirRows) {
    // Timestamp 10 and sequence 1 match the rows of the two side files below, so only the bad cell
    // can make those rows fail.
    put("joints_position.csv", positionHeader() + positionRow("10", "1", "0", "3") + "\n");
    for (const char* cell : {"inf", "1e39"}) {
        SCOPED_TRACE(cell);
        QByteArray ori = "header\n10,1";
        // The 160 cells are 2 hands × 20 joints × 4 components. Cell 81 is in the second half, yet
        // the whole row is given up, so the joints of both hands fall back to identity.
        for (int i = 0; i < 160; ++i) ori += i == 81 ? QByteArray(",") + cell : QByteArray(",0.5");
        put("joints_orientation.csv", ori + "\n");
        QByteArray tips = "header\n10,1";
        // Twelve tips of seven cells, position then quaternion. The bad cell is the third
        // coordinate of tip 7, and all twelve tips must come out invalid.
        for (int t = 0; t < 12; ++t) tips += t == 7 ? QByteArray(",0.1,0.2,") + cell + ",1,0,0,0" : QByteArray(",0.1,0.2,0.3,1,0,0,0");
        put("tips_trajectory.csv", tips + "\n");
        ASSERT_EQ(open(), QString());
        CsvSessionRow row;
        // The position row still reads: a bad side file costs only its own data.
        ASSERT_TRUE(reader_.readNext(row));
        EXPECT_EQ(row.leftJointQuat[0][0], 1.0f);
        EXPECT_EQ(row.leftJointQuat[0][1], 0.0f);
        EXPECT_EQ(row.rightJointQuat[0][0], 1.0f);
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(row.leftTipValid[j], 0);
            EXPECT_EQ(row.rightTipValid[j], 0);
        }
    }
}

// A description larger than any recorder writes is not read (not even
// into memory): the defaults hold, as for an unreadable one.
TEST_F(SessionFolder, OversizedDescriptionIsIgnored) {
    // The description lists only a BVH file, so whether it was read shows in the result: read, it
    // refuses the session despite the position file; ignored, the session opens at the default
    // rate.
    put("joints_position.csv", positionHeader() + positionRow("5000000", "1", "0", "1") + "\n");
    const QByteArray head = R"({"nominal_hz": 60, "files": ["right_hand.bvh"], "pad": ")";
    const QByteArray tail = "\"}";
    const struct {
        qint64 size;
        bool read;
    } cases[] = {{CsvSessionReader::kMaxSessionInfoBytes, true}, {CsvSessionReader::kMaxSessionInfoBytes + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The padding brings the file to exactly c.size bytes, testing the limit itself and one
        // byte more.
        put("session.json", head + QByteArray(c.size - head.size() - tail.size(), 'x') + tail);
        const QString text = open();
        if (c.read) {
            EXPECT_TRUE(text.startsWith(QStringLiteral("当前仅支持 CSV 回放，该目录是 BVH 会话:"))) << text.toStdString();
        } else {
            ASSERT_EQ(text, QString());
            EXPECT_EQ(reader_.info().nominalHz, 120);
        }
    }
}

// Side-file rows belong to the position row on the same line, and the sequence must agree as well.
// A mismatch or an unreadable line falls back to defaults for that frame and does not fail the
// read.
TEST_F(SessionFolder, OrientationAndTipsPairLineByLine) {
    put("joints_position.csv",
        positionHeader() + positionRow("10", "1", "0", "3") + "\n" + positionRow("20", "2", "1", "3") + "\n");
    QByteArray ori = "header\n10,1";
    for (int i = 0; i < 160; ++i) ori += ",0.5";
    ori += "\n20,99";  // sequence differs: identity for that frame
    for (int i = 0; i < 160; ++i) ori += ",0.5";
    put("joints_orientation.csv", ori + "\n");
    // Ten groups of seven cells mean five tips per hand, so the reader has to take the tip count
    // from the column count. Had it assumed six per hand, right tip 4 would be looked for past the
    // end of the row.
    QByteArray tips = "header\n10,1";
    for (int t = 0; t < 10; ++t) tips += ",0.1,0.2,0.3,1,0,0,0";  // five tips per hand
    tips += "\n" + QByteArray(9000, 'a') + "\n";                    // longer than a read
    put("tips_trajectory.csv", tips);
    ASSERT_EQ(open(), QString());
    CsvSessionRow row;
    ASSERT_TRUE(reader_.readNext(row));
    EXPECT_FLOAT_EQ(row.rightJointQuat[19][3], 0.5f);
    EXPECT_EQ(row.leftTipValid[4], 1);
    // The sixth slot has no columns in this file: it stays invalid, with an identity quaternion in
    // place of zeros.
    EXPECT_EQ(row.leftTipValid[5], 0);
    EXPECT_EQ(row.leftTipQuat[5][0], 1.0f);
    EXPECT_FLOAT_EQ(row.rightTipPos[4][2], 0.3f);
    ASSERT_TRUE(reader_.readNext(row));
    EXPECT_EQ(row.leftJointQuat[3][0], 1.0f);
    EXPECT_EQ(row.leftJointQuat[3][1], 0.0f);
    // The overlong second line counts as one malformed row, so its frame has no valid tips.
    for (int j = 0; j < 6; ++j) EXPECT_EQ(row.rightTipValid[j], 0);
}

// What a recorder killed mid-write (SIGKILL, a power loss) leaves: the
// row being written cut inside, or only its line feed missing, or written to
// some of the three files only. Every row before it plays as recorded; the
// reader says that the last one was cut.
TEST_F(SessionFolder, ACutLastRowLeavesTheWholeRowsBefore) {
    constexpr int kRows = 5;
    zeq::CsvSessionWriter writer;
    ASSERT_TRUE(writer.begin(tmp_.path()));
    const QString session = writer.sessionDir();
    for (int n = 0; n < kRows; ++n) {
        zeq::CsvRowRecord row = zeq::csvRowFromSnapshot(syntheticHand(n % 2, n), 1);
        // Numbered by hand from 1 because no recorder does it here; the reader pairs the three
        // files by this number.
        row.outputSeq = static_cast<std::uint64_t>(n + 1);
        writer.appendRow(row);
    }
    ASSERT_TRUE(writer.close()) << writer.errorText().toStdString();
    const QString files[] = {QStringLiteral("joints_position.csv"),
                             QStringLiteral("joints_orientation.csv"),
                             QStringLiteral("tips_trajectory.csv")};
    // Kept in memory so that each case damages a complete copy and not what the case before it
    // left on disk.
    QByteArray whole[3];
    for (int i = 0; i < 3; ++i) whole[i] = readAll(QDir(session).filePath(files[i]));

    ASSERT_EQ(reader_.open(session), QString());
    ASSERT_EQ(reader_.frameCount(), kRows);
    EXPECT_FALSE(reader_.lastRowCut());
    // The reference is what the reader gives for the undamaged session, so the comparisons below
    // are exact and free of rounding in the CSV text.
    std::vector<CsvSessionRow> recorded(kRows);
    for (auto& row : recorded) ASSERT_TRUE(reader_.readNext(row));

    // Removes whole lines from the end. The search starts at size - 2 to step over the final line
    // feed: "a\nb\n" has 4 bytes, the search from 2 finds the feed at 1, and 2 bytes remain. The
    // input must end in a line feed.
    const auto dropLines = [](QByteArray bytes, int lines) {
        for (int i = 0; i < lines; ++i)
            bytes.truncate(bytes.lastIndexOf('\n', bytes.size() - 2) + 1);
        return bytes;
    };
    // A frame counts only if all three files hold it whole, so rows is set by the shortest file. A
    // cut shows in different ways: a missing line feed, even where the shortened last number could
    // still be parsed, or too few cells although a line feed follows.
    const struct {
        const char* name;
        QByteArray position, orientation, tips;
        int rows;
    } cases[] = {
        {"nothing cut", whole[0], whole[1], whole[2], kRows},
        {"position row cut inside", whole[0].chopped(300), whole[1], whole[2], kRows - 1},
        {"position row without its line feed", whole[0].chopped(1), whole[1], whole[2], kRows - 1},
        {"position row cut, a line feed added", whole[0].chopped(300) + "\n", whole[1], whole[2],
         kRows - 1},
        {"last position cell cut short", whole[0].chopped(4), whole[1], whole[2], kRows - 1},
        {"orientation row cut inside", whole[0], whole[1].chopped(100), whole[2], kRows - 1},
        {"tips row not written", whole[0], whole[1], dropLines(whole[2], 1), kRows - 1},
        {"three rows in the position file only", whole[0], dropLines(whole[1], 3),
         dropLines(whole[2], 3), kRows - 3},
        {"the only row cut", dropLines(whole[0], kRows - 1).chopped(1), whole[1], whole[2], 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray* contents[] = {&c.position, &c.orientation, &c.tips};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(writeFile(QDir(session).filePath(files[i]), *contents[i]));
        const QString text = reader_.open(session);
        // With its only row cut, the session is refused as empty and does not open with zero
        // frames.
        if (c.rows == 0) {
            EXPECT_TRUE(text.startsWith(QStringLiteral("回放数据为空（0 帧）")))
                << text.toStdString();
            continue;
        }
        ASSERT_EQ(text, QString());
        // Set when any of the three files ends early, also when more than one row is lost.
        EXPECT_EQ(reader_.lastRowCut(), c.rows < kRows);
        ASSERT_EQ(reader_.frameCount(), c.rows);
        // The end time must come from the last row that plays, not from a cut one whose timestamp
        // may still be legible.
        EXPECT_EQ(reader_.lastFrameMs(),
                  static_cast<qint64>(recorded[c.rows - 1].timestampNs / 1'000'000));
        CsvSessionRow row;
        for (int n = 0; n < c.rows; ++n) {
            ASSERT_TRUE(reader_.readNext(row)) << n;
            // Compares the whole struct, so a field added to CsvSessionRow is covered without a
            // change here.
            EXPECT_EQ(std::memcmp(&row, &recorded[n], sizeof row), 0)
                << "row " << n << " differs from the recording";
        }
        EXPECT_FALSE(reader_.readNext(row));
        ASSERT_TRUE(reader_.readFrameAt(c.rows - 1, row));
        EXPECT_EQ(std::memcmp(&row, &recorded[c.rows - 1], sizeof row), 0);
        // The position file may still hold bytes for this row; seeking must not reach it.
        EXPECT_FALSE(reader_.readFrameAt(c.rows, row));
    }
}

// A session the recorder wrote, played back.
class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        ASSERT_TRUE(tmp_.isValid());
        QObject::connect(&p_, &zeq::IPlaybackCoordinator::statusMessage, [this](const QString& s) { status_ << s; });
        QObject::connect(&p_, &zeq::IPlaybackCoordinator::frameReady,
                         [this](const HandFrameSnapshot& l, const HandFrameSnapshot& r, std::uint8_t flags) {
                             frames_.push_back({l, r, flags});
                         });
        QObject::connect(&p_, &zeq::IPlaybackCoordinator::positionChanged,
                         [this](int i, int n, qlonglong c, qlonglong t) { position_ = {i, n, c, t}; });
    }

    // Records a real session and returns its folder. The folder is known only once
    // recordingStarted arrives, so frames are fed after that; the wait for isBusy() to clear lets
    // the files be finished before anyone opens them.
    QString recordSession(int perHand, int exportFrame, bool bothHands = true) {
        zeq::CsvRecordService rec;
        QString dir;
        QObject::connect(&rec, &zeq::RecordService::recordingStarted, [&](const QString& d) { dir = d; });
        rec.setStorageDirectory(tmp_.path());
        rec.setExportCoordFrame(exportFrame);
        EXPECT_TRUE(rec.startRecording());
        EXPECT_TRUE(pumpUntil([&] { return !dir.isEmpty(); }, qttestutil::kHangMs));
        for (int n = 0; n < perHand; ++n) {
            rec.onWorkerFrame(syntheticHand(0, n));
            if (bothHands) rec.onWorkerFrame(syntheticHand(1, n));
        }
        rec.requestStop();
        EXPECT_TRUE(pumpUntil([&] { return !rec.isBusy(); }, qttestutil::kHangMs));
        return dir;
    }

    struct Frame {
        HandFrameSnapshot left, right;
        std::uint8_t flags;
    };
    // Index -1 means opened but no frame shown yet. The defaulted comparison lets a test check all
    // four values at once.
    struct Position {
        int index, count;
        qlonglong currentMs, totalMs;
        bool operator==(const Position&) const = default;
    };

    QTemporaryDir tmp_;
    zeq::PlaybackCoordinator p_;
    QStringList status_;
    std::vector<Frame> frames_;
    // Holds just the latest report, whereas status_ and frames_ grow until a test clears them.
    Position position_{};
};

// The same joints must come back whichever export axes the session was written in, so playback has
// to undo the axis change the recording made.
TEST_F(Playback, PlaysTheRecordedJointsBack) {
    for (int exportFrame : {0, 1}) {
        SCOPED_TRACE(exportFrame);
        const QString dir = recordSession(150, exportFrame);
        // The coordinator serves both rounds, so the first round's frames would spoil the count
        // below.
        frames_.clear();
        status_.clear();
        QString error;
        ASSERT_TRUE(p_.openSession(dir, &error)) << error.toStdString();
        EXPECT_EQ(status_.back(), QStringLiteral("[playback] 已打开: %1 (120 Hz, 150 帧)").arg(dir));
        EXPECT_EQ(position_, (Position{-1, 150, 0, p_.totalMs()}));
        EXPECT_GT(p_.totalMs(), 0);
        // 1000 / 120 is 8.33, cut to whole milliseconds.
        EXPECT_EQ(p_.timerIntervalMs(), 8);
        p_.play();
        EXPECT_EQ(status_.back(), QStringLiteral("[playback] 播放"));
        ASSERT_TRUE(pumpUntil([&] { return p_.isFinished(); }, qttestutil::kHangMs));
        EXPECT_EQ(status_.back(), QStringLiteral("[playback] 到达末尾"));
        ASSERT_EQ(frames_.size(), 150u);
        for (int n = 0; n < 150; ++n) {
            // Both hand bits are set: 150 snapshots per hand give 150 frames with a left and a
            // right hand each, not 300.
            EXPECT_EQ(frames_[n].flags, 3);
            for (int hand = 0; hand < 2; ++hand) {
                const HandFrameSnapshot want = syntheticHand(hand, n);
                const HandFrameSnapshot& got = hand ? frames_[n].right : frames_[n].left;
                EXPECT_EQ(got.hand, hand);
                EXPECT_EQ(got.ikValid, 1);
                // The file stores 20 joints relative to the wrist, so joint 0 is left out and the
                // expected values have the wrist subtracted.
                for (int k = 1; k < 21; ++k)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_NEAR(got.jointPos[k][c], want.jointPos[k][c] - want.jointPos[0][c], 2e-6)
                            << "frame " << n << " hand " << hand << " joint " << k;
            }
        }
    }
}

TEST_F(Playback, SeeksAndSteps) {
    const QString dir = recordSession(20, 1);
    // The session is recorded but not opened yet, so play() has only a message to give.
    p_.play();
    EXPECT_EQ(status_.back(), QStringLiteral("[playback] 无会话"));
    ASSERT_TRUE(p_.openSession(dir, nullptr));
    // Run in order, each step starting from the index the one before left. Both ends clamp:
    // stepping back from 0 stays at 0, seek(30) in 20 frames gives 19, and stepping on from there
    // stays at 19.
    const struct {
        std::function<void()> act;
        int index;
    } steps[] = {
        {[&] { p_.stepForward(); }, 0},      {[&] { p_.stepBackward(); }, 0}, {[&] { p_.seek(-5); }, 0},
        {[&] { p_.seek(30); }, 19},          {[&] { p_.stepForward(); }, 19}, {[&] { p_.seek(7); }, 7},
        {[&] { p_.stepBackward(); }, 6},     {[&] { p_.jumpToStart(); }, 0},
    };
    for (const auto& s : steps) {
        frames_.clear();
        s.act();
        EXPECT_EQ(p_.currentIndex(), s.index);
        // One frame is sent per action, also when the index stays where it was.
        ASSERT_EQ(frames_.size(), 1u);
        EXPECT_EQ(frames_[0].left.frameCounter, s.index);
        EXPECT_EQ(position_.index, s.index);
    }
    p_.seek(10);
    // Drops the frame the seek sent, so that the first one seen comes from play(), which goes on
    // with 11 after 10.
    frames_.clear();
    p_.play();
    ASSERT_TRUE(pumpUntil([&] { return !frames_.empty(); }, qttestutil::kHangMs));
    EXPECT_EQ(frames_[0].left.frameCounter, 11);
    p_.stop();
    EXPECT_EQ(status_.back(), QStringLiteral("[playback] 停止"));
    // Stopping rewinds to before the first frame but keeps the session open, with its count and
    // length.
    EXPECT_EQ(position_, (Position{-1, 20, 0, p_.totalMs()}));
    EXPECT_FALSE(p_.isPlaying());
    p_.closeSession();
    EXPECT_FALSE(p_.hasSession());
    EXPECT_FALSE(p_.openSession(tmp_.path() + QStringLiteral("/none"), nullptr));
}

// The second row has a good timestamp and is counted, but its joint cells do not convert, so the
// seek passes the range check and fails on reading.
TEST_F(Playback, FailedSeekKeepsThePosition) {
    QDir(tmp_.path()).mkdir(QStringLiteral("s"));
    const QString dir = QDir(tmp_.path()).filePath(QStringLiteral("s"));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/joints_position.csv"),
                          positionHeader() + positionRow("1000000", "1", "0", "1") + "\n" +
                              positionRow("2000000", "2", "1", "1", "bad") + "\n"));
    ASSERT_TRUE(p_.openSession(dir, nullptr));
    p_.seek(0);
    p_.seek(1);
    EXPECT_EQ(status_.back(), QStringLiteral("[playback] 定位失败 index=1"));
    EXPECT_EQ(p_.currentIndex(), 0);
}

TEST_F(Playback, HandsWithoutIkAndMissingFlags) {
    QDir(tmp_.path()).mkdir(QStringLiteral("s"));
    const QString dir = QDir(tmp_.path()).filePath(QStringLiteral("s"));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/joints_position.csv"),
                          positionHeader() + positionRow("1000000", "1", "0", "1", "0") + "\n" +
                              positionRow("2000000", "2", "1", "0", "0") + "\n"));
    // The second row's flags are 0. With hand mode "both" the description fills in for them and
    // the frame goes out with flags 3; without a mode no hand is known and no frame is sent.
    for (const auto& [json, emitted] : {std::pair{QByteArray(R"({"hand_mode": "both"})"), 2u},
                                        std::pair{QByteArray("{}"), 1u}}) {
        ASSERT_TRUE(writeFile(dir + QStringLiteral("/session.json"), json));
        frames_.clear();
        ASSERT_TRUE(p_.openSession(dir, nullptr));
        p_.stepForward();
        p_.stepForward();
        ASSERT_EQ(frames_.size(), emitted);
        EXPECT_EQ(frames_[0].flags, 1);
        EXPECT_EQ(frames_[0].left.ikValid, 0);  // all joints at the origin: no IK result
        if (emitted == 2) {
            EXPECT_EQ(frames_[1].flags, 3);
        }
        // The position moves on to the second row even when that row sent no frame.
        EXPECT_EQ(position_.index, 1);
    }
}

// Checks the conversion alone, with no files. The last argument says whether the row is in export
// axes (1) or already in the glove's own (0).
TEST(PlaybackSnapshot, AxesAndTipAngles) {
    CsvSessionRow row{};
    row.leftJointPos[0][0] = 0.01f;
    row.leftJointPos[0][1] = 0.02f;
    row.leftJointPos[0][2] = 0.03f;
    // Both hands get the same point, so any difference in the results comes from the mapping.
    std::copy_n(row.leftJointPos[0], 3, row.rightJointPos[0]);
    for (int i = 0; i < 20; ++i) row.leftJointQuat[i][0] = row.rightJointQuat[i][0] = 1.0f;
    for (int j = 0; j < 6; ++j) row.leftTipQuat[j][0] = 1.0f;
    const HandFrameSnapshot l = zeq::PlaybackCoordinator::snapshotFromRow(row, 0, 1);
    const HandFrameSnapshot r = zeq::PlaybackCoordinator::snapshotFromRow(row, 1, 1);
    const HandFrameSnapshot raw = zeq::PlaybackCoordinator::snapshotFromRow(row, 1, 0);
    // From (0.01, 0.02, 0.03) the left hand becomes (-x, z, y) and the right (x, z, -y). Both are
    // pure rotations; a sign changed in only one place would mirror the hand.
    const float wantL[3] = {-0.01f, 0.03f, 0.02f}, wantR[3] = {0.01f, 0.03f, -0.02f};
    for (int c = 0; c < 3; ++c) {
        // Row joint 0 lands in snapshot joint 1, because snapshot joint 0 is the wrist, which the
        // file does not store.
        EXPECT_FLOAT_EQ(l.jointPos[1][c], wantL[c]);
        EXPECT_FLOAT_EQ(r.jointPos[1][c], wantR[c]);
        EXPECT_FLOAT_EQ(raw.jointPos[1][c], row.rightJointPos[0][c]);
        EXPECT_EQ(l.tipEulerDeg[0][c], 0.0f);
    }
    EXPECT_EQ(l.jointQuat[1][0], 1.0f);
    // The row has no wrist orientation, so the snapshot's has to be filled with identity.
    EXPECT_EQ(l.jointQuat[0][0], 1.0f);
}

}  // namespace
