// Whole-runtime accuracy guard: a fixed synthetic two-handed stream (left and
// right glove, six channels with IMUs each) goes through the frame road, and
// each channel's position and angle error against the simulated truth must not
// grow beyond the figures recorded when the runtime was last known good.
// A change that makes tracking better should lower the recorded figures.

#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>
#include <glovesim/stream.h>

#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace runtime_regression_test {
namespace {

namespace zm = zelora_magsensor;
using Eigen::Vector3d;

constexpr double kRateHz = 120.0;
constexpr double kRestS = 0.3;  // the warm-up wants the hand still
constexpr int kFrames = 1200;   // 10 s per hand
constexpr int kSkipFrames = 30; // warm-up and acquisition are not tracking accuracy

// Module positions on a left hand, output frame (mm); the right hand mirrors x.
const Vector3d kRigidMm[zm::kChannelCount] = {{60, 20, -30},  {30, 110, -20},  {5, 120, -20},
                                              {-20, 110, -20}, {-45, 95, -20}, {0, -130, -20}};

zm::Quat toQuat(const Eigen::Quaterniond& q) { return {q.x(), q.y(), q.z(), q.w()}; }

// Time along the swing: the hand rests at the swing's first pose, then its
// speed ramps up over kEaseS, so position and attitude never jump and the
// IMUs see a motion a real hand can make.
constexpr double kEaseS = 0.25;
double easedSwingTime(double t) {
    const double tau = t - kRestS;
    if (tau <= 0.0) return 0.0;
    if (tau < kEaseS) return tau * tau / (2.0 * kEaseS);
    return tau - kEaseS / 2.0;
}

struct ChannelError {
    double meanPosMm = 0.0;
    double maxPosMm = 0.0;
    double meanAngDeg = 0.0;
    double maxAngDeg = 0.0;
};

double distanceMm(const zm::Vec3& a, const zm::Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double angleDeg(const zm::Quat& a, const zm::Quat& b) {
    const double d = std::min(1.0, std::fabs(a.normalized().dot(b.normalized())));
    return 2.0 * std::acos(d) * 180.0 / M_PI;
}

// Streams one glove and returns the per-channel error over the tracked part.
// An invalid record counts as an infinite error.
std::array<ChannelError, zm::kChannelCount> runHand(std::int32_t hand) {
    const double mirror = hand == 1 ? -1.0 : 1.0;
    auto impl = std::make_unique<zm::Runtime::Impl>();
    impl->sharedReset(hand, kRateHz);
    impl->mlpTried = true;  // no model search, no log file

    std::vector<zm::CalibParams> params;
    std::vector<glovesim::ChannelScenario> scenarios;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        zm::CalibParams p = glovesim::inventCalibParams(200 + 10 * static_cast<std::uint32_t>(hand) +
                                                        static_cast<std::uint32_t>(c));
        if (c > 0) p.Ric_tx = params[0].Ric_tx;  // one transmitter module per glove
        params.push_back(p);
        Vector3d rigid = kRigidMm[c];
        rigid.x() *= mirror;
        const Vector3d centre = glovesim::txPositionFromRigidMm(p, rigid);
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.25 * c - 0.4 + 0.2 * hand, Vector3d(1, 2, 3).normalized()));
        const glovesim::MotionPath wave = glovesim::wavingPath(centre, 0.012, 0.35, true);
        const glovesim::MotionPath path = [turn, wave](double t) {
            glovesim::ChannelMotion m = wave(easedSwingTime(t));
            const zm::Quat& q = m.coil.q;
            m.coil.q = toQuat(turn * Eigen::Quaterniond(q[3], q[0], q[1], q[2]));
            return m;
        };
        glovesim::MeasurementOptions m;
        m.format = glovesim::WireFormat::Int16Scaled;
        m.noiseStd = 0.02;
        m.seed = 300 + 10 * static_cast<std::uint32_t>(hand) + static_cast<std::uint32_t>(c);
        glovesim::ImuErrorOptions e;
        e.gyroNoiseDegS = 0.2;
        e.accNoiseG = 0.002;
        e.seed = 400 + 10 * static_cast<std::uint32_t>(hand) + static_cast<std::uint32_t>(c);
        scenarios.emplace_back(p, path, kRateHz, m, e);
    }
    for (int c = 0; c < zm::kChannelCount; ++c) impl->configureChannel(c, params[c]);
    impl->setupMlp(nullptr, nullptr);
    impl->initialised = true;

    std::array<ChannelError, zm::kChannelCount> err{};
    std::vector<zm::FrameOutput> out;
    int counted = 0;
    for (int i = 0; i < kFrames; ++i) {
        glovesim::StreamFrame f;
        f.stampMs = 1000 + static_cast<std::uint32_t>(std::lround(i * 1000.0 / kRateHz));
        f.sequence = static_cast<std::uint16_t>(i);
        f.batteryMv = 3900;
        std::array<zm::ChannelPose, zm::kChannelCount> truth;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const glovesim::ScenarioFrame s = scenarios[c].frame(i);
            for (int k = 0; k < 9; ++k) f.coil[c][k] = s.raw[k];
            f.imu[c] = glovesim::toImuRaw(s.imu.rx);
            if (c == 0) f.imu[zm::kChannelCount] = glovesim::toImuRaw(s.imu.tx);
            const Vector3d& pm = s.truth.coil.positionM;
            const zm::ChannelPose pose = zm::composeChannelPose({pm.x(), pm.y(), pm.z()}, s.truth.coil.q,
                                                                params[c].T_pos_rigid, params[c].R_att_rigid);
            zm::FrameOutput convention;
            convention.channels[c].orientation = pose.orientation;
            zm::applyOutputConvention(convention);
            truth[c] = {pose.position, convention.channels[c].euler, convention.channels[c].orientation};
        }
        const std::vector<std::uint8_t> bytes = glovesim::encodeFrame(f);
        out.clear();  // as processBytes does
        impl->processFrames(bytes.data(), bytes.size(), &out);
        EXPECT_EQ(out.size(), 1u) << "hand " << hand << " frame " << i;
        if (out.empty()) continue;
        if (i < kSkipFrames) continue;
        ++counted;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const zm::ChannelOutput& b = out.back().channels[c];
            ChannelError& e = err[c];
            const double pos = b.valid ? distanceMm(b.position, truth[c].position) : INFINITY;
            const double ang = b.valid ? angleDeg(b.orientation, truth[c].orientation) : INFINITY;
            e.meanPosMm += pos;
            e.meanAngDeg += ang;
            e.maxPosMm = std::max(e.maxPosMm, pos);
            e.maxAngDeg = std::max(e.maxAngDeg, ang);
        }
    }
    for (ChannelError& e : err) {
        e.meanPosMm /= std::max(1, counted);
        e.meanAngDeg /= std::max(1, counted);
    }
    return err;
}

// Figures recorded from this stream (mean mm, max mm, mean deg, max deg), per
// hand then channel: the larger of the clang sanitizer and the g++ optimised
// builds' figures. Lower them here when tracking improves.
constexpr ChannelError kRecorded[2][zm::kChannelCount] = {
    {{0.1579, 0.2688, 0.0569, 0.2568}, {0.2334, 0.6425, 0.2295, 0.6819}, {0.2807, 0.8220, 0.2870, 0.9388},
     {0.2052, 0.5738, 0.1822, 0.6342}, {0.2066, 0.6853, 0.1893, 0.6549}, {0.3023, 1.2778, 0.2999, 1.2474}},
    {{0.1554, 0.2598, 0.0515, 0.2194}, {0.2187, 0.6635, 0.2089, 0.7633}, {0.2836, 0.9817, 0.3017, 0.9397},
     {0.2200, 0.6664, 0.2190, 0.7027}, {0.1941, 0.5291, 0.1673, 0.5753}, {0.2907, 1.0608, 0.2920, 0.8663}},
};

// Room for floating-point differences between compilers and libraries: a
// relative margin, and for the smallest figures an absolute one near the
// noise of the measurement itself (mm for positions, degrees for angles).
constexpr double kRelativeMargin = 1.15;
constexpr double kNoiseFloor = 0.01;
double allowed(double recorded) { return std::max(recorded * kRelativeMargin, recorded + kNoiseFloor); }

TEST(RuntimeRegression, TwoHandedStreamIsNoLessAccurateThanRecorded) {
    std::printf("hand ch  mean_mm   max_mm  mean_deg  max_deg\n");
    for (std::int32_t hand = 0; hand < 2; ++hand) {
        const auto err = runHand(hand);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const ChannelError& e = err[c];
            std::printf("%-5s %d %8.4f %8.4f %9.4f %8.4f\n", hand == 0 ? "left" : "right", c, e.meanPosMm, e.maxPosMm,
                        e.meanAngDeg, e.maxAngDeg);
            const ChannelError& r = kRecorded[hand][c];
            SCOPED_TRACE(::testing::Message() << "hand " << hand << " channel " << c);
            EXPECT_LE(e.meanPosMm, allowed(r.meanPosMm));
            EXPECT_LE(e.maxPosMm, allowed(r.maxPosMm));
            EXPECT_LE(e.meanAngDeg, allowed(r.meanAngDeg));
            EXPECT_LE(e.maxAngDeg, allowed(r.maxAngDeg));
        }
    }
}

}  // namespace
}  // namespace runtime_regression_test
