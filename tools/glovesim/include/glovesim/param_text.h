#pragma once

// Calibration records written back as the text of a calibration parameter
// file, so tests and the demo can set the runtime up from real files.

#include <zelora_magsensor/calib_params.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace glovesim {

// Which keys a text carries: a glove's transmitter file holds the coil model
// of the one transmitter, each receiver file the constants of its own coil.
enum class ParamKeys { All, Transmitter, Receiver };

// Lines in the parameter file format with every number written to round-trip
// exactly. `imu_R_ic` is written only when the record marks it valid, so a
// record without it gives a magnetic-only channel.
std::string formatCalibText(const zelora_magsensor::CalibParams& params,
                            ParamKeys keys = ParamKeys::All);

// Six invented receiver records of one glove: each receiver its own, all
// sharing channel 0's transmitter coil model.
std::array<zelora_magsensor::CalibParams, 6> inventGloveCalibParams(std::uint32_t seed);

// Writes a transmitter file (the transmitter keys of channel 0) and one
// receiver file per channel into `dir`; the paths come back in the order
// Runtime::initialize takes them.
std::vector<std::string> writeDecoupledParamFiles(
    const std::string& dir, const std::array<zelora_magsensor::CalibParams, 6>& params);

}  // namespace glovesim
