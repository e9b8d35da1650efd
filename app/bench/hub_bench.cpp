// The frame hub's cost per live frame, two hands at 120 Hz each, with the
// GUI thread delivering to the user interface in between as in the running
// application. Goal: p99 below 5 µs and no allocation on the frame path.
// The hub posts one queued start of the delivery timer per delivery cycle
// (at most 20 a second per hand); that post is the only allocation and is
// counted here as it happens.

#include <qttestutil/event_loop.h>

#include <zeq/app_controller.h>
#include <zeq/hand_frame_snapshot.h>

#include <benchutil/alloc_counter.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using zeq::AppController;
using zeq::HandFrameSnapshot;

using qttestutil::coreApp;

// range(0) 1: paced at two hands' 120 Hz with the GUI thread delivering in
// between (caches cool down between frames; every delivery cycle wakes the
// GUI thread); 0: back to back with the delivery already pending, the hub's
// own cost.
void BM_HubTwoHandsAt120Hz(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    coreApp();
    // Keep the user's own settings and data out of the way.
    QTemporaryDir settingsDir;
    QTemporaryDir dataDir;
    QCoreApplication::setOrganizationName(QStringLiteral("ZeloraBench"));
    QCoreApplication::setApplicationName(QStringLiteral("app_bench"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    qputenv("ZELORA_DATA_ROOT", dataDir.path().toUtf8());

    AppController controller;
    using clock = std::chrono::steady_clock;
    constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / 240);  // both hands

    HandFrameSnapshot frames[2];
    frames[0].hand = 0;
    frames[1].hand = 1;
    std::vector<double> costNs;
    costNs.reserve(4096);
    long allocations = 0;
    int frame = 0;
    auto next = clock::now();
    for (auto _ : state) {
        HandFrameSnapshot& snap = frames[frame & 1];
        ++snap.frameCounter;
        const long allocBefore = benchutil::allocationCount();
        const auto start = clock::now();
        controller.onHandFrame(snap, 0, frame & 1);
        const auto end = clock::now();
        allocations += benchutil::allocationCount() - allocBefore;
        const double ns = std::chrono::duration<double, std::nano>(end - start).count();
        state.SetIterationTime(ns * 1e-9);
        costNs.push_back(ns);
        ++frame;
        if (!paced) continue;
        // The GUI thread's share of the period: deliver to the interface.
        next += kFramePeriod;
        while (clock::now() < next) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::sort(costNs.begin(), costNs.end());
    const auto at = [&](double q) {
        return costNs.empty() ? 0.0 : costNs[static_cast<std::size_t>(q * (costNs.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50) / 1000.0;
    state.counters["p99_us"] = at(0.99) / 1000.0;
    state.counters["max_us"] = at(1.0) / 1000.0;
    state.counters["allocs_per_frame"] =
        costNs.empty() ? 0.0 : static_cast<double>(allocations) / costNs.size();
}
BENCHMARK(BM_HubTwoHandsAt120Hz)->Arg(1)->Arg(0)->Iterations(1200)->UseManualTime();

}  // namespace
