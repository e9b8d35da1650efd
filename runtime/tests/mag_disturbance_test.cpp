/*
 * Checks when the magnetic disturbance latch sets and releases by feeding hand-made frames one at
 * a time to MagDisturbanceDetector::update and reading the returned verdict. The detector keeps
 * its counters, anchor and smoothed values in the ImuFusionFilter owned by the fixture, so a
 * result depends on the frames fed before it. A test starts from SetUp, may switch criteria
 * through disturbanceCriteria, and then counts frames until the latch changes. Tests that put
 * several rows through the same filter call SetUp again so that no row inherits history. The
 * expected frame numbers are those for 120 Hz.
 */
#include "mag_disturbance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace mag_disturbance_test {
namespace {

using namespace zelora_magsensor;
using Eigen::Vector3d;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kThreshold = 0.08;  // residual threshold of a slowly turning receiver

// A filter that already holds an attitude, at rest, at 120 Hz.
class Detector : public ::testing::Test {
protected:
    // Also called by hand inside tests to start over. The switch-off test depends on it restoring
    // the criteria, because latch() could not succeed while all five are off.
    void SetUp() override {
        TrackerConfig cfg;
        cfg.imuToCoil = Eigen::Matrix3d::Identity();
        cfg.sampleRateHz = 120.0;
        f.configure(cfg);
        // The detector does not latch before the filter holds an attitude, so tests that expect a
        // latch need this flag.
        f.initialised = 1;
    }

    static DisturbanceFrame clean(double residual = 0.01) {
        DisturbanceFrame in;
        in.valid = true;
        in.relativeResidual = residual;
        in.position = Vector3d(0.05, 0.02, -0.03);
        in.rxAccG = Vector3d(0.0, 0.0, 1.0);
        return in;
    }
    // Differs from clean() only in validity and residual; position and accelerometer stay those of
    // a receiver at rest.
    static DisturbanceFrame missing() {
        DisturbanceFrame in = clean();
        in.valid = false;
        in.relativeResidual = -1.0;
        return in;
    }

    // Frame number (1-based) at which the latch first reads set; 0 if never.
    int framesUntilSet(const DisturbanceFrame& in, int limit) {
        // State stays in f between calls, so a second call continues from the frames already fed.
        // When the latch sets, the frame that set it is the last one fed.
        for (int i = 1; i <= limit; ++i) {
            if (MagDisturbanceDetector::update(f, in).disturbed) return i;
        }
        return 0;
    }

    // A failing ASSERT leaves only this helper, not the calling test. The residual of 0.5 is far
    // above the 0.08 threshold and sets the latch on the second frame.
    void latch() { ASSERT_EQ(framesUntilSet(clean(0.5), 2), 2); }

    ImuFusionFilter f;
};

TEST_F(Detector, EvidenceSpansThirtyMillisecondsButAtLeastThreeFrames) {
    struct Case {
        double rateHz;
        std::int32_t frames;
    } cases[] = {{120.0, 4}, {100.0, 3}, {1000.0, 30}, {10.0, 3}};
    for (const Case& c : cases) {
        // At 120 Hz, 0.03 s spans 3.6 frames and counts as 4; at 10 Hz it spans 0.3 and the
        // minimum of three applies.
        EXPECT_EQ(MagDisturbanceDetector::evidenceFrames(0.03, 1.0 / c.rateHz), c.frames)
            << c.rateHz;
    }
}

TEST_F(Detector, TwoFramesAboveThresholdLatchOnTheSecondOnlyWithSustainedResidualOn) {
    struct Case {
        const char* name;
        // Index 2 is the sustained-residual switch: alone it is enough for a latch on frame 2, and
        // with it off the other four together are not.
        std::array<std::uint8_t, 5> criteria;
        int setInFrame;  // 0: not within two frames
    } cases[] = {
        {"all criteria", {1, 1, 1, 1, 1}, 2},
        {"sustained only", {0, 0, 1, 0, 0}, 2},
        {"without sustained", {1, 1, 0, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        f.disturbanceCriteria = c.criteria;
        EXPECT_EQ(framesUntilSet(clean(kThreshold * 1.5), 2), c.setInFrame);
    }
}

TEST_F(Detector, AStaticResidualWithoutTheWindowLatchesAfterEnterFrames) {
    // Static-residual evidence from the fourth frame (120 Hz), latch after three frames of it.
    f.disturbanceCriteria = {0, 1, 0, 0, 0};
    // Evidence in frames 4, 5 and 6 makes 6 the latching frame. The limit of 10 lets a late latch
    // show up as its frame number instead of 0.
    EXPECT_EQ(framesUntilSet(clean(kThreshold * 1.5), 10), 6);
}

TEST_F(Detector, TwentyCleanFramesClearTheLatchAndADirtyOneRestartsTheCount) {
    latch();
    // 0.064 lies below the 0.08 threshold yet is too high to count as clean, so it resets the
    // release count.
    const double dirty = 0.8 * kThreshold;  // r / thr not below the exit ratio
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(MagDisturbanceDetector::update(f, clean()).disturbed) << i;
    ASSERT_TRUE(MagDisturbanceDetector::update(f, clean(dirty)).disturbed);
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(MagDisturbanceDetector::update(f, clean()).disturbed) << i;
    // The twentieth clean frame in a row since the dirty one; the 19 before that frame no longer
    // count.
    EXPECT_FALSE(MagDisturbanceDetector::update(f, clean()).disturbed);
    EXPECT_EQ(f.disturbance.enterCount, 0);
}

TEST_F(Detector, MissingSolutionsLatchInTheSixthFrame) {
    EXPECT_EQ(framesUntilSet(missing(), 10), 6);
}

TEST_F(Detector, ResidualThresholdRisesWithFastRotationUpToItsCap) {
    struct Case {
        double gyroDegS;
        // Above 400 deg/s the threshold grows by 0.001286 per deg/s, so 500 gives 0.2086. At 600
        // the line would reach 0.3372, and the cap of 0.3147 applies instead.
        double threshold;
    } cases[] = {{0.0, 0.08}, {400.0, 0.08}, {500.0, 0.08 + 0.001286 * 100.0}, {600.0, 0.3147}};
    for (const Case& c : cases) {
        // Needed for each row, since smoothing would otherwise mix the previous row's rate into
        // this one.
        SetUp();
        DisturbanceFrame in = clean();
        in.rxGyroDegS = Vector3d(c.gyroDegS, 0.0, 0.0);
        // The first sample seeds the smoothed magnitude exactly.
        EXPECT_NEAR(MagDisturbanceDetector::update(f, in).residualThreshold, c.threshold, 1e-12)
            << c.gyroDegS;
    }
}

TEST_F(Detector, SwitchingEveryCriterionOffNeverLatchesButStillReleases) {
    f.disturbanceCriteria = {0, 0, 0, 0, 0};
    EXPECT_EQ(framesUntilSet(missing(), 50), 0);
    EXPECT_EQ(framesUntilSet(clean(0.5), 50), 0);

    SetUp();
    latch();
    // Switched off only after latching: the release counts clean frames whatever the switches say.
    f.disturbanceCriteria = {0, 0, 0, 0, 0};
    for (int i = 0; i < 19; ++i) MagDisturbanceDetector::update(f, clean());
    EXPECT_FALSE(MagDisturbanceDetector::update(f, clean()).disturbed);
}

TEST_F(Detector, AnchorFollowsAJumpAtFiveMillimetresPerFrame) {
    DisturbanceFrame in = clean();
    // The first frame puts the anchor at the receiver's position, so the jump below is measured
    // from there.
    MagDisturbanceDetector::update(f, in);
    in.position += Vector3d(0.03, 0.0, 0.0);
    // In metres. The deviation is read after the anchor has moved, so the first frame of the 0.030
    // jump already shows 0.030 - 0.005 = 0.025, and the sixth shows 0.
    const double expected[] = {0.025, 0.020, 0.015, 0.010, 0.005, 0.0};
    for (double deviation : expected) {
        MagDisturbanceDetector::update(f, in);
        EXPECT_NEAR(f.disturbance.anchorDeviation, deviation, 1e-12);
    }
}

TEST_F(Detector, ASaturatedGyroLeavesOnlyTheSolveFailureCriterion) {
    struct Case {
        const char* name;
        DisturbanceFrame in;
        int setInFrame;
    };
    // 0.5 exceeds even the capped threshold of 0.3147, so the absent latch comes from saturation
    // and not from a threshold raised by fast rotation. The rate is negative, so saturation must
    // be judged by size.
    DisturbanceFrame highResidual = clean(0.5);
    highResidual.rxGyroDegS = Vector3d(0.0, -2250.0, 0.0);
    DisturbanceFrame noSolve = missing();
    noSolve.rxGyroDegS = Vector3d(2250.0, 0.0, 0.0);
    const Case cases[] = {
        // The full window still latches at once; the counting criteria do not count.
        {"high residual, window off", highResidual, 0},
        {"no solution", noSolve, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        f.disturbanceCriteria = {1, 1, 0, 1, 1};
        EXPECT_EQ(framesUntilSet(c.in, 20), c.setInFrame);
    }
}

TEST_F(Detector, NonFiniteValuesNeverSetACriterion) {
    struct Case {
        const char* name;
        DisturbanceFrame in;
    };
    DisturbanceFrame nanResidual = clean(kNaN);
    DisturbanceFrame infResidual = clean(std::numeric_limits<double>::infinity());
    DisturbanceFrame nanGyro = clean(0.01);
    nanGyro.rxGyroDegS = Vector3d(kNaN, 0.0, 0.0);
    nanGyro.rxUsable = false;
    const Case cases[] = {{"NaN residual", nanResidual},
                          {"infinite residual", infResidual},
                          {"NaN receiver gyro", nanGyro}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        f.disturbanceCriteria = {1, 1, 0, 1, 0};
        for (int i = 0; i < 30; ++i) {
            const DisturbanceVerdict v = MagDisturbanceDetector::update(f, c.in);
            EXPECT_FALSE(v.disturbed);
            EXPECT_TRUE(std::isfinite(v.driftRateDegS));
        }
        EXPECT_TRUE(f.disturbance.gyroReference.allFinite());
        // The smoothed rate is checked for usable receivers only, whereas the gyro reference must
        // stay finite in every row.
        if (c.in.rxUsable) {
            EXPECT_TRUE(std::isfinite(f.disturbance.smoothedGyroDegS));
        }
    }
}

TEST_F(Detector, FastRelativeRotationKeepsResyncingTheGyroReference) {
    // This rate is in rad/s while the frame's gyro is in deg/s; both amount to 90 deg/s here.
    f.disturbance.lastRelativeRate = 90.0 * std::numbers::pi / 180.0;
    DisturbanceFrame in = clean(0.5);
    in.rxGyroDegS = Vector3d(0.0, 0.0, 90.0);
    for (int i = 0; i < 20; ++i) {
        const DisturbanceVerdict v = MagDisturbanceDetector::update(f, in);
        // Exactly zero, because the reference is set to the current reading again in each frame.
        // With an infinite threshold no drift rate can exceed it.
        EXPECT_EQ(v.driftRateDegS, 0.0);
        EXPECT_TRUE(std::isinf(v.driftThresholdDegS));
    }
}

TEST_F(Detector, NothingLatchesBeforeTheFilterHoldsAnAttitude) {
    f.initialised = 0;
    EXPECT_EQ(framesUntilSet(missing(), 20), 0);
    const DisturbanceVerdict v = MagDisturbanceDetector::update(f, clean(0.3));
    // The residual is passed on whole; taking off the 0.08 threshold would leave 0.22.
    EXPECT_EQ(v.excessResidual, 0.3);
    EXPECT_TRUE(std::isinf(v.driftThresholdDegS));
}

}  // namespace
}  // namespace mag_disturbance_test
