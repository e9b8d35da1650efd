/*
 * Holds the vertex and fragment stages that the renderer links into programs. A pair fits together
 * through its v_ variables, which need the same name and type on both sides: kSkinVertex and
 * kMeshVertex write the same four, so kModelFragment can shade either. Attribute locations are
 * fixed in the sources, so the vertex layouts set up in C++ have to use the same numbers.
 */
#pragma once

// GLSL sources of the scene renderer's programs (OpenGL 3.3 core).

namespace zeq::shaders {

// The vertex colour is multiplied by u_color, so white vertices take on u_color and a white
// u_color leaves the vertex colours as they are. gl_PointSize has an effect only while
// GL_PROGRAM_POINT_SIZE is enabled.
inline constexpr const char* kLineVertex = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_col;
uniform mat4 u_mvp;
uniform vec3 u_color;
uniform float u_pointSize;
out vec3 v_col;
void main() {
    gl_Position = u_mvp * vec4(a_pos, 1.0);
    v_col = a_col * u_color;
    gl_PointSize = u_pointSize;
}
)";

// Unlit and opaque. It needs nothing but v_col, so it fits kLineVertex as well as
// kInstancedVertex.
inline constexpr const char* kColourFragment = R"(#version 330 core
in vec3 v_col;
out vec4 fragColor;
void main() { fragColor = vec4(v_col, 1.0); }
)";

// The position is handed on untransformed because kGridFragment measures its fade in the grid's
// own x and z, from the origin. One unit out, t is 0.6 and the fade 0.91; from about 1.67 units on
// it stays at 0.75.
inline constexpr const char* kGridVertex = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in float a_major;
uniform mat4 u_mvp;
out vec3 v_pos;
out float v_major;
void main() {
    gl_Position = u_mvp * vec4(a_pos, 1.0);
    v_pos = a_pos;
    v_major = a_major;
}
)";

// Lines fade towards the grid's edge so that its end does not show as a
// hard border.
inline constexpr const char* kGridFragment = R"(#version 330 core
in vec3 v_pos;
in float v_major;
out vec4 fragColor;
void main() {
    float d = length(v_pos.xz);
    float t = min(1.0, 0.6 * d);
    float fade = 1.0 - 0.25 * t * t;
    float grey = mix(0.627, 0.706, v_major);
    fragColor = vec4(vec3(grey), mix(0.50, 0.58, v_major) * fade);
}
)";

// mat4() takes columns, so i0 to i3 are the four columns of the instance's model matrix, applied
// before u_mvp. Locations 2 to 6 hold per-instance data and need a vertex attribute divisor, or
// they would advance with the vertices. The instance colour tints the shape's own colour.
inline constexpr const char* kInstancedVertex = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_col;
layout(location = 2) in vec4 i0;
layout(location = 3) in vec4 i1;
layout(location = 4) in vec4 i2;
layout(location = 5) in vec4 i3;
layout(location = 6) in vec3 i_col;
uniform mat4 u_mvp;
out vec3 v_col;
void main() {
    gl_Position = u_mvp * mat4(i0, i1, i2, i3) * vec4(a_pos, 1.0);
    v_col = a_col * i_col;
}
)";

// The built-in shapes carry no normals: the cylinder (radius 1) is the only
// one reaching beyond 0.5 from the y axis, so its side gets the horizontal
// normal and the small sphere and cap the radial one.
inline constexpr const char* kInstancedLitVertex = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_col;
layout(location = 2) in vec4 i0;
layout(location = 3) in vec4 i1;
layout(location = 4) in vec4 i2;
layout(location = 5) in vec4 i3;
layout(location = 6) in vec3 i_col;
uniform mat4 u_mvp;
out vec3 v_col;
out vec3 v_world;
out vec3 v_nrm;
void main() {
    mat4 m = mat4(i0, i1, i2, i3);
    vec4 w = m * vec4(a_pos, 1.0);
    gl_Position = u_mvp * w;
    vec3 n = (a_pos.x * a_pos.x + a_pos.z * a_pos.z > 0.25) ? vec3(a_pos.x, 0.0, a_pos.z) : a_pos;
    v_nrm = mat3(m) * n;
    v_world = w.xyz;
    v_col = a_col * i_col;
}
)";

inline constexpr const char* kInstancedLitFragment = R"(#version 330 core
in vec3 v_col;
in vec3 v_world;
in vec3 v_nrm;
uniform vec3 uCamPos;
uniform int uFlat;
uniform float uAlpha;
out vec4 fragColor;
void main() {
    vec3 n = normalize(v_nrm);
    if (!gl_FrontFacing) n = -n;
    if (uFlat != 0) { fragColor = vec4(v_col, uAlpha); return; }
    vec3 V = normalize(uCamPos - v_world);
    vec3 L1 = normalize(vec3(0.35, 0.85, 0.40));
    vec3 L2 = normalize(vec3(-0.55, 0.25, -0.35));
    float s = pow(max(dot(n, normalize(L1 + V)), 0.0), 25.0);
    vec3 c = v_col * (0.45 + 0.85 * max(dot(n, L1), 0.0) + 0.30 * max(dot(n, L2), 0.0)) + vec3(0.30 * s);
    fragColor = vec4(c, uAlpha);
}
)";

// Blends up to four joints per vertex. Joint numbers arrive as floats, so 0.5 is added to round
// them. A weight that is not positive or whose joint is out of range is skipped and the rest are
// rescaled: with 0.5, 0.3 and a skipped 0.2, the sum is 0.8 and the shares become 0.625 and 0.375.
// Without a usable weight the vertex stays where it was stored. The bones must yield positions in
// the space of uCamPos, since v_world is their result. The array size 96 and the clamp belong
// together.
inline constexpr const char* kSkinVertex = R"(#version 330 core
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_nrm;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_joints;
layout(location = 4) in vec4 a_weights;
uniform mat4 u_mvp;
uniform mat4 u_bones[96];
uniform vec3 u_color;
uniform int u_njoint;
out vec3 v_world;
out vec3 v_nrm;
out vec2 v_uv;
out vec3 v_col;
void main() {
    int n = clamp(u_njoint, 0, 96);
    float wsum = 0.0;
    vec3 p = vec3(0.0);
    vec3 nr = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        float w = a_weights[k];
        if (w <= 0.0) continue;
        int j = int(a_joints[k] + 0.5);
        if (j < 0 || j >= n) continue;
        wsum += w;
        p += (u_bones[j] * vec4(a_pos, 1.0)).xyz * w;
        nr += mat3(u_bones[j]) * a_nrm * w;
    }
    if (wsum > 1e-6) { p /= wsum; nr /= wsum; } else { p = a_pos; nr = a_nrm; }
    gl_Position = u_mvp * vec4(p, 1.0);
    v_world = p;
    v_nrm = nr;
    v_uv = a_uv;
    v_col = u_color;
}
)";

// uMVP is applied to the raw position, so it must already contain the model transform. uModel
// serves just the lighting and has to describe the same placement, or the highlights would not
// match the shape.
inline constexpr const char* kMeshVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNrm;
layout(location = 2) in vec2 aUv;
layout(location = 3) in vec3 aColor;
uniform mat4 uMVP;
uniform mat4 uModel;
out vec3 v_world;
out vec3 v_nrm;
out vec2 v_uv;
out vec3 v_col;
void main() {
    gl_Position = uMVP * vec4(aPos, 1.0);
    v_world = (uModel * vec4(aPos, 1.0)).xyz;
    v_nrm = mat3(uModel) * aNrm;
    v_uv = aUv;
    v_col = aColor;
}
)";

// Works in linear light: the texture is decoded with 2.2 and finish() encodes again after
// uLightGain and the clamp. Uniforms start at zero, so an unset uLightGain draws black. A texture
// takes precedence over uSolidColor. Roughness sets the highlight exponent: 0.38 gives 2^6.82,
// about 113. With uSensorShell, vertex colour only selects between a dark and a red finish: red
// must exceed the other channels by 0.12 to count and by 0.37 to count fully. A positive uSteelMix
// pulls towards blue-grey, by a fixed 0.45 when untextured; a negative one pulls towards a warm
// tone.
inline constexpr const char* kModelFragment = R"(#version 330 core
in vec3 v_world;
in vec3 v_nrm;
in vec2 v_uv;
in vec3 v_col;
uniform sampler2D uTex;
uniform int uHasTex;
uniform int uFlat;
uniform int uUseSolid;
uniform int uUseVtxColor;
uniform int uSensorShell;
uniform vec3 uSolidColor;
uniform vec3 uCamPos;
uniform float uMetal;
uniform float uRough;
uniform float uSteelMix;
uniform float uLightGain;
out vec4 fragColor;

vec3 shade(vec3 n, vec3 V, vec3 L, vec3 c, float i, vec3 a, float m, float e) {
    vec3 H = normalize(L + V);
    return c * i * (a * (1.0 - m) * max(dot(n, L), 0.0) + mix(vec3(0.04), a, m) * pow(max(dot(n, H), 0.0), e));
}

vec3 finish(vec3 col) { return pow(clamp(col * uLightGain, 0.0, 1.0), vec3(1.0 / 2.2)); }

void main() {
    vec3 n = normalize(v_nrm);
    if (!gl_FrontFacing) n = -n;
    vec3 albedo = v_col;
    if (uHasTex != 0) albedo *= pow(texture(uTex, v_uv).rgb, vec3(2.2));
    else if (uUseSolid != 0) albedo = uSolidColor;
    float metal = uMetal;
    float rough = uRough;
    vec3 V = normalize(uCamPos - v_world);
    vec3 white = vec3(1.0);
    if (uSensorShell != 0) {
        float red = clamp((v_col.r - max(v_col.g, v_col.b) - 0.12) * 4.0, 0.0, 1.0);
        albedo = mix(vec3(0.18, 0.185, 0.195), vec3(0.50, 0.09, 0.075), red);
        metal = mix(0.22, 0.08, red);
        rough = 0.38;
        float e = exp2(11.0 * (1.0 - rough));
        vec3 col;
        if (uFlat != 0) {
            col = 0.34 * albedo + shade(n, V, normalize(vec3(0.0, 0.2, -1.0)), white, 0.70, albedo, metal, e)
                + shade(n, V, normalize(vec3(0.0, 0.2, 1.0)), white, 0.70, albedo, metal, e);
        } else {
            vec3 right = cross(V, vec3(0.0, 1.0, 0.0));
            right = length(right) > 1e-4 ? normalize(right) : vec3(1.0, 0.0, 0.0);
            vec3 key = normalize(V + vec3(0.0, 0.55, 0.0) + 0.35 * right);
            vec3 fill = normalize(-0.15 * V + vec3(0.0, 0.22, 0.0) - 0.55 * right);
            float k = pow(max(dot(n, key), 0.0), 2.0);
            col = albedo * (0.14 + 0.50 * k) + shade(n, V, key, white, 0.95, albedo, metal, e)
                + shade(n, V, fill, vec3(0.72, 0.80, 0.92), 0.20, albedo, metal, e)
                + albedo * pow(1.0 - max(dot(n, V), 0.0), 3.0) * 0.16;
        }
        fragColor = vec4(finish(col), 1.0);
        return;
    }
    float sm = uSteelMix;
    if (sm > 0.0 && uHasTex == 0) sm = 0.45;
    if (sm > 0.0) albedo = mix(albedo, vec3(0.62, 0.69, 0.76), sm);
    else if (sm < 0.0) albedo = mix(albedo, vec3(0.86, 0.70, 0.46), -sm);
    float e = exp2(11.0 * (1.0 - clamp(rough, 0.04, 1.0)));
    vec3 col = albedo * (uFlat != 0 ? 0.35 : 0.20);
    if (uFlat != 0) {
        col += shade(n, V, normalize(vec3(0.0, 0.2, -1.0)), white, 0.70, albedo, metal, e);
        col += shade(n, V, normalize(vec3(0.0, 0.2, 1.0)), white, 0.70, albedo, metal, e);
    } else {
        col += shade(n, V, normalize(vec3(0.55, 1.0, 0.55)), white, 1.15, albedo, metal, e);
        col += shade(n, V, normalize(vec3(-0.65, 0.55, 0.45)), white, 1.05, albedo, metal, e);
        col += shade(n, V, normalize(vec3(0.05, -0.55, -0.35)), vec3(0.78, 0.85, 0.94), 0.55, albedo, metal, e);
        col += shade(n, V, normalize(vec3(0.0, 0.2, -1.0)), white, 0.85, albedo, metal, e);
        vec3 R = reflect(-V, n);
        col += mix(vec3(0.04), albedo, metal) * pow(max(R.y, 0.0), 1.5) * (metal > 0.4 ? 0.35 : 0.08);
        if (metal > 0.4) { col += vec3(0.04, 0.12, 0.12) * 0.18; col *= 1.12; }
    }
    fragColor = vec4(finish(col), 1.0);
}
)";

}  // namespace zeq::shaders
