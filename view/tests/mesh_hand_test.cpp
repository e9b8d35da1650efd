/*
 * Checks how a skinned hand mesh is moved, stretched and reshaped to follow 21 hand joints. The
 * fixture builds the model in memory and reads the rest joints from its bind pose; the tests then
 * change some joints and compare the matrices, bone scales or palm vertices that come back. A
 * joint number is also the index into handBoneNodes and meshBoneLengths, which is how a moved
 * joint is matched to its bone. The material test at the end needs no model.
 */
#include "glb_test_support.h"

#include <zeq/mesh_hand.h>
#include <zeq/model_builders.h>

#include <gtest/gtest.h>

namespace zeq {
namespace {

class MeshHandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::loadDesc(assetgen::handModel(QStringLiteral("mesh"), true), kHandModelKind, model_)) << model_.error;
        std::vector<QMatrix4x4> globals;
        computeGlobalMatrices(model_, globals);
        for (int b = 0; b < 21; ++b) rest_[b] = handBonePosition(model_, globals, b);
    }
    SkinnedGlbRig model_;
    QVector3D rest_[21];
};

TEST_F(MeshHandTest, RestJointsGiveIdentitySkinMatrices) {
    QMatrix4x4 bones[kBonePaletteSize];
    fitHandSkeleton(model_, rest_, bones);
    // Among the 16 values of a 4x4 matrix the diagonal sits at 0, 5, 10 and 15, which k % 5 == 0
    // picks out.
    for (int i = 0; i < kBonePaletteSize; ++i)
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(bones[i].constData()[k], k % 5 == 0 ? 1.0f : 0.0f, 1e-4f) << i;
    // Moved as a whole, the hand moves by the same offset.
    QVector3D moved[21];
    for (int b = 0; b < 21; ++b) moved[b] = rest_[b] + QVector3D(0.1f, -0.2f, 0.3f);
    fitHandSkeleton(model_, moved, bones);
    const QVector3D p(0.01f, 0.05f, 0.0f);
    const QVector3D out = bones[0].map(p);
    EXPECT_NEAR((out - p - QVector3D(0.1f, -0.2f, 0.3f)).length(), 0.0f, 1e-4f);
}

TEST_F(MeshHandTest, StretchAndDegenerateTips) {
    QVector3D joints[21];
    std::copy(rest_, rest_ + 21, joints);
    // Index: the first segment twice its mesh length, the last one with
    // the pad added; the tip folded onto the last joint.
    const QVector3D d1 = (rest_[6] - rest_[5]).normalized();
    // Adding 2L - d to a segment of length d gives 2L. Joints 7 and 8 move along with 6, so only
    // the segment from 5 to 6 changes its length here.
    const float shift1 = 2.0f * model_.meshBoneLengths[5] - (rest_[6] - rest_[5]).length();
    for (int b = 6; b <= 8; ++b) joints[b] += d1 * shift1;
    const QVector3D d3 = (rest_[8] - rest_[7]).normalized();
    // The tip is placed 0.003 short of twice the mesh length and the scale must still come out as
    // 2, so the fit itself adds 0.003 to the last segment.
    joints[8] = joints[7] + d3 * (2.0f * model_.meshBoneLengths[7] - 0.003f);
    // Two joints at one point give no direction, so the tip bone's y axis is expected to be (0, 1,
    // 0) instead.
    joints[12] = joints[11];
    QMatrix4x4 bones[kBonePaletteSize];
    HandFitContext c;
    fitHandSkeleton(model_, joints, bones, c);
    EXPECT_NEAR(c.yScale[model_.handBoneNodes[5]], 2.0f, 1e-3f);
    EXPECT_NEAR(c.yScale[model_.handBoneNodes[7]], 2.0f, 1e-3f);
    EXPECT_NEAR(c.yScale[model_.handBoneNodes[9]], 1.0f, 1e-3f);
    const QVector3D tipAxis = c.global[model_.handBoneNodes[12]].column(1).toVector3D().normalized();
    EXPECT_NEAR((tipAxis - QVector3D(0, 1, 0)).length(), 0.0f, 1e-3f);
}

TEST_F(MeshHandTest, NotOkOrTooManyNodesLeaveTheBindPose) {
    QMatrix4x4 bones[kBonePaletteSize];
    // A new QMatrix4x4 is already the identity, so one entry is spoiled first to show that the fit
    // writes the bind pose and does not merely return.
    bones[2].scale(3.0f);
    SkinnedGlbRig broken = model_;
    broken.ok = false;
    fitHandSkeleton(broken, rest_, bones);
    for (const QMatrix4x4& m : bones) EXPECT_TRUE(m.isIdentity());
    SkinnedGlbRig big = model_;
    big.nodes.resize(49);
    fitHandSkeleton(big, rest_, bones);
    for (const QMatrix4x4& m : bones) EXPECT_TRUE(m.isIdentity());
}

TEST_F(MeshHandTest, PalmReshapeFollowsTheKnuckles) {
    const SkinnedMesh& mesh = model_.meshes[0];
    std::vector<float> positions = mesh.positions;
    ASSERT_TRUE(reshapePalmMesh(model_, rest_, mesh, positions));
    for (size_t i = 0; i < positions.size(); ++i) ASSERT_NEAR(positions[i], mesh.positions[i], 1e-5f);
    QVector3D spread[21];
    std::copy(rest_, rest_ + 21, spread);
    spread[17] += QVector3D(-0.01f, 0, 0);  // little finger knuckle further out
    ASSERT_TRUE(reshapePalmMesh(model_, spread, mesh, positions));
    EXPECT_NE(positions, mesh.positions);
    std::vector<float> wrongSize(3);
    EXPECT_FALSE(reshapePalmMesh(model_, spread, mesh, wrongSize));
    QVector3D flat[21] = {};
    EXPECT_FALSE(reshapePalmMesh(model_, flat, mesh, positions));
    QVector3D layout[5];
    EXPECT_TRUE(palmKnuckleLayout(rest_, layout));
    EXPECT_FALSE(palmKnuckleLayout(flat, layout));
}

TEST(MeshHandMaterialTest, StylesAndLight) {
    const struct {
        const char* style;
        bool flat;
        HandMeshMaterial expected;
    } cases[] = {{"mesh", false, {1.0f, false, 0.78f, 0.32f, 0.22f}},
                 {"mesh", true, {1.0f, false, 0.0f, 0.92f, 0.0f}},
                 {"bone", false, {0.72f, true, 0.0f, 0.92f, 0.0f}},
                 {"real", true, {0.72f, false, 0.0f, 0.92f, 0.0f}}};
    for (const auto& c : cases) {
        const HandMeshMaterial m = handMeshMaterial(QString::fromLatin1(c.style), c.flat);
        EXPECT_FLOAT_EQ(m.lightGain, c.expected.lightGain) << c.style;
        EXPECT_EQ(m.perMesh, c.expected.perMesh) << c.style;
        // With perMesh set, metallic and roughness are not compared, so the numbers in the bone
        // row for these two state no expectation.
        if (!m.perMesh) {
            EXPECT_FLOAT_EQ(m.metallic, c.expected.metallic) << c.style;
            EXPECT_FLOAT_EQ(m.roughness, c.expected.roughness) << c.style;
        }
        EXPECT_FLOAT_EQ(m.steelMix, c.expected.steelMix) << c.style;
    }
}

}  // namespace
}  // namespace zeq
