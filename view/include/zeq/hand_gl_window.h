#pragma once

// The OpenGL 3.3 core window of the 3-D view. It never receives frames:
// each paint pulls the newest frame of each hand from the controller's frame
// buffers, draws the scene and then a flat overlay (rate line, timing box,
// legends, reset-view button, hint). While something is shown it repaints
// at the display rate, paced by the swap interval; otherwise only on request.
// Everything runs on the GUI thread except setAhrsOrientation.
//
// The window owns its GL context and drives the paint itself rather than
// leaving it to QOpenGLWindow, whose paint path goes on into GL calls on a
// context it failed to create or make current. Here nothing is painted
// unless the context is valid and current: a context that cannot be made at
// the first expose, or stops working later, ends the canvas for good and is
// reported through initialized(false) or lost().

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_scene_renderer.h>
#include <zeq/view_stats.h>

#include <QImage>
#include <QRect>
#include <QString>
#include <QWindow>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;
class QOpenGLShaderProgram;
class QOpenGLBuffer;
class QOpenGLVertexArrayObject;

namespace zeq {

class HandGlWindow : public QWindow {
    Q_OBJECT
public:
    // Makes the window's context at its first expose; returns it created, or
    // not usable when it could not be made. The default asks the platform for
    // one in the window's format.
    using ContextFactory = std::function<std::unique_ptr<QOpenGLContext>(HandGlWindow& window)>;
    // Applies to windows exposed from now on; an empty factory restores the default.
    static void setContextFactory(ContextFactory factory);

    // The overlay's boxes, in drawing order but for the finger legend.
    enum OverlayBox { FpsBox, ResetButton, Hint, AxisLegend, FingerLegend, TimingBox, OverlayBoxCount };

    explicit HandGlWindow(QObject* parent = nullptr);
    ~HandGlWindow() override;

    // buffers: the controller's two (left, then right); not owned.
    void setFrameSource(const HandFrameDoubleBuffer* buffers) { frameSource_ = buffers; }
    void requestUpdate();
    void markOverlayDirty();
    // Schedules a paint once the window is exposed.
    void update();
    // Null before the first expose or when no context could be made.
    QOpenGLContext* context() const { return context_.get(); }
    // The last painted frame as read back from the window, empty without a
    // working context.
    QImage grabFramebuffer();

    // Forwarders of the view sink.
    void applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                         const QString& rawStyle, double fitStrength, const QString& handStyle,
                         const QString& lighting, const QString& trajectoryFilter, bool showTrackPoints);
    void setShowSourceAxes(bool show);
    void setAhrsOrientation(char hand, bool active, bool zeroed, const QQuaternion& rotation);
    void setWristRotation(bool enabled);
    void setCapsuleThickness(int finger, float scale);
    void setForearmFilter(const QString& level);
    void setBodyFilter(const QString& level);
    void setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                        const QQuaternion& rotation, const QVector3D& markerA, const QVector3D& markerB,
                        bool showMarkers);
    void setBodyJoints(bool valid, const std::vector<QVector3D>& positions, const std::vector<int>& parents,
                       const std::vector<QString>& names, const std::vector<QQuaternion>& rotations);
    void clearFrames();

    // Statistics, fed by the view's ticks.
    std::uint64_t paintCount() const { return paintCount_; }
    int takeDataRate();
    void countDataFrames(int hand, std::int32_t deviceFrameCounter, std::int64_t timestampNs);
    void setFpsText(const QString& text);
    void setTimingText(const QString& text);

    // State as the view and the tests see it.
    bool isReady() const { return ready_; }
    // The canvas failed or its context stopped working: nothing is painted
    // any more. The reason is a line for the user.
    bool isUnavailable() const { return unavailable_; }
    const QString& unavailableReason() const { return unavailableReason_; }
    // Any thread: while set, every frame swap schedules the next paint.
    bool isContinuous() const { return continuous_.load(std::memory_order_acquire); }
    // A frame of either hand was taken, an IK result painted or a body is held.
    bool hasContent() const;
    const QString& fpsText() const { return fpsText_; }
    const QString& timingText() const { return timingText_; }
    // The hint the last overlay rebuild drew, empty when it drew none.
    const QString& hintText() const { return hintText_; }
    QRect overlayRect(OverlayBox box) const { return rects_[box]; }
    const QImage& overlayImage(OverlayBox box) const { return images_[box]; }
    float yaw() const { return yaw_; }
    float pitch() const { return pitch_; }
    float zoom() const { return zoom_; }
    const HandSceneRenderer& renderer() const { return renderer_; }
    const HandFrameSnapshot& frame(int hand) const { return frames_[hand == 0 ? 0 : 1]; }

signals:
    void initialized(bool ok);
    // The context of a ready canvas stopped working; unavailableReason says why.
    void lost();
    void frameSwapped();

protected:
    bool event(QEvent* e) override;
    void exposeEvent(QExposeEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    void initializeGL();
    void resizeGL(int w, int h);
    void paintGL();
    // One paint: context checks, set-up on the first one, paintGL, swap.
    void render();
    bool makeContextCurrent();
    void releaseGl();
    void becomeUnavailable(const QString& reason);
    QSize deviceSize() const;
    void pullFrames();
    void updateContinuousMode();
    void stopContinuousMode();
    bool canRequestUpdate() const;
    void resetView();
    QRect resetButtonRect() const;
    QSize logicalSize() const;

    // Overlay.
    bool initOverlayGl();
    void releaseOverlayGl();
    void drawOverlay();
    void rebuildOverlay();
    void rebuildTimingBox();
    void uploadOverlay();
    void uploadImage(OverlayBox box);
    void drawBox(OverlayBox box);

    // Declared first so that it goes last, after the GL objects of the members.
    std::unique_ptr<QOpenGLContext> context_;
    HandSceneRenderer renderer_;
    const HandFrameDoubleBuffer* frameSource_ = nullptr;
    HandFrameSnapshot frames_[2];
    std::uint64_t lastSequence_[2] = {0, 0};
    DataFrameCounter dataCounters_[2];
    std::uint64_t paintCount_ = 0;
    bool ready_ = false;
    bool glInitTried_ = false;
    bool glReleased_ = false;
    bool unavailable_ = false;
    QString unavailableReason_;
    std::atomic<bool> continuous_{false};
    QMetaObject::Connection swapConnection_;
    QMetaObject::Connection contextConnection_;
    QString fpsText_;
    bool rawPage_ = false;
    bool sensorStyle_ = true;
    bool axisLegend_ = true;
    float yaw_ = 0.0f;
    float pitch_ = 0.0f;
    float zoom_ = 1.0f;
    int dragMode_ = 0;  // 0 none, 1 rotating, 2 panning
    QPoint lastMouse_;
    bool resetPressed_ = false;
    bool resetHover_ = false;

    bool overlayDirty_ = true;
    bool overlayGlReady_ = false;
    bool hintShown_ = true;
    bool timingDirty_ = false;
    QString timingText_;
    QString hintText_;
    QImage images_[OverlayBoxCount];
    QRect rects_[OverlayBoxCount];
    std::unique_ptr<QOpenGLFunctions_3_3_Core> gl_;
    std::unique_ptr<QOpenGLShaderProgram> overlayProgram_;
    std::unique_ptr<QOpenGLVertexArrayObject> overlayVao_;
    std::unique_ptr<QOpenGLBuffer> overlayVbo_;
    unsigned textures_[OverlayBoxCount] = {};
    int texUniform_ = -1;
};

}  // namespace zeq
