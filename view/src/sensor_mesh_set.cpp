/*
 * Loads the triangles of a glTF model and draws them as one mesh. load() parses the JSON and its
 * binary buffer on the CPU and joins the primitives into shared vertex and index arrays; upload()
 * copies these into GL buffers, and draw() renders them. The flags loaded_ and uploaded_ gate the
 * steps, so a call made too early does nothing. The GL steps need the renderer's context to be
 * current.
 */
#include <zeq/sensor_mesh_set.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMatrix4x4>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zeq {

namespace {

// Component type codes of the glTF format, equal to GL_FLOAT and GL_UNSIGNED_SHORT.
constexpr int kFloatType = 5126;
constexpr int kU16Type = 5123;
// Used for a primitive whose material is missing or gives no base colour.
constexpr float kDefaultColour[3] = {0.55f, 0.58f, 0.62f};

// A whole, non-negative JSON number that fits the arithmetic below; -1 when
// it is absent, not a number or out of range (callers treat -1 as invalid
// or apply their default).
std::int64_t wholeNumber(const QJsonValue& v, std::int64_t absent) {
    // Only a missing or null field takes the default. A field of the wrong type gives -1 even
    // where the default is 0, so a byteOffset written as the string "12" rejects the accessor
    // instead of reading from 0.
    if (v.isUndefined() || v.isNull()) return absent;
    if (!v.isDouble()) return -1;
    const double d = v.toDouble();
    // The limit lies just below 2^53, up to which a double holds whole numbers exactly, so the
    // cast loses nothing.
    if (!std::isfinite(d) || d < 0.0 || d > 9.0e15 || d != std::floor(d)) return -1;
    return static_cast<std::int64_t>(d);
}

// The binary buffer may only be a plain file inside the glTF's own folder:
// an absolute uri, "..", links out of the folder or a device would let a
// model file read anything on the machine.
bool readContainedBin(const QString& uri, const QDir& folder, QByteArray& out, QString& resolved) {
    resolved = folder.filePath(uri);
    if (uri.isEmpty() || QDir::isAbsolutePath(uri)) return false;
    const QFileInfo info(resolved);
    // Canonical paths have links and ".." resolved, so the comparison below sees the real target.
    // They are empty for a path that does not exist.
    const QString folderCanon = QFileInfo(folder.absolutePath()).canonicalFilePath();
    const QString fileCanon = info.canonicalFilePath();
    if (folderCanon.isEmpty() || fileCanon.isEmpty()) return false;
    // The slash matters: without it a folder "models" would also accept a file in its sibling
    // "models2".
    if (!fileCanon.startsWith(folderCanon + QLatin1Char('/'))) return false;
    const QFileInfo canonInfo(fileCanon);
    if (!canonInfo.isFile() || canonInfo.size() > SensorMeshSet::kMaxBinBytes) return false;
    QFile f(fileCanon);
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Asking for one byte more than the limit tells a file of exactly that size from a longer one,
    // even if it has grown since the size check.
    out = f.read(SensorMeshSet::kMaxBinBytes + 1);
    return out.size() <= SensorMeshSet::kMaxBinBytes;
}

// Null when no context is current; callers then skip their GL work.
QOpenGLExtraFunctions* currentFunctions() {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    return ctx ? ctx->extraFunctions() : nullptr;
}

}  // namespace

// Tries the program's folder, its parent and its grandparent in that order, and the first hit
// wins. When none exists the first candidate is returned, so the caller still has a path to open
// or report.
QString resolveSensorModelPath(const QString& fileName, const QString& programDir) {
    const QString rel = QStringLiteral("web/sensor_models/") + fileName;
    const QDir dir(programDir);
    const QString candidates[3] = {dir.filePath(rel), dir.filePath(QStringLiteral("../") + rel),
                                   dir.filePath(QStringLiteral("../../") + rel)};
    for (const QString& c : candidates)
        if (QFileInfo::exists(c)) return c;
    return candidates[0];
}

QString resolveSensorModelPath(const QString& fileName) {
    return resolveSensorModelPath(fileName, QCoreApplication::applicationDirPath());
}

SensorMeshSet::~SensorMeshSet() { release(); }

// Leaves the GL objects alone, which is why load() calls release() first. centre_ also keeps its
// old value until a load finds triangles.
void SensorMeshSet::clearGeometry() {
    loaded_ = false;
    vertexCount_ = 0;
    positions_.clear();
    normals_.clear();
    colours_.clear();
    indices_.clear();
}

// Copies one accessor out of the binary buffer into tightly packed bytes, whatever its stride:
// 12-byte vectors at a stride of 24 end up at 0, 12, 24 and so on. It returns false on a type
// mismatch or a range outside the buffer, and out is then unchanged. A count of 0 succeeds with no
// bytes.
bool SensorMeshSet::readAccessor(const QJsonArray& accessors, const QJsonArray& views,
                                 const QByteArray& bin, int index, int componentType,
                                 int components, Accessor& out) const {
    // Callers pass -1 for an attribute the primitive lacks, and it is turned away here.
    if (index < 0 || index >= accessors.size()) return false;
    const QJsonObject acc = accessors.at(index).toObject();
    const std::int64_t view = wholeNumber(acc.value(QStringLiteral("bufferView")), -1);
    const std::int64_t accOffset = wholeNumber(acc.value(QStringLiteral("byteOffset")), 0);
    const std::int64_t count = wholeNumber(acc.value(QStringLiteral("count")), 0);
    const int type = acc.value(QStringLiteral("componentType")).toInt(0);
    const QString typeName = acc.value(QStringLiteral("type")).toString();
    int have = 1;
    if (typeName == QLatin1String("VEC2")) have = 2;
    else if (typeName == QLatin1String("VEC3")) have = 3;
    else if (typeName == QLatin1String("VEC4")) return false;
    if (type != componentType || have != components) return false;
    // Catches the -1 that wholeNumber() gives for malformed fields, before any of them is used in
    // a sum.
    if (view < 0 || view >= views.size() || accOffset < 0 || count < 0) return false;
    const QJsonObject bv = views.at(static_cast<int>(view)).toObject();
    const std::int64_t viewOffset = wholeNumber(bv.value(QStringLiteral("byteOffset")), 0);
    if (viewOffset < 0) return false;
    const std::int64_t elementSize = components * (componentType == kU16Type ? 2 : 4);
    const std::int64_t strideField = wholeNumber(bv.value(QStringLiteral("byteStride")), 0);
    // Without a positive stride the elements are taken to lie directly behind one another.
    const std::int64_t stride = strideField > 0 ? strideField : elementSize;
    // Every operand is below 2^53 and count is bounded by the buffer below,
    // so the 64-bit sums cannot wrap.
    const std::int64_t start = viewOffset + accOffset;
    const std::int64_t size = bin.size();
    // Dividing instead of multiplying keeps a huge count or stride from overflowing before it has
    // been checked.
    if (count > 0 && (count - 1) > (size / std::max<std::int64_t>(stride, 1))) return false;
    // The last element needs just its own bytes, not a full stride: 3 elements of 12 bytes at
    // stride 24 end at 60, not 72.
    const std::int64_t end = count > 0 ? start + stride * (count - 1) + elementSize : start;
    if (start > size || end > size) return false;
    out.count = count;
    out.bytes.resize(static_cast<qsizetype>(count * elementSize));
    for (std::int64_t i = 0; i < count; ++i)
        std::memcpy(out.bytes.data() + i * elementSize, bin.constData() + start + i * stride,
                    static_cast<size_t>(elementSize));
    return true;
}

// Replaces whatever was loaded before, so call it with the context current if a mesh has been
// uploaded. True means that the files could be read; whether there is anything to draw is told by
// loaded_, which stays false when no primitive was usable.
bool SensorMeshSet::load(const QString& gltfPath) {
    release();
    clearGeometry();
    QFile file(gltfPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("[viz] sensor glTF open failed: %s", qPrintable(gltfPath));
        return false;
    }
    // The document is read whole; one larger than any model gets is refused
    // like one that does not parse.
    const QByteArray json = file.read(kMaxGltfBytes + 1);
    if (json.size() > kMaxGltfBytes) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return false;
    const QJsonObject root = doc.object();
    const QJsonArray accessors = root.value(QStringLiteral("accessors")).toArray();
    const QJsonArray views = root.value(QStringLiteral("bufferViews")).toArray();
    const QJsonArray meshes = root.value(QStringLiteral("meshes")).toArray();
    const QJsonArray buffers = root.value(QStringLiteral("buffers")).toArray();
    const QJsonArray materials = root.value(QStringLiteral("materials")).toArray();
    if (meshes.isEmpty() || buffers.isEmpty()) return false;

    // Just the first buffer is read, so a model has to keep its geometry there, in a separate file
    // named by the uri.
    const QString uri = buffers.at(0).toObject().value(QStringLiteral("uri")).toString();
    QByteArray bin;
    QString binPath;
    if (!readContainedBin(uri, QFileInfo(gltfPath).absoluteDir(), bin, binPath)) {
        qWarning("[viz] sensor bin open failed: %s", qPrintable(binPath));
        return false;
    }

    int primitivesRead = 0;
    // Meshes are walked directly, not through the scene's nodes, so node transforms are not
    // applied and positions count as stored.
    for (const QJsonValue& meshValue : meshes) {
        const QJsonArray prims = meshValue.toObject().value(QStringLiteral("primitives")).toArray();
        for (const QJsonValue& primValue : prims) {
            const QJsonObject prim = primValue.toObject();
            const QJsonObject attrs = prim.value(QStringLiteral("attributes")).toObject();
            Accessor pos;
            if (!readAccessor(accessors, views, bin, attrs.value(QStringLiteral("POSITION")).toInt(-1),
                              kFloatType, 3, pos))
                continue;
            Accessor nrm;
            // Normals are optional. A set whose count differs from the positions is treated as
            // missing, because the two are read side by side later.
            const bool haveNormals =
                readAccessor(accessors, views, bin, attrs.value(QStringLiteral("NORMAL")).toInt(-1),
                             kFloatType, 3, nrm) &&
                nrm.count == pos.count;
            Accessor idx;
            // A primitive without indices, or with indices of another width than 16 bits, is
            // skipped.
            if (!readAccessor(accessors, views, bin, prim.value(QStringLiteral("indices")).toInt(-1),
                              kU16Type, 1, idx))
                continue;
            // The joined mesh is drawn with 16-bit indices, so kMaxVertices must not exceed 65536
            // or the offset indices below would wrap. The break leaves the current mesh; later
            // meshes are still tried.
            if (vertexCount_ + pos.count > kMaxVertices) {
                qWarning("[viz] sensor glTF too many verts: %s", qPrintable(gltfPath));
                break;
            }
            std::vector<std::uint16_t> primIndices(static_cast<size_t>(idx.count));
            std::memcpy(primIndices.data(), idx.bytes.constData(), primIndices.size() * 2);
            // An index at or past the primitive's vertices would draw from
            // another primitive or beyond the buffer.
            if (std::any_of(primIndices.begin(), primIndices.end(),
                            [&](std::uint16_t i) { return i >= pos.count; }))
                continue;

            // Nothing is appended before this point, so a skipped primitive leaves the shared
            // arrays in step with vertexCount_.
            const size_t floats = static_cast<size_t>(pos.count) * 3;
            const float* p = reinterpret_cast<const float*>(pos.bytes.constData());
            positions_.insert(positions_.end(), p, p + floats);
            if (haveNormals) {
                const float* n = reinterpret_cast<const float*>(nrm.bytes.constData());
                normals_.insert(normals_.end(), n, n + floats);
            } else {
                // Zeros hold the place, as upload() reads positions, normals and colours at the
                // same offset.
                normals_.insert(normals_.end(), floats, 0.0f);
            }
            float colour[3] = {kDefaultColour[0], kDefaultColour[1], kDefaultColour[2]};
            const QJsonValue material = prim.value(QStringLiteral("material"));
            if (material.isDouble()) {
                const double m = material.toDouble();
                if (m >= 0.0 && m < materials.size()) {
                    const QJsonArray factor = materials.at(static_cast<int>(m))
                                                  .toObject()
                                                  .value(QStringLiteral("pbrMetallicRoughness"))
                                                  .toObject()
                                                  .value(QStringLiteral("baseColorFactor"))
                                                  .toArray();
                    if (factor.size() > 2)
                        for (int c = 0; c < 3; ++c) colour[c] = static_cast<float>(factor.at(c).toDouble());
                }
            }
            // All primitives share a single draw call, so the material colour has to be repeated
            // on the vertices.
            for (std::int64_t v = 0; v < pos.count; ++v) colours_.insert(colours_.end(), colour, colour + 3);
            // Indices count from the primitive's own first vertex and are moved to its place in
            // the joined array: after 100 earlier vertices, index 5 becomes 105. The base must be
            // taken before vertexCount_ grows.
            const auto base = static_cast<std::uint16_t>(vertexCount_);
            for (std::uint16_t i : primIndices) indices_.push_back(static_cast<std::uint16_t>(i + base));
            ++primitivesRead;
            vertexCount_ += static_cast<int>(pos.count);
        }
    }

    if (vertexCount_ > 0 && !indices_.empty()) {
        // Starts inverted so that the first position replaces both bounds. The centre is the
        // middle of the box, not the mean of the vertices: x from -1 to 3 gives 1. The vertices
        // themselves are not moved.
        float lo[3] = {1e9f, 1e9f, 1e9f};
        float hi[3] = {-1e9f, -1e9f, -1e9f};
        for (size_t i = 0; i < positions_.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], positions_[i]);
            hi[i % 3] = std::max(hi[i % 3], positions_[i]);
        }
        for (int a = 0; a < 3; ++a) centre_[a] = 0.5f * (lo[a] + hi[a]);
        loaded_ = true;
        qInfo("[viz] sensor mesh %s prims=%d verts=%d idx=%d center=(%.4f,%.4f,%.4f)",
              qPrintable(QFileInfo(gltfPath).fileName()), primitivesRead, vertexCount_,
              static_cast<int>(indices_.size()), centre_[0], centre_[1], centre_[2]);
    }
    return true;
}

// Without a current context it returns with uploaded_ still false, so a later call can try again.
// Once uploaded, further calls do nothing until release().
void SensorMeshSet::upload() {
    if (!loaded_ || uploaded_) return;
    QOpenGLExtraFunctions* gl = currentFunctions();
    if (!gl) return;
    std::vector<float> interleaved;
    interleaved.reserve(static_cast<size_t>(vertexCount_) * 9);
    for (int v = 0; v < vertexCount_; ++v) {
        const size_t o = static_cast<size_t>(v) * 3;
        interleaved.insert(interleaved.end(), positions_.begin() + o, positions_.begin() + o + 3);
        interleaved.insert(interleaved.end(), normals_.begin() + o, normals_.begin() + o + 3);
        interleaved.insert(interleaved.end(), colours_.begin() + o, colours_.begin() + o + 3);
    }
    gl->glGenVertexArrays(1, &vao_);
    gl->glGenBuffers(1, &vertexBuffer_);
    gl->glGenBuffers(1, &indexBuffer_);
    gl->glBindVertexArray(vao_);
    gl->glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    gl->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(interleaved.size() * sizeof(float)),
                     interleaved.data(), GL_STATIC_DRAW);
    constexpr GLsizei kStride = 9 * sizeof(float);
    // These match kMeshVertex: position, normal and colour. Location 2, the texture coordinate,
    // gets no data here. The offsets are 0, 12 and 24 bytes within a 36-byte vertex.
    const GLuint locations[3] = {0, 1, 3};
    for (int a = 0; a < 3; ++a) {
        gl->glEnableVertexAttribArray(locations[a]);
        gl->glVertexAttribPointer(locations[a], 3, GL_FLOAT, GL_FALSE, kStride,
                                  reinterpret_cast<const void*>(static_cast<uintptr_t>(a * 12)));
    }
    // The vertex array records this binding, so it has to be made while vao_ is bound and must not
    // be undone before vao_ is unbound. GL_ARRAY_BUFFER is not part of that state and can be
    // cleared afterwards.
    gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_);
    gl->glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                     static_cast<GLsizeiptr>(indices_.size() * sizeof(std::uint16_t)), indices_.data(),
                     GL_STATIC_DRAW);
    gl->glBindVertexArray(0);
    gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
    uploaded_ = true;
}

// The program must already be bound, since uniforms go to the bound program. uModel, the camera,
// the material and the light gain are left to the caller.
void SensorMeshSet::draw(QOpenGLShaderProgram* program, const QMatrix4x4& mvp, bool flat) {
    if (!loaded_ || !uploaded_ || !program) return;
    QOpenGLExtraFunctions* gl = currentFunctions();
    if (!gl) return;
    program->setUniformValue("uMVP", mvp);
    // Uniforms keep their values between draws, so the switches are written out again in case an
    // earlier model changed them.
    program->setUniformValue("uHasTex", 0);
    program->setUniformValue("uFlat", flat ? 1 : 0);
    program->setUniformValue("uUseSolid", 0);
    program->setUniformValue("uUseVtxColor", 1);
    gl->glBindVertexArray(vao_);
    // With an index buffer bound, the null pointer means offset 0 in that buffer.
    gl->glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(indices_.size()), GL_UNSIGNED_SHORT, nullptr);
    gl->glBindVertexArray(0);
}

// Deleting needs the context that made the objects to be current, and that holds for the
// destructor too. The ids are cleared in either case, so calling it twice is harmless. The CPU
// arrays stay, so upload() can build the objects again.
void SensorMeshSet::release() {
    if (uploaded_) {
        if (QOpenGLExtraFunctions* gl = currentFunctions()) {
            gl->glDeleteVertexArrays(1, &vao_);
            gl->glDeleteBuffers(1, &vertexBuffer_);
            gl->glDeleteBuffers(1, &indexBuffer_);
        }
    }
    vao_ = vertexBuffer_ = indexBuffer_ = 0;
    uploaded_ = false;
}

}  // namespace zeq
