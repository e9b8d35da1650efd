/*
 * Checks the hand description text compiled into the library from three sides. One test hands it
 * to the external check_urdf program, two search the raw string for expected markup, and the rest
 * build a kinematics model from it and compare joints and frames with tables written out here.
 * Positions in the tables are metres relative to the parent joint and limits are degrees,
 * converted with kDeg at the comparison. The joint table is positional: a row's place in it is
 * also the expected configuration index, so reordering rows changes what is tested.
 */
#include <zq_ik/urdf.h>

#include <kinematics/model.h>
#include <kinematics/urdf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace urdf_builtin_test {
namespace {

using ::testing::HasSubstr;

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180.0;

TEST(BuiltinHandUrdf, PassesCheckUrdf) {
    if (access("/usr/bin/check_urdf", X_OK) != 0) GTEST_SKIP() << "check_urdf not installed";
    const std::string path = testing::TempDir() + "zelora_builtin.urdf";
    { std::ofstream(path, std::ios::binary) << zq_ik::kBuiltinHandUrdf; }
    // Folding stderr into stdout puts the checker's error messages into the output that a failed
    // expectation prints.
    const std::string command = "/usr/bin/check_urdf " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // fgets stores at most 511 characters plus the terminator, so a longer line arrives in pieces
    // and is joined again by the append.
    std::array<char, 512> chunk;
    while (fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    // pclose waits for the command and returns its wait status, which is 0 only when it exited
    // normally with code 0.
    const int status = pclose(pipe);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("Successfully Parsed XML"));
    EXPECT_THAT(output, HasSubstr("root Link: glove_base"));
}

TEST(BuiltinHandUrdf, DocumentFrameAndMaterials) {
    const std::string text(zq_ik::kBuiltinHandUrdf);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test that does not scan the rest of the text.
    EXPECT_EQ(text.rfind("<!-- generated URDF; do not treat comments as a source map -->", 0), 0u);
    EXPECT_THAT(text, HasSubstr("<robot name=\"zelora\">"));
    const auto tactile = text.find("TACTILE MARKERS");
    ASSERT_NE(tactile, std::string::npos);
    // The first tag after the tactile comment has to be the closing robot tag, so no element may
    // follow that comment.
    EXPECT_EQ(text.find('<', text.find("-->", tactile)), text.rfind("</robot>"));
    for (const char* material : {"Zelora/Skin", "Zelora/Fingertip"})
        EXPECT_THAT(text, HasSubstr(std::string("<material name=\"") + material +
                                    "\">\n    <color rgba=\"1.0 1.0 1.0 1.0\"/>"));
}

TEST(BuiltinHandUrdf, MeshesOnPalmAndPhalanges) {
    const std::string text(zq_ik::kBuiltinHandUrdf);
    // The palm plus three parts for each of five fingers makes 16 expected meshes.
    std::vector<std::pair<std::string, std::string>> meshes{{"palm", "Zelora/Skin"}};
    for (const char* finger : {"thumb", "index", "middle", "ring", "little"}) {
        meshes.emplace_back(std::string(finger) + "_proximal", "Zelora/Skin");
        meshes.emplace_back(std::string(finger) + "_middle", "Zelora/Skin");
        meshes.emplace_back(std::string(finger) + "_distal", "Zelora/Fingertip");
    }
    std::size_t count = 0;
    for (auto at = text.find("<mesh "); at != std::string::npos; at = text.find("<mesh ", at + 1))
        ++count;
    // The exact total catches meshes on links outside the list, which the lookups by link name
    // below would not notice.
    EXPECT_EQ(count, meshes.size());
    for (const auto& [part, material] : meshes) {
        const auto link = text.find("<link name=\"" + part + "_link\">");
        ASSERT_NE(link, std::string::npos) << part;
        // Cutting the text at the link's own end tag keeps a mesh or material of a later link from
        // satisfying the checks.
        const std::string body = text.substr(link, text.find("</link>", link) - link);
        EXPECT_THAT(body, HasSubstr("filename=\"package://zelora_description/model/meshes/" + part +
                                    ".stl\" scale=\"0.001 0.001 0.001\""));
        EXPECT_THAT(body, HasSubstr("<material name=\"" + material + "\"/>"));
    }
}

struct JointRow {
    std::string name;
    Eigen::Vector3d xyz;
    Eigen::Vector3d rpy;
    Eigen::Vector3d axis;
    double lowerDeg, upperDeg;
};

// Roll about x acts first, then pitch about y, then yaw about z, as URDF defines rpy. For example,
// (0, -pi/2, 0) turns the z axis onto -x, and (pi/2, 0, 0) turns it onto -y.
Eigen::Matrix3d rpyMatrix(const Eigen::Vector3d& rpy) {
    return (Eigen::AngleAxisd(rpy.z(), Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(rpy.y(), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(rpy.x(), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// The moving joints in configuration order, with their rest placements
// relative to the parent joint (the palm joint is fixed at the identity).
std::vector<JointRow> expectedJoints() {
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    const Eigen::Vector3d x(1, 0, 0), negY(0, -1, 0), z(0, 0, 1);
    // The knuckle is the offset from the palm, l1 runs from the knuckle to the middle joint and l2
    // from there to the distal joint.
    struct Long {
        const char* f;
        Eigen::Vector3d knuckle;
        double l1, l2;
    };
    // Fingers stand in alphabetical order, five joints each: index takes 0 to 4, little 5 to 9,
    // middle 10 to 14 and ring 15 to 19, which leaves 20 to 25 for the thumb.
    const std::vector<Long> fingers{{"index", {0.02175, -0.002, 0.099}, 0.046, 0.027},
                                    {"little", {-0.04175, -0.003, 0.079}, 0.037, 0.0215},
                                    {"middle", {-0.002, 0.0015, 0.0955}, 0.0495, 0.033},
                                    {"ring", {-0.02225, 0.001, 0.09}, 0.048, 0.033}};
    std::vector<JointRow> rows;
    auto add = [&](const std::string& name, Eigen::Vector3d xyz, Eigen::Vector3d rpy,
                   Eigen::Vector3d axis, double lo, double hi) {
        rows.push_back({name, xyz, rpy, axis, lo, hi});
    };
    for (const Long& l : fingers) {
        const std::string f = l.f;
        // Three joints share the knuckle point: the first carries the offset and the next two sit
        // on it with zero translation.
        add(f + "_abduction_joint", l.knuckle, zero, negY, -45, 45);
        add(f + "_proximal_joint", zero, zero, x, -45, 90);
        add(f + "_roll_joint", zero, zero, z, -90, 90);
        add(f + "_middle_joint", {0, 0, l.l1}, zero, x, 0, 120);
        add(f + "_distal_joint", {0, 0, l.l2}, zero, x, -30, 90);
    }
    // The thumb has a sixth joint, a second roll, and its base is pitched by 0.624 rad, about 35.8
    // degrees. Its flexion axis is -y where the fingers use x.
    add("thumb_abduction_joint", {0.02475, -0.0125, 0.0125}, {0, 0.624, 0}, x, -30, 60);
    add("thumb_proximal_joint", zero, zero, negY, -20, 40);
    add("thumb_roll_joint", zero, zero, z, -90, 90);
    add("thumb_middle_joint", {0, 0, 0.05415}, zero, negY, -10, 110);
    add("thumb_middle_roll_joint", zero, zero, z, -90, 90);
    add("thumb_distal_joint", {0, 0, 0.03803}, zero, negY, -50, 100);
    return rows;
}

TEST(BuiltinHandUrdf, JointsLimitsAndConfigurationOrder) {
    const kinematics::Model model = kinematics::buildModelFromUrdf(zq_ik::kBuiltinHandUrdf);
    const std::vector<JointRow> rows = expectedJoints();
    ASSERT_EQ(model.nq(), 26);
    ASSERT_EQ(model.jointCount(), rows.size() + 1);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const JointRow& row = rows[k];
        SCOPED_TRACE(row.name);
        // Joint 0 is the model's root, so table row k belongs to joint k + 1; this is also why
        // jointCount is one more than the rows.
        const kinematics::JointIndex j = k + 1;
        EXPECT_EQ(model.jointName(j), row.name);
        EXPECT_EQ(model.jointQIndex(j), static_cast<int>(k));
        // isApprox scales its tolerance by the vectors' norms and so allows no deviation from an
        // exact zero; the isZero branch supplies an absolute tolerance for those rows.
        EXPECT_TRUE(model.jointPlacement(j).translation.isApprox(row.xyz, 1e-15) ||
                    (row.xyz.isZero() && model.jointPlacement(j).translation.isZero()));
        EXPECT_TRUE(model.jointPlacement(j).rotation.isApprox(rpyMatrix(row.rpy), 1e-12));
        EXPECT_EQ(model.jointAxis(j), row.axis);
        EXPECT_NEAR(model.lowerPositionLimit()[k], row.lowerDeg * kDeg, 1e-15);
        EXPECT_NEAR(model.upperPositionLimit()[k], row.upperDeg * kDeg, 1e-15);
    }
}

struct FixedRow {
    const char* joint;
    const char* link;
    Eigen::Vector3d xyz;
    Eigen::Vector3d rpy;
};

TEST(BuiltinHandUrdf, TipAndPadFramesOnTheDistalBones) {
    const kinematics::Model model = kinematics::buildModelFromUrdf(zq_ik::kBuiltinHandUrdf);
    const double h = kPi / 2;
    // Each pad lies halfway to its tip, for example 0.03503 / 2 = 0.017515 for the thumb, and 5 mm
    // off the bone. The pad's rotation points its z axis along that offset: -x for the thumb, -y
    // for the fingers.
    const std::vector<FixedRow> rows{
        {"thumb_tip_joint", "thumb_tip_link", {0, 0, 0.03503}, {0, 0, 0}},
        {"thumb_pad_joint", "thumb_pad_link", {-0.005, 0, 0.017515}, {0, -h, 0}},
        {"index_tip_joint", "index_tip_link", {0, 0, 0.025}, {0, 0, 0}},
        {"index_pad_joint", "index_pad_link", {0, -0.005, 0.0125}, {h, 0, 0}},
        {"middle_tip_joint", "middle_tip_link", {0, 0, 0.028}, {0, 0, 0}},
        {"middle_pad_joint", "middle_pad_link", {0, -0.005, 0.014}, {h, 0, 0}},
        {"ring_tip_joint", "ring_tip_link", {0, 0, 0.028}, {0, 0, 0}},
        {"ring_pad_joint", "ring_pad_link", {0, -0.005, 0.014}, {h, 0, 0}},
        {"little_tip_joint", "little_tip_link", {0, 0, 0.0255}, {0, 0, 0}},
        {"little_pad_joint", "little_pad_link", {0, -0.005, 0.01275}, {h, 0, 0}},
    };
    for (const FixedRow& row : rows) {
        SCOPED_TRACE(row.joint);
        const std::string finger =
            std::string(row.joint).substr(0, std::string(row.joint).find('_'));
        const auto joint = model.findFrame(row.joint, kinematics::FrameType::FixedJoint);
        const auto link = model.findFrame(row.link, kinematics::FrameType::Body);
        ASSERT_TRUE(joint && link);
        // A fixed joint and its child link coincide, so both frames must report the same parent
        // joint and placement.
        for (kinematics::FrameIndex f : {*joint, *link}) {
            EXPECT_EQ(model.jointName(model.frame(f).parentJoint), finger + "_distal_joint");
            EXPECT_TRUE(model.frame(f).placement.translation.isApprox(row.xyz, 1e-15));
            EXPECT_TRUE(model.frame(f).placement.rotation.isApprox(rpyMatrix(row.rpy), 1e-12));
        }
    }
    // 38 links, 11 fixed joints and 26 moving ones, plus the world and root frames.
    std::array<int, 4> byType{};
    for (const kinematics::Frame& f : model.frames()) ++byType[static_cast<int>(f.type)];
    // A tree has one link more than it has joints: 26 moving and 11 fixed joints give 38. The
    // fixed ones are the ten tips and pads above and the palm joint.
    EXPECT_EQ(byType[static_cast<int>(kinematics::FrameType::Body)], 38);
    EXPECT_EQ(byType[static_cast<int>(kinematics::FrameType::Joint)], 26);
    EXPECT_EQ(byType[static_cast<int>(kinematics::FrameType::FixedJoint)], 11 + 2);
    EXPECT_EQ(byType[static_cast<int>(kinematics::FrameType::Operational)], 0);
}

}  // namespace
}  // namespace urdf_builtin_test
