#pragma once

// The 3-D view widget: hosts the OpenGL 3.3 window (or, where no such
// context can be made or the window's context stops working, a label saying
// so and why), implements the view sink the
// controller drives, turns repaint requests from the hand threads into at
// most one pending update, and runs the two ticks behind the overlay's
// rate line (1 s) and module timing box (100 ms).
//
// Shutdown order: the owner detaches the sink from the controller and the
// view frame publisher (and stops the hand threads) before deleting the
// view; a repaint still queued for a deleted view is dropped.

#include <zeq/hand_viz_sink.h>

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>

class QLabel;
class QTimer;

namespace zeq {

class HandGlWindow;
struct HandFrameDoubleBuffer;

class HandGlView : public QWidget, public HandVizSink {
    Q_OBJECT
public:
    explicit HandGlView(QWidget* parent = nullptr);
    ~HandGlView() override;

    // HandVizSink. Without a canvas every operation does nothing.
    void onPlaybackFrame(const HandFrameSnapshot& frame) override;
    void applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                         const QString& rawStyle, double fitStrength, const QString& handStyle,
                         const QString& lighting, const QString& trajectoryFilter,
                         bool showTrackPoints) override;
    // View publisher's thread.
    void setAhrsOrientation(int frameSeq, char hand, bool active, bool zeroed,
                            const QQuaternion& rotation) override;
    void setShowSourceAxes(bool show) override;
    void setWristRotation(bool enabled) override;
    void setForearmFilter(const QString& level) override;
    void setBodyFilter(const QString& level) override;
    void setCapsuleThickness(int finger, float scale) override;
    void setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                        const QQuaternion& rotation, const QVector3D& markerA,
                        const QVector3D& markerB, bool showMarkers) override;
    void setBodyJoints(bool valid, const std::vector<QVector3D>& positions,
                       const std::vector<int>& parents, const std::vector<QString>& names,
                       const std::vector<QQuaternion>& rotations) override;
    void clearFrames() override;
    void setEmbedVisible(bool visible) override;
    // Any thread.
    void requestRepaint() override;

    // buffers: the controller's two (left, then right), valid for the
    // view's life; read at paint time. Ignored without a canvas.
    void setFrameSource(const HandFrameDoubleBuffer* buffers);
    // Appended to the rate line (" · " + text) from the next 1 s tick on.
    void setStatsSuffix(const QString& text);
    QString statsSuffix() const { return statsSuffix_; }
    // Which timing parts to show and for which hands.
    void setPerfOverlay(bool showTotal, bool showStages, bool leftActive, bool rightActive);

    bool isReady() const { return ready_; }
    // Null when no canvas could be made.
    HandGlWindow* glWindow() const { return window_; }

signals:
    void readyChanged(bool ready);
    void embedVisibleChanged(bool visible);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void createCanvas();
    void onCanvasInitialized(bool ok);
    void onCanvasLost();
    // reason: a second line saying why, when known.
    void showFallback(const QString& text, const QString& reason = QString());
    void setReady(bool ready);
    void updateStatsTimer();
    void updateTimingTimer();
    void onStatsTick();
    void onTimingTick();

    HandGlWindow* window_ = nullptr;
    QWidget* canvasHost_ = nullptr;
    QWidget* container_ = nullptr;
    QLabel* fallbackLabel_ = nullptr;
    QTimer* statsTimer_ = nullptr;
    QTimer* timingTimer_ = nullptr;
    QElapsedTimer fpsClock_;
    std::uint64_t lastPaintCount_ = 0;
    double smoothedFps_ = 0.0;
    bool fpsValid_ = false;
    bool ready_ = false;
    bool showTotal_ = false;
    bool showStages_ = false;
    bool leftActive_ = false;
    bool rightActive_ = false;
    QString statsSuffix_;
    std::atomic<bool> repaintPending_{false};
};

}  // namespace zeq
