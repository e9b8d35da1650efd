/*
 * Turns TOML text into an IkConfig, keeping struct defaults for absent optional keys and throwing
 * std::runtime_error when a value has the wrong type or breaks a range check. parse_ik_config
 * parses the text once and passes each top-level table, or null if it is missing, to the small
 * typed lookups and the section readers. Null travels through those lookups as "absent", so a
 * missing section needs no special case. The disturb section must be read last, because it starts
 * from weights, pinch, soft-limit and fist settings already stored in the config. Angles written
 * in degrees are stored in radians.
 */
#include <zq_ik/ik_config.h>

#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace zq_ik {
namespace {

constexpr double kRadPerDeg = 0.017453292519943295;
// A finger's alphas are normalised by their sum; below this the division is meaningless.
constexpr double kMinAlphaSum = 1e-12;
// Shortest usable ramp between the far and near pinch distances, metres.
constexpr double kMinPinchRampM = 1e-4;

// Being noreturn lets value-returning functions such as ik_number end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Accepting a null parent lets lookups be chained without checks in between. A key that exists but
// is not a table also gives null, so it is treated as if it were missing.
const toml::table* sub_table(const toml::table* parent, std::string_view key) {
    return parent == nullptr ? nullptr : parent->get_as<toml::table>(key);
}

const toml::node* entry(const toml::table* table, std::string_view key) {
    return table == nullptr ? nullptr : table->get(key);
}

// Integers are accepted, so a weight written as 5 reads as 5.0, while strings and booleans throw.
// TOML also permits nan and inf, and both pass through here, leaving it to the range checks to
// reject them.
double ik_number(const toml::node& node, const std::string& path) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    fail("ik_config: expected number at " + path);
}

// The fallback covers absence only: a key that is present with a non-numeric value throws instead
// of quietly using the default.
double ik_number_or(const toml::table* table, std::string_view key, double fallback) {
    const toml::node* node = entry(table, key);
    return node == nullptr ? fallback : ik_number(*node, std::string(key));
}

double ik_required_number(const toml::table& table, std::string_view key,
                          std::string_view section) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        fail("ik_config: " + std::string(section) + " missing " + std::string(key));
    }
    return ik_number(*node, std::string(section) + "." + std::string(key));
}

// Counts and milliseconds truncate toward zero. Values outside i32 saturate and
// NaN gives 0, so an absurd text fails the range checks instead of wrapping.
std::int32_t to_count(double value) {
    // NaN has to be handled first, because it fails both comparisons below and would reach the
    // cast, where converting it is undefined.
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // The bounds are tested before the cast since converting an out-of-range double is undefined
    // too. 2.9 becomes 2, -2.9 becomes -2 and 3e9 becomes 2147483647.
    if (value <= lo) return std::numeric_limits<std::int32_t>::min();
    if (value >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// The fallback makes a round trip through double unchanged, since a double represents each 32-bit
// integer exactly.
std::int32_t count_or(const toml::table* table, std::string_view key, std::int32_t fallback) {
    return to_count(ik_number_or(table, key, fallback));
}

// A boolean or integer node as a flag; nothing for other node types.
std::optional<bool> flag_value(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    if (const auto* i = node.as_integer()) return i->get() != 0;
    return std::nullopt;
}

// Absent keys give `absent`; nodes of other types give `other_type`.
bool flag_or(const toml::table* table, std::string_view key, bool absent, bool other_type) {
    // A wrongly typed flag does not throw, unlike a wrongly typed number: with other_type false,
    // enabled = "yes" simply reads as off.
    const toml::node* node = entry(table, key);
    if (node == nullptr) return absent;
    return flag_value(*node).value_or(other_type);
}

// Works in two passes because the full sum must be known before anything is divided. Raw values 1,
// 1 and 2 become 0.25, 0.25 and 0.5, so only the ratios within a finger matter. Results are added
// to the shared map under the full joint name, and nothing is stored for a finger that fails a
// check.
void read_finger_alpha(const toml::table& table, const std::string& finger,
                       const std::vector<std::string>& joints,
                       std::unordered_map<std::string, double>& alpha) {
    const std::string prefix = "ik_config: joint_flexibility." + finger;
    std::vector<double> values;
    double sum = 0.0;
    for (const std::string& joint : joints) {
        const toml::node* node = table.get(joint);
        if (node == nullptr) fail(prefix + " missing " + joint);
        const double value = ik_number(*node, "joint_flexibility." + finger + "." + joint);
        // Written as a negated comparison so that NaN is rejected as well; the same form is used
        // in the later range checks.
        if (!(value > 0.0)) fail(prefix + "." + joint + " must be > 0");
        values.push_back(value);
        sum += value;
    }
    // Values can each be positive and still be too small together: five entries of 1e-13 add up to
    // 5e-13 and are refused.
    if (sum < kMinAlphaSum) fail(prefix + ": sum(alpha) must be > 0");
    for (std::size_t k = 0; k < joints.size(); ++k) alpha[joints[k]] = values[k] / sum;
}

JointFlexibilityParams read_joint_flexibility(const toml::table* weights) {
    JointFlexibilityParams out;
    const toml::table* jf = sub_table(weights, "joint_flexibility");
    // A null table reads as disabled, so jf is known to be non-null from here on. While disabled,
    // the finger tables are not looked at, and mistakes in them go unreported.
    if (!flag_or(jf, "enabled", false, false)) return out;
    out.enabled = true;
    out.eps = ik_number_or(jf, "eps", out.eps);
    // K has no fallback in the text; has_K records that it was given, so that a K from the file
    // can be told from the default.
    if (const toml::node* k = jf->get("K")) {
        out.K = ik_number(*k, "joint_flexibility.K");
        out.has_K = true;
    }
    // Key order decides which missing or bad key is reported first. The thumb
    // has an extra roll joint in its middle segment.
    static const std::vector<std::string_view> kThumbJointWords{
        "_abduction_joint", "_proximal_joint",    "_roll_joint",
        "_middle_joint",    "_middle_roll_joint", "_distal_joint"};
    static const std::vector<std::string_view> kFingerJointWords{
        "_abduction_joint", "_roll_joint", "_proximal_joint", "_middle_joint", "_distal_joint"};
    // Once the feature is enabled, all five finger tables are required, each with its complete
    // joint list.
    for (const std::string finger : {"thumb", "index", "middle", "ring", "little"}) {
        const toml::table* table = jf->get_as<toml::table>(finger);
        if (table == nullptr) fail("ik_config: joint_flexibility." + finger + " missing");
        std::vector<std::string> joints;
        for (std::string_view word : finger == "thumb" ? kThumbJointWords : kFingerJointWords) {
            // The joined name, such as index_middle_joint, serves both as the TOML key and as the
            // key in the alpha map.
            joints.push_back(finger + std::string(word));
        }
        read_finger_alpha(*table, finger, joints, out.alpha);
    }
    return out;
}

SoftLimitParams read_soft_limits(const toml::table* anatomy) {
    constexpr std::string_view section = "anatomy.soft_limits";
    SoftLimitParams out;
    const toml::table* sl = sub_table(anatomy, "soft_limits");
    if (sl == nullptr) return out;
    out.enabled = flag_or(sl, "enabled", false, false);
    // w_neg decides whether the remaining keys are read. Without it only the enabled flag is taken
    // and the other fields keep their defaults; with it, w_neg_abd becomes mandatory.
    if (sl->get("w_neg") == nullptr) return out;
    out.w_neg = ik_required_number(*sl, "w_neg", section);
    out.w_neg_abd = ik_required_number(*sl, "w_neg_abd", section);
    if (!(out.w_neg >= 0.0) || !(out.w_neg_abd >= 0.0)) {
        fail("ik_config: anatomy.soft_limits w_neg/w_neg_abd must be >= 0");
    }
    // With both weights at zero the penalty would have no effect, so a default-constructed result
    // is returned and the enabled flag read above is dropped.
    if (out.w_neg == 0.0 && out.w_neg_abd == 0.0) return SoftLimitParams{};
    // The default of 3 degrees is stored as about 0.0524 rad.
    const double tau_deg = ik_number_or(sl, "tau_deg", 3.0);
    if (!(tau_deg > 0.0)) fail("ik_config: anatomy.soft_limits.tau_deg must be > 0");
    out.tau_rad = tau_deg * kRadPerDeg;
    return out;
}

// Shared by the anatomy section and its disturb override, with section only naming the culprit in
// the message. The angles are compared in radians although the messages name the degree keys;
// scaling by a positive factor keeps their order. Equal start and full angles are refused.
void check_fist_pose(const FistPoseParams& fist, std::string_view section) {
    if (!(fist.flex_full_rad > fist.flex_start_rad)) {
        fail("ik_config: " + std::string(section) + " flex_full_deg must be > flex_start_deg");
    }
    if (!(fist.w_abd >= 0.0) || !(fist.w_roll >= 0.0) || !(fist.w_flex >= 0.0)) {
        fail("ik_config: " + std::string(section) + " weights must be >= 0");
    }
}

FistPoseParams read_fist_pose(const toml::table* anatomy) {
    constexpr std::string_view section = "anatomy.fist_pose";
    FistPoseParams out;
    const toml::table* fp = sub_table(anatomy, "fist_pose");
    // When the pose is disabled or absent, the defaults are returned without reading or checking
    // the other keys; past this point fp is non-null and all five numbers are required.
    if (!flag_or(fp, "enabled", false, false)) return out;
    out.enabled = true;
    out.flex_start_rad = ik_required_number(*fp, "flex_start_deg", section) * kRadPerDeg;
    out.flex_full_rad = ik_required_number(*fp, "flex_full_deg", section) * kRadPerDeg;
    out.w_abd = ik_required_number(*fp, "w_abd", section);
    out.w_roll = ik_required_number(*fp, "w_roll", section);
    out.w_flex = ik_required_number(*fp, "w_flex", section);
    check_fist_pose(out, section);
    return out;
}

// Accepts either an array or a single string, so fingers = "index" works like a list of one. Array
// elements that are not strings are skipped, and if nothing is left the four long fingers are
// used. Order and duplicates are kept as written.
std::vector<std::string> read_pinch_fingers(const toml::table& pinch) {
    std::vector<std::string> fingers;
    if (const toml::node* node = pinch.get("fingers")) {
        if (const toml::array* array = node->as_array()) {
            for (const toml::node& element : *array) {
                if (const auto* s = element.as_string()) fingers.push_back(s->get());
            }
        } else if (const auto* s = node->as_string()) {
            fingers.push_back(s->get());
        }
    }
    if (fingers.empty()) fingers = {"index", "middle", "ring", "little"};
    for (const std::string& name : fingers) {
        // The thumb would also fail the test below, but gets its own message because it is a real
        // finger name that is not allowed here.
        if (name == "thumb") fail("ik_config: contact.pinch.fingers must not include thumb");
        if (name != "index" && name != "middle" && name != "ring" && name != "little") {
            fail("ik_config: contact.pinch.fingers unknown: " + name);
        }
    }
    return fingers;
}

void check_pinch(const PinchParams& p) {
    // Conditions state what must hold, so a NaN, which makes a comparison false, counts as a
    // failure. The first failing check throws, so only one problem is reported at a time.
    const auto check = [](bool ok, std::string_view what) {
        if (!ok) fail("ik_config: contact.pinch " + std::string(what));
    };
    check(p.d_far_m > 0.0, "d_far_m must be > 0");
    check(p.d_near_m >= 0.0 && p.d_near_m < p.d_far_m, "d_near_m must be >= 0 and < d_far_m");
    // Being ordered is not enough: far 0.01 with near 0.00995 passes the line above, but leaves a
    // ramp of only 0.00005 m and is refused here.
    check(p.d_far_m - p.d_near_m >= kMinPinchRampM, "d_far_m - d_near_m must be >= 1e-4");
    check(p.d_contact_m >= 0.0, "d_contact_m must be >= 0");
    check(p.w_pinch >= 0.0, "w_pinch must be >= 0");
    check(p.c_thumb_min >= 0.0 && p.c_thumb_min <= 1.0, "c_thumb_min must be in [0, 1]");
    check(p.alpha_thumb > 0.0 && p.alpha_thumb <= 1.0, "alpha_thumb must be in (0, 1]");
    check(p.alpha_max > 0.0 && p.alpha_max <= 1.0, "alpha_max must be in (0, 1]");
    check(p.refine_gain >= 0.0, "refine_gain must be >= 0");
    // The refine distance is constrained only when the gain is positive; with a gain of 0 it may
    // be at or below the contact distance.
    check(!(p.refine_gain > 0.0) || p.d_refine_m > p.d_contact_m,
          "d_refine_m must be > d_contact_m when refine_gain > 0");
}

PinchParams read_pinch(const toml::table* contact) {
    constexpr std::string_view section = "contact.pinch";
    const toml::table* pt = sub_table(contact, "pinch");
    // A missing table gives the defaults, but a present one must supply all ten numbers and pass
    // the checks even when enabled is false.
    if (pt == nullptr) return PinchParams{};
    PinchParams p;
    p.enabled = flag_or(pt, "enabled", false, false);
    p.fingers = read_pinch_fingers(*pt);
    p.d_far_m = ik_required_number(*pt, "d_far_m", section);
    p.d_near_m = ik_required_number(*pt, "d_near_m", section);
    p.d_contact_m = ik_required_number(*pt, "d_contact_m", section);
    p.w_pinch = ik_required_number(*pt, "w_pinch", section);
    p.d_wta_margin_m = ik_required_number(*pt, "d_wta_margin_m", section);
    p.c_thumb_min = ik_required_number(*pt, "c_thumb_min", section);
    p.alpha_thumb = ik_required_number(*pt, "alpha_thumb", section);
    p.alpha_max = ik_required_number(*pt, "alpha_max", section);
    p.d_refine_m = ik_required_number(*pt, "d_refine_m", section);
    p.refine_gain = ik_required_number(*pt, "refine_gain", section);
    // This refusal applies even if pinch itself is disabled. A missing capsule_slide table reads
    // as off.
    if (flag_or(sub_table(pt, "capsule_slide"), "enabled", false, false)) {
        fail("ik_config: contact.pinch.capsule_slide.enabled=true: sliding along the finger "
             "surface is not available in this library; set enabled=false");
    }
    check_pinch(p);
    return p;
}

// Edits a fist pose that already holds the anatomy settings, so a key left out here keeps the
// inherited value.
void read_disturbed_fist_pose(const toml::table& fp, FistPoseParams& fist) {
    constexpr std::string_view section = "disturb.fist_pose";
    if (const toml::node* node = fp.get("enabled")) {
        // A value that is neither boolean nor integer leaves the inherited flag alone instead of
        // switching it off.
        fist.enabled = flag_value(*node).value_or(fist.enabled);
    }
    // Scaling is applied only to a number just read from the text; an inherited angle is already
    // in radians and must not be converted again.
    const auto replace = [&](std::string_view key, double& field, double scale) {
        if (fp.get(key) != nullptr) field = ik_required_number(fp, key, section) * scale;
    };
    replace("flex_start_deg", fist.flex_start_rad, kRadPerDeg);
    replace("flex_full_deg", fist.flex_full_rad, kRadPerDeg);
    replace("w_abd", fist.w_abd, 1.0);
    replace("w_roll", fist.w_roll, 1.0);
    replace("w_flex", fist.w_flex, 1.0);
    // The merged result needs its own check, because values that are fine apart can clash: an
    // inherited full angle of 60 degrees with an overriding start of 70 fails here.
    check_fist_pose(fist, section);
}

CurlParams read_curl(const toml::table* disturb) {
    CurlParams curl;
    const toml::table* ct = sub_table(disturb, "curl");
    if (ct == nullptr) return curl;
    // The presence of the table is enough to switch curl on. Only an explicit false or 0 turns it
    // off, in contrast to the other feature tables, which need an explicit enable.
    curl.enabled = flag_or(ct, "enabled", true, true);
    curl.pip_over_mcp = ik_number_or(ct, "pip_over_mcp", curl.pip_over_mcp);
    curl.dip_over_mcp = ik_number_or(ct, "dip_over_mcp", curl.dip_over_mcp);
    curl.w = ik_number_or(ct, "w", curl.w);
    curl.step_enter_rad = ik_number_or(ct, "step_enter_rad", curl.step_enter_rad);
    curl.step_rad = ik_number_or(ct, "step_rad", curl.step_rad);
    // One combined test covers all five numbers, so the message cannot tell which of them was
    // negative or NaN.
    if (!(curl.pip_over_mcp >= 0.0 && curl.dip_over_mcp >= 0.0 && curl.w >= 0.0 &&
          curl.step_enter_rad >= 0.0 && curl.step_rad >= 0.0)) {
        fail("ik_config: disturb.curl ratios, weight, and steps must be >= 0");
    }
    return curl;
}

// The caller must have filled weights, pinch, soft_limits and fist_pose in cfg, since they seed
// the result. They are copied before the null check so that a config without a disturb table still
// inherits them. w_pos is not inherited and starts from the default in DisturbParams.
DisturbParams read_disturb(const toml::table* dt, const IkConfig& cfg) {
    DisturbParams d;
    d.w_rot = cfg.weights.w_rot;
    d.w_reg = cfg.weights.w_reg;
    d.w_reg_smooth = cfg.weights.w_reg_smooth;
    d.pinch_enabled = cfg.pinch.enabled;
    d.soft_limits_enabled = cfg.soft_limits.enabled;
    d.fist_pose = cfg.fist_pose;
    if (dt == nullptr) return d;

    d.immediate_enter_below = ik_number_or(dt, "immediate_enter_below", d.immediate_enter_below);
    d.accumulated_enter_below =
        ik_number_or(dt, "accumulated_enter_below", d.accumulated_enter_below);
    d.accumulated_enter_frames =
        count_or(dt, "accumulated_enter_frames", d.accumulated_enter_frames);
    d.exit_above = ik_number_or(dt, "exit_above", d.exit_above);
    d.enter_ms = count_or(dt, "enter_ms", d.enter_ms);
    d.enter_abort_ms = count_or(dt, "enter_abort_ms", d.enter_abort_ms);
    d.exit_hold_ms = count_or(dt, "exit_hold_ms", d.exit_hold_ms);
    d.leave_ms = count_or(dt, "leave_ms", d.leave_ms);
    d.fist_ms = count_or(dt, "fist_ms", d.fist_ms);
    // Inside a disturb table the entry hold is on unless stated otherwise, but a value of another
    // type turns it off.
    d.entry_hold_enabled = flag_or(dt, "entry_hold_enabled", true, false);
    d.entry_hold_ms = count_or(dt, "entry_hold_ms", d.entry_hold_ms);
    d.entry_hold_w0 = ik_number_or(dt, "entry_hold_w0", d.entry_hold_w0);
    d.entry_hold_w1 = ik_number_or(dt, "entry_hold_w1", d.entry_hold_w1);
    d.w_pos = ik_number_or(dt, "w_pos", d.w_pos);
    d.w_rot = ik_number_or(dt, "w_rot", d.w_rot);
    d.w_reg = ik_number_or(dt, "w_reg", d.w_reg);
    d.w_reg_smooth = ik_number_or(dt, "w_reg_smooth", d.w_reg_smooth);
    d.pinch_enabled = flag_or(dt, "pinch_enabled", d.pinch_enabled, false);
    d.soft_limits_enabled = flag_or(dt, "soft_limits_enabled", d.soft_limits_enabled, false);

    // Runs on the merged values, so overriding one gate can clash with the default of another.
    // Gates of 0.2, 0.4 and 0.6 pass, while two equal gates fail. A frame count of 0.9 has already
    // been truncated to 0 and is refused.
    const bool gates_ok = d.immediate_enter_below >= 0.0 &&
                          d.immediate_enter_below < d.accumulated_enter_below &&
                          d.accumulated_enter_below < d.exit_above && d.exit_above <= 1.0 &&
                          d.accumulated_enter_frames > 0;
    if (!gates_ok) {
        fail("ik_config: disturb enter gates must satisfy 0 <= immediate < accumulated < exit "
             "<= 1, frames > 0");
    }
    // Durations are whole milliseconds by now, so 0.5 has become 0 and fails. Only entry_hold_ms
    // may be 0.
    const bool times_ok = d.enter_ms > 0 && d.enter_abort_ms > 0 && d.exit_hold_ms > 0 &&
                          d.leave_ms > 0 && d.fist_ms > 0 && d.entry_hold_ms >= 0;
    const bool weights_ok = d.entry_hold_w0 >= 0.0 && d.entry_hold_w1 >= 0.0 && d.w_pos >= 0.0 &&
                            d.w_rot >= 0.0 && d.w_reg >= 0.0 && d.w_reg_smooth >= 0.0;
    if (!times_ok || !weights_ok) fail("ik_config: disturb times must be > 0 and weights >= 0");

    if (const toml::table* fp = dt->get_as<toml::table>("fist_pose")) {
        read_disturbed_fist_pose(*fp, d.fist_pose);
    }
    d.curl = read_curl(dt);
    return d;
}

}  // namespace

IkConfig parse_ik_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Only the parser's description is carried over, so the message does not include the
        // position in the text.
        fail("ik_config TOML parse error: " + std::string(e.description()));
    }

    // Starts with the struct defaults; the reads below pass each field's current value as its own
    // fallback, so an absent key leaves it unchanged.
    IkConfig cfg;
    const toml::table* solver = root.get_as<toml::table>("solver");
    cfg.solver.max_iters_default = count_or(solver, "max_iters_default", cfg.solver.max_iters_default);
    cfg.solver.max_iters_small_err =
        count_or(solver, "max_iters_small_err", cfg.solver.max_iters_small_err);
    cfg.solver.max_iters_mid_err = count_or(solver, "max_iters_mid_err", cfg.solver.max_iters_mid_err);
    cfg.solver.function_tolerance =
        ik_number_or(solver, "function_tolerance", cfg.solver.function_tolerance);

    const toml::table* schedule = root.get_as<toml::table>("schedule");
    cfg.schedule.err_mm_small = ik_number_or(schedule, "err_mm_small", cfg.schedule.err_mm_small);
    cfg.schedule.err_mm_mid = ik_number_or(schedule, "err_mm_mid", cfg.schedule.err_mm_mid);

    const toml::table* weights = root.get_as<toml::table>("weights");
    cfg.weights.w_reg = ik_number_or(weights, "w_reg", cfg.weights.w_reg);
    cfg.weights.w_reg_smooth = ik_number_or(weights, "w_reg_smooth", cfg.weights.w_reg_smooth);
    cfg.weights.w_pos = ik_number_or(weights, "w_pos", cfg.weights.w_pos);
    cfg.weights.w_rot = ik_number_or(weights, "w_rot", cfg.weights.w_rot);
    cfg.joint_flexibility = read_joint_flexibility(weights);

    const toml::table* robust = root.get_as<toml::table>("robust");
    cfg.robust.delta_pos = ik_number_or(robust, "delta_pos", cfg.robust.delta_pos);
    cfg.robust.delta_rot = ik_number_or(robust, "delta_rot", cfg.robust.delta_rot);

    const toml::table* anatomy = root.get_as<toml::table>("anatomy");
    cfg.soft_limits = read_soft_limits(anatomy);
    cfg.fist_pose = read_fist_pose(anatomy);
    cfg.pinch = read_pinch(root.get_as<toml::table>("contact"));
    cfg.disturb = read_disturb(root.get_as<toml::table>("disturb"), cfg);
    return cfg;
}

// Enabled settings pass through untouched. When pinch is disabled, the numbers from the config are
// replaced by the fixed set below, with only the finger list carried over and the flag still off.
PinchParams pinch_params_from_config(const PinchParams& pinch) {
    if (pinch.enabled) return pinch;
    PinchParams fallback;
    fallback.enabled = false;
    fallback.fingers = pinch.fingers;
    // These constants do not go through check_pinch, so edits must keep its rules by hand. As they
    // stand, the ramp is 0.07 - 0.01 = 0.06 m, and the refine distance of 0.004 lies above the
    // contact distance of 0, as the positive gain requires.
    fallback.d_far_m = 0.07;
    fallback.d_near_m = 0.01;
    fallback.d_contact_m = 0.0;
    fallback.w_pinch = 50.0;
    fallback.d_wta_margin_m = 0.0;
    fallback.c_thumb_min = 0.7;
    fallback.alpha_thumb = 0.1;
    fallback.alpha_max = 0.1;
    fallback.d_refine_m = 0.004;
    fallback.refine_gain = 4.0;
    return fallback;
}

}  // namespace zq_ik
