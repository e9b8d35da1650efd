// Trackers and the whole body: the tracker forwarders, the forearm markers
// of the view, entering and leaving the whole-body view, and the body-IK
// step with the hand frames converted for the body library. GUI thread.

#include <zeq/app_controller.h>
#include <zeq/body_hand_frame.h>

#include <zeq/hand_viz_sink.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/i_viz_frame_publisher.h>

#include <QDateTime>
#include <QQuaternion>
#include <QVector3D>

#include <cmath>
#include <cstring>
#include <vector>

namespace zeq {

// --- Frame conversion --------------------------------------------------------------------

namespace {

// Lengths at or below this count as zero, which keeps the division in normalizedOrIdentity away
// from zero.
constexpr float kTinyNorm = 1e-12f;

// Scalar first, the order that the rotation arrays of BodyHandRecord use as well.
struct Quat {
    float w, x, y, z;
};

// Hamilton product. The order matters: used as a rotation, mul(a, b) turns by b first and then by
// a.
Quat mul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// This is the inverse rotation only for a unit quaternion, so callers normalise first.
Quat conj(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }

// Unit length, or the identity when there is no usable length (zero or not
// finite).
Quat normalizedOrIdentity(const Quat& q) {
    // A NaN component, or one so large that its square overflows, makes n non-finite and ends in
    // the identity as well.
    const float n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (!std::isfinite(n) || n <= kTinyNorm) return {1, 0, 0, 0};
    const float inv = 1.0f / n;
    return {q.w * inv, q.x * inv, q.y * inv, q.z * inv};
}

// Vector part of conj(f) ⊗ (0, v) ⊗ f: Rᵀ(f)·v.
void rotateInverse(const Quat& f, const float v[3], float out[3]) {
    // f must have unit length: any other length would scale the result by its square.
    const Quat r = mul(mul(conj(f), Quat{0, v[0], v[1], v[2]}), f);
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
}

// Row by row, so r[i * 3 + j] is row i, column j. The formula assumes a unit quaternion and does
// not normalise: (0, 2, 0, 0) would give r[4] = 1 - 8 = -7, which is no rotation.
void rotationMatrix(float w, float x, float y, float z, float r[9]) {
    r[0] = 1 - 2 * (y * y + z * z);
    r[1] = 2 * (x * y - w * z);
    r[2] = 2 * (x * z + w * y);
    r[3] = 2 * (x * y + w * z);
    r[4] = 1 - 2 * (x * x + z * z);
    r[5] = 2 * (y * z - w * x);
    r[6] = 2 * (x * z - w * y);
    r[7] = 2 * (y * z + w * x);
    r[8] = 1 - 2 * (x * x + y * y);
}

// The unit quaternion of a rotation matrix; the identity when none comes out.
void quaternionOf(const float r[9], float& w, float& x, float& y, float& z) {
    // Each branch first computes a component that is well away from zero, then divides by s, which
    // is four times that component; dividing by a tiny one would ruin the precision. For the
    // identity the trace is 3, s is 4 and w is 1. For a half turn about z the trace is -1 and r[8]
    // is the largest, so the last branch gives s = 4 and z = 1.
    const float trace = r[0] + r[4] + r[8];
    Quat q;
    if (trace > 0) {
        const float s = 2 * std::sqrt(trace + 1);
        const float inv = 1.0f / s;
        q = {s * 0.25f, (r[7] - r[5]) * inv, (r[2] - r[6]) * inv, (r[3] - r[1]) * inv};
    } else if (r[0] > r[4] && r[0] > r[8]) {
        const float s = 2 * std::sqrt(1 + r[0] - r[4] - r[8]);
        const float inv = 1.0f / s;
        q = {(r[7] - r[5]) * inv, s * 0.25f, (r[1] + r[3]) * inv, (r[2] + r[6]) * inv};
    } else if (r[4] > r[8]) {
        const float s = 2 * std::sqrt(1 + r[4] - r[0] - r[8]);
        const float inv = 1.0f / s;
        q = {(r[2] - r[6]) * inv, (r[1] + r[3]) * inv, s * 0.25f, (r[5] + r[7]) * inv};
    } else {
        const float s = 2 * std::sqrt(1 + r[8] - r[0] - r[4]);
        const float inv = 1.0f / s;
        q = {(r[3] - r[1]) * inv, (r[2] + r[6]) * inv, (r[5] + r[7]) * inv, s * 0.25f};
    }
    // Rounding is removed here, and a NaN from the matrix or from a negative square root turns
    // into the identity, so callers get a unit quaternion in either case.
    q = normalizedOrIdentity(q);
    w = q.w;
    x = q.x;
    y = q.y;
    z = q.z;
}

// M as a signed permutation: row i of M is sign[i] at column[i].
struct SignedPermutation {
    // Row i of the product M·R is then row column[i] of R times sign[i], so conjugating takes nine
    // look-ups instead of two matrix products.
    int column[3];
    float sign[3];
};

// R' = M·R·Mᵀ for a signed permutation: R'ij = sᵢ·sⱼ·R[p(i)][p(j)].
void conjugateByPermutation(float& w, float& x, float& y, float& z, const SignedPermutation& p) {
    // The quaternion is rebuilt from the matrix, so its sign is not preserved: q may come back as
    // -q, which is the same rotation. Do not compare components across this call.
    float r[9];
    rotationMatrix(w, x, y, z, r);
    float c[9];
    for (int i = 0; i < 3; ++i) {
        // For the body axes, entry (0, 1) is sign -1 times 1 times r[0 * 3 + 2], that is -r[2].
        // The result needs its own array because later entries still read r.
        for (int j = 0; j < 3; ++j) c[i * 3 + j] = p.sign[i] * p.sign[j] * r[p.column[i] * 3 + p.column[j]];
    }
    quaternionOf(c, w, x, y, z);
}

// The body library's axes (x mirrored, y and z swapped) and the right
// hand's half turn about z.
constexpr SignedPermutation kToBodyAxesPermutation{{0, 2, 1}, {-1, 1, 1}};
// Sends (x, y, z) to (-x, -y, z).
constexpr SignedPermutation kHalfTurnZPermutation{{0, 1, 2}, {-1, -1, 1}};

// Moves one record in place: position (1, 2, 3) becomes (-1, 3, 2). The mirror and the swap
// together have determinant +1, so this is a true rotation, a half turn about the diagonal between
// y and z. Handedness is kept and the rotation can be conjugated by the same matrix.
void toBodyAxes(BodyHandRecord& r) {
    // Copied first because y and z trade places and the writes below would otherwise overwrite a
    // value still needed.
    const float x = r.position[0], y = r.position[1], z = r.position[2];
    r.position[0] = -x;
    r.position[1] = z;
    r.position[2] = y;
    conjugateByPermutation(r.rotation[0], r.rotation[1], r.rotation[2], r.rotation[3], kToBodyAxesPermutation);
}

// Slot i of the block takes record kSlotRecord[i] (0 the forearm, k + 1
// joint k): the three proximal joints of each finger, the forearm, the
// wrist, then the five fingertips.
constexpr int kSlotRecord[BodyHandBlock::kRecords] = {2,  3,  4,  6,  7,  8,  10, 11, 12, 14, 15,
                                                      16, 18, 19, 20, 0,  1,  5,  9,  13, 17, 21};

}  // namespace

// Takes the short path when each row of m has exactly one entry and that entry is 1 or -1, and
// multiplies the matrices out otherwise. For a usable result m should be orthogonal, since its
// transpose serves as its inverse.
void conjugateRotation(float& w, float& x, float& y, float& z, const float m[9]) {
    // A signed permutation (each row a single ±1) needs no products.
    SignedPermutation p{};
    bool permutation = true;
    for (int i = 0; i < 3 && permutation; ++i) {
        int nonZero = 0;
        for (int j = 0; j < 3; ++j) {
            const float v = m[i * 3 + j];
            // Negative zero equals zero here, so it does not count as an entry.
            if (v == 0.0f) continue;
            ++nonZero;
            p.column[i] = j;
            p.sign[i] = v;
            // The comparison is exact: an entry of 0.9999 sends the whole matrix through the full
            // product.
            permutation = v == 1.0f || v == -1.0f;
        }
        // Rejects rows of zeros and rows with several entries. Two rows that share a column are
        // let through, and the look-up formula still holds for them.
        permutation = permutation && nonZero == 1;
    }
    if (permutation) {
        conjugateByPermutation(w, x, y, z, p);
        return;
    }
    float r[9];
    rotationMatrix(w, x, y, z, r);
    float mr[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            mr[i * 3 + j] = m[i * 3] * r[j] + m[i * 3 + 1] * r[3 + j] + m[i * 3 + 2] * r[6 + j];
        }
    }
    // R' = (M·R)·Mᵀ
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Reading m[j * 3 + ...] walks along row j of M, which is column j of its transpose. r
            // can be overwritten because mr already holds the complete first product.
            r[i * 3 + j] = mr[i * 3] * m[j * 3] + mr[i * 3 + 1] * m[j * 3 + 1] + mr[i * 3 + 2] * m[j * 3 + 2];
        }
    }
    quaternionOf(r, w, x, y, z);
}

// Each joint becomes Rᵀ(f)·(p - arm) with rotation conj(f)·q, all in body axes. Take an unrotated
// forearm at (1, 0, 0) and a joint at (1, 2, 3): they move to (-1, 0, 0) and (-1, 3, 2), so the
// joint lands at (0, 3, 2) for the left hand and at (0, -3, 2) for the right.
void handJointsToBodyFrame(int hand, const BodyHandRecord joints[21], const BodyHandRecord& forearm,
                           BodyHandRecord out[22]) {
    BodyHandRecord arm = forearm;
    toBodyAxes(arm);
    // f must be of unit length before its conjugate is used as the inverse; an unusable forearm
    // rotation counts as no rotation.
    const Quat f = normalizedOrIdentity({arm.rotation[0], arm.rotation[1], arm.rotation[2], arm.rotation[3]});
    float t[3];
    // The rotated forearm position is the same for all joints, so it is computed once and
    // subtracted in the loop.
    rotateInverse(f, arm.position, t);

    out[0] = BodyHandRecord{{0, 0, 0}, {1, 0, 0, 0}};
    for (int k = 0; k < 21; ++k) {
        BodyHandRecord j = joints[k];
        toBodyAxes(j);
        BodyHandRecord& o = out[k + 1];
        float p[3];
        rotateInverse(f, j.position, p);
        for (int c = 0; c < 3; ++c) o.position[c] = p[c] - t[c];
        const Quat q = normalizedOrIdentity(
            mul(conj(f), Quat{j.rotation[0], j.rotation[1], j.rotation[2], j.rotation[3]}));
        o.rotation[0] = q.w;
        o.rotation[1] = q.x;
        o.rotation[2] = q.y;
        o.rotation[3] = q.z;
    }
    // The left hand is finished here. For the right, positions and rotations both get the half
    // turn, since turning only one would leave them in different axes.
    if (hand == 0) return;
    for (int k = 0; k < 22; ++k) {
        BodyHandRecord& o = out[k];
        o.position[0] = -o.position[0];
        o.position[1] = -o.position[1];
        conjugateByPermutation(o.rotation[0], o.rotation[1], o.rotation[2], o.rotation[3], kHalfTurnZPermutation);
    }
}

// The copy sizes come from the record arrays, so the snapshot's arrays must have the same float
// layout, with the scalar first in rotations.
bool bodyHandBlockFromSnapshot(const HandFrameSnapshot& snap, BodyHandBlock& block) {
    BodyHandRecord joints[21];
    for (int k = 0; k < 21; ++k) {
        std::memcpy(joints[k].position, snap.jointPos[k], sizeof joints[k].position);
        std::memcpy(joints[k].rotation, snap.jointQuat[k], sizeof joints[k].rotation);
    }
    BodyHandRecord arm{{0, 0, 0}, {1, 0, 0, 0}};
    if (snap.forearmValid) {
        std::memcpy(arm.position, snap.forearmPos, sizeof arm.position);
        std::memcpy(arm.rotation, snap.forearmQuat, sizeof arm.rotation);
    }
    BodyHandRecord records[22];
    handJointsToBodyFrame(snap.hand, joints, arm, records);
    // Reorders by the table: slot 0 takes record 2, which is joint 1, slot 15 takes the forearm
    // and slot 17 takes record 5, which is joint 4.
    for (int i = 0; i < BodyHandBlock::kRecords; ++i) block.records[i] = records[kSlotRecord[i]];
    return true;
}

// --- Tracker forwarders ---------------------------------------------------------------------

void AppController::setTrackerSource(TrackerSource source) { tracker_->setSource(source); }

bool AppController::connectPico(quint16 port, QString* error) { return tracker_->connectPico(port, error); }

// Does not leave the body view itself; runBodyIkStep does that when it next finds an entry
// condition unmet.
void AppController::stopTrackers() {
    tracker_->disconnectPico();
    bodyIk_->reset();
}

bool AppController::setTrackerOrigin(const QString& serial) { return tracker_->setOrigin(serial); }

void AppController::resetTrackerOrigin() { tracker_->resetOrigin(); }

void AppController::setWristTrackerSerial(int hand, const QString& serial) {
    tracker_->setHandTrackerSerial(hand, serial);
}

void AppController::setSpatialLocateEnabled(bool enabled) { tracker_->setSpatialLocateEnabled(enabled); }

void AppController::setHalfBodyMode(bool halfBody) { bodyIk_->setHalfBodyMode(halfBody); }

void AppController::setWristOffset(int hand, double x, double y, double z) {
    tracker_->setWristOffsetMm(hand, x, y, z);
}

void AppController::applyWristOffsets() { tracker_->applyWristOffsets(); }

void AppController::setTrackerPointDisplayEnabled(bool enabled) { tracker_->setPointDisplayEnabled(enabled); }

std::array<double, 3> AppController::pendingWristOffset(int hand) const {
    return tracker_->pendingWristOffsetMm(hand);
}

std::array<double, 3> AppController::appliedWristOffset(int hand) const {
    return tracker_->wristOffsetMm(hand);
}

// With the Pico source updateTrackerView would only clear the forearm markers, and the source
// change has done that already, so polls skip it.
void AppController::onTrackerPolled() {
    if (tracker_->source() != TrackerSource::Pico) updateTrackerView();
    runBodyIkStep();
}

// Listeners hear of the new source first. The step then runs at once, so the body view opens or
// closes without waiting for the next poll.
void AppController::onTrackerSourceChanged(TrackerSource source) {
    emit trackerSourceChanged(source);
    updateTrackerView();
    runBodyIkStep();
}

void AppController::onSpatialLocateChanged(bool enabled) {
    emit spatialLocateChanged(enabled);
    runBodyIkStep();
}

// --- Whole-body view and visibility ---------------------------------------------------------

void AppController::setBodyViewActive(bool on) {
    // Makes repeated calls harmless; above all, entering twice would save "body" as the page to
    // return to.
    if (on == bodyViewActive_) return;
    if (on) {
        savedViewPage_ = state_.viewPage;
        state_.viewPage = QStringLiteral("body");
        // Set before the refresh and the signals, because handlers that run directly may ask for
        // the mode.
        bodyViewActive_ = true;
        refreshViewConfig();
        emitStateChanged();
        emit bodyIkModeChanged(true);
        emit logMessage(QStringLiteral("PICO 空间定位：点线人=人体点线，模型人=机器人"));
        return;
    }
    bodyViewActive_ = false;
    output_->clearBodyFrame();
    // Without the body view there is no body to send; the stored choice
    // stays for the next start.
    if (outputSettings_.udpMode == UdpQ8WholeBody) {
        // The mode is changed in memory and in the output coordinator, and QSettings is not
        // written here.
        outputSettings_.udpMode = UdpMvqtV2CoilPoses;
        output_->setUdpMode(UdpMvqtV2CoilPoses);
    }
    if (!savedViewPage_.isEmpty()) state_.viewPage = savedViewPage_;
    savedViewPage_.clear();
    // False with empty lists takes the body out of the view; the sink is null while no view is
    // attached.
    if (HandVizSink* sink = vizSink()) sink->setBodyJoints(false, {}, {}, {}, {});
    refreshViewConfig();
    emitStateChanged();
    emit bodyIkModeChanged(false);
    emit logMessage(QStringLiteral("已退出全身显示，恢复原手部显示"));
}

// Hiding stops only the drawing: runBodyIkStep goes on solving and passing bodies to the output,
// and checks vizHidden_ before it pushes joints.
void AppController::setVizVisible(bool visible) {
    vizHidden_ = !visible;
    vizPublisher_->setHidden(!visible);
    vizPublisher_->setVisible(visible);
    HandVizSink* sink = vizSink();
    if (sink) sink->setEmbedVisible(visible);
    if (!visible) return;
    // Asks for a draw now, so a view shown again need not wait for the next frame.
    vizPublisher_->schedule();
    if (!bodyViewActive_ && sink) sink->setBodyJoints(false, {}, {}, {}, {});
}

namespace {

// Double precision for the tracker poses, separate from the float type used for the hand blocks.
struct QuatD {
    double w, x, y, z;
};

QuatD mulD(const QuatD& a, const QuatD& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

QuatD unitOrIdentity(const QuatD& p) {
    const double n = std::sqrt(p.w * p.w + p.x * p.x + p.y * p.y + p.z * p.z);
    if (!std::isfinite(n) || n < 1e-9) return {1, 0, 0, 0};
    return {p.w / n, p.x / n, p.y / n, p.z / n};
}

// R(q)·v as v + w·t + u × t with u the vector part and t = 2·u × v.
QVector3D rotate(const QuatD& q, const double v[3]) {
    // Valid for a unit q. For a quarter turn about z, w and u[2] are 0.7071; v = (1, 0, 0) gives t
    // = (0, 1.414, 0) and c = (-1, 0, 0), so the result is (0, 1, 0).
    const double u[3] = {q.x, q.y, q.z};
    const double t[3] = {2 * (u[1] * v[2] - u[2] * v[1]), 2 * (u[2] * v[0] - u[0] * v[2]),
                         2 * (u[0] * v[1] - u[1] * v[0])};
    const double c[3] = {u[1] * t[2] - u[2] * t[1], u[2] * t[0] - u[0] * t[2], u[0] * t[1] - u[1] * t[0]};
    return QVector3D(float(v[0] + q.w * t[0] + c[0]), float(v[1] + q.w * t[1] + c[1]),
                     float(v[2] + q.w * t[2] + c[2]));
}

}  // namespace

// Each path past the sink check sends one pose per hand, valid or not, so the view does not keep a
// marker from an earlier call.
void AppController::updateTrackerView() {
    HandVizSink* sink = vizSink();
    if (sink == nullptr) return;
    const QVector3D origin(0, 0, 0);
    const QQuaternion identity(1, 0, 0, 0);
    const char letters[2] = {'L', 'R'};
    if (tracker_->source() == TrackerSource::Pico) {
        for (char letter : letters) sink->setForearmPose(letter, false, false, origin, identity, origin, origin, false);
        return;
    }
    const bool locating = tracker_->isSpatialLocateEnabled();
    const bool display = tracker_->isPointDisplayEnabled();
    const QVector<TrackerPose> rows = locating ? tracker_->trackers() : QVector<TrackerPose>{};
    for (int hand = 0; hand < 2; ++hand) {
        // Withdraws the pose but still passes the locating and display flags, so the view can tell
        // "no pose" from "locating off".
        const auto invalid = [&] {
            sink->setForearmPose(letters[hand], locating, false, origin, identity, origin, origin, display);
        };
        if (!locating) {
            invalid();
            continue;
        }
        const QString serial = tracker_->handTrackerSerial(hand);
        const TrackerPose* row = nullptr;
        for (const TrackerPose& r : rows) {
            // An unassigned hand has an empty serial and must not match a row whose serial is
            // empty too. If a serial occurs twice, the first row wins.
            if (!serial.isEmpty() && r.serial == serial) {
                row = &r;
                break;
            }
        }
        // A marker needs a valid pose and a hand that is active; a tracker alone is not drawn.
        if (row == nullptr || !row->poseValid || !isHandActive(hand == 0 ? LeftHand : RightHand)) {
            invalid();
            continue;
        }
        // Millimetres to metres with x and z negated, which is a half turn about y: (100, 200,
        // 300) becomes (-0.1, 0.2, -0.3).
        const QVector3D tracker(float(-row->position[0] / 1000.0), float(row->position[1] / 1000.0),
                                float(-row->position[2] / 1000.0));
        QuatD q{1, 0, 0, 0};
        // When following is on and the zero has been taken, the glove's relative AHRS gives the
        // forearm's orientation and the tracker only its position. If the read fails, q is reset
        // so that no partly written value is used.
        if (state_.ahrsFollow && vizPublisher_->hasAhrs(hand) && !vizPublisher_->isAhrsZeroPending(hand)) {
            if (!vizPublisher_->relativeAhrs(hand, &q.w, &q.x, &q.y, &q.z)) q = {1, 0, 0, 0};
        } else {
            const QuatD r{row->quaternion[0], row->quaternion[1], row->quaternion[2], row->quaternion[3]};
            // The left factor is the half turn about y that the position above went through.
            const QuatD p = unitOrIdentity(mulD({0, 0, 1, 0}, r));
            // Together with the sign changes this equals p times a half turn about the tracker's
            // own x axis. An identity tracker rotation gives p = (0, 0, 1, 0) and q = (0, 0, 0,
            // -1), a half turn about z.
            q = unitOrIdentity(mulD({0, 1, 0, 0}, {p.w, p.x, -p.y, -p.z}));
        }
        const std::array<double, 3> applied = tracker_->wristOffsetMm(hand);
        const std::array<double, 3> pending = tracker_->pendingWristOffsetMm(hand);
        const double a[3] = {applied[0] / 1000.0, applied[1] / 1000.0, applied[2] / 1000.0};
        const double b[3] = {pending[0] / 1000.0, pending[1] / 1000.0, pending[2] / 1000.0};
        // The offsets are given in the forearm's own axes, so they are turned by q before being
        // added to the tracker position. Both wrists are sent: the one in force and the one still
        // being edited.
        const QVector3D wristApplied = tracker + rotate(q, a);
        const QVector3D wristPending = tracker + rotate(q, b);
        sink->setForearmPose(letters[hand], locating, true, wristApplied,
                             QQuaternion(float(q.w), float(q.x), float(q.y), float(q.z)), tracker,
                             wristPending, display);
    }
}

// --- Body-IK step ------------------------------------------------------------------------------

void AppController::runBodyIkStep() {
    // All five conditions must hold at each step. Losing one closes the body view by itself and
    // regaining it opens the view again, so no other code has to track the mode.
    const bool entry = tracker_->source() == TrackerSource::Pico && tracker_->isPicoListening() &&
                       tracker_->hasPicoValidData() && tracker_->isSpatialLocateEnabled() &&
                       bodyIk_->isAvailable();
    if (!entry) {
        if (bodyViewActive_) setBodyViewActive(false);
        return;
    }
    if (!bodyViewActive_) setBodyViewActive(true);
    // Stale trackers: keep the last body on screen and solve nothing.
    if (!tracker_->hasFreshPicoData(1000)) return;

    QString error;
    // Called at each step that gets this far, and on failure the error is logged and the step
    // given up; the body view is already open by then.
    if (!bodyIk_->ensureInitialized(&error)) {
        emit logMessage(QStringLiteral("[body_ik] %1").arg(error));
        return;
    }
    PicoTrackerFrame frame;
    if (!tracker_->picoTrackerFrame(&frame)) return;

    BodyHandBlock blocks[2];
    bool valid[2] = {false, false};
    for (int index = 0; index < 2; ++index) {
        HandFrameSnapshot snap;
        const auto read = buffers_[index].read(&snap);
        // A hand counts only if the buffer read succeeded and its IK solution is valid. Otherwise
        // its block is not filled, so the flag must travel with the block to the solver and the
        // dump.
        valid[index] = read.ok && snap.ikValid != 0;
        if (valid[index]) bodyHandBlockFromSnapshot(snap, blocks[index]);
    }

    if (!bodyIk_->step(frame, valid[0], blocks[0], valid[1], blocks[1], &error)) {
        // An empty error text means the step produced no body without anything to report, so
        // nothing is logged.
        if (!error.isEmpty()) emit logMessage(QStringLiteral("[body_ik] %1").arg(error));
        return;
    }
    float positions[IBodyIkService::kMotionJoints][3] = {};
    float rotations[IBodyIkService::kMotionJoints][4] = {};
    if (!bodyIk_->readJoints(positions, rotations, &error)) {
        if (!error.isEmpty()) emit logMessage(QStringLiteral("[body_ik] %1").arg(error));
        return;
    }

    // Peers read the stamp as wall-clock nanoseconds at millisecond resolution.
    const quint64 stampNs = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()) * 1000000ull;
    PicoControllerState controllers;
    tracker_->picoControllerState(&controllers);
    // Only the low eight bits of each button mask fit the frame: 0x1ff is sent as 0xff.
    const quint8 buttons[2] = {static_cast<quint8>(controllers.leftButtons & 0xffu),
                               static_cast<quint8>(controllers.rightButtons & 0xffu)};
    const float sticks[4] = {controllers.leftStick[0], controllers.leftStick[1], controllers.rightStick[0],
                             controllers.rightStick[1]};
    quint64 connections = 0;
    tracker_->picoConnectionFlags(&connections);
    // Each solved body reaches the output here, ahead of the two rate limits below, which slow
    // down only the signal and the view.
    output_->setBodyFrame(positions, rotations, stampNs, buttons, sticks, &connections);

    const std::int64_t now = steadyClockMs_();
    // At least 100 ms lie between two signals, so about ten a second at most.
    if (now - lastBodyJointsEmitMs_ > 99) {
        lastBodyJointsEmitMs_ = now;
        emit bodyIkJointsUpdated();
    }

    writeBodyIkDumpRecord(frame, valid[0], blocks[0], valid[1], blocks[1], positions, rotations);

    HandVizSink* sink = vizSink();
    // The mode is tested again because handlers of the signals sent since the first test may have
    // left the body view.
    if (sink == nullptr || vizHidden_ || !bodyViewActive_) return;
    const std::int64_t pushNow = steadyClockMs_();
    // Leaves at least 16 ms between pushes, roughly 60 a second. The stamp moves only when a push
    // follows, so skipped steps do not delay the next one.
    if (pushNow - lastBodyViewPushMs_ <= 15) return;
    lastBodyViewPushMs_ = pushNow;
    const std::vector<BodyIkJoint>& table = bodyIk_->joints();
    std::vector<QVector3D> jointPositions;
    std::vector<int> parents;
    std::vector<QString> names;
    std::vector<QQuaternion> jointRotations;
    jointPositions.reserve(table.size());
    parents.reserve(table.size());
    names.reserve(table.size());
    jointRotations.reserve(table.size());
    // The four lists stay parallel: entry i of each describes row i of the table, and the parent
    // numbers refer to those same rows. Skipping a joint would break both.
    for (const BodyIkJoint& joint : table) {
        jointPositions.emplace_back(joint.position[0], joint.position[1], joint.position[2]);
        parents.push_back(joint.parentRow);
        names.push_back(joint.name);
        // QQuaternion takes the scalar first, so orientation[0] must be w.
        jointRotations.emplace_back(joint.orientation[0], joint.orientation[1], joint.orientation[2],
                                    joint.orientation[3]);
    }
    sink->setBodyJoints(true, jointPositions, parents, names, jointRotations);
}

}  // namespace zeq
