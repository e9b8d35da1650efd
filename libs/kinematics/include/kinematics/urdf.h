#pragma once

// Builds a Model from a URDF robot description (parsed by urdfdom).
//
// The root link is fixed to the world. Revolute joints become model joints,
// visited depth first from the root, the children of each link in the order
// urdfdom lists them (by joint name). Fixed joints are folded into their
// nearest moving ancestor: each becomes a FixedJoint frame named after the
// joint and a Body frame named after its child link, both carrying the
// accumulated placement. Each revolute joint gets a Joint frame and a Body
// frame for its child link at identity placement. The frame list therefore
// starts with "universe", "root_joint" and the root link.
//
// Failures throw std::invalid_argument whose message starts with "URDF: "
// and carries the parser's own complaint where it gave one. Only revolute
// and fixed joints are supported; other types are refused by name.

#include <kinematics/model.h>

#include <string>
#include <string_view>

namespace kinematics {

Model buildModelFromUrdf(std::string_view xml);
Model buildModelFromUrdfFile(const std::string& path);

}  // namespace kinematics
