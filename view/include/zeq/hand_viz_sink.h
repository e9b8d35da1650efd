#pragma once

// How the application drives the 3-D view. The controller holds one pointer
// to it (not owned); the view frame publisher calls the attitude operation
// from the view thread, the hand threads call requestRepaint, everything
// else comes from the GUI thread. The slot order is part of the interface.

#include <zeq/hand_frame_snapshot.h>

#include <QQuaternion>
#include <QString>
#include <QVector3D>

#include <vector>

namespace zeq {

class HandVizSink {
public:
    virtual ~HandVizSink() = default;

    // A played-back frame is already in the frame buffers.
    virtual void onPlaybackFrame(const HandFrameSnapshot& frame) = 0;
    virtual void applyViewConfig(const QString& page, bool showAxes, bool showGrid,
                                 bool showTrajectory, const QString& rawStyle, double fitStrength,
                                 const QString& handStyle, const QString& lighting,
                                 const QString& trajectoryFilter, bool showTrackPoints) = 0;
    // hand 'L' or 'R'; rotation relative to the hand's zero.
    virtual void setAhrsOrientation(int frameSeq, char hand, bool active, bool zeroed,
                                    const QQuaternion& rotation) = 0;
    virtual void setShowSourceAxes(bool show) {}
    virtual void setWristRotation(bool enabled) {}
    virtual void setForearmFilter(const QString& level) {}
    virtual void setBodyFilter(const QString& level) {}
    // finger 0 thumb .. 4 little.
    virtual void setCapsuleThickness(int finger, float scale) {}
    virtual void setForearmPose(char hand, bool spatialLocating, bool valid,
                                const QVector3D& position, const QQuaternion& rotation,
                                const QVector3D& markerA, const QVector3D& markerB,
                                bool showMarkers) = 0;
    // Parallel vectors, one entry per joint; parents -1 for a root. valid
    // false with empty vectors removes the body.
    virtual void setBodyJoints(bool valid, const std::vector<QVector3D>& positions,
                               const std::vector<int>& parents, const std::vector<QString>& names,
                               const std::vector<QQuaternion>& rotations) = 0;
    virtual void clearFrames() = 0;
    virtual void setEmbedVisible(bool visible) = 0;
    // Any thread: a live frame is in the frame buffers.
    virtual void requestRepaint() {}
};

}  // namespace zeq
