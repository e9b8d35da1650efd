// Paints the scene into an offscreen framebuffer with a real OpenGL 3.3 core
// context, saves each case as a PNG and checks pixels at points projected
// with the renderer's own camera. Flat light keeps instanced colours exact.

#include <zeq/hand_scene_renderer.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

#include <memory>

namespace zeq {
namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Rgb {
    int r, g, b;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

bool near(const Rgb& a, const Rgb& b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

const Rgb kBackground{48, 48, 48};

class SceneRenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "view_gl_tests";
        static char* argv[] = {name, nullptr};
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        format.setDepthBufferSize(24);
        QSurfaceFormat::setDefaultFormat(format);
        app_ = new QGuiApplication(argc, argv);
    }

    void SetUp() override {
        context_ = std::make_unique<QOpenGLContext>();
        context_->setFormat(QSurfaceFormat::defaultFormat());
        ASSERT_TRUE(context_->create());
        surface_ = std::make_unique<QOffscreenSurface>();
        surface_->setFormat(context_->format());
        surface_->create();
        ASSERT_TRUE(context_->makeCurrent(surface_.get()));
        ASSERT_GE(context_->format().majorVersion() * 10 + context_->format().minorVersion(), 33);
        fbo_ = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight,
                                                          QOpenGLFramebufferObject::CombinedDepthStencil);
        ASSERT_TRUE(fbo_->bind());
        gl_ = context_->extraFunctions();
        renderer_ = std::make_unique<HandSceneRenderer>([this] { return nowMs_; });
    }

    void TearDown() override {
        if (renderer_) renderer_->releaseGL();
        renderer_.reset();
        fbo_.reset();
        if (context_) context_->doneCurrent();
    }

    void configure(const QString& page, const QString& rawStyle, const QString& handStyle, bool grid = false,
                   bool axes = false, bool trails = false) {
        renderer_->applyViewConfig(page, axes, grid, trails, rawStyle, 0.8, handStyle, "flat", "none", false);
    }

    // Paints, checks the GL error state and saves the picture.
    void paint(const char* name, const HandFrameSnapshot& left = {}, const HandFrameSnapshot& right = {}) {
        renderer_->paint(kWidth, kHeight, left, right);
        EXPECT_EQ(gl_->glGetError(), GLenum(GL_NO_ERROR)) << name;
        image_ = framebufferImage();
        QDir().mkpath(ZELORA_SCREENSHOT_DIR);
        image_.save(QDir(ZELORA_SCREENSHOT_DIR).filePath(QString::fromLatin1(name) + ".png"));
    }

    // The colour bytes as the window would show them: blended pixels carry
    // an alpha below 1 that must not be divided out.
    QImage framebufferImage() const {
        QImage image = fbo_->toImage();
        if (image.format() == QImage::Format_RGBA8888_Premultiplied)
            image.reinterpretAsFormat(QImage::Format_RGBX8888);
        else if (image.format() == QImage::Format_ARGB32_Premultiplied)
            image.reinterpretAsFormat(QImage::Format_RGB32);
        return image;
    }

    QPoint project(const QVector3D& p) const {
        QVector3D target, direction;
        float distance = 0;
        const float aspect = float(kWidth) / float(kHeight);
        renderer_->cameraFrame(aspect, target, direction, distance);
        QMatrix4x4 projection;
        projection.perspective(45.0f, aspect, 0.001f, 40.0f);
        QMatrix4x4 view;
        view.lookAt(target + direction * distance, target, QVector3D(0, 1, 0));
        const QVector3D ndc = (projection * view).map(p);
        return QPoint(int((ndc.x() + 1.0f) * 0.5f * kWidth), int((1.0f - ndc.y()) * 0.5f * kHeight));
    }

    Rgb pixel(const QPoint& at) const {
        const QRgb c = image_.pixel(at);
        return {qRed(c), qGreen(c), qBlue(c)};
    }
    Rgb pixelAt(const QVector3D& p) const { return pixel(project(p)); }

    // Thin lines may land one pixel either side of the projected point.
    bool anyNear(const QPoint& at, const Rgb& want, int radius = 1) const {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (near(pixel(at + QPoint(dx, dy)), want)) return true;
        return false;
    }

    static HandFrameSnapshot rawHand(int hand) {
        HandFrameSnapshot s;
        s.hand = hand;
        for (int t = 0; t < kTipSlotCount; ++t) {
            s.tipValid[t] = 1;
            s.tipPos[t][0] = -0.05f + 0.025f * t;  // spread across the view
            s.tipPos[t][1] = 0.06f + 0.01f * (t % 2);
            s.tipPos[t][2] = 0.0f;
            s.tipQuat[t][0] = 1.0f;
        }
        return s;
    }

    // Hand-frame joints: fingers up (hand-frame z is view y), 30 mm bones.
    static HandFrameSnapshot ikHand(int hand) {
        HandFrameSnapshot s;
        s.hand = hand;
        s.ikValid = 1;
        for (int f = 0; f < 5; ++f) {
            for (int k = 0; k < 4; ++k) {
                float* j = s.jointPos[1 + 4 * f + k];
                j[0] = -0.04f + 0.02f * f;
                j[1] = 0.0f;
                j[2] = 0.03f + 0.03f * k;
            }
        }
        for (auto& q : s.jointQuat) q[0] = 1.0f;
        return s;
    }
    static QVector3D viewJoint(const HandFrameSnapshot& s, int j, float sideOffset = 0.0f) {
        return QVector3D(-(s.jointPos[j][0] + sideOffset), s.jointPos[j][2], s.jointPos[j][1]);
    }

    static inline QGuiApplication* app_ = nullptr;
    std::unique_ptr<QOpenGLContext> context_;
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<QOpenGLFramebufferObject> fbo_;
    QOpenGLExtraFunctions* gl_ = nullptr;
    std::unique_ptr<HandSceneRenderer> renderer_;
    std::int64_t nowMs_ = 50000;
    QImage image_;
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
    renderer_->paint(0, kHeight, ikHand(0), ikHand(1));
    renderer_->paint(kWidth, 0, ikHand(0), ikHand(1));
    EXPECT_EQ(gl_->glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_FALSE(renderer_->ikSeen(0));
    image_ = framebufferImage();
    EXPECT_TRUE(near(pixel({400, 300}), {255, 0, 0}));
}

TEST_F(SceneRenderTest, InitialiseTwiceCreatesNothingAndReleaseRebuilds) {
    ASSERT_TRUE(renderer_->initializeGL());
    GLuint before = 0, after = 0;
    gl_->glGenBuffers(1, &before);
    ASSERT_TRUE(renderer_->initializeGL());
    gl_->glGenBuffers(1, &after);
    EXPECT_EQ(after, before + 1);
    gl_->glDeleteBuffers(1, &before);
    gl_->glDeleteBuffers(1, &after);
    renderer_->releaseGL();
    EXPECT_FALSE(renderer_->isReady());
    renderer_->releaseGL();
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug");
    paint("reinitialised", ikHand(0));
    EXPECT_TRUE(near(pixelAt(viewJoint(ikHand(0), 0)), {143, 211, 255})) << pixelAt(viewJoint(ikHand(0), 0));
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
        QMatrix4x4 m;
        m.rotate(180.0f, 0, 1, 0);
        m.translate(0.0f, -0.02f, 0.0163f);
        return m;
    }();
    EXPECT_FALSE(near(pixelAt(board.map(QVector3D())), kBackground, 2)) << pixelAt(board.map(QVector3D()));
    for (int t = 0; t < kTipSlotCount; ++t) {
        QMatrix4x4 node;
        node.translate(renderer_->tipPosition(1, t));
        node.rotate(90.0f, 1, 0, 0);
        node.translate(0.04419f, 0.00692f, -0.021f);
        const float* c = renderer_->sensorMesh(t == 0 ? 2 : 1).centre();
        const QPoint at = project(node.map(QVector3D(c[0], c[1], c[2])));
        EXPECT_FALSE(near(pixel(at), kBackground, 2)) << t;
    }
    // The thumb's housing is the red one.
    QMatrix4x4 thumb;
    thumb.translate(renderer_->tipPosition(1, 0));
    thumb.rotate(90.0f, 1, 0, 0);
    thumb.translate(0.04419f, 0.00692f, -0.021f);
    const Rgb red = pixel(project(thumb.map(QVector3D(0.004f, 0.004f, 0.0f))));
    EXPECT_GT(red.r, red.g + 30) << red;
}

TEST_F(SceneRenderTest, DebugHandColoursSideOffsetAndForearmPose) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "debug");
    const HandFrameSnapshot left = ikHand(0), right = ikHand(1);
    paint("debug_left_only", left);
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0)), {143, 211, 255})) << pixelAt(viewJoint(left, 0));
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 12)), {255, 204, 102})) << pixelAt(viewJoint(left, 12));
    const QVector3D boneMid = 0.5f * (viewJoint(left, 10) + viewJoint(left, 11));
    EXPECT_TRUE(near(pixelAt(boneMid), {136, 153, 170})) << pixelAt(boneMid);

    paint("debug_both", left, right);
    // Once both had IK: 0.15 m apart to either side, also when one stops.
    paint("debug_left_after_both", left);
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0, 0.15f)), {143, 211, 255})) << pixelAt(viewJoint(left, 0, 0.15f));
    EXPECT_TRUE(near(pixelAt(viewJoint(left, 0)), kBackground)) << pixelAt(viewJoint(left, 0));
    // The camera now frames a 0.48 m wide box.
    QVector3D t, d;
    float dist = 0;
    renderer_->cameraFrame(0.5f, t, d, dist);
    EXPECT_FLOAT_EQ(dist, 1.55f * 0.48f / (0.5f * 0.82842714f));

    // A locating forearm pose places the wrist at its position.
    const QVector3D anchor(0.05f, 0.12f, 0.0f);
    renderer_->setForearmPose('L', true, true, anchor, QQuaternion(), {}, {}, false);
    paint("debug_forearm_pose", left);
    EXPECT_TRUE(near(pixelAt(anchor), {143, 211, 255})) << pixelAt(anchor);
}

TEST_F(SceneRenderTest, CapsuleFingersBlendOverTheBones) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("glb", "trackball", "capsule");
    const HandFrameSnapshot left = ikHand(0);
    paint("capsule", left);
    // Middle finger, middle segment: one front layer at alpha 0.35 over the
    // background, a few pixels beside the bone line.
    const QPoint mid = project(0.5f * (viewJoint(left, 10) + viewJoint(left, 11))) + QPoint(5, 0);
    const Rgb want{int(0.35 * 52 + 0.65 * 48 + 0.5), int(0.35 * 152 + 0.65 * 48 + 0.5), int(0.35 * 219 + 0.65 * 48 + 0.5)};
    EXPECT_TRUE(near(pixel(mid), want)) << pixel(mid) << " want " << want;
    // On the bone line the capsule tints the line colour (0, 209, 255).
    const QPoint onLine = project(0.5f * (viewJoint(left, 10) + viewJoint(left, 11)));
    const Rgb lineUnder{int(0.35 * 52 + 0.5), int(0.35 * 152 + 0.65 * 209 + 0.5), int(0.35 * 219 + 0.65 * 255 + 0.5)};
    EXPECT_TRUE(anyNear(onLine, lineUnder)) << pixel(onLine) << " want " << lineUnder;
}

TEST_F(SceneRenderTest, BodyStickFigureStandsUpright) {
    ASSERT_TRUE(renderer_->initializeGL());
    configure("body", "trackball", "debug");
    renderer_->setBodyFilter("none");
    // Body library frame: z up. Foot, hip, head on one vertical line.
    const std::vector<QVector3D> joints{{0.0f, 0.0f, 0.9f}, {0.0f, 0.0f, 0.05f}, {0.0f, 0.0f, 1.7f}};
    renderer_->setBodyJoints(true, joints, {-1, 0, 0}, {"Waist", "LeftFoot", "Head"}, {});
    paint("body");
    const QPoint head = project({0.0f, 1.7f, 0.0f});
    const QPoint foot = project({0.0f, 0.05f, 0.0f});
    EXPECT_LT(head.y(), foot.y());
    // Beside the vertical bone, still inside the 6.5 pixel joint points.
    const QPoint aside(2, 0);
    EXPECT_TRUE(near(pixel(head + aside), {240, 192, 64})) << pixel(head + aside);
    EXPECT_TRUE(near(pixel(foot + aside), {240, 192, 64})) << pixel(foot + aside);
    EXPECT_TRUE(anyNear(project({0.0f, 1.3f, 0.0f}), {176, 184, 192})) << pixel(project({0.0f, 1.3f, 0.0f}));
    // Bad joint sets draw what is sound and raise no GL error.
    std::vector<QVector3D> many(300, QVector3D(0.1f, 0.0f, 1.0f));
    many[3] = QVector3D(NAN, 0.0f, 0.0f);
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
    nowMs_ += 3300;
    paint("trails_aged", HandFrameSnapshot{}, s);
    EXPECT_EQ(renderer_->trail(1, 2).count, 0);
}

TEST_F(SceneRenderTest, LitStageThatFailsLeavesUnlitHands) {
    renderer_->setInstancedLitFragmentSource("#version 330 core\nthis does not compile\n");
    ASSERT_TRUE(renderer_->initializeGL());
    EXPECT_FALSE(renderer_->instancedLitLinked());
    configure("glb", "trackball", "debug");
    const HandFrameSnapshot left = ikHand(0);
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
    HandFrameSnapshot bad = ikHand(0);
    bad.jointPos[5][0] = NAN;
    bad.jointPos[7][1] = INFINITY;
    for (int k = 13; k <= 16; ++k) bad.jointPos[k][0] = bad.jointPos[k][1] = bad.jointPos[k][2] = 0.0f;
    bad.trackPointsValid = 1;
    bad.forearmValid = 1;
    bad.forearmQuat[0] = NAN;
    bad.coilRootValid = 1;
    renderer_->setWristRotation(true);
    renderer_->setShowSourceAxes(true);
    renderer_->setAhrsOrientation('L', true, true, QQuaternion(INFINITY, 0, 0, 0));
    for (const char* style : {"debug", "capsule", "mesh"}) {
        renderer_->applyViewConfig("glb", true, true, false, "trackball", 0.8, style, "lit", "none", true);
        paint((std::string("degenerate_") + style).c_str(), bad, bad);
    }
    HandFrameSnapshot raw = rawHand(0);
    raw.tipQuat[1][0] = 0.0f;
    raw.tipPos[2][0] = NAN;
    renderer_->applyViewConfig("raw", true, true, true, "trackball", 0.8, "debug", "lit", "weak", false);
    renderer_->updateFrame(raw);
    paint("raw_degenerate", raw);
}

}  // namespace
}  // namespace zeq
