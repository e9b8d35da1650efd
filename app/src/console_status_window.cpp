/*
 * Prints the controller's log lines and status changes as its signals arrive, and on a timer a
 * line for each hand whose frames flow. Each rate is the difference between a hand's buffer now
 * and what the previous tick stored in flow_. While the printer lives it switches on the
 * process-wide timing counters and empties them at each tick, so a second reader would get only
 * part of the sums.
 */
#include "console_status_window.h"

#include <zeq/app_controller.h>
#include <zeq/app_shell.h>
#include <zeq/hand_worker_shared.h>

#include <algorithm>

namespace zeq {
namespace {

constexpr const char* kHandNames[2] = {"left", "right"};

}  // namespace

ConsoleStatusWindow::ConsoleStatusWindow(AppController& controller) : printer_(controller) {
    // A widget for the shell's sake; nothing to draw.
    setAttribute(Qt::WA_DontShowOnScreen);
    setWindowTitle(QStringLiteral("new_zelora"));
}

ConsoleStatusPrinter::ConsoleStatusPrinter(AppController& controller, std::FILE* out)
    : controller_(controller), out_(out) {
    // The hand threads time their reads and IK solves only while asked to.
    PerfCounters& perf = PerfCounters::instance();
    // The bits are added to those already set, and the earlier value is kept for the destructor to
    // write back.
    perfFlagsBefore_ = perf.flags.fetch_or(PerfCounters::kMeasureTotal | PerfCounters::kMeasureStages);

    connect(&controller_, &AppController::logMessage, this, &ConsoleStatusPrinter::printLine);
    connect(&controller_, &AppController::stateChanged, this, &ConsoleStatusPrinter::onState);
    // The signal reports only later changes, so the present state is taken by hand.
    onState(controller_.state());

    sinceLast_.start();
    tick_.setInterval(kRateIntervalMs);
    connect(&tick_, &QTimer::timeout, this, &ConsoleStatusPrinter::printHandRates);
    tick_.start();
}

ConsoleStatusPrinter::~ConsoleStatusPrinter() {
    PerfCounters::instance().flags.store(perfFlagsBefore_);
}

void ConsoleStatusPrinter::printLine(const QString& line) {
    std::fprintf(out_, "%s\n", line.toLocal8Bit().constData());
    std::fflush(out_);
}

void ConsoleStatusPrinter::onState(const AppState& state) {
    if (state.sessionActive != sessionActive_) {
        // A new session restarts the buffers and the gloves' counters.
        flow_[0] = {};
        flow_[1] = {};
    }
    sessionActive_ = state.sessionActive;
    // The state also changes for other reasons; comparing the text keeps the same status from
    // printing again.
    if (state.statusText != statusText_) {
        statusText_ = state.statusText;
        printLine(QStringLiteral("status: %1").arg(statusText_));
    }
}

void ConsoleStatusPrinter::printHandRates() {
    // The measured time is used because a tick can come late: 120 frames in 1.2 s print as 100.0,
    // not 120.0.
    const double elapsedS = static_cast<double>(sinceLast_.restart()) / 1000.0;
    for (int hand = 0; hand < 2; ++hand) printHandRate(hand, elapsedS);
}

void ConsoleStatusPrinter::printHandRate(int hand, double elapsedS) {
    HandPerfCounters& perf = PerfCounters::instance().forHand(hand);
    // Each exchange reads and zeroes in one step, so nothing a hand thread adds meanwhile is lost.
    // This comes before the early returns; otherwise a skipped tick would spill into the next
    // mean.
    const std::uint64_t totalUs = perf.totalUs.exchange(0);
    const std::uint32_t batches = perf.batches.exchange(0);
    const std::uint64_t ikUs = perf.ikUs.exchange(0);
    const std::uint32_t ikSolves = perf.ikSolves.exchange(0);

    std::int32_t counter = 0;
    const auto read = controller_.frameBuffers()[hand].readWith(
        [&counter](const HandFrameSnapshot& s) { counter = s.frameCounter; });
    HandFlow& flow = flow_[hand];
    if (!read.ok) {
        // Nothing published since the session began, or a writer raced all
        // attempts: start over next second.
        if (controller_.frameBuffers()[hand].sequence.load() == 0) flow = {};
        return;
    }
    // Either going back means a restart: take a new starting point.
    const bool continues = flow.seen && read.sequence >= flow.sequence && counter >= flow.counter;
    const HandFlow before = flow;
    flow = {true, read.sequence, counter};
    // In a running session a hand without new frames still prints 0.0. Once the session has ended,
    // only frames not yet reported bring a line.
    if (!continues || (!sessionActive_ && read.sequence == before.sequence)) return;

    const std::uint64_t frames = read.sequence - before.sequence;
    // Counter values the glove used that never became a frame here.
    const std::int64_t counterSteps = static_cast<std::int64_t>(counter) - before.counter;
    // If the sequence goes from 500 to 590 and the counter from 1000 to 1100, 90 frames came for
    // 100 steps, so 10 were dropped. Fewer steps than frames count as 0.
    const std::int64_t dropped = std::max<std::int64_t>(0, counterSteps - static_cast<std::int64_t>(frames));
    // Microseconds summed over batches become a mean in milliseconds: 45000 over 90 gives 0.50. A
    // dash stands where nothing was timed, which also avoids dividing by zero.
    const QString readMs = batches ? QString::number(totalUs / 1000.0 / batches, 'f', 2) : QStringLiteral("-");
    const QString ikMs = ikSolves ? QString::number(ikUs / 1000.0 / ikSolves, 'f', 2) : QStringLiteral("-");
    printLine(QStringLiteral("%1: %2 frames/s, dropped %3, read→frame %4 ms, IK solve %5 ms")
                  .arg(QLatin1String(kHandNames[hand]))
                  .arg(elapsedS > 0 ? frames / elapsedS : 0.0, 0, 'f', 1)
                  .arg(dropped)
                  .arg(readMs, ikMs));
}

std::unique_ptr<QWidget> makeConsoleStatusWindow(AppController& controller) {
    return std::make_unique<ConsoleStatusWindow>(controller);
}

}  // namespace zeq
