// Cost of one 6D update (gyro + accelerometer) at 120 Hz: the time column is ns per update.

#include <vqf/vqf.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

struct Sample {
    double gyr[3];
    double acc[3];
};

// A slow wobble with a little linear acceleration: every branch of the
// motion-bias path runs, rest is never declared.
std::vector<Sample> makeMotion(std::size_t n, double ts) {
    std::vector<Sample> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) * ts;
        out[k].gyr[0] = 0.8 * std::sin(1.3 * t);
        out[k].gyr[1] = 0.5 * std::cos(0.7 * t);
        out[k].gyr[2] = 0.3 * std::sin(0.4 * t + 1.0);
        out[k].acc[0] = 0.4 * std::sin(2.1 * t);
        out[k].acc[1] = 0.3 * std::cos(1.7 * t);
        out[k].acc[2] = 9.81 + 0.2 * std::sin(3.0 * t);
    }
    return out;
}

void BM_VqfUpdate6D(benchmark::State& state) {
    constexpr double ts = 1.0 / 120.0;
    const std::vector<Sample> samples = makeMotion(4096, ts);
    VQF filter(VQFParams{}, ts, ts, -1.0);
    std::size_t k = 0;
    for (auto _ : state) {
        filter.update(samples[k].gyr, samples[k].acc);
        k = (k + 1) % samples.size();
        benchmark::DoNotOptimize(filter.getState().gyrQuat[0]);
    }
    // The time column is the figure: nanoseconds per update.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VqfUpdate6D);

}  // namespace
