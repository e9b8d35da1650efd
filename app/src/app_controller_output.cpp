// Output settings, the record switch, and playback: entering and leaving
// it, its transport operations, and the frames it hands the view.

#include <zeq/app_controller.h>

#include <zeq/hand_viz_sink.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/i_playback_coordinator.h>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>

#include <algorithm>
#include <climits>

namespace zeq {

namespace {

constexpr int kDefaultUdpPort = 15001;

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

// Names as the log lines print them; an unknown mode prints as mode 0.
QString udpModeName(int mode) {
    switch (mode) {
    case UdpQtvxV4WristJoints: return QStringLiteral("QTVX-wrist");
    case UdpQ8WholeBody: return QStringLiteral("MOCAP-Q8");
    case UdpQtvxV4ForearmJoints: return QStringLiteral("QTVX-forearm");
    case UdpMvqtV3CoilPosesImu: return QStringLiteral("MVQT-v3");
    default: return QStringLiteral("MVQT");
    }
}

const QString kNoRecordingInPlayback = QStringLiteral("回放模式中无法录制");
const QString kWaitingForRecordingText = QStringLiteral("等待录制保存完成...");
const QString kCutRecordingText = QStringLiteral("回放：录制的最后一行不完整，已略去");

// The wait cursor over every window of the program for the scope. A
// controller without windows (console run, tests) shows none.
class BusyCursor {
public:
    BusyCursor() : shown_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (shown_) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~BusyCursor() {
        if (shown_) QGuiApplication::restoreOverrideCursor();
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    const bool shown_;
};

}  // namespace

// --- Output settings and recording ------------------------------------------------

OutputCounters AppController::outputCounters() const { return output_->counters(); }

void AppController::applyOutputSettings(const OutputSettings& settings) {
    outputSettings_ = settings;
    OutputSettings& s = outputSettings_;
    if (s.udpTargetPort < 1 || s.udpTargetPort > 65535) s.udpTargetPort = kDefaultUdpPort;
    // The record switch refuses to record played-back frames; applied
    // settings must not get round it.
    if (s.recordEnabled && state_.playbackMode) {
        s.recordEnabled = false;
        emit logMessage(kNoRecordingInPlayback);
    }
    output_->setUdpTarget(s.udpTargetIp, s.udpTargetPort);
    output_->setUdpMode(s.udpMode);
    output_->setExportCoordFrame(s.coordFrame);
    output_->setUdpSendHz(s.sendHz);
    output_->setUdpEnabled(s.udpEnabled);
    output_->setStorageDirectory(s.storageDirectory);
    output_->setRecordFileFormat(s.recordFileFormat);
    output_->setRecording(s.recordEnabled);
    refreshRecordingState();
    emit logMessage(QStringLiteral("出口设置: UDP=%1 mode=%2 coord=%3 %4Hz %5:%6 record=%7 fmt=%8 dir=%9")
                        .arg(onOff(s.udpEnabled), udpModeName(s.udpMode),
                             s.coordFrame == 0 ? QStringLiteral("IK") : QStringLiteral("inertial"))
                        .arg(s.sendHz)
                        .arg(s.udpTargetIp)
                        .arg(s.udpTargetPort)
                        .arg(onOff(s.recordEnabled),
                             s.recordFileFormat == 1 ? QStringLiteral("BVH") : QStringLiteral("CSV"),
                             s.storageDirectory.isEmpty() ? QStringLiteral("(未设置)")
                                                          : s.storageDirectory));
}

void AppController::setRecording(bool on) {
    if (on && state_.playbackMode) {
        emit logMessage(kNoRecordingInPlayback);
        refreshRecordingState();
        return;
    }
    if (on == outputSettings_.recordEnabled) {
        refreshRecordingState();
        return;
    }
    outputSettings_.recordEnabled = on;
    output_->setRecording(on);
    refreshRecordingState();
    emit logMessage(QStringLiteral("运输栏录制: %1").arg(on ? QStringLiteral("开") : QStringLiteral("关")));
}

void AppController::refreshRecordingState() {
    const bool recording = output_->isRecording();
    // The state record and the progress signal carry an int: a count past its
    // range (years of recording) shows as the largest one.
    const int frames = static_cast<int>(std::min<qint64>(output_->recordedFrameCount(), INT_MAX));
    // A recording that was refused, could not open its folder or stopped on
    // a write error leaves the switch off: the recorder has said why. The
    // transport bar shows a pressed record button as recording until it
    // hears otherwise, so it is told even when no recording ever ran; and a
    // later settings edit or press must not find the switch still on.
    bool switchedOff = false;
    if (outputSettings_.recordEnabled && !output_->isRecordingSwitchedOn()) {
        outputSettings_.recordEnabled = false;
        switchedOff = true;
    }
    if (recording != state_.csvRecording || switchedOff) {
        state_.csvRecording = recording;
        state_.recordedFrames = frames;
        emit csvRecordProgress(recording, frames);
        emitStateChanged();
    } else if (frames != state_.recordedFrames) {
        state_.recordedFrames = frames;
        emit csvRecordProgress(recording, frames);
    }
}

// --- Entering and leaving playback -------------------------------------------------

bool AppController::enterPlayback(const QString& folder, QString* error) {
    // The switch, not only the reported state: a recording whose start has
    // not been reported yet records all the same.
    if (state_.csvRecording || outputSettings_.recordEnabled) setRecording(false);
    // The folder may be the session just stopped: it is read once its last
    // rows are on disk, not while the recorder still writes them. Any other
    // folder opens at once, however long a recorder takes to close.
    if (output_->isSessionBeingWritten(folder) && !waitForRecordedSession(folder, error)) return false;
    liveFrameHold_.store(true, std::memory_order_seq_cst);
    // A hand thread may have passed its hold check just before; the buffers
    // are ours only once it has left its write.
    waitForHubWriters();
    if (state_.sessionActive) {
        emit logMessage(QStringLiteral("进入回放：串口保持连接，暂停 live 画面与 UDP"));
    }
    playbackStop();
    if (state_.statusText == kCutRecordingText) state_.statusText = statusBeforeCutNotice_;
    if (!playback_->openSession(folder, error)) {
        liveFrameHold_.store(false, std::memory_order_seq_cst);
        return false;
    }
    resetFrameBuffers();
    if (HandVizSink* sink = vizSink()) sink->clearFrames();
    state_.playbackFolder = folder;
    // A recorder killed or cut off from power leaves its last row in part:
    // the whole rows play, and the window says why the end is missing.
    if (playback_->lastRowCut()) {
        statusBeforeCutNotice_ = state_.statusText;
        state_.statusText = kCutRecordingText;
        emit logMessage(
            QStringLiteral(
                "[warn] 回放：%1 的最后一行不完整（录制曾被中断），已略去，回放其前 %2 帧")
                .arg(folder)
                .arg(playback_->frameCount()));
    }
    syncPlaybackState();
    playbackPlay();
    return true;
}

bool AppController::waitForRecordedSession(const QString& folder, QString* error) {
    // The GUI thread blocks here: the cursor and the status line are set
    // before, so that the window says why it does not answer.
    const QString shownText = state_.statusText;
    bool closed = false;
    {
        const BusyCursor busy;
        state_.statusText = kWaitingForRecordingText;
        emitStateChanged();
        closed = output_->waitForSessionClosed(folder, recordingCloseWaitMs_);
    }
    state_.statusText = shownText;
    emitStateChanged();
    if (closed) return true;
    // A half-closed session would play back short without a word: refused.
    const QString seconds = QString::number(recordingCloseWaitMs_ / 1000.0);
    if (error) {
        *error = QStringLiteral("该会话仍在录制保存中，等待 %1 秒仍未写完，未打开回放，请稍后再试:\n%2")
                     .arg(seconds, folder);
    }
    emit logMessage(QStringLiteral("[warn] 回放：录制保存 %1 秒未完成，未打开 %2").arg(seconds, folder));
    return false;
}

void AppController::exitPlayback() {
    if (!state_.playbackMode && !playback_->hasSession()) return;
    playback_->closeSession();
    state_.playbackMode = false;
    state_.playbackPlaying = false;
    state_.playbackFinished = false;
    state_.playbackFolder.clear();
    state_.playbackIndex = -1;
    state_.playbackFrameCount = 0;
    state_.playbackCurrentMs = 0;
    state_.playbackTotalMs = 0;
    if (state_.statusText == kCutRecordingText) state_.statusText = statusBeforeCutNotice_;
    // The hold is still set: no hand thread writes the buffers here.
    resetFrameBuffers();
    output_->resetSession();
    if (state_.sessionActive) {
        if (HandVizSink* sink = vizSink()) sink->clearFrames();
        emit logMessage(QStringLiteral("已退出回放，恢复 live 画面与 UDP"));
    } else {
        emit logMessage(QStringLiteral("已退出回放模式（画面保持最后一帧）"));
    }
    liveFrameHold_.store(false, std::memory_order_seq_cst);
    emitStateChanged();
}

// --- Transport ------------------------------------------------------------------------

void AppController::playbackPlay() {
    if (playback_->hasSession()) playback_->play();
    syncPlaybackState();
}

void AppController::playbackPause() {
    playback_->pause();
    syncPlaybackState();
}

void AppController::togglePlayback() {
    if (!playback_->hasSession()) return;
    if (playback_->isPlaying()) {
        playbackPause();
    } else {
        playbackPlay();
    }
}

void AppController::playbackStop() {
    playback_->stop();
    syncPlaybackState();
}

void AppController::playbackStepBackward() {
    playback_->stepBackward();
    syncPlaybackState();
}

void AppController::playbackStepForward() {
    playback_->stepForward();
    syncPlaybackState();
}

void AppController::playbackRewind() {
    playback_->jumpToStart();
    syncPlaybackState();
}

void AppController::playbackSeek(int index) {
    playback_->seek(index);
    syncPlaybackState();
}

void AppController::syncPlaybackState() {
    const bool open = playback_->hasSession();
    state_.playbackMode = open;
    state_.playbackPlaying = playback_->isPlaying();
    if (open) {
        state_.playbackFinished = playback_->isFinished();
        state_.playbackIndex = playback_->currentIndex();
        state_.playbackFrameCount = playback_->frameCount();
        state_.playbackCurrentMs = playback_->currentMs();
        state_.playbackTotalMs = playback_->totalMs();
    } else {
        state_.playbackFolder.clear();
        state_.playbackFinished = false;
        state_.playbackCurrentMs = 0;
        state_.playbackTotalMs = 0;
        state_.playbackIndex = -1;
        state_.playbackFrameCount = 0;
        if (!state_.sessionActive) state_.liveFrameSeen = false;
    }
    emitStateChanged();
}

void AppController::publishPlaybackProgress() {
    const bool open = playback_->hasSession();
    state_.playbackIndex = open ? playback_->currentIndex() : -1;
    state_.playbackFrameCount = open ? playback_->frameCount() : 0;
    state_.playbackCurrentMs = open ? playback_->currentMs() : 0;
    state_.playbackTotalMs = open ? playback_->totalMs() : 0;
    emit playbackProgress(state_.playbackIndex, state_.playbackFrameCount, state_.playbackCurrentMs,
                          state_.playbackTotalMs);
}

void AppController::handlePlaybackFrame(const HandFrameSnapshot& left, const HandFrameSnapshot& right,
                                        std::uint8_t flags) {
    if (!state_.liveFrameSeen) {
        state_.liveFrameSeen = true;
        emitStateChanged();
    }
    const bool hasLeft = (flags & 1u) != 0;
    const bool hasRight = (flags & 2u) != 0;
    if (hasLeft) emit statusFrame(left);
    if (hasRight) emit statusFrame(right);

    HandVizSink* sink = vizSink();
    if (sink == nullptr) return;
    // The snapshot's own hand names its buffer, whichever side it came in on.
    for (const HandFrameSnapshot* snap : {hasLeft ? &left : nullptr, hasRight ? &right : nullptr}) {
        if (snap == nullptr) continue;
        buffers_[snap->hand == 0 ? 0 : 1].write(*snap);
        sink->onPlaybackFrame(*snap);
    }
}

// --- Requests of the transport bar and the main window -------------------------------

void AppController::setTransportBarVisible(bool visible) {
    if (visible == transportBarVisible_) return;
    transportBarVisible_ = visible;
    emit transportBarVisibilityChanged(visible);
}

void AppController::requestSettings() { emit settingsRequested(); }

void AppController::requestHelp() { emit helpRequested(); }

void AppController::requestAbout() { emit aboutRequested(); }

}  // namespace zeq
