#pragma once

// The application's hub on the GUI thread. It owns the long-lived services
// (view publisher, playback and output coordinators, session manager, frame
// buffers, tracker and body-IK services, calibration controller), keeps the
// published AppState, reads the settings at construction and offers the
// operations the windows call. Only the frame hub (onHandFrame and
// scheduleUiDelivery) runs in the hand threads.

#include <zeq/app_state.h>
#include <zeq/body_types.h>
#include <zeq/calibration_text.h>
#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/hand_id.h>
#include <zeq/hardware_device_info.h>
#include <zeq/output_counters.h>
#include <zeq/output_settings.h>

#include <zelora_magsensor/runtime.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

class QFile;
class QThread;
class QTimer;
struct QextPortInfo;

namespace zeq {

class HandVizSink;
class HandWorker;
class IBodyIkService;
class ICalibSessionController;
class IOutputCoordinator;
class IPlaybackCoordinator;
class ITrackerPoseService;
class IVizFramePublisher;
class SessionManager;

// The neighbour services the controller owns. An empty factory gives the
// built-in stand-in; tests hand in recording fakes. Each factory is called
// once, in the controller's construction order, with the Qt parent the
// controller gives that service (null for those it keeps without one); the
// controller owns what it gets back and destroys the services in reverse
// order.
struct AppControllerServices {
    std::function<std::unique_ptr<IVizFramePublisher>(QObject* parent)> vizPublisher;
    std::function<std::unique_ptr<IPlaybackCoordinator>(QObject* parent)> playback;
    std::function<std::unique_ptr<IOutputCoordinator>(QObject* parent)> output;
    std::function<std::unique_ptr<ITrackerPoseService>(QObject* parent)> tracker;
    std::function<std::unique_ptr<IBodyIkService>()> bodyIk;
    std::function<std::unique_ptr<ICalibSessionController>(QObject* parent)> calibration;
    // How long a stop waits for each hand thread before its port is left a
    // zombie.
    int sessionStopWaitMs = 35000;
    // How long entering playback waits for the CSV session it opens to be
    // closed by its recorder: the last flush and syncs take seconds only on
    // slow or removable storage; past it the playback is refused.
    int recordingCloseWaitMs = 10000;
    // Steady milliseconds for the body step's throttles; empty: the
    // process's steady clock. Tests step their own.
    std::function<std::int64_t()> steadyClockMs;
};

class AppController : public QObject {
    Q_OBJECT

public:
    static constexpr int kHeadingSaveDelayMs = 400;
    static constexpr int kSecondPortDelayMs = 800;
    static constexpr std::int64_t kStatusFrameSpacingMs = 50;
    static constexpr std::int64_t kRecordingProgressSpacingMs = 100;

    explicit AppController(QObject* parent = nullptr);
    explicit AppController(AppControllerServices services, QObject* parent = nullptr);
    ~AppController() override;

    // --- Construction, state and shutdown ------------------------------------
    // How the program's exit waits for the controller's threads.
    struct ExitWait {
        int handsMs = 5000;   // all hand threads together, told to stop at once
        // The calibration's threads first; recorders, sender and view thread
        // after the hands.
        int othersMs = 5000;
        // Hears what a slow hand stop still waits for.
        std::function<void(const QString&)> slowStop;
        // False where no event may be handled any more (inside exit()).
        bool processEvents = true;
    };

    bool initShell(QString* error);
    // Program exit, before the controller is destroyed: ends the session
    // (dumps, the calibration and its solve, every hand told to stop before
    // any is waited for), then the recordings (their rows written whole,
    // their files closed), the sender and the view thread, each wait
    // bounded. Returns what still runs ("hand1 /dev/ttyUSB1", "view
    // thread", "calibration solve thread ..."); the controller
    // must not be destroyed under any of it. Empty once all has ended.
    QStringList endThreadsForExit(const ExitWait& wait);
    void emitStateChanged();
    void setCalibrationBusy(bool busy);

    // --- Read access -------------------------------------------------------
    AppState state() const { return state_; }
    // The two frame buffers, left then right; valid for the controller's life.
    HandFrameDoubleBuffer* frameBuffers() { return buffers_; }
    const HandFrameDoubleBuffer* frameBuffers() const { return buffers_; }
    OutputSettings outputSettings() const { return outputSettings_; }
    zelora_magsensor::MagInterfOptions magInterfOptions() const { return magInterfOptions_; }
    bool isPlaybackActive() const { return liveFrameHold_.load(); }
    // The UDP sender's running totals.
    OutputCounters outputCounters() const;
    bool isBodyViewActive() const { return bodyViewActive_; }
    ITrackerPoseService& trackerService() { return *tracker_; }
    IBodyIkService& bodyIkService() { return *bodyIk_; }
    bool boneLengthBaseline(int hand, double out[15]) const;
    std::array<double, 15> pendingBoneLengths(int hand) const;
    double headingTrimDeg(int hand) const;
    bool isOpenVrConnected() const;
    QString wristTrackerSerial(int hand) const;
    std::array<double, 3> wristOffset(int hand) const;
    QString rawDumpFolder() const { return rawDumpFolder_; }
    bool isBodyIkDumping() const { return bodyIkDumpFile_ != nullptr; }
    HandVizSink* vizSink() const { return vizSink_.load(); }

    // --- Live sessions -------------------------------------------------------
    void startSession();
    void stopSession();
    bool isHandActive(HandId hand) const;
    HandWorker* handWorker(HandId hand) const;
    bool bothHandsActive() const;
    static int handIndex(HandId hand) { return hand == LeftHand ? 0 : 1; }
    void setHandTopology(int topology);
    void setHandMode(int mode);
    void setLeftPort(const QString& port);
    void setRightPort(const QString& port);
    void setBaudRate(int baud);
    void refreshPorts();
    // The names refreshPorts offers: USB serial and CDC-ACM devices only,
    // trimmed, without duplicates, sorted as text.
    static QStringList usablePortNames(const QList<QextPortInfo>& ports);
    void requestHardwareInfo(HandId hand);
    // Position in metres, quaternion w, x, y, z; false (outputs untouched)
    // for a null pointer, a hand other than 0/1 or no pose yet.
    bool coilRootPose(int hand, float* position, float* quaternion) const;

    // --- Frame hub -----------------------------------------------------------
    // Hand threads: one live frame from the worker on port `portIndex`,
    // wired in session generation `generation`.
    void onHandFrame(const HandFrameSnapshot& snap, std::uint64_t generation, int portIndex);
    // Any thread.
    void scheduleUiDelivery();
    void onUiTimer();
    void deliverUiFrames();
    void publishUiFrame(const HandFrameSnapshot& snap);
    bool isForearmMissing(HandId hand) const;

    // --- Users ---------------------------------------------------------------
    bool login(const QString& name, QString* error);
    void logout();
    bool deleteUser(const QString& name, QString* error);
    QString lastUserName() const;
    QString currentUserName() const { return currentUser_; }
    QString currentUser() const { return currentUser_; }

    // --- Operations of the view, output, tracker and calibration paths that
    // the session, hub and shutdown call at their named points.
    void applyOutputSettings(const OutputSettings& settings);
    void refreshRecordingState();
    void refreshViewConfig();
    void attachVizSink(HandVizSink* sink);
    void resetAhrs();
    void stopTrackers();
    void runBodyIkStep();
    void reloadBoneLengthBaselines();
    void onHeadingSaveTimeout(HandId hand);
    void cancelCalibration();
    void stopRawDump();
    void stopBodyIkDump();

    // --- Output settings, recording and playback (GUI thread) ---------------
    void setRecording(bool on);
    bool enterPlayback(const QString& folder, QString* error);
    void exitPlayback();
    void playbackPlay();
    void playbackPause();
    void togglePlayback();
    void playbackStop();
    void playbackStepBackward();
    void playbackStepForward();
    void playbackRewind();
    void playbackSeek(int index);
    void syncPlaybackState();
    void publishPlaybackProgress();
    // flags: 1 left, 2 right, 3 both.
    void handlePlaybackFrame(const HandFrameSnapshot& left, const HandFrameSnapshot& right,
                             std::uint8_t flags);
    void setTransportBarVisible(bool visible);
    bool isTransportBarVisible() const { return transportBarVisible_; }
    void requestSettings();
    void requestHelp();
    void requestAbout();

    // --- View configuration and display switches (GUI thread) ---------------
    void setViewPage(const QString& page);
    void setRawStyle(const QString& style);
    void setHandStyle(const QString& style);
    void setBodyHandStyle(const QString& style);
    void setLight(const QString& light);
    void setShowTrajectory(bool show);
    void setShowTrackPoints(bool show);
    void setShowCoilRootPose(bool show);
    void setTrajectoryFilter(const QString& level);
    void setForearmFilter(const QString& level);
    void setBodyFilter(const QString& level);
    // finger 0 thumb .. 4 pinky; percent clamped to -30..30.
    void setCapsuleThicknessPercent(int finger, int percent);
    void setWristRotationEnabled(bool enabled);

    // --- AHRS follow, zero and offsets (GUI thread) ---------------------------
    void setAhrsFollow(bool on);
    void zeroAhrs();
    void setAhrsOffsets(int rollDeg, int pitchDeg, int yawDeg);
    // frameSeq < 0: the hand's last frame sequence.
    void republishAhrs(int hand, int frameSeq = -1);

    // --- Solver and glove switches (GUI thread) -------------------------------
    void setEnableZupt(bool enable);
    void setEnablePureMag(bool enable);
    void setPinchEnabled(bool enable);
    void setMagDisturbEnabled(bool enable);
    void setMagInterfOptions(const zelora_magsensor::MagInterfOptions& options);
    void setTimeSyncEnabled(bool enable);
    void setShowTotalProcessingTime(bool show);
    void setShowStageTimings(bool show);

    // --- Trackers and the whole-body view (GUI thread) ------------------------
    void setTrackerSource(TrackerSource source);
    bool connectPico(quint16 port, QString* error);
    bool setTrackerOrigin(const QString& serial);
    void resetTrackerOrigin();
    void setWristTrackerSerial(int hand, const QString& serial);
    void setSpatialLocateEnabled(bool enabled);
    void setHalfBodyMode(bool halfBody);
    // Millimetres; edits the pending offset until applyWristOffsets.
    void setWristOffset(int hand, double x, double y, double z);
    void applyWristOffsets();
    void setTrackerPointDisplayEnabled(bool enabled);
    // While on, every wrist offset edit shows its wrist point in the 3-D view.
    void setWristOffsetLiveApply(bool on) { setTrackerPointDisplayEnabled(on); }
    std::array<double, 3> pendingWristOffset(int hand) const;
    std::array<double, 3> appliedWristOffset(int hand) const;
    void setBodyViewActive(bool on);
    void setVizVisible(bool visible);
    void updateTrackerView();

    // --- Calibration actions (GUI thread; every error may be null) ----------
    void setPendingBoneLengths(int hand, const BoneLengths& lengths);
    void setHeadingTrimDeg(int hand, double degrees);
    bool applyBoneLengths(int hand, QString* error);
    bool restoreDefaultCalibration(int hand, QString* error);
    bool startGuidedCalibration(int hand, QString* error);
    bool startPinchCalibration(int hand, QString* error);
    bool writeHeadingTrimToProfile(int hand, QString* error);

    // --- Diagnostic dumps (GUI thread) ---------------------------------------
    bool startRawDump(QString* folder, QString* error);
    bool startBodyIkDump(QString* path, QString* error);
    // One record per solved body-IK step while a body-IK dump is open;
    // nothing otherwise. A failed write ends the dump.
    void writeBodyIkDumpRecord(const PicoTrackerFrame& frame, bool leftValid, const BodyHandBlock& left,
                               bool rightValid, const BodyHandBlock& right, const float positions[64][3],
                               const float rotations[64][4]);

signals:
    void stateChanged(zeq::AppState state);
    void logMessage(QString line);
    void portsChanged(QStringList ports);
    void transportBarVisibilityChanged(bool visible);
    void settingsRequested();
    void helpRequested();
    void aboutRequested();
    void statusFrame(zeq::HandFrameSnapshot snap);
    void csvRecordProgress(bool recording, int frames);
    void playbackProgress(int index, int count, qint64 currentMs, qint64 totalMs);
    void trackerUpdated();
    void trackerSourceChanged(zeq::TrackerSource source);
    void spatialLocateChanged(bool enabled);
    void bodyIkModeChanged(bool active);
    void bodyIkForearmHintChanged();
    void bodyIkJointsUpdated();
    void coilRootPoseChanged();
    void magInterfOptionsChanged();
    void serialRawDumpChanged(bool recording);
    void calibProgress(QString line);
    void calibFinished(zeq::HandId hand, bool ok, QString message, bool user_cancelled);
    void calibRecordStatus(QString line);
    void calibGuideChanged(QString gesture_name, QString title_cn, QString instruction_cn,
                           QString media_path, QString status_line, bool active,
                           bool user_cancelled);
    void hardwareInfoReady(zeq::HandId hand, bool success, zeq::HardwareDeviceInfo info,
                           QString message);

private:
    // Construction steps.
    void readSettings();
    void readOutputSettings();
    void connectServices();

    // Live sessions.
    void wireWorker(HandWorker* worker, int portIndex);
    void onWorkerFailed(int portIndex, const QString& error);
    void onParamsReady(int portIndex, const QStringList& paths, bool leftHand);
    void onStreamingStarted();
    void onWorkerFinished(int portIndex);
    void identifyHand(int portIndex, bool leftHand);
    void handConflict();
    void resetHandIdentification();
    void resetFramePath();
    void setPort(QString AppState::*field, const char* key, const QString& port);
    void startSecondPort(std::uint64_t generation, int baud);
    // Shuts the hand threads out for good (destructor).
    void closeWorkerGate();
    // One hand of the session will not run any more; the last one ends it.
    void handEnded();
    void settleFailedSession();

    // Frame hub: sequences, the single-writer claim and the delivery state
    // back to "nothing published" (session start and stop).
    void resetHubState();
    bool claimBuffer(int bufferIndex, std::uint64_t generation, int portIndex);
    // GUI thread, after setting the live-frame hold: waits (bounded) until no
    // hand thread is inside a buffer write it began before seeing the hold.
    void waitForHubWriters();
    // Both buffers back to "no frame" (entering and leaving playback).
    void resetFrameBuffers();
    // Entering playback of the session a recorder still writes: waits, busy
    // and saying so, until its files are closed; false (error set) when the
    // bound passes first.
    bool waitForRecordedSession(const QString& folder, QString* error);
    // Posts a call to each existing hand worker's thread.
    void forEachWorker(const std::function<void(HandWorker*)>& post);

    // Playback, tracker and body paths wired at construction.
    void onTrackerPolled();
    void onTrackerSourceChanged(TrackerSource source);
    void onSpatialLocateChanged(bool enabled);

    // Members in construction order; destroyed in reverse.
    AppState state_;
    // Field order of the runtime's type: imuAttitudeMismatch, staticResidual,
    // sustainedResidual, positionJump, solveFailure, vqfAttitudeMismatch,
    // motorSpike.
    zelora_magsensor::MagInterfOptions magInterfOptions_{true, true, true, false,
                                                         true, false, false};
    QString currentUser_;
    QThread* viewThread_ = nullptr;
    // Read by the hand threads (requestRepaint); written on the GUI thread.
    std::atomic<HandVizSink*> vizSink_{nullptr};
    std::unique_ptr<IVizFramePublisher> vizPublisher_;
    std::unique_ptr<IPlaybackCoordinator> playback_;
    std::unique_ptr<IOutputCoordinator> output_;
    OutputSettings outputSettings_;
    bool transportBarVisible_ = false;
    std::unique_ptr<SessionManager> sessions_;
    std::atomic<std::uint64_t> sessionGeneration_{0};
    // What a hand thread runs of the controller (the frame hub, the hardware
    // query's reply) passes this gate. The destructor closes it once the
    // sessions are stopped, waiting out a call already inside, so that a
    // hand thread whose stop timed out never reaches a destroyed controller.
    struct WorkerGate {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<WorkerGate> workerGate_ = std::make_shared<WorkerGate>();
    int expectedHands_ = 0;
    bool sessionFailed_ = false;
    // Steady-clock milliseconds: a wall-clock step back must not stall them.
    std::int64_t lastRecordingProgressMs_ = 0;
    std::int64_t lastStatusFrameMs_[2] = {0, 0};
    int recordingCloseWaitMs_ = 0;
    // What the status line said before it told of a cut recording.
    QString statusBeforeCutNotice_;
    std::atomic<bool> liveFrameHold_{false};
    // Hand threads inside a buffer write (counted before they look at the hold).
    std::atomic<int> hubWritersInside_{0};
    HandFrameDoubleBuffer buffers_[2];
    // Which glove writes each buffer in the current session: (generation + 1)
    // * 2 + port index, 0 = none yet. The first glove of a hand keeps it.
    std::atomic<std::uint64_t> bufferWriter_[2] = {0, 0};
    bool coilRootValid_[2] = {false, false};
    float coilRootPos_[2][3] = {};
    float coilRootQuat_[2][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}};
    std::uint64_t lastDeliveredSeq_[2] = {0, 0};
    std::mutex deliveryMutex_;
    bool deliveryPending_ = false;
    QTimer* uiFrameTimer_ = nullptr;
    int portHand_[2] = {-1, -1};
    std::array<std::array<double, 15>, 2> baselineBoneLengths_{};
    bool baselineLoaded_[2] = {false, false};
    std::array<std::array<double, 15>, 2> pendingBoneLengths_{};
    DistalLimits distalLimits_[2];
    double headingTrimDeg_[2] = {0.0, 0.0};
    QTimer* headingSaveTimer_[2] = {nullptr, nullptr};
    std::unique_ptr<ITrackerPoseService> tracker_;
    std::unique_ptr<IBodyIkService> bodyIk_;
    bool bodyViewActive_ = false;
    QString savedViewPage_;  // the page shown before the whole-body view
    bool vizHidden_ = false;
    std::function<std::int64_t()> steadyClockMs_;
    std::int64_t lastBodyJointsEmitMs_ = 0;
    std::int64_t lastBodyViewPushMs_ = 0;
    QString rawDumpFolder_;
    QFile* bodyIkDumpFile_ = nullptr;
    std::int64_t bodyIkDumpRecords_ = 0;
    std::unique_ptr<ICalibSessionController> calibration_;
    bool threadsEnded_ = false;
};

}  // namespace zeq
