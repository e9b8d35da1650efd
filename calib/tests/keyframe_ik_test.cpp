// The keyframe inner IK: analytic Jacobians of the four costs and of the
// rotation logarithm against central differences, the problem's shape for
// its flags, recovery of a known pose, and a cancel that stops a solve.

#include <zq_calib/keyframe_ik.h>
#include <zq_calib/solve_cancel.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>

namespace keyframe_ik_test {
namespace {

using zq_calib::CalibIkConfig;
using zq_calib::KeyframeIkProblem;
using Positions = Eigen::Matrix<double, 5, 3>;
using Quats = Eigen::Matrix<double, 5, 4>;

constexpr double kPi = 3.141592653589793;
const std::vector<std::string> kAll = {"thumb", "index", "middle", "ring", "little"};
// Leaving out the thumb gives problems in which its six coordinates are pinned instead of solved.
const std::vector<std::string> kFour = {"index", "middle", "ring", "little"};

Eigen::Matrix3d rotX(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }

// Compares a cost's analytic Jacobian with central differences at q.
void expectJacobianMatches(const ceres::CostFunction& cost, const Eigen::VectorXd& q, const char* what) {
    // The helper assumes a cost with a single parameter block, as long as q. Its ASSERTs end only
    // this helper, so the calling test goes on to its next cost.
    const int m = cost.num_residuals();
    const int n = static_cast<int>(q.size());
    // Ceres fills a Jacobian row by row, while Eigen stores by column unless told otherwise.
    // Without RowMajor the entries would land in the wrong places.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> analytic(m, n);
    Eigen::VectorXd r(m);
    const double* params[] = {q.data()};
    double* jac[] = {analytic.data()};
    ASSERT_TRUE(cost.Evaluate(params, r.data(), jac));
    // The error of a central difference falls with h squared, and the rounding error grows as h
    // shrinks. At 1e-6 both stay well below the 1e-6 allowed for residuals of ordinary size.
    const double h = 1e-6;
    for (int k = 0; k < n; ++k) {
        Eigen::VectorXd qp = q, qm = q;
        qp[k] += h;
        qm[k] -= h;
        Eigen::VectorXd rp(m), rm(m);
        const double* pp[] = {qp.data()};
        const double* pm[] = {qm.data()};
        ASSERT_TRUE(cost.Evaluate(pp, rp.data(), nullptr));
        ASSERT_TRUE(cost.Evaluate(pm, rm.data(), nullptr));
        const Eigen::VectorXd numeric = (rp - rm) / (2 * h);
        // Large columns are compared relatively and small ones absolutely: a column of norm 14 may
        // be off by 1.4e-5, one of norm 0.01 by 1e-6. A column of zeros, for a coordinate the cost
        // does not depend on, causes no division by zero.
        const double scale = std::max(1.0, analytic.col(k).norm());
        EXPECT_LT((numeric - analytic.col(k)).norm() / scale, 1e-6) << what << " column " << k;
    }
}

class KeyframeIk : public ::testing::Test {
protected:
    // The steps depend on each other: the seed gives the staged record, that gives the hand state,
    // the state gives model and layout, and the kinematics data is built for the finished model. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        zq_calib::HandCalibration seed;
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_ik_default_calibration_toml(ZQ_IK_HAND_LEFT), &seed, nullptr));
        state_ = zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
        std::string error;
        ASSERT_TRUE(zq_calib::build_calib_model("", state_, &model_, &layout_, &error)) << error;
        data_ = std::make_unique<kinematics::Data>(model_);
    }

    // The tests below pin down the two flags: zero_inactive puts the coordinates that are not
    // solved at 0, and unlock leaves out the abduction and roll priors.
    std::unique_ptr<KeyframeIkProblem> build(const std::vector<std::string>& solved, bool smoothing = false,
                                             const CalibIkConfig& config = CalibIkConfig(),
                                             bool zero_inactive = false, bool unlock = false) {
        std::unique_ptr<KeyframeIkProblem> p;
        zq_calib::build_keyframe_ik(p, model_, *data_, layout_, config, solved, smoothing, nullptr, zero_inactive,
                                    unlock);
        return p;
    }

    // A bent pose inside the limits: DIP follows 0.67 of PIP, no abduction or roll.
    Eigen::VectorXd knownPose() const {
        // The pose has to agree with what the solver favours. With PIP at 0.9 the DIP is 0.67 x
        // 0.9 = 0.603, so the coupling term is already satisfied, and the abduction and roll
        // priors are at rest. Otherwise those terms would pull the solution away from the true
        // pose.
        Eigen::VectorXd q = Eigen::VectorXd::Zero(layout_.nq);
        // These arrays start at the index finger; the thumb has its own coordinates, set below.
        const double prox[4] = {0.5, 0.7, 0.6, 0.8}, pip[4] = {0.9, 1.0, 0.8, 0.7};
        for (int k = 0; k < 4; ++k) {
            q[layout_.proximal_q[k]] = prox[k];
            q[layout_.middle_q[k]] = pip[k];
            q[layout_.distal_q[k]] = 0.67 * pip[k];
        }
        q[layout_.thumb_q[0]] = 0.3;
        q[layout_.thumb_q[1]] = 0.2;
        q[layout_.thumb_q[3]] = 0.5;
        q[layout_.thumb_q[5]] = 0.4;
        return q;
    }

    void coilPoses(const Eigen::VectorXd& q, Positions& p, Quats& w) {
        // Identity and zero are passed as the base pose, so the coils come out in the model's own
        // base frame. The same poses then serve as targets for solve_keyframe_ik.
        double pos[15], quat[20];
        zq_calib::model_coil_poses(model_, *data_, layout_, q, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
                                   pos, quat);
        // These maps use Eigen's default column order: pos holds five x values, then five y, then
        // five z, and quat is laid out likewise. A row is then one coil, which the rowwise norm in
        // meanCoilErrorM relies on.
        p = Eigen::Map<Eigen::Matrix<double, 5, 3>>(pos);
        w = Eigen::Map<Eigen::Matrix<double, 5, 4>>(quat);
    }

    // The mean runs over all five coils and looks at position only; the quaternions are computed
    // and dropped. A result of 0.001 is one millimetre.
    double meanCoilErrorM(const Eigen::VectorXd& q, const Positions& target) {
        Positions p;
        Quats w;
        coilPoses(q, p, w);
        return (p - target).rowwise().norm().mean();
    }

    zq_calib::HandCalibState state_;
    zq_calib::CalibHandModel model_;
    zq_calib::CalibModelLayout layout_;
    // Built from model_ and declared after it, so it is destroyed first.
    std::unique_ptr<kinematics::Data> data_;
};

TEST(So3, LogAndItsJacobian) {
    EXPECT_EQ(zq_calib::so3_log(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
    // A half turn is the hard case: its sine vanishes, and turns about +x and -x give the same
    // matrix. The test settles on the positive axis.
    EXPECT_TRUE(zq_calib::so3_log(rotX(kPi)).isApprox(Eigen::Vector3d(kPi, 0, 0), 1e-12));
    EXPECT_TRUE(zq_calib::so3_log(rotX(-0.4)).isApprox(Eigen::Vector3d(-0.4, 0, 0), 1e-12));
    EXPECT_TRUE(zq_calib::so3_jlog(Eigen::Vector3d::Zero()).isApprox(Eigen::Matrix3d::Identity()));
    // log(exp(d) R) moves by jlog(log R) d for a small world-axis turn d.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Vector3d axis = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
        // The angle lies between 0.01 and 2.51 rad. That keeps clear of zero and of the half turn,
        // where the logarithm jumps and a difference across the jump would say nothing.
        const Eigen::Matrix3d R = Eigen::AngleAxisd(2.5 * std::abs(u(rng)) + 0.01, axis).toRotationMatrix();
        const Eigen::Vector3d r = zq_calib::so3_log(R);
        const Eigen::Matrix3d J = zq_calib::so3_jlog(r);
        const double h = 1e-6;
        for (int k = 0; k < 3; ++k) {
            // The small turn is multiplied from the left, which makes it a turn about a world
            // axis. Multiplied from the right it would test a different Jacobian.
            const Eigen::Matrix3d Rp = Eigen::AngleAxisd(h, Eigen::Vector3d::Unit(k)).toRotationMatrix() * R;
            const Eigen::Matrix3d Rm = Eigen::AngleAxisd(-h, Eigen::Vector3d::Unit(k)).toRotationMatrix() * R;
            const Eigen::Vector3d numeric = (zq_calib::so3_log(Rp) - zq_calib::so3_log(Rm)) / (2 * h);
            EXPECT_LT((numeric - J.col(k)).norm() / std::max(1.0, J.col(k).norm()), 1e-6) << trial;
        }
    }
}

TEST_F(KeyframeIk, CostJacobiansMatchCentralDifferences) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-0.6, 0.6);
    // The coil costs take their kinematics through this cache. It is kept through all trials while
    // q keeps changing; a cost that reused the pose of an earlier q would give zero differences
    // and fail.
    zq_calib::FkCache cache;
    cache.model = &model_;
    cache.data = data_.get();
    cache.nq = layout_.nq;
    const int nq = layout_.nq;
    for (int trial = 0; trial < 3; ++trial) {
        Eigen::VectorXd q(nq);
        for (int k = 0; k < nq; ++k) q[k] = u(rng);
        for (int f = 0; f < 5; ++f) {
            // The weights go in as square roots because least squares squares each residual:
            // sqrt(200) on a residual gives a weight of 200 in the cost. Both position and
            // rotation are switched on, so the six rows are checked together.
            zq_calib::CoilPoseCost coil(cache, layout_, f, true, true, std::sqrt(200.0), std::sqrt(0.1));
            coil.target_position = Eigen::Vector3d(0.01, 0.02, 0.1);
            // The target is turned by up to 3 x 0.6 = 1.8 rad about a slanted axis, so the
            // rotation residual is far from zero and the full logarithm Jacobian is put to work.
            coil.target_rotation = Eigen::AngleAxisd(u(rng) * 3, Eigen::Vector3d(1, -1, 2).normalized()).toRotationMatrix();
            expectJacobianMatches(coil, q, "coil");
        }
        expectJacobianMatches(zq_calib::ScalarPriorCost(4, nq, 3.0, 0.2), q, "prior");
        expectJacobianMatches(zq_calib::CoupleCost(3, 4, nq, 2.0), q, "couple");
        zq_calib::QRegCost reg(nq, 4.0);
        reg.target = Eigen::VectorXd::Constant(nq, 0.1);
        expectJacobianMatches(reg, q, "qreg");
    }
    // The regulariser stores the root of its weight, so 4 becomes 2. A negative weight is taken as
    // 0, since its root would be NaN and spoil the whole solve.
    EXPECT_EQ(zq_calib::QRegCost(nq, -1.0).weight, 0.0);
    EXPECT_EQ(zq_calib::QRegCost(nq, 4.0).weight, 2.0);
}

TEST_F(KeyframeIk, ProblemShapeFollowsWeightsAndFlags) {
    const int nq = layout_.nq;
    auto p = build(kFour);
    // The 20 solved coordinates and the 6 pinned ones of the thumb make up all of q. Every
    // coordinate is either active or pinned, which the last case uses again as nq - 6.
    EXPECT_EQ(p->active.size(), 20u);
    EXPECT_EQ(p->pins.size(), 6u);
    ASSERT_EQ(p->coil_costs.size(), 4u);
    EXPECT_EQ(p->coil_costs[0]->num_residuals(), 6);
    EXPECT_EQ(p->smoothing, nullptr);
    // pins + coils + 4 x (couple, abduction, roll) + neutral regulariser
    EXPECT_EQ(p->problem->NumResidualBlocks(), 6 + 4 + 12 + 1);

    // Collects the weights of single-coordinate priors on coordinate k.
    auto priorWeights = [](const KeyframeIkProblem& problem, int k) {
        // Walks through all residual blocks. The dynamic_cast gives null for other kinds of cost,
        // which are skipped; the returned weights are the stored roots.
        std::vector<ceres::ResidualBlockId> blocks;
        problem.problem->GetResidualBlocks(&blocks);
        std::vector<double> weights;
        for (auto id : blocks) {
            const auto* prior =
                dynamic_cast<const zq_calib::ScalarPriorCost*>(problem.problem->GetCostFunctionForResidualBlock(id));
            if (prior && prior->index == k) weights.push_back(prior->weight);
        }
        return weights;
    };
    // Comparing whole vectors also checks the number: exactly one prior on this coordinate, so one
    // added twice would fail.
    EXPECT_EQ(priorWeights(*p, layout_.abduction_q[0]), std::vector<double>{std::sqrt(0.1)});

    CalibIkConfig c;
    // Setting w_abd to 0 does not remove the abduction prior in this build: one with a root weight
    // of sqrt(2) is expected in its place. With w_rot at 0 each coil cost shrinks from six
    // residuals to its three position rows.
    c.inner_ik.w_abd = 0;
    c.inner_ik.w_rot = 0;
    p = build(kFour, true, c);
    EXPECT_EQ(priorWeights(*p, layout_.abduction_q[1]), std::vector<double>{std::sqrt(2.0)});
    EXPECT_EQ(p->coil_costs[0]->num_residuals(), 3);
    ASSERT_NE(p->smoothing, nullptr);
    EXPECT_EQ(p->smoothing_sqrt_weight, std::sqrt(2.0));

    p = build(kFour, false, CalibIkConfig(), false, true);  // unlocked abduction and roll
    EXPECT_TRUE(priorWeights(*p, layout_.abduction_q[2]).empty());
    EXPECT_TRUE(priorWeights(*p, layout_.roll_q[2]).empty());

    // Starts from the defaults again, because the w_abd set to 0 above would otherwise carry over
    // into this case.
    c = CalibIkConfig();
    c.inner_ik.w_pos = 0;
    c.inner_ik.w_rot = 0;
    c.inner_ik.w_couple = 0;
    c.inner_ik.w_reg = 0;
    c.inner_ik.w_roll = 0;
    p = build({"thumb", "pinky", "toe"}, false, c);  // only canonical names count
    EXPECT_TRUE(p->coil_costs.empty());
    EXPECT_EQ(p->active.size(), 6u);
    // The unknown names are dropped, leaving the six thumb coordinates active. With these weights
    // at 0 no cost remains on them, so all residual blocks are the pins of the other coordinates.
    EXPECT_EQ(p->problem->NumResidualBlocks(), nq - 6);
}

TEST_F(KeyframeIk, FixedCoordinatesStayPut) {
    Positions pos;
    Quats quat;
    const Eigen::VectorXd truth = knownPose();
    coilPoses(truth, pos, quat);
    Eigen::VectorXd start = Eigen::VectorXd::Zero(layout_.nq);
    // The thumb starts away from zero on purpose, so that the zeros expected later come from the
    // solver and not from the start vector.
    for (int k : layout_.thumb_q) start[k] = 0.2;
    start[layout_.proximal_q[3]] = 0.3;  // little: not solved below

    auto p = build({"index", "middle", "ring"});
    Eigen::VectorXd q = zq_calib::solve_keyframe_ik(*p, pos, quat, start, nullptr, -1);
    for (int k : layout_.thumb_q) EXPECT_EQ(q[k], 0.0);  // an unsolved thumb is exactly 0
    // A pin is a residual block that pulls on the coordinate, not a constant, hence a tolerance of
    // 1e-4 here while the thumb must be exactly 0.
    EXPECT_NEAR(q[layout_.proximal_q[3]], 0.3, 1e-4);  // pinned where it started

    // The same solve with zero_inactive on: the little finger must now end at 0 and no longer keep
    // its 0.3.
    p = build({"index", "middle", "ring"}, false, CalibIkConfig(), true);
    q = zq_calib::solve_keyframe_ik(*p, pos, quat, start, nullptr, -1);
    for (int k = 0; k < layout_.nq; ++k) {
        if (!p->active.count(k)) {
            EXPECT_EQ(q[k], 0.0) << k;
        }
    }
    // The true angle is 0.5. This rules out passing the loop above with an answer that is zero
    // everywhere.
    EXPECT_GT(q[layout_.proximal_q[0]], 0.1);
}

TEST_F(KeyframeIk, SmoothingTermOnlyWithAReference) {
    auto p = build(kFour, true);
    Positions pos;
    Quats quat;
    coilPoses(knownPose(), pos, quat);
    const Eigen::VectorXd reference = Eigen::VectorXd::Constant(layout_.nq, 0.05);
    // Two iterations are enough, as only the settings of the problem are checked and not the
    // answer. The smoothing block stays in the problem without a reference, but its weight of 0
    // silences it.
    zq_calib::solve_keyframe_ik(*p, pos, quat, Eigen::VectorXd::Zero(layout_.nq), nullptr, 2);
    EXPECT_EQ(p->smoothing->weight, 0.0);
    // The same problem is solved again, which shows that weight and target are set anew for each
    // solve and not once at build time.
    zq_calib::solve_keyframe_ik(*p, pos, quat, Eigen::VectorXd::Zero(layout_.nq), &reference, 2);
    EXPECT_EQ(p->smoothing->weight, std::sqrt(2.0));
    EXPECT_EQ(p->smoothing->target, reference);
    EXPECT_EQ(p->options.max_num_iterations, 2);
}

TEST_F(KeyframeIk, CouplingHoldsTheDistalJointWhenNothingElsePulls) {
    CalibIkConfig c;
    // Only the coupling weight is left. Without coil terms the zero targets passed below have no
    // effect, although a zero quaternion is no rotation.
    c.inner_ik.w_pos = c.inner_ik.w_rot = c.inner_ik.w_reg = c.inner_ik.w_abd = c.inner_ik.w_roll = 0;
    c.inner_ik.w_reg_smooth = 0;
    auto p = build({"index"}, false, c);
    Eigen::VectorXd start = Eigen::VectorXd::Zero(layout_.nq);
    start[layout_.middle_q[0]] = 1.0;
    const Eigen::VectorXd q = zq_calib::solve_keyframe_ik(*p, Positions::Zero(), Quats::Zero(), start, nullptr, 20);
    // At the start the distal joint is 0.67 short of its coupled value. The solver may move both
    // joints to close that gap, so the test checks their ratio and not either angle.
    EXPECT_NEAR(q[layout_.distal_q[0]], 0.67 * q[layout_.middle_q[0]], 1e-6);
}

TEST_F(KeyframeIk, RecoversAKnownPoseFromNeutral) {
    const Eigen::VectorXd truth = knownPose();
    Positions pos;
    Quats quat;
    coilPoses(truth, pos, quat);
    auto p = build(kAll);
    const Eigen::VectorXd q =
        zq_calib::solve_keyframe_ik(*p, pos, quat, Eigen::VectorXd::Zero(layout_.nq), nullptr, 40);
    const double error = meanCoilErrorM(q, pos);
    RecordProperty("mean_coil_error_um", std::to_string(error * 1e6));
    std::printf("mean coil error after a solve from neutral: %.3f um (%d iterations)\n", error * 1e6,
                static_cast<int>(p->summary.iterations.size()));
    // The error cannot be expected to vanish, since the regulariser keeps pulling towards neutral
    // while the coils pull towards the pose. One millimetre is the limit.
    EXPECT_LT(error, 0.001);
}

// Sets the flag the first time the solver evaluates it: a cancel that lands
// while the solve runs.
struct CancelOnEvaluation final : ceres::CostFunction {
    // The flag is held by reference and must outlive the problem that owns this cost. The test
    // therefore declares the flag before the problem.
    CancelOnEvaluation(std::atomic<bool>& flag, int nq) : flag(flag) {
        set_num_residuals(1);
        mutable_parameter_block_sizes()->push_back(nq);
    }
    bool Evaluate(double const* const*, double* residuals, double** jacobians) const override {
        flag.store(true);
        // A residual and Jacobian of zero leave the minimum where it was, so the cases without a
        // cancel can still be held to the same accuracy.
        residuals[0] = 0.0;
        // Ceres passes null when it wants residuals only, and may pass null for a single block, so
        // both levels are checked before writing.
        if (jacobians && jacobians[0]) {
            for (int k = 0; k < parameter_block_sizes()[0]; ++k) jacobians[0][k] = 0.0;
        }
        return true;
    }
    std::atomic<bool>& flag;
};

// A cancel stops the solve within its first iteration and leaves no answer,
// whether it came before the solve or during it; without one the solve runs
// on as before.
TEST_F(KeyframeIk, CancelStopsTheSolveWithoutAnAnswer) {
    const Eigen::VectorXd truth = knownPose();
    Positions pos;
    Quats quat;
    coilPoses(truth, pos, quat);
    const Eigen::VectorXd start = Eigen::VectorXd::Zero(layout_.nq);
    constexpr int kManyIterations = 1000;
    struct Case {
        const char* name;
        bool setBefore;
        bool setDuring;
        // Whether the solving thread is given the flag through SolveCancelScope. A flag that is
        // set but not lent must have no effect.
        bool lent;
    };
    const Case cases[] = {
        {"set before the solve", true, false, true},
        {"set during the solve", false, true, true},
        {"set during the solve, not lent to the thread", false, true, false},
        {"never set", false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> flag{k.setBefore};
        auto p = build(kAll);
        // Attached to p->q, the block the solver works on, so that it is evaluated during the
        // solve. By default a ceres::Problem takes ownership of its costs, hence the plain new.
        if (k.setDuring) p->problem->AddResidualBlock(new CancelOnEvaluation(flag, layout_.nq), nullptr, p->q.data());
        // The scope lasts for one round of the loop, so a flag lent in one case is not still in
        // force in the next. It must be in place before the solve starts.
        const zq_calib::SolveCancelScope scope(k.lent ? &flag : nullptr);
        // The third case comes out false here: its flag is set during the solve but was not lent,
        // so a full answer is expected.
        const bool cancels = k.lent && (k.setBefore || k.setDuring);
        if (cancels) {
            EXPECT_THROW(zq_calib::solve_keyframe_ik(*p, pos, quat, start, nullptr, kManyIterations),
                         zq_calib::SolveCancelled);
            // Ceres lists the evaluation of the start point as an entry of its own, so one entry
            // means that no step followed. A flag set beforehand may leave none.
            EXPECT_LE(p->summary.iterations.size(), 1u);
        } else {
            const Eigen::VectorXd q = zq_calib::solve_keyframe_ik(*p, pos, quat, start, nullptr, kManyIterations);
            EXPECT_LT(meanCoilErrorM(q, pos), 0.001);
            // Shows that the solver really took steps, so the accuracy above was not already there
            // at the start.
            EXPECT_GT(p->summary.iterations.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace keyframe_ik_test
