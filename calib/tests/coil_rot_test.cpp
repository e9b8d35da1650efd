/*
 * Checks the stage that finds how each coil is turned on its finger, using simulated takes whose
 * true offsets are known. A HandTruth feeds the simulator, which makes an open take, a fist take
 * and a repeated-fist take. Stage 1 turns the first two into a base rotation and gyro biases, and
 * run_coil_rot combines these with the open and repeated takes. The angles it returns are compared
 * with the truth, directly or through a frame rebuilt in the test. Other tests cover mirrored
 * hands, refusals with their exact messages, and the small axis helpers.
 */
#include <zq_calib/coil_rot.h>
#include <zq_calib/stage12.h>

#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Gives each long finger its own offset and leaves the thumb at zero, so a result stored under the
// wrong finger cannot match.
calibsim::HandTruth offsetTruth(const std::string& hand) {
    calibsim::HandTruth truth;
    truth.hand = hand;
    truth.base_rpy_deg[0] = 6.0, truth.base_rpy_deg[1] = 4.5, truth.base_rpy_deg[2] = -3.0;
    const double offsets[5][3] = {{0, 0, 0}, {25.8, -9.3, -12.1}, {17.6, 5.2, 0.6}, {17.0, 7.2, -0.3}, {-8.0, 3.0, 6.0}};
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 3; ++k) {
            truth.coil_offset_rpy_deg[f][k] = offsets[f][k];
            // The bias differs by finger and axis, for example 0.5 * 2 - 0.3 * 1 = 0.7 degrees per
            // second for finger 2, axis 1. Using another finger's bias would therefore show up in
            // the rates.
            truth.gyro_bias_dps[f][k] = 0.5 * f - 0.3 * k;
        }
    return truth;
}

struct Takes {
    calibsim::HandTruth truth;
    zq_calib::CalibSession open, fist, repeated;
    zq_calib::Stage1Result stage1;
    // All three takes come from the same truth, and Stage 1 must run after the open and fist takes
    // exist. The rate and duration shape only the repeated fist. A Stage 1 failure is recorded
    // with EXPECT, because the fatal assertions return from the function and cannot be used in a
    // constructor.
    explicit Takes(const calibsim::HandTruth& t, double clench_hz = 1.0, double duration_s = 3.0) : truth(t) {
        open = synthetic::makeTake(t, calibsim::Gesture::OpenStatic);
        fist = synthetic::makeTake(t, calibsim::Gesture::FistStatic);
        calibsim::GestureOptions options;
        options.duration_s = duration_s;
        options.clench_hz = clench_hz;
        repeated = synthetic::makeTake(t, calibsim::Gesture::RepeatedFist, options);
        std::string error;
        EXPECT_TRUE(zq_calib::run_stage1(open, fist, nullptr, &stage1, &error)) << error;
    }
    // Keeps the thresholds at the library's constants so that tests vary only the hand, the
    // enforcement and the coil map. A non-null rCoil takes precedence over the axis map text,
    // which is passed every time; the wrong-map test relies on that.
    bool run(const std::string& hand, zq_calib::CoilRotResult* out, std::string* error, bool enforce = false,
             const double* rCoil = nullptr) const {
        return zq_calib::run_coil_rot(open, repeated, stage1.base_rotation, stage1.gyro_bias, hand, out,
                                      zq_calib::kCoilRotOmegaThreshDps, zq_calib::kCoilRotActiveWindowS, error,
                                      zq_calib::kCoilRotMinFastFrames, enforce, rCoil, zq_calib::kDefaultAxisMapJson);
    }
};

// Carries no state; it exists so that each test below receives the hand's name and runs once per
// hand.
class CoilRotSynthetic : public ::testing::TestWithParam<const char*> {};

// Noise off, a fist without abduction: the flexion axis is the hand's x and
// gravity its y, so the finger frames are the identity and every long
// finger's offset is the truth (Stage 1's pitch is good to its 0.05 degree grid).
TEST_P(CoilRotSynthetic, RecoversTheLongFingersCoilOffsets) {
    const Takes takes(offsetTruth(GetParam()));
    zq_calib::CoilRotResult result;
    std::string error;
    ASSERT_TRUE(takes.run(GetParam(), &result, &error)) << error;
    for (int f = 1; f < 5; ++f) {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(result.rot_rpy_deg[f][k], takes.truth.coil_offset_rpy_deg[f][k], 0.1) << "finger " << f;
        EXPECT_GT(result.n_fast_frames[f], 3);
        EXPECT_FALSE(result.axis_check_failed[f]) << result.axis_check_deg[f];
        EXPECT_NEAR(result.flex_axis[f][0], 1.0, 1e-3);
    }
    // The thumb is not solved and must hold exact zeros, hence equality instead of a tolerance.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(result.rot_rpy_deg[0][k], 0.0);
    // Ring and little keep the identity frame.
    EXPECT_EQ(result.finger_frame[3][0][0], 1.0);
    EXPECT_EQ(result.finger_frame[4][1][2], 0.0);
}

// Roll, pitch, yaw in degrees of r = Rz(yaw) * Ry(pitch) * Rx(roll).
Eigen::Vector3d rpyDeg(const Eigen::Matrix3d& r) {
    // The cosine of the pitch cancels in both atan2 calls, so the formulas hold while the pitch
    // stays between -90 and 90 degrees. A pure yaw of 90 degrees has r(1, 0) = 1 and r(0, 0) = 0
    // and gives (0, 0, 90).
    constexpr double kDeg = 180.0 / 3.14159265358979323846;
    return Eigen::Vector3d(std::atan2(r(2, 1), r(2, 2)), std::asin(-r(2, 0)),
                           std::atan2(r(1, 0), r(0, 0))) *
           kDeg;
}

// The hand held tilted, gravity off its +y: the index and middle fingers'
// frames (bone direction, gravity, their cross product) are real rotations,
// so a frame used transposed, or applied from the wrong side, gives other
// angles. The frame is built here from the truth's gravity and the fist's
// flexion axis (the hand's x, made square to gravity).
TEST_P(CoilRotSynthetic, TiltedHandGivesTheOffsetsInTheGravityFrame) {
    const bool left = std::string(GetParam()) == "left";
    calibsim::HandTruth truth = offsetTruth(GetParam());
    const Eigen::Vector3d up = Eigen::Vector3d(0.3, 0.85, -0.4).normalized();
    // The tilt has to be in the truth before Takes is built, since its constructor simulates the
    // takes at once.
    for (int k = 0; k < 3; ++k) truth.up_hand[k] = up[k];
    const Takes takes(truth);
    zq_calib::CoilRotResult result;
    std::string error;
    ASSERT_TRUE(takes.run(GetParam(), &result, &error)) << error;

    // Removes the part of x that lies along gravity. With up.x() near 0.304 the result leans about
    // 18 degrees away from x, enough to tell it from the untilted axis.
    const Eigen::Vector3d axis = (Eigen::Vector3d::UnitX() - up.x() * up).normalized();
    Eigen::Matrix3d gravityFrame;
    gravityFrame.col(1) = up;
    // The third column comes first because the first is built from it. Crossing up with it gives a
    // right-handed frame, as y cross z is x.
    gravityFrame.col(2) = axis.cross(up).normalized();
    gravityFrame.col(0) = up.cross(gravityFrame.col(2));
    const Eigen::Matrix3d mirror = Eigen::Vector3d(-1, 1, 1).asDiagonal();
    const calibsim::Simulator sim(truth);
    // The zero joint vector is the open hand, so these are the true coil rotations in the hand
    // frame for the pose the open take holds.
    const calibsim::Simulator::CoilPoses open = sim.handFramePoses(Eigen::VectorXd::Zero(sim.nq()));
    for (int f = 1; f < 5; ++f) {
        Eigen::Matrix3d frame = f <= 2 ? gravityFrame : Eigen::Matrix3d::Identity();
        Eigen::Matrix3d coil = open.rot[f];
        // Multiplying by the mirror on both sides keeps a proper rotation, where one side alone
        // would give a reflection. Both matrices must be mirrored so that their product below
        // describes the same hand. The flexion axis is compared unmirrored.
        if (left) frame = mirror * frame * mirror, coil = mirror * coil * mirror;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(result.finger_frame[f][i][j], frame(i, j), 1e-3) << "finger " << f;
        // The transposed frame on the left expresses the coil's rotation in the finger's own
        // frame, which is what the stage reports.
        const Eigen::Vector3d expected = rpyDeg(frame.transpose() * coil);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(result.rot_rpy_deg[f][k], expected[k], 0.05)
                << "finger " << f << " angle " << k;
            EXPECT_NEAR(result.flex_axis[f][k], axis[k], 1e-3) << "finger " << f;
        }
        EXPECT_FALSE(result.axis_check_failed[f]) << result.axis_check_deg[f];
    }
}

INSTANTIATE_TEST_SUITE_P(BothHands, CoilRotSynthetic, ::testing::Values("right", "left"));

// Feeds one recording in under both hand names; capitals in the name are accepted. Mirroring
// across x keeps the roll and negates pitch and yaw, so (25.8, -9.3, -12.1) becomes (25.8, 9.3,
// 12.1). Frame counts and the flexion axis must not depend on the name.
TEST(CoilRot, SameTakesAsLeftGiveMirroredAngles) {
    const Takes takes(offsetTruth("right"));
    zq_calib::CoilRotResult right, left;
    std::string error;
    ASSERT_TRUE(takes.run("right", &right, &error)) << error;
    ASSERT_TRUE(takes.run("LEFT", &left, &error)) << error;
    for (int f = 1; f < 5; ++f) {
        EXPECT_NEAR(left.rot_rpy_deg[f][0], right.rot_rpy_deg[f][0], 1e-9) << f;
        EXPECT_NEAR(left.rot_rpy_deg[f][1], -right.rot_rpy_deg[f][1], 1e-9) << f;
        EXPECT_NEAR(left.rot_rpy_deg[f][2], -right.rot_rpy_deg[f][2], 1e-9) << f;
        EXPECT_EQ(left.n_fast_frames[f], right.n_fast_frames[f]);
        EXPECT_NEAR(left.axis_check_deg[f], right.axis_check_deg[f], 1e-9);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(left.flex_axis[f][k], right.flex_axis[f][k], 1e-12);
    }
}

TEST(CoilRot, SlowFistFailsOnTheIndexFingerFirst) {
    // At 0.02 clenches per second a cycle lasts 50 seconds, so the 3-second take covers only 0.06
    // of one and no frame turns fast enough. The stage stops at the first long finger, so the
    // message names finger 1.
    const Takes takes(offsetTruth("right"), 0.02);
    zq_calib::CoilRotResult result;
    std::string error;
    EXPECT_FALSE(takes.run("right", &result, &error));
    EXPECT_EQ(error, "CoilRot: finger 1 only 0 frames above omega thresh");
}

// A wrong coil map turns the gyro axes against the orientations: the check
// is recorded, and fails the stage only when asked to.
TEST(CoilRot, PoseAxisCheckIsRecordedAndEnforcedOnlyOnRequest) {
    const Takes takes(offsetTruth("right"));
    // This swaps the axes in a cycle, a proper rotation of 120 degrees, so it is a well-formed map
    // that is wrong only for these takes.
    const double wrongMap[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    zq_calib::CoilRotResult result;
    std::string error;
    ASSERT_TRUE(takes.run("right", &result, &error, false, wrongMap)) << error;
    EXPECT_TRUE(result.axis_check_failed[1]) << result.axis_check_deg[1];
    EXPECT_GT(result.axis_check_deg[1], 25.0);
    EXPECT_FALSE(takes.run("right", &result, &error, true, wrongMap));
    EXPECT_EQ(error, "CoilRot: finger 1 pose-axis check failed");
}

TEST(CoilRot, Refusals) {
    const Takes takes(offsetTruth("right"), 1.0, 1.0);
    struct Case {
        const char* name;
        // A row changes its arguments in place. The lambdas capture nothing, which lets them
        // convert to this plain function pointer.
        void (*spoil)(zq_calib::CalibSession& open, zq_calib::CalibSession& repeated, std::string& axisMap);
        const char* text;
    };
    const Case cases[] = {
        {"no accelerometer", [](auto& open, auto&, auto&) { open.imu_acc_g.clear(); },
         "CoilRot requires imu_acc_g (open) and imu_gyro_dps (repeated_fist)"},
        {"no coil map", [](auto&, auto&, auto& map) { map.clear(); }, "run_coil_rot: need R_coil or mvqt_json_path"},
        {"index never valid",
         [](auto& open, auto&, auto&) {
             // Validity is one flat array with five entries per frame, so the index finger of
             // frame 2 is at 2 * 5 + 1 = 11.
             for (int i = 0; i < open.frame_count; ++i) open.imu_valid[static_cast<std::size_t>(i) * 5 + 1] = 0;
         },
         "CoilRot: zero gravity on finger 1"},
        {"open take too short",
         [](auto& open, auto&, auto&) {
             // The timestamps are cut together with the frame count so that the two still agree,
             // and the short duration is what gets refused.
             open.frame_count = 100;
             open.monotonic_ns.resize(100);
         },
         "static window: no window of required duration"},
    };
    for (const Case& c : cases) {
        // Fresh copies for each row keep one row's damage out of the next and leave the shared
        // takes intact for the null check after the loop.
        zq_calib::CalibSession open = takes.open, repeated = takes.repeated;
        std::string axisMap = zq_calib::kDefaultAxisMapJson;
        c.spoil(open, repeated, axisMap);
        zq_calib::CoilRotResult result;
        std::string error;
        EXPECT_FALSE(zq_calib::run_coil_rot(open, repeated, takes.stage1.base_rotation, takes.stage1.gyro_bias, "right",
                                            &result, 30.0, 2.0, &error, 3, false, nullptr, axisMap))
            << c.name;
        EXPECT_EQ(error, c.text) << c.name;
    }
    std::string error;
    EXPECT_FALSE(zq_calib::run_coil_rot(takes.open, takes.repeated, takes.stage1.base_rotation, takes.stage1.gyro_bias,
                                        "right", nullptr, 30.0, 2.0, &error, 3, false, nullptr, "{}"));
    EXPECT_EQ(error, "run_coil_rot: null out");
}

TEST(CoilRot, ShortTakesUseAllTheirFrames) {
    // A take shorter than one second: the whole take is the active window.
    const Takes shortTakes(offsetTruth("right"), 1.5, 0.9);
    zq_calib::CoilRotResult result;
    std::string error;
    ASSERT_TRUE(shortTakes.run("right", &result, &error)) << error;
    int fast = 0;
    for (int i = 0; i < shortTakes.repeated.frame_count; ++i) {
        // Rates are stored by frame, finger and axis: finger 2 of frame 1 starts at (1 * 5 + 2) *
        // 3 = 21.
        const double* g = &shortTakes.repeated.imu_gyro_dps[(static_cast<std::size_t>(i) * 5 + 2) * 3];
        const double* b = shortTakes.stage1.gyro_bias[2];
        // Counts the fast frames independently over the whole take, after removing the bias. The
        // 30 here must agree with the kCoilRotOmegaThreshDps that run passes, or the two counts
        // drift apart.
        if (std::hypot(g[0] - b[0], g[1] - b[1], g[2] - b[2]) > 30.0) ++fast;
    }
    EXPECT_EQ(result.n_fast_frames[2], fast);
}

TEST(CoilRotHelpers, PrincipalAxisRelativeAxisAndMirror) {
    // With no samples there is no spread to measure, and x is the agreed fallback.
    EXPECT_EQ(zq_calib::principal_axis({}), Eigen::Vector3d(1, 0, 0));
    // Samples pointing both ways along z belong to one axis and must not cancel. The sign of the
    // result is left open, so only its size is checked.
    const Eigen::Vector3d axis = zq_calib::principal_axis({{0, 0, 1}, {0, 0, -3}, {0.01, 0, 2}});
    EXPECT_NEAR(std::abs(axis.z()), 1.0, 1e-3);
    // A single orientation has nothing to turn against, so the answer is the zero vector and not
    // the x fallback.
    EXPECT_EQ(zq_calib::relative_rotation_axis({Eigen::Vector4d(1, 0, 0, 0)}, Eigen::Matrix3d::Identity()),
              Eigen::Vector3d::Zero());
    // Turns of growing size about -y: the spread of the turn vectors lies
    // along y.
    std::vector<Eigen::Vector4d> turns;
    // The order is w, x, y, z, and i = 0 gives the identity. The half angle is -0.01 * i * i, so
    // the last turn is -0.32 radian about y.
    for (int i = 0; i < 5; ++i) turns.emplace_back(std::cos(-0.01 * i * i), 0, std::sin(-0.01 * i * i), 0);
    const Eigen::Vector3d y = zq_calib::relative_rotation_axis(turns, Eigen::Matrix3d::Identity());
    EXPECT_NEAR(std::abs(y.y()), 1.0, 1e-9);
    Eigen::Matrix3d x;
    x << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    Eigen::Matrix3d expected;
    // Only elements with exactly one index on x change sign: 2, 3, 4 and 7 flip, while 1 is
    // negated twice and stays.
    expected << 1, -2, -3, -4, 5, 6, -7, 8, 9;
    EXPECT_EQ(zq_calib::mirror_x(x), expected);
}

}  // namespace
