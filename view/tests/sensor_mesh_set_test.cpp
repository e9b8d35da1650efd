/*
 * Checks how SensorMeshSet reads glTF files with a separate bin, and how the path of such a model
 * is found. GltfWriter collects bytes, views and accessors in memory, and write() then puts the
 * document and the bin on disk for load() to read. The tests keep two kinds of bad input apart: a
 * document or bin that cannot be used makes load() return false, while a primitive that cannot be
 * used is skipped and load() still returns true. Hence many tests check isLoaded() or the vertex
 * count as well. MessageLog lets a test compare the messages written on the way.
 */
#include <zeq/sensor_mesh_set.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace zeq {
namespace {

// Captures the Qt message log while alive.
class MessageLog {
public:
    // The list is shared by all MessageLog objects and outlives them, so it is emptied first;
    // otherwise messages from an earlier log would be found again.
    MessageLog() {
        messages().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
            messages().push_back(m);
        });
    }
    // Puts back the handler found at construction, so nested logs have to end in the reverse of
    // the order they were made.
    ~MessageLog() { qInstallMessageHandler(previous_); }
    // Static because qInstallMessageHandler takes a plain function pointer: the lambda can only
    // become one if it captures nothing, so it cannot reach a member.
    static QStringList& messages() {
        static QStringList list;
        return list;
    }
    bool contains(const QString& text) const {
        for (const QString& m : messages())
            if (m == text) return true;
        return false;
    }

private:
    QtMessageHandler previous_;
};

// Writes a glTF file and its bin into a folder, one accessor per call.
class GltfWriter {
public:
    explicit GltfWriter(const QString& folder) : folder_(folder) {}

    // A stride of -1 leaves byteStride out of the document, while 0 is written as a number, so
    // both forms can be tested. The offset is taken before the data is appended, and no padding is
    // added: after 36 bytes of positions and 6 of indices the next view starts at byte 42, not on
    // a 4-byte boundary.
    int addView(const QByteArray& data, int stride = -1) {
        QJsonObject v{{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", data.size()}};
        if (stride >= 0) v["byteStride"] = stride;
        bin_.append(data);
        views_.append(v);
        return views_.size() - 1;
    }
    // Nothing is checked against the view, so a test can declare counts, offsets and types that do
    // not fit the bytes.
    int addAccessor(int view, int componentType, int count, const QString& type, int byteOffset = 0) {
        accessors_.append(QJsonObject{{"bufferView", view},
                                      {"componentType", componentType},
                                      {"count", count},
                                      {"type", type},
                                      {"byteOffset", byteOffset}});
        return accessors_.size() - 1;
    }
    int addFloats(const std::vector<float>& f, const QString& type = "VEC3") {
        const int view = addView(QByteArray(reinterpret_cast<const char*>(f.data()), int(f.size() * 4)));
        return addAccessor(view, 5126, int(f.size() / 3), type);
    }
    int addIndices(const std::vector<std::uint16_t>& i) {
        const int view = addView(QByteArray(reinterpret_cast<const char*>(i.data()), int(i.size() * 2)));
        return addAccessor(view, 5123, int(i.size()), "SCALAR");
    }
    // A triangle of n vertices' positions (n >= 3) with indices 0, 1, 2.
    QJsonObject primitive(int n, int normalCount = -1) {
        std::vector<float> pos(size_t(n) * 3, 0.0f);
        for (int v = 0; v < n; ++v) pos[size_t(v) * 3] = float(v) * 0.001f;
        QJsonObject attrs{{"POSITION", addFloats(pos)}};
        if (normalCount >= 0) attrs["NORMAL"] = addFloats(std::vector<float>(size_t(normalCount) * 3, 1.0f));
        return QJsonObject{{"attributes", attrs}, {"indices", addIndices({0, 1, 2})}};
    }
    QJsonArray& accessors() { return accessors_; }
    QJsonArray& views() { return views_; }
    QJsonArray materials;

    // The bytes always go to m.bin; uri changes only the name written in the document, so a test
    // can point it elsewhere. Call this after all views and accessors have been added, since it
    // writes what has been collected so far. Calling it again replaces the files.
    QString write(const QJsonArray& meshes, const QString& name = "m.gltf", const QString& uri = "m.bin") {
        QFile b(QDir(folder_).filePath("m.bin"));
        b.open(QIODevice::WriteOnly);
        b.write(bin_);
        QJsonObject root{{"accessors", accessors_},
                         {"bufferViews", views_},
                         {"meshes", meshes},
                         {"materials", materials},
                         {"buffers", QJsonArray{QJsonObject{{"uri", uri}, {"byteLength", bin_.size()}}}}};
        const QString path = QDir(folder_).filePath(name);
        QFile g(path);
        g.open(QIODevice::WriteOnly);
        g.write(QJsonDocument(root).toJson());
        return path;
    }

private:
    QString folder_;
    QByteArray bin_;
    QJsonArray accessors_;
    QJsonArray views_;
};

QJsonArray oneMesh(const QJsonArray& prims) { return QJsonArray{QJsonObject{{"primitives", prims}}}; }

class SensorMeshSetTest : public ::testing::Test {
protected:
    // dir_ has to come before w_, whose initialiser asks it for the path.
    QTemporaryDir dir_;
    GltfWriter w_{dir_.path()};
    SensorMeshSet set_;
};

TEST_F(SensorMeshSetTest, ReadsATriangleWithMaterialColourAndCentre) {
    QJsonObject prim = w_.primitive(4, 4);
    prim["material"] = 0;
    w_.materials.append(QJsonObject{{"pbrMetallicRoughness", QJsonObject{{"baseColorFactor", QJsonArray{0.9, 0.1, 0.2, 0.5}}}}});
    MessageLog log;
    ASSERT_TRUE(set_.load(w_.write(oneMesh({prim}))));
    ASSERT_TRUE(set_.isLoaded());
    EXPECT_EQ(set_.vertexCount(), 4);
    EXPECT_EQ(set_.indices(), (std::vector<std::uint16_t>{0, 1, 2}));
    // The factor has four numbers but colours() holds three per vertex, so the 0.5 for alpha is
    // left out.
    EXPECT_FLOAT_EQ(set_.colours()[0], 0.9f);
    EXPECT_FLOAT_EQ(set_.colours()[1], 0.1f);
    EXPECT_FLOAT_EQ(set_.colours()[2], 0.2f);
    EXPECT_FLOAT_EQ(set_.normals()[0], 1.0f);
    // The x values are 0, 0.001, 0.002 and 0.003, which centre on 0.0015. Vertex 3 is not used by
    // the triangle but still counts; without it the centre would be 0.001.
    EXPECT_FLOAT_EQ(set_.centre()[0], 0.0015f);
    EXPECT_TRUE(log.contains("[viz] sensor mesh m.gltf prims=1 verts=4 idx=3 center=(0.0015,0.0000,0.0000)"));
}

TEST_F(SensorMeshSetTest, PrimitiveWithoutIndicesLoadsNothingButSucceeds) {
    QJsonObject prim = w_.primitive(3);
    prim.remove("indices");
    EXPECT_TRUE(set_.load(w_.write(oneMesh({prim}))));
    EXPECT_FALSE(set_.isLoaded());
}

TEST_F(SensorMeshSetTest, VertexLimitCountsTheWholeSet) {
    for (bool separateMeshes : {false, true}) {
        QTemporaryDir dir;
        GltfWriter w(dir.path());
        // Two primitives of 40000 vertices do not fit in one set, but 40000 + 3 do, so the small
        // one shows whether reading went on after the refusal. Indices are 16-bit and run across
        // the whole set, so vertices past number 65535 could not be addressed.
        const QJsonObject a = w.primitive(40000), b = w.primitive(40000), c = w.primitive(3);
        const QJsonArray meshes = separateMeshes
                                      ? QJsonArray{QJsonObject{{"primitives", QJsonArray{a}}},
                                                   QJsonObject{{"primitives", QJsonArray{b}}},
                                                   QJsonObject{{"primitives", QJsonArray{c}}}}
                                      : QJsonArray{QJsonObject{{"primitives", QJsonArray{a, b, c}}}};
        MessageLog log;
        SensorMeshSet set;
        const QString path = w.write(meshes);
        ASSERT_TRUE(set.load(path));
        // In one mesh the limit drops the rest of the mesh; in separate
        // meshes the next mesh is read again.
        EXPECT_EQ(set.vertexCount(), separateMeshes ? 40003 : 40000) << separateMeshes;
        EXPECT_TRUE(log.contains("[viz] sensor glTF too many verts: " + path));
    }
}

TEST_F(SensorMeshSetTest, NormalsOfAnotherCountOrVec4BecomeZero) {
    // Three positions but four normals. Such normals are dropped and zeros stored in their place,
    // so the array keeps three values per vertex and the primitive itself is still used.
    QJsonObject differing = w_.primitive(3, 4);
    QJsonObject vec4 = w_.primitive(3);
    QJsonObject attrs = vec4["attributes"].toObject();
    attrs["NORMAL"] = w_.addFloats(std::vector<float>(12, 1.0f), "VEC4");
    vec4["attributes"] = attrs;
    ASSERT_TRUE(set_.load(w_.write(oneMesh({differing, vec4}))));
    ASSERT_EQ(set_.vertexCount(), 6);
    for (float n : set_.normals()) EXPECT_EQ(n, 0.0f);
    // Both primitives have the indices 0, 1, 2 in the file. The second is moved up by the 3
    // vertices stored before it and becomes 3, 4, 5.
    EXPECT_EQ(set_.indices(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(SensorMeshSetTest, Vec4PositionSkipsThePrimitive) {
    QJsonObject prim = w_.primitive(3);
    QJsonObject attrs;
    attrs["POSITION"] = w_.addFloats(std::vector<float>(12, 1.0f), "VEC4");
    // Only the attributes are replaced, the valid indices stay, so the POSITION accessor must be
    // the cause of the skip.
    prim["attributes"] = attrs;
    ASSERT_TRUE(set_.load(w_.write(oneMesh({prim}))));
    EXPECT_FALSE(set_.isLoaded());
}

TEST_F(SensorMeshSetTest, MaterialsThatGiveTheDefaultColour) {
    w_.materials.append(QJsonObject{{"pbrMetallicRoughness", QJsonObject{}}});
    // In turn: a negative index, an index past the only material, a material without a base
    // colour, and null, which the loop turns into a primitive with no material entry.
    const QJsonValue cases[] = {-1, 1, 0, QJsonValue()};
    QJsonArray prims;
    for (const QJsonValue& m : cases) {
        QJsonObject p = w_.primitive(3);
        if (!m.isUndefined() && !m.isNull()) p["material"] = m;
        prims.append(p);
    }
    ASSERT_TRUE(set_.load(w_.write(oneMesh(prims))));
    ASSERT_EQ(set_.vertexCount(), 12);
    for (size_t i = 0; i < set_.colours().size(); i += 3) {
        EXPECT_FLOAT_EQ(set_.colours()[i], 0.55f);
        EXPECT_FLOAT_EQ(set_.colours()[i + 1], 0.58f);
        EXPECT_FLOAT_EQ(set_.colours()[i + 2], 0.62f);
    }
}

TEST_F(SensorMeshSetTest, StrideZeroIsPackedAndStride24TakesEveryOtherElement) {
    std::vector<float> six(18);
    for (size_t i = 0; i < six.size(); ++i) six[i] = float(i);
    const QByteArray bytes(reinterpret_cast<const char*>(six.data()), 72);
    const int packed = w_.addAccessor(w_.addView(bytes, 0), 5126, 3, "VEC3");
    const int strided = w_.addAccessor(w_.addView(bytes, 24), 5126, 3, "VEC3");
    const int idx = w_.addIndices({0, 1, 2});
    const QJsonArray prims{QJsonObject{{"attributes", QJsonObject{{"POSITION", packed}}}, {"indices", idx}},
                           QJsonObject{{"attributes", QJsonObject{{"POSITION", strided}}}, {"indices", idx}}};
    ASSERT_TRUE(set_.load(w_.write(oneMesh(prims))));
    // The packed view gives the first three elements, 0 to 8. With a stride of 24 bytes the
    // elements start at bytes 0, 24 and 48, which are the floats 0, 6 and 12; the last one ends at
    // byte 60 of 72.
    const std::vector<float> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 6, 7, 8, 12, 13, 14};
    EXPECT_EQ(set_.positions(), expected);
}

TEST_F(SensorMeshSetTest, BadAccessorsSkipThePrimitive) {
    struct Case {
        const char* name;
        int count;
        int byteOffset;
        int stride;
    };
    // 36 bytes of positions in their own view.
    const Case cases[] = {
        {"negative count", -1, 0, -1},
        {"count past the buffer", 4, 0, -1},
        {"offset past the buffer", 3, 40, -1},
        {"stride past the buffer", 3, 0, 2000000000},
        {"huge count", 2147483647, 0, 2000000000},
    };
    // The whole bin is 42 bytes, 36 of positions and 6 of indices. A count of 4 needs 48 bytes,
    // and three elements from offset 40 end at 76. With a stride of 2000000000 the third element
    // starts at 4000000000, beyond a 32-bit int, so the range check has to use wider numbers or
    // the sum could wrap and seem to fit.
    for (const Case& c : cases) {
        QTemporaryDir dir;
        GltfWriter w(dir.path());
        std::vector<float> pos(9, 0.5f);
        const int view = w.addView(QByteArray(reinterpret_cast<const char*>(pos.data()), 36), c.stride);
        const int acc = w.addAccessor(view, 5126, c.count, "VEC3", c.byteOffset);
        const QJsonObject prim{{"attributes", QJsonObject{{"POSITION", acc}}}, {"indices", w.addIndices({0, 1, 2})}};
        SensorMeshSet set;
        ASSERT_TRUE(set.load(w.write(oneMesh({prim})))) << c.name;
        EXPECT_FALSE(set.isLoaded()) << c.name;
    }
}

TEST_F(SensorMeshSetTest, IndexPastItsPrimitiveSkipsIt) {
    QJsonObject bad = w_.primitive(3);
    // Three vertices allow the indices 0 to 2. If 3 were let through, it would point at the first
    // vertex of the next primitive in the joined arrays.
    bad["indices"] = w_.addIndices({0, 1, 3});
    const QJsonObject good = w_.primitive(3);
    ASSERT_TRUE(set_.load(w_.write(oneMesh({bad, good}))));
    // The vertices of the skipped primitive are not kept either, so the good one starts at index
    // 0.
    EXPECT_EQ(set_.vertexCount(), 3);
    EXPECT_EQ(set_.indices(), (std::vector<std::uint16_t>{0, 1, 2}));
}

TEST_F(SensorMeshSetTest, BinUriMustNameAFileInsideTheFolder) {
    QTemporaryDir outside;
    QFile secret(QDir(outside.path()).filePath("secret.bin"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    // The 64 bytes are more than the 42 the document asks for, and the file can be read, so it can
    // only be refused for where it lies, not for being too short.
    secret.write(QByteArray(64, '\0'));
    secret.close();
    QDir(dir_.path()).mkdir("sub");
    const QString uris[] = {secret.fileName(), "../" + QFileInfo(outside.path()).fileName() + "/secret.bin",
                            "/dev/zero", "sub", "missing.bin", ""};
    const QJsonObject prim = w_.primitive(3);
    for (const QString& uri : uris) {
        // A new log for each name, so the count below covers one load: the refusal must give
        // exactly one message.
        MessageLog log;
        SensorMeshSet set;
        EXPECT_FALSE(set.load(w_.write(oneMesh({prim}), "m.gltf", uri))) << qPrintable(uri);
        EXPECT_FALSE(set.isLoaded());
        ASSERT_EQ(log.messages().size(), 1) << qPrintable(uri);
        EXPECT_TRUE(log.messages()[0].startsWith("[viz] sensor bin open failed: ")) << qPrintable(uri);
    }
}

TEST_F(SensorMeshSetTest, OversizedBinIsRefused) {
    const QJsonObject prim = w_.primitive(3);
    const QString path = w_.write(oneMesh({prim}));
    QFile b(QDir(dir_.path()).filePath("m.bin"));
    // ReadWrite keeps the bytes already in the file, where WriteOnly would empty it. The start of
    // the bin stays valid, so its size is the only reason left for refusing it.
    ASSERT_TRUE(b.open(QIODevice::ReadWrite));
    ASSERT_TRUE(b.resize(SensorMeshSet::kMaxBinBytes + 1));
    b.close();
    EXPECT_FALSE(set_.load(path));
}

TEST_F(SensorMeshSetTest, OversizedDocumentIsRefused) {
    const QString path = w_.write(oneMesh({w_.primitive(3)}));
    QFile g(path);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    QByteArray doc = g.readAll();
    g.close();
    // White space after the object keeps it valid JSON of any size.
    for (const qint64 size : {SensorMeshSet::kMaxGltfBytes, SensorMeshSet::kMaxGltfBytes + 1}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
        g.write(doc + QByteArray(size - doc.size(), ' '));
        g.close();
        // A document of exactly the limit loads and one byte more does not. Both go into the same
        // set_, so the refused load must also drop the meshes of the one before.
        EXPECT_EQ(set_.load(path), size <= SensorMeshSet::kMaxGltfBytes);
        EXPECT_EQ(set_.isLoaded(), size <= SensorMeshSet::kMaxGltfBytes);
    }
}

TEST_F(SensorMeshSetTest, UnreadableDocuments) {
    // One text that is not JSON, one whose root is an array, one empty object, one with a mesh but
    // no buffer, and one with values of the wrong type. Each makes the whole load fail.
    const QByteArray docs[] = {"not json", "[1, 2]", "{}", R"({"meshes": [{}], "buffers": []})",
                               R"({"meshes": 5, "buffers": {"uri": 3}})"};
    for (const QByteArray& d : docs) {
        QFile f(QDir(dir_.path()).filePath("bad.gltf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(d);
        f.close();
        EXPECT_FALSE(set_.load(f.fileName())) << d.constData();
        EXPECT_FALSE(set_.isLoaded());
    }
    MessageLog log;
    const QString missing = QDir(dir_.path()).filePath("none.gltf");
    EXPECT_FALSE(set_.load(missing));
    EXPECT_TRUE(log.contains("[viz] sensor glTF open failed: " + missing));
}

TEST(SensorModelPathTest, FoundOneOrTwoFoldersUpElseTheFirstCandidate) {
    QTemporaryDir root;
    const QString program = QDir(root.path()).filePath("a/b");
    ASSERT_TRUE(QDir().mkpath(program));
    // Nothing exists yet, so the path next to the program is returned although no file is there;
    // the caller still gets a name to report.
    EXPECT_EQ(resolveSensorModelPath("hand.gltf", program), QDir(program).filePath("web/sensor_models/hand.gltf"));
    ASSERT_TRUE(QDir().mkpath(QDir(root.path()).filePath("web/sensor_models")));
    QFile f(QDir(root.path()).filePath("web/sensor_models/hand.gltf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString found = resolveSensorModelPath("hand.gltf", program);
    // The returned path contains "../../", so the two are compared in canonical form, which also
    // resolves links in the temporary folder's own path.
    EXPECT_EQ(QFileInfo(found).canonicalFilePath(), QFileInfo(f.fileName()).canonicalFilePath());
    EXPECT_TRUE(found.contains("../../"));
}

}  // namespace
}  // namespace zeq
