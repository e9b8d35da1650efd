// Loading a capture of a realistic step (814 frames, about seven seconds at
// 120 Hz) through the archive reader, the checks and the axis map.

#include "../tests/npz_fixture.h"

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kFrames = 814;

void BM_LoadCalibSession814(benchmark::State& state) {
    const calibtest::Bytes zip = calibtest::zipOfMembers(calibtest::captureMembers(kFrames));
    for (auto _ : state) {
        zq_calib::CalibSession session;
        std::string error;
        if (!zq_calib::load_calib_session_bytes(zip, zq_calib::kDefaultAxisMapJson, &session, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(session.coil_pos_m.data());
    }
    state.counters["frames"] = kFrames;
}
BENCHMARK(BM_LoadCalibSession814)->Unit(benchmark::kMillisecond);

}  // namespace
