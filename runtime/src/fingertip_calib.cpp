/*
 * Averages module attitudes over a fixed number of frames and stores, per channel, the offset that
 * takes the mean to the target attitude. startFingertipCalibration resets the shared calib fields,
 * sampleFingertipCalibration adds one frame per call, and the last frame runs
 * finishFingertipCalibration. Failures go through failFingertipCalibration, which ends the
 * collecting. calibState is 1 while collecting, 2 after success and 3 after failure; the stored
 * offsets outlive the run.
 */
#include "fingertip_calib.h"

#include "attitude_bank.h"
#include "runtime_impl.h"

#include <cstdio>

namespace zelora_magsensor {
namespace {

constexpr int kForearm = 5;
constexpr double kMinQuatNorm = 1e-9;
// Index finger to forearm module take part; the thumb never does.
constexpr int kFirstCalibratedChannel = 1;
constexpr const char* kChannelNames[kChannelCount] = {"", "食指", "中指", "无名指", "小指", "小臂"};
constexpr const char* kFailurePrefix = "模块→指尖标定失败：";

}  // namespace

Quat applyFingertipOffset(const Quat& q, const Quat& offset) {
    return normalizedQuat(quatProduct(q, offset));
}

bool Runtime::Impl::startFingertipCalibration() {
    if (!initialised) {
        failFingertipCalibration("runtime 未初始化。");
        return false;
    }
    // A second start during a run is refused without touching the state, message or sums of that
    // run.
    if (calibCollecting) return false;
    if (outputSequence < 1) {
        failFingertipCalibration("暂无有效帧。");
        return false;
    }
    calibCollecting = true;
    calibState = 1;
    calibTargetFrames = kFingertipCalibFrames;
    calibCollected = 0;
    calibParticipates.fill(0);
    calibSum.fill(Quat::Zero());
    calibMessage.clear();

    std::string targets;
    for (int c = kFirstCalibratedChannel; c < kChannelCount; ++c) {
        if (!slots[c].configured) continue;
        // One configured channel without a valid attitude abandons the whole start;
        // failFingertipCalibration takes back the collecting flag set above.
        if (!frameAttitudeValid[c]) {
            failFingertipCalibration(std::string(kChannelNames[c]) + " 磁相对姿态无效。");
            return false;
        }
        calibParticipates[c] = 1;
        if (!targets.empty()) targets += ", ";
        targets += kChannelNames[c];
    }
    if (targets.empty()) {
        failFingertipCalibration("无启用的食/中/无名/小指/小臂。");
        return false;
    }
    calibMessage = "模块→指尖标定开始：手平放，目标相对姿(0,0,180°)，采 " +
                   std::to_string(calibTargetFrames) + " 帧磁姿态，目标=[" + targets + "]。";
    return true;
}

// Call only while calibCollecting is set, as the flag is not tested here. A single invalid frame
// on a participating channel ends the run for all of them.
void Runtime::Impl::sampleFingertipCalibration() {
    for (int c = kFirstCalibratedChannel; c < kChannelCount; ++c) {
        if (!calibParticipates[c]) continue;
        if (!frameAttitudeValid[c]) {
            char reason[160];
            std::snprintf(reason, sizeof reason, "采集中断：%s 磁相对姿态无效（已采 %d/%d 帧）。",
                          kChannelNames[c], calibCollected, calibTargetFrames);
            failFingertipCalibration(reason);
            return;
        }
        // q and -q are one rotation: sum on the hemisphere of what is already summed.
        Quat q = frameAttitude[c];
        Quat& sum = calibSum[c];
        // With a sum of (0,0,1,0), a sample (0,0,-1,0) is flipped and the sum grows to (0,0,2,0);
        // added as it is, it would cancel to zero. The first sample has nothing to compare with
        // and goes in unchanged.
        if (sum.norm() > kMinQuatNorm && sum.dot(q) < 0.0) q = -q;
        sum += q;
    }
    ++calibCollected;
    // Fixed buffer and assign: the running text reuses the message's storage
    // rather than allocating each frame.
    char progress[64];
    std::snprintf(progress, sizeof progress, "模块→指尖标定: 采集中 %d/%d", calibCollected,
                  calibTargetFrames);
    calibMessage.assign(progress);
    if (calibCollected >= calibTargetFrames) finishFingertipCalibration();
}

void Runtime::Impl::finishFingertipCalibration() {
    int successes = 0;
    for (int c = kFirstCalibratedChannel; c < kChannelCount; ++c) {
        if (!calibParticipates[c]) continue;
        const Quat& sum = calibSum[c];
        const double n = sum.norm();
        // Written as a negation so that a NaN norm is skipped as well.
        if (!(n >= kMinQuatNorm)) continue;  // keeps the previous calibration
        const Quat mean = sum / n;
        // Undoes the mean and then applies the target: mean ⊗ conj(mean) ⊗ target leaves the
        // target. This relies on applyFingertipOffset multiplying the offset on the right.
        const Quat offset =
            normalizedQuat(quatProduct(quatConjugate(mean), kFingertipTargetAttitude));
        if (!offset.allFinite()) continue;
        fingertipOffset[c] = offset;
        fingertipCalibrated[c] = 1;
        ++successes;
    }
    calibCollecting = false;
    calibParticipates.fill(0);
    calibSum.fill(Quat::Zero());
    // Some channels may be skipped and the run still succeeds; it fails only when no channel got
    // an offset.
    if (successes == 0) {
        failFingertipCalibration("没有手指写出有效外参。");
        return;
    }
    calibState = 2;
    calibMessage = "模块→指尖标定结束：成功 " + std::to_string(successes) + " 指，采样 " +
                   std::to_string(calibCollected) + " 帧。RX绝对欧拉角不受影响。";
}

void Runtime::Impl::failFingertipCalibration(const std::string& reason) {
    calibCollecting = false;
    calibState = 3;
    calibMessage = kFailurePrefix + reason;
}

void Runtime::Impl::applyForearmFingertipOffset(ChannelOutput& forearm) const {
    if (!fingertipCalibrated[kForearm] || !forearm.valid || !forearm.orientation.allFinite())
        return;
    forearm.orientation = applyFingertipOffset(forearm.orientation, fingertipOffset[kForearm]);
    // The Euler angles are derived again from the new orientation, otherwise the two would
    // describe different attitudes.
    forearm.euler = eulerDegreesFromMatrix(quatToRotation(forearm.orientation));
}

}  // namespace zelora_magsensor
