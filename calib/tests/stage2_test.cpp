/*
 * Checks the second calibration stage, which finds where the transmitter sits relative to the
 * hand, first through its helpers and then through run_stage2. The helper tests feed small
 * hand-made arrays to the knuckle placement, the base position estimate, the coil pose operations
 * and the fist reference pose. The synthetic test simulates an open and a fist take from a known
 * hand, passes the true rotation in as the Stage 1 result and compares the position with the
 * truth. It runs once without an IK config, for the first estimate, and once with one, for the
 * refinement. The remaining tests cover failures, including a refinement that must fall back to
 * its starting point.
 */
#include <zq_calib/stage12.h>

#include "calib_context.h"
#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Used as the base rotation, it leaves coil coordinates unturned, so expected values can be read
// straight off the inputs.
const Eigen::Matrix3d kIdentity = Eigen::Matrix3d::Identity();

// The 40 mm row has knuckle gaps of 18.27, 16.56 and 15.17 mm. Scaled in proportion, the smallest
// gap at 25 mm would be 9.48 mm and the largest at 85 mm would be 38.8 mm, each just beyond one
// end of the 10-38 mm range. Coils with no distance between them are refused with a message of
// their own.
TEST(Stage2Knuckles, SpanTable) {
    struct Case {
        double apartMm;
        bool left;
        const char* text;  // null: passes
        double knucklesMm[4];
    };
    const Case cases[] = {
        {40.0, false, nullptr, {26.55, 8.28, -8.28, -23.45}},
        {40.0, true, nullptr, {26.55, 8.28, -8.28, -23.45}},
        {25.0, false, "Stage2 knuckle spacing (mm) outside 10-38 mm", {}},
        {85.0, false, "Stage2 knuckle spacing (mm) outside 10-38 mm", {}},
        {0.0, false, "Stage2 MCP span from fist index/little coils is not a width", {}},
    };
    for (const Case& c : cases) {
        // One row per finger from thumb (0) to little (4), in metres, while the table is in
        // millimetres.
        double fist[5][3] = {};
        // Index on +x of the right hand; the left hand mirrors.
        fist[1][0] = (c.left ? -0.5 : 0.5) * c.apartMm / 1000.0;
        // Index and little lie symmetrically about x = 0, so their distance is exactly apartMm.
        // For the left hand both signs flip, yet the same knuckle values are expected, so the
        // stored x does not depend on the hand.
        fist[4][0] = -fist[1][0];
        // Middle and ring share one x, yet their knuckles are expected 16.56 mm apart: the spacing
        // does not come from these two coils.
        fist[2][0] = fist[3][0] = 0.003;
        zq_calib::HandCalibration working;
        working.has_palm_mcp = true;
        // Marker values in the y and z of one knuckle and in the thumb's row, read back after the
        // call to show they were left alone.
        working.palm_mcp[1][1] = 0.002, working.palm_mcp[1][2] = 0.077, working.palm_mcp[0][0] = 0.025;
        std::string error;
        const bool ok = zq_calib::place_knuckles_from_fist(kIdentity, fist, c.left, working, &error);
        if (c.text) {
            EXPECT_FALSE(ok) << c.apartMm;
            EXPECT_EQ(error, c.text) << c.apartMm;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // The knuckles fill rows 1 to 4, after the thumb. The tolerance of 0.005 mm matches a
        // table rounded to two decimals.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(working.palm_mcp[k + 1][0] * 1000.0, c.knucklesMm[k], 0.005) << k;
        // Only the four x values move.
        EXPECT_EQ(working.palm_mcp[1][1], 0.002);
        EXPECT_EQ(working.palm_mcp[1][2], 0.077);
        EXPECT_EQ(working.palm_mcp[0][0], 0.025);
    }
}

// With the model coils at the origin and no rotation, the base position is the negated coil mean:
// a mean z of -0.0499 m gives a height of 49.9 mm. The limits are inclusive at the lower end,
// where exactly 50 mm passes, and 90.1 mm is refused.
TEST(Stage2BasePosition, HeightLimitsAndLeftMirror) {
    // Four rows for index to little; the thumb has none, which is why the loops over means start
    // at finger 1.
    const Eigen::Matrix<double, 4, 3> model = Eigen::Matrix<double, 4, 3>::Zero();
    double means[5][3] = {};
    for (int f = 1; f < 5; ++f) means[f][2] = -0.0499, means[f][0] = -0.004;
    try {
        // The same means serve as open hand and fist, so both poses agree on one position. The
        // final argument switches the height check on.
        zq_calib::estimate_base_position(kIdentity, means, means, model, model, "right", true);
        ADD_FAILURE() << "49.9 mm passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "base t_z=49.9 mm outside 50\u201390 mm: the transmitter is not sitting on the back of this glove");
    }
    // The same 49.9 mm goes through once the height check is off, so the exception above came from
    // the limit alone.
    EXPECT_NO_THROW(zq_calib::estimate_base_position(kIdentity, means, means, model, model, "right", false));
    for (int f = 1; f < 5; ++f) means[f][2] = -0.05;
    const Eigen::Vector3d right = zq_calib::estimate_base_position(kIdentity, means, means, model, model, "right", true);
    EXPECT_DOUBLE_EQ(right.z(), 0.05);
    EXPECT_DOUBLE_EQ(right.x(), 0.004);
    // The left hand is solved in the mirrored frame and stored unmirrored.
    const Eigen::Vector3d left = zq_calib::estimate_base_position(kIdentity, means, means, model, model, "Left", true);
    EXPECT_DOUBLE_EQ(left.x(), 0.004);
    for (int f = 1; f < 5; ++f) means[f][2] = -0.0901;
    EXPECT_THROW(zq_calib::estimate_base_position(kIdentity, means, means, model, model, "right", true),
                 std::runtime_error);
}

TEST(CoilPoseOperations, ZeroOffsetsTurnOnlyTheThumbAndIdentityOnlyNormalises) {
    Eigen::MatrixXd q(2, 20);
    for (int j = 0; j < 5; ++j) q.row(0).segment<4>(4 * j) << 1, 0, 0, 0;
    // All-zero quaternions have no direction to normalise. The expectations are the same for both
    // rows, so a zero quaternion has to be treated as the identity.
    for (int j = 0; j < 5; ++j) q.row(1).segment<4>(4 * j) << 0, 0, 0, 0;
    const double zero[5][3] = {};
    Eigen::MatrixXd removed = q;
    zq_calib::remove_coil_rot_offsets(removed, zero);
    const double h = std::sqrt(0.5);
    for (int row = 0; row < 2; ++row) {
        EXPECT_NEAR(removed(row, 0), h, 1e-15);
        EXPECT_NEAR(removed(row, 3), h, 1e-15);  // +90 degrees about z
        // Exact comparison: with zero offsets the four fingers must come out as the identity
        // without any rounding.
        for (int j = 1; j < 5; ++j) EXPECT_EQ(removed.row(row).segment<4>(4 * j), Eigen::RowVector4d(1, 0, 0, 0));
    }

    Eigen::MatrixXd p = Eigen::MatrixXd::Constant(1, 15, 0.25);
    Eigen::MatrixXd unnormalised(1, 20);
    // Length 2 on purpose: an identity transform must leave the positions untouched but still
    // bring the quaternions to unit length.
    for (int j = 0; j < 5; ++j) unnormalised.row(0).segment<4>(4 * j) << 0, 0, 0, 2.0;
    zq_calib::transform_coil_poses(p, unnormalised, kIdentity, Eigen::Vector3d::Zero());
    EXPECT_EQ(p, Eigen::MatrixXd::Constant(1, 15, 0.25));
    // Compares the absolute value because a quaternion and its negative are the same rotation, so
    // either sign is acceptable.
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(std::abs(unnormalised(0, 4 * j + 3)), 1.0, 1e-15);
}

TEST(FistReference, BuiltInJointOrderAndHandNames) {
    zq_calib::HandCalibration record;
    record.hand = "Right";
    const Eigen::VectorXd q = zq_calib::fist_reference_q(record);
    const kinematics::Model& model = zq_calib::cached_hand_model(zq_calib::kBuiltinModelKey);
    ASSERT_EQ(q.size(), model.nq());
    // Joints are looked up by name, so the check holds whatever order the model keeps them in and
    // catches a value written to the wrong joint.
    EXPECT_DOUBLE_EQ(q[zq_calib::joint_q_index(model, "index_proximal_joint")], 1.4283270835876465);
    EXPECT_DOUBLE_EQ(q[zq_calib::joint_q_index(model, "little_abduction_joint")], 0.2759124338626862);
    EXPECT_DOUBLE_EQ(q[zq_calib::joint_q_index(model, "ring_distal_joint")], 1.0997955799102783);
    EXPECT_DOUBLE_EQ(q[zq_calib::joint_q_index(model, "thumb_distal_joint")], 0.2158835828304291);
    EXPECT_DOUBLE_EQ(q[zq_calib::joint_q_index(model, "thumb_middle_roll_joint")], 0.0);
    record.hand = "both";
    try {
        zq_calib::fist_reference_q(record);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "hand must be left|right, got both");
    }
}

// The seed of the synthetic checks: the truth's coil geometry, the
// reference bones, the model's own knuckles.
zq_calib::HandCalibration seedFor(const calibsim::HandTruth& truth) {
    zq_calib::HandCalibration seed;
    seed.hand = truth.hand;
    // Each copy takes its size from the destination, so the source array must have the same shape
    // and element type. Changing one side alone would read past the end or leave entries unset.
    std::memcpy(seed.bone_lengths, zq_calib::kReferenceBoneLengthsMm, sizeof seed.bone_lengths);
    std::memcpy(seed.coil_along_bone_mm, truth.coil_along_bone_mm, sizeof seed.coil_along_bone_mm);
    std::memcpy(seed.coil_dorsal_offset_mm, truth.coil_dorsal_offset_mm, sizeof seed.coil_dorsal_offset_mm);
    std::memcpy(seed.coil_tx_bias, truth.coil_tx_bias_m, sizeof seed.coil_tx_bias);
    return seed;
}

class Stage2Synthetic : public ::testing::TestWithParam<const char*> {};

// Both estimates must land near the true position: within 0.1 mm for the first and 1.5 mm for the
// refined one. Stage 1 is not run, so an error in its rotation cannot leak into these limits.
TEST_P(Stage2Synthetic, BasePositionFromTheFirstEstimateAndTheRefinement) {
    calibsim::HandTruth truth;
    truth.hand = GetParam();
    truth.base_rpy_deg[0] = 4.0, truth.base_rpy_deg[1] = 3.5, truth.base_rpy_deg[2] = -6.0;
    truth.base_pos_m[0] = 0.003, truth.base_pos_m[1] = 0.029, truth.base_pos_m[2] = 0.072;
    calibsim::GestureOptions fistOptions;
    zq_calib::HandCalibration seed = seedFor(truth);
    // The simulated fist takes exactly the reference pose computed from the seed. With any other
    // fist, the gap between the two poses would show up as an error in the base position.
    fistOptions.fist_q = zq_calib::fist_reference_q(seed);
    const zq_calib::CalibSession open = synthetic::makeTake(truth, calibsim::Gesture::OpenStatic);
    const zq_calib::CalibSession fist = synthetic::makeTake(truth, calibsim::Gesture::FistStatic, fistOptions);

    zq_calib::Stage1Result stage1;
    // Composed as Rz * Ry * Rx, so roll is applied first and yaw last; swapping the factors would
    // give a different rotation for the same three angles.
    const Eigen::Matrix3d base = Eigen::Matrix3d(
        Eigen::AngleAxisd(truth.base_rpy_deg[2] * M_PI / 180, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(truth.base_rpy_deg[1] * M_PI / 180, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(truth.base_rpy_deg[0] * M_PI / 180, Eigen::Vector3d::UnitX()));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) stage1.base_rotation[i][j] = base(i, j);
    const Eigen::Vector3d truthPos(truth.base_pos_m[0], truth.base_pos_m[1], truth.base_pos_m[2]);

    zq_calib::Stage2Result first;
    std::string error;
    // The null pointer in place of the config asks for the first estimate only; the later call
    // passes a config and gets the refinement.
    ASSERT_TRUE(zq_calib::run_stage2(open, fist, seed, zq_calib::kBuiltinModelKey, stage1, nullptr, &first, &error))
        << error;
    const Eigen::Vector3d firstPos(first.base_pos_m[0], first.base_pos_m[1], first.base_pos_m[2]);
    EXPECT_LT((firstPos - truthPos).norm(), 1e-4) << firstPos.transpose();
    // The seed carries no palm knuckles, and the result must say so. The bone length below must
    // come through unchanged from the seed.
    EXPECT_FALSE(first.palm_mcp_present);
    EXPECT_EQ(first.bone_lengths_mm[3][1], zq_calib::kReferenceBoneLengthsMm[3][1]);

    // The refinement fits both poses under the inner IK's priors, which pull
    // the fist a little away from the exact pose: 1.18 mm off for both hands
    // when first measured.
    zq_calib::Stage2Result refined;
    const zq_calib::CalibIkConfig config;
    ASSERT_TRUE(zq_calib::run_stage2(open, fist, seed, zq_calib::kBuiltinModelKey, stage1, &config, &refined, &error))
        << error;
    const Eigen::Vector3d refinedPos(refined.base_pos_m[0], refined.base_pos_m[1], refined.base_pos_m[2]);
    RecordProperty("refined_error_mm", std::to_string((refinedPos - truthPos).norm() * 1000.0));
    std::printf("[ %s ] refined base position off by %.3f mm (first estimate %.6f mm)\n", GetParam(),
                (refinedPos - truthPos).norm() * 1000.0, (firstPos - truthPos).norm() * 1000.0);
    // The bound leaves a little room above the 1.18 mm noted above, so a clear loss of accuracy in
    // the refinement fails the test.
    EXPECT_LT((refinedPos - truthPos).norm(), 1.5e-3);
}

INSTANTIATE_TEST_SUITE_P(BothHands, Stage2Synthetic, ::testing::Values("right", "left"));

TEST(Stage2Refinement, AFailedRefinementKeepsTheFirstEstimate) {
    const kinematics::Model& cached = zq_calib::cached_hand_model(zq_calib::kBuiltinModelKey);
    // Works on a copy, because the cached model is shared with other callers and must not be
    // altered here.
    kinematics::Model model = cached;
    kinematics::Data data(model);
    zq_calib::HandCalibration working = seedFor(calibsim::HandTruth{});
    const double means[5][3] = {};
    const double quats[5][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    // Exact equality, not nearness: after a failure the caller must get back the very vector it
    // passed in, with no exception escaping.
    const Eigen::Vector3d t(0.001, 0.02, 0.07);
    // A model file that does not exist: the build throws inside.
    EXPECT_EQ(zq_calib::refine_base_position("/nonexistent/hand.urdf", working, kIdentity, t, means, quats, means,
                                             quats, zq_calib::CalibIkConfig{}, model, data),
              t);
}

// Three failures are told apart by their text: a fist take too short to hold a static window, a
// null result pointer, and a base height outside the limits. In the first, the open take is long
// enough, so only the fist can be the cause.
TEST(Stage2, WindowFailureAndNullOut) {
    const zq_calib::CalibSession shortTake = synthetic::stillTake(100);
    const zq_calib::CalibSession still = synthetic::stillTake(240);
    zq_calib::Stage2Result out;
    std::string error;
    EXPECT_FALSE(zq_calib::run_stage2(still, shortTake, seedFor(calibsim::HandTruth{}), zq_calib::kBuiltinModelKey,
                                      zq_calib::Stage1Result{}, nullptr, &out, &error));
    EXPECT_EQ(error, "static window: no window of required duration");
    EXPECT_FALSE(zq_calib::run_stage2(still, still, seedFor(calibsim::HandTruth{}), zq_calib::kBuiltinModelKey,
                                      zq_calib::Stage1Result{}, nullptr, nullptr, &error));
    EXPECT_EQ(error, "calib: null out");
    // Coils at the transmitter: the model sits nowhere near 50-90 mm above it.
    EXPECT_FALSE(zq_calib::run_stage2(still, still, seedFor(calibsim::HandTruth{}), zq_calib::kBuiltinModelKey,
                                      zq_calib::Stage1Result{}, nullptr, &out, &error));
    // rfind with position 0 tests for a prefix: only the start of the message is fixed, and the
    // computed height after it may vary.
    EXPECT_EQ(error.rfind("base t_z=", 0), 0u) << error;
}

}  // namespace
