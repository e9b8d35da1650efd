// Appending one frame to an armed capture buffer: the hand thread does this
// for every decoded frame, so it must stay far below the frame period and
// allocate nothing.

#include <zeq/calib_capture_buffer.h>

#include <benchutil/alloc_counter.h>

#include <benchmark/benchmark.h>

namespace {

void BM_CalibCaptureAppend(benchmark::State& state) {
    zelora_magsensor::FrameOutput frame;
    for (auto& c : frame.channels) c.valid = 1;
    for (auto& m : frame.imu) m.valid = 1;
    frame.txAttitudeValid = 1;
    zeq::CalibCaptureBuffer buffer;
    constexpr std::size_t kSlots = 4096;
    buffer.arm(kSlots, 1);
    std::size_t filled = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (filled == kSlots) {
            state.PauseTiming();
            buffer.take();
            buffer.arm(kSlots, 1);
            filled = 0;
            state.ResumeTiming();
        }
        const long before = benchutil::allocationCount();
        benchmark::DoNotOptimize(buffer.append(frame, 42));
        allocations += benchutil::allocationCount() - before;
        ++filled;
    }
    state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_CalibCaptureAppend);

}  // namespace
