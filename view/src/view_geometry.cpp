/*
 * Builds vertex data for simple shapes as flat float lists: axis arrows, a sphere, its upper half,
 * an open cylinder and a flat grid. New vertices go after whatever the caller's vector already
 * holds, and the counts returned are vertices, not floats or triangles. The coloured shapes write
 * six floats per vertex, position then colour, while the grid writes four, position then a
 * major-line flag, so the two kinds need different vertex layouts.
 */
#include <zeq/view_geometry.h>

#include <cmath>
#include <numbers>

namespace zeq {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

struct V3 {
    float x, y, z;
};

V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero vector comes back as zero instead of dividing by zero and spreading NaN through the mesh.
V3 normalised(V3 v) {
    const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return n > 0.0f ? V3{v.x / n, v.y / n, v.z / n} : V3{0.0f, 0.0f, 0.0f};
}

void push(std::vector<float>& out, V3 p, float r, float g, float b) {
    out.insert(out.end(), {p.x, p.y, p.z, r, g, b});
}

void pushWhite(std::vector<float>& out, V3 p) { push(out, p, 1.0f, 1.0f, 1.0f); }

// Latitude rings from phi0 in `bands` steps of dphi, 12 segments; the same
// two triangles per band and segment for the sphere and the cap.
int appendBands(std::vector<float>& out, float phi0, float dphi, int bands) {
    constexpr int kSegments = 12;
    auto ring = [](float phi, int j) {
        const float theta = static_cast<float>(j) * 2.0f * kPi / kSegments;
        const float rho = kBuiltinSphereRadiusM * std::cos(phi);
        return V3{rho * std::cos(theta), kBuiltinSphereRadiusM * std::sin(phi),
                  rho * std::sin(theta)};
    };
    for (int k = 0; k < bands; ++k) {
        // Both latitudes are computed from the band index, not summed up, so the upper ring of one
        // band equals the lower ring of the next and no crack opens.
        const float lower = phi0 + static_cast<float>(k) * dphi;
        const float upper = phi0 + static_cast<float>(k + 1) * dphi;
        for (int j = 0; j < kSegments; ++j) {
            const V3 l0 = ring(lower, j), l1 = ring(lower, j + 1);
            const V3 u0 = ring(upper, j), u1 = ring(upper, j + 1);
            // Without an index buffer each quad repeats two corners; its triangles share the
            // diagonal l0-u1. At a pole one ring shrinks to a point and one of the two triangles
            // collapses.
            for (V3 p : {l0, l1, u1, l0, u1, u0}) pushWhite(out, p);
        }
    }
    return bands * kSegments * 6;
}

}  // namespace

void AxisGizmo::addArrow(std::vector<float>& lines, std::vector<float>& triangles,
                         const float direction[3], float length, float r, float g, float b) {
    const V3 d{direction[0], direction[1], direction[2]};
    const float dn = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // Too short a direction would blow up in the division below, so such an arrow adds nothing to
    // either list.
    if (dn < 1e-8f || length < 1e-6f) return;
    const V3 u{d.x / dn, d.y / dn, d.z / dn};
    const V3 tip{length * u.x, length * u.y, length * u.z};
    // The shaft ends where the head begins. For a length of 0.08 the base lies at 0.0624 and the
    // head's radius is 0.0072.
    const float baseAlong = length - 0.22f * length;
    const V3 base{baseAlong * u.x, baseAlong * u.y, baseAlong * u.z};
    const float radius = 0.09f * length;
    push(lines, {0.0f, 0.0f, 0.0f}, r, g, b);
    push(lines, base, r, g, b);
    // A side axis along the arrow itself would be degenerate: the vertical
    // arrow takes its sides from x instead of y.
    const V3 p1 = u.x * u.x + u.z * u.z < 1e-8f ? normalised(cross(u, {1.0f, 0.0f, 0.0f}))
                                                : normalised(cross(u, {0.0f, 1.0f, 0.0f}));
    const V3 p2 = normalised(cross(u, p1));
    V3 ringPts[6];
    for (int k = 0; k < 6; ++k) {
        const float a = static_cast<float>(k) * kPi / 3.0f;
        const float c = std::cos(a), s = std::sin(a);
        ringPts[k] = {base.x + radius * (c * p1.x + s * p2.x), base.y + radius * (c * p1.y + s * p2.y),
                      base.z + radius * (c * p1.z + s * p2.z)};
    }
    for (int k = 0; k < 6; ++k) {
        push(triangles, tip, r, g, b);
        push(triangles, ringPts[k], r, g, b);
        // The modulo closes the ring: the last triangle joins point 5 back to point 0. The head
        // has no base disc.
        push(triangles, ringPts[(k + 1) % 6], r, g, b);
    }
}

std::pair<int, int> AxisGizmo::build(std::vector<float>& out) {
    constexpr float kArrowLengthM = 0.08f;
    std::vector<float> lines;
    std::vector<float> triangles;
    const float x[3] = {1.0f, 0.0f, 0.0f};
    const float y[3] = {0.0f, 1.0f, 0.0f};
    const float z[3] = {0.0f, 0.0f, 1.0f};
    addArrow(lines, triangles, x, kArrowLengthM, 1.0f, 0.2f, 0.2f);
    addArrow(lines, triangles, y, kArrowLengthM, 0.2f, 0.8f, 0.33f);
    addArrow(lines, triangles, z, kArrowLengthM, 0.2f, 0.53f, 1.0f);
    // Lines must precede triangles, because the first count returned also tells where the
    // triangles start within this block. Three arrows give 6 line vertices and 54 triangle
    // vertices.
    out.insert(out.end(), lines.begin(), lines.end());
    out.insert(out.end(), triangles.begin(), triangles.end());
    return {static_cast<int>(lines.size()) / kColourVertexFloats,
            static_cast<int>(triangles.size()) / kColourVertexFloats};
}

// Eight bands of 22.5 degrees run from pole to pole: 8 * 12 * 6 = 576 vertices.
int appendSphere(std::vector<float>& out) { return appendBands(out, -0.5f * kPi, 0.125f * kPi, 8); }

int appendCap(std::vector<float>& out) { return appendBands(out, 0.0f, 0.125f * kPi, 4); }

// Radius one and height one, centred on the origin, with both ends left open; 48 vertices.
int appendCylinder(std::vector<float>& out) {
    constexpr int kSegments = 8;
    auto at = [](int k, float y) {
        const float theta = static_cast<float>(k) * 2.0f * kPi / kSegments;
        return V3{std::cos(theta), y, std::sin(theta)};
    };
    for (int k = 0; k < kSegments; ++k) {
        const V3 b0 = at(k, -0.5f), b1 = at(k + 1, -0.5f);
        const V3 t0 = at(k, 0.5f), t1 = at(k + 1, 0.5f);
        for (V3 p : {b0, b1, t1, b0, t1, t0}) pushWhite(out, p);
    }
    return kSegments * 6;
}

int appendGrid(std::vector<float>& out) {
    constexpr int kLines = 21;
    constexpr float kHalfM = 5.0f / 3.0f;
    // Lines lie a sixth of a metre apart: i = 0 gives -5/3, i = 10 gives 0 and i = 20 gives 5/3.
    auto coord = [](int i) { return static_cast<float>(i) / 6.0f - kHalfM; };
    // Every third of a metre is a major line.
    auto major = [](float c) {
        // Sixths are not exact in float, hence the tolerance. c = -1.5 gives q = 4.5, a minor
        // line; c = -4/3 gives about 4, a major one.
        const float q = std::fabs(c) / (1.0f / 3.0f);
        return std::fabs(q - std::round(q)) <= 0.001f ? 1.0f : 0.0f;
    };
    for (int i = 0; i < kLines; ++i) {
        const float c = coord(i), m = major(c);
        out.insert(out.end(), {c, 0.0f, -kHalfM, m, c, 0.0f, kHalfM, m});
    }
    for (int i = 0; i < kLines; ++i) {
        const float c = coord(i), m = major(c);
        out.insert(out.end(), {-kHalfM, 0.0f, c, m, kHalfM, 0.0f, c, m});
    }
    // Two directions of 21 lines with two ends each: 84 vertices.
    return 4 * kLines;
}

}  // namespace zeq
