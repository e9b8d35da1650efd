// The body-IK step's own cost on the GUI thread: both hand buffers filled,
// fresh Pico data, and a body service that answers at once, so what is
// measured is the controller's part (buffer reads, the two hand blocks, the
// body frame handed to the output). No view is attached, so no joint lists
// are built. Goals: p99 below 20 µs and no allocation per step; the hand
// block conversion alone below 2 µs.

#include <qttestutil/event_loop.h>

#include <zeq/app_controller.h>
#include <zeq/body_hand_frame.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/i_tracker_pose_service.h>

#include <benchutil/alloc_counter.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using qttestutil::coreApp;

// Pico source, listening, fresh data, spatial location on.
class ReadyTracker final : public zeq::ITrackerPoseService {
public:
    using ITrackerPoseService::ITrackerPoseService;
    void startPolling() override {}
    void shutdown() override {}
    zeq::TrackerSource source() const override { return zeq::TrackerSource::Pico; }
    bool isPicoListening() const override { return true; }
    bool hasPicoValidData() const override { return true; }
    bool isSpatialLocateEnabled() const override { return true; }
    bool isPointDisplayEnabled() const override { return false; }
    QVector<zeq::TrackerPose> trackers() const override { return {}; }
    bool hasFreshPicoData(int) const override { return true; }
    // Hands out the same default-constructed frame at each call and reports success, so the step
    // has tracker input without any device.
    bool picoTrackerFrame(zeq::PicoTrackerFrame* out) const override {
        *out = frame_;
        return true;
    }
    void picoControllerState(zeq::PicoControllerState* out) const override { *out = {}; }
    void picoConnectionFlags(quint64* out) const override { *out = 0x0101; }
    bool isOpenVrConnected() const override { return false; }
    void setSource(zeq::TrackerSource) override {}
    bool connectPico(quint16, QString*) override { return false; }
    void disconnectPico() override {}
    bool setOrigin(const QString&) override { return false; }
    void resetOrigin() override {}
    void setHandTrackerSerial(int, const QString&) override {}
    QString handTrackerSerial(int) const override { return {}; }
    void setSpatialLocateEnabled(bool) override {}
    void setWristOffsetMm(int, double, double, double) override {}
    void applyWristOffsets() override {}
    std::array<double, 3> pendingWristOffsetMm(int) const override { return {0, 0, 0}; }
    std::array<double, 3> wristOffsetMm(int) const override { return {0, 0, 0}; }
    void setPointDisplayEnabled(bool) override {}

private:
    zeq::PicoTrackerFrame frame_;
};

// Solves nothing and answers at once: the body library's own time is not
// the controller's.
class InstantBodyIk final : public zeq::IBodyIkService {
public:
    bool isAvailable() const override { return true; }
    bool ensureInitialized(QString*) override { return true; }
    bool step(const zeq::PicoTrackerFrame&, bool, const zeq::BodyHandBlock& left, bool,
              const zeq::BodyHandBlock& right, QString*) override {
        // Reads one value from each hand block and keeps the compiler from dropping the read, at
        // next to no cost in the measured step.
        benchmark::DoNotOptimize(left.records[0].position[0] + right.records[0].position[0]);
        return true;
    }
    bool readJoints(float positions[kMotionJoints][3], float rotations[kMotionJoints][4],
                    QString*) const override {
        // Writes one element of each array and leaves the others as the caller had them, so
        // filling in the result adds almost nothing to the step's time.
        positions[0][0] = 0.5f;
        rotations[0][0] = 1.0f;
        return true;
    }
    // The list stays empty, as nothing here fills it.
    const std::vector<zeq::BodyIkJoint>& joints() const override { return joints_; }
    void reset() override {}
    void setHalfBodyMode(bool) override {}
    void setForearmMissing(bool, bool) override {}
    bool forearmMissing(bool) const override { return false; }

private:
    std::vector<zeq::BodyIkJoint> joints_;
};

// A made-up hand with the IK and the forearm both flagged valid. The positions vary with the joint
// index, so joint 20 sits at (0.2, 0.02, -0.2), while all 21 joints share one rotation.
zeq::HandFrameSnapshot solvedHand(int hand) {
    zeq::HandFrameSnapshot snap;
    snap.hand = hand;
    snap.ikValid = 1;
    snap.forearmValid = 1;
    for (int k = 0; k < 21; ++k) {
        snap.jointPos[k][0] = 0.01f * k;
        snap.jointPos[k][1] = 0.02f;
        snap.jointPos[k][2] = -0.01f * k;
        snap.jointQuat[k][0] = 0.9f;
        snap.jointQuat[k][1] = 0.1f;
        snap.jointQuat[k][2] = 0.3f;
        snap.jointQuat[k][3] = -0.2f;
    }
    snap.forearmPos[0] = 0.1f;
    snap.forearmQuat[0] = 0.7f;
    snap.forearmQuat[3] = 0.7f;
    return snap;
}

// Sorts the caller's samples in place, so their time order is lost. An empty list sets no counters
// at all.
void setPercentiles(benchmark::State& state, std::vector<double>& ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    // The index is p times the count, cut to a whole number: 1000 samples give 500 for p50 and 990
    // for p99. The clamp keeps p = 1 inside the list.
    const auto at = [&](double p) { return ns[std::min(ns.size() - 1, std::size_t(p * ns.size()))]; };
    state.counters["p50_us"] = at(0.50) / 1000.0;
    state.counters["p99_us"] = at(0.99) / 1000.0;
    // The last element is the largest only because the list was sorted above.
    state.counters["max_us"] = ns.back() / 1000.0;
}

void BM_RunBodyIkStep(benchmark::State& state) {
    coreApp();
    QTemporaryDir settingsDir;
    QTemporaryDir dataDir;
    QCoreApplication::setOrganizationName(QStringLiteral("ZeloraBench"));
    QCoreApplication::setApplicationName(QStringLiteral("app_bench"));
    // Must come before the controller is built, since it reads the settings in its constructor.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    qputenv("ZELORA_DATA_ROOT", dataDir.path().toUtf8());

    zeq::AppControllerServices services;
    services.tracker = [](QObject* parent) {
        return std::unique_ptr<zeq::ITrackerPoseService>(std::make_unique<ReadyTracker>(parent));
    };
    services.bodyIk = [] { return std::unique_ptr<zeq::IBodyIkService>(std::make_unique<InstantBodyIk>()); };
    zeq::AppController controller(std::move(services));
    // No session has been started, so generation 0 is the controller's initial one. Each hand uses
    // its own port index, as two gloves would.
    controller.onHandFrame(solvedHand(0), 0, 0);
    controller.onHandFrame(solvedHand(1), 0, 1);
    // Run before the loop so that this one-time work is not part of the figures.
    controller.runBodyIkStep();  // enters the whole-body view once

    std::vector<double> ns;
    // Room for 65536 samples. The loop stops adding once it is full, so the list never grows;
    // further steps still count towards the allocations but not the percentiles.
    ns.reserve(1 << 16);
    long allocations = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // The allocation counter is read outside the two clock reads, so its own cost stays out of
        // the step's time.
        const long before = benchutil::allocationCount();
        const auto start = clock::now();
        controller.runBodyIkStep();
        const auto end = clock::now();
        // The difference is taken before the sample is stored, so only allocations made between
        // the two counter reads are added.
        allocations += benchutil::allocationCount() - before;
        if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    setPercentiles(state, ns);
    // An average over all steps: 5 allocations in 1000 steps show as 0.005, so even a rare one
    // leaves a value above zero.
    state.counters["allocs_per_step"] = double(allocations) / double(state.iterations());
    // Handles events still queued while the controller is alive, after the timing is over.
    QCoreApplication::processEvents();
}
// The library's own time covers the whole loop body, clock and counter reads included; the
// percentile counters hold the step alone.
BENCHMARK(BM_RunBodyIkStep);

void BM_BodyHandBlockFromSnapshot(benchmark::State& state) {
    // Both snapshots are built before the loop, so only the conversion is timed.
    const zeq::HandFrameSnapshot snaps[2] = {solvedHand(0), solvedHand(1)};
    zeq::BodyHandBlock block;
    int i = 0;
    for (auto _ : state) {
        // The low bit of i alternates between hands 0 and 1, and the same block is overwritten
        // each time, so no block is constructed inside the loop.
        zeq::bodyHandBlockFromSnapshot(snaps[i++ & 1], block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_BodyHandBlockFromSnapshot);

}  // namespace
