// A reader taking the newest hand frame as fast as it can while a writer
// publishes at a glove's rate: how often the reader had to copy again, and
// how often it gave up after three tries (it then shows the older frame).
// Goal: no give-up, retries below 1 % of the reads.

#include <zeq/hand_frame_double_buffer.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using zeq::HandFrameDoubleBuffer;
using zeq::HandFrameSnapshot;

void BM_ReaderAgainstPacedWriter(benchmark::State& state) {
    const auto writerHz = static_cast<int>(state.range(0));
    HandFrameDoubleBuffer buffer;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1'000'000'000 / writerHz);
        HandFrameSnapshot snap;
        auto next = clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            ++snap.frameCounter;
            buffer.write(snap);
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    while (buffer.sequence.load() == 0) std::this_thread::yield();

    HandFrameSnapshot out;
    std::uint64_t reads = 0;
    std::uint64_t retried = 0;
    std::uint64_t gaveUp = 0;
    for (auto _ : state) {
        const auto read = buffer.read(&out);
        ++reads;
        if (read.attempts > 1) ++retried;
        if (!read.ok) ++gaveUp;
        benchmark::DoNotOptimize(out);
    }
    stop.store(true);
    writer.join();

    state.counters["reads"] = static_cast<double>(reads);
    state.counters["frames_written"] = static_cast<double>(buffer.sequence.load());
    state.counters["retry_pct"] = reads ? 100.0 * static_cast<double>(retried) / reads : 0.0;
    state.counters["give_ups"] = static_cast<double>(gaveUp);
}
BENCHMARK(BM_ReaderAgainstPacedWriter)->Arg(240)->Arg(1000)->UseRealTime()->MinTime(2.0);

}  // namespace
