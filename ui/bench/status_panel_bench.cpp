// Status dock costs on the GUI thread: one table reformatting a changed
// frame, and the panel taking a frame and refreshing its visible tables.

#include <zeq/status_display_panel.h>
#include <zeq/status_grid.h>

#include <benchutil/alloc_counter.h>

#include <QApplication>
#include <QToolButton>

#include <benchmark/benchmark.h>

namespace {

QApplication* statusApp() {
    static int argc = 1;
    static char name[] = "ui_bench";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Two frames that differ in every value each table shows, so that every
// update rewrites every cell.
zeq::HandFrameSnapshot busyFrame(float phase) {
    zeq::HandFrameSnapshot snap;
    snap.ikValid = 1;
    snap.forearmValid = 1;
    for (int slot = 0; slot < zeq::kTipSlotCount; ++slot) {
        snap.tipValid[slot] = 1;
        snap.tipImuValid[slot] = 1;
        snap.tipConfidence[slot] = 0.2f + 0.1f * slot + phase * 0.05f;
        snap.tipHeld[slot] = phase > 0.5f ? 1 : 0;
        for (int axis = 0; axis < 3; ++axis) {
            snap.tipPosition[slot][axis] = 0.01f * (axis + 1) + phase * 0.003f;
            snap.tipEulerDeg[slot][axis] = 10.0f * axis + phase;
            snap.tipGyro[slot][axis] = 123.456f * (axis - 1) + phase;
            snap.tipAccel[slot][axis] = 0.981f * axis + phase;
        }
    }
    for (int joint = 0; joint < zeq::kKeypointCount; ++joint) {
        for (int axis = 0; axis < 3; ++axis) snap.jointPosition[joint][axis] = 0.02f * joint + phase * 0.004f;
        snap.jointQuat[joint][0] = 0.9f;
        snap.jointQuat[joint][1] = 0.1f + phase * 0.1f;
        snap.jointQuat[joint][2] = 0.3f;
        snap.jointQuat[joint][3] = 0.2f;
    }
    return snap;
}

// Goal: under 20 µs per changed frame, and no heap allocation.
void BM_StatusGridUpdateFromSnapshot(benchmark::State& state) {
    statusApp();
    zeq::StatusGrid grid(nullptr, static_cast<zeq::StatusGrid::Kind>(state.range(0)));
    const zeq::HandFrameSnapshot frames[2] = {busyFrame(0.0f), busyFrame(1.0f)};
    int which = 0;
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(grid.updateFromSnapshot(frames[which]));
        which ^= 1;
    }
    const long allocations = benchutil::allocationCount() - allocationsBefore;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("a table update allocated");
}
BENCHMARK(BM_StatusGridUpdateFromSnapshot)
    ->ArgName("kind")
    ->DenseRange(zeq::StatusGrid::FingertipImu, zeq::StatusGrid::DisturbanceStatus)
    ->Unit(benchmark::kMicrosecond);

// Goal: under 1 ms for a frame with a refresh of the visible tables, with
// the sections as they start (arg 0) and all of them open (arg 1).
void BM_StatusPanelUpdateFrame(benchmark::State& state) {
    statusApp();
    zeq::StatusDisplayPanel panel;
    panel.resize(320, 1400);
    panel.show();
    if (state.range(0) != 0) {
        for (QToolButton* header : panel.findChildren<QToolButton*>()) {
            if (!header->isChecked()) header->click();
        }
    }
    QApplication::processEvents();
    zeq::HandFrameSnapshot frames[2] = {busyFrame(0.0f), busyFrame(1.0f)};
    frames[0].hand = frames[1].hand = panel.currentHand();
    int which = 0;
    for (auto _ : state) {
        panel.updateFrame(frames[which]);
        // Frames come 50 ms apart in use; here the refresh is forced.
        panel.refreshNow();
        which ^= 1;
    }
    QApplication::processEvents();
}
BENCHMARK(BM_StatusPanelUpdateFrame)->ArgName("all_open")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
