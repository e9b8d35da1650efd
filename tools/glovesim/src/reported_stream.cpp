/*
 * Builds stream frames from the values a host should report. Each scripted pose and module reading
 * is taken backwards through the host's conventions and scaling to what the sensors would have
 * measured, and a session shared by all calls then encodes the result.
 */
#include <glovesim/reported_stream.h>

#include <glovesim/invented_params.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <optional>

namespace glovesim {
namespace zm = zelora_magsensor;
namespace {

constexpr double kAccGPerCount = 2.44e-4;
constexpr double kGyroDpsPerCount = 0.14;
constexpr std::uint16_t kBatteryMv = 3900;

// Rounds to the nearest count and clamps to 16 bits. With the accelerometer unit, 1 g gives 4098,
// while 8 g would be 32787 and stays at 32767.
std::int16_t count(double value, double unit) {
    const double raw = std::nearbyint(value / unit);
    return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, raw)));
}

Eigen::Matrix3d rotationOf(const QuatXyzw& q) {
    // Eigen's constructor takes w first, while QuatXyzw keeps it last. Normalizing lets scripts
    // pass quaternions that are not of unit length.
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix();
}

QuatXyzw xyzwOf(const Eigen::Matrix3d& r) {
    const Eigen::Quaterniond q(r);
    return QuatXyzw(q.x(), q.y(), q.z(), q.w());
}

}  // namespace

ReportedFrame::ReportedFrame() {
    for (int c = 0; c < zm::kChannelCount; ++c) {
        coilMm[c].setZero();
        coilQuat[c] = QuatXyzw(0.0, 0.0, 0.0, 1.0);
        accG[c] = Eigen::Vector3d::UnitZ();
        gyroDps[c].setZero();
    }
}

CoilPose coilPoseForReport(const zm::CalibParams& params, const Eigen::Vector3d& coilMm, const QuatXyzw& coilQuat) {
    // The runtime reports (y, -x, w, -z) of the attitude R_att_rigid * rot(q);
    // this is that step backwards.
    const QuatXyzw& r = coilQuat;
    // The identity (0, 0, 0, 1) is reported as (0, 0, 1, 0), and this line turns that back into
    // the identity.
    const QuatXyzw beforeConvention(-r[1], r[0], -r[3], r[2]);
    CoilPose pose;
    pose.positionM = txPositionFromRigidMm(params, coilMm);
    // The transpose is the inverse of a rotation matrix, so this cancels R_att_rigid.
    pose.q = xyzwOf(params.R_att_rigid.transpose() * rotationOf(beforeConvention));
    return pose;
}

ImuRaw moduleImuForReport(const Eigen::Vector3d& accG, const Eigen::Vector3d& gyroDps) {
    // Reported module vectors are (-y, -x, -z) of the scaled counts.
    ImuRaw raw{};
    // Swapping and negating the same way twice gives the start again, so the forward rule also
    // serves backwards. A reported (0, 0, 1) g becomes -4098 counts on z.
    const Eigen::Vector3d acc(-accG.y(), -accG.x(), -accG.z());
    const Eigen::Vector3d gyro(-gyroDps.y(), -gyroDps.x(), -gyroDps.z());
    for (int k = 0; k < 3; ++k) {
        raw[k] = count(acc[k], kAccGPerCount);
        raw[3 + k] = count(gyro[k], kGyroDpsPerCount);
    }
    return raw;
}

StreamSource reportedFrameSource(const HandParams& params, ReportedFrameScript script) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> channels;
    for (int c = 0; c < zm::kChannelCount; ++c) channels[c] = params[c];
    // Copies of the returned source share this session, so its state advances with every call to
    // any of them.
    auto session = std::make_shared<GloveStreamSession>(channels, zm::kFrameIdShort6,
                                                        MeasurementOptions{0.0, WireFormat::Exact, 7});
    return [session, params, script = std::move(script)](std::uint32_t frameIndex) {
        const ReportedFrame frame = script(frameIndex);
        HandCoilPoses poses;
        std::array<ImuRaw, zm::kImuModuleCount> imu{};
        for (int c = 0; c < zm::kChannelCount; ++c) {
            poses[c] = coilPoseForReport(params[c], frame.coilMm[c], frame.coilQuat[c]);
            imu[c] = moduleImuForReport(frame.accG[c], frame.gyroDps[c]);
        }
        // The slot after the coil channels takes the transmitter's attitude.
        imu[zm::kChannelCount] = imuRawAt(frame.txAttitude, Eigen::Vector3d::Zero());
        return encodeFrame(session->next(poses, imu, kBatteryMv));
    };
}

}  // namespace glovesim
