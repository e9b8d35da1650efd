#pragma once

// Shared set-up of the picture tests: a real OpenGL 3.3 core context with an
// offscreen framebuffer the size of a typical view, a renderer painting into
// it, the picture saved per case, and pixels looked up where scene points
// project through the renderer's own camera.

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

#include <cstdlib>
#include <memory>
#include <ostream>

namespace zeq::gltest {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Rgb {
    int r, g, b;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

inline const Rgb kBackground{48, 48, 48};

class RenderFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "view_gl_tests";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) {
            QSurfaceFormat format;
            format.setVersion(3, 3);
            format.setProfile(QSurfaceFormat::CoreProfile);
            format.setDepthBufferSize(24);
            QSurfaceFormat::setDefaultFormat(format);
            new QGuiApplication(argc, argv);
        }
    }

    void SetUp() override {
        makeContextAndRenderer();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(renderer_->initializeGL());
    }

    // The context current on its framebuffer and a renderer whose GL
    // resources are not made yet, for cases that change its shaders first.
    void makeContextAndRenderer() {
        context_ = std::make_unique<QOpenGLContext>();
        context_->setFormat(QSurfaceFormat::defaultFormat());
        ASSERT_TRUE(context_->create());
        surface_ = std::make_unique<QOffscreenSurface>();
        surface_->setFormat(context_->format());
        surface_->create();
        ASSERT_TRUE(context_->makeCurrent(surface_.get()));
        ASSERT_GE(context_->format().majorVersion() * 10 + context_->format().minorVersion(), 33);
        fbo_ = std::make_unique<QOpenGLFramebufferObject>(
            kWidth, kHeight, QOpenGLFramebufferObject::CombinedDepthStencil);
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

    // Paints, checks the GL error state and keeps and saves the picture.
    void paint(const QString& name, const HandFrameSnapshot& left = {},
               const HandFrameSnapshot& right = {}) {
        renderer_->paint(kWidth, kHeight, left, right);
        EXPECT_EQ(gl_->glGetError(), GLenum(GL_NO_ERROR)) << name.toStdString();
        image_ = framebufferImage();
        QDir().mkpath(ZELORA_SCREENSHOT_DIR);
        image_.save(QDir(ZELORA_SCREENSHOT_DIR).filePath(name + ".png"));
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

    // Hand-frame joints with the fingers straight up from the wrist at the
    // origin: finger f at x = -0.04 + 0.02 f, joints every 30 mm along z.
    static HandFrameSnapshot fingersUpHand(int hand) {
        HandFrameSnapshot s;
        s.hand = hand;
        s.ikValid = 1;
        for (int f = 0; f < 5; ++f)
            for (int k = 0; k < 4; ++k) {
                float* j = s.jointPos[1 + 4 * f + k];
                j[0] = -0.04f + 0.02f * f;
                j[2] = 0.03f + 0.03f * k;
            }
        for (auto& q : s.jointQuat) q[0] = 1.0f;
        return s;
    }

    // Where the paint pass shows joint j without a hand transform (view
    // (-x, z, y)), moved sideways as the renderer spaces two hands apart.
    static QVector3D viewJoint(const HandFrameSnapshot& s, int j, float sideOffset = 0.0f) {
        return QVector3D(-(s.jointPos[j][0] + sideOffset), s.jointPos[j][2], s.jointPos[j][1]);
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
        return QPoint(int((ndc.x() + 1.0f) * 0.5f * kWidth),
                      int((1.0f - ndc.y()) * 0.5f * kHeight));
    }

    Rgb pixel(const QPoint& at) const {
        if (!image_.rect().contains(at)) return {-1000, -1000, -1000};
        const QRgb c = image_.pixel(at);
        return {qRed(c), qGreen(c), qBlue(c)};
    }
    Rgb pixelAt(const QVector3D& p) const { return pixel(project(p)); }

    // Whether any pixel within radius of the point has the colour (thin
    // lines and small spheres may land a pixel to either side).
    bool anyNear(const QPoint& at, const Rgb& want, int radius = 1, int tolerance = 3) const {
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (near(pixel(at + QPoint(dx, dy)), want, tolerance)) return true;
        return false;
    }
    bool anyNearAt(const QVector3D& p, const Rgb& want, int radius = 1, int tolerance = 3) const {
        return anyNear(project(p), want, radius, tolerance);
    }
    // Whether every pixel within radius of the point is background.
    bool emptyAround(const QVector3D& p, int radius = 2) const {
        const QPoint at = project(p);
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                if (!near(pixel(at + QPoint(dx, dy)), kBackground, 2)) return false;
        return true;
    }

    std::unique_ptr<QOpenGLContext> context_;
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<QOpenGLFramebufferObject> fbo_;
    QOpenGLExtraFunctions* gl_ = nullptr;
    std::unique_ptr<HandSceneRenderer> renderer_;
    std::int64_t nowMs_ = 50000;
    QImage image_;
};

}  // namespace zeq::gltest
