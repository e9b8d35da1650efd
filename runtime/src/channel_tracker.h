#pragma once

// Follows one receiver coil that has an IMU: acquires it from the first
// buffered frames, then per frame solves the coil pose, re-acquires a lost
// track and fuses the solve with the receiver and transmitter IMUs.
// A fixed-size value inside the channel slot; the per-frame path allocates
// nothing.

#include "imu_fusion_filter.h"
#include "imu_fusion_step.h"

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/coil_pose_solver.h>
#include <zelora_magsensor/output_record.h>
#include <zelora_magsensor/seeding.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace zelora_magsensor {

struct ChannelTrackerSettings {
    std::uint8_t useTxImu = 1;
    std::uint8_t zuptEnabled = 1;
    std::uint8_t autoReacquire = 0;
    std::int32_t reacquireAfterFrames = 60;
    std::int32_t reacquireCooldownFrames = 0;
    std::int32_t solveInterval = 0;
    std::uint8_t decimateSolves = 0;
    std::int32_t warmupAverageFrames = 10;
    std::uint8_t polarityDetection = 1;
    double acquireZMax = 20.0;                                      // mm
    double acquireXMin = -std::numeric_limits<double>::infinity();  // mm
    std::int32_t seedCount = 18;
    std::int32_t hemisphereRule = -1;  // channel index 0..5; other values: no rule
    std::uint8_t mirrorSide = 1;       // 1 for a left hand
};

// Bytes 0..4 of the interference switches: the criteria the tracker evaluates.
using TrackerInterfOptions = std::array<std::uint8_t, 5>;

// The IMU samples of one channel and frame.
struct ImuPair {
    ImuSix receiver{};
    ImuSix transmitter{};
    std::uint8_t receiverPresent = 0;
    std::uint8_t transmitterPresent = 0;
};

struct ChannelSolveResult {
    ChannelSolveResult();

    CoilSolveResult magnetic;
    FusionOutput primary;
    FusionOutput published;  // what the runtime uses; a copy of primary
    ChannelPose magneticPose;
    ChannelPose fusedPose;
    std::uint8_t magneticValid = 0;
    double relativeResidual = -1.0;  // sqrt(cost) / |corrected|; -1 without a valid solve
    std::uint8_t magInterference = 0;
    std::int32_t framesWithoutSolve = 0;
};

// Fusion configuration of a channel: its calibration's IMU block plus fixed
// filter constants.
TrackerConfig buildTrackerConfig(const CalibParams& model, bool useTxImu, double rateHz);

// Whether an acquisition at rigid position t (mm) lies on the side of the
// transmitter the coil cannot reach, so that the mirrored position is meant.
// Rule 0 is the thumb (mirrorSide 1: left hand), 1..4 the fingers; any
// other rule never mirrors.
bool warmupMirrors(std::int32_t hemisphereRule, std::uint8_t mirrorSide, const Eigen::Vector3d& t);

// A transmitter sample the filter may use: finite, with a plausible
// acceleration (strictly between 0.1 g and 5 g).
bool isUsableTxSample(const ImuSix& sample);

class ChannelTracker {
public:
    ChannelTracker();

    void configure(const CalibParams& model, const ChannelTrackerSettings& settings);
    void setEnableZupt(bool on);
    void setMagInterfOptions(const TrackerInterfOptions& options);
    void setGyroBias(const Vec3& rx, bool useRx, const Vec3& tx, bool useTx);
    // After a hemisphere flip: metres, transmitter frame.
    void reset(const Vec3& positionM);
    // Millimetres, rigid output frame.
    void reseedAt(const Vec3& positionMm);
    void setPositionHint(const Vec3& positionMm, bool valid);

    bool initializeFromWarmup(const std::vector<std::array<double, 9>>& measurements,
                              const std::vector<ImuSix>& rxSamples,
                              const std::vector<ImuSix>& txSamples, double rateHz);

    // One glove frame. The pair's angular rates lose the stored gyro biases.
    const ChannelSolveResult& process(const std::array<double, 9>& measurement, ImuPair& imu,
                                      std::int32_t frameIndex);
    const ChannelSolveResult& solveChannel(const std::array<double, 9>& measurement,
                                           const ImuSix& rx, const ImuSix* tx,
                                           std::int32_t frameIndex);
    bool reacquire(const std::array<double, 9>& measurement);

    CalibParams model;
    ChannelTrackerSettings settings;
    TrackerConfig configuration;
    CoilPoseSolver solver;
    ImuFusionFilter filter;
    std::uint8_t initialized = 0;
    ChannelSolveResult lastResult;
    std::int32_t framesWithoutSolve = 0;
    std::int32_t reacquireCooldown = 0;
    std::int32_t frameCounter = 0;
    double sampleRateHz = 100.0;
    Vec3 rxGyroBias{};  // deg/s
    Vec3 txGyroBias{};  // deg/s
    std::uint8_t rxGyroBiasValid = 0;
    std::uint8_t txGyroBiasValid = 0;
    Vec3 positionHint{};  // mm, rigid frame
    std::uint8_t positionHintValid = 0;
    std::uint8_t reacquireAllowed = 1;
    std::uint8_t reacquireAttempted = 0;
    std::int32_t measurementSign = 1;

private:
    AcquireLimits acquireLimits() const;
    // s * R_ortho applied to each transmitter axis's three values.
    Coupling rotatedMeasurement(const std::array<double, 9>& m, double sign) const;
    // Rigid-frame millimetres into solver metres; nullopt when not finite.
    std::optional<Eigen::Vector3d> solverPositionOf(const Vec3& rigidMm) const;
    void movePublishedPosition(const Eigen::Vector3d& positionM);
};

}  // namespace zelora_magsensor
