// The per-frame work of the channel tracker: solve gate, coil pose solve,
// re-acquisition of a lost track, IMU fusion and the output poses.

#include "channel_tracker.h"

#include <algorithm>
#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr double kMinFieldLength = 1e-9;
constexpr double kMinQuatNorm = 1e-9;

Vec3 toVec3(const Eigen::Vector3d& v) {
    return {v.x(), v.y(), v.z()};
}

// Removes a gyro bias (deg/s) from a sample's rates when both are usable.
void removeGyroBias(ImuSix& sample, const Vec3& bias, bool biasValid) {
    if (!biasValid) return;
    // Elements 3 to 5 are the rates. One non-finite rate leaves all three uncorrected, so a sample
    // is never partly corrected.
    if (!std::isfinite(sample[3]) || !std::isfinite(sample[4]) || !std::isfinite(sample[5])) return;
    for (std::size_t k = 0; k < 3; ++k) sample[3 + k] -= bias[k];
}

Quat unitOrIdentity(const Quat& q) {
    const double n = q.norm();
    return n < kMinQuatNorm ? kIdentityQuat : Quat(q / n);
}

}  // namespace

// Entry point for one frame. The bias is subtracted in the caller's samples, so passing the same
// pair again would subtract it twice.
const ChannelSolveResult& ChannelTracker::process(const std::array<double, 9>& measurement,
                                                  ImuPair& imu, std::int32_t frameIndex) {
    removeGyroBias(imu.receiver, rxGyroBias, rxGyroBiasValid != 0);
    removeGyroBias(imu.transmitter, txGyroBias, txGyroBiasValid != 0);
    // The usability test sees the transmitter sample after its bias has been removed.
    const bool txOk =
        settings.useTxImu && imu.transmitterPresent && isUsableTxSample(imu.transmitter);
    return solveChannel(measurement, imu.receiver, txOk ? &imu.transmitter : nullptr, frameIndex);
}

const ChannelSolveResult& ChannelTracker::solveChannel(const std::array<double, 9>& measurement,
                                                       const ImuSix& rx, const ImuSix* tx,
                                                       std::int32_t frameIndex) {
    // The returned reference points at this member, so the next call overwrites it; copy whatever
    // must last longer.
    ChannelSolveResult& res = lastResult;
    res = ChannelSolveResult{};
    // A positive index sets the counter, otherwise it just advances: index 9 gives 10, which a
    // solve interval of 5 lets through.
    frameCounter = frameIndex > 0 ? frameIndex + 1 : frameCounter + 1;
    reacquireAttempted = 0;

    // While the track is lost a failing solve is costly and pointless every
    // frame: with decimation it is retried only every solveInterval-th frame.
    const bool solveNow =
        !settings.decimateSolves || framesWithoutSolve <= 0 ||
        (settings.solveInterval >= 1 && frameCounter % settings.solveInterval == 0);
    // After a good frame the count is 0 and the solve runs whatever the interval is.
    if (solveNow) {
        res.magnetic = solver.solve(rotatedMeasurement(measurement, measurementSign));
        res.magneticValid = res.magnetic.valid;
    }

    if (res.magneticValid) {
        res.magneticPose =
            composeChannelPose(toVec3(res.magnetic.position), res.magnetic.orientation,
                               model.T_pos_rigid, model.R_att_rigid);
        // The residual is relative to the field strength: a cost of 0.0004 with a corrected norm
        // of 0.5 gives 0.02 / 0.5 = 0.04. The floor on the norm prevents division by zero.
        res.relativeResidual = res.magnetic.cost > 0.0
                                   ? std::sqrt(res.magnetic.cost) /
                                         std::max(res.magnetic.corrected.norm(), kMinFieldLength)
                                   : 0.0;
        framesWithoutSolve = 0;
    } else {
        // Frames whose solve was skipped count as failures too, so the wait for re-acquisition is
        // measured in frames, not in attempted solves.
        ++framesWithoutSolve;
        // Counting down before the test means a cool-down of 3 allows the next attempt on the
        // third failing frame after the failed one.
        if (reacquireCooldown > 0) --reacquireCooldown;
        if (settings.autoReacquire && reacquireAllowed &&
            framesWithoutSolve > settings.reacquireAfterFrames && reacquireCooldown < 1) {
            reacquireAttempted = 1;
            if (reacquire(measurement)) {
                // Clearing the count lets the next frame solve at once from the new start. This
                // frame still has no magnetic pose, although it reports 0 frames without a solve.
                framesWithoutSolve = 0;
                reacquireCooldown = 0;
            } else {
                reacquireCooldown = settings.reacquireCooldownFrames;
            }
        }
    }
    res.framesWithoutSolve = framesWithoutSolve;

    FusionInput input;
    input.position = res.magnetic.position;
    input.quaternion = unitOrIdentity(res.magnetic.orientation);
    input.valid = res.magneticValid;
    input.relativeResidual = res.relativeResidual;
    // The filter is stepped even without a valid solve, with input.valid false, so it still
    // receives the IMU samples of that frame.
    filter.step(res.primary, input, rx, settings.useTxImu ? tx : nullptr);
    res.published = res.primary;
    res.magInterference = res.published.disturbed;
    // Without a valid attitude fusedPose keeps its reset value, so callers must check
    // attitudeValid first.
    if (res.published.attitudeValid) {
        res.fusedPose = composeChannelPose(toVec3(res.published.position), res.published.quaternion,
                                           model.T_pos_rigid, model.R_att_rigid);
    }
    return res;
}

// Only moves the solver's starting point; true means a start was found, not that a pose was
// solved. A usable position hint wins and needs no finite measurement.
bool ChannelTracker::reacquire(const std::array<double, 9>& measurement) {
    if (positionHintValid) {
        if (const std::optional<Eigen::Vector3d> p = solverPositionOf(positionHint)) {
            solver.reset(*p);
            return true;
        }
    }
    // A broken frame cannot place the coil; wait for the cool-down instead.
    if (!std::all_of(measurement.begin(), measurement.end(),
                     [](double v) { return std::isfinite(v); })) {
        return false;
    }
    const AcquireResult acquired =
        acquirePose(rotatedMeasurement(measurement, measurementSign), model, acquireLimits());
    // A candidate outside the limits is dropped and the solver keeps its previous start.
    if (!acquired.limitsMet) return false;
    solver.reset(acquired.position);
    return true;
}

}  // namespace zelora_magsensor
