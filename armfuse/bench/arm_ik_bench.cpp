// The body step with the real arm IK behind it, as the application drives
// it: 60 s of tracker frames at 90 Hz through set_tracker_pose and
// get_motion_frame. The frame that first assembles the arm model is
// reported apart from the tracking frames. Goal: tracking p99 below 2 ms.
// Also the cost of one pose-prior evaluation, which every objective and
// gradient evaluation of the solver pays.

#include "../tests/tracker_script.h"

#include "arm_pose_prior.h"

#include <qvx/mocap/armfuse_api.h>

#include <benchutil/alloc_counter.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

void BM_ArmTracking60sAt90Hz(benchmark::State& state) {
    constexpr int kFrames = 60 * 90;
    const armfuse_test::TrackerScript script;
    std::vector<qvx::protocol::TrackerPayload> frames;
    frames.reserve(kFrames);
    for (int k = 0; k < kFrames; ++k) frames.push_back(script.frame(1000 + k * 1000 / 90, k));
    for (auto _ : state) {
        qvx::mocap::ArmfuseApi api;
        std::vector<double> trackingNs;
        trackingNs.reserve(kFrames);
        double firstAssemblyNs = 0.0;
        long trackingAllocations = 0;
        bool identified = false;
        for (const qvx::protocol::TrackerPayload& frame : frames) {
            const long allocationsBefore = benchutil::allocationCount();
            const auto start = clock_type::now();
            api.set_tracker_pose(frame);
            qvx::protocol::MotionFramePacket packet = api.get_motion_frame();
            const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
            benchmark::DoNotOptimize(packet);
            if (identified) {
                trackingNs.push_back(ns);
                trackingAllocations += benchutil::allocationCount() - allocationsBefore;
                continue;
            }
            int left = -1, right = -1;
            // The frame that identifies both wrists is the one whose arm solve assembles.
            identified = api.get_wrist_tracker_indices(left, right);
            if (identified) firstAssemblyNs = ns;
        }
        if (trackingNs.empty()) {
            state.SkipWithError("wrists not identified");
            return;
        }
        std::sort(trackingNs.begin(), trackingNs.end());
        const auto at = [&](double q) { return trackingNs[std::size_t(q * double(trackingNs.size() - 1))]; };
        state.counters["tracking_frames"] = double(trackingNs.size());
        state.counters["tracking_p50_ms"] = at(0.50) / 1e6;
        state.counters["tracking_p99_ms"] = at(0.99) / 1e6;
        state.counters["tracking_max_ms"] = trackingNs.back() / 1e6;
        state.counters["first_assembly_ms"] = firstAssemblyNs / 1e6;
        state.counters["allocs_per_step"] = double(trackingAllocations) / double(trackingNs.size());
    }
}
BENCHMARK(BM_ArmTracking60sAt90Hz)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArmPosePriorCost(benchmark::State& state) {
    qvx::velunt::ArmFeatures f;
    for (int i = 0; i < qvx::velunt::kArmFeatureCount; ++i)
        f.values[i] = 0.5 * (qvx::velunt::kArmPosePriorTable.means[2][i] + qvx::velunt::kArmPosePriorTable.means[19][i]);
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(qvx::velunt::ArmPosePrior::cost(f));
    }
    state.counters["allocs"] = double(benchutil::allocationCount() - allocationsBefore);
}
BENCHMARK(BM_ArmPosePriorCost)->Unit(benchmark::kNanosecond);

}  // namespace
