/*
 * Tests the float vector, quaternion and matrix helpers, then the glove kinematics that turn
 * integer node rotations into a hand skeleton. The math tests concentrate on degenerate input and
 * on round trips. The kinematics tests mostly go through run(), which keeps the required order:
 * init with a side, setOrientations, applyForearmFrame, handFrame. Two tests leave that path on
 * purpose, one to read the pose before re-expression and one to call the re-expression twice.
 */
#include "float_math.h"
#include "glove_kinematics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace qvx::mocap;

void expectVec(const Vec3f& v, float x, float y, float z, float tol = 1e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

void expectMat(const Mat3f& m, const Mat3f& want) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], want.m[i], 1e-6f) << i;
}

TEST(FloatMath, Scalars) {
    struct Case {
        float x;
        int code;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Clamp to [-1, 1], scale by 10000, round to nearest: -0.00006 scales to -0.6 and gives -1,
    // while -0.00004 scales to -0.4 and gives 0. NaN needs its own branch to encode as 0, since
    // clampf sends NaN to the upper bound, as checked below.
    for (const Case& c : {Case{1.5f, 10000}, Case{-2.0f, -10000}, Case{0.12345f, 1235}, Case{-0.00006f, -1},
                          Case{-0.00004f, 0}, Case{nan, 0}, Case{inf, 10000}, Case{-inf, -10000}}) {
        EXPECT_EQ(encodeUnitComponent(c.x), c.code) << c.x;
    }
    EXPECT_EQ(clampf(nan, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(clampf(-3.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_NEAR(radToDeg(kPif), 180.0f, 1e-4f);
}

TEST(FloatMath, AngleBetween) {
    // A zero vector has no direction; the result 1000 lies outside 0 to 180, so it fails a test
    // for a small angle.
    EXPECT_EQ(angleBetweenDeg({0, 0, 0}, {1, 0, 0}), 1000.0f);
    EXPECT_NEAR(angleBetweenDeg({1, 0, 0}, {0, 2, 0}), 90.0f, 1e-4f);
    EXPECT_NEAR(angleBetweenDeg({1, 0, 0}, {-1, 0, 0}), 180.0f, 1e-4f);
}

TEST(FloatMath, QuaternionMatrices) {
    expectMat(toMatrix({0, 0, 0, 0}), Mat3f::identity());
    expectMat(toMatrix({2, 0, 0, 0}), Mat3f::identity());
    Mat3f four = Mat3f::identity();
    for (float& v : four.m) v *= 4.0f;
    // The raw conversion skips normalisation, so the matrix grows with the squared norm: 2 * 2 =
    // 4.
    expectMat(toMatrixRaw({2, 0, 0, 0}), four);
    // q and -q describe the same rotation. fromMatrix returns the one with positive w here, so the
    // four signs come back flipped.
    const Quatf q = fromMatrix(toMatrix({-0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_NEAR(q.w, 0.5f, 1e-6f);
    EXPECT_NEAR(q.x, -0.5f, 1e-6f);
    EXPECT_NEAR(q.y, -0.5f, 1e-6f);
    EXPECT_NEAR(q.z, -0.5f, 1e-6f);
}

TEST(FloatMath, EulerAndRotationVectorRoundTrips) {
    // The middle angles stay inside ±90°, where the decomposition is unique; beyond that an
    // equivalent but different triple could come back.
    expectVec(toEulerXZY(fromEulerXZY({0.3f, -0.7f, 1.1f})), 0.3f, -0.7f, 1.1f, 2e-6f);
    expectVec(toEulerZYX(fromEulerZYX(0.2f, -0.4f, 2.0f)), 0.2f, -0.4f, 2.0f, 2e-6f);
    expectVec(toRotationVector(Quatf::identity()), 0, 0, 0);
    // Zero length leaves no axis to divide out, so this must yield the exact identity instead of
    // NaN.
    const Quatf id = fromRotationVector({0, 0, 0});
    EXPECT_EQ(id.w, 1.0f);
    EXPECT_EQ(id.x, 0.0f);
    for (const Vec3f v : {Vec3f{0.01f, 0.02f, -0.03f}, Vec3f{1.0f, -0.5f, 0.25f}}) {
        expectVec(toRotationVector(fromRotationVector(v)), v.x, v.y, v.z, 2e-6f);
    }
}

TEST(FloatMath, Inverse) {
    Mat3f out;
    // A marker value: the three failing calls below must leave the output untouched, which the
    // check for 42 confirms.
    out.m[0] = 42.0f;
    Mat3f bad = Mat3f::identity();
    bad.m[4] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(inverse(bad, out));
    Mat3f singular;
    // Rows 1 2 3, 4 5 6 and 7 8 9 are linearly dependent: the first plus the third is twice the
    // second.
    for (int i = 0; i < 9; ++i) singular.m[i] = float(i + 1);
    EXPECT_FALSE(inverse(singular, out));
    EXPECT_FALSE(inverse(Mat3f{}, out));
    EXPECT_EQ(out.m[0], 42.0f);
    // A rotation scaled by 4, so returning the transpose would not pass as the inverse.
    const Mat3f a = toMatrix(fromEulerZYX(0.3f, 0.2f, 0.1f)) * toMatrixRaw({2, 0, 0, 0});
    ASSERT_TRUE(inverse(a, out));
    expectMat(out * a, Mat3f::identity());
}

qvx::protocol::Glove2DataPayload zeroFrame() {
    qvx::protocol::Glove2DataPayload g;
    std::memset(&g, 0, sizeof g);
    return g;
}

qvx::protocol::ZeloraPayload run(int side, const qvx::protocol::Glove2DataPayload& g) {
    GloveKinematics k;
    k.init(side);
    k.setOrientations(g);
    k.applyForearmFrame();
    return k.handFrame();
}

TEST(GloveKinematics, AllZeroFrameGivesTheRestSkeleton) {
    // All-zero quaternions count as identity, so the skeleton appears in its rest pose. The right
    // hand has the opposite y signs.
    const auto left = run(0, zeroFrame());
    EXPECT_EQ(left.header, 0);
    EXPECT_NEAR(left.joints[17].position[0], 0.020489f, 1e-6f);
    EXPECT_NEAR(left.joints[17].position[1], 0.108735f, 1e-6f);
    EXPECT_NEAR(left.joints[17].position[2], -0.017663f, 1e-6f);
    EXPECT_NEAR(left.joints[15].position[1], -0.22f, 1e-6f);
    EXPECT_EQ(left.joints[15].rotation[0], 1.0f);
    const auto right = run(1, zeroFrame());
    EXPECT_NEAR(right.joints[17].position[1], -0.108735f, 1e-6f);
    EXPECT_NEAR(right.joints[15].position[1], 0.22f, 1e-6f);
}

TEST(GloveKinematics, ForearmFrameReExpression) {
    auto g = zeroFrame();
    for (auto& n : g.nodes) n.rotation[0] = 10000;
    g.nodes[15].status = 1000;
    // Identity forearm: nothing moves.
    const auto same = run(0, g);
    const auto rest = run(0, zeroFrame());
    for (int j = 0; j < 22; ++j) {
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(same.joints[j].position[a], rest.joints[j].position[a], 1e-7f);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(same.joints[j].rotation[a], rest.joints[j].rotation[a]);
    }

    // Forearm node turned +90° about z: everything turns -90° about z.
    g.nodes[15].rotation[0] = 7071;
    g.nodes[15].rotation[3] = 7071;
    g.nodes[1].rotation[0] = 7071;
    g.nodes[1].rotation[1] = 7071;  // a bent thumb joint
    const auto turned = run(0, g);
    // The re-expression maps (x, y) to (y, -x), so the forearm joint moves from (0, -0.22) to
    // (-0.22, 0).
    EXPECT_NEAR(turned.joints[15].position[0], -0.22f, 1e-6f);
    EXPECT_NEAR(turned.joints[15].position[1], 0.0f, 1e-6f);
    EXPECT_NEAR(turned.joints[15].rotation[0], 1.0f, 1e-6f);
    EXPECT_NEAR(turned.joints[16].position[0], 0.0f, 1e-6f);
    // Thumb tip: the unturned offset (x, y) becomes (y, -x).
    GloveKinematics plain;
    plain.init(0);
    auto unturned = g;
    unturned.nodes[15].rotation[3] = 0;
    unturned.nodes[15].rotation[0] = 10000;
    // applyForearmFrame is left out here, which gives the reference pose in the hand root's frame.
    plain.setOrientations(unturned);
    const auto tip = plain.handFrame().joints[17];
    EXPECT_NEAR(turned.joints[17].position[0], tip.position[1], 1e-5f);
    EXPECT_NEAR(turned.joints[17].position[1], -tip.position[0], 1e-5f);
    EXPECT_NEAR(turned.joints[17].position[2], tip.position[2], 1e-5f);
}

TEST(GloveKinematics, ReExpressionHappensOncePerFrameAndNeedsAValidForearm) {
    auto g = zeroFrame();
    g.nodes[15].rotation[0] = 7071;
    g.nodes[15].rotation[3] = 7071;
    g.nodes[15].status = 2000;  // invalid: no re-expression
    GloveKinematics k;
    k.init(0);
    k.setOrientations(g);
    k.applyForearmFrame();
    // The pose stays in the hand root's frame: the forearm node keeps its own turn.
    EXPECT_NEAR(k.joints()[15].rotation.w, 0.7071f, 1e-4f);
    EXPECT_NEAR(k.joints()[15].position.y, -0.22f, 1e-6f);
    // The highest status still accepted, as 2000 was refused above. setOrientations starts a new
    // frame, after which one re-expression takes effect and a repeated call changes nothing.
    g.nodes[15].status = 1999;
    k.setOrientations(g);
    k.applyForearmFrame();
    const auto once = k.handFrame();
    k.applyForearmFrame();
    const auto twice = k.handFrame();
    EXPECT_EQ(std::memcmp(&once, &twice, sizeof once), 0);
}

}  // namespace
