// Appending one BIK1 record of the body-IK dump on the GUI thread (goal: p99
// below 50 µs).

#include <qttestutil/event_loop.h>

#include <zeq/app_controller.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Starts a dump in a temporary data root and times each record write by hand with the steady
// clock. The samples then become the p50 and p99 counters in microseconds.
void BM_BodyIkDumpRecord(benchmark::State& state) {
    qttestutil::coreApp();
    QTemporaryDir settings;
    QTemporaryDir data;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    qputenv("ZELORA_DATA_ROOT", data.path().toUtf8());
    {
        // The inner block ends the controller's life before the variable is unset and the
        // temporary folders are removed.
        zeq::AppController controller;
        if (!controller.startBodyIkDump(nullptr, nullptr)) {
            state.SkipWithError("dump did not start");
            return;
        }
        zeq::PicoTrackerFrame frame;
        zeq::BodyHandBlock left;
        zeq::BodyHandBlock right;
        float positions[64][3] = {};
        float rotations[64][4] = {};
        std::vector<double> costNs;
        costNs.reserve(static_cast<std::size_t>(state.max_iterations));
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            controller.writeBodyIkDumpRecord(frame, true, left, false, right, positions, rotations);
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            // The library takes seconds here. With UseManualTime only the span between the two
            // clock reads counts, not the bookkeeping around it.
            state.SetIterationTime(ns * 1e-9);
            costNs.push_back(ns);
        }
        std::sort(costNs.begin(), costNs.end());
        const auto at = [&](double q) {
            // The fraction is cut off: with 5000 samples q = 0.99 gives 0.99 * 4999 = 4949.01, so
            // index 4949. An empty list gives 0.
            return costNs.empty() ? 0.0 : costNs[static_cast<std::size_t>(q * (costNs.size() - 1))];
        };
        state.counters["p50_us"] = at(0.50) / 1000.0;
        state.counters["p99_us"] = at(0.99) / 1000.0;
        controller.stopBodyIkDump();
    }
    qunsetenv("ZELORA_DATA_ROOT");
}
BENCHMARK(BM_BodyIkDumpRecord)->Iterations(5000)->UseManualTime();

}  // namespace
