/*
 * Checks how URDF text becomes a kinematics model: joint order, limits, frames and their
 * placements, then world poses, loading from a file, and the errors for refused input. Most of the
 * building tests use the shared fixture tree and compare the result with values worked out by hand
 * from its origins. The refusal tests assemble tiny two-link robots from string helpers and look
 * for a telling part of the message. The last test runs good and bad builds side by side to see
 * that their results do not mix.
 */
#include <kinematics/algorithms.h>
#include <kinematics/urdf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "tree_fixture.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kinematics::FrameType;
using kinematics::testing_fixture::kTree;
using ::testing::HasSubstr;

TEST(UrdfBuild, JointsVisitedDepthFirstInNameOrderWithLimits) {
    const kinematics::Model model = kinematics::buildModelFromUrdf(kTree);
    EXPECT_EQ(model.name(), "tree");
    // Stops the test on a wrong count, since the loop below indexes the model by the expected
    // names.
    ASSERT_EQ(model.jointCount(), 4u);
    EXPECT_EQ(model.nq(), 3);
    EXPECT_EQ(model.nv(), 3);
    // The text declares z_arm_joint before a_side_joint, but siblings are visited by name, so
    // a_side_joint becomes joint 1. Index 0 is the fixed universe, which has no coordinates; joint
    // j therefore owns coordinate j - 1.
    const std::vector<std::string> names{"universe", "a_side_joint", "z_arm_joint", "fore_joint"};
    // Fixed joints do not count as parents: both plate children hang on joint 0, and fore_joint
    // hangs on z_arm_joint, joint 2.
    const std::vector<kinematics::JointIndex> parents{0, 0, 0, 2};
    for (kinematics::JointIndex j = 0; j < names.size(); ++j) {
        EXPECT_EQ(model.jointName(j), names[j]);
        EXPECT_EQ(model.jointParent(j), parents[j]);
        EXPECT_EQ(model.jointNq(j), j == 0 ? 0 : 1);
        if (j > 0) {
            EXPECT_EQ(model.jointQIndex(j), static_cast<int>(j) - 1);
        }
    }
    // Limits follow coordinate order, not text order: side, arm, fore.
    EXPECT_EQ(model.lowerPositionLimit(), Eigen::Vector3d(-0.5, -1, 0));
    EXPECT_EQ(model.upperPositionLimit(), Eigen::Vector3d(0.5, 2, 0));
    // The URDF axis (1, 1, 0) is stored at unit length, about (0.707, 0.707, 0).
    EXPECT_TRUE(model.jointAxis(1).isApprox(Eigen::Vector3d(1, 1, 0).normalized()));
    EXPECT_EQ(kinematics::neutralConfiguration(model), Eigen::Vector3d::Zero());
}

TEST(UrdfBuild, FixedJointsBecomeJointAndBodyFramesOnTheirMovingAncestor) {
    const kinematics::Model model = kinematics::buildModelFromUrdf(kTree);
    struct Expected {
        const char* name;
        FrameType type;
        // The moving joint that carries the frame, or 0 when there is none above it.
        kinematics::JointIndex parentJoint;
        // The frame directly above it in the tree; the universe refers to itself.
        kinematics::FrameIndex previous;
    };
    // The position in this list is the expected frame index. Each joint frame is followed by the
    // frame of its child link. After the side branch ends, z_arm_joint goes back to frame 4, the
    // plate, as its previous frame.
    const std::vector<Expected> expected{
        {"universe", FrameType::FixedJoint, 0, 0},
        {"root_joint", FrameType::FixedJoint, 0, 0},
        {"base", FrameType::Body, 0, 1},
        {"plate_joint", FrameType::FixedJoint, 0, 2},
        {"plate", FrameType::Body, 0, 3},
        {"a_side_joint", FrameType::Joint, 1, 4},
        {"side", FrameType::Body, 1, 5},
        {"z_arm_joint", FrameType::Joint, 2, 4},
        {"arm", FrameType::Body, 2, 7},
        {"fore_joint", FrameType::Joint, 3, 8},
        {"fore", FrameType::Body, 3, 9},
        {"tool_joint", FrameType::FixedJoint, 3, 10},
        {"tool", FrameType::Body, 3, 11},
        {"tip_joint", FrameType::FixedJoint, 3, 12},
        {"tip", FrameType::Body, 3, 13},
    };
    // Must hold before the loop, which would otherwise ask the model for frames it does not have.
    ASSERT_EQ(model.frameCount(), expected.size());
    for (kinematics::FrameIndex f = 0; f < expected.size(); ++f) {
        SCOPED_TRACE(expected[f].name);
        const kinematics::Frame& frame = model.frame(f);
        EXPECT_EQ(frame.name, expected[f].name);
        EXPECT_EQ(frame.type, expected[f].type);
        EXPECT_EQ(frame.parentJoint, expected[f].parentJoint);
        EXPECT_EQ(frame.previousFrame, expected[f].previous);
        EXPECT_EQ(model.findFrame(expected[f].name), f);
    }

    // Placements accumulate through consecutive fixed joints and into the
    // rest placement of a revolute joint below a fixed one.
    const Eigen::Matrix3d yaw90 =
        Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(model.frame(3).placement.translation.isApprox(Eigen::Vector3d(0, 0, 0.1)));
    // A link frame coincides with the frame of the joint above it.
    EXPECT_TRUE(model.frame(4).placement.isApprox(model.frame(3).placement));
    // The plate's quarter turn about z carries the arm's origin (0.2, 0, 0) to (0, 0.2, 0), and
    // the plate's own height adds 0.1 in z.
    EXPECT_TRUE(model.jointPlacement(2).translation.isApprox(Eigen::Vector3d(0, 0.2, 0.1)));
    // The order matters: the fixed joint's yaw comes first, then the arm joint's own roll of 0.3.
    EXPECT_TRUE(model.jointPlacement(2).rotation.isApprox(
        yaw90 * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix()));
    const Eigen::Matrix3d roll =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The tool's roll also turns the tip's offset: (0, 0, 0.05) plus the rolled (0.01, 0, 0.02)
    // gives about (0.01, -0.002, 0.0699).
    EXPECT_TRUE(model.frame(13).placement.translation.isApprox(
        Eigen::Vector3d(0, 0, 0.05) + roll * Eigen::Vector3d(0.01, 0, 0.02)));
    // The tip joint has no rpy of its own, so the tool's roll is the whole rotation.
    EXPECT_TRUE(model.frame(14).placement.rotation.isApprox(roll));
    // A moving joint's origin goes into its joint placement, which leaves its frame at identity
    // relative to the joint.
    EXPECT_TRUE(model.frame(9).placement.isApprox(kinematics::Placement::identity()));
}

TEST(UrdfBuild, ForwardKinematicsPlacesFramesInTheWorld) {
    const kinematics::Model model = kinematics::buildModelFromUrdf(kTree);
    kinematics::Data data(model);
    // Only the second coordinate, z_arm_joint's, is nonzero, so the side and fore joints stay at
    // rest.
    kinematics::forwardKinematics(model, data, Eigen::Vector3d(0, 0.4, 0));
    kinematics::updateFramePlacements(model, data);
    // The arm joint sits at (0, 0.2, 0.1) in the world; its child joint lies
    // 0.3 along the arm's rolled and bent z axis.
    const Eigen::Matrix3d armRest = model.jointPlacement(2).rotation;
    // The joint's motion is applied after its rest placement, and its axis is (0, -1, 0), hence
    // the negative y axis.
    const Eigen::Matrix3d armNow =
        armRest * Eigen::AngleAxisd(0.4, -Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The child's origin depends on the arm's angle but not on its own rpy, which turns it in
    // place.
    const Eigen::Vector3d forePos =
        Eigen::Vector3d(0, 0.2, 0.1) + armNow * Eigen::Vector3d(0, 0, 0.3);
    EXPECT_TRUE(data.jointPoses[3].translation.isApprox(forePos));
    EXPECT_TRUE(data.framePoses[model.findFrame("fore").value()].isApprox(data.jointPoses[3]));
    EXPECT_TRUE(data.framePoses[0].isApprox(kinematics::Placement::identity()));
    const kinematics::FrameIndex tip = model.findFrame("tip").value();
    EXPECT_TRUE(data.framePoses[tip].isApprox(data.jointPoses[3] * model.frame(tip).placement));
}

TEST(UrdfBuild, ModelFromFileEqualsModelFromText) {
    // The stream on the next line lives in its own block, so the file is flushed and closed before
    // it is read.
    const std::string path = testing::TempDir() + "kinematics_tree.urdf";
    { std::ofstream(path) << kTree; }
    const kinematics::Model fromFile = kinematics::buildModelFromUrdfFile(path);
    // Removing the file also prepares the last check, which opens the same path and must be told
    // that it cannot be read.
    std::remove(path.c_str());
    EXPECT_EQ(fromFile.frameCount(), kinematics::buildModelFromUrdf(kTree).frameCount());
    EXPECT_THAT([&] { kinematics::buildModelFromUrdfFile(path); },
                ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("cannot read")));
}

// Wraps a body in a robot with links a and b. With an empty body nothing connects them, which
// gives the two-roots case.
std::string robot(const std::string& body) {
    return "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/>" + body + "</robot>";
}
// Joins a to b under the name j; extra is inserted as raw child elements, such as limits, an axis
// or an origin.
std::string joint(const std::string& type, const std::string& extra) {
    return "<joint name=\"j\" type=\"" + type + "\"><parent link=\"a\"/><child link=\"b\"/>" +
           extra + "</joint>";
}
// Supplies valid limits, so that a case using it is refused for its type or axis and not for
// missing limits.
const std::string kLimit = "<limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>";

struct BadUrdf {
    const char* what;
    std::string xml;
    const char* message;  // expected part of the error text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// BadUrdf. It prints the label in place of the object's raw bytes.
void PrintTo(const BadUrdf& c, std::ostream* os) {
    *os << c.what;
}

class UrdfRefused : public testing::TestWithParam<BadUrdf> {};

TEST_P(UrdfRefused, WithAClearMessage) {
    const BadUrdf& c = GetParam();
    try {
        kinematics::buildModelFromUrdf(c.xml);
        FAIL() << "accepted " << c.what;
    } catch (const std::invalid_argument& e) {
        // Refusals share this prefix, whichever stage found the problem; the next check then tells
        // the cases apart.
        EXPECT_THAT(e.what(), testing::StartsWith("URDF: "));
        EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
}

// Each document is meant to have one defect, and the last string is a fragment that identifies it:
// [b] is the undeclared child link, j the joint with the malformed number. 1e999 exceeds the range
// of a double, whose largest value is about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Kinematics, UrdfRefused,
    testing::Values(
        BadUrdf{"empty text", "", "empty"},
        BadUrdf{"not xml", "<robot name=\"r\"><link", "Element"},
        BadUrdf{"no robot element", "<model/>", "robot"},
        BadUrdf{"unknown child link",
                "<robot name=\"r\"><link name=\"a\"/>" + joint("fixed", "") + "</robot>", "[b]"},
        BadUrdf{"two roots", robot(""), "root"},
        BadUrdf{"revolute without limits", robot(joint("revolute", "")), "limits"},
        BadUrdf{"continuous joint", robot(joint("continuous", "")), "continuous"},
        BadUrdf{"prismatic joint", robot(joint("prismatic", kLimit)), "prismatic"},
        BadUrdf{"floating joint", robot(joint("floating", "")), "floating"},
        BadUrdf{"zero axis", robot(joint("revolute", kLimit + "<axis xyz=\"0 0 0\"/>")), "axis"},
        BadUrdf{"bad number", robot(joint("fixed", "<origin xyz=\"0 x 0\"/>")), "j"},
        BadUrdf{"non-finite origin", robot(joint("fixed", "<origin xyz=\"0 1e999 0\"/>")),
                "1e999"}),
    [](const testing::TestParamInfo<BadUrdf>& info) {
        // Turns the label into a valid test name: "non-finite origin" becomes non_finite_origin.
        // Labels must remain distinct after this replacement, because GoogleTest requires unique
        // names.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The parser's error channel is process-wide; concurrent builds must each
// get their own complaint and never a neighbour's.
TEST(UrdfBuild, ConcurrentBuildsKeepTheirOwnErrors) {
    const std::string bad = robot(joint("revolute", ""));
    // Both vectors get their full size before any thread starts, so each thread writes just its
    // own element and needs no lock.
    std::vector<std::string> errors(8);
    std::vector<std::size_t> frames(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < errors.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Even threads build the good tree and odd ones the bad robot, so successes and
                // failures overlap. The good branch has no catch: a neighbour's error raised there
                // would leave the thread and terminate the test program.
                if (t % 2 == 0) {
                    frames[t] = kinematics::buildModelFromUrdf(kTree).frameCount();
                } else {
                    try {
                        kinematics::buildModelFromUrdf(bad);
                    } catch (const std::invalid_argument& e) {
                        // Each round overwrites the text, so the checks below see the message of
                        // the last round.
                        errors[t] = e.what();
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < errors.size(); ++t) {
        if (t % 2 == 0) {
            // 15 is the frame count of the fixture, as listed in the frame table above.
            EXPECT_EQ(frames[t], 15u);
        } else {
            EXPECT_THAT(errors[t], HasSubstr("limits"));
            // The bad input is identical on the odd threads, so their messages must match thread
            // 1's exactly; text added by another build would show up as a difference.
            EXPECT_EQ(errors[t], errors[1]);
        }
    }
}

}  // namespace
