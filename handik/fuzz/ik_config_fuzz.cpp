// Any byte string must either read as a tuning record or throw runtime_error.

#include <zq_ik/ik_config.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const zq_ik::IkConfig config = zq_ik::parse_ik_config(text);
        const zq_ik::PinchParams pinch = zq_ik::pinch_params_from_config(config.pinch);
        if (pinch.fingers != config.pinch.fingers) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
