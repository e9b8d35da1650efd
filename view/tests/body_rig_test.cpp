/*
 * Checks how a body rig loads from generated models and follows sets of tracked joints: bone
 * naming, palette matrices, bone rotations, limb stretch and palm fitting. The first fixture
 * writes and loads small models, and the second loads a complete generated body before each test.
 * Many tests take the joints that reproduce the rest pose, disturb one or two and compare the rig
 * with its rest state. Joint data has z up and the rig has y up, so expected values swap axes. A
 * rig keeps its pose between updates, so the order of updates within a test matters.
 */
#include "glb_test_support.h"

#include <zeq/body_rig.h>
#include <zeq/hand_scene_renderer.h>
#include <zeq/model_builders.h>

#include <gtest/gtest.h>

#include <cmath>

namespace zeq {
namespace {

using assetgen::ModelDesc;

constexpr float kTol = 1e-4f;

void expectNear(const QVector3D& a, const QVector3D& b, float tol = kTol) {
    EXPECT_NEAR(a.x(), b.x(), tol);
    EXPECT_NEAR(a.y(), b.y(), tol);
    EXPECT_NEAR(a.z(), b.z(), tol);
}

// q and -q are the same rotation, hence the absolute dot product. The default tolerance lets
// through a difference of about five degrees.
void expectSameRotation(const QQuaternion& a, const QQuaternion& b, float tol = 1e-3f) {
    EXPECT_NEAR(std::fabs(QQuaternion::dotProduct(a.normalized(), b.normalized())), 1.0f, tol);
}

// The index printed on failure runs down the columns, as the matrix stores them.
void expectNear(const QMatrix4x4& a, const QMatrix4x4& b, float tol = kTol) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.constData()[i], b.constData()[i], tol) << i;
}

// Body joint vectors (z up) of a point in the rig's frame (y up).
QVector3D toBody(const QVector3D& r) { return {r.z(), r.x(), r.y()}; }

class BodyRigTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;

    bool load(BodyRig& rig, const ModelDesc& desc) {
        return rig.load(test::writeModelFile(dir_, QStringLiteral("body.glb"), assetgen::writeGlb(desc)));
    }

    // Joints at the rest positions of the bones that drive them, parents
    // following the bones', identity rotations: the rest pose again.
    static BodyJointSet restJoints(const BodyRig& rig) {
        BodyJointSet s;
        s.valid = true;
        std::vector<int> boneOfJoint;
        for (int b = 0; b < rig.boneCount(); ++b) {
            // Bones that no joint drives are left out, so joint and bone indices differ;
            // boneOfJoint maps one to the other.
            const char* joint = bodyJointForBone(rig.bone(b).name);
            if (!joint) continue;
            s.names.push_back(QString::fromLatin1(joint));
            s.positions.push_back(toBody(rig.bonePosition(b)));
            s.rotations.push_back(QQuaternion());
            boneOfJoint.push_back(b);
        }
        // Parents need a second pass because the search runs over the finished joint list. A joint
        // whose direct parent bone was left out becomes a root with -1, even if a more distant
        // ancestor has a joint.
        for (int b : boneOfJoint) {
            int parent = -1;
            for (size_t j = 0; j < boneOfJoint.size(); ++j)
                if (boneOfJoint[j] == rig.bone(b).parent) parent = static_cast<int>(j);
            s.parents.push_back(parent);
        }
        return s;
    }

    // Callers cast the result straight to size_t, so the name must be in the set: -1 would become
    // a huge index.
    static int joint(const BodyJointSet& s, const char* name) {
        for (size_t i = 0; i < s.names.size(); ++i)
            if (s.names[i] == QLatin1String(name)) return static_cast<int>(i);
        return -1;
    }

    // The bone's local -Z axis in the rig's frame, the axis that aiming turns towards a target.
    // Normalising removes any scale in the matrix.
    static QVector3D minusZ(const BodyRig& rig, int bone) {
        return -rig.bone(bone).global.column(2).toVector3D().normalized();
    }
};

TEST_F(BodyRigTest, BoneNamesLoseTheirPrefixAndColons) {
    BodyRig rig;
    ASSERT_TRUE(load(rig, test::namedNodes({"mixamorig:Hips", "Mixamorig_Head", "LeftArm:1", "mixamorigSpine", "Neck",
                                            "Neck"})));
    // The first name given becomes bone 2, so the six names take bones 2 to 7 and the two necks
    // are 6 and 7. The prefix goes in either case, whether a colon, an underscore or nothing
    // follows it.
    EXPECT_EQ(rig.boneIndex("Hips"), 2);
    EXPECT_EQ(rig.boneIndex("Head"), 3);
    EXPECT_EQ(rig.boneIndex("LeftArm1"), 4);
    EXPECT_EQ(rig.boneIndex("Spine"), 5);
    EXPECT_EQ(rig.boneIndex("Neck"), 7);  // the later duplicate
    EXPECT_EQ(rig.boneIndex("Missing"), -1);
}

TEST_F(BodyRigTest, RootReadsCentimetresAndNoHipsStillLoads) {
    ModelDesc d = test::namedNodes({"Spine"});
    // Node 1 of the description is bone 2 of the rig, and its 100 units are expected as 1.
    d.nodes[1].translation = QVector3D(100, 0, 0);
    BodyRig rig;
    ASSERT_TRUE(load(rig, d));
    EXPECT_TRUE(rig.isReady());
    expectNear(rig.bonePosition(2), QVector3D(1, 0, 0));
    EXPECT_EQ(rig.hipsBone(), -1);
    // Without hips the traversal has nothing to visit, yet the rig still counts as ready.
    EXPECT_TRUE(rig.traversalOrder().empty());
}

TEST_F(BodyRigTest, HandAxesFallBackWhenKnucklesCoincide) {
    ModelDesc d = test::namedNodes({"LeftHand", "LeftHandMiddle1", "LeftHandIndex1", "LeftHandPinky1"});
    for (int i = 2; i <= 4; ++i) d.nodes[static_cast<size_t>(i)].parent = 1;
    // Index and pinky share one point, so the line between them gives no direction across the
    // hand; the fixed axes expected below take over.
    d.nodes[3].translation = d.nodes[4].translation = QVector3D(0, 0, -5);
    BodyRig rig;
    ASSERT_TRUE(load(rig, d));
    const RigBone& hand = rig.bone(rig.boneIndex("LeftHand"));
    expectNear(hand.handForward, QVector3D(0, 0, -1));
    expectNear(hand.handAcross, QVector3D(1, 0, 0));
}

TEST_F(BodyRigTest, PaletteIdentityBeforeLoadBindShapeAtRestIdentityBeyondTheJoints) {
    BodyRig rig;
    QMatrix4x4 palette[kBonePaletteSize];
    // One entry is spoiled first, because default matrices are already the identity and would hide
    // a palette left unwritten.
    palette[3].scale(2.0f);
    rig.computePalette(palette);
    for (const QMatrix4x4& m : palette) EXPECT_TRUE(m.isIdentity());

    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back("Bone" + std::to_string(i));
    ModelDesc d = test::namedNodes(names);
    // The shifted node shows that a bone's own rest position cancels out of its palette entry,
    // leaving only the bind shape.
    d.nodes[5].translation = QVector3D(3, 4, 5);
    ASSERT_TRUE(load(rig, d));
    rig.resetToRest();
    rig.updateGlobals();
    rig.computePalette(palette);
    for (int i = 0; i < 50; ++i) expectNear(palette[i], rig.bindShapeMatrix());
    for (int i = 50; i < kBonePaletteSize; ++i) EXPECT_TRUE(palette[i].isIdentity()) << i;
}

TEST_F(BodyRigTest, StretchSegmentMembershipNeedsHalfTheWeight) {
    ModelDesc d = test::namedNodes({"LeftArm", "Other"});
    assetgen::PrimitiveDesc p;
    p.positions = {0, 0, 0, 0, 0, -10, 0, 0, -20};
    p.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    p.joints = {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    // The arm's share of the three vertices is 1, 0.5 and 0.49. Exactly half is enough, so
    // vertices 0 and 1 are members and vertex 2 is not.
    p.weights = {1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.49f, 0.51f, 0, 0};
    p.indices = {0, 1, 2};
    d.primitives = {p};
    // A second part where one vertex alone belongs to the arm.
    assetgen::PrimitiveDesc lone = p;
    // Vertices 1 and 2 hang on the other bone here. A single member makes no segment, so this part
    // gets no deformed copy.
    lone.joints = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    lone.weights = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    d.primitives.push_back(lone);
    BodyRig rig;
    ASSERT_TRUE(load(rig, d));
    ASSERT_EQ(rig.stretchSegments().size(), 1u);
    const StretchSegment& s = rig.stretchSegments()[0];
    EXPECT_EQ(s.part, 0);
    EXPECT_EQ(s.members, (std::vector<int>{0, 1}));
    EXPECT_NEAR(s.lower, 0.0f, kTol);
    // The members lie at z = 0 and z = -10, and distance is measured along the arm, so the range
    // is 0 to 10 and the active length 5.6.
    EXPECT_NEAR(s.upper, 10.0f, kTol);
    EXPECT_NEAR(s.activeLength, 10.0f * 0.56f, kTol);
    // The deformed copy holds all three vertices of the part, not just the members, at three
    // floats each. An index beyond the parts yields an empty list.
    EXPECT_EQ(rig.deformedPositions(0).size(), 9u);
    EXPECT_TRUE(rig.deformedPositions(1).empty());
    EXPECT_TRUE(rig.deformedPositions(7).empty());
}

TEST_F(BodyRigTest, PalmVertexTiesGoToTheEarlierKnuckle) {
    ModelDesc d = test::namedNodes({"LeftHand", "LeftHandThumb1", "LeftHandIndex1", "LeftHandMiddle1", "LeftHandRing1",
                                    "LeftHandPinky1"});
    const QVector3D knuckles[5] = {{4, 0, 0}, {2, 0, -8}, {0, 0, -8}, {-2, 0, -8}, {-4, 0, -8}};
    for (int m = 0; m < 5; ++m) {
        d.nodes[static_cast<size_t>(2 + m)].parent = 1;
        d.nodes[static_cast<size_t>(2 + m)].translation = knuckles[m];
    }
    assetgen::PrimitiveDesc p = test::triangle();
    // Vertex 0 halfway between the index and middle rays; vertex 1 carried by
    // a finger bone; vertex 2 at the thumb.
    p.positions = {1, 0, -8, 0, 0, -8, 4, 0, 0};
    // Joint 3 is the middle finger's first bone. Vertex 1 sits exactly on that knuckle but is
    // carried by the finger and not the hand, so it gets no marker.
    p.joints = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    d.primitives = {p};
    BodyRig rig;
    ASSERT_TRUE(load(rig, d));
    ASSERT_TRUE(rig.palmBinding(0).enabled);
    // The model has no bones for the other hand, so its binding stays off.
    EXPECT_FALSE(rig.palmBinding(1).enabled);
    const auto& marks = rig.palmBinding(0).vertexMarkers[0];
    // Markers count from the thumb: 0 is the thumb, 1 the index finger. The tie between index and
    // middle goes to 1.
    EXPECT_EQ(marks[0], 1u);
    EXPECT_EQ(marks[1], 0xFFFFFFFFu);
    EXPECT_EQ(marks[2], 0u);
}

// Loads the full generated body afresh for each test. If loading fails, the fatal assertion in
// SetUp keeps the test body from running on an empty rig.
class BodyDriveTest : public BodyRigTest {
protected:
    void SetUp() override { ASSERT_TRUE(load(rig_, assetgen::bodyModel())); }
    BodyRig rig_;
};

TEST_F(BodyDriveTest, GeneratedBodyHasItsBones) {
    EXPECT_GE(rig_.hipsBone(), 0);
    EXPECT_EQ(rig_.model().skinJointNodes.size(), 62u);
    for (int b = 1; b < rig_.boneCount(); ++b) {
        // Bone 0 and the bone named Body are exempt; any other bone without a driving joint would
        // silently stay still.
        if (rig_.bone(b).name == "Body") continue;
        EXPECT_NE(bodyJointForBone(rig_.bone(b).name), nullptr) << rig_.bone(b).name;
    }
    EXPECT_TRUE(rig_.palmBinding(0).enabled);
    EXPECT_TRUE(rig_.palmBinding(1).enabled);
    EXPECT_FALSE(rig_.stretchSegments().empty());
    // Standing: the head above the hips, the feet below.
    EXPECT_GT(rig_.bonePosition(rig_.boneIndex("Head")).y(), rig_.bonePosition(rig_.hipsBone()).y() + 0.5f);
    EXPECT_LT(rig_.bonePosition(rig_.boneIndex("LeftFoot")).y(), 0.2f);
}

TEST_F(BodyDriveTest, RestJointsGiveTheRestPoseAndBadSetsKeepThePose) {
    const int hips = rig_.hipsBone();
    BodyJointSet s = restJoints(rig_);
    const QVector3D restHips = rig_.bonePosition(hips);
    rig_.update(s, 0.8f);
    expectNear(rig_.bonePosition(hips), restHips);
    for (int b : rig_.traversalOrder()) expectSameRotation(rig_.boneRotation(b), rig_.bone(b).restGlobalRotation);

    s.positions[static_cast<size_t>(joint(s, "Waist"))] = QVector3D(0.1f, 0.2f, 0.9f);
    rig_.update(s, 0.8f);
    // Body (x, y, z) becomes rig (y, z, x), so the waist at (0.1, 0.2, 0.9) puts the hips at (0.2,
    // 0.9, 0.1).
    expectNear(rig_.bonePosition(hips), QVector3D(0.2f, 0.9f, 0.1f));

    BodyJointSet invalid = s;
    invalid.valid = false;
    // The far-off waist makes it visible if a set marked invalid is applied after all.
    invalid.positions[static_cast<size_t>(joint(s, "Waist"))] = QVector3D(5, 5, 5);
    rig_.update(invalid, 0.8f);
    BodyJointSet unnamed = s;
    unnamed.names.clear();
    rig_.update(unnamed, 0.8f);
    expectNear(rig_.bonePosition(hips), QVector3D(0.2f, 0.9f, 0.1f));
}

TEST_F(BodyDriveTest, BrokenJointSetsDoNotCrash) {
    const BodyJointSet rest = restJoints(rig_);
    const struct {
        const char* label;
        // The edits capture nothing, so plain function pointers can hold them.
        void (*edit)(BodyJointSet&);
    } cases[] = {
        {"fewer rotations", [](BodyJointSet& s) { s.rotations.resize(3); }},
        {"fewer positions", [](BodyJointSet& s) { s.positions.resize(4); }},
        {"NaN positions", [](BodyJointSet& s) { for (QVector3D& p : s.positions) p = QVector3D(NAN, 0, NAN); }},
        {"zero quaternions", [](BodyJointSet& s) { for (QQuaternion& q : s.rotations) q = QQuaternion(0, 0, 0, 0); }},
        {"parents out of range", [](BodyJointSet& s) { for (int& p : s.parents) p = 1000; }},
        {"doubled names", [](BodyJointSet& s) { for (QString& n : s.names) n = QStringLiteral("LeftWrist"); }},
        {"no names matching", [](BodyJointSet& s) { for (QString& n : s.names) n += QLatin1Char('x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case edits a new copy, while the rig carries its pose over from the case before.
        // Nothing is compared: a case passes when the update and the palette return.
        BodyJointSet s = rest;
        c.edit(s);
        rig_.update(s, 1.0f);
        QMatrix4x4 palette[kBonePaletteSize];
        rig_.computePalette(palette);
    }
}

TEST_F(BodyDriveTest, RotationsNeedFiveMillimetresAndMapZToY) {
    const int spine = rig_.boneIndex("Spine");
    const QQuaternion rest = rig_.bone(spine).restGlobalRotation;
    const QQuaternion aboutZ = QQuaternion::fromAxisAndAngle(0, 0, 1, 90);
    // 4 mm lies below the limit and 5.01 mm just above it. At exactly 5 mm, float rounding of 1 +
    // gap could decide the outcome.
    for (float gap : {0.004f, 0.00501f, 0.3f}) {
        SCOPED_TRACE(gap);
        BodyJointSet s;
        s.valid = true;
        s.names = {QStringLiteral("Waist"), QStringLiteral("Spine2")};
        s.positions = {QVector3D(0, 0, 1), QVector3D(0, 0, 1 + gap)};
        s.parents = {-1, 0};
        s.rotations = {QQuaternion(), aboutZ};
        rig_.update(s, 0.8f);
        // A quarter turn about body z is one about rig y. It stands left of the rest rotation
        // because it acts in the rig's axes, not the bone's own.
        const QQuaternion expected = gap < 0.005f ? rest : QQuaternion::fromAxisAndAngle(0, 1, 0, 90) * rest;
        expectSameRotation(rig_.boneRotation(spine), expected);
    }
    // A zero rotation is the rest orientation, whatever the parent does.
    BodyJointSet s;
    s.valid = true;
    s.names = {QStringLiteral("Waist"), QStringLiteral("Spine2")};
    s.positions = {QVector3D(0, 0, 1), QVector3D(0, 0, 1.2f)};
    s.parents = {-1, 0};
    // The waist turns by 90 degrees, yet the spine must keep its global rest orientation and not
    // inherit that turn.
    s.rotations = {aboutZ, QQuaternion(0, 0, 0, 0)};
    rig_.update(s, 0.8f);
    expectSameRotation(rig_.boneRotation(spine), rest);
}

TEST_F(BodyDriveTest, ArmBonesAimOnlyAtSegmentsOfFiveMillimetres) {
    const int arm = rig_.boneIndex("LeftArm"), fore = rig_.boneIndex("LeftForeArm");
    BodyJointSet s;
    s.valid = true;
    s.names = {QStringLiteral("LeftShoulder"), QStringLiteral("LeftElbow"), QStringLiteral("LeftWrist")};
    // In the rig's frame: shoulder at (0.16, 1.43, 0), elbow 3 mm further
    // out, wrist straight down from it.
    s.positions = {toBody({0.16f, 1.43f, 0}), toBody({0.163f, 1.43f, 0}), toBody({0.163f, 1.2f, 0})};
    // The upper arm's 3 mm segment is too short to give a direction, so it keeps its rest
    // rotation. The forearm's segment is 0.23 long and straight down, so it aims and also starts
    // at the elbow joint.
    rig_.update(s, 0.0f);
    expectSameRotation(rig_.boneRotation(arm), rig_.bone(arm).restGlobalRotation);
    expectNear(minusZ(rig_, fore), QVector3D(0, -1, 0), 1e-3f);
    expectNear(rig_.bonePosition(fore), QVector3D(0.163f, 1.43f, 0), 1e-3f);

    // Start and target coincide, so there is no direction to aim at and the bone is expected to
    // face the rig's -Z.
    rig_.aimBone(fore, QVector3D(0.3f, 1.4f, 0), QVector3D(0.3f, 1.4f, 0));
    // minusZ reads the global matrices, which must be refreshed after aiming before the result can
    // be seen.
    rig_.updateGlobals();
    expectNear(minusZ(rig_, fore), QVector3D(0, 0, -1), 1e-3f);
    // Pointing exactly away from the target: a half turn.
    rig_.aimBone(fore, QVector3D(0.3f, 1.4f, 0), QVector3D(0.3f, 1.4f, 1.0f));
    rig_.updateGlobals();
    expectNear(minusZ(rig_, fore), QVector3D(0, 0, 1), 1e-3f);
}

TEST_F(BodyDriveTest, HandNeedsItsKnuckleJoints) {
    BodyJointSet s = restJoints(rig_);
    // Bend the left index finger's middle joint sideways.
    const int mid = joint(s, "LeftIndexMid");
    // Body z is rig y, so the joint rises by 2 cm.
    s.positions[static_cast<size_t>(mid)] += QVector3D(0, 0, 0.02f);
    const int index1 = rig_.boneIndex("LeftHandIndex1");
    // Measured on the rig itself after a reset, before the update that bends the finger.
    const QVector3D restDir = [&] {
        rig_.resetToRest();
        rig_.updateGlobals();
        return minusZ(rig_, index1);
    }();
    rig_.update(s, 0.0f);
    // Both are unit vectors, so a difference of 0.05 is a turn of roughly three degrees.
    EXPECT_GT((minusZ(rig_, index1) - restDir).length(), 0.05f);
    EXPECT_TRUE(rig_.palmBinding(0).fitted);

    // The first rig has already fitted its palm and bent its finger, and either could linger. The
    // same model gives the same bone numbers, so index1 holds for both rigs.
    BodyRig fresh;
    ASSERT_TRUE(load(fresh, assetgen::bodyModel()));
    const int pinky = joint(s, "LeftPinkyNear");
    // Losing one knuckle stops the whole left hand: the index finger stays at rest although its
    // own joints are present and bent. The right hand is not affected.
    s.names[static_cast<size_t>(pinky)] = QStringLiteral("gone");
    fresh.update(s, 0.0f);
    expectNear(minusZ(fresh, index1), restDir, 1e-3f);
    EXPECT_FALSE(fresh.palmBinding(0).fitted);
    EXPECT_TRUE(fresh.palmBinding(1).fitted);
}

TEST_F(BodyDriveTest, LimbStretchFactors) {
    const int arm = rig_.boneIndex("LeftArm");
    const float rest = rig_.bone(arm).restLength;
    const StretchSegment* seg = nullptr;
    for (const StretchSegment& s : rig_.stretchSegments())
        if (s.bone == arm) seg = &s;
    ASSERT_NE(seg, nullptr);
    // The vertex at the far end of the upper arm moves by (factor - 1) times
    // the active length.
    int far = seg->members.front();
    const std::vector<float>& src = rig_.model().meshes[static_cast<size_t>(seg->part)].positions;
    // Positions are packed three floats per vertex, so v * 3 is the x coordinate, and the largest
    // x marks the arm's far end.
    for (int v : seg->members)
        if (src[static_cast<size_t>(v) * 3] > src[static_cast<size_t>(far) * 3]) far = v;
    auto shift = [&] {
        const std::vector<float>& d = rig_.deformedPositions(seg->part);
        const size_t at = static_cast<size_t>(far) * 3;
        return QVector3D(d[at] - src[at], d[at + 1] - src[at + 1], d[at + 2] - src[at + 2]).length();
    };
    // All change in length falls on the active 0.56 of the limb. Ratio 3 at amount 0.8 would add
    // 1.6, but the gain is capped at 1.2. Ratio 0.4 at amount 1 would give 1 - 0.6 / 0.56, below
    // zero, so the factor stops at 0.2. Amount 0 leaves the limb alone.
    const struct {
        float lengthRatio;
        float amount;
        float factor;
    } cases[] = {{3.0f, 0.8f, 1.0f + 1.2f / 0.56f}, {0.4f, 1.0f, 0.2f}, {3.0f, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lengthRatio);
        BodyJointSet s = restJoints(rig_);
        const QVector3D shoulder = s.positions[static_cast<size_t>(joint(s, "LeftShoulder"))];
        const int elbow = joint(s, "LeftElbow");
        const QVector3D dir = (s.positions[static_cast<size_t>(elbow)] - shoulder).normalized();
        // The elbow slides along its rest direction, so only the length changes and the bone does
        // not turn.
        s.positions[static_cast<size_t>(elbow)] = shoulder + dir * rest * c.lengthRatio;
        rig_.update(s, c.amount);
        // The shift is a length and so never negative, hence the absolute value for the shortened
        // limb.
        EXPECT_NEAR(shift(), std::fabs(c.factor - 1.0f) * seg->activeLength, 1e-2f);
    }
}

TEST_F(BodyDriveTest, KnucklesRefitOnlyOnMillimetreChanges) {
    BodyJointSet s = restJoints(rig_);
    rig_.update(s, 0.8f);
    ASSERT_TRUE(rig_.palmBinding(0).fitted);
    // A copy, not a reference, so the later update cannot change the value compared against.
    // Marker 4 is the pinky.
    const QVector3D stored = rig_.palmBinding(0).storedMarkers[4];
    const int pinky = joint(s, "LeftPinkyNear");
    // Half a millimetre is too little for a refit, so the stored marker must stay the same.
    s.positions[static_cast<size_t>(pinky)] += toBody({0, 0, 0.0005f});
    rig_.update(s, 0.8f);
    expectNear(rig_.palmBinding(0).storedMarkers[4], stored, 1e-6f);
    // This adds to the first step: the joint is now 2.5 mm from the stored marker, enough for a
    // refit.
    s.positions[static_cast<size_t>(pinky)] += toBody({0, 0, 0.002f});
    rig_.update(s, 0.8f);
    EXPECT_GT((rig_.palmBinding(0).storedMarkers[4] - stored).length(), 0.001f);
}

}  // namespace
}  // namespace zeq
