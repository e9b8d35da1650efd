/*
 * Checks the two-arm model that the solver works on: its parts and ranges, its scaling to measured
 * lengths, the goals given to the assembler and the gradient of the prior goal. Most tests build a
 * model through the shared helper, set joint angles on a copy of its state and realize positions
 * before reading transforms. The gradient test instead puts the prior condition into an assembler
 * of its own, where goal and gradient can be called directly.
 */
#include "arm_model.h"
#include "arm_test_poses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using qvx::velunt::ArmModel;

// The assembler does not say how many conditions it holds: probe the indices.
int conditionCount(const SimTK::Assembler& a) {
    int n = 0;
    try {
        // The loop ends by exception alone. With three conditions the indices 0 to 2 answer and 3
        // throws before the increment, so n is 3.
        for (;; ++n) a.getAssemblyConditionWeight(SimTK::AssemblyConditionIndex(n));
    } catch (const std::exception&) {
    }
    return n;
}

// Targets of a reachable pose, so an assembly succeeds.
void aimAtPose(ArmModel& arms) {
    SimTK::State s = arms.state;
    armfuse_test::setArm(arms.left, s, {SimTK::Vec3(-1.0, 0.2, -0.3), -1.2, 0.4});
    armfuse_test::setArm(arms.right, s, {SimTK::Vec3(0.9, -0.1, 0.5), 1.4, -0.3});
    // The transforms read below need the positions realized for the new angles.
    arms.model->realizePosition(s);
    int k = 0;
    for (const qvx::velunt::ArmSegments* arm : {&arms.left, &arms.right}) {
        const SimTK::Transform& x = arm->forearm->transformInGround(s);
        // k is 0 for the left arm and 2 for the right, which picks forearm lengths 1 and 3, marker
        // pairs 0-1 and 2-3, and orientations 0 and 1.
        const double length = arms.measuredLengths[k + 1];
        // The forearm origin serves as the elbow target and the wrist lies one forearm length
        // along y, so all targets come from a single pose and can be met together.
        arms.markers->values[k] = x.p();
        arms.markers->values[k + 1] = x * SimTK::Vec3(0, arm->mirrorSign * length, 0);
        arms.orientations->values[k / 2] = x.R();
        k += 2;
    }
}

TEST(ArmModel, HasTheBodiesJointsCoordinatesAndMarkersOfBothArms) {
    ArmModel arms;
    armfuse_test::buildArmModel(arms, 0.0, 0.0, nullptr);
    const simmodel::Model& m = *arms.model;
    EXPECT_EQ(m.name(), "trelvo_bilateral_arm_ik");
    EXPECT_EQ(m.gravity(), SimTK::Vec3(0));
    ASSERT_EQ(m.numBodies(), 6);
    ASSERT_EQ(m.numJoints(), 6);
    int balls = 0;
    // Two ball joints among six leave two further joints for each arm: elbow flexion and forearm
    // rotation.
    for (int j = 0; j < m.numJoints(); ++j) balls += m.joint(j).kind() == simmodel::Joint::Kind::Ball;
    EXPECT_EQ(balls, 2);
    const char* bodies[] = {"left_upper_arm", "left_ulna", "left_forearm", "right_upper_arm", "right_ulna", "right_forearm"};
    // The order is part of the check, since other code here addresses markers by index.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.body(i).name(), bodies[i]);
    const char* markers[] = {"left_tracker_axis_elbow_marker", "left_wrist_marker", "right_tracker_axis_elbow_marker",
                             "right_wrist_marker"};
    ASSERT_EQ(m.numMarkers(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.marker(i).name, markers[i]);

    const double deg150 = 2.6179938779914944;
    struct Named {
        const simmodel::Coordinate& c;
        const char* name;
        double min, max;
    };
    const double halfPi = SimTK::Pi / 2;
    // Elbow flexion is negative on the left and positive on the right. The comparison treats -0.0
    // and 0.0 as equal, so the sign of the zero bound is not tested.
    for (const Named& n : {Named{arms.left.elbowFlexion->coordinate(), "left_elbow_flexion", -deg150, -0.0},
                           Named{arms.right.elbowFlexion->coordinate(), "right_elbow_flexion", 0.0, deg150},
                           Named{arms.left.forearmRotation->coordinate(), "left_forearm_rotation", -halfPi, halfPi},
                           Named{arms.right.forearmRotation->coordinate(), "right_forearm_rotation", -halfPi, halfPi}}) {
        EXPECT_EQ(n.c.name(), n.name);
        EXPECT_EQ(n.c.rangeMin(), n.min) << n.name;
        EXPECT_EQ(n.c.rangeMax(), n.max) << n.name;
        EXPECT_TRUE(n.c.clamped()) << n.name;
    }
    EXPECT_EQ(arms.left.mirrorSign, 1.0);
    EXPECT_EQ(arms.right.mirrorSign, -1.0);
}

TEST(ArmModel, IsScaledToTheMeasuredLengths) {
    ArmModel arms;
    armfuse_test::buildArmModel(arms, 0.0, 0.0, nullptr);
    SimTK::State s = arms.state;
    // The angles are arbitrary, because the distances checked below must not depend on the pose.
    armfuse_test::setArm(arms.left, s, {SimTK::Vec3(0.3, -0.7, 0.2), -0.9, 0.6});
    arms.model->realizePosition(s);
    const SimTK::Vec3 elbow = arms.left.ulna->transformInGround(s).p();
    const SimTK::Vec3 wrist = arms.left.forearm->transformInGround(s) * arms.model->marker(1).location;
    // The shoulder is the origin, so the norm of the elbow position is the upper arm's length.
    EXPECT_NEAR(elbow.norm(), 0.23996929591945498, 1e-12);
    EXPECT_NEAR((wrist - elbow).norm(), 0.2980301491709896, 1e-12);
    // The stored lengths are compared exactly, while those measured through the transforms get
    // 1e-12 for rounding.
    EXPECT_EQ(arms.measuredLengths,
              (std::array<double, 4>{0.23996929591945498, 0.2980301491709896, 0.24149284813730285,
                                     0.2908485260667306}));
    EXPECT_NEAR(arms.right.ulna->transformInGround(s).p().norm(), 0.24149284813730285, 1e-12);
}

TEST(ArmModel, PriorGoalJoinsOnlyWithAPositiveWeight) {
    struct Case {
        double mixture, motion;
        int conditions;
    };
    qvx::velunt::ArmMotionPrior priors[2];
    // Both weights feed one shared goal, so two positive weights still give four conditions and
    // not five.
    for (const Case c : {Case{0.0, 0.0, 3}, Case{0.002, 0.0, 4}, Case{0.0, 0.002, 4}, Case{0.002, 0.002, 4}}) {
        ArmModel arms;
        armfuse_test::buildArmModel(arms, c.mixture, c.motion, priors);
        aimAtPose(arms);
        // The assembler is examined after an assembly because the goal hook runs as part of it.
        arms.solver->assemble(arms.state);
        const SimTK::Assembler& a = arms.solver->getAssembler();
        ASSERT_EQ(conditionCount(a), c.conditions) << c.mixture << ", " << c.motion;
        EXPECT_EQ(a.getAssemblyConditionWeight(SimTK::AssemblyConditionIndex(1)), 1.0);
        EXPECT_EQ(a.getAssemblyConditionWeight(SimTK::AssemblyConditionIndex(2)), 0.1);
        if (c.conditions == 4) {
            // The goal's own weight stays 1 while mixture is 0.002, so the prior weights must act
            // inside the goal.
            EXPECT_EQ(a.getAssemblyConditionWeight(SimTK::AssemblyConditionIndex(3)), 1.0);
        }
    }
}

// Both motion priors active with a velocity: two committed frames of
// poses near `s`, then a third begun.
void primeMotionPriors(const ArmModel& arms, const SimTK::State& s, qvx::velunt::ArmMotionPrior (&priors)[2]) {
    const double dt = 1.0 / 90.0;
    // Two different offsets from s give the priors a velocity. The coordinate with index 4 has
    // factor 2, so it sits at -0.16 and then -0.06, a move of 0.10 in one frame.
    for (const double step : {-0.08, -0.03}) {
        SimTK::State near = s;
        for (SimTK::QIndex q(0); q < near.getNQ(); ++q) near.updQ()[q] += step * (1 + int(q) % 3);
        arms.model->realizePosition(near);
        int side = 0;
        for (const qvx::velunt::ArmSegments* arm : {&arms.left, &arms.right}) {
            // Each frame is opened before its features are committed, and each arm has a prior of
            // its own.
            priors[side].beginFrame(true, dt);
            priors[side].commit(qvx::velunt::armFeatures(arm->mirrorSign, *arm->upperArm, *arm->forearm, near));
            ++side;
        }
    }
    // This frame stays open without a commit, so the goal is judged against the two frames before
    // it.
    for (qvx::velunt::ArmMotionPrior& p : priors) p.beginFrame(true, dt);
}

TEST(ArmStatePriorCondition, GradientMatchesCentralDifferencesOfTheGoal) {
    struct Case {
        double mixture, motion;
        bool lockLeftForearmRotation;  // the gradient then covers the free coordinates only
    };
    for (const Case c : {Case{0.002, 0.0, false}, Case{0.0, 0.002, false}, Case{0.002, 0.002, false},
                         Case{1.0, 1.0, false}, Case{0.002, 0.002, true}}) {
        SCOPED_TRACE(testing::Message() << c.mixture << ", " << c.motion << ", locked " << c.lockLeftForearmRotation);
        ArmModel arms;
        // Built without priors, so the condition made below is the one prior goal in play.
        armfuse_test::buildArmModel(arms, 0.0, 0.0, nullptr);
        SimTK::State s = arms.state;
        armfuse_test::setArm(arms.left, s, {SimTK::Vec3(-0.7, 0.3, -0.4), -1.1, 0.5});
        armfuse_test::setArm(arms.right, s, {SimTK::Vec3(0.6, -0.2, 0.8), 0.9, -0.7});
        arms.model->realizePosition(s);
        qvx::velunt::ArmMotionPrior priors[2];
        primeMotionPriors(arms, s, priors);

        SimTK::Assembler assembler(arms.model->multibodySystem());
        // The assembler takes ownership on adoption. The raw pointer stays usable as long as the
        // assembler lives and must not be deleted here.
        auto* condition = new qvx::velunt::ArmStatePriorCondition(*arms.left.upperArm, *arms.right.upperArm,
                                                                  *arms.left.forearm, *arms.right.forearm,
                                                                  priors, c.mixture, c.motion);
        assembler.adoptAssemblyGoal(condition, 1.0);
        // The lock has to be set before initialize(), which settles the free coordinates.
        if (c.lockLeftForearmRotation)
            assembler.lockQ(arms.left.forearm->mobilizedBodyIndex(), SimTK::MobilizerQIndex(0));
        assembler.initialize(s);
        const SimTK::State& at = assembler.getInternalState();
        ASSERT_EQ(assembler.getNumFreeQs(), at.getNQ() - (c.lockLeftForearmRotation ? 1 : 0));

        SimTK::Vector gradient(assembler.getNumFreeQs());
        // Zero is the success code of the gradient call.
        ASSERT_EQ(condition->calcGoalGradient(at, gradient), 0);
        double largest = 0.0;
        for (SimTK::Assembler::FreeQIndex fx(0); fx < assembler.getNumFreeQs(); ++fx) {
            constexpr double h = 1e-6;
            // The gradient is indexed by free coordinate and the state by full coordinate. With a
            // locked coordinate the two numberings drift apart, so the mapping is needed.
            const SimTK::QIndex qx = assembler.getQIndexOfFreeQ(fx);
            SimTK::State plus = at, minus = at;
            plus.updQ()[qx] += h;
            minus.updQ()[qx] -= h;
            double up = 0.0, down = 0.0;
            condition->calcGoal(plus, up);
            condition->calcGoal(minus, down);
            const double expected = (up - down) / (2 * h);
            // The absolute part covers derivatives near zero, where a relative bound would be too
            // tight. An expected 0.5 allows 5.1e-6.
            EXPECT_NEAR(gradient[fx], expected, 1e-7 + 1e-5 * std::abs(expected)) << "free q " << int(fx);
            largest = std::max(largest, std::abs(expected));
        }
        EXPECT_GT(largest, 1e-4);  // the pose is not at a stationary point of the prior
    }
}

TEST(ArmModel, AnEmptyGoalHookFailsTheAssembly) {
    ArmModel arms;
    // The last argument is an empty std::function, and calling one throws std::bad_function_call.
    arms.initialize(qvx::velunt::ArmModelSettings{}, [] {}, {});
    // The targets are reachable, so the exception cannot be put down to a pose that fails to
    // assemble.
    aimAtPose(arms);
    EXPECT_THROW(arms.solver->assemble(arms.state), std::bad_function_call);
}

TEST(ArmModel, RegistersTheModelTypesOncePerProcess) {
    ArmModel arms;
    armfuse_test::buildArmModel(arms, 0.0, 0.0, nullptr);
    // The count is read after the first build and compared with a later one, so the test holds
    // whether or not other tests have built models before it.
    const int registered = simmodel::initializationCount();
    EXPECT_GE(registered, 1);
    arms.reset();
    EXPECT_FALSE(arms.model);
    EXPECT_FALSE(arms.solver);
    // The same object can be built again after reset(), and the second build must not register the
    // types anew.
    armfuse_test::buildArmModel(arms, 0.0, 0.0, nullptr);
    EXPECT_EQ(simmodel::initializationCount(), registered);
}

}  // namespace
