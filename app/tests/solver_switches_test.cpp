// Solver and glove switches of the controller, first without a session,
// then against two simulated gloves with real hand workers: the switches
// reach both workers, the time sync reaches both gloves, the tracker marker
// needs a live worker, and held live frames reach only the recorders.

#include "controller_test_support.h"

#include <zeq/app_controller.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/worker_call.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace solver_switches_test {
namespace {

using apptest::Fakes;
using apptest::FakeVizSink;
using apptest::pumpFor;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::HandWorker;
using zeq::PerfCounters;

// Switches that are process-wide go back to off after each test.
class SolverSwitches : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the controller can still be used. The flags are
    // cleared directly, whatever the displays were left at.
    ~SolverSwitches() override {
        controller_.setTimeSyncEnabled(false);
        PerfCounters::instance().flags.store(0);
    }

    ScopedAppEnvironment env_;
    Fakes fakes_;
    // Members are built in the order they are declared: the environment has to be in place and the
    // fakes have to exist before the controller is made from them, and the controller is destroyed
    // before either.
    AppController controller_{fakes_.services()};
};

// Sets each switch first to the value it already has, then to the opposite. The first must do
// nothing, not even write the setting; the second stores it and announces the state where the
// table says so.
TEST_F(SolverSwitches, EachSwitchActsOnChangeOnly) {
    using Setter = void (AppController::*)(bool);
    struct Case {
        const char* label;
        Setter set;
        // The value the switch has in a new controller, so setting it again is no change.
        bool start;
        const char* key;  // stored setting, or null
        bool announces;
    };
    const Case cases[] = {
        {"zupt", &AppController::setEnableZupt, true, "solver/enable_zupt", true},
        {"pure magnetic", &AppController::setEnablePureMag, false, "solver/enable_pure_mag", true},
        {"pinch", &AppController::setPinchEnabled, true, nullptr, true},
        {"disturbance", &AppController::setMagDisturbEnabled, true, nullptr, true},
        {"time sync", &AppController::setTimeSyncEnabled, false, nullptr, false},
        {"total time", &AppController::setShowTotalProcessingTime, false, nullptr, true},
        {"stage timings", &AppController::setShowStageTimings, false, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new spy for each case, so the counts start from zero.
        QSignalSpy states(&controller_, &AppController::stateChanged);
        (controller_.*c.set)(c.start);
        EXPECT_EQ(states.count(), 0) << "unchanged";
        if (c.key) {
            // The key must still be absent here, not merely equal to the default.
            EXPECT_FALSE(QSettings().contains(QLatin1String(c.key)));
        }

        (controller_.*c.set)(!c.start);
        EXPECT_EQ(states.count(), c.announces ? 1 : 0);
        if (c.key) {
            EXPECT_EQ(QSettings().value(QLatin1String(c.key)).toBool(), !c.start);
        }
    }
    // Each switch was left at the opposite of its start value, so the two that began as false are
    // true now.
    const zeq::AppState s = controller_.state();
    EXPECT_FALSE(s.enableZupt);
    EXPECT_TRUE(s.enablePureMag);
    EXPECT_FALSE(s.pinchEnabled);
    EXPECT_FALSE(s.magDisturbEnabled);
    EXPECT_TRUE(s.timeSyncEnabled);
}

// The total time display is bit 1 and the stage timings are bit 2, so both together give 3.
// Switching one off has to leave the other's bit: 3 without 1 is 2.
TEST_F(SolverSwitches, PerformanceFlagsFollowBothDisplays) {
    std::atomic<std::uint8_t>& flags = PerfCounters::instance().flags;
    controller_.setShowTotalProcessingTime(true);
    EXPECT_EQ(flags.load(), 1);
    controller_.setShowStageTimings(true);
    EXPECT_EQ(flags.load(), 3);
    controller_.setShowTotalProcessingTime(false);
    EXPECT_EQ(flags.load(), 2);
    controller_.setShowStageTimings(false);
    EXPECT_EQ(flags.load(), 0);
}

TEST_F(SolverSwitches, InterferenceOptionsAreAlwaysPassedOnWithTheirOwnSignal) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    QSignalSpy options(&controller_, &AppController::magInterfOptionsChanged);
    const zelora_magsensor::MagInterfOptions same = controller_.magInterfOptions();
    controller_.setMagInterfOptions(same);
    // Counted although the options are unchanged, unlike the switches above, which stay silent
    // when nothing changes.
    EXPECT_EQ(options.count(), 1);
    zelora_magsensor::MagInterfOptions other = same;
    other.motorSpike = !other.motorSpike;
    controller_.setMagInterfOptions(other);
    EXPECT_EQ(options.count(), 2);
    EXPECT_EQ(controller_.magInterfOptions().motorSpike, other.motorSpike);
    EXPECT_EQ(states.count(), 0);
}

// --- Two simulated gloves ---------------------------------------------------------------

constexpr int kStreamWaitMs = 30000;

std::unique_ptr<glovesim::PtyGlove> makeGlove(std::uint8_t hand, std::uint32_t seed) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
    glove->setStreamSource(glovesim::handMotionSource(params));
    EXPECT_TRUE(glove->start());
    return glove;
}

int timeSyncLines(const glovesim::PtyGlove& glove) {
    const auto lines = glove.atLines();
    // rfind() from position 0 can only match at the very start, so this counts lines that begin
    // with AT+PR and not those that contain it further on.
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("AT+PR", 0) == 0; }));
}

// Reads a worker's switch in its own thread.
template <typename Get>
bool readInWorker(HandWorker* worker, Get get) {
    // The lambda writes here from the worker's thread, so the call has to be over before the value
    // is returned. If it could not run, the EXPECT records that and the result stays false, which
    // a caller expecting false would not notice by itself.
    bool value = false;
    EXPECT_TRUE(zeq::callInWorker(worker, [&] { value = get(worker); }));
    return value;
}

TEST_F(SolverSwitches, TwoLiveGlovesTakeTheSwitchesTheMarkerAndThePlaybackHold) {
    auto left = makeGlove(0, 61);
    auto right = makeGlove(1, 62);
    ASSERT_TRUE(controller_.login(QStringLiteral("tester"), nullptr));
    controller_.setHandTopology(1);
    controller_.setLeftPort(QString::fromStdString(left->portPath()));
    controller_.setRightPort(QString::fromStdString(right->portPath()));
    FakeVizSink sink;
    controller_.attachVizSink(&sink);
    controller_.startSession();
    ASSERT_TRUE(pumpUntil(
        [&] {
            return controller_.frameBuffers()[0].sequence.load() > 3 &&
                   controller_.frameBuffers()[1].sequence.load() > 3;
        },
        kStreamWaitMs));
    // Plain pointers, used only while the session runs; stopSession() comes at the end of the
    // test.
    HandWorker* workers[2] = {controller_.handWorker(zeq::LeftHand), controller_.handWorker(zeq::RightHand)};
    ASSERT_TRUE(workers[0] && workers[1]);

    // Pinch and disturbance handling reach both running workers.
    controller_.setPinchEnabled(false);
    controller_.setMagDisturbEnabled(false);
    for (HandWorker* w : workers) {
        EXPECT_FALSE(readInWorker(w, [](HandWorker* x) { return x->pinchEnabled(); }));
        EXPECT_FALSE(readInWorker(w, [](HandWorker* x) { return x->magDisturbEnabled(); }));
    }
    zelora_magsensor::MagInterfOptions options = controller_.magInterfOptions();
    options.motorSpike = true;
    controller_.setMagInterfOptions(options);
    for (HandWorker* w : workers) {
        EXPECT_TRUE(readInWorker(w, [](HandWorker* x) { return x->magInterfOptions().motorSpike; }));
    }

    // The time sync reaches both gloves within two seconds.
    left->clearLog();
    right->clearLog();
    controller_.setTimeSyncEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return timeSyncLines(*left) > 0 && timeSyncLines(*right) > 0; },
                          qttestutil::kHangMs))
        << "left " << timeSyncLines(*left) << ", right " << timeSyncLines(*right);

    // A Vive row assigned to a streaming hand gives its marker: identity
    // rotation at (100, 200, 300) mm, applied offset (10, 0, 0) mm.
    zeq::TrackerPose row;
    row.serial = QStringLiteral("LHR-1");
    row.poseValid = true;
    row.position[0] = 100;
    row.position[1] = 200;
    row.position[2] = 300;
    fakes_.tracker->viveRows = {row};
    // Slot 0 is the left hand. The same serial in the row and here is what assigns the tracker;
    // the right hand gets none.
    fakes_.tracker->serials[0] = row.serial;
    fakes_.tracker->spatialLocate = true;
    fakes_.tracker->applied[0] = {10, 0, 0};
    // Drops the poses that came earlier, so the two expected below are from this one call, left
    // first.
    sink.forearmPoses.clear();
    controller_.updateTrackerView();
    ASSERT_EQ(sink.forearmPoses.size(), 2u);
    const FakeVizSink::ForearmPose& marker = sink.forearmPoses[0];
    EXPECT_EQ(marker.hand, 'L');
    EXPECT_TRUE(marker.valid);
    EXPECT_TRUE(marker.spatial);
    // The view works in metres with x and z reversed: (100, 200, 300) mm becomes (-0.1, 0.2,
    // -0.3). The applied offset is added before that, so x is 100 + 10 = 110 mm and becomes -0.11.
    const QVector3D tracker(-0.1f, 0.2f, -0.3f);
    const QVector3D wrist(-0.11f, 0.2f, -0.3f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(marker.tracker[i], tracker[i], 1e-6);
        EXPECT_NEAR(marker.wristApplied[i], wrist[i], 1e-6);
        // No pending offset was set, so the pending wrist lies on the tracker itself.
        EXPECT_NEAR(marker.wristPending[i], tracker[i], 1e-6);
    }
    // The identity rotation comes out as a half turn about z. The signs are compared as they
    // stand, although the negated quaternion would mean the same rotation.
    EXPECT_NEAR(marker.rotation.scalar(), 0, 1e-6);
    EXPECT_NEAR(marker.rotation.x(), 0, 1e-6);
    EXPECT_NEAR(marker.rotation.y(), 0, 1e-6);
    EXPECT_NEAR(marker.rotation.z(), -1, 1e-6);
    EXPECT_FALSE(sink.forearmPoses[1].valid) << "no serial for the right hand";

    // In playback the gloves' live frames reach the recorders only.
    fakes_.playback->recording = {{zeq::HandFrameSnapshot{}, zeq::HandFrameSnapshot{}, 3, 0}};
    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec"), nullptr));
    EXPECT_TRUE(controller_.state().sessionActive);
    // Read once playback has begun, so frames from before it do not count towards either number.
    const int pushed = fakes_.output->pushed.load();
    const int fed = fakes_.output->fed.load();
    // Twenty more frames fed to the recorders prove that the gloves still stream, which gives the
    // unchanged `pushed` below its meaning.
    EXPECT_TRUE(pumpUntil([&] { return fakes_.output->fed.load() > fed + 20; }, kStreamWaitMs));
    EXPECT_EQ(fakes_.output->pushed.load(), pushed);
    EXPECT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 0u);

    controller_.exitPlayback();
    // The hold must end with playback: live frames are pushed again without a new session.
    EXPECT_TRUE(pumpUntil([&] { return fakes_.output->pushed.load() > pushed; }, kStreamWaitMs));
    controller_.stopSession();
    // The sink is local to this test while the controller lives on in the fixture, so it is
    // detached before it goes out of scope.
    controller_.attachVizSink(nullptr);
}

}  // namespace
}  // namespace solver_switches_test
