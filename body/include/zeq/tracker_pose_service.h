/*
 * Combines one Pico receiver and one OpenVR source behind the tracker pose interface. The inline
 * queries read memory and touch no socket: trackers() and picoRows() return stored row lists,
 * while the frame, controller and connection queries go straight to the receiver. Settings kept
 * per hand sit in two-element arrays that are reached through index(). Times for retries and
 * updates are kept as monotonic milliseconds, so they compare only with readings of the same
 * clock.
 */
#pragma once

// The application's single owner of body-tracker input: the Pico receiver
// and the OpenVR source, one selected at a time, polled on a timer, with the
// user's tracker settings. GUI thread only.

#include <zeq/i_tracker_pose_service.h>
#include <zeq/monotonic_clock.h>
#include <zeq/openvr_tracker_source.h>
#include <zeq/pico_tracker_receiver.h>

#include <QList>
#include <QString>

#include <array>

class QEventLoop;
class QTimer;

namespace zeq {

class TrackerPoseService final : public ITrackerPoseService {
    Q_OBJECT

public:
    static constexpr int kSlowPollMs = 2000;
    // As an interval, 11 ms is about 90 polls a second, against one every two seconds for the slow
    // value.
    static constexpr int kFastPollMs = 11;
    static constexpr int kUpdatedThrottleMs = 50;
    static constexpr int kOpenVrRetryMs = 2000;
    static constexpr int kConnectCheckMs = 20;
    static constexpr int kConnectDeadlineMs = 3000;
    // QSettings key of the address the Pico receiver binds to.
    static QString listenAddressKey();

    explicit TrackerPoseService(QObject* parent = nullptr);
    ~TrackerPoseService() override;

    // Test seam; the receiver follows the same clock.
    void setMonotonicClock(MonotonicClock clock);
    // Hands out a mutable reference so that a test can install a simulated runtime; the Pico
    // receiver is exposed as const only.
    OpenVrTrackerSource& openVrSource() { return openVr_; }
    const PicoTrackerReceiver& picoReceiver() const { return pico_; }

    void startPolling() override;
    void poll();
    void setFastPolling(bool fast);
    void shutdown() override;

    TrackerSource source() const override { return source_; }
    // True as soon as the socket is bound, before any datagram has come. hasPicoValidData() turns
    // true with the first accepted datagram and false again on stop, which is why
    // isPicoConnected() needs both.
    bool isPicoListening() const override { return pico_.isListening(); }
    bool hasPicoValidData() const override { return pico_.hasFrame(); }
    bool isSpatialLocateEnabled() const override { return spatialLocate_; }
    bool isPointDisplayEnabled() const override { return pointDisplay_; }
    // Returns the stored list, not a live read of the source. QVector and QList name the same type
    // in Qt 6, and copying one shares its data until somebody writes.
    QVector<TrackerPose> trackers() const override { return viveRows_; }
    QList<TrackerPose> picoRows() const { return picoRows_; }
    // Uses the total since construction, not the count that stop() zeroes, so the number does not
    // fall back on a reconnect.
    quint64 picoDatagramCount() const override { return pico_.totalReceivedCount(); }
    quint16 picoPort() const override { return pico_.port(); }
    QString openVrRuntimeText() const override { return openVr_.runtimeText(); }
    QString openVrLastError() const override { return openVr_.lastError(); }
    bool hasOrigin() const override { return openVr_.hasOrigin(); }
    bool isPollingFast() const;

    bool hasFreshPicoData(int maxAgeMs) const override;
    bool picoTrackerFrame(PicoTrackerFrame* out) const override { return pico_.trackerFrame(out); }
    void picoControllerState(PicoControllerState* out) const override { pico_.controllerState(out); }
    void picoConnectionFlags(quint64* out) const override { pico_.connectionFlags(out); }
    bool isOpenVrConnected() const override;

    void setSource(TrackerSource source) override;
    void stopInactiveSource();
    bool connectPico(quint16 port, QString* error) override;
    void disconnectPico() override;
    bool setOrigin(const QString& serial) override;
    void resetOrigin() override;
    void setHandTrackerSerial(int hand, const QString& serial) override;
    QString handTrackerSerial(int hand) const override { return handTrackerSerial_[index(hand)]; }
    void setSpatialLocateEnabled(bool enabled) override;
    void setWristOffsetMm(int hand, double x, double y, double z) override;
    void applyWristOffsets() override;
    std::array<double, 3> pendingWristOffsetMm(int hand) const override {
        return pendingWristOffsetMm_[index(hand)];
    }
    std::array<double, 3> wristOffsetMm(int hand) const override { return wristOffsetMm_[index(hand)]; }
    void setPointDisplayEnabled(bool enabled) override;

private:
    // Maps 0 to slot 0 and every other value to slot 1, so an odd argument such as 2 or -1 still
    // stays inside the two-element arrays.
    static int index(int hand) { return hand != 0 ? 1 : 0; }
    // Ends a connectPico wait at once; the wait then fails as at its deadline.
    void endConnectWait();
    bool failConnect(const QString& reason, QString* error);

    // Both sources are held by value and live exactly as long as the service; their destructors
    // shut down the runtime link and close the socket.
    OpenVrTrackerSource openVr_;
    PicoTrackerReceiver pico_;
    QTimer* pollTimer_ = nullptr;
    QList<TrackerPose> viveRows_;
    QList<TrackerPose> picoRows_;
    TrackerSource source_ = TrackerSource::Vive;
    bool openVrConnectedLogged_ = false;
    bool openVrUnavailableLogged_ = false;
    qint64 nextOpenVrRetryMs_ = 0;  // monotonic
    qint64 lastUpdatedMs_ = 0;      // monotonic
    bool spatialLocate_ = false;
    QString handTrackerSerial_[2];
    std::array<double, 3> pendingWristOffsetMm_[2] = {{0, 0, 0}, {0, 0, 0}};
    std::array<double, 3> wristOffsetMm_[2] = {{0, 0, 0}, {0, 0, 0}};
    bool pointDisplay_ = false;

    MonotonicClock clock_ = steadyClock();
    // Needed beside lastUpdatedMs_ because 0 there is ambiguous: a steady clock can really read 0
    // on its first call.
    bool updatedOnce_ = false;
    QEventLoop* connectWait_ = nullptr;  // the running connectPico wait, if any
    bool connectWaitEnded_ = false;
};

}  // namespace zeq
