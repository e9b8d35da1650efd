#pragma once

// A hand opening and closing in front of the transmitter, for benchmarks and
// the demo: where every coil is at any time, in its channel's output frame
// and as the coil pose the field model needs.

#include <glovesim/stream_session.h>

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <array>

namespace glovesim {

inline constexpr double kHandMotionPeriodS = 2.0;  // one close and open

struct HandMotionSample {
    std::array<Eigen::Vector3d, zelora_magsensor::kChannelCount> rigidMm;  // output frame, mm
    HandCoilPoses poses;                                                     // transmitter frame
};

// Periodic in time: tS and tS + kHandMotionPeriodS give the same sample.
HandMotionSample handMotionAt(const std::array<zelora_magsensor::CalibParams, 6>& params, double tS);

}  // namespace glovesim
