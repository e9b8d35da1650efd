/*
 * Tests the model description and the Simbody system built from it against results worked out by
 * hand or by composing rotations. Most tests start from the same two-link arm; those that need a
 * pose build the system, copy the initialized state, set coordinates and realize positions before
 * reading transforms. The scaling tests check lengths, masses, inertia and the kept pose, and the
 * rest cover lookups, refused input and the initialization counter.
 */
#include <simmodel/model.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using SimTK::Vec3;

constexpr double kPi = 3.14159265358979323846;

// Shoulder ball joint at the origin, upper arm along +Y, a pin elbow at its
// end and a marker at the forearm's tip.
struct TwoLinkArm {
    // Declared first because the members below are initialized from it, in order.
    simmodel::Model model{"arm"};
    simmodel::Body& upper = model.addBody("upper", 1.0, Vec3(0), SimTK::Inertia(0.001));
    simmodel::Body& fore = model.addBody("fore", 0.5, Vec3(0, 0.1, 0), SimTK::Inertia(0.002, 0.0005, 0.002));
    simmodel::Joint& shoulder = model.addBallJoint("shoulder", model.ground(), {}, upper, {});
    simmodel::Joint& elbow = model.addPinJoint("elbow", upper, {Vec3(0, 0.3, 0), Vec3(0)}, fore, {});
    simmodel::Marker& tip = model.addMarker("tip", fore, Vec3(0, 0.25, 0));

    // The state must be realized to Position. The marker's current location is used, so the result
    // follows any scaling.
    Vec3 tipInGround(const SimTK::State& s) const {
        return fore.transformInGround(s) * tip.location;
    }
};

TEST(SimModel, DescribesBodiesJointsCoordinatesAndMarkers) {
    TwoLinkArm arm;
    arm.elbow.coordinate().setName("elbow_flexion");
    // Ground is not counted.
    EXPECT_EQ(arm.model.numBodies(), 2);
    EXPECT_EQ(arm.model.numJoints(), 2);
    EXPECT_EQ(arm.model.numMarkers(), 1);
    EXPECT_EQ(arm.shoulder.numCoordinates(), 3);
    EXPECT_EQ(arm.elbow.numCoordinates(), 1);
    ASSERT_EQ(arm.model.coordinates().size(), 4u);
    // The shoulder was added first and takes positions 0 to 2, so the elbow's coordinate is at 3.
    EXPECT_EQ(arm.model.coordinates()[3]->name(), "elbow_flexion");
    EXPECT_EQ(arm.model.findBody("fore"), &arm.fore);
    EXPECT_EQ(arm.model.findBody("nothing"), nullptr);
    EXPECT_EQ(arm.model.findMarker("tip"), &arm.tip);
}

TEST(SimModel, RefusesBrokenDescriptions) {
    TwoLinkArm arm;
    EXPECT_THROW(arm.model.addBody("upper", 1.0, Vec3(0), SimTK::Inertia(0.001)), std::invalid_argument);
    EXPECT_THROW(arm.model.addMarker("tip", arm.fore, Vec3(0)), std::invalid_argument);
    // Neither this body nor the next ever gets a joint, which the refused joints and the refused
    // build below rely on.
    simmodel::Body& loose = arm.model.addBody("loose", 1.0, Vec3(0), SimTK::Inertia(0.001));
    simmodel::Body& other = arm.model.addBody("other", 1.0, Vec3(0), SimTK::Inertia(0.001));
    // The parent must hang on the tree; a body takes one joint.
    EXPECT_THROW(arm.model.addPinJoint("j1", loose, {}, other, {}), std::invalid_argument);
    // The forearm is already the elbow's child.
    EXPECT_THROW(arm.model.addPinJoint("j2", arm.upper, {}, arm.fore, {}), std::invalid_argument);
    // Only the name is wrong here: the parent is in the tree and loose is free to take a joint.
    EXPECT_THROW(arm.model.addPinJoint("elbow", arm.upper, {}, loose, {}), std::invalid_argument);
    // The bodies loose and other still have no joint.
    EXPECT_THROW(arm.model.buildSystem(), std::logic_error);
    EXPECT_THROW(arm.elbow.coordinate().setRange(1.0, 0.0), std::invalid_argument);
    // The failed build stored no system, so there is none to return.
    EXPECT_THROW(arm.model.multibodySystem(), std::logic_error);
}

TEST(SimModel, BallAnglesAreBodyFixedXyzAndPinTurnsAboutZ) {
    TwoLinkArm arm;
    arm.model.buildSystem();
    SimTK::State s = arm.model.initializeState();
    // Three different angles with mixed signs, so a swapped axis order or a wrong sign would show
    // in the result.
    const Vec3 angles(0.3, -0.4, 0.5);
    for (int i = 0; i < 3; ++i) arm.shoulder.coordinate(i).setValue(s, angles[i]);
    arm.elbow.coordinate().setValue(s, 0.7);
    arm.model.realizePosition(s);

    SimTK::Rotation shoulderR;
    shoulderR.setRotationToBodyFixedXYZ(angles);
    const SimTK::Rotation elbowR(0.7, SimTK::ZAxis);
    // Read from the inside out: the elbow turns the 0.25 forearm, the 0.3 upper arm is added, and
    // the shoulder turns the sum.
    const Vec3 expected = shoulderR * (Vec3(0, 0.3, 0) + elbowR * Vec3(0, 0.25, 0));
    EXPECT_LT((arm.tipInGround(s) - expected).norm(), 1e-12);
    EXPECT_NEAR(arm.shoulder.coordinate(1).value(s), -0.4, 1e-15);
    EXPECT_NEAR(arm.elbow.coordinate().value(s), 0.7, 1e-15);
}

TEST(SimModel, JointFrameOrientationTurnsThePinAxis) {
    // A pin whose frames are turned -90° about X rotates about the parent's +Y.
    simmodel::Model model;
    simmodel::Body& b = model.addBody("b", 1.0, Vec3(0), SimTK::Inertia(0.001));
    // Using the same frame on both sides makes the body line up with ground at angle zero. The
    // turn takes the pin's z axis to +Y.
    const simmodel::FrameOffset turned{Vec3(0), Vec3(-kPi / 2, 0, 0)};
    simmodel::Joint& pin = model.addPinJoint("pin", model.ground(), turned, b, turned);
    model.addMarker("m", b, Vec3(1, 0, 0));
    model.buildSystem();
    SimTK::State s = model.initializeState();
    // A quarter turn about +Y carries the point (1, 0, 0) to (0, 0, -1).
    pin.coordinate().setValue(s, kPi / 2);
    model.realizePosition(s);
    const Vec3 m = b.transformInGround(s) * Vec3(1, 0, 0);
    EXPECT_LT((m - Vec3(0, 0, -1)).norm(), 1e-12);
}

TEST(SimModel, ScaleStretchesLengthsKeepsMassesAndPose) {
    TwoLinkArm arm;
    arm.model.buildSystem();
    SimTK::State s = arm.model.initializeState();
    arm.elbow.coordinate().setValue(s, 0.4);
    // Doubling Y on the upper arm moves the elbow from 0.3 to 0.6. The negative final mass means
    // no rescaling to a total.
    arm.model.scale(s, {{"upper", Vec3(1, 2, 1)}, {"fore", Vec3(1, 0.5, 1), false}}, true, -1.0);

    // Zero tolerance is right because the value is read out and set back without arithmetic.
    EXPECT_NEAR(arm.elbow.coordinate().value(s), 0.4, 0.0);  // pose carried over
    EXPECT_EQ(arm.elbow.inParent().location, Vec3(0, 0.6, 0));
    EXPECT_EQ(arm.tip.location, Vec3(0, 0.25, 0));  // the forearm entry is not applied
    EXPECT_EQ(arm.upper.mass(), 1.0);
    arm.model.realizePosition(s);
    // The shoulder angles are zero, so the upper arm points along +Y. The forearm's origin lies on
    // the pin axis, so the elbow angle of 0.4 does not matter.
    const Vec3 elbowAt = arm.fore.transformInGround(s).p();
    EXPECT_LT((elbowAt - Vec3(0, 0.6, 0)).norm(), 1e-12);

    EXPECT_THROW(arm.model.scale(s, {{"nothing", Vec3(2)}}, true, -1.0), std::invalid_argument);
}

TEST(SimModel, ScaledInertiaFollowsTheStretchedGeometry) {
    // A thin rod along Y (Ixx = Izz, Iyy = 0) stretched twice as long keeps
    // its mass and gets four times the moment about X and Z; unpreserved, the
    // mass doubles as well; a final mass rescales everything to that total.
    struct Case {
        bool preserve;
        double finalMass;
        double mass;
        double ixx;
    };
    // Doubling the length gives 0.01 · 4 = 0.04. Without preservation mass and moment double
    // again, to 4 and 0.08. A final mass of 1 halves the preserved case to 0.02.
    for (const Case c : {Case{true, -1.0, 2.0, 0.04}, Case{false, -1.0, 4.0, 0.08}, Case{true, 1.0, 1.0, 0.02}}) {
        simmodel::Model model;
        simmodel::Body& rod = model.addBody("rod", 2.0, Vec3(0), SimTK::Inertia(0.01, 0.0, 0.01));
        model.addPinJoint("pin", model.ground(), {}, rod, {});
        model.buildSystem();
        SimTK::State s = model.initializeState();
        model.scale(s, {{"rod", Vec3(1, 2, 1)}}, c.preserve, c.finalMass);
        EXPECT_NEAR(rod.mass(), c.mass, 1e-15);
        EXPECT_NEAR(rod.inertia().getMoments()[0], c.ixx, 1e-15);
        // Stretching along Y moves no mass away from the Y axis, so this moment stays zero.
        EXPECT_NEAR(rod.inertia().getMoments()[1], 0.0, 1e-15);
        EXPECT_NEAR(rod.inertia().getMoments()[2], c.ixx, 1e-15);
    }
}

TEST(SimModel, InitializeCountsEachCall) {
    // The counter is shared by the whole process, so the test compares with its value beforehand
    // instead of a fixed number.
    const int before = simmodel::initializationCount();
    simmodel::initialize();
    EXPECT_EQ(simmodel::initializationCount(), before + 1);
}

}  // namespace
