#pragma once

// Calibration reader entry point for callers that already hold a parsed
// document (toml++ stays out of the public headers).

#include <zq_ik/hand_calibration.h>

#include <toml++/toml.h>

namespace zq_ik {

HandCalibration hand_calibration_from_table(const toml::table& root);

}  // namespace zq_ik
