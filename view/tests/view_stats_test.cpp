#include <zeq/hand_worker_shared.h>
#include <zeq/view_stats.h>

#include <gtest/gtest.h>

#include <limits>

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
    struct Case {
        std::int64_t left, right, elapsedMs;
        int rate;
    } cases[] = {
        {120, 120, 1000, 120}, {90, 0, 1000, 90}, {0, 118, 1000, 118}, {113, 0, 1000, 113},
        {0, 0, 1000, 0},       {120, 0, 0, 0},    {120, 0, -5, 0},     {241, 0, 2000, 121},
    };
    for (const Case& c : cases) EXPECT_EQ(dataRate(c.left, c.right, c.elapsedMs), c.rate) << c.left << "/" << c.right;
}

TEST(ViewStatsTest, FrameCounterCountsStepsAndIgnoresGoingBack) {
    DataFrameCounter counter;
    counter.count(10);  // the first frame only sets the base
    counter.count(11);
    counter.count(14);  // frames skipped between paints still count
    EXPECT_EQ(counter.take(), 4);
    EXPECT_EQ(counter.take(), 0);
    counter.count(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(counter.take(), std::numeric_limits<std::int32_t>::max() - 14);
    counter.count(0);  // wrapped: nothing for this frame, new base
    counter.count(2);
    EXPECT_EQ(counter.take(), 2);
    counter.count(std::numeric_limits<std::int32_t>::min());
    counter.count(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(counter.take(), std::int64_t(std::numeric_limits<std::uint32_t>::max()));
    counter.clear();
    counter.count(5);
    EXPECT_EQ(counter.take(), 0);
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
