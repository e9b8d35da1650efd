// Skinned hand and body models of the scene renderer: upload, on-demand
// loading with failures reported once, and their draws.

#include <zeq/hand_scene_renderer.h>

#include "scene_gl.h"

#include <zeq/data_paths.h>

#include <QFileInfo>
#include <QImage>
#include <QtGlobal>

#include <algorithm>
#include <climits>

namespace zeq {

namespace {

// Byte sizes the GL buffer calls take as int.
bool fitsInt(size_t count, size_t elementBytes) { return count <= static_cast<size_t>(INT_MAX) / elementBytes; }

// Value that handBoneNodes holds for a hand joint with no node in the model; ensureHandModel
// counts these entries to refuse an incomplete rig.
constexpr int kMissingMarker = -1;

}  // namespace

bool HandSceneRenderer::skinProgramLinked() const { return gl_ && gl_->skinLinked; }

// Either function may be empty, and the ensure methods then fall back to the asset path functions.
// Nothing is reloaded here. Failures are remembered by path, so a function that returns another
// path gets a fresh attempt.
void HandSceneRenderer::setModelPaths(HandModelPath hand, BodyModelPath body) {
    handModelPath_ = std::move(hand);
    bodyModelPath_ = std::move(body);
}

// Must run with the GL context current. The slot becomes ready only on the last lines; on an early
// false it holds half-made meshes that the next releaseGpu call cleans up. ensureHandModel passes
// the slot's own model as the source, so releaseGpu must leave that member alone.
bool HandSceneRenderer::uploadSkinnedModel(GpuSkinnedModel* slot, const SkinnedGlbRig& model) {
    if (!slot || !gl_) return false;
    QOpenGLFunctions_3_3_Core* f = gl_->f;
    slot->releaseGpu();
    // Meshes beyond kMaxUploadedMeshes are dropped without an error, and a model with no meshes
    // still uploads successfully with a count of zero.
    const int count = std::min(static_cast<int>(model.meshes.size()), kMaxUploadedMeshes);
    for (int i = 0; i < count; ++i) {
        const SkinnedMesh& src = model.meshes[static_cast<size_t>(i)];
        GpuSkinnedMesh& dst = slot->meshes[i];
        slot->meshCount = i + 1;  // so that a failure below releases what was made
        std::copy(src.baseColor, src.baseColor + 3, dst.baseColor);
        dst.metallic = src.metallic;
        dst.roughness = src.roughness;
        // This CPU copy outlives the upload. Hands rewrite it in adaptPalmShape, and the body uses
        // its size to check deformed data before writing.
        dst.positions = src.positions;
        const std::vector<float> records = interleaveSkinVertices(src);
        // Checked before the casts to int below: with 4-byte elements the limit is 536870911
        // elements, above which the byte count would no longer fit.
        if (!fitsInt(src.positions.size(), sizeof(float)) || !fitsInt(records.size(), sizeof(float)) ||
            !fitsInt(src.indices.size(), sizeof(std::uint32_t)))
            return false;
        dst.indexCount = static_cast<std::int32_t>(src.indices.size());
        if (!dst.vertexArray.create() || !dst.positionBuffer.create() || !dst.vertexBuffer.create() ||
            !dst.indexBuffer.create())
            return false;
        // The vertex array is bound first because it records the attribute pointers and the index
        // buffer binding made while it is bound.
        dst.vertexArray.bind();
        // Positions have a buffer of their own so that a palm or body update can rewrite them
        // without touching the static attributes.
        dst.positionBuffer.setUsagePattern(QOpenGLBuffer::DynamicDraw);
        dst.positionBuffer.bind();
        dst.positionBuffer.allocate(dst.positions.data(), static_cast<int>(dst.positions.size() * sizeof(float)));
        f->glEnableVertexAttribArray(0);
        f->glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        dst.vertexBuffer.setUsagePattern(QOpenGLBuffer::StaticDraw);
        dst.vertexBuffer.bind();
        dst.vertexBuffer.allocate(records.data(), static_cast<int>(records.size() * sizeof(float)));
        constexpr GLsizei kStride = kSkinVertexFloats * sizeof(float);
        // Layout of one interleaved record: 3 + 2 + 4 + 4 floats, with byte offsets 0, 3*4 = 12,
        // 12 + 2*4 = 20 and 20 + 4*4 = 36, ending at 52 bytes. It must agree with
        // interleaveSkinVertices and kSkinVertexFloats.
        const int sizes[4] = {3, 2, 4, 4};
        const int offsets[4] = {0, 12, 20, 36};
        for (int a = 0; a < 4; ++a) {
            // Shifted by one because location 0 holds the separate positions.
            f->glEnableVertexAttribArray(static_cast<GLuint>(a + 1));
            f->glVertexAttribPointer(static_cast<GLuint>(a + 1), sizes[a], GL_FLOAT, GL_FALSE, kStride,
                                     reinterpret_cast<const void*>(static_cast<quintptr>(offsets[a])));
        }
        dst.indexBuffer.setUsagePattern(QOpenGLBuffer::StaticDraw);
        dst.indexBuffer.bind();
        dst.indexBuffer.allocate(src.indices.data(), static_cast<int>(src.indices.size() * sizeof(std::uint32_t)));
        // Released before the index buffer: unbinding that buffer while the vertex array is bound
        // would be recorded in it, and glDrawElements would lose its indices.
        dst.vertexArray.release();
        dst.positionBuffer.release();
        dst.vertexBuffer.release();
        dst.indexBuffer.release();
    }
    const size_t w = static_cast<size_t>(std::max(0, model.baseColorWidth));
    const size_t h = static_cast<size_t>(std::max(0, model.baseColorHeight));
    // Dividing instead of multiplying avoids overflow. A 2 by 2 image needs 16 bytes: 16 / 4 / 2 =
    // 2 rows, which is enough. The width limit keeps w * 4 within int. Missing or short pixel data
    // is not a failure; the model is drawn without a texture.
    if (w > 0 && h > 0 && w <= static_cast<size_t>(INT_MAX) / 4 && model.baseColorPixels.size() / 4 / w >= h) {
        const QImage image(model.baseColorPixels.data(), static_cast<int>(w), static_cast<int>(h), static_cast<qsizetype>(w * 4),
                           QImage::Format_RGBA8888);
        // The QImage above only wraps the model's pixels, while copy() gives the texture an image
        // with its own storage. The mipmaps are needed by the minification filter set next.
        slot->baseColorTexture = std::make_unique<QOpenGLTexture>(image.copy(), QOpenGLTexture::GenerateMipMaps);
        slot->baseColorTexture->setMinificationFilter(QOpenGLTexture::LinearMipMapLinear);
        slot->baseColorTexture->setMagnificationFilter(QOpenGLTexture::Linear);
        slot->baseColorTexture->setWrapMode(QOpenGLTexture::Repeat);
    }
    slot->meshCount = count;
    slot->ready = true;
    return true;
}

// Starts from scratch on each call, even when the slot is ready, so the caller has to decide when
// a reload is due. The hand index is not checked. A load or bone failure is remembered by path and
// style; an upload failure is not, so the next call parses the file again.
bool HandSceneRenderer::ensureHandModel(int hand) {
    GpuSkinnedModel& slot = handModels_[hand];
    slot.model = SkinnedGlbRig();
    slot.styleKey.clear();
    slot.ready = false;
    // The cached knuckle layout describes the old vertex buffers. Kept valid, it could make
    // adaptPalmShape skip a newly uploaded mesh that is still in its rest shape.
    slot.palm.valid = false;
    const QString path = handModelPath_ ? handModelPath_(hand, handStyle_) : handModelAssetPath(hand, handStyle_);
    // A file that failed before is not parsed again on every paint.
    if (slot.failure.matches(path, handStyle_)) return false;
    if (!loadSkinnedGlb(path, kHandModelKind, slot.model)) {
        // One warning per slot until releaseModels resets the flag, even if a different file fails
        // later.
        if (!slot.warned) {
            slot.warned = true;
            qWarning("[viz] GLB load failed %s: %s — fallback debug rig", path.toLocal8Bit().constData(),
                     slot.model.error.c_str());
        }
        slot.failure.remember(path, handStyle_);
        return false;
    }
    const int missing = static_cast<int>(
        std::count(slot.model.handBoneNodes.begin(), slot.model.handBoneNodes.end(), kMissingMarker));
    if (missing > 0) {
        if (!slot.warned) {
            slot.warned = true;
            qWarning("[viz] GLB missing %d SkHand bones in %s — fallback debug rig", missing, path.toLocal8Bit().constData());
        }
        // The file parsed, but the rig cannot follow all joints. Clearing ok makes fitHandSkeleton
        // stop at an identity palette.
        slot.model.ok = false;
        slot.failure.remember(path, handStyle_);
        return false;
    }
    slot.failure = ModelLoadFailure();
    if (!uploadSkinnedModel(&slot, slot.model)) {
        slot.model.ok = false;
        return false;
    }
    // Set last, so a non-empty key means that this style was both loaded and uploaded.
    slot.styleKey = handStyle_;
    return true;
}

// Loading the rig and uploading it are separate stages. If only the upload failed, the next call
// finds the rig ready, skips the file and retries the upload alone.
bool HandSceneRenderer::ensureBodyModel() {
    if (bodyModel_.ready && bodyRig_.isReady()) return true;
    if (!skinProgramLinked()) return false;
    const QString path = bodyModelPath_ ? bodyModelPath_() : bodyModelAssetPath();
    if (!bodyRig_.isReady()) {
        // The body has no style, so an empty string fills that half of the failure key here and in
        // remember below.
        if (bodyFailure_.matches(path, QString())) return false;
        if (!bodyRig_.load(path)) {
            if (!bodyModelWarned_) {
                bodyModelWarned_ = true;
                qWarning("[viz] body GLB load failed %s: %s — fallback sticks", path.toLocal8Bit().constData(),
                         bodyRig_.model().error.c_str());
            }
            bodyFailure_.remember(path, QString());
            return false;
        }
        bodyFailure_ = ModelLoadFailure();
        const SkinnedGlbRig& m = bodyRig_.model();
        qInfo("[viz] body GLB %s verts=%d bones=%d hips=%d", QFileInfo(path).fileName().toLocal8Bit().constData(),
              m.meshes.empty() ? 0 : static_cast<int>(m.meshes.front().positions.size() / 3),
              static_cast<int>(m.skinJointNodes.size()), bodyRig_.hipsBone());
    }
    if (!uploadSkinnedModel(&bodyModel_, bodyRig_.model())) {
        // The flag is shared with the load failure above, so whichever happens first is the one
        // that gets logged.
        if (!bodyModelWarned_) {
            bodyModelWarned_ = true;
            qWarning("[viz] body GLB GPU upload failed");
        }
        return false;
    }
    return true;
}

// Needs the GL context current. Forgetting warnings and failures lets a later ensure call try the
// same files and report them again. The parsed body rig is not reset here, unlike the hand models.
void HandSceneRenderer::releaseModels() {
    for (GpuSkinnedModel& slot : handModels_) {
        slot.releaseGpu();
        slot.model = SkinnedGlbRig();
        slot.warned = false;
        slot.palm = PalmSignature();
        slot.styleKey.clear();
        slot.failure = ModelLoadFailure();
    }
    bodyModel_.releaseGpu();
    bodyModelWarned_ = false;
    bodyFailure_ = ModelLoadFailure();
    if (gl_) {
        gl_->skin.removeAllShaders();
        gl_->mesh.removeAllShaders();
    }
}

// Leaves the program and the texture bound. The caller must have checked gl_, then sets colour,
// metal, roughness, bones and joint count, draws, and releases both.
void HandSceneRenderer::bindSkinProgram(const QMatrix4x4& mvp, const QVector3D& eye, bool flat,
                                        const GpuSkinnedModel& slot, float lightGain, float steelMix) {
    Gl& g = *gl_;
    QOpenGLShaderProgram& p = g.skin;
    p.bind();
    p.setUniformValue(g.skinLoc[kSkinMvp], mvp);
    p.setUniformValue(g.skinLoc[kSkinFlat], flat ? 1 : 0);
    p.setUniformValue(g.skinLoc[kSkinCamPos], eye);
    p.setUniformValue(g.skinLoc[kSkinHasTex], slot.baseColorTexture ? 1 : 0);
    // Uniforms keep their values in the program between draws, so switches that are off here are
    // still written; otherwise a value set by another draw would carry over.
    p.setUniformValue(g.skinLoc[kSkinUseVtxColor], 0);
    p.setUniformValue("uUseSolid", 0);
    p.setUniformValue("uSensorShell", 0);
    // Sampler unit 0, matching the GL_TEXTURE0 activated below.
    p.setUniformValue(g.skinLoc[kSkinTex], 0);
    p.setUniformValue(g.skinLoc[kSkinSteelMix], steelMix);
    p.setUniformValue("uLightGain", lightGain);
    if (slot.baseColorTexture) {
        g.f->glActiveTexture(GL_TEXTURE0);
        slot.baseColorTexture->bind();
    }
}

// Runs before the draw and rewrites position buffers only when the knuckle layout has changed
// enough. Each reshape starts from the rest positions in slot.model, so repeated updates do not
// add up errors.
void HandSceneRenderer::adaptPalmShape(GpuSkinnedModel& slot, const QVector3D joints[21]) {
    if (!slot.model.palmValid) return;
    QVector3D layout[5];
    if (!palmKnuckleLayout(joints, layout)) return;
    if (slot.palm.valid) {
        float moved = 0.0f;
        for (int i = 0; i < 5; ++i) moved = std::max(moved, (layout[i] - slot.palm.points[i]).length());
        // Compared with the last applied layout, not the last frame, so slow drift still counts:
        // steps of 0.0004 in one direction trigger a rewrite on the third frame, at 0.0012.
        if (moved < 0.001f) return;
    }
    bool rewritten = false;
    for (int j = 0; j < slot.meshCount && j < static_cast<int>(slot.model.meshes.size()); ++j) {
        GpuSkinnedMesh& mesh = slot.meshes[j];
        const SkinnedMesh& src = slot.model.meshes[static_cast<size_t>(j)];
        if (mesh.positions.size() != src.positions.size() || !reshapePalmMesh(slot.model, joints, src, mesh.positions)) continue;
        mesh.positionBuffer.bind();
        mesh.positionBuffer.write(0, mesh.positions.data(), static_cast<int>(mesh.positions.size() * sizeof(float)));
        mesh.positionBuffer.release();
        rewritten = true;
    }
    // If no mesh could be reshaped the cache stays as it was, and the next frame tries again.
    if (rewritten) {
        std::copy(layout, layout + 5, slot.palm.points);
        slot.palm.valid = true;
    }
}

void HandSceneRenderer::drawHandMesh(const QMatrix4x4& viewProjection, const QVector3D& eye, int hand,
                                     const QVector3D joints[21], std::int64_t nowMs) {
    Q_UNUSED(nowMs);
    GpuSkinnedModel& slot = handModels_[hand];
    if (!slot.ready || !gl_) return;
    Gl& g = *gl_;
    QMatrix4x4 bones[kBonePaletteSize];
    // Fills the whole palette, with identity in unused entries, so the full array can be sent
    // below.
    fitHandSkeleton(slot.model, joints, bones);
    // The skeleton style and the plain mesh follow the measured knuckle
    // spread; the realistic hand keeps its sculpted palm.
    if (handStyle_ == QLatin1String("bone") || handStyle_ == QLatin1String("mesh")) adaptPalmShape(slot, joints);

    g.f->glDisable(GL_CULL_FACE);
    const bool flat = light_ == QLatin1String("flat");
    const HandMeshMaterial mat = handMeshMaterial(handStyle_, flat);
    bindSkinProgram(viewProjection, eye, flat, slot, mat.lightGain, mat.steelMix);
    QOpenGLShaderProgram& p = g.skin;
    // Values for the whole hand; when mat.perMesh is set, the loop replaces them with each mesh's
    // own.
    p.setUniformValue(g.skinLoc[kSkinMetal], mat.metallic);
    p.setUniformValue(g.skinLoc[kSkinRough], mat.roughness);
    p.setUniformValueArray(g.skinLoc[kSkinBones], bones, kBonePaletteSize);
    p.setUniformValue(g.skinLoc[kSkinJointCount],
                      std::min(static_cast<int>(slot.model.skinJointNodes.size()), kBonePaletteSize));
    for (int i = 0; i < slot.meshCount; ++i) {
        GpuSkinnedMesh& mesh = slot.meshes[i];
        p.setUniformValue(g.skinLoc[kSkinColor], QVector3D(mesh.baseColor[0], mesh.baseColor[1], mesh.baseColor[2]));
        if (mat.perMesh) {
            p.setUniformValue(g.skinLoc[kSkinMetal], mesh.metallic);
            p.setUniformValue(g.skinLoc[kSkinRough], mesh.roughness);
        }
        mesh.vertexArray.bind();
        g.f->glDrawElements(GL_TRIANGLES, mesh.indexCount, GL_UNSIGNED_INT, nullptr);
        mesh.vertexArray.release();
    }
    if (slot.baseColorTexture) slot.baseColorTexture->release();
    p.release();
}

// The rig is updated first, then the palette and deformed positions are read from it, so both
// belong to the same pose. With no uploaded meshes both loops do nothing.
void HandSceneRenderer::drawBodyRig(const QMatrix4x4& mvp, const QVector3D& cameraPosition) {
    if (!gl_) return;
    Gl& g = *gl_;
    bodyRig_.update(body_, fitStrength_);
    QMatrix4x4 palette[kBonePaletteSize];
    bodyRig_.computePalette(palette);
    for (int i = 0; i < bodyModel_.meshCount; ++i) {
        const std::vector<float>& deformed = bodyRig_.deformedPositions(i);
        GpuSkinnedMesh& mesh = bodyModel_.meshes[i];
        // Without a matching deformed set the buffer keeps its last contents. The size test also
        // keeps the write inside the allocated buffer.
        if (deformed.empty() || deformed.size() != mesh.positions.size()) continue;
        mesh.positionBuffer.bind();
        mesh.positionBuffer.write(0, deformed.data(), static_cast<int>(deformed.size() * sizeof(float)));
        mesh.positionBuffer.release();
    }
    g.f->glDisable(GL_CULL_FACE);
    const bool flat = light_ == QLatin1String("flat");
    bindSkinProgram(mvp, cameraPosition, flat, bodyModel_, 1.0f, 0.0f);
    QOpenGLShaderProgram& p = g.skin;
    p.setUniformValueArray(g.skinLoc[kSkinBones], palette, kBonePaletteSize);
    p.setUniformValue(g.skinLoc[kSkinJointCount],
                      std::min(static_cast<int>(bodyRig_.model().skinJointNodes.size()), kBonePaletteSize));
    for (int i = 0; i < bodyModel_.meshCount; ++i) {
        GpuSkinnedMesh& mesh = bodyModel_.meshes[i];
        p.setUniformValue(g.skinLoc[kSkinColor], QVector3D(mesh.baseColor[0], mesh.baseColor[1], mesh.baseColor[2]));
        // Flat light ignores the model's material and uses a non-metallic, rough surface.
        p.setUniformValue(g.skinLoc[kSkinMetal], flat ? 0.0f : mesh.metallic);
        p.setUniformValue(g.skinLoc[kSkinRough], flat ? 0.92f : mesh.roughness);
        mesh.vertexArray.bind();
        g.f->glDrawElements(GL_TRIANGLES, mesh.indexCount, GL_UNSIGNED_INT, nullptr);
        mesh.vertexArray.release();
    }
    if (bodyModel_.baseColorTexture) bodyModel_.baseColorTexture->release();
    p.release();
}

}  // namespace zeq
