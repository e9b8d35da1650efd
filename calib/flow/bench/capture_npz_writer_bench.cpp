// Writing the capture of a realistic step (814 frames) to a file, as the
// controller's save thread does after each step.

#include <zeq/capture_npz_writer.h>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kFrames = 814;

void BM_WriteCaptureNpz814(benchmark::State& state) {
    std::vector<zeq::CalibCaptureRecord> records(kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) {
        records[f].seq = static_cast<std::int64_t>(f);
        records[f].coil_quat_xyzw[0][3] = 1.0;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("take.npz");
    for (auto _ : state) {
        QString error;
        if (!zeq::writeCaptureNpz(path, "left", "repeated_fist", records, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
    }
    state.counters["frames"] = kFrames;
}
BENCHMARK(BM_WriteCaptureNpz814)->Unit(benchmark::kMillisecond);

}  // namespace
