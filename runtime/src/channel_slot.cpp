/*
 * Estimates a channel's velocity and repeats an earlier pose when no fresh one is available.
 * holdAtCleanMag prefers the last usable magnetic pose and falls back to holdAtLastGood. Both
 * return false only when neither stored pose they may use is fit, leaving the output unchanged.
 */
#include "channel_slot.h"

namespace zelora_magsensor {
namespace {

constexpr std::uint32_t kMaxVelocityGapMs = 200;
constexpr double kNewStepWeight = 0.35;  // the rest keeps the previous velocity

void markHeld(ChannelOutput& out, bool mark) {
    if (mark) {
        out.held = 1;
        out.quality = 0.0f;
    }
}

}  // namespace

Vec3 estimateVelocity(const Vec3& p, std::uint32_t stamp, const ChannelSlot& slot) {
    const LastGoodPose& last = slot.lastGood;
    // An older stamp must be refused first, because the unsigned subtraction below would wrap.
    if (!last.valid || stamp < last.stamp) return {};
    const std::uint32_t gapMs = stamp - last.stamp;
    if (gapMs < 1 || gapMs > kMaxVelocityGapMs) return {};
    if (!isFinite(last.position) || !isFinite(p)) return {};
    const double dt = gapMs * 0.001;
    Vec3 v;
    for (int k = 0; k < 3; ++k) {
        // Moving 1 mm in 10 ms is 100 mm/s; with a previous 20 mm/s this gives 35 + 13 = 48 mm/s.
        v[k] = kNewStepWeight * (p[k] - last.position[k]) / dt +
               (1.0 - kNewStepWeight) * last.velocity[k];
    }
    return v;
}

bool holdAtLastGood(ChannelOutput& out, ChannelSlot& slot, std::uint32_t stamp, bool mark) {
    LastGoodPose& last = slot.lastGood;
    if (!last.valid || !isFinite(last.position)) return false;
    out.position = last.position;
    out.euler = last.euler;
    out.orientation = last.orientation;
    out.velocity = {};
    out.valid = 1;
    markHeld(out, mark);
    // The next velocity gap counts from this hold.
    last.stamp = stamp;
    return true;
}

bool holdAtCleanMag(ChannelOutput& out, ChannelSlot& slot, std::uint32_t stamp, bool mark) {
    const CleanMagPose& clean = slot.cleanMag;
    if (!clean.valid || !isFinite(clean.position) || !clean.orientation.allFinite()) {
        return holdAtLastGood(out, slot, stamp, mark);
    }
    out.position = clean.position;
    out.euler = clean.euler;
    out.orientation = clean.orientation;
    out.velocity = {};
    out.valid = 1;
    markHeld(out, mark);
    slot.lastGood = {clean.position, {}, clean.euler, clean.orientation, stamp, 1};
    return true;
}

}  // namespace zelora_magsensor
