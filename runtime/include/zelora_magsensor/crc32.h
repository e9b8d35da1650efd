#pragma once

#include <cstddef>
#include <cstdint>

namespace zelora_magsensor {

// The glove link's CRC-32: reflected polynomial 0xEDB88320, no final
// inversion, and an initial value of 1 (not 0xFFFFFFFF) on the wire. The
// firmware image check runs the same routine from 0, hence the parameter.
constexpr std::uint32_t kCrcInitial = 1;

std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size,
                           std::uint32_t initial = kCrcInitial) {
    return crc32Update(initial, data, size);
}

}  // namespace zelora_magsensor
