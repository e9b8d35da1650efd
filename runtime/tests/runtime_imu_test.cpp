// Six channels with IMUs driven through the whole frame road: warm-up one
// channel per frame, tracking against the simulated truth, the tracker's
// rest freeze and re-acquisition, a finger held through coil spikes while
// reads of several frames are caught up, and the pure-magnetic output.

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

namespace runtime_imu_test {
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
    double restS = kRestS;
    bool zupt = true;
    bool pureMagnetic = false;
    double noiseStd = 0.0;
    bool imuNoise = false;  // gyro and accelerometer noise as real modules have
    int frames = 240;
    int blankChannel = -1;  // this channel's coils read zero from blankFrom for blankFrames
    int blankFrom = 0;
    int blankFrames = 0;
    // This channel's nine coil values get +spikeSize on every other frame
    // from spikeFrom on for spikeFrames: a second difference of RMS 2 * size.
    int spikeChannel = -1;
    int spikeFrom = 0;
    int spikeFrames = 0;
    double spikeSize = 1.0;
    int framesPerRead = 1;  // from frame readsFrom on; single frames before
    int readsFrom = 0;
};

struct StreamRun {
    std::vector<zm::FrameOutput> records;
    std::vector<int> frameOf;  // the frame each record reports
    std::vector<std::size_t> recordsPerRead;
    std::vector<std::array<zm::ChannelPose, zm::kChannelCount>> truth;  // per frame, after the output convention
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
            path = [wave, rest = o.restS](double t) { return wave(std::max(0.0, t - rest)); };
        }
        glovesim::MeasurementOptions m;
        m.format = glovesim::WireFormat::Int16Scaled;
        m.noiseStd = o.noiseStd;
        m.seed = 5 + static_cast<std::uint32_t>(c);
        glovesim::ImuErrorOptions e;
        if (o.imuNoise) {
            e.gyroNoiseDegS = 0.2;
            e.accNoiseG = 0.002;
            e.seed = 60 + static_cast<std::uint32_t>(c);
        }
        scenarios.emplace_back(p, path, kRateHz, m, e);
    }
    for (int c = 0; c < zm::kChannelCount; ++c) impl->configureChannel(c, params[c]);
    impl->setupMlp(nullptr, nullptr);
    impl->initialised = true;

    StreamRun run;
    std::vector<zm::FrameOutput> out;
    std::vector<std::uint8_t> bytes;
    int readStart = 0;
    for (int i = 0; i < o.frames; ++i) {
        glovesim::StreamFrame f;
        f.stampMs = 1000 + static_cast<std::uint32_t>(std::lround(i * 1000.0 / kRateHz));
        f.sequence = static_cast<std::uint16_t>(i);
        f.batteryMv = 3900;
        std::array<zm::ChannelPose, zm::kChannelCount> truth;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const glovesim::ScenarioFrame s = scenarios[c].frame(i);
            const bool blank = c == o.blankChannel && i >= o.blankFrom && i < o.blankFrom + o.blankFrames;
            const bool spike = c == o.spikeChannel && i >= o.spikeFrom && i < o.spikeFrom + o.spikeFrames &&
                               (i - o.spikeFrom) % 2 == 1;
            for (int k = 0; k < 9; ++k) f.coil[c][k] = blank ? 0.0 : s.raw[k] + (spike ? o.spikeSize : 0.0);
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
        run.truth.push_back(truth);
        const std::vector<std::uint8_t> frameBytes = glovesim::encodeFrame(f);
        bytes.insert(bytes.end(), frameBytes.begin(), frameBytes.end());
        const int perRead = i >= o.readsFrom ? o.framesPerRead : 1;
        if (i - readStart + 1 < perRead && i + 1 < o.frames) continue;
        out.clear();  // as processBytes does
        impl->processFrames(bytes.data(), bytes.size(), &out);
        bytes.clear();
        // One record for the newest frame, or one per frame of the read.
        const int readFrames = i - readStart + 1;
        EXPECT_TRUE(out.size() == 1u || out.size() == static_cast<std::size_t>(readFrames)) << "frame " << i;
        if (out.empty()) break;
        run.recordsPerRead.push_back(out.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            run.records.push_back(out[k]);
            run.frameOf.push_back(i + 1 - static_cast<int>(out.size()) + static_cast<int>(k));
        }
        readStart = i + 1;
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

// Largest position and angle error of a channel over records [from, to).
std::pair<double, double> worstError(const StreamRun& run, int c, int from, int to) {
    double pos = 0.0, ang = 0.0;
    for (int i = from; i < to; ++i) {
        const zm::ChannelOutput& b = run.records[i].channels[c];
        if (!b.valid) return {INFINITY, INFINITY};
        const auto& truth = run.truth[run.frameOf[i]][c];
        pos = std::max(pos, distanceMm(b.position, truth.position));
        ang = std::max(ang, angleDeg(b.orientation, truth.orientation));
    }
    return {pos, ang};
}

TEST(RuntimeImu, ChannelsStartOnePerFrameThenFollowTheMovingHand) {
    StreamOptions o;
    o.frames = 30 * 120;
    const StreamRun run = runStream(o);
    ASSERT_EQ(run.records.size(), 3600u);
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

TEST(RuntimeImu, CoilSpikesHoldTheFingerAndEveryFrameOfAReadIsReported) {
    StreamOptions o;
    o.restS = 2.0;  // long enough at rest for the IMU headings to be anchored
    o.imuNoise = true;
    o.spikeChannel = 1;  // index finger
    o.spikeFrom = 300;
    o.spikeFrames = 40;
    o.readsFrom = o.spikeFrom + 5;  // single frames until the finger is held, then reads of three
    o.framesPerRead = 3;
    // Long enough after the release (one record per read of three frames)
    // for the way back and a stretch of close tracking after it.
    o.frames = 840;
    const StreamRun run = runStream(o);
    const int c = o.spikeChannel;
    auto recordOf = [&](int frame) {
        const auto at = std::find(run.frameOf.begin(), run.frameOf.end(), frame);
        return at == run.frameOf.end() ? -1 : static_cast<int>(at - run.frameOf.begin());
    };

    // The third frame with a second difference of RMS 2 is the first held one.
    for (int f = o.spikeFrom; f <= o.spikeFrom + 4; ++f) {
        const int r = recordOf(f);
        ASSERT_GE(r, 0) << f;
        EXPECT_EQ(run.records[r].channels[c].held, f == o.spikeFrom + 4 ? 1 : 0) << f;
    }

    // While the finger is held every frame of a read gets its record; once
    // it is free again a read gives the newest frame only.
    int firstFree = -1;
    int heldReads = 0;
    std::size_t r = static_cast<std::size_t>(recordOf(o.readsFrom - 1));
    for (std::size_t read = r + 1; read < run.recordsPerRead.size(); ++read) {
        ASSERT_LT(r, run.records.size());
        const bool held = run.records[r].channels[c].held != 0;
        EXPECT_EQ(run.recordsPerRead[read], held ? 3u : 1u) << "read " << read;
        if (held) ++heldReads;
        r += run.recordsPerRead[read];
    }
    for (std::size_t k = static_cast<std::size_t>(recordOf(o.spikeFrom + 4)); k < run.records.size(); ++k) {
        const zm::ChannelOutput& b = run.records[k].channels[c];
        ASSERT_EQ(b.valid, 1) << run.frameOf[k];
        if (!b.held) {
            firstFree = static_cast<int>(k);
            break;
        }
        // The orientation follows the IMUs while the position is held.
        EXPECT_LT(angleDeg(b.orientation, run.truth[run.frameOf[k]][c].orientation), 4.0) << run.frameOf[k];
    }
    // Spike-free evaluations clear the criterion only on the newest frame of a read.
    EXPECT_GE(heldReads, 20);
    ASSERT_GT(firstFree, 0);

    // The hand moved on while held: the way back is taken at no more than
    // 4 mm per frame, after which the finger is tracked closely again.
    const auto& back = run.records[firstFree].channels[c];
    EXPECT_GT(distanceMm(back.position, run.truth[run.frameOf[firstFree]][c].position), 8.0);
    constexpr int kWayBackRecords = 80;
    constexpr int kTrackedRecords = 60;
    const int records = static_cast<int>(run.records.size());
    ASSERT_GE(records, firstFree + kWayBackRecords + kTrackedRecords);
    for (int k = firstFree; k < firstFree + kWayBackRecords; ++k) {
        const double step = distanceMm(run.records[k].channels[c].position, run.records[k - 1].channels[c].position);
        EXPECT_LE(step, 4.0 + 1e-9) << run.frameOf[k];
    }
    const auto [pos, ang] = worstError(run, c, firstFree + kWayBackRecords, records);
    EXPECT_LT(pos, 1.0);
    EXPECT_LT(ang, 2.0);
}

}  // namespace
}  // namespace runtime_imu_test
