/*
 * Test doubles that let a controller run with every neighbour replaced by something a test can
 * steer and inspect. A test sets up ScopedAppEnvironment before its controller, then hands over
 * the factories from Fakes::services(). Each factory builds its fake when called and leaves a raw
 * pointer in Fakes for the test. From there data runs two ways: calls into a fake end in counters,
 * string lists or plain fields that the test reads, and fields the test writes decide what the
 * fake answers. The atomic counters may be bumped from another thread while a test polls them; the
 * plain fields carry no such protection.
 */
#pragma once

// Shared by the controller tests: the application object, a settings store
// and data root in temporary folders, and recording fakes of every
// neighbour service, handed to the controller through its constructor.

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <zeq/app_controller.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/i_calib_session_controller.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/i_playback_coordinator.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/i_viz_frame_publisher.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace apptest {

using qttestutil::coreApp;
using qttestutil::pumpUntil;
using qttestutil::pumpFor;

// The application's settings store and data root, each in a fresh
// temporary folder for the fixture's lifetime.
class ScopedAppEnvironment {
public:
    // The order matters: the application object comes first, then the names and paths.
    // QSettings::setPath only affects QSettings objects created afterwards, so this has to be
    // constructed before the controller or anything else that opens the settings.
    ScopedAppEnvironment() {
        coreApp();
        QCoreApplication::setOrganizationName(QStringLiteral("ZeloraTest"));
        QCoreApplication::setApplicationName(QStringLiteral("app_tests"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
        // qgetenv gives an empty array both for an unset variable and for one set to nothing, so
        // the flag on the next line records which it was. Both are read before the variable is
        // overwritten.
        previousDataRoot_ = qgetenv("ZELORA_DATA_ROOT");
        hadDataRoot_ = qEnvironmentVariableIsSet("ZELORA_DATA_ROOT");
        qputenv("ZELORA_DATA_ROOT", dataDir_.path().toUtf8());
    }
    // Only the environment variable is put back. The application names and the settings paths are
    // process-wide and stay until the next environment sets them again.
    ~ScopedAppEnvironment() {
        if (hadDataRoot_) {
            qputenv("ZELORA_DATA_ROOT", previousDataRoot_);
        } else {
            qunsetenv("ZELORA_DATA_ROOT");
        }
    }
    QString dataRoot() const { return dataDir_.path(); }

private:
    // Members go after the destructor body has run, so the variable no longer points at the data
    // folder by the time QTemporaryDir removes it.
    QTemporaryDir settingsDir_;
    QTemporaryDir dataDir_;
    QByteArray previousDataRoot_;
    bool hadDataRoot_ = false;
};

// Lines the controller logs, collected on the GUI thread. The connection
// lives as long as the collector, so a controller that outlives it (and
// still logs while shutting down) writes nowhere.
class LogCollector {
public:
    // context_ is both the lifetime and the thread of the connection. A line emitted on another
    // thread is queued to the collector's thread and appears in lines_ only once that thread's
    // event loop has been pumped.
    explicit LogCollector(zeq::AppController& controller) {
        QObject::connect(&controller, &zeq::AppController::logMessage, &context_,
                         [this](const QString& line) { lines_ << line; });
    }
    const QStringList& lines() const { return lines_; }
    // Compares whole lines, not parts of them: a test must spell out the complete text, with its
    // path or count.
    bool contains(const QString& line) const { return lines_.contains(line); }

private:
    // Declared before context_, so it is destroyed after it. The connection is gone before the
    // list the lambda writes to.
    QStringList lines_;
    QObject context_;
};

// Settings calls are kept as text in order, so a test can check both the values and their
// sequence. The frame calls and resetSession only bump atomics, which lets them arrive on another
// thread; calls and the body fields are for one thread at a time.
class FakeOutputCoordinator : public zeq::IOutputCoordinator {
public:
    using IOutputCoordinator::IOutputCoordinator;

    // Keeps the pointer without owning it, so the buffers must outlive any use a test makes of
    // frameSource.
    void setFrameSource(const zeq::HandFrameDoubleBuffer* buffers) override { frameSource = buffers; }
    void setLiveFrameHold(const std::atomic<bool>* hold) override { holdFlag = hold; }
    void pushHandFrame(const zeq::HandFrameSnapshot&) override { pushed.fetch_add(1); }
    void feedRecorders(const zeq::HandFrameSnapshot&) override { fed.fetch_add(1); }
    void setUdpTarget(const QString& host, int port) override {
        calls << QStringLiteral("setUdpTarget(%1,%2)").arg(host).arg(port);
    }
    void setUdpMode(int mode) override { calls << QStringLiteral("setUdpMode(%1)").arg(mode); }
    void setExportCoordFrame(int frame) override {
        calls << QStringLiteral("setExportCoordFrame(%1)").arg(frame);
    }
    void setUdpSendHz(int hz) override { calls << QStringLiteral("setUdpSendHz(%1)").arg(hz); }
    // The bool is formatted as a number, so switching on is logged as "setUdpEnabled(1)" and
    // switching off as "setUdpEnabled(0)". The other bool setters in these fakes log the same way.
    void setUdpEnabled(bool on) override { calls << QStringLiteral("setUdpEnabled(%1)").arg(on); }
    void setStorageDirectory(const QString& folder) override {
        calls << QStringLiteral("setStorageDirectory(%1)").arg(folder);
    }
    void setRecordFileFormat(int format) override {
        calls << QStringLiteral("setRecordFileFormat(%1)").arg(format);
    }
    // A refused start (acceptsStart false) is logged but leaves switchedOn false, and switching
    // off clears it whatever acceptsStart says. The separate recording field is not touched here:
    // a test sets it to choose the answer of isRecording().
    void setRecording(bool on) override {
        calls << QStringLiteral("setRecording(%1)").arg(on);
        switchedOn = on && acceptsStart;
    }
    bool isRecordingSwitchedOn() const override { return switchedOn; }
    bool isRecording() const override { return recording; }
    qint64 recordedFrameCount() const override { return recordedFrames; }
    void resetSession() override { resets.fetch_add(1); }
    // Keeps a sample of the frame, not all of it: the stamp, both buttons, the four stick values
    // and the first joint's position. The rotations are dropped. The arrays are read without a
    // null check; connectionFlags alone may be null.
    void setBodyFrame(const float positions[64][3], const float[64][4], quint64 stampNs,
                      const quint8 buttons[2], const float sticks[4],
                      const quint64* connectionFlags) override {
        ++bodyFrames;
        bodyStampNs = stampNs;
        bodyButtons[0] = buttons[0];
        bodyButtons[1] = buttons[1];
        std::copy(sticks, sticks + 4, bodySticks);
        // A null pointer and flags of 0 both leave 0 here, so a test that must tell them apart
        // needs a non-zero value.
        bodyConnections = connectionFlags ? *connectionFlags : 0;
        std::copy(positions[0], positions[0] + 3, bodyFirstPosition);
    }
    void clearBodyFrame() override { calls << QStringLiteral("clearBodyFrame"); }

    int bodyFrames = 0;
    quint64 bodyStampNs = 0;
    quint8 bodyButtons[2] = {0, 0};
    float bodySticks[4] = {0, 0, 0, 0};
    quint64 bodyConnections = 0;
    float bodyFirstPosition[3] = {0, 0, 0};
    const zeq::HandFrameDoubleBuffer* frameSource = nullptr;
    const std::atomic<bool>* holdFlag = nullptr;
    std::atomic<int> pushed{0};
    std::atomic<int> fed{0};
    std::atomic<int> resets{0};
    QStringList calls;
    bool recording = false;
    int recordedFrames = 0;
    // A start is accepted unless a test says otherwise; a test clears
    // switchedOn to stand for a session that ended by itself.
    bool acceptsStart = true;
    bool switchedOn = false;
};

// A recorded session as a list of frames (left, right, flags). Opening
// succeeds when the list is not empty; advance() stands in for the pacing
// timer and shows the next frame; the signals follow the coordinator's.
class FakePlaybackCoordinator : public zeq::IPlaybackCoordinator {
public:
    using IPlaybackCoordinator::IPlaybackCoordinator;

    // ms may start anywhere, since the times reported are relative to the first frame. With frames
    // at 500, 520 and 560, totalMs() is 60 and currentMs() at index 1 is 20.
    struct Frame {
        zeq::HandFrameSnapshot left;
        zeq::HandFrameSnapshot right;
        std::uint8_t flags = 3;
        qint64 ms = 0;
    };

    // The text goes out before sessionChanged, and the state is settled before either, so a slot
    // that asks hasSession() gets the new answer. A failed open also ends the earlier session.
    // After a successful one the index is -1: no frame is shown until a seek or a tick.
    bool openSession(const QString& folder, QString* error) override {
        calls << QStringLiteral("openSession(%1)").arg(folder);
        closeQuietly();
        if (recording.isEmpty()) {
            if (error) *error = openErrorText;
            emit statusMessage(openErrorText);
            emit sessionChanged(false);
            return false;
        }
        open_ = true;
        emit statusMessage(QStringLiteral("[playback] opened"));
        emit sessionChanged(true);
        return true;
    }
    void closeSession() override {
        calls << QStringLiteral("closeSession");
        closeQuietly();
        emit sessionChanged(false);
    }
    // Shows nothing by itself; the next advance() does. After a pause it goes on from the current
    // index. After the end it rewinds to -1, so that the next tick shows frame 0.
    void play() override {
        calls << QStringLiteral("play");
        if (!open_) {
            emit statusMessage(QStringLiteral("[playback] 无会话"));
            return;
        }
        if (finished_) {
            finished_ = false;
            index_ = -1;
        }
        playing_ = true;
    }
    // The position is emitted only when playback was really running; a second pause is logged and
    // otherwise silent.
    void pause() override {
        calls << QStringLiteral("pause");
        if (playing_) {
            playing_ = false;
            emitPosition();
        }
    }
    // Rewinds to before the first frame but keeps the session open, and emits no signal.
    void stop() override {
        calls << QStringLiteral("stop");
        playing_ = false;
        finished_ = false;
        index_ = -1;
    }
    void seek(int index) override {
        calls << QStringLiteral("seek(%1)").arg(index);
        // Without a session frameCount() is 0, and the clamp below would get the bounds 0 and -1,
        // which std::clamp does not allow.
        if (!open_) return;
        playing_ = false;
        // Out-of-range targets land on the nearest end: with three frames, seek(99) shows frame 2
        // and seek(-5) frame 0.
        show(std::clamp(index, 0, frameCount() - 1));
    }
    // The steps go through seek(), so they stop playback and are logged as "seek(n)", not under
    // their own names. Before the first frame, at index -1, both directions lead to frame 0;
    // stepping past either end shows the end frame again.
    void stepBackward() override { if (open_) seek(std::max(index_ - 1, 0)); }
    void stepForward() override { if (open_) seek(std::min(index_ + 1, frameCount() - 1)); }
    void jumpToStart() override { if (open_) seek(0); }
    int currentIndex() const override { return index_; }
    qint64 currentMs() const override {
        return index_ < 0 ? 0 : recording[index_].ms - recording.front().ms;
    }
    qint64 totalMs() const override {
        return open_ ? recording.back().ms - recording.front().ms : 0;
    }
    bool hasSession() const override { return open_; }
    bool isPlaying() const override { return playing_; }
    bool isFinished() const override { return finished_; }
    int frameCount() const override { return open_ ? static_cast<int>(recording.size()) : 0; }
    bool lastRowCut() const override { return open_ && recordingCut; }

    // One tick of the pacing timer while playing.
    void advance() {
        // With three frames, play() and three ticks show frames 0, 1 and 2. The third tick also
        // ends playback, and a fourth returns here.
        if (!playing_) return;
        show(index_ + 1);
        if (index_ == frameCount() - 1) {
            // Both flags change before the signal, so a slot that calls play() from
            // playbackFinished finds finished_ set and restarts from the first frame.
            playing_ = false;
            finished_ = true;
            emit playbackFinished();
        }
    }

    QVector<Frame> recording;
    bool recordingCut = false;  // the recording ended inside a row
    QString openErrorText = QStringLiteral("无法打开回放目录");
    QStringList calls;

private:
    // Resets the state without a signal, so that opening over an open session announces itself
    // with one sessionChanged instead of two.
    void closeQuietly() {
        open_ = playing_ = finished_ = false;
        index_ = -1;
    }
    // The index is not checked here; callers pass one inside recording. It is stored before the
    // signals, so a slot of frameReady already reads the new currentIndex(). The frame goes out
    // before its position.
    void show(int index) {
        index_ = index;
        const Frame& f = recording[index];
        emit frameReady(f.left, f.right, f.flags);
        emitPosition();
    }
    void emitPosition() { emit positionChanged(index_, frameCount(), currentMs(), totalMs()); }

    bool open_ = false;
    bool playing_ = false;
    bool finished_ = false;
    int index_ = -1;
};

class FakeVizFramePublisher : public zeq::IVizFramePublisher {
public:
    void setLiveFrameHold(const std::atomic<bool>* hold) override { holdFlag = hold; }
    void attach(zeq::HandFrameDoubleBuffer* buffers, zeq::HandVizSink* sink,
                QThread* viewThread) override {
        // The four fields are written under one lock. A test that reads them while another thread
        // may still attach takes the same public mutex and then sees the values of a single call.
        std::lock_guard<std::mutex> lock(mutex);
        attachedBuffers = buffers;
        attachedSink = sink;
        attachedThread = viewThread;
        ++attachCount;
    }
    void schedule() override { schedules.fetch_add(1); }
    void reset() override { resets.fetch_add(1); }
    void stop() override { stops.fetch_add(1); }
    void setHidden(bool h) override { hidden = h; }
    void setVisible(bool v) override { visible = v; }
    void setAhrsFollow(bool on) override { ahrsFollow = on; }
    // offsets is empty until the first call, so a test can tell "never set" from three zeros.
    // ahrsFollow is an optional for the same distinction.
    void setAhrsOffsets(int roll, int pitch, int yaw) override { offsets = {roll, pitch, yaw}; }
    void zeroAhrs() override { ++zeroes; }
    void resetAhrs() override { ahrsResets.fetch_add(1); }
    // Hand 0 uses slot 0 and any other value slot 1, so an odd hand number cannot index past the
    // arrays. The tracker fake maps its hands the same way.
    bool hasAhrs(int hand) const override { return attitude[hand == 0 ? 0 : 1]; }
    bool isAhrsZeroPending(int hand) const override { return zeroPending[hand == 0 ? 0 : 1]; }
    // Without an attitude the four outputs keep what the caller had in them; only the return value
    // tells. The default answer is w = 1 and the rest 0, the identity rotation.
    bool relativeAhrs(int hand, double* w, double* x, double* y, double* z) const override {
        if (!attitude[hand == 0 ? 0 : 1]) return false;
        *w = relative[0];
        *x = relative[1];
        *y = relative[2];
        *z = relative[3];
        return true;
    }
    // Logged as hand, slash, sequence number: republishAhrs(1, 42) adds "1/42".
    void republishAhrs(int hand, int frameSeq) override {
        republished << QStringLiteral("%1/%2").arg(hand).arg(frameSeq);
    }

    std::mutex mutex;
    const std::atomic<bool>* holdFlag = nullptr;
    zeq::HandFrameDoubleBuffer* attachedBuffers = nullptr;
    zeq::HandVizSink* attachedSink = nullptr;
    QThread* attachedThread = nullptr;
    int attachCount = 0;
    std::atomic<int> schedules{0};
    std::atomic<int> resets{0};
    std::atomic<int> stops{0};
    std::atomic<int> ahrsResets{0};
    std::optional<bool> ahrsFollow;
    std::vector<int> offsets;
    bool hidden = false;
    bool visible = false;
    int zeroes = 0;
    bool attitude[2] = {false, false};
    bool zeroPending[2] = {false, false};
    double relative[4] = {1, 0, 0, 0};
    QStringList republished;
};

// Settable tracker state: source, Pico receiver (listening, valid data,
// data age, frame, controllers, connections), Vive rows, serials and offsets.
class FakeTrackerPoseService : public zeq::ITrackerPoseService {
public:
    using ITrackerPoseService::ITrackerPoseService;

    void startPolling() override { ++pollingStarts; }
    void shutdown() override { ++shutdowns; }
    zeq::TrackerSource source() const override { return trackerSource; }
    bool isPicoListening() const override { return picoListening; }
    bool hasPicoValidData() const override { return picoValid; }
    bool isSpatialLocateEnabled() const override { return spatialLocate; }
    bool isPointDisplayEnabled() const override { return pointDisplay; }
    QVector<zeq::TrackerPose> trackers() const override { return viveRows; }
    // All three conditions must hold, and the bound is inclusive: data 5 ms old is fresh for
    // maxAgeMs 5 and stale for 4.
    bool hasFreshPicoData(int maxAgeMs) const override {
        return picoListening && picoValid && picoDataAgeMs <= maxAgeMs;
    }
    // While picoFrame is unset this returns false and leaves *out as it was.
    bool picoTrackerFrame(zeq::PicoTrackerFrame* out) const override {
        if (!picoFrame) return false;
        *out = *picoFrame;
        return true;
    }
    void picoControllerState(zeq::PicoControllerState* out) const override { *out = controllers; }
    void picoConnectionFlags(quint64* out) const override { *out = connections; }
    bool isOpenVrConnected() const override { return openVr; }
    // Only logs the request: source() goes on returning trackerSource until a test changes that
    // field. The spatial locate and point display switches behave alike, so a test can drive what
    // is asked and what is reported separately.
    void setSource(zeq::TrackerSource s) override { calls << QStringLiteral("setSource(%1)").arg(int(s)); }
    // Refuses whatever the port, with a fixed text to look for. A test that wants a listening
    // receiver sets the fields, for instance through makePicoReady().
    bool connectPico(quint16 port, QString* error) override {
        calls << QStringLiteral("connectPico(%1)").arg(port);
        if (error) *error = QStringLiteral("pico refused");
        return false;
    }
    void disconnectPico() override { ++picoDisconnects; }
    bool setOrigin(const QString& serial) override {
        calls << QStringLiteral("setOrigin(%1)").arg(serial);
        return true;
    }
    void resetOrigin() override { calls << QStringLiteral("resetOrigin"); }
    void setHandTrackerSerial(int hand, const QString& serial) override { serials[hand == 0 ? 0 : 1] = serial; }
    QString handTrackerSerial(int hand) const override { return serials[hand == 0 ? 0 : 1]; }
    void setSpatialLocateEnabled(bool on) override { calls << QStringLiteral("setSpatialLocateEnabled(%1)").arg(on); }
    void setWristOffsetMm(int hand, double x, double y, double z) override { pending[hand == 0 ? 0 : 1] = {x, y, z}; }
    // Offsets take two steps. After setWristOffsetMm(0, 1, 2, 3) the pending value is 1, 2, 3
    // while wristOffsetMm(0) still gives 0, 0, 0; this call copies both hands at once.
    void applyWristOffsets() override {
        applied[0] = pending[0];
        applied[1] = pending[1];
    }
    std::array<double, 3> pendingWristOffsetMm(int hand) const override { return pending[hand == 0 ? 0 : 1]; }
    std::array<double, 3> wristOffsetMm(int hand) const override { return applied[hand == 0 ? 0 : 1]; }
    void setPointDisplayEnabled(bool on) override { calls << QStringLiteral("setPointDisplayEnabled(%1)").arg(on); }

    // Everything the body step needs to pass its entry test and solve.
    void makePicoReady() {
        // Covers the tracker side only. Whether the solver is there is a switch of its own,
        // FakeBodyIkService::available, which starts false.
        trackerSource = zeq::TrackerSource::Pico;
        picoListening = picoValid = spatialLocate = true;
        picoDataAgeMs = 5;
        // Even a default frame counts as present, because picoTrackerFrame() only asks whether the
        // optional holds a value.
        picoFrame = zeq::PicoTrackerFrame{};
    }

    int pollingStarts = 0;
    int shutdowns = 0;
    int picoDisconnects = 0;
    zeq::TrackerSource trackerSource = zeq::TrackerSource::Vive;
    bool picoListening = false;
    bool picoValid = false;
    bool spatialLocate = false;
    bool pointDisplay = false;
    bool openVr = false;
    // About 1.07 billion ms, over twelve days, so the data is stale for any usual age limit until
    // a test sets a real age.
    int picoDataAgeMs = 1 << 30;
    std::optional<zeq::PicoTrackerFrame> picoFrame;
    zeq::PicoControllerState controllers;
    quint64 connections = 0;
    QVector<zeq::TrackerPose> viveRows;
    QString serials[2];
    std::array<double, 3> pending[2] = {{0, 0, 0}, {0, 0, 0}};
    std::array<double, 3> applied[2] = {{0, 0, 0}, {0, 0, 0}};
    QStringList calls;
};

// A body solve that succeeds when available: it keeps what it was given and
// answers with joint k at (k, 0, 0) m.
class FakeBodyIkService : public zeq::IBodyIkService {
public:
    // Three rows form a chain: row 0 has parent -1, row 1 parent 0 and row 2 parent 1. Their first
    // coordinates 0, 1 and 2 equal what readJoints() writes for the same frame indices.
    FakeBodyIkService() {
        for (int row = 0; row < 3; ++row) {
            zeq::BodyIkJoint joint;
            joint.name = QStringLiteral("Joint%1").arg(row);
            joint.frameIndex = row;
            joint.parentRow = row - 1;
            joint.position[0] = float(row);
            joints_.push_back(joint);
        }
    }
    bool isAvailable() const override { return available; }
    // Fails exactly when a test has filled initError. It does not look at available, so the two
    // can be set against each other.
    bool ensureInitialized(QString* error) override {
        if (!initError.isEmpty()) {
            if (error) *error = initError;
            return false;
        }
        return true;
    }
    // Both blocks are copied even when their hand is flagged invalid, so a test can see what came
    // along with the flag. The tracker frame is not kept.
    bool step(const zeq::PicoTrackerFrame&, bool leftValid, const zeq::BodyHandBlock& left,
              bool rightValid, const zeq::BodyHandBlock& right, QString*) override {
        ++steps;
        lastValid[0] = leftValid;
        lastValid[1] = rightValid;
        lastBlocks[0] = left;
        lastBlocks[1] = right;
        return true;
    }
    // Writes the first element of each row and leaves the others alone. The answer (k, 0, 0)
    // therefore relies on the caller passing zeroed arrays.
    bool readJoints(float positions[kMotionJoints][3], float rotations[kMotionJoints][4],
                    QString*) const override {
        for (int k = 0; k < kMotionJoints; ++k) {
            positions[k][0] = float(k);
            rotations[k][0] = 1.0f;
        }
        return true;
    }
    const std::vector<zeq::BodyIkJoint>& joints() const override { return joints_; }
    void reset() override { ++resets; }
    void setHalfBodyMode(bool on) override { halfBody = on; }
    // The flag picks the slot: left is 0 and right is 1, the same order as lastValid and
    // lastBlocks.
    void setForearmMissing(bool left, bool missing) override { missing_[left ? 0 : 1] = missing; }
    bool forearmMissing(bool left) const override { return missing_[left ? 0 : 1]; }

    bool available = false;
    QString initError;
    int resets = 0;
    int steps = 0;
    std::optional<bool> halfBody;
    bool lastValid[2] = {false, false};
    zeq::BodyHandBlock lastBlocks[2];

private:
    std::vector<zeq::BodyIkJoint> joints_;
    bool missing_[2] = {false, false};
};

class FakeCalibSessionController : public zeq::ICalibSessionController {
public:
    using ICalibSessionController::ICalibSessionController;

    // Keeps the hooks in a public field, so a test can call them itself at the moment it chooses.
    // Both starts below refuse and write no error text.
    void setHooks(zeq::CalibHooks h) override { hooks = std::move(h); }
    bool startBaseCalibration(zeq::HandId, const QString&, QString*) override { return false; }
    bool startPinchCalibration(zeq::HandId, const QString&, QString*) override { return false; }
    void cancel() override { ++cancels; }

    zeq::CalibHooks hooks;
    int cancels = 0;
};

// Counts what the hub and the controller ask of the 3-D view and logs every
// other call in order.
class FakeVizSink : public zeq::HandVizSink {
public:
    // The member names give the roles in which setForearmPose() stores its arguments: position
    // becomes wristApplied, markerA the tracker and markerB wristPending. The pose is filled by
    // position in a braced list, so members and list must keep the same order.
    struct ForearmPose {
        char hand;
        bool spatial;
        bool valid;
        QVector3D wristApplied;
        QQuaternion rotation;
        QVector3D tracker;
        QVector3D wristPending;
        bool display;
    };

    void onPlaybackFrame(const zeq::HandFrameSnapshot& frame) override {
        playbackFrames << frame.frameCounter;
    }
    void applyViewConfig(const QString& page, bool, bool, bool, const QString&, double,
                         const QString& handStyle, const QString&, const QString&,
                         bool) override {
        // Reduced to page and hand style joined by a slash, the two values tests compare; the call
        // itself is logged as well, without arguments.
        configs << page + QLatin1Char('/') + handStyle;
        calls << QStringLiteral("applyViewConfig");
    }
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setShowSourceAxes(bool show) override { calls << QStringLiteral("setShowSourceAxes(%1)").arg(show); }
    void setWristRotation(bool on) override { calls << QStringLiteral("setWristRotation(%1)").arg(on); }
    void setForearmFilter(const QString& level) override {
        calls << QStringLiteral("setForearmFilter(%1)").arg(level);
    }
    void setBodyFilter(const QString& level) override { calls << QStringLiteral("setBodyFilter(%1)").arg(level); }
    void setCapsuleThickness(int finger, float scale) override {
        // Three fixed decimals keep float noise out of the text: finger 2 with scale 1.25 logs
        // "setCapsuleThickness(2,1.250)".
        calls << QStringLiteral("setCapsuleThickness(%1,%2)").arg(finger).arg(double(scale), 0, 'f', 3);
    }
    void setForearmPose(char hand, bool spatial, bool valid, const QVector3D& position,
                        const QQuaternion& rotation, const QVector3D& markerA, const QVector3D& markerB,
                        bool display) override {
        forearmPoses.push_back({hand, spatial, valid, position, rotation, markerA, markerB, display});
    }
    void setBodyJoints(bool valid, const std::vector<QVector3D>& positions, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {
        // Only the validity and the number of positions are logged; three valid joints give
        // "setBodyJoints(1,3)".
        calls << QStringLiteral("setBodyJoints(%1,%2)").arg(valid).arg(positions.size());
    }
    void clearFrames() override { ++clears; }
    void setEmbedVisible(bool visible) override { calls << QStringLiteral("setEmbedVisible(%1)").arg(visible); }
    void requestRepaint() override { repaints.fetch_add(1); }

    // Matches by prefix, so the shorter the text, the more it counts: "setBody" takes in
    // setBodyFilter and setBodyJoints, while "setBodyJoints(1" counts only the valid ones.
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& c : calls) n += c.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QStringList configs;
    QStringList calls;
    QList<int> playbackFrames;
    std::vector<ForearmPose> forearmPoses;
    int clears = 0;
    std::atomic<int> repaints{0};
};

// A view that keeps every default of the interface.
class MinimalVizSink : public zeq::HandVizSink {
public:
    void onPlaybackFrame(const zeq::HandFrameSnapshot&) override {}
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&,
                         const QString&, const QString&, bool) override {
        ++configs;
    }
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&,
                        const QVector3D&, bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {}
    void clearFrames() override {}
    void setEmbedVisible(bool) override {}

    // The one thing this view remembers; a test reads it to see that a configuration arrived.
    int configs = 0;
};

// One set of fakes and the services that hand them to a controller. The
// controller owns the fakes; the pointers stay valid while it lives.
struct Fakes {
    // Null until the controller runs the matching factory. A second run overwrites the pointer, so
    // each controller needs a Fakes of its own.
    FakeOutputCoordinator* output = nullptr;
    FakePlaybackCoordinator* playback = nullptr;
    FakeVizFramePublisher* publisher = nullptr;
    FakeTrackerPoseService* tracker = nullptr;
    FakeBodyIkService* bodyIk = nullptr;
    FakeCalibSessionController* calibration = nullptr;
    // The controller's steady clock in milliseconds; tests step it.
    std::int64_t clockMs = 100000;

    // The lambdas hold the address of this object. It must outlive the controller and may not be
    // copied or moved in its place once the services are handed out.
    zeq::AppControllerServices services(int sessionStopWaitMs = 35000) {
        zeq::AppControllerServices s;
        s.vizPublisher = [this](QObject*) {
            auto p = std::make_unique<FakeVizFramePublisher>();
            // The raw pointer is taken before the move, which leaves p empty. The same holds in
            // each factory below.
            publisher = p.get();
            return std::unique_ptr<zeq::IVizFramePublisher>(std::move(p));
        };
        s.playback = [this](QObject* parent) {
            auto p = std::make_unique<FakePlaybackCoordinator>(parent);
            playback = p.get();
            return std::unique_ptr<zeq::IPlaybackCoordinator>(std::move(p));
        };
        s.output = [this](QObject* parent) {
            auto p = std::make_unique<FakeOutputCoordinator>(parent);
            output = p.get();
            return std::unique_ptr<zeq::IOutputCoordinator>(std::move(p));
        };
        s.tracker = [this](QObject* parent) {
            auto p = std::make_unique<FakeTrackerPoseService>(parent);
            tracker = p.get();
            return std::unique_ptr<zeq::ITrackerPoseService>(std::move(p));
        };
        s.bodyIk = [this] {
            auto p = std::make_unique<FakeBodyIkService>();
            bodyIk = p.get();
            return std::unique_ptr<zeq::IBodyIkService>(std::move(p));
        };
        s.calibration = [this](QObject* parent) {
            auto p = std::make_unique<FakeCalibSessionController>(parent);
            calibration = p.get();
            return std::unique_ptr<zeq::ICalibSessionController>(std::move(p));
        };
        s.sessionStopWaitMs = sessionStopWaitMs;
        // Reads clockMs anew at each call, so a test that adds 500 to it moves the controller's
        // clock by 500 ms without waiting.
        s.steadyClockMs = [this] { return clockMs; };
        return s;
    }
};

}  // namespace apptest
