/*
 * Connects to a simulated runtime if a rows function is installed and otherwise refuses with a
 * fixed text. After tryConnect() succeeds, rows() asks the runtime afresh on each call, and
 * rowsWithOrigin() subtracts the stored origin. The origin is independent of the connection, so
 * shutdown() leaves it set.
 */
#include <zeq/openvr_tracker_source.h>

namespace zeq {

QString OpenVrTrackerSource::unavailableText() {
    return QStringLiteral("OpenVR Tracker 目前仅支持 Windows");
}

OpenVrTrackerSource::~OpenVrTrackerSource() { shutdown(); }

bool OpenVrTrackerSource::loadRuntime(QString* error) {
    if (simulated_.rows) return true;
    if (error) *error = unavailableText();
    return false;
}

bool OpenVrTrackerSource::tryConnect(QString* error) {
    if (connected_) return true;
    QString reason;
    if (!loadRuntime(&reason)) {
        lastError_ = reason;
        if (error) *error = reason;
        return false;
    }
    connected_ = true;
    runtimeText_ = simulated_.runtimeText;
    return true;
}

void OpenVrTrackerSource::shutdown() {
    connected_ = false;
    runtimeText_.clear();
}

QList<TrackerPose> OpenVrTrackerSource::rows() const {
    if (!connected_ || !simulated_.rows) return {};
    return simulated_.rows();
}

QList<TrackerPose> OpenVrTrackerSource::rowsWithOrigin() const {
    QList<TrackerPose> out = rows();
    if (!originSet_) return out;
    for (TrackerPose& row : out) {
        if (!row.poseValid) continue;
        // With an origin at x = 100 mm, a tracker at 250 mm reads 150. Rotation is left alone.
        for (int a = 0; a < 3; ++a) row.position[a] -= originMm_[a];
    }
    return out;
}

// Takes the position from rows(), before any origin is applied, so choosing a second origin
// replaces the first instead of adding to it. On failure the old one stays.
bool OpenVrTrackerSource::setOriginBySerial(const QString& serial) {
    if (serial.isEmpty()) return false;
    for (const TrackerPose& row : rows()) {
        if (row.serial != serial || !row.poseValid) continue;
        for (int a = 0; a < 3; ++a) originMm_[a] = row.position[a];
        originSet_ = true;
        return true;
    }
    return false;
}

void OpenVrTrackerSource::clearOrigin() {
    originSet_ = false;
    for (double& v : originMm_) v = 0.0;
}

}  // namespace zeq
