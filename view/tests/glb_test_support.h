#pragma once

// Small GLB fixtures for the model loader, rig and hand tests, made with the
// same writer as the shipped models.

#include <zeq/glb_loader.h>
#include <zeq/glb_writer.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace zeq::test {

inline QString writeModelFile(const QTemporaryDir& dir, const QString& name, const std::vector<std::uint8_t>& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return path;
}

inline bool loadDesc(const assetgen::ModelDesc& desc, int kind, SkinnedGlbRig& model) {
    const std::vector<std::uint8_t> bytes = assetgen::writeGlb(desc);
    return loadSkinnedGlbFromMemory(bytes.data(), bytes.size(), kind, model);
}

// One triangle carried by the given skin joints (weight 1 on the first of
// each vertex's joints).
inline assetgen::PrimitiveDesc triangle(std::uint16_t j0 = 0, std::uint16_t j1 = 0, std::uint16_t j2 = 0) {
    assetgen::PrimitiveDesc p;
    p.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    p.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    p.joints = {j0, 0, 0, 0, j1, 0, 0, 0, j2, 0, 0, 0};
    p.weights = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    p.indices = {0, 1, 2};
    return p;
}

// A mesh node (index 0) and one root node a name, all of them skin joints,
// carrying one triangle.
inline assetgen::ModelDesc namedNodes(const std::vector<std::string>& names) {
    assetgen::ModelDesc d;
    d.nodes.push_back({"Mesh", -1, {}, {}, {1, 1, 1}, false});
    d.meshNode = 0;
    for (const std::string& n : names) {
        d.nodes.push_back({n, -1, {}, {}, {1, 1, 1}, false});
        d.skinJoints.push_back(static_cast<int>(d.nodes.size()) - 1);
    }
    if (d.skinJoints.empty()) d.skinJoints.push_back(0);
    d.primitives.push_back(triangle());
    return d;
}

}  // namespace zeq::test
