// Per-hand calibration actions of the run page: bone lengths and heading
// trim edited, written into the user's hand profile and applied to the live
// hand IK; the default restored; guided and pinch calibration started.
//
// Every profile edit is one locked load-edit-save, so a calibration that
// the workflow saves from its own thread is never overwritten with an
// older text. A rebuild the hand IK refuses rolls the profile back, but
// only while it still holds what this action wrote.

#include <zeq/app_controller.h>

#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>
#include <zeq/i_calib_session_controller.h>
#include <zeq/user_dirs.h>
#include <zeq/worker_call.h>

#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace zeq {
namespace {

constexpr double kHeadingTrimLimitDeg = 15.0;

int side(int hand) { return hand == 0 ? 0 : 1; }
HandId handId(int hand) { return hand == 0 ? LeftHand : RightHand; }
QString handWord(int hand) { return hand == 0 ? QStringLiteral("左手") : QStringLiteral("右手"); }

bool fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

BoneLengths toBoneLengths(const std::array<double, 15>& mm) {
    BoneLengths lengths;
    lengths.mm = mm;
    return lengths;
}

// False when the call did not run in the worker's thread (a worker whose
// thread has left its event loop) or the worker kept its old IK.
bool rebuildIk(HandWorker* worker) {
    bool rebuilt = false;
    return callInWorker(worker, [&] { rebuilt = worker->recreateIk(); }) && rebuilt;
}

// Puts `rollback` back unless a newer save has replaced `written` since.
void rollBack(const QString& path, const QString& written, const QString& rollback) {
    editCalibrationArchive(
        path, nullptr,
        [&](QString* text, QString*) {
            if (*text == written) *text = rollback;
            return true;
        },
        nullptr, nullptr);
}

// The default text when the profile has to be created from it; null when
// the profile exists. False with the message when the default is missing.
bool seedIfMissing(int hand, const QString& path, QString* seed, const QString** seedPtr, QString* error) {
    *seedPtr = nullptr;
    if (QFileInfo::exists(path)) return true;
    QString message;
    if (!defaultCalibrationToml(hand, seed, &message)) {
        return fail(error, message.isEmpty() ? QStringLiteral("无法创建用户标定") : message);
    }
    *seedPtr = seed;
    return true;
}

}  // namespace

void AppController::reloadBoneLengthBaselines() {
    for (int hand = 0; hand < 2; ++hand) {
        const QString path = currentUser_.isEmpty() ? QString()
                                                    : existingUserProfilePath(hand, currentUser_);
        QString text;
        QString error;
        bool ok = path.isEmpty() ? defaultCalibrationToml(hand, &text, &error)
                                 : loadCalibrationArchive(path, &text, &error);
        BoneLengths lengths;
        DistalLimits limits;
        ok = ok && readBoneLengthsFromToml(text, &lengths, &limits, &error);
        if (ok) {
            baselineLoaded_[hand] = true;
            baselineBoneLengths_[hand] = lengths.mm;
            pendingBoneLengths_[hand] = lengths.mm;
            distalLimits_[hand] = limits;
            double trim = 0.0;
            headingTrimDeg_[hand] = !text.isEmpty() && readHeadingTrimFromToml(text, &trim, nullptr)
                                        ? trim
                                        : 0.0;
        } else {
            baselineLoaded_[hand] = false;
            headingTrimDeg_[hand] = 0.0;
            emit logMessage(QStringLiteral("[骨长] 启动基准加载失败 (%1): %2")
                                .arg(hand == 0 ? QStringLiteral("左") : QStringLiteral("右"), error));
        }
    }
}

void AppController::setPendingBoneLengths(int hand, const BoneLengths& lengths) {
    pendingBoneLengths_[side(hand)] = lengths.mm;
}

void AppController::setHeadingTrimDeg(int hand, double degrees) {
    const int h = side(hand);
    const double trim =
        std::isfinite(degrees) ? std::clamp(degrees, -kHeadingTrimLimitDeg, kHeadingTrimLimitDeg) : 0.0;
    headingTrimDeg_[h] = trim;
    if (HandWorker* worker = handWorker(handId(h))) {
        postToWorker(worker, [worker, trim] { worker->setHeadingTrimDeg(trim); });
    }
    // A run of changes is saved once, after the last.
    headingSaveTimer_[h]->start(kHeadingSaveDelayMs);
}

void AppController::onHeadingSaveTimeout(HandId hand) {
    QString error;
    if (!writeHeadingTrimToProfile(handIndex(hand), &error) && !error.isEmpty()) {
        emit logMessage(QStringLiteral("[朝向] 写入用户档案失败：%1").arg(error));
    }
}

bool AppController::writeHeadingTrimToProfile(int hand, QString* error) {
    const int h = side(hand);
    if (currentUser_.isEmpty()) return fail(error, QStringLiteral("请先登录用户"));
    if (!createUserDir(currentUser_, error)) return false;
    const QString path = userProfilePath(h, currentUser_);
    QString seed;
    const QString* seedPtr = nullptr;
    if (!seedIfMissing(h, path, &seed, &seedPtr, error)) return false;
    const double trim = headingTrimDeg_[h];
    return editCalibrationArchive(
        path, seedPtr, [trim](QString* text, QString* e) { return setHeadingTrimInToml(text, e, trim); }, nullptr,
        error);
}

bool AppController::applyBoneLengths(int hand, QString* error) {
    const int h = side(hand);
    if (!baselineLoaded_[h]) return fail(error, QStringLiteral("启动时未加载到骨长基准，无法应用"));
    if (currentUser_.isEmpty()) return fail(error, QStringLiteral("请先登录用户"));
    const BoneLengths pending = toBoneLengths(pendingBoneLengths_[h]);
    QString message;
    if (!validateBoneLengths(pending, distalLimits_[h], &message)) {
        emit logMessage(QStringLiteral("[骨长] 应用已拦截: %1").arg(message));
        return fail(error, message);
    }
    if (!createUserDir(currentUser_, error)) return false;
    const QString path = userProfilePath(h, currentUser_);
    QString seed;
    const QString* seedPtr = nullptr;
    if (!seedIfMissing(h, path, &seed, &seedPtr, error)) return false;

    // The heading trim goes into this write.
    headingSaveTimer_[h]->stop();
    const double trim = headingTrimDeg_[h];
    QString rollback;
    QString written;
    bool edited = false;
    const bool saved = editCalibrationArchive(
        path, seedPtr,
        [&](QString* text, QString* e) {
            edited = true;
            rollback = *text;
            if (!writeBoneLengthsToToml(text, pending, e) || !setHeadingTrimInToml(text, e, trim)) return false;
            written = *text;
            return true;
        },
        nullptr, &message);
    if (!saved) {
        if (edited) emit logMessage(QStringLiteral("[骨长] 写标定档案失败: %1").arg(message));
        return fail(error, message);
    }
    emit logMessage(QStringLiteral("[骨长] 已写入 %1").arg(path));

    if (HandWorker* worker = handWorker(handId(h))) {
        if (!rebuildIk(worker)) {
            rollBack(path, written, rollback);
            const QString text =
                QStringLiteral("zq_ik_create 失败，已回滚标定档案并保留旧 IK（远节过短/骨长不被模型接受等）");
            emit logMessage(QStringLiteral("[骨长] %1").arg(text));
            return fail(error, text);
        }
        emit logMessage(QStringLiteral("[骨长] recreate IK 成功（%1）").arg(handWord(h)));
    } else {
        emit logMessage(QStringLiteral("[骨长] 该手未在跑，下次开流时会用新档案"));
    }
    baselineBoneLengths_[h] = pending.mm;
    return true;
}

bool AppController::restoreDefaultCalibration(int hand, QString* error) {
    const int h = side(hand);
    if (currentUser_.isEmpty()) return fail(error, QStringLiteral("请先登录用户"));
    QString defaultText;
    BoneLengths lengths;
    DistalLimits limits;
    QString message;
    if (!defaultCalibrationToml(h, &defaultText, &message) ||
        !readBoneLengthsFromToml(defaultText, &lengths, &limits, &message)) {
        return fail(error, message.isEmpty() ? QStringLiteral("无法加载默认标定") : message);
    }
    if (!validateBoneLengths(lengths, limits, error)) return false;
    if (!createUserDir(currentUser_, error)) return false;
    const QString path = userProfilePath(h, currentUser_);

    // A missing profile becomes the default as a whole; an existing one
    // keeps everything but the fifteen finger sections.
    const bool existedBefore = QFileInfo::exists(path);
    bool created = false;
    bool edited = false;
    bool editFailed = false;
    QString rollback;
    QString written;
    const bool saved = editCalibrationArchive(
        path, &defaultText,
        [&](QString* text, QString* e) {
            edited = true;
            rollback = *text;
            editFailed = !copySeedSections(text, defaultText, e);
            written = *text;
            return !editFailed;
        },
        &created, &message);
    if (!saved) {
        const bool saveFailed = edited ? !editFailed : !existedBefore;
        if (saveFailed) emit logMessage(QStringLiteral("[标定] 写档案失败: %1").arg(message));
        return fail(error, message);
    }
    emit logMessage(QStringLiteral("[标定] 已恢复默认骨长和线圈 %1").arg(path));

    if (HandWorker* worker = handWorker(handId(h))) {
        if (!rebuildIk(worker)) {
            if (!created) rollBack(path, written, rollback);
            const QString text = QStringLiteral("zq_ik_create 失败，已回滚标定档案并保留旧 IK");
            emit logMessage(QStringLiteral("[标定] %1").arg(text));
            return fail(error, text);
        }
        emit logMessage(QStringLiteral("[标定] recreate IK 成功（%1）").arg(handWord(h)));
    }
    baselineBoneLengths_[h] = lengths.mm;
    pendingBoneLengths_[h] = lengths.mm;
    baselineLoaded_[h] = true;
    distalLimits_[h] = limits;
    return true;
}

bool AppController::startGuidedCalibration(int hand, QString* error) {
    const int h = side(hand);
    // A heading change not yet saved is not written.
    headingSaveTimer_[h]->stop();
    return calibration_->startBaseCalibration(handId(h), currentUser_, error);
}

bool AppController::startPinchCalibration(int hand, QString* error) {
    const int h = side(hand);
    headingSaveTimer_[h]->stop();
    // The pinch calibration edits the profile: it has to exist and hold the
    // current trim first.
    writeHeadingTrimToProfile(h, nullptr);
    return calibration_->startPinchCalibration(handId(h), currentUser_, error);
}

void AppController::cancelCalibration() { calibration_->cancel(); }

}  // namespace zeq
