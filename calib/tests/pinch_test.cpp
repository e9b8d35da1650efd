// The pinch stage's building blocks: candidate lists, the acceptance rule, the bias
// shift and observations, frame subsets and metrics, the solve chains, the
// pooling of the takes and the refinement pass rule.

#include "calib_context.h"
#include "synthetic_takes.h"

#include <zq_calib/calib_model.h>
#include <zq_calib/pinch.h>
#include <zq_calib/zq_calib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zq_calib::PinchMetrics;
using zq_calib::PinchNamePair;

// Parses the built-in seed text for one hand. A parse failure is recorded with EXPECT, so the
// caller still gets a seed and its test runs on after the failure is logged.
zq_calib::HandCalibration defaultSeed(const char* hand) {
    zq_calib::HandCalibration seed;
    std::string error;
    EXPECT_TRUE(zq_calib::load_seed_from_text(zq_calib_default_seed_toml(hand), &seed, &error)) << error;
    seed.hand = hand;
    return seed;
}

// A value is clamped into [lo, hi] first, then offered with its neighbours one step down and one
// step up. A neighbour outside the range is dropped, not clamped, so an end of the range appears
// once: 0.009 in ±0.005 becomes 0.005, keeps 0.00375 below it and loses 0.00625 above it. A zero
// step gives the value alone.
TEST(PinchSearch, StepCandidates) {
    struct Case {
        double v, lo, hi, step;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {-0.003, -0.003, 0.003, 0.0015, {-0.003, -0.0015}},
        {0.0025, -0.005, 0.005, 0.00125, {0.00125, 0.0025, 0.00375}},
        {0.005, -0.005, 0.005, 0.00125, {0.00375, 0.005}},
        {0.009, -0.005, 0.005, 0.00125, {0.00375, 0.005}},  // clamped first
        {0.001, -0.005, 0.005, 0.0, {0.001}},
        {0.001, 0.0, 0.0, 0.001, {0.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = zq_calib::step_candidates(c.v, c.lo, c.hi, c.step);
        // Stops the test on a wrong count, because the loop below indexes the expected list by the
        // size of the result.
        ASSERT_EQ(got.size(), c.expected.size()) << c.v;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-15) << c.v;
    }
}

TEST(PinchSearch, BiasGrid) {
    struct Case {
        int n;
        double box_mm;
        std::vector<double> axis;
    };
    // The box is a half-width in millimetres and the axis is in metres. Four points over ±5 mm lie
    // 10/3 mm apart and skip zero; a count of 1 or 0, or a box of zero width, leaves the single
    // point 0.
    const Case cases[] = {
        {5, 5.0, {-0.005, -0.0025, 0.0, 0.0025, 0.005}},
        {4, 5.0, {-0.005, -0.005 / 3, 0.005 / 3, 0.005}},
        {1, 5.0, {0.0}},
        {0, 5.0, {0.0}},
        {5, 0.0, {0.0}},
    };
    for (const Case& c : cases) {
        zq_calib::CalibIkConfig config;
        config.stage5.tx_bias_grid_n = c.n;
        config.stage5.tx_bias_xy_box_mm = c.box_mm;
        const auto grid = zq_calib::tx_bias_grid(config);
        // The grid is the square of the axis with the first coordinate outermost. For n = 5 it has
        // 25 entries, and entry 7 = 1 * 5 + 2 is (-0.0025, 0.0).
        ASSERT_EQ(grid.size(), c.axis.size() * c.axis.size()) << c.n;
        for (std::size_t i = 0; i < c.axis.size(); ++i)
            for (std::size_t j = 0; j < c.axis.size(); ++j) {
                EXPECT_NEAR(grid[i * c.axis.size() + j].first, c.axis[i], 1e-15);
                EXPECT_NEAR(grid[i * c.axis.size() + j].second, c.axis[j], 1e-15);
            }
    }
}

TEST(PinchEval, AcceptanceRule) {
    zq_calib::CalibIkConfig config;
    // 0.25, 0.5 and 0.75 are exact in binary, so the case that sits right on the budget does not
    // depend on rounding.
    config.stage5.rmse_budget_m = 0.25;
    config.stage5.w_gap = 1.0;
    PinchMetrics base;
    base.coil_rmse_m = 0.5;
    base.gap_m = 2.0;
    base.partner_has_gap[1] = true;
    base.partner_gap_m[1] = 2.0;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double rmse, gap, partner_gap, best;
        bool accepted;
    };
    // The two gap cases would pass on score alone (0.1 + 2.1 = 2.2 and 0.1 + 1.0 = 1.1, both under
    // 2.5), so only the gap rules can refuse them. With a best of 1.5, a score of 0.5 + 1.0 ties
    // and is refused, while 0.4 + 1.0 = 1.4 is accepted.
    const Case cases[] = {
        {"worse by exactly the budget, lower score", 0.75, 1.0, 1.0, inf, true},
        {"past the budget", 0.76, 1.0, 1.0, inf, false},
        {"equal score with a lower gap", 1.0, 1.5, 1.5, inf, false},
        {"gap above the baseline", 0.1, 2.1, 1.0, inf, false},
        {"one partner's gap worse", 0.1, 1.0, 2.1, inf, false},
        {"not below the best so far", 0.5, 1.0, 1.0, 1.5, false},
        {"below the best so far", 0.4, 1.0, 1.0, 1.5, true},
        {"NaN", std::nan(""), 1.0, 1.0, inf, false},
    };
    for (const Case& c : cases) {
        // Starts from the baseline so that the candidate has a gap for the same partner; the
        // per-partner comparison needs both sides.
        PinchMetrics cand = base;
        cand.coil_rmse_m = c.rmse;
        cand.gap_m = c.gap;
        cand.partner_gap_m[1] = c.partner_gap;
        EXPECT_EQ(zq_calib::pinch_candidate_accepted(base, cand, c.best, config), c.accepted) << c.name;
    }
}

// Checks that the shortcut for moving a coil's observations by a bias change agrees with
// recomputing the observations under the new bias. A search that shifts observations instead of
// rebuilding them relies on this, and the left hand adds the mirroring of x.
TEST(PinchEval, LeftHandBiasShiftMatchesMovedObservations) {
    zq_calib::StagedCalib state(defaultSeed("left"));
    // A rotation about all three axes mixes x and y into z, so a shift that left out the base
    // rotation would not match.
    zq_calib::rotation_from_rpy_deg(10.0, -20.0, 35.0, state.base_rot);
    state.base_pos[0] = 0.01, state.base_pos[1] = 0.02, state.base_pos[2] = -0.03;
    state.coil_offset_rot_rpy[2][0] = 7.0;
    Eigen::MatrixXd P(2, 15), Q(2, 20);
    P.setRandom();
    Q.setZero();
    // Each coil takes four quaternion columns; a one in the first and zeros in the rest give it
    // unit length.
    for (int c = 0; c < 5; ++c) Q.col(4 * c).setOnes();
    zq_calib::PinchBias bias{};
    Eigen::MatrixXd p0, q0, p1, q1;
    zq_calib::pinch_observations(P, Q, state, bias, &p0, &q0);
    // Only coil 2 gets a bias, which touches columns 6 to 8 of the positions.
    bias[2][0] += 0.002, bias[2][1] -= 0.001;
    zq_calib::pinch_observations(P, Q, state, bias, &p1, &q1);
    const Eigen::Vector3d shift = zq_calib::tx_bias_shift(state, 0.002, -0.001);
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = state.base_rot[i][j];
    Eigen::Vector3d expected = r * Eigen::Vector3d(0.002, -0.001, 0.0);
    // The mirror comes after the rotation: negating x of the bias before rotating would give
    // another vector.
    expected.x() = -expected.x();
    EXPECT_LT((shift - expected).norm(), 1e-15);
    for (int i = 0; i < 2; ++i) {
        // Coil 2 has to move by the shift in each frame. The tolerance is wider than for the shift
        // itself because the subtraction of two positions carries their rounding. Coil 1, in
        // columns 3 to 5, has to stay put.
        EXPECT_LT((p1.row(i).segment<3>(6) - p0.row(i).segment<3>(6) - shift.transpose()).norm(), 1e-12);
        EXPECT_LT((p1.row(i).segment<3>(3) - p0.row(i).segment<3>(3)).norm(), 1e-15);
        // Mirrored: x of the position after the base transform, y and z of the quaternion.
        const Eigen::Vector3d handFrame = r * P.row(i).segment<3>(0).transpose() +
                                          Eigen::Vector3d(state.base_pos[0], state.base_pos[1], state.base_pos[2]);
        EXPECT_NEAR(p0(i, 0), -handFrame.x(), 1e-12);
        EXPECT_NEAR(p0(i, 1), handFrame.y(), 1e-12);
    }
    EXPECT_EQ(q0.rows(), 2);
}

TEST(PinchEval, SubsetsKeepPoolOrderAndRefuseUnknownNames) {
    Eigen::MatrixXd P(4, 15), Q(4, 20);
    // Each row is filled with its own frame number, plus 10 for orientations, so one element tells
    // which pool frame a subset row was copied from.
    for (int i = 0; i < 4; ++i) P.row(i).setConstant(i), Q.row(i).setConstant(10 + i);
    const std::vector<PinchNamePair> names = {
        {"thumb", "index"}, {"thumb", "middle"}, {"thumb", "index"}, {"thumb", "pinky"}};
    const zq_calib::PinchSubset index = zq_calib::select_pinch_frames(P, Q, names, "index");
    // The frames of one partner keep their pool order, and pool_index leads back to the pool:
    // subset row 1 is pool frame 2, hence the 2.0 and 12.0 below.
    EXPECT_EQ(index.pool_index, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(index.positions(1, 4), 2.0);
    EXPECT_EQ(index.orientations(1, 0), 12.0);
    EXPECT_EQ(index.finger_pairs[0], (std::pair<std::int32_t, std::int32_t>{0, 1}));
    const zq_calib::PinchSubset all = zq_calib::all_pinch_frames(P, Q, names);
    EXPECT_EQ(all.pool_index.size(), 4u);
    // The name "pinky" maps to finger 4, the same finger that the pooled takes call "little".
    EXPECT_EQ(all.finger_pairs[3].second, 4);
    try {
        // The frame's own name matches the requested one, so the refusal comes from looking up the
        // finger and not from an empty selection.
        zq_calib::select_pinch_frames(P, Q, {{"thumb", "toe"}}, "toe");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown finger: toe");
    }
}

// The built-in model with the default right seed and its pinch solvers.
struct PinchRig {
    // Members are initialised in declaration order, and the state is built from staged, so staged
    // has to stay above it.
    zq_calib::StagedCalib staged{defaultSeed("right")};
    zq_calib::HandCalibState state = zq_calib::make_hand_calib_state(staged);
    zq_calib::CalibHandModel model;
    zq_calib::CalibModelLayout layout;
    std::unique_ptr<kinematics::Data> data;
    zq_calib::PinchSolvers solvers;
    zq_calib::CalibIkConfig config;

    PinchRig() {
        std::string error;
        EXPECT_TRUE(zq_calib::build_calib_model(zq_calib::kBuiltinModelKey, state, &model, &layout, &error)) << error;
        // The data is sized from the model, so it can be created only once the model has been
        // built.
        data = std::make_unique<kinematics::Data>(model);
        // Solvers exist for index and middle only. The chain test relies on ring having none.
        for (const char* partner : {"index", "middle"}) {
            const std::vector<std::string> pair = {"thumb", partner};
            zq_calib::build_keyframe_ik(solvers[partner], model, *data, layout, config, pair, true, &pair, false, true);
        }
    }
};

TEST(PinchEval, EngagedUpToTheCoilDistanceInclusive) {
    PinchRig rig;
    const Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(3, rig.layout.nq);
    // With the thumb coil at the origin, the one nonzero coordinate of a partner coil is its
    // distance from the thumb.
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(3, 15);
    const double engage = rig.config.stage5.engage_coil_m;
    P(0, 3) = engage;         // exactly the limit
    P(1, 3) = engage * 1.01;  // beyond it
    P(2, 6) = std::nan("");   // a partner coil that is not finite
    const std::vector<PinchNamePair> names = {{"thumb", "index"}, {"thumb", "index"}, {"thumb", "middle"}};
    const std::vector<std::pair<std::int32_t, std::int32_t>> pairs = {{0, 1}, {0, 1}, {0, 2}};
    const PinchMetrics m =
        zq_calib::pinch_metrics(rig.model, *rig.data, rig.layout, rows, P, pairs, names, rig.config);
    // Only frame 0 counts: frame 1 is 1% too far and frame 2 has no finite distance. Slot 0
    // (index) therefore has a gap and slot 1 (middle) has none.
    EXPECT_EQ(m.engaged_frames, 1);
    EXPECT_TRUE(m.partner_has_gap[0]);
    EXPECT_FALSE(m.partner_has_gap[1]);
    EXPECT_GT(m.gap_m, 0.0);
    EXPECT_DOUBLE_EQ(m.gap_m, m.partner_gap_m[0]);  // d_contact_m 0: the plain mean
    // The NaN coil still reaches the RMSE although its frame is not engaged. The acceptance rule
    // refuses a candidate with such an RMSE.
    EXPECT_TRUE(std::isnan(m.coil_rmse_m));
}

TEST(PinchEval, ChainRestartsAtAPartnerChange) {
    PinchRig rig;
    // Observed coils where the neutral hand has them, moved a little.
    const Eigen::VectorXd q0 = zq_calib::neutral_q(rig.model);
    double pos[15], quat[20];
    zq_calib::model_coil_poses(rig.model, *rig.data, rig.layout, q0, Eigen::Matrix3d::Identity(),
                               Eigen::Vector3d::Zero(), pos, quat);
    Eigen::MatrixXd P(3, 15), Q(3, 20);
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 5; ++c) {
            // The model's arrays hold one component for all five coils in a row, while P holds x,
            // y, z coil by coil: y of coil 2 is pos[7] and goes to column 7. Only y is moved, by
            // 4, 8 and 12 mm in frames 0 to 2.
            for (int k = 0; k < 3; ++k) P(i, 3 * c + k) = pos[c + 5 * k] + 0.004 * (i + 1) * (k == 1);
            for (int k = 0; k < 4; ++k) Q(i, 4 * c + k) = quat[c + 5 * k];
        }
    const std::vector<PinchNamePair> names = {{"thumb", "index"}, {"thumb", "index"}, {"thumb", "middle"}};
    // Frame 2 changes the partner from index to middle, so its solution must not depend on the
    // frames before it and has to equal the solve of that frame alone.
    const Eigen::MatrixXd chained = zq_calib::solve_pinch_frames(rig.model, rig.layout, rig.solvers, P, Q, names,
                                                                 rig.config, true, nullptr);
    const Eigen::MatrixXd alone = zq_calib::solve_pinch_frames(rig.model, rig.layout, rig.solvers,
                                                               P.bottomRows(1), Q.bottomRows(1), {names[2]},
                                                               rig.config, true, nullptr);
    EXPECT_LT((chained.row(2) - alone.row(0)).norm(), 1e-12);
    // Seed rows of another size are ignored.
    const Eigen::MatrixXd wrong = Eigen::MatrixXd::Constant(2, rig.layout.nq, 0.3);
    // Two seed rows for three frames do not fit. Had they been used as starting poses, the 0.3 in
    // each joint could have changed the result.
    const Eigen::MatrixXd again = zq_calib::solve_pinch_frames(rig.model, rig.layout, rig.solvers, P, Q, names,
                                                               rig.config, true, &wrong);
    EXPECT_LT((again - chained).norm(), 1e-12);
    try {
        zq_calib::solve_pinch_frames(rig.model, rig.layout, rig.solvers, P.topRows(1), Q.topRows(1),
                                     {{"thumb", "ring"}}, rig.config, true, nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Stage5 missing solver for ring");
    }
}

TEST(PinchPool, WindowAndSampling) {
    struct Case {
        const char* name;
        int frames;
        double outer_hz;
        int max_frames;
        int per_take;
        int last;
    };
    // The 2 s window is 240 frames. The count per take is the rate times those 2 s, at least 1 and
    // at most max_frames or the frames there are: 20 Hz gives 40, and 0.1 Hz gives 0.2, which
    // rounds to 0 and is raised to 1. A take of 210 frames still gives 40, since the count follows
    // the nominal window and not the take's length.
    const Case cases[] = {
        {"prefix cut to 210 frames", 210, 20.0, 60, 40, 209},
        {"whole 2 s window of a longer take", 600, 20.0, 60, 40, 239},
        {"shorter than K", 30, 20.0, 60, 30, 29},
        {"one frame per take", 600, 20.0, 1, 1, 0},
        {"rate rounding to nothing", 600, 0.1, 60, 1, 0},
    };
    for (const Case& c : cases) {
        const zq_calib::CalibSession take = synthetic::stillTake(c.frames);
        // The slots have a fixed order: index, middle, ring, little. The pool appends the takes in
        // that order, so its first and last names reveal it.
        const zq_calib::CalibSession* takes[4] = {&take, &take, &take, &take};
        zq_calib::CalibIkConfig config;
        config.stage5.outer_hz = c.outer_hz;
        config.stage5.outer_max_frames = c.max_frames;
        zq_calib::PinchFrames pool;
        std::string error;
        ASSERT_TRUE(zq_calib::pool_pinch_frames(takes, config, &pool, &error)) << c.name << error;
        ASSERT_EQ(pool.names.size(), static_cast<std::size_t>(4 * c.per_take)) << c.name;
        EXPECT_EQ(pool.names.back(), (PinchNamePair{"thumb", "little"})) << c.name;
        EXPECT_EQ(pool.names.front(), (PinchNamePair{"thumb", "index"})) << c.name;
    }
    // The first and last frames of the window are taken: mark them.
    zq_calib::CalibSession take = synthetic::stillTake(210);
    // Positions take 15 values per frame, so this is x of the first coil in frame 209, which has
    // to become row 39, the last of the first take's 40 samples.
    take.coil_pos_m[209 * 15] = 7.0;
    // The samples lie 209 / 39, about 5.36 frames apart, so the second falls near frame 5 and the
    // third near 10.7; frame 6 lies between them.
    take.coil_pos_m[6 * 15] = 9.0;  // not a sampled frame: 209 / 39 steps
    const zq_calib::CalibSession* takes[4] = {&take, &take, &take, &take};
    zq_calib::PinchFrames pool;
    ASSERT_TRUE(zq_calib::pool_pinch_frames(takes, zq_calib::CalibIkConfig{}, &pool, nullptr));
    EXPECT_EQ(pool.positions(39, 0), 7.0);
    EXPECT_EQ((pool.positions.col(0).array() == 9.0).count(), 0);

    const zq_calib::CalibSession empty;
    const zq_calib::CalibSession* withEmpty[4] = {&take, &take, &empty, &take};
    std::string error;
    EXPECT_FALSE(zq_calib::pool_pinch_frames(withEmpty, zq_calib::CalibIkConfig{}, &pool, &error));
    EXPECT_EQ(error, "Stage5 empty session: pinch_thumb_ring");
    // A null slot is reported apart from a take without frames, and both messages name the gesture
    // of the slot.
    const zq_calib::CalibSession* missing[4] = {&take, nullptr, &take, &take};
    EXPECT_FALSE(zq_calib::pool_pinch_frames(missing, zq_calib::CalibIkConfig{}, &pool, &error));
    EXPECT_EQ(error, "Stage5 missing pinch session: pinch_thumb_middle");
}

TEST(PinchSearch, RefinementRunsOnceWithoutAChangeAndTwiceWithOne) {
    struct Case {
        std::vector<bool> changes;
        int passes;
    };
    const Case cases[] = {{{false}, 1}, {{true, false}, 2}, {{true, true}, 2}};
    for (const Case& c : cases) {
        std::size_t calls = 0;
        // The callback reports through its argument whether the pass changed anything, and by its
        // return value whether to go on. at() throws on a call beyond the list, so a third pass
        // after {true, true} would fail the test.
        const int passes = zq_calib::run_refine_passes([&](bool& changed) {
            changed = c.changes.at(calls++);
            return true;
        });
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(calls, static_cast<std::size_t>(c.passes));
    }
    // A pass that fails gives -1, which cannot be mistaken for a number of passes.
    EXPECT_EQ(zq_calib::run_refine_passes([](bool&) { return false; }), -1);
}

TEST(PinchStage, NegativeBoxAndMissingStateFail) {
    const zq_calib::CalibSession take = synthetic::stillTake(240);
    const zq_calib::CalibSession* takes[4] = {&take, &take, &take, &take};
    zq_calib::StagedCalib staged(defaultSeed("right"));
    staged.coil_tx_bias[1][0] = 0.004;
    zq_calib::CalibIkConfig config;
    config.stage5.tx_bias_xy_box_mm = -1.0;
    std::string error;
    EXPECT_FALSE(zq_calib::run_stage5(takes, &staged, zq_calib::kBuiltinModelKey, config, nullptr, &error));
    EXPECT_EQ(error, "calib_ik_config [stage5] tx_bias_xy_box_mm must be >= 0");
    // The configuration still has the negative box, so this also fixes the order of the checks:
    // the missing state is reported first.
    EXPECT_FALSE(zq_calib::run_stage5(takes, nullptr, zq_calib::kBuiltinModelKey, config, nullptr, &error));
    EXPECT_EQ(error, "null state");
    // The flag is set before the call and the default configuration passes the box check, so the
    // stage has to notice the cancellation by itself and report it as an error.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(zq_calib::run_stage5(takes, &staged, zq_calib::kBuiltinModelKey, {}, &cancel, &error));
    EXPECT_EQ(error, "cancelled");
}

}  // namespace
