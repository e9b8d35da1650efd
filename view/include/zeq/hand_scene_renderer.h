#pragma once

// Draws the 3-D view (hands, body, raw sensor data, grid, axes, trails) into
// whichever OpenGL 3.3 core context is current, and keeps the view state the
// application sets through the view sink. A plain member of the GL window:
// everything runs on the GUI thread except setAhrsOrientation.

#include <zeq/body_rig.h>
#include <zeq/gpu_skinned_model.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/one_euro_filter.h>
#include <zeq/sensor_mesh_set.h>

#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector3D>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QOpenGLFunctions_3_3_Core;
class QOpenGLShaderProgram;
class QOpenGLBuffer;
class QOpenGLVertexArrayObject;

namespace zeq {

inline constexpr int kTrailCapacity = 256;

struct ForearmPose {
    bool spatialLocating = false;
    bool valid = false;
    bool showMarkers = false;
    QVector3D position;
    QQuaternion rotation;
    QVector3D markerA;
    QVector3D markerB;
};

struct AhrsOrientation {
    bool active = false;
    bool zeroed = false;
    QQuaternion rotation;
};

struct BodyJointSet {
    bool valid = false;
    std::vector<QVector3D> positions;
    std::vector<int> parents;
    std::vector<QString> names;
    std::vector<QQuaternion> rotations;

    // Distance between two joint positions; 0 when either index is outside.
    float distance(int i, int j) const {
        const int n = static_cast<int>(positions.size());
        if (i < 0 || j < 0 || i >= n || j >= n) return 0.0f;
        return (positions[static_cast<size_t>(i)] - positions[static_cast<size_t>(j)]).length();
    }
};

struct TrajectoryRing {
    QVector3D points[kTrailCapacity];
    std::int64_t timesMs[kTrailCapacity] = {};  // steady-clock milliseconds
    int head = 0;
    int count = 0;
};

struct ForearmAttitudeFilter {
    OneEuroQuat quat;
    std::int64_t lastNs = 0;  // snapshot clock
};

struct BodyJointFilter {
    OneEuroVec3 position;
    OneEuroQuat rotation;
};

// One instanced draw record: column-major model matrix, then colour.
struct MeshInstance {
    float model[16];
    float colour[3];
};
static_assert(sizeof(MeshInstance) == 76);

// The placement of one hand in view space (see mapHandToView).
struct HandTransform {
    float sideOffset = 0.0f;
    bool useRotation = false;
    QQuaternion rotation;
    bool useAnchor = false;
    QVector3D anchor;
};

// Hand-frame points into view space; point 0 (the wrist) is the pivot.
void mapHandToView(const QVector3D* handPoints, int count, const HandTransform& transform,
                   QVector3D* viewPoints);

class HandSceneRenderer {
public:
    // Milliseconds of a steady clock: trail ageing and the body and trail
    // filters compare these with each other only.
    using MsClock = std::function<std::int64_t()>;

    explicit HandSceneRenderer(MsClock clock = {});
    ~HandSceneRenderer();
    HandSceneRenderer(const HandSceneRenderer&) = delete;
    HandSceneRenderer& operator=(const HandSceneRenderer&) = delete;

    // GL life cycle; the context must be current.
    bool initializeGL();
    void releaseGL();
    void releaseModels();
    bool isReady() const { return glReady_; }
    bool instancedLitLinked() const;
    bool meshProgramLinked() const;
    void clear();
    void paint(int width, int height, const HandFrameSnapshot& left, const HandFrameSnapshot& right);

    // Replaces the instanced lit fragment stage before initializeGL, so that
    // the unlit fallback can be exercised.
    void setInstancedLitFragmentSource(const char* source) { litFragmentOverride_ = source; }
    // Replaces the skin program's vertex stage before initializeGL, so that a
    // context whose uniform space cannot hold the bone palette can be played.
    void setSkinVertexSource(const char* source) { skinVertexOverride_ = source; }

    // View configuration.
    void applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                         const QString& rawStyle, double fitStrength, const QString& handStyle,
                         const QString& light, const QString& trajectoryFilter, bool showTrackPoints);
    void setShowSourceAxes(bool show) { showSourceAxes_ = show; }
    void setWristRotation(bool on);
    void setCapsuleThickness(int finger, float scale);
    void setForearmFilter(const QString& name);
    void setBodyFilter(const QString& name);

    // Pose inputs.
    void setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                        const QQuaternion& rotation, const QVector3D& markerA, const QVector3D& markerB,
                        bool showMarkers);
    // Any thread.
    void setAhrsOrientation(char hand, bool active, bool zeroed, const QQuaternion& rotation);
    void setBodyJoints(bool valid, const std::vector<QVector3D>& positions, const std::vector<int>& parents,
                       const std::vector<QString>& names, const std::vector<QQuaternion>& rotations);

    // Frame intake and filters.
    void updateFrame(const HandFrameSnapshot& snapshot);
    void resetTrajectoryFilter(int hand);
    QQuaternion filterForearmAttitude(int hand, bool enabled, const QQuaternion& q, std::int64_t timeNs);

    // Orbit camera.
    void setOrbit(float yaw, float pitch, float zoom);
    void resetCamera();
    void cameraFrame(float aspect, QVector3D& target, QVector3D& direction, float& distance) const;
    void pan(int viewportWidth, int viewportHeight, float dx, float dy);

    // State as the paint pass sees it.
    float fitStrength() const { return fitStrength_; }
    float capsuleThickness(int finger) const { return capsuleThickness_[finger]; }
    const QString& page() const { return page_; }
    const QString& rawStyle() const { return rawStyle_; }
    const QString& handStyle() const { return handStyle_; }
    const QString& light() const { return light_; }
    const QString& forearmFilter() const { return forearmFilter_; }
    const QString& bodyFilter() const { return bodyFilter_; }
    const QString& trajectoryFilter() const { return trajectoryFilter_; }
    bool showTrajectory() const { return showTrajectory_; }
    const QVector3D& tipPosition(int hand, int tip) const { return tipPositions_[hand][tip]; }
    const QQuaternion& tipRotation(int hand, int tip) const { return tipRotations_[hand][tip]; }
    bool tipVisible(int hand, int tip) const { return tipVisible_[hand][tip]; }
    const TrajectoryRing& trail(int hand, int tip) const { return trails_[hand][tip]; }
    bool liveData(int hand) const { return liveData_[hand]; }
    bool ikSeen(int hand) const { return ikSeen_[hand]; }
    const BodyJointSet& bodyJoints() const { return body_; }
    size_t bodyFilterCount() const { return bodyFilters_.size(); }
    const ForearmPose& forearmPose(int hand) const { return forearmPoses_[hand]; }
    AhrsOrientation ahrs(int hand) const;
    QVector3D targetOffset() const { return targetOffset_; }

    // Sensor housings: loaded on the first sensor-style raw page.
    bool ensureSensorMeshes();
    const SensorMeshSet& sensorMesh(int which) const { return sensorMeshes_[which]; }

private:
    struct Gl;

    std::int64_t nowMs() const;
    void resetForearmFilter(int hand);
    QVector3D filterTrajectoryPoint(int hand, int tip, const QVector3D& p, float dt);
    QVector3D filterBodyPosition(OneEuroVec3& f, const QVector3D& p, float dt) const;
    QQuaternion filterBodyRotation(OneEuroQuat& f, const QQuaternion& q, float dt) const;

    // Paint pass steps (the context current, lineProgram and the mesh VAO
    // bound where they draw).
    HandTransform handTransform(int hand, const AhrsOrientation& ahrs, bool normaliseRotation) const;
    void correctForearm(int hand, const HandFrameSnapshot& s, QVector3D* points, int count,
                        QQuaternion* rotations, int rotationCount);
    void drawHand(int hand, const QMatrix4x4& vp, const QVector3D& eye, const HandFrameSnapshot& s,
                  const AhrsOrientation& ahrs);
    void drawGrid(const QMatrix4x4& vp);
    void drawWorldAxes();
    void bindLine(const QMatrix4x4& vp);
    void drawRawPage(const QMatrix4x4& vp, const QVector3D& eye);
    void drawSourceAxes(const QMatrix4x4& vp, const HandFrameSnapshot& s, const HandTransform& t);
    void drawTrackPoints(const QMatrix4x4& vp, const HandFrameSnapshot* snaps[2], const AhrsOrientation* ahrs);
    void drawForearmMarkers(const QMatrix4x4& vp);
    void drawTrails(const QMatrix4x4& vp);
    void drawBodySkeleton(const QMatrix4x4& vp);
    void drawMarkerSphere(const QMatrix4x4& vp, const QVector3D& p, const float colour[3], float scale);
    bool makeAxisInstance(MeshInstance& out, const HandTransform& t, const QVector3D& handWrist,
                          const QVector3D& p, const QQuaternion& q) const;
    void bindInstancedLit(const QMatrix4x4& vp, const QVector3D& eye);
    void drawAxisInstances(const QMatrix4x4& vp, const MeshInstance* instances, int n);
    void drawInstanced(const MeshInstance* instances, int n, int first, int count);
    void setInstancedAlpha(float alpha);
    void drawDebugHand(const QMatrix4x4& vp, const QVector3D& eye, const QVector3D* joints,
                       const QVector3D* forearmPoint);
    void drawCapsuleHand(const QMatrix4x4& vp, const QVector3D& eye, const QVector3D* joints);
    void drawFingerCapsules(int pass, MeshInstance* instances, const QVector3D* joints,
                            const QMatrix4x4& vp, const QVector3D& eye);
    void drawSensorView(const QMatrix4x4& vp, const QVector3D& eye);
    void applySensorShellMaterial();
    void setLineWidth(float width);
    int lineWidthMax_ = 1;  // 1 where the context refuses wide lines

    // Skinned models: loaded on the first paint that needs them.
public:
    bool uploadSkinnedModel(GpuSkinnedModel* slot, const SkinnedGlbRig& model);
    bool ensureHandModel(int hand);
    bool ensureBodyModel();
    const GpuSkinnedModel& handModel(int hand) const { return handModels_[hand]; }
    const GpuSkinnedModel& bodyModel() const { return bodyModel_; }
    const BodyRig& bodyRig() const { return bodyRig_; }
    bool skinProgramLinked() const;
    // Where the model files are looked for; by default the shipped assets
    // found by the upward asset search.
    using HandModelPath = std::function<QString(int hand, const QString& handStyle)>;
    using BodyModelPath = std::function<QString()>;
    void setModelPaths(HandModelPath hand, BodyModelPath body);

private:
    void drawHandMesh(const QMatrix4x4& viewProjection, const QVector3D& eye, int hand, const QVector3D joints[21],
                      std::int64_t nowMs);
    void adaptPalmShape(GpuSkinnedModel& slot, const QVector3D joints[21]);
    void drawBodyRig(const QMatrix4x4& mvp, const QVector3D& cameraPosition);
    void bindSkinProgram(const QMatrix4x4& mvp, const QVector3D& eye, bool flat, const GpuSkinnedModel& slot,
                         float lightGain, float steelMix);

    MsClock clock_;
    const char* litFragmentOverride_ = nullptr;
    const char* skinVertexOverride_ = nullptr;

    bool glReady_ = false;
    std::unique_ptr<Gl> gl_;

    // Built-in mesh ranges, in vertices.
    int gridVertexCount_ = 0;
    int gizmoLineCount_ = 0;
    int gizmoTriangleFirst_ = 0;
    int gizmoTriangleCount_ = 0;
    int sphereCount_ = 0;
    int sphereFirst_ = 0;
    int cylinderCount_ = 0;
    int cylinderFirst_ = 0;
    int capCount_ = 0;
    int capFirst_ = 0;

    // View configuration.
    float fitStrength_ = 0.8f;
    float capsuleThickness_[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    QString page_ = QStringLiteral("glb");
    QString rawStyle_ = QStringLiteral("sensor");
    QString handStyle_ = QStringLiteral("debug");
    QString light_ = QStringLiteral("lit");
    bool showAxes_ = true;
    bool showGrid_ = true;
    bool showTrajectory_ = false;
    bool showTrackPoints_ = false;
    bool showSourceAxes_ = false;
    bool wristRotation_ = false;
    QString forearmFilter_ = QStringLiteral("medium");
    QString bodyFilter_ = QStringLiteral("medium");
    QString trajectoryFilter_ = QStringLiteral("very_strong");

    // Camera.
    float yaw_ = 0.0f;
    float pitch_ = 0.0f;
    float zoom_ = 1.0f;
    QVector3D targetOffset_;

    ForearmPose forearmPoses_[2];
    BodyJointSet body_;
    TrajectoryRing trails_[2][kTipSlotCount];
    QVector3D tipPositions_[2][kTipSlotCount];
    QQuaternion tipRotations_[2][kTipSlotCount];
    bool tipVisible_[2][kTipSlotCount] = {};
    bool liveData_[2] = {};
    bool ikSeen_[2] = {};

    mutable std::mutex ahrsMutex_;
    AhrsOrientation ahrs_[2];

    OneEuroVec3 trailFilters_[2][kTipSlotCount];
    std::int64_t lastTrailUpdateMs_[2] = {};
    ForearmAttitudeFilter forearmFilters_[2];
    std::vector<BodyJointFilter> bodyFilters_;
    std::int64_t lastBodyUpdateMs_ = 0;

    // Left hand, right hand, body.
    GpuSkinnedModel handModels_[2];
    GpuSkinnedModel bodyModel_;
    BodyRig bodyRig_;
    bool bodyModelWarned_ = false;
    HandModelPath handModelPath_;
    BodyModelPath bodyModelPath_;
    ModelLoadFailure bodyFailure_;

    // Main board, finger node, red finger node (thumb).
    SensorMeshSet sensorMeshes_[3];
    bool sensorMeshesTried_ = false;
};

}  // namespace zeq
