// Feeds arbitrary bytes to the stream decoder twice, once in one read and
// once in reads whose sizes come from the input itself; both must give the
// same frames, and every frame must be self-consistent.
#include <zelora_magsensor/decoder.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace zm = zelora_magsensor;

void check(bool ok) {
    if (!ok) std::abort();
}

// One decoder and the frames it gave for the current input. Both live for
// the whole run: a new decoder means a queue of hundreds of frames, which
// would cost far more than decoding a typical input.
struct Run {
    zm::StreamDecoder decoder;
    std::vector<zm::GloveFrame> frames;
    zm::GloveFrame popped;

    void start() {
        decoder.reset();
        frames.clear();
    }
    void feed(const std::uint8_t* bytes, std::size_t n) {
        decoder.feed(bytes, static_cast<std::int32_t>(n));
        while (decoder.pop(popped)) {
            check(popped.kind == 1 || popped.kind == 2);
            check(popped.hasImuBlock == (popped.kind == 2 ? 1 : 0));
            if (popped.kind == 1) {
                for (double v : popped.coil[5]) check(v == 0.0);
            }
            frames.push_back(popped);
        }
    }
};

bool sameFrame(const zm::GloveFrame& a, const zm::GloveFrame& b) {
    return a.kind == b.kind && a.stampMs == b.stampMs && a.sequence == b.sequence &&
           a.counter == b.counter && a.batteryMv == b.batteryMv &&
           std::memcmp(a.rawImuHead.data(), b.rawImuHead.data(), a.rawImuHead.size()) == 0 &&
           std::memcmp(a.imuBlock.data(), b.imuBlock.data(), sizeof a.imuBlock) == 0 &&
           std::memcmp(a.coil.data(), b.coil.data(), sizeof a.coil) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::uint8_t* bytes = data + 1;
    const std::size_t n = size - 1;

    static Run whole;
    static Run split;
    whole.start();
    split.start();
    whole.feed(bytes, n);
    for (std::size_t at = 0; at < n; at += step) split.feed(bytes + at, n - at < step ? n - at : step);

    // The one-read queue may have dropped its oldest frames; compare the tail.
    const auto& a = whole.frames;
    const auto& b = split.frames;
    check(a.size() <= b.size());
    const std::size_t offset = b.size() - a.size();
    for (std::size_t i = 0; i < a.size(); ++i) check(sameFrame(a[i], b[offset + i]));
    return 0;
}
