/*
 * Answers playback and calibration requests with fixed refusals: opening or starting returns false
 * and fills the error text if the caller passed one. Playback also tells its listeners by signal,
 * while calibration answers through the return value and error text alone.
 */
#include "stand_ins.h"

namespace zeq {

namespace {

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

}  // namespace

QString StandInPlaybackCoordinator::unavailableText() {
    return QStringLiteral("回放模块未安装，无法打开录制");
}

bool StandInPlaybackCoordinator::openSession(const QString&, QString* error) {
    setError(error, unavailableText());
    emit statusMessage(unavailableText());
    // Sent although no session was open, so listeners learn the outcome without seeing the return
    // value.
    emit sessionChanged(false);
    return false;
}

void StandInPlaybackCoordinator::play() { emit statusMessage(QStringLiteral("[playback] 无会话")); }

QString StandInCalibSessionController::unavailableText() {
    return QStringLiteral("标定模块未安装");
}

bool StandInCalibSessionController::startBaseCalibration(HandId, const QString&, QString* error) {
    setError(error, unavailableText());
    return false;
}

bool StandInCalibSessionController::startPinchCalibration(HandId, const QString&, QString* error) {
    setError(error, unavailableText());
    return false;
}

}  // namespace zeq
