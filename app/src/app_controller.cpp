/*
 * Builds the application's centre: it creates the services or takes the ones passed in, connects
 * their signals to itself, loads the stored settings into one state struct and shuts the threads
 * down in a fixed order. Hand frames travel through buffers_, which is given to both the view
 * publisher and the output coordinator. The services report back by signals, calibration also by
 * hooks, and the handlers change state_ and publish it whole through stateChanged. After
 * construction initShell publishes the first state and starts the tracker polling. Before
 * destruction endThreadsForExit can end the threads within the caller's bounds and name those
 * still running.
 */
#include <zeq/app_controller.h>

#include "stand_ins.h"
#include "ui_frame_timer.h"

#include <zeq/body_ik_service.h>
#include <zeq/calib_session_controller.h>
#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zeq/data_paths.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/output_coordinator.h>
#include <zeq/playback_coordinator.h>
#include <zeq/session_manager.h>
#include <zeq/tracker_pose_service.h>
#include <zeq/viz_frame_publisher.h>

#include <QDeadlineTimer>
#include <QMetaType>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zeq {

namespace {

// Bounds the wait in the destructor; endThreadsForExit uses the bounds its caller passes instead.
constexpr int kViewThreadStopWaitMs = 3000;
constexpr int kDefaultUdpPort = 15001;

// Uses the caller's factory when one is set and the default otherwise. Args is deduced from the
// factory, the function pointer and the arguments alike, and all three must agree. That is why the
// constructor casts this and nullptr to QObject*: without the casts the deduction fails to
// compile.
template <typename T, typename... Args>
std::unique_ptr<T> make(const std::function<std::unique_ptr<T>(Args...)>& factory,
                        std::unique_ptr<T> (*standIn)(Args...), Args... args) {
    return factory ? factory(args...) : standIn(args...);
}

std::unique_ptr<IVizFramePublisher> defaultPublisher(QObject* parent) {
    return std::make_unique<VizFramePublisher>(parent);
}
std::unique_ptr<IPlaybackCoordinator> defaultPlayback(QObject* parent) {
    return std::make_unique<PlaybackCoordinator>(parent);
}
std::unique_ptr<IOutputCoordinator> defaultOutput(QObject* parent) {
    return std::make_unique<OutputCoordinator>(parent);
}
std::unique_ptr<ITrackerPoseService> defaultTracker(QObject* parent) {
    return std::make_unique<TrackerPoseService>(parent);
}
std::unique_ptr<IBodyIkService> defaultBodyIk() { return std::make_unique<BodyIkService>(); }
std::unique_ptr<ICalibSessionController> defaultCalibration(QObject* parent) {
    return std::make_unique<CalibSessionController>(parent);
}

// Queued signals carry these; registering twice is harmless but once is
// enough for the process.
void registerQueuedTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<HandFrameSnapshot>("zeq::HandFrameSnapshot");
        registerHardwareDeviceInfoType();
        qRegisterMetaType<HandId>("zeq::HandId");
    });
}

// Returns value when it is in the kept list, else the fallback. The match is exact and
// case-sensitive, so an absent setting, which reads as an empty string, also ends at the fallback.
QString oneOf(const QString& value, std::initializer_list<const char*> kept, const char* otherwise) {
    for (const char* k : kept) {
        if (value == QLatin1String(k)) return value;
    }
    return QString::fromLatin1(otherwise);
}

QString filterLevel(const QString& value) {
    return oneOf(value, {"none", "weak", "medium", "strong", "very_strong"}, "medium");
}

// The fallback covers an absent key only. Stored text that is not a number converts to 0, and that
// 0 is then clamped like any other value. With bounds -180 and 180 a stored 200 comes out as 180.
int clampedInt(const QSettings& settings, const QString& key, int fallback, int lo, int hi) {
    return std::clamp(settings.value(key, fallback).toInt(), lo, hi);
}

}  // namespace

AppController::AppController(QObject* parent) : AppController(AppControllerServices{}, parent) {}

// The services are built in the initialiser list with this as the parent of most of them, so a
// factory receives a controller whose body has not run yet and should do no more than keep the
// pointer. The signals are connected later, in connectServices.
AppController::AppController(AppControllerServices services, QObject* parent)
    : QObject(parent),
      vizPublisher_(make(services.vizPublisher, &defaultPublisher, static_cast<QObject*>(this))),
      playback_(make(services.playback, &defaultPlayback, static_cast<QObject*>(nullptr))),
      output_(make(services.output, &defaultOutput, static_cast<QObject*>(this))),
      sessions_(std::make_unique<SessionManager>([this](const QString& line) { emit logMessage(line); },
                                                 services.sessionStopWaitMs)),
      tracker_(make(services.tracker, &defaultTracker, static_cast<QObject*>(this))),
      bodyIk_(services.bodyIk ? services.bodyIk() : defaultBodyIk()),
      calibration_(make(services.calibration, &defaultCalibration, static_cast<QObject*>(this))) {
    output_->setFrameSource(buffers_);
    recordingCloseWaitMs_ = services.recordingCloseWaitMs;
    // The types must be known to Qt before a queued signal carries them, so this comes before the
    // view thread starts and before the services are connected.
    registerQueuedTypes();
    // Tests can pass their own clock. The default is monotonic, so the intervals measured with it
    // do not jump when the system time is changed.
    steadyClockMs_ = services.steadyClockMs ? std::move(services.steadyClockMs) : [] {
        using namespace std::chrono;
        return static_cast<std::int64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };

    viewThread_ = new QThread(this);
    // No view exists yet, hence the null sink; the publisher is given its thread before that
    // thread starts.
    vizPublisher_->attach(buffers_, nullptr, viewThread_);
    // The publisher and the output coordinator share this one hold object, so both follow the same
    // state. It is a member, so its address holds for the controller's life.
    vizPublisher_->setLiveFrameHold(&liveFrameHold_);
    output_->setLiveFrameHold(&liveFrameHold_);
    viewThread_->start(QThread::InheritPriority);

    uiFrameTimer_ = new UiFrameTimer(this);
    connect(uiFrameTimer_, &QTimer::timeout, this, &AppController::onUiTimer);

    // One timer per hand, index 0 left and 1 right. Being single-shot, each start leads to one
    // save after the delay, and starting a running timer again pushes that save back. The id is
    // captured by value because the loop variable is gone when the timer fires.
    for (int hand = 0; hand < 2; ++hand) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(kHeadingSaveDelayMs);
        const HandId id = hand == 0 ? LeftHand : RightHand;
        connect(timer, &QTimer::timeout, this, [this, id] { onHeadingSaveTimeout(id); });
        headingSaveTimer_[hand] = timer;
    }

    connectServices();
    // readSettings only fills state_, so the AHRS values have to be handed to the publisher after
    // it. The order matters: before this call state_ still holds the struct's defaults.
    readSettings();
    vizPublisher_->setAhrsFollow(state_.ahrsFollow);
    vizPublisher_->setAhrsOffsets(state_.ahrsRollOffsetDeg, state_.ahrsPitchOffsetDeg,
                                  state_.ahrsYawOffsetDeg);
    readOutputSettings();
    refreshPorts();
    reloadBoneLengthBaselines();
}

// Producers stop before what they feed: calibration and the hand sessions first, then the gate,
// the timer and the trackers, and the publisher before its thread's event loop is told to quit.
AppController::~AppController() {
    stopRawDump();
    stopBodyIkDump();
    calibration_->cancel();
    sessions_->stopAll();
    closeWorkerGate();
    uiFrameTimer_->stop();
    tracker_->shutdown();
    vizPublisher_->stop();
    viewThread_->quit();
    viewThread_->wait(kViewThreadStopWaitMs);
    // The services go after this body, in reverse order, and some still
    // report as they go (the playback coordinator closes its session): a
    // handler run then would find the members after it already destroyed.
    for (QObject* service : std::initializer_list<QObject*>{playback_.get(), output_.get(),
                                                            tracker_.get(), calibration_.get()}) {
        QObject::disconnect(service, nullptr, this, nullptr);
    }
}

// Returns the names of what did not end in time; an empty list means everything stopped.
// threadsEnded_ is set only in that case, so a call after a success returns at once while a call
// after a failure tries everything again.
QStringList AppController::endThreadsForExit(const ExitWait& wait) {
    if (threadsEnded_) return {};
    sessionGeneration_.fetch_add(1);
    stopRawDump();
    stopBodyIkDump();
    // othersMs is given in full to calibration, to the output threads and to the view thread in
    // turn, so these waits add up instead of sharing one deadline.
    QStringList running = calibration_->endThreadsForExit(wait.othersMs);
    const QStringList hands = sessions_->stopAll(wait.handsMs, wait.slowStop, wait.processEvents);
    // A hand thread that still runs may be inside the hub: closing the gate
    // would wait for it.
    if (hands.isEmpty()) closeWorkerGate();
    running << hands;
    uiFrameTimer_->stop();
    tracker_->shutdown();
    // After the hands: every frame they gave the recorders is written.
    if (!output_->endThreads(wait.othersMs))
        running << QStringLiteral("recorder or UDP sender thread");
    vizPublisher_->stop();
    viewThread_->quit();
    if (!viewThread_->wait(QDeadlineTimer(wait.othersMs))) running << QStringLiteral("view thread");
    threadsEnded_ = running.isEmpty();
    return running;
}

// Most signals are forwarded unchanged to the controller's own, so windows need to know only the
// controller. The lambdas drop arguments whose handlers read the current state themselves.
void AppController::connectServices() {
    connect(output_.get(), &IOutputCoordinator::statusMessage, this, &AppController::logMessage);
    connect(output_.get(), &IOutputCoordinator::recordingStarted, this,
            &AppController::refreshRecordingState);
    connect(output_.get(), &IOutputCoordinator::recordingFinished, this,
            [this](int) { refreshRecordingState(); });

    connect(playback_.get(), &IPlaybackCoordinator::statusMessage, this, &AppController::logMessage);
    connect(playback_.get(), &IPlaybackCoordinator::frameReady, this,
            &AppController::handlePlaybackFrame);
    connect(playback_.get(), &IPlaybackCoordinator::sessionChanged, this,
            [this](bool) { syncPlaybackState(); });
    connect(playback_.get(), &IPlaybackCoordinator::playbackFinished, this,
            &AppController::syncPlaybackState);
    connect(playback_.get(), &IPlaybackCoordinator::positionChanged, this,
            &AppController::publishPlaybackProgress);

    connect(tracker_.get(), &ITrackerPoseService::polled, this, &AppController::onTrackerPolled);
    connect(tracker_.get(), &ITrackerPoseService::updated, this, &AppController::trackerUpdated);
    connect(tracker_.get(), &ITrackerPoseService::sourceChanged, this,
            &AppController::onTrackerSourceChanged);
    connect(tracker_.get(), &ITrackerPoseService::spatialLocateChanged, this,
            &AppController::onSpatialLocateChanged);
    connect(tracker_.get(), &ITrackerPoseService::logMessage, this, &AppController::logMessage);

    // Calibration reaches the hands through these callbacks and needs no pointer to the
    // controller's type. They capture this, so calibration must not call them once the controller
    // is gone.
    CalibHooks hooks;
    hooks.workerFor = [this](HandId hand) { return handWorker(hand); };
    hooks.isStreaming = [this](HandId hand) { return isHandActive(hand); };
    hooks.busyChanged = [this](bool busy) { setCalibrationBusy(busy); };
    // The baselines are reloaded before the state is published, so a window that reacts to
    // stateChanged by asking for them gets the new lengths.
    hooks.calibrationSaved = [this] {
        reloadBoneLengthBaselines();
        emitStateChanged();
    };
    calibration_->setHooks(std::move(hooks));
    auto* calib = calibration_.get();
    connect(calib, &ICalibSessionController::calibProgress, this, &AppController::calibProgress);
    connect(calib, &ICalibSessionController::calibFinished, this, &AppController::calibFinished);
    connect(calib, &ICalibSessionController::calibRecordStatus, this,
            &AppController::calibRecordStatus);
    connect(calib, &ICalibSessionController::calibGuideChanged, this,
            &AppController::calibGuideChanged);
    connect(calib, &ICalibSessionController::logMessage, this, &AppController::logMessage);
}

// Fills state_ from the store and replaces unusable values by defaults. Old keys and names are
// translated here, so later code meets only the current forms.
void AppController::readSettings() {
    QSettings settings;
    state_.leftPort = settings.value(QStringLiteral("connection/left_port")).toString().trimmed();
    state_.rightPort = settings.value(QStringLiteral("connection/right_port")).toString().trimmed();

    const QString topologyKey = QStringLiteral("connection/hand_topology");
    if (settings.contains(topologyKey)) {
        state_.handTopology = clampedInt(settings, topologyKey, 0, 0, 1);
    } else {
        // Older stores kept the hand mode, where 2 meant two gloves.
        const int oldMode = settings.value(QStringLiteral("connection/hand_mode"), 1).toInt();
        // A stored hand mode of 2 becomes topology 1; 0, 1 or an absent key become 0. The result
        // is written back, so the next start finds the new key and skips this branch.
        state_.handTopology = oldMode == 2 ? 1 : 0;
        settings.setValue(topologyKey, state_.handTopology);
    }
    // Which hand a glove belongs to is not taken from the store: each start begins with the
    // default and unidentified hands.
    state_.handMode = 1;
    state_.handsIdentified = false;
    // A single glove is read from port 1, so a port stored only as the right one is copied to the
    // left. With two gloves an empty left port stays empty.
    if (state_.handTopology == 0 && state_.leftPort.isEmpty() && !state_.rightPort.isEmpty()) {
        state_.leftPort = state_.rightPort;
        settings.setValue(QStringLiteral("connection/left_port"), state_.leftPort);
    }

    state_.baudRate = settings.value(QStringLiteral("connection/baud_rate"), 921600).toInt();
    // Only the non-default name needs listing: "raw" is kept and all else, including "body",
    // becomes "glb". The whole-body page is therefore not restored by a start.
    state_.viewPage = oneOf(settings.value(QStringLiteral("view/page")).toString(), {"raw"}, "glb");
    state_.rawStyle =
        oneOf(settings.value(QStringLiteral("view/raw_style")).toString(), {"trackball"}, "sensor");
    QString handStyle = settings.value(QStringLiteral("view/hand_style")).toString();
    // Two former style names now mean the mesh style and are mapped before normalizeHandStyle sees
    // them.
    if (handStyle == QLatin1String("metal") || handStyle == QLatin1String("mech")) {
        handStyle = QStringLiteral("mesh");
    }
    state_.handStyle = normalizeHandStyle(handStyle);
    state_.light = oneOf(settings.value(QStringLiteral("view/light")).toString(), {"flat"}, "lit");
    state_.enableZupt = settings.value(QStringLiteral("solver/enable_zupt"), true).toBool();
    state_.enablePureMag = settings.value(QStringLiteral("solver/enable_pure_mag"), false).toBool();
    state_.ahrsFollow = settings.value(QStringLiteral("ahrs/follow"), false).toBool();
    state_.forearmFilter = filterLevel(settings.value(QStringLiteral("view/forearm_filter")).toString());
    state_.bodyFilter = filterLevel(settings.value(QStringLiteral("view/body_filter")).toString());
    state_.ahrsRollOffsetDeg = clampedInt(settings, QStringLiteral("ahrs/roll_offset_deg"), 0, -180, 180);
    state_.ahrsPitchOffsetDeg =
        clampedInt(settings, QStringLiteral("ahrs/pitch_offset_deg"), 0, -180, 180);
    state_.ahrsYawOffsetDeg = clampedInt(settings, QStringLiteral("ahrs/yaw_offset_deg"), 0, -180, 180);
}

void AppController::readOutputSettings() {
    QSettings settings;
    OutputSettings s;
    s.udpTargetIp =
        settings.value(QStringLiteral("output/udp_target_ip"), QStringLiteral("127.0.0.1")).toString();
    s.udpTargetPort = settings.value(QStringLiteral("output/udp_target_port"), kDefaultUdpPort).toInt();
    const int mode = settings.value(QStringLiteral("output/udp_mode"), 0).toInt();
    // An unknown mode falls back to 0 instead of being clamped: a stored 7 gives 0, not 4.
    s.udpMode = mode >= 1 && mode <= 4 ? mode : 0;
    // The coordinate frame and the send rate are no longer user settings.
    settings.remove(QStringLiteral("output/export_coord_frame"));
    settings.remove(QStringLiteral("output/udp_send_hz"));
    // Both values are fixed here, and their old keys were just removed so that no stale choice
    // lingers in the store.
    s.coordFrame = 1;
    s.sendHz = 120;
    s.storageDirectory = settings.value(QStringLiteral("output/storage_directory"), dataRoot()).toString();
    const int format = settings.value(QStringLiteral("output/record_file_format"), 0).toInt();
    s.recordFileFormat = format == 1 ? 1 : 0;
    // Sending and recording begin switched off at each start, whatever was in use before.
    s.udpEnabled = false;
    s.recordEnabled = false;
    applyOutputSettings(s);
}

// Ignores its argument and returns true in every case. The view configuration and the first state
// go out before polling starts, so the tracker handlers begin from a published state.
bool AppController::initShell(QString*) {
    state_.statusText = QStringLiteral("壳已就绪");
    refreshViewConfig();
    emitStateChanged();
    tracker_->startPolling();
    return true;
}

void AppController::emitStateChanged() { emit stateChanged(state_); }

// Repeats of the same value are dropped here, which spares every listener a redundant copy and
// redraw.
void AppController::setCalibrationBusy(bool busy) {
    if (state_.calibrationBusy == busy) return;
    state_.calibrationBusy = busy;
    emitStateChanged();
}

// Hand 0 is left and any other value right. When it returns false, out is untouched; otherwise out
// must have room for 15 values.
bool AppController::boneLengthBaseline(int hand, double out[15]) const {
    const int h = hand == 0 ? 0 : 1;
    if (out == nullptr || !baselineLoaded_[h]) return false;
    std::copy(baselineBoneLengths_[h].begin(), baselineBoneLengths_[h].end(), out);
    return true;
}

std::array<double, 15> AppController::pendingBoneLengths(int hand) const {
    return pendingBoneLengths_[hand == 0 ? 0 : 1];
}

double AppController::headingTrimDeg(int hand) const { return headingTrimDeg_[hand == 0 ? 0 : 1]; }

bool AppController::isOpenVrConnected() const { return tracker_->isOpenVrConnected(); }

// The hand number goes to the tracker service as it is, without the "anything but 0 is right"
// mapping of the getters above.
QString AppController::wristTrackerSerial(int hand) const { return tracker_->handTrackerSerial(hand); }

// Reads the pending offset, the same value as pendingWristOffset; the one in force comes from
// appliedWristOffset.
std::array<double, 3> AppController::wristOffset(int hand) const {
    return tracker_->pendingWristOffsetMm(hand);
}

}  // namespace zeq
