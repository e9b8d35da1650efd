/*
 * Turns a model description into the bytes of one GLB file, and pixel functions into PNG bytes.
 * The JSON document and the binary chunk grow side by side: geometry, skin matrices and images are
 * appended to the binary data, and the index each append returns is what the JSON stores to refer
 * to it. References are plain array indices throughout, so nodes, materials and images keep the
 * order of the description. The buffer length, the caller's patch and the chunk headers come last,
 * because they depend on everything appended before.
 */
#include <zeq/glb_writer.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zeq::assetgen {
namespace {

using nlohmann::json;

constexpr std::uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;

// Lowest byte first, whatever the host's byte order, as GLB requires: 0x46546C67 goes out as 67 6C
// 54 46, the letters g, l, T, F.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Gathers the binary data and records each piece in the document's bufferViews and accessors. It
// holds the document by reference, so the document must outlive it.
class BinaryChunk {
public:
    explicit BinaryChunk(json& doc) : doc_(doc) {}

    // A buffer view over bytes, 4-byte aligned; target 0 writes none.
    int view(const void* data, std::size_t size, int target) {
        while (bytes_.size() % 4 != 0) bytes_.push_back(0);
        // The offset is read after the padding and before the data goes in. With 5 bytes stored,
        // the padding makes 8 and the view starts at 8; its length leaves the padding out.
        json v = {{"buffer", 0}, {"byteOffset", bytes_.size()}, {"byteLength", size}};
        if (target != 0) v["target"] = target;
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        doc_["bufferViews"].push_back(v);
        return static_cast<int>(doc_["bufferViews"].size()) - 1;
    }

    int accessor(int view, int componentType, std::size_t count, const char* type) {
        // No offset or stride is written, so the accessor starts at its view's first byte and its
        // elements are tightly packed. The count is in elements, not in numbers or bytes.
        doc_["accessors"].push_back({{"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}});
        return static_cast<int>(doc_["accessors"].size()) - 1;
    }

    template <typename T>
    int typed(const std::vector<T>& values, int componentType, std::size_t components, const char* type, int target) {
        // The values are copied as they lie in memory, so componentType has to describe T. Nine
        // floats with 3 components give a count of 3.
        return accessor(view(values.data(), values.size() * sizeof(T), target), componentType, values.size() / components, type);
    }

    // Integers (joints, indices, integer weights) converted to the given
    // component type.
    int integers(const std::vector<double>& values, int componentType, std::size_t components, const char* type, int target) {
        std::vector<std::uint8_t> raw;
        for (double d : values) {
            switch (componentType) {
            case 5121: raw.push_back(static_cast<std::uint8_t>(d)); break;
            case 5122:
            case 5123: {
                // Both 16-bit types end as the same two bytes, low byte first. A signed value
                // passes through int16_t to keep its bit pattern: -1 becomes 0xFFFF. The casts
                // drop any fraction, so values must arrive rounded and within the type's range.
                const auto v = static_cast<std::uint16_t>(componentType == 5122 ? static_cast<std::int16_t>(d) : static_cast<std::uint16_t>(d));
                raw.push_back(static_cast<std::uint8_t>(v));
                raw.push_back(static_cast<std::uint8_t>(v >> 8));
                break;
            }
            case 5125: {
                const auto v = static_cast<std::uint32_t>(d);
                for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
                break;
            }
            // Any component type not listed above is written as a 4-byte float.
            default: {
                const auto f = static_cast<float>(d);
                std::uint8_t b[4];
                std::memcpy(b, &f, 4);
                raw.insert(raw.end(), b, b + 4);
            }
            }
        }
        return accessor(view(raw.data(), raw.size(), target), componentType, values.size() / components, type);
    }

    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    json& doc_;
    std::vector<std::uint8_t> bytes_;
};

json vec(const QVector3D& v) { return json::array({v.x(), v.y(), v.z()}); }

}  // namespace

// Climbs from each node to its root, multiplying each parent's local matrix on the left, so the
// order of the nodes does not matter. For a chain 0, 1, 2 the last node gets L0 * L1 * L2. A
// parent must be negative or a valid index.
std::vector<QMatrix4x4> restGlobals(const std::vector<NodeDesc>& nodes) {
    std::vector<QMatrix4x4> local(nodes.size()), global(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Each call multiplies on the right, giving T * R * S, the order in which glTF composes a
        // node's transform.
        local[i].translate(nodes[i].translation);
        local[i].rotate(nodes[i].rotation);
        local[i].scale(nodes[i].scale);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        QMatrix4x4 m = local[i];
        int p = nodes[i].parent;
        // The guard stops the climb after as many steps as there are nodes, so a cycle of parents
        // cannot loop forever.
        for (std::size_t guard = 0; p >= 0 && guard < nodes.size(); ++guard) {
            m = local[static_cast<std::size_t>(p)] * m;
            p = nodes[static_cast<std::size_t>(p)].parent;
        }
        global[i] = m;
    }
    return global;
}

std::vector<std::uint8_t> writeGlb(const ModelDesc& model) {
    json doc;
    doc["asset"] = {{"version", "2.0"}, {"generator", "zelora assetgen"}};
    doc["bufferViews"] = json::array();
    doc["accessors"] = json::array();
    BinaryChunk bin(doc);

    json nodes = json::array();
    json roots = json::array();
    for (std::size_t i = 0; i < model.nodes.size(); ++i) {
        const NodeDesc& n = model.nodes[i];
        json node = {{"name", n.name}};
        // Zero translations and identity rotations are left out, since they are glTF's defaults.
        if (!n.translation.isNull()) node["translation"] = vec(n.translation);
        if (!n.rotation.isIdentity())
            node["rotation"] = {n.rotation.x(), n.rotation.y(), n.rotation.z(), n.rotation.scalar()};
        if (n.writeScale) node["scale"] = vec(n.scale);
        // The description names each node's parent but glTF lists children, so the whole node list
        // is searched for each node. An empty list is left out, as the format does not allow one.
        json children = json::array();
        for (std::size_t c = 0; c < model.nodes.size(); ++c)
            if (model.nodes[c].parent == static_cast<int>(i)) children.push_back(c);
        if (!children.empty()) node["children"] = children;
        if (n.parent < 0) roots.push_back(i);
        nodes.push_back(node);
    }

    if (model.meshNode >= 0) {
        json prims = json::array();
        for (const PrimitiveDesc& p : model.primitives) {
            json attrs;
            const int pos = bin.typed(p.positions, 5126, 3, "VEC3", kArrayBuffer);
            // The bounds start inside out, so the first vertex sets both. Without vertices they
            // would stay that way, and are then not written.
            QVector3D lo(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
            QVector3D hi = -lo;
            for (std::size_t v = 0; v + 2 < p.positions.size(); v += 3)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], p.positions[v + static_cast<std::size_t>(k)]);
                    hi[k] = std::max(hi[k], p.positions[v + static_cast<std::size_t>(k)]);
                }
            if (!p.positions.empty()) {
                doc["accessors"][static_cast<std::size_t>(pos)]["min"] = vec(lo);
                doc["accessors"][static_cast<std::size_t>(pos)]["max"] = vec(hi);
            }
            attrs["POSITION"] = pos;
            if (p.writeNormals) attrs["NORMAL"] = bin.typed(p.normals, 5126, 3, "VEC3", kArrayBuffer);
            if (!p.texcoords.empty()) attrs["TEXCOORD_0"] = bin.typed(p.texcoords, 5126, 2, "VEC2", kArrayBuffer);
            attrs["JOINTS_0"] = bin.integers(std::vector<double>(p.joints.begin(), p.joints.end()), p.jointComponentType, 4, "VEC4", kArrayBuffer);
            std::vector<double> w;
            // Integer weights are scaled so that 1.0 becomes the type's largest value, then
            // rounded: 0.5 as 5121 is 127.5 and is stored as 128. Float weights pass unchanged.
            const double scale = p.weightComponentType == 5121 ? 255.0 : p.weightComponentType == 5123 ? 65535.0
                                 : p.weightComponentType == 5122                                         ? 32767.0
                                                                                                         : 1.0;
            for (float f : p.weights) w.push_back(scale == 1.0 ? f : std::round(f * scale));
            attrs["WEIGHTS_0"] = bin.integers(w, p.weightComponentType, 4, "VEC4", kArrayBuffer);
            json prim = {{"attributes", attrs}};
            if (p.writeIndices)
                prim["indices"] = bin.integers(std::vector<double>(p.indices.begin(), p.indices.end()), p.indexComponentType, 1,
                                               "SCALAR", kElementArrayBuffer);
            if (p.material >= 0) prim["material"] = p.material;
            prims.push_back(prim);
        }
        doc["meshes"] = json::array({{{"primitives", prims}}});
        // This has to happen before the node array is copied into the document below. Index 0 is
        // right for both, as one mesh and one skin are written.
        nodes[static_cast<std::size_t>(model.meshNode)]["mesh"] = 0;
        nodes[static_cast<std::size_t>(model.meshNode)]["skin"] = 0;

        std::vector<QMatrix4x4> ibms = model.inverseBindMatrices;
        if (ibms.empty()) {
            const std::vector<QMatrix4x4> globals = restGlobals(model.nodes);
            // The inverse rest matrix cancels the joint's own global matrix, so the mesh keeps its
            // shape in the rest pose. The matrices follow the order of skinJoints, which is how
            // glTF pairs them.
            for (int j : model.skinJoints) ibms.push_back(globals[static_cast<std::size_t>(j)].inverted());
        }
        std::vector<float> ibmFloats;
        // QMatrix4x4 stores its 16 floats column by column, the layout glTF expects, so no
        // transpose is needed.
        for (const QMatrix4x4& m : ibms) ibmFloats.insert(ibmFloats.end(), m.constData(), m.constData() + 16);
        const int ibm = bin.typed(ibmFloats, 5126, 16, "MAT4", 0);
        doc["skins"] = json::array({{{"joints", model.skinJoints}, {"inverseBindMatrices", ibm}}});
    }
    doc["nodes"] = nodes;
    doc["scenes"] = json::array({{{"nodes", roots}}});
    doc["scene"] = 0;

    if (!model.materials.empty()) {
        json mats = json::array();
        for (const MaterialDesc& m : model.materials) {
            json pbr = {{"baseColorFactor", m.baseColorFactor}};
            if (m.writeFactors) {
                pbr["metallicFactor"] = m.metallic;
                pbr["roughnessFactor"] = m.roughness;
            }
            if (m.baseColorTexture >= 0) pbr["baseColorTexture"] = {{"index", m.baseColorTexture}};
            mats.push_back({{"pbrMetallicRoughness", pbr}, {"doubleSided", true}});
        }
        doc["materials"] = mats;
    }
    if (!model.images.empty()) {
        json images = json::array(), textures = json::array();
        for (std::size_t i = 0; i < model.images.size(); ++i) {
            const int v = bin.view(model.images[i].png.data(), model.images[i].png.size(), 0);
            images.push_back({{"name", model.images[i].name}, {"bufferView", v}, {"mimeType", "image/png"}});
            textures.push_back({{"source", i}, {"sampler", 0}});
        }
        doc["images"] = images;
        doc["textures"] = textures;
        doc["samplers"] = json::array({{{"magFilter", 9729}, {"minFilter", 9987}, {"wrapS", 10497}, {"wrapT", 10497}}});
    }

    std::vector<std::uint8_t>& binary = bin.bytes();
    while (binary.size() % 4 != 0) binary.push_back(0);
    // Taken after the last view and the final padding, so the length covers the whole chunk.
    doc["buffers"] = json::array({{{"byteLength", binary.size()}}});
    // Runs on the finished document, so it can change any entry; nothing is checked afterwards.
    if (model.patch) model.patch(doc);

    // Padded with spaces so the chunk length is a multiple of 4 and the text still parses as JSON.
    std::string text = doc.dump();
    while (text.size() % 4 != 0) text.push_back(' ');
    std::vector<std::uint8_t> out;
    putU32(out, kGlbMagic);
    putU32(out, 2);
    // Header, then 8 bytes of chunk header before each chunk: 100 bytes of text and 40 of binary
    // give 12 + 8 + 100 + 8 + 40 = 168. The test for an empty binary part must match the one below
    // that writes it.
    putU32(out, static_cast<std::uint32_t>(12 + 8 + text.size() + (binary.empty() ? 0 : 8 + binary.size())));
    putU32(out, static_cast<std::uint32_t>(text.size()));
    putU32(out, kJsonChunk);
    out.insert(out.end(), text.begin(), text.end());
    if (!binary.empty()) {
        putU32(out, static_cast<std::uint32_t>(binary.size()));
        putU32(out, kBinChunk);
        out.insert(out.end(), binary.begin(), binary.end());
    }
    return out;
}

// Calls rgba once for each pixel, row by row from the top, and reads x, y, z, w as red, green,
// blue and alpha from 0 to 1. Any depth other than 16 gives 8 bits a channel.
std::vector<std::uint8_t> pngImage(int width, int height, int bitsPerChannel,
                                   const std::function<QVector4D(int x, int y)>& rgba) {
    QImage img(width, height, bitsPerChannel == 16 ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QVector4D c = rgba(x, y);
            img.setPixelColor(x, y, QColor::fromRgbF(c.x(), c.y(), c.z(), c.w()));
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

}  // namespace zeq::assetgen
