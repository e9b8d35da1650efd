/*
 * Tests the IK solver on a two-link arm with targets computed by the model's own forward
 * kinematics, so the right answer is known in advance. The arm shares its references with the
 * solver, and rewriting their arrays between calls changes what the next assemble or track aims
 * at. The tests cover recovering and following a pose, staying inside a clamped range, refusing
 * misuse and adding a goal in a derived solver. Counting the assembler's conditions shows which
 * goals were really set up.
 */
#include <simmodel/ik_solver.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using SimTK::Vec3;

// The assembler does not tell how many conditions it holds: probe the indices.
int conditionCount(const SimTK::Assembler& a) {
    int n = 0;
    try {
        // An index past the last condition makes Simbody throw, which ends the loop; n is then the
        // first refused index and so the count.
        for (;; ++n) a.getAssemblyConditionWeight(SimTK::AssemblyConditionIndex(n));
    } catch (const std::exception&) {
    }
    return n;
}

// Hands out its public arrays and ignores the state, so a test can change targets or names after
// the solver has taken the reference. The three arrays must stay equally long.
template <typename Value>
class FixedReference : public simmodel::Reference<Value> {
public:
    SimTK::Array_<std::string> names;
    SimTK::Array_<double> weights;
    SimTK::Array_<Value> values;

    int getNumRefs() const override { return int(names.size()); }
    SimTK::Vec2 getValidTimeRange() const override { return {-SimTK::Infinity, SimTK::Infinity}; }
    const SimTK::Array_<std::string>& getNames() const override { return names; }
    void getWeights(const SimTK::State&, SimTK::Array_<double>& out) const override { out = weights; }
    void getValues(const SimTK::State&, SimTK::Array_<Value>& out) const override { out = values; }
};

// Ball shoulder, pin elbow (clamped to [0, 2]), markers at elbow and tip.
struct Arm {
    // Members initialize in declaration order, so the model must come before the bodies and joints
    // built from it.
    simmodel::Model model;
    simmodel::Body& upper = model.addBody("upper", 1.0, Vec3(0), SimTK::Inertia(0.001));
    simmodel::Body& fore = model.addBody("fore", 1.0, Vec3(0), SimTK::Inertia(0.001));
    simmodel::Joint& shoulder = model.addBallJoint("shoulder", model.ground(), {}, upper, {});
    // The pin sits 0.3 up the upper arm and at the forearm's origin, so that origin is the elbow
    // point.
    simmodel::Joint& elbow = model.addPinJoint("elbow", upper, {Vec3(0, 0.3, 0), Vec3(0)}, fore, {});
    std::shared_ptr<FixedReference<Vec3>> markers = std::make_shared<FixedReference<Vec3>>();
    std::shared_ptr<FixedReference<SimTK::Rotation>> orientations =
        std::make_shared<FixedReference<SimTK::Rotation>>();
    SimTK::State state;

    Arm() {
        elbow.coordinate().setRange(0.0, 2.0);
        elbow.coordinate().setClamped(true);
        // This marker lies on the pin axis and does not move when the elbow bends; the one at the
        // tip shows the bend.
        model.addMarker("elbow_m", fore, Vec3(0));
        model.addMarker("tip_m", fore, Vec3(0, 0.25, 0));
        markers->names = {"elbow_m", "tip_m"};
        markers->weights = {1.0, 1.0};
        markers->values = {Vec3(0), Vec3(0)};
        orientations->names = {"fore"};
        orientations->weights = {1.0};
        orientations->values = {SimTK::Rotation()};
        model.buildSystem();
        state = model.initializeState();
    }

    // Marker and forearm targets of a pose, by forward kinematics.
    void aimAt(const Vec3& shoulderAngles, double elbowAngle) {
        // The pose is set on a copy, so arm.state keeps its own coordinates and the solver is not
        // handed the answer.
        SimTK::State s = state;
        for (int i = 0; i < 3; ++i) shoulder.coordinate(i).setValue(s, shoulderAngles[i]);
        elbow.coordinate().setValue(s, elbowAngle);
        model.realizePosition(s);
        const SimTK::Transform& x = fore.transformInGround(s);
        // The forearm's origin is where elbow_m sits, so x.p() is its target. The order must match
        // the names.
        markers->values = {x.p(), x * Vec3(0, 0.25, 0)};
        orientations->values = {x.R()};
    }
};

TEST(SimModelIk, AssembleRecoversAPoseAndTrackFollowsIt) {
    Arm arm;
    simmodel::InverseKinematicsSolver solver(arm.model, arm.markers, arm.orientations);
    // The solver is set much tighter than the 1e-4 allowed on the angles below.
    solver.setAccuracy(1e-8);
    const Vec3 pose(0.2, -0.3, 0.4);
    arm.aimAt(pose, 1.1);
    solver.assemble(arm.state);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(arm.shoulder.coordinate(i).value(arm.state), pose[i], 1e-4);
    EXPECT_NEAR(arm.elbow.coordinate().value(arm.state), 1.1, 1e-4);

    // Built-in constraints, markers, orientations.
    EXPECT_EQ(conditionCount(solver.getAssembler()), 3);
    // Each step moves the elbow by 0.01 rad. It ends at 1.1 + 0.2 = 1.3, inside the clamped range,
    // so the bounds never interfere.
    for (int k = 1; k <= 20; ++k) {
        const double t = 0.01 * k;
        arm.aimAt(pose + Vec3(t, -t, 0.5 * t), 1.1 + t);
        // track() takes its time from the state, so this must be set before the call.
        arm.state.updTime() = t;
        solver.track(arm.state);
        EXPECT_NEAR(arm.elbow.coordinate().value(arm.state), 1.1 + t, 1e-4) << k;
        EXPECT_NEAR(arm.shoulder.coordinate(0).value(arm.state), 0.2 + t, 1e-4) << k;
        // Exact equality holds because the time passes through the assembler without arithmetic.
        EXPECT_EQ(arm.state.getTime(), t);
    }
}

TEST(SimModelIk, ClampedCoordinateStaysInItsRange) {
    Arm arm;
    simmodel::InverseKinematicsSolver solver(arm.model, arm.markers, nullptr);
    arm.aimAt(Vec3(0), -0.8);  // elbow bent the forbidden way
    // The targets cannot be met inside the range, so only the bounds are checked, and without a
    // tolerance.
    solver.assemble(arm.state);
    const double q = arm.elbow.coordinate().value(arm.state);
    EXPECT_GE(q, 0.0);
    EXPECT_LE(q, 2.0);
    // The built-in constraints and the markers; the null orientation reference adds nothing.
    EXPECT_EQ(conditionCount(solver.getAssembler()), 2);
}

TEST(SimModelIk, MisuseIsRefused) {
    Arm arm;
    simmodel::InverseKinematicsSolver solver(arm.model, arm.markers, arm.orientations);
    // Neither call has an assembler to work with until assemble() has run.
    EXPECT_THROW(solver.track(arm.state), std::logic_error);
    EXPECT_THROW(solver.getAssembler(), std::logic_error);
    arm.markers->names[1] = "no_such_marker";
    EXPECT_THROW(solver.assemble(arm.state), std::invalid_argument);
    // Markers are set up before orientations, so the good name must be back for the next throw to
    // come from the orientation.
    arm.markers->names[1] = "tip_m";
    arm.orientations->names[0] = "no_such_body";
    EXPECT_THROW(solver.assemble(arm.state), std::invalid_argument);
}

// A goal a derived solver adds in its own set-up: pulls the elbow angle to 0.5.
class ElbowGoal : public SimTK::AssemblyCondition {
public:
    explicit ElbowGoal(const simmodel::Coordinate& c) : SimTK::AssemblyCondition("elbow_goal"), coord_(c) {}
    // No gradient is supplied, so Simbody differentiates this value numerically. Returning 0
    // reports success.
    int calcGoal(const SimTK::State& s, SimTK::Real& goal) const override {
        const double e = coord_.value(s) - 0.5;
        goal = e * e;
        return 0;
    }

private:
    // Held by reference, so the coordinate must outlive the assembler that owns this goal.
    const simmodel::Coordinate& coord_;
};

class SolverWithGoal : public simmodel::InverseKinematicsSolver {
public:
    using InverseKinematicsSolver::InverseKinematicsSolver;
    // Must be set before assemble(), as setupGoals() dereferences it.
    const simmodel::Coordinate* coord = nullptr;

protected:
    void setupGoals(SimTK::State& s) override {
        InverseKinematicsSolver::setupGoals(s);
        // Condition 0 is the built-in constraints and 1 the markers. With zero weight the markers
        // stop pulling, and the elbow goal alone decides the angle.
        updAssembler().setAssemblyConditionWeight(SimTK::AssemblyConditionIndex(1), 0.0);
        // The assembler takes ownership of the new goal.
        updAssembler().adoptAssemblyGoal(new ElbowGoal(*coord), 1.0);
    }
};

TEST(SimModelIk, DerivedSetupAddsGoals) {
    Arm arm;
    SolverWithGoal solver(arm.model, arm.markers, nullptr);
    solver.coord = &arm.elbow.coordinate();
    solver.setAccuracy(1e-8);
    // The markers ask for 1.5, so ending at 0.5 shows that the added goal won.
    arm.aimAt(Vec3(0), 1.5);
    solver.assemble(arm.state);
    // The markers still count as a condition at zero weight.
    EXPECT_EQ(conditionCount(solver.getAssembler()), 3);
    EXPECT_NEAR(arm.elbow.coordinate().value(arm.state), 0.5, 1e-3);
}

}  // namespace
