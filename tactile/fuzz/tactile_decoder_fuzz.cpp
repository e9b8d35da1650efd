// The tactile decoder over arbitrary bytes cut into arbitrary chunks: it
// never holds more than one frame less a byte, and every byte fed is
// delivered in a frame, dropped, or held.

#include <tactile/frame_decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes seed the chunk lengths; the rest is the stream.
    std::uint32_t seed = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    tactile::FrameDecoder decoder;
    std::uint64_t callbacks = 0;
    const std::function<void(const tactile::Frame&)> count = [&callbacks](const tactile::Frame&) {
        ++callbacks;
    };
    std::size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        // Mostly short pieces, sometimes more than a frame at once.
        const std::size_t piece = (seed >> 16) % 8 == 0 ? (seed >> 8) % 3000 + 1 : (seed >> 16) % 40 + 1;
        const std::size_t take = piece < size - at ? piece : size - at;
        decoder.feed(data + at, take, count);
        at += take;
        check(decoder.fill < tactile::kWireFrameBytes);
        check(callbacks == decoder.frames);
        check(decoder.frames * tactile::kWireFrameBytes + decoder.droppedBytes + decoder.fill == at);
        check(decoder.trailerErrors <= decoder.droppedBytes);
    }
    return 0;
}
