// Writes the glove sensor housing models: a main-board box and a finger-node
// box (plain and red for the thumb), each a glTF file with one binary buffer
// of float positions and normals and 16-bit indices, in metres.
//
// usage: sensor_assetgen <output folder>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Builds three boxes centred on the origin and saves each as a .gltf file with a .bin beside it.
// main makes the output folder and passes one Box at a time to writeModel, which fills position,
// normal and index arrays, packs them into one byte array, and describes that array in JSON. The
// JSON parts refer to each other by array position, so the order in which views and accessors are
// appended has to match the numbers in the primitive.
struct Box {
    // Full edge lengths: corners lie at plus and minus half of each, so 0.050 spans -0.025 to
    // 0.025.
    float size[3];  // metres
    float colour[4];
};

// Returns false as soon as a file cannot be opened or the buffer is not written in full. Files
// written before that point stay on disk.
bool writeModel(const QDir& dir, const QString& name, const Box& box) {
    std::vector<float> pos, nrm;
    std::vector<std::uint16_t> idx;
    // Six faces, four corners each, so every face has its own normal.
    for (int axis = 0; axis < 3; ++axis) {
        for (int sign = -1; sign <= 1; sign += 2) {
            // The cyclic choice keeps (axis, u, v) right-handed: for axis 1, u is 2 and v is 0,
            // and z cross x gives +y. The corner order is therefore counter-clockwise when seen
            // from the positive side of the axis.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            // Taken before this face's corners are added, so it is the index of its first corner:
            // 0, 4, 8 and so on up to 20.
            const auto base = static_cast<std::uint16_t>(pos.size() / 3);
            const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& c : corners) {
                float p[3], n[3] = {0, 0, 0};
                p[axis] = 0.5f * sign * box.size[axis];
                p[u] = 0.5f * c[0] * box.size[u];
                p[v] = 0.5f * c[1] * box.size[v];
                n[axis] = static_cast<float>(sign);
                pos.insert(pos.end(), p, p + 3);
                nrm.insert(nrm.end(), n, n + 3);
            }
            // Counter-clockwise seen from outside.
            const std::uint16_t q[6] = {0, 1, 2, 0, 2, 3};
            // On a negative side the same corner order looks clockwise from outside, so each
            // triangle has its last two corners swapped.
            const std::uint16_t r[6] = {0, 2, 1, 0, 3, 2};
            // The second face (axis 0, sign 1) has base 4 and gets 4, 5, 6, 4, 6, 7.
            for (int i = 0; i < 6; ++i) idx.push_back(static_cast<std::uint16_t>(base + (sign > 0 ? q[i] : r[i])));
        }
    }
    QByteArray bin;
    // The order positions, normals, indices is repeated by the byte offsets below. With 24
    // vertices the blocks take 288, 288 and 72 bytes, and the 4-byte floats stay aligned because
    // the 2-byte indices come last. Values are copied in host byte order, while glTF buffers are
    // little-endian, so the tool has to run on a little-endian host.
    bin.append(reinterpret_cast<const char*>(pos.data()), static_cast<qsizetype>(pos.size() * 4));
    bin.append(reinterpret_cast<const char*>(nrm.data()), static_cast<qsizetype>(nrm.size() * 4));
    bin.append(reinterpret_cast<const char*>(idx.data()), static_cast<qsizetype>(idx.size() * 2));
    const int vertices = static_cast<int>(pos.size() / 3);
    const int floatBytes = vertices * 12;
    QJsonArray lo, hi;
    for (int a = 0; a < 3; ++a) {
        // glTF requires min and max on the position accessor. Halving is exact in binary floating
        // point, so these bounds equal the stored corner values.
        lo.append(-0.5 * box.size[a]);
        hi.append(0.5 * box.size[a]);
    }
    QJsonArray colour;
    for (float c : box.colour) colour.append(c);
    const QJsonObject primitive{{"attributes", QJsonObject{{"POSITION", 0}, {"NORMAL", 1}}},
                                {"indices", 2},
                                {"material", 0}};
    const QJsonObject material{
        {"pbrMetallicRoughness",
         QJsonObject{{"baseColorFactor", colour}, {"metallicFactor", 0.2}, {"roughnessFactor", 0.4}}}};
    QJsonArray accessors;
    // Accessors 0, 1 and 2 are the numbers used by POSITION, NORMAL and indices in the primitive.
    // In glTF, component type 5126 is a 32-bit float and 5123 an unsigned 16-bit integer.
    accessors.append(QJsonObject{{"bufferView", 0}, {"componentType", 5126}, {"count", vertices},
                                 {"type", "VEC3"}, {"min", lo}, {"max", hi}});
    accessors.append(QJsonObject{{"bufferView", 1}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}});
    accessors.append(QJsonObject{{"bufferView", 2}, {"componentType", 5123},
                                 {"count", static_cast<int>(idx.size())}, {"type", "SCALAR"}});
    QJsonArray views;
    // Target 34962 marks vertex attributes and 34963 marks indices.
    views.append(QJsonObject{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", floatBytes}, {"target", 34962}});
    views.append(QJsonObject{{"buffer", 0}, {"byteOffset", floatBytes}, {"byteLength", floatBytes}, {"target", 34962}});
    views.append(QJsonObject{{"buffer", 0}, {"byteOffset", 2 * floatBytes},
                             {"byteLength", static_cast<int>(idx.size() * 2)}, {"target", 34963}});
    QJsonObject root;
    root["asset"] = QJsonObject{{"version", "2.0"}, {"generator", "zelora sensor_assetgen"}};
    root["scene"] = 0;
    root["scenes"] = QJsonArray{QJsonObject{{"nodes", QJsonArray{0}}}};
    root["nodes"] = QJsonArray{QJsonObject{{"mesh", 0}}};
    root["materials"] = QJsonArray{material};
    root["meshes"] = QJsonArray{QJsonObject{{"primitives", QJsonArray{primitive}}}};
    root["accessors"] = accessors;
    root["bufferViews"] = views;
    // The URI is relative to the .gltf file, so the two files have to be kept in the same folder.
    root["buffers"] = QJsonArray{QJsonObject{{"uri", name + ".bin"}, {"byteLength", bin.size()}}};
    QFile b(dir.filePath(name + ".bin"));
    QFile g(dir.filePath(name + ".gltf"));
    // The buffer goes first, so a failure here leaves the .gltf file untouched.
    if (!b.open(QIODevice::WriteOnly) || b.write(bin) != bin.size()) return false;
    if (!g.open(QIODevice::WriteOnly)) return false;
    return g.write(QJsonDocument(root).toJson()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // mkpath also creates missing parent folders and succeeds when the folder already exists.
    if (!QDir().mkpath(out)) return 1;
    const QDir dir(out);
    const Box board{{0.050f, 0.040f, 0.015f}, {0.30f, 0.32f, 0.35f, 1.0f}};
    const Box node{{0.020f, 0.020f, 0.010f}, {0.30f, 0.32f, 0.35f, 1.0f}};
    const Box redNode{{0.020f, 0.020f, 0.010f}, {0.85f, 0.12f, 0.10f, 1.0f}};
    // The chain stops at the first model that fails, and the exit code is then 1; wrong usage
    // gives 2.
    const bool ok = writeModel(dir, "hand", board) && writeModel(dir, "finger", node) &&
                    writeModel(dir, "finger_f1_red", redNode);
    return ok ? 0 : 1;
}
