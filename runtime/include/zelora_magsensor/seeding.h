#pragma once

// Starts for the pose fits when no previous pose is known: range from the
// field energy, direction from the principal axis of the field, seed shells,
// and the closed-form orientation at a given position.

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/field_model.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace zelora_magsensor {

// Acceptance window of an acquisition, in the channel's rigid output frame.
struct AcquireLimits {
    double zMax = 0.0;      // mm
    double xMin = 0.0;      // mm
    double minRange = 0.0;  // mm
    double maxRange = 0.0;  // mm
    std::int32_t seedCount = 18;  // directions per seed shell
};

struct SeedSet {
    Coupling corrected = Coupling::Zero();    // raw - bias - C_elec
    Coupling compensated = Coupling::Zero();  // column i: K_rx_inv * corrected column i
    std::vector<Eigen::Vector3d> seeds;       // metres, TX frame
    std::uint8_t valid = 0;

    // Lowest unrefined poseCost over the seeds at their fitted orientations;
    // +infinity for an empty list.
    double bestCost(const CalibParams& params) const;
};

struct PoseStart {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres
    Quat q{0.0, 0.0, 0.0, 1.0};
};

// raw[3i + j] - bias[j] - C_elec[3i + j].
Coupling correctedMeasurement(const Coupling& raw, const CalibParams& params);
// Undo the receiver gains: the field of each TX axis in the receiver body frame.
Coupling compensatedMeasurement(const Coupling& corrected, const Eigen::Matrix3d& K_rx_inv);

// Distance in metres at which unit moments give the field energy seen
// (k2 = K_avg^2, exponent = 1 / (2 * mean fall-off)), clamped to [0.01, 2].
double rangeEstimate(double k2, double energy, double exponent);

// Unit direction (sign undetermined) from the transmitter to the receiver.
Eigen::Vector3d principalDirection(const Eigen::Matrix3d& M_tx_inv, const Coupling& compensated);

// Proper rotation nearest to G (maximising trace(X^T G)) as a unit quaternion.
Quat nearestRotationQuat(const Eigen::Matrix3d& G);

// Receiver orientation that best maps the model's TX-frame field columns
// (column k: field of TX axis k) onto the measured body-frame field vectors.
Quat orientationFromFields(const Eigen::Matrix3d& modelFields, const Coupling& compensated);

SeedSet seedCandidates(const Coupling& raw, const CalibParams& params, const AcquireLimits& limits);

PoseStart initialPoseFromRange(const SolverModel& model, const Coupling& corrected,
                               const Coupling& compensated, double range);

}  // namespace zelora_magsensor
