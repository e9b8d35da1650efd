// Paint pass cost per page and style at 1280 x 800 (paint + glFinish), and
// frame intake per snapshot. Needs an X server with OpenGL 3.3 (run under
// xvfb-run with Mesa's llvmpipe).

#include <zeq/hand_scene_renderer.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QSurfaceFormat>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Measures how long the renderer takes to draw fixed synthetic hands and a stick figure into an
// offscreen framebuffer, and how long it takes to accept one snapshot. main sets the default
// surface format, creates the application and then one GlTarget that the paint benchmarks share
// through gTarget. Each benchmark makes its own renderer, and paintPage does all set-up before the
// timed loop. The GL context has to stay current from the construction of the target until the
// last renderer has released its resources.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// ok becomes true only when every step succeeded; an early return leaves it false and paintPage
// then skips. Members are destroyed in reverse order, so the framebuffer goes before the surface
// and context it depends on.
struct GlTarget {
    QOpenGLContext context;
    QOffscreenSurface surface;
    std::unique_ptr<QOpenGLFramebufferObject> fbo;
    bool ok = false;

    GlTarget() {
        context.setFormat(QSurfaceFormat::defaultFormat());
        if (!context.create()) return;
        // Uses the format the context really got, which may differ from the one requested, so that
        // surface and context are compatible.
        surface.setFormat(context.format());
        surface.create();
        if (!context.makeCurrent(&surface)) return;
        // A framebuffer object has no depth buffer by default, so the attachment is asked for
        // explicitly.
        fbo = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight, QOpenGLFramebufferObject::CombinedDepthStencil);
        ok = fbo->bind();
    }
};

// Made in main after the application object and destroyed before it.
GlTarget* gTarget = nullptr;

// Valid only between the assignment of gTarget in main and the reset at its end.
GlTarget& target() { return *gTarget; }

zeq::HandFrameSnapshot hand(int side) {
    zeq::HandFrameSnapshot s;
    s.hand = side;
    s.ikValid = 1;
    for (int t = 0; t < zeq::kTipSlotCount; ++t) {
        s.tipValid[t] = 1;
        s.tipPos[t][0] = -0.05f + 0.02f * t;
        s.tipPos[t][1] = 0.06f;
        s.tipQuat[t][0] = 1.0f;
    }
    // Joint 0 is skipped; the rest are five fingers of four joints. j = 6 is finger 1, step 1, so
    // x = -0.02 and z = 0.05.
    for (int j = 1; j < zeq::kKeypointCount; ++j) {
        s.jointPos[j][0] = -0.04f + 0.02f * ((j - 1) / 4);
        s.jointPos[j][2] = 0.03f + 0.02f * ((j - 1) % 4);
    }
    return s;
}

void paintPage(benchmark::State& state, const char* page, const char* rawStyle, const char* handStyle) {
    GlTarget& t = target();
    if (!t.ok) {
        state.SkipWithError("no OpenGL 3.3 context (run under xvfb-run)");
        return;
    }
    zeq::HandSceneRenderer r;
    if (!r.initializeGL()) {
        state.SkipWithError("renderer not ready");
        return;
    }
    r.applyViewConfig(page, true, true, true, rawStyle, 0.8, handStyle, "lit", "medium", false);
    const zeq::HandFrameSnapshot left = hand(0), right = hand(1);
    r.updateFrame(left);
    r.updateFrame(right);
    std::vector<QVector3D> body;
    std::vector<int> parents;
    // One chain in which each joint's parent is the one before it and the first has -1. Joint 8
    // has parent 7 and lies at x = 0.01, z = 0.24.
    for (int i = 0; i < 60; ++i) {
        body.emplace_back(0.01f * (i % 7), 0.0f, 0.03f * i);
        parents.push_back(i - 1);
    }
    r.setBodyFilter("none");
    r.setBodyJoints(true, body, parents, {}, {});
    QOpenGLExtraFunctions* gl = t.context.extraFunctions();
    for (auto _ : state) {
        r.paint(kWidth, kHeight, left, right);
        // GL calls may return before the drawing is done. Waiting here puts the whole frame into
        // the measured time.
        gl->glFinish();
    }
    // Has to run while the context is still current and before r goes out of scope.
    r.releaseGL();
}

void BM_PaintRawTrackball(benchmark::State& s) { paintPage(s, "raw", "trackball", "debug"); }
void BM_PaintRawSensor(benchmark::State& s) { paintPage(s, "raw", "sensor", "debug"); }
void BM_PaintDebugHands(benchmark::State& s) { paintPage(s, "glb", "sensor", "debug"); }
void BM_PaintCapsuleHands(benchmark::State& s) { paintPage(s, "glb", "sensor", "capsule"); }
void BM_PaintBodyStickFigure(benchmark::State& s) { paintPage(s, "body", "sensor", "debug"); }
BENCHMARK(BM_PaintRawTrackball)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintRawSensor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintDebugHands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintCapsuleHands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBodyStickFigure)->Unit(benchmark::kMillisecond);

// Needs no GL context: initializeGL is not called, and only the intake of a snapshot is timed.
void BM_UpdateFrame(benchmark::State& state) {
    zeq::HandSceneRenderer r;
    r.applyViewConfig("raw", true, true, true, "trackball", 0.8, "debug", "lit", "medium", false);
    zeq::HandFrameSnapshot s = hand(1);
    float x = 0.0f;
    for (auto _ : state) {
        // Shifts one tip by 10 micrometres per pass, so the renderer is not handed the same
        // snapshot again and again.
        s.tipPos[1][0] = (x += 1e-5f);
        r.updateFrame(s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UpdateFrame);

}  // namespace

int main(int argc, char** argv) {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    // GlTarget reads this default when it is constructed, so it has to be set first.
    QSurfaceFormat::setDefaultFormat(format);
    QGuiApplication app(argc, argv);
    auto glTarget = std::make_unique<GlTarget>();
    gTarget = glTarget.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // gTarget dangles after this, so no benchmark may run later.
    glTarget.reset();
    return 0;
}
