// processBytes with six channels carrying IMUs, one glove frame per read as at
// 120 Hz: per-frame time in steady state, the costliest frames of warm-up,
// acquisition and re-acquisition after a lost coil, and heap allocations per
// steady-state frame (which the per-frame path must keep at zero).

#include <zelora_magsensor/runtime.h>

#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>
#include <glovesim/param_text.h>
#include <glovesim/stream.h>

#include <benchmark/benchmark.h>

#include <benchutil/alloc_counter.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;
using Eigen::Vector3d;

// Shared by the scenarios, the frame stamps and the runtime's set-up; if they disagreed, the
// motion would not match the rate the tracker was told.
constexpr double kRateHz = 120.0;
constexpr double kRestS = 0.3;
// At 120 Hz this is 5 s. It has to outlast the blanked frames 150 to 219 and the re-acquisition
// window 220 to 309, or their cost would leak into the steady-state figures.
constexpr int kLeadFrames = 600;       // warm-up, acquisition and a lost coil found again
constexpr int kBlankChannel = 2;
constexpr int kBlankFrom = 150;
constexpr int kBlankFrames = 70;       // long enough for the tracker to search afresh
constexpr int kSteadyFrames = 1200;    // 10 s of steady tracking
// Exclusive bound: frames 0 to 8 count as warm-up, and frame 9, the tenth, already counts as
// acquisition.
constexpr int kWarmUpEnd = 9;          // ten buffered frames before the first pose
constexpr int kAcquisitionEnd = 9 + zm::kChannelCount;

// Indexed by channel, in millimetres; makeStream converts each entry with that channel's own
// calibration before using it as the centre of motion.
const Vector3d kRigidMm[zm::kChannelCount] = {{60, 20, -30},  {30, 110, -20},  {5, 120, -20},
                                              {-20, 110, -20}, {-45, 95, -20}, {0, -130, -20}};

// The frames are simulated from these parameters, so a runtime fed with them must be set up with
// the same ones.
struct Stream {
    std::array<zm::CalibParams, zm::kChannelCount> params;
    std::vector<Bytes> frames;
};

// Builds one scenario per channel, then samples all of them at the same index to form each glove
// frame. Fixed seeds, different for each channel, give a repeatable stream without identical noise
// across channels.
Stream makeStream() {
    Stream s;
    std::vector<glovesim::ChannelScenario> scenarios;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        zm::CalibParams p = glovesim::inventCalibParams(40 + static_cast<std::uint32_t>(c));
        // Relies on channel 0 being filled first. The frame has a single transmitter IMU slot, so
        // all channels must agree on how that module is mounted.
        if (c > 0) p.Ric_tx = s.params[0].Ric_tx;  // one transmitter module
        s.params[c] = p;
        const Vector3d centre = glovesim::txPositionFromRigidMm(p, kRigidMm[c]);
        // Gives each channel its own resting orientation, from -0.5 rad for channel 0 in steps of
        // 0.3 rad.
        const Eigen::Quaterniond e(Eigen::AngleAxisd(0.3 * c - 0.5, Vector3d(1, 2, 3).normalized()));
        const glovesim::MotionPath rest = glovesim::restingPath(centre, {e.x(), e.y(), e.z(), e.w()});
        const glovesim::MotionPath wave = glovesim::wavingPath(centre, 0.01, 0.3, false);
        // Captured by value, because the path is stored in a scenario that outlives this loop
        // pass. The rest covers 0.3 s, or 36 frames, so the ten warm-up frames see no motion; the
        // wave then starts from its own time zero.
        const glovesim::MotionPath path = [rest, wave](double t) { return t < kRestS ? rest(t) : wave(t - kRestS); };
        glovesim::MeasurementOptions m;
        m.format = glovesim::WireFormat::Int16Scaled;
        m.noiseStd = 0.02;
        m.seed = 5 + static_cast<std::uint32_t>(c);
        glovesim::ImuErrorOptions imu;
        imu.gyroNoiseDegS = 0.2;
        imu.accNoiseG = 0.002;
        imu.seed = 9 + static_cast<std::uint32_t>(c);
        scenarios.emplace_back(p, path, kRateHz, m, imu);
    }
    for (int i = 0; i < kLeadFrames + kSteadyFrames; ++i) {
        glovesim::StreamFrame f;
        // Rounded from the frame index rather than summed, so the 8.333 ms period does not drift:
        // frames 1, 2 and 3 get 1008, 1017 and 1025.
        f.stampMs = 1000 + static_cast<std::uint32_t>(std::lround(i * 1000.0 / kRateHz));
        f.sequence = static_cast<std::uint16_t>(i);
        f.batteryMv = 3900;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            // Sampled for a blanked channel too: only its coil values are zeroed, while its IMU
            // data carries on.
            const glovesim::ScenarioFrame sf = scenarios[c].frame(i);
            const bool blank = c == kBlankChannel && i >= kBlankFrom && i < kBlankFrom + kBlankFrames;
            for (int k = 0; k < 9; ++k) f.coil[c][k] = blank ? 0.0 : sf.raw[k];
            f.imu[c] = glovesim::toImuRaw(sf.imu.rx);
            // The slot after the receivers' holds the transmitter's IMU, taken once from channel
            // 0.
            if (c == 0) f.imu[zm::kChannelCount] = glovesim::toImuRaw(sf.imu.tx);
        }
        s.frames.push_back(glovesim::encodeFrame(f));
    }
    return s;
}

// Goes through parameter files in a scratch folder and throws on failure, so no timing is reported
// for a runtime that was not set up.
void setUp(zm::Runtime& rt, const std::array<zm::CalibParams, zm::kChannelCount>& params) {
    // mkdtemp overwrites the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/zelora_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no scratch folder");
    const auto paths = glovesim::writeDecoupledParamFiles(dir, params);
    const bool ok = rt.initialize(paths, 0, nullptr, nullptr, kRateHz);
    // Removed before the result is checked, so a failed initialize leaves no folder behind either.
    std::filesystem::remove_all(dir);
    if (!ok) throw std::runtime_error("runtime set-up failed");
}

// Only the call itself lies between the two clock reads. The record count is dropped; callers
// judge the frame by what is in out.
double timeFrameUs(zm::Runtime& rt, const Bytes& f, std::vector<zm::FrameOutput>& out) {
    const auto start = std::chrono::steady_clock::now();
    rt.processBytes(f.data(), f.size(), &out);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(stop - start).count();
}

// Needs ascending, non-empty input, as size() - 1 would wrap on an empty vector. The rank is
// truncated, not interpolated: with 3600 samples, q = 0.99 gives 3563.01 and picks index 3563.
double percentile(const std::vector<double>& sorted, double q) {
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

void BM_ProcessBytesSixImuChannels(benchmark::State& state) {
    const Stream stream = makeStream();
    std::vector<double> frameUs;
    // Room for 76800 samples where three iterations store 3600, so push_back never allocates
    // inside the counted region.
    frameUs.reserve(static_cast<std::size_t>(kSteadyFrames) * 64);
    double warmUpMax = 0.0, acquisitionMax = 0.0, reacquisitionMax = 0.0;
    long allocations = 0, steadyFrames = 0, missingPoses = 0;
    for (auto _ : state) {
        // Each iteration starts with a new runtime, so the one-off costs are met again each time.
        // They stay out of the benchmark's own timer, but timeFrameUs still measures them.
        state.PauseTiming();
        zm::Runtime rt;
        setUp(rt, stream.params);
        std::vector<zm::FrameOutput> out;
        out.reserve(4);
        for (int i = 0; i < kLeadFrames; ++i) {
            const double us = timeFrameUs(rt, stream.frames[i], out);
            if (i < kWarmUpEnd) warmUpMax = std::max(warmUpMax, us);
            else if (i < kAcquisitionEnd) acquisitionMax = std::max(acquisitionMax, us);
            else if (i >= kBlankFrom + kBlankFrames && i < kBlankFrom + kBlankFrames + 90)
                reacquisitionMax = std::max(reacquisitionMax, us);
        }
        state.ResumeTiming();
        const long before = benchutil::allocationCount();
        for (int i = kLeadFrames; i < kLeadFrames + kSteadyFrames; ++i) {
            frameUs.push_back(timeFrameUs(rt, stream.frames[i], out));
            // Anything but exactly one output makes front() unusable or ambiguous, so the frame
            // counts as a miss for every channel.
            if (out.size() != 1) {
                missingPoses += zm::kChannelCount;
            } else {
                for (const auto& b : out.front().channels) missingPoses += b.valid ? 0 : 1;
            }
        }
        // The difference covers the whole loop, bookkeeping included, which is why the sample
        // vector is reserved up front.
        allocations += benchutil::allocationCount() - before;
        steadyFrames += kSteadyFrames;
    }
    std::sort(frameUs.begin(), frameUs.end());
    state.counters["p50_us"] = percentile(frameUs, 0.50);
    state.counters["p99_us"] = percentile(frameUs, 0.99);
    state.counters["max_us"] = frameUs.back();
    state.counters["warmup_max_us"] = warmUpMax;
    state.counters["acquire_max_us"] = acquisitionMax;
    state.counters["reacquire_max_us"] = reacquisitionMax;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(steadyFrames);
    state.counters["missing_poses"] = static_cast<double>(missingPoses);
}
// One iteration is 1200 steady frames, so the reported time is for the batch; the per-frame
// figures are in the counters.
BENCHMARK(BM_ProcessBytesSixImuChannels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
