/*
 * Checks run_stage1, which turns an open-hand take and a fist take into a base rotation and a gyro
 * bias for each finger. The hand-built tests start from two identical still takes and change one
 * thing at a time: the index coil in the fist take, the transmitter attitude in the open take, or
 * a single array. The attitude decides roll and yaw, while the coil's motion between the takes
 * decides pitch. The synthetic tests instead simulate both takes from a known hand and compare the
 * result with that truth.
 */
#include <zq_calib/stage12.h>

#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Radians per degree: multiplying an angle in degrees by it gives what std::cos and std::sin take.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// An open take and a fist take in which only the index coil moves, by
// `move` (metres), with the transmitter attitude (w, x, y, z).
struct HandBuilt {
    // Both takes start out identical, so a finger's motion between them is zero until the
    // constructor moves the index coil.
    zq_calib::CalibSession open = synthetic::stillTake(240);
    zq_calib::CalibSession fist = synthetic::stillTake(240);
    // The attitude goes into the open take only; the fist take keeps whatever stillTake gave it.
    HandBuilt(const Eigen::Vector3d& move, const Eigen::Vector4d& ahrs) {
        synthetic::setCoil(fist, 1, move.x(), move.y(), move.z());
        synthetic::setAhrs(open, ahrs[0], ahrs[1], ahrs[2], ahrs[3]);
    }
};

// The attitude whose X angle gives roll 0 (the 5-degree offset undone).
Eigen::Vector4d levelAhrs() { return {std::cos(-2.5 * kDeg), std::sin(-2.5 * kDeg), 0, 0}; }

// Hands the result back even when the run fails, so a caller must look at *ok before it reads any
// field.
zq_calib::Stage1Result stage1(const HandBuilt& takes, bool* ok, std::string* error) {
    zq_calib::Stage1Result result;
    *ok = zq_calib::run_stage1(takes.open, takes.fist, nullptr, &result, error);
    return result;
}

TEST(Stage1, AttitudeTable) {
    struct Case {
        const char* name;
        Eigen::Vector4d ahrs;
        Eigen::Vector3d move;  // of the index coil between open hand and fist
        double roll;
        double yaw;
        double pitch;  // NaN: not checked
    };
    // The cosine and sine of 45 degrees, half of the 90-degree turn, as a quaternion needs. With w
    // = h and y = -h, R20 = 2(xz - wy) = 1.
    const double h = std::sqrt(0.5);
    // Its X angle reads exactly -5 degrees, so roll and yaw come out exactly
    // 0; a fingertip moving straight down then has no sideways motion at any
    // pitch, and every candidate costs the same.
    const Eigen::Vector4d exactlyLevel(0.9990482215818578, -0.04361938736533599, 0, 0);
    const Case cases[] = {
        // Pitched 90 degrees: R20 = +1, so the X angle is taken as 0.
        {"R20 = +1", {h, 0, -h, 0}, {0, -0.02, -0.05}, -5.0, -90.0, NAN},
        {"equal costs", exactlyLevel, {0, -0.04, 0}, 0.0, 0.0, -60.0},
        {"level", levelAhrs(), {0, -0.02, -0.05}, 0.0, 0.0, 0.0},
        {"pitched fingers", levelAhrs(), {0.001, -0.02, -0.05}, 0.0, 0.0, 1.15},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, because the loop goes on to clear validity flags in the open
        // take.
        HandBuilt takes(c.move, c.ahrs);
        // One valid attitude sample: the average is that sample exactly.
        std::fill(takes.open.tx_ahrs_valid.begin() + 1, takes.open.tx_ahrs_valid.end(), 0);
        bool ok = false;
        std::string error;
        const zq_calib::Stage1Result r = stage1(takes, &ok, &error);
        ASSERT_TRUE(ok) << c.name << ": " << error;
        EXPECT_NEAR(r.base_rot_rpy_deg[0], c.roll, 1e-9) << c.name;
        EXPECT_NEAR(r.base_rot_rpy_deg[2], c.yaw, 1e-9) << c.name;
        // EXPECT_NEAR fails whenever one side is NaN, so the unchecked pitch has to be skipped
        // explicitly.
        if (!std::isnan(c.pitch)) {
            EXPECT_NEAR(r.base_rot_rpy_deg[1], c.pitch, 1e-9) << c.name;
        }
        EXPECT_EQ(r.pitch_copy_deg, r.base_rot_rpy_deg[1]);
        EXPECT_FALSE(r.aux_flag);
    }
}

// q and -q describe the same rotation, so negating every third sample must leave the averaged
// attitude, and with it all three angles, unchanged.
TEST(Stage1, OppositeQuaternionsAverageAlike) {
    const Eigen::Vector4d q = Eigen::Vector4d(0.95, 0.1, 0.2, 0.05).normalized();
    HandBuilt same({0, -0.03, -0.04}, q);
    HandBuilt mixed({0, -0.03, -0.04}, q);
    // Quaternions lie flat, four values per frame in the order w, x, y, z, and all four must
    // change sign together to keep the same rotation.
    for (int i = 0; i < mixed.open.frame_count; i += 3)
        for (int c = 0; c < 4; ++c) mixed.open.tx_ahrs_quat_wxyz[static_cast<std::size_t>(i) * 4 + c] *= -1.0;
    bool ok = false;
    std::string error;
    const zq_calib::Stage1Result a = stage1(same, &ok, &error);
    ASSERT_TRUE(ok) << error;
    const zq_calib::Stage1Result b = stage1(mixed, &ok, &error);
    ASSERT_TRUE(ok) << error;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.base_rot_rpy_deg[k], b.base_rot_rpy_deg[k], 1e-12);
}

// The limit is inclusive: 29.9 mm is refused and 30.0 mm is accepted. The move is purely along z,
// so the chord in the Y-Z plane equals the distance moved, and the other fingers stay still and
// cannot pass in the index finger's place.
TEST(Stage1, CurlChordThreshold) {
    for (const auto& [chord, curled] : {std::pair{0.0299, false}, std::pair{0.0300, true}}) {
        HandBuilt takes({0, 0, chord}, levelAhrs());
        bool ok = false;
        std::string error;
        stage1(takes, &ok, &error);
        EXPECT_EQ(ok, curled) << chord;
        if (!curled) {
            EXPECT_EQ(error, "Stage1 c': no finger curled far enough (YZ chord < 30 mm)");
        }
    }
}

TEST(Stage1, Refusals) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(HandBuilt&);
        const char* text;
    };
    const Case cases[] = {
        {"ring never valid",
         [](HandBuilt& t) {
             for (int i = 0; i < t.open.frame_count; ++i) t.open.imu_valid[static_cast<std::size_t>(i) * 5 + 3] = 0;
         },
         "Stage1: no valid imu_gyro samples for finger 3 in open S2 window"},
        {"no AHRS arrays", [](HandBuilt& t) { t.open.tx_ahrs_valid.clear(); },
         "Stage1 requires tx_ahrs_quat_wxyz + tx_ahrs_valid (schema v2 hardware take)"},
        {"AHRS never valid",
         [](HandBuilt& t) { std::fill(t.open.tx_ahrs_valid.begin(), t.open.tx_ahrs_valid.end(), 0); },
         "Stage1: no valid TX AHRS samples in open_static S2 window"},
        {"no gyro", [](HandBuilt& t) { t.open.imu_gyro_dps.clear(); },
         "Stage1 requires imu_gyro_dps for gyro_bias (open_static S2)"},
        {"fist moving",
         [](HandBuilt& t) {
             // Fifteen values per frame are five coils of x, y, z, so this is the first coil's x.
             // It jumps between 0 and 10 mm on alternate frames, which leaves no still stretch in
             // the take.
             for (int i = 0; i < t.fist.frame_count; ++i) t.fist.coil_pos_m[static_cast<std::size_t>(i) * 15] = (i % 2) * 0.01;
         },
         "static window: variance above threshold"},
    };
    for (const Case& c : cases) {
        // The index chord here is sqrt(30² + 40²) = 50 mm, well over the 30 mm limit, so a refusal
        // comes from what spoil changed and not from too little curl.
        HandBuilt takes({0, -0.03, -0.04}, levelAhrs());
        c.spoil(takes);
        bool ok = true;
        std::string error;
        stage1(takes, &ok, &error);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
    }
    zq_calib::CalibSession take = synthetic::stillTake(240);
    std::string error;
    // A null result pointer is reported through the return value and the error text, like the
    // other refusals.
    EXPECT_FALSE(zq_calib::run_stage1(take, take, nullptr, nullptr, &error));
    EXPECT_EQ(error, "calib: null out");
}

TEST(Stage1, WithoutImuValidTheBiasIsThePlainMean) {
    HandBuilt takes({0, -0.03, -0.04}, levelAhrs());
    // An empty imu_valid array is accepted and every frame in the window counts, whereas an empty
    // tx_ahrs_valid makes the stage refuse.
    takes.open.imu_valid.clear();
    // Offset 13 of the 15 values is finger 4, axis 1 (4 * 3 + 1), the entry read back below as
    // gyro_bias[4][1].
    for (int i = 0; i < takes.open.frame_count; ++i) takes.open.imu_gyro_dps[static_cast<std::size_t>(i) * 15 + 13] = i % 2 ? 1.0 : 2.0;
    bool ok = false;
    std::string error;
    const zq_calib::Stage1Result r = stage1(takes, &ok, &error);
    ASSERT_TRUE(ok) << error;
    // Both ends of the window are included, hence the + 1. The mean is summed over the reported
    // window because an odd length does not average to 1.5: frames 0 to 4 would give 8 / 5 = 1.6.
    const int n = r.open_window.last - r.open_window.first + 1;
    double expected = 0.0;
    for (int i = r.open_window.first; i <= r.open_window.last; ++i) expected += i % 2 ? 1.0 : 2.0;
    EXPECT_DOUBLE_EQ(r.gyro_bias[4][1], expected / n);
}

// Both hands, noise off, a fist without abduction or roll: at the true
// pitch the curled fingertips move only in the Y-Z plane.
class Stage1Synthetic : public ::testing::TestWithParam<const char*> {};

TEST_P(Stage1Synthetic, RecoversBaseRotationAndGyroBias) {
    calibsim::HandTruth truth;
    truth.hand = GetParam();
    truth.base_rpy_deg[0] = 7.3, truth.base_rpy_deg[1] = -6.35, truth.base_rpy_deg[2] = 11.2;
    // Gives all fifteen biases different values, for example 0.37 for f = 0, k = 0 and 0.63 for f
    // = 4, k = 2, so swapped fingers or axes would show up.
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 3; ++k) truth.gyro_bias_dps[f][k] = 0.37 * (f + 1) - 0.61 * k;
    const zq_calib::CalibSession open = synthetic::makeTake(truth, calibsim::Gesture::OpenStatic);
    const zq_calib::CalibSession fist = synthetic::makeTake(truth, calibsim::Gesture::FistStatic);
    zq_calib::Stage1Result r;
    std::string error;
    ASSERT_TRUE(zq_calib::run_stage1(open, fist, nullptr, &r, &error)) << error;
    EXPECT_NEAR(r.base_rot_rpy_deg[0], truth.base_rpy_deg[0], 1e-6);
    // Pitch is chosen among candidates, so it gets a far wider tolerance than roll and yaw, which
    // follow directly from the attitude.
    EXPECT_NEAR(r.base_rot_rpy_deg[1], truth.base_rpy_deg[1], 0.05);
    EXPECT_NEAR(r.base_rot_rpy_deg[2], truth.base_rpy_deg[2], 1e-6);
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.gyro_bias[f][k], truth.gyro_bias_dps[f][k], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(BothHands, Stage1Synthetic, ::testing::Values("right", "left"));

}  // namespace
