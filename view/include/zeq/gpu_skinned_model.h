#pragma once

// A skinned model uploaded for the skin program: up to four meshes with
// their rest positions in a buffer of their own (rewritten by the palm and
// limb deformations) and the static normal, texture, joint and weight data
// interleaved in another.

#include <zeq/glb_loader.h>
#include <zeq/mesh_hand.h>

#include <QDateTime>
#include <QOpenGLBuffer>
#include <QOpenGLTexture>
#include <QOpenGLVertexArrayObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace zeq {

inline constexpr int kMaxUploadedMeshes = 4;
// Floats of one interleaved record: normal, texture coordinate, joints, weights.
inline constexpr int kSkinVertexFloats = 13;

struct GpuSkinnedMesh {
    QOpenGLVertexArrayObject vertexArray;
    QOpenGLBuffer positionBuffer{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer vertexBuffer{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer indexBuffer{QOpenGLBuffer::IndexBuffer};
    std::vector<float> positions;
    std::int32_t indexCount = 0;
    float baseColor[3] = {1.0f, 1.0f, 1.0f};
    float metallic = 0.0f;
    float roughness = 0.5f;

    void release();
};

// The model file a slot last failed on, so that it is not read and parsed
// again on every paint: a retry waits until the file, or the style that
// chose it, changes.
struct ModelLoadFailure {
    bool active = false;
    QString path;
    QString style;
    qint64 size = -1;
    QDateTime modified;

    void remember(const QString& filePath, const QString& handStyle);
    bool matches(const QString& filePath, const QString& handStyle) const;
};

struct GpuSkinnedModel {
    bool ready = false;
    bool warned = false;
    SkinnedGlbRig model;
    GpuSkinnedMesh meshes[kMaxUploadedMeshes];
    std::int32_t meshCount = 0;
    PalmSignature palm;
    QString styleKey;
    std::unique_ptr<QOpenGLTexture> baseColorTexture;
    ModelLoadFailure failure;

    void releaseGpu();
};

// Interleaved records of a mesh: for vertex k its normal, its texture
// coordinate (zeros where the mesh has none), joints and weights.
std::vector<float> interleaveSkinVertices(const SkinnedMesh& mesh);

}  // namespace zeq
