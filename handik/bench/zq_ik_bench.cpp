// zq_ik_solve on synthetic glove traces at 120 Hz: latency percentiles, mean
// minimiser iterations, heap allocations per
// solve, and the cost of building a context.

#include "../tests/ik_trace.h"
#include "context.h"

#include <zq_ik/zq_ik.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Read before and after a measured call; the difference is that call's allocation count. It is
// atomic because operator new can run on any thread, and relaxed order is enough for a plain
// tally.
std::atomic<long> g_allocations{0};

}  // namespace

// Counts every heap allocation of the process.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a zero-size request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using zq_ik_test::GloveSynth;
using zq_ik_test::Motion;

// The benchmark argument is cast straight to this type, so the order must match the 0 to 3 listed
// where BM_Solve is registered.
enum class Trace { Free, Fist, PinchApproach, DisturbedFinger };

constexpr int kTraceFrames = 1200;  // ten seconds at 120 Hz
constexpr double kFrameS = 1.0 / 120.0;

// Builds the whole trace up front, so synthesis stays out of the timed loop. Frame ids start at 1,
// and DisturbedFinger shares the Free motion, differing only in the ring coil.
std::vector<zq_ik_frame> makeTrace(Trace trace) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const Motion motion = trace == Trace::Fist            ? Motion::Fist
                          : trace == Trace::PinchApproach ? Motion::PinchApproach
                                                          : Motion::Free;
    std::vector<zq_ik_frame> frames;
    frames.reserve(kTraceFrames);
    for (int i = 0; i < kTraceFrames; ++i) {
        zq_ik_frame frame =
            synth.frameAt(zq_ik_test::trajectory(synth.model(), motion, i * kFrameS), i + 1);
        // The ring coil drifts off by up to 25 mm in the middle third.
        if (trace == Trace::DisturbedFinger && i > kTraceFrames / 3 && i < 2 * kTraceFrames / 3)
            frame.coils[3].pos[0] += 0.025f * std::sin(0.01 * i);
        frames.push_back(frame);
    }
    return frames;
}

void BM_Solve(benchmark::State& state) {
    const Trace trace = static_cast<Trace>(state.range(0));
    const std::vector<zq_ik_frame> frames = makeTrace(trace);
    zq_ik_context* ctx = zq_ik_create(zq_ik_default_calibration_toml(1), 1);
    std::vector<double> latency_us;
    // Reserved once; the size check before push_back then keeps the vector from ever growing
    // inside the loop.
    latency_us.reserve(frames.size());
    long allocations = 0;
    long solves = 0;
    long not_ok = 0;
    double iterations = 0.0;
    std::size_t next = 0;
    std::int32_t id_offset = 0;
    for (auto _ : state) {
        // A copy, because the id is shifted per lap while the stored trace must stay as built.
        zq_ik_frame frame = frames[next];
        frame.frame_id += id_offset;
        if (++next == frames.size()) {
            next = 0;
            // Keeps ids rising when the trace restarts: the first lap ends at id 1200 and the next
            // begins at 1 + 1200 = 1201.
            id_offset += kTraceFrames;
        }
        if (trace == Trace::DisturbedFinger) {
            const bool off = frame.frame_id % kTraceFrames > kTraceFrames / 3 &&
                             frame.frame_id % kTraceFrames < 2 * kTraceFrames / 3;
            zq_ik_set_mag_disturbed(ctx, 3, off ? 1 : 0);
        }
        zq_ik_solve_result result;
        // Taken after the frame copy and the disturbance call, so only the solve falls between the
        // two counter reads. The clock reads sit inside them, which keeps the counter loads out of
        // the latency.
        const long before = g_allocations.load(std::memory_order_relaxed);
        const auto t0 = std::chrono::steady_clock::now();
        const int status = zq_ik_solve(ctx, &frame, &result);
        const auto t1 = std::chrono::steady_clock::now();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++solves;
        not_ok += status != ZQ_IK_OK;
        iterations += ctx->solver->last_iterations();
        if (latency_us.size() < latency_us.capacity())
            latency_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    zq_ik_destroy(ctx);
    std::sort(latency_us.begin(), latency_us.end());
    // Picks a sample by truncated rank from the sorted latencies. With 1200 samples, p = 0.99
    // gives 0.99 * 1199 = 1187.01, so index 1187, and p = 1 gives the last one, 1199.
    auto pct = [&](double p) {
        return latency_us.empty()
                   ? 0.0
                   : latency_us[static_cast<std::size_t>(p * (latency_us.size() - 1))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = pct(1.0);
    // The floor of 1 avoids dividing by zero when no solve ran.
    state.counters["iters_mean"] = iterations / std::max(1L, solves);
    state.counters["allocs_per_solve"] = static_cast<double>(allocations) / std::max(1L, solves);
    state.counters["not_ok"] = static_cast<double>(not_ok);
}
// The fixed iteration count equals the trace length, so each run covers the whole motion exactly
// once and the percentiles of different runs compare like with like.
BENCHMARK(BM_Solve)
    ->ArgName("trace")  // 0 free motion, 1 fist, 2 pinch approach, 3 one disturbed finger
    ->DenseRange(0, 3)
    ->Iterations(kTraceFrames)
    ->Unit(benchmark::kMicrosecond);

// The per-frame work around the minimiser: conditioning, read-outs. None of
// it may allocate.
void BM_ReadOuts(benchmark::State& state) {
    const std::vector<zq_ik_frame> frames = makeTrace(Trace::Free);
    zq_ik_context* ctx = zq_ik_create(zq_ik_default_calibration_toml(1), 1);
    zq_ik_solve_result result;
    // One solve before the loop gives the read-outs a solved frame to report on; the loop itself
    // never solves.
    zq_ik_solve(ctx, &frames[0], &result);
    float kp[63], kq[84], wp[15], wq[20];
    double mp[15], mq[20], fp[3], fq[4], tp[15], tq[20], cp[15], cq[20], em[5], ed[5];
    std::uint8_t valid;
    long allocations = 0;
    long rounds = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        zq_ik_get_keypoints(ctx, kp, kq);
        // Alternates between the first two frames so that consecutive rounds don't pass the same
        // input.
        zq_ik_forearm_pose(ctx, &frames[rounds % 2], fp, fq, &valid);
        zq_ik_measured_coil_poses(ctx, &frames[1], mp, mq);
        // Must precede the wrist-frame call: cp and cq start uninitialised and are filled here,
        // then read there as five poses of 3 position and 4 rotation values.
        zq_ik_get_coil_fit(ctx, mp, mq, tp, tq, cp, cq, em, ed);
        zq_ik_poses_in_wrist_frame(ctx, 5, cp, cq, wp, wq);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++rounds;
        benchmark::DoNotOptimize(kp);
    }
    zq_ik_destroy(ctx);
    state.counters["allocs_per_round"] = static_cast<double>(allocations) / std::max(1L, rounds);
}
BENCHMARK(BM_ReadOuts)->Unit(benchmark::kMicrosecond);

// Times creation and destruction together, since both run inside the loop.
void BM_Create(benchmark::State& state) {
    for (auto _ : state) {
        zq_ik_context* ctx = zq_ik_create(zq_ik_default_calibration_toml(0), 0);
        benchmark::DoNotOptimize(ctx);
        zq_ik_destroy(ctx);
    }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond);

}  // namespace
