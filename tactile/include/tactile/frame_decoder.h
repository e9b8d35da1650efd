#pragma once

// The tactile glove's wire format: 0xAA 0x55, one raw pressure value per
// point, 0x55 0xAA. No length, checksum or sequence number, so a frame is
// recognised by its header and accepted by its trailer alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tactile {

inline constexpr std::size_t kPointCount = 1125;
inline constexpr std::size_t kWireFrameBytes = kPointCount + 4;

// One raw value (0..255, no unit) per point, element k for the point of index k.
using Frame = std::array<std::uint8_t, kPointCount>;

// Reassembles frames from a byte stream cut at arbitrary places. Plain
// value type: copying it copies the partial frame and the counters.
struct FrameDecoder {
    std::array<std::uint8_t, kWireFrameBytes> buffer{};
    std::size_t fill = 0;
    std::uint64_t frames = 0;
    std::uint64_t trailerErrors = 0;
    std::uint64_t droppedBytes = 0;

    // Calls onFrame once per good frame, synchronously, in stream order.
    // Every byte fed ends up delivered, dropped or held in buffer.
    void feed(const std::uint8_t* data, std::size_t length,
              const std::function<void(const Frame&)>& onFrame);

private:
    void finishFrame(const std::function<void(const Frame&)>& onFrame);
};

}  // namespace tactile
