/*
 * Draws the 3D hand view in a native OpenGL window and turns mouse and wheel input into camera
 * moves. Expose events and update requests both lead to render(), which creates the context on
 * first use, sets up GL once, and has paintGL() pull new frames and draw the scene and its
 * overlay. While there is content or a drag, each buffer swap asks for the next paint; otherwise
 * paints come on request. A context or setup failure makes the window unavailable for good, and
 * one signal reports it.
 */
#include <zeq/hand_gl_window.h>

#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QResizeEvent>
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
    // Clamped because converting a double outside the range of int is undefined; 1e9 still fits.
    auto r = [](double v) { return static_cast<int>(std::clamp(std::round(v), -1e9, 1e9)); };
    return {r(p.x()), r(p.y())};
}

std::unique_ptr<QOpenGLContext> platformContext(HandGlWindow& window) {
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(window.requestedFormat());
    context->setScreen(window.screen());
    context->setShareContext(QOpenGLContext::globalShareContext());
    // The result is not checked here: render() tests isValid() on whatever comes back, from this
    // function or from a custom factory.
    context->create();
    return context;
}

// Built on first use, so it can be set before a window exists. An empty factory makes render()
// fall back to platformContext().
HandGlWindow::ContextFactory& contextFactory() {
    static HandGlWindow::ContextFactory factory;
    return factory;
}

// What the user is told, one line each.
QString noContextReason() {
    return QStringLiteral("原因：无法为三维视图创建 OpenGL 上下文。");
}
QString notCurrentReason() {
    return QStringLiteral("原因：OpenGL 上下文无法在三维视图上启用。");
}
QString lostReason() {
    return QStringLiteral("原因：OpenGL 上下文已失效，无法再启用。");
}

}  // namespace

// Takes effect for windows that have not rendered yet, since render() asks the factory just once
// per window, when it has no context.
void HandGlWindow::setContextFactory(ContextFactory factory) {
    contextFactory() = std::move(factory);
}

HandGlWindow::HandGlWindow(QObject* parent)
    : QWindow(static_cast<QWindow*>(nullptr)), fpsText_(QStringLiteral("3D -- FPS · 数据 -- Hz")) {
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(QSurfaceFormat::defaultFormat());
    // QObject's setParent gives ownership alone. QWindow's own version takes a QWindow and would
    // embed this one as a child window.
    if (parent != nullptr) QObject::setParent(parent);
}

HandGlWindow::~HandGlWindow() {
    // Release while the context can still be made current, and keep its
    // destruction from reaching the members afterwards.
    disconnect(contextConnection_);
    releaseGl();
}

void HandGlWindow::releaseGl() {
    // Nothing to free unless setup succeeded and the context still lives. The flag below is set
    // before the context is made current, so a second call, from the destructor or the context's
    // signal, does nothing.
    if (!ready_ || glReleased_ || context_ == nullptr || !context_->isValid()) return;
    glReleased_ = true;
    // Once the native window is gone a small offscreen surface stands in.
    std::unique_ptr<QOffscreenSurface> offscreen;
    QSurface* surface = this;
    if (handle() == nullptr) {
        offscreen = std::make_unique<QOffscreenSurface>(screen());
        offscreen->setFormat(context_->format());
        offscreen->create();
        surface = offscreen.get();
    }
    // GL deletes act on the current context, so the overlay and the renderer must let go before
    // doneCurrent().
    if (context_->makeCurrent(surface)) {
        releaseOverlayGl();
        renderer_.releaseGL();
        context_->doneCurrent();
    }
}

// Decides whether the window keeps repainting on its own; HandGlView also shows dashes instead of
// rates while this is false.
bool HandGlWindow::hasContent() const {
    return renderer_.liveData(0) || renderer_.liveData(1) || renderer_.ikSeen(0) || renderer_.ikSeen(1) ||
           renderer_.bodyJoints().valid;
}

// In continuous mode the next paint is already on its way, so an extra request is dropped.
bool HandGlWindow::canRequestUpdate() const { return ready_ && isExposed() && !isContinuous(); }

void HandGlWindow::requestUpdate() {
    if (canRequestUpdate()) update();
}

void HandGlWindow::markOverlayDirty() {
    overlayDirty_ = true;
    requestUpdate();
}

// Leaves out the continuous-mode check of canRequestUpdate(), because frameSwapped is connected
// here: with that check the paint loop would stop after one frame. The request comes back as an
// UpdateRequest in event().
void HandGlWindow::update() {
    if (isExposed()) QWindow::requestUpdate();
}

// --- GL life cycle -----------------------------------------------------------------------

QSize HandGlWindow::deviceSize() const {
    // Physical pixels, at least 1 each way: 800 x 600 at a ratio of 1.5 gives 1200 x 900.
    const qreal dpr = devicePixelRatio();
    return {std::max(1, static_cast<int>(std::lround(width() * dpr))),
            std::max(1, static_cast<int>(std::lround(height() * dpr)))};
}

bool HandGlWindow::makeContextCurrent() {
    return context_ != nullptr && context_->isValid() && handle() != nullptr &&
           context_->makeCurrent(this);
}

// Acts on the first call alone. ready_ is read before it is cleared, because it picks the signal:
// lost() after a working canvas, initialized(false) if there never was one. The reason is stored
// before either is emitted, since HandGlView reads it in its slots.
void HandGlWindow::becomeUnavailable(const QString& reason) {
    if (unavailable_) return;
    const bool wasReady = ready_;
    unavailable_ = true;
    unavailableReason_ = reason;
    stopContinuousMode();
    // The context is not made current again: the GL objects go with it.
    glReleased_ = true;
    ready_ = false;
    if (wasReady) {
        emit lost();
    } else {
        emit initialized(false);
    }
}

void HandGlWindow::render() {
    if (unavailable_ || !isExposed() || handle() == nullptr) return;
    if (context_ == nullptr) {
        const ContextFactory& factory = contextFactory();
        context_ = factory ? factory(*this) : platformContext(*this);
        if (context_ == nullptr || !context_->isValid()) {
            becomeUnavailable(noContextReason());
            return;
        }
    }
    // The same failure has two meanings: before setup the context never worked on this window,
    // after it the context was lost.
    if (!makeContextCurrent()) {
        becomeUnavailable(ready_ ? lostReason() : notCurrentReason());
        return;
    }
    if (!glInitTried_) {
        // Set before the attempt, so a failed setup is not tried again on the next paint.
        glInitTried_ = true;
        initializeGL();
        if (!ready_) {
            context_->doneCurrent();
            return;
        }
    }
    const QSize size = deviceSize();
    QOpenGLFunctions* f = context_->functions();
    // Asked from the context because the window's framebuffer is not object 0 on every platform.
    f->glBindFramebuffer(GL_FRAMEBUFFER, context_->defaultFramebufferObject());
    f->glViewport(0, 0, size.width(), size.height());
    paintGL();
    context_->swapBuffers(this);
    // Drives continuous mode: while connected, this signal requests the next paint, so the loop
    // follows the buffer swaps.
    emit frameSwapped();
}

QImage HandGlWindow::grabFramebuffer() {
    // Callers get a null image when the canvas is not ready or its context cannot be made current.
    if (!ready_ || !makeContextCurrent()) return {};
    const QSize size = deviceSize();
    const bool alpha = context_->format().hasAlpha();
    QImage image(size, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    QOpenGLFunctions* f = context_->functions();
    f->glBindFramebuffer(GL_FRAMEBUFFER, context_->defaultFramebufferObject());
    // Four bytes per pixel make each row a multiple of 4, so GL's rows and QImage's line up
    // without padding: 3 pixels take 12 bytes.
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glReadPixels(0, 0, size.width(), size.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // GL rows run bottom up.
    image = image.mirrored();
    image.setDevicePixelRatio(devicePixelRatio());
    return image;
}

void HandGlWindow::initializeGL() {
    // Called with the window's context valid and current.
    QOpenGLContext* ctx = context_.get();
    const QSurfaceFormat f = ctx->format();
    // A driver may grant less than was requested, so the actual version is tested: 3.2 is refused,
    // 3.3 and 4.0 pass.
    if (f.majorVersion() < 3 || (f.majorVersion() == 3 && f.minorVersion() < 3)) {
        becomeUnavailable(QStringLiteral("原因：显卡驱动只提供 OpenGL %1.%2。")
                              .arg(f.majorVersion())
                              .arg(f.minorVersion()));
        return;
    }
    if (!renderer_.initializeGL()) {
        becomeUnavailable(QStringLiteral("原因：三维场景的着色器或缓冲区无法建立。"));
        return;
    }
    // Unlike a renderer failure, a failed overlay does not make the window unavailable; the result
    // is just kept.
    overlayGlReady_ = initOverlayGl();
    contextConnection_ =
        connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseGl(); });
    // Must come before the calls below: without ready_, requestUpdate() drops the request and
    // continuous mode cannot start.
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

// The reset button is placed from the right edge, so a new width moves it and the overlay has to
// be redrawn.
void HandGlWindow::resizeGL(int, int) { markOverlayDirty(); }

void HandGlWindow::resizeEvent(QResizeEvent* e) {
    QWindow::resizeEvent(e);
    resizeGL(width(), height());
}

QSize HandGlWindow::logicalSize() const { return {std::max(1, width()), std::max(1, height())}; }

void HandGlWindow::paintGL() {
    // Counted ahead of the ready check. HandGlView derives the frame rate from the difference
    // between two readings.
    ++paintCount_;
    if (!ready_) return;
    pullFrames();
    // Tested after pullFrames(), which may have brought the first content. Equal values mean the
    // hint on screen matches the content; otherwise the overlay is redrawn in this same paint.
    if (!hasContent() != hintShown_) markOverlayDirty();
    const QSize size = deviceSize();
    renderer_.paint(size.width(), size.height(), frames_[0], frames_[1]);
    drawOverlay();
    // Lets content that has just arrived start the loop, or content that has gone end it.
    updateContinuousMode();
}

void HandGlWindow::pullFrames() {
    if (frameSource_ == nullptr) return;
    for (int hand = 0; hand < 2; ++hand) {
        // The shared reader protocol: a copy torn by the writer three times
        // leaves the previous frame for this paint.
        HandFrameSnapshot scratch;
        // Read into a scratch copy, so a failed read cannot spoil the frame kept in frames_.
        // Passing the last sequence tells the reader what this window has already taken.
        const HandFrameDoubleBuffer::ReadResult r = frameSource_[hand].read(&scratch, lastSequence_[hand]);
        if (!r.ok) continue;
        frames_[hand] = scratch;
        lastSequence_[hand] = r.sequence;
        renderer_.updateFrame(frames_[hand]);
        countDataFrames(hand, frames_[hand].frameCounter, frames_[hand].timestampNs);
    }
}

// --- Continuous repainting -----------------------------------------------------------------

void HandGlWindow::updateContinuousMode() {
    // A drag counts even without content: mouse moves change the camera but request no paint
    // themselves, so the loop has to show them.
    const bool wanted = ready_ && isExposed() && (hasContent() || dragMode_ != 0);
    if (wanted && !isContinuous()) {
        swapConnection_ = connect(this, &HandGlWindow::frameSwapped, this, &HandGlWindow::update,
                                  Qt::UniqueConnection);
        continuous_.store(true, std::memory_order_release);
        // Starts the loop. Without a first paint there would be no swap to trigger the next one.
        update();
    } else if (!wanted) {
        stopContinuousMode();
    }
}

void HandGlWindow::stopContinuousMode() {
    if (!isContinuous()) return;
    disconnect(swapConnection_);
    // Atomic because HandGlView::requestRepaint() asks isContinuous() and may run on another
    // thread.
    continuous_.store(false, std::memory_order_release);
}

void HandGlWindow::exposeEvent(QExposeEvent* e) {
    QWindow::exposeEvent(e);
    if (!isExposed()) {
        stopContinuousMode();
        return;
    }
    // An exposed window shows what the server left there until it is painted.
    render();
    updateContinuousMode();
    // With no loop running, one more paint is requested to follow the one just made.
    if (!isContinuous()) update();
}

void HandGlWindow::hideEvent(QHideEvent* e) {
    stopContinuousMode();
    QWindow::hideEvent(e);
}

bool HandGlWindow::event(QEvent* e) {
    // Taken here and passed no further; in this view the right button pans.
    if (e->type() == QEvent::ContextMenu) {
        e->accept();
        return true;
    }
    // The answer to QWindow::requestUpdate(), and so the usual way into render().
    if (e->type() == QEvent::UpdateRequest) {
        render();
        return true;
    }
    if (e->type() == QEvent::Hide) stopContinuousMode();
    return QWindow::event(e);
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
    // No repaint is requested here, so the new value shows with the next paint. The wrist, filter,
    // forearm and body setters below work the same way.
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
    // Ends the loop if the clear left no content and no drag is on. In that case the request above
    // was dropped as redundant, but the paint asked for at the last swap is still due and shows
    // the cleared view.
    updateContinuousMode();
}

// --- Statistics ----------------------------------------------------------------------------

void HandGlWindow::countDataFrames(int hand, std::int32_t deviceFrameCounter, std::int64_t timestampNs) {
    // The hand is used as an index, so other values are ignored.
    if (hand == 0 || hand == 1) dataCounters_[hand].count(deviceFrameCounter, timestampNs);
}

int HandGlWindow::takeDataRate() {
    const DataCount left = dataCounters_[0].take();
    const DataCount right = dataCounters_[1].take();
    return dataRate(left, right);
}

void HandGlWindow::setFpsText(const QString& text) {
    // HandGlView sets this at every statistics tick; an unchanged text costs no overlay redraw.
    if (text == fpsText_) return;
    fpsText_ = text;
    markOverlayDirty();
}

void HandGlWindow::setTimingText(const QString& text) {
    if (text == timingText_) return;
    timingText_ = text;
    // Has its own flag because this text can change ten times a second, and the rest of the
    // overlay need not be marked dirty for it.
    timingDirty_ = true;
    requestUpdate();
}

// --- Mouse and wheel -----------------------------------------------------------------------

QRect HandGlWindow::resetButtonRect() const { return QRect(QPoint(logicalSize().width() - 40, 6), QSize(32, 32)); }

void HandGlWindow::mousePressEvent(QMouseEvent* e) {
    const QPoint p = wholePixels(e->position());
    if (e->button() == Qt::LeftButton) {
        // In a window 800 wide the button covers x 760 to 791 and y 6 to 37. A press there arms
        // the button and starts no drag; the reset itself waits for the release.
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
        QWindow::mousePressEvent(e);
        return;
    }
    // The starting point for the first move; a stale position would make the camera jump.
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
    // A press that began on the button never turns into a drag, even if the pointer leaves it.
    if (resetPressed_) {
        e->accept();
        return;
    }
    if (dragMode_ == 0) {
        QWindow::mouseMoveEvent(e);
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
        // Also requests the paint that shows the reset camera, because resetView() asks for none.
        // The paint is delivered later, after the reset below has run.
        markOverlayDirty();
        // Releasing outside the button cancels the reset.
        if (resetButtonRect().contains(wholePixels(e->position()))) resetView();
        e->accept();
        return;
    }
    if (e->button() == Qt::LeftButton || e->button() == Qt::RightButton) {
        // Releasing either button ends the drag, whichever one began it.
        dragMode_ = 0;
        updateContinuousMode();
    }
    QWindow::mouseReleaseEvent(e);
}

void HandGlWindow::wheelEvent(QWheelEvent* e) {
    // A delta of 240 is two notches, so zoom 1.0 becomes 0.95 * 0.95 = 0.9025; -120 gives 1 /
    // 0.95, about 1.053. Fractions of a notch work too, and the result stays within 0.2 to 5.0.
    const double notches = e->angleDelta().y() / kWheelNotch;
    const double factor = std::pow(static_cast<double>(kZoomPerNotch), notches);
    zoom_ = static_cast<float>(std::clamp(zoom_ * factor, double(kZoomMin), double(kZoomMax)));
    renderer_.setOrbit(yaw_, pitch_, zoom_);
    // Needed because turning the wheel does not start continuous mode.
    requestUpdate();
    e->accept();
}

// These three values are the window's own copy of the orbit and are sent whole by setOrbit(). They
// must be reset along with the renderer's camera, or the next drag or wheel step would bring the
// old angles back.
void HandGlWindow::resetView() {
    yaw_ = 0.0f;
    pitch_ = 0.0f;
    zoom_ = 1.0f;
    renderer_.resetCamera();
}

}  // namespace zeq
