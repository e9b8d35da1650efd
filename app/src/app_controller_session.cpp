// Live sessions: starting and stopping the hand workers, following them
// through parameter download, hand identification, streaming and end.

#include <zeq/app_controller.h>

#include <zeq/hand_worker.h>
#include <zeq/session_manager.h>

namespace zeq {

void AppController::startSession() {}

void AppController::stopSession() {}

bool AppController::isHandActive(HandId hand) const { return sessions_->hasWorker(hand); }

HandWorker* AppController::handWorker(HandId hand) const { return sessions_->worker(hand); }

bool AppController::bothHandsActive() const {
    return isHandActive(LeftHand) && isHandActive(RightHand);
}

void AppController::setHandTopology(int) {}

void AppController::setHandMode(int) {}

void AppController::setLeftPort(const QString&) {}

void AppController::setRightPort(const QString&) {}

void AppController::setBaudRate(int) {}

void AppController::refreshPorts() {}

void AppController::requestHardwareInfo(HandId) {}

bool AppController::coilRootPose(int, float*, float*) const { return false; }

void AppController::wireWorker(HandWorker*, int) {}

void AppController::onWorkerFailed(int, const QString&) {}

void AppController::onParamsReady(int, const QStringList&, bool) {}

void AppController::onStreamingStarted() {}

void AppController::onWorkerFinished(int) {}

void AppController::identifyHand(int, bool) {}

void AppController::handConflict() {}

void AppController::resetHandIdentification() {}

void AppController::resetFramePath() {}

}  // namespace zeq
