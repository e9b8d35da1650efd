#include <tactile/frame_decoder.h>

#include <algorithm>
#include <cstring>

namespace tactile {

namespace {

constexpr std::uint8_t kHead0 = 0xAA;
constexpr std::uint8_t kHead1 = 0x55;
constexpr std::uint8_t kTail0 = 0x55;
constexpr std::uint8_t kTail1 = 0xAA;

}  // namespace

void FrameDecoder::feed(const std::uint8_t* data, std::size_t length,
                        const std::function<void(const Frame&)>& onFrame) {
    std::size_t at = 0;
    while (at < length) {
        if (fill == 0) {
            // Hunting for a header: skip straight to the next candidate byte.
            const auto* found =
                static_cast<const std::uint8_t*>(std::memchr(data + at, kHead0, length - at));
            if (found == nullptr) {
                droppedBytes += length - at;
                return;
            }
            const std::size_t headAt = static_cast<std::size_t>(found - data);
            droppedBytes += headAt - at;
            buffer[0] = kHead0;
            fill = 1;
            at = headAt + 1;
            continue;
        }
        if (fill == 1) {
            const std::uint8_t b = data[at++];
            if (b == kHead1) {
                buffer[1] = b;
                fill = 2;
            } else if (b == kHead0) {
                // The older 0xAA goes; this one may start the header.
                droppedBytes += 1;
            } else {
                droppedBytes += 2;
                fill = 0;
            }
            continue;
        }
        // Inside a frame nothing is checked until its end: copy in bulk.
        const std::size_t take = std::min(length - at, kWireFrameBytes - fill);
        std::memcpy(buffer.data() + fill, data + at, take);
        fill += take;
        at += take;
        if (fill == kWireFrameBytes) {
            finishFrame(onFrame);
        }
    }
}

void FrameDecoder::finishFrame(const std::function<void(const Frame&)>& onFrame) {
    if (buffer[kWireFrameBytes - 2] == kTail0 && buffer[kWireFrameBytes - 1] == kTail1) {
        ++frames;
        fill = 0;
        Frame values;
        std::memcpy(values.data(), buffer.data() + 2, kPointCount);
        if (onFrame) {
            onFrame(values);
        }
        return;
    }
    ++trailerErrors;
    // The real frame may have started inside this one: restart at the first
    // header found after the false start, keeping what follows it.
    for (std::size_t i = 1; i + 1 < kWireFrameBytes; ++i) {
        if (buffer[i] == kHead0 && buffer[i + 1] == kHead1) {
            droppedBytes += i;
            std::memmove(buffer.data(), buffer.data() + i, kWireFrameBytes - i);
            fill = kWireFrameBytes - i;
            return;
        }
    }
    if (buffer[kWireFrameBytes - 1] == kHead0) {
        droppedBytes += kWireFrameBytes - 1;
        buffer[0] = kHead0;
        fill = 1;
        return;
    }
    droppedBytes += kWireFrameBytes;
    fill = 0;
}

}  // namespace tactile
