#include <zeq/viz_frame_publisher.h>

#include <zeq/hand_viz_sink.h>

#include <QMetaObject>
#include <QQuaternion>
#include <QThread>
#include <QTimer>

#include <cmath>

namespace zeq {

namespace {

constexpr double kHalfDegreeRad = 0.008726646259971648;  // pi / 360
constexpr double kMinQuatNorm = 1e-9;
const double kIdentity[4] = {1, 0, 0, 0};

int handIndex(int hand) { return hand == 0 ? 0 : 1; }
char handLetter(int index) { return index == 0 ? 'L' : 'R'; }

void copyQuat(const double in[4], double out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = in[i];
}

void conjugate(const double in[4], double out[4]) {
    out[0] = in[0];
    out[1] = -in[1];
    out[2] = -in[2];
    out[3] = -in[3];
}

// Unit quaternion, or the identity where no direction can be had.
void normalised(const double in[4], double out[4]) {
    const double norm = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2] + in[3] * in[3]);
    if (!std::isfinite(norm) || norm < kMinQuatNorm) {
        copyQuat(kIdentity, out);
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = in[i] / norm;
}

}  // namespace

void quatMulNormalized(const double a[4], const double b[4], double out[4]) {
    const double p[4] = {
        a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
        a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
        a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
        a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0],
    };
    normalised(p, out);
}

void quatFromRollPitchYawDeg(int rollDeg, int pitchDeg, int yawDeg, double out[4]) {
    const double hr = rollDeg * kHalfDegreeRad, hp = pitchDeg * kHalfDegreeRad, hy = yawDeg * kHalfDegreeRad;
    const double qx[4] = {std::cos(hr), std::sin(hr), 0, 0};
    const double qy[4] = {std::cos(hp), 0, std::sin(hp), 0};
    const double qz[4] = {std::cos(hy), 0, 0, std::sin(hy)};
    double pitchRoll[4];
    quatMulNormalized(qy, qx, pitchRoll);
    quatMulNormalized(qz, pitchRoll, out);
}

VizFramePublisher::VizFramePublisher(QObject* parent) : QObject(parent) {}

VizFramePublisher::~VizFramePublisher() {
    stop();
    for (const QMetaObject::Connection& c : timerConnections_) disconnect(c);
    // A view thread that never ran cannot delete the timer on finishing.
    QTimer* timer = drainTimer_.load();
    if (timer != nullptr && !timer->thread()->isRunning() && !timer->thread()->isFinished()) delete timer;
}

void VizFramePublisher::setLiveFrameHold(const std::atomic<bool>* hold) { playbackFlag_.store(hold); }

void VizFramePublisher::attach(HandFrameDoubleBuffer* buffers, HandVizSink* sink, QThread* viewThread) {
    frameSource_.store(buffers);
    {
        // Waits out a sink call running on the view thread; later calls see the new sink.
        std::lock_guard<std::mutex> lock(sinkCallMutex_);
        sink_.store(sink);
    }
    if (viewThread == nullptr || drainTimer_.load() != nullptr) return;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->moveToThread(viewThread);
    timerConnections_[0] = connect(timer, &QTimer::timeout, timer, [this] { onDrainTimeout(); });
    // The view thread deletes the timer when it ends. Anyone posting to the
    // timer holds the schedule lock from loading it until the post is made,
    // so the timer is cleared here only after such a post (which its deletion
    // then drops) and never found afterwards.
    timerConnections_[1] = connect(timer, &QObject::destroyed, [this] {
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        drainTimer_.store(nullptr);
    });
    connect(viewThread, &QThread::finished, timer, &QObject::deleteLater);
    drainTimer_.store(timer);
}

void VizFramePublisher::setHidden(bool hidden) { viewHidden_.store(hidden); }
void VizFramePublisher::setVisible(bool visible) { viewVisible_.store(visible); }

void VizFramePublisher::schedule() {
    const std::atomic<bool>* hold = playbackFlag_.load();
    if (viewHidden_.load() || sink_.load() == nullptr || drainTimer_.load() == nullptr || frameSource_.load() == nullptr ||
        (hold != nullptr && hold->load()) || !viewVisible_.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(ahrsMutex_);
        if (!ahrsFollow_) return;
    }
    {
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        if (scheduled_) return;
        scheduled_ = true;
    }
    startTimer();
}

void VizFramePublisher::startTimer() {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    // By pointer, not by name: a timer already inside its deletion no longer
    // knows its own methods.
    if (QTimer* timer = drainTimer_.load())
        QMetaObject::invokeMethod(timer, [timer] { timer->start(0); }, Qt::QueuedConnection);
}

void VizFramePublisher::stop() {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    QTimer* timer = drainTimer_.load();
    if (timer == nullptr) return;
    if (QThread::currentThread() == timer->thread())
        timer->stop();
    else
        QMetaObject::invokeMethod(timer, [timer] { timer->stop(); }, Qt::QueuedConnection);
}

void VizFramePublisher::reset() {
    {
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        scheduled_ = false;
        lastSeq_[0] = lastSeq_[1] = 0;
        ++resets_;
    }
    stop();
}

void VizFramePublisher::onDrainTimeout() {
    const std::atomic<bool>* hold = playbackFlag_.load();
    const HandFrameDoubleBuffer* source = frameSource_.load();
    if (viewHidden_.load() || (hold != nullptr && hold->load()) || sink_.load() == nullptr || source == nullptr) {
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        scheduled_ = false;
        return;
    }
    bool follow = false;
    {
        std::lock_guard<std::mutex> lock(ahrsMutex_);
        follow = ahrsFollow_;
    }
    // The drain works on its own copy of what was handled and keeps it only
    // when no reset came meanwhile: a reset (a session starting or ending)
    // is neither undone by a drain that began before it nor followed by that
    // drain's older frames, which would become the new session's zero.
    std::uint64_t handled[2];
    std::uint64_t resetsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        handled[0] = lastSeq_[0];
        handled[1] = lastSeq_[1];
        resetsBefore = resets_;
    }
    for (int hand = 0; hand < 2; ++hand) {
        if (resetSince(resetsBefore)) return;
        drainHand(hand, follow, handled[hand]);
    }
    bool caughtUp = false;
    {
        // Read under the lock a schedule takes: a frame written after this
        // read is scheduled by its writer, one written before is seen here;
        // read outside it, a writer could find scheduled_ still set and a
        // drain that had already looked, and its frame would wait for the next.
        std::lock_guard<std::mutex> lock(scheduleMutex_);
        // The reset ended this drain's cycle; a schedule since starts the next.
        if (resets_ != resetsBefore) return;
        lastSeq_[0] = handled[0];
        lastSeq_[1] = handled[1];
        caughtUp = source[0].sequence.load() == handled[0] && source[1].sequence.load() == handled[1];
        scheduled_ = !caughtUp;
    }
    if (!caughtUp) startTimer();
}

bool VizFramePublisher::resetSince(std::uint64_t resets) {
    std::lock_guard<std::mutex> lock(scheduleMutex_);
    return resets_ != resets;
}

bool VizFramePublisher::drainHand(int hand, bool follow, std::uint64_t& handled) {
    const HandFrameDoubleBuffer& buffer = frameSource_.load()[hand];
    const std::uint64_t seq = buffer.sequence.load();
    if (seq == handled) return true;
    if (!follow) {
        handled = seq;
        return true;
    }
    HandFrameSnapshot copy;
    const HandFrameDoubleBuffer::ReadResult r = buffer.read(&copy, handled);
    if (!r.ok) return false;
    handled = r.sequence;
    // Not published (sink gone meanwhile): the frame counts as new again.
    if (!publishAhrs(copy)) --handled;
    return true;
}

bool VizFramePublisher::publishAhrs(const HandFrameSnapshot& s) {
    if (sink_.load() == nullptr) return false;
    const int hand = handIndex(s.hand);
    int offsets[3];
    {
        std::lock_guard<std::mutex> lock(ahrsMutex_);
        if (!ahrsFollow_) return true;
        for (int i = 0; i < 3; ++i) offsets[i] = offsetsDeg_[i];
        if (s.txAttitudeValid) {
            const double q[4] = {s.txAttitude[0], s.txAttitude[1], s.txAttitude[2], s.txAttitude[3]};
            if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3])) {
                normalised(q, currentQuat_[hand]);
                hasAhrs_[hand] = true;
                lastFrameSeq_[hand] = s.frameCounter;
                if (ahrsZeroPending_[hand]) {
                    conjugate(currentQuat_[hand], referenceQuat_[hand]);
                    ahrsZeroPending_[hand] = false;
                }
            }
        }
    }
    if (!s.txAttitudeValid) return true;
    double q[4];
    bool zeroed = false;
    {
        std::lock_guard<std::mutex> lock(ahrsMutex_);
        copyQuat(kIdentity, q);
        if (hasAhrs_[hand] && !ahrsZeroPending_[hand]) {
            relativeLocked(hand, offsets, q);
            zeroed = true;
        }
    }
    callSink(s.frameCounter, hand, true, zeroed, q);
    return true;
}

void VizFramePublisher::callSink(int frameSeq, int hand, bool active, bool zeroed, const double q[4]) {
    std::lock_guard<std::mutex> lock(sinkCallMutex_);
    if (HandVizSink* sink = sink_.load()) {
        sink->setAhrsOrientation(frameSeq, handLetter(hand), active, zeroed,
                                 QQuaternion(static_cast<float>(q[0]), static_cast<float>(q[1]),
                                             static_cast<float>(q[2]), static_cast<float>(q[3])));
    }
}

void VizFramePublisher::relativeLocked(int hand, const int offsets[3], double out[4]) const {
    double offset[4], fromZero[4];
    quatFromRollPitchYawDeg(offsets[0], offsets[1], offsets[2], offset);
    quatMulNormalized(referenceQuat_[hand], currentQuat_[hand], fromZero);
    quatMulNormalized(offset, fromZero, out);
}

void VizFramePublisher::setAhrsFollow(bool on) {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    ahrsFollow_ = on;
    for (int hand = 0; hand < 2; ++hand) {
        if (on) {
            // A hand with an attitude takes it as zero at once; one without
            // takes the next attitude it receives.
            if (hasAhrs_[hand]) {
                conjugate(currentQuat_[hand], referenceQuat_[hand]);
                ahrsZeroPending_[hand] = false;
            } else {
                ahrsZeroPending_[hand] = true;
            }
        } else {
            hasAhrs_[hand] = false;
            ahrsZeroPending_[hand] = false;
            copyQuat(kIdentity, currentQuat_[hand]);
            copyQuat(kIdentity, referenceQuat_[hand]);
            lastFrameSeq_[hand] = -1;
        }
    }
}

void VizFramePublisher::setAhrsOffsets(int rollDeg, int pitchDeg, int yawDeg) {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    offsetsDeg_[0] = rollDeg;
    offsetsDeg_[1] = pitchDeg;
    offsetsDeg_[2] = yawDeg;
}

void VizFramePublisher::zeroAhrs() {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    for (int hand = 0; hand < 2; ++hand) {
        if (!hasAhrs_[hand]) continue;
        conjugate(currentQuat_[hand], referenceQuat_[hand]);
        ahrsZeroPending_[hand] = false;
    }
}

void VizFramePublisher::resetAhrs() {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    for (int hand = 0; hand < 2; ++hand) {
        hasAhrs_[hand] = false;
        ahrsZeroPending_[hand] = ahrsFollow_;
        copyQuat(kIdentity, currentQuat_[hand]);
        copyQuat(kIdentity, referenceQuat_[hand]);
        lastFrameSeq_[hand] = -1;
    }
}

bool VizFramePublisher::hasAhrs(int hand) const {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    return hasAhrs_[handIndex(hand)];
}

bool VizFramePublisher::isAhrsZeroPending(int hand) const {
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    return ahrsZeroPending_[handIndex(hand)];
}

bool VizFramePublisher::relativeAhrs(int hand, double* w, double* x, double* y, double* z) const {
    if (w == nullptr || x == nullptr || y == nullptr || z == nullptr) return false;
    const int h = handIndex(hand);
    std::lock_guard<std::mutex> lock(ahrsMutex_);
    if (!ahrsFollow_ || !hasAhrs_[h] || ahrsZeroPending_[h]) return false;
    double q[4];
    relativeLocked(h, offsetsDeg_, q);
    *w = q[0];
    *x = q[1];
    *y = q[2];
    *z = q[3];
    return true;
}

void VizFramePublisher::republishAhrs(int hand, int frameSeq) {
    if (sink_.load() == nullptr) return;
    const int h = handIndex(hand);
    double q[4];
    bool active = false, zeroed = false;
    {
        std::lock_guard<std::mutex> lock(ahrsMutex_);
        active = ahrsFollow_;
        copyQuat(kIdentity, q);
        if (ahrsFollow_ && hasAhrs_[h] && !ahrsZeroPending_[h]) {
            relativeLocked(h, offsetsDeg_, q);
            zeroed = true;
        }
        if (frameSeq < 0) frameSeq = lastFrameSeq_[h];
    }
    callSink(frameSeq, h, active, zeroed, q);
}

}  // namespace zeq
