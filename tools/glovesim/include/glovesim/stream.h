#pragma once

#include <zelora_magsensor/crc32.h>
#include <zelora_magsensor/decoder.h>

#include <array>
#include <cstdint>
#include <vector>

namespace glovesim {

using zelora_magsensor::CoilBlock;
using zelora_magsensor::ImuRaw;

// Content of one glove stream frame before encoding. Coil values use the
// decoder's convention (index 3i + j: transmitter axis i, receiver coil j) and
// the unit of the parameter files; IMU values are raw counts.
struct StreamFrame {
    std::uint16_t identifier = zelora_magsensor::kFrameIdShort6;
    std::uint32_t stampMs = 0;
    std::uint16_t sequence = 0;   // not sent by identifier 10000
    std::uint16_t batteryMv = 0;  // not sent by identifier 10000
    std::array<CoilBlock, zelora_magsensor::kChannelCount> coil{};
    // Receiver modules 0..5 then the transmitter. Five-channel frames carry
    // module 0 only (and identifier 10000 not its seventh value).
    std::array<ImuRaw, zelora_magsensor::kImuModuleCount> imu{};
};

// Payload length the glove uses for an identifier (0 for unknown identifiers).
std::uint16_t payloadLength(std::uint16_t identifier);

// The payload bytes exactly as the glove lays them out. Unknown identifiers
// give an empty payload.
std::vector<std::uint8_t> encodePayload(const StreamFrame& frame);

// Wraps any payload in sync bytes, identifier, length and CRC. The length
// field normally is the payload's size; tests may claim another one.
// crcInitial other than the link's value gives frames the glove never sends.
std::vector<std::uint8_t> wrapFrame(std::uint16_t identifier, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t crcInitial = zelora_magsensor::kCrcInitial);
std::vector<std::uint8_t> wrapFrame(std::uint16_t identifier, std::uint16_t claimedLength,
                                    const std::vector<std::uint8_t>& payload,
                                    std::uint32_t crcInitial = zelora_magsensor::kCrcInitial);

// Whole wire frame of a stream frame.
std::vector<std::uint8_t> encodeFrame(const StreamFrame& frame);

// Raw count nearest to a coil value, saturated at the i16 range.
std::int16_t coilRaw(double value);

}  // namespace glovesim
