/*
 * Loads the calibration of one channel from a file that may carry several. A path that
 * isCalibContainer rejects goes straight to loadCalibParams; otherwise the text is deciphered
 * once, split into lines and parsed, either whole or cut down to the wanted section. Both
 * container routes pass through checkLoadedRecord before they log and return.
 */
#include "joint_bundle.h"

#include "calib_text.h"

#include <optional>

namespace zelora_magsensor {
namespace {

constexpr std::string_view kChannelMarker = "CHANNEL ";
constexpr std::string_view kEndMarker = "END_CHANNEL";

// The lines between "CHANNEL <n>" and the next "END_CHANNEL"; none when the
// header is absent or the section runs off the end of the text.
std::optional<std::vector<std::string>> channelSection(const std::vector<std::string>& lines,
                                                       int channel) {
    const std::string header = std::string(kChannelMarker) + std::to_string(channel);
    std::vector<std::string> section;
    bool inside = false;
    for (const auto& line : lines) {
        if (!inside) {
            // The whole line must equal the header, so channel 1 does not open at "CHANNEL 12".
            inside = line == header;
            continue;
        }
        if (line == kEndMarker) return section;
        // A repeat of the same header inside the section is dropped, while another channel's
        // header would stay in as an ordinary line.
        if (line != header) section.push_back(line);
    }
    return std::nullopt;
}

}  // namespace

bool hasChannelSection(std::string_view text) {
    for (const auto& line : splitCalibText(text)) {
        if (line.starts_with(kChannelMarker)) return true;
    }
    return false;
}

bool isJointBundle(const std::string& path) {
    if (!isCalibContainer(path)) return false;
    try {
        return hasChannelSection(decipherCalibContainer(path));
    } catch (const CalibError&) {
        // Only CalibError reads as "no bundle"; other exceptions reach the caller.
        return false;
    }
}

CalibParams loadJointBundleChannel(const std::string& path, int channel) {
    if (!isCalibContainer(path)) return loadCalibParams(path);

    const std::string text = decipherCalibContainer(path);
    const std::vector<std::string> lines = splitCalibText(text);
    // A negative channel asks for the text as one record, so the lines are parsed together even
    // when sections exist.
    if (channel < 0 || !hasChannelSection(text)) {
        const CalibParams params = parseCalibLines(lines);
        checkLoadedRecord(params, true, path);
        logCalibLoaded("Loaded param: " + path, params.K_avg);
        return params;
    }

    const auto section = channelSection(lines, channel);
    if (!section) {
        throw CalibError("Channel " + std::to_string(channel) +
                         " section missing or unterminated.");
    }
    const CalibParams params = parseCalibLines(*section);
    checkLoadedRecord(params, true, path + " (channel " + std::to_string(channel) + ")");
    logCalibLoaded("Loaded joint bundle: " + path + "  channel=" + std::to_string(channel),
                   params.K_avg);
    return params;
}

}  // namespace zelora_magsensor
