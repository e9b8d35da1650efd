#pragma once

// Shared by the controller tests: the application object, a settings store
// and data root in temporary folders, and recording fakes of every
// neighbour service, handed to the controller through its constructor.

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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace apptest {

inline QCoreApplication* coreApp() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                               : new QCoreApplication(argc, argv);
    return app;
}

// Runs the event loop until `done` holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 2000) {
    coreApp();
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

inline void pumpFor(int ms) {
    QDeadlineTimer deadline(ms);
    pumpUntil([&] { return deadline.hasExpired(); }, ms + 1000);
}

// The application's settings store and data root, each in a fresh
// temporary folder for the fixture's lifetime.
class ScopedAppEnvironment {
public:
    ScopedAppEnvironment() {
        coreApp();
        QCoreApplication::setOrganizationName(QStringLiteral("ZeloraTest"));
        QCoreApplication::setApplicationName(QStringLiteral("app_tests"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
        previousDataRoot_ = qgetenv("ZELORA_DATA_ROOT");
        hadDataRoot_ = qEnvironmentVariableIsSet("ZELORA_DATA_ROOT");
        qputenv("ZELORA_DATA_ROOT", dataDir_.path().toUtf8());
    }
    ~ScopedAppEnvironment() {
        if (hadDataRoot_) {
            qputenv("ZELORA_DATA_ROOT", previousDataRoot_);
        } else {
            qunsetenv("ZELORA_DATA_ROOT");
        }
    }
    QString dataRoot() const { return dataDir_.path(); }

private:
    QTemporaryDir settingsDir_;
    QTemporaryDir dataDir_;
    QByteArray previousDataRoot_;
    bool hadDataRoot_ = false;
};

// Lines the controller logs, collected on the GUI thread.
class LogCollector {
public:
    explicit LogCollector(zeq::AppController& controller) {
        QObject::connect(&controller, &zeq::AppController::logMessage, &controller,
                         [this](const QString& line) { lines_ << line; });
    }
    const QStringList& lines() const { return lines_; }
    bool contains(const QString& line) const { return lines_.contains(line); }

private:
    QStringList lines_;
};

class FakeOutputCoordinator : public zeq::IOutputCoordinator {
public:
    using IOutputCoordinator::IOutputCoordinator;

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
    void setUdpEnabled(bool on) override { calls << QStringLiteral("setUdpEnabled(%1)").arg(on); }
    void setStorageDirectory(const QString& folder) override {
        calls << QStringLiteral("setStorageDirectory(%1)").arg(folder);
    }
    void setRecordFileFormat(int format) override {
        calls << QStringLiteral("setRecordFileFormat(%1)").arg(format);
    }
    void setRecording(bool on) override { calls << QStringLiteral("setRecording(%1)").arg(on); }
    bool isRecording() const override { return recording; }
    int recordedFrameCount() const override { return recordedFrames; }
    void resetSession() override { resets.fetch_add(1); }
    void setBodyFrame(const float[64][3], const float[64][4], quint64, const quint8[2],
                      const float[4], const quint64*) override {}
    void clearBodyFrame() override {}

    const zeq::HandFrameDoubleBuffer* frameSource = nullptr;
    const std::atomic<bool>* holdFlag = nullptr;
    std::atomic<int> pushed{0};
    std::atomic<int> fed{0};
    std::atomic<int> resets{0};
    QStringList calls;
    bool recording = false;
    int recordedFrames = 0;
};

class FakePlaybackCoordinator : public zeq::IPlaybackCoordinator {
public:
    using IPlaybackCoordinator::IPlaybackCoordinator;

    bool openSession(const QString&, QString*) override { return false; }
    void closeSession() override {}
    void play() override {}
    void pause() override {}
    void stop() override {}
    void seek(int) override {}
    void stepBackward() override {}
    void stepForward() override {}
    void jumpToStart() override {}
    int currentIndex() const override { return -1; }
    qint64 currentMs() const override { return 0; }
    qint64 totalMs() const override { return 0; }
    bool hasSession() const override { return false; }
    bool isPlaying() const override { return false; }
    bool isFinished() const override { return false; }
    int frameCount() const override { return 0; }
};

class FakeVizFramePublisher : public zeq::IVizFramePublisher {
public:
    void setLiveFrameHold(const std::atomic<bool>* hold) override { holdFlag = hold; }
    void attach(zeq::HandFrameDoubleBuffer* buffers, zeq::HandVizSink* sink,
                QThread* viewThread) override {
        std::lock_guard<std::mutex> lock(mutex);
        attachedBuffers = buffers;
        attachedSink = sink;
        attachedThread = viewThread;
        ++attachCount;
    }
    void schedule() override { schedules.fetch_add(1); }
    void reset() override { resets.fetch_add(1); }
    void stop() override { stops.fetch_add(1); }
    void setHidden(bool) override {}
    void setVisible(bool) override {}
    void setAhrsFollow(bool on) override { ahrsFollow = on; }
    void setAhrsOffsets(int roll, int pitch, int yaw) override { offsets = {roll, pitch, yaw}; }
    void zeroAhrs() override {}
    void resetAhrs() override { ahrsResets.fetch_add(1); }
    bool hasAhrs(int) const override { return false; }
    bool isAhrsZeroPending(int) const override { return false; }
    bool relativeAhrs(int, double*, double*, double*, double*) const override { return false; }
    void republishAhrs(int, int) override {}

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
};

class FakeTrackerPoseService : public zeq::ITrackerPoseService {
public:
    using ITrackerPoseService::ITrackerPoseService;

    void startPolling() override { ++pollingStarts; }
    void shutdown() override { ++shutdowns; }
    zeq::TrackerSource source() const override { return zeq::TrackerSource::Vive; }
    bool isPicoListening() const override { return false; }
    bool hasPicoValidData() const override { return false; }
    bool isSpatialLocateEnabled() const override { return false; }
    bool isPointDisplayEnabled() const override { return false; }
    QVector<zeq::TrackerPose> trackers() const override { return {}; }
    bool hasFreshPicoData(int) const override { return false; }
    bool picoTrackerFrame(zeq::PicoTrackerFrame*) const override { return false; }
    void picoControllerState(zeq::PicoControllerState*) const override {}
    void picoConnectionFlags(quint64*) const override {}
    bool isOpenVrConnected() const override { return false; }
    void setSource(zeq::TrackerSource) override {}
    bool connectPico(quint16, QString*) override { return false; }
    void disconnectPico() override { ++picoDisconnects; }
    bool setOrigin(const QString&) override { return false; }
    void resetOrigin() override {}
    void setHandTrackerSerial(int, const QString&) override {}
    QString handTrackerSerial(int) const override { return {}; }
    void setSpatialLocateEnabled(bool) override {}
    void setWristOffsetMm(int, double, double, double) override {}
    void applyWristOffsets() override {}
    std::array<double, 3> pendingWristOffsetMm(int) const override { return {0, 0, 0}; }
    std::array<double, 3> wristOffsetMm(int) const override { return {0, 0, 0}; }
    void setPointDisplayEnabled(bool) override {}

    int pollingStarts = 0;
    int shutdowns = 0;
    int picoDisconnects = 0;
};

class FakeBodyIkService : public zeq::IBodyIkService {
public:
    bool isAvailable() const override { return false; }
    bool ensureInitialized(QString*) override { return false; }
    bool step(const zeq::PicoTrackerFrame&, bool, const zeq::BodyHandBlock&, bool,
              const zeq::BodyHandBlock&, QString*) override {
        return false;
    }
    bool readJoints(float[kMotionJoints][3], float[kMotionJoints][4], QString*) const override {
        return false;
    }
    const std::vector<zeq::BodyIkJoint>& joints() const override { return joints_; }
    void reset() override { ++resets; }
    void setHalfBodyMode(bool) override {}
    void setForearmMissing(bool left, bool missing) override { missing_[left ? 0 : 1] = missing; }
    bool forearmMissing(bool left) const override { return missing_[left ? 0 : 1]; }

    int resets = 0;

private:
    std::vector<zeq::BodyIkJoint> joints_;
    bool missing_[2] = {false, false};
};

class FakeCalibSessionController : public zeq::ICalibSessionController {
public:
    using ICalibSessionController::ICalibSessionController;

    void setHooks(zeq::CalibHooks h) override { hooks = std::move(h); }
    bool startBaseCalibration(zeq::HandId, const QString&, QString*) override { return false; }
    bool startPinchCalibration(zeq::HandId, const QString&, QString*) override { return false; }
    void cancel() override { ++cancels; }

    zeq::CalibHooks hooks;
    int cancels = 0;
};

// Counts what the hub and the controller ask of the 3-D view.
class FakeVizSink : public zeq::HandVizSink {
public:
    void onPlaybackFrame(const zeq::HandFrameSnapshot&) override {}
    void applyViewConfig(const QString& page, bool, bool, bool, const QString&, double,
                         const QString& handStyle, const QString&, const QString&,
                         bool) override {
        configs << page + QLatin1Char('/') + handStyle;
    }
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&,
                        const QVector3D&, bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {}
    void clearFrames() override { ++clears; }
    void setEmbedVisible(bool) override {}
    void requestRepaint() override { repaints.fetch_add(1); }

    QStringList configs;
    int clears = 0;
    std::atomic<int> repaints{0};
};

// One set of fakes and the services that hand them to a controller. The
// controller owns the fakes; the pointers stay valid while it lives.
struct Fakes {
    FakeOutputCoordinator* output = nullptr;
    FakePlaybackCoordinator* playback = nullptr;
    FakeVizFramePublisher* publisher = nullptr;
    FakeTrackerPoseService* tracker = nullptr;
    FakeBodyIkService* bodyIk = nullptr;
    FakeCalibSessionController* calibration = nullptr;

    zeq::AppControllerServices services(int sessionStopWaitMs = 35000) {
        zeq::AppControllerServices s;
        s.vizPublisher = [this](QObject*) {
            auto p = std::make_unique<FakeVizFramePublisher>();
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
        return s;
    }
};

}  // namespace apptest
