/*
 * Times two pieces of the serial receive path without a device. The first cycles a read buffer
 * through reserve, commit and take at a fixed read size. The second feeds a prepared byte stream
 * to a reply scanner until it returns the reply at the end.
 */
#include "qextserialport_p.h"
#include "reply_scanner.h"

#include <glovesim/pty_glove.h>
#include <zeq/glove_protocol.h>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// At 921600 baud about 768 bytes arrive per 120 Hz frame period; the buffer
// must take them without allocating once it has grown.
void BM_ReadBufferSteadyState(benchmark::State& state) {
    const auto bytesPerRead = static_cast<qint64>(state.range(0));
    // Kept outside the loop so that growth is paid for in the first passes only; a buffer made per
    // pass would measure allocation.
    SerialReadBuffer buffer;
    std::vector<char> sink(static_cast<std::size_t>(bytesPerRead));
    for (auto _ : state) {
        char* slot = buffer.reserve(bytesPerRead);
        std::memset(slot, 0x5A, static_cast<std::size_t>(bytesPerRead));
        buffer.commit(bytesPerRead);
        // Takes out as much as was committed, so the backlog does not grow from pass to pass.
        benchmark::DoNotOptimize(buffer.take(sink.data(), bytesPerRead));
    }
    state.counters["capacity_bytes"] = static_cast<double>(buffer.capacity());
    state.SetBytesProcessed(state.iterations() * bytesPerRead);
}
BENCHMARK(BM_ReadBufferSteadyState)->Arg(768)->Arg(65536);

// A reply buried behind a second of stream frames, fed in driver-sized reads.
void BM_ReplyBehindStream(benchmark::State& state) {
    glovesim::Bytes wire;
    for (std::uint32_t i = 0; i < 120; ++i) {
        const glovesim::Bytes frame = glovesim::PtyGlove::defaultStreamFrame(i);
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    const glovesim::Bytes reply = glovesim::PtyGlove::reply(zeq::fw::kReplyDeviceInfo, glovesim::Bytes(252, 1));
    wire.insert(wire.end(), reply.begin(), reply.end());
    constexpr std::size_t kReadBytes = 768;
    for (auto _ : state) {
        // A new scanner for each pass, since it carries partial data from one feed to the next.
        zeq::fw::ReplyScanner scanner(zeq::fw::kReplyDeviceInfo);
        std::vector<std::uint8_t> found;
        for (std::size_t at = 0; at < wire.size() && found.empty(); at += kReadBytes) {
            // The last read is usually shorter than 768 bytes; min keeps it inside the wire data.
            found = scanner.feed(wire.data() + at, std::min(kReadBytes, wire.size() - at));
        }
        benchmark::DoNotOptimize(found);
    }
    // Counts the whole wire per pass, which holds because the reply's last byte is also the wire's
    // last.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReplyBehindStream);

}  // namespace
