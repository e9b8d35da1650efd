/*
 * Turns raw counters into the rates and timing text shown to the user. Timing sums are drained
 * from the shared counters into averages, which are then formatted per hand; frame counts are
 * gathered call by call, drained with take() and turned into one rate by dataRate. Draining clears
 * what it reads, so a second reader would see only what came in since the first. Paint rates are
 * smoothed first and then snapped to a familiar number.
 */
#include <zeq/view_stats.h>

#include <zeq/hand_worker_shared.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zeq {

namespace {

// Timing sums are microseconds; the line shows milliseconds.
constexpr double kUsPerMs = 1000.0;
// Below this a stage reads "0ms" rather than a misleading "0.1ms".
constexpr double kShownTimeFloorMs = 0.05;
// Weight of the newest paint-rate measurement.
constexpr double kFpsNewWeight = 0.45;
// Below this a reported refresh rate is not believed.
constexpr double kMinScreenRefreshHz = 20.0;

std::string ms(double v) {
    // Written as a negated comparison so that NaN also reads "0ms".
    if (!(v > kShownTimeFloorMs)) return "0ms";
    // The largest double has 309 digits before the point, so the conversion cannot run out of
    // room.
    char text[400];  // "%.1f" in the "C" locale whatever the process locale
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
    return std::string(text, end.ptr) + "ms";
}

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

int roundedInt(double v) {
    // Rates are small and non-negative in practice; keep absurd input in range.
    if (!std::isfinite(v)) return 0;
    if (v > 1e9) return 1000000000;
    if (v < -1e9) return -1000000000;
    return static_cast<int>(std::lround(v));
}

}  // namespace

HandTimingAverages takeTimingAverages(HandPerfCounters& c) {
    // Each exchange reads and clears in one step, so no addition is lost. The counters are drained
    // one after another, though, so a batch recorded meanwhile may be split between two readings.
    const std::uint64_t decode = c.decodeUs.exchange(0);
    const std::uint64_t ik = c.ikUs.exchange(0);
    const std::uint64_t push = c.outputPushUs.exchange(0);
    const std::uint64_t total = c.totalUs.exchange(0);
    const std::uint32_t batches = c.batches.exchange(0);
    const std::uint32_t ikSolves = c.ikSolves.exchange(0);
    HandTimingAverages a;
    if (batches == 0) return a;
    a.valid = true;
    a.poseRuntimeMs = static_cast<double>(decode) / kUsPerMs / batches;
    a.udpMs = static_cast<double>(push) / kUsPerMs / batches;
    a.totalMs = static_cast<double>(total) / kUsPerMs / batches;
    // Solver time is divided by solves, not batches: 6000 us over 3 solves in 10 batches reads 2
    // ms, not 0.6 ms.
    if (ikSolves > 0) {
        a.ikValid = true;
        a.ikMs = static_cast<double>(ik) / kUsPerMs / ikSolves;
    }
    return a;
}

std::string formatTimingLine(bool showTotal, bool showStages, const HandTimingAverages& a) {
    if (!a.valid) return "--";
    std::string line;
    auto add = [&line](const std::string& part) {
        if (!line.empty()) line += " · ";
        line += part;
    };
    if (showTotal) add("总耗时" + ms(a.totalMs));
    if (showStages) {
        add("Vornex " + ms(a.poseRuntimeMs));
        // Dashes tell "no solve in this interval" from a solve too quick to show, which reads
        // "0ms".
        add(a.ikValid ? "IK " + ms(a.ikMs) : std::string("IK --"));
        add("UDP " + ms(a.udpMs));
    }
    return line;
}

QString timingText(bool showTotal, bool showStages, bool leftActive, bool rightActive,
                   const HandTimingAverages& left, const HandTimingAverages& right) {
    if (!(showTotal || showStages) || !(leftActive || rightActive)) return {};
    auto line = [&](const HandTimingAverages& a) {
        return QString::fromStdString(formatTimingLine(showTotal, showStages, a));
    };
    if (leftActive && rightActive) return QStringLiteral("L ") + line(left) + QStringLiteral("  R ") + line(right);
    return rightActive ? line(right) : line(left);
}

double smoothFps(double measured, double previousSmoothed, bool previousValid) {
    if (!previousValid) return measured;
    // With 60 before and 100 measured, the result is 45 + 33 = 78.
    return kFpsNewWeight * measured + (1.0 - kFpsNewWeight) * previousSmoothed;
}

int shownFrameRate(double smoothed, double screenRefreshHz) {
    if (screenRefreshHz >= kMinScreenRefreshHz && std::isfinite(screenRefreshHz)) {
        const int screen = roundedInt(screenRefreshHz);
        // The screen's own rate is tried before the fixed ones: at 144 Hz anything from 126.72 to
        // 155.52 shows as 144.
        if (within(smoothed, 0.88 * screen, 1.08 * screen)) return screen;
    }
    if (within(smoothed, 95.0, 105.0)) return 100;
    if (within(smoothed, 112.0, 128.0)) return 120;
    if (within(smoothed, 56.0, 64.0)) return 60;
    return roundedInt(smoothed);
}

int dataRate(const DataCount& left, const DataCount& right) {
    double sum = 0.0;
    int hands = 0;
    for (const DataCount& c : {left, right}) {
        // A hand without data is left out of the average, so one hand at 120 shows 120, not 60.
        if (c.frames > 0 && c.spanNs > 0) {
            sum += static_cast<double>(c.frames) * 1e9 / static_cast<double>(c.spanNs);
            ++hands;
        }
    }
    if (hands == 0) return 0;
    // The measured rate, not snapped to the glove's nominal one: a glove
    // losing frames must show it.
    return roundedInt(sum / hands);
}

void DataFrameCounter::count(std::int32_t n, std::int64_t timestampNs) {
    // A number or timestamp that runs backwards adds nothing and only becomes the new starting
    // point. The difference is taken in 64 bits, so it cannot overflow.
    if (hasLast_ && n >= last_ && timestampNs >= lastStampNs_) {
        counted_.frames += static_cast<std::int64_t>(n) - last_;
        counted_.spanNs += timestampNs - lastStampNs_;
    }
    last_ = n;
    lastStampNs_ = timestampNs;
    hasLast_ = true;
}

// The last number and timestamp stay, so the next interval continues without a gap; clear() drops
// them too.
DataCount DataFrameCounter::take() {
    const DataCount c = counted_;
    counted_ = DataCount();
    return c;
}

void DataFrameCounter::clear() { *this = DataFrameCounter(); }

}  // namespace zeq
