/*
 * Runs the CRC bit by bit and returns the raw register, so passing a result as `initial` continues
 * over the next block.
 */
#include "armfuse_crc.h"

namespace qvx::mocap {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
    std::uint32_t crc = initial;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

}  // namespace qvx::mocap
