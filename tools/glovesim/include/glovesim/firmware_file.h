#pragma once

// Firmware files as the glove vendor ships them, for the upgrade tests: an
// APP image (valid vector table, a version the simulated bootloader reports
// after its reboot) behind an optional prefix, AES-256-ECB encrypted.

#include <cstdint>
#include <string>
#include <vector>

namespace glovesim {

using FirmwareBytes = std::vector<std::uint8_t>;

// Where the generated image carries its version, after the two vector words.
constexpr std::size_t kImageVersionOffset = 8;
constexpr std::size_t kFirmwareBlockBytes = 16;

// `bytes` of image (rounded up to whole blocks): stack pointer and reset
// vector inside the ranges the host checks, the version at
// kImageVersionOffset, then a pattern that differs per position.
FirmwareBytes makeAppImage(std::size_t bytes, std::uint32_t version);

// The version a generated image carries (0 when too short).
std::uint32_t imageVersion(const std::uint8_t* image, std::size_t bytes);

// AES-256-ECB without padding; `keyHex` is 64 hex digits. Empty on failure
// or when the length is not whole blocks.
FirmwareBytes aesEcb(const FirmwareBytes& data, const std::string& keyHex, bool encrypt);

// Writes `prefixBytes` (whole blocks) of zero prefix then the image, all
// encrypted with `keyHex`. False when the file cannot be written.
bool writeFirmwareFile(const std::string& path, const FirmwareBytes& image, std::size_t prefixBytes,
                       const std::string& keyHex);

}  // namespace glovesim
