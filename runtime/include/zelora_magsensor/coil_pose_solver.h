#pragma once

// Position and orientation of one receiver module from its nine coupling
// values: Levenberg-Marquardt fits of the coil field model, a tracking state
// around them (previous pose, hint, failure counters) and a constant-velocity
// Kalman filter on the position.

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/field_model.h>
#include <zelora_magsensor/seeding.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <optional>

namespace zelora_magsensor {

struct CoilSolveResult {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres, TX frame, filtered
    double rollDeg = 0.0;
    double pitchDeg = 0.0;
    double yawDeg = 0.0;
    Quat orientation{0.0, 0.0, 0.0, 1.0};
    std::uint8_t valid = 0;
    Coupling corrected = Coupling::Zero();
    Coupling compensated = Coupling::Zero();
    double fieldEnergy = 0.0;
    std::uint8_t searchSucceeded = 0;
    // 0 not run, 1 not configured, 2 a measurement value is not finite,
    // 3 field too weak, 4 pose search failed, 5 solved.
    std::uint8_t status = 0;
    double cost = std::numeric_limits<double>::infinity();
};

struct PoseRefineOptions {
    std::int32_t maxIterations;
    double stepTolerance;
    double costTolerance;
    double initialDamping;
    double dampingIncrease;
    double dampingDecrease;
    double minDamping;
    double maxDamping;
};

inline constexpr PoseRefineOptions kTrackingRefineOptions{80,  1e-8, 1e-12, 0.001,
                                                          5.0, 0.35, 1e-12, 1e12};
inline constexpr PoseRefineOptions kGlobalRefineOptions{80,  1e-8, 1e-12, 0.005,
                                                        5.0, 0.4,  1e-12, 1e12};
inline constexpr PoseRefineOptions kSeedRefineOptions{120, 1e-8, 1e-12, 0.005,
                                                      5.0, 0.4,  1e-12, 1e12};

struct PoseFit {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres
    Quat q{0.0, 0.0, 0.0, 1.0};
    double cost = std::numeric_limits<double>::infinity();
};

struct AcquireResult {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // metres
    Eigen::Vector3d rigidPositionMm = Eigen::Vector3d::Zero();
    std::uint8_t limitsMet = 0;
    std::uint8_t valid = 0;
};

// Constant-velocity filter on the position: state (position mm, velocity mm/s).
class PositionKalman {
public:
    using Vec6 = Eigen::Matrix<double, 6, 1>;
    using Mat6 = Eigen::Matrix<double, 6, 6>;

    void configure(double dt);
    void reset();
    void predict();
    void update(const Eigen::Vector3d& zMm);

    Eigen::Vector3d position() const { return x.head<3>(); }

    Vec6 x = Vec6::Zero();
    Mat6 F = Mat6::Identity();
    Eigen::Matrix<double, 3, 6> H = Eigen::Matrix<double, 3, 6>::Zero();
    Mat6 Q = Mat6::Identity();
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Mat6 P = Mat6::Identity();
    std::uint8_t initialised = 0;
};

class CoilPoseSolver {
public:
    // Leaves the solver unconfigured (status 1 on every solve) when rateHz is
    // not a positive finite rate: the filter's time step would be meaningless.
    void configure(const CalibParams& model, double rateHz);
    void reset(std::optional<Eigen::Vector3d> position = std::nullopt);
    CoilSolveResult solve(const Coupling& measurement);

    bool configured() const { return configured_ != 0; }
    const CalibParams& model() const { return model_; }
    const SolverModel& cache() const { return cache_; }
    const PositionKalman& filter() const { return filter_; }
    bool hasPreviousPose() const { return prevValid_ != 0; }
    int trackingFailures() const { return trackingFailures_; }
    int jumpCount() const { return jumpCount_; }

    // May the pose search fall back to the global search? The channel
    // tracker clears it after its warm-up.
    std::uint8_t globalAcquisition = 1;

private:
    bool searchPose(const Coupling& corrected, const Coupling& compensated, double r0);
    void filterStep(const Eigen::Vector3d& pm);

    CalibParams model_;
    SolverModel cache_;
    PositionKalman filter_;
    Eigen::Vector3d prevPosition_ = Eigen::Vector3d::Zero();
    Quat prevQ_{0.0, 0.0, 0.0, 1.0};
    double prevCost_ = std::numeric_limits<double>::infinity();
    std::uint8_t prevValid_ = 0;
    Eigen::Vector3d hintPosition_ = Eigen::Vector3d::Zero();
    std::uint8_t hintPending_ = 0;
    std::int32_t trackingFailures_ = 0;
    std::int32_t jumpCount_ = 0;
    std::uint8_t configured_ = 0;
};

// Levenberg-Marquardt on (position, quaternion) against the solver's model.
PoseFit refinePose(const SolverModel& model, const Coupling& corrected,
                   const Eigen::Vector3d& startPosition, const Quat& startQ,
                   const PoseRefineOptions& options);

// The same fit straight on a parameter record, against a seed set's corrected
// measurement, with kSeedRefineOptions.
PoseFit refineSeedPose(const CalibParams& model, const Eigen::Vector3d& startPosition,
                       const Quat& startQ, const SeedSet& seeds);

double seedCost(const Coupling& measurement, const CalibParams& model, const AcquireLimits& limits);
double refinedSeedCost(const Coupling& measurement, const CalibParams& model,
                       const AcquireLimits& limits);
AcquireResult acquirePose(const Coupling& measurement, const CalibParams& model,
                          const AcquireLimits& limits);

// Roll, pitch, yaw in degrees of a unit quaternion (x, y, z, w).
Eigen::Vector3d rollPitchYawDeg(const Quat& q);

}  // namespace zelora_magsensor
