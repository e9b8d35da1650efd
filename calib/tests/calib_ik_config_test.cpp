// The calibration configuration: the built-in text against the record's
// table values, the value rules per type, and the refusals.

#include <zq_calib/calib_ik_config.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

using zq_calib::CalibIkConfig;

// Each call returns a fresh string, so a test can edit its text without touching what the next
// test sees.
std::string builtin() { return std::string(zq_calib::builtin_calib_ik_config_text()); }

// The built-in text with one `key = value` line of a section rewritten (or
// dropped when `line` is empty).
std::string withLine(const std::string& section, const std::string& key, const std::string& line) {
    std::string text = builtin();
    const std::size_t start = text.find("[" + section + "]");
    EXPECT_NE(start, std::string::npos);
    // The newline and the " = " pin the whole key: without the newline, max_iters would also match
    // inside warmup_max_iters, and without the " = ", w_reg would match w_reg_smooth.
    const std::size_t at = text.find("\n" + key + " = ", start);
    EXPECT_NE(at, std::string::npos) << key;
    const std::size_t end = text.find('\n', at + 1);
    // The newlines on both sides stay, so an empty line argument leaves a blank line, which is
    // still valid text.
    text.replace(at + 1, end - at - 1, line);
    return text;
}

// EXPECT_TRUE does not end the test, so after a failed load the caller's comparison still runs on
// whatever c holds, and the loader's message is already in the log.
CalibIkConfig parsed(const std::string& text, std::string* error = nullptr) {
    CalibIkConfig c;
    std::string e;
    EXPECT_TRUE(zq_calib::load_calib_ik_config_text(text, &c, &e)) << e;
    if (error) *error = e;
    return c;
}

// Gives back the loader's message so that the caller can compare it. The marker differs from the
// default of 12, so a load that fills in the output before finding the error is caught too.
std::string refusal(const std::string& text) {
    CalibIkConfig c;
    c.inner_ik.max_iters = -99;  // a marker that must survive
    std::string e;
    EXPECT_FALSE(zq_calib::load_calib_ik_config_text(text, &c, &e));
    EXPECT_EQ(c.inner_ik.max_iters, -99);
    return e;
}

TEST(CalibIkConfig, BuiltInTextGivesTheTableValues) {
    CalibIkConfig c;
    // One field in each of three sections is set to a value that differs from the table, so the
    // checks below prove that the loader wrote them and that they are not just initialisers left
    // in place.
    c.inner_ik.w_pos = 0;
    c.stage5.rmse_budget_m = 1;
    c.static_.duration_s = 0;
    std::string error;
    ASSERT_TRUE(zq_calib::load_calib_ik_config_text(builtin(), &c, &error)) << error;
    const CalibIkConfig d;  // the initialisers hold the table
    EXPECT_EQ(c.inner_ik.w_reg, 0.01);
    EXPECT_EQ(c.inner_ik.w_reg_smooth, 2.0);
    EXPECT_EQ(c.inner_ik.w_pos, 200.0);
    EXPECT_EQ(c.inner_ik.w_rot, 0.1);
    EXPECT_EQ(c.inner_ik.w_couple, 1.0);
    EXPECT_EQ(c.inner_ik.w_abd, 0.1);
    EXPECT_EQ(c.inner_ik.w_roll, 0.1);
    EXPECT_EQ(c.inner_ik.max_iters, 12);
    EXPECT_EQ(c.inner_ik.warmup_frames, 3);
    EXPECT_EQ(c.inner_ik.warmup_max_iters, 40);
    EXPECT_EQ(c.inner_ik.function_tolerance, 1e-7);
    EXPECT_TRUE(c.outer.use_rot);
    EXPECT_EQ(c.outer.w_s, 1.0);
    EXPECT_EQ(c.outer.w_ratio, 8.0);
    EXPECT_EQ(c.outer.w_coil, 8.0);
    EXPECT_EQ(c.outer.w_geom, 1.0);
    EXPECT_EQ(c.outer.static_anchor_weight, 8.0);
    EXPECT_EQ(c.outer.rmse_improve_min_m, 0.0002);
    EXPECT_EQ(c.outer.ori_warn_delta_deg, 3.0);
    EXPECT_EQ(c.stage3.sf_grid_step, 0.05);
    EXPECT_EQ(c.stage3.sf_fine_step, 0.01);
    EXPECT_EQ(c.stage3.sf_fine_half, 0.05);
    EXPECT_EQ(c.stage3.ratio_grid_n, 5);
    EXPECT_EQ(c.stage3.sf_max_rounds, 8);
    EXPECT_EQ(c.stage3.ratio_max_rounds, 8);
    EXPECT_EQ(c.stage3.max_outer_rounds, 40);
    EXPECT_EQ(c.stage3.sf_min, 0.7);
    EXPECT_EQ(c.stage3.sf_max, 1.3);
    EXPECT_EQ(c.stage3.sf_fine_eps, 0.03);
    EXPECT_EQ(c.stage3.sf_revisit_rel, 0.03);
    EXPECT_EQ(c.stage3.duration_s, 5.0);
    EXPECT_EQ(c.stage3.n_bins, 5);
    EXPECT_EQ(c.stage3.frames_per_bin, 10);
    EXPECT_EQ(c.stage3.extreme_bin_weight, 6.0);
    EXPECT_EQ(c.stage4.duration_s, 5.0);
    EXPECT_EQ(c.stage4.n_bins, 5);
    EXPECT_EQ(c.stage4.frames_per_bin, 10);
    EXPECT_EQ(c.stage5.tx_bias_xy_box_mm, 5.0);
    EXPECT_EQ(c.stage5.tx_bias_grid_n, 5);
    // The text gives this budget as 0.2 mm and the field holds metres, so the scaling may be off
    // in the last bit. EXPECT_DOUBLE_EQ allows that, where EXPECT_EQ would not.
    EXPECT_DOUBLE_EQ(c.stage5.rmse_budget_m, 0.0002);
    EXPECT_EQ(c.stage5.coil_z_max_m, 0.003);
    EXPECT_TRUE(c.stage5.estimate_thumb_tx_bias);
    EXPECT_EQ(c.stage5.max_outer_rounds, 80);
    EXPECT_EQ(c.stage5.d_contact_m, 0.0);
    EXPECT_EQ(c.stage5.engage_coil_m, 0.06);
    EXPECT_EQ(c.stage5.pinch_iters, 20);
    EXPECT_EQ(c.stage5.w_gap, 1.0);
    EXPECT_EQ(c.stage5.duration_s, 2.0);
    EXPECT_EQ(c.stage5.outer_hz, 20.0);
    EXPECT_EQ(c.stage5.outer_max_frames, 60);
    EXPECT_EQ(c.static_.duration_s, 1.5);
    EXPECT_EQ(c.static_.max_pos_var_m2, 1.0e-6);
    // Comparing d with c ties the initialisers of these two fields to the text: changing one
    // without the other fails here.
    EXPECT_EQ(d.stage5.rmse_budget_m, c.stage5.rmse_budget_m);
    EXPECT_EQ(d.inner_ik.function_tolerance, c.inner_ik.function_tolerance);
}

TEST(CalibIkConfig, BuiltInTextLayout) {
    const std::string text = builtin();
    std::size_t last = 0;
    for (const char* section : {"[inner_ik]", "[static]", "[outer]", "[stage3]", "[stage4]", "[stage5]"}) {
        // The newlines around the name require the header to stand alone on its line, so a mention
        // of it inside a comment does not count.
        const std::size_t at = text.find(std::string("\n") + section + "\n");
        ASSERT_NE(at, std::string::npos) << section;
        EXPECT_GT(at, last) << section;
        last = at;
    }
    // rfind with position 0 can match just at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(text.rfind("# assets/calib_ik_config.toml\n", 0), 0u);
    // Whole numbers are written without a decimal point although the fields are real, so the
    // loader has to accept integers for them. ValueRules checks that.
    EXPECT_NE(text.find("\nw_couple = 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nstatic_anchor_weight = 8\n"), std::string::npos);
    EXPECT_NE(text.find("\nrmse_budget_mm = 0.2\n"), std::string::npos);
    // Comments carry no values: every line is blank, a comment, a section or one key.
    const std::regex line(R"((|#.*|\[[a-z0-9_]+\]|[a-z0-9_]+ = [-+.0-9a-z]+))");
    std::size_t begin = 0;
    while (begin < text.size()) {
        // The walk relies on the text ending in a newline: begin then lands exactly on text.size()
        // and the loop stops.
        const std::size_t end = text.find('\n', begin);
        const std::string l = text.substr(begin, end - begin);
        // regex_match must cover the whole line, so a comment after a value, an upper-case key or
        // a quoted string fails here.
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        begin = end + 1;
    }
}

TEST(CalibIkConfig, ValueRules) {
    EXPECT_EQ(parsed(withLine("inner_ik", "w_couple", "w_couple = 1.0")).inner_ik.w_couple,
              parsed(withLine("inner_ik", "w_couple", "w_couple = 1")).inner_ik.w_couple);
    EXPECT_EQ(parsed(withLine("inner_ik", "w_pos", "w_pos = 200")).inner_ik.w_pos, 200.0);
    // Fractions are cut towards zero. The negative case below tells this from rounding down, which
    // would turn -7.9 into -8.
    EXPECT_EQ(parsed(withLine("inner_ik", "max_iters", "max_iters = 7.9")).inner_ik.max_iters, 7);
    EXPECT_EQ(parsed(withLine("inner_ik", "max_iters", "max_iters = -7.9")).inner_ik.max_iters, -7);
    EXPECT_EQ(parsed(withLine("inner_ik", "max_iters", "max_iters = 12.9")).inner_ik.max_iters, 12);
    // An integer keeps its low 32 bits.
    EXPECT_EQ(parsed(withLine("stage3", "n_bins", "n_bins = 4294967301")).stage3.n_bins, 5);
    // The 3 is an integer in the text, so this covers both reading an integer into a real field
    // and the scaling from millimetres: 3 / 1000 = 0.003.
    EXPECT_DOUBLE_EQ(parsed(withLine("stage5", "rmse_budget_mm", "rmse_budget_mm = 3")).stage5.rmse_budget_m,
                     0.003);
    // Unknown keys and sections are ignored.
    EXPECT_EQ(parsed(builtin() + "\n[extra]\nx = 1\n").inner_ik.max_iters, 12);
}

TEST(CalibIkConfig, Refusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The header is renamed and its keys stay, so the text still parses and the keys now belong to
    // an unknown section, which is ignored. What remains wrong is the absent table.
    std::string noStatic = builtin();
    const std::size_t s = noStatic.find("[static]");
    noStatic.replace(s, 8, "[statics]");
    std::string noStage4 = builtin();
    noStage4.replace(noStage4.find("[stage4]"), 8, "[stage_4]");
    // Two keys are removed, n_bins from stage3 and w_gap from stage5. The expected message names
    // just the first, so the loader stops at the first key it misses.
    std::string twoMissing = withLine("stage3", "n_bins", "");
    {
        const std::size_t at = twoMissing.find("\nw_gap = ");
        twoMissing.replace(at + 1, twoMissing.find('\n', at + 1) - at - 1, "");
    }
    // One message serves for whichever table is absent, so it lists the six names and does not say
    // which one is lacking.
    const std::string sectionError = "calib_ik_config missing one of [inner_ik|outer|stage3|stage4|stage5|static]";
    // A value of the wrong type is reported as missing, as is a real number that no integer can
    // hold, such as inf or 1e300. The last case puts inner_ik = 3 ahead of any header to make it a
    // top-level key, and starts the rest at [static] so that the real [inner_ik] table does not
    // define the name twice.
    const Case cases[] = {
        {withLine("outer", "use_rot", "use_rot = 1"), "calib_ik_config [outer] missing use_rot"},
        {withLine("stage5", "estimate_thumb_tx_bias", "estimate_thumb_tx_bias = \"yes\""),
         "calib_ik_config [stage5] missing estimate_thumb_tx_bias"},
        {withLine("inner_ik", "w_reg", "w_reg = true"), "calib_ik_config [inner_ik] missing w_reg"},
        {withLine("inner_ik", "max_iters", "max_iters = inf"), "calib_ik_config [inner_ik] missing max_iters"},
        {withLine("inner_ik", "max_iters", "max_iters = nan"), "calib_ik_config [inner_ik] missing max_iters"},
        {withLine("inner_ik", "max_iters", "max_iters = 1e300"), "calib_ik_config [inner_ik] missing max_iters"},
        {withLine("static", "max_pos_var_m2", ""), "calib_ik_config [static] missing max_pos_var_m2"},
        {twoMissing, "calib_ik_config [stage3] missing n_bins"},
        {noStatic, sectionError},
        {noStage4, sectionError},
        {"inner_ik = 3\n" + builtin().substr(builtin().find("[static]")), sectionError},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.error);
    // An unclosed header is a syntax error. The words after the prefix come from the parser, so
    // the test fixes the prefix and asks just that something follows it.
    const std::string syntax = refusal("[inner_ik\n");
    EXPECT_EQ(syntax.rfind("calib_ik_config parse: ", 0), 0u) << syntax;
    EXPECT_GT(syntax.size(), std::string("calib_ik_config parse: ").size());
    std::string e;
    // The text is valid here, so the null output is the one thing that can be refused.
    EXPECT_FALSE(zq_calib::load_calib_ik_config_text(builtin(), nullptr, &e));
    EXPECT_EQ(e, "calib_ik_config: null out");
}

TEST(CalibIkConfig, FromFile) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The unique
    // folder keeps parallel runs apart.
    std::string templ = ::testing::TempDir() + "calib_ik_config_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const std::string path = templ + "/calib_ik_config.toml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load opens it. The 9 differs from the default of 5, so it can come just from
    // the file.
    std::ofstream(path) << withLine("stage4", "n_bins", "n_bins = 9");
    CalibIkConfig c;
    std::string e;
    ASSERT_TRUE(zq_calib::load_calib_ik_config_file(path, &c, &e)) << e;
    EXPECT_EQ(c.stage4.n_bins, 9);
    // A file that cannot be opened is reported with the same prefix as a syntax error.
    EXPECT_FALSE(zq_calib::load_calib_ik_config_file(path + ".missing", &c, &e));
    EXPECT_EQ(e.rfind("calib_ik_config parse: ", 0), 0u) << e;
    std::filesystem::remove_all(templ);
}

}  // namespace
