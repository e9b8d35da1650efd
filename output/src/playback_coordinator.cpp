/*
 * Plays a recorded CSV session back as pairs of hand snapshots. A timer drives tick(), which reads
 * the next row, while seek() and the step methods read one row by index; both paths go through
 * emitFrame(), which decides which hands the row holds and has snapshotFromRow() build them. The
 * reader, the current index and the flags open_, playing_ and finished_ are shared by these
 * methods. An index of -1 means that no frame has been shown yet, and finished_ makes the next
 * play() rewind first.
 */
#include <zeq/playback_coordinator.h>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

constexpr qint64 kNsPerMs = 1'000'000;
constexpr int kDefaultIntervalMs = 8;
constexpr double kDegPerRad = 57.29577951308232;

// The inverse of the export axis map: left (x, y, z) -> (-x, z, y), right
// (x, y, z) -> (x, z, -y); as a matrix, row by row.
void axisMatrix(int hand, float m[3][3]) {
    // Both matrices are rotations with determinant +1, so mapped attitudes stay proper rotations
    // and can be turned back into quaternions.
    const float left[3][3] = {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    const float right[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
    std::copy_n(&(hand == 0 ? left : right)[0][0], 9, &m[0][0]);
}

// Expresses a w, x, y, z quaternion in the mapped axes by way of matrices: R from q, then M * R *
// M transposed, then back to a unit quaternion.
void mapQuat(const float m[3][3], const float q[4], float out[4]) {
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    float mr[3][3] = {}, p[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) mr[i][j] += m[i][k] * r[k][j];
    // Indexing m as [j][k] multiplies by the transpose, which for a rotation is the inverse.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) p[i][j] += mr[i][k] * m[j][k];
    float qw, qx, qy, qz;
    const float t = p[0][0] + p[1][1] + p[2][2];
    // The branches choose a divisor s that is well away from zero. A half turn about x has t = 1 -
    // 1 - 1 = -1 and takes the second branch: s = 2 * sqrt(4) = 4, so qx = 1.
    if (t > 0) {
        const float s = 2 * std::sqrt(t + 1);
        qw = s / 4, qx = (p[2][1] - p[1][2]) / s, qy = (p[0][2] - p[2][0]) / s, qz = (p[1][0] - p[0][1]) / s;
    } else if (p[0][0] > p[1][1] && p[0][0] > p[2][2]) {
        const float s = 2 * std::sqrt(1 + p[0][0] - p[1][1] - p[2][2]);
        qx = s / 4, qw = (p[2][1] - p[1][2]) / s, qy = (p[0][1] + p[1][0]) / s, qz = (p[0][2] + p[2][0]) / s;
    } else if (p[1][1] > p[2][2]) {
        const float s = 2 * std::sqrt(1 + p[1][1] - p[0][0] - p[2][2]);
        qy = s / 4, qw = (p[0][2] - p[2][0]) / s, qx = (p[0][1] + p[1][0]) / s, qz = (p[1][2] + p[2][1]) / s;
    } else {
        const float s = 2 * std::sqrt(1 + p[2][2] - p[0][0] - p[1][1]);
        qz = s / 4, qw = (p[1][0] - p[0][1]) / s, qx = (p[0][2] + p[2][0]) / s, qy = (p[1][2] + p[2][1]) / s;
    }
    const float n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    // Written as a negation so that NaN also ends up as the identity.
    if (!(n > 1e-12f)) {
        out[0] = 1, out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = qw / n, out[1] = qx / n, out[2] = qy / n, out[3] = qz / n;
}

void tipAngles(const float q[4], float deg[3]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double sinPitch = 2 * (w * y - x * z);
    deg[0] = static_cast<float>(std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * kDegPerRad);
    // Rounding can push the sine just past 1, where asin returns NaN; such values become 90
    // degrees with the sign kept.
    deg[1] = static_cast<float>(std::abs(sinPitch) >= 1 ? std::copysign(90.0, sinPitch) : std::asin(sinPitch) * kDegPerRad);
    deg[2] = static_cast<float>(std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * kDegPerRad);
}

HandFrameSnapshot defaultSnapshot(int hand) {
    HandFrameSnapshot s;  // zero but full tip quality and identity attitudes
    s.hand = hand;
    return s;
}

bool handHasData(const CsvSessionRow& row, int hand) {
    const auto& pos = hand == 0 ? row.leftJointPos : row.rightJointPos;
    for (const auto& p : pos)
        for (float v : p)
            if (v != 0.0f) return true;
    const auto& tipPos = hand == 0 ? row.leftTipPos : row.rightTipPos;
    const auto& valid = hand == 0 ? row.leftTipValid : row.rightTipValid;
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (valid[j] && (tipPos[j][0] != 0 || tipPos[j][1] != 0 || tipPos[j][2] != 0)) return true;
    }
    return false;
}

bool jointsAllZero(const CsvSessionRow& row, int hand) {
    for (const auto& p : hand == 0 ? row.leftJointPos : row.rightJointPos)
        for (float v : p)
            if (v != 0.0f) return false;
    return true;
}

}  // namespace

PlaybackCoordinator::PlaybackCoordinator(QObject* parent) : IPlaybackCoordinator(parent), timer_(new QTimer(this)) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(kDefaultIntervalMs);
    connect(timer_, &QTimer::timeout, this, &PlaybackCoordinator::tick);
}

PlaybackCoordinator::~PlaybackCoordinator() { closeSession(); }

void PlaybackCoordinator::resetPosition() {
    currentIndex_ = -1;
    currentFrameMs_ = 0;
}

bool PlaybackCoordinator::openSession(const QString& folder, QString* error) {
    // Pausing before the reader closes lets the position report of a running playback still
    // describe the old session.
    pause();
    reader_.close();
    open_ = finished_ = false;
    resetPosition();
    bool failed = false;
    const QString text = reader_.open(folder, &failed);
    if (failed) {
        if (error) *error = text;
        emit statusMessage(text);
        emit sessionChanged(false);
        return false;
    }
    open_ = true;
    const int hz = reader_.info().nominalHz;
    // This is 1000 / hz rounded to the nearest millisecond: 120 Hz gives 1060 / 120 = 8, 60 Hz
    // gives 1030 / 60 = 17. The floor of 1 matters above 2000 Hz, where the division gives 0.
    timer_->setInterval(hz > 0 ? std::max(1, (hz / 2 + 1000) / hz) : kDefaultIntervalMs);
    emit statusMessage(QStringLiteral("[playback] 已打开: %1 (%2 Hz, %3 帧)").arg(folder).arg(hz).arg(reader_.frameCount()));
    emit sessionChanged(true);
    emitPosition();
    return true;
}

void PlaybackCoordinator::closeSession() {
    pause();
    reader_.close();
    open_ = finished_ = false;
    resetPosition();
    emit sessionChanged(false);
}

void PlaybackCoordinator::play() {
    if (!open_) {
        emit statusMessage(QStringLiteral("[playback] 无会话"));
        return;
    }
    if (finished_) {
        if (!reader_.rewind()) {
            emit statusMessage(QStringLiteral("[playback] 无法重绕"));
            return;
        }
        currentIndex_ = -1;
        finished_ = false;
    }
    playing_ = true;
    timer_->start();
    emit statusMessage(QStringLiteral("[playback] 播放"));
    emitPosition();
}

void PlaybackCoordinator::pause() {
    // Calls on a paused player end here and report no position, so other methods can pause without
    // checking first.
    if (!playing_) return;
    playing_ = false;
    timer_->stop();
    emitPosition();
}

void PlaybackCoordinator::stop() {
    pause();
    if (open_) {
        reader_.rewind();
        resetPosition();
    }
    finished_ = false;
    emit statusMessage(QStringLiteral("[playback] 停止"));
    emitPosition();
}

void PlaybackCoordinator::seek(int index) {
    if (!open_) return;
    const int count = reader_.frameCount();
    const int target = (!reader_.isOpen() || count <= 1) ? 0 : std::clamp(index, 0, count - 1);
    pause();
    finished_ = false;
    CsvSessionRow row;
    if (!reader_.readFrameAt(target, row)) {
        // The old index and time stay, but playback is already paused and finished_ cleared.
        emit statusMessage(QStringLiteral("[playback] 定位失败 index=%1").arg(target));
        return;
    }
    currentIndex_ = target;
    currentFrameMs_ = static_cast<qint64>(row.timestampNs / kNsPerMs);
    emitFrame(row);
    emitPosition();
}

void PlaybackCoordinator::stepBackward() {
    if (!open_ || reader_.frameCount() <= 0) return;
    pause();
    // Raising the index to 1 first makes both -1 and 0 end at frame 0; 5 goes to 4.
    seek(std::max(currentIndex_, 1) - 1);
}

void PlaybackCoordinator::stepForward() {
    if (!open_ || reader_.frameCount() <= 0) return;
    pause();
    seek(currentIndex_ < 0 ? 0 : std::min(currentIndex_ + 1, reader_.frameCount() - 1));
}

void PlaybackCoordinator::jumpToStart() {
    if (!open_ || reader_.frameCount() <= 0) return;
    pause();
    seek(0);
}

qint64 PlaybackCoordinator::currentMs() const {
    if (currentIndex_ < 0 || !reader_.isOpen()) return 0;
    // Times are relative to the first frame: a frame at 5200 ms in a session that starts at 5000
    // ms is at 200.
    return std::max<qint64>(0, currentFrameMs_ - reader_.firstFrameMs());
}

qint64 PlaybackCoordinator::totalMs() const {
    if (!reader_.isOpen()) return 0;
    return std::max<qint64>(0, reader_.lastFrameMs() - reader_.firstFrameMs());
}

void PlaybackCoordinator::tick() {
    if (!playing_ || !open_) return;
    CsvSessionRow row;
    if (reader_.readNext(row)) {
        currentIndex_ = reader_.readIndex();
        currentFrameMs_ = static_cast<qint64>(row.timestampNs / kNsPerMs);
        emitFrame(row);
    } else {
        // The timer is stopped and finished_ set before the signal goes out, so a slot of
        // playbackFinished may call play() and start again from the beginning.
        pause();
        finished_ = true;
        emit playbackFinished();
        emit statusMessage(QStringLiteral("[playback] 到达末尾"));
    }
    emitPosition();
}

void PlaybackCoordinator::emitPosition() {
    // With the reader closed but an index left, there is no first frame to subtract: the frame's
    // own time goes out, with count and total as 0.
    if (!reader_.isOpen() && currentIndex_ >= 0) {
        emit positionChanged(currentIndex_, 0, std::max<qint64>(0, currentFrameMs_), 0);
        return;
    }
    emit positionChanged(currentIndex_, frameCount(), currentMs(), totalMs());
}

HandFrameSnapshot PlaybackCoordinator::snapshotFromRow(const CsvSessionRow& row, int hand, int exportCoordFrame) {
    HandFrameSnapshot s = defaultSnapshot(hand);
    s.frameCounter = static_cast<std::int32_t>(row.frameIndex);
    s.timestampNs = static_cast<std::int64_t>(row.timestampNs);
    const auto& pos = hand == 0 ? row.leftJointPos : row.rightJointPos;
    const auto& quat = hand == 0 ? row.leftJointQuat : row.rightJointQuat;
    float m[3][3];
    axisMatrix(hand, m);
    const bool mapped = exportCoordFrame != 0;
    // The row's 20 joints fill slots 1 to 20; slot 0 gets none of them and keeps an identity
    // attitude.
    s.jointQuat[0][0] = 1.0f;
    for (int i = 0; i < 20; ++i) {
        float* p = s.jointPos[i + 1];
        float* q = s.jointQuat[i + 1];
        if (!mapped) {
            std::copy_n(pos[i], 3, p);
            std::copy_n(quat[i], 4, q);
            continue;
        }
        // A row position (1, 2, 3) becomes (-1, 3, 2) for the left hand and (1, 3, -2) for the
        // right.
        for (int r = 0; r < 3; ++r) p[r] = m[r][0] * pos[i][0] + m[r][1] * pos[i][1] + m[r][2] * pos[i][2];
        mapQuat(m, quat[i], q);
    }
    // A hand recorded without an IK result has all joints at the origin.
    s.ikValid = jointsAllZero(row, hand) ? 0 : 1;
    s.ikStatus = 0;
    const auto& tipPos = hand == 0 ? row.leftTipPos : row.rightTipPos;
    const auto& tipQuat = hand == 0 ? row.leftTipQuat : row.rightTipQuat;
    const auto& tipValid = hand == 0 ? row.leftTipValid : row.rightTipValid;
    for (int j = 0; j < kTipSlotCount; ++j) {
        // Tips skip the axis map whatever exportCoordFrame is, and their Euler angles are worked
        // out from the quaternion, not read from the row.
        std::copy_n(tipPos[j], 3, s.tipPos[j]);
        std::copy_n(tipQuat[j], 4, s.tipQuat[j]);
        s.tipValid[j] = tipValid[j];
        tipAngles(s.tipQuat[j], s.tipEulerDeg[j]);
    }
    return s;
}

void PlaybackCoordinator::emitFrame(const CsvSessionRow& row) {
    // Bit 0 is the left hand and bit 1 the right. Flags outside 1 to 3 count as unknown; the hands
    // are then inferred from non-zero data and, failing that, from the session's handMode.
    std::uint8_t hands = (row.flags >= 1 && row.flags <= 3) ? row.flags : 0;
    if (hands == 0) hands = (handHasData(row, 0) ? 1 : 0) | (handHasData(row, 1) ? 2 : 0);
    if (hands == 0) hands = reader_.info().handMode;
    if (hands == 0) return;
    const int frame = reader_.info().exportCoordFrame;
    // A missing hand is still passed, as a default snapshot; the mask in hands tells the receiver
    // which ones are real.
    HandFrameSnapshot left = (hands & 1) ? snapshotFromRow(row, 0, frame) : defaultSnapshot(0);
    HandFrameSnapshot right = (hands & 2) ? snapshotFromRow(row, 1, frame) : defaultSnapshot(1);
    emit frameReady(left, right, hands);
}

}  // namespace zeq
