/*
 * Checks the conversions applied to a frame's results on their way out: battery voltage to
 * percent, solver pose to output pose, rotation matrix to Euler angles, and the final change of
 * axes. Expected values come from Eigen or are written out by hand. Positions enter in metres and
 * leave in millimetres. Quaternions are stored as x, y, z, w, whereas Eigen's constructor takes w
 * first, so the tests reorder them at each crossing.
 */
#include <zelora_magsensor/output_record.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace zm = zelora_magsensor;

TEST(OutputRecord, BatteryPercent) {
    const struct {
        // Clamped at both ends and not one straight line: between 2700 and 4200 mV a line would
        // give 53.3 percent at 3500, not 50.
        std::uint16_t mv;
        float percent;
    } cases[] = {{4200, 100.0f}, {3500, 50.0f}, {2700, 0.0f}, {0, 0.0f}, {65535, 100.0f}};
    for (const auto& c : cases) EXPECT_NEAR(zm::batteryPercentFromMv(c.mv), c.percent, 1e-4) << c.mv;
}

TEST(OutputRecord, ComposedPoseMatchesTheRigidTransformAndRotation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    // Turns about a different axis than r, so that using one rotation in place of the other would
    // show.
    t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    t.topRightCorner<3, 1>() << 5, -7, 11;
    const Eigen::Matrix3d r = Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // Rotations on every branch of the matrix-to-quaternion conversion.
    const Eigen::Quaterniond qs[] = {
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized())),
        Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d::UnitX())),
        Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d::UnitY())),
        Eigen::Quaterniond(Eigen::AngleAxisd(3.0, Eigen::Vector3d::UnitZ())),
    };
    const zm::Vec3 pM{0.01, 0.12, -0.03};
    for (const auto& q : qs) {
        // Undo r so the composed attitude is exactly q on each branch.
        const Eigen::Quaterniond solver(r.transpose() * q.toRotationMatrix());
        const auto pose = zm::composeChannelPose(pM, {solver.x(), solver.y(), solver.z(), solver.w()}, t, r);
        // The position goes through t alone, after scaling by 1000; r plays no part. The result is
        // about (-20.91, 110.60, -19).
        const Eigen::Vector3d want = t.topLeftCorner<3, 3>() * Eigen::Vector3d(10, 120, -30) +
                                     t.topRightCorner<3, 1>();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pose.position[k], want[k], 1e-9);
        const Eigen::Quaterniond got(pose.orientation[3], pose.orientation[0], pose.orientation[1],
                                     pose.orientation[2]);
        // q and -q are the same rotation, so the sign of the dot product is ignored.
        EXPECT_NEAR(std::fabs(got.dot(q)), 1.0, 1e-9);
        const Eigen::Matrix3d m = q.toRotationMatrix();
        const auto e = zm::eulerDegreesFromMatrix(m);
        // The angles are roll, pitch, yaw in degrees; rebuilding applies roll first and yaw last.
        const Eigen::Matrix3d back = (Eigen::AngleAxisd(e[2] * M_PI / 180, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(e[1] * M_PI / 180, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(e[0] * M_PI / 180, Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
        EXPECT_TRUE(back.isApprox(m, 1e-9));
        // Compared modulo 360, since 180 and -180 degrees are the same angle.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::remainder(pose.euler[k] - e[k], 360.0), 0, 1e-9);
    }
}

TEST(OutputRecord, EulerAtGimbalLockPutsEverythingIntoRoll) {
    const Eigen::Matrix3d m = (Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    const auto e = zm::eulerDegreesFromMatrix(m);
    EXPECT_NEAR(e[1], 90.0, 1e-6);
    // At 90 degrees of pitch only the difference between roll and yaw is determined. Yaw is fixed
    // at exactly 0, and roll takes the whole 0.5 rad, 28.65 degrees.
    EXPECT_EQ(e[2], 0.0);
    EXPECT_NEAR(e[0], 0.5 * 57.29577951308232, 1e-6);
}

TEST(OutputRecord, OutputConventionRemapsReceiversButNotTheTransmitter) {
    zm::FrameOutput r;
    for (auto& s : r.imu) {
        s.acc = {1, 2, 3};
        s.gyro = {4, 5, 6};
        s.raw = {1, 2, 3, 4, 5, 6, 7};
    }
    r.channels[1].orientation = {0.1, 0.2, 0.3, 0.9};
    r.channels[1].position = {1, 2, 3};
    zm::applyOutputConvention(r);
    for (int m = 0; m < 6; ++m) {
        // Receiver vectors map (x, y, z) to (-y, -x, -z); raw counts keep their values.
        EXPECT_EQ(r.imu[m].acc, (zm::Vec3{-2, -1, -3}));
        EXPECT_EQ(r.imu[m].gyro, (zm::Vec3{-5, -4, -6}));
        EXPECT_EQ(r.imu[m].raw[0], 1);
    }
    EXPECT_EQ(r.imu[6].acc, (zm::Vec3{1, 2, 3}));
    EXPECT_EQ(r.txAttitude, zm::kIdentityQuat);
    // An unconfigured channel's identity becomes (0, 0, 1, 0): yaw 180 degrees.
    EXPECT_EQ(r.channels[0].orientation, (zm::Quat{0, 0, 1, 0}));
    EXPECT_NEAR(std::fabs(r.channels[0].euler[0]) + std::fabs(r.channels[0].euler[1]), 0, 1e-9);
    EXPECT_NEAR(std::fabs(r.channels[0].euler[2]), 180.0, 1e-9);
    // Quaternions map (x, y, z, w) to (y, -x, w, -z). The input's squared length is 0.95, so exact
    // equality also shows that nothing is normalised. The position stays as it is.
    EXPECT_EQ(r.channels[1].orientation, (zm::Quat{0.2, -0.1, 0.9, -0.3}));
    EXPECT_EQ(r.channels[1].position, (zm::Vec3{1, 2, 3}));
}

}  // namespace
