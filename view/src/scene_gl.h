#pragma once

// The scene renderer's GL objects, shared by its paint pass and its model
// upload; created once per context with the renderer's GL resources.

#include <zeq/hand_scene_renderer.h>

#include <QOpenGLBuffer>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>

namespace zeq {

// Slots of Gl::skinLoc.
enum SkinUniform {
    kSkinMvp, kSkinColor, kSkinBones, kSkinJointCount, kSkinFlat, kSkinCamPos,
    kSkinTex, kSkinHasTex, kSkinMetal, kSkinRough, kSkinSteelMix, kSkinUseVtxColor
};

struct HandSceneRenderer::Gl {
    QOpenGLFunctions_3_3_Core* f = nullptr;
    QOpenGLShaderProgram line;
    QOpenGLShaderProgram grid;
    QOpenGLShaderProgram instanced;
    QOpenGLShaderProgram instancedLit;
    QOpenGLShaderProgram skin;
    QOpenGLShaderProgram mesh;
    bool litLinked = false;
    bool skinLinked = false;
    bool meshLinked = false;
    QOpenGLVertexArrayObject meshVao;
    QOpenGLBuffer meshVbo{QOpenGLBuffer::VertexBuffer};
    QOpenGLVertexArrayObject gridVao;
    QOpenGLBuffer gridVbo{QOpenGLBuffer::VertexBuffer};
    QOpenGLVertexArrayObject dynVao;
    QOpenGLBuffer dynVbo{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer instanceVbo{QOpenGLBuffer::VertexBuffer};
    int lineMvp = -1, lineColor = -1, linePointSize = -1, gridMvp = -1, instMvp = -1, litMvp = -1, litAlpha = -1;
    int skinLoc[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int meshMvp = -1, meshModel = -1, meshCamPos = -1;
};

}  // namespace zeq
