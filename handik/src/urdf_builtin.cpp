#include <zq_ik/urdf.h>

namespace zq_ik {

// Kept as one raw literal so the text the model is built from is exactly
// what a reviewer reads here (check_urdf accepts it as is).
const std::string_view kBuiltinHandUrdf = R"URDF(<!-- generated URDF; do not treat comments as a source map -->
<robot name="zelora">
  <!-- Right hand; a left hand is mirrored into it by the caller. Metres, radians. -->
  <material name="Zelora/Skin">
    <color rgba="1.0 1.0 1.0 1.0"/>
  </material>
  <material name="Zelora/Fingertip">
    <color rgba="1.0 1.0 1.0 1.0"/>
  </material>

  <!-- Each finger flexes at its proximal joint first and rolls after it, so the roll
       spins the bent bone about its own Z and the flexion axis never tilts. The thumb
       does the same again in its middle bone. -->
  <!-- A tip link marks the end of the bone centre line, the point used for pinches;
       its Z offset is the distal-to-tip length and is replaced by the user's own. -->
  <!-- A pad link lies on the distal bone with +Z along the pad normal, toward -Y of
       the palm for the long fingers (+90 deg about X) and toward -X for the thumb
       (-90 deg about Y); here it sits half way along the distal bone, and the user's
       calibration moves it to the distal length minus the pad's distance. -->

  <link name="glove_base"/>
  <link name="palm_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/palm.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <joint name="palm_joint" type="fixed">
    <parent link="glove_base"/>
    <child link="palm_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
  </joint>

  <!-- ===== thumb ===== -->
  <link name="thumb_knuckle_link"/>
  <link name="thumb_roll_link"/>
  <link name="thumb_proximal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/thumb_proximal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="thumb_middle_roll_link"/>
  <link name="thumb_middle_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/thumb_middle.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="thumb_distal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/thumb_distal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Fingertip"/>
    </visual>
  </link>
  <link name="thumb_tip_link"/>
  <link name="thumb_pad_link"/>
  <joint name="thumb_abduction_joint" type="revolute">
    <parent link="palm_link"/>
    <child link="thumb_knuckle_link"/>
    <origin xyz="0.02475 -0.0125 0.0125" rpy="0.0 0.624 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.5235987755982988" upper="1.0471975511965976" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_proximal_joint" type="revolute">
    <parent link="thumb_knuckle_link"/>
    <child link="thumb_roll_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.3490658503988659" upper="0.6981317007977318" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_roll_joint" type="revolute">
    <parent link="thumb_roll_link"/>
    <child link="thumb_proximal_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_middle_joint" type="revolute">
    <parent link="thumb_proximal_link"/>
    <child link="thumb_middle_roll_link"/>
    <origin xyz="0 0 0.05415" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.17453292519943295" upper="1.9198621771937625" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_middle_roll_joint" type="revolute">
    <parent link="thumb_middle_roll_link"/>
    <child link="thumb_middle_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_distal_joint" type="revolute">
    <parent link="thumb_middle_link"/>
    <child link="thumb_distal_link"/>
    <origin xyz="0 0 0.03803" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.8726646259971648" upper="1.7453292519943295" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="thumb_tip_joint" type="fixed">
    <parent link="thumb_distal_link"/>
    <child link="thumb_tip_link"/>
    <origin xyz="0 0 0.03503" rpy="0 0 0"/>
  </joint>
  <joint name="thumb_pad_joint" type="fixed">
    <parent link="thumb_distal_link"/>
    <child link="thumb_pad_link"/>
    <origin xyz="-0.005 0 0.017515" rpy="0 -1.5707963267948966 0"/>
  </joint>

  <!-- ===== index ===== -->
  <link name="index_knuckle_link"/>
  <link name="index_roll_link"/>
  <link name="index_proximal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/index_proximal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="index_middle_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/index_middle.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="index_distal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/index_distal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Fingertip"/>
    </visual>
  </link>
  <link name="index_tip_link"/>
  <link name="index_pad_link"/>
  <joint name="index_abduction_joint" type="revolute">
    <parent link="palm_link"/>
    <child link="index_knuckle_link"/>
    <origin xyz="0.02175 -0.002 0.099" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.7853981633974483" upper="0.7853981633974483" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="index_proximal_joint" type="revolute">
    <parent link="index_knuckle_link"/>
    <child link="index_roll_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.7853981633974483" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="index_roll_joint" type="revolute">
    <parent link="index_roll_link"/>
    <child link="index_proximal_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="index_middle_joint" type="revolute">
    <parent link="index_proximal_link"/>
    <child link="index_middle_link"/>
    <origin xyz="0 0 0.046" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="0.0" upper="2.0943951023931953" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="index_distal_joint" type="revolute">
    <parent link="index_middle_link"/>
    <child link="index_distal_link"/>
    <origin xyz="0 0 0.027" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.5235987755982988" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="index_tip_joint" type="fixed">
    <parent link="index_distal_link"/>
    <child link="index_tip_link"/>
    <origin xyz="0 0 0.025" rpy="0 0 0"/>
  </joint>
  <joint name="index_pad_joint" type="fixed">
    <parent link="index_distal_link"/>
    <child link="index_pad_link"/>
    <origin xyz="0 -0.005 0.0125" rpy="1.5707963267948966 0 0"/>
  </joint>

  <!-- ===== middle ===== -->
  <link name="middle_knuckle_link"/>
  <link name="middle_roll_link"/>
  <link name="middle_proximal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/middle_proximal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="middle_middle_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/middle_middle.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="middle_distal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/middle_distal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Fingertip"/>
    </visual>
  </link>
  <link name="middle_tip_link"/>
  <link name="middle_pad_link"/>
  <joint name="middle_abduction_joint" type="revolute">
    <parent link="palm_link"/>
    <child link="middle_knuckle_link"/>
    <origin xyz="-0.002 0.0015 0.0955" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.7853981633974483" upper="0.7853981633974483" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="middle_proximal_joint" type="revolute">
    <parent link="middle_knuckle_link"/>
    <child link="middle_roll_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.7853981633974483" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="middle_roll_joint" type="revolute">
    <parent link="middle_roll_link"/>
    <child link="middle_proximal_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="middle_middle_joint" type="revolute">
    <parent link="middle_proximal_link"/>
    <child link="middle_middle_link"/>
    <origin xyz="0 0 0.0495" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="0.0" upper="2.0943951023931953" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="middle_distal_joint" type="revolute">
    <parent link="middle_middle_link"/>
    <child link="middle_distal_link"/>
    <origin xyz="0 0 0.033" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.5235987755982988" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="middle_tip_joint" type="fixed">
    <parent link="middle_distal_link"/>
    <child link="middle_tip_link"/>
    <origin xyz="0 0 0.028" rpy="0 0 0"/>
  </joint>
  <joint name="middle_pad_joint" type="fixed">
    <parent link="middle_distal_link"/>
    <child link="middle_pad_link"/>
    <origin xyz="0 -0.005 0.014" rpy="1.5707963267948966 0 0"/>
  </joint>

  <!-- ===== ring ===== -->
  <link name="ring_knuckle_link"/>
  <link name="ring_roll_link"/>
  <link name="ring_proximal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/ring_proximal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="ring_middle_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/ring_middle.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="ring_distal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/ring_distal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Fingertip"/>
    </visual>
  </link>
  <link name="ring_tip_link"/>
  <link name="ring_pad_link"/>
  <joint name="ring_abduction_joint" type="revolute">
    <parent link="palm_link"/>
    <child link="ring_knuckle_link"/>
    <origin xyz="-0.02225 0.001 0.09" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.7853981633974483" upper="0.7853981633974483" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="ring_proximal_joint" type="revolute">
    <parent link="ring_knuckle_link"/>
    <child link="ring_roll_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.7853981633974483" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="ring_roll_joint" type="revolute">
    <parent link="ring_roll_link"/>
    <child link="ring_proximal_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="ring_middle_joint" type="revolute">
    <parent link="ring_proximal_link"/>
    <child link="ring_middle_link"/>
    <origin xyz="0 0 0.048" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="0.0" upper="2.0943951023931953" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="ring_distal_joint" type="revolute">
    <parent link="ring_middle_link"/>
    <child link="ring_distal_link"/>
    <origin xyz="0 0 0.033" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.5235987755982988" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="ring_tip_joint" type="fixed">
    <parent link="ring_distal_link"/>
    <child link="ring_tip_link"/>
    <origin xyz="0 0 0.028" rpy="0 0 0"/>
  </joint>
  <joint name="ring_pad_joint" type="fixed">
    <parent link="ring_distal_link"/>
    <child link="ring_pad_link"/>
    <origin xyz="0 -0.005 0.014" rpy="1.5707963267948966 0 0"/>
  </joint>

  <!-- ===== little ===== -->
  <link name="little_knuckle_link"/>
  <link name="little_roll_link"/>
  <link name="little_proximal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/little_proximal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="little_middle_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/little_middle.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Skin"/>
    </visual>
  </link>
  <link name="little_distal_link">
    <visual>
      <origin xyz="0 0 0" rpy="0 0 0"/>
      <geometry>
        <mesh filename="package://zelora_description/model/meshes/little_distal.stl" scale="0.001 0.001 0.001"/>
      </geometry>
      <material name="Zelora/Fingertip"/>
    </visual>
  </link>
  <link name="little_tip_link"/>
  <link name="little_pad_link"/>
  <joint name="little_abduction_joint" type="revolute">
    <parent link="palm_link"/>
    <child link="little_knuckle_link"/>
    <origin xyz="-0.04175 -0.003 0.079" rpy="0 0 0"/>
    <axis xyz="0 -1 0"/>
    <limit lower="-0.7853981633974483" upper="0.7853981633974483" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="little_proximal_joint" type="revolute">
    <parent link="little_knuckle_link"/>
    <child link="little_roll_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.7853981633974483" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="little_roll_joint" type="revolute">
    <parent link="little_roll_link"/>
    <child link="little_proximal_link"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>
    <axis xyz="0 0 1"/>
    <limit lower="-1.5707963267948966" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="little_middle_joint" type="revolute">
    <parent link="little_proximal_link"/>
    <child link="little_middle_link"/>
    <origin xyz="0 0 0.037" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="0.0" upper="2.0943951023931953" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="little_distal_joint" type="revolute">
    <parent link="little_middle_link"/>
    <child link="little_distal_link"/>
    <origin xyz="0 0 0.0215" rpy="0 0 0"/>
    <axis xyz="1 0 0"/>
    <limit lower="-0.5235987755982988" upper="1.5707963267948966" effort="100" velocity="100"/>
    <dynamics damping="0.0" friction="0.0"/>
  </joint>
  <joint name="little_tip_joint" type="fixed">
    <parent link="little_distal_link"/>
    <child link="little_tip_link"/>
    <origin xyz="0 0 0.0255" rpy="0 0 0"/>
  </joint>
  <joint name="little_pad_joint" type="fixed">
    <parent link="little_distal_link"/>
    <child link="little_pad_link"/>
    <origin xyz="0 -0.005 0.01275" rpy="1.5707963267948966 0 0"/>
  </joint>

  <!-- ===== TACTILE MARKERS ===== -->

</robot>
)URDF";

}  // namespace zq_ik
