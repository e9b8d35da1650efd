/*
 * Detects a disturbed magnetic attitude and steers the handover between it and the IMU attitude.
 * evaluateInterference runs a coil-spike check and a comparison with the IMU filters; either can
 * set result.magInterference, and the combined flag goes to attitudeBank. attitudeGuardStep is a
 * two-state machine per ChannelSlot: it records how both attitudes relate while the magnetic one
 * is good, engages on interference or a sudden mismatch, and releases after a long good run.
 * armAttitudeCorrection and guardBlendStep soften each change with a correction that ends at
 * identity. Counters and flags persist between calls, so their limits count calls.
 */
#include "interference.h"

#include "attitude_bank.h"
#include "channel_update.h"
#include "runtime_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelora_magsensor {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;
constexpr double kMinQuatNorm = 1e-9;

// Coil-spike criterion: a motor glitch kicks single samples, so the second
// difference outgrows the first; a real movement moves them smoothly.
constexpr double kSpikeSecondDiff = 1.2;  // RMS over the nine coupling values
constexpr std::int32_t kSpikeFramesToFlag = 3;
constexpr std::int32_t kQuietFramesToClear = 20;

// VQF attitude criterion.
constexpr double kVqfMismatchDeg = 15.0;
constexpr std::int32_t kVqfFramesToChange = 3;
constexpr double kFastRateDps = 300.0;  // the filters lag behind faster turns
constexpr std::int32_t kVqfHoldOffFrames = 5;

// Attitude guard.
constexpr double kCaptureConfidence = 0.9;
// Lies above the capture level, so a quality hovering around 0.9 does not release the guard.
constexpr double kReleaseConfidence = 0.92;
// Lies below the trigger angle: between 3 and 5 degrees the reference is not renewed, yet the
// deviation does not count as suspect either.
constexpr double kCaptureMaxDeviationDeg = 3.0;
constexpr double kTriggerDeviationDeg = 5.0;
constexpr double kTriggerMaxRateDps = 30.0;
constexpr double kMagStepMinDeg = 0.3;
constexpr double kTriggerFrames = 3.0;
constexpr double kReleaseFrames = 60.0;
constexpr double kEngageBlendFrames = 1.0;
constexpr double kReleaseBlendFrames = 4.0;
constexpr double kMinCorrectionDeg = 0.5;

// A NaN, infinite or near-zero quaternion becomes the identity, so callers get a unit quaternion
// but cannot tell that the input was bad.
Quat normalise(const Quat& q) {
    const double n = std::sqrt(q.squaredNorm());
    if (!std::isfinite(n) || !(n >= kMinQuatNorm)) return kIdentityQuat;
    return q / n;
}

// Equals the inverse for unit quaternions only, so the operands are normalised first.
Quat conjugate(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

double norm3(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Advances the fade by one frame and clears the correction once the blend length is reached. A
// length of 1 ends on the first step, without an intermediate value.
void guardBlendStep(ChannelSlot& slot) {
    const double k = slot.guardBlendFrames + 1.0;
    slot.guardBlendFrames = k;
    const double n = slot.guardBlendLength;
    bool done = false;
    if (n >= 1.0) {
        // For a length of 4 the weights are 0.156, 0.5 and 0.844, and the fourth step sets the
        // identity.
        const double w = k / n;
        if (w < 1.0) {
            // Smoothstep: the correction leaves and arrives without a kink.
            const double weight = n > 1.0 ? (3.0 - 2.0 * w) * w * w : w;
            slot.guardCorrection = slerp(slot.guardCorrectionStart, kIdentityQuat, weight);
        } else {
            done = true;
        }
    } else {
        done = k >= 1.0;
    }
    if (done) {
        slot.guardCorrection = kIdentityQuat;
        slot.guardBlendActive = 0;
    }
}

}  // namespace

// Hamilton product in x, y, z, w order. The result applies b first and a second, so swapping the
// operands changes it.
Quat quaternionMultiply(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

double quaternionAngleDeg(const Quat& a, const Quat& b) {
    // q and -q are the same rotation, hence the absolute value; the cap keeps rounding from
    // pushing acos out of its domain.
    const double d = std::min(std::fabs(normalise(a).dot(normalise(b))), 1.0);
    return 2.0 * std::acos(d) * kDegPerRad;
}

Quat slerp(const Quat& from, const Quat& to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    const Quat a = normalise(from);
    Quat b = normalise(to);
    double cosine = a.dot(b);
    // Flipping one end picks the shorter of the two arcs between the same rotations.
    if (cosine < 0.0) {
        b = -b;
        cosine = -cosine;
    }
    Quat r;
    // Close to parallel, here under about 3.6 degrees of rotation, the sine below nears zero and
    // the division loses accuracy. A straight line is close enough, and the final normalise
    // restores unit length.
    if (cosine > 0.9995) {
        r = a + t * (b - a);
    } else {
        const double theta = std::acos(cosine);
        const double s = std::sin(theta);
        r = (std::sin((1.0 - t) * theta) / s) * a + (std::sin(t * theta) / s) * b;
    }
    return normalise(r);
}

// Starts a fade from the last good orientation to q. The correction is built as r times the
// inverse of q, so multiplying it onto q from the left gives r. Returns false, with the correction
// cleared, when there is nothing worth blending.
bool armAttitudeCorrection(ChannelSlot& slot, const Quat& q, double length) {
    const Quat qn = normalise(q);
    Quat r = qn;
    // Without a usable last orientation r stays equal to q, the angle is about zero and no blend
    // starts.
    if (slot.lastGood.valid && slot.lastGood.orientation.allFinite()) r = normalise(slot.lastGood.orientation);
    const double d = std::fabs(r.dot(qn));
    if (d < 1.0 && 2.0 * std::acos(d) * kDegPerRad >= kMinCorrectionDeg && length >= 1.0) {
        slot.guardCorrectionStart = normalise(quaternionMultiply(r, conjugate(qn)));
        slot.guardCorrection = slot.guardCorrectionStart;
        slot.guardBlendFrames = 0.0;
        slot.guardBlendLength = length;
        slot.guardBlendActive = 1;
        return true;
    }
    slot.guardBlendActive = 0;
    slot.guardCorrection = kIdentityQuat;
    return false;
}

// Flags channels whose coupling values jump back and forth. Three spiky frames in a row raise the
// flag; it then marks each evaluated frame until the twentieth quiet one in a row clears it.
void Runtime::Impl::evaluateCoilSpike(int channel, ChannelSolveResult& result) {
    std::int32_t& run = spikeRun[channel];
    std::int32_t& quiet = quietRun[channel];
    std::uint8_t& flag = spikeFlag[channel];
    if (!interferenceOptions.motorSpike) {
        run = quiet = 0;
        flag = 0;
        return;
    }
    const RawHistory& h = rawHistory[channel];
    if (h.count < 3) return;
    // The history is a ring of three: with next at 0, slots 2, 1 and 0 are read as newest, middle
    // and oldest.
    const CoilBlock& n = h.values[(h.next + 2) % 3];
    const CoilBlock& m = h.values[(h.next + 1) % 3];
    const CoilBlock& o = h.values[h.next % 3];
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const double a = n[i] - m[i];
        const double b = n[i] - 2.0 * m[i] + o[i];
        s1 += a * a;
        s2 += b * b;
    }
    const double d1 = std::sqrt(s1 / 9.0);
    const double d2 = std::sqrt(s2 / 9.0);
    // One value going 0, 6, 0 gives RMS differences of 2 and 4 and counts as a spike; a steady 0,
    // 6, 12 has a second difference of 0 and does not.
    if (d2 > kSpikeSecondDiff && d1 > 1e-9 && d2 > d1) {
        quiet = 0;
        ++run;
        if (run >= kSpikeFramesToFlag) flag = 1;
        if (flag) result.magInterference = 1;
        return;
    }
    run = 0;
    if (flag) {
        ++quiet;
        if (quiet >= kQuietFramesToClear) {
            flag = 0;
            quiet = 0;
        } else {
            result.magInterference = 1;
        }
    }
}

// Compares the magnetic attitude with the one predicted from the IMU filters. Three consecutive
// judged frames on one side of the limit are needed to change the flag; a frame that cannot be
// judged resets both runs but leaves the flag standing.
void Runtime::Impl::evaluateVqfAttitude(int channel, ChannelSolveResult& result) {
    std::int32_t& mismatch = vqfMismatchRun[channel];
    std::int32_t& match = vqfMatchRun[channel];
    std::uint8_t& flag = vqfFlag[channel];
    std::int32_t& holdOff = vqfHoldOff[channel];
    if (!interferenceOptions.vqfAttitudeMismatch) {
        mismatch = match = holdOff = 0;
        flag = 0;
        return;
    }
    bool evaluate = true;
    const Vec3& rx = rxRate[channel];
    // A missing or non-finite rate counts as fast, since slow motion cannot be shown.
    const bool rxFast = !rxRateValid[channel] || !finite3(rx) || norm3(rx) >= kFastRateDps;
    if (!txRateValid || !finite3(txRate)) {
        holdOff = kVqfHoldOffFrames;
        evaluate = false;
    } else {
        const bool fast = rxFast || norm3(txRate) >= kFastRateDps;
        // After a fast frame five slow ones are passed over while the count runs from 5 to 0;
        // another fast frame restarts it.
        if (holdOff > 0) {
            holdOff = fast ? kVqfHoldOffFrames : holdOff - 1;
            evaluate = false;
        } else if (fast) {
            holdOff = kVqfHoldOffFrames;
            evaluate = false;
        } else if (rxFastPrevious[channel] || txFastPrevious) {
            evaluate = false;
        }
    }

    double angle = std::numeric_limits<double>::quiet_NaN();
    const Quat& mag = result.magneticPose.orientation;
    Quat channelQ = kIdentityQuat;
    // The order of the tests matters: channelAttitude must fill channelQ before it is checked for
    // finite values.
    if (evaluate && (!result.magneticValid || !mag.allFinite() || !attitudeBank->channelAttitude(channel, &channelQ) ||
                     !channelQ.allFinite())) {
        evaluate = false;
    }
    if (evaluate) {
        const Quat txQ = normalise(attitudeBank->txAttitude());
        const ChannelExtrinsic extrinsic = attitudeBank->channelExtrinsic(channel);
        auto angleTo = [&](const Quat& attitude) {
            const RelativeAttitude p = imuRelativeAttitude(attitude, txQ, extrinsic);
            const Quat predicted{p.x, p.y, p.z, p.w};
            if (!p.valid || !predicted.allFinite()) return std::numeric_limits<double>::quiet_NaN();
            return quaternionAngleDeg(predicted, mag);
        };
        angle = angleTo(channelQ);
        // The heading is taken out only when the full angle is over the limit. A NaN from angleTo
        // fails this and both later comparisons, so it ends up resetting the runs.
        if (angle > kVqfMismatchDeg) {
            // The filters' heading drifts freely; only tilt and roll are judged.
            const double yawRad = yawDifferenceDeg(channelQ, txQ, mag, extrinsic) / kDegPerRad;
            // A turn about z written with half the angle: 40 degrees gives z = 0.342 and w =
            // 0.940.
            const Quat turn{0.0, 0.0, std::sin(yawRad / 2.0), std::cos(yawRad / 2.0)};
            angle = angleTo(quaternionMultiply(turn, normalise(channelQ)));
        }
    }

    if (!evaluate) {
        mismatch = match = 0;
    } else if (angle > kVqfMismatchDeg) {
        match = 0;
        ++mismatch;
        if (mismatch >= kVqfFramesToChange) flag = 1;
    } else if (angle < kVqfMismatchDeg) {
        mismatch = 0;
        ++match;
        if (match >= kVqfFramesToChange) {
            flag = 0;
            // Leaves before the marking below, so the third matching frame is already reported
            // clean by this check.
            return;
        }
    } else {
        mismatch = match = 0;
    }
    if (flag) result.magInterference = 1;
}

void Runtime::Impl::evaluateInterference(int channel, ChannelSolveResult& result) {
    evaluateCoilSpike(channel, result);
    evaluateVqfAttitude(channel, result);
    // Comes last because both checks write to the same result field.
    attitudeBank->setMagInterference(channel, result.magInterference, static_cast<int>(outputSequence));
}

void Runtime::Impl::attitudeGuardStep(int channel, ChannelSlot& slot, const Quat& qMag, bool magOk,
                                      const Quat& imuAttitude, double rho, bool imuOk, bool interference) {
    magOk = magOk && qMag.allFinite();
    imuOk = imuOk && imuAttitude.allFinite();
    // Interference forces the quality to zero, which blocks both capture and release whatever the
    // residual says.
    const double c = interference ? 0.0 : static_cast<double>(qualityFromResidual(rho));
    const Quat qm = magOk ? normalise(qMag) : kIdentityQuat;
    const Quat qi = imuOk ? normalise(imuAttitude) : kIdentityQuat;
    double deviation = 0.0;
    bool deviationValid = false;
    if (imuOk && slot.guardRefValid && magOk) {
        // The reference pair gives the rotation from IMU to magnetic attitude. About one axis,
        // references of 30 and 10 degrees give 20; an IMU now at 15 predicts 35, and a magnetic
        // reading of 41 deviates by 6.
        const Quat d = normalise(quaternionMultiply(slot.guardRefMag, conjugate(slot.guardRefImu)));
        deviation = quaternionAngleDeg(normalise(quaternionMultiply(d, qi)), qm);
        deviationValid = true;
    }
    // Renewing the reference only within 3 degrees lets it follow slow IMU drift but not a sudden
    // magnetic error.
    auto capture = [&] {
        if (magOk && imuOk && !interference && c >= kCaptureConfidence &&
            (!slot.guardRefValid || (deviationValid && deviation <= kCaptureMaxDeviationDeg))) {
            slot.guardRefMag = qm;
            slot.guardRefImu = qi;
            slot.guardRefValid = 1;
        }
    };
    auto rememberPrevious = [&] {
        if (!magOk || !imuOk) return;
        slot.guardPrevMag = qm;
        slot.guardPrevImu = qi;
        slot.guardPrevValid = 1;
    };

    if (!slot.guardEngaged) {
        // While a release is still fading out, neither triggers nor captures are evaluated.
        if (slot.guardBlendActive) {
            guardBlendStep(slot);
            rememberPrevious();
            return;
        }
        // A magnetic attitude that moves while the IMU says the module does not.
        bool magneticStep = false;
        if (slot.guardPrevValid && magOk && imuOk) {
            const double magTurn = quaternionAngleDeg(qm, slot.guardPrevMag);
            magneticStep = magTurn >= kMagStepMinDeg && magTurn > quaternionAngleDeg(qi, slot.guardPrevImu);
        }
        const double r = norm3(rxRate[channel]);
        const bool suspect = deviationValid && c < kCaptureConfidence && deviation > kTriggerDeviationDeg &&
                             r < kTriggerMaxRateDps && magneticStep;
        // The suspect frames must be consecutive; a single one that fails a condition starts the
        // count over.
        slot.guardTriggerCount = suspect ? slot.guardTriggerCount + 1.0 : 0.0;
        // Interference engages at once, a suspect deviation only after three frames. Both need a
        // reference and a usable IMU attitude.
        if (slot.guardRefValid && imuOk && (interference || slot.guardTriggerCount >= kTriggerFrames)) {
            slot.guardEngaged = 1;
            slot.guardTriggerCount = 0.0;
            slot.guardReleaseCount = 0.0;
            // No blend step follows here, so this frame keeps the full correction back to the last
            // good orientation; the next call clears it, as the length is 1.
            armAttitudeCorrection(slot, qi, kEngageBlendFrames);
            rememberPrevious();
            return;
        }
        if (slot.guardRefValid && !imuOk) return;
        capture();
        rememberPrevious();
        return;
    }

    // Sixty good frames in a row are needed for release; a single worse one sets the count back to
    // zero.
    if (magOk && !interference && c > kReleaseConfidence) {
        slot.guardReleaseCount += 1.0;
        if (slot.guardReleaseCount < kReleaseFrames) {
            if (slot.guardBlendActive) guardBlendStep(slot);
        } else {
            slot.guardEngaged = 0;
            slot.guardReleaseCount = 0.0;
            // The first blend step is taken in the releasing frame itself. If the attitudes
            // already agree within half a degree there is nothing to fade, and the reference may
            // be renewed right away.
            if (armAttitudeCorrection(slot, qm, kReleaseBlendFrames)) {
                guardBlendStep(slot);
            } else {
                capture();
            }
        }
    } else {
        slot.guardReleaseCount = 0.0;
        if (slot.guardBlendActive) guardBlendStep(slot);
    }
    rememberPrevious();
}

}  // namespace zelora_magsensor
