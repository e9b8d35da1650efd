// The per-frame solver: construction checks, disturbance ramps, per-frame
// gains and the iteration schedule.

#include "ik_solver.h"
#include "ik_trace.h"

#include <zq_ik/ik_config.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

using zq_ik::FiveD;

// Drives the per-frame solver on a synthetic right hand with the built-in tuning. Tests change
// cfg_ first and then call make(), which builds a solver from the configuration as it stands. A
// frame goes through update_disturbance, which advances the blends, and then solve, which turns
// those blends into gains and an iteration limit. The solver works on the fixture's own model, so
// posing that model in a test also changes what the solver and the pinch controller see.
class Solver : public testing::Test {
protected:
    Solver()
        : synth_(ZQ_IK_HAND_RIGHT), cfg_(zq_ik::parse_ik_config(zq_ik::kBuiltinIkConfigToml)) {}

    // The solver receives a pointer to the fixture's model. Solvers made here are locals of a test
    // and so are gone before synth_.
    std::unique_ptr<zq_ik::HandIkSolver> make() {
        return std::make_unique<zq_ik::HandIkSolver>(&synth_.model(), cfg_);
    }

    zq_ik_test::GloveSynth synth_;
    zq_ik::IkConfig cfg_;
};

TEST_F(Solver, ConstructionRefusesUnsupportedTuning) {
    const struct {
        const char* what;
        std::function<void(zq_ik::IkConfig&)> edit;
        const char* message;
    } cases[] = {
        {"huber", [](auto& c) { c.robust.delta_pos = 0.1; },
         "ik: Huber (delta_pos/rot > 0) not supported; use reuse path with delta<=0"},
        {"pinch without fingers",
         [](auto& c) {
             c.pinch.enabled = true;
             c.pinch.fingers.clear();
         },
         "ik: pinch.enabled but fingers empty"},
    };
    for (const auto& c : cases) {
        // Edits go to a copy, so cfg_ is still the built-in tuning after the loop.
        zq_ik::IkConfig cfg = cfg_;
        c.edit(cfg);
        try {
            zq_ik::HandIkSolver solver(&synth_.model(), cfg);
            ADD_FAILURE() << c.what << ": no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    // With pinch disabled an empty finger list is accepted at construction. The check then happens
    // when pinch is switched on, and the refused call must leave the flag off.
    cfg_.pinch.fingers.clear();
    auto solver = make();
    EXPECT_THROW(solver->set_pinch_enabled(true), std::runtime_error);
    EXPECT_FALSE(solver->pinch_enabled());
    // Finger indices run from 0 to 4. Others are reported by a false return, not by an exception.
    EXPECT_FALSE(solver->set_mag_disturbed(5, true));
    EXPECT_FALSE(solver->set_mag_disturbed(-1, true));
}

TEST_F(Solver, DisturbanceRampsEnterHoldAndLeave) {
    auto solver = make();  // enter 40 ms, leave 1000 ms, fist 40 ms
    ASSERT_TRUE(solver->set_mag_disturbed(2, true));
    // 20 ms of a 40 ms entry gives a blend of 0.5. The fist blend for finger 2 is entry 1 and also
    // has a 40 ms ramp.
    solver->update_disturbance(0.02);
    EXPECT_DOUBLE_EQ(solver->blend(2), 0.5);
    EXPECT_FALSE(solver->entered(2));
    EXPECT_DOUBLE_EQ(solver->fist_blend(1), 0.5);
    solver->update_disturbance(0.02);
    EXPECT_DOUBLE_EQ(solver->blend(2), 1.0);
    EXPECT_TRUE(solver->entered(2));
    // A fully entered finger is not settled: that needs the blend back at zero.
    EXPECT_FALSE(solver->settled(2));
    EXPECT_EQ(solver->blend(1), 0.0);

    // An entered finger leaves at the leave rate; a long gap counts as 0.1 s.
    solver->set_mag_disturbed(2, false);
    // The 0.5 s gap is cut to 0.1 s, so at 1 per second the blend falls from 1 to 0.9. The
    // negative step after it counts as no time at all.
    solver->update_disturbance(0.5);
    EXPECT_NEAR(solver->blend(2), 0.9, 1e-12);
    solver->update_disturbance(-1.0);
    EXPECT_NEAR(solver->blend(2), 0.9, 1e-12);
    // 0.9 left at 1/s: nine steps of 0.1 s, and one more for rounding.
    for (int i = 0; i < 10; ++i) solver->update_disturbance(0.1);
    EXPECT_EQ(solver->blend(2), 0.0);
    EXPECT_TRUE(solver->exited(2));
    // Reaching zero and being settled are separate steps. The finger settles on the following
    // update, even when no time passes.
    EXPECT_FALSE(solver->settled(2));
    solver->update_disturbance(0.0);
    EXPECT_TRUE(solver->settled(2));

    // An entry that never completed is undone at the entry rate.
    solver->set_mag_disturbed(3, true);
    solver->update_disturbance(0.01);
    solver->set_mag_disturbed(3, false);
    // The 10 ms of entry reached 0.25, and 10 ms at the entry rate removes all of it. The slower
    // leave rate would still show 0.24.
    solver->update_disturbance(0.01);
    EXPECT_EQ(solver->blend(3), 0.0);
}

TEST_F(Solver, AllInvalidFramesLeaveEverythingUnchanged) {
    auto solver = make();
    Eigen::VectorXd q = Eigen::VectorXd::Constant(ZQ_IK_NQ, 0.1);
    const Eigen::VectorXd before = q;
    // The null pinch input is accepted here because no finger is valid and nothing gets solved.
    // With valid fingers the same null throws, as checked below.
    const zq_ik::HandIkSolver::SolveResult r =
        solver->solve({}, {}, {false, false, false, false, false}, q, nullptr);
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.solve_ns, 0);
    EXPECT_EQ(q, before);
    // 1e9 stands for an error not yet known, and a skipped frame must not replace it.
    EXPECT_EQ(solver->mean_err_mm(), 1e9);

    Eigen::VectorXd short_q(3);
    EXPECT_THROW(solver->solve({}, {}, {true, true, true, true, true}, short_q, nullptr),
                 std::runtime_error);
    // The built-in tuning has pinch partners: the input is required.
    EXPECT_THROW(solver->solve({}, {}, {true, true, true, true, true}, q, nullptr),
                 std::runtime_error);
}

TEST_F(Solver, EntryHoldAndDisturbedWeightsShapeTheGains) {
    auto solver = make();
    // Built from the same pinch settings as the solver, so both hold the same partner list.
    zq_ik::PinchController pinch(zq_ik::pinch_params_from_config(cfg_.pinch));
    Eigen::VectorXd q = zq_ik_test::trajectory(synth_.model(), zq_ik_test::Motion::Free, 0.0);
    // The targets below are read from the model's frames, which must first be brought to q.
    synth_.model().update(q);
    std::array<FiveD, 3> pos{};
    std::array<FiveD, 4> quat{};
    for (int f = 0; f < 5; ++f) {
        const auto& p = synth_.model().data().framePoses[synth_.model().coil_frame_ids()[f]];
        for (int k = 0; k < 3; ++k) pos[k][f] = p.translation[k];
        // Positions match the model exactly, while the identity rotations generally do not, so the
        // solve still has rotation error to work on.
        quat[0][f] = 1.0;
    }
    const std::array<bool, 5> valid{true, true, false, true, true};

    // First solve: previous error unknown, so the default iteration limit.
    solver->update_disturbance(0.0);
    solver->solve(pos, quat, valid, q, pinch.step(synth_.model(), q, false));
    EXPECT_EQ(solver->last_max_iterations(), cfg_.solver.max_iters_default);
    // Finger 2 is marked invalid, and its zero gain removes it from the coil term.
    EXPECT_EQ(solver->coil_cost()->finger_gain[2], 0.0);

    // Disturbed index 10 ms into its entry: the position gain is already the
    // disturbed one, the smoothing pull follows the hold ramp.
    solver->set_mag_disturbed(1, true);
    solver->update_disturbance(0.01);
    // solve overwrites q, so the incoming pose is kept to compare with the smoothing reference.
    const Eigen::VectorXd q_in = q;
    solver->solve(pos, quat, valid, q, pinch.step(synth_.model(), q, false));
    const double w_pos = cfg_.weights.w_pos;
    // The gain multiplies a residual that already carries sqrt(w_pos). Squared in the cost,
    // sqrt(disturb.w_pos / w_pos) therefore yields exactly the disturbed weight.
    EXPECT_NEAR(solver->coil_cost()->pos_gain[1], std::sqrt(cfg_.disturb.w_pos / w_pos), 1e-12);
    EXPECT_DOUBLE_EQ(solver->coil_cost()->pos_gain[0], 1.0);
    // The hold weight moves linearly from entry_hold_w0 to entry_hold_w1, and u is the fraction of
    // the hold time covered by the 10 ms elapsed.
    const double u = 0.01 / (cfg_.disturb.entry_hold_ms / 1000.0);
    const double hold_w =
        cfg_.disturb.entry_hold_w0 + (cfg_.disturb.entry_hold_w1 - cfg_.disturb.entry_hold_w0) * u;
    const int index_middle = synth_.model().q_index("index_middle_joint");
    EXPECT_NEAR(solver->smooth_cost()->sqrt_w[index_middle], std::sqrt(hold_w), 1e-12);
    EXPECT_EQ(solver->smooth_cost()->q_ref[index_middle], q_in[index_middle]);
    // Any blend above zero selects the small iteration limit.
    EXPECT_EQ(solver->last_max_iterations(), cfg_.solver.max_iters_small_err);
}

}  // namespace
