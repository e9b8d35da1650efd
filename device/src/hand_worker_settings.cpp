/*
 * Applies settings to a hand worker while it runs, and rebuilds its IK context from the current
 * calibration. The setters store the value in a member first and forward it only if the runtime or
 * the IK exists, so the member holds the choice either way. Trim changes and IK rebuilds both lead
 * to recomputeCoilRoot, which publishes the source pose from base values that prepareCoilRoot has
 * cached.
 */
#include <zeq/hand_worker.h>

#include "hand_worker_steps.h"

#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zeq/data_paths.h>

#include <zq_ik/zq_ik.h>

#include <algorithm>
#include <cmath>

namespace zeq {
namespace {

constexpr double kHeadingTrimLimitDeg = 15.0;

}  // namespace

void HandWorker::setEnableZupt(bool enable) {
    enableZupt_ = enable;
    if (runtime_) runtime_->setEnableZupt(enable);
}

void HandWorker::setEnablePureMag(bool enable) {
    enablePureMag_ = enable;
    if (runtime_) runtime_->setEnablePureMag(enable);
}

void HandWorker::setMagInterfOptions(zelora_magsensor::MagInterfOptions options) {
    magInterfOptions_ = options;
    if (runtime_) runtime_->setMagInterfOptions(options);
}

void HandWorker::setPinchEnabled(bool enable) {
    pinchEnabled_ = enable;
    if (ik_) zq_ik_set_pinch_enabled(ik_, enable ? 1 : 0);
}

// Switching off also resets the detector and clears every finger's mark in the IK, so a finger
// flagged earlier does not stay flagged.
void HandWorker::setMagDisturbEnabled(bool enable) {
    magDisturbEnabled_ = enable;
    if (enable || !ik_) return;
    detector_.reset();
    for (int f = 0; f < kFingerSlotCount; ++f) zq_ik_set_mag_disturbed(ik_, f, 0);
}

void HandWorker::setHeadingTrimDeg(double deg) {
    // The finite test comes first because clamp would let a NaN through. An input of 20 becomes
    // 15, -40 becomes -15, and NaN or infinity becomes 0.
    headingTrimDeg_ = std::isfinite(deg) ? std::clamp(deg, -kHeadingTrimLimitDeg, kHeadingTrimLimitDeg) : 0.0;
    if (ik_) zq_ik_set_heading_trim_deg(ik_, headingTrimDeg_);
    recomputeCoilRoot();
}

// The new context is built before the old one is touched, so a failure leaves the worker with the
// IK it had. The default calibration serves only when no user profile is found; a profile that
// exists but does not load counts as a failure.
bool HandWorker::recreateIk() {
    const int ikHand = ikRightHand_ ? 1 : 0;
    ensureUserProfile(ikHand, userName_, nullptr);
    const QString profile = existingUserProfilePath(ikHand, userName_);
    zq_ik_context* fresh = nullptr;
    if (!profile.isEmpty()) {
        fresh = zq_ik_create_from_profile(nativePathBytes(profile).constData(), static_cast<std::uint8_t>(ikHand));
    } else if (const char* seed = zq_ik_default_calibration_toml(static_cast<std::uint8_t>(ikHand))) {
        fresh = zq_ik_create(seed, static_cast<std::uint8_t>(ikHand));
    }
    if (fresh == nullptr) {
        emit statusMessage(QStringLiteral("recreate IK 失败: zq_ik_create 失败（已保留旧 IK） path=%1")
                               .arg(profile.isEmpty() ? QStringLiteral("（未找到用户标定）") : profile));
        return false;
    }
    zq_ik_set_pinch_enabled(fresh, pinchEnabled_ ? 1 : 0);
    zq_ik_context* old = ik_;
    ik_ = fresh;
    adoptDisturbGates();
    double trim = 0.0;
    // The trim loaded with the new context replaces the member. This has to precede
    // prepareCoilRoot, which computes the source pose from the member.
    if (zq_ik_get_heading_trim_deg(ik_, &trim) == 0) headingTrimDeg_ = trim;
    zq_ik_destroy(old);
    prepareCoilRoot();
    emit statusMessage(QStringLiteral("handik 已按当前标定重建"));
    return true;
}

void HandWorker::prepareCoilRoot() {
    // Cleared first, so that an early return below keeps recomputeCoilRoot from publishing a pose
    // built on the former base.
    coilRootReady_ = false;
    const int ikHand = ikRightHand_ ? 1 : 0;
    QString text;
    const QString profile = existingUserProfilePath(ikHand, userName_);
    if (!profile.isEmpty()) loadCalibrationArchive(profile, &text, nullptr);
    if (text.isEmpty() && !defaultCalibrationToml(ikHand, &text, nullptr)) return;
    BaseCalibrationValues base;
    if (!readBaseCalibration(text, &base, nullptr)) return;
    for (int i = 0; i < 3; ++i) {
        baseRpyDeg_[i] = base.rotRpyDeg[i];
        basePos_[i] = base.posXyz[i];
        // Rotating the three unit vectors yields the columns of the axis map's source rotation.
        // They are stored row by row, so component 2 of the second column lands at index 3 * 2 + 1
        // = 7.
        const double unit[3] = {i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0};
        double column[3];
        axisMap_.rotateBySource(unit, column);
        for (int r = 0; r < 3; ++r) sourceRotation_[3 * r + i] = column[r];
    }
    coilRootReady_ = true;
    recomputeCoilRoot();
}

void HandWorker::recomputeCoilRoot() {
    if (!coilRootReady_) return;
    const CoilRootPose pose = computeCoilRoot(baseRpyDeg_, headingTrimDeg_, basePos_, sourceRotation_);
    std::copy(std::begin(pose.pos), std::end(pose.pos), coilRootPos_);
    std::copy(std::begin(pose.quat), std::end(pose.quat), coilRootQuat_);
    emit coilRootPoseReady(ikRightHand_ ? 1 : 0, pose.pos[0], pose.pos[1], pose.pos[2], pose.quat[0],
                           pose.quat[1], pose.quat[2], pose.quat[3]);
}

}  // namespace zeq
