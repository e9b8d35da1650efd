#pragma once

namespace zeq {

// Quaternion (w, x, y, z) of a row-major rotation matrix by the trace
// method, not renormalised; strict comparisons send ties between diagonal
// elements to the later branch.
void quatOfRotation(const double m[9], double q[4]);

}  // namespace zeq
