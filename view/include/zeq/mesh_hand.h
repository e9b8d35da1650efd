#pragma once

// Posing a skinned hand model from the 21 solved hand joints: the skeleton
// fit and skin palette, the palm reshaping to the measured knuckle layout,
// and the material of each mesh hand style.

#include <zeq/glb_loader.h>

#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector3D>

#include <vector>

namespace zeq {

inline constexpr int kMaxHandModelNodes = 48;

// The knuckle layout for which a hand slot's palm was last reshaped.
struct PalmSignature {
    QVector3D points[5];
    bool valid = false;
};

// Working skeleton of one fit.
struct HandFitContext {
    const SkinnedGlbRig* model = nullptr;
    int nodeCount = 0;
    QVector3D translation[kMaxHandModelNodes];
    QQuaternion rotation[kMaxHandModelNodes];
    QVector3D scale[kMaxHandModelNodes];
    QMatrix4x4 global[kMaxHandModelNodes];
    float yScale[kMaxHandModelNodes];
};

void updateNodeGlobal(HandFitContext& context, int node);
void aimHandBone(HandFitContext& context, int joint, const QVector3D& from, const QVector3D& to);
// Fills the 96 skin matrices; identity unless the model is ok with 1..48 nodes.
void fitHandSkeleton(const SkinnedGlbRig& model, const QVector3D joints[21], QMatrix4x4 bones[kBonePaletteSize]);
// The same, leaving the working skeleton for inspection.
void fitHandSkeleton(const SkinnedGlbRig& model, const QVector3D joints[21], QMatrix4x4 bones[kBonePaletteSize],
                     HandFitContext& context);

bool reshapePalmMesh(const SkinnedGlbRig& model, const QVector3D joints[21], const SkinnedMesh& mesh,
                     std::vector<float>& positions);

// The knuckle layout of the joints in the hand's own frame; false when the
// frame is degenerate, a value not finite or a knuckle within 5 mm of the wrist.
bool palmKnuckleLayout(const QVector3D joints[21], QVector3D out[5]);

struct HandMeshMaterial {
    float lightGain = 1.0f;
    bool perMesh = false;  // metallic and roughness from each mesh
    float metallic = 0.0f;
    float roughness = 0.92f;
    float steelMix = 0.0f;
};
HandMeshMaterial handMeshMaterial(const QString& handStyle, bool flat);

}  // namespace zeq
