// Run page costs on the GUI thread: one log line into a full run log, and
// mirroring a state the page already shows.

#include <zeq/app_state.h>
#include <zeq/run_page.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

namespace {

// The widgets need an application object; without a display they draw
// off screen.
QApplication* app() {
    static int argc = 1;
    static char name[] = "ui_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return instance;
}

// Goal: under 100 µs per line once the log holds its 2000 lines.
void BM_AppendLogIntoFullLog(benchmark::State& state) {
    app();
    zeq::RunPage page(nullptr);
    page.show();
    for (int i = 0; i < zeq::RunPage::kRunLogMaxLines; ++i) {
        page.appendLog(QStringLiteral("[L] 准备日志行 %1").arg(i));
    }
    const QString line = QStringLiteral("[R] 120.0 帧/秒，丢帧 0，读取→帧 0.34 ms，IK 0.23 ms");
    for (auto _ : state) page.appendLog(line);
    QApplication::processEvents();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogIntoFullLog)->Unit(benchmark::kMicrosecond);

// Goal: under 50 µs for a state equal to the one shown.
void BM_ApplyUnchangedState(benchmark::State& state) {
    app();
    zeq::RunPage page(nullptr);
    page.show();
    zeq::AppState shown;
    shown.handTopology = 1;
    shown.leftPort = QStringLiteral("/dev/ttyUSB0");
    shown.rightPort = QStringLiteral("/dev/ttyUSB1");
    page.setPorts({shown.leftPort, shown.rightPort});
    page.applyState(shown);
    QApplication::processEvents();
    for (auto _ : state) page.applyState(shown);
}
BENCHMARK(BM_ApplyUnchangedState)->Unit(benchmark::kMicrosecond);

}  // namespace
