// Live sessions: starting and stopping the gloves, following each hand
// worker through download, identification, streaming and its end, the
// connection settings, the serial port list and the hardware query.

#include <zeq/app_controller.h>

#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/i_viz_frame_publisher.h>
#include <zeq/qextserialenumerator.h>
#include <zeq/session_manager.h>
#include <zeq/worker_call.h>

#include <QMetaObject>
#include <QSettings>
#include <QTimer>

#include <algorithm>

namespace zeq {
namespace {

QString handWord(bool left) { return left ? QStringLiteral("左手") : QStringLiteral("右手"); }

const QString kNotStreaming = QStringLiteral("该手未开流");

}  // namespace

// --- Connection settings and ports ---------------------------------------------

void AppController::setHandTopology(int topology) {
    topology = std::clamp(topology, 0, 1);
    if (state_.sessionActive || topology == state_.handTopology) return;
    state_.handTopology = topology;
    resetHandIdentification();
    QSettings().setValue(QStringLiteral("connection/hand_topology"), topology);
    if (HandVizSink* sink = vizSink()) sink->clearFrames();
    resetAhrs();
    emitStateChanged();
}

void AppController::setHandMode(int mode) {
    if (state_.sessionActive) return;
    const int topology = mode == 2 ? 1 : 0;
    if (topology != state_.handTopology) setHandTopology(topology);
}

void AppController::setPort(QString AppState::*field, const char* key, const QString& port) {
    if (state_.sessionActive) return;
    const QString trimmed = port.trimmed();
    if (trimmed == state_.*field) return;
    state_.*field = trimmed;
    QSettings().setValue(QLatin1String(key), trimmed);
    emitStateChanged();
}

void AppController::setLeftPort(const QString& port) {
    setPort(&AppState::leftPort, "connection/left_port", port);
}

void AppController::setRightPort(const QString& port) {
    setPort(&AppState::rightPort, "connection/right_port", port);
}

void AppController::setBaudRate(int baud) {
    if (state_.sessionActive) return;
    state_.baudRate = baud;
    QSettings().setValue(QStringLiteral("connection/baud_rate"), baud);
    emitStateChanged();
}

QStringList AppController::usablePortNames(const QList<QextPortInfo>& ports) {
    QStringList names;
    for (const QextPortInfo& info : ports) {
        QString name = info.portName.trimmed();
        if (name.isEmpty()) name = info.physName.trimmed();
        if (name.isEmpty()) continue;
        const QString path = name.startsWith(QLatin1String("/dev/")) ? name : QStringLiteral("/dev/") + name;
        // Gloves come as USB serial adapters or CDC-ACM devices; built-in
        // UARTs and names of other systems are never gloves.
        if (path.startsWith(QLatin1String("/dev/ttyUSB")) || path.startsWith(QLatin1String("/dev/ttyACM"))) {
            names << name;
        }
    }
    names.removeDuplicates();
    std::sort(names.begin(), names.end());
    return names;
}

void AppController::refreshPorts() {
    const QStringList names = usablePortNames(QextSerialEnumerator::getPorts());
    emit portsChanged(names);
    emit logMessage(QStringLiteral("串口: %1 个").arg(names.size()));
}

// --- Session queries -------------------------------------------------------------

bool AppController::isHandActive(HandId hand) const { return sessions_->hasWorker(hand); }

HandWorker* AppController::handWorker(HandId hand) const { return sessions_->worker(hand); }

bool AppController::bothHandsActive() const {
    return sessions_->hasWorker(LeftHand) && sessions_->hasWorker(RightHand);
}

bool AppController::coilRootPose(int hand, float* position, float* quaternion) const {
    if (position == nullptr || quaternion == nullptr || hand < 0 || hand > 1 || !coilRootValid_[hand]) {
        return false;
    }
    std::copy(coilRootPos_[hand], coilRootPos_[hand] + 3, position);
    std::copy(coilRootQuat_[hand], coilRootQuat_[hand] + 4, quaternion);
    return true;
}

// --- Start and stop ----------------------------------------------------------------

void AppController::resetHandIdentification() {
    state_.handsIdentified = false;
    state_.port1IsLeft = true;
    state_.port2IsLeft = false;
    portHand_[0] = portHand_[1] = -1;
}

void AppController::resetFramePath() {
    expectedHands_ = 0;
    resetHubState();
    output_->resetSession();
    vizPublisher_->reset();
}

void AppController::startSession() {
    if (state_.sessionActive) return;
    if (currentUser_.isEmpty()) {
        emit logMessage(QStringLiteral("请先登录用户"));
        return;
    }
    if (state_.playbackMode) {
        emit logMessage(QStringLiteral("播放中，无法开始 live 会话"));
        return;
    }

    sessionGeneration_.fetch_add(1);
    sessions_->stopAll();
    resetFramePath();
    if (HandVizSink* sink = vizSink()) sink->clearFrames();
    resetAhrs();
    state_.liveFrameSeen = false;
    resetHandIdentification();

    const bool twoGloves = state_.handTopology == 1;
    if (state_.leftPort.isEmpty()) {
        emit logMessage(twoGloves ? QStringLiteral("端口1未设置") : QStringLiteral("端口未设置"));
        return;
    }
    if (twoGloves && state_.rightPort.isEmpty()) {
        emit logMessage(QStringLiteral("端口2未设置"));
        return;
    }
    if (twoGloves && state_.rightPort == state_.leftPort) {
        emit logMessage(QStringLiteral("端口1与端口2冲突"));
        return;
    }

    sessionFailed_ = false;
    state_.sessionActive = true;
    state_.statusText = QStringLiteral("下载解耦参数...");
    emitStateChanged();

    const int baud = state_.baudRate;
    if (!sessions_->startHand(LeftHand, state_.leftPort, baud,
                              [this](HandWorker* worker, int slot) { wireWorker(worker, slot); })) {
        state_.sessionActive = false;
        state_.statusText = QStringLiteral("启动失败");
        emitStateChanged();
        return;
    }
    expectedHands_ += 1;

    if (twoGloves) {
        // Port 2 counts from now on, so that port 1 ending first does not end
        // the session while port 2 is still due.
        expectedHands_ += 1;
        const std::uint64_t generation = sessionGeneration_.load();
        QTimer::singleShot(kSecondPortDelayMs, Qt::PreciseTimer, this,
                           [this, generation, baud] { startSecondPort(generation, baud); });
    }
}

void AppController::startSecondPort(std::uint64_t generation, int baud) {
    // Armed by a session that has been stopped or replaced since: the current
    // session counted its own hands and arms its own start.
    if (generation != sessionGeneration_.load()) return;
    if (state_.sessionActive && !state_.rightPort.isEmpty()) {
        if (sessions_->startHand(RightHand, state_.rightPort, baud,
                                 [this](HandWorker* worker, int slot) { wireWorker(worker, slot); })) {
            return;
        }
        emit logMessage(QStringLiteral("[err] 端口2启动失败（可能被旧会话占用）"));
    }
    // Port 2 will not run in this session: it no longer keeps the session
    // alive, and when port 1 has already ended, the session ends now.
    handEnded();
}

void AppController::stopSession() {
    sessionGeneration_.fetch_add(1);
    stopRawDump();
    sessions_->stopAll();
    resetFramePath();
    state_.sessionActive = false;
    state_.statusText = QStringLiteral("已停止");
    if (!state_.playbackMode) state_.liveFrameSeen = false;
    resetHandIdentification();
    stopTrackers();
    if (HandVizSink* sink = vizSink()) sink->clearFrames();
    resetAhrs();
    emitStateChanged();
    emit logMessage(QStringLiteral("stopSession()"));
}

// --- Worker wiring and signals -----------------------------------------------------

void AppController::wireWorker(HandWorker* worker, int portIndex) {
    worker->setUserName(currentUser_);

    // Every handler but the coil-root cache belongs to the session that wired
    // it; a stop or restart makes the old workers' late signals harmless.
    const std::uint64_t generation = sessionGeneration_.load();
    const auto current = [this, generation] { return sessionGeneration_.load() == generation; };
    const int p = portIndex;
    connect(
        worker, &HandWorker::statusMessage, this,
        [this, current](const QString& msg) {
            if (current()) emit logMessage(msg);
        },
        Qt::QueuedConnection);
    connect(
        worker, &HandWorker::failed, this,
        [this, current, p](const QString& error) {
            if (current()) onWorkerFailed(p, error);
        },
        Qt::QueuedConnection);
    connect(
        worker, &HandWorker::paramsReady, this,
        [this, current, p](const QStringList& paths, bool leftHand) {
            if (current()) onParamsReady(p, paths, leftHand);
        },
        Qt::QueuedConnection);
    connect(
        worker, &HandWorker::streamingStarted, this,
        [this, current] {
            if (current()) onStreamingStarted();
        },
        Qt::QueuedConnection);
    // The hub runs in the hand thread, once per frame. The connection lives
    // as long as the worker, which may outlive this controller.
    connect(
        worker, &HandWorker::frameReady, worker,
        [this, gate = workerGate_, generation, p](const HandFrameSnapshot& snap) {
            const std::shared_lock<std::shared_mutex> inside(gate->mutex);
            if (gate->open) onHandFrame(snap, generation, p);
        },
        Qt::DirectConnection);
    connect(
        worker, &HandWorker::coilRootPoseReady, this,
        [this](int hand, float x, float y, float z, float qw, float qx, float qy, float qz) {
            if (hand < 0 || hand > 1) return;
            coilRootValid_[hand] = true;
            const float pos[3] = {x, y, z};
            const float quat[4] = {qw, qx, qy, qz};
            std::copy(pos, pos + 3, coilRootPos_[hand]);
            std::copy(quat, quat + 4, coilRootQuat_[hand]);
            emit coilRootPoseChanged();
        },
        Qt::QueuedConnection);
    connect(
        worker, &HandWorker::finished, this,
        [this, current, p] {
            if (current()) onWorkerFinished(p);
        },
        Qt::QueuedConnection);

    // The thread has not started yet, so the worker can be written directly.
    worker->setEnableZupt(state_.enableZupt);
    worker->setEnablePureMag(state_.enablePureMag);
    worker->setMagInterfOptions(magInterfOptions_);
    worker->setPinchEnabled(state_.pinchEnabled);
    worker->setMagDisturbEnabled(state_.magDisturbEnabled);
    worker->setTrackPointsEnabled(state_.showTrackPoints);
    worker->setCoilRootEnabled(state_.showCoilRootPose);
    HandWorker::setPeriodicTimeSyncEnabled(state_.timeSyncEnabled);
}

void AppController::closeWorkerGate() {
    const std::unique_lock<std::shared_mutex> shut(workerGate_->mutex);
    workerGate_->open = false;
}

void AppController::onWorkerFailed(int portIndex, const QString& error) {
    sessionFailed_ = true;
    emit logMessage(QStringLiteral("[err] %1").arg(error));
    state_.sessionActive = false;
    state_.statusText = QStringLiteral("失败");
    emitStateChanged();
    // The failed worker ends by itself; each worker's own finished counts it
    // off, so the last one to end closes the session.
    sessions_->stopHand(portIndex == 0 ? RightHand : LeftHand);
    settleFailedSession();
}

void AppController::onParamsReady(int portIndex, const QStringList& paths, bool leftHand) {
    emit logMessage(QStringLiteral("paramsReady left=%1 count=%2 slot=%3")
                        .arg(leftHand ? 1 : 0)
                        .arg(paths.size())
                        .arg(portIndex));
    for (const QString& path : paths) emit logMessage(QStringLiteral("  %1").arg(path));
    // A session that already failed keeps its status until its last worker ends.
    if (!state_.sessionActive) return;
    state_.statusText = QStringLiteral("初始化 Runtime/IK...");
    identifyHand(portIndex, leftHand);
    if (state_.sessionActive) emitStateChanged();
}

void AppController::identifyHand(int portIndex, bool leftHand) {
    if (portIndex < 0 || portIndex > 1) return;
    portHand_[portIndex] = leftHand ? 0 : 1;

    if (state_.handTopology != 1) {
        state_.handMode = leftHand ? 0 : 1;
        state_.handsIdentified = true;
        state_.port1IsLeft = leftHand;
        state_.port2IsLeft = false;
        emit logMessage(QStringLiteral("已识别手型：%1").arg(handWord(leftHand)));
        emitStateChanged();
        return;
    }
    if (portHand_[0] < 0 || portHand_[1] < 0) return;
    if (portHand_[0] == portHand_[1]) {
        handConflict();
        return;
    }
    state_.handsIdentified = true;
    state_.handMode = 2;
    state_.port1IsLeft = portHand_[0] == 0;
    state_.port2IsLeft = portHand_[1] == 0;
    emit logMessage(QStringLiteral("已识别手型：端口1=%1，端口2=%2")
                        .arg(handWord(state_.port1IsLeft), handWord(state_.port2IsLeft)));
    emitStateChanged();
}

void AppController::handConflict() {
    sessionFailed_ = true;
    emit logMessage(QStringLiteral("[err] 手型冲突：两台设备为同一只手，已停止会话"));
    state_.sessionActive = false;
    state_.statusText = QStringLiteral("失败");
    resetHandIdentification();
    emitStateChanged();
    // Both workers' finished signals still belong to this session and count
    // it down to its end.
    sessions_->stopAll();
    settleFailedSession();
}

// Frames the failed session published before its hands stopped are not
// delivered any more: a delivery shows the session as running again. The
// stop runs the event loop, so one may have done so already.
void AppController::settleFailedSession() {
    if (!state_.playbackMode) resetHubState();
    if (state_.statusText == QStringLiteral("失败")) return;
    state_.statusText = QStringLiteral("失败");
    emitStateChanged();
}

void AppController::onStreamingStarted() {
    // A late start of the other glove must not paint a failed session as running.
    if (!state_.sessionActive) return;
    state_.statusText = QStringLiteral("运行中");
    emitStateChanged();
    emit logMessage(QStringLiteral("streamingStarted → 状态=运行中"));
}

void AppController::onWorkerFinished(int portIndex) {
    if (!rawDumpFolder_.isEmpty()) stopRawDump();
    sessions_->releaseSlot(portIndex);
    // A hand that ends while the other goes on (its glove was lost) must not
    // stay on screen as if live: its frames no longer count and the view is
    // cleared as at a stop; the other hand's next frame brings it back. Its
    // thread has left its frame loop, so nothing writes that buffer now. A
    // glove that never named its hand never published a frame.
    if (expectedHands_ > 1 && !state_.playbackMode && (portIndex == 0 || portIndex == 1) &&
        portHand_[portIndex] >= 0) {
        const int hand = portHand_[portIndex] == 0 ? 0 : 1;
        buffers_[hand].reset();
        lastDeliveredSeq_[hand] = 0;
        if (HandVizSink* sink = vizSink()) sink->clearFrames();
        // Its magnetic-source pose goes too: readers ask for both hands'
        // poses whenever the other hand's changes.
        coilRootValid_[hand] = false;
        emitStateChanged();
        emit coilRootPoseChanged();
    }
    handEnded();
}

void AppController::handEnded() {
    // Nothing left to count: the session has ended already.
    if (expectedHands_ <= 0) return;
    if (--expectedHands_ > 0) return;
    // Nothing the ended session published is shown after its end.
    if (!state_.playbackMode) resetHubState();
    state_.sessionActive = false;
    state_.statusText = sessionFailed_ ? QStringLiteral("失败") : QStringLiteral("已停止");
    if (!state_.playbackMode) state_.liveFrameSeen = false;
    resetHandIdentification();
    stopTrackers();
    // As at a stop: the hands of a session that ended by itself are not
    // left on screen, frozen, as if live.
    if (!state_.playbackMode) {
        if (HandVizSink* sink = vizSink()) sink->clearFrames();
    }
    emitStateChanged();
    emit logMessage(sessionFailed_ ? QStringLiteral("会话失败结束") : QStringLiteral("会话结束"));
}

// --- Hardware query ------------------------------------------------------------------

void AppController::requestHardwareInfo(HandId hand) {
    const auto notStreaming = [this, hand] {
        emit hardwareInfoReady(hand, false, HardwareDeviceInfo{}, kNotStreaming);
    };
    HandWorker* worker = handWorker(hand);
    if (worker == nullptr) {
        notStreaming();
        return;
    }
    // Both run in a hand thread (or wherever the job is dropped) and may
    // outlive this controller.
    const std::shared_ptr<WorkerGate> gate = workerGate_;
    const bool posted = postToWorker(
        worker,
        [this, gate, worker, hand] {
            HardwareDeviceInfo info{};
            QString error;
            const bool ok = worker->queryHardwareInfo(&info, &error);
            const std::shared_lock<std::shared_mutex> inside(gate->mutex);
            if (!gate->open) return;
            QMetaObject::invokeMethod(
                this, [this, hand, ok, info, error] { emit hardwareInfoReady(hand, ok, info, error); },
                Qt::QueuedConnection);
        },
        // The hand thread left its loop before it got to the job.
        [this, gate, notStreaming] {
            const std::shared_lock<std::shared_mutex> inside(gate->mutex);
            if (gate->open) QMetaObject::invokeMethod(this, notStreaming, Qt::QueuedConnection);
        });
    if (!posted) notStreaming();
}

}  // namespace zeq
