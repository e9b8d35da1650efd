/*
 * Declares the contract between a controller and whatever supplies body-tracker poses. The
 * controller picks a source, connects or disconnects the Pico side, and sets origins, hand serials
 * and wrist offsets through commands. It then reads poses and status back through const queries,
 * while signals announce changes. An implementation must supply the pure virtual members; the few
 * queries with bodies give neutral answers that it may override.
 */
#pragma once

// Body-tracker poses (Vive list, Pico receiver) as the application
// controller uses them. GUI thread.

#include <zeq/body_types.h>

#include <QObject>
#include <QString>
#include <QVector>

#include <array>

namespace zeq {

class ITrackerPoseService : public QObject {
    Q_OBJECT

public:
    // Equals the receiver's own initial port of 16000, so picoPort() reads the same before a first
    // connect whether or not it is overridden. Change both together.
    static constexpr quint16 kDefaultPicoPort = 16000;

    using QObject::QObject;
    ~ITrackerPoseService() override;

    virtual void startPolling() = 0;
    virtual void shutdown() = 0;

    virtual TrackerSource source() const = 0;
    virtual bool isPicoListening() const = 0;
    virtual bool hasPicoValidData() const = 0;
    virtual bool isSpatialLocateEnabled() const = 0;
    virtual bool isPointDisplayEnabled() const = 0;
    // The Vive (OpenVR) tracker list, origin applied.
    virtual QVector<TrackerPose> trackers() const = 0;
    // A non-virtual alias, so an override of trackers() changes both names at once and they cannot
    // disagree.
    QVector<TrackerPose> viveTrackers() const { return trackers(); }

    // What the run page and the developer dialog show besides. A service
    // without a Pico receiver or an OpenVR runtime keeps these answers.
    virtual bool isPicoConnected() const { return isPicoListening() && hasPicoValidData(); }
    virtual quint64 picoDatagramCount() const { return 0; }
    virtual quint16 picoPort() const { return kDefaultPicoPort; }
    virtual QString openVrRuntimeText() const { return {}; }
    virtual QString openVrLastError() const { return {}; }
    virtual bool hasOrigin() const { return false; }

    virtual bool hasFreshPicoData(int maxAgeMs) const = 0;
    virtual bool picoTrackerFrame(PicoTrackerFrame* out) const = 0;
    virtual void picoControllerState(PicoControllerState* out) const = 0;
    virtual void picoConnectionFlags(quint64* out) const = 0;
    virtual bool isOpenVrConnected() const = 0;

    virtual void setSource(TrackerSource source) = 0;
    virtual bool connectPico(quint16 port, QString* error) = 0;
    virtual void disconnectPico() = 0;
    virtual bool setOrigin(const QString& serial) = 0;
    virtual void resetOrigin() = 0;
    virtual void setHandTrackerSerial(int hand, const QString& serial) = 0;
    virtual QString handTrackerSerial(int hand) const = 0;
    virtual void setSpatialLocateEnabled(bool enabled) = 0;
    virtual void setWristOffsetMm(int hand, double x, double y, double z) = 0;
    virtual void applyWristOffsets() = 0;
    virtual std::array<double, 3> pendingWristOffsetMm(int hand) const = 0;
    virtual std::array<double, 3> wristOffsetMm(int hand) const = 0;
    virtual void setPointDisplayEnabled(bool enabled) = 0;

signals:
    void polled();
    void updated();
    // The parameter type is spelled with its namespace because Qt's string-based connections match
    // the written name, and the metatype is declared under that same name.
    void sourceChanged(zeq::TrackerSource source);
    void spatialLocateChanged(bool enabled);
    void logMessage(QString line);
};

}  // namespace zeq
