#pragma once

// Reads one recorded CSV session folder for playback: checks it, counts its
// rows and hands out one row at a time, in file order or by index (a jump
// re-reads the files from the start). Single-threaded.

#include <zeq/hand_frame_snapshot.h>

#include <QString>

#include <cstdint>
#include <cstdio>

namespace zeq {

struct CsvSessionRow {
    std::uint64_t timestampNs;
    std::uint64_t outputSeq;
    std::uint32_t frameIndex;
    std::uint8_t flags;  // 1 left, 2 right, 3 both; anything else: no hand
    float leftJointPos[20][3];
    float leftJointQuat[20][4];  // w, x, y, z
    float rightJointPos[20][3];
    float rightJointQuat[20][4];
    float leftTipPos[kTipSlotCount][3];
    float leftTipQuat[kTipSlotCount][4];
    std::uint8_t leftTipValid[kTipSlotCount];
    float rightTipPos[kTipSlotCount][3];
    float rightTipQuat[kTipSlotCount][4];
    std::uint8_t rightTipValid[kTipSlotCount];
};

struct CsvSessionInfoRecord {
    QString folder;
    QString formatVersion;
    int nominalHz = 120;
    std::uint8_t handMode = 0;  // 0 unknown, 1 left, 2 right, 3 both
    int exportCoordFrame = 1;   // sessions that do not say used the export axes
};

class CsvSessionReader {
public:
    static constexpr int kLineBufferBytes = 8192;
    // A "session.json" larger than this is taken as unreadable.
    static constexpr qint64 kMaxSessionInfoBytes = 1 << 20;

    CsvSessionReader() = default;
    ~CsvSessionReader();
    CsvSessionReader(const CsvSessionReader&) = delete;
    CsvSessionReader& operator=(const CsvSessionReader&) = delete;

    // Empty text on success; otherwise the reason, and the reader is closed.
    QString open(const QString& folder, bool* failed = nullptr);
    void close();
    bool rewind();
    bool readNext(CsvSessionRow& row);
    bool readFrameAt(int index, CsvSessionRow& row);

    bool isOpen() const { return open_; }
    int frameCount() const { return frameCount_; }
    int readIndex() const { return readIndex_; }
    qint64 firstFrameMs() const { return firstFrameMs_; }
    qint64 lastFrameMs() const { return lastFrameMs_; }
    const CsvSessionInfoRecord& info() const { return info_; }
    // The recording ended inside a row (its writer was killed or lost
    // power): that row is not counted; every row before it plays.
    bool lastRowCut() const { return lastRowCut_; }

private:
    void readSessionInfo();
    bool openFiles();
    void closeFiles();
    bool countRows();

    bool open_ = false;
    CsvSessionInfoRecord info_;
    QString positionPath_;
    std::FILE* files_[3] = {nullptr, nullptr, nullptr};  // position, orientation, tips
    int frameCount_ = 0;
    bool lastRowCut_ = false;
    int readIndex_ = -1;
    qint64 firstFrameMs_ = 0;
    qint64 lastFrameMs_ = 0;
};

}  // namespace zeq
