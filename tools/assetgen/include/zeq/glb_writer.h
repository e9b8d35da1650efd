#pragma once

// Writes skinned binary glTF (GLB) files byte by byte: the hand and body
// models the 3-D view loads, and the small fixtures its tests make. It does
// not go through the loader's library, so reading the files back checks both.

#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zeq::assetgen {

struct NodeDesc {
    std::string name;
    int parent = -1;
    QVector3D translation;
    QQuaternion rotation;
    QVector3D scale{1.0f, 1.0f, 1.0f};
    bool writeScale = false;  // the scale is written only when asked for
};

struct PrimitiveDesc {
    std::vector<float> positions;  // 3 a vertex
    std::vector<float> normals;    // 3 a vertex
    std::vector<float> texcoords;  // 2 a vertex, none when empty
    std::vector<std::uint16_t> joints;  // 4 a vertex
    std::vector<float> weights;         // 4 a vertex
    std::vector<std::uint32_t> indices;
    int jointComponentType = 5123;   // 5121 u8, 5123 u16, 5126 float
    int weightComponentType = 5126;  // 5126 float, 5121 u8, 5123 u16, 5122 i16
    int indexComponentType = 5125;   // 5121, 5123, 5125
    int material = -1;
    bool writeNormals = true;
    bool writeIndices = true;
};

struct MaterialDesc {
    std::vector<double> baseColorFactor{1.0, 1.0, 1.0, 1.0};
    bool writeFactors = true;  // metallic and roughness factors
    double metallic = 0.0;
    double roughness = 0.5;
    int baseColorTexture = -1;  // texture index
};

struct ImageDesc {
    std::string name;
    std::vector<std::uint8_t> png;
};

struct ModelDesc {
    std::vector<NodeDesc> nodes;
    int meshNode = -1;             // carries the mesh and the skin
    std::vector<int> skinJoints;   // node indices
    // One a joint; when empty, the inverse of each joint's rest global matrix.
    std::vector<QMatrix4x4> inverseBindMatrices;
    std::vector<PrimitiveDesc> primitives;
    std::vector<MaterialDesc> materials;
    std::vector<ImageDesc> images;  // texture i uses image i
    // Last edits of the JSON chunk before it is written (fixtures with
    // broken references).
    std::function<void(nlohmann::json&)> patch;
};

// Rest global matrices of the nodes (parents before children or not).
std::vector<QMatrix4x4> restGlobals(const std::vector<NodeDesc>& nodes);

std::vector<std::uint8_t> writeGlb(const ModelDesc& model);

// An RGBA image as PNG, 8 or 16 bits a channel.
std::vector<std::uint8_t> pngImage(int width, int height, int bitsPerChannel,
                                   const std::function<QVector4D(int x, int y)>& rgba);

}  // namespace zeq::assetgen
