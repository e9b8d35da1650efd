// Paint pass cost with skinned models at 1280 x 800 (paint + glFinish): both
// hands in each mesh style, and the body page with the body model (goal
// < 8 ms under llvmpipe). Needs an X server with OpenGL 3.3 (xvfb-run).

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

// Measures the drawing of skinned hand and body models into an offscreen framebuffer, with hand
// poses that change from frame to frame. The four benchmarks differ only in the page and hand
// style they pass to paintSkinned, which sets up a renderer, times its paints and then checks that
// the model was ready. They share the GL context that main creates before running them and
// destroys afterwards.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// The constructor leaves the context current and the framebuffer bound for the whole run. If any
// step fails, ok stays false, and each benchmark reports an error instead of a time.
struct GlTarget {
    QOpenGLContext context;
    QOffscreenSurface surface;
    std::unique_ptr<QOpenGLFramebufferObject> fbo;
    bool ok = false;

    GlTarget() {
        context.setFormat(QSurfaceFormat::defaultFormat());
        if (!context.create()) return;
        surface.setFormat(context.format());
        surface.create();
        if (!context.makeCurrent(&surface)) return;
        fbo = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight, QOpenGLFramebufferObject::CombinedDepthStencil);
        ok = fbo->bind();
    }
};

GlTarget* gTarget = nullptr;

zeq::HandFrameSnapshot hand(int side, float bend) {
    zeq::HandFrameSnapshot s;
    s.hand = side;
    s.ikValid = 1;
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 4; ++k) {
            // Slot 0 is not written here; finger f, joint k goes to slot 1 + 4f + k. Finger 2,
            // joint 3 is slot 12, at x = 0 and z = 0.105.
            float* j = s.jointPos[1 + 4 * f + k];
            j[0] = -0.04f + 0.02f * f;
            // The first joint of each finger stays in the plane and the offset grows along the
            // finger: bend 5 puts joint 3 at y = 0.15.
            j[1] = k > 0 ? bend * 0.01f * k : 0.0f;
            j[2] = 0.03f + 0.025f * k;
        }
    return s;
}

void paintSkinned(benchmark::State& state, const char* page, const char* handStyle) {
    if (!gTarget->ok) {
        state.SkipWithError("no OpenGL 3.3 context (run under xvfb-run)");
        return;
    }
    zeq::HandSceneRenderer r;
    if (!r.initializeGL()) {
        state.SkipWithError("renderer not ready");
        return;
    }
    r.applyViewConfig(page, true, true, false, "sensor", 0.8, handStyle, "lit", "none", false);
    r.setBodyFilter("none");
    // The lists match by index. Parents {-1, 0, 1, 2, 0, 4, 5} make the waist the root of two arm
    // chains: the left wrist (3) hangs on the elbow (2), and the right shoulder (4) starts again
    // at the waist. Default quaternions mean no rotation.
    r.setBodyJoints(true,
                    {{0, 0, 0.95f}, {0, 0.18f, 1.43f}, {0, 0.44f, 1.3f}, {0, 0.62f, 1.2f}, {0, -0.18f, 1.43f},
                     {0, -0.44f, 1.43f}, {0, -0.68f, 1.43f}},
                    {-1, 0, 1, 2, 0, 4, 5},
                    {"Waist", "LeftShoulder", "LeftElbow", "LeftWrist", "RightShoulder", "RightElbow", "RightWrist"},
                    std::vector<QQuaternion>(7));
    QOpenGLExtraFunctions* gl = gTarget->context.extraFunctions();
    int frame = 0;
    for (auto _ : state) {
        // A finger bend that changes every frame keeps the fit and the
        // palm reshape busy.
        const float bend = static_cast<float>(++frame % 10);
        // Both hands get the same bend, which runs from 1 to 9 and then 0. Building the snapshots
        // is part of the measured time.
        r.paint(kWidth, kHeight, hand(0, bend), hand(1, bend));
        gl->glFinish();
    }
    // The std::string makes this a comparison of text rather than of pointers. For hands, only
    // model 0 is checked.
    const bool drawn = page == std::string("body") ? r.bodyModel().ready : r.handModel(0).ready;
    // Marks the finished run as an error, so the time of a scene without its model does not pass
    // for a result.
    if (!drawn) state.SkipWithError("model not loaded (build hand_body_models)");
    // Comes after the readiness check and while the context is still current.
    r.releaseGL();
}

void BM_PaintMeshHands(benchmark::State& s) { paintSkinned(s, "glb", "mesh"); }
void BM_PaintBoneHands(benchmark::State& s) { paintSkinned(s, "glb", "bone"); }
void BM_PaintRealHands(benchmark::State& s) { paintSkinned(s, "glb", "real"); }
void BM_PaintBodyModel(benchmark::State& s) { paintSkinned(s, "body", "mesh"); }
BENCHMARK(BM_PaintMeshHands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBoneHands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintRealHands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBodyModel)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    // Both the context and its surface derive their format from this default, so it comes before
    // GlTarget is made.
    QSurfaceFormat::setDefaultFormat(format);
    QGuiApplication app(argc, argv);
    // Qt needs the application object before a context can be created, so this follows app.
    auto glTarget = std::make_unique<GlTarget>();
    gTarget = glTarget.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Frees the GL objects while the application still exists; gTarget must not be used from here
    // on.
    glTarget.reset();
    return 0;
}
