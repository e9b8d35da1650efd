/*
 * Checks what HandSceneRenderer keeps from the settings, frames, attitudes and body joints it is
 * given, read back through its accessors without drawing. The fixture hands the renderer a clock
 * that returns nowMs_, so a test sets the time between two frames exactly by adding to that field.
 * Frames count only on the raw page, which is why the frame tests call rawPage() first. The
 * one-euro filters and mapHandToView() are also tested on their own, without a renderer.
 */
#include <zeq/hand_scene_renderer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zeq {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class RendererIntakeTest : public ::testing::Test {
protected:
    // Declared before r_, because members are initialised in order and the clock must find a value
    // if the renderer reads it while being built.
    std::int64_t nowMs_ = 100000;
    HandSceneRenderer r_{[this] { return nowMs_; }};

    void rawPage(const QString& trajectoryFilter = "none", bool trails = true) {
        r_.applyViewConfig("raw", true, true, trails, "trackball", 0.8, "debug", "flat", trajectoryFilter, false);
    }
    // Tip t lies at (x + 0.01 t, 0.02, 0.03), so each slot has its own x and a mixed-up slot shows
    // in the result. Hand 0 is the one the letter calls name 'L', hand 1 is 'R'.
    static HandFrameSnapshot snapshot(int hand, float x = 0.0f) {
        HandFrameSnapshot s;
        s.hand = hand;
        for (int t = 0; t < kTipSlotCount; ++t) {
            s.tipValid[t] = 1;
            s.tipPos[t][0] = x + 0.01f * t;
            s.tipPos[t][1] = 0.02f;
            s.tipPos[t][2] = 0.03f;
            s.tipQuat[t][0] = 1.0f;
        }
        return s;
    }
};

TEST_F(RendererIntakeTest, FitStrengthIsClampedToZeroOne) {
    // NaN has its own row because it compares false with every number, so a plain clamp may let it
    // through; here it must become 0.
    const struct {
        double in;
        float out;
    } cases[] = {{1.7, 1.0f}, {1.0, 1.0f}, {-0.2, 0.0f}, {std::nan(""), 0.0f}, {0.8, 0.8f}, {0.0, 0.0f}};
    for (const auto& c : cases) {
        r_.applyViewConfig("glb", true, true, false, "sensor", c.in, "debug", "lit", "very_strong", false);
        EXPECT_FLOAT_EQ(r_.fitStrength(), c.out) << c.in;
    }
}

TEST_F(RendererIntakeTest, ViewConfigNormalisesNames) {
    // Names are matched with their case: "Sensor" is not "sensor" and gives trackball. An unknown
    // light or hand style likewise gives lit or debug, while the page and the trajectory filter
    // are kept as passed.
    r_.applyViewConfig("anything", true, true, false, "Sensor", 0.8, "wire", "dark", "odd", false);
    EXPECT_EQ(r_.page(), "anything");
    EXPECT_EQ(r_.rawStyle(), "trackball");
    EXPECT_EQ(r_.light(), "lit");
    EXPECT_EQ(r_.handStyle(), "debug");
    EXPECT_EQ(r_.trajectoryFilter(), "odd");
    r_.applyViewConfig("raw", true, true, false, "sensor", 0.8, "capsule", "flat", "odd", false);
    EXPECT_EQ(r_.rawStyle(), "sensor");
    EXPECT_EQ(r_.light(), "flat");
    EXPECT_EQ(r_.handStyle(), "capsule");
}

TEST_F(RendererIntakeTest, CapsuleThicknessClampsAndIgnoresUnknownFingers) {
    // Positive finite values are held to 0.7 to 1.3. Zero, negative and non-finite ones are not
    // clamped to the nearer end but give the neutral 1.
    const struct {
        float in;
        float out;
    } cases[] = {{1.5f, 1.3f}, {0.5f, 0.7f}, {0.0f, 1.0f}, {kInf, 1.0f}, {kNaN, 1.0f}, {-2.0f, 1.0f}, {0.9f, 0.9f}};
    for (const auto& c : cases) {
        r_.setCapsuleThickness(2, c.in);
        EXPECT_FLOAT_EQ(r_.capsuleThickness(2), c.out) << c.in;
    }
    r_.setCapsuleThickness(5, 1.2f);
    r_.setCapsuleThickness(-1, 1.2f);
    // Finger 2 still holds 0.9 from the last row of the table, so a new row added after it changes
    // this expectation.
    for (int f = 0; f < 5; ++f) EXPECT_FLOAT_EQ(r_.capsuleThickness(f), f == 2 ? 0.9f : 1.0f);
}

TEST_F(RendererIntakeTest, ForearmFilterNamesAndResetOnlyOnChange) {
    r_.setForearmFilter("oneeuro");
    EXPECT_EQ(r_.forearmFilter(), "none");
    r_.setForearmFilter("medium");
    const QQuaternion a = QQuaternion::fromAxisAndAngle(0, 0, 1, 10);
    const QQuaternion b = QQuaternion::fromAxisAndAngle(0, 0, 1, 30);
    // The last argument is a time in nanoseconds: the samples here are 10 ms apart, short enough
    // for the filter to go on smoothing.
    r_.filterForearmAttitude(0, true, a, 1'000'000'000);
    const QQuaternion smoothed = r_.filterForearmAttitude(0, true, b, 1'010'000'000);
    // A second "medium" keeps the state: the next step continues smoothing
    // from where it was.
    r_.setForearmFilter("medium");
    const QQuaternion next = r_.filterForearmAttitude(0, true, b, 1'020'000'000);
    // A larger dot product means a smaller angle to b, so the second output must be closer to b.
    // It must not equal b either, since a filter that had been reset would return its input as it
    // is.
    EXPECT_LT(QQuaternion::dotProduct(smoothed, b), QQuaternion::dotProduct(next, b));
    EXPECT_NE(next, b);
    // A change resets: the first sample comes back unchanged.
    r_.setForearmFilter("strong");
    // Only 10 ms have passed since the last sample, so getting exactly a back is due to the
    // changed strength and not to a time gap.
    EXPECT_EQ(r_.filterForearmAttitude(0, true, a, 1'030'000'000), a);
}

TEST_F(RendererIntakeTest, ForearmAttitudeTimeRules) {
    const QQuaternion a = QQuaternion::fromAxisAndAngle(1, 0, 0, 20);
    const QQuaternion b = QQuaternion::fromAxisAndAngle(1, 0, 0, 40);
    // An invalid sample gives the identity, whatever quaternion comes with it.
    EXPECT_EQ(r_.filterForearmAttitude(1, false, a, 5), QQuaternion());
    EXPECT_EQ(r_.filterForearmAttitude(1, true, a, 1'000'000'000), a);
    const QQuaternion out = r_.filterForearmAttitude(1, true, b, 1'010'000'000);
    // Same time stamp: the stored output, unchanged.
    EXPECT_EQ(r_.filterForearmAttitude(1, true, a, 1'010'000'000), out);
    // 0.2 s later: restarted from the input.
    EXPECT_EQ(r_.filterForearmAttitude(1, true, b, 1'210'000'000), b);
    // A negated input is the same orientation, not a flip through zero.
    const QQuaternion neg = r_.filterForearmAttitude(1, true, -b, 1'220'000'000);
    // The dot product must be near +1, not just of size 1, so the output also keeps the sign of
    // the stored state although the input was negated.
    EXPECT_NEAR(QQuaternion::dotProduct(neg, b), 1.0f, 1e-5f);
}

TEST(OneEuroTest, ConstantPointStaysAndFirstSampleInitialises) {
    OneEuroVec3 f;
    const OneEuroParams p = oneEuroParams("very_strong");
    const QVector3D c(0.1f, -0.2f, 0.3f);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(f.step(c, 0.01f, p), c);
    OneEuroQuat q;
    const QQuaternion a = QQuaternion::fromAxisAndAngle(0, 1, 0, 45);
    EXPECT_EQ(q.step(a, 0.01f, p), a);
    const QQuaternion flipped = q.step(-a, 0.01f, p);
    EXPECT_NEAR(QQuaternion::dotProduct(flipped, a), 1.0f, 1e-6f);
}

// In a one-euro filter a lower minimum cutoff smooths slow motion more, hence 10 Hz for medium and
// 2.5 Hz for very_strong. An unknown name does not switch filtering off here but gives the weaker
// 18 Hz.
TEST(OneEuroTest, ParamsByName) {
    EXPECT_FLOAT_EQ(oneEuroParams("medium").minCutoffHz, 10.0f);
    EXPECT_FLOAT_EQ(oneEuroParams("strong").beta, 0.04f);
    EXPECT_FLOAT_EQ(oneEuroParams("very_strong").minCutoffHz, 2.5f);
    EXPECT_FLOAT_EQ(oneEuroParams("whatever").minCutoffHz, 18.0f);
    EXPECT_FLOAT_EQ(oneEuroParams("whatever").derivativeCutoffHz, 12.0f);
}

TEST_F(RendererIntakeTest, RawPageSideOffsetOnceBothHandsAreLive) {
    rawPage();
    // The order of the three frames matters: hand 0 is alone in the first, and the second makes
    // both live. From then on tip 1 is expected at 0.01 + 0.15 = 0.16 for hand 1 and at 0.01 -
    // 0.15 = -0.14 for hand 0.
    r_.updateFrame(snapshot(0));
    EXPECT_FLOAT_EQ(r_.tipPosition(0, 1).x(), 0.01f);  // alone: not shifted
    r_.updateFrame(snapshot(1));
    EXPECT_FLOAT_EQ(r_.tipPosition(1, 1).x(), 0.01f + 0.15f);
    r_.updateFrame(snapshot(0));
    EXPECT_FLOAT_EQ(r_.tipPosition(0, 1).x(), 0.01f - 0.15f);
    EXPECT_TRUE(r_.liveData(0));
    EXPECT_TRUE(r_.liveData(1));
}

TEST_F(RendererIntakeTest, UpdateFrameOnlyOnTheRawPage) {
    // No page has been set, so this also shows that a new renderer does not start on the raw page.
    r_.updateFrame(snapshot(0));
    EXPECT_FALSE(r_.liveData(0));
    EXPECT_FALSE(r_.tipVisible(0, 0));
}

TEST_F(RendererIntakeTest, InvalidTipHidesAndEmptiesItsTrail) {
    rawPage();
    r_.updateFrame(snapshot(1));
    HandFrameSnapshot s = snapshot(1);
    s.tipValid[3] = 0;
    r_.updateFrame(s);
    EXPECT_FALSE(r_.tipVisible(1, 3));
    EXPECT_EQ(r_.trail(1, 3).count, 0);
    // Both frames carry the same clock time and still add a point each. Slot 2 keeps its two
    // points, so the invalid tip empties its own ring only.
    EXPECT_EQ(r_.trail(1, 2).count, 2);
}

TEST_F(RendererIntakeTest, TrailRingKeeps256Points) {
    rawPage();
    // Frame i puts x = 0.001 i into slot i % 256. Frame 256 therefore overwrites slot 0 with 0.256
    // and leaves head at 1, which is the next slot to write and, in a full ring, the oldest point.
    for (int i = 0; i < 257; ++i) {
        r_.updateFrame(snapshot(1, 0.001f * i));
        nowMs_ += 10;
    }
    const TrajectoryRing& ring = r_.trail(1, 0);
    EXPECT_EQ(ring.count, 256);
    EXPECT_EQ(ring.head, 1);
    EXPECT_FLOAT_EQ(ring.points[0].x(), 0.256f);  // the 257th replaced the oldest
    EXPECT_FLOAT_EQ(ring.points[1].x(), 0.001f);
}

TEST_F(RendererIntakeTest, TrailFilterPassesFirstSampleAndRestartsAfterGaps) {
    rawPage("medium");
    r_.updateFrame(snapshot(1, 0.0f));
    nowMs_ += 10;
    // This is the first frame with an earlier one to measure a time step from. It must come out at
    // 0.1, not blended with the 0 before it.
    r_.updateFrame(snapshot(1, 0.1f));  // initialises: unchanged
    EXPECT_FLOAT_EQ(r_.tipPosition(1, 0).x(), 0.1f);
    nowMs_ += 10;
    r_.updateFrame(snapshot(1, 0.2f));  // smoothed
    EXPECT_LT(r_.tipPosition(1, 0).x(), 0.2f);
    EXPECT_GT(r_.tipPosition(1, 0).x(), 0.1f);
    nowMs_ += 200;  // gap: restart
    r_.updateFrame(snapshot(1, 0.5f));
    EXPECT_FLOAT_EQ(r_.tipPosition(1, 0).x(), 0.5f);
    r_.updateFrame(snapshot(1, 0.6f));  // same time: dt 0
    EXPECT_FLOAT_EQ(r_.tipPosition(1, 0).x(), 0.6f);
}

TEST_F(RendererIntakeTest, AhrsAndForearmFrames) {
    rawPage();
    const QQuaternion yaw90 = QQuaternion::fromAxisAndAngle(0, 1, 0, 90);
    // Non-finite attitude: not applied.
    r_.setAhrsOrientation('R', true, true, QQuaternion(kNaN, 0, 0, 0));
    r_.updateFrame(snapshot(1));
    EXPECT_FLOAT_EQ(r_.tipPosition(1, 1).x(), 0.01f);
    r_.setAhrsOrientation('r', true, true, yaw90);
    r_.updateFrame(snapshot(1));
    // Turning (0.01, 0.02, 0.03) by 90 degrees about y gives (0.03, 0.02, -0.01). The lower-case
    // 'r' was accepted, and the rotation is about the origin because no anchor is set.
    const QVector3D expected = yaw90.rotatedVector(QVector3D(0.01f, 0.02f, 0.03f));
    EXPECT_NEAR((r_.tipPosition(1, 1) - expected).length(), 0.0f, 1e-6f);
    // A locating forearm pose wins over the attitude and anchors at its position.
    r_.setForearmPose('R', true, true, QVector3D(1, 2, 3), QQuaternion(), {}, {}, false);
    r_.updateFrame(snapshot(1));
    // Tip 1 has x = 0.01 and lands 0.04 below the anchor in x, with no shift in y or z. That fits
    // an origin at (0.05, 0.02, 0.03), the place snapshot() gives t = 5.
    EXPECT_NEAR((r_.tipPosition(1, 1) - QVector3D(1.0f - 0.04f, 2.0f, 3.0f)).length(), 0.0f, 1e-6f);
}

TEST_F(RendererIntakeTest, BodyJointsFillMissingRotationsAndRestartOnCountChange) {
    r_.setBodyFilter("medium");
    const std::vector<QVector3D> three{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}};
    // One rotation for three joints: the ones left out are filled with the identity, so rotations
    // is as long as positions and can be indexed alike.
    r_.setBodyJoints(true, three, {-1, 0, 1}, {"Waist", "Chest", "Head"}, {QQuaternion()});
    ASSERT_TRUE(r_.bodyJoints().valid);
    ASSERT_EQ(r_.bodyJoints().rotations.size(), 3u);
    EXPECT_EQ(r_.bodyJoints().rotations[2], QQuaternion());
    EXPECT_EQ(r_.bodyFilterCount(), 3u);
    nowMs_ += 10;
    r_.setBodyJoints(true, {{0, 0, 0}, {0, 0, 1}}, {-1, 0}, {}, {});
    EXPECT_EQ(r_.bodyFilterCount(), 2u);
    EXPECT_EQ(r_.bodyJoints().positions.size(), 2u);
    // An invalid body drops the per-joint filters too, so smoothing cannot continue from the old
    // pose when a body comes back.
    r_.setBodyJoints(false, {}, {}, {}, {});
    EXPECT_FALSE(r_.bodyJoints().valid);
    EXPECT_EQ(r_.bodyFilterCount(), 0u);
    r_.setBodyFilter("oneeuro");
    EXPECT_EQ(r_.bodyFilter(), "none");
}

TEST_F(RendererIntakeTest, ClearForgetsFrameStateButKeepsConfiguration) {
    rawPage();
    r_.setOrbit(0.3f, 0.2f, 2.0f);
    r_.setAhrsOrientation('L', true, true, QQuaternion::fromAxisAndAngle(0, 1, 0, 30));
    r_.updateFrame(snapshot(0));
    r_.clear();
    EXPECT_FALSE(r_.liveData(0));
    EXPECT_FALSE(r_.tipVisible(0, 0));
    EXPECT_EQ(r_.trail(0, 0).count, 0);
    EXPECT_FALSE(r_.ahrs(0).active);
    EXPECT_EQ(r_.ahrs(0).rotation, QQuaternion());
    EXPECT_EQ(r_.page(), "raw");
    QVector3D t, d;
    float dist = 0;
    r_.cameraFrame(1.0f, t, d, dist);
    // A second renderer with the same settings but no orbit gives the base distance, so the test
    // need not know it. The factor 2 shows that the zoom from setOrbit() outlived clear().
    HandSceneRenderer fresh;
    fresh.applyViewConfig("raw", true, true, true, "trackball", 0.8, "debug", "flat", "none", false);
    QVector3D t2, d2;
    float dist2 = 0;
    fresh.cameraFrame(1.0f, t2, d2, dist2);
    EXPECT_FLOAT_EQ(dist, 2.0f * dist2);
}

TEST(MapHandToViewTest, PlainRotatedAndAnchored) {
    const QVector3D hand[2] = {{0.01f, 0.02f, 0.03f}, {0.05f, 0.07f, 0.11f}};
    QVector3D out[2];
    HandTransform t;
    t.sideOffset = 0.15f;
    mapHandToView(hand, 2, t, out);
    // The plain mapping negates x and swaps y and z, with the offset inside the negation: (0.05,
    // 0.07, 0.11) becomes (-(0.05 + 0.15), 0.11, 0.07).
    EXPECT_EQ(out[1], QVector3D(-0.2f, 0.11f, 0.07f));
    // A zero rotation counts as none.
    t.useRotation = true;
    t.rotation = QQuaternion(0, 0, 0, 0);
    mapHandToView(hand, 2, t, out);
    EXPECT_EQ(out[1], QVector3D(-0.2f, 0.11f, 0.07f));
    // Identity rotation gives the plain mapping.
    t.rotation = QQuaternion(2, 0, 0, 0);
    mapHandToView(hand, 2, t, out);
    EXPECT_NEAR((out[1] - QVector3D(-0.2f, 0.11f, 0.07f)).length(), 0.0f, 1e-6f);
    // Anchored: the wrist sits at the anchor.
    t.useAnchor = true;
    t.anchor = QVector3D(1, 1, 1);
    t.rotation = QQuaternion::fromAxisAndAngle(0, 1, 0, 180);
    mapHandToView(hand, 2, t, out);
    EXPECT_NEAR((out[0] - QVector3D(1, 1, 1)).length(), 0.0f, 1e-6f);
    // From the wrist the point is (0.04, 0.05, 0.08) away, mapped to (-0.04, 0.08, 0.05) and
    // turned by 180 degrees about y to (0.04, 0.08, -0.05). Added to the anchor this gives the
    // expected values; sideOffset is still 0.15 but has no part in it.
    EXPECT_NEAR((out[1] - QVector3D(1.04f, 1.08f, 0.95f)).length(), 0.0f, 1e-6f);
}

}  // namespace
}  // namespace zeq
