#pragma once

// The skinned body model's rig: the model's nodes as bones under a synthetic
// root that reads centimetres as metres, its bind pose and palette, and the
// per-frame posing from the body joints with limb stretch and palm reshaping.

#include <zeq/glb_loader.h>

#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector3D>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zeq {

struct BodyJointSet;

struct RigBone {
    std::string name;
    QVector3D translation;
    QQuaternion rotation;
    QVector3D scale{1.0f, 1.0f, 1.0f};
    QVector3D restTranslation;
    QQuaternion restRotation;
    QVector3D restScale{1.0f, 1.0f, 1.0f};
    QQuaternion restGlobalRotation;
    QVector3D handForward{0.0f, 0.0f, -1.0f};
    QVector3D handAcross{1.0f, 0.0f, 0.0f};
    float restLength = 0.0f;
    QMatrix4x4 local;
    QMatrix4x4 global;
    int parent = -1;
    std::vector<int> children;
};

struct StretchSegment {
    int part = 0;
    int bone = 0;
    int jointSlot = 0;
    QMatrix4x4 boneSpace;   // inverse bind matrix of the joint
    QMatrix4x4 restGlobal;  // its inverse
    std::vector<int> members;
    float lower = 0.0f;
    float upper = 0.0f;
    float margin = 0.0f;
    float activeLength = 0.0f;
};

struct PalmBinding {
    bool enabled = false;
    bool fitted = false;
    QVector3D wristAnchor;
    QVector3D restKnuckles[5];
    QVector3D storedMarkers[5];
    QVector3D fittedKnuckles[5];
    std::vector<std::vector<std::uint32_t>> vertexMarkers;

    static bool fitKnuckles(const QVector3D& anchor, const QVector3D restKnuckles[5], const QVector3D& wrist,
                            const QVector3D markers[5], QVector3D fittedKnuckles[5]);
};

QQuaternion rotationFromMatrix(const QMatrix4x4& m);
void decomposeTranslationRotation(const QMatrix4x4& m, QVector3D& translation, QQuaternion& rotation);

class BodyRig {
public:
    bool load(const QString& path);
    // The same from GLB bytes in memory (fuzzing).
    bool loadFromMemory(const unsigned char* data, std::size_t size);
    bool isReady() const { return ready_; }
    const SkinnedGlbRig& model() const { return model_; }

    int boneIndex(const std::string& name) const;
    int boneCount() const { return static_cast<int>(bones_.size()); }
    const RigBone& bone(int i) const { return bones_[static_cast<size_t>(i)]; }
    QVector3D bonePosition(int i) const;
    QQuaternion boneRotation(int i) const;
    int hipsBone() const { return hips_; }
    int bindAnchorBone() const { return bindAnchor_; }
    const QMatrix4x4& bindShapeMatrix() const { return bindShape_; }
    const std::vector<int>& traversalOrder() const { return order_; }
    const std::vector<std::uint32_t>& jointBones() const { return jointBones_; }
    const std::vector<QMatrix4x4>& inverseBindMatrices() const { return inverseBind_; }
    const std::vector<StretchSegment>& stretchSegments() const { return segments_; }
    const PalmBinding& palmBinding(int side) const { return palms_[side]; }

    void resetToRest();
    void updateGlobals();
    void setBoneGlobalRotation(int i, const QQuaternion& q);
    void computePalette(QMatrix4x4 out[kBonePaletteSize]) const;
    const std::vector<float>& deformedPositions(int part) const;

    // Poses the rig from the body joints; keeps the last pose when the set
    // is not valid or names nothing.
    void update(const BodyJointSet& joints, float stretchAmount);
    void aimBone(int i, const QVector3D& from, const QVector3D& to);
    void alignHand(int i, const QVector3D& position, const QVector3D& forward, const QVector3D& across);
    void stretchSegment(const StretchSegment& segment, float factor);

private:
    using JointLookup = std::unordered_map<std::string, int>;

    void reset();
    bool build();
    // Globals of a bone and everything below it from the current locals.
    void updateSubtree(int bone);
    void captureBindPose();
    void measureBoneLengths();
    void buildStretchSegments();
    void buildPalmBindings();
    void driveArm(const BodyJointSet& joints, const JointLookup& lookup, const std::string& side);
    void driveHand(const BodyJointSet& joints, const JointLookup& lookup, const std::string& side);
    void applyLimbStretch(float amount);
    void stretchBonePair(const std::string& a, const std::string& b, float amount);
    void reshapePalms(const BodyJointSet& joints, const JointLookup& lookup);

    bool ready_ = false;
    int root_ = 0;
    int bindAnchor_ = 1;
    int hips_ = -1;
    SkinnedGlbRig model_;
    std::vector<RigBone> bones_;
    std::vector<int> order_;
    std::unordered_map<std::string, int> names_;
    std::vector<std::uint32_t> jointBones_;
    std::vector<QMatrix4x4> inverseBind_;
    QMatrix4x4 bindShape_;
    std::vector<StretchSegment> segments_;
    std::vector<std::vector<float>> deformed_;
    PalmBinding palms_[2];
};

// The body joint that drives a bone of the model, by the bone's name; null
// when none does.
const char* bodyJointForBone(const std::string& boneName);

}  // namespace zeq
