#pragma once

namespace kinematics::testing_fixture {

// A small tree that exercises what the builder must get right: a fixed joint
// under the root, a fixed joint after a revolute one, two fixed joints in a
// row, and a link whose child joints are declared out of name order.
inline constexpr const char* kTree = R"(<?xml version="1.0"?>
<robot name="tree">
  <link name="base"/>
  <link name="plate"/>
  <link name="arm"/>
  <link name="fore"/>
  <link name="side"/>
  <link name="tool"/>
  <link name="tip"/>
  <joint name="plate_joint" type="fixed">
    <parent link="base"/><child link="plate"/>
    <origin xyz="0 0 0.1" rpy="0 0 1.5707963267948966"/>
  </joint>
  <joint name="z_arm_joint" type="revolute">
    <parent link="plate"/><child link="arm"/>
    <origin xyz="0.2 0 0" rpy="0.3 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-1" upper="2" effort="1" velocity="1"/>
  </joint>
  <joint name="a_side_joint" type="revolute">
    <parent link="plate"/><child link="side"/>
    <origin xyz="0 0.05 0"/>
    <axis xyz="1 1 0"/>
    <limit lower="-0.5" upper="0.5" effort="1" velocity="1"/>
  </joint>
  <joint name="fore_joint" type="revolute">
    <parent link="arm"/><child link="fore"/>
    <origin xyz="0 0 0.3" rpy="0 0.2 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="0" upper="0" effort="1" velocity="1"/>
  </joint>
  <joint name="tool_joint" type="fixed">
    <parent link="fore"/><child link="tool"/>
    <origin xyz="0 0 0.05" rpy="0.1 0 0"/>
  </joint>
  <joint name="tip_joint" type="fixed">
    <parent link="tool"/><child link="tip"/>
    <origin xyz="0.01 0 0.02"/>
  </joint>
</robot>)";

}  // namespace kinematics::testing_fixture
