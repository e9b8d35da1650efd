// Paints the scene into an offscreen framebuffer with a real OpenGL 3.3 core
// context, saves each case as a PNG and checks pixels at points projected
// with the renderer's own camera. Flat light keeps instanced colours exact.

#include "gl_render_fixture.h"

namespace zeq {
namespace {

using gltest::kBackground;
using gltest::kHeight;
using gltest::kWidth;
using gltest::near;
using gltest::Rgb;

// A case runs in the order initializeGL, configure, updateFrame where raw tips are needed, then
// paint; pixel and pixelAt then read the picture of the latest paint.
class SceneRenderTest : public gltest::RenderFixture {
protected:
    // Each case initialises the renderer itself: some change a shader first.
    void SetUp() override { makeContextAndRenderer(); }

    // Here grid comes before axes, but applyViewConfig is handed axes first, so a call that sets
    // just one of the two flags has to follow this helper's order.
    void configure(const QString& page, const QString& rawStyle, const QString& handStyle, bool grid = false,
                   bool axes = false, bool trails = false) {
        renderer_->applyViewConfig(page, axes, grid, trails, rawStyle, 0.8, handStyle, "flat", "none", false);
    }

    static HandFrameSnapshot rawHand(int hand) {
        HandFrameSnapshot s;
        s.hand = hand;
        // Slots run from x = -0.05 in steps of 0.025, so slot 5 sits at 0.075, with heights
        // alternating between 0.06 and 0.07 so that neighbours stay apart in the picture.
        for (int t = 0; t < kTipSlotCount; ++t) {
            s.tipValid[t] = 1;
            s.tipPos[t][0] = -0.05f + 0.025f * t;  // spread across the view
            s.tipPos[t][1] = 0.06f + 0.01f * (t % 2);
            s.tipPos[t][2] = 0.0f;
            // The scalar part comes first, so this makes the identity rotation.
            s.tipQuat[t][0] = 1.0f;
        }
        return s;
    }
};

TEST_F(SceneRenderTest, BackgroundInTheCornersAndNothingAtZeroSize) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug");
    paint("background");
    for (QPoint c : {QPoint(0, 0), QPoint(kWidth - 1, 0), QPoint(0, kHeight - 1), QPoint(kWidth - 1, kHeight - 1)})
        EXPECT_TRUE(near(pixel(c), kBackground)) << pixel(c);
    // A zero-sized paint leaves the picture and the GL state alone.
    gl_->glClearColor(1, 0, 0, 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    // Both hands carry IK, so a paint that got past the size check would mark hand 0 as seen;
    // ikSeen staying false shows that the early return also leaves the renderer's own state alone.
    renderer_->paint(0, kHeight, fingersUpHand(0), fingersUpHand(1));
    renderer_->paint(kWidth, 0, fingersUpHand(0), fingersUpHand(1));
    EXPECT_EQ(gl_->glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_FALSE(renderer_->ikSeen(0));
    // The two paints above went straight to the renderer, not through the fixture's paint, so the
    // picture has to be fetched by hand.
    image_ = framebufferImage();
    EXPECT_TRUE(near(pixel({400, 300}), {255, 0, 0}));
}

TEST_F(SceneRenderTest, InitialiseTwiceCreatesNothingAndReleaseRebuilds) {
    ASSERT_TRUE(renderer_->initializeGL());
    GLuint before = 0, after = 0;
    // Buffer names serve as a counter. The first probe stays alive while the second is generated,
    // so the second name is one higher unless initializeGL generated buffers in between. This
    // relies on the driver handing out names in sequence.
    gl_->glGenBuffers(1, &before);
    ASSERT_TRUE(renderer_->initializeGL());
    gl_->glGenBuffers(1, &after);
    EXPECT_EQ(after, before + 1);
    gl_->glDeleteBuffers(1, &before);
    gl_->glDeleteBuffers(1, &after);
    renderer_->releaseGL();
    EXPECT_FALSE(renderer_->isReady());
    // Releasing again with nothing left to release has to be harmless, and the next initializeGL
    // must still build everything anew.
    renderer_->releaseGL();
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug");
    paint("reinitialised", fingersUpHand(0));
    EXPECT_TRUE(near(pixelAt(viewJoint(fingersUpHand(0), 0)), {143, 211, 255})) << pixelAt(viewJoint(fingersUpHand(0), 0));
}

TEST_F(SceneRenderTest, RawTrackballTipColours) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("raw", "trackball", "debug");
    const HandFrameSnapshot right = rawHand(1);
    renderer_->updateFrame(right);
    paint("raw_trackball", HandFrameSnapshot{}, right);
    const Rgb colours[kTipSlotCount] = {{255, 107, 107}, {255, 217, 61}, {107, 203, 119},
                                        {77, 150, 255},  {199, 125, 255}, {94, 234, 212}};
    for (int t = 0; t < kTipSlotCount; ++t) {
        // The position is read back from the renderer and not taken from rawHand, so the sample
        // follows whatever placement the renderer gives the tip.
        const Rgb got = pixelAt(renderer_->tipPosition(1, t));
        EXPECT_TRUE(near(got, colours[t])) << t << " " << got;
    }
}

TEST_F(SceneRenderTest, RawSensorPageDrawsHousingsWithNodeAxes) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("raw", "sensor", "debug");
    const HandFrameSnapshot right = rawHand(1);
    renderer_->updateFrame(right);
    paint("raw_sensor", HandFrameSnapshot{}, right);
    ASSERT_TRUE(renderer_->ensureSensorMeshes()) << "generated housings not found";
    for (int m = 0; m < 3; ++m) EXPECT_TRUE(renderer_->sensorMesh(m).isUploaded()) << m;
    // Board at the origin (one live hand), behind and below the nodes.
    const QMatrix4x4 board = [] {
        // QMatrix4x4 calls multiply on the right, so a point is translated first and rotated
        // second: the origin goes to (0, -0.02, 0.0163) and then to (0, -0.02, -0.0163).
        QMatrix4x4 m;
        m.rotate(180.0f, 0, 1, 0);
        m.translate(0.0f, -0.02f, 0.0163f);
        return m;
    }();
    // With a tolerance of 2, nearly any difference from the background counts as covered, so the
    // check does not depend on how the board is shaded.
    EXPECT_FALSE(near(pixelAt(board.map(QVector3D())), kBackground, 2)) << pixelAt(board.map(QVector3D()));
    for (int t = 0; t < kTipSlotCount; ++t) {
        QMatrix4x4 node;
        // Read from the bottom up: the fixed offset, a quarter turn about x that takes (x, y, z)
        // to (x, -z, y), then the move to the tip. The mesh origin thus lands at (0.04419, 0.021,
        // 0.00692) from the tip.
        node.translate(renderer_->tipPosition(1, t));
        node.rotate(90.0f, 1, 0, 0);
        node.translate(0.04419f, 0.00692f, -0.021f);
        // Tip slot 0, the thumb, has mesh 2 and the other slots share mesh 1; each is sampled at
        // its own mesh's centre.
        const float* c = renderer_->sensorMesh(t == 0 ? 2 : 1).centre();
        const QPoint at = project(node.map(QVector3D(c[0], c[1], c[2])));
        EXPECT_FALSE(near(pixel(at), kBackground, 2)) << t;
    }
    // The thumb's housing is the red one.
    QMatrix4x4 thumb;
    // These three steps must match the node transform in the loop above, or the sample misses the
    // housing.
    thumb.translate(renderer_->tipPosition(1, 0));
    thumb.rotate(90.0f, 1, 0, 0);
    thumb.translate(0.04419f, 0.00692f, -0.021f);
    const Rgb red = pixel(project(thumb.map(QVector3D(0.004f, 0.004f, 0.0f))));
    // A margin is used instead of an exact colour; the grey background, with equal channels,
    // cannot pass it.
    EXPECT_GT(red.r, red.g + 30) << red;
}

TEST_F(SceneRenderTest, DebugHandColoursSideOffsetAndForearmPose) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug");
    const HandFrameSnapshot left = fingersUpHand(0), right = fingersUpHand(1);
    paint("debug_left_only", left);
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0)), {143, 211, 255})) << pixelAt(viewJoint(left, 0));
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 12)), {255, 204, 102})) << pixelAt(viewJoint(left, 12));
    // Finger f owns joints 1 + 4f to 4 + 4f, so the middle finger has 9 to 12: 12 is its tip and
    // 10 to 11 its middle bone.
    const QVector3D boneMid = 0.5f * (viewJoint(left, 10) + viewJoint(left, 11));
    EXPECT_TRUE(near(pixelAt(boneMid), {136, 153, 170})) << pixelAt(boneMid);

    // This picture is not sampled; the paint is needed because it lets the renderer see IK from
    // both hands, which switches the side offset on for the paints that follow.
    paint("debug_both", left, right);
    // Once both had IK: 0.15 m apart to either side, also when one stops.
    paint("debug_left_after_both", left);
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0, 0.15f)), {143, 211, 255})) << pixelAt(viewJoint(left, 0, 0.15f));
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0)), kBackground)) << pixelAt(viewJoint(left, 0));
    // The camera now frames a 0.48 m wide box.
    QVector3D t, d;
    float dist = 0;
    renderer_->cameraFrame(0.5f, t, d, dist);
    // The 0.5 passed to cameraFrame returns in the divisor, so the box's width sets the distance:
    // 0.744 / 0.41421 is about 1.796.
    EXPECT_FLOAT_EQ(dist, 1.55f * 0.48f / (0.5f * 0.82842714f));

    // A locating forearm pose places the wrist at its position.
    const QVector3D anchor(0.05f, 0.12f, 0.0f);
    // The side offset is still in force from the paints above, so a wrist found exactly at the
    // anchor shows that the offset is not added to a forearm pose.
    renderer_->setForearmPose('L', true, true, anchor, QQuaternion(), {}, {}, false);
    paint("debug_forearm_pose", left);
    EXPECT_TRUE(near(pixelAt(anchor), {143, 211, 255})) << pixelAt(anchor);
}

TEST_F(SceneRenderTest, CapsuleFingersBlendOverTheBones) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "capsule");
    const HandFrameSnapshot left = fingersUpHand(0);
    paint("capsule", left);
    // Middle finger, middle segment: one front layer at alpha 0.35 over the
    // background, a few pixels beside the bone line.
    const QPoint mid = project(0.5f * (viewJoint(left, 10) + viewJoint(left, 11))) + QPoint(5, 0);
    // Works out to (49, 84, 108). A second blended layer, such as the capsule's back wall, would
    // lift green to about 108 and fail the check.
    const Rgb want{int(0.35 * 52 + 0.65 * 48 + 0.5), int(0.35 * 152 + 0.65 * 48 + 0.5), int(0.35 * 219 + 0.65 * 48 + 0.5)};
    EXPECT_TRUE(near(pixel(mid), want)) << pixel(mid) << " want " << want;
    // On the bone line the capsule tints the line colour (0, 209, 255).
    const QPoint onLine = project(0.5f * (viewJoint(left, 10) + viewJoint(left, 11)));
    // Works out to (18, 189, 242), which needs the line drawn before the capsule blends over it.
    // The line is thin, so anyNear also accepts a pixel close by.
    const Rgb lineUnder{int(0.35 * 52 + 0.5), int(0.35 * 152 + 0.65 * 209 + 0.5), int(0.35 * 219 + 0.65 * 255 + 0.5)};
    EXPECT_TRUE(anyNear(onLine, lineUnder)) << pixel(onLine) << " want " << lineUnder;
}

TEST_F(SceneRenderTest, BodyStickFigureStandsUpright) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("body", "trackball", "debug");
    renderer_->setBodyFilter("none");
    // Body library frame: z up. Foot, hip, head on one vertical line.
    const std::vector<QVector3D> joints{{0.0f, 0.0f, 0.9f}, {0.0f, 0.0f, 0.05f}, {0.0f, 0.0f, 1.7f}};
    // Waist is the root and parent of the other two. Library (x, y, z) shows at view (y, z, x), so
    // the head at z = 1.7 is looked for at view y = 1.7.
    renderer_->setBodyJoints(true, joints, {-1, 0, 0}, {"Waist", "LeftFoot", "Head"}, {});
    paint("body");
    const QPoint head = project({0.0f, 1.7f, 0.0f});
    const QPoint foot = project({0.0f, 0.05f, 0.0f});
    // Pixel rows count downwards from the top, so the higher point has the smaller y.
    EXPECT_LT(head.y(), foot.y());
    // Beside the vertical bone, still inside the 6.5 pixel joint points.
    const QPoint aside(2, 0);
    EXPECT_TRUE(near(pixel(head + aside), {240, 192, 64})) << pixel(head + aside);
    EXPECT_TRUE(near(pixel(foot + aside), {240, 192, 64})) << pixel(foot + aside);
    EXPECT_TRUE(anyNear(project({0.0f, 1.3f, 0.0f}), {176, 184, 192})) << pixel(project({0.0f, 1.3f, 0.0f}));
    // Bad joint sets draw what is sound and raise no GL error.
    std::vector<QVector3D> many(300, QVector3D(0.1f, 0.0f, 1.0f));
    many[3] = QVector3D(NAN, 0.0f, 0.0f);
    // Seven parents for 300 joints: joint 3 is NaN, joint 4 points past the end, joint 5 has a
    // negative parent other than -1, joint 6 is its own parent, and the rest have no entry. The
    // name list is empty as well.
    renderer_->setBodyJoints(true, many, {-1, 0, 0, 7, 999, -5, 6}, {}, {});
    paint("body_bad");
}

TEST_F(SceneRenderTest, AxesAndGridNearTheOrigin) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug", true, true);
    paint("axes_grid");
    EXPECT_TRUE(near(pixelAt({0.072f, 0.0f, 0.0f}), {255, 51, 51})) << pixelAt({0.072f, 0.0f, 0.0f});
    EXPECT_TRUE(near(pixelAt({0.0f, 0.072f, 0.0f}), {51, 204, 84})) << pixelAt({0.0f, 0.072f, 0.0f});
    // The major line x = 0, 0.3 m in front of the origin: grey 0.706 at
    // alpha 0.58 x fade over the background.
    const float fade = 1.0f - 0.25f * 0.18f * 0.18f;
    const float a = 0.58f * fade;
    // fade is about 0.992 and a about 0.575, which gives a grey of 124.
    const int grey = int(a * 0.706f * 255.0f + (1.0f - a) * 48.0f + 0.5f);
    EXPECT_TRUE(anyNear(project({0.0f, 0.0f, -0.3f}), {grey, grey, grey})) << pixelAt({0.0f, 0.0f, -0.3f});
}

TEST_F(SceneRenderTest, TrailsAgeOutAfter3300Ms) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("raw", "trackball", "debug", false, false, true);
    HandFrameSnapshot s = rawHand(1);
    for (int i = 0; i < 5; ++i) {
        s.tipPos[2][2] = 0.01f * i;
        renderer_->updateFrame(s);
        nowMs_ += 10;
    }
    paint("trails", HandFrameSnapshot{}, s);
    EXPECT_EQ(renderer_->trail(1, 2).count, 5);
    // The samples were taken 50 to 10 ms before this point, so after the jump even the youngest is
    // 3310 ms old. No updateFrame follows, so the trail has to empty without new samples arriving.
    nowMs_ += 3300;
    paint("trails_aged", HandFrameSnapshot{}, s);
    EXPECT_EQ(renderer_->trail(1, 2).count, 0);
}

TEST_F(SceneRenderTest, LitStageThatFailsLeavesUnlitHands) {
    // The source has to be replaced before initializeGL compiles it. Initialisation must still
    // succeed, with just the lit stage reported as not linked.
    renderer_->setInstancedLitFragmentSource("#version 330 core\nthis does not compile\n");
    ASSERT_TRUE(renderer_->initializeGL());
    EXPECT_FALSE(renderer_->instancedLitLinked());
    configure("glb", "trackball", "debug");
    const HandFrameSnapshot left = fingersUpHand(0);
    paint("unlit_debug", left);
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0)), {143, 211, 255})) << pixelAt(viewJoint(left, 0));
    configure("raw", "trackball", "debug");
    const HandFrameSnapshot right = rawHand(1);
    renderer_->updateFrame(right);
    paint("unlit_trackball", HandFrameSnapshot{}, right);
    EXPECT_TRUE(near(pixelAt(renderer_->tipPosition(1, 0)), {255, 107, 107}));
    configure("glb", "trackball", "capsule");
    paint("unlit_capsule", left);
}

TEST_F(SceneRenderTest, DegenerateSnapshotsRaiseNoGlError) {
    ASSERT_TRUE(renderer_->initializeGL());
    HandFrameSnapshot bad = fingersUpHand(0);
    bad.jointPos[5][0] = NAN;
    bad.jointPos[7][1] = INFINITY;
    // Joints 13 to 16 are the whole ring finger; placed on one point, they give bones of zero
    // length and no direction.
    for (int k = 13; k <= 16; ++k) bad.jointPos[k][0] = bad.jointPos[k][1] = bad.jointPos[k][2] = 0.0f;
    bad.trackPointsValid = 1;
    bad.forearmValid = 1;
    bad.forearmQuat[0] = NAN;
    bad.coilRootValid = 1;
    // Wrist rotation brings the NaN forearm quaternion into use, and the source axes do the same
    // for the coil root pose; without these switches the bad values could go unread.
    renderer_->setWristRotation(true);
    renderer_->setShowSourceAxes(true);
    renderer_->setAhrsOrientation('L', true, true, QQuaternion(INFINITY, 0, 0, 0));
    for (const char* style : {"debug", "capsule", "mesh"}) {
        renderer_->applyViewConfig("glb", true, true, false, "trackball", 0.8, style, "lit", "none", true);
        paint(QStringLiteral("degenerate_") + QLatin1String(style), bad, bad);
    }
    HandFrameSnapshot raw = rawHand(0);
    // Clearing the scalar part of an identity leaves a quaternion of length zero, which cannot be
    // normalised.
    raw.tipQuat[1][0] = 0.0f;
    raw.tipPos[2][0] = NAN;
    // Trails are on and the filter is not "none", so the NaN tip passes through updateFrame with
    // both active before it is painted.
    renderer_->applyViewConfig("raw", true, true, true, "trackball", 0.8, "debug", "lit", "weak", false);
    renderer_->updateFrame(raw);
    paint("raw_degenerate", raw);
}

}  // namespace
}  // namespace zeq
