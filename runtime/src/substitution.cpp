/*
 * Reports a held finger at its anchor, the position mlpStep last stored for that channel, in place
 * of a solved one. The orientation comes from the relative attitude with the guard's correction,
 * and the finished pose is also stored as the channel's last good pose.
 */
#include "substitution.h"

#include "runtime_impl.h"

#include <cmath>

namespace zelora_magsensor {
namespace {

// The forearm has no fingertip network, so channels from here on are never substituted.
constexpr int kFingerChannels = 5;

bool usableAttitude(const RelativeAttitude& a) {
    return a.valid != 0 && std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z) &&
           std::isfinite(a.w);
}

}  // namespace

void setOrientationCorrected(const ChannelSlot& slot, const Quat& q, ChannelOutput& out) {
    Quat corrected = normalizedQuat(q);
    if (slot.guardBlendActive && slot.guardCorrection.allFinite()) {
        // Normalised again, so rounding in the product does not reach the matrix conversion below.
        corrected = normalizedQuat(quatProduct(slot.guardCorrection, corrected));
    }
    out.orientation = corrected;
    out.euler = eulerDegreesFromMatrix(quatToRotation(corrected));
}

bool Runtime::Impl::substituteTrustedPosition(int channel, ChannelOutput& block, std::uint32_t stamp,
                                              bool markHeld) {
    // All refusals come before the first write, which keeps the block and the slot unchanged when
    // false is returned.
    if (pureMagnetic || !markHeld || channel < 0 || channel >= kFingerChannels) return false;
    const TrustedAnchor& anchor = anchors[channel];
    if (!anchor.valid || !isFinite(anchor.position)) return false;

    ChannelSlot& slot = slots[channel];
    block.position = anchor.position;
    block.velocity = anchor.velocity;
    block.valid = 1;
    block.held = 1;
    block.quality = 0.0f;
    const RelativeAttitude& attitude = relativeAttitudes[channel];
    // Without a usable attitude the block keeps the orientation it came with, and that one is
    // stored below.
    if (usableAttitude(attitude)) {
        setOrientationCorrected(slot, Quat(attitude.x, attitude.y, attitude.z, attitude.w), block);
    }

    // Copied after the orientation is settled, so the stored pose matches the reported one.
    LastGoodPose& last = slot.lastGood;
    last.position = block.position;
    last.velocity = block.velocity;
    last.euler = block.euler;
    last.orientation = block.orientation;
    last.stamp = stamp;
    last.valid = 1;
    // mlpStep passes this flag to the predictor for a disturbed finger, so a substituted finger no
    // longer counts as stationary there.
    slot.stationaryHold = 0;
    return true;
}

}  // namespace zelora_magsensor
