// zq_calib_feed_stage3 on synthetic captures (2 s open hand, 2 s fist, 5 s
// clenching from the held fist at 120 Hz, finger scales 0.9, 1.0, 1.1, 0.95,
// the seed's knuckles) after Stages 1, 2 and the coil rotation. Goal: under
// 5 s on one core. The counters show the
// inner keyframe solves of one run and their mean iterations.

#include <zq_calib/hand_calibration.h>
#include <zq_calib/keyframe_rows.h>
#include <zq_calib/zq_calib.h>

#include <calibsim/calibsim.h>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// Builds a synthetic right hand with known bones and knuckles, writes three captures of it to a
// temporary directory, and brings one calibration context through the earlier stages. Only the
// call to zq_calib_feed_stage3 is timed for the counter; capture writing and the earlier feeds run
// once, before the loop. The repeated-fist capture serves twice, first for the coil rotation and
// then for Stage 3.
void BM_FeedStage3(benchmark::State& state) {
    QTemporaryDir dir;
    calibsim::HandTruth truth;
    const double scales[4] = {0.9, 1.0, 1.1, 0.95};
    const double ratios[4][2] = {{2.2, 1.3}, {2.2, 1.4}, {2.2, 1.4}, {1.9, 1.15}};
    for (int k = 0; k < 4; ++k) {
        // Entry 0 keeps the truth's default lengths; the four scales go to entries 1 to 4, so 1.1
        // lands in entry 3.
        calibsim::bonesFromScaleAndRatios(calibsim::kReferenceBonesMm[k + 1], false, scales[k], ratios[k][0],
                                          ratios[k][1], truth.bone_lengths_mm[k + 1]);
    }
    // The knuckles the calibration starts from.
    zq_calib::HandCalibration seed;
    if (!zq_calib::load_seed_from_text(zq_calib_default_seed_toml("right"), &seed, nullptr))
        state.SkipWithError("seed calibration");
    truth.has_palm_mcp = true;
    for (int f = 0; f < calibsim::kFingers; ++f) {
        for (int k = 0; k < 3; ++k) truth.palm_mcp_m[f][k] = seed.palm_mcp[f][k];
    }
    // The gesture's name is the file stem, so writing the same gesture twice would replace the
    // first file. The files last as long as `dir`, which outlives the loop that reads them.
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
    zq_calib_ctx* ctx =
        zq_calib_create("right", zq_calib_default_seed_toml("right"), zq_calib_default_axis_map_json(), "");
    // The coil rotation is skipped when Stages 1 and 2 fail, so the error reported is that of the
    // first failing call.
    if (zq_calib_feed_stage12(ctx, open.c_str(), fist.c_str(), 0, 0) != 0 ||
        zq_calib_feed_coil_rot(ctx, repeated.c_str(), 0) != 0) {
        state.SkipWithError(zq_calib_last_error(ctx));
    }
    double seconds = 0;
    zq_calib::KeyframeSolveStats stats;
    for (auto _ : state) {
        // Reset in each pass, so the solve counters describe the last run, while `seconds` adds up
        // over the passes and is averaged below.
        zq_calib::reset_keyframe_solve_stats();
        const auto t0 = std::chrono::steady_clock::now();
        if (zq_calib_feed_stage3(ctx, repeated.c_str(), 0) != 0) state.SkipWithError(zq_calib_last_error(ctx));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stats = zq_calib::keyframe_solve_stats();
    }
    zq_calib_destroy(ctx);
    state.counters["stage3_s"] = seconds / static_cast<double>(state.iterations());
    state.counters["solves"] = static_cast<double>(stats.solves);
    // With no solves the mean is reported as 0 rather than divided by zero.
    state.counters["mean_iters"] = stats.solves ? static_cast<double>(stats.iterations) / stats.solves : 0.0;
}
BENCHMARK(BM_FeedStage3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
