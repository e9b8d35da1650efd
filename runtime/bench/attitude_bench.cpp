// Attitude bank costs: one frame's seven filter steps (transmitter and six
// channels) with relative attitudes, co-rotation and heading sampling, and a
// full rigid yaw search. The frame step also counts heap allocations, which
// must stay at zero.

#include "attitude_bank.h"
#include "co_rotation.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "alloc_count.h"

#include <cmath>
#include <vector>

namespace {

namespace zm = zelora_magsensor;

constexpr double kPeriodS = 1.0 / 120.0;
constexpr int kFrames = 1200;  // ten seconds of a hand turning about all axes

// Built before any timing starts, so the measured loop only reads finished inputs.
struct Frame {
    zm::ImuReading tx;
    std::array<zm::ChannelAttitudeSample, zm::kChannelCount> channels;
};

// q turns sensor axes into world axes, so its conjugate brings the world's up into the sensor:
// identity gives (0, 0, 1). The motion adds no linear acceleration, and rateDps must already be in
// the sensor's own axes.
zm::ImuReading readingOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& rateDps) {
    const Eigen::Vector3d g = q.conjugate() * Eigen::Vector3d::UnitZ();
    return {{g.x(), g.y(), g.z()}, {rateDps.x(), rateDps.y(), rateDps.z()}};
}

// makeFrames and the benchmarks must take the same channel's values from here, or the magnetic
// attitudes would disagree with the inertial ones.
zm::ChannelExtrinsic extrinsic(int channel) {
    zm::ChannelExtrinsic e;
    e.imu_R_ic = Eigen::AngleAxisd(0.2 * channel, Eigen::Vector3d::UnitX()).toRotationMatrix();
    e.Ric_tx = Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
    e.valid = 1;
    return e;
}

// Every channel module fixed to the transmitter at its own mounting, with
// clean magnetic attitudes so the heading calibration takes every sample.
std::vector<Frame> makeFrames(std::vector<zm::Quat>* txAttitudes = nullptr,
                              std::vector<zm::Quat>* channelAttitudes = nullptr) {
    std::vector<Frame> frames(kFrames);
    Eigen::Quaterniond tx = Eigen::Quaterniond::Identity();
    for (int i = 0; i < kFrames; ++i) {
        const double t = i * kPeriodS;
        const Eigen::Vector3d rateDps(35 * std::sin(2 * M_PI * 0.31 * t), 30 * std::sin(2 * M_PI * 0.47 * t + 0.8),
                                      25 * std::cos(2 * M_PI * 0.23 * t));
        const Eigen::Vector3d rad = rateDps * M_PI / 180.0;
        // The rates are the body's own, so the step multiplies on the right. At t = 0 they are
        // about (0, 21.5, 25) degrees a second, a turn of 0.275 degrees in one frame.
        tx = (tx * Eigen::Quaterniond(Eigen::AngleAxisd(rad.norm() * kPeriodS, rad.normalized()))).normalized();
        frames[i].tx = readingOf(tx, rateDps);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const Eigen::Quaterniond mount(Eigen::AngleAxisd(0.3 * c, Eigen::Vector3d(1, 0, 1).normalized()));
            const Eigen::Quaterniond ch = tx * mount;
            zm::ChannelAttitudeSample& s = frames[i].channels[c];
            // A rigid mounting shares the transmitter's rotation, so the channel's rate is the
            // same vector expressed in the channel's axes.
            s.imu = readingOf(ch, mount.conjugate() * rateDps);
            const zm::RelativeAttitude m = zm::imuRelativeAttitude({ch.x(), ch.y(), ch.z(), ch.w()},
                                                                   {tx.x(), tx.y(), tx.z(), tx.w()}, extrinsic(c));
            s.magAttitude = {m.x, m.y, m.z, m.w};
            s.magValid = 1;
            s.residual = 0.01;
            // Every 20th of 1200 frames gives 60 pairs. Only txAttitudes is tested, so a caller
            // passes both lists or neither.
            if (c == 0 && txAttitudes != nullptr && i % 20 == 0) {
                txAttitudes->push_back({tx.x(), tx.y(), tx.z(), tx.w()});
                // Multiplied on the left, the 0.4 rad (about 23 degrees) turns about the world's
                // vertical, which gives the yaw search an offset to find.
                const Eigen::Quaterniond off = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) * ch;
                channelAttitudes->push_back({off.x(), off.y(), off.z(), off.w()});
            }
        }
    }
    return frames;
}

void BM_BankFrameStep(benchmark::State& state) {
    const std::vector<Frame> frames = makeFrames();
    zm::AttitudeBank bank(kPeriodS);
    for (int c = 0; c < zm::kChannelCount; ++c) bank.setChannelExtrinsic(c, extrinsic(c));
    std::size_t i = 0;
    long steps = 0;
    // Read after the frames and the bank are set up, so that their allocations stay out of the
    // count.
    const long allocationsBefore = benchalloc::allocations();
    for (auto _ : state) {
        const Frame& f = frames[i];
        bank.updateTx(f.tx);
        for (int c = 0; c < zm::kChannelCount; ++c) benchmark::DoNotOptimize(bank.updateChannel(c, f.channels[c]));
        // The motion does not close after ten seconds, so the wrap to frame 0 is a jump in
        // attitude that the bank, never reset, has to take.
        i = i + 1 == frames.size() ? 0 : i + 1;
        ++steps;
    }
    const long allocations = benchalloc::allocations() - allocationsBefore;
    state.counters["filters"] = 7;
    // An average over the run: a single allocation in 1000 steps shows as 0.001, not as zero.
    state.counters["allocs_per_step"] = static_cast<double>(allocations) / static_cast<double>(steps);
    // Items are single filter steps, while the reported time is that of a whole frame.
    state.SetItemsProcessed(steps * 7);
}
BENCHMARK(BM_BankFrameStep);

void BM_RigidYawSearch(benchmark::State& state) {
    std::vector<zm::Quat> tx, ch;
    makeFrames(&tx, &ch);
    // The pairs were collected from channel 0, so its extrinsic goes with them.
    const zm::ChannelExtrinsic e = extrinsic(0);
    double yaw = 0.0, cost = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zm::searchRigidYawOffset(tx, ch, e, &yaw, &cost));
    }
    state.counters["pairs"] = static_cast<double>(tx.size());
    state.counters["yaw_deg"] = yaw;
}
BENCHMARK(BM_RigidYawSearch)->Unit(benchmark::kMillisecond);

void BM_CoRotationUpdate(benchmark::State& state) {
    zm::CoRotationTracker tracker;
    int i = 0;
    for (auto _ : state) {
        // Swings between 10 and 50, about 17 updates a cycle, so the two rates keep changing while
        // staying close to each other.
        const double m = 30.0 + 20.0 * std::sin(0.37 * i++);
        tracker.update({m, 0.5 * m, 0.0}, {0.9 * m, 0.5 * m, 1.0}, true, kPeriodS);
        benchmark::DoNotOptimize(tracker.locked());
    }
}
BENCHMARK(BM_CoRotationUpdate);

}  // namespace
