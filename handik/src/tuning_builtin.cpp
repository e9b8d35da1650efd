// The tuning text the library is built with. Only the keys below are read;
// every value here is what the per-frame solve runs with.

#include <zq_ik/ik_config.h>

namespace zq_ik {

// Supplies the hand IK's tuning as one TOML raw string, so the hash comments inside are part of
// the text the parser sees, and the sequence that closes the literal must not occur in it.
// Sections work together: by the [schedule] and [solver] notes, a mean error of 4 mm allows 2
// iterations, 7 mm allows 3 and 12 mm allows 4. Each finger's flexibility alphas already sum to
// one, so raising one lowers the share of the others after normalising. [disturb.fist_pose]
// overrides only some keys; flex_full_deg = 80 and w_roll = 0.02 carry over from
// [anatomy.fist_pose].
const char kBuiltinIkConfigToml[] = R"toml(# Hand IK tuning.
# Units: times in milliseconds, pinch distances in metres, error thresholds in
# millimetres, angles in degrees (the reader converts them to radians).

[solver]
# Iterations per frame. A frame that starts close to the previous solution
# needs fewer; the previous frame's mean coil position error picks the limit
# (see [schedule]).
max_iters_default = 4
max_iters_small_err = 2
max_iters_mid_err = 3
# Stop early once the relative cost change falls below this.
function_tolerance = 1e-3

[schedule]
# Mean position error (mm) below which the small / mid iteration limits apply.
err_mm_small = 5.0
err_mm_mid = 10.0

[weights]
# Pull of every joint angle towards zero; small, it only stops slow drift.
w_reg = 0.01
# Pull towards the previous frame's angles; the main smoothing term.
w_reg_smooth = 0.1
# Coil position residual (metres) and orientation residual (rotation log,
# roughly radians).
w_pos = 220
w_rot = 0.08

[weights.joint_flexibility]
# Spread the smoothing pull unevenly over a finger's joints: a larger alpha
# lets that joint move more freely from frame to frame. Each finger's alphas
# are normalised to sum to one.
enabled = true
eps = 0.0001

[weights.joint_flexibility.thumb]
thumb_abduction_joint = 0.3
thumb_proximal_joint = 0.1
thumb_roll_joint = 0.02
thumb_middle_joint = 0.25
thumb_middle_roll_joint = 0.08
thumb_distal_joint = 0.25

[weights.joint_flexibility.index]
index_abduction_joint = 0.1
index_proximal_joint = 0.3
index_roll_joint = 0.1
index_middle_joint = 0.3
index_distal_joint = 0.2

[weights.joint_flexibility.middle]
middle_abduction_joint = 0.1
middle_proximal_joint = 0.3
middle_roll_joint = 0.1
middle_middle_joint = 0.3
middle_distal_joint = 0.2

[weights.joint_flexibility.ring]
ring_abduction_joint = 0.1
ring_proximal_joint = 0.3
ring_roll_joint = 0.1
ring_middle_joint = 0.3
ring_distal_joint = 0.2

[weights.joint_flexibility.little]
little_abduction_joint = 0.15
little_proximal_joint = 0.3
little_roll_joint = 0.1
little_middle_joint = 0.3
little_distal_joint = 0.15

[robust]
# Huber thresholds on the weighted residuals. Zero keeps plain squares; the
# solver does not take positive values.
delta_pos = 0.0
delta_rot = 0.0

[anatomy.soft_limits]
# Smooth hinge that resists hyperextension: negative distal angles (w_neg)
# and negative ring / little abduction (w_neg_abd). tau_deg is the width of
# the hinge's bend.
enabled = true
w_neg = 0.02
w_neg_abd = 0.02
tau_deg = 5.0

[anatomy.fist_pose]
# When the four fingers curl past flex_start_deg, straighten their abduction
# and roll and draw the proximal flexion towards its limit; full strength
# from flex_full_deg.
enabled = true
flex_start_deg = 60.0
flex_full_deg = 80.0
w_abd = 1.0
w_roll = 0.02
w_flex = 0.0

[contact.pinch]
# Thumb-to-finger distance control. All ten numbers must be present even
# while the control is off.
enabled = false
fingers = ["index", "middle", "ring", "little"]
d_far_m = 0.06
d_near_m = 0.01
d_contact_m = 0.00
w_pinch = 135.0
d_wta_margin_m = 0.0
c_thumb_min = 0.65
alpha_thumb = 0.1
alpha_max = 0.15
d_refine_m = 0.005
refine_gain = 10.0

[contact.pinch.capsule_slide]
# Sliding along the finger surface is not built; must stay off.
enabled = false

[disturb]
# Per-finger handling of magnetic disturbance, driven by each finger's coil
# confidence (0..1). A finger counts as disturbed at once below
# immediate_enter_below, or after accumulated_enter_frames frames in a row
# below accumulated_enter_below; it is released only after staying above
# exit_above for exit_hold_ms.
immediate_enter_below = 0.2
accumulated_enter_below = 0.60
accumulated_enter_frames = 5
exit_above = 0.85
# Blend times: into the disturbed weighting, cancelling an unfinished entry,
# back to normal, and into the disturbed fist prior.
enter_ms = 40
enter_abort_ms = 500
exit_hold_ms = 1000
leave_ms = 1000
fist_ms = 40
# Right after entry, hold the finger near its last good pose; the hold weight
# fades from w0 to w1 over entry_hold_ms.
entry_hold_enabled = true
entry_hold_ms = 200
entry_hold_w0 = 10.01
entry_hold_w1 = 0.15
# Weights of a disturbed finger: its coil is trusted less, its priors more.
w_pos = 5.0
w_rot = 0.12
w_reg = 0.01
w_reg_smooth = 0.1
pinch_enabled = false
soft_limits_enabled = false

[disturb.fist_pose]
# Fist prior for a disturbed finger; keys left out keep [anatomy.fist_pose].
enabled = true
flex_start_deg = 30.0
w_abd = 2.5
w_flex = 0.05

[disturb.curl]
# Middle and distal targets that follow the proximal angle of a disturbed
# finger (index to little), with per-frame step limits in radians.
enabled = true
pip_over_mcp = 1.2
dip_over_mcp = 0.5
w = 2.0
step_enter_rad = 0.02
step_rad = 0.08
)toml";

}  // namespace zq_ik
