/*
 * Decides once per frame whether a filter's magnetic solution is disturbed. update takes the
 * residual that motion does not explain, then the gyro drift, the anchor lag and the residual
 * threshold; evidence weighs these against five criteria, and updateLatch turns the resulting flag
 * into a state with hysteresis. The memory between frames sits in ImuFusionFilter::disturbance and
 * is advanced along the way, so update must run once per frame with its steps in this order. The
 * latch moves last, so gyroDrift still sees the previous frame's verdict.
 */
#include "mag_disturbance.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zelora_magsensor {
namespace {

constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kDegPerRad = 180.0 / std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinQuatNorm = 1e-9;
// Below this the magnetic position counts as sitting on the anchor.
constexpr double kAnchorTouchM = 1e-12;
// A threshold this small cannot scale a clean-frame residual.
constexpr double kMinThreshold = 1e-9;
// First-order low-pass of the accelerations: weight of the newest sample.
constexpr double kAccLowPassWeight = 0.04;

Eigen::Matrix3d rotationOfQuat(const Quat& q) {
    const double n = q.norm();
    // The negated comparison also catches a NaN norm, which "n <= kMinQuatNorm" would let through.
    if (!(n > kMinQuatNorm)) return Eigen::Matrix3d::Identity();
    // Eigen's constructor takes w first, while Quat stores it last.
    return Eigen::Quaterniond(q[3] / n, q[0] / n, q[1] / n, q[2] / n).toRotationMatrix();
}

// Part of the residual that the coil's own motion during the frame does not
// explain; NaN and -1 pass through untouched.
double excessResidual(const ImuFusionFilter& f, const DisturbanceFrame& in) {
    const double r = in.relativeResidual;
    if (!f.initialised || !in.valid || !std::isfinite(r) || r < 0.0) return r;
    // Radians turned relative to the transmitter in one frame; the expected residual grows with
    // its square.
    const double turn = f.disturbance.lastRelativeRate * f.dt;
    const double expected =
        f.config.expectedResidualBase + f.config.expectedResidualMotion * turn * turn;
    // The expected part is removed in quadrature: a residual of 0.05 with 0.03 expected leaves
    // sqrt(0.0025 - 0.0009) = 0.04. A residual below the expected one gives 0 instead of the root
    // of a negative number.
    return std::sqrt(std::max(r * r - expected * expected, 0.0));
}

struct Drift {
    double rateDegS = 0.0;
    // An infinite threshold keeps a finite rate from ever counting as drift, which is what an
    // early return from gyroDrift relies on.
    double thresholdDegS = kInf;
};

// Follows the last trusted magnetic attitude with the gyros alone; a
// magnetic attitude that walks away from it faster than the gyros allow is
// drifting under a foreign field.
Drift gyroDrift(ImuFusionFilter& f, const DisturbanceFrame& in, double excess) {
    Drift drift;
    if (!f.initialised || !in.rxUsable) return drift;
    MagDisturbanceState& s = f.disturbance;
    const TrackerConfig& cfg = f.config;

    // The bias is subtracted after the rotation, so it has to be in coil axes and rad/s.
    const Eigen::Vector3d rx = f.imuToCoilT * (in.rxGyroDegS * kRadPerDeg) - cfg.rxGyroBiasCoil;
    const Eigen::Vector3d tx =
        in.txUsed
            ? Eigen::Vector3d(f.txImuToCoil * (in.txGyroDegS * kRadPerDeg) - cfg.txGyroBiasCoil)
            : Eigen::Vector3d::Zero();
    // R transposed brings the transmitter's rate into the receiver coil's axes; what remains is
    // the receiver's rotation relative to the transmitter.
    const Eigen::Vector3d rel = rx - f.R.transpose() * tx;
    const double relDegS = rel.norm() * kDegPerRad;

    if (in.valid) {
        const Eigen::Matrix3d M = rotationOfQuat(in.quaternion);
        const bool quiet =
            !s.disturbed && std::isfinite(excess) && excess < cfg.referenceResyncExcess;
        // The reference snaps back to the magnetic attitude while things are quiet, on first use,
        // and when the turn is too fast to integrate. The history is zeroed with it because the
        // angle to the new reference is zero.
        if (quiet || !s.gyroReferenceValid || relDegS >= cfg.driftMaxRateDegS) {
            s.gyroReference = M;
            s.gyroReferenceValid = 1;
            std::fill(s.driftHistoryDeg.begin(), s.driftHistoryDeg.end(), 0.0);
        } else {
            // rel is in receiver axes, so the frame's increment multiplies from the right.
            s.gyroReference = nearestRotation(s.gyroReference * rotationExp(rel * f.dt));
            const double angleDeg =
                rotationLog(s.gyroReference.transpose() * M).norm() * kDegPerRad;
            // After the shift the front holds the oldest angle still kept and the back is free for
            // the new one.
            std::rotate(s.driftHistoryDeg.begin(), s.driftHistoryDeg.begin() + 1,
                        s.driftHistoryDeg.end());
            s.driftHistoryDeg.back() = angleDeg;
            const double oldest = s.driftHistoryDeg.front();
            if (std::isfinite(oldest)) {
                // Change of angle over the window's duration: from 1 to 4 degrees across 50 frames
                // of 0.01 s is 3 / 0.5 = 6 deg/s.
                drift.rateDegS = std::fabs(angleDeg - oldest) / (cfg.driftWindowFrames * f.dt);
            }
        }
    }
    if (relDegS < cfg.driftMaxRateDegS) {
        drift.thresholdDegS = cfg.driftThresholdBaseDegS + cfg.driftThresholdRateFactor * relDegS;
    }
    return drift;
}

Eigen::Vector3d lowPass(Eigen::Vector3d& state, std::uint8_t& valid,
                        const Eigen::Vector3d& sample) {
    // The first sample seeds the state, so there is no slow climb from zero that would look like
    // acceleration.
    if (!valid) {
        state = sample;
        valid = 1;
    } else {
        // With a weight of 0.04 a step is followed to about 64 % after 25 samples.
        state = (1.0 - kAccLowPassWeight) * state + kAccLowPassWeight * sample;
    }
    return state;
}

// The anchor trails the magnetic position at a limited speed, faster while
// the accelerometers or the gyros show real motion; a position that leaves
// it far behind jumped.
void followAnchor(ImuFusionFilter& f, const DisturbanceFrame& in) {
    if (!f.initialised || !in.valid) return;
    MagDisturbanceState& s = f.disturbance;
    const TrackerConfig& cfg = f.config;

    double anomalyG = 0.0;
    if (in.rxUsable) {
        const Eigen::Vector3d rxLp = lowPass(s.rxAccLowPass, s.rxAccLowPassValid, in.rxAccG);
        if (in.txUsed) {
            const Eigen::Vector3d txLp = lowPass(s.txAccLowPass, s.txAccLowPassValid, in.txAccG);
            // Subtracting the low-passed values removes steady gravity, and subtracting the two
            // sensors removes acceleration that both read alike.
            anomalyG = ((in.rxAccG - rxLp) - (in.txAccG - txLp)).norm();
        } else {
            // Without a transmitter sample only the magnitude is compared with 1 g, so a change of
            // tilt at rest does not register.
            anomalyG = std::fabs(in.rxAccG.norm() - 1.0);
        }
    }

    // The first valid position becomes the anchor itself, and no deviation is worked out on that
    // frame.
    if (!s.anchorValid) {
        s.anchorPosition = in.position;
        s.anchorValid = 1;
        return;
    }
    const Eigen::Vector3d d = in.position - s.anchorPosition;
    const double distance = d.norm();
    if (distance > kAnchorTouchM) {
        const double relDegS = s.lastRelativeRate * kDegPerRad;
        // The settings are in millimetres and positions in metres, hence the division. Only the
        // part above each deadband adds to the step.
        const double stepM =
            (cfg.anchorStepMm +
             cfg.anchorStepAccelMm * std::max(anomalyG - cfg.anchorAccelDeadbandG, 0.0) +
             cfg.anchorStepRateMm * std::max(relDegS - cfg.anchorRateDeadbandDegS, 0.0)) /
            1000.0;
        // With a step of 1 mm and a distance of 10 mm the anchor moves 1 mm and the deviation
        // becomes 9 mm; with a step of 10 mm or more it lands on the position and the deviation is
        // 0.
        if (stepM < distance) {
            s.anchorPosition += d / distance * stepM;
        } else {
            s.anchorPosition = in.position;
        }
    }
    s.anchorDeviation = (in.position - s.anchorPosition).norm();
}

// Residual allowed before a frame counts as disturbed; fast hand motion
// raises it since the fit then lags the coil.
double residualThreshold(ImuFusionFilter& f, const DisturbanceFrame& in) {
    MagDisturbanceState& s = f.disturbance;
    const TrackerConfig& cfg = f.config;
    if (in.rxUsable) {
        const double g = in.rxGyroDegS.norm();
        const double w = std::clamp(cfg.gyroRateSmoothing, 0.0, 1.0);
        // A non-finite average is replaced by the sample. After that, a weight of 0.2 takes an
        // average of 100 and a sample of 200 to 120.
        s.smoothedGyroDegS =
            std::isfinite(s.smoothedGyroDegS) ? w * g + (1.0 - w) * s.smoothedGyroDegS : g;
    }
    // Only the rate above the knee raises the limit: base 0.05, slope 0.001, knee 100 and a
    // smoothed rate of 150 give 0.10, before the cap.
    const double raised = cfg.residualThresholdBase +
                          cfg.residualThresholdSlope *
                              std::max(s.smoothedGyroDegS - cfg.residualThresholdKneeDegS, 0.0);
    // A smoothed rate that never saw a usable sample leaves the threshold
    // undefined, and every comparison with it fails.
    return std::isfinite(raised) ? std::min(raised, cfg.residualThresholdMax) : raised;
}

// Whether this frame shows evidence of a disturbance.
bool evidence(ImuFusionFilter& f, const DisturbanceFrame& in, double excess, double thr,
              const Drift& drift, bool& windowFull) {
    MagDisturbanceState& s = f.disturbance;
    const TrackerConfig& cfg = f.config;
    const double r = in.relativeResidual;
    const std::int32_t needed = MagDisturbanceDetector::evidenceFrames(cfg.evidenceTimeS, f.dt);
    const bool slow = s.lastRelativeRate < cfg.slowRelativeRateDegS * kRadPerDeg;

    // This test uses the excess residual, whereas the window below counts the raw one. A single
    // miss sets the count back to zero.
    const bool staticHigh =
        in.valid && slow && std::isfinite(excess) && excess >= 0.0 && excess >= thr;
    s.staticResidualCount = staticHigh ? s.staticResidualCount + 1 : 0;

    const bool above = in.valid && std::isfinite(r) && r >= 0.0 && r > thr;
    auto& slotEntry = s.residualWindow[static_cast<std::size_t>(s.residualWindowIndex)];
    // The sum changes by the new entry minus the one it overwrites, so it equals the number of
    // ones in the ring without a rescan. Sum, entries and index must therefore be reset together.
    s.residualWindowSum += (above ? 1 : 0) - slotEntry;
    slotEntry = above ? 1 : 0;
    s.residualWindowIndex =
        (s.residualWindowIndex + 1) % static_cast<std::int32_t>(s.residualWindow.size());
    // Frames above the threshold need not be consecutive here, unlike in the two counting
    // criteria.
    windowFull = s.residualWindowSum >= cfg.residualWindowFrames;

    s.missingSolutionCount = in.valid ? 0 : s.missingSolutionCount + 1;

    // A saturated or unreadable gyro says nothing about rates or drift.
    const double gyroPeak = in.rxUsable ? in.rxGyroDegS.cwiseAbs().maxCoeff() : kInf;
    const bool gyroTrusted = gyroPeak < cfg.gyroSaturationDegS;

    std::array<bool, 5> criterion{};
    criterion[kImuAttitudeMismatch] =
        in.valid && gyroTrusted && drift.rateDegS >= drift.thresholdDegS;
    criterion[kStaticResidual] = s.staticResidualCount >= needed;
    criterion[kSustainedResidual] = windowFull;
    criterion[kPositionJump] = in.valid && !slow && s.anchorDeviation > cfg.anchorJumpMm / 1000.0;
    criterion[kSolveFailure] = s.missingSolutionCount >= needed;

    const auto& on = f.disturbanceCriteria;
    // Without usable rates only the solve failure may speak through the return value; windowFull
    // is still handed back separately.
    if (!gyroTrusted) return on[kSolveFailure] && criterion[kSolveFailure];
    for (std::size_t k = 0; k < criterion.size(); ++k) {
        if (on[k] && criterion[k]) return true;
    }
    return false;
}

void updateLatch(ImuFusionFilter& f, const DisturbanceFrame& in, double thr, bool h,
                 bool windowFull) {
    MagDisturbanceState& s = f.disturbance;
    const TrackerConfig& cfg = f.config;
    if (!s.disturbed) {
        // A full window latches at once, without waiting for enterFrames; other evidence must
        // persist for that many frames in a row.
        if (f.disturbanceCriteria[kSustainedResidual] && windowFull) {
            s.disturbed = 1;
            s.enterCount = cfg.enterFrames;
            s.exitCount = 0;
            return;
        }
        s.enterCount = h ? s.enterCount + 1 : 0;
        if (s.enterCount >= cfg.enterFrames) {
            s.disturbed = 1;
            s.exitCount = 0;
        }
        return;
    }
    const double r = in.relativeResidual;
    // Leaving needs a lower residual than entering: with a threshold of 0.10 and a ratio of 0.6 it
    // must stay below 0.06. An invalid frame or an undefined threshold restarts the count, so the
    // latch holds through failed solves.
    const bool clean = in.valid && std::isfinite(r) && std::isfinite(thr) && thr > kMinThreshold &&
                       r / thr < cfg.exitResidualRatio && !h;
    s.exitCount = clean ? s.exitCount + 1 : 0;
    if (s.exitCount >= cfg.exitFrames) {
        s.disturbed = 0;
        s.enterCount = 0;
    }
}

}  // namespace

std::int32_t MagDisturbanceDetector::evidenceFrames(double evidenceTimeS, double dt) {
    // 0.25 s at 0.01 s per frame is 25 frames, while 0.02 s gives 2 and is raised to 3. The floor
    // on dt prevents a division by zero.
    const double frames = std::round(evidenceTimeS / std::max(0.001, dt));
    // Guard the conversion: a huge or undefined evidence time means "never".
    if (!(frames < 1e9)) return std::numeric_limits<std::int32_t>::max();
    return std::max(3, static_cast<std::int32_t>(frames));
}

DisturbanceVerdict MagDisturbanceDetector::update(ImuFusionFilter& f, const DisturbanceFrame& in) {
    DisturbanceVerdict v;
    const double excess = excessResidual(f, in);
    f.disturbance.excessResidual = excess;
    const Drift drift = gyroDrift(f, in, excess);
    followAnchor(f, in);
    const double thr = residualThreshold(f, in);

    v.residualThreshold = thr;
    v.excessResidual = excess;
    v.driftRateDegS = drift.rateDegS;
    v.driftThresholdDegS = drift.thresholdDegS;
    // Before initialisation the smoothed gyro rate is kept up to date, but counters, window and
    // latch stay as they are.
    if (!f.initialised) return v;

    bool windowFull = false;
    const bool h = evidence(f, in, excess, thr, drift, windowFull);
    updateLatch(f, in, thr, h, windowFull);
    v.disturbed = f.disturbance.disturbed;
    return v;
}

}  // namespace zelora_magsensor
