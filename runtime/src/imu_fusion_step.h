#pragma once

// One frame of a channel's IMU fusion: stationarity, attitude propagation,
// disturbance detection, the transmitter's gravity direction, the magnetic
// attitude, zero-rate and gravity updates, and the position hold.

#include "imu_fusion_filter.h"

#include <zelora_magsensor/field_model.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <limits>

namespace zelora_magsensor {

// The magnetic coil pose of the frame, as the tracker hands it on.
struct FusionInput {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres
    Quat quaternion{0.0, 0.0, 0.0, 1.0};                 // need not be normalised
    std::uint8_t valid = 0;
    double relativeResidual = -1.0;  // sqrt(cost) / |field|; -1 without a solve
};

struct FusionOutput {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    using V3 = Eigen::Vector3d;

    V3 position = V3::Zero();  // metres; zero while the filter holds no attitude
    V3 euler = V3::Zero();     // roll, pitch, yaw, degrees
    Quat quaternion = Quat::Zero();
    double attitudeWeight = 0.0;
    std::uint8_t attitudeValid = 0;
    std::uint8_t magneticValid = 0;
    double confidence = 0.0;  // 0..1
    double positionHoldFactor = 1.0;
    double headingNoiseScale = 1.0;
    double positionJumpMm = 0.0;
    double attitudeResidualDeg = 0.0;
    double gravityDirectionDeviationDeg = 0.0;
    double gravityOffsetDeg = 0.0;
    V3 gyroBiasRx = V3::Zero();  // rad/s
    V3 gyroBiasTx = V3::Zero();  // rad/s
    std::uint8_t disturbed = 0;
    double relativeResidual = -1.0;
    double residualThreshold = kNaN;
    double excessResidual = kNaN;
    double driftRateDegS = kNaN;
    double driftThresholdDegS = kNaN;
    std::uint8_t bothStationary = 0;
    double stillnessScore = kNaN;
    std::uint8_t txImuUsed = 0;
    double relativeRateDegS = 0.0;
    double rxRateDegS = 0.0;
    double txRateDegS = 0.0;
    V3 rxGyro = V3::Zero();  // deg/s as received
    V3 txGyro = V3::Zero();
    V3 rxRateCoil = V3::Zero();  // deg/s, bias removed
    V3 txRateCoil = V3::Zero();
    V3 txRateInRx = V3::Zero();
    V3 relativeRate = V3::Zero();
    // 0 when the receiver sample held a non-finite value and was left out of
    // this frame (no propagation, no stationarity, no gravity).
    std::uint8_t rxImuUsed = 0;
};

// ImuFusionFilter::step runs one frame on the filter. A receiver or
// transmitter sample with a non-finite value, and a magnetic input whose
// position or quaternion is not finite or whose quaternion is (near) zero,
// are left out rather than let into the filter's state.

}  // namespace zelora_magsensor
