#include <zeq/hand_worker_shared.h>
#include <zeq/view_stats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zeq {
namespace {

TEST(ViewStatsTest, ShownFrameRateSnapsToTheScreenThenToUsualRates) {
    struct Case {
        double smoothed, screenHz;
        int shown;
    } cases[] = {
        {59.3, 60.0, 60},   {52.8, 60.0, 60},  {64.8, 60.0, 60},  {52.7, 60.0, 53},
        {100.4, 144.0, 100}, {122.0, 144.0, 120}, {70.0, 144.0, 70}, {140.0, 144.0, 144},
        {95.0, 0.0, 100},   {105.0, 0.0, 100}, {112.0, 19.0, 120}, {128.0, 0.0, 120},
        {56.0, 0.0, 60},    {64.0, 0.0, 60},   {64.5, 0.0, 65},   {30.5, 0.0, 31},
        {0.0, 0.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shownFrameRate(c.smoothed, c.screenHz), c.shown) << c.smoothed << " on " << c.screenHz;
    EXPECT_EQ(shownFrameRate(std::numeric_limits<double>::quiet_NaN(), 60.0), 0);
}

TEST(ViewStatsTest, SmoothingWeighsTheNewMeasurement) {
    EXPECT_DOUBLE_EQ(smoothFps(100.0, 60.0, true), 78.0);
    EXPECT_DOUBLE_EQ(smoothFps(100.0, 60.0, false), 100.0);
}

TEST(ViewStatsTest, DataRateAveragesDeliveringHandsWithoutSnapping) {
    constexpr std::int64_t kSecondNs = 1'000'000'000;
    struct Case {
        DataCount left, right;
        int rate;
    } cases[] = {
        {{120, kSecondNs}, {120, kSecondNs}, 120}, {{90, kSecondNs}, {}, 90},
        {{}, {118, kSecondNs}, 118},               {{113, kSecondNs}, {}, 113},
        {{}, {}, 0},                               {{120, 0}, {}, 0},
        {{120, -5'000'000}, {}, 0},                {{241, 2 * kSecondNs}, {}, 121},
        // Each hand over the time its own frames span.
        {{60, kSecondNs / 2}, {150, 5 * kSecondNs / 4}, 120},
        {{120, kSecondNs}, {5, 0}, 120},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dataRate(c.left, c.right), c.rate) << c.left.frames << "/" << c.right.frames;
}

TEST(ViewStatsTest, FrameCounterCountsStepsAndIgnoresGoingBack) {
    DataFrameCounter counter;
    counter.count(10, 1000);  // the first frame only sets the base
    counter.count(11, 1100);
    counter.count(14, 1400);  // frames skipped between paints still count
    DataCount c = counter.take();
    EXPECT_EQ(c.frames, 4);
    EXPECT_EQ(c.spanNs, 400);
    c = counter.take();
    EXPECT_EQ(c.frames, 0);
    EXPECT_EQ(c.spanNs, 0);
    counter.count(std::numeric_limits<std::int32_t>::max(), 2000);
    EXPECT_EQ(counter.take().frames, std::numeric_limits<std::int32_t>::max() - 14);
    counter.count(0, 2100);  // wrapped: nothing for this frame, new base
    counter.count(2, 2300);
    c = counter.take();
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.spanNs, 200);
    counter.count(std::numeric_limits<std::int32_t>::min(), 2400);
    counter.count(std::numeric_limits<std::int32_t>::max(), 2500);
    EXPECT_EQ(counter.take().frames, std::int64_t(std::numeric_limits<std::uint32_t>::max()));
    counter.count(7, 100);  // a stamp from before: nothing, new base
    counter.count(9, 300);
    c = counter.take();
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.spanNs, 200);
    counter.clear();
    counter.count(5, 400);
    EXPECT_EQ(counter.take().frames, 0);
}

// A batched read stamps the frames it took with one time: frames sharing
// a stamp still count, over the time the stamps do span.
TEST(ViewStatsTest, FramesSharingAStampStillCount) {
    struct Frame {
        std::int32_t counter;
        std::int64_t stampNs;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        DataCount counted;
    } cases[] = {
        {"a batch between two reads",
         {{10, 1000}, {11, 2000}, {12, 2000}, {13, 2000}, {14, 3000}},
         {4, 2000}},
        {"the base's own batch", {{1, 500}, {2, 500}, {3, 500}}, {2, 0}},
        {"a batch after a stamp from before", {{5, 900}, {6, 100}, {7, 100}, {8, 200}}, {2, 100}},
        {"one counter skipped inside a batch", {{20, 0}, {22, 800}, {23, 800}}, {3, 800}},
    };
    for (const Case& c : cases) {
        DataFrameCounter counter;
        for (const Frame& f : c.frames) counter.count(f.counter, f.stampNs);
        const DataCount got = counter.take();
        EXPECT_EQ(got.frames, c.counted.frames) << c.name;
        EXPECT_EQ(got.spanNs, c.counted.spanNs) << c.name;
    }
}

// A 120 Hz glove whose frames come four to a read, each four stamped with
// the read's time, shows 120 Hz.
TEST(ViewStatsTest, DataRateOfBatchedReads) {
    constexpr std::int64_t kReadNs = 4 * 1'000'000'000LL / 120;
    DataFrameCounter counter;
    counter.count(0, 0);
    for (int read = 1; read <= 30; ++read)
        for (int k = 3; k >= 0; --k) counter.count(4 * read - k, read * kReadNs);
    EXPECT_EQ(dataRate(counter.take(), DataCount{}), 120);
}

// A 120 Hz glove read by paints at 60 Hz and a reading each second, as the
// view does, while something is held up for 350 ms: the GUI thread (no
// paints; the reading due in that time runs as it ends, before the next
// paint takes the frames that came in meanwhile), or the hand thread (the
// frames that came in meanwhile reach the view at its end, all stamped with
// the one read that took them). Every reading still tells 120 Hz.
TEST(ViewStatsTest, DataRateHoldsThroughAStall) {
    constexpr double kFrameMs = 1000.0 / 120.0;
    constexpr double kPaintMs = 1000.0 / 60.0;
    constexpr double kStallFromMs = 1900.0, kStallToMs = 2250.0;
    const auto stalled = [&](double ms) { return ms >= kStallFromMs && ms < kStallToMs; };
    for (const bool guiStalls : {true, false}) {
        SCOPED_TRACE(guiStalls ? "GUI thread held up" : "hand thread held up");
        DataFrameCounter counter;
        const auto paintAt = [&](double ms) {
            if (stalled(ms) && guiStalls) return;
            // The newest frame the hand thread has handed over by then.
            const double handedMs = stalled(ms) ? kStallFromMs : ms;
            const auto newest = static_cast<std::int32_t>(handedMs / kFrameMs);
            const double arrivalMs = newest * kFrameMs;
            const double readMs = !guiStalls && stalled(arrivalMs) ? kStallToMs : arrivalMs;
            counter.count(newest, std::llround(readMs * 1e6));
        };
        double paintMs = 0.0;
        std::vector<int> readings;
        // A held-up GUI thread runs the reading due in the stall late, and
        // the later ones a second after it.
        const double late = guiStalls ? kStallToMs - 2000.0 : 0.0;
        for (const double tickMs : {1000.0, 2000.0 + late, 3000.0 + late, 4000.0 + late}) {
            for (; paintMs < tickMs; paintMs += kPaintMs) paintAt(paintMs);
            readings.push_back(dataRate(counter.take(), DataCount{}));
        }
        for (const int r : readings) EXPECT_NEAR(r, 120, 1) << ::testing::PrintToString(readings);
    }
}

TEST(ViewStatsTest, TimingAveragesTakeAndClearTheCounters) {
    HandPerfCounters c;
    c.decodeUs = 800;
    c.ikUs = 900;
    c.outputPushUs = 200;
    c.totalUs = 2400;
    c.batches = 4;
    c.ikSolves = 3;
    const HandTimingAverages a = takeTimingAverages(c);
    EXPECT_TRUE(a.valid);
    EXPECT_TRUE(a.ikValid);
    EXPECT_DOUBLE_EQ(a.poseRuntimeMs, 0.2);
    EXPECT_DOUBLE_EQ(a.ikMs, 0.3);
    EXPECT_DOUBLE_EQ(a.udpMs, 0.05);
    EXPECT_DOUBLE_EQ(a.totalMs, 0.6);
    EXPECT_EQ(c.decodeUs.load() + c.ikUs + c.outputPushUs + c.totalUs + c.batches + c.ikSolves, 0u);
    // Zero batches: nothing to average (a sum without its count waits for the next tick).
    c.totalUs = 500;
    EXPECT_FALSE(takeTimingAverages(c).valid);
    c.batches = 2;
    const HandTimingAverages noIk = takeTimingAverages(c);
    EXPECT_TRUE(noIk.valid);
    EXPECT_FALSE(noIk.ikValid);
}

TEST(ViewStatsTest, TimingLineParts) {
    HandTimingAverages a;
    a.valid = true;
    a.ikValid = true;
    a.totalMs = 1.25;
    a.poseRuntimeMs = 0.06;
    a.ikMs = 0.05;
    a.udpMs = 0.0;
    EXPECT_EQ(formatTimingLine(true, false, a), "总耗时1.2ms");
    EXPECT_EQ(formatTimingLine(false, true, a), "Vornex 0.1ms · IK 0ms · UDP 0ms");
    EXPECT_EQ(formatTimingLine(true, true, a), "总耗时1.2ms · Vornex 0.1ms · IK 0ms · UDP 0ms");
    a.ikValid = false;
    EXPECT_EQ(formatTimingLine(false, true, a), "Vornex 0.1ms · IK -- · UDP 0ms");
    EXPECT_EQ(formatTimingLine(true, true, HandTimingAverages{}), "--");
}

TEST(ViewStatsTest, TimingTextPerActiveHand) {
    HandTimingAverages left, right;
    left.valid = right.valid = true;
    left.totalMs = 2.0;
    right.totalMs = 3.0;
    EXPECT_EQ(timingText(true, false, true, true, left, right), QStringLiteral("L 总耗时2.0ms  R 总耗时3.0ms"));
    EXPECT_EQ(timingText(true, false, false, true, left, right), QStringLiteral("总耗时3.0ms"));
    EXPECT_EQ(timingText(true, false, true, false, left, HandTimingAverages{}), QStringLiteral("总耗时2.0ms"));
    EXPECT_EQ(timingText(true, false, true, true, left, HandTimingAverages{}), QStringLiteral("L 总耗时2.0ms  R --"));
    EXPECT_TRUE(timingText(false, false, true, true, left, right).isEmpty());
    EXPECT_TRUE(timingText(true, true, false, false, left, right).isEmpty());
}

}  // namespace
}  // namespace zeq
