// GL resources and the paint pass of the scene renderer.

#include <zeq/hand_scene_renderer.h>

#include "scene_gl.h"
#include "scene_shaders.h"

#include <zeq/data_paths.h>
#include <zeq/view_geometry.h>

#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVersionFunctionsFactory>
#include <QOpenGLVertexArrayObject>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// Size in vertices of the streaming buffer that the trails, the body skeleton and the capsule
// hand's bone lines share. The buffer does not grow, so each write must fit: 128 skeleton lines of
// two vertices fill exactly 256, and kTrailCapacity has to stay at or below this too.
constexpr int kDynamicVertexCapacity = 256;
// Size of the instance buffer and of the stack arrays that feed it. The debug hand needs at most
// 21 cylinders and 21 spheres, and the capsule hand 20 joint spheres.
constexpr int kInstanceCapacity = 64;
// Two hands, five fingers and two point sets give at most 20 axis gizmos, so 32 leaves room.
constexpr int kTrackAxisCapacity = 32;
constexpr int kSkeletonLineCapacity = 128;
constexpr std::int64_t kTrailLifeMs = 3300;
constexpr float kSideOffsetM = 0.15f;
constexpr float kTipAxisScale = 0.28f;
constexpr float kPointSizePx = 6.5f;

// Colours as n/255.
constexpr float c255(int n) { return static_cast<float>(n) / 255.0f; }
const float kTipColours[kTipSlotCount][3] = {
    {c255(255), c255(107), c255(107)}, {c255(255), c255(217), c255(61)},  {c255(107), c255(203), c255(119)},
    {c255(77), c255(150), c255(255)},  {c255(199), c255(125), c255(255)}, {c255(94), c255(234), c255(212)}};
const float kTrackA[3] = {c255(0), c255(230), c255(180)};
const float kTrackB[3] = {c255(255), c255(140), c255(42)};
const float kMarkerA[3] = {c255(255), c255(204), c255(68)};
const float kMarkerB[3] = {c255(68), c255(224), c255(255)};
const float kBodyBone[3] = {c255(176), c255(184), c255(192)};
const float kBodyJoint[3] = {c255(240), c255(192), c255(64)};
const float kWhite[3] = {1.0f, 1.0f, 1.0f};

// Hand joints: 0 wrist, four per finger from thumb to pinky.
constexpr int kParents[kKeypointCount] = {-1, 0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15, 0, 17, 18, 19};
constexpr float kBoneRadiusM = 0.0016f;
constexpr float kWristRadiusM = 0.007425f;
constexpr float kJointRadiusM = 0.0055f;
const float kDebugBone[3] = {c255(136), c255(153), c255(170)};
const float kDebugWrist[3] = {c255(143), c255(211), c255(255)};
const float kDebugJoint[3] = {c255(255), c255(204), c255(102)};
const float kCapsuleLine[3] = {c255(0), c255(209), c255(255)};
const float kCapsuleWrist[3] = {c255(154), c255(216), c255(255)};
const float kCapsuleJoint[3] = {c255(232), c255(246), c255(255)};
constexpr float kCapsuleRadiusM[5] = {0.011f, 0.0098f, 0.0095f, 0.0093f, 0.0091f};
const float kCapsuleColours[5][3] = {{c255(231), c255(76), c255(60)},
                                     {c255(46), c255(204), c255(113)},
                                     {c255(52), c255(152), c255(219)},
                                     {c255(155), c255(89), c255(182)},
                                     {c255(243), c255(156), c255(18)}};
constexpr float kFingertipOverhangM = 0.0025f;
const QVector3D kNodeOffsetM(0.04419f, 0.00692f, -0.021f);

// Normalising a quaternion with a NaN or infinite component would spread the bad value through the
// whole model matrix, so callers test this first and fall back to no rotation or draw nothing.
bool finite(const QQuaternion& q) {
    return std::isfinite(q.scalar()) && std::isfinite(q.x()) && std::isfinite(q.y()) && std::isfinite(q.z());
}

QVector3D vec(const float v[3]) { return {v[0], v[1], v[2]}; }
// The array order is scalar first (w, x, y, z), as the QQuaternion constructor takes it.
QQuaternion quat(const float q[4]) { return {q[0], q[1], q[2], q[3]}; }

// constData() is column-major, so the 16 floats land as four consecutive columns, which is how the
// instanced draws read attributes 2 to 5. MeshInstance is uploaded byte for byte, so its layout
// and those offsets must change together.
MeshInstance instance(const QMatrix4x4& m, const float colour[3]) {
    MeshInstance out;
    std::copy(m.constData(), m.constData() + 16, out.model);
    std::copy(colour, colour + 3, out.colour);
    return out;
}

// The body library's frame is z up; view space is y up.
QVector3D bodyToView(const QVector3D& p) { return {p.y(), p.z(), p.x()}; }

// Appends six interleaved floats, position then colour, matching the stride and offsets in
// setColourAttributes.
void pushVertex(std::vector<float>& out, const QVector3D& p, const float colour[3]) {
    out.insert(out.end(), {p.x(), p.y(), p.z(), colour[0], colour[1], colour[2]});
}

// translate(centre) x rotate(+y onto the segment) x scale(r, length, r)
QMatrix4x4 segmentMatrix(const QVector3D& centre, const QVector3D& dir, float radius, float length) {
    // Qt multiplies each call on the right, so a vertex is scaled first, then turned, then moved.
    // Scaling last in the list keeps the radius and length along the shape's own axes whatever the
    // direction.
    QMatrix4x4 m;
    m.translate(centre);
    m.rotate(QQuaternion::rotationTo(QVector3D(0.0f, 1.0f, 0.0f), dir));
    m.scale(radius, length, radius);
    return m;
}

}  // namespace

HandSceneRenderer::HandSceneRenderer(MsClock clock) : clock_(std::move(clock)) {}

HandSceneRenderer::~HandSceneRenderer() = default;

// gl_ is null before the first initialisation and after releaseGL, and both queries then answer
// false.
bool HandSceneRenderer::instancedLitLinked() const { return gl_ && gl_->litLinked; }
bool HandSceneRenderer::meshProgramLinked() const { return gl_ && gl_->meshLinked; }

namespace {

// The chain stops at the first stage that fails, so the program's log() describes that stage.
bool build(QOpenGLShaderProgram& p, const char* vertex, const char* fragment) {
    return p.addShaderFromSourceCode(QOpenGLShader::Vertex, vertex) &&
           p.addShaderFromSourceCode(QOpenGLShader::Fragment, fragment) && p.link();
}

// Records the layout into whichever vertex array and buffer are bound, so both must be bound
// before the call. The colour starts at byte 12, after three position floats of four bytes.
void setColourAttributes(QOpenGLFunctions_3_3_Core* f) {
    constexpr GLsizei kStride = kColourVertexFloats * sizeof(float);
    f->glEnableVertexAttribArray(0);
    f->glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kStride, nullptr);
    f->glEnableVertexAttribArray(1);
    f->glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kStride, reinterpret_cast<const void*>(12));
}

}  // namespace

// Needs a current context and does nothing once it has succeeded. The line, grid and plain
// instanced programs and all buffers are required, and losing one returns false with glReady_
// unset, so paint draws nothing. The skin, mesh and lit programs are optional: a link failure is
// logged and the draw methods test the matching flag.
bool HandSceneRenderer::initializeGL() {
    if (glReady_) return true;
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx) return false;
    if (!gl_) gl_ = std::make_unique<Gl>();
    Gl& g = *gl_;
    g.f = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(ctx);
    if (!g.f || !g.f->initializeOpenGLFunctions()) return false;
    QOpenGLFunctions_3_3_Core* f = g.f;

    // A forward-compatible core context refuses every width above 1.
    GLint flags = 0;
    f->glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    GLfloat range[2] = {1.0f, 1.0f};
    f->glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, range);
    // The upper bound is truncated to a whole number and kept at 1 or more; a range ending at 7.4
    // gives 7. setLineWidth clamps against it.
    lineWidthMax_ = (flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT) ? 1 : std::max(1, int(range[1]));
    // Empties the error queue, so that an error raised by these queries is not blamed on a later
    // call.
    while (f->glGetError() != GL_NO_ERROR) {
    }

    if (!build(g.line, shaders::kLineVertex, shaders::kColourFragment)) return false;
    g.lineMvp = g.line.uniformLocation("u_mvp");
    g.lineColor = g.line.uniformLocation("u_color");
    g.linePointSize = g.line.uniformLocation("u_pointSize");
    if (!build(g.grid, shaders::kGridVertex, shaders::kGridFragment)) return false;
    g.gridMvp = g.grid.uniformLocation("u_mvp");

    std::vector<float> grid;
    gridVertexCount_ = appendGrid(grid);
    if (!g.gridVao.create() || !g.gridVbo.create()) return false;
    g.gridVao.bind();
    g.gridVbo.setUsagePattern(QOpenGLBuffer::StaticDraw);
    g.gridVbo.bind();
    g.gridVbo.allocate(grid.data(), static_cast<int>(grid.size() * sizeof(float)));
    // A grid vertex is a position plus one extra float at byte 12, unlike the six-float colour
    // vertex, which is why the grid has its own vertex array.
    constexpr GLsizei kGridStride = kGridVertexFloats * sizeof(float);
    f->glEnableVertexAttribArray(0);
    f->glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kGridStride, nullptr);
    f->glEnableVertexAttribArray(1);
    f->glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, kGridStride, reinterpret_cast<const void*>(12));
    g.gridVao.release();
    g.gridVbo.release();

    std::vector<float> meshes;
    // All built-in shapes share one static buffer, and their start indices follow from the order
    // of the append calls. With 6 line and 100 triangle vertices, say, the sphere would start at
    // vertex 106 and the cylinder right after it. Adding or moving a shape means updating the sums
    // below in the same order.
    const auto [lines, triangles] = AxisGizmo::build(meshes);
    gizmoLineCount_ = lines;
    gizmoTriangleFirst_ = lines;
    gizmoTriangleCount_ = triangles;
    sphereFirst_ = lines + triangles;
    sphereCount_ = appendSphere(meshes);
    cylinderFirst_ = sphereFirst_ + sphereCount_;
    cylinderCount_ = appendCylinder(meshes);
    capFirst_ = cylinderFirst_ + cylinderCount_;
    capCount_ = appendCap(meshes);
    if (!g.meshVao.create() || !g.meshVbo.create()) return false;
    g.meshVao.bind();
    g.meshVbo.setUsagePattern(QOpenGLBuffer::StaticDraw);
    g.meshVbo.bind();
    g.meshVbo.allocate(meshes.data(), static_cast<int>(meshes.size() * sizeof(float)));
    setColourAttributes(f);
    g.meshVao.release();
    g.meshVbo.release();

    if (!g.dynVao.create() || !g.dynVbo.create()) return false;
    g.dynVao.bind();
    g.dynVbo.setUsagePattern(QOpenGLBuffer::DynamicDraw);
    g.dynVbo.bind();
    // Reserves storage without data. Later write() calls replace bytes from offset 0 and cannot
    // enlarge it.
    g.dynVbo.allocate(kDynamicVertexCapacity * kColourVertexFloats * static_cast<int>(sizeof(float)));
    setColourAttributes(f);
    g.dynVao.release();
    g.dynVbo.release();

    if (!build(g.instanced, shaders::kInstancedVertex, shaders::kColourFragment)) return false;
    g.instMvp = g.instanced.uniformLocation("u_mvp");
    if (!g.instanceVbo.create()) return false;
    g.instanceVbo.setUsagePattern(QOpenGLBuffer::DynamicDraw);
    g.instanceVbo.bind();
    g.instanceVbo.allocate(kInstanceCapacity * static_cast<int>(sizeof(MeshInstance)));
    g.instanceVbo.release();

    // An override, when set, replaces the built-in vertex source. If linking fails, drawHand uses
    // the capsule or debug hand instead of the skinned one.
    g.skinLinked = build(g.skin, skinVertexOverride_ ? skinVertexOverride_ : shaders::kSkinVertex, shaders::kModelFragment);
    if (!g.skinLinked) {
        // The 96-matrix palette needs 1536 vertex uniform components, more
        // than OpenGL 3.3 promises (1024); name the limit this context has.
        GLint components = 0;
        f->glGetIntegerv(GL_MAX_VERTEX_UNIFORM_COMPONENTS, &components);
        qWarning("[viz] skin shader failed to link (max vertex uniform components %d, bone palette needs %d): %s",
                 components, kBonePaletteSize * 16, qPrintable(g.skin.log()));
    } else {
        // The position in this list is the index into skinLoc, so reordering or inserting a name
        // shifts the locations that the skinned draw reads.
        const char* names[12] = {"u_mvp", "u_color", "u_bones", "u_njoint", "uFlat",     "uCamPos",
                                 "uTex",  "uHasTex", "uMetal",  "uRough",   "uSteelMix", "uUseVtxColor"};
        for (int i = 0; i < 12; ++i) g.skinLoc[i] = g.skin.uniformLocation(names[i]);
    }
    g.meshLinked = build(g.mesh, shaders::kMeshVertex, shaders::kModelFragment);
    if (!g.meshLinked) {
        qWarning("[viz] mesh shader failed to link: %s", qPrintable(g.mesh.log()));
    } else {
        g.meshMvp = g.mesh.uniformLocation("uMVP");
        g.meshModel = g.mesh.uniformLocation("uModel");
        g.meshCamPos = g.mesh.uniformLocation("uCamPos");
    }
    // Without this program the debug and capsule hands use the plain instanced program, and the
    // raw page draws its spheres one at a time with the line program.
    g.litLinked = build(g.instancedLit, shaders::kInstancedLitVertex,
                        litFragmentOverride_ ? litFragmentOverride_ : shaders::kInstancedLitFragment);
    if (!g.litLinked) {
        qWarning("[viz] inst lit shader failed to link: %s", qPrintable(g.instancedLit.log()));
    } else {
        g.litMvp = g.instancedLit.uniformLocation("u_mvp");
        g.litAlpha = g.instancedLit.uniformLocation("uAlpha");
    }
    glReady_ = true;
    return true;
}

// Must run with the same context current, because destroying the models and the Gl block deletes
// GL objects. Clearing sensorMeshesTried_ lets the sensor meshes load and upload again after the
// next initializeGL.
void HandSceneRenderer::releaseGL() {
    if (!glReady_) return;
    releaseModels();
    for (SensorMeshSet& m : sensorMeshes_) m.release();
    sensorMeshesTried_ = false;
    // The programs, buffers and arrays free their GL names with the context
    // current; a new Gl block starts clean for the next initialisation.
    gl_.reset();
    glReady_ = false;
}

// Loads and uploads on the first call alone, since it is reached from the paint pass and a missing
// file would otherwise be looked up every frame. One loaded mesh is enough for true, so
// drawSensorView still checks each mesh itself.
bool HandSceneRenderer::ensureSensorMeshes() {
    if (!sensorMeshesTried_) {
        sensorMeshesTried_ = true;
        const char* files[3] = {"hand.gltf", "finger.gltf", "finger_f1_red.gltf"};
        for (int i = 0; i < 3; ++i) sensorMeshes_[i].load(resolveSensorModelPath(QString::fromLatin1(files[i])));
        for (SensorMeshSet& m : sensorMeshes_) m.upload();
    }
    return std::any_of(std::begin(sensorMeshes_), std::end(sensorMeshes_),
                       [](const SensorMeshSet& m) { return m.isLoaded(); });
}

// Clamps to what the context accepts: in a forward-compatible context a request for 3 becomes 1,
// where the raw value would raise GL_INVALID_VALUE. Callers set the width back to 1 after drawing.
void HandSceneRenderer::setLineWidth(float width) {
    gl_->f->glLineWidth(std::min(width, static_cast<float>(lineWidthMax_)));
}

// Restores the state that the paint pass treats as its baseline: line program bound, plain
// view-projection matrix, white colour and the shared mesh vertex array. Call it after drawing
// with another program, since drawMarkerSphere and drawWorldAxes set none of this up themselves.
void HandSceneRenderer::bindLine(const QMatrix4x4& vp) {
    Gl& g = *gl_;
    g.line.bind();
    g.line.setUniformValue(g.lineMvp, vp);
    g.line.setUniformValue(g.lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    g.meshVao.bind();
}

// Draws one frame: state reset and clear, camera, grid, world axes, the content of the current
// page, forearm markers and finally the trails. Between these steps the line program and mesh
// vertex array stay bound, and a step that changes them has to put them back. An unknown page name
// is treated as the hand page.
void HandSceneRenderer::paint(int width, int height, const HandFrameSnapshot& left, const HandFrameSnapshot& right) {
    if (!glReady_ || width < 1 || height < 1) return;
    Gl& g = *gl_;
    QOpenGLFunctions_3_3_Core* f = g.f;
    AhrsOrientation ahrsCopy[2];
    {
        // Copies both orientations under the lock and releases it before any GL work, so drawing
        // does not hold up whoever updates them and the hand page uses one consistent pair.
        std::lock_guard lock(ahrsMutex_);
        ahrsCopy[0] = ahrs_[0];
        ahrsCopy[1] = ahrs_[1];
    }
    const HandFrameSnapshot* snaps[2] = {&left, &right};
    // Latches that a hand has delivered valid IK; a later invalid snapshot does not clear it here.
    // It runs before drawing so that handTransform already sees the new value in this frame.
    for (int h = 0; h < 2; ++h)
        if (snaps[h]->ikValid) ikSeen_[h] = true;

    // Sets the states the pass depends on instead of assuming them, since other users of the
    // context may have changed them. glClear also obeys the depth mask, which is why drawGrid and
    // drawCapsuleHand must switch depth writes back on.
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glViewport(0, 0, width, height);
    f->glEnable(GL_DEPTH_TEST);
    f->glClearColor(c255(48), c255(48), c255(48), 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    QVector3D target, direction;
    float distance = 0.0f;
    cameraFrame(aspect, target, direction, distance);
    const QVector3D eye = target + direction * distance;
    QMatrix4x4 projection;
    // Geometry nearer than 0.001 or farther than 40 units from the eye is clipped.
    projection.perspective(45.0f, aspect, 0.001f, 40.0f);
    QMatrix4x4 view;
    view.lookAt(eye, target, QVector3D(0.0f, 1.0f, 0.0f));
    const QMatrix4x4 vp = projection * view;

    // The grid comes first and writes no depth, so everything drawn later paints over it. It
    // leaves no vertex array bound and its own program active, hence the full setup that follows.
    if (showGrid_) drawGrid(vp);
    g.line.bind();
    g.line.setUniformValue(g.lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    g.line.setUniformValue(g.lineMvp, vp);
    // bindLine does not set the point size. The value is kept in the program object, so it
    // survives switching to other programs within the frame.
    g.line.setUniformValue(g.linePointSize, kPointSizePx);
    g.meshVao.bind();
    if (showAxes_) drawWorldAxes();

    if (page_ == QLatin1String("body")) {
        if (body_.valid) {
            // The tests run in this order so that the body model is loaded only when a mesh style
            // asks for it. If the model or rig is not available, the line skeleton is drawn.
            if (isMeshHandStyle(handStyle_) && ensureBodyModel() && bodyRig_.isReady()) {
                drawBodyRig(vp, eye);
                // Needed after the rig alone: drawBodySkeleton stays on the line program and binds
                // the mesh vertex array again before it returns.
                bindLine(vp);
            } else {
                drawBodySkeleton(vp);
            }
        }
        drawTrackPoints(vp, snaps, ahrsCopy);
    } else if (page_ == QLatin1String("raw")) {
        drawRawPage(vp, eye);
    } else {
        for (int h = 0; h < 2; ++h)
            if (snaps[h]->ikValid) drawHand(h, vp, eye, *snaps[h], ahrsCopy[h]);
        drawTrackPoints(vp, snaps, ahrsCopy);
    }
    drawForearmMarkers(vp);
    g.meshVao.release();
    // Trails use the dynamic vertex array, so the mesh one is released first, while the line
    // program is still bound for them.
    if (page_ == QLatin1String("raw") && showTrajectory_) drawTrails(vp);
    g.line.release();
}

// Blends the lines over the cleared background. Depth writes are off so the grid cannot hide
// geometry that lies behind or exactly on it, and both states are restored before returning.
void HandSceneRenderer::drawGrid(const QMatrix4x4& vp) {
    Gl& g = *gl_;
    g.f->glEnable(GL_BLEND);
    g.f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    g.f->glDepthMask(GL_FALSE);
    g.grid.bind();
    g.grid.setUniformValue(g.gridMvp, vp);
    g.gridVao.bind();
    g.f->glDrawArrays(GL_LINES, 0, gridVertexCount_);
    g.gridVao.release();
    g.f->glDepthMask(GL_TRUE);
    g.f->glDisable(GL_BLEND);
}

void HandSceneRenderer::drawWorldAxes() {
    gl_->f->glDrawArrays(GL_LINES, 0, gizmoLineCount_);
    gl_->f->glDrawArrays(GL_TRIANGLES, gizmoTriangleFirst_, gizmoTriangleCount_);
}

// Expects the line program and mesh vertex array to be bound. It overwrites the matrix and colour
// uniforms and leaves them that way, so a run of spheres costs no extra resets, but the caller has
// to restore both before other line drawing.
void HandSceneRenderer::drawMarkerSphere(const QMatrix4x4& vp, const QVector3D& p, const float colour[3],
                                         float scale) {
    Gl& g = *gl_;
    QMatrix4x4 m = vp;
    m.translate(p);
    m.scale(scale);
    g.line.setUniformValue(g.lineMvp, m);
    g.line.setUniformValue(g.lineColor, vec(colour));
    g.f->glDrawArrays(GL_TRIANGLES, sphereFirst_, sphereCount_);
}

// Draws n copies of the vertex range [first, first + count) with the program the caller has bound.
// Surplus instances beyond the buffer's capacity are dropped, and an empty request returns without
// touching GL state. Otherwise the mesh vertex array is left bound.
void HandSceneRenderer::drawInstanced(const MeshInstance* instances, int n, int first, int count) {
    Gl& g = *gl_;
    QOpenGLFunctions_3_3_Core* f = g.f;
    n = std::min(n, kInstanceCapacity);
    if (n <= 0 || count <= 0) return;
    g.meshVao.bind();
    g.instanceVbo.bind();
    constexpr GLsizei kStride = sizeof(MeshInstance);
    // A mat4 attribute takes four consecutive vec4 slots: attributes 2, 3, 4 and 5 read the matrix
    // columns at bytes 0, 16, 32 and 48. The colour follows at byte 64. A divisor of 1 advances
    // them per instance rather than per vertex.
    for (GLuint a = 2; a <= 5; ++a) {
        f->glEnableVertexAttribArray(a);
        f->glVertexAttribPointer(a, 4, GL_FLOAT, GL_FALSE, kStride,
                                 reinterpret_cast<const void*>(static_cast<uintptr_t>((a - 2) * 16)));
        f->glVertexAttribDivisor(a, 1);
    }
    f->glEnableVertexAttribArray(6);
    f->glVertexAttribPointer(6, 3, GL_FLOAT, GL_FALSE, kStride, reinterpret_cast<const void*>(64));
    f->glVertexAttribDivisor(6, 1);
    g.instanceVbo.write(0, instances, n * static_cast<int>(sizeof(MeshInstance)));
    f->glDrawArraysInstanced(GL_TRIANGLES, first, count, n);
    // These attributes are recorded in the shared mesh vertex array, which non-instanced draws use
    // as well. Left enabled, they would keep those draws fetching from the instance buffer.
    for (GLuint a = 2; a <= 6; ++a) {
        f->glVertexAttribDivisor(a, 0);
        f->glDisableVertexAttribArray(a);
    }
    g.instanceVbo.release();
}

// Callers check litLinked first. Alpha goes back to 1 on each bind, so setInstancedAlpha has to
// come after this call to have any effect.
void HandSceneRenderer::bindInstancedLit(const QMatrix4x4& vp, const QVector3D& eye) {
    Gl& g = *gl_;
    g.instancedLit.bind();
    g.instancedLit.setUniformValue(g.litMvp, vp);
    g.instancedLit.setUniformValue("uCamPos", eye);
    g.instancedLit.setUniformValue("uFlat", light_ == QLatin1String("flat") ? 1 : 0);
    g.instancedLit.setUniformValue(g.litAlpha, 1.0f);
}

// Does nothing when the lit program is missing, so callers need no branch of their own. When it is
// linked it must also be the bound program, because setUniformValue writes to the current one.
void HandSceneRenderer::setInstancedAlpha(float alpha) {
    if (gl_->litLinked) gl_->instancedLit.setUniformValue(gl_->litAlpha, alpha);
}

// Draws the axis gizmo once per instance, first its lines, then its triangles. It ends in
// bindLine, so the caller gets the baseline state back; on the early return nothing is bound or
// changed.
void HandSceneRenderer::drawAxisInstances(const QMatrix4x4& vp, const MeshInstance* instances, int n) {
    if (!instances || n <= 0 || gizmoLineCount_ <= 0) return;
    Gl& g = *gl_;
    QOpenGLFunctions_3_3_Core* f = g.f;
    n = std::min(n, kInstanceCapacity);
    g.instanced.bind();
    g.instanced.setUniformValue(g.instMvp, vp);
    g.meshVao.bind();
    g.instanceVbo.bind();
    constexpr GLsizei kStride = sizeof(MeshInstance);
    // Same layout as in drawInstanced, folded into one loop: attribute 6 gives (6 - 2) * 16 = 64,
    // the byte where the three colour floats begin.
    for (GLuint a = 2; a <= 6; ++a) {
        f->glEnableVertexAttribArray(a);
        f->glVertexAttribPointer(a, a == 6 ? 3 : 4, GL_FLOAT, GL_FALSE, kStride,
                                 reinterpret_cast<const void*>(static_cast<uintptr_t>((a - 2) * 16)));
        f->glVertexAttribDivisor(a, 1);
    }
    g.instanceVbo.write(0, instances, n * static_cast<int>(sizeof(MeshInstance)));
    f->glDrawArraysInstanced(GL_LINES, 0, gizmoLineCount_, n);
    f->glDrawArraysInstanced(GL_TRIANGLES, gizmoTriangleFirst_, gizmoTriangleCount_, n);
    for (GLuint a = 2; a <= 6; ++a) {
        f->glVertexAttribDivisor(a, 0);
        f->glDisableVertexAttribArray(a);
    }
    g.instanceVbo.release();
    bindLine(vp);
}

void HandSceneRenderer::drawRawPage(const QMatrix4x4& vp, const QVector3D& eye) {
    Gl& g = *gl_;
    // Meshes are loaded only if the sensor style is selected. If none of them loads, the page
    // falls through to the coloured spheres.
    if (rawStyle_ == QLatin1String("sensor") && ensureSensorMeshes()) {
        g.meshVao.release();
        g.line.release();
        drawSensorView(vp, eye);
        bindLine(vp);
        return;
    }
    MeshInstance spheres[kInstanceCapacity];
    MeshInstance axes[kInstanceCapacity];
    int n = 0;
    for (int h = 0; h < 2; ++h) {
        for (int t = 0; t < kTipSlotCount && n < kInstanceCapacity; ++t) {
            if (!tipVisible_[h][t]) continue;
            QMatrix4x4 m;
            m.translate(tipPositions_[h][t]);
            // The sphere instance is taken while the matrix holds just the translation; the same
            // matrix is then turned and scaled for the axes. Moving this line down would shrink
            // the sphere to the axis scale.
            spheres[n] = instance(m, kTipColours[t]);
            const QQuaternion& q = tipRotations_[h][t];
            // A zero or non-finite rotation leaves the axes unrotated at the tip, so a tip without
            // a usable orientation is still shown.
            if (q.lengthSquared() > 1e-12f && finite(q)) m.rotate(q.normalized());
            m.scale(kTipAxisScale);
            axes[n] = instance(m, kWhite);
            ++n;
        }
    }
    if (n > 0 && g.litLinked) {
        bindInstancedLit(vp, eye);
        drawInstanced(spheres, n, sphereFirst_, sphereCount_);
        bindLine(vp);
        drawAxisInstances(vp, axes, n);
        return;
    }
    // Reached without the lit program or without a visible tip. The axes were collected above and
    // need only the plain instanced program.
    for (int h = 0; h < 2; ++h)
        for (int t = 0; t < kTipSlotCount; ++t)
            if (tipVisible_[h][t]) drawMarkerSphere(vp, tipPositions_[h][t], kTipColours[t], 1.0f);
    bindLine(vp);
    if (n > 0) drawAxisInstances(vp, axes, n);
}

// Chooses how a hand is placed in the view. A valid located forearm pose wins and supplies both
// rotation and anchor; otherwise the AHRS rotation may apply, provided it is active, zeroed and
// finite. With wristRotation_ on, the AHRS rotation is skipped here. The rotation is left
// unnormalised unless the caller asks.
HandTransform HandSceneRenderer::handTransform(int hand, const AhrsOrientation& ahrs, bool normaliseRotation) const {
    HandTransform t;
    const ForearmPose& fp = forearmPoses_[hand];
    if (fp.spatialLocating && fp.valid) {
        t.useRotation = true;
        t.rotation = fp.rotation;
        t.useAnchor = true;
        t.anchor = fp.position;
    } else {
        // A lone hand stays centred. The offset starts once both hands have had valid IK and
        // remains if one drops out later, so the other does not jump.
        if (ikSeen_[0] && ikSeen_[1]) t.sideOffset = hand == 0 ? kSideOffsetM : -kSideOffsetM;
        if (!wristRotation_ && ahrs.active && ahrs.zeroed && finite(ahrs.rotation)) {
            t.useRotation = true;
            t.rotation = ahrs.rotation;
        }
    }
    if (normaliseRotation && t.useRotation) {
        // A rotation too short to normalise, or not finite, is dropped rather than replaced; an
        // anchor chosen above stays in use.
        if (t.rotation.lengthSquared() < 1e-12f || !finite(t.rotation))
            t.useRotation = false;
        else
            t.rotation.normalize();
    }
    return t;
}

// Changes points and rotations in place, still in the hand frame, so it must run before
// mapHandToView. points[0] has to be the wrist, which is the pivot and does not move. One frame
// can call it twice for a hand with the same timestamp, from drawHand and then drawTrackPoints.
void HandSceneRenderer::correctForearm(int hand, const HandFrameSnapshot& s, QVector3D* points, int count,
                                       QQuaternion* rotations, int rotationCount) {
    const bool enabled = wristRotation_ && s.forearmValid;
    // The filter is called even when the correction is off, with the flag telling it so, and the
    // early return comes after it.
    const QQuaternion q = filterForearmAttitude(hand, enabled, quat(s.forearmQuat), s.timestampNs);
    const float n2 = q.lengthSquared();
    // The negated comparison also catches NaN. The last test covers overflow: components of 1e20
    // are finite, but their squares exceed the float range and make n2 infinite.
    if (!enabled || !finite(q) || !(n2 > 1e-12f) || !std::isfinite(n2)) return;
    // Undo the forearm's turn about the wrist, in the hand frame.
    const QQuaternion inv = q.conjugated() / n2;
    const QQuaternion unit = inv.normalized();
    const QVector3D wrist = points[0];
    for (int i = 1; i < count; ++i) points[i] = wrist + unit.rotatedVector(points[i] - wrist);
    for (int i = 0; i < rotationCount; ++i) rotations[i] = inv * rotations[i];
}

// Joints are corrected for the forearm in the hand frame, then mapped to view space, and every
// hand style draws from those mapped joints. Each branch leaves the line state bound, which the
// next hand and the track points rely on.
void HandSceneRenderer::drawHand(int hand, const QMatrix4x4& vp, const QVector3D& eye, const HandFrameSnapshot& s,
                                 const AhrsOrientation& ahrs) {
    const HandTransform t = handTransform(hand, ahrs, false);
    QVector3D handJoints[kKeypointCount];
    for (int i = 0; i < kKeypointCount; ++i) handJoints[i] = vec(s.jointPos[i]);
    correctForearm(hand, s, handJoints, kKeypointCount, nullptr, 0);
    QVector3D joints[kKeypointCount];
    mapHandToView(handJoints, kKeypointCount, t, joints);

    // A mesh style whose model cannot be had, or whose skin program did not
    // link, falls back to the debug hand.
    const GpuSkinnedModel& slot = handModels_[hand];
    // The link flag is tested first, so no model is loaded that could not be drawn. A ready slot
    // with the current style key skips ensureHandModel; a changed style goes through it.
    const bool meshHand = isMeshHandStyle(handStyle_) && gl_->skinLinked &&
                          ((slot.ready && slot.styleKey == handStyle_) || ensureHandModel(hand));
    if (meshHand) {
        drawHandMesh(vp, eye, hand, joints, nowMs());
        bindLine(vp);
    } else if (isCapsuleHandStyle(handStyle_)) {
        drawCapsuleHand(vp, eye, joints);
    } else if (wristRotation_) {
        // With wrist rotation on, a stub toward a point 0.08 straight below the wrist in view
        // space gives the eye a fixed forearm to judge the bend against.
        const QVector3D forearm = joints[0] - QVector3D(0.0f, 0.08f, 0.0f);
        drawDebugHand(vp, eye, joints, &forearm);
    } else {
        drawDebugHand(vp, eye, joints, nullptr);
    }
    if (showSourceAxes_ && s.coilRootValid) drawSourceAxes(vp, s, t);
}

// Builds the axis matrix by mapping points instead of converting the quaternion: the origin and
// the three axis tips go through mapHandToView, and their differences become the columns. The axes
// therefore undergo the same mapping as the joints.
void HandSceneRenderer::drawSourceAxes(const QMatrix4x4& vp, const HandFrameSnapshot& s, const HandTransform& t) {
    const QQuaternion q = quat(s.coilRootQuat);
    if (!finite(q) || q.lengthSquared() <= 1e-8f) return;
    const QQuaternion qn = q.normalized();
    const QVector3D p = vec(s.coilRootPos);
    // Pivot on the uncorrected wrist so the source sits where the joints do.
    const QVector3D pts[5] = {vec(s.jointPos[0]), p, p + qn.rotatedVector({1, 0, 0}), p + qn.rotatedVector({0, 1, 0}),
                              p + qn.rotatedVector({0, 0, 1})};
    QVector3D mapped[5];
    mapHandToView(pts, 5, t, mapped);
    QMatrix4x4 m;
    m.setColumn(0, QVector4D(mapped[2] - mapped[1], 0.0f));
    m.setColumn(1, QVector4D(mapped[3] - mapped[1], 0.0f));
    m.setColumn(2, QVector4D(mapped[4] - mapped[1], 0.0f));
    m.setColumn(3, QVector4D(mapped[1], 1.0f));
    const MeshInstance inst = instance(m, kWhite);
    drawAxisInstances(vp, &inst, 1);
}

// Same point-mapping method as drawSourceAxes, but with columns scaled to 0.28. handWrist and p
// must be in the hand frame, not yet mapped. On false, out is untouched, so the caller can reuse
// that array slot for the next axis.
bool HandSceneRenderer::makeAxisInstance(MeshInstance& out, const HandTransform& t, const QVector3D& handWrist,
                                         const QVector3D& p, const QQuaternion& q) const {
    const float n2 = q.lengthSquared();
    if (!(n2 > 1e-8f) || !finite(q)) return false;
    const QQuaternion qn = q.normalized();
    const QVector3D pts[5] = {handWrist, p, p + qn.rotatedVector({1, 0, 0}), p + qn.rotatedVector({0, 1, 0}),
                              p + qn.rotatedVector({0, 0, 1})};
    QVector3D mapped[5];
    mapHandToView(pts, 5, t, mapped);
    QMatrix4x4 m;
    for (int k = 0; k < 3; ++k) m.setColumn(k, QVector4D(kTipAxisScale * (mapped[2 + k] - mapped[1]), 0.0f));
    m.setColumn(3, QVector4D(mapped[1], 1.0f));
    out = instance(m, kWhite);
    return true;
}

// Draws set A and set B with their axes. Spheres go out at once through the line program, while
// axes are collected for both hands and drawn in one instanced batch at the end.
void HandSceneRenderer::drawTrackPoints(const QMatrix4x4& vp, const HandFrameSnapshot* snaps[2],
                                        const AhrsOrientation* ahrs) {
    if (!showTrackPoints_) return;
    constexpr float kTrackScale = 0.78125f;
    MeshInstance axes[kTrackAxisCapacity];
    int n = 0;
    for (int h = 0; h < 2; ++h) {
        const HandFrameSnapshot& s = *snaps[h];
        if (!s.trackPointsValid) continue;
        const HandTransform t = handTransform(h, ahrs[h], true);
        // Wrist, set A, set B.
        QVector3D pts[11];
        QQuaternion rots[10];
        pts[0] = vec(s.jointPos[0]);
        for (int f = 0; f < kFingerSlotCount; ++f) {
            // Points are shifted by one because index 0 is the wrist, which has no rotation here.
            // Finger 2 fills pts[3] and pts[8], but rots[2] and rots[7].
            pts[1 + f] = vec(s.modelTrackPos[f]);
            pts[6 + f] = vec(s.measuredTrackPos[f]);
            rots[f] = quat(s.modelTrackQuat[f]);
            rots[5 + f] = quat(s.measuredTrackQuat[f]);
        }
        correctForearm(h, s, pts, 11, rots, 10);
        QVector3D mapped[11];
        mapHandToView(pts, 11, t, mapped);
        for (int f = 0; f < kFingerSlotCount; ++f) {
            drawMarkerSphere(vp, mapped[1 + f], kTrackA, kTrackScale);
            // The sphere takes the mapped point, the axis the unmapped one, because
            // makeAxisInstance does the mapping itself. Passing mapped points would apply the
            // transform twice.
            if (n < kTrackAxisCapacity && makeAxisInstance(axes[n], t, pts[0], pts[1 + f], rots[f])) ++n;
            // Set A is drawn for every finger once the hand's track points are valid; set B also
            // needs the finger's own flag.
            if (!s.trackFingerValid[f]) continue;
            drawMarkerSphere(vp, mapped[6 + f], kTrackB, kTrackScale);
            if (n < kTrackAxisCapacity && makeAxisInstance(axes[n], t, pts[0], pts[6 + f], rots[5 + f])) ++n;
        }
    }
    // Undoes the uniforms left by drawMarkerSphere. It cannot be left to drawAxisInstances, which
    // is not called when no axis was collected.
    gl_->line.setUniformValue(gl_->lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    gl_->line.setUniformValue(gl_->lineMvp, vp);
    if (n > 0) drawAxisInstances(vp, axes, n);
}

void HandSceneRenderer::drawForearmMarkers(const QMatrix4x4& vp) {
    constexpr float kMarkerScale = 1.25f;
    for (const ForearmPose& fp : forearmPoses_) {
        if (!(fp.spatialLocating && fp.valid && fp.showMarkers)) continue;
        drawMarkerSphere(vp, fp.markerA, kMarkerA, kMarkerScale);
        drawMarkerSphere(vp, fp.markerB, kMarkerB, kMarkerScale);
    }
    // Runs even if no marker was drawn, so the trails start from the plain matrix and white colour
    // either way.
    gl_->line.setUniformValue(gl_->lineMvp, vp);
    gl_->line.setUniformValue(gl_->lineColor, QVector3D(1.0f, 1.0f, 1.0f));
}

// Needs the line program bound and ends with no vertex array bound. Old points are removed here
// while drawing, so a ring that is not drawn keeps its expired points until the next call.
void HandSceneRenderer::drawTrails(const QMatrix4x4& vp) {
    Gl& g = *gl_;
    const std::int64_t now = nowMs();
    g.dynVao.bind();
    g.dynVbo.bind();
    g.line.setUniformValue(g.lineMvp, vp);
    g.line.setUniformValue(g.lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    std::vector<float> vertices;
    vertices.reserve(kTrailCapacity * kColourVertexFloats);
    for (int h = 0; h < 2; ++h) {
        for (int t = 0; t < kTipSlotCount; ++t) {
            TrajectoryRing& ring = trails_[h][t];
            while (ring.count > 0) {
                // head is the slot after the newest point, so the oldest sits count slots behind
                // it. With head 5 and count 3 the points are in slots 2, 3 and 4. Adding the
                // capacity first keeps the remainder from going negative when the ring has
                // wrapped.
                const int o = (ring.head + kTrailCapacity - ring.count) % kTrailCapacity;
                // Points are examined oldest first, so the loop can stop at the first one young
                // enough. A point aged exactly 3300 ms is kept.
                if (now - ring.timesMs[o] <= kTrailLifeMs) break;
                --ring.count;
            }
            if (ring.count < 2) continue;
            const int o = (ring.head + kTrailCapacity - ring.count) % kTrailCapacity;
            vertices.clear();
            for (int i = 0; i < ring.count; ++i) pushVertex(vertices, ring.points[(o + i) % kTrailCapacity], kTipColours[t]);
            // Each trail overwrites the buffer from the start and is drawn before the next one is
            // written, giving separate strips with no line joining two tips.
            g.dynVbo.write(0, vertices.data(), static_cast<int>(vertices.size() * sizeof(float)));
            g.f->glDrawArrays(GL_LINE_STRIP, 0, ring.count);
        }
    }
    g.dynVbo.release();
    g.dynVao.release();
}

void HandSceneRenderer::drawBodySkeleton(const QMatrix4x4& vp) {
    Gl& g = *gl_;
    const int n = static_cast<int>(body_.positions.size());
    std::vector<float> lines;
    // count tracks lines actually added, so roots and skipped joints do not use up the limit. A
    // parent list shorter than the positions ends the loop instead of being read past its end.
    for (int i = 0, count = 0; i < n && count < kSkeletonLineCapacity; ++i) {
        if (i >= static_cast<int>(body_.parents.size())) break;
        const int p = body_.parents[i];
        if (p < 0 || p >= n) continue;
        const QVector3D a = bodyToView(body_.positions[p]);
        const QVector3D b = bodyToView(body_.positions[i]);
        // Written as a negated comparison so that NaN lengths are skipped along with zero-length
        // bones.
        if (!((b - a).lengthSquared() >= 1e-12f)) continue;
        pushVertex(lines, a, kBodyBone);
        pushVertex(lines, b, kBodyBone);
        ++count;
    }
    g.line.setUniformValue(g.lineMvp, vp);
    g.line.setUniformValue(g.lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    g.line.setUniformValue(g.linePointSize, kPointSizePx);
    g.dynVao.bind();
    g.dynVbo.bind();
    if (!lines.empty()) {
        g.dynVbo.write(0, lines.data(), static_cast<int>(lines.size() * sizeof(float)));
        setLineWidth(2.0f);
        g.f->glDrawArrays(GL_LINES, 0, static_cast<int>(lines.size()) / kColourVertexFloats);
        setLineWidth(1.0f);
    }
    std::vector<float> points;
    for (int i = 0; i < std::min(n, kDynamicVertexCapacity); ++i)
        pushVertex(points, bodyToView(body_.positions[i]), kBodyJoint);
    if (!points.empty()) {
        g.dynVbo.write(0, points.data(), static_cast<int>(points.size() * sizeof(float)));
        // Makes GL take the point size from the vertex shader; switched off again so that it stays
        // local to this draw.
        g.f->glEnable(GL_PROGRAM_POINT_SIZE);
        g.f->glDrawArrays(GL_POINTS, 0, static_cast<int>(points.size()) / kColourVertexFloats);
        g.f->glDisable(GL_PROGRAM_POINT_SIZE);
    }
    g.dynVbo.release();
    g.dynVao.release();
    // Releasing the dynamic vertex array leaves none bound, while the track points and markers
    // that follow draw from the mesh one.
    g.meshVao.bind();
}

// Draws thin cylinders for bones and spheres for joints, with each bone cut back to where it
// enters the spheres. forearmPoint may be null, which leaves out the forearm stub.
void HandSceneRenderer::drawDebugHand(const QMatrix4x4& vp, const QVector3D& eye, const QVector3D* joints,
                                      const QVector3D* forearmPoint) {
    Gl& g = *gl_;
    MeshInstance cylinders[kInstanceCapacity];
    MeshInstance spheres[kInstanceCapacity];
    int nc = 0, ns = 0;
    // Distance from a joint's centre at which a bone's rim meets the sphere surface, by
    // Pythagoras. For a 5.5 mm joint and a 1.6 mm bone that is sqrt(30.25 - 2.56), about 5.26 mm;
    // for the wrist about 7.25 mm.
    const float jointInset = std::sqrt(kJointRadiusM * kJointRadiusM - kBoneRadiusM * kBoneRadiusM);
    const float wristInset = std::sqrt(kWristRadiusM * kWristRadiusM - kBoneRadiusM * kBoneRadiusM);
    for (int i = 1; i < kKeypointCount && nc < kInstanceCapacity; ++i) {
        const QVector3D& parent = joints[kParents[i]];
        const float gIn = kParents[i] == 0 ? wristInset : jointInset;
        const QVector3D d = joints[i] - parent;
        const float a = d.length();
        // Visible length after both insets. Two ordinary joints 40 mm apart leave about 29.5 mm,
        // centred 20 mm from the parent. From the wrist, 90 mm leaves about 77.5 mm, centred near
        // 46 mm because the wrist inset is larger.
        const float b = a - gIn - jointInset;
        // Skips bones whose spheres touch or overlap, and NaN joints, before the division by the
        // length.
        if (!(a >= 1e-6f) || !(b >= 1e-6f)) continue;
        const QVector3D dir = d / a;
        cylinders[nc++] = instance(segmentMatrix(parent + dir * (gIn + 0.5f * b), dir, kBoneRadiusM, b), kDebugBone);
    }
    if (forearmPoint && nc < kInstanceCapacity) {
        const QVector3D d = *forearmPoint - joints[0];
        const float u = d.length();
        if (u >= 1e-6f && u - wristInset >= 1e-6f) {
            const QVector3D dir = d / u;
            // Only the wrist end is cut back, since no sphere is drawn at the far end. A stub of
            // 80 mm leaves about 72.7 mm.
            const float len = u - wristInset;
            cylinders[nc++] =
                instance(segmentMatrix(joints[0] + dir * (wristInset + 0.5f * len), dir, kBoneRadiusM, len), kDebugBone);
        }
    }
    for (int i = 0; i < kKeypointCount && nc + ns < kInstanceCapacity; ++i) {
        QMatrix4x4 m;
        m.translate(joints[i]);
        m.scale(i == 0 ? kWristRadiusM / kBuiltinSphereRadiusM : kJointRadiusM / kBuiltinSphereRadiusM);
        spheres[ns++] = instance(m, i == 0 ? kDebugWrist : kDebugJoint);
    }
    if (g.litLinked) {
        bindInstancedLit(vp, eye);
    } else {
        g.instanced.bind();
        g.instanced.setUniformValue(g.instMvp, vp);
    }
    drawInstanced(cylinders, nc, cylinderFirst_, cylinderCount_);
    drawInstanced(spheres, ns, sphereFirst_, sphereCount_);
    bindLine(vp);
}

// Draws from the inside out: bone lines, wrist, joints, then the translucent finger capsules.
// Blending stays on throughout, so what should show through a capsule has to be drawn before it.
void HandSceneRenderer::drawCapsuleHand(const QMatrix4x4& vp, const QVector3D& eye, const QVector3D* joints) {
    Gl& g = *gl_;
    QOpenGLFunctions_3_3_Core* f = g.f;
    std::vector<float> lines;
    for (int i = 1; i < kKeypointCount; ++i) {
        const QVector3D& p = joints[kParents[i]];
        if (!((joints[i] - p).lengthSquared() >= 1e-12f)) continue;
        pushVertex(lines, p, kCapsuleLine);
        pushVertex(lines, joints[i], kCapsuleLine);
    }
    g.line.bind();
    g.line.setUniformValue(g.lineMvp, vp);
    g.line.setUniformValue(g.lineColor, QVector3D(1.0f, 1.0f, 1.0f));
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    g.dynVao.bind();
    g.dynVbo.bind();
    if (!lines.empty()) {
        g.dynVbo.write(0, lines.data(), static_cast<int>(lines.size() * sizeof(float)));
        setLineWidth(3.0f);
        f->glDrawArrays(GL_LINES, 0, static_cast<int>(lines.size()) / kColourVertexFloats);
        setLineWidth(1.0f);
    }
    g.dynVbo.release();
    g.dynVao.release();

    auto bindInstanced = [&] {
        if (g.litLinked) {
            bindInstancedLit(vp, eye);
        } else {
            g.instanced.bind();
            g.instanced.setUniformValue(g.instMvp, vp);
        }
    };
    MeshInstance inst[kInstanceCapacity];
    QMatrix4x4 m;
    m.translate(joints[0]);
    m.scale(0.265625f);
    inst[0] = instance(m, kCapsuleWrist);
    bindInstanced();
    // Follows the bind because bindInstancedLit resets alpha to 1.
    setInstancedAlpha(0.85f);
    drawInstanced(inst, 1, sphereFirst_, sphereCount_);
    setInstancedAlpha(1.0f);
    for (int i = 1; i < kKeypointCount; ++i) {
        QMatrix4x4 j;
        j.translate(joints[i]);
        j.scale(0.40625f);
        // The array is reused from index 0, as the wrist instance has already been uploaded and
        // drawn. The capsule passes below use the same array as scratch space.
        inst[i - 1] = instance(j, kCapsuleJoint);
    }
    setInstancedAlpha(0.95f);
    drawInstanced(inst, kKeypointCount - 1, sphereFirst_, sphereCount_);
    setInstancedAlpha(1.0f);

    // The built-in shapes are wound clockwise seen from outside: with that
    // as the front, culling the back keeps each capsule's near surface, so
    // the bones and joints inside show through it rather than over it.
    f->glEnable(GL_CULL_FACE);
    f->glFrontFace(GL_CW);
    f->glCullFace(GL_BACK);
    // Capsules still test against existing depth but do not write it, so overlapping capsules
    // blend instead of cutting each other off.
    f->glDepthMask(GL_FALSE);
    drawFingerCapsules(0, inst, joints, vp, eye);
    drawFingerCapsules(1, inst, joints, vp, eye);
    f->glDepthMask(GL_TRUE);
    // Puts back the winding, culling and blending that the rest of the pass expects; the next hand
    // may be drawn in the same frame.
    f->glFrontFace(GL_CCW);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_BLEND);
    bindLine(vp);
}

// Pass 0 covers the middle segment of each finger and pass 1 the one toward the tip, so the two
// can have different opacity. inst is caller-owned scratch space: cylinders are packed from index
// 0 and the end caps follow, at most 5 plus 10 entries.
void HandSceneRenderer::drawFingerCapsules(int pass, MeshInstance* inst, const QVector3D* joints,
                                           const QMatrix4x4& vp, const QVector3D& eye) {
    Gl& g = *gl_;
    struct Segment {
        QVector3D start, end;
        float radius;
        const float* colour;
    };
    Segment segments[5];
    int nSegments = 0;
    int nCylinders = 0;
    for (int i = 0; i < 5; ++i) {
        const float r = capsuleThickness_[i] * kCapsuleRadiusM[i];
        // Finger i uses joints 2 + 4i to 4 + 4i: 2, 3, 4 for the thumb and 18, 19, 20 for the
        // pinky. The segment from the finger's first joint to its second gets no capsule.
        const QVector3D& j2 = joints[2 + 4 * i];
        const QVector3D& j3 = joints[3 + 4 * i];
        const QVector3D& j4 = joints[4 + 4 * i];
        QVector3D start = j2, end = j3;
        if (pass == 1) {
            start = j3;
            const float last = (j4 - j3).length();
            // Avoids dividing by a zero length; the resulting segment is then dropped by the
            // length check below.
            if (last < 1e-12f) {
                end = j4;
            } else {
                // Stop short so the end cap reaches just past the fingertip.
                float into = last - (r - kFingertipOverhangM);
                if (!(into > 1e-6f)) into = 1e-6f;
                end = j3 + (j4 - j3) * (into / last);
            }
        }
        const QVector3D d = end - start;
        const float c = d.length();
        if (!(c >= 1e-6f) || nCylinders >= kInstanceCapacity) continue;
        inst[nCylinders++] = instance(segmentMatrix(0.5f * (start + end), d / c, r, c), kCapsuleColours[i]);
        segments[nSegments++] = {start, end, r, kCapsuleColours[i]};
    }
    int nInstances = nCylinders;
    for (int s = 0; s < nSegments; ++s) {
        const Segment& seg = segments[s];
        if (!((seg.end - seg.start).lengthSquared() >= 1e-12f)) continue;
        const float scale = seg.radius / kBuiltinSphereRadiusM;
        for (int endIdx = 0; endIdx < 2 && nInstances < kInstanceCapacity; ++endIdx) {
            const QVector3D at = endIdx == 0 ? seg.start : seg.end;
            // Points out of the segment at either end, so turning +y onto it makes the cap face
            // outward.
            const QVector3D away = (endIdx == 0 ? seg.start - seg.end : seg.end - seg.start).normalized();
            QMatrix4x4 m;
            m.translate(at);
            m.rotate(QQuaternion::rotationTo(QVector3D(0.0f, 1.0f, 0.0f), away));
            m.scale(scale);
            inst[nInstances++] = instance(m, seg.colour);
        }
    }
    if (nInstances == 0) return;
    if (g.litLinked) {
        bindInstancedLit(vp, eye);
        setInstancedAlpha(pass == 0 ? 0.35f : 0.55f);
    } else {
        g.instanced.bind();
        g.instanced.setUniformValue(g.instMvp, vp);
    }
    // Cylinders and caps are different vertex ranges, so they need two draws; the second starts
    // where the cylinders end in the array.
    drawInstanced(inst, nCylinders, cylinderFirst_, cylinderCount_);
    if (capCount_ > 0) drawInstanced(inst + nCylinders, nInstances - nCylinders, capFirst_, capCount_);
    setInstancedAlpha(1.0f);
}

// Sets uniforms on the mesh program, which must be bound at the time of the call.
void HandSceneRenderer::applySensorShellMaterial() {
    gl_->mesh.setUniformValue("uLightGain", 1.0f);
    gl_->mesh.setUniformValue("uSensorShell", 1);
}

// Draws a board mesh and the visible tip nodes for each hand with live data. Without the mesh
// program it returns at once. It leaves the mesh program's work finished and collects the axes for
// a single instanced draw at the end; drawRawPage restores the line state afterwards.
void HandSceneRenderer::drawSensorView(const QMatrix4x4& vp, const QVector3D& eye) {
    Gl& g = *gl_;
    if (!g.meshLinked) return;
    const bool flat = light_ == QLatin1String("flat");
    const bool bothLive = liveData_[0] && liveData_[1];
    g.mesh.bind();
    g.mesh.setUniformValue(g.meshCamPos, eye);
    applySensorShellMaterial();
    AhrsOrientation ahrsCopy[2];
    {
        std::lock_guard lock(ahrsMutex_);
        ahrsCopy[0] = ahrs_[0];
        ahrsCopy[1] = ahrs_[1];
    }
    MeshInstance axes[kInstanceCapacity];
    int n = 0;
    for (int h = 0; h < 2; ++h) {
        if (!liveData_[h]) continue;
        const ForearmPose& fp = forearmPoses_[h];
        QQuaternion r;
        QVector3D board;
        if (fp.spatialLocating && fp.valid) {
            r = fp.rotation;
            board = fp.position;
        } else {
            // The side offset depends on both hands being live in this frame, unlike the latched
            // ikSeen_ test in handTransform.
            if (bothLive) board = QVector3D(h == 0 ? -kSideOffsetM : kSideOffsetM, 0.0f, 0.0f);
            const AhrsOrientation& a = ahrsCopy[h];
            if (a.active && a.zeroed && finite(a.rotation)) r = a.rotation;
        }
        // Covers either source of the rotation: one that cannot be normalised becomes the
        // identity, so the meshes are still drawn.
        if (!(r.lengthSquared() > 1e-12f) || !finite(r)) r = QQuaternion();
        r.normalize();
        SensorMeshSet& boardMesh = sensorMeshes_[0];
        if (boardMesh.isLoaded()) {
            QMatrix4x4 model;
            // Read from the bottom up: the mesh is mirrored in x, turned, offset, turned about y,
            // then given the hand's rotation and position. With no hand rotation the mesh origin
            // ends at board + (0, -0.02, -0.0163), since the half turn about y flips the sign of
            // z.
            model.translate(board);
            model.rotate(r);
            model.rotate(180.0f, 0.0f, 1.0f, 0.0f);
            model.translate(0.0f, -0.02f, 0.0163f);
            model.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
            model.scale(-1.0f, 1.0f, 1.0f);
            g.mesh.setUniformValue(g.meshModel, model);
            boardMesh.draw(&g.mesh, vp * model, flat);
        }
        for (int t = 0; t < kTipSlotCount; ++t) {
            if (!tipVisible_[h][t]) continue;
            // The tip rotation is composed on top of the hand's rotation, while the tip position
            // is used as it is, without r or board.
            QQuaternion o = r * tipRotations_[h][t];
            if (!(o.lengthSquared() > 1e-12f) || !finite(o)) o = QQuaternion();
            o.normalize();
            QMatrix4x4 model;
            model.translate(tipPositions_[h][t]);
            model.rotate(o);
            model.rotate(90.0f, 1.0f, 0.0f, 0.0f);
            // The offset is applied before the quarter turn about x, which maps (x, y, z) to (x,
            // -z, y). For an unrotated tip the mesh origin lands at tip + (0.04419, 0.021,
            // 0.00692).
            model.translate(kNodeOffsetM);
            // Slot 0 uses the third loaded mesh and the other slots share the second, so the file
            // order in ensureSensorMeshes matters.
            SensorMeshSet& node = sensorMeshes_[t == 0 ? 2 : 1];
            if (!node.isLoaded()) continue;
            g.mesh.setUniformValue(g.meshModel, model);
            node.draw(&g.mesh, vp * model, flat);
            if (n >= kInstanceCapacity) continue;
            QMatrix4x4 axis;
            // The axes sit at the mesh centre as placed by the model matrix, but take their
            // direction from the tip rotation alone, without the mesh's extra quarter turn.
            axis.translate(model.map(QVector3D(node.centre()[0], node.centre()[1], node.centre()[2])));
            axis.rotate(o);
            axis.scale(kTipAxisScale);
            axes[n++] = instance(axis, kWhite);
        }
    }
    g.mesh.release();
    if (n > 0) drawAxisInstances(vp, axes, n);
}

}  // namespace zeq
