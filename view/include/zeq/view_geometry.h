#pragma once

// The view's built-in geometry, built on the CPU once per GL initialisation
// and uploaded into one static buffer: the axis gizmo, the unit shapes that
// instanced draws scale and place, and the floor grid.

#include <utility>
#include <vector>

namespace zeq {

// Colour vertex: x, y, z, r, g, b.
inline constexpr int kColourVertexFloats = 6;
// Grid vertex: x, y, z, major (0 or 1).
inline constexpr int kGridVertexFloats = 4;

// Radius of the built-in sphere and cap; marker sizes are scales of it.
inline constexpr float kBuiltinSphereRadiusM = 0.0064f;

class AxisGizmo {
public:
    // Appends all line vertices, then all triangle vertices; returns their
    // counts (line vertices, triangle vertices).
    static std::pair<int, int> build(std::vector<float>& out);
    static void addArrow(std::vector<float>& lines, std::vector<float>& triangles,
                         const float direction[3], float length, float r, float g, float b);
};

// Each appends white colour vertices as a triangle list and returns the
// vertex count appended.
int appendSphere(std::vector<float>& out);
int appendCylinder(std::vector<float>& out);
int appendCap(std::vector<float>& out);
// Grid vertices as a line list; returns the vertex count.
int appendGrid(std::vector<float>& out);

}  // namespace zeq
