// The generator is checked against the calibration's own reading of a
// capture: loaded through the capture loader and the built-in axis map, the
// base transform with the origin bias must land every coil back on the hand
// pose it came from.

#include <calibsim/calibsim.h>

#include <zq_calib/axis_map.h>
#include <zq_calib/calib_session.h>
#include <zq_calib/keyframe_rows.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Angles in degrees about fixed axes: the rightmost factor acts first, so x turns before y and y
// before z. Changing the order gives another rotation as soon as two angles are nonzero.
Eigen::Matrix3d rpy(double r, double p, double y) {
    return (Eigen::AngleAxisd(y * kDeg, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p * kDeg, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(r * kDeg, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// Most offsets depend on the finger, so reading another finger's data shifts the result: the x
// gyro bias runs from 0 for the thumb to 1.2 for finger 4. The three base angles differ too, which
// exposes swapped axes.
calibsim::HandTruth busyTruth(const std::string& hand) {
    calibsim::HandTruth truth;
    truth.hand = hand;
    truth.base_rpy_deg[0] = 6.5, truth.base_rpy_deg[1] = -4.35, truth.base_rpy_deg[2] = 9.0;
    truth.base_pos_m[0] = 0.004, truth.base_pos_m[1] = 0.03, truth.base_pos_m[2] = 0.068;
    for (int f = 0; f < calibsim::kFingers; ++f) {
        truth.coil_offset_rpy_deg[f][0] = 10.0 + 3 * f;
        truth.coil_offset_rpy_deg[f][1] = -5.0 + f;
        truth.coil_offset_rpy_deg[f][2] = 4.0 - 2 * f;
        truth.coil_offset_pos_m[f][2] = 0.001 * f;
        truth.coil_tx_bias_m[f][0] = -0.0015 + 0.0005 * f;
        truth.coil_tx_bias_m[f][1] = 0.001;
        truth.gyro_bias_dps[f][0] = 0.3 * f;
        truth.gyro_bias_dps[f][1] = -0.7;
        truth.gyro_bias_dps[f][2] = 1.1;
    }
    return truth;
}

// Loads what the generator wrote, as the calibration does.
zq_calib::CalibSession writeAndLoad(const calibsim::HandTruth& truth, calibsim::Gesture gesture,
                                    const calibsim::GestureOptions& options) {
    // The directory and the capture in it are deleted when this function returns; what the caller
    // keeps is the loaded session.
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("take.npz"));
    QString writeError;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failed write the load is still tried, and both messages appear.
    EXPECT_TRUE(calibsim::writeCapture(path, truth, gesture, options, &writeError)) << writeError.toStdString();
    zq_calib::CalibSession take;
    std::string error;
    EXPECT_TRUE(zq_calib::load_calib_session(path.toStdString(), zq_calib::kDefaultAxisMapJson, &take, &error))
        << error;
    return take;
}

class CalibsimChain : public ::testing::TestWithParam<const char*> {};

TEST_P(CalibsimChain, LoadedCoilsReturnToTheHandPose) {
    const calibsim::HandTruth truth = busyTruth(GetParam());
    const calibsim::Simulator sim(truth);
    calibsim::GestureOptions options;
    // A quarter of a second at 120 Hz makes the 30 frames asserted below, so 29 is the last valid
    // index in the loop.
    options.duration_s = 0.25;
    const zq_calib::CalibSession take = writeAndLoad(truth, calibsim::Gesture::RepeatedFist, options);
    ASSERT_EQ(take.frame_count, 30);
    EXPECT_EQ(take.hand, truth.hand);

    const Eigen::Matrix3d base = rpy(truth.base_rpy_deg[0], truth.base_rpy_deg[1], truth.base_rpy_deg[2]);
    const Eigen::Vector3d t(truth.base_pos_m[0], truth.base_pos_m[1], truth.base_pos_m[2]);
    for (int i : {0, 11, 29}) {
        // The generator is asked again for the moment of frame i, without going through the file:
        // frame 11 is 11/120 s, about 0.092 s.
        const auto expected = sim.handFramePoses(sim.gestureQ(calibsim::Gesture::RepeatedFist, options, i / 120.0));
        for (int f = 0; f < calibsim::kFingers; ++f) {
            // The session's arrays are flat: five fingers per frame, three numbers per finger.
            // Frame 11, finger 2 starts at (11 * 5 + 2) * 3 = 171. Quaternions use the same layout
            // with a stride of four.
            const double* p = &take.coil_pos_m[(i * 5 + f) * 3];
            const Eigen::Vector3d bias(truth.coil_tx_bias_m[f][0], truth.coil_tx_bias_m[f][1], truth.coil_tx_bias_m[f][2]);
            // The bias is added in the axes of the loaded position, before the base rotation.
            // Added after it, the bias would point elsewhere and the tight bound would fail.
            const Eigen::Vector3d hand = base * (Eigen::Vector3d(p[0], p[1], p[2]) + bias) + t;
            EXPECT_LT((hand - expected.pos[f]).norm(), 1e-12) << "frame " << i << " finger " << f;
            const double* q = &take.coil_quat_wxyz[(i * 5 + f) * 4];
            // An orientation takes only the base's rotation; the translation and the origin bias
            // do not enter.
            const Eigen::Matrix3d rot = base * Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
            EXPECT_LT((rot - expected.rot[f]).norm(), 1e-12) << "frame " << i << " finger " << f;
        }
    }
}

TEST_P(CalibsimChain, ImuReadsBiasAndGravityAtRestAndTheCoilRateInMotion) {
    const calibsim::HandTruth truth = busyTruth(GetParam());
    const calibsim::Simulator sim(truth);
    zq_calib::AxisMap map;
    ASSERT_TRUE(zq_calib::AxisMap::from_json_text(zq_calib::kDefaultAxisMapJson, &map, nullptr));
    Eigen::Matrix3d coilMap;
    // The comma initializer fills row by row, so the nine map values are read as row-major. Read
    // by columns they would give the transpose, which is the inverse rotation.
    coilMap << map.R_coil_body_hw_to_urdf[0], map.R_coil_body_hw_to_urdf[1], map.R_coil_body_hw_to_urdf[2],
        map.R_coil_body_hw_to_urdf[3], map.R_coil_body_hw_to_urdf[4], map.R_coil_body_hw_to_urdf[5],
        map.R_coil_body_hw_to_urdf[6], map.R_coil_body_hw_to_urdf[7], map.R_coil_body_hw_to_urdf[8];
    const Eigen::Matrix3d base = rpy(truth.base_rpy_deg[0], truth.base_rpy_deg[1], truth.base_rpy_deg[2]);

    calibsim::GestureOptions options;
    options.duration_s = 0.5;
    const zq_calib::CalibSession open = writeAndLoad(truth, calibsim::Gesture::OpenStatic, options);
    const zq_calib::CalibSession fist = writeAndLoad(truth, calibsim::Gesture::RepeatedFist, options);
    for (int f = 0; f < calibsim::kFingers; ++f) {
        // With the hand still, the gyro shows nothing but its bias, on each axis. Frame 7 is
        // simply one frame inside the take.
        for (int k = 0; k < 3; ++k)
            EXPECT_DOUBLE_EQ(open.imu_gyro_dps[(7 * 5 + f) * 3 + k], truth.gyro_bias_dps[f][k]);
        // The accelerometer, taken through the coil's pose, points up the hand.
        const double* q = &open.coil_quat_wxyz[(7 * 5 + f) * 4];
        const double* a = &open.imu_acc_g[(7 * 5 + f) * 3];
        // Read from the right: the transposed map undoes the axis map on the sensor reading, the
        // loaded orientation turns it out of the coil, and the base carries it into the hand
        // frame. At rest the result must be one g along +y, so the check covers length as well as
        // direction.
        const Eigen::Vector3d up =
            base * Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix() * coilMap.transpose() * Eigen::Vector3d(a[0], a[1], a[2]);
        EXPECT_LT((up - Eigen::Vector3d(0, 1, 0)).norm(), 1e-12) << f;
    }
    // In motion the bias-corrected gyro, turned into the hand frame, is the
    // rate at which consecutive coil orientations turn.
    const int i = 20;
    for (int f = 1; f < calibsim::kFingers; ++f) {
        const double* g = &fist.imu_gyro_dps[(i * 5 + f) * 3];
        const Eigen::Vector3d body(g[0] - truth.gyro_bias_dps[f][0], g[1] - truth.gyro_bias_dps[f][1],
                                   g[2] - truth.gyro_bias_dps[f][2]);
        const double* q = &fist.coil_quat_wxyz[(i * 5 + f) * 4];
        const Eigen::Vector3d rate =
            base * Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix() * coilMap.transpose() * body;
        const double* q0 = &fist.coil_quat_wxyz[((i - 1) * 5 + f) * 4];
        const double* q1 = &fist.coil_quat_wxyz[((i + 1) * 5 + f) * 4];
        const Eigen::Matrix3d r0 = base * Eigen::Quaterniond(q0[0], q0[1], q0[2], q0[3]).toRotationMatrix();
        const Eigen::Matrix3d r1 = base * Eigen::Quaterniond(q1[0], q1[1], q1[2], q1[3]).toRotationMatrix();
        // Multiplying by the transpose on the right gives the turn from frame 19 to frame 21 in
        // hand-frame axes. The other order, r0.transpose() * r1, would express it in the coil's
        // axes and could not be compared with rate.
        const Eigen::AngleAxisd turn(r1 * r0.transpose());
        // Frames 19 and 21 lie 2/120 s apart, and dividing by kDeg turns radians into degrees: a
        // turn of 1 degree between them means 60 degrees per second.
        const Eigen::Vector3d expected = turn.axis() * turn.angle() / (2.0 / 120.0) / kDeg;
        // Makes sure the finger really moves, as a coil at rest would say little about the axes.
        // At 30 degrees per second the 2 percent below allows 0.6, room for the mean over two
        // frames to differ from the rate at the middle one.
        EXPECT_GT(rate.norm(), 30.0);
        EXPECT_LT((rate - expected).norm(), 0.02 * rate.norm()) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(BothHands, CalibsimChain, ::testing::Values("right", "left"));

TEST(Calibsim, TransmitterAttitudeCarriesRollOffsetAndYaw) {
    calibsim::HandTruth truth = busyTruth("right");
    calibsim::GestureOptions options;
    options.duration_s = 0.1;
    const zq_calib::CalibSession take = writeAndLoad(truth, calibsim::Gesture::OpenStatic, options);
    const double w = take.tx_ahrs_quat_wxyz[0], x = take.tx_ahrs_quat_wxyz[1], y = take.tx_ahrs_quat_wxyz[2],
                 z = take.tx_ahrs_quat_wxyz[3];
    // Bottom row of the rotation matrix, worked out from the quaternion. A turn about the vertical
    // axis leaves this row unchanged, so heading has no effect on the two angles below.
    const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x), r22 = 1 - 2 * (x * x + y * y);
    // For the base roll of 6.5 the expected angle is -(6.5 + 5.0) = -11.5 degrees.
    EXPECT_NEAR(std::atan2(r21, r22) / kDeg, -(truth.base_rpy_deg[0] + 5.0), 1e-9);
    // The base's yaw of 9 degrees shows up as this attitude's pitch. The root is the cosine of the
    // pitch and never negative, which keeps the angle within 90 degrees either way.
    EXPECT_NEAR(std::atan2(-r20, std::sqrt(1 - r20 * r20)) / kDeg, truth.base_rpy_deg[2], 1e-9);
}

TEST(Calibsim, StampsAt120HzOptionallySharedPerReadBatch) {
    const calibsim::Simulator sim(calibsim::HandTruth{});
    calibsim::GestureOptions options;
    options.duration_s = 0.1;  // 12 frames
    options.start_ns = 1000;
    const auto single = sim.capture(calibsim::Gesture::OpenStatic, options);
    ASSERT_EQ(single.size(), 12u);
    EXPECT_EQ(single[1].monotonic_ns - single[0].monotonic_ns, 8'333'333);
    // Stamps must be derived from the frame number, not summed from rounded steps: three steps of
    // 8,333,333 ns would end 1 ns short of 25 ms.
    EXPECT_EQ(single[3].monotonic_ns, 1000 + 25'000'000);
    options.stamp_batches = {3};
    const auto batched = sim.capture(calibsim::Gesture::OpenStatic, options);
    // Frames of one read carry the stamp of its last frame: 0, 1 and 2 all show frame 2's time.
    // Frame 5 closes the second read and so keeps its own, while seq still counts single frames.
    for (int i : {0, 1, 2}) EXPECT_EQ(batched[i].monotonic_ns, single[2].monotonic_ns);
    EXPECT_EQ(batched[5].monotonic_ns, single[5].monotonic_ns);
    EXPECT_EQ(batched[11].seq, 11);
}

// The rate the calibration stages derive from a take's stamps is the glove's
// 120 Hz however many frames share a read's stamp and wherever in a read the
// take starts.
TEST(Calibsim, CaptureRateOfBatchStampedCaptures) {
    const calibsim::Simulator sim(calibsim::HandTruth{});
    struct Case {
        std::vector<int> batches;
        std::size_t skipped;  // frames of the first read the take misses
    };
    // Skipped frames make a take begin inside a read: with reads of three and two skipped, one
    // frame of the first read remains. The rate cannot be a plain count over the span: twelve
    // frames in threes have 11 intervals between stamps only 9 frame times apart, which would give
    // about 147 Hz.
    const Case cases[] = {{{}, 0},  {{2}, 0}, {{2}, 1}, {{3}, 0},
                          {{3}, 2}, {{4}, 0}, {{4}, 3}, {{1, 2}, 0}};
    for (const Case& c : cases) {
        calibsim::GestureOptions options;
        options.stamp_batches = c.batches;
        const auto records = sim.capture(calibsim::Gesture::OpenStatic, options);
        std::vector<std::int64_t> stamps;
        for (std::size_t i = c.skipped; i < records.size(); ++i) stamps.push_back(records[i].monotonic_ns);
        EXPECT_NEAR(zq_calib::capture_rate_hz(stamps.data(), static_cast<std::int64_t>(stamps.size())), 120.0, 0.01)
            << "pattern of " << c.batches.size() << ", skipped " << c.skipped;
    }
}

TEST(Calibsim, PinchesBringTheThumbTipOntoThePartner) {
    const calibsim::Simulator sim(calibsim::HandTruth{});
    const calibsim::Gesture pinches[] = {calibsim::Gesture::PinchIndex, calibsim::Gesture::PinchMiddle,
                                         calibsim::Gesture::PinchRing, calibsim::Gesture::PinchLittle};
    for (int k = 0; k < 4; ++k) {
        for (double t : {0.0, 0.4, 1.3}) {
            // Tip 0 is the thumb and k + 1 the partner, so the pinch list must stay in finger
            // order from index to little. The three times check that contact holds during the
            // gesture, not just at its start.
            const auto tips = sim.tipPositions(sim.gestureQ(pinches[k], calibsim::GestureOptions{}, t));
            EXPECT_LT((tips[0] - tips[k + 1]).norm(), 1e-6) << calibsim::gestureName(pinches[k]) << " t=" << t;
        }
    }
}

TEST(Calibsim, BonesFromScaleAndRatios) {
    double out[3];
    const double finger[3] = {40, 26, 22};
    // The lengths total 88, shared out as 2.2 : 1.3 : 1, which makes 4.5 parts: about 43.02, 25.42
    // and 19.56. Only the total and the ratios count, not how the input was divided.
    calibsim::bonesFromScaleAndRatios(finger, false, 1.0, 2.2, 1.3, out);
    EXPECT_NEAR(out[2], 88.0 / 4.5, 1e-12);
    EXPECT_NEAR(out[0], 2.2 * 88.0 / 4.5, 1e-12);
    EXPECT_NEAR(out[1], 1.3 * 88.0 / 4.5, 1e-12);
    const double thumb[3] = {40, 30, 20};
    // The scale acts on the total: 90 * 1.1 = 99, in three equal bones of 33. The middle one is
    // not zero although the second ratio is, so with the thumb flag that ratio is not its share.
    calibsim::bonesFromScaleAndRatios(thumb, true, 1.1, 1.0, 0.0, out);
    EXPECT_NEAR(out[0], 33.0, 1e-12);
    EXPECT_NEAR(out[1], 33.0, 1e-12);
    EXPECT_NEAR(out[2], 33.0, 1e-12);
}

TEST(Calibsim, PlainFistCurlsWithoutAbductionAndCouplesTheDistalJoint) {
    const calibsim::Simulator sim(calibsim::HandTruth{});
    const Eigen::VectorXd q = sim.plainFistQ();
    for (const char* w : {"index", "middle", "ring", "little"}) {
        const std::string word(w);
        EXPECT_EQ(q[sim.q_index(word + "_abduction_joint")], 0.0);
        EXPECT_EQ(q[sim.q_index(word + "_roll_joint")], 0.0);
        // The distal joint follows the middle one by a fixed factor: a middle angle of 1 rad goes
        // with 0.67 rad. The thumb is not part of this loop.
        EXPECT_NEAR(q[sim.q_index(word + "_distal_joint")], 0.67 * q[sim.q_index(word + "_middle_joint")], 1e-15);
    }
}

// The user still holds the fist of the step before when the clenching
// capture starts: it opens from the clench depth's fist, is fully open half a
// cycle later and closed again after a whole one.
TEST(Calibsim, RepeatedFistStartsFromTheHeldFist) {
    const calibsim::Simulator sim(calibsim::HandTruth{});
    calibsim::GestureOptions options;
    // At one clench per second the time in seconds is also the fraction of a cycle, so 0.5 is half
    // way and 1.0 a full round.
    options.clench_hz = 1.0;
    options.clench_depth = 0.8;
    const Eigen::VectorXd fist = sim.plainFistQ();
    const struct {
        double t_s;
        double fraction;
    } cases[] = {{0.0, 0.8}, {0.25, 0.4}, {0.5, 0.0}, {1.0, 0.8}};
    // The checked moments fit 0.8 * (1 + cos(2 pi t)) / 2, giving 0.4 at 0.25 s, but a straight
    // ramp would pass too. What is fixed is the depth at these points, not the curve between them.
    for (const auto& c : cases) {
        const Eigen::VectorXd q = sim.gestureQ(calibsim::Gesture::RepeatedFist, options, c.t_s);
        // Compares whole joint vectors by their largest deviation, so all joints, the thumb's
        // included, must scale with the same fraction of the plain fist.
        EXPECT_LT((q - c.fraction * fist).cwiseAbs().maxCoeff(), 1e-12) << "t " << c.t_s;
    }
}

}  // namespace
