// The view under Mesa on an X server: one window frame at 1280 x 800 (pull,
// scene, overlay), a repaint request from a hand thread, and a frame's way
// from the buffer write to the view's attitude through the publisher.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_gl_view.h>
#include <zeq/hand_gl_window.h>
#include <zeq/viz_frame_publisher.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSurfaceFormat>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace zeq {
namespace {

HandFrameSnapshot ikHand(int hand, int counter) {
    HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = counter;
    s.ikValid = 1;
    s.txAttitudeValid = 1;
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 4; ++k) {
            float* j = s.jointPos[1 + 4 * f + k];
            j[0] = -0.04f + 0.02f * f;
            j[2] = 0.03f + 0.03f * k;
        }
    for (auto& q : s.jointQuat) q[0] = 1.0f;
    return s;
}

bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct ShownView {
    HandFrameDoubleBuffer buffers[2];
    HandGlView view;
    bool ok = false;
    explicit ShownView(int w, int h) {
        view.resize(w, h);
        view.show();
        ok = waitUntil([&] { return view.isReady(); });
        view.setFrameSource(buffers);
    }
};

void BM_WindowFrame(benchmark::State& state) {
    ShownView shown(1280, 800);
    if (!shown.ok) {
        state.SkipWithError("no OpenGL 3.3 canvas");
        return;
    }
    HandGlWindow* window = shown.view.glWindow();
    int n = 0;
    for (auto _ : state) {
        // Frames every paint and a changed rate line: the full pull, scene and overlay rebuild.
        shown.buffers[0].write(ikHand(0, ++n));
        shown.buffers[1].write(ikHand(1, n));
        window->setFpsText(QStringLiteral("3D %1 FPS · 数据 120 Hz").arg(n % 100));
        const std::uint64_t before = window->paintCount();
        window->update();
        waitUntil([&] { return window->paintCount() > before; });
    }
}
BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestRepaintOnHandThread(benchmark::State& state) {
    ShownView shown(640, 480);
    if (!shown.ok) {
        state.SkipWithError("no OpenGL 3.3 canvas");
        return;
    }
    // The GUI thread does not turn its loop meanwhile: after the first, every
    // request merges into the outstanding one, as under a burst of frames.
    std::thread hand([&] {
        for (auto _ : state) shown.view.requestRepaint();
    });
    hand.join();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_RequestRepaintOnHandThread);

struct AhrsCountingView : HandGlView {
    std::atomic<int> calls{0};
    void setAhrsOrientation(int frameSeq, char hand, bool active, bool zeroed, const QQuaternion& q) override {
        HandGlView::setAhrsOrientation(frameSeq, hand, active, zeroed, q);
        calls.fetch_add(1, std::memory_order_release);
    }
};

void BM_BufferWriteToViewAttitude(benchmark::State& state) {
    HandFrameDoubleBuffer buffers[2];
    AhrsCountingView view;
    QThread viewThread;
    viewThread.start();
    VizFramePublisher publisher;
    publisher.attach(buffers, &view, &viewThread);
    publisher.setVisible(true);
    publisher.setAhrsFollow(true);
    int n = 0;
    for (auto _ : state) {
        const int before = view.calls.load(std::memory_order_acquire);
        buffers[0].write(ikHand(0, ++n));
        publisher.schedule();
        while (view.calls.load(std::memory_order_acquire) == before) std::this_thread::yield();
    }
    publisher.attach(buffers, nullptr, &viewThread);
    publisher.stop();
    viewThread.quit();
    viewThread.wait();
}
BENCHMARK(BM_BufferWriteToViewAttitude)->UseRealTime();

}  // namespace
}  // namespace zeq

int main(int argc, char** argv) {
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    // Unpaced swaps, so a frame costs what it draws rather than the display's interval.
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
