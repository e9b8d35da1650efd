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

std::vector<zm::GloveFrame> drain(zm::StreamDecoder& d) {
    std::vector<zm::GloveFrame> frames;
    zm::GloveFrame f;
    while (d.pop(f)) {
        check(f.kind == 1 || f.kind == 2);
        check(f.hasImuBlock == (f.kind == 2 ? 1 : 0));
        if (f.kind == 1) {
            for (double v : f.coil[5]) check(v == 0.0);
        }
        frames.push_back(f);
    }
    return frames;
}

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

    zm::StreamDecoder whole;
    whole.feed(bytes, static_cast<std::int32_t>(n));
    const auto a = drain(whole);

    zm::StreamDecoder split;
    std::vector<zm::GloveFrame> b;
    for (std::size_t at = 0; at < n; at += step) {
        const std::size_t len = n - at < step ? n - at : step;
        split.feed(bytes + at, static_cast<std::int32_t>(len));
        auto part = drain(split);
        b.insert(b.end(), part.begin(), part.end());
    }

    // The one-read queue may have dropped its oldest frames; compare the tail.
    check(a.size() <= b.size());
    const std::size_t offset = b.size() - a.size();
    for (std::size_t i = 0; i < a.size(); ++i) check(sameFrame(a[i], b[offset + i]));
    return 0;
}
