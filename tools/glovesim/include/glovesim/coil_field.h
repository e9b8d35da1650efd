#pragma once

// The simulator's own physics of a receiver module in the transmitter's
// field. It is kept apart from the runtime's solver model on purpose: the
// simulated measurements must come from an independent computation, or a
// fault in the runtime's model would be reproduced in the data it is checked
// against and never show as a tracking error.
//
// Positions are metres in the transmitter (TX) frame; a quaternion is stored
// x, y, z, w and turns receiver-body vectors into the TX frame.

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

namespace glovesim {

// Index 3i + j: the signal of receiver coil j while transmitter axis i is driven.
using CouplingValues = Eigen::Matrix<double, 9, 1>;
using QuatXyzw = Eigen::Vector4d;

// Rotation of a quaternion after scaling it to unit length; the identity for
// one too short to carry a direction (below 1e-9).
Eigen::Matrix3d bodyToTxRotation(const QuatXyzw& q);

// Field of transmitter axis `axis` (0..2) at a point: the axis's dipole with
// its fall-off exponent, plus its quadrupole and octupole terms. Zero within
// a micrometre of the axis's coil centre, where the multipole series means
// nothing.
Eigen::Vector3d transmitterField(const zelora_magsensor::CalibParams& params, int axis,
                                 const Eigen::Vector3d& pointM);

// The nine couplings a receiver at (positionM, q) picks up, before the
// calibration's offsets (bias, C_elec) are added.
CouplingValues receiverCouplings(const zelora_magsensor::CalibParams& params,
                                 const Eigen::Vector3d& positionM, const QuatXyzw& q);

}  // namespace glovesim
