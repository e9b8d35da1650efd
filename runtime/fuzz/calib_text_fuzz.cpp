// Arbitrary bytes as parameter text, as a transmitter/receiver pair to merge
// and as a container body: parsing and merging never fail, and deciphering
// either yields text or a CalibError.
#include "calib_text.h"
#include "decoupled.h"
#include "joint_bundle.h"

#include <cstddef>
#include <cstdint>

using namespace zelora_magsensor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool keySet = [] {
        setCalibKey(makeCalibKey("fuzz-only-passphrase-24b", "7"));
        return true;
    }();
    (void)keySet;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = splitCalibText(text);
    (void)parseCalibLines(lines);
    (void)hasChannelSection(text);

    const std::size_t half = lines.size() / 2;
    const std::vector<std::string> tx(lines.begin(), lines.begin() + static_cast<long>(half));
    const std::vector<std::string> rx(lines.begin() + static_cast<long>(half), lines.end());
    (void)parseCalibLines(mergeDecoupledCalibLines(tx, rx));

    try {
        (void)decipherContainerBody(text, "fuzz");
    } catch (const CalibError&) {
    }
    return 0;
}
