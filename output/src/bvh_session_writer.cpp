/*
 * Turns hand snapshots into BVH motion files, one per hand. Each snapshot becomes a BvhFrame of
 * wrist-relative positions, rotation matrices and parent-relative Euler angles, and its motion
 * line goes straight to a scratch file. A BVH header comes first but holds the frame count, so
 * finish() writes it from the kept first frame and the final count, then copies the scratch lines
 * behind it. The order is open(), addSnapshot() per snapshot, then finish(); an error is kept in
 * error_ and stops the session until the next open().
 */
#include <zeq/bvh_session.h>
#include <zeq/csv_session.h>
#include <zeq/output_frame.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>
#include <unistd.h>

namespace zeq {

const char* const kBvhJointNames[kBvhJointCount] = {
    "Wrist",  "Thumb1", "Thumb2", "Thumb3", "Thumb4", "Index1", "Index2", "Index3", "Index4", "Middle1", "Middle2",
    "Middle3", "Middle4", "Ring1", "Ring2", "Ring3", "Ring4", "Pinky1", "Pinky2", "Pinky3", "Pinky4"};
// Indices run depth first, five chains of four hanging from the wrist: 7 hangs from 6, 6 from 5
// and 5 from 0. Motion lines list joints by index while the hierarchy is written by recursion, so
// an order that is not depth first would put angles under the wrong joints.
const int kBvhParents[kBvhJointCount] = {-1, 0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15, 0, 17, 18, 19};

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kCmPerM = 100.0;
constexpr const char* kHandFiles[2] = {"left_hand.bvh", "right_hand.bvh"};
// Motion lines are copied from the scratch file into the BVH in pieces of
// this size, so the stop needs no memory in proportion to the session.
constexpr qint64 kCopyChunk = 1 << 20;

void appendNumber(std::string& out, double v) { CsvSessionWriter::appendFloat(out, v); }

void setIdentity(double r[9]) {
    for (int i = 0; i < 9; ++i) r[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// Rᵀ(a) · b for row-major 3×3 matrices.
void transposeTimes(const double a[9], const double b[9], double out[9]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r * 3 + c] = a[0 * 3 + r] * b[0 * 3 + c] + a[1 * 3 + r] * b[1 * 3 + c] + a[2 * 3 + r] * b[2 * 3 + c];
}

// Splits a row-major matrix into Rz · Ry · Rx and returns degrees as {x, y, z}. c is |cos y|, so y
// stays within -90 to 90.
void eulerZyx(const double l[9], double out[3]) {
    const double c = std::hypot(l[0], l[3]);
    double x, y, z;
    if (c > 1e-6) {
        x = std::atan2(l[7], l[8]);
        y = std::atan2(-l[6], c);
        z = std::atan2(l[3], l[0]);
        out[1] = y * kDegPerRad;
    } else {
        // Near y = ±90 the X and Z axes line up and only their combined turn can be read, so Z is
        // set to 0 and X takes all of it. l[6] is -sin y, so -1 there means y = 90.
        z = 0.0;
        if (l[6] <= 0) {
            out[1] = 90.0;
            x = std::atan2(l[1], l[4]);
        } else {
            out[1] = -90.0;
            x = std::atan2(-l[1], l[4]);
        }
    }
    out[0] = x * kDegPerRad;
    out[2] = z * kDegPerRad;
}

bool writeAll(QFile& file, const std::string& bytes, QString* error) {
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size())) return true;
    *error = QStringLiteral("无法写入 BVH: %1").arg(file.errorString());
    return false;
}

bool syncAndClose(QFile& file, QString* error) {
    // flush() only hands Qt's buffer to the system; fsync() waits for the disk, so a late write
    // error still turns the result to false.
    const bool ok = file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    if (!ok) *error = QStringLiteral("无法写入 BVH: %1").arg(file.errorString());
    return ok;
}

}  // namespace

// The wrist keeps position 0 and the identity rotation, since the other joints are measured from
// it. The root channels therefore do not carry the hand's movement through space.
BvhFrame bvhFrameFromSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame) {
    const OutputFrame converted = buildOutputFrame(snap, exportCoordFrame, OutputJoints::Include);
    BvhFrame f{};
    setIdentity(f.rotations[0]);
    for (int j = 1; j < kBvhJointCount; ++j) {
        for (int c = 0; c < 3; ++c) f.positions[j][c] = converted.wristRel[j].pos[c];
        double w = converted.wristRel[j].quat[0], x = converted.wristRel[j].quat[1];
        double y = converted.wristRel[j].quat[2], z = converted.wristRel[j].quat[3];
        const double n = std::sqrt(w * w + x * x + y * y + z * z);
        double* r = f.rotations[j];
        // Written as a negation so that a NaN length lands here too; dividing by zero or NaN would
        // spoil this joint and the angles of its child.
        if (!(n >= 1e-12)) {
            setIdentity(r);
            continue;
        }
        w /= n, x /= n, y /= n, z /= n;
        const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                             2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                             2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
        std::copy_n(m, 9, r);
    }
    // The matrices stay wrist-relative and only the angles become parent-relative, as Rᵀ(parent) ·
    // R(joint). bvhHeader() later needs the matrices unchanged to turn the bone offsets.
    for (int j = 0; j < kBvhJointCount; ++j) {
        double local[9];
        if (kBvhParents[j] < 0) {
            std::copy_n(f.rotations[j], 9, local);
        } else {
            transposeTimes(f.rotations[kBvhParents[j]], f.rotations[j], local);
        }
        eulerZyx(local, f.euler[j]);
    }
    return f;
}

// Shifts each angle by whole turns to within 180 degrees of the previous frame, so that
// interpolation does not spin the joint. With 179 before and -179 now the difference is -358, and
// one added turn gives 181. The previous frame must itself be unwrapped, or the turns gathered so
// far are lost.
void unwrapEulerFrame(const BvhFrame& previous, BvhFrame& current) {
    for (int j = 0; j < kBvhJointCount; ++j) {
        for (int a = 0; a < 3; ++a) {
            double& v = current.euler[j][a];
            const double p = previous.euler[j][a];
            if (!std::isfinite(v) || !std::isfinite(p)) continue;
            // Whole turns at once: a long jump costs no loop.
            if (v - p > 180.0) v -= 360.0 * std::ceil((v - p - 180.0) / 360.0);
            if (v - p < -180.0) v += 360.0 * std::ceil((p - v - 180.0) / 360.0);
        }
    }
}

void appendBvhJoint(std::string& out, const double positionsCm[kBvhJointCount][3],
                    const double rotations[kBvhJointCount][9], int joint, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    const int parent = kBvhParents[joint];
    out += pad + (parent < 0 ? "ROOT " : "JOINT ") + kBvhJointNames[joint] + "\n";
    out += pad + "{\n";
    double offset[3];
    if (parent < 0) {
        std::copy_n(positionsCm[joint], 3, offset);
    } else {
        const double* r = rotations[parent];
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = positionsCm[joint][c] - positionsCm[parent][c];
        // An offset is expressed in the parent's own axes while both positions are in the wrist's,
        // so the difference is multiplied by the transpose of the parent's rotation.
        for (int c = 0; c < 3; ++c) offset[c] = r[0 * 3 + c] * d[0] + r[1 * 3 + c] * d[1] + r[2 * 3 + c] * d[2];
    }
    out += pad + "  OFFSET ";
    for (int c = 0; c < 3; ++c) {
        appendNumber(out, offset[c]);
        out += c < 2 ? " " : "\n";
    }
    out += pad + (parent < 0 ? "  CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                             : "  CHANNELS 3 Zrotation Yrotation Xrotation\n");
    bool child = false;
    for (int k = 1; k < kBvhJointCount; ++k) {
        if (kBvhParents[k] != joint) continue;
        appendBvhJoint(out, positionsCm, rotations, k, indent + 2);
        child = true;
    }
    // A joint without a child (4, 8, 12, 16 or 20) closes its chain with an End Site of zero
    // length.
    if (!child) out += pad + "  End Site\n" + pad + "  {\n" + pad + "    OFFSET 0.000000 0.000000 0.000000\n" + pad + "  }\n";
    out += pad + "}\n";
}

// Bone offsets come from this one frame and hold for the whole file. Later frames add angles only,
// so a bone length that changes during the session is not kept.
std::string bvhHeader(const BvhFrame& first, qint64 frameCount) {
    double cm[kBvhJointCount][3];
    for (int j = 0; j < kBvhJointCount; ++j)
        for (int c = 0; c < 3; ++c) cm[j][c] = first.positions[j][c] * kCmPerM;
    std::string out = "HIERARCHY\n";
    appendBvhJoint(out, cm, first.rotations, 0, 0);
    out += "MOTION\nFrames: " + std::to_string(frameCount) + "\nFrame Time: ";
    appendNumber(out, kBvhFrameTimeS);
    out += "\n";
    return out;
}

// Gives 66 numbers: the root position in centimetres, then three angles for each of the 21 joints.
// This must match the 6 + 20 · 3 channels declared in the hierarchy.
std::string bvhMotionLine(const BvhFrame& frame) {
    std::string line;
    for (int c = 0; c < 3; ++c) {
        appendNumber(line, frame.positions[0][c] * kCmPerM);
        line += ' ';
    }
    for (int j = 0; j < kBvhJointCount; ++j) {
        // Z, Y, X as in the CHANNELS lines; euler stores X first.
        for (int a : {2, 1, 0}) {
            appendNumber(line, frame.euler[j][a]);
            line += ' ';
        }
    }
    line.back() = '\n';
    return line;
}

// Writes a session held in memory. Angles go out as given, so frames that should run on without
// jumps must have been through unwrapEulerFrame() first. A failed write leaves the partial file in
// place.
bool writeBvhFile(const QString& path, const std::vector<BvhFrame>& frames, QString* error) {
    if (frames.empty()) {
        *error = QStringLiteral("BVH 手数据为空");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("无法写入 BVH: %1").arg(file.errorString());
        return false;
    }
    if (!writeAll(file, bvhHeader(frames.front(), static_cast<qint64>(frames.size())), error)) return false;
    for (const BvhFrame& f : frames) {
        if (!writeAll(file, bvhMotionLine(f), error)) return false;
    }
    return syncAndClose(file, error);
}

BvhSessionWriter::BvhSessionWriter() = default;

BvhSessionWriter::~BvhSessionWriter() { dropScratch(); }

// Removes the scratch files and resets both hands. The destructor comes here as well, so a session
// dropped without finish() leaves no motion file behind.
void BvhSessionWriter::dropScratch() {
    for (HandStream& h : hands_) {
        if (h.scratch) h.scratch->remove();
        h = HandStream{};
    }
}

bool BvhSessionWriter::open(const QString& storageDir) {
    dropScratch();
    frameCount_ = 0;
    error_.clear();
    open_ = false;
    const QDateTime openedAt = QDateTime::currentDateTime();
    startedWallLocal_ = openedAt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    open_ = makeSessionFolder(expandStorageDirectory(storageDir), openedAt, &sessionDir_, &error_);
    return open_;
}

bool BvhSessionWriter::addSnapshot(const HandFrameSnapshot& snap, int exportCoordFrame) {
    // With no session open and no error, a snapshot is dropped and the result is still true; after
    // an error each call returns false until open() clears it.
    if (!open_ || !error_.isEmpty()) return error_.isEmpty();
    // BVH has one fixed frame time and no stamps, so skipped snapshots shorten the motion instead
    // of leaving a gap.
    if (!snap.ikValid) return true;
    HandStream& hand = hands_[snap.hand != 0 ? 1 : 0];
    BvhFrame frame = bvhFrameFromSnapshot(snap, exportCoordFrame);
    if (!hand.scratch) {
        hand.scratch = std::make_unique<QFile>(
            QDir(sessionDir_).filePath(QStringLiteral(".%1.motion").arg(QLatin1String(kHandFiles[snap.hand != 0 ? 1 : 0]))));
        if (!hand.scratch->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
            error_ = QStringLiteral("无法写入 BVH: %1").arg(hand.scratch->errorString());
            return false;
        }
        hand.first = std::make_unique<BvhFrame>(frame);
        hand.previous = std::make_unique<BvhFrame>();
    } else {
        // The previous frame is stored after unwrapping, so turns add up over the session and an
        // angle may run well past 360.
        unwrapEulerFrame(*hand.previous, frame);
    }
    *hand.previous = frame;
    if (!writeAll(*hand.scratch, bvhMotionLine(frame), &error_)) return false;
    ++hand.frames;
    ++frameCount_;
    return true;
}

bool BvhSessionWriter::writeHandFile(HandStream& hand, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error_ = QStringLiteral("无法写入 BVH: %1").arg(file.errorString());
        return false;
    }
    if (!writeAll(file, bvhHeader(*hand.first, hand.frames), &error_)) return false;
    // Appending left the position at the end of the scratch file; the copy has to start at byte 0.
    if (!hand.scratch->flush() || !hand.scratch->seek(0)) {
        error_ = QStringLiteral("无法写入 BVH: %1").arg(hand.scratch->errorString());
        return false;
    }
    while (!hand.scratch->atEnd()) {
        const QByteArray chunk = hand.scratch->read(kCopyChunk);
        if (chunk.isEmpty() || file.write(chunk) != chunk.size()) {
            error_ = QStringLiteral("无法写入 BVH: %1").arg(file.errorString());
            return false;
        }
    }
    return syncAndClose(file, &error_);
}

bool BvhSessionWriter::finish() {
    const bool wasOpen = open_;
    // Cleared before anything else, so a second finish() returns false without writing again.
    open_ = false;
    if (!wasOpen) return false;
    QJsonArray files;
    bool ok = error_.isEmpty();
    for (int h = 0; h < 2 && ok; ++h) {
        if (hands_[h].frames == 0) continue;
        ok = writeHandFile(hands_[h], QDir(sessionDir_).filePath(QLatin1String(kHandFiles[h])));
        if (ok) files.append(QLatin1String(kHandFiles[h]));
    }
    if (ok && files.isEmpty()) {
        error_ = QStringLiteral("没有可用骨架帧");
        ok = false;
    }
    dropScratch();
    if (!ok) return false;
    QJsonObject info;
    info.insert(QStringLiteral("format_version"), QStringLiteral("1"));
    info.insert(QStringLiteral("started_wall_local"), startedWallLocal_);
    info.insert(QStringLiteral("nominal_hz"), 120);
    info.insert(QStringLiteral("frame_time_sec"), kBvhFrameTimeS);
    // CsvSessionReader::open() looks at these names and refuses a session that lists .bvh files
    // but no .csv.
    info.insert(QStringLiteral("files"), files);
    QSaveFile json(QDir(sessionDir_).filePath(QLatin1String(kSessionInfoFile)));
    if (json.open(QIODevice::WriteOnly)) {
        json.write(QJsonDocument(info).toJson(QJsonDocument::Indented));
        json.commit();
    }
    return true;
}

}  // namespace zeq
