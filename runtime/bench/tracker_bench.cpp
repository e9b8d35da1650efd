// Per-frame cost of one tracked channel: the per-channel solve (coil pose
// solve, fusion step, output poses) and the fusion step on its own, on a
// simulated waving finger. A glove has up to six such channels at 120 Hz, so
// the budget for all of them together is a fraction of 8.3 ms. Reported as
// the median and the 99th percentile of single frames, in microseconds.
#include "channel_tracker.h"

#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tracker_bench {
namespace {

using namespace zelora_magsensor;
using Clock = std::chrono::steady_clock;

constexpr double kRateHz = 120.0;
// These frames only initialise the tracker; the timed replay begins at index 10.
constexpr int kWarmupFrames = 10;
constexpr int kFrames = 1200;  // ten seconds of motion, replayed round and round

// raw and imu run in parallel: entry i of both belongs to frame i, with the warm-up frames first
// and 1210 entries in all.
struct Recording {
    CalibParams params;
    std::vector<std::array<double, 9>> raw;
    std::vector<ImuPair> imu;
};

// Simulated once, on the first call, and shared by both benchmarks. The static lives until the
// program ends, so callers can hold the reference, and being const it replays identically.
const Recording& recording() {
    static const Recording rec = [] {
        Recording r;
        r.params = glovesim::inventCalibParams(3);
        const Eigen::Vector3d centre =
            glovesim::txPositionFromRigidMm(r.params, Eigen::Vector3d(70.0, 35.0, -40.0));
        glovesim::MeasurementOptions mag;
        mag.noiseStd = 0.05;
        glovesim::ImuErrorOptions imuErrors;
        imuErrors.gyroNoiseDegS = 0.1;
        imuErrors.accNoiseG = 0.002;
        glovesim::ChannelScenario s(r.params, glovesim::wavingPath(centre, 0.02, 0.5, true),
                                    kRateHz, mag, imuErrors);
        for (int i = 0; i < kWarmupFrames + kFrames; ++i) {
            const glovesim::ScenarioFrame f = s.frame(i);
            std::array<double, 9> raw{};
            for (int k = 0; k < 9; ++k) raw[static_cast<std::size_t>(k)] = f.raw[k];
            ImuPair pair;
            pair.receiver = f.imu.rx;
            pair.transmitter = f.imu.tx;
            // Both flags are set on every frame, so the replay never presents a missing IMU.
            pair.receiverPresent = 1;
            pair.transmitterPresent = 1;
            r.raw.push_back(raw);
            r.imu.push_back(pair);
        }
        return r;
    }();
    return rec;
}

// Configures a tracker and initialises it from frames 0 to 9, leaving it ready for frame 10. It is
// returned by value, so each benchmark has its own snapshot to copy from when it restarts the
// replay.
ChannelTracker warmedTracker() {
    const Recording& rec = recording();
    ChannelTrackerSettings s;
    s.autoReacquire = 1;
    s.reacquireCooldownFrames = 120;
    s.solveInterval = 25;
    s.decimateSolves = 1;
    s.hemisphereRule = 1;
    ChannelTracker t;
    t.configure(rec.params, s);
    // The magnetic and IMU lists must cover the same ten frames in the same order.
    std::vector<std::array<double, 9>> mags(rec.raw.begin(), rec.raw.begin() + kWarmupFrames);
    std::vector<ImuSix> rx, tx;
    for (int i = 0; i < kWarmupFrames; ++i) {
        rx.push_back(rec.imu[static_cast<std::size_t>(i)].receiver);
        tx.push_back(rec.imu[static_cast<std::size_t>(i)].transmitter);
    }
    t.initializeFromWarmup(mags, rx, tx, kRateHz);
    return t;
}

// Sorts the caller's samples in place. The rank is truncated: with 1000 samples, q = 0.99 gives
// 989.01 and picks index 989. The empty check is needed because size() - 1 would wrap.
void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Replays frames 10 to 1209 through a working copy of the warmed tracker. The percentiles come
// from the clock reads around process; the benchmark's own mean also includes the copying and
// sample keeping in the loop.
void BM_PerChannelSolve(benchmark::State& state) {
    const Recording& rec = recording();
    const ChannelTracker warmed = warmedTracker();
    ChannelTracker tracker = warmed;
    std::vector<double> us;
    // Room for 1048576 samples. Once that is full, recording stops instead of growing the vector,
    // so no reallocation disturbs a long run and the percentiles describe the earliest samples.
    us.reserve(1 << 20);
    int frame = kWarmupFrames;
    for (auto _ : state) {
        // Index 1210 is one past the recording. Going back to frame 10 with the old state would
        // look like a jump in pose and time, so the tracker is restored from the snapshot, with
        // the timer paused for the copy.
        if (frame == kWarmupFrames + kFrames) {
            state.PauseTiming();
            tracker = warmed;
            frame = kWarmupFrames;
            state.ResumeTiming();
        }
        // Copied before the clock starts, which keeps the shared recording out of the call's reach
        // and the copy out of the percentiles.
        ImuPair pair = rec.imu[static_cast<std::size_t>(frame)];
        const auto t0 = Clock::now();
        const ChannelSolveResult& r =
            tracker.process(rec.raw[static_cast<std::size_t>(frame)], pair, frame);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(r.fusedPose);
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++frame;
    }
    reportPercentiles(state, us);
}
BENCHMARK(BM_PerChannelSolve);

// Isolates the filter by feeding it magnetic results prepared in advance, so no coil solve falls
// inside the timed step.
void BM_FusionStep(benchmark::State& state) {
    const Recording& rec = recording();
    const ChannelTracker warmed = warmedTracker();
    // The magnetic inputs of the recording, solved once beforehand.
    std::vector<FusionInput> inputs;
    {
        // Works on a copy, because the filter inside warmed must stay at its state just after
        // warm-up for the replay below.
        ChannelTracker t = warmed;
        for (int i = kWarmupFrames; i < kWarmupFrames + kFrames; ++i) {
            ImuPair pair = rec.imu[static_cast<std::size_t>(i)];
            const ChannelSolveResult& r = t.process(rec.raw[static_cast<std::size_t>(i)], pair, i);
            FusionInput in;
            // The values are copied out at once, since r refers to a result the tracker may reuse
            // on its next call.
            in.position = r.magnetic.position;
            in.quaternion = r.magnetic.orientation;
            in.valid = r.magneticValid;
            in.relativeResidual = r.relativeResidual;
            inputs.push_back(in);
        }
    }
    // Starts in the state that precedes frame 10, the frame inputs[0] was solved from.
    ImuFusionFilter filter = warmed.filter;
    FusionOutput out;
    std::vector<double> us;
    us.reserve(1 << 20);
    std::size_t k = 0;
    for (auto _ : state) {
        if (k == inputs.size()) {
            state.PauseTiming();
            // The same restart as in the full solve: filter state and inputs must go back
            // together.
            filter = warmed.filter;
            k = 0;
            state.ResumeTiming();
        }
        // inputs has no warm-up entries, so inputs[k] pairs with recorded frame k + 10.
        const ImuPair& pair = rec.imu[k + kWarmupFrames];
        const auto t0 = Clock::now();
        filter.step(out, inputs[k], pair.receiver, &pair.transmitter);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out);
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++k;
    }
    reportPercentiles(state, us);
}
BENCHMARK(BM_FusionStep);

}  // namespace
}  // namespace tracker_bench
