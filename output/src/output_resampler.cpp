/*
 * Turns the irregular frames of two hands into one frame per hand at a common target time.
 * intake() pushes each new frame with its pickup time into that hand's ring of three, due() drops
 * a hand that has gone silent, and resampleHistory() then picks a copy, a blend or a short
 * extrapolation. Blending and extrapolation handle each tip and joint on its own. The pickup times
 * decide the choice, so pushes must come in time order.
 */
#include "output_resampler.h"

#include <zeq/output_frame.h>

#include <cmath>
#include <cstring>

namespace zeq {
namespace {

constexpr float kNsToS = 1e-9f;
constexpr float kMinBaselineS = 1e-6f;
constexpr float kMinSpeedMps = 1e-6f;

void copyQuat(const std::array<float, 4>& q, float out[4]) { std::memcpy(out, q.data(), sizeof(float) * 4); }

void lerpPose(const float pa[3], const float qa[4], const float pb[3], const float qb[4], float f, float pos[3],
              float quat[4]) {
    for (int k = 0; k < 3; ++k) pos[k] = pa[k] + (pb[k] - pa[k]) * f;
    copyQuat(slerpQuat(qa, qb, f), quat);
}

// Moves on from n along the velocity p -> n, at most 2 m/s.
void extrapolatePose(const float pp[3], const float qp[4], const float pn[3], const float qn[4], float baselineS,
                     float aheadS, float pos[3], float quat[4]) {
    float v[3];
    for (int k = 0; k < 3; ++k) v[k] = (pn[k] - pp[k]) / baselineS;
    const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Only the length is cut, not the direction: 3 m/s is scaled by 2/3 to 2 m/s.
    if (speed > kMaxExtrapolationSpeedMps && speed > kMinSpeedMps) {
        for (float& c : v) c *= kMaxExtrapolationSpeedMps / speed;
    }
    for (int k = 0; k < 3; ++k) pos[k] = pn[k] + v[k] * aheadS;
    // The parameter counts from p, so 1 is n itself: 2 ms ahead on an 8 ms baseline gives 1.25,
    // and the cap of 1.5 allows at most half a baseline of further turning.
    const float u = std::min(1.0f + aheadS / baselineS, kMaxExtrapolationParameter);
    copyQuat(slerpQuat(qp, qn, u), quat);
}

}  // namespace

void SnapshotHistory::push(const HandFrameSnapshot& snap, std::int64_t pickupNs) {
    TimedSnapshot& slot = entries[writeIndex];
    std::memcpy(static_cast<void*>(&slot.snap), &snap, sizeof snap);
    slot.pickupNs = pickupNs;
    // Once the ring is full, the slot written next is the oldest one, so a push overwrites it and
    // count stays at 3.
    writeIndex = (writeIndex + 1) % kCapacity;
    if (count < kCapacity) ++count;
}

void interpolateSnapshots(const HandFrameSnapshot& a, const HandFrameSnapshot& b, float f, HandFrameSnapshot& out) {
    // Starting from b keeps its other fields, and the tips that a lacks, without a branch for
    // them.
    std::memcpy(static_cast<void*>(&out), &b, sizeof b);
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (a.tipValid[j] && b.tipValid[j]) {
            lerpPose(a.tipPos[j], a.tipQuat[j], b.tipPos[j], b.tipQuat[j], f, out.tipPos[j], out.tipQuat[j]);
            out.tipValid[j] = 1;
        } else if (a.tipValid[j]) {
            std::memcpy(out.tipPos[j], a.tipPos[j], sizeof out.tipPos[j]);
            std::memcpy(out.tipQuat[j], a.tipQuat[j], sizeof out.tipQuat[j]);
            out.tipValid[j] = 1;
        }
    }
    // Unlike tips, joints are not filled in from a: unless both frames have IK, b's joints and
    // flag stand.
    if (a.ikValid && b.ikValid) {
        for (int k = 0; k < kKeypointCount; ++k) {
            lerpPose(a.jointPos[k], a.jointQuat[k], b.jointPos[k], b.jointQuat[k], f, out.jointPos[k],
                     out.jointQuat[k]);
        }
        out.ikValid = 1;
    }
}

void extrapolateSnapshots(const TimedSnapshot& p, const TimedSnapshot& n, std::int64_t targetNs,
                          HandFrameSnapshot& out) {
    std::memcpy(static_cast<void*>(&out), &n.snap, sizeof n.snap);
    const std::int64_t dtNs = n.pickupNs - p.pickupNs;
    if (dtNs <= 0) return;
    const float baselineS = static_cast<float>(dtNs) * kNsToS;
    if (baselineS < kMinBaselineS) return;
    const float aheadS = static_cast<float>(targetNs - n.pickupNs) * kNsToS;
    if (aheadS <= 0) return;
    const HandFrameSnapshot& a = p.snap;
    const HandFrameSnapshot& b = n.snap;
    for (int j = 0; j < kTipSlotCount; ++j) {
        if (!a.tipValid[j] || !b.tipValid[j]) continue;
        extrapolatePose(a.tipPos[j], a.tipQuat[j], b.tipPos[j], b.tipQuat[j], baselineS, aheadS, out.tipPos[j],
                        out.tipQuat[j]);
        out.tipValid[j] = 1;
    }
    if (a.ikValid && b.ikValid) {
        for (int k = 0; k < kKeypointCount; ++k) {
            extrapolatePose(a.jointPos[k], a.jointQuat[k], b.jointPos[k], b.jointQuat[k], baselineS, aheadS,
                            out.jointPos[k], out.jointQuat[k]);
        }
        out.ikValid = 1;
    }
}

void resampleHistory(const SnapshotHistory& history, std::int64_t targetNs, HandFrameSnapshot& out) {
    const TimedSnapshot& oldest = history.fromOldest(0);
    const TimedSnapshot& newest = history.newest();
    const auto take = [&out](const HandFrameSnapshot& s) { std::memcpy(static_cast<void*>(&out), &s, sizeof s); };
    // A single frame has no motion to continue, and the index count - 2 below would be -1.
    if (history.count == 1) {
        take(newest.snap);
    } else if (targetNs <= oldest.pickupNs) {
        take(oldest.snap);
    } else if (targetNs >= newest.pickupNs) {
        // With frames picked up at 100 and 108 ms, a target of 111 ms is extrapolated and one of
        // 114 ms repeats the 108 ms frame.
        if (targetNs - newest.pickupNs > kExtrapolateLimitNs) {
            take(newest.snap);
        } else {
            extrapolateSnapshots(history.fromOldest(history.count - 2), newest, targetNs, out);
        }
    } else {
        bool bracketed = false;
        for (int i = 0; i + 1 < history.count && !bracketed; ++i) {
            const TimedSnapshot& a = history.fromOldest(i);
            const TimedSnapshot& b = history.fromOldest(i + 1);
            if (a.pickupNs > targetNs || targetNs > b.pickupNs) continue;
            bracketed = true;
            const std::int64_t span = b.pickupNs - a.pickupNs;
            // A zero span would divide by zero, and across a gap of more than 40 ms the later
            // frame is taken unblended.
            if (span == 0 || span > kInterpolateGapLimitNs) {
                take(b.snap);
            } else {
                // Pickups at 100 and 108 ms with a target of 103 ms give 3 / 8 = 0.375.
                const float f = static_cast<float>(targetNs - a.pickupNs) / static_cast<float>(span);
                interpolateSnapshots(a.snap, b.snap, f, out);
            }
        }
        if (!bracketed) take(newest.snap);
    }
    out.timestampNs = targetNs;
}

void OutputResampler::intake(const HandFrameDoubleBuffer& buffer, int hand, std::int64_t nowNs) {
    const HandFrameDoubleBuffer::ReadResult r = buffer.read(&scratch_, lastSeq_[hand]);
    // Without a new frame the last-seen time stays, so silence is measured from the last frame
    // taken.
    if (!r.ok) return;
    lastSeq_[hand] = r.sequence;
    lastSeenNs_[hand] = nowNs;
    history_[hand].push(scratch_, nowNs);
}

bool OutputResampler::due(int hand, std::int64_t nowNs) {
    // Zero marks a hand without a frame since the last clear; emptying the history makes later
    // calls return false until intake() pushes again.
    if (lastSeenNs_[hand] > 0 && nowNs - lastSeenNs_[hand] > kHandSilenceNs) {
        history_[hand].clear();
        lastSeenNs_[hand] = 0;
        return false;
    }
    return history_[hand].count > 0;
}

void OutputResampler::reset() {
    for (int hand = 0; hand < 2; ++hand) {
        history_[hand].clear();
        lastSeq_[hand] = 0;
        lastSeenNs_[hand] = 0;
    }
}

}  // namespace zeq
