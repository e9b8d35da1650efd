// The stream chosen by its report, through the real runtime: what the
// runtime reports must be what the script asked for.

#include <glovesim/param_text.h>
#include <glovesim/reported_stream.h>

#include <zelora_magsensor/runtime.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace glovesim {
namespace {

namespace zm = zelora_magsensor;

// Coils where the runtime looks for them on a right hand: fingertips ahead of
// the transmitter, the forearm module behind it.
const Eigen::Vector3d kPlaceMm[zm::kChannelCount] = {{-60, 40, -40}, {-10, 110, -5}, {14, 114, -20},
                                                     {33, 104, -30}, {50, 71, -45}, {0, -110, -30}};

QuatXyzw xyzw(const Eigen::Quaterniond& q) { return QuatXyzw(q.x(), q.y(), q.z(), q.w()); }

// Every coil turning and sliding slowly, every module reading its own
// acceleration and rate, the transmitter tilted.
ReportedFrame scriptFrame(std::uint32_t i) {
    const double t = i / 120.0;
    ReportedFrame f;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        f.coilMm[c] = kPlaceMm[c] + Eigen::Vector3d(6.0 * std::sin(t + c), 4.0 * std::cos(0.7 * t), 0.0);
        const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.5 * c - 1.0, 2.0).normalized();
        f.coilQuat[c] = xyzw(Eigen::Quaterniond(Eigen::AngleAxisd(0.4 * c - 1.0 + 0.3 * std::sin(t), axis)));
        f.accG[c] = Eigen::Vector3d(0.1 * c, -0.6, 0.8 - 0.05 * c);
        f.gyroDps[c] = Eigen::Vector3d(30.0 * std::sin(t), -12.5 + c, 250.0 * std::cos(t));
    }
    f.txAttitude = xyzw(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, -1, 0).normalized())));
    return f;
}

Eigen::Vector3d vec(const zm::Vec3& v) { return {v[0], v[1], v[2]}; }

double angleDeg(const QuatXyzw& a, const QuatXyzw& b) {
    const double d = std::fabs(a.normalized().dot(b.normalized()));
    return 2.0 * std::acos(std::fmin(1.0, d)) * 180.0 / M_PI;
}

class ReportedStream : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelora_reported_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        params_ = inventGloveCalibParams(31);
        for (auto& p : params_) {
            p.imu_R_ic.setZero();
            p.imu_R_ic_valid = 0;
        }
        std::vector<std::string> info, errors;
        ASSERT_TRUE(runtime_.initialize(writeDecoupledParamFiles(dir_.string(), params_), 1, &info, &errors, 120.0))
            << (errors.empty() ? std::string() : errors.front());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // One record per frame, fed one frame per read.
    zm::FrameOutput feed(const StreamSource& source, std::uint32_t i) {
        const Bytes bytes = source(i);
        std::vector<zm::FrameOutput> out;
        EXPECT_EQ(runtime_.processBytes(bytes.data(), bytes.size(), &out), 1);
        return out.empty() ? zm::FrameOutput{} : out.back();
    }

    std::filesystem::path dir_;
    HandParams params_;
    zm::Runtime runtime_;
};

TEST_F(ReportedStream, TheRuntimeReportsWhatTheScriptAsks) {
    const StreamSource source = reportedFrameSource(params_, scriptFrame);
    constexpr std::uint32_t kFrames = 600;
    double worstMm = 0.0, worstDeg = 0.0;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const zm::FrameOutput r = feed(source, i);
        const ReportedFrame want = scriptFrame(i);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            SCOPED_TRACE(testing::Message() << "frame " << i << " channel " << c);
            ASSERT_TRUE(r.channels[c].valid);
            worstMm = std::fmax(worstMm, (vec(r.channels[c].position) - want.coilMm[c]).norm());
            worstDeg = std::fmax(worstDeg, angleDeg(r.channels[c].orientation, want.coilQuat[c]));
            // Raw counts: half a count at most.
            ASSERT_TRUE(r.imu[c].valid);
            EXPECT_LE((vec(r.imu[c].acc) - want.accG[c]).cwiseAbs().maxCoeff(), 1.22e-4 + 1e-9);
            EXPECT_LE((vec(r.imu[c].gyro) - want.gyroDps[c]).cwiseAbs().maxCoeff(), 0.07 + 1e-9);
        }
        ASSERT_TRUE(r.txAttitudeValid);
        if (i + 1 == kFrames) {
            // The attitude filter settles on the tilt; its heading is its own.
            const auto up = [](const QuatXyzw& q) {
                return Eigen::Vector3d(Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix().row(2));
            };
            EXPECT_LT(std::acos(std::fmin(1.0, up(r.txAttitude).dot(up(want.txAttitude)))) * 180.0 / M_PI, 0.5);
        }
    }
    // The wire's 16-bit couplings leave a few tenths.
    EXPECT_LT(worstMm, 0.5);
    EXPECT_LT(worstDeg, 0.5);
}

// A hand held still lets the runtime's module-to-fingertip calibration run
// to its end.
TEST_F(ReportedStream, StillHandCompletesTheFingertipCalibration) {
    const StreamSource source = reportedFrameSource(params_, [](std::uint32_t) { return scriptFrame(0); });
    std::uint32_t i = 0;
    feed(source, i++);
    ASSERT_TRUE(runtime_.startFingertipCalibration()) << runtime_.fingertipCalibrationText();
    while (runtime_.fingertipCalibrationState() == 1 && i < 1000) feed(source, i++);
    EXPECT_EQ(runtime_.fingertipCalibrationState(), 2) << runtime_.fingertipCalibrationText();
}

}  // namespace
}  // namespace glovesim
