/*
 * Builds one output record per glove frame, either from a fresh solve of the configured channels
 * or, for an older frame, from poses the channel slots already hold. Both paths open the record,
 * copy the IMU data, fill the channels and then finish and append it. The slots carry state
 * between frames: the last good pose, the last clean magnetic pose and the disturbed flag decide
 * what is reported when a channel has no valid result. Frames must therefore be handled in
 * sequence, as each one changes what the next can fall back on.
 */
#include "hemisphere.h"
#include "runtime_impl.h"

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr int kForearm = 5;
constexpr double kMinQuatNorm = 1e-9;

Quat normalised(const Quat& q) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negated comparison so that a NaN norm also ends in the identity.
    if (!(n >= kMinQuatNorm)) return kIdentityQuat;
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

void fillImu(FrameOutput& r, const FrameImu& imu) {
    for (int m = 0; m < kChannelCount; ++m) {
        r.imu[m] = {imu.rxRaw[m], imu.rx[m].acc, imu.rx[m].gyro, imu.rxValid[m]};
    }
    // The transmitter sample goes in the entry after the channels, which applyOutputConvention
    // leaves unturned.
    r.imu[kChannelCount] = {imu.txRaw, imu.tx.acc, imu.tx.gyro, imu.txValid};
}

// Repeats the stored pose with zero velocity and stamps it with this frame's time. The held flag
// and quality are left to the caller.
void reportLastGood(ChannelOutput& b, ChannelSlot& slot, std::uint32_t stamp) {
    b.position = slot.lastGood.position;
    b.velocity = {};
    b.euler = slot.lastGood.euler;
    b.orientation = slot.lastGood.orientation;
    b.valid = 1;
    slot.lastGood.stamp = stamp;
}

}  // namespace

void Runtime::Impl::beginRecord(FrameOutput& r, const GloveFrame& frame, std::int32_t skipped) {
    r = FrameOutput{};
    // Each call uses up a number, so older frames count in the same sequence as current ones, in
    // the order the records are begun.
    r.outputSequence = ++outputSequence;
    r.deviceCounter = frame.counter;
    r.skippedFrames = skipped;
    // The raw head must hold at least 20 bytes: the first 16 and the following 4 go to separate
    // fields.
    std::copy_n(frame.rawImuHead.begin(), 16, r.rawImuBytes.begin());
    std::copy_n(frame.rawImuHead.begin() + 16, 4, r.rawImuTail.begin());
    r.batteryPercent = batteryPercentFromMv(frame.batteryMv);
    const Quat tx = attitudeBank->txAttitude();
    // An absent or non-finite attitude leaves both the value and its flag as the reset above set
    // them.
    if (attitudeBank->hasTxAttitude() && tx.allFinite()) {
        r.txAttitude = tx;
        r.txAttitudeValid = 1;
    }
}

// The fingertip offset runs first because the output convention rewrites the orientation of each
// channel. The record is copied into the list, so later changes to r do not reach it.
void Runtime::Impl::finishRecord(FrameOutput& r, std::vector<FrameOutput>& out) {
    applyForearmFingertipOffset(r.channels[kForearm]);
    applyOutputConvention(r);
    out.push_back(r);
}

void Runtime::Impl::emitFrame(const GloveFrame& frame, std::int32_t skippedFrames,
                              std::vector<FrameOutput>& out) {
    FrameOutput r;
    beginRecord(r, frame, skippedFrames);
    fillImu(r, frameImu);

    frameAttitudeValid.fill(0);
    warmupInitBudget = 1;
    int reacquireBudget = 1;  // at most one channel re-acquires per frame
    const std::uint32_t stamp = frame.stampMs;
    for (int c = 0; c < kChannelCount; ++c) {
        ChannelSlot& slot = slots[c];
        ChannelOutput& b = r.channels[c];
        if (!slot.configured) continue;
        // Without a ready IMU the channel skips the tracker and relies on the magnetic solve
        // alone; when that yields nothing, fallbackHold fills the entry.
        if (!slot.imuReady) {
            solveMagneticOnly(c, frame, b);
            fallbackHold(c, b, stamp);
            continue;
        }
        // If channel 2 attempts a re-acquisition, the ready channels after it see a spent budget
        // and must wait for a later frame.
        slot.tracker.reacquireAllowed = reacquireBudget > 0 ? 1 : 0;
        updateChannel(c, frame, b);
        // Three cases ask for a substitute position: a held entry without a valid pose, an entry
        // no longer held while its slot is still disturbed, and an ordinary entry whose slot does
        // not ask to hold the last good pose. Success marks the slot disturbed, which later frames
        // read.
        if (!pureMagnetic && c != kForearm) {
            if (b.held && !b.valid) {
                if (substituteTrustedPosition(c, b, stamp, true)) slot.disturbed = 1;
            } else if (!b.held && slot.disturbed) {
                if (substituteTrustedPosition(c, b, stamp, true)) slot.disturbed = 1;
            } else if (!b.held && !slot.holdLastGood) {
                if (substituteTrustedPosition(c, b, stamp, false)) slot.disturbed = 1;
            }
        }
        if (slot.tracker.reacquireAttempted) reacquireBudget = 0;
        fallbackHold(c, b, stamp);
    }
    if (calibCollecting) sampleFingertipCalibration();
    finishRecord(r, out);
}

// Solves one channel from the field alone. A failed solve or a rejected mirror returns before b is
// written, so the caller has to run fallbackHold afterwards.
void Runtime::Impl::solveMagneticOnly(int c, const GloveFrame& frame, ChannelOutput& b) {
    ChannelSlot& slot = slots[c];
    const CalibParams& p = slot.params;
    // Each transmitter axis's field vector v becomes R_ortho^T v.
    Coupling m;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Row i times column k of R_ortho: m[5] combines coil values 3, 4 and 5 with column 2.
            double sum = 0.0;
            for (int j = 0; j < 3; ++j) sum += frame.coil[c][3 * i + j] * p.R_ortho(j, k);
            m[3 * i + k] = sum;
        }
    }
    const CoilSolveResult solved = slot.solver.solve(m);
    if (!solved.valid) return;
    const Vec3 solverPos{solved.position.x(), solved.position.y(), solved.position.z()};
    const ChannelPose pose =
        composeChannelPose(solverPos, solved.orientation, p.T_pos_rigid, p.R_att_rigid);

    Vec3 position = pose.position;
    if (isFinite(position) && classifyRegion(c, position, isLeftHand) != 0) {
        // The field cannot tell p from -p: take the mirror when it lies where the coil can be.
        const Vec3 mirroredM{-solverPos[0], -solverPos[1], -solverPos[2]};
        const Vec3 mirror = rigidOutputMm(mirroredM, p.T_pos_rigid);
        // The side check applies to channel 0 only. Returning here keeps the rejected position out
        // of the stored poses.
        if (!isFinite(mirror) || (c == 0 && !thumbSideOk(mirror, isLeftHand))) return;
        position = mirror;
        // The solver restarts from the mirrored point in its own frame and units, not from the
        // transformed output position, so that the next solve begins on the chosen side.
        slot.solver.reset(Eigen::Vector3d(mirroredM[0], mirroredM[1], mirroredM[2]));
    }

    const std::uint32_t stamp = frame.stampMs;
    b.position = position;
    b.velocity = estimateVelocity(position, stamp, slot);
    b.euler = pose.euler;
    b.orientation = pose.orientation;
    b.valid = 1;
    b.held = 0;
    b.quality = 1.0f;

    const Quat& q = pose.orientation;
    if (q.allFinite() && std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]) > kMinQuatNorm) {
        frameAttitude[c] = normalised(q);
        frameAttitudeValid[c] = 1;
    }
    // A non-finite position never replaces the clean pose, which therefore stays usable for later
    // holds.
    if (isFinite(position)) {
        slot.cleanMag = {position, pose.euler, pose.orientation, static_cast<std::uint8_t>(q.allFinite())};
    }
    slot.lastGood = {position, b.velocity, pose.euler, pose.orientation, stamp, 1};
}

// Fills an entry that is still invalid, provided the slot has some stored pose; a valid entry is
// left alone, so calling it after another hold is harmless.
void Runtime::Impl::fallbackHold(int c, ChannelOutput& b, std::uint32_t stamp) {
    ChannelSlot& slot = slots[c];
    if (b.valid || !(slot.lastGood.valid || slot.cleanMag.valid)) return;
    const bool magneticOnlyOutput = pureMagnetic || c == kForearm;
    // Held or disturbed channels stay marked as disturbed. Magnetic-only channels repeat their
    // clean pose, while the others try a substitute position before the last good pose.
    if (b.held || slot.disturbed) {
        if (magneticOnlyOutput) {
            holdAtCleanMag(b, slot, stamp, true);
        } else if (!substituteTrustedPosition(c, b, stamp, true)) {
            holdAtLastGood(b, slot, stamp, true);
        }
        slot.disturbed = 1;
        return;
    }
    if (magneticOnlyOutput) {
        holdAtCleanMag(b, slot, stamp, false);
    } else if (slot.holdLastGood) {
        // A slot that asks for its last good pose gets it without a substitute being tried.
        holdAtLastGood(b, slot, stamp, false);
    } else if (substituteTrustedPosition(c, b, stamp, false)) {
        slot.disturbed = 1;
    } else {
        holdAtLastGood(b, slot, stamp, false);
    }
}

// Reports a frame that was passed over, without solving its coil data: header and IMU values come
// from the frame itself, channel poses from the slots.
void Runtime::Impl::emitOlderFrame(const PendingFrame& pending, std::vector<FrameOutput>& out) {
    const GloveFrame& frame = pending.frame;
    FrameOutput r;
    beginRecord(r, frame, 0);
    FrameImu olderImu;
    decodeFrameImu(frame, olderImu);
    fillImu(r, olderImu);

    const std::uint32_t s = frame.stampMs;
    for (int c = 0; c < kChannelCount; ++c) {
        ChannelSlot& slot = slots[c];
        ChannelOutput& b = r.channels[c];
        if (!slot.configured) continue;
        const bool magneticOnlyOutput = pureMagnetic || c == kForearm;
        if (!magneticOnlyOutput && slot.imuReady) {
            const bool lastGoodUsable = slot.lastGood.valid && isFinite(slot.lastGood.position);
            // In this state a usable last good pose goes out marked as held with quality 0;
            // without one, fallbackHold below decides.
            if (slot.predictorSuppressed || slot.stateCode == 4) {
                if (lastGoodUsable) {
                    reportLastGood(b, slot, s);
                    b.held = 1;
                    b.quality = 0.0f;
                }
            } else if (slot.disturbed) {
                // The last good pose is tried only when substitution fails, and the orientation
                // step needs one of the two to have succeeded.
                if (substituteTrustedPosition(c, b, s, true) || holdAtLastGood(b, slot, s, true)) {
                    holdOrientationStep(c, b, pending.relativeAttitudes, false);
                }
            } else if (lastGoodUsable) {
                reportLastGood(b, slot, s);
            }
            fallbackHold(c, b, s);
        } else if (!magneticOnlyOutput) {
            holdAtLastGood(b, slot, s, false);
            fallbackHold(c, b, s);
        } else {
            const CleanMagPose& clean = slot.cleanMag;
            if (clean.valid && isFinite(clean.position) && clean.orientation.allFinite()) {
                b.position = clean.position;
                b.velocity = {};
                b.euler = clean.euler;
                b.orientation = clean.orientation;
                b.valid = 1;
                // Storing the clean pose as last good, with this frame's stamp, keeps later
                // fallbacks in line with what was just reported.
                slot.lastGood = {clean.position, {}, clean.euler, clean.orientation, s, 1};
            } else if (slot.lastGood.valid && isFinite(slot.lastGood.position)) {
                reportLastGood(b, slot, s);
            }
            if (slot.disturbed) {
                b.held = 1;
                b.quality = 0.0f;
            }
            if (!b.valid && (slot.lastGood.valid || slot.cleanMag.valid)) fallbackHold(c, b, s);
        }
    }
    finishRecord(r, out);
}

}  // namespace zelora_magsensor
