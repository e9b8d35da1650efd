/*
 * Turns one coil channel's raw frame into the pose reported for it. updateChannel gathers warm-up
 * frames until the tracker starts; from then on it runs the tracker, evaluates interference and
 * hands the result to selectPose. That step chooses between the fresh pose, a substitute from the
 * trusted anchor and a hold at an earlier pose. Its decision is stored in the channel slot and the
 * anchor, and these steer the next frame: a slot left disturbed makes the next undisturbed frame
 * count as a recovery. The result buffer belongs to the runtime, not the slot, so one channel must
 * be finished before the next begins.
 */
#include "channel_update.h"

#include "hemisphere.h"
#include "runtime_impl.h"

#include <algorithm>
#include <cmath>

namespace zelora_magsensor {
namespace {

// This channel takes the purely magnetic path whatever the runtime's setting, and it is also the
// highest index storeFrameAttitude accepts.
constexpr int kForearm = 5;
constexpr double kMinQuatNorm = 1e-9;
// Relative residual at which the quality has fallen to one half.
constexpr double kResidualScale = 0.1;
constexpr std::int32_t kWarmupRetryFrames = 25;
// Together with the 4 mm step this lets the output close a gap of at most 320 mm before the limit
// ends.
constexpr std::int32_t kStepLimitFrames = 80;
constexpr double kStepLimitMm = 4.0;
constexpr double kStepLimitPeriodS = 0.01;  // the step limit's velocity assumes a 100 Hz frame
constexpr double kMirrorMarginMm = 3.0;     // the mirror must be clearly closer to win

double quatNorm(const Quat& q) { return std::sqrt(q.squaredNorm()); }

Quat normalisedOrIdentity(const Quat& q) {
    const double n = quatNorm(q);
    // The negated comparison also catches a NaN norm, which would pass a plain n < kMinQuatNorm
    // test.
    if (!(n >= kMinQuatNorm) || !std::isfinite(n)) return kIdentityQuat;
    return q / n;
}

double distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

ImuSix sixOf(const ImuReading& r) {
    return {r.acc[0], r.acc[1], r.acc[2], r.gyro[0], r.gyro[1], r.gyro[2]};
}

Vec3 toVec(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

void pushRawHistory(Runtime::Impl::RawHistory& h, const CoilBlock& raw) {
    for (double v : raw) {
        // One non-finite value drops the whole frame, so the history holds complete finite blocks
        // only.
        if (!std::isfinite(v)) return;
    }
    h.values[h.next] = raw;
    // A ring of three: once it is full, next points at the oldest entry, which the following push
    // overwrites.
    h.next = (h.next + 1) % 3;
    if (h.count < 3) ++h.count;
}

// The glove's own frame rate from the warm-up stamps: the median of the
// positive stamp steps, which survives a dropped frame or a repeated stamp.
double warmupRate(const ChannelSlot& slot, double fallbackHz) {
    double rate = slot.params.imu_rate_hz > 0.0 ? slot.params.imu_rate_hz : fallbackHz;
    const auto& stamps = slot.warmupStamps;
    if (stamps.size() < 2) return rate;
    std::array<std::uint32_t, ChannelSlot::kWarmupFrames> steps{};
    std::size_t n = 0;
    for (std::size_t i = 1; i < stamps.size() && n < steps.size(); ++i) {
        // Stamps that repeat or run backwards give no step, which also keeps the unsigned
        // subtraction from wrapping.
        if (stamps[i] > stamps[i - 1]) steps[n++] = stamps[i] - stamps[i - 1];
    }
    if (n == 0) return rate;
    std::sort(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(n));
    // For an even count this takes the upper of the two middle steps. Stamps 0, 10, 20, 20, 40 ms
    // give the steps 10, 10, 20, so the median is 10 and the rate 100 Hz.
    const std::uint32_t median = steps[n / 2];
    return median != 0 ? 1000.0 / median : rate;
}

void report(ChannelOutput& out, const Vec3& position, const Vec3& velocity, const ChannelPose& pose) {
    out.position = position;
    out.velocity = velocity;
    out.euler = pose.euler;
    out.orientation = pose.orientation;
    out.valid = 1;
}

}  // namespace

float qualityFromResidual(double rho) {
    // The tracker reports -1 when there is no valid solve, and that becomes quality 0 here, not a
    // perfect fit.
    if (!std::isfinite(rho) || rho < 0.0) return 0.0f;
    const double r = rho / kResidualScale;
    // Falls smoothly from 1 with the square of the residual: 0.05 gives 1 / (1 + 0.25) = 0.8, 0.1
    // gives 0.5 and 0.3 gives 0.1.
    const auto q = static_cast<float>(1.0 / (1.0 + r * r));
    return q > 1.0f ? 1.0f : q;
}

bool quatUsable(const Quat& q) { return q.allFinite() && quatNorm(q) > kMinQuatNorm; }

void storeLastGood(const ChannelOutput& out, std::uint32_t stamp, ChannelSlot& slot) {
    // The entry is marked valid without looking at out, so callers must have settled a usable pose
    // first.
    slot.lastGood = {out.position, out.velocity, out.euler, out.orientation, stamp, 1};
}

void storeCleanMag(const ChannelOutput& out, ChannelSlot& slot) {
    if (!out.valid || !isFinite(out.position)) return;
    // A position with a broken attitude is still kept; the flag tells a later hold whether the
    // angles can be used too.
    const bool attitudeFinite = isFinite(out.euler) && out.orientation.allFinite();
    slot.cleanMag = {out.position, out.euler, out.orientation, static_cast<std::uint8_t>(attitudeFinite)};
}

void setOrientationFromQuat(const Quat& q, ChannelOutput& out) {
    out.orientation = normalisedOrIdentity(q);
    // The Euler angles come from the normalised quaternion, so both forms in the output describe
    // the same rotation.
    out.euler = eulerDegreesFromMatrix(quatToRotation(out.orientation));
}

void setOrientationFromPose(const ChannelPose& pose, ChannelOutput& out) {
    setOrientationFromQuat(pose.orientation, out);
}

void setOrientationContinuous(const ChannelSlot& slot, const Quat& q, ChannelOutput& out) {
    Quat chosen = q;
    // q and -q are the same rotation. Taking the sign nearer the last good pose avoids a jump in
    // the components: after (0, 0, 0, 1), an incoming (0, 0, 0, -1) is negated.
    if (slot.lastGood.valid && slot.lastGood.orientation.allFinite() && q.dot(slot.lastGood.orientation) < 0.0) {
        chosen = -q;
    }
    setOrientationFromQuat(chosen, out);
}

Quat correctedAttitude(const ChannelSlot& slot, const Quat& q) {
    Quat r = normalisedOrIdentity(q);
    if (slot.guardBlendActive && slot.guardCorrection.allFinite()) {
        // The correction multiplies from the left, so it acts after q's own rotation; swapping the
        // factors would give a different attitude.
        r = normalisedOrIdentity(quatProduct(slot.guardCorrection, r));
    }
    return r;
}

ImuPair Runtime::Impl::channelImuPair(int channel) const {
    ImuPair pair;
    const ModuleSample rx = frameImuSample(frameImu, channel);
    pair.receiver = sixOf(rx.sample);
    pair.receiverPresent = rx.valid ? 1 : 0;
    pair.transmitter = sixOf(frameImu.tx);
    pair.transmitterPresent = frameImu.txValid;
    return pair;
}

void Runtime::Impl::storeFrameAttitude(int channel, const Quat& q) {
    // An unusable attitude leaves the channel's entry and its valid flag as they were.
    if (channel < 0 || channel > kForearm || !quatUsable(q)) return;
    frameAttitude[channel] = q / quatNorm(q);
    frameAttitudeValid[channel] = 1;
}

void Runtime::Impl::recordTrusted(int channel, const Vec3& positionMm, std::uint32_t stamp) {
    TrustedAnchor& a = anchors[channel];
    a.magPosition = positionMm;
    // Both positions start out equal and the velocity is zero, so recording discards whatever
    // offset or motion the anchor had before.
    a.position = positionMm;
    a.velocity = {};
    a.stamp = stamp;
    a.valid = 1;
}

void Runtime::Impl::heldOrientation(int channel, ChannelOutput& out) {
    if (!holdOrientationStep(channel, out, relativeAttitudes, true)) setOrientationFromImu(channel, out);
}

void Runtime::Impl::updateChannel(int channel, const GloveFrame& frame, ChannelOutput& out) {
    ChannelSlot& slot = slots[channel];
    ChannelTracker& tracker = slot.tracker;
    // Cleared before anything else, so that the flag describes this frame alone.
    tracker.reacquireAttempted = 0;
    const CoilBlock& raw = frame.coil[channel];
    const std::uint32_t stamp = frame.stampMs;
    pushRawHistory(rawHistory[channel], raw);

    ChannelSolveResult& result = channelResult;
    if (!tracker.initialized) {
        const ImuPair pair = channelImuPair(channel);
        pushWarmup(slot.warmupMag, raw);
        pushWarmup(slot.warmupRxImu, pair.receiver);
        pushWarmup(slot.warmupTxImu, pair.transmitter);
        pushWarmup(slot.warmupStamps, stamp);
        bool started = false;
        if (slot.warmupMag.size() >= ChannelSlot::kWarmupFrames) {
            // After a failed start the full buffers keep taking samples for 25 frames while this
            // counts down; the 26th frame may try again if the budget allows.
            if (slot.warmupRetryCountdown > 0) {
                --slot.warmupRetryCountdown;
            } else if (warmupInitBudget > 0) {
                // The acquisition search is the costly solve: one channel per frame.
                --warmupInitBudget;
                const double rate = warmupRate(slot, sampleRateHz);
                if (tracker.initializeFromWarmup(slot.warmupMag, slot.warmupRxImu, slot.warmupTxImu, rate)) {
                    pushGyroBiases();
                    // The starting frame is treated like a tracked one: its result gets the
                    // interference check and goes through selectPose, so a pose can be reported at
                    // once.
                    result = tracker.lastResult;
                    evaluateInterference(channel, result);
                    started = true;
                } else {
                    slot.warmupRetryCountdown = kWarmupRetryFrames;
                }
            }
        }
        // While warming up, only the valid flag is written and selectPose is not reached, so the
        // slot's hold and disturbance flags stay untouched.
        if (!started) {
            out.valid = 0;
            return;
        }
    } else {
        const TrustedAnchor& anchor = anchors[channel];
        // Set before process so that the solve of this frame sees the newest anchor; a non-finite
        // anchor counts as no hint.
        tracker.setPositionHint(anchor.position, anchor.valid && isFinite(anchor.position));
        // A local copy, because process takes the gyro biases out of the pair it is given and the
        // shared frame samples must keep their raw rates.
        ImuPair pair = channelImuPair(channel);
        result = tracker.process(raw, pair, static_cast<std::int32_t>(outputSequence));
        evaluateInterference(channel, result);
    }
    // Stored before selectPose, which may flip the result or replace it after a reseed.
    if (result.magneticValid) storeFrameAttitude(channel, result.magneticPose.orientation);
    selectPose(channel, slot, result, stamp, out);
}

void Runtime::Impl::selectPose(int channel, ChannelSlot& slot, ChannelSolveResult& result,
                               std::uint32_t stamp, ChannelOutput& out) {
    const bool I = result.magInterference != 0;
    const bool M = result.magneticValid != 0;
    const bool pure = pureMagnetic || channel == kForearm;
    // A copy of the residual as solved. A reseed below replaces result, so the later branches read
    // the residual again.
    const double rho = result.relativeResidual;
    const TrustedAnchor& anchor = anchors[channel];
    const bool T = anchor.valid && isFinite(anchor.position);

    // Substitution or a marked hold; on success the orientation comes from the IMUs.
    auto substituteOrHold = [&](bool markHold) {
        // The trusted anchor comes first and marks the slot disturbed when it is used. A plain
        // hold leaves that mark to the caller, and false means neither was possible.
        if (substituteTrustedPosition(channel, out, stamp, true)) {
            slot.disturbed = 1;
        } else if (!holdAtLastGood(out, slot, stamp, markHold)) {
            return false;
        }
        return true;
    };

    // A. Nothing solved at all this frame.
    if (!result.published.attitudeValid && !M) {
        if (pure) {
            outputPureMagnetic(channel, slot, result, false, stamp, out);
            return;
        }
        const bool S = result.published.bothStationary != 0;
        // Starts out invalid, so the frame stays without a pose unless one of the helpers below
        // supplies one.
        out.valid = 0;
        auto heldFallback = [&] {
            if (!substituteOrHold(true)) {
                slot.stationaryHold = S ? 1 : 0;
                return;
            }
            heldOrientation(channel, out);
            slot.disturbed = 1;
            slot.stationaryHold = 0;
            slot.holdLastGood = 0;
        };
        if (I) {
            out.held = 1;
            if (S) {
                // At rest the last good pose is still the right one, so it is held directly and
                // the anchor is not consulted; only when moving does the substitute come first.
                if (holdAtLastGood(out, slot, stamp, true)) {
                    slot.disturbed = slot.stationaryHold = slot.holdLastGood = 1;
                } else {
                    slot.stationaryHold = 1;
                }
            } else {
                heldFallback();
            }
        } else {
            // Without interference now, held repeats the earlier disturbance: the output stays
            // marked until a usable pose clears the slot.
            out.held = slot.disturbed;
            if (slot.disturbed) {
                heldFallback();
            } else if (S) {
                if (holdAtLastGood(out, slot, stamp, false)) {
                    slot.stationaryHold = slot.holdLastGood = 1;
                } else {
                    slot.stationaryHold = 1;
                }
            } else {
                slot.stationaryHold = 0;
            }
        }
        return;
    }

    // C. No fused pose: pure channels hold their clean magnetic pose, others
    // substitute or hold.
    auto noFused = [&] {
        if (pure) {
            if (I) {
                out.held = 1;
                out.quality = 0.0f;
                holdAtCleanMag(out, slot, stamp, true);
                slot.disturbed = 1;
            } else {
                out.held = slot.disturbed;
                out.quality = qualityFromResidual(rho);
                holdAtCleanMag(out, slot, stamp, slot.disturbed != 0);
            }
            return;
        }
        if (!I) {
            out.held = slot.disturbed;
            out.quality = qualityFromResidual(rho);
            // An undisturbed channel that merely lacks a fused pose repeats its last good one,
            // orientation included; substitution and IMU orientation are kept for disturbed
            // channels.
            if (!slot.disturbed) {
                holdAtLastGood(out, slot, stamp, false);
                return;
            }
        } else {
            out.held = 1;
            out.quality = 0.0f;
        }
        if (substituteOrHold(true)) {
            heldOrientation(channel, out);
            slot.disturbed = 1;
        } else {
            out.valid = 0;
            if (I) slot.disturbed = 1;
        }
    };

    // H. The fused pose turned unusable after the hemisphere checks.
    auto fallback = [&] {
        out.valid = 0;
        // A past disturbance counts like a present one, since the slot is cleared only once a
        // fused pose has been accepted.
        const bool h = I || slot.disturbed;
        out.held = h ? 1 : 0;
        if (substituteTrustedPosition(channel, out, stamp, true)) {
            slot.disturbed = 1;
        } else if (!holdAtLastGood(out, slot, stamp, h)) {
            return;
        }
        if (out.held) heldOrientation(channel, out);
        if (out.held) slot.disturbed = 1;
    };

    // B. A fused pose.
    if (!result.published.attitudeValid || !isFinite(result.fusedPose.position)) {
        noFused();
        return;
    }
    // Recovery: the slot still carries a disturbance from an earlier frame, but this frame shows
    // none.
    const bool R = slot.disturbed && !I;
    bool ok = true;
    bool flipped = false;
    Vec3 flippedSolverM{};
    bool resetTracker = false;
    if (R && T) {
        const Vec3 solverM = toVec(result.published.position);
        // A dipole field looks the same from opposite points, so the rival solution is the solver
        // position negated in metres and then converted to the output frame.
        const Vec3 mirror = rigidOutputMm({-solverM[0], -solverM[1], -solverM[2]}, slot.params.T_pos_rigid);
        if (isFinite(mirror)) {
            const double d1 = distance(result.fusedPose.position, anchor.position);
            const double d2 = distance(mirror, anchor.position);
            // The margin favours the current side. With the fused pose 40 mm from the anchor, a
            // mirror at 36 mm wins because 40 > 39, while one at 38 mm does not because 40 <= 41.
            if (!(d1 <= d2 + kMirrorMarginMm) && flipHemisphere(result, slot, flippedSolverM)) flipped = true;
        }
        // Tested after the possible flip, so it judges the pose as the flip left it.
        if (channel == 0 && !thumbSideOk(result.fusedPose.position, isLeftHand)) ok = false;
        resetTracker = flipped;
    } else if (classifyRegion(channel, result.fusedPose.position, isLeftHand) != 0) {
        if (flipHemisphere(result, slot, flippedSolverM)) {
            flipped = true;
            if (channel == 0 && !thumbSideOk(result.fusedPose.position, isLeftHand)) ok = false;
        }
        resetTracker = flipped;
    }
    // Done before the rejection below, so the tracker continues on the flipped side even when this
    // frame's pose is not used.
    if (resetTracker) slot.tracker.reset(flippedSolverM);
    if (!ok) {
        noFused();
        return;
    }
    if (R && T) {
        // Back from a hold: restart the track where the hand was last trusted
        // and let the reported position catch up gradually.
        slot.tracker.reseedAt(anchor.position);
        // Everything below must read the reseeded result, which is why the validity of the fused
        // pose is tested a second time before it is used.
        result = slot.tracker.lastResult;
        slot.stepLimitFrames = kStepLimitFrames;
    }

    if (pure) {
        outputPureMagnetic(channel, slot, result, flipped, stamp, out);
        return;
    }
    if (!result.published.attitudeValid || !isFinite(result.fusedPose.position)) {
        fallback();
        return;
    }

    const bool S = result.published.bothStationary != 0;
    const bool magneticNow = result.magneticValid != 0;
    Vec3 X = result.fusedPose.position;
    if (magneticNow && isFinite(result.magneticPose.position)) {
        // A solve from this frame takes precedence over the fused position. After a flip, X is
        // rebuilt from the negated raw solver position.
        X = result.magneticPose.position;
        const Vec3 rawM = toVec(result.magnetic.position);
        if (flipped && result.magnetic.valid && isFinite(rawM)) {
            const Vec3 mirror = rigidOutputMm({-rawM[0], -rawM[1], -rawM[2]}, slot.params.T_pos_rigid);
            if (isFinite(mirror)) X = mirror;
        }
    }
    const ChannelPose& fused = result.fusedPose;
    const bool interfering = result.magInterference != 0;

    std::uint8_t code = 0;
    // The order is the priority: interference first, then a running step limit, then rest. A
    // channel at rest that is still disturbed and has no step limit gets 0 and takes the moving
    // path, which clears the disturbance.
    if (interfering && S) {
        code = 4;
    } else if (interfering) {
        code = 3;
    } else if (slot.stepLimitFrames > 0) {
        code = 5;
    } else if (S && !slot.disturbed) {
        code = 1;
    }
    slot.stateCode = code;
    const float quality = qualityFromResidual(result.relativeResidual);
    const RelativeAttitude& rel = relativeAttitudes[channel];
    const Quat relQ{rel.x, rel.y, rel.z, rel.w};
    const bool relUsable = rel.valid && relQ.allFinite();
    auto guardStep = [&](bool interference) {
        const Quat& qMag = result.magneticPose.orientation;
        attitudeGuardStep(channel, slot, qMag, magneticNow && qMag.allFinite(), relQ, result.relativeResidual,
                          relUsable, interference);
    };

    if (code == 3) {
        out.held = 1;
        out.quality = 0.0f;
        slot.holdLastGood = 0;
        slot.predictorSuppressed = 0;
        guardStep(true);
        if (substituteOrHold(true)) {
            heldOrientation(channel, out);
            // The substitute becomes the last good pose, so a following hold continues from what
            // was just reported and does not jump back.
            storeLastGood(out, stamp, slot);
        }
        slot.disturbed = 1;
        slot.stationaryHold = 0;
        return;
    }
    if (code == 4) {
        // At rest in a disturbed field: the hand has not moved, so keep it where it was.
        out.held = 1;
        out.quality = 0.0f;
        slot.holdLastGood = 1;
        slot.predictorSuppressed = 1;
        // With nothing to hold, the current position is reported at zero velocity, still marked as
        // held.
        if (!holdAtLastGood(out, slot, stamp, true)) report(out, X, {}, fused);
        if (isFinite(out.position)) recordTrusted(channel, out.position, stamp);
        storeLastGood(out, stamp, slot);
        slot.disturbed = 1;
        slot.stationaryHold = 1;
        return;
    }
    // The step limit is not counted down here, so a hand that pauses while catching up keeps its
    // remaining limited frames.
    if (code == 1 || (code == 5 && S)) {
        out.held = 0;
        out.quality = quality;
        if (!holdAtLastGood(out, slot, stamp, false)) {
            report(out, X, {}, fused);
            // Without a solve this frame the magnetic pose is empty: keep the fused attitude.
            if (code == 1 && magneticNow) setOrientationFromPose(result.magneticPose, out);
        }
        // Under a step limit the held position may still lag behind the measured one, so the
        // anchor is renewed for code 1 only.
        if (code == 1 && isFinite(out.position)) recordTrusted(channel, out.position, stamp);
        headingStep(channel, slot, result);
        if (out.valid) storeLastGood(out, stamp, slot);
        if (code == 1) slot.predictorSuppressed = 0;
        slot.disturbed = 0;
        slot.stationaryHold = 1;
        slot.holdLastGood = 1;
        return;
    }

    // Moving.
    report(out, X, estimateVelocity(X, stamp, slot), fused);
    headingStep(channel, slot, result);
    slot.holdLastGood = 0;
    guardStep(false);
    // Rest gets this far only from a disturbed slot without a step limit; the orientation is
    // frozen while the position is taken afresh.
    if (S && slot.lastGood.valid && slot.lastGood.orientation.allFinite()) {
        out.euler = slot.lastGood.euler;
        out.orientation = slot.lastGood.orientation;
    } else if ((slot.guardEngaged && relUsable) || (magneticNow && result.magneticPose.orientation.allFinite())) {
        // An engaged guard prefers the relative attitude to the magnetic one. The guard correction
        // is applied before the sign is matched, so the match is made on the rotation actually
        // reported.
        const Quat q = slot.guardEngaged && relUsable ? relQ : result.magneticPose.orientation;
        setOrientationContinuous(slot, correctedAttitude(slot, q), out);
    } else {
        setOrientationFromImu(channel, out);
    }
    if (slot.stepLimitFrames > 0) {
        const LastGoodPose& last = slot.lastGood;
        if (out.valid && last.valid && isFinite(out.position) && isFinite(last.position)) {
            const double d = distance(out.position, last.position);
            if (d > kStepLimitMm && d >= 1e-12) {
                for (int k = 0; k < 3; ++k) {
                    // Keeps the direction and shortens the step. From 0 to 10 mm on one axis, the
                    // factor is 0.4, so the output moves 4 mm and its velocity is 4 / 0.01 = 400
                    // mm/s.
                    const double moved = last.position[k] + (kStepLimitMm / d) * (out.position[k] - last.position[k]);
                    out.velocity[k] = (moved - last.position[k]) / kStepLimitPeriodS;
                    out.position[k] = moved;
                }
            }
        }
        --slot.stepLimitFrames;
    }
    // Anchor and last good pose take the limited position, not X. The next step is measured from
    // what was reported, and without that the limit would not hold from frame to frame.
    if (isFinite(out.position)) recordTrusted(channel, out.position, stamp);
    out.quality = quality;
    out.held = 0;
    slot.predictorSuppressed = 0;
    slot.disturbed = 0;
    storeLastGood(out, stamp, slot);
    // Only a frame with its own solve may renew the pose that holdAtCleanMag falls back on; a
    // frame carried by fusion alone leaves it unchanged.
    if (magneticNow) storeCleanMag(out, slot);
    slot.stationaryHold = 0;
}

}  // namespace zelora_magsensor
