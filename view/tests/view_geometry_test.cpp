/*
 * Checks the built-in meshes the view draws: the axis gizmo, the white sphere, cylinder and cap,
 * and the floor grid. The builders append floats to a caller's vector and return vertex counts, so
 * where a mesh starts depends on the order of the calls. The tests turn those counts into vertex
 * indices and read positions and colours back through vertexAt. Grid vertices have a stride of
 * their own and are read by raw pointer.
 */
#include <zeq/view_geometry.h>

#include <gtest/gtest.h>

#include <cmath>

namespace zeq {
namespace {

struct Vertex {
    float x, y, z, r, g, b;
};

// The index counts whole vertices, not floats, and is not checked, so callers assert the buffer's
// size first or stay within the counts the builders returned.
Vertex vertexAt(const std::vector<float>& v, int i) {
    const float* p = v.data() + i * kColourVertexFloats;
    return {p[0], p[1], p[2], p[3], p[4], p[5]};
}

TEST(AxisGizmoTest, SixLineAndFiftyFourTriangleVerticesInAxisColours) {
    std::vector<float> out;
    const auto [lines, triangles] = AxisGizmo::build(out);
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(triangles, 54);
    ASSERT_EQ(out.size(), size_t(60 * kColourVertexFloats));
    // Line pairs: origin, then the cone base at 0.78 of 0.08 m.
    const float colours[3][3] = {{1.0f, 0.2f, 0.2f}, {0.2f, 0.8f, 0.33f}, {0.2f, 0.53f, 1.0f}};
    for (int a = 0; a < 3; ++a) {
        const Vertex o = vertexAt(out, 2 * a), b = vertexAt(out, 2 * a + 1);
        EXPECT_FLOAT_EQ(o.x * o.x + o.y * o.y + o.z * o.z, 0.0f);
        const float base[3] = {b.x, b.y, b.z};
        EXPECT_NEAR(base[a], 0.0624f, 1e-6f);
        EXPECT_FLOAT_EQ(b.r, colours[a][0]);
        EXPECT_FLOAT_EQ(b.g, colours[a][1]);
        EXPECT_FLOAT_EQ(b.b, colours[a][2]);
        // Every cone triangle starts at the tip, 0.08 m out.
        for (int k = 0; k < 6; ++k) {
            // Skips the 6 line vertices, then 18 per axis (6 triangles of 3). Axis 1, triangle 2
            // starts at 6 + 18 + 6 = 30.
            const Vertex tip = vertexAt(out, 6 + a * 18 + k * 3);
            const float t[3] = {tip.x, tip.y, tip.z};
            EXPECT_NEAR(t[a], 0.08f, 1e-6f);
            const Vertex ring = vertexAt(out, 6 + a * 18 + k * 3 + 1);
            const float rp[3] = {ring.x, ring.y, ring.z};
            EXPECT_NEAR(rp[a], 0.0624f, 1e-6f);
            // The other two coordinates give the distance from the axis: 0.09 of the 0.08 m length
            // is 0.0072.
            EXPECT_NEAR(std::hypot(rp[(a + 1) % 3], rp[(a + 2) % 3]), 0.0072f, 1e-6f);
        }
    }
}

TEST(AxisGizmoTest, VerticalArrowTakesItsSidesFromX) {
    std::vector<float> lines, tris;
    // Twice unit length on purpose: the ring still lies at 0.78, so the direction is normalised
    // and only the length argument scales the arrow.
    const float up[3] = {0.0f, 2.0f, 0.0f};
    AxisGizmo::addArrow(lines, tris, up, 1.0f, 1, 1, 1);
    // ring 0 = base + r * p1, p1 = normalise(y x x) = -z
    const Vertex ring0 = vertexAt(tris, 1);
    EXPECT_NEAR(ring0.x, 0.0f, 1e-6f);
    EXPECT_NEAR(ring0.y, 0.78f, 1e-6f);
    EXPECT_NEAR(ring0.z, -0.09f, 1e-6f);
}

TEST(AxisGizmoTest, DegenerateArrowsAddNothing) {
    std::vector<float> lines, tris;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    const float x[3] = {1.0f, 0.0f, 0.0f};
    AxisGizmo::addArrow(lines, tris, zero, 1.0f, 1, 1, 1);
    // A good direction with a length close to zero is dropped just as a zero direction is.
    AxisGizmo::addArrow(lines, tris, x, 1e-7f, 1, 1, 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(tris.empty());
}

TEST(BuiltinMeshTest, RangesFollowTheGizmo) {
    std::vector<float> out;
    const auto [l, t] = AxisGizmo::build(out);
    const int sphereFirst = l + t;
    const int sphere = appendSphere(out);
    const int cylinder = appendCylinder(out);
    const int cap = appendCap(out);
    EXPECT_EQ(sphereFirst, 60);
    EXPECT_EQ(sphere, 576);
    EXPECT_EQ(sphereFirst + sphere, 636);
    EXPECT_EQ(cylinder, 48);
    EXPECT_EQ(sphereFirst + sphere + cylinder, 684);
    EXPECT_EQ(cap, 288);
    EXPECT_EQ(out.size(), size_t((684 + 288) * kColourVertexFloats));
    // Starts behind the gizmo's 60 coloured vertices; 684 + 288 = 972 is the end of the cap.
    for (int i = 60; i < 972; ++i) {
        const Vertex v = vertexAt(out, i);
        EXPECT_EQ(v.r + v.g + v.b, 3.0f) << i;
        const float radius = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (i < 636 || i >= 684) {
            EXPECT_NEAR(radius, kBuiltinSphereRadiusM, 1e-6f) << i;
        } else {
            // Each cylinder vertex lies on the rim at one end, so there are no centre vertices and
            // no closed ends.
            EXPECT_NEAR(std::hypot(v.x, v.z), 1.0f, 1e-6f) << i;
            EXPECT_NEAR(std::fabs(v.y), 0.5f, 1e-6f) << i;
        }
        if (i >= 684) EXPECT_GE(v.y, -1e-7f) << i;  // the cap is the upper half
    }
}

TEST(BuiltinMeshTest, GridHas42LinesOf22MajorWithinFiveThirdsMetres) {
    std::vector<float> grid;
    ASSERT_EQ(appendGrid(grid), 84);
    ASSERT_EQ(grid.size(), size_t(84 * kGridVertexFloats));
    int major = 0;
    bool majorThroughOrigin[2] = {false, false};
    for (int line = 0; line < 42; ++line) {
        const float* a = grid.data() + line * 2 * kGridVertexFloats;
        const float* b = a + kGridVertexFloats;
        // Both ends of a line must carry the same fourth float, since the major count below looks
        // at the first end alone.
        EXPECT_EQ(a[3], b[3]);
        for (const float* v : {a, b}) {
            EXPECT_EQ(v[1], 0.0f);
            EXPECT_LE(std::fabs(v[0]), 5.0f / 3.0f + 1e-6f);
            EXPECT_LE(std::fabs(v[2]), 5.0f / 3.0f + 1e-6f);
        }
        if (a[3] == 1.0f) {
            ++major;
            // The first 21 lines are placed by their x, the other 21 by their z, so each direction
            // needs its own major line at zero.
            const float c = line < 21 ? a[0] : a[2];
            if (std::fabs(c) < 1e-6f) majorThroughOrigin[line < 21 ? 0 : 1] = true;
        }
    }
    EXPECT_EQ(major, 22);
    EXPECT_TRUE(majorThroughOrigin[0]);
    EXPECT_TRUE(majorThroughOrigin[1]);
}

}  // namespace
}  // namespace zeq
