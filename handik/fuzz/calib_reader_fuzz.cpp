// Any byte string must either read as a calibration or throw runtime_error.

#include <zq_ik/hand_calibration.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        zq_ik::HandCalibration calib = zq_ik::parse_hand_calibration_toml(text);
        // Pushes the trim towards its upper limit: a parsed 14.5 becomes 15.5 and must be clamped
        // to 15.
        calib.set_heading_trim(calib.heading_trim_deg + 1.0);
        // A trap makes the fuzzer report the input; exceptions other than runtime_error escape and
        // are reported too.
        if (calib.bone_lengths.size() != 5 || std::abs(calib.heading_trim_deg) > 15.0) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
