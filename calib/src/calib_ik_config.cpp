/*
 * Reads the tuning values of the calibration from TOML into one record, all or nothing. Text and
 * files share a path: a syntax error becomes a message, the six sections are looked up, and each
 * key is read into a scratch record that is copied out only when all of them succeeded. No key has
 * a fallback value, so a key added to the reader must also be added to the built-in text, which
 * passes through the same code. Extra keys in the input are ignored.
 */
#include "calib_ik_config_toml.h"

#include <cmath>

namespace zq_calib {

namespace {

// Reports an absent key and a value of the wrong type alike, for example "calib_ik_config [stage3]
// missing sf_min". The "calib_ik_config" prefix is what map_error_text matches to choose the
// configuration message, so keep it when rewording.
bool missing(std::string_view section, std::string_view key, std::string* error) {
    if (error) {
        *error = "calib_ik_config [";
        *error += section;
        *error += "] missing ";
        *error += key;
    }
    return false;
}

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Reads every key in record order so the first unreadable one is the one
// reported.
bool readAll(const toml::table& in, const toml::table& ou, const toml::table& s3, const toml::table& s4,
             const toml::table& s5, const toml::table& st, CalibIkConfig& c, std::string* e) {
    // The three helpers bind the error pointer and take the field by reference. The field's type
    // thus has to fit the helper: d for double, i for int32, b for bool.
    auto d = [e](const toml::table& t, std::string_view k, double& v, std::string_view s) {
        return cfg_double(t, k, &v, s, e);
    };
    auto i = [e](const toml::table& t, std::string_view k, std::int32_t& v, std::string_view s) {
        return cfg_int(t, k, &v, s, e);
    };
    auto b = [e](const toml::table& t, std::string_view k, bool& v, std::string_view s) {
        return cfg_bool(t, k, &v, s, e);
    };
    auto& n = c.inner_ik;
    // The && chain stops at the first failure, so no later key can overwrite its message. Fields
    // read before that stay filled in c, which is why the caller passes a scratch record.
    const bool innerOk = d(in, "w_reg", n.w_reg, "inner_ik") && d(in, "w_reg_smooth", n.w_reg_smooth, "inner_ik") &&
                         d(in, "w_pos", n.w_pos, "inner_ik") && d(in, "w_rot", n.w_rot, "inner_ik") &&
                         d(in, "w_couple", n.w_couple, "inner_ik") && d(in, "w_abd", n.w_abd, "inner_ik") &&
                         d(in, "w_roll", n.w_roll, "inner_ik") && i(in, "max_iters", n.max_iters, "inner_ik") &&
                         i(in, "warmup_frames", n.warmup_frames, "inner_ik") &&
                         i(in, "warmup_max_iters", n.warmup_max_iters, "inner_ik") &&
                         d(in, "function_tolerance", n.function_tolerance, "inner_ik");
    if (!innerOk) return false;
    auto& o = c.outer;
    const bool outerOk = b(ou, "use_rot", o.use_rot, "outer") && d(ou, "w_s", o.w_s, "outer") &&
                         d(ou, "w_ratio", o.w_ratio, "outer") && d(ou, "w_coil", o.w_coil, "outer") &&
                         d(ou, "w_geom", o.w_geom, "outer") &&
                         d(ou, "static_anchor_weight", o.static_anchor_weight, "outer") &&
                         d(ou, "rmse_improve_min_m", o.rmse_improve_min_m, "outer") &&
                         d(ou, "ori_warn_delta_deg", o.ori_warn_delta_deg, "outer");
    if (!outerOk) return false;
    auto& t3 = c.stage3;
    const bool s3Ok = d(s3, "sf_grid_step", t3.sf_grid_step, "stage3") &&
                      d(s3, "sf_fine_step", t3.sf_fine_step, "stage3") &&
                      d(s3, "sf_fine_half", t3.sf_fine_half, "stage3") &&
                      i(s3, "ratio_grid_n", t3.ratio_grid_n, "stage3") &&
                      i(s3, "sf_max_rounds", t3.sf_max_rounds, "stage3") &&
                      i(s3, "ratio_max_rounds", t3.ratio_max_rounds, "stage3") &&
                      i(s3, "max_outer_rounds", t3.max_outer_rounds, "stage3") &&
                      d(s3, "sf_min", t3.sf_min, "stage3") && d(s3, "sf_max", t3.sf_max, "stage3") &&
                      d(s3, "sf_fine_eps", t3.sf_fine_eps, "stage3") &&
                      d(s3, "sf_revisit_rel", t3.sf_revisit_rel, "stage3") &&
                      d(s3, "duration_s", t3.duration_s, "stage3") && i(s3, "n_bins", t3.n_bins, "stage3") &&
                      i(s3, "frames_per_bin", t3.frames_per_bin, "stage3") &&
                      d(s3, "extreme_bin_weight", t3.extreme_bin_weight, "stage3");
    if (!s3Ok) return false;
    auto& t4 = c.stage4;
    const bool s4Ok = d(s4, "duration_s", t4.duration_s, "stage4") && i(s4, "n_bins", t4.n_bins, "stage4") &&
                      i(s4, "frames_per_bin", t4.frames_per_bin, "stage4");
    if (!s4Ok) return false;
    auto& t5 = c.stage5;
    // The key is in millimetres but the record holds metres, so the value goes through a local and
    // is converted once the section has been read: 0.2 becomes 0.0002.
    double budgetMm = 0.0;
    const bool s5Ok = d(s5, "tx_bias_xy_box_mm", t5.tx_bias_xy_box_mm, "stage5") &&
                      i(s5, "tx_bias_grid_n", t5.tx_bias_grid_n, "stage5") &&
                      d(s5, "rmse_budget_mm", budgetMm, "stage5") &&
                      d(s5, "coil_z_max_m", t5.coil_z_max_m, "stage5") &&
                      b(s5, "estimate_thumb_tx_bias", t5.estimate_thumb_tx_bias, "stage5") &&
                      i(s5, "max_outer_rounds", t5.max_outer_rounds, "stage5") &&
                      d(s5, "d_contact_m", t5.d_contact_m, "stage5") &&
                      d(s5, "engage_coil_m", t5.engage_coil_m, "stage5") &&
                      i(s5, "pinch_iters", t5.pinch_iters, "stage5") && d(s5, "w_gap", t5.w_gap, "stage5") &&
                      d(s5, "duration_s", t5.duration_s, "stage5") && d(s5, "outer_hz", t5.outer_hz, "stage5") &&
                      i(s5, "outer_max_frames", t5.outer_max_frames, "stage5");
    if (!s5Ok) return false;
    t5.rmse_budget_m = budgetMm * 0.001;
    // The last section returns its result directly, so success here means that every key was read.
    return d(st, "duration_s", c.static_.duration_s, "static") &&
           d(st, "max_pos_var_m2", c.static_.max_pos_var_m2, "static");
}

// Checks out before calling parse, so a null out costs no parsing or file access. Only TOML parse
// errors are caught; others, such as running out of memory, pass on to the caller, where
// while_loading can wrap them.
bool loadWith(CalibIkConfig* out, std::string* error, const auto& parse) {
    if (!out) return fail(error, "calib_ik_config: null out");
    toml::table root;
    try {
        root = parse();
    } catch (const toml::parse_error& e) {
        // The description holds the reason only; the line and column of the error are not part of
        // the message.
        return fail(error, "calib_ik_config parse: " + std::string(e.description()));
    }
    return parse_calib_ik_config(root, out, error);
}

}  // namespace

bool cfg_double(const toml::table& section, std::string_view key, double* out, std::string_view section_name,
                std::string* error) {
    const toml::node* node = section.get(key);
    if (node && node->is_floating_point()) {
        *out = node->as_floating_point()->get();
        return true;
    }
    // TOML keeps integers and floats apart, so without this branch a weight written as "w_couple =
    // 1" would be reported as missing.
    if (node && node->is_integer()) {
        *out = static_cast<double>(node->as_integer()->get());
        return true;
    }
    return missing(section_name, key, error);
}

bool cfg_int(const toml::table& section, std::string_view key, std::int32_t* out,
             std::string_view section_name, std::string* error) {
    const toml::node* node = section.get(key);
    // Wraps instead of failing: 4294967297, which is 2^32 + 1, is stored as 1.
    if (node && node->is_integer()) {
        *out = static_cast<std::int32_t>(node->as_integer()->get());  // low 32 bits
        return true;
    }
    if (node && node->is_floating_point()) {
        // A float beyond the 64-bit range (or NaN) has no integer value to
        // take the low bits of; converting it would be undefined.
        const double v = std::trunc(node->as_floating_point()->get());
        // The limits lie just inside the 64-bit range of about 9.223e18, so the cast below is
        // defined. After truncation 7.9 gives 7 and -7.9 gives -7, while 5e9 fits 64 bits and then
        // keeps its low 32 bits, 705032704.
        if (std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18) {
            *out = static_cast<std::int32_t>(static_cast<std::int64_t>(v));
            return true;
        }
    }
    // Floats outside the limits end up here too, so they are reported as missing even though the
    // key is present.
    return missing(section_name, key, error);
}

// Takes no substitutes: 1 or "true" in quotes is reported as missing.
bool cfg_bool(const toml::table& section, std::string_view key, bool* out, std::string_view section_name,
              std::string* error) {
    const toml::node* node = section.get(key);
    if (node && node->is_boolean()) {
        *out = node->as_boolean()->get();
        return true;
    }
    return missing(section_name, key, error);
}

bool parse_calib_ik_config(const toml::table& root, CalibIkConfig* out, std::string* error) {
    if (!out) return fail(error, "calib_ik_config: null out");
    // get_as gives null both when the name is absent and when it is not a table, so "outer = 3"
    // fails the check below like a missing section.
    const toml::table* in = root.get_as<toml::table>("inner_ik");
    const toml::table* ou = root.get_as<toml::table>("outer");
    const toml::table* s3 = root.get_as<toml::table>("stage3");
    const toml::table* s4 = root.get_as<toml::table>("stage4");
    const toml::table* s5 = root.get_as<toml::table>("stage5");
    const toml::table* st = root.get_as<toml::table>("static");
    if (!in || !ou || !s3 || !s4 || !s5 || !st) {
        return fail(error, "calib_ik_config missing one of [inner_ik|outer|stage3|stage4|stage5|static]");
    }
    // Keeps *out as it was if any key fails, so a caller can go on using its earlier
    // configuration.
    CalibIkConfig work;
    if (!readAll(*in, *ou, *s3, *s4, *s5, *st, work, error)) return false;
    *out = work;
    return true;
}

// The text is parsed before this returns, so the view need only stay valid during the call.
bool load_calib_ik_config_text(std::string_view text, CalibIkConfig* out, std::string* error) {
    return loadWith(out, error, [&] { return toml::parse(text); });
}

// A file that cannot be opened raises the same toml++ parse error as bad syntax, so it also comes
// back as a "calib_ik_config parse: " message.
bool load_calib_ik_config_file(const std::string& path, CalibIkConfig* out, std::string* error) {
    return loadWith(out, error, [&] { return toml::parse_file(path); });
}

}  // namespace zq_calib
