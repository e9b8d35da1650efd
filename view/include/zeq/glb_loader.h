#pragma once

// Skinned models read from binary glTF (GLB) files: the hand models of the
// mesh hand styles (kind 1) and the body model (kind 2). CPU side only; the
// renderer uploads what the loader fills.

#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector3D>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq {

inline constexpr int kHandModelKind = 1;
inline constexpr int kBodyModelKind = 2;
inline constexpr int kHandBoneCount = 21;
// Size of the skin program's bone palette.
inline constexpr int kBonePaletteSize = 96;

// Node names a hand model carries, by hand bone index: 0 root, then four
// bones a finger from thumb to little finger, base to tip.
extern const char* const kHandBoneNames[kHandBoneCount];

struct GlbNode {
    std::string name;
    std::int32_t parent = -1;
    float translation[3] = {0.0f, 0.0f, 0.0f};
    QQuaternion rotation;
    float scale[3] = {1.0f, 1.0f, 1.0f};
};

struct SkinnedMesh {
    std::vector<float> positions;  // 3 a vertex, mesh space
    std::vector<float> normals;    // 3 a vertex
    std::vector<float> texcoords;  // 2 a vertex
    std::vector<float> joints;     // 4 a vertex: positions in skinJointNodes
    std::vector<float> weights;    // 4 a vertex, 0..1
    std::vector<std::uint32_t> indices;
    float baseColor[3] = {1.0f, 1.0f, 1.0f};
    float metallic = 0.0f;
    float roughness = 0.5f;
    std::vector<std::int32_t> palmZones;  // hand models with a valid palm only
};

struct SkinnedGlbRig {
    bool ok = false;
    std::int32_t kind = 0;
    std::string error;
    std::vector<GlbNode> nodes;
    std::vector<std::int32_t> evalOrder;
    std::array<std::int32_t, kHandBoneCount> handBoneNodes = filled(-1);
    std::array<std::int32_t, kHandBoneCount> handBoneSkinJoints = filled(-1);
    std::vector<std::int32_t> skinJointNodes;
    std::vector<QMatrix4x4> inverseBindMatrices;
    std::int32_t firstSkinnedNode = -1;
    std::vector<SkinnedMesh> meshes;
    float boneLengths[kHandBoneCount] = {};
    float meshBoneLengths[kHandBoneCount] = {};
    bool hasMeshBoneLengths = false;
    bool palmValid = false;
    QVector3D palmPoints[6];
    QVector3D palmForward{0.0f, 1.0f, 0.0f};
    QVector3D palmAcross{1.0f, 0.0f, 0.0f};
    std::vector<std::uint8_t> baseColorPixels;  // RGBA8
    std::int32_t baseColorWidth = 0;
    std::int32_t baseColorHeight = 0;

private:
    static std::array<std::int32_t, kHandBoneCount> filled(std::int32_t v) {
        std::array<std::int32_t, kHandBoneCount> a;
        a.fill(v);
        return a;
    }
};

// Loads the GLB file at path as a hand (kind 1) or body (kind 2) model; the
// result equals model.ok, model.error tells why it failed.
bool loadSkinnedGlb(const QString& path, int kind, SkinnedGlbRig& model);
// The same from GLB bytes in memory (fuzzing, tests).
bool loadSkinnedGlbFromMemory(const unsigned char* data, std::size_t size, int kind, SkinnedGlbRig& model);

void computeGlobalMatrices(const SkinnedGlbRig& model, std::vector<QMatrix4x4>& globals);
QVector3D handBonePosition(const SkinnedGlbRig& model, const std::vector<QMatrix4x4>& globals, int bone);
// Rotation part of an affine matrix, scale and mirroring removed.
QQuaternion properRotationFromMatrix(const QMatrix4x4& m);
QVector3D directionInBasis(const QVector3D& axisX, const QVector3D& axisY, const QVector3D& axisZ, QVector3D v);

}  // namespace zeq
