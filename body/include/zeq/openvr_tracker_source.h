#pragma once

// The Vive tracker source: trackers seen through an OpenVR runtime. No
// OpenVR runtime can be loaded on Linux, so every connect fails with one
// fixed text and the table stays empty. Tests stand a simulated runtime in.

#include <zeq/body_types.h>

#include <QList>
#include <QString>

#include <functional>

namespace zeq {

class OpenVrTrackerSource {
public:
    // A runtime for tests: its text on connection and the rows it reports.
    struct SimulatedRuntime {
        QString runtimeText;
        std::function<QList<TrackerPose>()> rows;
    };

    static QString unavailableText();

    OpenVrTrackerSource() = default;
    ~OpenVrTrackerSource();
    OpenVrTrackerSource(const OpenVrTrackerSource&) = delete;
    OpenVrTrackerSource& operator=(const OpenVrTrackerSource&) = delete;

    bool tryConnect(QString* error);
    bool loadRuntime(QString* error);
    void shutdown();
    QList<TrackerPose> rows() const;
    QList<TrackerPose> rowsWithOrigin() const;
    bool setOriginBySerial(const QString& serial);
    void clearOrigin();

    bool isConnected() const { return connected_; }
    QString runtimeText() const { return runtimeText_; }
    QString lastError() const { return lastError_; }
    bool hasOrigin() const { return originSet_; }
    const double* originMm() const { return originMm_; }

    // Test seam: an empty rows function removes the runtime again (the next
    // connect fails as on any Linux host).
    void setSimulatedRuntime(SimulatedRuntime runtime) { simulated_ = std::move(runtime); }

private:
    bool connected_ = false;
    QString runtimeText_;
    QString lastError_;
    bool originSet_ = false;
    double originMm_[3] = {0, 0, 0};
    SimulatedRuntime simulated_;
};

}  // namespace zeq
