// One body-IK step of the application: BodyIkService::step with a Pico
// frame and two hand blocks (tracker payload, both hands, the library's
// solve and motion frame, the joint table update). Reports p50/p99 per step
// and the allocations each step makes (the table's rows are reused, so the
// service itself should add none to what the library does).

#include <zeq/body_ik_service.h>
#include <zeq/pico_tracker_receiver.h>

#include <picosim/pico_truth.h>

#include <benchutil/alloc_counter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Frames of the scripted body at 90 Hz.
std::vector<zeq::PicoTrackerFrame> scriptedFrames(int count) {
    std::vector<zeq::PicoTrackerFrame> frames(static_cast<std::size_t>(count));
    zeq::PicoTrackerReceiver receiver;
    picosim::DatagramOptions options;
    for (int k = 0; k < count; ++k) {
        receiver.parseDatagram(picosim::makeDatagram(picosim::scriptedTruth(k / 90.0, 1e9), options));
        receiver.trackerFrame(&frames[std::size_t(k)]);
    }
    return frames;
}

zeq::BodyHandBlock handBlock() {
    zeq::BodyHandBlock b;
    for (int k = 0; k < zeq::BodyHandBlock::kRecords; ++k) {
        b.records[k].position[0] = 0.01f * float(k);
        b.records[k].rotation[0] = 1.0f;
    }
    return b;
}

void BM_BodyIkServiceStep(benchmark::State& state) {
    const std::vector<zeq::PicoTrackerFrame> frames = scriptedFrames(900);
    const zeq::BodyHandBlock hand = handBlock();
    zeq::BodyIkService service;
    service.ensureInitialized(nullptr);
    // Wrist identification and the first assembly happen before the measurement.
    for (int k = 0; k < 32; ++k) service.step(frames[std::size_t(k)], true, hand, true, hand, nullptr);

    std::vector<double> ns;
    long allocations = 0;
    std::size_t next = 32;
    for (auto _ : state) {
        const zeq::PicoTrackerFrame& frame = frames[next];
        next = next + 1 < frames.size() ? next + 1 : 32;
        const long before = benchutil::allocationCount();
        const auto start = clock_type::now();
        const bool ok = service.step(frame, true, hand, true, hand, nullptr);
        const auto end = clock_type::now();
        allocations += benchutil::allocationCount() - before;
        ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        benchmark::DoNotOptimize(ok);
    }
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) { return ns.empty() ? 0.0 : ns[std::size_t(q * double(ns.size() - 1))]; };
    state.counters["step_p50_us"] = at(0.50) / 1000.0;
    state.counters["step_p99_us"] = at(0.99) / 1000.0;
    state.counters["allocs_per_step"] = ns.empty() ? 0.0 : double(allocations) / double(ns.size());
}
BENCHMARK(BM_BodyIkServiceStep)->Iterations(5400)->Unit(benchmark::kMicrosecond);

}  // namespace
