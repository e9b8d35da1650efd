// Cost of the runtime's per-read path: processBytes with six magnetic-only
// channels (one glove frame per read, as at 120 Hz), and the stream decoder's
// throughput on clean and damaged streams.

#include <zelora_magsensor/decoder.h>
#include <zelora_magsensor/runtime.h>

#include <glovesim/hand_motion.h>
#include <glovesim/param_text.h>
#include <glovesim/stream.h>
#include <glovesim/stream_session.h>

#include <benchmark/benchmark.h>

#include <benchutil/alloc_counter.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace runtime_bench {
namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

constexpr double kFrameRateHz = 120.0;
constexpr int kFrames = static_cast<int>(5 * glovesim::kHandMotionPeriodS * kFrameRateHz);

// Five periods of the hand motion, one encoded frame each; the stream ends
// where it began, so replaying it never makes a channel jump.
std::vector<Bytes> gloveFrames(const std::array<zm::CalibParams, 6>& params) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
    for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
    glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6);
    std::array<zm::ImuRaw, zm::kImuModuleCount> imu{};
    for (auto& m : imu) m = {120, -80, 4090, 3, -2, 1, 0};
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) {
        const auto motion = glovesim::handMotionAt(params, i / kFrameRateHz);
        frames.push_back(glovesim::encodeFrame(glove.next(motion.poses, imu, 3900)));
    }
    return frames;
}

// The parameter loaders log each file to standard output; keep the
// benchmark table clean while the runtime is set up.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// A runtime set up through parameter files, as the hand worker does it.
void setUpFromFiles(zm::Runtime& rt, const std::array<zm::CalibParams, 6>& params) {
    char dir[] = "/tmp/zelora_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no scratch folder");
    const auto paths = glovesim::writeDecoupledParamFiles(dir, params);
    bool ok = false;
    {
        QuietStdout quiet;
        ok = rt.initialize(paths, 0, nullptr, nullptr, kFrameRateHz);
    }
    std::filesystem::remove_all(dir);
    if (!ok) throw std::runtime_error("runtime set-up failed");
}

std::array<zm::CalibParams, 6> magneticOnlyGlove() {
    auto params = glovesim::inventGloveCalibParams(100);
    for (auto& p : params) {
        p.imu_R_ic.setZero();
        p.imu_R_ic_valid = 0;
    }
    return params;
}

double percentile(std::vector<double>& sorted, double q) {
    const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

void BM_ProcessBytesSixMagneticChannels(benchmark::State& state) {
    const auto params = magneticOnlyGlove();
    const std::vector<Bytes> frames = gloveFrames(params);
    zm::Runtime rt;
    setUpFromFiles(rt, params);
    std::vector<zm::FrameOutput> out;
    // One pass first: acquisition and the first growth of the output vector
    // are set-up costs, not the steady state.
    for (const Bytes& f : frames) rt.processBytes(f.data(), f.size(), &out);

    std::vector<double> frameUs;
    frameUs.reserve(1u << 20);
    long missingPoses = 0;  // channels without a pose; 0 when all is well
    std::size_t next = 0;
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        const Bytes& f = frames[next];
        const auto start = std::chrono::steady_clock::now();
        const int records = rt.processBytes(f.data(), f.size(), &out);
        const auto stop = std::chrono::steady_clock::now();
        if (frameUs.size() < frameUs.capacity()) {
            frameUs.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
        if (records != 1) {
            missingPoses += zm::kChannelCount;
        } else {
            for (const auto& b : out.front().channels) missingPoses += b.valid ? 0 : 1;
        }
        if (++next == frames.size()) next = 0;
    }
    const long allocations = benchutil::allocationCount() - allocationsBefore;

    std::sort(frameUs.begin(), frameUs.end());
    state.counters["p50_us"] = percentile(frameUs, 0.50);
    state.counters["p99_us"] = percentile(frameUs, 0.99);
    state.counters["max_us"] = frameUs.back();
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["missing_poses"] = static_cast<double>(missingPoses);
}
BENCHMARK(BM_ProcessBytesSixMagneticChannels)->Unit(benchmark::kMicrosecond);

// Serial reads of 4 KiB over a long stream; argument 1 damages every fifth
// frame and puts garbage full of false sync bytes between frames.
void BM_DecoderThroughput(benchmark::State& state) {
    const bool damaged = state.range(0) != 0;
    const auto params = magneticOnlyGlove();
    std::mt19937 rng(3);
    Bytes stream;
    for (const Bytes& f : gloveFrames(params)) {
        Bytes frame = f;
        if (damaged) {
            if (rng() % 5 == 0) frame[6 + rng() % 224] ^= 0x01;
            for (unsigned k = rng() % 24; k > 0; --k) stream.push_back(k % 3 ? 0xAA : 0x55);
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    constexpr std::size_t kReadBytes = 4096;
    zm::StreamDecoder decoder;
    zm::GloveFrame frame;
    long frames = 0;
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            const std::size_t n = std::min(kReadBytes, stream.size() - at);
            decoder.feed(stream.data() + at, static_cast<std::int32_t>(n));
            while (decoder.pop(frame)) ++frames;
        }
        benchmark::DoNotOptimize(frame);
    }
    const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["frames_per_pass"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
    state.counters["allocs_per_pass"] = benchmark::Counter(
        static_cast<double>(benchutil::allocationCount() - allocationsBefore), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecoderThroughput)->ArgName("damaged")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace runtime_bench
