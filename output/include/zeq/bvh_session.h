#pragma once

// The BVH recording session: one Biovision hierarchy file per recorded hand
// (a 21-joint hand skeleton, wrist-relative, centimetres and degrees) and a
// JSON description. Motion lines are streamed to a scratch file per hand
// while recording, so memory stays flat however long the session runs; the
// stop writes the hierarchy (from the first frame) followed by the lines.

#include <zeq/hand_frame_snapshot.h>

#include <QDateTime>
#include <QFile>
#include <QString>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace zeq {

inline constexpr int kBvhJointCount = 21;
inline constexpr double kBvhFrameTimeS = 1.0 / 120.0;
extern const char* const kBvhJointNames[kBvhJointCount];
extern const int kBvhParents[kBvhJointCount];

struct BvhFrame {
    double positions[kBvhJointCount][3];  // metres, wrist-relative
    double euler[kBvhJointCount][3];      // degrees about X, Y, Z of L = Rz·Ry·Rx, relative to the parent
    double rotations[kBvhJointCount][9];  // row-major
};

// The frame a snapshot with a valid IK result stands for, in the export
// axes when exportCoordFrame is 1.
BvhFrame bvhFrameFromSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame);

// Moves each angle of current within 180 degrees of the same angle in
// previous, so a joint turning past 180 keeps counting.
void unwrapEulerFrame(const BvhFrame& previous, BvhFrame& current);

// The HIERARCHY and MOTION header lines, with the bones taken from first.
std::string bvhHeader(const BvhFrame& first, qint64 frameCount);
void appendBvhJoint(std::string& out, const double positionsCm[kBvhJointCount][3],
                    const double rotations[kBvhJointCount][9], int joint, int indent);
std::string bvhMotionLine(const BvhFrame& frame);

bool writeBvhFile(const QString& path, const std::vector<BvhFrame>& frames, QString* error);

// One BVH session, driven by the recorder's session thread.
class BvhSessionWriter {
public:
    BvhSessionWriter();
    ~BvhSessionWriter();
    BvhSessionWriter(const BvhSessionWriter&) = delete;
    BvhSessionWriter& operator=(const BvhSessionWriter&) = delete;

    bool open(const QString& storageDir);
    // False once a scratch write failed; the session should end.
    bool addSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame);
    // Writes the BVH files and the description; false with errorText().
    bool finish();

    QString sessionDir() const { return sessionDir_; }
    qint64 frameCount() const { return frameCount_; }
    QString errorText() const { return error_; }

private:
    struct HandStream {
        std::unique_ptr<QFile> scratch;
        std::unique_ptr<BvhFrame> first;
        std::unique_ptr<BvhFrame> previous;
        qint64 frames = 0;
    };
    bool writeHandFile(HandStream& hand, const QString& path);
    void dropScratch();

    QString sessionDir_;
    // Formatted as the session opens: a finish inside the process's exit
    // could no longer read the local time.
    QString startedWallLocal_;
    std::array<HandStream, 2> hands_;
    qint64 frameCount_ = 0;
    bool open_ = false;
    QString error_;
};

}  // namespace zeq
