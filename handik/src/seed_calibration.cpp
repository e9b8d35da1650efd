// Built-in seed calibrations: the calibration texts a user without a
// calibration of their own starts from. The application copies whole sections
// of these texts into a user's calibration, so the layout is part of the
// format: one key per line, a blank line between tables.

#include <zq_ik/hand_calibration.h>

namespace zq_ik {

// Everything between the raw string delimiters is data, including the # remarks, so a note added
// inside becomes part of the text. The first key follows the opening delimiter directly, which
// keeps a blank line from leading the text. Units change between tables: pos_xyz is in metres
// while keys ending in _mm are in millimetres. Each palm_mcp table stores one point twice, so both
// forms must be edited together: for the thumb, hypot(25.225, 8.000) = 26.463 and atan2(25.225,
// 8.000) = 72.404 degrees.
const char kSeedCalibrationLeftToml[] = R"toml(schema_version = 1
hand = "left"

[base_calibration]
rot_rpy = [9.583, -7.850, -8.178]  # roll, pitch, yaw (degree)
pos_xyz = [0.00407, 0.03102, 0.07000]  # x, y, z (meters)

[coil_geometry.thumb]
along_bone_mm = 16.0
dorsal_offset_mm = 10.0

[coil_geometry.index]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.middle]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.ring]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.pinky]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[pad_geometry.thumb]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.index]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.middle]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.ring]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.pinky]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[coil_offsets.thumb]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.index]
rot_rpy = [25.773, -9.278, -12.116]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.middle]
rot_rpy = [17.573, 5.210, 0.559]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.ring]
rot_rpy = [17.006, 7.236, -0.266]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.pinky]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_tx_bias.thumb]
pos_xyz = [-0.00185, -0.00119, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.index]
pos_xyz = [-0.00158, -0.00403, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.middle]
pos_xyz = [-0.00039, -0.00267, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.ring]
pos_xyz = [-0.00166, -0.00356, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.pinky]
pos_xyz = [-0.00034, 0.00129, 0.00000]  # mag-frame origin bias (m)

[bone_lengths.thumb]
mcp_to_pip = 39.663
pip_to_dip = 35.085
dip_to_tip = 30.510

[bone_lengths.index]
mcp_to_pip = 39.622
pip_to_dip = 26.415
dip_to_tip = 22.012

[bone_lengths.middle]
mcp_to_pip = 45.246
pip_to_dip = 32.678
dip_to_tip = 25.137

[bone_lengths.ring]
mcp_to_pip = 41.852
pip_to_dip = 30.227
dip_to_tip = 23.251

[bone_lengths.pinky]
mcp_to_pip = 34.577
pip_to_dip = 24.852
dip_to_tip = 23.611

# palm_mcp: shared right URDF knuckle origins (same xyz left+right).
# editor-owned / viz Save sync. polar = human; xyz_mm = calib inject.
# Do not negate x for left — chirality is observation-only.
# r_mm = hypot(x,z); theta_deg = atan2(x,z) from +Z toward +X; y locked dorsal.
[palm_mcp.thumb]
r_mm = 26.463
theta_deg = 72.404
y_mm = -4.000
xyz_mm = [25.225, -4.000, 8.000]

[palm_mcp.index]
r_mm = 85.332
theta_deg = 24.860
y_mm = 2.000
xyz_mm = [35.873, 2.000, 77.425]

[palm_mcp.middle]
r_mm = 83.840
theta_deg = 8.375
y_mm = 1.500
xyz_mm = [12.212, 1.500, 82.946]

[palm_mcp.ring]
r_mm = 83.902
theta_deg = -8.659
y_mm = 1.000
xyz_mm = [-12.632, 1.000, 82.946]

[palm_mcp.pinky]
r_mm = 84.492
theta_deg = -24.259
y_mm = -3.000
xyz_mm = [-34.715, -3.000, 77.031]
)toml";

// Has the same tables and keys in the same order as the left text, so a section can be found the
// same way in either. The palm_mcp and coil_geometry values are identical in both and need the
// same edit in both places; x is deliberately not mirrored, as the remark above those tables
// demands. Unlike the left text, the coil_offsets and coil_tx_bias entries here are all zero, and
// the thumb's pad sits at 15.00 along the bone instead of 5.00. Of the bone lengths, only the
// index finger's agree between the hands.
const char kSeedCalibrationRightToml[] = R"toml(schema_version = 1
hand = "right"

[base_calibration]
rot_rpy = [8.098, 5.700, 6.985]  # roll, pitch, yaw (degree)
pos_xyz = [-0.00103, 0.02715, 0.07000]  # x, y, z (meters)

[coil_geometry.thumb]
along_bone_mm = 16.0
dorsal_offset_mm = 10.0

[coil_geometry.index]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.middle]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.ring]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[coil_geometry.pinky]
along_bone_mm = 13.0
dorsal_offset_mm = 10.0

[pad_geometry.thumb]
along_bone_mm = 15.00
palm_offset_mm = 7.0

[pad_geometry.index]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.middle]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.ring]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[pad_geometry.pinky]
along_bone_mm = 5.00
palm_offset_mm = 7.0

[coil_offsets.thumb]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.index]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.middle]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.ring]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_offsets.pinky]
rot_rpy = [0.000, 0.000, 0.000]  # roll, pitch, yaw (degree)
pos_xyz = [0.000, 0.000, 0.000]

[coil_tx_bias.thumb]
pos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.index]
pos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.middle]
pos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.ring]
pos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)

[coil_tx_bias.pinky]
pos_xyz = [0.00000, 0.00000, 0.00000]  # mag-frame origin bias (m)

[bone_lengths.thumb]
mcp_to_pip = 44.613
pip_to_dip = 38.240
dip_to_tip = 31.866

[bone_lengths.index]
mcp_to_pip = 39.622
pip_to_dip = 26.415
dip_to_tip = 22.012

[bone_lengths.middle]
mcp_to_pip = 42.014
pip_to_dip = 30.344
dip_to_tip = 23.341

[bone_lengths.ring]
mcp_to_pip = 41.131
pip_to_dip = 29.706
dip_to_tip = 22.850

[bone_lengths.pinky]
mcp_to_pip = 33.100
pip_to_dip = 23.791
dip_to_tip = 23.688

# palm_mcp: shared right URDF knuckle origins (same xyz left+right).
# editor-owned / viz Save sync. polar = human; xyz_mm = calib inject.
# Do not negate x for left — chirality is observation-only.
# r_mm = hypot(x,z); theta_deg = atan2(x,z) from +Z toward +X; y locked dorsal.
[palm_mcp.thumb]
r_mm = 26.463
theta_deg = 72.404
y_mm = -4.000
xyz_mm = [25.225, -4.000, 8.000]

[palm_mcp.index]
r_mm = 85.332
theta_deg = 24.860
y_mm = 2.000
xyz_mm = [35.873, 2.000, 77.425]

[palm_mcp.middle]
r_mm = 83.840
theta_deg = 8.375
y_mm = 1.500
xyz_mm = [12.212, 1.500, 82.946]

[palm_mcp.ring]
r_mm = 83.902
theta_deg = -8.659
y_mm = 1.000
xyz_mm = [-12.632, 1.000, 82.946]

[palm_mcp.pinky]
r_mm = 84.492
theta_deg = -24.259
y_mm = -3.000
xyz_mm = [-34.715, -3.000, 77.031]
)toml";

}  // namespace zq_ik
