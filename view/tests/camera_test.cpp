/*
 * Checks the camera of HandSceneRenderer through numbers alone: tests set a page, an orbit or a
 * pan, then read target, direction and distance back with cameraFrame. The result is compared with
 * another frame that must be equal, or with a value worked out by hand. The fixture builds a new
 * renderer for each test, so page, orbit and pan offset start from their defaults.
 */
#include <zeq/hand_scene_renderer.h>

#include <gtest/gtest.h>

namespace zeq {
namespace {

struct Frame {
    QVector3D target, direction;
    float distance = 0;
};

Frame frameOf(const HandSceneRenderer& r, float aspect) {
    Frame f;
    r.cameraFrame(aspect, f.target, f.direction, f.distance);
    return f;
}

void expectSame(const Frame& a, const Frame& b) {
    EXPECT_NEAR((a.target - b.target).length(), 0.0f, 1e-6f);
    EXPECT_NEAR((a.direction - b.direction).length(), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(a.distance, b.distance);
}

class CameraTest : public ::testing::Test {
protected:
    HandSceneRenderer r_;
    void page(const QString& p) { r_.applyViewConfig(p, true, true, false, "trackball", 0.8, "debug", "lit", "none", false); }
};

TEST_F(CameraTest, ZoomAndAspectClamp) {
    r_.setOrbit(0, 0, 0.1f);
    const Frame z01 = frameOf(r_, 1.0f);
    r_.setOrbit(0, 0, 0.2f);
    expectSame(z01, frameOf(r_, 1.0f));
    r_.setOrbit(0, 0, 9.0f);
    const Frame z9 = frameOf(r_, 1.0f);
    r_.setOrbit(0, 0, 5.0f);
    expectSame(z9, frameOf(r_, 1.0f));
    expectSame(frameOf(r_, 0.1f), frameOf(r_, 0.25f));
}

TEST_F(CameraTest, PitchStopsAt14Radians) {
    r_.setOrbit(0, 2.0f, 1);
    const Frame high = frameOf(r_, 1.0f);
    // The stop applies to the orbit pitch plus a built-in 0.09966865: 1.31033 + 0.09966865 is
    // 1.41, just past 1.4. The sine of 1.4 is the 0.98544973 expected below.
    r_.setOrbit(0, 1.4f - 0.09966865f + 0.01f, 1);
    expectSame(high, frameOf(r_, 1.0f));
    EXPECT_FLOAT_EQ(high.direction.y(), 0.98544973f);
    r_.setOrbit(0, -2.0f, 1);
    EXPECT_FLOAT_EQ(frameOf(r_, 1.0f).direction.y(), -0.98544973f);
}

TEST_F(CameraTest, DefaultFrameLooksFromPlusZBehindAndAbove) {
    const Frame f = frameOf(r_, 1.0f);
    // Hand page: 0.26 x 0.32 m box at aspect 1: height governs.
    EXPECT_FLOAT_EQ(f.distance, 1.55f * 0.32f / 0.82842714f);
    EXPECT_NEAR(f.target.y(), 0.09f, 1e-6f);
    EXPECT_NEAR(f.direction.x(), 0.0f, 1e-6f);
    EXPECT_LT(f.direction.z(), 0.0f);  // yaw + pi
    EXPECT_GT(f.direction.y(), 0.0f);
}

TEST_F(CameraTest, PageBoxes) {
    const float wide = 2.0f;  // wide enough that width never governs at this aspect... except 1.1 m
    page("body");
    // Aspect 0.5 halves the visible width, so the box width sets the distance: 1.55 * 1.1 /
    // 0.41421357 is about 4.12 m.
    EXPECT_FLOAT_EQ(frameOf(r_, 0.5f).distance, 1.55f * 1.1f / (0.5f * 0.82842714f));
    EXPECT_NEAR(frameOf(r_, wide).target.y(), 0.9f, 1e-6f);
    page("raw");
    EXPECT_FLOAT_EQ(frameOf(r_, 0.5f).distance, 1.55f * 0.3f / (0.5f * 0.82842714f));
    page("glb");
    EXPECT_FLOAT_EQ(frameOf(r_, 0.5f).distance, 1.55f * 0.26f / (0.5f * 0.82842714f));
}

TEST_F(CameraTest, PanMovesAlongTheViewPlaneAndEmptyPansDoNothing) {
    r_.pan(800, 600, 0, 0);
    EXPECT_EQ(r_.targetOffset(), QVector3D());
    // With a viewport side of zero the offset must stay as it is, since pixels cannot be turned
    // into metres.
    r_.pan(0, 600, 10, 10);
    r_.pan(800, 0, 10, 10);
    EXPECT_EQ(r_.targetOffset(), QVector3D());
    const Frame f = frameOf(r_, 800.0f / 600.0f);
    r_.pan(800, 600, 100, 0);
    // The distance is 0.5987 m at 4:3 too, so 600 pixels span 0.496 m and 100 pixels move the
    // target about 0.083 m.
    const float metresPerPixel = 2.0f * 0.41421357f * f.distance / 600.0f;
    // Dragging right moves the target left on screen: right = y x direction.
    const QVector3D right = QVector3D::crossProduct({0, 1, 0}, f.direction).normalized();
    EXPECT_NEAR((r_.targetOffset() + right * 100 * metresPerPixel).length(), 0.0f, 1e-6f);
    r_.resetCamera();
    EXPECT_EQ(r_.targetOffset(), QVector3D());
}

}  // namespace
}  // namespace zeq
