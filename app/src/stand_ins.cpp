#include "stand_ins.h"

namespace zeq {

namespace {

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

}  // namespace

void StandInOutputCoordinator::pushHandFrame(const HandFrameSnapshot&) { pushed_.fetch_add(1); }

void StandInOutputCoordinator::feedRecorders(const HandFrameSnapshot&) { fed_.fetch_add(1); }

void StandInOutputCoordinator::setUdpEnabled(bool on) {
    if (on) emit statusMessage(QStringLiteral("UDP 发送不可用：输出模块未安装"));
}

void StandInOutputCoordinator::setRecording(bool on) {
    if (on) emit statusMessage(QStringLiteral("无法录制：录制模块未安装"));
}

QString StandInPlaybackCoordinator::unavailableText() {
    return QStringLiteral("回放模块未安装，无法打开录制");
}

bool StandInPlaybackCoordinator::openSession(const QString&, QString* error) {
    setError(error, unavailableText());
    emit statusMessage(unavailableText());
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
