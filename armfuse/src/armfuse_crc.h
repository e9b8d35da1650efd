#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx::mocap {

// The glove link's CRC-32: reflected polynomial 0xEDB88320, initial value 1,
// no final inversion. The library keeps its own copy so that it needs no
// other library of the system.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t initial = 1);

}  // namespace qvx::mocap
