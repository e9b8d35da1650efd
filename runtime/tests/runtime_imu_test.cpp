// Six channels with IMUs driven through the whole frame road: warm-up one
// channel per frame, tracking against the simulated truth, the tracker's
// rest freeze and re-acquisition, and the pure-magnetic output.

#include <glovesim/imu_scenario.h>
#include <glovesim/invented_params.h>
#include <glovesim/stream.h>

#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using Eigen::Vector3d;

constexpr double kRateHz = 120.0;
constexpr double kRestS = 0.3;  // the warm-up wants the hand still

// Where each module sits on a left hand, in its output frame (mm): inside the
// half of space the hemisphere rules allow for it.
const Vector3d kRigidMm[zm::kChannelCount] = {{60, 20, -30},  {30, 110, -20},  {5, 120, -20},
                                              {-20, 110, -20}, {-45, 95, -20}, {0, -130, -20}};

zm::Quat toQuat(const Eigen::Quaterniond& q) { return {q.x(), q.y(), q.z(), q.w()}; }

struct StreamOptions {
    bool moving = true;
    bool zupt = true;
    bool pureMagnetic = false;
    double noiseStd = 0.0;
    int frames = 240;
    int blankChannel = -1;  // this channel's coils read zero from blankFrom for blankFrames
    int blankFrom = 0;
    int blankFrames = 0;
};

struct StreamRun {
    std::vector<zm::FrameOutput> records;       // one per frame
    std::vector<std::array<zm::ChannelPose, zm::kChannelCount>> truth;  // after the output convention
};

StreamRun runStream(const StreamOptions& o) {
    auto impl = std::make_unique<zm::Runtime::Impl>();
    impl->sharedReset(0, kRateHz);
    impl->mlpTried = true;  // no model search, no log file
    impl->zuptEnabled = o.zupt;
    impl->pureMagnetic = o.pureMagnetic;

    std::vector<zm::CalibParams> params;
    std::vector<glovesim::ChannelScenario> scenarios;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        zm::CalibParams p = glovesim::inventCalibParams(40 + static_cast<std::uint32_t>(c));
        // One transmitter module: every channel must see it the same way.
        if (c > 0) p.Ric_tx = params[0].Ric_tx;
        params.push_back(p);
        const Vector3d centre = glovesim::txPositionFromRigidMm(p, kRigidMm[c]);
        const zm::Quat q = toQuat(Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * c - 0.5, Vector3d(1, 2, 3).normalized())));
        glovesim::MotionPath path = glovesim::restingPath(centre, q);
        if (o.moving) {
            const glovesim::MotionPath wave = glovesim::wavingPath(centre, 0.01, 0.3, false);
            path = [wave](double t) { return wave(std::max(0.0, t - kRestS)); };
        }
        glovesim::MeasurementOptions m;
        m.format = glovesim::WireFormat::Int16Scaled;
        m.noiseStd = o.noiseStd;
        m.seed = 5 + static_cast<std::uint32_t>(c);
        scenarios.emplace_back(p, path, kRateHz, m);
    }
    for (int c = 0; c < zm::kChannelCount; ++c) impl->configureChannel(c, params[c]);
    impl->setupMlp(nullptr, nullptr);
    impl->initialised = true;

    StreamRun run;
    std::vector<zm::FrameOutput> out;
    for (int i = 0; i < o.frames; ++i) {
        glovesim::StreamFrame f;
        f.stampMs = 1000 + static_cast<std::uint32_t>(std::lround(i * 1000.0 / kRateHz));
        f.sequence = static_cast<std::uint16_t>(i);
        f.batteryMv = 3900;
        std::array<zm::ChannelPose, zm::kChannelCount> truth;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const glovesim::ScenarioFrame s = scenarios[c].frame(i);
            const bool blank = c == o.blankChannel && i >= o.blankFrom && i < o.blankFrom + o.blankFrames;
            for (int k = 0; k < 9; ++k) f.coil[c][k] = blank ? 0.0 : s.raw[k];
            f.imu[c] = glovesim::toImuRaw(s.imu.rx);
            if (c == 0) f.imu[zm::kChannelCount] = glovesim::toImuRaw(s.imu.tx);
            const Vector3d& pm = s.truth.coil.positionM;
            zm::FrameOutput convention;
            const zm::ChannelPose pose =
                zm::composeChannelPose({pm.x(), pm.y(), pm.z()}, s.truth.coil.q, params[c].T_pos_rigid, params[c].R_att_rigid);
            convention.channels[c].orientation = pose.orientation;
            zm::applyOutputConvention(convention);
            truth[c] = {pose.position, convention.channels[c].euler, convention.channels[c].orientation};
        }
        const std::vector<std::uint8_t> bytes = glovesim::encodeFrame(f);
        out.clear();  // as processBytes does
        impl->processFrames(bytes.data(), bytes.size(), &out);
        EXPECT_EQ(out.size(), 1u) << "frame " << i;
        if (out.empty()) break;
        run.records.push_back(out.back());
        run.truth.push_back(truth);
    }
    return run;
}

double distanceMm(const zm::Vec3& a, const zm::Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double angleDeg(const zm::Quat& a, const zm::Quat& b) {
    const double d = std::min(1.0, std::fabs(a.normalized().dot(b.normalized())));
    return 2.0 * std::acos(d) * 180.0 / M_PI;
}

int firstValidFrame(const StreamRun& run, int c) {
    for (std::size_t i = 0; i < run.records.size(); ++i) {
        if (run.records[i].channels[c].valid) return static_cast<int>(i);
    }
    return -1;
}

// Largest position and angle error of a channel over frames [from, to).
std::pair<double, double> worstError(const StreamRun& run, int c, int from, int to) {
    double pos = 0.0, ang = 0.0;
    for (int i = from; i < to; ++i) {
        const zm::ChannelOutput& b = run.records[i].channels[c];
        if (!b.valid) return {INFINITY, INFINITY};
        pos = std::max(pos, distanceMm(b.position, run.truth[i][c].position));
        ang = std::max(ang, angleDeg(b.orientation, run.truth[i][c].orientation));
    }
    return {pos, ang};
}

TEST(RuntimeImu, ChannelsStartOnePerFrameThenFollowTheMovingHand) {
    const StreamRun run = runStream({});
    ASSERT_EQ(run.records.size(), 240u);
    for (int c = 0; c < zm::kChannelCount; ++c) {
        SCOPED_TRACE(c);
        // Ten buffered frames, then one acquisition per frame in channel order.
        EXPECT_EQ(firstValidFrame(run, c), 9 + c);
        const auto [pos, ang] = worstError(run, c, 9 + c, static_cast<int>(run.records.size()));
        EXPECT_LT(pos, 1.0);
        EXPECT_LT(ang, 2.0);
        for (std::size_t i = 9 + c; i < run.records.size(); ++i) {
            EXPECT_EQ(run.records[i].channels[c].held, 0) << i;
        }
    }
}

TEST(RuntimeImu, AStillHandIsReportedExactlyStillDespiteMagneticNoise) {
    StreamOptions o;
    o.moving = false;
    o.noiseStd = 0.05;
    o.frames = 200;
    const StreamRun run = runStream(o);
    ASSERT_EQ(run.records.size(), 200u);
    for (int c = 0; c < zm::kChannelCount; ++c) {
        SCOPED_TRACE(c);
        // Once the tracker calls the channel stationary, every record repeats
        // the same pose with zero velocity.
        const zm::ChannelOutput& settled = run.records[150].channels[c];
        ASSERT_EQ(settled.valid, 1);
        EXPECT_LT(distanceMm(settled.position, run.truth[150][c].position), 1.0);
        for (int i = 150; i < 200; ++i) {
            const zm::ChannelOutput& b = run.records[i].channels[c];
            EXPECT_EQ(b.position, settled.position) << i;
            EXPECT_EQ(b.velocity, zm::Vec3{}) << i;
            EXPECT_EQ(b.held, 0) << i;
        }
    }
}

TEST(RuntimeImu, ALostCoilIsHeldThenReacquired) {
    StreamOptions o;
    o.blankChannel = 2;
    o.blankFrom = 60;
    o.blankFrames = 70;  // more than the 60 frames after which the tracker searches afresh
    o.frames = 320;
    const StreamRun run = runStream(o);
    ASSERT_EQ(run.records.size(), 320u);
    const int c = o.blankChannel;
    // While the coil is silent the channel keeps a pose, marked held once
    // the tracker gives up on it.
    for (int i = o.blankFrom; i < o.blankFrom + o.blankFrames; ++i) {
        const zm::ChannelOutput& b = run.records[i].channels[c];
        EXPECT_EQ(b.valid, 1) << i;
        if (i >= o.blankFrom + 10) {
            EXPECT_EQ(b.held, 1) << i;
        }
    }
    // Found again after the coil reads again; the way back is taken at no
    // more than 4 mm per frame.
    const int end = static_cast<int>(run.records.size());
    for (int i = o.blankFrom + o.blankFrames; i < end; ++i) {
        const double step = distanceMm(run.records[i].channels[c].position, run.records[i - 1].channels[c].position);
        EXPECT_LE(step, 4.0 + 1e-9) << i;
    }
    EXPECT_LT(worstError(run, c, o.blankFrom + o.blankFrames + 60, end).first, 1.0);
    // The attitude guard keeps the IMU attitude until the magnetic attitude
    // has been confident for 60 frames after the disturbance ends, then
    // blends back over four frames.
    EXPECT_LT(worstError(run, c, end - 40, end).second, 2.0);
    // The other channels never noticed.
    for (int other : {1, 3}) {
        const auto [p, a] = worstError(run, other, 20, static_cast<int>(run.records.size()));
        EXPECT_LT(p, 1.0) << other;
        EXPECT_LT(a, 2.0) << other;
    }
}

TEST(RuntimeImu, PureMagneticModeReportsOnlyMagneticOrLastCleanPoses) {
    StreamOptions o;
    o.pureMagnetic = true;
    o.blankChannel = 1;
    o.blankFrom = 80;
    o.blankFrames = 20;
    o.frames = 140;
    const StreamRun run = runStream(o);
    ASSERT_EQ(run.records.size(), 140u);
    for (int c = 0; c < zm::kChannelCount; ++c) {
        SCOPED_TRACE(c);
        for (int i = 20; i < o.blankFrom; ++i) {
            const zm::ChannelOutput& b = run.records[i].channels[c];
            ASSERT_EQ(b.valid, 1) << i;
            EXPECT_LT(distanceMm(b.position, run.truth[i][c].position), 1.0) << i;
        }
    }
    // Without a solve the channel repeats its last clean pose, still.
    const zm::ChannelOutput& clean = run.records[o.blankFrom - 1].channels[o.blankChannel];
    for (int i = o.blankFrom; i < o.blankFrom + o.blankFrames; ++i) {
        const zm::ChannelOutput& b = run.records[i].channels[o.blankChannel];
        if (!b.valid) continue;
        EXPECT_EQ(b.position, clean.position) << i;
        EXPECT_EQ(b.velocity, zm::Vec3{}) << i;
    }
}

}  // namespace
