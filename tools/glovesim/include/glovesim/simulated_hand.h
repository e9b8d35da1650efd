#pragma once

// A whole simulated glove for the hand worker: invented calibrations for the
// six receiver channels, the parameter files the glove hands out for them,
// and a stream source that moves the six coils along known paths and encodes
// every frame as the glove sends it. Plugged into PtyGlove, the code under
// test downloads the parameters, decodes the stream and should find the
// coils where truthMm() says they are.

#include <glovesim/pty_glove.h>
#include <glovesim/stream_session.h>

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <string>

namespace glovesim {

using HandParams = std::array<zelora_magsensor::CalibParams, zelora_magsensor::kChannelCount>;

// Magnetic-only channels (no IMU mounting), each with its own rigid output
// transform; seed picks the glove.
HandParams inventHandParams(std::uint32_t seed);

// Parameter file text that the calibration loaders read back into the same
// record: one "key,v1,v2,..." line per field, matrices column by column.
std::string calibParamsText(const zelora_magsensor::CalibParams& params);

// Device information, serial numbers and parameter blobs of a glove of the
// given hand (0 left, 1 right) carrying these channels.
SimGloveParams simulatedGloveParams(const HandParams& params, std::uint8_t hand, std::uint32_t serialSeed);

// Where channel c truly is at frame i, in its output frame (mm), and how it
// is turned (body to transmitter, x y z w).
Eigen::Vector3d truthMm(int channel, std::uint32_t frameIndex);
zelora_magsensor::Quat truthQuat(int channel, std::uint32_t frameIndex);

// Stream frames of the moving hand, frame index by frame index; the pty
// glove's own thread is the only caller.
StreamSource handMotionSource(const HandParams& params);

}  // namespace glovesim
