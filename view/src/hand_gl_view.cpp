#include <zeq/hand_gl_view.h>

#include <zeq/hand_gl_window.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/view_stats.h>

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QOpenGLContext>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <exception>

namespace zeq {

namespace {

constexpr int kStatsIntervalMs = 1000;
constexpr int kTimingIntervalMs = 100;
const char* const kCanvasFailed = "[viz] OpenGL 3.3 canvas failed";
const char* const kCanvasLost = "[viz] OpenGL 3.3 canvas lost";

QString noCanvasText() {
    return QStringLiteral("本机无法创建 OpenGL 3.3 画布，窗口内无法画手。左右栏仍可连设备。");
}
QString lostCanvasText() {
    return QStringLiteral("OpenGL 3.3 画布已失效，窗口内无法再画手。左右栏仍可连设备。");
}

// The ring round the canvas while it has the keyboard focus, in the accent
// the other controls mark their focus with.
constexpr int kFocusRingPx = 2;
const QColor kFocusRing(0x00, 0xC4, 0xB3);

// The canvas is a native window of its own: while it holds the keyboard no
// widget has the focus (the container clears it) and the widgets see no
// key, so Tab would end in it. This hands Tab and Shift+Tab back to the
// widgets' focus chain as if the view were a widget there, makes a click on
// the canvas focus the view as a click on any control does, and rings the
// view while it has the focus (nothing the widgets paint shows through the
// canvas).
class CanvasFocus final : public QObject {
public:
    CanvasFocus(QWidget* host, QWidget* container, QWindow* canvas)
        : QObject(host), host_(host), container_(container), canvas_(canvas) {
        QPalette palette = host_->palette();
        palette.setColor(QPalette::Window, kFocusRing);
        host_->setPalette(palette);
        container_->installEventFilter(this);
        canvas_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) showRing();
        if (watched != canvas_) return false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                if (!hasKeys() && !holdsFocus()) container_->setFocus(Qt::MouseFocusReason);
                return false;
            case QEvent::FocusIn:
                // The container asked for the keyboard, but the focus has moved
                // on since (a quick second Tab): the window takes it back.
                if (!holdsFocus()) container_->window()->activateWindow();
                return false;
            case QEvent::KeyPress:
                return passTab(static_cast<QKeyEvent*>(event));
            default:
                return false;
        }
    }

private:
    bool hasKeys() const { return QGuiApplication::focusWindow() == canvas_; }
    // The view is its window's focus widget, whether or not that window is
    // the active one yet.
    bool holdsFocus() const { return container_->window()->focusWidget() == container_; }

    void showRing() {
        const bool focused = hasKeys() || container_->hasFocus();
        if (host_->autoFillBackground() == focused) return;
        host_->setAutoFillBackground(focused);
        host_->update();
    }

    // True when the key was Tab or Shift+Tab and the focus moved on from
    // the view as it would from any widget.
    bool passTab(QKeyEvent* key) {
        if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0) return false;
        if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) return false;
        // Keys go to the widgets again, then the container moves the focus on.
        container_->window()->activateWindow();
        if (!holdsFocus()) container_->setFocus(Qt::OtherFocusReason);
        QKeyEvent moved(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
        QCoreApplication::sendEvent(container_, &moved);
        return true;
    }

    QWidget* host_;
    QWidget* container_;
    QWindow* canvas_;
};

}  // namespace

HandGlView::HandGlView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("handGlViewHost"));
    setStyleSheet(QStringLiteral("#handGlViewHost { background-color: #303030; border: none; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    fallbackLabel_ = new QLabel(noCanvasText(), this);
    fallbackLabel_->setAlignment(Qt::AlignCenter);
    fallbackLabel_->setWordWrap(true);
    fallbackLabel_->setStyleSheet(QStringLiteral("color: #c8d0dc; font-size: 14px;"));
    layout->addWidget(fallbackLabel_);
    fallbackLabel_->hide();

    statsTimer_ = new QTimer(this);
    statsTimer_->setInterval(kStatsIntervalMs);
    statsTimer_->setTimerType(Qt::PreciseTimer);
    connect(statsTimer_, &QTimer::timeout, this, &HandGlView::onStatsTick);

    try {
        createCanvas();
    } catch (const std::exception&) {
        qWarning("%s", kCanvasFailed);
        showFallback(noCanvasText());
    }
}

HandGlView::~HandGlView() {
    delete window_;
    window_ = nullptr;
}

void HandGlView::createCanvas() {
    bool probed = false;
    {
        QOpenGLContext probe;
        probe.setFormat(QSurfaceFormat::defaultFormat());
        probed = probe.create();
        if (probed) probe.doneCurrent();
    }
    if (!probed) {
        qWarning("%s", kCanvasFailed);
        showFallback(noCanvasText());
        return;
    }
    canvasHost_ = new QWidget(this);
    static_cast<QVBoxLayout*>(layout())->addWidget(canvasHost_, 1);
    auto* hostLayout = new QVBoxLayout(canvasHost_);
    hostLayout->setContentsMargins(kFocusRingPx, kFocusRingPx, kFocusRingPx, kFocusRingPx);
    hostLayout->setSpacing(0);
    window_ = new HandGlWindow(this);
    container_ = QWidget::createWindowContainer(window_, canvasHost_);
    container_->setFocusPolicy(Qt::StrongFocus);
    // However small the view, the ring leaves the canvas a pixel: a window
    // of no size is never exposed and would never paint.
    container_->setMinimumSize(1, 1);
    hostLayout->addWidget(container_);
    new CanvasFocus(canvasHost_, container_, window_);
    timingTimer_ = new QTimer(this);
    timingTimer_->setInterval(kTimingIntervalMs);
    timingTimer_->setTimerType(Qt::CoarseTimer);
    connect(timingTimer_, &QTimer::timeout, this, &HandGlView::onTimingTick);
    connect(window_, &HandGlWindow::initialized, this, &HandGlView::onCanvasInitialized);
    connect(window_, &HandGlWindow::lost, this, &HandGlView::onCanvasLost);
}

// --- Readiness ------------------------------------------------------------------------------

void HandGlView::onCanvasInitialized(bool ok) {
    if (!ok) {
        qWarning("%s", kCanvasFailed);
        showFallback(noCanvasText(), window_->unavailableReason());
        return;
    }
    qInfo("[viz] OpenGL 3.3 canvas ready");
    setReady(true);
    updateStatsTimer();
    updateTimingTimer();
}

void HandGlView::onCanvasLost() {
    qWarning("%s", kCanvasLost);
    showFallback(lostCanvasText(), window_->unavailableReason());
}

void HandGlView::showFallback(const QString& text, const QString& reason) {
    fallbackLabel_->setText(reason.isEmpty() ? text : text + QLatin1Char('\n') + reason);
    if (canvasHost_ != nullptr) canvasHost_->hide();
    if (container_ != nullptr) container_->hide();
    fallbackLabel_->show();
    fallbackLabel_->raise();
    setReady(false);
    updateStatsTimer();
    updateTimingTimer();
}

void HandGlView::setReady(bool ready) {
    if (ready == ready_) return;
    ready_ = ready;
    emit readyChanged(ready);
}

// --- Sink operations ------------------------------------------------------------------------

void HandGlView::onPlaybackFrame(const HandFrameSnapshot&) {
    // The frame is already in the buffer the window reads at paint time.
    requestRepaint();
}

void HandGlView::applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                                 const QString& rawStyle, double fitStrength, const QString& handStyle,
                                 const QString& lighting, const QString& trajectoryFilter, bool showTrackPoints) {
    if (window_ == nullptr) return;
    window_->applyViewConfig(page, showAxes, showGrid, showTrajectory, rawStyle, fitStrength, handStyle, lighting,
                             trajectoryFilter, showTrackPoints);
}

void HandGlView::setAhrsOrientation(int, char hand, bool active, bool zeroed, const QQuaternion& rotation) {
    if (window_ != nullptr) window_->setAhrsOrientation(hand, active, zeroed, rotation);
}

void HandGlView::setShowSourceAxes(bool show) {
    if (window_ != nullptr) window_->setShowSourceAxes(show);
}

void HandGlView::setWristRotation(bool enabled) {
    if (window_ != nullptr) window_->setWristRotation(enabled);
}

void HandGlView::setForearmFilter(const QString& level) {
    if (window_ != nullptr) window_->setForearmFilter(level);
}

void HandGlView::setBodyFilter(const QString& level) {
    if (window_ != nullptr) window_->setBodyFilter(level);
}

void HandGlView::setCapsuleThickness(int finger, float scale) {
    if (window_ == nullptr) return;
    window_->setCapsuleThickness(finger, scale);
    requestRepaint();
}

void HandGlView::setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                                const QQuaternion& rotation, const QVector3D& markerA, const QVector3D& markerB,
                                bool showMarkers) {
    if (window_ == nullptr) return;
    window_->setForearmPose(hand, spatialLocating, valid, position, rotation, markerA, markerB, showMarkers);
}

void HandGlView::setBodyJoints(bool valid, const std::vector<QVector3D>& positions, const std::vector<int>& parents,
                               const std::vector<QString>& names, const std::vector<QQuaternion>& rotations) {
    if (window_ != nullptr) window_->setBodyJoints(valid, positions, parents, names, rotations);
}

void HandGlView::clearFrames() {
    if (window_ != nullptr) window_->clearFrames();
}

void HandGlView::setEmbedVisible(bool) {}

void HandGlView::requestRepaint() {
    // window_ is written only while the view is built and destroyed, on the
    // GUI thread; callers detach before that.
    HandGlWindow* window = window_;
    if (window == nullptr || window->isContinuous()) return;
    if (repaintPending_.exchange(true)) return;  // merges into the outstanding request
    if (QThread::currentThread() == thread()) {
        repaintPending_.store(false, std::memory_order_release);
        window->requestUpdate();
        return;
    }
    // The view is the context: a call still queued when it is destroyed is dropped.
    QMetaObject::invokeMethod(
        this,
        [this] {
            repaintPending_.store(false, std::memory_order_release);
            if (window_ != nullptr) window_->requestUpdate();
        },
        Qt::QueuedConnection);
}

// --- Own operations -------------------------------------------------------------------------

void HandGlView::setFrameSource(const HandFrameDoubleBuffer* buffers) {
    if (window_ != nullptr) window_->setFrameSource(buffers);
}

void HandGlView::setStatsSuffix(const QString& text) { statsSuffix_ = text; }

void HandGlView::setPerfOverlay(bool showTotal, bool showStages, bool leftActive, bool rightActive) {
    showTotal_ = showTotal;
    showStages_ = showStages;
    leftActive_ = leftActive;
    rightActive_ = rightActive;
    updateTimingTimer();
}

void HandGlView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateStatsTimer();
    updateTimingTimer();
    emit embedVisibleChanged(true);
}

void HandGlView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateStatsTimer();
    updateTimingTimer();
    emit embedVisibleChanged(false);
}

// --- Ticks ----------------------------------------------------------------------------------

void HandGlView::updateStatsTimer() {
    if (isVisible() && window_ != nullptr && window_->isReady() && ready_) {
        if (!statsTimer_->isActive()) {
            lastPaintCount_ = window_->paintCount();
            fpsClock_.restart();
            fpsValid_ = false;
            statsTimer_->start();
        }
    } else if (statsTimer_->isActive()) {
        statsTimer_->stop();
        fpsValid_ = false;
    }
}

void HandGlView::updateTimingTimer() {
    if (timingTimer_ == nullptr) return;
    if ((showTotal_ || showStages_) && isVisible() && ready_) {
        if (!timingTimer_->isActive()) timingTimer_->start();
    } else {
        if (timingTimer_->isActive()) timingTimer_->stop();
        if (window_ != nullptr) window_->setTimingText(QString());
    }
}

void HandGlView::onStatsTick() {
    if (window_ == nullptr || !window_->isReady()) return;
    const QString suffix = statsSuffix_.isEmpty() ? QString() : QStringLiteral(" · ") + statsSuffix_;
    if (!window_->hasContent()) {
        window_->setFpsText(QStringLiteral("3D -- FPS · 数据 -- Hz") + suffix);
        fpsValid_ = false;
        lastPaintCount_ = window_->paintCount();
        fpsClock_.restart();
        return;
    }
    const std::uint64_t paints = window_->paintCount();
    const qint64 elapsedMs = fpsClock_.restart();
    if (elapsedMs <= 0) return;
    const double measured = static_cast<double>(paints - lastPaintCount_) * 1000.0 / elapsedMs;
    lastPaintCount_ = paints;
    smoothedFps_ = smoothFps(measured, smoothedFps_, fpsValid_);
    fpsValid_ = true;
    const QScreen* screen = window_->screen();
    const int shown = shownFrameRate(smoothedFps_, screen != nullptr ? screen->refreshRate() : 0.0);
    const int data = window_->takeDataRate();
    window_->setFpsText(QStringLiteral("3D %1 FPS · 数据 %2 Hz")
                            .arg(shown)
                            .arg(data > 0 ? QString::number(data) : QStringLiteral("--")) +
                        suffix);
}

void HandGlView::onTimingTick() {
    if (window_ == nullptr) return;
    PerfCounters& perf = PerfCounters::instance();
    const HandTimingAverages left = takeTimingAverages(perf.left);
    const HandTimingAverages right = takeTimingAverages(perf.right);
    window_->setTimingText(timingText(showTotal_, showStages_, leftActive_, rightActive_, left, right));
}

}  // namespace zeq
