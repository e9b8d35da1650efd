#pragma once

// Once per frame and filter: is the channel's magnetic solution disturbed
// (metal or a foreign field near the coil)? Five switchable criteria feed a
// latch with enter and exit hysteresis. The state lives in the filter
// (ImuFusionFilter::disturbance) so that the filter stays one plain value.

#include "imu_fusion_filter.h"

#include <zelora_magsensor/field_model.h>

#include <Eigen/Core>

#include <cstdint>

namespace zelora_magsensor {

// Order of the criterion switches (bytes 0..4 of the interference options).
enum DisturbanceCriterion : std::size_t {
    kImuAttitudeMismatch = 0,
    kStaticResidual = 1,
    kSustainedResidual = 2,
    kPositionJump = 3,
    kSolveFailure = 4,
};

// What the detector sees of one frame, after the filter's propagation.
struct DisturbanceFrame {
    bool valid = false;                                    // the magnetic solution is usable
    double relativeResidual = -1;                          // of the solve; -1 without one
    Quat quaternion{0.0, 0.0, 0.0, 1.0};                   // magnetic attitude, not yet aligned
    Eigen::Vector3d position = Eigen::Vector3d::Zero();    // metres
    Eigen::Vector3d rxAccG = Eigen::Vector3d::Zero();      // as received
    Eigen::Vector3d rxGyroDegS = Eigen::Vector3d::Zero();  // as received
    Eigen::Vector3d txAccG = Eigen::Vector3d::Zero();
    Eigen::Vector3d txGyroDegS = Eigen::Vector3d::Zero();
    bool txUsed = false;
    // A receiver sample with a non-finite value says nothing this frame.
    bool rxUsable = true;
};

struct DisturbanceVerdict {
    double residualThreshold = 0.0;
    double excessResidual = 0.0;
    double driftRateDegS = 0.0;
    double driftThresholdDegS = 0.0;
    std::uint8_t disturbed = 0;
};

struct MagDisturbanceDetector {
    // Runs the detector stages on the filter's state and returns the frame's
    // values; the latch stays in filter.disturbance.disturbed.
    static DisturbanceVerdict update(ImuFusionFilter& filter, const DisturbanceFrame& frame);

    // Frames of consecutive evidence the counting criteria need: the
    // evidence time in frames, at least three.
    static std::int32_t evidenceFrames(double evidenceTimeS, double dt);
};

}  // namespace zelora_magsensor
