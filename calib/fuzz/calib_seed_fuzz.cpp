// Arbitrary text as a seed calibration; whatever reads must format and read
// back.

#include <zq_calib/hand_calibration.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    zq_calib::HandCalibration calib;
    std::string error;
    // Refused input ends here; once a text is accepted, each later failure aborts.
    if (!zq_calib::load_seed_from_text(text, &calib, &error)) return 0;
    std::string formatted;
    if (!zq_calib::format_calibration_toml(calib, &formatted, &error)) std::abort();
    zq_calib::HandCalibration back;
    if (!zq_calib::load_seed_from_text(formatted, &back, &error)) std::abort();
    // Only the hand is compared; for the other fields it is enough that the formatted text loads
    // again.
    if (back.hand != calib.hand) std::abort();
    return 0;
}
