/*
 * The two load functions throw std::runtime_error whatever their arguments, which callers see as a
 * failed channel, and isJointBundle returns false.
 */
#include "channel_setup_loaders.h"

#include <stdexcept>

namespace zelora_magsensor {

CalibParams loadDecoupledCalibParams(const std::string&, const std::string&) {
    throw std::runtime_error("calibration file loading is not built yet");
}

CalibParams loadJointBundleChannel(const std::string&, int) {
    throw std::runtime_error("joint bundle loading is not built yet");
}

bool isJointBundle(const std::string&) { return false; }

}  // namespace zelora_magsensor
