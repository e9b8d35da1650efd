// zq_calib_feed_stage12 followed by zq_calib_feed_coil_rot on synthetic
// captures of 2 s (open hand), 2 s (fist) and 5 s (clenching) at 120 Hz, as
// the solve worker runs them. Goal: under one second for the pair.

#include <zq_calib/zq_calib.h>

#include <calibsim/calibsim.h>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

void BM_FeedStage12AndCoilRot(benchmark::State& state) {
    // Must outlive the loop, since the captures are deleted together with the directory.
    QTemporaryDir dir;
    const calibsim::HandTruth truth;
    // Returns the path even if the write failed; the state is then marked as skipped and the loop
    // below does not run.
    const auto write = [&](calibsim::Gesture g, double seconds) {
        calibsim::GestureOptions options;
        options.duration_s = seconds;
        const QString path = dir.filePath(QString::fromStdString(calibsim::gestureName(g)) + ".npz");
        QString error;
        if (!calibsim::writeCapture(path, truth, g, options, &error)) state.SkipWithError(error.toUtf8().constData());
        return path.toStdString();
    };
    const std::string open = write(calibsim::Gesture::OpenStatic, 2.0);
    const std::string fist = write(calibsim::Gesture::FistStatic, 2.0);
    const std::string repeated = write(calibsim::Gesture::RepeatedFist, 5.0);
    double stage12Ms = 0, coilRotMs = 0;
    for (auto _ : state) {
        // A new context for each iteration keeps one run's results from feeding the next. Creating
        // it falls before t0 and so stays out of both counters.
        zq_calib_ctx* ctx =
            zq_calib_create("right", zq_calib_default_seed_toml("right"), zq_calib_default_axis_map_json(), "");
        const auto t0 = std::chrono::steady_clock::now();
        const int a = zq_calib_feed_stage12(ctx, open.c_str(), fist.c_str(), 0, 0);
        // One time point closes the first call and opens the second, so the two counters add up to
        // the cost of the pair.
        const auto t1 = std::chrono::steady_clock::now();
        const int b = zq_calib_feed_coil_rot(ctx, repeated.c_str(), 0);
        const auto t2 = std::chrono::steady_clock::now();
        // Checked after t2 so that error handling is not timed, and before the destroy because the
        // text comes from the context.
        if (a != 0 || b != 0) state.SkipWithError(zq_calib_last_error(ctx));
        zq_calib_destroy(ctx);
        stage12Ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        coilRotMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    // The sums become means per iteration: 3 iterations totalling 600 ms give 200.
    state.counters["feed_stage12_ms"] = stage12Ms / static_cast<double>(state.iterations());
    state.counters["feed_coil_rot_ms"] = coilRotMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FeedStage12AndCoilRot)->Unit(benchmark::kMillisecond);

}  // namespace
