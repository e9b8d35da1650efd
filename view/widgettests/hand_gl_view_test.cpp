// The view widget in a real window on an X server, drawn by Mesa. The tests
// play the controller: writer threads fill the frame buffers and ask for
// repaints, a publisher runs on a view thread.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_gl_view.h>
#include <zeq/hand_gl_window.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/viz_frame_publisher.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace zeq {
namespace {

// How long a wait for a paint or a tick may take on a loaded machine before
// it counts as never coming.
constexpr int kGenerousMs = 60000;

QStringList& logLines() {
    static QStringList lines;
    return lines;
}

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
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { logLines() << text; });
        app_ = new QApplication(argc, argv);
    }

    // A shown, ready view of the given size.
    void makeView(int w = 640, int h = 480) {
        view_ = std::make_unique<HandGlView>();
        readySpy_ = std::make_unique<QSignalSpy>(view_.get(), &HandGlView::readyChanged);
        view_->resize(w, h);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view_->isReady(); }, kGenerousMs));
        window_ = view_->glWindow();
        view_->setFrameSource(buffers_);
        QTest::qWait(50);
    }

    void paintOnce() {
        const std::uint64_t before = window_->paintCount();
        window_->markOverlayDirty();
        window_->requestUpdate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window_->paintCount() > before; }, kGenerousMs));
    }

    static HandFrameSnapshot ikHand(int hand, int counter) {
        HandFrameSnapshot s;
        s.hand = hand;
        s.frameCounter = counter;
        s.ikValid = 1;
        for (int f = 0; f < 5; ++f)
            for (int k = 0; k < 4; ++k) {
                float* j = s.jointPos[1 + 4 * f + k];
                j[0] = -0.04f + 0.02f * f;
                j[1] = 0.0f;
                j[2] = 0.03f + 0.03f * k;
            }
        for (auto& q : s.jointQuat) q[0] = 1.0f;
        return s;
    }

    QPoint project(const QVector3D& p, const QSize& size) const {
        QVector3D target, direction;
        float distance = 0;
        const float aspect = float(size.width()) / float(size.height());
        window_->renderer().cameraFrame(aspect, target, direction, distance);
        QMatrix4x4 projection;
        projection.perspective(45.0f, aspect, 0.001f, 40.0f);
        QMatrix4x4 view;
        view.lookAt(target + direction * distance, target, QVector3D(0, 1, 0));
        const QVector3D ndc = (projection * view).map(p);
        return QPoint(int((ndc.x() + 1.0f) * 0.5f * size.width()), int((1.0f - ndc.y()) * 0.5f * size.height()));
    }

    void TearDown() override {
        view_.reset();
        QCoreApplication::processEvents();
    }

    static inline QApplication* app_ = nullptr;
    HandFrameDoubleBuffer buffers_[2];
    std::unique_ptr<HandGlView> view_;
    std::unique_ptr<QSignalSpy> readySpy_;
    HandGlWindow* window_ = nullptr;
};

TEST_F(HandGlViewTest, BecomesReadyOnceWithItsNameAndLogLine) {
    logLines().clear();
    makeView();
    EXPECT_EQ(view_->objectName(), QStringLiteral("handGlViewHost"));
    EXPECT_EQ(readySpy_->count(), 1);
    EXPECT_TRUE(readySpy_->at(0).at(0).toBool());
    EXPECT_TRUE(logLines().contains(QStringLiteral("[viz] OpenGL 3.3 canvas ready")));
    EXPECT_FALSE(window_->isContinuous());
    emit window_->initialized(true);  // a second report changes nothing
    EXPECT_EQ(readySpy_->count(), 1);
    // Sink calls on a ready view with nothing to show keep it idle.
    view_->setFrameSource(nullptr);
    view_->setCapsuleThickness(9, std::nanf(""));
    view_->setShowSourceAxes(true);
    paintOnce();
    EXPECT_EQ(window_->hintText(), QStringLiteral("点击开始后显示手部解算结果"));
}

// Where the window's GL context cannot be made or made current at its first
// expose, or stops working once the canvas is ready, the window paints
// nothing more and the view says in its place why; the hand threads go on
// writing frames and asking for repaints, and the frames reach every other
// reader.
TEST_F(HandGlViewTest, WithoutAWorkingContextItSaysWhyAndFramesFlowOn) {
    enum Fault {
        NoContext,     // the platform makes no context, as a server refusing GLX does
        NotCurrent,    // a context is made but cannot be made current on the window
        LostWhenShown  // the context stops being made current while hands are shown
    };
    struct Case {
        const char* name;
        Fault fault;
        const char* logLine;
        const char* text;
    };
    const Case cases[] = {
        {"no context", NoContext, "[viz] OpenGL 3.3 canvas failed",
         "本机无法创建 OpenGL 3.3 画布，窗口内无法画手。左右栏仍可连设备。\n"
         "原因：无法为三维视图创建 OpenGL 上下文。"},
        {"not current", NotCurrent, "[viz] OpenGL 3.3 canvas failed",
         "本机无法创建 OpenGL 3.3 画布，窗口内无法画手。左右栏仍可连设备。\n"
         "原因：OpenGL 上下文无法在三维视图上启用。"},
        {"lost", LostWhenShown, "[viz] OpenGL 3.3 canvas lost",
         "OpenGL 3.3 画布已失效，窗口内无法再画手。左右栏仍可连设备。\n"
         "原因：OpenGL 上下文已失效，无法再启用。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines().clear();
        for (HandFrameDoubleBuffer& b : buffers_) b.reset();
        if (c.fault == NoContext)
            HandGlWindow::setContextFactory(
                [](HandGlWindow&) { return std::make_unique<QOpenGLContext>(); });
        view_ = std::make_unique<HandGlView>();
        QSignalSpy ready(view_.get(), &HandGlView::readyChanged);
        HandGlWindow* window = view_->glWindow();
        ASSERT_NE(window, nullptr);
        // A native window made without GL support: no context goes current on it.
        if (c.fault == NotCurrent) window->setSurfaceType(QSurface::RasterSurface);
        view_->setFrameSource(buffers_);
        view_->resize(480, 320);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
        if (c.fault == LostWhenShown) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return view_->isReady(); }, kGenerousMs));
            buffers_[0].write(ikHand(0, 1));
            view_->requestRepaint();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->isContinuous(); }, kGenerousMs));
            // From now on the context refuses to go current on the window.
            window->setSurfaceType(QSurface::RasterSurface);
        }
        const QLabel* label = view_->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return label->isVisible(); }, kGenerousMs));
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_TRUE(logLines().contains(QString::fromLatin1(c.logLine)))
            << logLines().join('\n').toStdString();
        EXPECT_TRUE(window->isUnavailable());
        EXPECT_FALSE(window->isReady());
        EXPECT_FALSE(window->isContinuous());
        EXPECT_FALSE(view_->isReady());
        ASSERT_EQ(ready.count(), c.fault == LostWhenShown ? 2 : 0);
        if (c.fault == LostWhenShown) EXPECT_FALSE(ready.at(1).at(0).toBool());
        // The message is on screen: the label's text colour in the view's grab.
        const QImage shot = view_->grab().toImage();
        bool textSeen = false;
        for (int y = 0; y < shot.height() && !textSeen; ++y)
            for (int x = 0; x < shot.width() && !textSeen; ++x) {
                const QColor p = shot.pixelColor(x, y);
                textSeen = std::abs(p.red() - 0xc8) <= 8 && std::abs(p.green() - 0xd0) <= 8 &&
                           std::abs(p.blue() - 0xdc) <= 8;
            }
        EXPECT_TRUE(textSeen);
        QDir().mkpath(ZELORA_SCREENSHOT_DIR);
        shot.save(QDir(ZELORA_SCREENSHOT_DIR).filePath(QStringLiteral("unavailable_%1.png").arg(int(c.fault))));

        // Two hand threads write and ask for repaints; another reader of the
        // buffers takes their frames; nothing is painted.
        const std::uint64_t paints = window->paintCount();
        constexpr int kFrames = 300;
        std::atomic<int> writersDone{0};
        std::atomic<int> lastSeen[2] = {0, 0};
        auto writer = [&](int hand) {
            for (int n = 1; n <= kFrames; ++n) {
                buffers_[hand].write(ikHand(hand, n));
                view_->requestRepaint();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ++writersDone;
        };
        std::thread reader([&] {
            std::uint64_t taken[2] = {0, 0};
            for (bool last = false; !last;) {
                last = writersDone == 2;
                for (int hand = 0; hand < 2; ++hand) {
                    HandFrameSnapshot s;
                    const HandFrameDoubleBuffer::ReadResult r =
                        buffers_[hand].read(&s, taken[hand]);
                    if (!r.ok) continue;
                    taken[hand] = r.sequence;
                    lastSeen[hand] = s.frameCounter;
                }
                std::this_thread::yield();
            }
        });
        std::thread left(writer, 0), right(writer, 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return writersDone == 2; }, kGenerousMs));
        left.join();
        right.join();
        reader.join();
        EXPECT_EQ(lastSeen[0], kFrames);
        EXPECT_EQ(lastSeen[1], kFrames);
        QTest::qWait(50);
        EXPECT_EQ(window->paintCount(), paints);
        window->requestUpdate();
        window->update();
        QTest::qWait(50);
        EXPECT_EQ(window->paintCount(), paints);
        EXPECT_TRUE(window->grabFramebuffer().isNull());

        view_.reset();
        QCoreApplication::processEvents();
        HandGlWindow::setContextFactory({});
    }
}

// Counts the queued calls delivered to the view.
struct MetaCallCounter : QObject {
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MetaCall) ++count;
        return false;
    }
    int count = 0;
};

TEST_F(HandGlViewTest, RepaintRequestsFromHandThreadsCoalesce) {
    makeView();
    MetaCallCounter counter;
    view_->installEventFilter(&counter);
    QCoreApplication::processEvents();
    counter.count = 0;
    // The GUI thread is busy (not turning its loop) while both threads ask.
    auto ask = [&] {
        for (int i = 0; i < 1000; ++i) view_->requestRepaint();
    };
    std::thread a(ask), b(ask);
    a.join();
    b.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.count, 1);
    std::thread c([&] { view_->requestRepaint(); });
    c.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.count, 2);
    // From the GUI thread: at once, nothing queued.
    const std::uint64_t before = window_->paintCount();
    view_->requestRepaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.count, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->paintCount() > before; }, kGenerousMs));
    view_->removeEventFilter(&counter);
}

TEST_F(HandGlViewTest, LiveHandsRepaintContinuouslyAndShowTheirRates) {
    makeView(800, 600);
    view_->applyViewConfig("glb", true, true, false, "sensor", 0.8, "debug", "flat", "very_strong", false);
    view_->setStatsSuffix(QString());
    std::atomic<bool> running{true};
    auto writer = [&](int hand) {
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; running; ++n) {
            // Stamped as the hand thread stamps its frames: the data rate is
            // counted over the time the frames' stamps span.
            HandFrameSnapshot s = ikHand(hand, n);
            s.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
            buffers_[hand].write(s);
            view_->requestRepaint();
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
        }
    };
    std::thread left(writer, 0), right(writer, 1);
    // Once a tick has seen data the line carries both rates as numbers. A
    // loaded machine paints and ticks late, so this waits for the line
    // rather than timing anything; what the rates come to belongs to the
    // benchmarks.
    const QRegularExpression line(QStringLiteral("^3D (\\d+) FPS · 数据 (\\d+) Hz$"));
    const QRegularExpression anyLine(QStringLiteral("^3D (\\d+) FPS · 数据 (\\d+|--) Hz$"));
    QStringList texts;
    const auto ratesShown = [&] {
        const QString text = window_->fpsText();
        if (texts.isEmpty() || texts.last() != text) texts << text;
        const QRegularExpressionMatch m = line.match(text);
        // A machine loaded far past its cores may paint less than once in
        // two seconds, which shows as 0 FPS: still a number.
        return m.hasMatch() && m.captured(2).toInt() > 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(ratesShown, kGenerousMs)) << texts.join(" | ").toStdString();
    for (const QString& text : texts) {
        if (text == QStringLiteral("3D -- FPS · 数据 -- Hz")) continue;
        EXPECT_TRUE(anyLine.match(text).hasMatch()) << text.toStdString();
    }
    running = false;
    left.join();
    right.join();
    // With the hands still shown it keeps painting, though nobody asks.
    EXPECT_TRUE(window_->isContinuous());
    const std::uint64_t paints = window_->paintCount();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->paintCount() >= paints + 3; }, kGenerousMs));
    const QImage image = window_->grabFramebuffer();

    QDir().mkpath(ZELORA_SCREENSHOT_DIR);
    image.save(QDir(ZELORA_SCREENSHOT_DIR).filePath("live_both_hands.png"));
    EXPECT_TRUE(window_->hintText().isEmpty());

    // Both wrists in the debug wrist colour, 0.15 m to either side.
    const QSize size = image.size() / image.devicePixelRatio();
    for (float side : {-0.15f, 0.15f}) {
        const QPoint at = project(QVector3D(side, 0.0f, 0.0f), size);
        bool found = false;
        for (int dy = -2; dy <= 2 && !found; ++dy)
            for (int dx = -2; dx <= 2 && !found; ++dx) {
                const QColor c = image.pixelColor(at + QPoint(dx, dy));
                found = std::abs(c.red() - 143) <= 4 && std::abs(c.green() - 211) <= 4 && std::abs(c.blue() - 255) <= 4;
            }
        EXPECT_TRUE(found) << "wrist at " << side << " " << image.pixelColor(at).name().toStdString();
    }

    view_->clearFrames();
    paintOnce();
    EXPECT_FALSE(window_->isContinuous());
    EXPECT_EQ(window_->hintText(), QStringLiteral("点击开始后显示手部解算结果"));
    // The next tick finds nothing to show.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->fpsText() == QStringLiteral("3D -- FPS · 数据 -- Hz"); },
                                kGenerousMs));
}

// The data rate is the frames' own: frames stamped 1/120 s apart, as a
// 120 Hz glove's are, reach the view at most twenty a second (held up in a
// queue, say), and the line still says 120 Hz. Counted over the paints'
// times instead, it would show at most the rate they came in.
TEST_F(HandGlViewTest, DataRateFollowsTheFramesStampsNotThePaints) {
    makeView();
    view_->setStatsSuffix(QString());
    constexpr std::int64_t kFrameNs = 1'000'000'000LL / 120;
    const std::int64_t firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
    const QRegularExpression line(QStringLiteral("^3D (\\d+) FPS · 数据 (\\d+) Hz$"));
    // The first reading that has seen frames.
    QString shown;
    QElapsedTimer waited;
    waited.start();
    for (int n = 1; shown.isEmpty() && waited.elapsed() < kGenerousMs; ++n) {
        HandFrameSnapshot s = ikHand(0, n);
        s.timestampNs = firstNs + n * kFrameNs;
        buffers_[0].write(s);
        view_->requestRepaint();
        // At least 50 ms apart, however late the loop runs.
        QTest::qWait(50);
        if (line.match(window_->fpsText()).hasMatch()) shown = window_->fpsText();
    }
    ASSERT_FALSE(shown.isEmpty()) << "no data rate shown";
    EXPECT_EQ(line.match(shown).captured(2).toInt(), 120) << shown.toStdString();
}

TEST_F(HandGlViewTest, MouseAndWheelDriveTheOrbit) {
    makeView(640, 480);
    QWindow* w = window_;
    const int H = w->height(), W = w->width();
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(w, QPoint(100 + H, 100));
    EXPECT_NEAR(window_->yaw(), -2.0f * float(M_PI), 1e-4);
    EXPECT_TRUE(window_->isContinuous());  // a running drag repaints
    QTest::mouseMove(w, QPoint(100 + H, 100 + H));
    EXPECT_FLOAT_EQ(window_->pitch(), 1.4f);
    QTest::mouseMove(w, QPoint(100 + H, 100 - 4 * H));  // far outside the window
    EXPECT_FLOAT_EQ(window_->pitch(), -1.4f);
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(100 + H, 100 - 4 * H));
    EXPECT_FALSE(window_->isContinuous());

    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(QPointF(50, 50), w->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(w, &wheel);
    }
    EXPECT_NEAR(window_->zoom(), 0.857375f, 1e-5);
    for (int delta : {0, 120 * 1000, -120 * 1000, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        QWheelEvent wheel(QPointF(50, 50), w->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(w, &wheel);
        EXPECT_GE(window_->zoom(), 0.2f) << delta;
        EXPECT_LE(window_->zoom(), 5.0f) << delta;
    }

    // Reset button: press inside, move (no rotation), release outside: no reset.
    const float yaw = window_->yaw(), pitch = window_->pitch(), zoom = window_->zoom();
    const QPoint button(W - 24, 20);
    QTest::mousePress(w, Qt::LeftButton, {}, button);
    QTest::mouseMove(w, QPoint(200, 200));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(200, 200));
    EXPECT_EQ(window_->yaw(), yaw);
    EXPECT_EQ(window_->pitch(), pitch);
    EXPECT_EQ(window_->zoom(), zoom);
    // Press outside, release inside: a rotation, not a reset.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(W - 60, 20));
    QTest::mouseMove(w, button);
    QTest::mouseRelease(w, Qt::LeftButton, {}, button);
    EXPECT_NE(window_->yaw(), yaw);
    EXPECT_NE(window_->zoom(), 1.0f);
    // Press and release inside: reset.
    QTest::mousePress(w, Qt::LeftButton, {}, button);
    QTest::mouseRelease(w, Qt::LeftButton, {}, button);
    EXPECT_EQ(window_->yaw(), 0.0f);
    EXPECT_EQ(window_->pitch(), 0.0f);
    EXPECT_EQ(window_->zoom(), 1.0f);

    // The right button pans, the middle button is not handled.
    const QVector3D offset = window_->renderer().targetOffset();
    QTest::mousePress(w, Qt::RightButton, {}, QPoint(100, 100));
    QTest::mouseMove(w, QPoint(140, 130));
    QTest::mouseRelease(w, Qt::RightButton, {}, QPoint(140, 130));
    EXPECT_NE(window_->renderer().targetOffset(), offset);
    QMouseEvent middle(QEvent::MouseButtonPress, QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), Qt::MiddleButton,
                       Qt::MiddleButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &middle);
    EXPECT_FALSE(middle.isAccepted());
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 10), w->mapToGlobal(QPoint(10, 10)));
    EXPECT_TRUE(QCoreApplication::sendEvent(w, &menu));
    EXPECT_TRUE(menu.isAccepted());
}

TEST_F(HandGlViewTest, TinyWindowTakesInputAndPaints) {
    makeView(1, 1);
    QWindow* w = window_;
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(0, 0));
    QTest::mouseMove(w, QPoint(5000, -5000));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(5000, -5000));
    EXPECT_TRUE(std::isfinite(window_->yaw()));
    paintOnce();
}

TEST_F(HandGlViewTest, OverlayHintsLegendsAndTimingBox) {
    makeView(800, 600);
    struct Case {
        const char* page;
        const char* rawStyle;
        const char* hint;
        bool fingerLegend;
    } cases[] = {
        {"glb", "trackball", "点击开始后显示手部解算结果", false},
        {"raw", "sensor", "点击开始后显示传感器模型", false},
        {"raw", "trackball", "点击开始后显示 5 指原始小球轨迹", true},
    };
    for (const Case& c : cases) {
        view_->applyViewConfig(c.page, true, true, false, c.rawStyle, 0.8, "debug", "lit", "none", false);
        paintOnce();
        EXPECT_EQ(window_->hintText(), QString::fromUtf8(c.hint)) << c.page << " " << c.rawStyle;
        const QRect legend = window_->overlayRect(HandGlWindow::FingerLegend);
        EXPECT_EQ(legend.isValid(), c.fingerLegend) << c.page << " " << c.rawStyle;
        if (c.fingerLegend) {
            EXPECT_EQ(legend.right(), window_->width() - 11);
            EXPECT_EQ(legend.bottom(), window_->height() - 9);
            EXPECT_GE(legend.left(), 10);
        }
    }
    const QRect fps = window_->overlayRect(HandGlWindow::FpsBox);
    const QRect axes = window_->overlayRect(HandGlWindow::AxisLegend);
    EXPECT_EQ(axes.top(), fps.bottom() + 6);
    EXPECT_FALSE(window_->overlayRect(HandGlWindow::TimingBox).isValid());

    // Timing on for both hands: the box sits under the axis legend.
    PerfCounters& perf = PerfCounters::instance();
    perf.left.totalUs = 3000;
    perf.left.batches = 2;
    view_->setPerfOverlay(true, false, true, true);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window_->timingText().startsWith(QStringLiteral("L 总耗时1.5ms  R ")); }, kGenerousMs))
        << window_->timingText().toStdString();
    paintOnce();
    EXPECT_EQ(window_->overlayRect(HandGlWindow::TimingBox).top(), axes.bottom() + 6);
    QDir().mkpath(ZELORA_SCREENSHOT_DIR);
    window_->grabFramebuffer().save(QDir(ZELORA_SCREENSHOT_DIR).filePath("overlay_trackball_timing.png"));
    // Without the axis legend it moves up under the rate box.
    view_->applyViewConfig("raw", false, true, false, "trackball", 0.8, "debug", "lit", "none", false);
    paintOnce();
    EXPECT_FALSE(window_->overlayRect(HandGlWindow::AxisLegend).isValid());
    EXPECT_EQ(window_->overlayRect(HandGlWindow::TimingBox).top(), fps.bottom() + 6);

    // Hiding stops both ticks and clears the timing text.
    QSignalSpy visible(view_.get(), &HandGlView::embedVisibleChanged);
    view_->hide();
    EXPECT_TRUE(window_->timingText().isEmpty());
    const QString fpsText = window_->fpsText();
    perf.left.batches = 1;
    perf.left.totalUs = 100;
    QTest::qWait(250);
    EXPECT_TRUE(window_->timingText().isEmpty());
    EXPECT_EQ(perf.left.batches.load(), 1u);  // nobody took them
    view_->show();
    ASSERT_EQ(visible.count(), 2);
    EXPECT_FALSE(visible.at(0).at(0).toBool());
    EXPECT_TRUE(visible.at(1).at(0).toBool());
    view_->setPerfOverlay(false, false, true, true);
    EXPECT_TRUE(window_->timingText().isEmpty());
    EXPECT_EQ(window_->fpsText(), fpsText);
}

TEST_F(HandGlViewTest, DetachedPublisherNeverReachesADeletedView) {
    makeView();
    QThread viewThread;
    viewThread.start();
    VizFramePublisher publisher;
    publisher.attach(buffers_, view_.get(), &viewThread);
    publisher.setVisible(true);
    publisher.setAhrsFollow(true);
    std::atomic<bool> running{true};
    std::thread writer([&] {
        for (int n = 1; running; ++n) {
            HandFrameSnapshot s = ikHand(0, n);
            s.txAttitudeValid = 1;
            buffers_[0].write(s);
            publisher.schedule();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->renderer().ahrs(0).active; }, kGenerousMs));
    publisher.attach(buffers_, nullptr, &viewThread);
    view_.reset();
    QTest::qWait(50);
    running = false;
    writer.join();
    publisher.stop();
    viewThread.quit();
    viewThread.wait();
}

}  // namespace
}  // namespace zeq
