// Users: login, logout and deleting a user's folder.

#include <zeq/app_controller.h>

#include <zeq/calibration_files.h>
#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>
#include <zeq/user_dirs.h>
#include <zeq/worker_call.h>

#include <QSettings>

namespace zeq {
namespace {

const QString kLastNameKey = QStringLiteral("user/last_name");

void setError(QString* error, const QString& message) {
    if (error) *error = message;
}

// A running worker keeps its own copy of the name, read only in its thread;
// the copy changes there, in the order the calls were made. A worker whose
// thread has ended needs no name any more.
void handNameTo(HandWorker* worker, const QString& name) {
    if (worker) postToWorker(worker, [worker, name] { worker->setUserName(name); });
}

}  // namespace

bool AppController::login(const QString& name, QString* error) {
    if (!validateUserName(name, error) || !createUserDir(name, error)) return false;
    currentUser_ = name;
    QSettings().setValue(kLastNameKey, name);
    for (HandId hand : {LeftHand, RightHand}) {
        // A conversion that fails is tried again at the next login or IK creation.
        ensureUserProfile(hand, name, nullptr);
        handNameTo(handWorker(hand), name);
    }
    reloadBoneLengthBaselines();
    emitStateChanged();
    return true;
}

void AppController::logout() {
    if (state_.sessionActive) stopSession();
    if (state_.calibrationBusy) cancelCalibration();
    currentUser_.clear();
    for (HandId hand : {LeftHand, RightHand}) handNameTo(handWorker(hand), QString());
    reloadBoneLengthBaselines();
    emitStateChanged();
}

bool AppController::deleteUser(const QString& name, QString* error) {
    if (!currentUser_.isEmpty()) {
        setError(error, QStringLiteral("请先退出登录"));
        return false;
    }
    if (state_.sessionActive || state_.playbackMode || state_.calibrationBusy) {
        setError(error, QStringLiteral("请先停止当前操作"));
        return false;
    }
    if (!removeUserDir(name, error)) return false;
    if (lastUserName() == name) QSettings().remove(kLastNameKey);
    return true;
}

QString AppController::lastUserName() const { return QSettings().value(kLastNameKey).toString().trimmed(); }

}  // namespace zeq
