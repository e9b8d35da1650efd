#pragma once

// The calibration file loaders the set-up reads channels with. Until the
// loaders are built, channel_setup_loaders.cpp stands in for them and fails
// every load; the real loaders replace both files.

#include <zelora_magsensor/calib_params.h>

#include <string>

namespace zelora_magsensor {

// Transmitter file plus one receiver file into one channel record; throws with a message.
CalibParams loadDecoupledCalibParams(const std::string& txPath, const std::string& rxPath);
// Channel section `section` of a joint bundle; throws when it is missing or unreadable.
CalibParams loadJointBundleChannel(const std::string& path, int section);
bool isJointBundle(const std::string& path);

}  // namespace zelora_magsensor
