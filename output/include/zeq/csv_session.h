#pragma once

// The CSV recording session: three CSV files with the same rows (joint
// positions, joint orientations, tracked tips) and a JSON description in a
// folder named after the opening time. The row builder, the pairing of left
// and right frames into rows, and the writer that owns the files all run on
// the recorder's session thread.

#include <zeq/hand_frame_snapshot.h>

#include <QDateTime>
#include <QFile>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace zeq {

inline constexpr int kCsvJointCount = 20;  // the model's joints 1..20; the wrist is the origin
inline constexpr int kCsvPositionColumns = 4 + 2 * kCsvJointCount * 3;
inline constexpr int kCsvOrientationColumns = 2 + 2 * kCsvJointCount * 4;
inline constexpr int kCsvTipColumns = 2 + 2 * kTipSlotCount * 7;
inline constexpr int kCsvNominalHz = 120;
inline constexpr qint64 kCsvDelayNs = 25'000'000;
inline constexpr int kCsvDecimalPlaces = 6;
inline constexpr const char* kCsvPositionFile = "joints_position.csv";
inline constexpr const char* kCsvOrientationFile = "joints_orientation.csv";
inline constexpr const char* kCsvTipsFile = "tips_trajectory.csv";
inline constexpr const char* kSessionInfoFile = "session.json";

struct CsvJointRecord {
    float pos[3];   // metres, relative to the wrist
    float quat[4];  // w, x, y, z
};

struct CsvTipRecord {
    float pos[3];  // metres
    float quat[4];
    std::uint8_t valid;
};

struct CsvRowRecord {
    std::uint64_t timestampNs = 0;
    std::uint64_t outputSeq = 0;
    std::uint32_t frameIndex = 0;  // the glove counter, its bits read unsigned
    std::uint8_t ikValid = 0;
    std::uint8_t flags = 0;  // bit 0 left data, bit 1 right data
    CsvJointRecord leftJoints[kCsvJointCount];
    CsvJointRecord rightJoints[kCsvJointCount];
    CsvTipRecord leftTips[kTipSlotCount];
    CsvTipRecord rightTips[kTipSlotCount];

    CsvRowRecord();  // positions 0, quaternions identity, tips invalid
};

// One hand's row record from a live frame, in the export axes when
// exportCoordFrame is 1.
CsvRowRecord csvRowFromSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame);

// Pairs row records of the two hands into rows: the oldest left with the
// oldest right; a hand that runs more than three records ahead of the other
// writes its oldest alone.
class CsvRowPairer {
public:
    using RowSink = std::function<void(CsvRowRecord&)>;

    void push(const CsvRowRecord& record, const RowSink& sink);
    // End of the session: the pairs left, then each hand's rest alone.
    void finish(const RowSink& sink);

    static CsvRowRecord merge(const CsvRowRecord& left, const CsvRowRecord& right);

private:
    static constexpr std::size_t kMaxAhead = 3;
    void writePairs(const RowSink& sink);
    std::deque<CsvRowRecord> left_;
    std::deque<CsvRowRecord> right_;
};

// The storage folder as the user typed it: trimmed, a leading "~" taken as
// the home folder, cleaned.
QString expandStorageDirectory(const QString& dir);

// A fresh folder named after `when` under storageDir; "_2", "_3", ... when
// that name is taken, so two sessions in one second never share a folder.
QString uniqueSessionFolder(const QString& storageDir, const QDateTime& when);

// Makes storageDir with its parents, then a fresh session folder below it
// (uniqueSessionFolder). The folder is made with a plain mkdir, so that one
// another session made in the same second is never taken over. On failure
// *error names the folder and the system's reason ("mkdir failed: %1: %2").
bool makeSessionFolder(const QString& storageDir, const QDateTime& when, QString* sessionDir, QString* error);

class CsvSessionWriter {
public:
    static constexpr qsizetype kBufferReserve = 262144;

    CsvSessionWriter();
    ~CsvSessionWriter();
    CsvSessionWriter(const CsvSessionWriter&) = delete;
    CsvSessionWriter& operator=(const CsvSessionWriter&) = delete;

    // exportCoordFrame goes into the description so that playback undoes the
    // axis map only for sessions that used it.
    bool begin(const QString& storageDir, int exportCoordFrame = 1);
    void appendRow(const CsvRowRecord& row);
    // Lands the buffered rows in all three files or, each cut back to its
    // length before, in none. False after the first failure.
    bool flushBuffers();
    // Flush, description with the hand mode, sync, close. False when any of
    // it failed.
    bool close();
    bool writeSessionInfo();

    bool isOpen() const { return open_; }
    QString sessionDir() const { return sessionDir_; }
    int rowCount() const { return rowCount_; }
    int rowsOnDisk() const { return rowsOnDisk_; }
    qsizetype largestBuffer() const;
    // The first failure, empty while everything went through.
    QString errorText() const { return error_; }

    // Locale-independent fixed notation with six decimals; anything not
    // finite is "nan".
    static void appendFloat(std::string& out, double v);

private:
    struct Slot {
        std::unique_ptr<QFile> file;
        std::string buffer;
    };
    void fail(const QString& text);

    std::array<Slot, 3> slots_;
    QString sessionDir_;
    // Formatted as the session opens: a close inside the process's exit
    // could no longer read the local time.
    QString startedWallLocal_;
    int exportCoordFrame_ = 1;
    bool open_ = false;
    int rowCount_ = 0;
    int rowsOnDisk_ = 0;
    std::uint8_t handMask_ = 0;
    QString error_;
};

}  // namespace zeq
