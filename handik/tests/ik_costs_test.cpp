// Residual terms of the hand IK problem and the pinch controller.

#include "costs.h"
#include "ik_trace.h"
#include "pinch.h"

#include <kinematics/algorithms.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace {

using zq_ik::FiveD;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A right-hand model bent into a generic pose, with joint Jacobians current
// as the solver's evaluation callback leaves them.
class PosedModel : public testing::Test {
protected:
    // Binds model_ to the model inside synth_, then takes the Free motion at 0.3 s, where the
    // joints are bent by different amounts, and leaves the model posed there.
    PosedModel() : synth_(ZQ_IK_HAND_RIGHT), model_(synth_.model()) {
        q_ = zq_ik_test::trajectory(model_, zq_ik_test::Motion::Free, 0.3);
        pose(q_);
    }

    // Refreshes the frames first and the joint Jacobians second, because the Jacobians are
    // computed from the data that update(q) leaves in the model. The cost tests pair this with
    // Evaluate at the same q, so that model state and parameter vector agree.
    void pose(const Eigen::VectorXd& q) {
        model_.update(q);
        kinematics::computeJointJacobians(model_.model(), model_.data());
    }

    // Residuals and the analytic Jacobian of `cost` at q_, next to a central
    // difference Jacobian obtained by posing the model at nearby points.
    void compareJacobians(const ceres::CostFunction& cost, double tolerance) {
        const int m = cost.num_residuals();
        // Row-major because Ceres has cost functions write each Jacobian block in that order.
        RowMatrix analytic(m, ZQ_IK_NQ);
        Eigen::VectorXd residuals(m);
        const double* params[] = {q_.data()};
        double* jacobians[] = {analytic.data()};
        pose(q_);
        ASSERT_TRUE(cost.Evaluate(params, residuals.data(), jacobians));
        // Small enough that the central difference's truncation error, of order step squared,
        // disappears, and large enough that rounding divided by the step stays well under the
        // tolerances used below.
        constexpr double kStep = 1e-6;
        for (int k = 0; k < ZQ_IK_NQ; ++k) {
            Eigen::VectorXd plus = q_, minus = q_;
            plus[k] += kStep;
            minus[k] -= kStep;
            Eigen::VectorXd r_plus(m), r_minus(m);
            const double* p_plus[] = {plus.data()};
            const double* p_minus[] = {minus.data()};
            pose(plus);
            // A null Jacobian array asks for residuals alone. The model was posed at the same
            // shifted point just before, since changing the parameters does not move its frames.
            cost.Evaluate(p_plus, r_plus.data(), nullptr);
            pose(minus);
            cost.Evaluate(p_minus, r_minus.data(), nullptr);
            const Eigen::VectorXd numeric = (r_plus - r_minus) / (2 * kStep);
            // Takes the worst residual row of column k, so one bad entry fails and the message
            // names its joint.
            EXPECT_LT((numeric - analytic.col(k)).cwiseAbs().maxCoeff(), tolerance)
                << "column " << k;
        }
        // Undoes the last shifted pose, so later calls that read the model's frames see q_ again.
        pose(q_);
    }

    // The model's coil frame poses as targets.
    void coilTargets(std::array<FiveD, 3>& pos, std::array<FiveD, 4>& quat) {
        // Targets are stored component first, finger second: pos[axis][finger] and
        // quat[component][finger], with the quaternion in w, x, y, z order.
        for (int f = 0; f < 5; ++f) {
            const auto& p = model_.data().framePoses[model_.coil_frame_ids()[f]];
            const Eigen::Quaterniond q(p.rotation);
            for (int k = 0; k < 3; ++k) pos[k][f] = p.translation[k];
            quat[0][f] = q.w();
            quat[1][f] = q.x();
            quat[2][f] = q.y();
            quat[3][f] = q.z();
        }
    }

    // Does not pose the model itself. The result is meaningful only while the model still stands
    // at q_, as the constructor and compareJacobians leave it.
    Eigen::VectorXd evaluate(const ceres::CostFunction& cost) {
        Eigen::VectorXd r(cost.num_residuals());
        const double* params[] = {q_.data()};
        cost.Evaluate(params, r.data(), nullptr);
        return r;
    }

    // Must stay declared before model_: members are initialised in declaration order, and model_
    // is a reference into this object.
    zq_ik_test::GloveSynth synth_;
    zq_ik::HandModel& model_;
    Eigen::VectorXd q_;
};

// Target and model pose coincide, so both position and rotation rows must be zero. The 1e-9 bound
// leaves room for rounding in the trip from matrix to quaternion and back.
TEST_F(PosedModel, CoilTermVanishesAtTheModelsOwnCoilPoses) {
    zq_ik::CombinedCoilPoseCost cost(&model_, 220.0, 0.08);
    std::array<FiveD, 3> pos{};
    std::array<FiveD, 4> quat{};
    coilTargets(pos, quat);
    cost.set_targets(pos, quat);
    EXPECT_LT(evaluate(cost).cwiseAbs().maxCoeff(), 1e-9);
}

// Each finger owns six consecutive rows, position then rotation, so finger f starts at 6 * f.
// Index rotation is therefore at 9 and ring position at 18. Weights enter the residuals as square
// roots: 4 gives a factor of 2 and 9 a factor of 3.
TEST_F(PosedModel, CoilTermResidualsFollowGainsWeightsAndTargets) {
    std::array<FiveD, 3> pos{};
    std::array<FiveD, 4> quat{};
    coilTargets(pos, quat);
    // Index target turned 90 degrees about x against the model's coil frame.
    const Eigen::Matrix3d r_m = model_.data().framePoses[model_.coil_frame_ids()[1]].rotation;
    // Multiplying on the right turns the target about the coil frame's own x axis. That axis is
    // then shared by both frames, so the whole rotation error falls on the first rotation row.
    const Eigen::Quaterniond turned(r_m * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()));
    quat[0][1] = turned.w();
    quat[1][1] = turned.x();
    quat[2][1] = turned.y();
    quat[3][1] = turned.z();
    // Middle target with an all-zero quaternion: taken as no rotation.
    for (int k = 0; k < 4; ++k) quat[k][2] = 0.0;
    pos[0][3] += 0.01;  // ring 10 mm off in x

    zq_ik::CombinedCoilPoseCost cost(&model_, 4.0, 9.0);
    cost.set_targets(pos, quat);
    EXPECT_TRUE(cost.target_rot()[2].isIdentity());
    Eigen::VectorXd r = evaluate(cost);
    // The error is the rotation angle times the root weight: 3 * pi / 2, about 4.712.
    EXPECT_NEAR(r.segment<3>(9).norm(), 3.0 * M_PI / 2, 1e-9);
    EXPECT_NEAR(std::abs(r[9]), 3.0 * M_PI / 2, 1e-9);  // along x of the target frame
    // The sign shows the order of subtraction, model minus target: the target moved +0.01 m, so
    // the row is 2 * (0 - 0.01) = -0.02.
    EXPECT_NEAR(r[18], -2.0 * 0.01, 1e-12);

    // The gain is read at evaluation, so no new set_targets is needed. Zero silences all six ring
    // rows although that target is still 10 mm off.
    cost.finger_gain[3] = 0.0;
    r = evaluate(cost);
    EXPECT_TRUE(r.segment<6>(18).isZero());

    // A negative position weight switches the position rows off. They must come out as zeros, not
    // as the NaN that a square root of -1 would give.
    zq_ik::CombinedCoilPoseCost no_position(&model_, -1.0, 9.0);
    no_position.set_targets(pos, quat);
    r = evaluate(no_position);
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(r.segment<3>(6 * f).isZero()) << f;
}

TEST_F(PosedModel, AnalyticJacobiansMatchFiniteDifferences) {
    std::array<FiveD, 3> pos{};
    std::array<FiveD, 4> quat{};
    coilTargets(pos, quat);
    // Targets away from the model so that every residual row is live.
    for (int f = 0; f < 5; ++f) {
        // Offsets grow from 4 mm at the thumb to 20 mm at the little finger, so mixed-up fingers
        // would show.
        pos[1][f] += 0.004 * (f + 1);
        // The extra turn runs from 0.3 to 1.1 rad about an oblique axis. That gives the rotation
        // error all three components while staying well below pi, where a rotation vector becomes
        // ambiguous.
        const Eigen::Quaterniond q =
            Eigen::Quaterniond(quat[0][f], quat[1][f], quat[2][f], quat[3][f]) *
            Eigen::Quaterniond(
                Eigen::AngleAxisd(0.3 + 0.2 * f, Eigen::Vector3d(1, 2, 3).normalized()));
        quat[0][f] = q.w();
        quat[1][f] = q.x();
        quat[2][f] = q.y();
        quat[3][f] = q.z();
    }
    zq_ik::CombinedCoilPoseCost coil(&model_, 220.0, 0.08);
    coil.set_targets(pos, quat);
    // Gains other than 1 check that the Jacobian is scaled by the same factors as the residuals.
    coil.finger_gain[0] = 0.7;
    coil.rot_gain[2] = 0.5;
    compareJacobians(coil, 1e-5);

    zq_ik::MultiTipDistanceCost pinch(&model_, {"index", "middle", "ring", "little"}, 135.0);
    // The zero weight for ring makes its residual and its Jacobian row vanish together.
    pinch.W = {1.0, 0.5, 0.0, 0.8};
    pinch.d_cmd = {0.01, 0.01, 0.01, 0.01};
    compareJacobians(pinch, 1e-5);

    zq_ik::SoftNegAngleCost soft(model_, 0.02, 0.05, 5.0 * M_PI / 180.0);
    compareJacobians(soft, 1e-6);
}

// An active row is sqrt(w) * W * (distance - d_cmd), with W outside the root: 2 * 0.5 * 0.01 =
// 0.01. Once the tips are closer than commanded the row is zero, so the term never pushes them
// apart.
TEST_F(PosedModel, DistanceTermPullsOnlyWhenFartherThanCommanded) {
    zq_ik::MultiTipDistanceCost pinch(&model_, {"index", "middle"}, 4.0);
    const auto& poses = model_.data().framePoses;
    // Tip frame 0 is the thumb and 1 the index. Measuring the gap on the posed model keeps the
    // test independent of the exact pose.
    const double d = (poses[model_.tip_frame_ids()[0]].translation -
                      poses[model_.tip_frame_ids()[1]].translation)
                         .norm();
    pinch.W = {0.5, 0.0};
    pinch.d_cmd = {d - 0.01, 0.0};
    Eigen::VectorXd r = evaluate(pinch);
    EXPECT_NEAR(r[0], 2.0 * 0.5 * 0.01, 1e-12);
    EXPECT_EQ(r[1], 0.0);  // weight 0
    pinch.d_cmd = {d + 0.001, 0.0};
    EXPECT_EQ(evaluate(pinch)[0], 0.0);  // already closer: one-sided
}

TEST(CostConstruction, RefusesBadSizesWeightsAndPartners) {
    zq_ik_test::GloveSynth synth(ZQ_IK_HAND_RIGHT);
    zq_ik::HandModel& model = synth.model();
    const double tau = 0.1;
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* message;
    };
    // Cases differ in one respect where possible, because the first failing check decides the
    // message. The tau case, for instance, has one positive weight to get past the "both zero"
    // check. NaN and infinity must be refused with the same text as a negative weight.
    const Case cases[] = {
        {"q reg size", [] { zq_ik::QRegularizationCost(25, 1.0); },
         "QRegularizationCost: expected nq==ZQ_IK_NQ"},
        {"q reg weights", [] { zq_ik::QRegularizationCost(26, std::vector<double>(3, 1.0)); },
         "QRegularizationCost: expected nq==ZQ_IK_NQ"},
        {"w_neg", [&] { zq_ik::SoftNegAngleCost(model, -1.0, 1.0, tau); },
         "SoftNegAngleCost: w_neg must be >= 0"},
        {"w_neg nan", [&] { zq_ik::SoftNegAngleCost(model, NAN, 1.0, tau); },
         "SoftNegAngleCost: w_neg must be >= 0"},
        {"w_neg_abd", [&] { zq_ik::SoftNegAngleCost(model, 1.0, INFINITY, tau); },
         "SoftNegAngleCost: w_neg_abd must be >= 0"},
        {"both zero", [&] { zq_ik::SoftNegAngleCost(model, 0.0, 0.0, tau); },
         "SoftNegAngleCost: need w_neg or w_neg_abd > 0"},
        {"tau", [&] { zq_ik::SoftNegAngleCost(model, 1.0, 0.0, 0.0); },
         "SoftNegAngleCost: tau_rad must be > 0"},
        {"partners empty", [&] { zq_ik::MultiTipDistanceCost(&model, {}, 1.0); },
         "MultiTipDistanceCost: partners empty"},
        {"thumb partner",
         [&] {
             zq_ik::MultiTipDistanceCost(&model, {"index", "thumb"}, 1.0);
         },
         "MultiTipDistanceCost: partner cannot be thumb"},
        {"unknown partner", [&] { zq_ik::MultiTipDistanceCost(&model, {"pinky"}, 1.0); },
         "unknown finger pinky"},
    };
    // Only std::runtime_error is caught, so another exception type fails the test too. ADD_FAILURE
    // does not stop the loop, and the remaining cases still run.
    for (const Case& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << c.what << ": no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

// The expected values fit the smooth hinge a * tau * log(1 + exp(-q / tau)). At q = 0 it is 0.01 *
// log 2, about 0.00693, with slope -a / 2 = -0.1. At q = -0.5 it is about 0.1, the straight line
// -a * q, with a remainder near 5e-7.
TEST(SoftNegAngleTerm, HingeValuesAtZeroAndFarBelow) {
    zq_ik_test::GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const double tau = 0.05;
    zq_ik::SoftNegAngleCost cost(synth.model(), 0.04, 0.0, tau);
    const double a = 0.2;  // sqrt(0.04)
    Eigen::VectorXd q = Eigen::VectorXd::Constant(ZQ_IK_NQ, 1.0);
    const int distal = cost.q_idx()[0];
    q[distal] = 0.0;
    RowMatrix jac(7, ZQ_IK_NQ);
    Eigen::VectorXd r(7);
    const double* params[] = {q.data()};
    double* jacobians[] = {jac.data()};
    cost.Evaluate(params, r.data(), jacobians);
    EXPECT_NEAR(r[0], a * tau * std::log(2.0), 1e-12);
    EXPECT_NEAR(jac(0, distal), -a / 2, 1e-12);
    EXPECT_EQ(r[5], 0.0);  // abduction weight 0
    EXPECT_EQ(r[6], 0.0);
    q[distal] = -10 * tau;
    cost.Evaluate(params, r.data(), nullptr);
    EXPECT_NEAR(r[0], 10 * a * tau, 1e-4);
}

TEST(FlexibilityWeights, SpreadTheSmoothingPullByAlpha) {
    zq_ik_test::GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const zq_ik::HandModel& model = synth.model();
    zq_ik::JointFlexibilityParams flex;
    // While disabled, every joint gets the plain root of the base weight.
    EXPECT_THAT(zq_ik::joint_flexibility_weights(model, flex, 0.1),
                testing::Each(testing::DoubleEq(std::sqrt(0.1))));
    flex.enabled = true;
    flex.eps = 1e-4;
    // Only the index joints receive an alpha, which leaves ring as the control that must keep the
    // base weight.
    for (const char* s :
         {"_abduction_joint", "_roll_joint", "_proximal_joint", "_middle_joint", "_distal_joint"})
        flex.alpha[std::string("index") + s] = 0.2;
    const std::vector<double> w = zq_ik::joint_flexibility_weights(model, flex, 0.1);
    // The weight is sqrt(K / (eps + alpha)), with K here 0.1 * 0.2 = 0.02. That gives sqrt(0.02 /
    // 0.2001), about 0.31615 against 0.31623 for the base, a gap the 1e-12 tolerance easily
    // resolves.
    EXPECT_NEAR(w[model.q_index("index_middle_joint")], std::sqrt(0.1 * 0.2 / (1e-4 + 0.2)), 1e-12);
    EXPECT_DOUBLE_EQ(w[model.q_index("ring_middle_joint")], std::sqrt(0.1));
    // An explicit K replaces the derived one, so the base weight 0.1 drops out: sqrt(0.5 / 0.2001)
    // is about 1.581.
    flex.has_K = true;
    flex.K = 0.5;
    EXPECT_NEAR(
        zq_ik::joint_flexibility_weights(model, flex, 0.1)[model.q_index("index_roll_joint")],
        std::sqrt(0.5 / (1e-4 + 0.2)), 1e-12);
    flex.alpha["no_such_joint"] = 0.1;
    EXPECT_THROW(zq_ik::joint_flexibility_weights(model, flex, 0.1), std::runtime_error);
}

// ---------------------------------------------------------------------------

zq_ik::PinchParams pinchParams() {
    // A valid baseline that the tests copy and alter. With contact at 0 and the ramp running from
    // 60 mm down to 10 mm, the expected values can be worked out by hand.
    zq_ik::PinchParams p;
    p.fingers = {"index", "middle", "ring", "little"};
    p.d_far_m = 0.06;
    p.d_near_m = 0.01;
    p.d_contact_m = 0.0;
    p.w_pinch = 135.0;
    p.d_wta_margin_m = 0.0;
    p.c_thumb_min = 0.65;
    p.alpha_thumb = 0.1;
    p.alpha_max = 0.15;
    p.d_refine_m = 0.005;
    p.refine_gain = 10.0;
    return p;
}

TEST(PinchController, CommandsTheNearestPairAndLowersTheThumbWeight) {
    zq_ik::PinchController controller(pinchParams());
    // Every pair is beyond d_far_m, so there is no winner and the thumb weight stays at its
    // starting value of 1.
    const double far[] = {0.07, 0.08, 0.09, 0.10};
    const zq_ik::PinchSolveInput* out = controller.step_with_distances(far);
    EXPECT_EQ(out->winner, -1);
    EXPECT_THAT(out->W, testing::Each(0.0));
    EXPECT_DOUBLE_EQ(out->thumb_weight, 1.0);

    const double near[] = {0.02, 0.03, 0.07, 0.07};
    out = controller.step_with_distances(near);
    EXPECT_EQ(out->winner, 0);
    // The ramp position is (0.06 - 0.02) / 0.05 = 0.8, and smoothstep gives 3 * 0.64 - 2 * 0.512 =
    // 0.896. Alpha is 0.15 * 0.896 = 0.1344, and the commanded distance is 0.02 * (1 - 0.1344) =
    // 0.017312.
    EXPECT_NEAR(out->winner_W, 0.896, 1e-12);
    EXPECT_NEAR(out->alpha, 0.1344, 1e-12);
    EXPECT_NEAR(out->winner_d_cmd, 0.017312, 1e-12);
    EXPECT_NEAR(out->d_cmd[0], 0.017312, 1e-12);
    // The second pair is also within range at 30 mm, but only the winner is commanded.
    EXPECT_EQ(out->d_cmd[1], 0.0);
    EXPECT_EQ(out->W[1], 0.0);
    EXPECT_DOUBLE_EQ(out->w_eff, 135.0);
    // One filter step covers a tenth of the way from 1 to c_thumb_min, giving 0.965.
    EXPECT_NEAR(out->thumb_weight, 1.0 + 0.1 * (0.65 - 1.0), 1e-12);

    // Released: the thumb weight climbs back by a tenth of the gap per frame.
    const double c = out->thumb_weight;
    out = controller.step_with_distances(far);
    EXPECT_NEAR(out->thumb_weight, c + 0.1 * (1.0 - c), 1e-12);
}

// Below d_refine_m the pull is multiplied by 1 + refine_gain * (d_refine - d) / (d_refine -
// d_contact). At 2.5 mm that is 1 + 10 * 0.5 = 6, at contact 11, and from 5 mm outwards 1.
TEST(PinchController, RefinesThePullNearContact) {
    zq_ik::PinchController controller(pinchParams());
    const struct {
        double d;
        double w_eff;
    } cases[] = {{0.0025, 6 * 135.0}, {0.005, 135.0}, {0.008, 135.0}, {0.0, 11 * 135.0}};
    for (const auto& c : cases) {
        const double d[] = {c.d, 0.05, 0.05, 0.05};
        EXPECT_NEAR(controller.step_with_distances(d)->w_eff, c.w_eff, 1e-9) << c.d;
    }
}

// A challenger must be closer than the incumbent by more than the margin. Against 30 mm, 26 mm is
// only 4 mm better and loses, while 24 mm is 6 mm better and takes over.
TEST(PinchController, KeepsTheIncumbentWithinTheMargin) {
    zq_ik::PinchParams params = pinchParams();
    params.d_wta_margin_m = 0.005;
    const struct {
        double challenger;
        int winner;
    } cases[] = {{0.026, 0}, {0.024, 1}};
    for (const auto& c : cases) {
        // The incumbent is state carried between steps, so each case needs a fresh controller and
        // a first frame that makes pair 0 the winner.
        zq_ik::PinchController controller(params);
        const double first[] = {0.030, 0.05, 0.07, 0.07};
        ASSERT_EQ(controller.step_with_distances(first)->winner, 0);
        const double second[] = {0.030, c.challenger, 0.07, 0.07};
        EXPECT_EQ(controller.step_with_distances(second)->winner, c.winner) << c.challenger;
    }
    // Without a margin, ties go to the earlier pair.
    zq_ik::PinchController plain(pinchParams());
    const double tie[] = {0.03, 0.03, 0.03, 0.07};
    EXPECT_EQ(plain.step_with_distances(tie)->winner, 0);
}

TEST(PinchController, RefusesBadParameters) {
    const struct {
        const char* what;
        std::function<void(zq_ik::PinchParams&)> edit;
        const char* message;
    } cases[] = {
        {"empty", [](auto& p) { p.fingers.clear(); }, "PinchController: fingers empty"},
        {"contact", [](auto& p) { p.d_contact_m = -0.001; },
         "PinchController: d_contact_m must be >= 0"},
        {"alpha 0", [](auto& p) { p.alpha_max = 0.0; },
         "PinchController: alpha_max must be in (0, 1]"},
        {"alpha nan", [](auto& p) { p.alpha_max = NAN; },
         "PinchController: alpha_max must be in (0, 1]"},
        {"refine gain", [](auto& p) { p.refine_gain = -1.0; },
         "PinchController: refine_gain must be >= 0"},
        {"refine distance", [](auto& p) { p.d_refine_m = 0.0; },
         "PinchController: d_refine_m must be > d_contact_m when refine_gain > 0"},
        {"unknown",
         [](auto& p) {
             p.fingers = {"index", "pinky"};
         },
         "unknown finger pinky"},
        {"far", [](auto& p) { p.d_far_m = 0.0; }, "pinch: d_far_m must be > 0"},
        {"near", [](auto& p) { p.d_near_m = p.d_far_m; },
         "pinch: d_near_m must be >=0 and < d_far_m"},
        {"span", [](auto& p) { p.d_near_m = p.d_far_m - 5e-5; },
         "pinch: d_far_m - d_near_m must be >= 1e-4"},
    };
    // Each edit starts from a fresh valid set, so earlier cases cannot affect which check fires.
    for (const auto& c : cases) {
        zq_ik::PinchParams params = pinchParams();
        c.edit(params);
        try {
            zq_ik::PinchController controller(params);
            ADD_FAILURE() << c.what << ": no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

}  // namespace
