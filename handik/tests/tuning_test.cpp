/*
 * Pins how the tuning text becomes an IkConfig: the values of the built-in text, the defaults for
 * an empty one, the exact error messages and the reader's conversions. Error cases pass a TOML
 * snippet through error_of and compare the whole message, while value cases parse a snippet and
 * hand the config to a small check function. The snippets are put together from shared string
 * fragments, so a change to a fragment, even to its length or last line, affects several cases.
 * The last test covers the step after parsing, where pinch parameters are replaced by a fallback
 * set when pinch is off.
 */
#include <zq_ik/ik_config.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace zq_ik {
namespace tuning_test {
namespace {

// A [contact.pinch] body whose ten numbers pass every check.
const std::string kPinchNumbers =
    "d_far_m = 0.06\nd_near_m = 0.01\nd_contact_m = 0.0\nw_pinch = 135.0\n"
    "d_wta_margin_m = 0.0\nc_thumb_min = 0.65\nalpha_thumb = 0.1\nalpha_max = 0.15\n"
    "d_refine_m = 0.005\nrefine_gain = 10.0\n";

// Returns the message as a copy, or a marker that matches no expected message when the text is
// accepted. Only std::runtime_error is caught, so an exception outside that family escapes and
// fails the test.
std::string error_of(const std::string& text) {
    try {
        parse_ik_config(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// A regression list for the shipped tuning: changing a number in the built-in text means changing
// it here too. Several values differ from the reader's defaults, such as w_pos at 220 against 150,
// so the test also shows that the text is really read.
TEST(BuiltinTuning, YieldsTheTunedValues) {
    const IkConfig c = parse_ik_config(kBuiltinIkConfigToml);
    EXPECT_EQ(c.solver.max_iters_default, 4);
    EXPECT_EQ(c.solver.max_iters_small_err, 2);
    EXPECT_EQ(c.solver.max_iters_mid_err, 3);
    EXPECT_DOUBLE_EQ(c.solver.function_tolerance, 1e-3);
    EXPECT_DOUBLE_EQ(c.schedule.err_mm_small, 5.0);
    EXPECT_DOUBLE_EQ(c.schedule.err_mm_mid, 10.0);
    EXPECT_DOUBLE_EQ(c.weights.w_reg, 0.01);
    EXPECT_DOUBLE_EQ(c.weights.w_reg_smooth, 0.1);
    EXPECT_DOUBLE_EQ(c.weights.w_pos, 220.0);
    EXPECT_DOUBLE_EQ(c.weights.w_rot, 0.08);

    EXPECT_TRUE(c.joint_flexibility.enabled);
    // No K is given in the built-in text, and the reader records that in a flag.
    EXPECT_FALSE(c.joint_flexibility.has_K);
    EXPECT_DOUBLE_EQ(c.joint_flexibility.eps, 0.0001);
    // Within each finger these shares add up to 1, for example 0.3 + 0.1 + 0.02 + 0.25 + 0.08 +
    // 0.25 for the thumb. The reader divides by the finger's sum, so what it yields here are the
    // same shares, and keeping that sum matters when one of them is changed.
    const std::map<std::string, double> alphas{
        {"thumb_abduction_joint", 0.3}, {"thumb_proximal_joint", 0.1},
        {"thumb_roll_joint", 0.02},     {"thumb_middle_joint", 0.25},
        {"thumb_middle_roll_joint", 0.08}, {"thumb_distal_joint", 0.25},
        {"index_abduction_joint", 0.1}, {"index_proximal_joint", 0.3},
        {"index_roll_joint", 0.1},      {"index_middle_joint", 0.3},
        {"index_distal_joint", 0.2},    {"middle_abduction_joint", 0.1},
        {"middle_proximal_joint", 0.3}, {"middle_roll_joint", 0.1},
        {"middle_middle_joint", 0.3},   {"middle_distal_joint", 0.2},
        {"ring_abduction_joint", 0.1},  {"ring_proximal_joint", 0.3},
        {"ring_roll_joint", 0.1},       {"ring_middle_joint", 0.3},
        {"ring_distal_joint", 0.2},     {"little_abduction_joint", 0.15},
        {"little_proximal_joint", 0.3}, {"little_roll_joint", 0.1},
        {"little_middle_joint", 0.3},   {"little_distal_joint", 0.15}};
    // Together with the loop this rules out extra joints as well as missing ones. There are 26:
    // six for the thumb and five for each of four fingers.
    EXPECT_EQ(c.joint_flexibility.alpha.size(), alphas.size());
    for (const auto& [joint, alpha] : alphas) {
        // Compared with a tolerance because dividing by a sum that is not exactly 1 in binary can
        // move the last digits. A missing joint makes at() throw.
        EXPECT_NEAR(c.joint_flexibility.alpha.at(joint), alpha, 1e-12) << joint;
    }

    EXPECT_DOUBLE_EQ(c.robust.delta_pos, 0.0);
    EXPECT_DOUBLE_EQ(c.robust.delta_rot, 0.0);
    EXPECT_TRUE(c.soft_limits.enabled);
    EXPECT_DOUBLE_EQ(c.soft_limits.w_neg, 0.02);
    EXPECT_DOUBLE_EQ(c.soft_limits.w_neg_abd, 0.02);
    // Angles are kept in radians although the text gives degrees: this is 5 degrees.
    EXPECT_DOUBLE_EQ(c.soft_limits.tau_rad, 0.08726646259971647);

    EXPECT_TRUE(c.fist_pose.enabled);
    // The base fist pose runs from 60 to 80 degrees, here in radians.
    EXPECT_DOUBLE_EQ(c.fist_pose.flex_start_rad, 1.0471975511965976);
    EXPECT_DOUBLE_EQ(c.fist_pose.flex_full_rad, 1.3962634015954636);
    EXPECT_DOUBLE_EQ(c.fist_pose.w_abd, 1.0);
    EXPECT_DOUBLE_EQ(c.fist_pose.w_roll, 0.02);
    EXPECT_DOUBLE_EQ(c.fist_pose.w_flex, 0.0);

    // Pinch is off, yet its numbers are read and kept, since the reader demands them as soon as
    // the section exists.
    EXPECT_FALSE(c.pinch.enabled);
    EXPECT_EQ(c.pinch.fingers, (std::vector<std::string>{"index", "middle", "ring", "little"}));
    EXPECT_DOUBLE_EQ(c.pinch.d_far_m, 0.06);
    EXPECT_DOUBLE_EQ(c.pinch.d_near_m, 0.01);
    EXPECT_DOUBLE_EQ(c.pinch.d_contact_m, 0.0);
    EXPECT_DOUBLE_EQ(c.pinch.w_pinch, 135.0);
    EXPECT_DOUBLE_EQ(c.pinch.d_wta_margin_m, 0.0);
    EXPECT_DOUBLE_EQ(c.pinch.c_thumb_min, 0.65);
    EXPECT_DOUBLE_EQ(c.pinch.alpha_thumb, 0.1);
    EXPECT_DOUBLE_EQ(c.pinch.alpha_max, 0.15);
    EXPECT_DOUBLE_EQ(c.pinch.d_refine_m, 0.005);
    EXPECT_DOUBLE_EQ(c.pinch.refine_gain, 10.0);

    const DisturbParams& d = c.disturb;
    // The gates have to rise strictly from immediate through accumulated to exit, here 0.2, 0.6
    // and 0.85; the reader refuses any other order.
    EXPECT_DOUBLE_EQ(d.immediate_enter_below, 0.2);
    EXPECT_DOUBLE_EQ(d.accumulated_enter_below, 0.6);
    EXPECT_EQ(d.accumulated_enter_frames, 5);
    EXPECT_DOUBLE_EQ(d.exit_above, 0.85);
    EXPECT_EQ(d.enter_ms, 40);
    EXPECT_EQ(d.enter_abort_ms, 500);
    EXPECT_EQ(d.exit_hold_ms, 1000);
    EXPECT_EQ(d.leave_ms, 1000);
    EXPECT_EQ(d.fist_ms, 40);
    EXPECT_TRUE(d.entry_hold_enabled);
    EXPECT_EQ(d.entry_hold_ms, 200);
    EXPECT_DOUBLE_EQ(d.entry_hold_w0, 10.01);
    EXPECT_DOUBLE_EQ(d.entry_hold_w1, 0.15);
    EXPECT_DOUBLE_EQ(d.w_pos, 5.0);
    EXPECT_DOUBLE_EQ(d.w_rot, 0.12);
    EXPECT_DOUBLE_EQ(d.w_reg, 0.01);
    EXPECT_DOUBLE_EQ(d.w_reg_smooth, 0.1);
    EXPECT_FALSE(d.pinch_enabled);
    // Off here although the base soft limits are on, so the two flags can differ.
    EXPECT_FALSE(d.soft_limits_enabled);
    EXPECT_TRUE(d.fist_pose.enabled);
    // The disturbed fist pose starts earlier than the base one, at 30 degrees instead of 60, and
    // shares its end at 80.
    EXPECT_DOUBLE_EQ(d.fist_pose.flex_start_rad, 0.5235987755982988);
    EXPECT_DOUBLE_EQ(d.fist_pose.flex_full_rad, 1.3962634015954636);
    EXPECT_DOUBLE_EQ(d.fist_pose.w_abd, 2.5);
    EXPECT_DOUBLE_EQ(d.fist_pose.w_roll, 0.02);
    EXPECT_DOUBLE_EQ(d.fist_pose.w_flex, 0.05);
    EXPECT_TRUE(d.curl.enabled);
    EXPECT_DOUBLE_EQ(d.curl.pip_over_mcp, 1.2);
    EXPECT_DOUBLE_EQ(d.curl.dip_over_mcp, 0.5);
    EXPECT_DOUBLE_EQ(d.curl.w, 2.0);
    EXPECT_DOUBLE_EQ(d.curl.step_enter_rad, 0.02);
    EXPECT_DOUBLE_EQ(d.curl.step_rad, 0.08);
}

// What a missing section or key falls back to. These numbers are not the built-in tuning, so a key
// dropped from that text silently changes behaviour: max_iters_default would go from 4 to 2 and
// w_pos from 220 to 150.
TEST(TuningReader, EmptyTextGivesDefaults) {
    const IkConfig c = parse_ik_config("");
    EXPECT_EQ(c.solver.max_iters_default, 2);
    EXPECT_EQ(c.solver.max_iters_small_err, 2);
    EXPECT_EQ(c.solver.max_iters_mid_err, 2);
    EXPECT_DOUBLE_EQ(c.solver.function_tolerance, 0.0005);
    EXPECT_DOUBLE_EQ(c.schedule.err_mm_small, 5.0);
    EXPECT_DOUBLE_EQ(c.schedule.err_mm_mid, 10.0);
    EXPECT_DOUBLE_EQ(c.weights.w_reg, 0.01);
    EXPECT_DOUBLE_EQ(c.weights.w_reg_smooth, 0.2);
    EXPECT_DOUBLE_EQ(c.weights.w_pos, 150.0);
    EXPECT_DOUBLE_EQ(c.weights.w_rot, 0.1);
    EXPECT_FALSE(c.joint_flexibility.enabled);
    EXPECT_TRUE(c.joint_flexibility.alpha.empty());
    EXPECT_FALSE(c.soft_limits.enabled);
    EXPECT_FALSE(c.fist_pose.enabled);
    EXPECT_FALSE(c.pinch.enabled);
    // The list stays empty when the pinch section is absent; the four fingers are filled in only
    // when the section is there.
    EXPECT_TRUE(c.pinch.fingers.empty());
    EXPECT_DOUBLE_EQ(c.pinch.d_far_m, 0.0);
    // The disturb values are set even without a [disturb] section. Its w_rot, w_reg and
    // w_reg_smooth equal the base weights because they are inherited, whereas w_pos has a default
    // of its own, 1 against the base 150.
    const DisturbParams& d = c.disturb;
    EXPECT_DOUBLE_EQ(d.immediate_enter_below, 0.6);
    EXPECT_DOUBLE_EQ(d.accumulated_enter_below, 0.75);
    EXPECT_EQ(d.accumulated_enter_frames, 5);
    EXPECT_DOUBLE_EQ(d.exit_above, 0.8);
    EXPECT_EQ(d.enter_ms, 40);
    EXPECT_EQ(d.enter_abort_ms, 200);
    EXPECT_EQ(d.exit_hold_ms, 1000);
    EXPECT_EQ(d.leave_ms, 350);
    EXPECT_EQ(d.fist_ms, 200);
    EXPECT_TRUE(d.entry_hold_enabled);
    EXPECT_EQ(d.entry_hold_ms, 200);
    EXPECT_DOUBLE_EQ(d.entry_hold_w0, 10.0);
    EXPECT_DOUBLE_EQ(d.entry_hold_w1, 0.15);
    EXPECT_DOUBLE_EQ(d.w_pos, 1.0);
    EXPECT_DOUBLE_EQ(d.w_rot, 0.1);
    EXPECT_DOUBLE_EQ(d.w_reg, 0.01);
    EXPECT_DOUBLE_EQ(d.w_reg_smooth, 0.2);
    EXPECT_FALSE(d.pinch_enabled);
    EXPECT_FALSE(d.soft_limits_enabled);
    EXPECT_FALSE(d.fist_pose.enabled);
    // Curl is on unless switched off, unlike the base soft limits, fist pose and pinch.
    EXPECT_TRUE(d.curl.enabled);
    EXPECT_DOUBLE_EQ(d.curl.w, 4.0);
}

struct ErrorCase {
    // Becomes the last part of the test's name, so within a suite it must be unique and made of
    // letters and digits.
    const char* name;
    std::string text;
    std::string message;
};

class TuningErrors : public testing::TestWithParam<ErrorCase> {};

// The whole text is compared, so the key path, the punctuation and the prefix are all part of what
// callers can rely on.
TEST_P(TuningErrors, ExactMessage) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

// Ends inside its table, so a line appended right after it, such as K = "big", still belongs to
// that table.
const std::string kFlexOn = "[weights.joint_flexibility]\nenabled = true\n";
// Covers the index finger alone. Appended after the thumb it moves the first missing section on to
// middle, which shows the order in which fingers are checked.
const std::string kFlexFingers =
    "[weights.joint_flexibility.index]\nindex_abduction_joint = 1\nindex_roll_joint = 1\n"
    "index_proximal_joint = 1\nindex_middle_joint = 1\nindex_distal_joint = 1\n";
// Six equal shares, so after dividing by the sum each thumb joint gets 1/6.
const std::string kThumbAlphas =
    "[weights.joint_flexibility.thumb]\nthumb_abduction_joint = 1\nthumb_proximal_joint = 1\n"
    "thumb_roll_joint = 1\nthumb_middle_joint = 1\nthumb_middle_roll_joint = 1\n"
    "thumb_distal_joint = 1\n";
// Leaves out w_flex on purpose: alone it gives the missing-key error, and a w_flex line appended
// to it completes the table with a valid or a negative weight. It has to come directly after,
// while the table is still open.
const std::string kFist =
    "[anatomy.fist_pose]\nenabled = true\nflex_start_deg = 60\nflex_full_deg = 80\n"
    "w_abd = 1\nw_roll = 0\n";
// Valid gates without a header, so a case must put [disturb] in front. With them in order, the
// frame count added by a case is the only thing left to fail.
const std::string kGates =
    "immediate_enter_below = 0.2\naccumulated_enter_below = 0.6\nexit_above = 0.85\n";

// Numbers sit at the edge of their checks. A frame count of 0.5 is cut to 0 and fails, NaN fails
// the comparisons, 0.06 - 0.05999 leaves a ramp of 1e-5 where 1e-4 is needed, and six shares of
// 1e-14 are each positive but too small as a sum. The offsets 15 and 31 cut the first one or two
// lines from kPinchNumbers, which have 15 and 16 characters. The disturbed fist fails at 30
// degrees because the end it inherits is 0. FirstFaultWins shows that sections are checked in the
// reader's order, not the text's.
INSTANTIATE_TEST_SUITE_P(
    Reader, TuningErrors,
    testing::Values(
        ErrorCase{"NumberAsString", "[weights]\nw_pos = \"220\"\n",
                  "ik_config: expected number at w_pos"},
        ErrorCase{"CountAsBool", "[solver]\nmax_iters_default = true\n",
                  "ik_config: expected number at max_iters_default"},
        ErrorCase{"FlexK", kFlexOn + "K = \"big\"\n", "ik_config: expected number at joint_flexibility.K"},
        ErrorCase{"FlexNoThumb", kFlexOn, "ik_config: joint_flexibility.thumb missing"},
        ErrorCase{"FlexNoIndex", kFlexOn + kThumbAlphas, "ik_config: joint_flexibility.index missing"},
        ErrorCase{"FlexNoMiddle", kFlexOn + kThumbAlphas + kFlexFingers,
                  "ik_config: joint_flexibility.middle missing"},
        ErrorCase{"FlexMissingJoint",
                  kFlexOn + "[weights.joint_flexibility.thumb]\nthumb_abduction_joint = 1\n",
                  "ik_config: joint_flexibility.thumb missing thumb_proximal_joint"},
        ErrorCase{"FlexAlphaText",
                  kFlexOn + "[weights.joint_flexibility.thumb]\nthumb_abduction_joint = \"x\"\n",
                  "ik_config: expected number at joint_flexibility.thumb.thumb_abduction_joint"},
        ErrorCase{"FlexZeroAlphaBeforeSum",
                  kFlexOn + "[weights.joint_flexibility.thumb]\nthumb_abduction_joint = 0\n",
                  "ik_config: joint_flexibility.thumb.thumb_abduction_joint must be > 0"},
        ErrorCase{"FlexTinySum",
                  kFlexOn + "[weights.joint_flexibility.thumb]\nthumb_abduction_joint = 1e-14\n"
                            "thumb_proximal_joint = 1e-14\nthumb_roll_joint = 1e-14\n"
                            "thumb_middle_joint = 1e-14\nthumb_middle_roll_joint = 1e-14\n"
                            "thumb_distal_joint = 1e-14\n",
                  "ik_config: joint_flexibility.thumb: sum(alpha) must be > 0"},
        ErrorCase{"SoftNoAbd", "[anatomy.soft_limits]\nenabled = true\nw_neg = 0.02\n",
                  "ik_config: anatomy.soft_limits missing w_neg_abd"},
        ErrorCase{"SoftAbdText", "[anatomy.soft_limits]\nw_neg = 0.02\nw_neg_abd = [1]\n",
                  "ik_config: expected number at anatomy.soft_limits.w_neg_abd"},
        ErrorCase{"SoftNegative", "[anatomy.soft_limits]\nw_neg = -0.1\nw_neg_abd = 0.0\n",
                  "ik_config: anatomy.soft_limits w_neg/w_neg_abd must be >= 0"},
        ErrorCase{"SoftNan", "[anatomy.soft_limits]\nw_neg = nan\nw_neg_abd = 0.0\n",
                  "ik_config: anatomy.soft_limits w_neg/w_neg_abd must be >= 0"},
        ErrorCase{"SoftTau", "[anatomy.soft_limits]\nw_neg = 0.1\nw_neg_abd = 0.0\ntau_deg = 0\n",
                  "ik_config: anatomy.soft_limits.tau_deg must be > 0"},
        ErrorCase{"FistMissing", kFist, "ik_config: anatomy.fist_pose missing w_flex"},
        ErrorCase{"FistRange",
                  "[anatomy.fist_pose]\nenabled = 1\nflex_start_deg = 80\nflex_full_deg = 80\n"
                  "w_abd = 1\nw_roll = 0\nw_flex = 0\n",
                  "ik_config: anatomy.fist_pose flex_full_deg must be > flex_start_deg"},
        ErrorCase{"FistWeight", kFist + "w_flex = -1\n",
                  "ik_config: anatomy.fist_pose weights must be >= 0"},
        ErrorCase{"PinchOffStillNeedsNumbers", "[contact.pinch]\nenabled = false\n",
                  "ik_config: contact.pinch missing d_far_m"},
        ErrorCase{"PinchThumb", "[contact.pinch]\nfingers = [\"index\", \"thumb\"]\n" + kPinchNumbers,
                  "ik_config: contact.pinch.fingers must not include thumb"},
        ErrorCase{"PinchPinky", "[contact.pinch]\nfingers = [\"pinky\"]\n" + kPinchNumbers,
                  "ik_config: contact.pinch.fingers unknown: pinky"},
        ErrorCase{"PinchFarZero", "[contact.pinch]\nd_far_m = 0.0\n" + kPinchNumbers.substr(15),
                  "ik_config: contact.pinch d_far_m must be > 0"},
        ErrorCase{"PinchNear", "[contact.pinch]\nd_far_m = 0.06\nd_near_m = 0.06\n" +
                                   kPinchNumbers.substr(31),
                  "ik_config: contact.pinch d_near_m must be >= 0 and < d_far_m"},
        ErrorCase{"PinchRamp", "[contact.pinch]\nd_far_m = 0.06\nd_near_m = 0.05999\n" +
                                   kPinchNumbers.substr(31),
                  "ik_config: contact.pinch d_far_m - d_near_m must be >= 1e-4"},
        ErrorCase{"CapsuleSlide",
                  "[contact.pinch]\n" + kPinchNumbers + "[contact.pinch.capsule_slide]\nenabled = 2\n",
                  "ik_config: contact.pinch.capsule_slide.enabled=true: sliding along the finger "
                  "surface is not available in this library; set enabled=false"},
        ErrorCase{"GatesEqual",
                  "[disturb]\nimmediate_enter_below = 0.6\naccumulated_enter_below = 0.6\n",
                  "ik_config: disturb enter gates must satisfy 0 <= immediate < accumulated < exit "
                  "<= 1, frames > 0"},
        ErrorCase{"GatesFramesTruncated", "[disturb]\n" + kGates + "accumulated_enter_frames = 0.5\n",
                  "ik_config: disturb enter gates must satisfy 0 <= immediate < accumulated < exit "
                  "<= 1, frames > 0"},
        ErrorCase{"GatesFramesNan", "[disturb]\n" + kGates + "accumulated_enter_frames = nan\n",
                  "ik_config: disturb enter gates must satisfy 0 <= immediate < accumulated < exit "
                  "<= 1, frames > 0"},
        ErrorCase{"GatesExitAboveOne", "[disturb]\nexit_above = 1.01\n",
                  "ik_config: disturb enter gates must satisfy 0 <= immediate < accumulated < exit "
                  "<= 1, frames > 0"},
        ErrorCase{"FistMsZero", "[disturb]\nfist_ms = 0\n",
                  "ik_config: disturb times must be > 0 and weights >= 0"},
        ErrorCase{"DisturbWeight", "[disturb]\nw_reg_smooth = -0.5\n",
                  "ik_config: disturb times must be > 0 and weights >= 0"},
        ErrorCase{"DisturbWeightText", "[disturb]\nw_pos = \"5\"\n",
                  "ik_config: expected number at w_pos"},
        ErrorCase{"DisturbedFistInheritsOff", "[disturb.fist_pose]\nflex_start_deg = 30\n",
                  "ik_config: disturb.fist_pose flex_full_deg must be > flex_start_deg"},
        ErrorCase{"DisturbedFistText", "[disturb.fist_pose]\nw_abd = \"2\"\n",
                  "ik_config: expected number at disturb.fist_pose.w_abd"},
        ErrorCase{"DisturbedFistWeight",
                  "[disturb.fist_pose]\nflex_start_deg = 10\nflex_full_deg = 20\nw_roll = -1\n",
                  "ik_config: disturb.fist_pose weights must be >= 0"},
        ErrorCase{"Curl", "[disturb.curl]\nstep_rad = -0.1\n",
                  "ik_config: disturb.curl ratios, weight, and steps must be >= 0"},
        ErrorCase{"FirstFaultWins", "[weights]\nw_rot = \"x\"\n[solver]\nmax_iters_mid_err = \"y\"\n",
                  "ik_config: expected number at max_iters_mid_err"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(TuningReader, SyntaxErrorCarriesParserDescription) {
    const std::string message = error_of("[solver\nmax_iters_default = 4\n");
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(message.rfind("ik_config TOML parse error: ", 0), 0u) << message;
    // Something must follow the prefix, but the TOML parser's own wording is left open.
    EXPECT_GT(message.size(), std::string("ik_config TOML parse error: ").size());
}

// Pairs a snippet with a check of only the fields it concerns. A check returns nothing and reports
// through the EXPECT macros, which count towards the running test.
struct ValueCase {
    const char* name;
    std::string text;
    std::function<void(const IkConfig&)> check;
};

class TuningValues : public testing::TestWithParam<ValueCase> {};

TEST_P(TuningValues, Read) {
    IkConfig config;
    // Stops here if the text is refused, so the check never runs on a config that was not filled
    // from it.
    ASSERT_NO_THROW(config = parse_ik_config(GetParam().text));
    GetParam().check(config);
}

using Fingers = std::vector<std::string>;

// Besides the values checked below, the cases fix how odd input is taken: a section that is not a
// table counts as absent, key and section names must match in case, and a flag written as text
// does not switch joint flexibility on, so its missing finger sections are not reported either.
// Integers are accepted where a number is wanted, and 1 and 0 serve as flags.
INSTANTIATE_TEST_SUITE_P(
    Reader, TuningValues,
    testing::Values(
        ValueCase{"IntegerAsNumber", "[weights]\nw_pos = 220\n",
                  [](const IkConfig& c) { EXPECT_DOUBLE_EQ(c.weights.w_pos, 220.0); }},
        ValueCase{"CountTruncates", "[solver]\nmax_iters_default = 3.9\nmax_iters_mid_err = -2.7\n",
                  [](const IkConfig& c) {
                      // Fractions are cut towards zero: 3.9 gives 3 and -2.7 gives -2, where
                      // rounding down would give -3. The negative count also shows that iteration
                      // limits have no range check.
                      EXPECT_EQ(c.solver.max_iters_default, 3);
                      EXPECT_EQ(c.solver.max_iters_mid_err, -2);
                  }},
        ValueCase{"CountSaturates", "[disturb]\nexit_hold_ms = 1e300\n",
                  [](const IkConfig& c) {
                      // A number beyond the 32-bit range is clamped to 2147483647 and not wrapped,
                      // so it still passes the rule that times must be above 0.
                      EXPECT_EQ(c.disturb.exit_hold_ms, std::numeric_limits<std::int32_t>::max());
                  }},
        ValueCase{"SectionNotTableIsAbsent", "weights = 5\n",
                  [](const IkConfig& c) { EXPECT_DOUBLE_EQ(c.weights.w_pos, 150.0); }},
        ValueCase{"KeysAreCaseSensitive", "[Weights]\nw_pos = 1\n[weights]\nW_POS = 2\n",
                  [](const IkConfig& c) { EXPECT_DOUBLE_EQ(c.weights.w_pos, 150.0); }},
        ValueCase{"FlexOffSkipsChecks", "[weights.joint_flexibility]\nenabled = \"yes\"\n",
                  [](const IkConfig& c) { EXPECT_FALSE(c.joint_flexibility.enabled); }},
        ValueCase{"FlexNormalisesAndK",
                  "[weights.joint_flexibility]\nenabled = 1\nK = 3\n" + kThumbAlphas +
                      kFlexFingers +
                      "[weights.joint_flexibility.middle]\nmiddle_abduction_joint = 1\n"
                      "middle_roll_joint = 1\nmiddle_proximal_joint = 1\nmiddle_middle_joint = 1\n"
                      "middle_distal_joint = 1\n[weights.joint_flexibility.ring]\n"
                      "ring_abduction_joint = 1\nring_roll_joint = 1\nring_proximal_joint = 1\n"
                      "ring_middle_joint = 1\nring_distal_joint = 1\n"
                      "[weights.joint_flexibility.little]\nlittle_abduction_joint = 1\n"
                      "little_roll_joint = 1\nlittle_proximal_joint = 1\nlittle_middle_joint = 1\n"
                      "little_distal_joint = 6\n",
                  [](const IkConfig& c) {
                      EXPECT_TRUE(c.joint_flexibility.has_K);
                      EXPECT_DOUBLE_EQ(c.joint_flexibility.K, 3.0);
                      EXPECT_EQ(c.joint_flexibility.alpha.size(), 26u);
                      // Shares are divided per finger, not over the whole hand: the thumb's six
                      // ones give 1/6 each.
                      EXPECT_DOUBLE_EQ(c.joint_flexibility.alpha.at("thumb_roll_joint"), 1.0 / 6.0);
                      // The little finger has four ones and a 6, a sum of 10, so this joint gets 6
                      // / 10.
                      EXPECT_DOUBLE_EQ(c.joint_flexibility.alpha.at("little_distal_joint"), 0.6);
                  }},
        ValueCase{"PinchEmptyFingers", "[contact.pinch]\nfingers = []\n" + kPinchNumbers,
                  [](const IkConfig& c) {
                      // An empty list means the default four fingers, not none; switching pinch
                      // off is left to its enabled flag.
                      EXPECT_EQ(c.pinch.fingers, (Fingers{"index", "middle", "ring", "little"}));
                  }},
        ValueCase{"PinchSingleString", "[contact.pinch]\nfingers = \"ring\"\n" + kPinchNumbers,
                  [](const IkConfig& c) { EXPECT_EQ(c.pinch.fingers, (Fingers{"ring"})); }},
        ValueCase{"PinchSkipsNonStrings",
                  "[contact.pinch]\nenabled = true\nfingers = [\"ring\", 3, \"ring\"]\n" +
                      kPinchNumbers,
                  [](const IkConfig& c) {
                      EXPECT_TRUE(c.pinch.enabled);
                      // The 3 is dropped without an error, while the repeated name is kept, so
                      // code using the list must cope with duplicates.
                      EXPECT_EQ(c.pinch.fingers, (Fingers{"ring", "ring"}));
                  }},
        ValueCase{"SoftZeroWeightsSwitchOff",
                  "[anatomy.soft_limits]\nenabled = true\nw_neg = 0\nw_neg_abd = 0.0\ntau_deg = -1\n",
                  [](const IkConfig& c) {
                      // With both weights at zero the section is switched off despite enabled =
                      // true, and the tau of -1 goes unchecked; with a weight above zero a tau of
                      // 0 is refused. The disturb flag follows the result, not the flag in the
                      // text.
                      EXPECT_FALSE(c.soft_limits.enabled);
                      EXPECT_FALSE(c.disturb.soft_limits_enabled);
                  }},
        ValueCase{"SoftEnabledWithoutWeights", "[anatomy.soft_limits]\nenabled = true\n",
                  [](const IkConfig& c) {
                      // Without either weight key the flag is taken as it stands and the weights
                      // and tau stay 0. As soon as one weight key is present the other is
                      // required.
                      EXPECT_TRUE(c.soft_limits.enabled);
                      EXPECT_DOUBLE_EQ(c.soft_limits.w_neg, 0.0);
                      EXPECT_DOUBLE_EQ(c.soft_limits.tau_rad, 0.0);
                      EXPECT_TRUE(c.disturb.soft_limits_enabled);
                  }},
        ValueCase{"SoftDefaultTau", "[anatomy.soft_limits]\nw_neg = 0.1\nw_neg_abd = 0\n",
                  [](const IkConfig& c) {
                      // The weights are read and tau gets its default of 3 degrees although the
                      // section never says enabled, so a weight alone does not switch soft limits
                      // on.
                      EXPECT_FALSE(c.soft_limits.enabled);
                      EXPECT_DOUBLE_EQ(c.soft_limits.tau_rad, 3.0 * 0.017453292519943295);
                  }},
        ValueCase{"DisturbInheritsPinch",
                  "[contact.pinch]\nenabled = true\n" + kPinchNumbers + "[disturb]\n",
                  [](const IkConfig& c) { EXPECT_TRUE(c.disturb.pinch_enabled); }},
        ValueCase{"DisturbPinchFlagText",
                  "[contact.pinch]\nenabled = true\n" + kPinchNumbers +
                      "[disturb]\npinch_enabled = \"on\"\nentry_hold_enabled = \"on\"\n",
                  [](const IkConfig& c) {
                      // A flag that is present but not a boolean or a number reads as false here.
                      // That overrides both the base pinch setting, which an absent key would
                      // inherit, and the entry hold's default of true.
                      EXPECT_FALSE(c.disturb.pinch_enabled);
                      EXPECT_FALSE(c.disturb.entry_hold_enabled);
                  }},
        ValueCase{"DisturbWeightsInherit", "[weights]\nw_rot = 0.3\nw_reg = 0.4\nw_reg_smooth = 0.5\n",
                  [](const IkConfig& c) {
                      // Inheritance works without a [disturb] section in the text, so raising a
                      // base weight also changes the disturbed solve unless it is set there.
                      EXPECT_DOUBLE_EQ(c.disturb.w_rot, 0.3);
                      EXPECT_DOUBLE_EQ(c.disturb.w_reg, 0.4);
                      EXPECT_DOUBLE_EQ(c.disturb.w_reg_smooth, 0.5);
                  }},
        ValueCase{"GatesEdges", "[disturb]\nexit_above = 1.0\nimmediate_enter_below = 0\nentry_hold_ms = 0\n",
                  [](const IkConfig& c) {
                      // The outer bounds are inclusive: 0 and 1 are allowed, with the default 0.75
                      // between them. An entry hold of 0 ms passes too, while fist_ms = 0 is
                      // refused.
                      EXPECT_DOUBLE_EQ(c.disturb.exit_above, 1.0);
                      EXPECT_EQ(c.disturb.entry_hold_ms, 0);
                  }},
        ValueCase{"DisturbedFistMerges",
                  kFist + "w_flex = 0\n[disturb.fist_pose]\nenabled = 0\nw_abd = 2.5\n",
                  [](const IkConfig& c) {
                      // The disturbed pose starts as a copy of the base one and takes over only
                      // the keys it names: enabled and w_abd change, the 80 degree end is kept,
                      // and the base pose stays enabled.
                      EXPECT_FALSE(c.disturb.fist_pose.enabled);
                      EXPECT_DOUBLE_EQ(c.disturb.fist_pose.w_abd, 2.5);
                      EXPECT_DOUBLE_EQ(c.disturb.fist_pose.flex_full_rad, c.fist_pose.flex_full_rad);
                      EXPECT_TRUE(c.fist_pose.enabled);
                  }},
        ValueCase{"CurlEnabledText", "[disturb.curl]\nenabled = \"no\"\nw = 0\n",
                  [](const IkConfig& c) {
                      // Here a flag written as text leaves the default of true in place, the
                      // opposite of the [disturb] flags above. A weight of 0 is accepted and does
                      // not clear the flag.
                      EXPECT_TRUE(c.disturb.curl.enabled);
                      EXPECT_DOUBLE_EQ(c.disturb.curl.w, 0.0);
                  }},
        ValueCase{"NanPassesWhereUnchecked", "[weights]\nw_pos = nan\n[robust]\ndelta_rot = inf\n",
                  [](const IkConfig& c) {
                      // Plain weights and the robust widths have no range check, so NaN and
                      // infinity reach the config, whereas the soft limit weights refuse NaN.
                      EXPECT_TRUE(std::isnan(c.weights.w_pos));
                      EXPECT_TRUE(std::isinf(c.robust.delta_rot));
                  }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// While pinch is off, the numbers from the text are replaced by a fixed set and only the finger
// list is carried over. Once it is on, the configured values go through unchanged.
TEST(PinchParams, FallbackWhenDisabled) {
    PinchParams configured = parse_ik_config(kBuiltinIkConfigToml).pinch;
    // Differs from the default four fingers, so the test can tell a list that was carried over
    // from one that was filled in.
    configured.fingers = {"index", "ring"};

    const PinchParams off = pinch_params_from_config(configured);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.fingers, (Fingers{"index", "ring"}));
    // The fallback 0.07 replaces the configured 0.06, and below 50 replaces 135. Values such as
    // d_near_m are the same in both sets and can't show which one was used.
    EXPECT_DOUBLE_EQ(off.d_far_m, 0.07);
    EXPECT_DOUBLE_EQ(off.d_near_m, 0.01);
    EXPECT_DOUBLE_EQ(off.d_contact_m, 0.0);
    EXPECT_DOUBLE_EQ(off.w_pinch, 50.0);
    EXPECT_DOUBLE_EQ(off.d_wta_margin_m, 0.0);
    EXPECT_DOUBLE_EQ(off.c_thumb_min, 0.7);
    EXPECT_DOUBLE_EQ(off.alpha_thumb, 0.1);
    EXPECT_DOUBLE_EQ(off.alpha_max, 0.1);
    EXPECT_DOUBLE_EQ(off.d_refine_m, 0.004);
    EXPECT_DOUBLE_EQ(off.refine_gain, 4.0);

    // The same parameters with only the flag changed, so the difference in the result comes from
    // that flag.
    configured.enabled = true;
    const PinchParams on = pinch_params_from_config(configured);
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.fingers, configured.fingers);
    EXPECT_DOUBLE_EQ(on.d_far_m, configured.d_far_m);
    EXPECT_DOUBLE_EQ(on.w_pinch, configured.w_pinch);
    EXPECT_DOUBLE_EQ(on.refine_gain, configured.refine_gain);
}

}  // namespace
}  // namespace tuning_test
}  // namespace zq_ik
