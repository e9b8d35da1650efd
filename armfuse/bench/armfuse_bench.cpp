// Cost of one body step through libarmfuse.so as the application makes it:
// set_tracker_pose on a fused frame (both arms solved) and get_motion_frame.
// Goal: p99 below 50 µs per call; no allocation in set_tracker_pose and at
// most one in get_motion_frame.

#include "../tests/tracker_script.h"

#include <qvx/mocap/armfuse_api.h>

#include <benchutil/alloc_counter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Times the two calls of a body step separately and reports their median, p99 and allocations per
// call. BM_BodyStep first feeds enough scripted frames to identify the wrists, then passes each
// call through measure, which adds a sample to that call's Costs. Samples are kept whole because
// percentiles need them sorted, which report does in place after the loop.
struct Costs {
    std::vector<double> ns;
    long allocations = 0;

    void report(benchmark::State& state, const char* prefix) {
        std::sort(ns.begin(), ns.end());
        // The index is rounded down: with 20000 samples, p99 reads element 19799.
        const auto at = [&](double q) { return ns.empty() ? 0.0 : ns[std::size_t(q * (ns.size() - 1))]; };
        state.counters[std::string(prefix) + "p50_us"] = at(0.50) / 1000.0;
        state.counters[std::string(prefix) + "p99_us"] = at(0.99) / 1000.0;
        state.counters[std::string(prefix) + "allocs_per_call"] =
            ns.empty() ? 0.0 : double(allocations) / double(ns.size());
    }
};

template <typename F>
void measure(Costs& costs, F&& call) {
    // The counter is read outside the timed span, and push_back comes after both readings, so
    // neither distorts the result.
    const long before = benchutil::allocationCount();
    const auto start = clock_type::now();
    call();
    const auto end = clock_type::now();
    costs.allocations += benchutil::allocationCount() - before;
    costs.ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
}

void BM_BodyStep(benchmark::State& state) {
    const bool headMode = state.range(0) != 0;
    qvx::mocap::ArmfuseApi api;
    api.set_hmd_in_head(headMode);
    const armfuse_test::TrackerScript script;
    // Frames prepared up front; identification runs before the measurement.
    std::vector<qvx::protocol::TrackerPayload> frames;
    for (int k = 0; k < 512; ++k) frames.push_back(script.frame(1000 + 8 * k, k));
    for (int k = 0; k < 16; ++k) api.set_tracker_pose(frames[k]);
    int left = -1, right = -1;
    if (!api.get_wrist_tracker_indices(left, right)) {
        state.SkipWithError("wrists not identified");
        return;
    }
    Costs pose, motion;
    // Room for far more than the 20000 iterations, so the vectors do not grow during the run.
    pose.ns.reserve(1 << 20);
    motion.ns.reserve(1 << 20);
    std::uint32_t t = 1000 + 8 * 512;
    std::size_t k = 16;
    for (auto _ : state) {
        qvx::protocol::TrackerPayload& frame = frames[k++ % frames.size()];
        // The 512 frames are reused in a ring, so each is stamped anew to keep time rising by 8 ms
        // per step.
        frame.timestamp_ms = t += 8;
        measure(pose, [&] { api.set_tracker_pose(frame); });
        qvx::protocol::MotionFramePacket packet;
        measure(motion, [&] { packet = api.get_motion_frame(); });
        benchmark::DoNotOptimize(packet);
    }
    pose.report(state, "set_tracker_pose_");
    motion.report(state, "get_motion_frame_");
}
BENCHMARK(BM_BodyStep)->Arg(1)->Arg(0)->ArgName("head_mode")->Iterations(20000);

}  // namespace
