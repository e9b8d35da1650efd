/*
 * Pins down a sliding-window mean and variance and the stillness detector that judges a sensor by
 * them. The detector takes an acceleration magnitude and a turn rate per update, and answers still
 * once its windows are full and the newest sample and the variances keep within the chosen
 * thresholds. Windows must be given their length with reset before samples are pushed.
 */
#include <zelora_magsensor/stationarity.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace zm = zelora_magsensor;

TEST(MovingStats, WindowLengthIsClampedAndEmptyWindowAnswersZero) {
    // Lengths are forced into 1 to 64. An empty window must answer 0 for its variance, where a
    // plain division by the count would give NaN.
    const struct {
        int asked, got;
    } cases[] = {{0, 1}, {-5, 1}, {10, 10}, {64, 64}, {100, 64}};
    for (const auto& c : cases) {
        zm::MovingStats s;
        s.reset(c.asked);
        EXPECT_EQ(s.windowLength(), c.got) << c.asked;
        EXPECT_EQ(s.latest(), 0.0f);
        EXPECT_EQ(s.variance(), 0.0f);
        EXPECT_FALSE(s.full());
    }
}

TEST(MovingStats, EvictsTheOldestAndNeverGoesNegative) {
    zm::MovingStats s;
    s.reset(10);
    // The eleventh push drops the 1, leaving 2 to 11 with sum 65 and mean 6.5. Had the 1 stayed,
    // the mean would be 6.
    for (int i = 1; i <= 11; ++i) s.push(static_cast<float>(i));
    EXPECT_TRUE(s.full());
    EXPECT_FLOAT_EQ(s.sum() / s.count(), 6.5f);
    EXPECT_EQ(s.latest(), 11.0f);

    // Equal samples: exactly 0 where float sums are exact, else rounding noise
    // that must never come out negative.
    for (const float v : {2.0f, 9.7f, 9.81f, 0.013f}) {
        s.reset(10);
        for (int i = 0; i < 10; ++i) s.push(v);
        if (v == 2.0f) {
            EXPECT_EQ(s.variance(), 0.0f);
        }
        EXPECT_GE(s.variance(), 0.0f) << v;
        EXPECT_LT(s.variance(), 1e-4f) << v;
    }
}

TEST(MovingStats, RecomputesItsSumsEveryThousandPushes) {
    zm::MovingStats s;
    s.reset(10);
    // The thousandth push triggers the recomputation, so the counter reads 0. The window then
    // holds 2.8 to 3.6 and a final 0.0, because 999 is a multiple of 37; the sum is 28.8.
    for (int i = 0; i < 1000; ++i) s.push(0.1f * static_cast<float>(i % 37));
    EXPECT_EQ(s.pushesSinceRecompute(), 0);
    // After the recomputation the sums equal the held samples summed afresh.
    float sum = 0, sumSq = 0;
    for (int i = 990; i < 1000; ++i) {
        const float v = 0.1f * static_cast<float>(i % 37);
        sum += v;
        sumSq += v * v;
    }
    EXPECT_NEAR(s.sum(), sum, 1e-4);
    EXPECT_NEAR(s.sumOfSquares(), sumSq, 1e-3);
}

TEST(ZuptDetector, NeedsFullWindowsThenJudgesTheNewestSample) {
    const auto strict = zm::ZuptThresholds::strict();
    const auto loose = zm::ZuptThresholds::defaults();
    zm::ZuptDetector d;
    d.reset(10);
    // Nine perfectly still samples are not enough for a window of ten; the tenth identical one
    // turns the answer.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(d.update(9.81f, 0.0f, strict)) << i;
    EXPECT_TRUE(d.update(9.81f, 0.0f, strict));

    struct Case {
        const char* name;
        float acc, gyro;
        const zm::ZuptThresholds& t;
        bool still;
    };
    // The rate bound is inclusive: 0.04 passes and the next larger float fails.
    const Case cases[] = {
        {"rate at the bound passes", 9.81f, 0.04f, strict, true},
        {"rate just above the bound fails", 9.81f, std::nextafter(0.04f, 1.0f), strict, false},
        {"1.9 off gravity passes the default set", 9.81f + 1.9f, 0.0f, loose, true},
        {"1.0 off gravity fails the strict set", 9.81f + 1.0f, 0.0f, strict, false},
    };
    for (const auto& c : cases) {
        zm::ZuptDetector det;
        det.reset(10);
        // Fill with the case's own sample so the variances stay zero.
        bool still = false;
        for (int i = 0; i < 10; ++i) still = det.update(c.acc, c.gyro, c.t);
        EXPECT_EQ(still, c.still) << c.name;
    }
}

TEST(ZuptDetector, StillnessScoreUsesVariancesOnlyWithFullWindows) {
    const auto t = zm::ZuptThresholds::defaults();
    zm::ZuptDetector d;
    d.reset(10);
    d.update(9.81f, 0.05f, t);
    d.update(20.0f, 0.05f, t);
    EXPECT_NEAR(d.stillnessScore(20.0f, 0.05f, t), (20.0f - 9.81f) / t.accDeviationMax, 1e-5);
    // Ten updates push out both earlier samples. Alternating 10.6 and 9.0 has mean 9.8 and
    // deviation 0.8, hence variance 0.64.
    for (int i = 0; i < 10; ++i) d.update(i % 2 ? 9.0f : 10.6f, 0.0f, t);
    // Acceleration variance 0.64 over the bound 0.5 dominates a still newest sample.
    EXPECT_NEAR(d.stillnessScore(9.81f, 0.0f, t), 0.64 / 0.5, 1e-4);
}

}  // namespace
