/*
 * Tests whether a position lies where its channel can physically be, mirrors a fused result
 * through the transmitter, and fills the output in pure magnetic mode. classifyRegion and
 * thumbSideOk use the same limits and must stay in step. outputPureMagnetic tries its sources in
 * order: the stationary hold, this frame's magnetic pose, the last clean pose, the last good pose,
 * and finally an invalid output.
 */
#include "hemisphere.h"

#include "channel_update.h"
#include "runtime_impl.h"

namespace zelora_magsensor {
namespace {

constexpr double kBelowPalmMm = -70.0;     // y below this is behind the transmitter
constexpr double kFingerFrontMm = 10.0;    // fingers lie beyond this y when above the palm
constexpr double kThumbLiftMm = 10.0;      // thumb z above this must be on its own side

// x = 0 belongs to neither side, so it never counts as wrong.
bool thumbOnOtherSide(double x, bool leftHand) { return leftHand ? x < 0.0 : x > 0.0; }

}  // namespace

int classifyRegion(int channel, const Vec3& p, bool leftHand) {
    if (!isFinite(p)) return 0;
    const double x = p[0], y = p[1], z = p[2];
    if (channel == 5) return y >= 0.0 ? 1 : 0;
    if (channel >= 1 && channel <= 4) {
        // Tested before the palm limit, so a finger at y = -80, z = 5 gives 1, while y = -80, z =
        // -5 gives 2.
        if (y < kFingerFrontMm && z > 0.0) return 1;
        if (y < kBelowPalmMm) return 2;
        return 0;
    }
    // Reached by channel 0 and any index outside 1 to 5. At y = 0, z = 12, x = 5 a right hand gets
    // 3 and a left hand 0.
    if (y < kBelowPalmMm) return 2;
    if (z > kThumbLiftMm && thumbOnOtherSide(x, leftHand)) return 3;
    return 0;
}

// For finite positions this is true exactly when classifyRegion gives 0 for channel 0; a
// non-finite one is refused here, although classifyRegion returns 0 for it.
bool thumbSideOk(const Vec3& p, bool leftHand) {
    if (!isFinite(p)) return false;
    return p[1] >= kBelowPalmMm && (p[2] <= kThumbLiftMm || !thumbOnOtherSide(p[0], leftHand));
}

bool flipHemisphere(ChannelSolveResult& result, const ChannelSlot& slot, Vec3& solverM) {
    if (!result.published.attitudeValid) return false;
    const Eigen::Vector3d mirrored = -result.published.position;
    const ChannelPose pose = composeChannelPose({mirrored.x(), mirrored.y(), mirrored.z()},
                                                result.published.quaternion, slot.params.T_pos_rigid,
                                                slot.params.R_att_rigid);
    // Checked before the first write, so a failed flip leaves solverM unchanged too.
    if (!isFinite(pose.position)) return false;
    // Only the fused result is mirrored; magnetic and magneticPose keep their side, which is why
    // outputPureMagnetic takes a flipped argument.
    result.published.position = mirrored;
    result.fusedPose = pose;
    solverM = {mirrored.x(), mirrored.y(), mirrored.z()};
    return true;
}

void Runtime::Impl::outputPureMagnetic(int channel, ChannelSlot& slot, const ChannelSolveResult& result,
                                       bool flipped, std::uint32_t stamp, ChannelOutput& out) {
    // Interference does not suppress the pose in this mode; it marks the output as held and sets
    // its quality to 0.
    const bool I = result.magInterference != 0;
    const bool S = result.published.bothStationary != 0;
    out.held = I ? 1 : 0;
    out.quality = I ? 0.0f : qualityFromResidual(result.relativeResidual);

    if (zuptEnabled && S && holdAtCleanMag(out, slot, stamp, I)) {
        if (out.valid && isFinite(out.position)) recordTrusted(channel, out.position, stamp);
        headingStep(channel, slot, result);
        slot.disturbed = I ? 1 : 0;
        slot.stationaryHold = 1;
        slot.holdLastGood = 1;
        slot.predictorSuppressed = 0;
        return;
    }

    const ChannelPose& mag = result.magneticPose;
    if (result.magneticValid && isFinite(mag.position) && mag.orientation.allFinite()) {
        Vec3 position = mag.position;
        const Eigen::Vector3d& raw = result.magnetic.position;
        if (flipped && result.magnetic.valid && raw.allFinite()) {
            // Negates the raw solver position before the rigid transform, because negating the
            // finished position would also reverse any offset in T_pos_rigid. A non-finite mirror
            // falls back to the unmirrored position.
            const Vec3 mirror = rigidOutputMm({-raw.x(), -raw.y(), -raw.z()}, slot.params.T_pos_rigid);
            if (isFinite(mirror)) position = mirror;
        }
        if (isFinite(position)) {
            out.position = position;
            out.velocity = estimateVelocity(position, stamp, slot);
            out.euler = mag.euler;
            out.orientation = mag.orientation;
            out.valid = 1;
            setOrientationFromQuat(mag.orientation, out);
            out.held = I ? 1 : 0;
            out.quality = I ? 0.0f : qualityFromResidual(result.relativeResidual);
            storeCleanMag(out, slot);
            storeLastGood(out, stamp, slot);
            recordTrusted(channel, position, stamp);
            slot.disturbed = I ? 1 : 0;
            slot.stationaryHold = 0;
            slot.holdLastGood = 0;
            slot.predictorSuppressed = 0;
            return;
        }
    }

    // Without a usable solution an old pose is repeated at zero velocity. lastGood takes the
    // current stamp, so its age counts from this repeat. recordTrusted is not called, as nothing
    // new was measured.
    const CleanMagPose& clean = slot.cleanMag;
    LastGoodPose& last = slot.lastGood;
    if (clean.valid && isFinite(clean.position) && clean.orientation.allFinite()) {
        out.position = clean.position;
        out.velocity = {};
        out.euler = clean.euler;
        out.orientation = clean.orientation;
        out.valid = 1;
        last = {clean.position, {}, clean.euler, clean.orientation, stamp, 1};
    } else if (last.valid && isFinite(last.position)) {
        out.position = last.position;
        out.velocity = {};
        out.euler = last.euler;
        out.orientation = last.orientation;
        out.valid = 1;
        last.stamp = stamp;
    } else {
        out.valid = 0;
    }
    out.held = I ? 1 : 0;
    if (I) out.quality = 0.0f;
    slot.disturbed = I ? 1 : 0;
}

}  // namespace zelora_magsensor
