/*
 * Chooses a channel's orientation while its magnetic readings are disturbed and feeds the heading
 * calibration when they are clean. On a clean frame headingStep drops any hold and passes the
 * magnetic attitude to the attitude bank. holdOrientationStep shows a frozen attitude while a
 * rigid segment is active, then blends back to the live IMU attitude. The two share the slot's
 * relAtt, rigidSegmentActive and rigidBlend fields, so these have to be changed together.
 */
#include "channel_update.h"
#include "interference.h"
#include "runtime_impl.h"

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr double kDefaultResidualScale = 0.05;
constexpr std::int32_t kBlendBackFrames = 20;

bool usableAttitude(const RelativeAttitude& r) {
    return r.valid && std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w);
}

Quat quatOf(const RelativeAttitude& r) { return {r.x, r.y, r.z, r.w}; }

double rateNorm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void endBlend(ChannelSlot& slot) {
    slot.rigidBlendFrames = 0;
    slot.rigidBlendQuat = kIdentityQuat;
}

// Freezes the orientation currently in out as the hold. A quaternion too short to normalise
// becomes identity; an invalid or non-finite output leaves the slot as it was.
bool captureHoldAttitude(ChannelSlot& slot, const ChannelOutput& out) {
    if (!out.valid || !out.orientation.allFinite()) return false;
    const double n = out.orientation.norm();
    slot.relAtt = n > 1e-9 ? Quat(out.orientation / n) : kIdentityQuat;
    slot.relAttValid = slot.relAtt.allFinite() ? 1 : 0;
    return slot.relAttValid != 0;
}

}  // namespace

void Runtime::Impl::headingStep(int channel, ChannelSlot& slot, const ChannelSolveResult& result) {
    // The frame the interference state flips is neither clean nor settled:
    // it must not steer the heading nor end a hold.
    if (attitudeBank->magInterferenceChanged(channel) || result.magInterference) return;

    // Back on a clean path: what the hold collected is evaluated now or never.
    endRigidSampling(channel);
    // With the flag cleared, the next locked frame in holdOrientationStep captures a fresh
    // attitude instead of reusing this hold.
    slot.relAttValid = 0;
    slot.relAtt = kIdentityQuat;
    slot.rigidSegmentActive = 0;
    endBlend(slot);

    ChannelAttitudeSample sample;
    sample.magAttitude = result.magneticPose.orientation;
    sample.magValid = result.magneticValid && sample.magAttitude.allFinite() ? 1 : 0;
    sample.magDisturbed = 0;
    sample.residual = result.relativeResidual;
    const double scale = result.published.residualThreshold;
    // With the default of 0.05 the calibration accepts residuals below 0.025, half the scale.
    sample.residualScale = std::isfinite(scale) ? scale : kDefaultResidualScale;
    // -1 means unknown. The calibration skips its rate gate only when both rates are unknown;
    // otherwise the unknown one counts as 0.
    sample.channelRateDps = rxRateValid[channel] ? rateNorm(rxRate[channel]) : -1.0;
    sample.txRateDps = txRateValid ? rateNorm(txRate) : -1.0;
    attitudeBank->autoHeadingStep(channel, sample);
    // Read back because the step may just have turned the filter's heading.
    relativeAttitudes[channel] = attitudeBank->relativeAttitude(channel);
}

void Runtime::Impl::setOrientationFromImu(int channel, ChannelOutput& out) {
    if (channel < 0 || channel >= kChannelCount) return;
    const RelativeAttitude& rel = relativeAttitudes[channel];
    if (!usableAttitude(rel)) return;
    setOrientationFromQuat(correctedAttitude(slots[channel], quatOf(rel)), out);
}

// Returns true when it has written an orientation to out; on false out is unchanged and the
// caller's orientation stands.
bool Runtime::Impl::holdOrientationStep(int channel, ChannelOutput& out,
                                        const std::array<RelativeAttitude, kChannelCount>& attitudes,
                                        bool sampling) {
    if (channel < 0 || channel >= kChannelCount) return false;
    ChannelSlot& slot = slots[channel];
    const RelativeAttitude& rel = attitudes[channel];
    // Segment start or end must be settled before the orientation is chosen from it.
    rigidSegmentStep(channel, slot, rel, sampling);
    // Locked to the transmitter: the finger moves with the back of the hand.
    const bool locked = attitudeBank->channelReady(channel);
    const bool segment = slot.rigidSegmentActive != 0;

    // A segment that begins during a blend holds the orientation now in out, and the old blend is
    // dropped so that it cannot resume afterwards.
    if (locked && segment && slot.rigidBlendFrames > 0 && captureHoldAttitude(slot, out)) endBlend(slot);
    if (segment && slot.relAttValid && slot.relAtt.allFinite()) {
        setOrientationFromQuat(correctedAttitude(slot, slot.relAtt), out);
        return true;
    }
    // First locked frame without a hold: it captures one and opens the segment, so following
    // frames take the branch above.
    if (locked && out.valid && !slot.relAttValid && captureHoldAttitude(slot, out)) {
        slot.rigidSegmentActive = 1;
        setOrientationFromQuat(correctedAttitude(slot, slot.relAtt), out);
        return true;
    }

    if (slot.rigidBlendFrames <= 0) return false;
    if (!usableAttitude(rel) || !slot.rigidBlendQuat.allFinite()) {
        endBlend(slot);
        return false;
    }
    // The weight of the live attitude rises as the counter falls: 20 gives 1/20 = 0.05 and 1 gives
    // 20/20 = 1. The last blended frame therefore equals the live attitude and the handover has no
    // jump.
    const double t = static_cast<double>(kBlendBackFrames + 1 - slot.rigidBlendFrames) / kBlendBackFrames;
    const Quat live = quatOf(rel).normalized();
    setOrientationFromQuat(correctedAttitude(slot, slerp(slot.rigidBlendQuat, live, t)), out);
    if (slot.rigidBlendFrames <= 1) {
        endBlend(slot);
    } else {
        --slot.rigidBlendFrames;
    }
    return true;
}

}  // namespace zelora_magsensor
