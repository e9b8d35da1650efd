#pragma once

// The OpenGL 3.3 core window of the 3-D view. It never receives frames:
// each paint pulls the newest frame of each hand from the controller's frame
// buffers, draws the scene and then a flat overlay (rate line, timing box,
// legends, reset-view button, hint). While something is shown it repaints
// at the display rate, paced by the swap interval; otherwise only on request.
// Everything runs on the GUI thread except setAhrsOrientation.

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_scene_renderer.h>
#include <zeq/view_stats.h>

#include <QImage>
#include <QOpenGLWindow>
#include <QRect>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class QOpenGLFunctions_3_3_Core;
class QOpenGLShaderProgram;
class QOpenGLBuffer;
class QOpenGLVertexArrayObject;

namespace zeq {

class HandGlWindow : public QOpenGLWindow {
    Q_OBJECT
public:
    // The overlay's boxes, in drawing order but for the finger legend.
    enum OverlayBox { FpsBox, ResetButton, Hint, AxisLegend, FingerLegend, TimingBox, OverlayBoxCount };

    explicit HandGlWindow(QObject* parent = nullptr);
    ~HandGlWindow() override;

    // buffers: the controller's two (left, then right); not owned.
    void setFrameSource(const HandFrameDoubleBuffer* buffers) { frameSource_ = buffers; }
    void requestUpdate();
    void markOverlayDirty();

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
    int takeDataRate(qint64 elapsedMs);
    void countDataFrames(int hand, std::int32_t deviceFrameCounter);
    void setFpsText(const QString& text);
    void setTimingText(const QString& text);

    // State as the view and the tests see it.
    bool isReady() const { return ready_; }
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

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    bool event(QEvent* e) override;
    void exposeEvent(QExposeEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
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

    HandSceneRenderer renderer_;
    const HandFrameDoubleBuffer* frameSource_ = nullptr;
    HandFrameSnapshot frames_[2];
    std::uint64_t lastSequence_[2] = {0, 0};
    DataFrameCounter dataCounters_[2];
    std::uint64_t paintCount_ = 0;
    bool ready_ = false;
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
