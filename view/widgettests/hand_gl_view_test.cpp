// The view widget in a real window on an X server, drawn by Mesa.

#include <zeq/hand_gl_view.h>
#include <zeq/hand_gl_window.h>

#include <QApplication>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <gtest/gtest.h>

namespace zeq {
namespace {

class HandGlViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "view_widget_tests";
        static char* argv[] = {name, nullptr};
        QSurfaceFormat format;
        format.setVersion(3, 3);
        format.setProfile(QSurfaceFormat::CoreProfile);
        format.setDepthBufferSize(24);
        format.setSwapInterval(1);
        QSurfaceFormat::setDefaultFormat(format);
        app_ = new QApplication(argc, argv);
    }

    static inline QApplication* app_ = nullptr;
};

TEST_F(HandGlViewTest, BecomesReadyOnce) {
    HandGlView view;
    QSignalSpy ready(&view, &HandGlView::readyChanged);
    EXPECT_EQ(view.objectName(), QStringLiteral("handGlViewHost"));
    ASSERT_NE(view.glWindow(), nullptr);
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.isReady(); }, 10000));
    EXPECT_EQ(ready.count(), 1);
}

}  // namespace
}  // namespace zeq
