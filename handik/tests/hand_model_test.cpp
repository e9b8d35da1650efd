/*
 * Checks the hand model built from a URDF description and a calibration record: how bones,
 * knuckles, pads and coil frames are placed, which inputs are refused, and how poses are updated.
 * Many tests build a model, look up joints or frames by name and compare their placements with
 * numbers worked out from the left seed. Others first edit the description text or a copy of the
 * record, to reach one error or one special case. A plain kinematics model of the same description
 * serves as the uncalibrated reference, and the last test checks the Jacobians against numeric
 * differences of the poses.
 */
#include <zq_ik/hand_model.h>
#include <zq_ik/urdf.h>

#include <kinematics/algorithms.h>
#include <kinematics/urdf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hand_model_fixture.h"

namespace {

using zq_ik::HandModel;
using zq_ik_test::editedUrdf;
using zq_ik_test::leftSeed;
using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic>;

constexpr double kPi = 3.141592653589793;

// Passes only if the action throws the given type, or one derived from it, with exactly this
// message. An exception of an unrelated type is not caught here and fails the test on its own.
template <typename Exception>
void expectThrowsWith(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(HandModel, LeftSeedBuildsTheTwentySixJointHand) {
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    EXPECT_EQ(hand.model().nq(), ZQ_IK_NQ);
    EXPECT_EQ(hand.q_index("index_roll_joint"), 2);
    EXPECT_EQ(hand.q_index(std::string("thumb_middle_roll_joint")), 24);
    expectThrowsWith<std::runtime_error>([&] { hand.q_index("palm_joint"); },
                                         "URDF missing joint: palm_joint");
    // The root joint "universe" exists but has no position variable, so it gets a different error
    // from a name that is not in the model.
    expectThrowsWith<std::runtime_error>([&] { hand.q_index("universe"); }, "joint universe nq!=1");
    expectThrowsWith<std::runtime_error>(
        [&] { hand.joint_id("universe"); },
        "Joint universe exists but has no jointPlacement (likely fixed joint was collapsed)");
    expectThrowsWith<std::runtime_error>([&] { hand.frame_id("wrist_link"); },
                                         "URDF missing frame: wrist_link");

    // Both id arrays must follow the order of kFingerWords, since other code addresses them by
    // finger number.
    for (std::size_t finger = 0; finger < 5; ++finger) {
        const std::string word(zq_ik::kFingerWords[finger]);
        EXPECT_EQ(hand.model().frame(hand.coil_frame_ids()[finger]).name, word + "_coil_frame");
        EXPECT_EQ(hand.model().frame(hand.tip_frame_ids()[finger]).name, word + "_tip_link");
    }
    // Holds for the built-in description; a joint whose two limits coincide is treated differently
    // by the accessors.
    EXPECT_EQ(hand.lower_limits(), hand.model().lowerPositionLimit());
    EXPECT_EQ(hand.upper_limits(), hand.model().upperPositionLimit());

    // Posed at the zero vector from the start.
    kinematics::Data zero(hand.model());
    kinematics::forwardKinematics(hand.model(), zero, Eigen::VectorXd::Zero(ZQ_IK_NQ));
    kinematics::updateFramePlacements(hand.model(), zero);
    // The tolerance is zero, so the constructor must leave exactly the pose that forward
    // kinematics gives at the zero vector.
    for (kinematics::FrameIndex f = 0; f < hand.model().frameCount(); ++f)
        EXPECT_TRUE(hand.data().framePoses[f].isApprox(zero.framePoses[f], 0))
            << hand.model().frame(f).name;
}

TEST(HandModel, CoilFramesAreAppendedInFingerOrder) {
    // The plain model supplies the frame count before calibration. With N frames there, the coils
    // must take indices N to N + 4.
    const kinematics::Model generic = kinematics::buildModelFromUrdf(zq_ik::kBuiltinHandUrdf);
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    ASSERT_EQ(hand.model().frameCount(), generic.frameCount() + 5);
    for (std::size_t finger = 0; finger < 5; ++finger) {
        const std::string word(zq_ik::kFingerWords[finger]);
        const kinematics::Frame& coil = hand.model().frame(generic.frameCount() + finger);
        EXPECT_EQ(coil.name, word + "_coil_frame");
        EXPECT_EQ(coil.type, kinematics::FrameType::Operational);
        EXPECT_EQ(coil.parentJoint, hand.joint_id(word + "_distal_joint"));
        EXPECT_EQ(coil.previousFrame, hand.frame_id(word + "_distal_link"));
        // The left seed has a rotated coil offset for the index finger, yet the frame stays
        // unrotated: coil_offsets does not enter this placement.
        EXPECT_TRUE(coil.placement.rotation.isIdentity(0));
    }
}

// Expected placements for one finger, in metres, each relative to the joint that carries it.
struct Reshaped {
    const char* finger;
    Eigen::Vector3d knuckle, middle, distal, tip, pad, coil;
    Eigen::Matrix3d padRotation;
};

TEST(HandModel, LeftSeedReshapesIndexAndThumb) {
    // Filled row by row. The third column gives the direction of the pad's Z axis: -Y for the
    // index finger and -X for the thumb, the same direction in which each pad is displaced.
    Eigen::Matrix3d aboutX, aboutY;
    aboutX << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    aboutY << 0, 0, -1, 0, 1, 0, 1, 0, 0;
    // Pads and coils are measured back from the tip. For the index finger, the pad lies at
    // 0.022012 - 0.005 = 0.017012 and the coil at 0.022012 - 0.013 = 0.009012. For the thumb it is
    // 0.03051 - 0.005 = 0.02551 and 0.03051 - 0.016 = 0.01451. The sideways offset is along Y for
    // the index finger but along X for the thumb.
    const std::vector<Reshaped> rows{
        {"index",
         {0.035873, 0.002, 0.077425},
         {0, 0, 0.039622},
         {0, 0, 0.026415},
         {0, 0, 0.022012},
         {0, -0.007, 0.017012},
         {0, 0.010, 0.009012},
         aboutX},
        {"thumb",
         {0.025225, -0.004, 0.008},
         {0, 0, 0.039663},
         {0, 0, 0.035085},
         {0, 0, 0.03051},
         {-0.007, 0, 0.02551},
         {0.010, 0, 0.01451},
         aboutY},
    };
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    const kinematics::Model& m = hand.model();
    // isApprox scales this by the size of the vectors, so it is a relative tolerance.
    constexpr double tol = 1e-12;
    for (const Reshaped& r : rows) {
        SCOPED_TRACE(r.finger);
        const std::string f = r.finger;
        EXPECT_TRUE(m.jointPlacement(hand.joint_id(f + "_abduction_joint"))
                        .translation.isApprox(r.knuckle, tol));
        EXPECT_TRUE(m.jointPlacement(hand.joint_id(f + "_middle_joint"))
                        .translation.isApprox(r.middle, tol));
        EXPECT_TRUE(m.jointPlacement(hand.joint_id(f + "_distal_joint"))
                        .translation.isApprox(r.distal, tol));
        // A fixed joint and the link behind it are separate frames with their own placements, so
        // both have to be moved or they would drift apart.
        for (const char* suffix : {"_tip_joint", "_tip_link"})
            EXPECT_TRUE(
                m.frame(hand.frame_id(f + suffix)).placement.translation.isApprox(r.tip, tol));
        for (const char* suffix : {"_pad_joint", "_pad_link"}) {
            EXPECT_TRUE(
                m.frame(hand.frame_id(f + suffix)).placement.translation.isApprox(r.pad, tol));
            EXPECT_TRUE(
                m.frame(hand.frame_id(f + suffix)).placement.rotation.isApprox(r.padRotation, 0));
        }
        EXPECT_TRUE(
            m.frame(hand.frame_id(f + "_coil_frame")).placement.translation.isApprox(r.coil, tol));
    }
    // The thumb knuckle keeps the description's tilt.
    EXPECT_TRUE(m.jointPlacement(hand.joint_id("thumb_abduction_joint"))
                    .rotation.isApprox(
                        Eigen::AngleAxisd(0.624, Eigen::Vector3d::UnitY()).toRotationMatrix()));
}

TEST(HandModel, KnucklesMoveOnlyWhereTheRecordHasThem) {
    const kinematics::Model generic = kinematics::buildModelFromUrdf(zq_ik::kBuiltinHandUrdf);
    zq_ik::HandCalibration calibration = leftSeed();
    calibration.palm_mcp.clear();
    const HandModel none(zq_ik::kBuiltinHandUrdf, calibration);
    calibration.palm_mcp["index"] = Eigen::Vector3d(0.03, 0.001, 0.08);
    const HandModel indexOnly(zq_ik::kBuiltinHandUrdf, calibration);
    // Without a knuckle entry the description's position must survive exactly, and an entry for
    // the index finger must leave the other four untouched.
    for (const auto word : zq_ik::kFingerWords) {
        const std::string joint = std::string(word) + "_abduction_joint";
        const Eigen::Vector3d original =
            generic.jointPlacement(generic.findJoint(joint).value()).translation;
        EXPECT_EQ(none.model().jointPlacement(none.joint_id(joint)).translation, original);
        EXPECT_EQ(indexOnly.model().jointPlacement(indexOnly.joint_id(joint)).translation,
                  word == "index" ? calibration.palm_mcp["index"] : original);
    }
}

// Only the hand word differs between the records, so nothing in the build may mirror or branch on
// it.
TEST(HandModel, BothSidesWithEqualRecordsGetIdenticalModels) {
    zq_ik::HandCalibration right = leftSeed();
    right.hand = "right";
    const HandModel a(zq_ik::kBuiltinHandUrdf, leftSeed());
    const HandModel b(zq_ik::kBuiltinHandUrdf, right);
    ASSERT_EQ(a.model().frameCount(), b.model().frameCount());
    for (kinematics::FrameIndex f = 0; f < a.model().frameCount(); ++f)
        EXPECT_TRUE(a.model().frame(f).placement.isApprox(b.model().frame(f).placement, 0));
    for (kinematics::JointIndex j = 0; j < a.model().jointCount(); ++j)
        EXPECT_TRUE(a.model().jointPlacement(j).isApprox(b.model().jointPlacement(j), 0));
}

// A distance along the bone equal to its full length puts the frame at z = 0, on the distal joint
// itself, and is still accepted.
TEST(HandModel, PadAndCoilMayReachTheDistalJointButNotBeyond) {
    const double dip = leftSeed().bone_lengths.at("middle").dip_to_tip;
    zq_ik::HandCalibration atJoint = leftSeed();
    atJoint.pad_geometry["middle"].along_bone = dip;
    atJoint.coil_geometry["middle"].along_bone = dip;
    const HandModel hand(zq_ik::kBuiltinHandUrdf, atJoint);
    EXPECT_NEAR(hand.model().frame(hand.frame_id("middle_pad_link")).placement.translation.z(), 0.0,
                1e-15);
    EXPECT_NEAR(hand.model().frame(hand.frame_id("middle_coil_frame")).placement.translation.z(),
                0.0, 1e-15);

    struct Beyond {
        const char* what;
        std::function<void(zq_ik::HandCalibration&)> edit;
        const char* message;
    };
    // The limit is tight: 2e-9 m past the bone length is already refused. The lambdas refer to dip
    // in this scope, so they must run before the test returns.
    const std::vector<Beyond> cases{
        {"middle pad", [&](auto& c) { c.pad_geometry["middle"].along_bone = dip + 2e-9; },
         "middle: pad along_bone_mm > dip_to_tip_mm; 指腹不能超出远端骨长 tip"},
        {"middle coil", [&](auto& c) { c.coil_geometry["middle"].along_bone = dip + 2e-9; },
         "middle: coil along_bone_mm > dip_to_tip_mm; 线圈不能超出远端骨长 tip"},
        // Pads are placed for every finger before any coil.
        {"index coil and ring pad",
         [](auto& c) {
             c.coil_geometry["index"].along_bone = 1.0;
             c.pad_geometry["ring"].along_bone = 1.0;
         },
         "ring: pad along_bone_mm > dip_to_tip_mm; 指腹不能超出远端骨长 tip"},
    };
    for (const Beyond& c : cases) {
        SCOPED_TRACE(c.what);
        zq_ik::HandCalibration calibration = leftSeed();
        c.edit(calibration);
        expectThrowsWith<std::runtime_error>(
            [&] { HandModel(zq_ik::kBuiltinHandUrdf, calibration); }, c.message);
    }
}

struct EditedDescription {
    const char* what;
    // Every occurrence is replaced, and the text to look for must occur in the description, or the
    // helper reports a failure.
    std::string from, to;
    const char* message;
};

// GoogleTest finds this function through the argument's namespace and prints the short label
// instead of the struct's contents.
void PrintTo(const EditedDescription& c, std::ostream* os) {
    *os << c.what;
}

class HandModelRefuses : public testing::TestWithParam<EditedDescription> {};

TEST_P(HandModelRefuses, EditedDescription) {
    const EditedDescription& c = GetParam();
    const std::string urdf = editedUrdf(c.from, c.to);
    expectThrowsWith<std::runtime_error>([&] { HandModel(urdf, leftSeed()); }, c.message);
}

// Ends with the same marker text that it replaces, so the comment opened there stays intact. The
// replacing loop continues after the inserted text and therefore does not match the marker again.
const std::string kSurface =
    "<link name=\"index_tip_surface_link\"/>\n  <joint name=\"index_tip_surface_joint\" "
    "type=\"fixed\">\n"
    "    <parent link=\"index_distal_link\"/>\n    <child link=\"index_tip_surface_link\"/>\n  "
    "</joint>\n  "
    "<!-- ===== TACTILE MARKERS";

// Making one revolute joint fixed removes its position variable, which leaves 25. The renaming
// cases change every mention of a name, so the description stays consistent and parses; the error
// then comes from the model's own lookup of the name it needs.
INSTANTIATE_TEST_SUITE_P(
    Builtin, HandModelRefuses,
    testing::Values(
        EditedDescription{"a joint fewer", "name=\"thumb_middle_roll_joint\" type=\"revolute\"",
                          "name=\"thumb_middle_roll_joint\" type=\"fixed\"",
                          "HandModel: expected nq==ZQ_IK_NQ, got 25"},
        EditedDescription{"obsolete tip surface", "<!-- ===== TACTILE MARKERS", kSurface,
                          "HandModel: obsolete frame index_tip_surface_link (tip_surface removed; "
                          "use tip_link only)"},
        EditedDescription{"no tip link", "thumb_tip_link", "thumb_end_link",
                          "URDF missing frame: thumb_tip_link"},
        EditedDescription{"no distal joint", "ring_distal_joint", "ring_dip_joint",
                          "URDF missing joint: ring_distal_joint"},
        EditedDescription{"no knuckle joint", "little_abduction_joint", "little_spread_joint",
                          "URDF missing joint: little_abduction_joint"}),
    [](const testing::TestParamInfo<EditedDescription>& info) {
        std::string name;
        // Test names may not contain spaces, so the label's spaces become underscores.
        for (const char* p = info.param.what; *p; ++p) name += *p == ' ' ? '_' : *p;
        return name;
    });

TEST(HandModel, DescriptionEditsThatAreAccepted) {
    // No pad frames: the pads are skipped.
    const std::string noPads = editedUrdf("_pad_", "_cushion_");
    const HandModel padless(noPads, leftSeed());
    // Renaming the pads everywhere removes the frames the model looks for; unlike a missing tip
    // link, that is no error.
    EXPECT_FALSE(padless.model().findFrame("index_pad_link"));

    // A zero-length bone in the description takes the calibrated length along +Z.
    const std::string folded = editedUrdf("<origin xyz=\"0 0 0.046\"", "<origin xyz=\"0 0 0\"");
    // A zero vector has no direction that could be stretched to the new length, so the bone is
    // laid along +Z.
    const HandModel unfolded(folded, leftSeed());
    EXPECT_EQ(unfolded.model().jointPlacement(unfolded.joint_id("index_middle_joint")).translation,
              Eigen::Vector3d(0, 0, leftSeed().bone_lengths.at("index").mcp_to_pip));

    // Coinciding limits leave the joint free over a full turn.
    const std::string pinned =
        editedUrdf("lower=\"-0.17453292519943295\" upper=\"1.9198621771937625\"",
                   "lower=\"0.5\" upper=\"0.5\"");
    // Only the limits handed out by HandModel are widened; the underlying model keeps the 0.5 from
    // the description, so the two sources differ for this joint.
    const HandModel free(pinned, leftSeed());
    const int k = free.q_index("thumb_middle_joint");
    EXPECT_EQ(free.lower_limits()[k], -kPi);
    EXPECT_EQ(free.upper_limits()[k], kPi);
    EXPECT_EQ(free.model().lowerPositionLimit()[k], 0.5);
}

// Malformed XML is reported as invalid_argument, which is not a runtime_error, so a caller that
// catches only the latter would miss it.
TEST(HandModel, BadDescriptionIsAnInvalidArgument) {
    EXPECT_THROW(HandModel("<robot name=\"zelora\">", leftSeed()), std::invalid_argument);
}

TEST(HandModel, UpdateRefusesWrongSizeAndKeepsThePose) {
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    // A pose away from zero, so that a refused update that reset the pose would be noticed.
    hand.update(Eigen::VectorXd::Constant(ZQ_IK_NQ, 0.3));
    // Copied, because later updates write to the same pose storage.
    const std::vector<kinematics::Placement> before = hand.data().framePoses;
    for (int size : {ZQ_IK_NQ - 1, ZQ_IK_NQ + 1})
        expectThrowsWith<std::runtime_error>([&] { hand.update(Eigen::VectorXd::Zero(size)); },
                                             "HandModel::update: q size mismatch");
    for (std::size_t f = 0; f < before.size(); ++f)
        EXPECT_TRUE(hand.data().framePoses[f].isApprox(before[f], 0));
}

// A second calibration must find the existing coil frames and move them. Appending new ones would
// raise the frame count and leave the stored ids pointing at stale frames.
TEST(HandModel, ReapplyingACalibrationMovesTheCoilsInPlace) {
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    const std::size_t frames = hand.model().frameCount();
    zq_ik::HandCalibration changed = leftSeed();
    changed.coil_geometry["ring"].dorsal_offset = 0.012;
    hand.apply_static_calibration(changed);
    // The explicit update poses the model with the changed placements before the poses are
    // inspected.
    hand.update(Eigen::VectorXd::Zero(ZQ_IK_NQ));
    EXPECT_EQ(hand.model().frameCount(), frames);
    EXPECT_NEAR(hand.model().frame(hand.coil_frame_ids()[3]).placement.translation.y(), 0.012,
                1e-15);
    EXPECT_EQ(hand.data().framePoses.size(), frames);
}

// The frame Jacobians the IK costs use, against central differences of the
// posed model, at random configurations within the joint limits.
TEST(HandModel, CoilAndTipJacobiansEqualCentralDifferences) {
    HandModel hand(zq_ik::kBuiltinHandUrdf, leftSeed());
    const kinematics::Model& model = hand.model();
    // The fixed seed makes the random configurations repeatable.
    std::mt19937 rng(7);
    Jacobian J(6, ZQ_IK_NQ);
    // The error of a central difference grows with h squared, about 1e-12, while rounding adds
    // roughly 1e-16 / 1e-6 = 1e-10. Both stay well below the 1e-8 allowed at the end.
    constexpr double h = 1e-6;
    for (int trial = 0; trial < 5; ++trial) {
        Eigen::VectorXd q(ZQ_IK_NQ);
        for (int k = 0; k < ZQ_IK_NQ; ++k)
            q[k] = std::uniform_real_distribution<double>(hand.lower_limits()[k],
                                                          hand.upper_limits()[k])(rng);
        std::vector<kinematics::FrameIndex> frames(hand.coil_frame_ids().begin(),
                                                   hand.coil_frame_ids().end());
        frames.insert(frames.end(), hand.tip_frame_ids().begin(), hand.tip_frame_ids().end());
        std::vector<Jacobian> numeric(frames.size(), Jacobian(6, ZQ_IK_NQ));
        // Each pass moves one joint by h both ways and fills column k for all ten frames.
        for (int k = 0; k < ZQ_IK_NQ; ++k) {
            Eigen::VectorXd plus = q, minus = q;
            plus[k] += h;
            minus[k] -= h;
            hand.update(plus);
            // Has to be a copy, since the next update overwrites the poses.
            const std::vector<kinematics::Placement> a = hand.data().framePoses;
            hand.update(minus);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const kinematics::Placement& pa = a[frames[i]];
                const kinematics::Placement& pb = hand.data().framePoses[frames[i]];
                numeric[i].col(k).head<3>() = (pa.translation - pb.translation) / (2 * h);
                // The product is the turn from the minus pose to the plus pose in world axes. Its
                // axis times its angle, divided by 2h, is the angular velocity per unit of joint
                // speed. A joint that does not turn the frame gives angle zero and so a zero
                // column part.
                const Eigen::AngleAxisd turn(pa.rotation * pb.rotation.transpose());
                numeric[i].col(k).tail<3>() = turn.axis() * turn.angle() / (2 * h);
            }
        }
        // The loop leaves the model posed at the last minus step, so it must return to q before
        // the Jacobians are computed. The joint Jacobians come next, as the frame Jacobians are
        // derived from them.
        hand.update(q);
        kinematics::computeJointJacobians(model, hand.data());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(model.frame(frames[i]).name);
            kinematics::frameJacobian(model, hand.data(), frames[i], J);
            EXPECT_LT((J - numeric[i]).cwiseAbs().maxCoeff(), 1e-8);
            // Guards against an agreement of two matrices that are both zero.
            EXPECT_FALSE(J.isZero());
        }
    }
}

}  // namespace
