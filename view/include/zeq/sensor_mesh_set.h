#pragma once

// The triangle mesh of one glove sensor housing, read from a small glTF file
// (JSON plus one external binary buffer) and drawn with per-vertex colours.
// GUI thread only; upload, draw and release need the view's context current.

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <vector>

class QMatrix4x4;
class QOpenGLShaderProgram;

namespace zeq {

// The first existing of programDir + "web/sensor_models/" + name, one and two
// folders up; when none exists, the first candidate.
QString resolveSensorModelPath(const QString& fileName, const QString& programDir);
// The same from the running program's folder.
QString resolveSensorModelPath(const QString& fileName);

class SensorMeshSet {
public:
    // 16-bit indices address at most this many vertices.
    static constexpr int kMaxVertices = 0xFFFF;
    // The binary buffer is read whole; a housing is a few hundred kB at most.
    static constexpr std::int64_t kMaxBinBytes = 16 * 1024 * 1024;
    // The glTF document itself is a few kB.
    static constexpr std::int64_t kMaxGltfBytes = 16 * 1024 * 1024;

    SensorMeshSet() = default;
    ~SensorMeshSet();
    SensorMeshSet(const SensorMeshSet&) = delete;
    SensorMeshSet& operator=(const SensorMeshSet&) = delete;

    // False when the file cannot be opened or read; true otherwise, also
    // when no primitive could be read (isLoaded() then stays false).
    bool load(const QString& gltfPath);
    void upload();
    void draw(QOpenGLShaderProgram* program, const QMatrix4x4& mvp, bool flat);
    void release();

    bool isLoaded() const { return loaded_; }
    bool isUploaded() const { return uploaded_; }
    int vertexCount() const { return vertexCount_; }
    const std::vector<float>& positions() const { return positions_; }
    const std::vector<float>& normals() const { return normals_; }
    const std::vector<float>& colours() const { return colours_; }
    const std::vector<std::uint16_t>& indices() const { return indices_; }
    const float* centre() const { return centre_; }

private:
    struct Accessor {
        QByteArray bytes;  // packed elements
        std::int64_t count = 0;
    };
    bool readAccessor(const QJsonArray& accessors, const QJsonArray& views, const QByteArray& bin,
                      int index, int componentType, int components, Accessor& out) const;
    void clearGeometry();

    bool loaded_ = false;
    bool uploaded_ = false;
    int vertexCount_ = 0;
    std::vector<float> positions_;
    std::vector<float> normals_;
    std::vector<float> colours_;
    std::vector<std::uint16_t> indices_;
    unsigned vao_ = 0;
    unsigned vertexBuffer_ = 0;
    unsigned indexBuffer_ = 0;
    float centre_[3] = {0.0f, 0.0f, 0.0f};
};

}  // namespace zeq
