#include <zeq/hand_gl_window.h>

#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kPitchLimit = 1.4f;  // radians; beyond this the up vector flips
constexpr float kZoomMin = 0.2f;
constexpr float kZoomMax = 5.0f;
constexpr float kZoomPerNotch = 0.95f;  // one notch moves 5 % closer
constexpr float kWheelNotch = 120.0f;

// Round half away from zero to whole logical pixels.
QPoint wholePixels(const QPointF& p) {
    auto r = [](double v) { return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9)); };
    return {r(p.x()), r(p.y())};
}

}  // namespace

HandGlWindow::HandGlWindow(QObject* parent)
    : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate, nullptr),
      fpsText_(QStringLiteral("3D -- FPS · 数据 -- Hz")) {
    setFormat(QSurfaceFormat::defaultFormat());
    if (parent != nullptr) QObject::setParent(parent);
}

HandGlWindow::~HandGlWindow() {
    // The context goes with the base, after the members: release now, while
    // it can still be made current, and keep its destruction from reaching
    // the members afterwards.
    disconnect(contextConnection_);
    if (ready_ && context() != nullptr) {
        makeCurrent();
        releaseOverlayGl();
        renderer_.releaseGL();
        doneCurrent();
    }
}

bool HandGlWindow::hasContent() const {
    return renderer_.liveData(0) || renderer_.liveData(1) || renderer_.ikSeen(0) || renderer_.ikSeen(1) ||
           renderer_.bodyJoints().valid;
}

bool HandGlWindow::canRequestUpdate() const { return ready_ && isExposed() && !isContinuous(); }

void HandGlWindow::requestUpdate() {
    if (canRequestUpdate()) update();
}

void HandGlWindow::markOverlayDirty() {
    overlayDirty_ = true;
    requestUpdate();
}

// --- GL life cycle -----------------------------------------------------------------------

void HandGlWindow::initializeGL() {
    QOpenGLContext* ctx = context();
    if (ctx == nullptr || !ctx->isValid()) {
        ready_ = false;
        emit initialized(false);
        return;
    }
    const QSurfaceFormat f = ctx->format();
    if (f.majorVersion() < 3 || (f.majorVersion() == 3 && f.minorVersion() < 3) || !renderer_.initializeGL()) {
        ready_ = false;
        emit initialized(false);
        return;
    }
    overlayGlReady_ = initOverlayGl();
    contextConnection_ = connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        releaseOverlayGl();
        renderer_.releaseGL();
    });
    ready_ = true;
    markOverlayDirty();
    updateContinuousMode();
    if (!isContinuous()) update();
    if (QScreen* s = screen()) {
        qInfo("[viz] canvas screen=%s refresh=%.1f Hz (vsync target)", s->name().toLocal8Bit().constData(),
              s->refreshRate());
    }
    emit initialized(true);
}

void HandGlWindow::resizeGL(int, int) { markOverlayDirty(); }

QSize HandGlWindow::logicalSize() const { return {std::max(1, width()), std::max(1, height())}; }

void HandGlWindow::paintGL() {
    ++paintCount_;
    if (!ready_) return;
    pullFrames();
    if (!hasContent() != hintShown_) markOverlayDirty();
    const qreal dpr = devicePixelRatio();
    const int w = std::max(1, static_cast<int>(std::lround(width() * dpr)));
    const int h = std::max(1, static_cast<int>(std::lround(height() * dpr)));
    renderer_.paint(w, h, frames_[0], frames_[1]);
    drawOverlay();
    updateContinuousMode();
}

void HandGlWindow::pullFrames() {
    if (frameSource_ == nullptr) return;
    for (int hand = 0; hand < 2; ++hand) {
        // The shared reader protocol: a copy torn by the writer three times
        // leaves the previous frame for this paint.
        HandFrameSnapshot scratch;
        const HandFrameDoubleBuffer::ReadResult r = frameSource_[hand].read(&scratch, lastSequence_[hand]);
        if (!r.ok) continue;
        frames_[hand] = scratch;
        lastSequence_[hand] = r.sequence;
        renderer_.updateFrame(frames_[hand]);
        countDataFrames(hand, frames_[hand].frameCounter);
    }
}

// --- Continuous repainting -----------------------------------------------------------------

void HandGlWindow::updateContinuousMode() {
    const bool wanted = ready_ && isExposed() && (hasContent() || dragMode_ != 0);
    if (wanted && !isContinuous()) {
        swapConnection_ = connect(this, &QOpenGLWindow::frameSwapped, this,
                                  static_cast<void (QPaintDeviceWindow::*)()>(&QPaintDeviceWindow::update),
                                  Qt::UniqueConnection);
        continuous_.store(true, std::memory_order_release);
        update();
    } else if (!wanted) {
        stopContinuousMode();
    }
}

void HandGlWindow::stopContinuousMode() {
    if (!isContinuous()) return;
    disconnect(swapConnection_);
    continuous_.store(false, std::memory_order_release);
}

void HandGlWindow::exposeEvent(QExposeEvent* e) {
    QOpenGLWindow::exposeEvent(e);
    if (!isExposed()) {
        stopContinuousMode();
        return;
    }
    updateContinuousMode();
    if (!isContinuous()) update();
}

void HandGlWindow::hideEvent(QHideEvent* e) {
    stopContinuousMode();
    QOpenGLWindow::hideEvent(e);
}

bool HandGlWindow::event(QEvent* e) {
    if (e->type() == QEvent::ContextMenu) {
        e->accept();
        return true;
    }
    if (e->type() == QEvent::Hide) stopContinuousMode();
    return QOpenGLWindow::event(e);
}

// --- Forwarders ----------------------------------------------------------------------------

void HandGlWindow::applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                                   const QString& rawStyle, double fitStrength, const QString& handStyle,
                                   const QString& lighting, const QString& trajectoryFilter,
                                   bool showTrackPoints) {
    renderer_.applyViewConfig(page, showAxes, showGrid, showTrajectory, rawStyle, fitStrength, handStyle,
                              lighting, trajectoryFilter, showTrackPoints);
    rawPage_ = page == QLatin1String("raw");
    sensorStyle_ = rawStyle == QLatin1String("sensor");
    axisLegend_ = showAxes;
    markOverlayDirty();
}

void HandGlWindow::setShowSourceAxes(bool show) {
    renderer_.setShowSourceAxes(show);
    requestUpdate();
}

void HandGlWindow::setAhrsOrientation(char hand, bool active, bool zeroed, const QQuaternion& rotation) {
    renderer_.setAhrsOrientation(hand, active, zeroed, rotation);
}

void HandGlWindow::setWristRotation(bool enabled) { renderer_.setWristRotation(enabled); }

void HandGlWindow::setCapsuleThickness(int finger, float scale) {
    renderer_.setCapsuleThickness(finger, scale);
    requestUpdate();
}

void HandGlWindow::setForearmFilter(const QString& level) { renderer_.setForearmFilter(level); }

void HandGlWindow::setBodyFilter(const QString& level) { renderer_.setBodyFilter(level); }

void HandGlWindow::setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                                  const QQuaternion& rotation, const QVector3D& markerA,
                                  const QVector3D& markerB, bool showMarkers) {
    renderer_.setForearmPose(hand, spatialLocating, valid, position, rotation, markerA, markerB, showMarkers);
}

void HandGlWindow::setBodyJoints(bool valid, const std::vector<QVector3D>& positions,
                                 const std::vector<int>& parents, const std::vector<QString>& names,
                                 const std::vector<QQuaternion>& rotations) {
    renderer_.setBodyJoints(valid, positions, parents, names, rotations);
}

void HandGlWindow::clearFrames() {
    frames_[0] = HandFrameSnapshot();
    frames_[1] = HandFrameSnapshot();
    // Everything published so far counts as taken: the buffers still hold
    // the frames from before the clear (the controller does not empty them),
    // and taking one would bring the cleared hands straight back.
    for (int hand = 0; hand < 2 && frameSource_ != nullptr; ++hand)
        lastSequence_[hand] = frameSource_[hand].sequence.load(std::memory_order_acquire);
    dataCounters_[0].clear();
    dataCounters_[1].clear();
    renderer_.clear();
    markOverlayDirty();
    updateContinuousMode();
}

// --- Statistics ----------------------------------------------------------------------------

void HandGlWindow::countDataFrames(int hand, std::int32_t deviceFrameCounter) {
    if (hand == 0 || hand == 1) dataCounters_[hand].count(deviceFrameCounter);
}

int HandGlWindow::takeDataRate(qint64 elapsedMs) {
    const std::int64_t left = dataCounters_[0].take();
    const std::int64_t right = dataCounters_[1].take();
    return dataRate(left, right, elapsedMs);
}

void HandGlWindow::setFpsText(const QString& text) {
    if (text == fpsText_) return;
    fpsText_ = text;
    markOverlayDirty();
}

void HandGlWindow::setTimingText(const QString& text) {
    if (text == timingText_) return;
    timingText_ = text;
    timingDirty_ = true;
    requestUpdate();
}

// --- Mouse and wheel -----------------------------------------------------------------------

QRect HandGlWindow::resetButtonRect() const { return QRect(QPoint(logicalSize().width() - 40, 6), QSize(32, 32)); }

void HandGlWindow::mousePressEvent(QMouseEvent* e) {
    const QPoint p = wholePixels(e->position());
    if (e->button() == Qt::LeftButton) {
        if (resetButtonRect().contains(p)) {
            resetPressed_ = true;
            markOverlayDirty();
            e->accept();
            return;
        }
        dragMode_ = 1;
    } else if (e->button() == Qt::RightButton) {
        dragMode_ = 2;
    } else {
        QOpenGLWindow::mousePressEvent(e);
        return;
    }
    lastMouse_ = p;
    updateContinuousMode();
    e->accept();
}

void HandGlWindow::mouseMoveEvent(QMouseEvent* e) {
    const QPoint p = wholePixels(e->position());
    const bool hover = resetButtonRect().contains(p);
    if (hover != resetHover_) {
        resetHover_ = hover;
        markOverlayDirty();
    }
    setCursor(hover && dragMode_ == 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (resetPressed_) {
        e->accept();
        return;
    }
    if (dragMode_ == 0) {
        QOpenGLWindow::mouseMoveEvent(e);
        return;
    }
    // Differences in 64 bits: positions far outside the window must not overflow.
    const double dx = static_cast<double>(p.x()) - lastMouse_.x();
    const double dy = static_cast<double>(p.y()) - lastMouse_.y();
    lastMouse_ = p;
    const QSize size = logicalSize();
    if (dragMode_ == 2) {
        renderer_.pan(size.width(), size.height(), static_cast<float>(dx), static_cast<float>(dy));
    } else {
        // One window height of drag is one full turn, on both axes.
        const double perPixel = kTwoPi / size.height();
        yaw_ = static_cast<float>(yaw_ - dx * perPixel);
        pitch_ = std::clamp(static_cast<float>(pitch_ + dy * perPixel), -kPitchLimit, kPitchLimit);
        renderer_.setOrbit(yaw_, pitch_, zoom_);
    }
    e->accept();
}

void HandGlWindow::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && resetPressed_) {
        resetPressed_ = false;
        markOverlayDirty();
        if (resetButtonRect().contains(wholePixels(e->position()))) resetView();
        e->accept();
        return;
    }
    if (e->button() == Qt::LeftButton || e->button() == Qt::RightButton) {
        dragMode_ = 0;
        updateContinuousMode();
    }
    QOpenGLWindow::mouseReleaseEvent(e);
}

void HandGlWindow::wheelEvent(QWheelEvent* e) {
    const double notches = e->angleDelta().y() / kWheelNotch;
    const double factor = std::pow(static_cast<double>(kZoomPerNotch), notches);
    zoom_ = static_cast<float>(std::clamp(zoom_ * factor, double(kZoomMin), double(kZoomMax)));
    renderer_.setOrbit(yaw_, pitch_, zoom_);
    requestUpdate();
    e->accept();
}

void HandGlWindow::resetView() {
    yaw_ = 0.0f;
    pitch_ = 0.0f;
    zoom_ = 1.0f;
    renderer_.resetCamera();
}

}  // namespace zeq
