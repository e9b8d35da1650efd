#pragma once

#include <zelora_magsensor/calib_params.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelora_magsensor {

// Every loader below reports failure by throwing this; the message names the
// file (and the key where one is at fault) so channel set-up can show it as is.
class CalibError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole-file reads stop here: real parameter files are a few KiB, so anything
// near this is not a calibration file and is refused rather than slurped.
constexpr std::size_t kMaxCalibFileBytes = 4u * 1024u * 1024u;

// Key material of the enciphered calibration container. It is configuration,
// never built into the program: set it with setCalibKey, or leave it to the
// environment (ZELORA_CALIB_PASSPHRASE: exactly 24 bytes; ZELORA_CALIB_SEED:
// non-zero 32-bit number, decimal or 0x-hex).
struct CalibKey {
    static constexpr std::size_t kPassphraseBytes = 24;
    std::array<std::uint8_t, kPassphraseBytes> passphrase{};
    // Replaces a passphrase hash of 0 (the key stream generator would stay at 0
    // forever). 0 means "not configured"; only such a passphrase then fails.
    std::uint32_t fallbackSeed = 0;
};

// Builds a key from configuration texts; throws CalibError naming what is
// wrong (never echoing the passphrase). An empty seed text leaves it unset.
CalibKey makeCalibKey(std::string_view passphrase, std::string_view seedText);

// The key set here wins over the environment until cleared. Thread-safe.
void setCalibKey(const CalibKey& key);
void clearCalibKey();
// The key in force: the one set, else the environment's, else none. Throws
// CalibError when the environment holds a malformed value.
std::optional<CalibKey> configuredCalibKey();

// "VXB1" followed by the text enciphered with the key (the cipher is its own
// inverse). Used by tests and the glove simulator to write containers.
std::string encipherCalibText(std::string_view plainText, const CalibKey& key);

// Parses parameter lines from the default record; never fails.
CalibParams parseCalibLines(const std::vector<std::string>& lines);

// True when the file opens and starts with the container magic.
bool isCalibContainer(const std::string& path);
// The container's plain text, deciphered with configuredCalibKey().
std::string decipherCalibContainer(const std::string& path);
// Lines of a container's plain text or of a plain file, trailing CR removed.
std::vector<std::string> readCalibLines(const std::string& path);
// One plain parameter file into a record.
CalibParams loadCalibParams(const std::string& path);

// True only for a container whose text has a "CHANNEL " line.
bool isJointBundle(const std::string& path);
// Section `channel` of a joint bundle (a plain file is parsed whole).
CalibParams loadJointBundleChannel(const std::string& path, int channel);

// Transmitter file plus one receiver file merged into one record.
CalibParams loadDecoupledCalibParams(const std::string& txPath, const std::string& rxPath);

}  // namespace zelora_magsensor
