// Stage 3 on measurements made by the model itself: the candidate step's
// grids, the knuckle probe's steps and reset rule, the outer search's tick
// schedule and cancellation, and the driver's write-back.

#include <zq_calib/stage3.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace stage3_search_test {
namespace {

using zq_calib::FrameList;
// Keys for the per-finger solver cache. The order matches finger indices 1 to 4, since index 0 is
// the thumb in every per-finger array here.
const std::vector<std::string> kFour = {"index", "middle", "ring", "little"};

TEST(KnuckleProbeSteps, StepsJumpsAndShifts) {
    struct Case {
        double z;
        int max;
        std::vector<double> steps;
    };
    // A step survives only if it fits the count limit and its target stays high enough: 0.065 -
    // 0.005 = 0.06 is kept, while 0.058 - 0.005 = 0.053 and even 0.054 + 0.005 = 0.059 are
    // dropped. With a limit of 1 the downward step wins, so the order of the list matters too.
    const Case cases[] = {
        {0.077, 2, {-0.005, 0.005}}, {0.077, 1, {-0.005}}, {0.065, 2, {-0.005, 0.005}},
        {0.058, 2, {0.005}},         {0.054, 2, {}},        {0.077, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(zq_calib::knuckle_z_steps(c.z, c.max), c.steps) << c.z << " " << c.max;
    // A jump depends on the sign of a full 5 mm step: down leads to 0.06, up to 0.08. Zero and a
    // smaller move such as 2 mm give no target.
    EXPECT_EQ(zq_calib::knuckle_jump_target(-0.005), 0.06);
    EXPECT_EQ(zq_calib::knuckle_jump_target(0.005), 0.08);
    EXPECT_FALSE(zq_calib::knuckle_jump_target(0.0).has_value());
    EXPECT_FALSE(zq_calib::knuckle_jump_target(0.002).has_value());

    zq_calib::KnuckleSet set{};
    const double z[5] = {0.01, 0.058, 0.064, 0.063, 0.056};
    // x differs per finger and y is 0.004 for all, so the checks below can tell which coordinates
    // are copied, limited or ignored.
    for (int f = 0; f < 5; ++f) set[f] = {0.01 * f, 0.004, z[f]};
    zq_calib::HandCalibState state;
    zq_calib::apply_knuckle_shift(state, set, 0.0);
    EXPECT_EQ(state.calib.palm_mcp[1][2], 0.0);  // no knuckles: nothing happens
    state.calib.has_palm_mcp = true;
    // One shift serves all four fingers. The index needs 2 mm to get from 0.058 to 0.06, so the
    // little finger also rises 2 mm, from 0.056 to 0.058, and may end below 0.06.
    zq_calib::apply_knuckle_shift(state, set, 0.0);
    EXPECT_NEAR(state.calib.palm_mcp[1][2], 0.06, 1e-15);  // raised by 2 mm
    EXPECT_NEAR(state.calib.palm_mcp[4][2], 0.058, 1e-15);
    EXPECT_EQ(state.calib.palm_mcp[2][1], 0.003);
    EXPECT_EQ(state.calib.palm_mcp[0][2], 0.0);  // the thumb is left alone
    EXPECT_EQ(state.calib.palm_mcp[3][0], 0.0);  // so is x
    zq_calib::apply_knuckle_shift(state, set, -0.02);  // clamped to -5 mm, then raised as far as 5 mm allow
    EXPECT_NEAR(state.calib.palm_mcp[1][2], 0.06, 1e-15);
    // Moving the index to 0.07 is a change of 12 mm, and the other fingers keep their distance to
    // it: the middle goes from 0.064 to 0.076. The thumb does not follow.
    zq_calib::set_index_knuckle_z(set, 0.07);
    EXPECT_NEAR(set[1][2], 0.07, 1e-15);
    EXPECT_NEAR(set[2][2], 0.076, 1e-15);
    EXPECT_EQ(set[0][2], 0.01);
}

TEST(Stage3Driver, ThumbKnuckleFromTheFingerKnuckles) {
    zq_calib::StagedCalib staged;
    const double z[4] = {0.077, 0.083, 0.083, 0.077};
    const double lengths[4] = {93.6, 101.8, 99.6, 78.7};
    double bones[5][3] = {};
    // k counts the four fingers, but row 0 of both arrays belongs to the thumb, hence k + 1. Each
    // finger's whole length sits in its first bone and the other two stay zero.
    for (int k = 0; k < 4; ++k) {
        staged.seed.palm_mcp[k + 1][2] = z[k];
        bones[k + 1][0] = lengths[k];
    }
    staged.seed.palm_mcp[0][2] = 0.02;
    // Without the palm knuckle flag the estimate must refuse and leave the thumb's z at its old
    // 0.02.
    EXPECT_FALSE(zq_calib::estimate_thumb_knuckle_z(staged, bones));
    EXPECT_EQ(staged.seed.palm_mcp[0][2], 0.02);
    staged.seed.has_palm_mcp = true;
    EXPECT_TRUE(zq_calib::estimate_thumb_knuckle_z(staged, bones));
    EXPECT_NEAR(staged.seed.palm_mcp[0][2], 0.0075, 0.0002);
    // One NaN among the finger knuckles is enough for a refusal, even with the flag set.
    staged.seed.palm_mcp[1][2] = std::nan("");
    EXPECT_FALSE(zq_calib::estimate_thumb_knuckle_z(staged, bones));
}

// Stacked frames made by the model: two anchors (open, fist) and a second
// of clenching at 120 Hz, from a hand whose geometry is `truth`.
class Stage3Model : public ::testing::Test {
protected:
    void SetUp() override {
        zq_calib::HandCalibration seed;
        // A fatal failure here makes gtest skip the test body, so no test runs on a half-filled
        // seed.
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_ik_default_calibration_toml(ZQ_IK_HAND_RIGHT), &seed, nullptr));
        // Has to be set before the state is built from the seed: without this flag a knuckle shift
        // does nothing, and the probe tests need knuckles that move.
        seed.has_palm_mcp = true;
        state_ = zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
        // 0.25 s at 120 Hz is 30 motion rows; with the two anchors that makes the 32 inner frames
        // the outer search test expects.
        config_.stage3.duration_s = 0.25;
        // Small bins keep the candidate steps cheap.
        config_.stage3.n_bins = 2;
        config_.stage3.frames_per_bin = 2;
    }

    // Maps curl 0 to the neutral hand and curl 1 to a fist. The distal joint follows the middle
    // one at 0.67, so a full curl gives 1.2, 1.3 and 0.871 rad. The thumb and all other joints
    // stay neutral.
    Eigen::VectorXd pose(const zq_calib::CalibHandModel& model, const zq_calib::CalibModelLayout& layout,
                         double curl) const {
        Eigen::VectorXd q = zq_calib::neutral_q(model);
        for (int k = 0; k < 4; ++k) {
            q[layout.proximal_q[k]] = 1.2 * curl;
            q[layout.middle_q[k]] = 1.3 * curl;
            q[layout.distal_q[k]] = 0.67 * 1.3 * curl;
        }
        return q;
    }

    // Fills P_, Q_ and t_ from the forward model of `truth`, so a test knows the geometry that the
    // search ought to approach. It returns void because gtest's ASSERT macros need that.
    void measure(const zq_calib::HandCalibState& truth, int motion) {
        zq_calib::CalibHandModel model;
        zq_calib::CalibModelLayout layout;
        std::string error;
        ASSERT_TRUE(zq_calib::build_calib_model("", truth, &model, &layout, &error)) << error;
        kinematics::Data data(model);
        // Rows 0 and 1 are the anchors, so motion frame i sits in row i + 2. P_ and Q_ therefore
        // have two rows more than t_ has stamps.
        const int n = motion + 2;
        P_.resize(n, 15);
        Q_.resize(n, 20);
        t_.clear();
        double pos[15], quat[20];
        for (int r = 0; r < n; ++r) {
            // One clench takes 60 rows, or 0.5 s: row 2 is open, row 32 a full fist, row 62 open
            // again. The tests that build joint rows repeat this formula, so a change here must be
            // made there as well.
            const double curl = r == 0 ? 0.0 : r == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * M_PI * (r - 2) / 60.0);
            zq_calib::model_coil_poses(model, data, layout, pose(model, layout, curl), Eigen::Matrix3d::Identity(),
                                       Eigen::Vector3d::Zero(), pos, quat);
            // The model writes its arrays column by column with five coils per column, while a row
            // of P_ or Q_ keeps each coil's values together. For coil 2 and z, pos[12] goes to
            // column 8 of P_.
            for (int c = 0; c < 5; ++c) {
                for (int k = 0; k < 3; ++k) P_(r, 3 * c + k) = pos[c + 5 * k];
                for (int k = 0; k < 4; ++k) Q_(r, 4 * c + k) = quat[c + 5 * k];
            }
        }
        // Nanoseconds, rounded from the frame index each time so that no error builds up: 0,
        // 8333333, 16666667.
        for (int i = 0; i < motion; ++i) t_.push_back(std::llround(i * 1e9 / 120.0));
    }

    zq_calib::HandCalibState state_;
    zq_calib::CalibIkConfig config_;
    Eigen::MatrixXd P_, Q_;
    std::vector<std::int64_t> t_;
};

TEST_F(Stage3Model, OuterSearchRunsTheShippedSchedule) {
    zq_calib::HandCalibState truth = state_;
    // A shorter index and a longer ring, with the middle unchanged between them, give the search
    // an order of scales to recover.
    truth.finger_scale[1] = 0.9, truth.finger_scale[3] = 1.1;
    measure(truth, 40);
    const zq_calib::HandCalibState out =
        zq_calib::stage3_outer_search(state_, "", P_, Q_, config_, 2, t_.data(), 40, nullptr);
    // Ticks come in pairs, \"sf\" then \"ratio\", so the log holds one or two full pairs and never
    // an odd count.
    ASSERT_TRUE(out.round_log.size() == 2 || out.round_log.size() == 4) << out.round_log.size();
    // The search changes finger geometry only; the orientation figures must not move from one
    // round to the next.
    for (const zq_calib::OuterRound& r : out.round_log) {
        EXPECT_EQ(r.ori_delta_deg, 0.0);
        EXPECT_FALSE(r.ori_warn);
        EXPECT_EQ(r.ori_rmse_rad, out.round_log[0].ori_rmse_rad);
    }
    EXPECT_EQ(out.round_log[0].phase_summary, "sf");
    EXPECT_EQ(out.round_log[1].phase_summary, "ratio");
    EXPECT_EQ(out.round_log[0].finger_phase[0], "sf");
    EXPECT_EQ(out.inner_frames.size(), 32u);
    EXPECT_EQ(out.joint_rows.rows(), 32);
    // Only the order of the scales is checked, not their values. The thumb takes no part and keeps
    // its scale exactly.
    EXPECT_LT(out.finger_scale[1], out.finger_scale[2]);
    EXPECT_LT(out.finger_scale[2], out.finger_scale[3]);
    EXPECT_EQ(out.finger_scale[0], state_.finger_scale[0]);
    if (out.round_log.size() == 4) EXPECT_EQ(out.round_log[3].phase_summary, "ratio");

    // With the cap at zero no tick runs; the geometry is the input's.
    zq_calib::CalibIkConfig none = config_;
    none.stage3.sf_max_rounds = none.stage3.ratio_max_rounds = none.stage3.max_outer_rounds = 0;
    const zq_calib::HandCalibState still = zq_calib::stage3_outer_search(state_, "", P_, Q_, none, 2, t_.data(), 40,
                                                                          nullptr);
    EXPECT_TRUE(still.round_log.empty());
    for (int g = 1; g < 5; ++g) EXPECT_EQ(still.finger_scale[g], state_.finger_scale[g]);
}

TEST_F(Stage3Model, CancelBeforeTheFirstTick) {
    measure(state_, 30);
    // Raised before the call, so the search has to look at the flag before it finishes any work.
    // It reports the stop by throwing, not by returning a partial state.
    std::atomic<bool> cancel{true};
    try {
        zq_calib::stage3_outer_search(state_, "", P_, Q_, config_, 2, t_.data(), 30, &cancel);
        ADD_FAILURE() << "no cancel";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cancelled");
    }
}

// The probe on a fixed plan: the knuckles of the measured hand are 5 mm
// further along +Z than the reference, or equal to it.
TEST_F(Stage3Model, KnuckleProbeMovesOnlyForARealGain) {
    struct Case {
        const char* name;
        double truth_dz;       // measured hand's knuckles against the reference
        double state_dz;       // state's knuckles against the reference before the call
        bool result;
        double expect_index_dz;
    };
    // The third case returns true although no step pays off: the state was 1 mm off and is put
    // back on the reference, which counts as a move. In the second there is nothing to put back,
    // so the result is false.
    const Case cases[] = {
        {"knuckles 5 mm further", 0.005, 0.0, true, 0.005},
        {"reference right, state equal", 0.0, 0.0, false, 0.0},
        {"reference right, state off", 0.0, 0.001, true, 0.0},
    };
    for (const Case& c : cases) {
        zq_calib::HandCalibState truth = state_;
        for (int f = 1; f < 5; ++f) truth.calib.palm_mcp[f][2] += c.truth_dz;
        measure(truth, 60);
        zq_calib::HandCalibState state = state_;
        for (int f = 1; f < 5; ++f) state.calib.palm_mcp[f][2] += c.state_dz;
        // Taken from the untouched fixture state, not from the shifted copy, so that case three
        // starts away from its reference.
        const zq_calib::KnuckleSet reference = zq_calib::knuckle_set_of(state_);

        zq_calib::CalibHandModel model;
        zq_calib::CalibModelLayout layout;
        std::string error;
        // The model is built from the state under test, never from `truth`; only the measurements
        // know the real knuckles.
        ASSERT_TRUE(zq_calib::build_calib_model("", state, &model, &layout, &error));
        kinematics::Data data(model);
        const auto plan = zq_calib::plan_stage3_keyframes(state, P_, config_, 2, t_.data(), 60, model);
        // Joint rows that fit the measured hand.
        Eigen::MatrixXd rows(static_cast<Eigen::Index>(plan.frames.size()), layout.nq);
        for (std::size_t k = 0; k < plan.frames.size(); ++k) {
            // Plan frames are row numbers in P_, anchors included, so the anchor cases and the
            // offset of 2 apply here as in measure().
            const std::int64_t r = plan.frames[k];
            const double curl = r == 0 ? 0.0 : r == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * M_PI * (r - 2) / 60.0);
            rows.row(static_cast<Eigen::Index>(k)) = pose(model, layout, curl).transpose();
        }
        // Each solver is built on its own Data. The unique_ptr keeps that object's address fixed
        // while the vector grows, and declaring the vector before the cache makes it outlive the
        // solvers.
        std::vector<std::unique_ptr<kinematics::Data>> datas;
        zq_calib::KeyframeProblemCache solvers;
        for (const std::string& name : kFour) {
            datas.push_back(std::make_unique<kinematics::Data>(model));
            zq_calib::build_keyframe_ik(solvers[name], model, *datas.back(), layout, config_, {name}, false, nullptr,
                                        false, false);
        }
        const bool moved = zq_calib::probe_knuckle_z("", &state, &rows, plan.frames, plan, P_, Q_, config_, &model,
                                                     &data, &layout, &solvers, reference);
        EXPECT_EQ(moved, c.result) << c.name;
        EXPECT_NEAR(state.calib.palm_mcp[1][2] - reference[1][2], c.expect_index_dz, 1e-12) << c.name;
    }
}

TEST_F(Stage3Model, CandidateGridsAndTheirCost) {
    zq_calib::HandCalibState truth = state_;
    truth.finger_scale[1] = 0.8;  // below sf_min of 1.0 below: the best sits at the bound
    measure(truth, 60);
    zq_calib::CalibHandModel model;
    zq_calib::CalibModelLayout layout;
    std::string error;
    ASSERT_TRUE(zq_calib::build_calib_model("", state_, &model, &layout, &error));
    kinematics::Data data(model), solver_data(model);
    const auto plan = zq_calib::plan_stage3_keyframes(state_, P_, config_, 2, t_.data(), 60, model);
    Eigen::MatrixXd rows(static_cast<Eigen::Index>(plan.frames.size()), layout.nq);
    for (std::size_t k = 0; k < plan.frames.size(); ++k) {
        const std::int64_t r = plan.frames[k];
        const double curl = r == 0 ? 0.0 : r == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * M_PI * (r - 2) / 60.0);
        rows.row(static_cast<Eigen::Index>(k)) = pose(model, layout, curl).transpose();
    }
    std::unique_ptr<zq_calib::KeyframeIkProblem> solver;
    zq_calib::build_keyframe_ik(solver, model, solver_data, layout, config_, {"index"}, false, nullptr, false, false);
    const FrameList& keys = plan.finger_keyframes.at("index");
    const auto& weights = plan.finger_weights.at("index");
    FrameList subset;
    // Candidates are scored on this subset of keyframes, and only the winner is solved on all of
    // them. Both sizes are needed to predict the solve counts below.
    zq_calib::scoring_subset(keys, weights, &subset, nullptr);
    const long long per = static_cast<long long>(subset.size()), all = static_cast<long long>(keys.size());

    // Phase "sf" over [1.0, 1.3]: 7 grid scales (the current 1.0 is one of
    // them, scored once) and the fine pass limited to [1.0, 1.05]: 1.01 ..
    // 1.04 are new.
    zq_calib::CalibIkConfig bounded = config_;
    bounded.stage3.sf_min = 1.0;
    zq_calib::HandCalibState off = state_;
    // Ratios away from the centre on purpose, to show that the \"sf\" phase replaces them and does
    // not carry them along.
    off.r_pp[1] = 2.0, off.r_mp[1] = 1.25;
    // The counter is shared by all solves, so it is cleared right before each step that is
    // counted.
    zq_calib::reset_keyframe_solve_stats();
    const auto sf = zq_calib::bilevel_outer_step("", off, "index", "sf", rows, 1.0, plan.frames, keys, weights, P_,
                                                 Q_, bounded, model, data, layout, *solver);
    // 7 grid scales and 4 new fine ones make 11 subset passes, then one pass over all keys for the
    // winner. Scoring a scale twice would break the equality.
    EXPECT_EQ(zq_calib::keyframe_solve_stats().solves, 11 * per + all);
    EXPECT_NEAR(sf.state.finger_scale[1], 1.0, 1e-9);
    EXPECT_EQ(sf.state.r_pp[1], 2.2);  // scored with the centre ratios
    EXPECT_EQ(sf.state.r_mp[1], 1.3);
    EXPECT_TRUE(sf.state.finger_flags[1] && !sf.state.finger_flags[0]);
    EXPECT_EQ(sf.joint_rows.rows(), rows.rows());

    // Phase "ratio": n x n grid (n at least 3) plus the incumbent.
    struct Case {
        int n;
        long long candidates;
    };
    // n = 1 is raised to 3, so it costs the same as n = 3: 3 x 3 + 1 = 10 candidates. For n = 5 it
    // is 5 x 5 + 1 = 26.
    for (const Case& c : {Case{1, 10}, Case{3, 10}, Case{5, 26}}) {
        zq_calib::CalibIkConfig config = config_;
        config.stage3.ratio_grid_n = c.n;
        zq_calib::reset_keyframe_solve_stats();
        zq_calib::bilevel_outer_step("", state_, "index", "ratio", rows, 0.5, plan.frames, keys, weights, P_, Q_,
                                     config, model, data, layout, *solver);
        EXPECT_EQ(zq_calib::keyframe_solve_stats().solves, c.candidates * per + all) << c.n;
    }
    try {
        // A phase name other than the two known ones must throw, not fall back to one of them.
        zq_calib::bilevel_outer_step("", state_, "index", "coil", rows, 1.0, plan.frames, keys, weights, P_, Q_,
                                     config_, model, data, layout, *solver);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bilevel Outer only for sf/ratio");
    }
}

TEST_F(Stage3Model, DriverWritesOnlyTheFourFingers) {
    measure(state_, 40);
    zq_calib::StagedCalib staged(state_.calib);
    // A nonzero offset, so that the comparison below would notice if the driver cleared or rewrote
    // the coil offsets.
    staged.coil_offset_pos[2][1] = 0.0012;
    const zq_calib::StagedCalib before = staged;
    std::string error;
    zq_calib::HandCalibState out;
    const double open_pos[15] = {};  // one anchor alone is no anchor
    // The two anchor rows are cut off because the driver takes anchors as separate arguments; rows
    // and stamps then match at 40.
    ASSERT_TRUE(zq_calib::run_stage3(P_.bottomRows(40), Q_.bottomRows(40), t_.data(), 40, &staged, "", config_,
                                     open_pos, nullptr, nullptr, nullptr, &out, &error, nullptr))
        << error;
    EXPECT_EQ(out.inner_frames.front(), 0);  // no anchors: motion from row 0
    EXPECT_FALSE(out.round_log.empty());
    // Compared byte for byte, with no tolerance: row 0 is the thumb, which must not be written at
    // all, not even with nearly equal values.
    EXPECT_EQ(std::memcmp(staged.bone_lengths[0], before.bone_lengths[0], sizeof before.bone_lengths[0]), 0);
    EXPECT_EQ(std::memcmp(staged.coil_offset_pos, before.coil_offset_pos, sizeof before.coil_offset_pos), 0);
    EXPECT_EQ(std::memcmp(staged.coil_offset_rot_rpy, before.coil_offset_rot_rpy, sizeof before.coil_offset_rot_rpy),
              0);
    EXPECT_TRUE(staged.seed.has_palm_mcp);

    // Bad input is reported through the return value and the error text, not by an exception.
    EXPECT_FALSE(zq_calib::run_stage3(P_, Q_, t_.data(), 40, nullptr, "", config_, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, &error, nullptr));
    EXPECT_EQ(error, "null state");
    zq_calib::StagedCalib bad = before;
    // Clearing one finger's three bones makes its total zero, which is enough to reject the whole
    // seed.
    std::memset(bad.seed.bone_lengths[2], 0, sizeof bad.seed.bone_lengths[2]);
    const zq_calib::StagedCalib bad_before = bad;
    EXPECT_FALSE(zq_calib::run_stage3(P_, Q_, t_.data(), 40, &bad, "", config_, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, &error, nullptr));
    EXPECT_EQ(error, "seed bone total must be positive");
    // A rejected call must leave the caller's bone lengths as they were, including those of the
    // valid fingers.
    EXPECT_EQ(std::memcmp(bad.bone_lengths, bad_before.bone_lengths, sizeof bad.bone_lengths), 0);
}

}  // namespace
}  // namespace stage3_search_test
