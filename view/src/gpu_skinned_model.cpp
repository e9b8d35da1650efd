/*
 * Releases the GL objects of a skinned hand model, remembers the model file that failed to load so
 * that the same failure can be recognised, and packs mesh attributes into one interleaved float
 * array.
 */
#include <zeq/gpu_skinned_model.h>

#include <QFileInfo>

namespace zeq {

void GpuSkinnedMesh::release() {
    vertexArray.destroy();
    positionBuffer.destroy();
    vertexBuffer.destroy();
    indexBuffer.destroy();
    positions.clear();
    indexCount = 0;
}

void GpuSkinnedModel::releaseGpu() {
    for (int i = 0; i < meshCount; ++i) meshes[i].release();
    ready = false;
    meshCount = 0;
    if (baseColorTexture) baseColorTexture->destroy();
    baseColorTexture.reset();
}

void ModelLoadFailure::remember(const QString& filePath, const QString& handStyle) {
    const QFileInfo info(filePath);
    active = true;
    path = filePath;
    style = handStyle;
    // A missing file is stored as size -1 with a null time. matches() builds the same pair, so it
    // holds while the file stays missing and fails once it appears.
    size = info.exists() ? info.size() : -1;
    modified = info.exists() ? info.lastModified() : QDateTime();
}

bool ModelLoadFailure::matches(const QString& filePath, const QString& handStyle) const {
    if (!active || filePath != path || handStyle != style) return false;
    const QFileInfo info(filePath);
    return (info.exists() ? info.size() : -1) == size && (info.exists() ? info.lastModified() : QDateTime()) == modified;
}

std::vector<float> interleaveSkinVertices(const SkinnedMesh& mesh) {
    const size_t v = mesh.positions.size() / 3;
    std::vector<float> out(v * kSkinVertexFloats, 0.0f);
    for (size_t k = 0; k < v; ++k) {
        float* r = &out[k * kSkinVertexFloats];
        // Offsets: normal 0, texcoord 3, joints 5, weights 9. Vertex 2 reads normals 6 to 8, and
        // an attribute that is absent or too short leaves its floats at 0.
        for (int i = 0; i < 3 && k * 3 + 2 < mesh.normals.size(); ++i) r[i] = mesh.normals[k * 3 + static_cast<size_t>(i)];
        if (mesh.texcoords.size() >= 2 * (k + 1)) {
            r[3] = mesh.texcoords[k * 2];
            r[4] = mesh.texcoords[k * 2 + 1];
        }
        for (int i = 0; i < 4 && k * 4 + 3 < mesh.joints.size(); ++i) r[5 + i] = mesh.joints[k * 4 + static_cast<size_t>(i)];
        for (int i = 0; i < 4 && k * 4 + 3 < mesh.weights.size(); ++i) r[9 + i] = mesh.weights[k * 4 + static_cast<size_t>(i)];
    }
    return out;
}

}  // namespace zeq
