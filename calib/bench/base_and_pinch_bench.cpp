// Wall times of the whole base calibration as the solve worker runs it
// (Stages 1 and 2, coil rotation, Stages 3 and 4 on two threads, finalize)
// with Stage 4's own share, and of the pinch stage on a completed profile,
// on synthetic 120 Hz captures. Goals: the base under 10 s on 2 cores,
// Stage 5 under 10 s.

#include <zq_calib/zq_calib.h>

#include <calibsim/calibsim.h>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Writes eight captures of one simulated hand when it is built. The files go away with `dir`, so
// the paths can be used only while this object lives; `dir` is declared first because the
// constructor writes into it.
struct Captures {
    QTemporaryDir dir;
    std::string open, fist, repeated, thumb, pinch[4];
    bool ok = true;

    Captures() {
        calibsim::HandTruth truth;
        // One bias component is set to 0.0025 m, that is 2.5 mm; the rest of the hand keeps its
        // defaults.
        truth.coil_tx_bias_m[1][0] = 0.0025;
        const auto write = [&](calibsim::Gesture g, double seconds) {
            calibsim::GestureOptions options;
            options.duration_s = seconds;
            const QString path = dir.filePath(QString::fromStdString(calibsim::gestureName(g)) + ".npz");
            QString error;
            // The write stands before `&& ok`, so each capture is attempted even after a failure,
            // and one failure keeps `ok` false.
            ok = calibsim::writeCapture(path, truth, g, options, &error) && ok;
            return path.toStdString();
        };
        open = write(calibsim::Gesture::OpenStatic, 2.0);
        fist = write(calibsim::Gesture::FistStatic, 2.0);
        repeated = write(calibsim::Gesture::RepeatedFist, 5.0);
        thumb = write(calibsim::Gesture::ThumbMotion, 5.0);
        pinch[0] = write(calibsim::Gesture::PinchIndex, 2.0);
        pinch[1] = write(calibsim::Gesture::PinchMiddle, 2.0);
        pinch[2] = write(calibsim::Gesture::PinchRing, 2.0);
        pinch[3] = write(calibsim::Gesture::PinchLittle, 2.0);
    }
};

void BM_BaseCalibration(benchmark::State& state) {
    const Captures caps;
    if (!caps.ok) state.SkipWithError("captures not written");
    double baseMs = 0, stage4Ms = 0;
    for (auto _ : state) {
        // The feeds build up state in the context, so each iteration needs a new one. It is
        // created before t0, which keeps its cost out of base_ms but not out of the benchmark's
        // own time.
        zq_calib_ctx* ctx =
            zq_calib_create("right", zq_calib_default_seed_toml("right"), zq_calib_default_axis_map_json(), "");
        const auto t0 = Clock::now();
        int codes[5] = {};
        codes[0] = zq_calib_feed_stage12(ctx, caps.open.c_str(), caps.fist.c_str(), 0, 0);
        codes[1] = zq_calib_feed_coil_rot(ctx, caps.repeated.c_str(), 0);
        double thumbMs = 0;
        // Stage 4 shares the context with Stage 3 on this thread. The worker writes only codes[2]
        // and thumbMs, which are read after the join; finalize also has to wait for it.
        std::thread thumb([&] {
            const auto t4 = Clock::now();
            codes[2] = zq_calib_feed_stage4(ctx, caps.thumb.c_str(), 0);
            thumbMs = msSince(t4);
        });
        codes[3] = zq_calib_feed_stage3(ctx, caps.repeated.c_str(), 0);
        thumb.join();
        codes[4] = zq_calib_finalize(ctx, nullptr);
        // Stage 4 overlaps Stage 3, so its time is already within the base time and the two
        // counters must not be added.
        baseMs += msSince(t0);
        stage4Ms += thumbMs;
        // The error text is fetched from the context, so this has to come before the destroy.
        for (const int code : codes)
            if (code != 0) state.SkipWithError(zq_calib_last_error(ctx));
        zq_calib_destroy(ctx);
    }
    state.counters["base_ms"] = baseMs / static_cast<double>(state.iterations());
    state.counters["stage4_ms"] = stage4Ms / static_cast<double>(state.iterations());
}
// With a single iteration the counters are the times of that one run, not a mean over several.
BENCHMARK(BM_BaseCalibration)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Stage5(benchmark::State& state) {
    const Captures caps;
    if (!caps.ok) state.SkipWithError("captures not written");
    double stage5Ms = 0;
    for (auto _ : state) {
        zq_calib_ctx* ctx =
            zq_calib_create("right", zq_calib_default_seed_toml("right"), zq_calib_default_axis_map_json(), "");
        // The completed profile stands in for running the earlier stages, and is loaded before t0
        // so that stage5_ms covers the pinch stage alone.
        if (zq_calib_use_completed_profile(ctx) != 0) state.SkipWithError(zq_calib_last_error(ctx));
        const auto t0 = Clock::now();
        const int code = zq_calib_stage5(ctx, caps.pinch[0].c_str(), caps.pinch[1].c_str(), caps.pinch[2].c_str(),
                                         caps.pinch[3].c_str(), 0);
        stage5Ms += msSince(t0);
        if (code != 0) state.SkipWithError(zq_calib_last_error(ctx));
        zq_calib_destroy(ctx);
    }
    state.counters["stage5_ms"] = stage5Ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Stage5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
