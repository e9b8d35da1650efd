/*
 * Turns one frame of raw receiver and transmitter IMU samples plus a magnetic pose into a filtered
 * pose, with ImuFusionFilter carrying the state from frame to frame. step sorts out unusable
 * inputs, judges stillness, propagates the attitude, runs the disturbance detector and tracks the
 * transmitter's gravity direction. The magnetic attitude then corrects f.R, followed by the
 * zero-rate, gravity and hold steps, which are skipped until a first valid magnetic pose has set
 * the attitude. The order matters: later steps read f.txGravity, f.goodAttitude and
 * f.lastMagAttitude as the earlier ones left them.
 */
#include "imu_fusion_step.h"

#include "mag_disturbance.h"

#include <zelora_magsensor/coil_pose_solver.h>
#include <zelora_magsensor/output_record.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelora_magsensor {
namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
constexpr double kTiny = 1e-9;
constexpr double kMinAccG = 1e-6;  // an accelerometer this quiet gives no direction
constexpr double kMinDt = 0.001;   // s
// The learned gravity offset covers mounting error, not a wrong model: sin 5°.
constexpr double kMaxGravityOffset = 0.08715574274765817;

using Mat39 = Eigen::Matrix<double, 3, 9>;

bool allFinite(const ImuSix& s) {
    return std::all_of(s.begin(), s.end(), [](double v) { return std::isfinite(v); });
}

Eigen::Vector3d accOf(const ImuSix& s) {
    return {s[0], s[1], s[2]};
}
Eigen::Vector3d gyroOf(const ImuSix& s) {
    return {s[3], s[4], s[5]};
}

// A NaN length also ends in the fallback, since NaN > kTiny is false. The explicit Vector3d gives
// both arms of the conditional the same type.
Eigen::Vector3d normalisedOr(const Eigen::Vector3d& v, const Eigen::Vector3d& fallback) {
    const double n = v.norm();
    return n > kTiny ? Eigen::Vector3d(v / n) : fallback;
}

// Quat stores x, y, z, w while Eigen's constructor takes w first, hence q[3] in front.
// toRotationMatrix expects a unit quaternion, so the caller normalises beforehand.
Eigen::Matrix3d rotationOfUnit(const Quat& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
}

// A magnetic input the filter may take: flagged valid and made of finite
// numbers, with a quaternion that has a direction.
bool usableInput(const FusionInput& in) {
    if (!in.valid || !in.position.allFinite() || !in.quaternion.allFinite()) return false;
    // step divides by this norm, so a near-zero quaternion has to be refused here.
    return in.quaternion.norm() > kTiny;
}

struct Stillness {
    bool rx = false;
    bool tx = false;
    bool holdAttitude = false;
    double score = FusionOutput::kNaN;
};

// Feeds each usable IMU to its own detector, with accelerometer lengths scaled by f.gravity and
// gyro lengths in rad/s. An unusable receiver sample leaves rx false, which rules out both the
// gravity update and the hold at rest for that frame.
Stillness stationarity(ImuFusionFilter& f, const ImuSix& rx, bool rxUsable, const ImuSix* tx,
                       bool txUsed, const Eigen::Vector3d& rxAccCorrected) {
    const ZuptThresholds thresholds = ZuptThresholds::defaults();
    Stillness s;
    if (rxUsable) {
        const auto accNorm = static_cast<float>(rxAccCorrected.norm() * f.gravity);
        const auto gyroNorm = static_cast<float>(gyroOf(rx).norm() * kRadPerDeg);
        s.rx = f.rxZupt.update(accNorm, gyroNorm, thresholds);
        s.score = f.rxZupt.stillnessScore(accNorm, gyroNorm, thresholds);
    }
    // A transmitter without a usable IMU counts as resting, so the receiver alone then decides
    // whether the pose is held.
    s.tx = true;
    if (txUsed) {
        const auto accNorm = static_cast<float>(accOf(*tx).norm() * f.gravity);
        const auto gyroNorm = static_cast<float>(gyroOf(*tx).norm() * kRadPerDeg);
        s.tx = f.txZupt.update(accNorm, gyroNorm, thresholds);
        const double txScore = f.txZupt.stillnessScore(accNorm, gyroNorm, thresholds);
        // std::max(NaN, x) would return NaN, so the receiver's score takes part only when it is
        // finite.
        s.score = std::isfinite(s.score) ? std::max(s.score, txScore) : txScore;
    }
    // The detectors and the score are updated before this switch: with ZUPT off the score is still
    // reported while the stillness flags read false.
    if (!f.enableZupt) {
        s.rx = s.tx = false;
        return s;
    }
    s.holdAttitude = s.rx && s.tx;
    return s;
}

// Gravity direction in the transmitter coil frame, followed with the
// transmitter's gyro and pulled toward its accelerometer while it rests.
void trackTxGravity(ImuFusionFilter& f, const ImuSix* tx, bool txUsed, bool txStill,
                    const Eigen::Vector3d& txRate) {
    if (!txUsed) {
        f.txGravity = f.learnedTxGravity;
        return;
    }
    // A direction fixed in space turns backwards when seen from a turning transmitter, hence the
    // minus sign.
    Eigen::Vector3d g = rotationExp(-txRate * f.dt) * f.txGravity;
    const Eigen::Vector3d acc = accOf(*tx);
    const double accLen = acc.norm();
    if (txStill && accLen > kMinAccG) {
        const Eigen::Vector3d uTx = f.txImuToCoil * (acc / accLen);
        // Low-pass with a time constant of one second: at dt = 0.01 s the estimate moves 1 % of
        // the way to the accelerometer per frame. The sum is not of unit length, so it is
        // normalised afterwards.
        g += f.dt * (uTx - g);
    }
    f.txGravity = normalisedOr(g, f.txGravity);
}

// NoAttitude makes step skip the zero-rate, gravity and hold steps. Acquired says only that the
// filter holds an attitude; a frame without a valid magnetic pose returns it too.
enum class MagneticStage { Acquired, NoAttitude };

// The first valid pose is adopted as it stands; later ones act through a Kalman update on the
// rotation error, unless a disturbance or a poor residual bars them. framesWithoutSolution feeds
// the output confidence and goodAttitude permits gravityUpdate to learn, so a path that returns
// Acquired has to settle both.
MagneticStage magneticAttitude(ImuFusionFilter& f, const FusionInput& in, bool valid,
                               const Eigen::Matrix3d& rMeas) {
    const TrackerConfig& cfg = f.config;
    if (!f.initialised) {
        if (!valid) {
            ++f.framesWithoutSolution;
            return MagneticStage::NoAttitude;
        }
        f.R = rMeas;
        f.position = in.position;
        f.heldPosition = in.position;
        f.heldAttitude = f.R;
        f.initialised = 1;
    }
    if (!valid) {
        ++f.framesWithoutSolution;
        f.goodAttitude = 0;
        return MagneticStage::Acquired;
    }

    // Rotation error on the right-hand side of f.R, that is, in receiver coordinates. The
    // Jacobians in gravityUpdate follow the same convention, so neither can be changed alone.
    const Eigen::Vector3d y = rotationLog(f.R.transpose() * rMeas);
    const double rho = y.norm() * kDegPerRad;
    f.lastResidualDeg = rho;

    // The first residual seeds the mean, and the jitter starts exactly at the good limit. As the
    // test below is a strict less-than, the attitude cannot count as good until later residuals
    // have pulled the jitter under that limit.
    if (f.attitudeJitterDeg >= ImuFusionFilter::kJitterUnknownDeg) {
        f.attitudeResidualMeanDeg = rho;
        f.attitudeJitterDeg = cfg.goodAttitudeJitterDeg;
    } else {
        // Running averages with a time constant of two seconds: dt = 0.01 s gives g = 0.005. The
        // mean moves first, and the jitter then averages the distance from the new mean.
        const double g = f.dt / 2.0;
        f.attitudeResidualMeanDeg = (1.0 - g) * f.attitudeResidualMeanDeg + g * rho;
        f.attitudeJitterDeg =
            g * std::fabs(rho - f.attitudeResidualMeanDeg) + (1.0 - g) * f.attitudeJitterDeg;
    }

    // Under a disturbance the heading (rotation about gravity) is what a
    // foreign field bends first: trust it far less than the tilt.
    const double t = f.disturbance.disturbed ? f.disturbedHeadingScale : 1.0;
    f.headingNoiseScale = t;
    const Eigen::Vector3d d =
        normalisedOr(f.R.transpose() * f.txGravity, f.R.transpose() * f.txGravity);
    const double r = in.relativeResidual;
    const double sigma = (r >= 0.0 && r < f.residualGood) ? f.attitudeNoise : f.attitudeNoiseHigh;
    // The variance is sigma squared across d and t times that along d. With t = 100 the heading's
    // standard deviation is ten times that of the tilt.
    const Eigen::Matrix3d Rm =
        sigma * sigma * (Eigen::Matrix3d::Identity() + (t - 1.0) * d * d.transpose());

    bool accepted = true;
    if (f.disturbance.disturbed) {
        ++f.skippedUpdates;
        // The time limit in frames: 0.5 s at dt = 0.01 s allows 50. The floor on dt keeps the
        // quotient finite when dt is zero.
        const double frameLimit = std::round(f.maxSkippedUpdateTimeS / std::max(kMinDt, f.dt));
        // The smaller limit ends the skipping. If it is 20, twenty disturbed frames are passed
        // over, the 21st is accepted and resets the counter, and skipping starts again.
        if (f.skippedUpdates <= f.maxSkippedUpdates && f.skippedUpdates <= frameLimit) {
            accepted = false;
            f.framesWithoutSolution = 0;
            f.goodAttitude = 0;
        }
    }
    if (accepted) {
        f.skippedUpdates = 0;
        f.framesWithoutSolution = 0;
        // With residualGood at 0.1 the residual must be below 0.05 to correct the attitude. The -1
        // of a frame without a solve fails the first test.
        if (r >= 0.0 && r < f.residualGood / 2.0) {
            Mat39 H = Mat39::Zero();
            H.leftCols<3>().setIdentity();
            f.kalmanUpdate<3>(y, H, Rm);
            f.goodAttitude =
                f.attitudeJitterDeg < cfg.goodAttitudeJitterDeg && rho < cfg.goodAttitudeResidualDeg
                    ? 1
                    : 0;
        } else {
            f.goodAttitude = 0;
        }
    }
    // Stored even when the update was skipped; gravityUpdate learns from it only if goodAttitude
    // is set, which this same call decides.
    f.lastMagAttitude = rMeas;
    return MagneticStage::Acquired;
}

// A resting transmitter turns at zero rate: what its gyro reads is bias.
void txZeroRate(ImuFusionFilter& f, const ImuSix* tx, bool txUsed, bool txStill) {
    if (!txUsed || !txStill) return;
    const Eigen::Vector3d gyroDegS = gyroOf(*tx);
    // The gate takes the raw reading, so a rotation faster than txZeroRateGateDegS is not learned
    // as bias even if the detector reports rest. The negated form also rejects NaN.
    if (!(gyroDegS.norm() < f.config.txZeroRateGateDegS)) return;
    const Eigen::Vector3d y = f.txImuToCoil * (gyroDegS * kRadPerDeg) - f.bTx;
    Mat39 H = Mat39::Zero();
    // The last three of the nine error states are the transmitter's gyro bias, in the coil frame
    // and in rad/s like y.
    H.rightCols<3>().setIdentity();
    const Eigen::Matrix3d Rm = f.txZeroRateNoise * f.txZeroRateNoise * Eigen::Matrix3d::Identity();
    f.kalmanUpdate<3>(y, H, Rm);
}

// While the receiver rests its accelerometer shows gravity, which ties the
// attitude's tilt to the transmitter's (or to the learned) gravity direction.
void gravityUpdate(ImuFusionFilter& f, const ImuSix* tx, bool txUsed, bool txStill,
                   const Eigen::Vector3d& a) {
    // Learning rate per frame: a time constant of 10 s at dt = 0.01 s gives k = 0.001.
    const double k = f.dt / std::max(kMinDt, f.gravityOffsetTauS);
    const double aLen = a.norm();
    const Eigen::Vector3d txAcc = txUsed ? accOf(*tx) : Eigen::Vector3d::Zero();
    const double txLen = txAcc.norm();
    const bool learn = f.learnGravityOffset && f.goodAttitude;

    if (txUsed && txStill && txLen > kMinAccG) {
        if (aLen <= kMinAccG) return;
        const Eigen::Vector3d uRx = f.imuToCoilT * (a / aLen);
        const Eigen::Vector3d uTx = f.txImuToCoil * (txAcc / txLen);
        if (learn) {
            // The mismatch is taken through the magnetic attitude, not through f.R, which the
            // update below corrects with this very offset.
            f.gravityOffset = (1.0 - k) * f.gravityOffset + k * (uTx - f.lastMagAttitude * uRx);
            const double m = f.gravityOffset.norm();
            // Shortens the offset to the cap but keeps its direction: a length of 0.174 is roughly
            // halved.
            if (m > kMaxGravityOffset) f.gravityOffset *= kMaxGravityOffset / m;
        }
        const Eigen::Vector3d y = uTx - f.R * uRx - f.gravityOffset;
        Mat39 H = Mat39::Zero();
        // Derivative of f.R * uRx for a small turn on the right of f.R. A turn about uRx itself
        // yields zero, so gravity corrects tilt but says nothing about heading.
        H.leftCols<3>() = -f.R * skewMatrix(uRx);
        const Eigen::Matrix3d Rm =
            f.gravityNoiseDual * f.gravityNoiseDual * Eigen::Matrix3d::Identity();
        f.kalmanUpdate<3>(y, H, Rm);
        return;
    }
    // Reached when the transmitter has no usable IMU, moves, or shows no acceleration. The
    // receiver is then compared with the tracked f.txGravity instead of a direct accelerometer
    // reading.
    if (aLen <= kMinAccG) return;
    const Eigen::Vector3d uRx = f.imuToCoilT * (a / aLen);
    if (learn && !txUsed) {
        // Takes effect in the next frame, when trackTxGravity copies it into f.txGravity; the
        // comparison below still uses the present value.
        f.learnedTxGravity = normalisedOr(
            (1.0 - k) * f.learnedTxGravity + k * f.lastMagAttitude * uRx, f.learnedTxGravity);
    }
    const Eigen::Vector3d expected = f.R.transpose() * f.txGravity;
    const Eigen::Vector3d y = uRx - expected;
    Mat39 H = Mat39::Zero();
    H.leftCols<3>() = skewMatrix(expected);
    const Eigen::Matrix3d Rm =
        f.gravityNoiseSingle * f.gravityNoiseSingle * Eigen::Matrix3d::Identity();
    f.kalmanUpdate<3>(y, H, Rm);
}

// The magnetic position passes through unless the channel is disturbed or
// both modules rest; then the last position is held, and at rest the
// attitude too, so that a resting hand reads exactly still.
void holdPositionAndAttitude(ImuFusionFilter& f, const FusionInput& in, bool valid,
                             const Stillness& still) {
    const bool bothStill = still.rx && still.tx;
    if (valid) {
        // Measured before heldPosition moves, so it is the distance from the last position let
        // through.
        f.positionJump = (in.position - f.heldPosition).norm();
        if (f.disturbance.disturbed || bothStill) {
            f.position = f.heldPosition;
            f.positionHoldFactor = f.holdPositionScale;
        } else {
            f.positionHoldFactor = 1.0;
            f.position = in.position;
            f.heldPosition = in.position;
        }
    } else {
        f.position = f.heldPosition;
    }
    if (still.holdAttitude) {
        // Drops what this frame's propagation and corrections did to f.R; the bias estimates are
        // not rolled back.
        f.R = f.heldAttitude;
    } else {
        f.heldAttitude = f.R;
    }
}

void fillAttitude(FusionOutput& out, const ImuFusionFilter& f) {
    if (!f.initialised) return;
    Eigen::Vector3d p = f.position;
    const double len = p.norm();
    // Limits the output only, keeping its direction; f.position stays as it was.
    if (len > f.maxPosition) p *= f.maxPosition / len;
    out.position = p;
    // Undoes the attitudeAlignment that step multiplies onto the magnetic attitude, so the output
    // is in the frame of the input quaternion again.
    out.quaternion = quatFromMatrix(f.attitudeAlignment.transpose() * f.R);
    out.euler = rollPitchYawDeg(out.quaternion);
    out.attitudeWeight = 1.0;
}

}  // namespace

void ImuFusionFilter::step(FusionOutput& out, const FusionInput& input, const ImuSix& rx,
                           const ImuSix* tx) {
    ImuFusionFilter& f = *this;
    out = FusionOutput{};
    const bool valid = usableInput(input);
    const Eigen::Vector3d rxAcc = (accOf(rx) - f.accBias).cwiseQuotient(f.accScale);
    // A calibration with a zero accelerometer scale makes every corrected
    // sample non-finite: such a sample is as unusable as a broken one.
    const bool rxUsable = allFinite(rx) && rxAcc.allFinite();
    const bool txUsed = tx != nullptr && f.useTxImu && allFinite(*tx);

    const Stillness still = stationarity(f, rx, rxUsable, tx, txUsed, rxAcc);

    PropagationRates rates;
    if (f.initialised && rxUsable) {
        rates = f.propagate(gyroOf(rx), txUsed ? gyroOf(*tx) : Eigen::Vector3d::Zero(), txUsed);
    } else if (f.initialised) {
        // No usable receiver rate: the attitude coasts and the relative rate is unknown.
        f.disturbance.lastRelativeRate = 0.0;
    }

    DisturbanceFrame frame;
    frame.valid = valid;
    frame.relativeResidual = input.relativeResidual;
    frame.quaternion = input.quaternion;
    frame.position = input.position;
    // The detector receives the samples as they came, without bias or scale correction and
    // possibly non-finite, so rxUsable has to travel with them.
    frame.rxAccG = accOf(rx);
    frame.rxGyroDegS = gyroOf(rx);
    frame.txUsed = txUsed;
    if (txUsed) {
        frame.txAccG = accOf(*tx);
        frame.txGyroDegS = gyroOf(*tx);
    }
    frame.rxUsable = rxUsable;
    // The verdict only fills the output; the steps below read f.disturbance instead.
    const DisturbanceVerdict verdict = MagDisturbanceDetector::update(f, frame);

    const Eigen::Vector3d txRate =
        txUsed ? Eigen::Vector3d(f.txImuToCoil * (gyroOf(*tx) * kRadPerDeg) - f.bTx)
               : Eigen::Vector3d::Zero();
    trackTxGravity(f, tx, txUsed, still.tx, txRate);

    // The identity merely keeps rMeas defined: magneticAttitude returns before using it when the
    // input is not valid.
    const Quat qUnit = valid ? Quat(input.quaternion / input.quaternion.norm()) : kIdentityQuat;
    const Eigen::Matrix3d rMeas = nearestRotation(f.attitudeAlignment * rotationOfUnit(qUnit));
    if (magneticAttitude(f, input, valid, rMeas) == MagneticStage::Acquired) {
        txZeroRate(f, tx, txUsed, still.tx);
        // still.rx implies a usable receiver sample, so rxAcc is finite here.
        if (still.rx) gravityUpdate(f, tx, txUsed, still.tx, rxAcc);
        holdPositionAndAttitude(f, input, valid, still);
    }

    fillAttitude(out, f);
    out.attitudeValid = f.initialised;
    out.magneticValid = valid ? 1 : 0;
    // Falls linearly while solutions are missing: 10 frames at 0.01 s against a limit of 0.5 s
    // give 1 - 0.1 / 0.5 = 0.8.
    out.confidence =
        valid ? 1.0 : std::max(0.0, 1.0 - f.framesWithoutSolution * f.dt / f.maxSkippedUpdateTimeS);
    out.positionHoldFactor = f.positionHoldFactor;
    out.headingNoiseScale = f.headingNoiseScale;
    out.positionJumpMm = 1000.0 * f.positionJump;
    out.attitudeResidualDeg = f.lastResidualDeg;
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN.
    out.gravityDirectionDeviationDeg =
        std::acos(std::clamp(f.learnedTxGravity.dot(f.gravityDirection), -1.0, 1.0)) * kDegPerRad;
    out.gravityOffsetDeg = std::asin(std::min(f.gravityOffset.norm(), 1.0)) * kDegPerRad;
    out.gyroBiasRx = f.bRx;
    out.gyroBiasTx = f.bTx;
    out.disturbed = verdict.disturbed;
    out.relativeResidual = input.relativeResidual;
    out.residualThreshold = verdict.residualThreshold;
    out.excessResidual = verdict.excessResidual;
    out.driftRateDegS = verdict.driftRateDegS;
    out.driftThresholdDegS = verdict.driftThresholdDegS;
    out.bothStationary = still.rx && still.tx ? 1 : 0;
    out.stillnessScore = still.score;
    out.txImuUsed = txUsed ? 1 : 0;
    out.rxImuUsed = rxUsable ? 1 : 0;
    if (rxUsable) {
        out.rxGyro = gyroOf(rx);
        out.rxRateDegS = out.rxGyro.norm();
    }
    if (txUsed) {
        out.txGyro = gyroOf(*tx);
        out.txRateDegS = out.txGyro.norm();
    }
    if (f.initialised && rxUsable) {
        out.rxRateCoil = rates.rx * kDegPerRad;
        out.txRateCoil = rates.tx * kDegPerRad;
        out.txRateInRx = f.R.transpose() * rates.tx * kDegPerRad;
        out.relativeRate = rates.relative * kDegPerRad;
        out.relativeRateDegS = out.relativeRate.norm();
    }
}

}  // namespace zelora_magsensor
