/*
 * Keeps one of two tracker sources running behind a single Qt object and republishes its rows. The
 * poll timer reads the source named by source_, stores the rows, then emits polled() and,
 * throttled, updated(). Changing the source tears the other one down. connectPico() blocks its
 * caller in a nested event loop, so other methods can run during the wait; they end it through
 * endConnectWait(), which shares connectWait_ and connectWaitEnded_ with it.
 */
#include <zeq/tracker_pose_service.h>

#include <QEventLoop>
#include <QSettings>
#include <QTimer>

namespace zeq {

namespace {

const QString kNotPicoSource = QStringLiteral("当前不是 PICO Tracker 源");
const QString kNoPicoData = QStringLiteral("3s 内未收到合法 Pico 数据包");
const QString kConnectRunning = QStringLiteral("Pico 连接进行中");
const QString kDefaultListenAddress = QStringLiteral("0.0.0.0");

}  // namespace

QString TrackerPoseService::listenAddressKey() { return QStringLiteral("pico/listen_address"); }

TrackerPoseService::TrackerPoseService(QObject* parent) : ITrackerPoseService(parent) {
    pico_.setMonotonicClock(clock_);
}

TrackerPoseService::~TrackerPoseService() { shutdown(); }

// The receiver must run on the same clock as the service, because hasFreshPicoData() subtracts a
// receiver stamp from clock_().
void TrackerPoseService::setMonotonicClock(MonotonicClock clock) {
    clock_ = std::move(clock);
    pico_.setMonotonicClock(clock_);
}

// The first poll runs before this returns, so a listener that needs it must be connected
// beforehand. Polling starts slow and poll() raises the rate once a source is live.
void TrackerPoseService::startPolling() {
    if (pollTimer_) return;
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, &TrackerPoseService::poll);
    pollTimer_->start(kSlowPollMs);
    poll();
}

bool TrackerPoseService::isPollingFast() const {
    return pollTimer_ && pollTimer_->interval() == kFastPollMs;
}

void TrackerPoseService::setFastPolling(bool fast) {
    if (!pollTimer_) return;
    const int interval = fast ? kFastPollMs : kSlowPollMs;
    // Setting the interval of a running QTimer restarts it, so an unchanged value is left alone.
    if (pollTimer_->interval() != interval) pollTimer_->setInterval(interval);
}

void TrackerPoseService::poll() {
    const qint64 now = clock_();
    if (source_ == TrackerSource::Pico) {
        setFastPolling(pico_.isListening());
        if (pico_.isListening()) picoRows_ = pico_.readPending();
    } else {
        if (!openVr_.isConnected()) {
            setFastPolling(false);
            // Between retries nothing is emitted, not even polled().
            if (now < nextOpenVrRetryMs_) return;
            QString error;
            // Taken before the attempt, since tryConnect() can replace the stored text that is
            // compared below.
            const QString errorBefore = openVr_.lastError();
            if (!openVr_.tryConnect(&error)) {
                nextOpenVrRetryMs_ = now + kOpenVrRetryMs;
                if (!openVrUnavailableLogged_) {
                    openVrUnavailableLogged_ = true;
                    emit logMessage(QStringLiteral("[openvr] 暂不可用（将每 2s 重试）: %1").arg(error));
                }
                // Listeners showing the connection state need to hear of a
                // new error text too, not only of rows going away.
                if (!viveRows_.isEmpty() || openVr_.lastError() != errorBefore) {
                    viveRows_.clear();
                    emit updated();
                }
                emit polled();
                return;
            }
            openVrUnavailableLogged_ = false;
            nextOpenVrRetryMs_ = 0;
            // This flag is cleared on leaving the source, not on a lost connection, so a reconnect
            // within the same session is not logged again.
            if (!openVrConnectedLogged_) {
                openVrConnectedLogged_ = true;
                emit logMessage(QStringLiteral("[openvr] connected: %1").arg(openVr_.runtimeText()));
            }
        }
        setFastPolling(true);
        viveRows_ = openVr_.rowsWithOrigin();
    }
    emit polled();
    // updatedOnce_ lets the first update through whatever the clock reads; with a clock starting
    // near zero the difference alone could hold it back.
    if (!updatedOnce_ || now - lastUpdatedMs_ >= kUpdatedThrottleMs) {
        updatedOnce_ = true;
        lastUpdatedMs_ = now;
        emit updated();
    }
}

void TrackerPoseService::shutdown() {
    endConnectWait();
    if (pollTimer_) pollTimer_->stop();
    openVr_.shutdown();
    pico_.stop();
}

// The wall stamp only tells whether a datagram has arrived; the age comes from the monotonic one.
// The limit is inclusive: with a stamp of 5000 and maxAgeMs 1000, 6000 is still fresh and 6001 is
// not.
bool TrackerPoseService::hasFreshPicoData(int maxAgeMs) const {
    if (!pico_.isListening() || !pico_.hasFrame() || pico_.lastDatagramMs() <= 0) return false;
    return clock_() - pico_.lastDatagramMonotonicMs() <= maxAgeMs;
}

bool TrackerPoseService::isOpenVrConnected() const {
    return source_ == TrackerSource::Vive && openVr_.isConnected();
}

void TrackerPoseService::setSource(TrackerSource source) {
    if (source == source_) return;
    // Switched off while source_ still names the old source, so listeners to that signal see the
    // state it belonged to. source_ must then change before stopInactiveSource(), which stops
    // whichever source is not current.
    setSpatialLocateEnabled(false);
    source_ = source;
    stopInactiveSource();
    emit sourceChanged(source);
    emit updated();
    emit polled();
}

void TrackerPoseService::stopInactiveSource() {
    endConnectWait();
    if (source_ == TrackerSource::Vive) {
        if (pico_.isListening()) pico_.stop();
        picoRows_.clear();
    } else {
        if (openVr_.isConnected()) openVr_.shutdown();
        viveRows_.clear();
        // Clearing the retry time and both log flags makes a return to this source try at once and
        // report its outcome afresh.
        nextOpenVrRetryMs_ = 0;
        openVrConnectedLogged_ = false;
        openVrUnavailableLogged_ = false;
    }
}

void TrackerPoseService::setSpatialLocateEnabled(bool enabled) {
    if (enabled == spatialLocate_) return;
    spatialLocate_ = enabled;
    emit spatialLocateChanged(enabled);
    emit polled();
}

void TrackerPoseService::endConnectWait() {
    if (!connectWait_) return;
    // quit() only asks the loop to finish; connectPico() resumes after the caller has unwound. The
    // flag tells it that the wait was cancelled, even if a frame came in.
    connectWaitEnded_ = true;
    connectWait_->quit();
}

bool TrackerPoseService::failConnect(const QString& reason, QString* error) {
    if (error) *error = reason;
    emit logMessage(QStringLiteral("[pico] 连接失败: %1").arg(reason));
    emit updated();
    return false;
}

bool TrackerPoseService::connectPico(quint16 port, QString* error) {
    if (connectWait_) {
        // A second receiver start would pull the socket from under the wait.
        if (error) *error = kConnectRunning;
        return false;
    }
    if (source_ != TrackerSource::Pico) {
        if (error) *error = kNotPicoSource;
        return false;
    }
    // Read on each connect, so a changed setting applies to the next attempt.
    pico_.setListenAddress(QSettings().value(listenAddressKey(), kDefaultListenAddress).toString());
    QString startError;
    if (!pico_.start(port, &startError)) return failConnect(startError, error);
    picoRows_ = pico_.readPending();
    emit logMessage(QStringLiteral("[pico] 等待数据包（最多 3s）… 端口 %1").arg(port));

    auto* loop = new QEventLoop;
    auto* check = new QTimer;
    auto* deadline = new QTimer;
    check->setInterval(kConnectCheckMs);
    deadline->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the wait promises 3 s.
    deadline->setTimerType(Qt::PreciseTimer);
    // The wait reads the socket itself and so works without startPolling(). If poll() takes the
    // frame first, hasFrame() still ends the wait at the next check.
    connect(check, &QTimer::timeout, this, [this, loop] {
        picoRows_ = pico_.readPending();
        if (pico_.hasFrame()) loop->quit();
    });
    connect(deadline, &QTimer::timeout, loop, &QEventLoop::quit);
    connectWait_ = loop;
    connectWaitEnded_ = false;
    check->start();
    deadline->start(kConnectDeadlineMs);
    loop->exec();
    check->stop();
    deadline->stop();
    delete check;
    delete deadline;
    delete loop;
    connectWait_ = nullptr;

    // A cancelled wait counts as failed even when a frame has arrived.
    if (!connectWaitEnded_ && pico_.hasFrame()) {
        emit logMessage(QStringLiteral("[pico] 已收到数据: 端口 %1").arg(port));
        emit updated();
        emit polled();
        return true;
    }
    // Stopped and cleared before any signal goes out, so handlers already see the disconnected
    // state.
    pico_.stop();
    picoRows_.clear();
    failConnect(kNoPicoData, error);
    emit polled();
    return false;
}

void TrackerPoseService::disconnectPico() {
    endConnectWait();
    if (!pico_.isListening() && picoRows_.isEmpty()) return;
    pico_.stop();
    picoRows_.clear();
    if (source_ == TrackerSource::Pico) setSpatialLocateEnabled(false);
    emit logMessage(QStringLiteral("[pico] UDP 监听已停止"));
    emit updated();
    emit polled();
}

bool TrackerPoseService::setOrigin(const QString& serial) {
    if (source_ != TrackerSource::Vive) return false;
    if (!openVr_.setOriginBySerial(serial)) return false;
    // Rows are recomputed here so that the new origin shows without waiting for the next poll.
    viveRows_ = openVr_.rowsWithOrigin();
    emit updated();
    emit polled();
    return true;
}

void TrackerPoseService::resetOrigin() {
    if (source_ != TrackerSource::Vive) return;
    openVr_.clearOrigin();
    viveRows_ = openVr_.rowsWithOrigin();
    emit updated();
    emit polled();
}

void TrackerPoseService::setHandTrackerSerial(int hand, const QString& serial) {
    const int i = index(hand);
    const QString t = serial.trimmed();
    if (t == handTrackerSerial_[i]) return;
    // One serial can serve only one hand, so assigning it moves it: if hand 0 holds "A" and hand 1
    // is given "A", hand 0 becomes empty. An empty serial unassigns this hand and leaves the other
    // alone.
    if (!t.isEmpty() && handTrackerSerial_[1 - i] == t) handTrackerSerial_[1 - i].clear();
    handTrackerSerial_[i] = t;
    emit updated();
    emit polled();
}

// The value stays pending until applyWristOffsets() copies both hands together; listeners hear of
// it early only while point display is on.
void TrackerPoseService::setWristOffsetMm(int hand, double x, double y, double z) {
    pendingWristOffsetMm_[index(hand)] = {x, y, z};
    if (pointDisplay_) emit polled();
}

void TrackerPoseService::applyWristOffsets() {
    wristOffsetMm_[0] = pendingWristOffsetMm_[0];
    wristOffsetMm_[1] = pendingWristOffsetMm_[1];
    emit polled();
}

void TrackerPoseService::setPointDisplayEnabled(bool enabled) {
    if (enabled == pointDisplay_) return;
    pointDisplay_ = enabled;
    emit polled();
}

}  // namespace zeq
