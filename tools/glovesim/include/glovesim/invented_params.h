#pragma once

// A physically plausible calibration record for tests and the simulated
// glove: transmitter moments and receiver gains of about 0.14 each, so that
// couplings between 30 and 220 mm fit the 16-bit wire format, sub-millimetre
// coil offsets, small multipole terms and a rigid frame turned about z.

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <cstdint>

namespace glovesim {

zelora_magsensor::CalibParams inventCalibParams(std::uint32_t seed);

// TX-frame position (metres) whose rigid output position is rigidMm
// (inverse of zelora_magsensor::rigidPositionMm).
Eigen::Vector3d txPositionFromRigidMm(const zelora_magsensor::CalibParams& params,
                                      const Eigen::Vector3d& rigidMm);

}  // namespace glovesim
