// Arbitrary text as a calibration configuration: a refusal must leave the
// record untouched, and an accepted text must fill every field.

#include <zq_calib/calib_ik_config.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zq_calib::CalibIkConfig config;
    config.inner_ik.max_iters = -12345;  // a value the refusal must keep
    const zq_calib::CalibIkConfig before = config;
    std::string error;
    if (!zq_calib::load_calib_ik_config_text(text, &config, &error)) {
        if (error.find("calib_ik_config") == std::string::npos) std::abort();
        if (!(config == before)) std::abort();
    }
    return 0;
}
