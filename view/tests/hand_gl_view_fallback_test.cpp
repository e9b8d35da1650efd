// Without a display no OpenGL 3.3 context can be made: the view shows its
// label and every operation does nothing. Run in a child process, since the
// platform and the display are chosen once per process.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_gl_view.h>

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zeq {
namespace {

int runFallbackView() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "view_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    HandGlView view;
    bool becameReady = false;
    QObject::connect(&view, &HandGlView::readyChanged, [&](bool ready) { becameReady = becameReady || ready; });
    if (view.glWindow() != nullptr) return 2;
    const QLabel* label = view.findChild<QLabel*>();
    if (label == nullptr ||
        label->text() != QStringLiteral("本机无法创建 OpenGL 3.3 画布，窗口内无法画手。左右栏仍可连设备。"))
        return 3;
    view.resize(320, 200);
    view.show();
    app.processEvents();
    if (!label->isVisible()) return 4;

    // Every sink operation and setFrameSource: nothing happens, nothing breaks.
    HandFrameDoubleBuffer buffers[2];
    view.setFrameSource(buffers);
    view.setFrameSource(nullptr);
    view.onPlaybackFrame(HandFrameSnapshot());
    view.applyViewConfig("raw", true, true, true, "trackball", 0.8, "debug", "lit", "none", true);
    view.setAhrsOrientation(1, 'L', true, true, QQuaternion());
    view.setShowSourceAxes(true);
    view.setWristRotation(true);
    view.setForearmFilter("strong");
    view.setBodyFilter("weak");
    view.setCapsuleThickness(7, -1.0f);
    view.setForearmPose('R', true, true, {}, {}, {}, {}, true);
    view.setBodyJoints(true, {{0, 1, 0}}, {-1}, {"hips"}, {QQuaternion()});
    view.clearFrames();
    view.setEmbedVisible(false);
    view.requestRepaint();
    view.setPerfOverlay(true, true, true, true);
    view.setStatsSuffix("x");
    app.processEvents();
    if (becameReady) return 5;
    return view.isReady() ? 6 : 0;
}

TEST(HandGlViewFallbackTest, NoDisplayShowsTheLabelAndIgnoresEverything) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(runFallbackView()), ::testing::ExitedWithCode(0), "OpenGL 3.3 canvas failed");
}

}  // namespace
}  // namespace zeq
