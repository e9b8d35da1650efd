// Output settings, the record switch and playback control of the
// controller, against recording fakes of the two coordinators.

#include "controller_test_support.h"

#include <zeq/app_controller.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace output_control_test {
namespace {

using apptest::FakePlaybackCoordinator;
using apptest::Fakes;
using apptest::FakeVizSink;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::AppState;
using zeq::HandFrameSnapshot;
using zeq::OutputSettings;

// Drives the controller's output settings, record switch and playback through fakes that log each
// call as text, then compares those calls, the log lines and the controller's state. Live frames
// enter through onHandFrame as a hand thread would send them, while playback frames come from the
// fake coordinator's advance or are handed in directly. Both kinds share the two frame buffers, so
// much of the checking is about who may write them: entering playback empties them and shuts live
// frames out, and leaving lets live frames in again.
HandFrameSnapshot frame(int hand, int counter) {
    HandFrameSnapshot snap;
    snap.hand = hand;
    snap.frameCounter = counter;
    return snap;
}

// Returns -1 when the buffer has no frame to read, a value that no frame in these tests carries as
// its counter.
int bufferedCounter(const AppController& controller, int index) {
    HandFrameSnapshot out;
    const auto read = controller.frameBuffers()[index].read(&out);
    return read.ok ? out.frameCounter : -1;
}

// Holds a controller built on fake services, with no view attached until a test asks for one. Each
// recorded entry is a left frame, a right frame, a flag value (1 left, 2 right, 3 both) and a
// time, so the three entries span 520 - 500 = 20 ms.
class OutputControl : public ::testing::Test {
protected:
    OutputControl() {
        // Three recorded frames, 10 ms apart: left, right, both.
        fakes_.playback->recording = {
            {frame(0, 1000), frame(1, 2000), 1, 500},
            {frame(0, 1001), frame(1, 2001), 2, 510},
            {frame(0, 1002), frame(1, 2002), 3, 520},
        };
    }
    // sink_ is declared after controller_ and so destroyed before it; detaching here keeps the
    // controller from being left with a dangling view.
    ~OutputControl() override { controller_.attachVizSink(nullptr); }

    // Tests note the size of the call list before acting and pass it here, so calls made during
    // construction or setup do not count.
    QStringList outputCallsFrom(int index) const { return fakes_.output->calls.mid(index); }

    ScopedAppEnvironment env_;
    Fakes fakes_;
    AppController controller_{fakes_.services()};
    LogCollector log_{controller_};
    FakeVizSink sink_;
};

TEST_F(OutputControl, AppliedSettingsAreCheckedPassedOnAndLogged) {
    struct Case {
        const char* name;
        int port;
        int mode;
        QString folder;
        int expectedPort;
        QString logLine;
    };
    // Ports 70000 and 0 both come back as 15001, while 9000 is in range and kept. Mode 7 is not
    // corrected: it reaches the output unchanged and only its name in the log falls back.
    const Case cases[] = {
        {"port out of range", 70000, 1, QStringLiteral("/data/rec"), 15001,
         "出口设置: UDP=on mode=QTVX-wrist coord=inertial 120Hz 10.0.0.5:15001 record=off fmt=BVH "
         "dir=/data/rec"},
        {"port zero, no folder", 0, 2, QString(), 15001,
         "出口设置: UDP=on mode=MOCAP-Q8 coord=inertial 120Hz 10.0.0.5:15001 record=off fmt=BVH "
         "dir=(未设置)"},
        {"unknown mode is passed on, named as mode 0", 9000, 7, QStringLiteral("/d"), 9000,
         "出口设置: UDP=on mode=MVQT coord=inertial 120Hz 10.0.0.5:9000 record=off fmt=BVH dir=/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields left unset keep their defaults, which show up in the expected results as
        // coordinate frame 1 (inertial), 120 Hz and recording off.
        OutputSettings s;
        s.udpEnabled = true;
        s.udpMode = c.mode;
        s.udpTargetIp = QStringLiteral("10.0.0.5");
        s.udpTargetPort = c.port;
        s.storageDirectory = c.folder;
        s.recordFileFormat = 1;
        const int first = fakes_.output->calls.size();
        controller_.applyOutputSettings(s);
        const QStringList expected = {
            QStringLiteral("setUdpTarget(10.0.0.5,%1)").arg(c.expectedPort),
            QStringLiteral("setUdpMode(%1)").arg(c.mode),
            "setExportCoordFrame(1)",
            "setUdpSendHz(120)",
            "setUdpEnabled(1)",
            QStringLiteral("setStorageDirectory(%1)").arg(c.folder),
            "setRecordFileFormat(1)",
            "setRecording(0)",
        };
        // The order is part of the check: the folder and format are set before the record switch,
        // so a recording would start with the new values.
        EXPECT_EQ(outputCallsFrom(first), expected);
        EXPECT_EQ(controller_.outputSettings().udpTargetPort, c.expectedPort);
        EXPECT_EQ(controller_.outputSettings().udpMode, c.mode);
        EXPECT_EQ(log_.lines().last(), c.logLine);
    }
}

TEST_F(OutputControl, TheRecordSwitchActsOnceAndLogsEachChange) {
    const int first = fakes_.output->calls.size();
    controller_.setRecording(true);
    controller_.setRecording(true);
    // The repeated call leaves no second entry, so the switch is passed on only when its value
    // changes.
    EXPECT_EQ(outputCallsFrom(first), QStringList{"setRecording(1)"});
    EXPECT_EQ(log_.lines().count("运输栏录制: 开"), 1);
    EXPECT_TRUE(controller_.outputSettings().recordEnabled);

    controller_.setRecording(false);
    controller_.setRecording(false);
    EXPECT_EQ(outputCallsFrom(first), (QStringList{"setRecording(1)", "setRecording(0)"}));
    EXPECT_EQ(log_.lines().count("运输栏录制: 关"), 1);
}

TEST_F(OutputControl, NoRecordingStartsDuringPlayback) {
    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), nullptr));
    // Noted after playback was entered, so calls made on the way in cannot be mistaken for an
    // accepted recording.
    const int first = fakes_.output->calls.size();

    controller_.setRecording(true);
    EXPECT_TRUE(outputCallsFrom(first).isEmpty());
    EXPECT_TRUE(log_.contains("回放模式中无法录制"));
    EXPECT_FALSE(controller_.outputSettings().recordEnabled);

    // Applied settings are held to the same rule.
    OutputSettings s = controller_.outputSettings();
    s.recordEnabled = true;
    // The direct attempt above has already logged this refusal, so the count is compared with a
    // baseline to prove that applying settings logs one more.
    const int refusals = log_.lines().count("回放模式中无法录制");
    controller_.applyOutputSettings(s);
    // The other settings are still applied; only the record request is turned into an off before
    // it reaches the output.
    EXPECT_EQ(fakes_.output->calls.last(), "setRecording(0)");
    EXPECT_FALSE(controller_.outputSettings().recordEnabled);
    EXPECT_EQ(log_.lines().count("回放模式中无法录制"), refusals + 1);
    EXPECT_TRUE(log_.lines().last().contains("record=off"));
}

TEST_F(OutputControl, EnteringPlaybackStopsARecordingFirstAndStartsPlaying) {
    controller_.attachVizSink(&sink_);
    controller_.onHandFrame(frame(0, 7), 0, 0);
    ASSERT_EQ(controller_.frameBuffers()[0].sequence.load(), 1u);
    controller_.setRecording(true);
    // The fake's recording flag is set by hand, and refreshRecordingState carries it into the
    // state, so playback is entered with a recording visibly running.
    fakes_.output->recording = true;
    controller_.refreshRecordingState();
    ASSERT_TRUE(controller_.state().csvRecording);
    const int first = fakes_.output->calls.size();
    // Attaching the view may already have cleared it, so only clears after this point are counted.
    const int clears = sink_.clears;

    QString error;
    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), &error));
    EXPECT_EQ(outputCallsFrom(first), QStringList{"setRecording(0)"});
    EXPECT_TRUE(log_.contains("运输栏录制: 关"));
    // The coordinator is stopped before the new folder is opened, and playing starts without a
    // separate toggle.
    EXPECT_EQ(fakes_.playback->calls, (QStringList{"stop", "openSession(/rec/a)", "play"}));
    EXPECT_TRUE(controller_.isPlaybackActive());
    // The live frame fed above had raised this to 1; back at 0, the buffer cannot show a live
    // frame as part of the playback.
    EXPECT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_EQ(sink_.clears, clears + 1);
    const AppState s = controller_.state();
    EXPECT_TRUE(s.playbackMode);
    EXPECT_TRUE(s.playbackPlaying);
    EXPECT_EQ(s.playbackFolder, "/rec/a");
    EXPECT_EQ(s.playbackFrameCount, 3);
    EXPECT_EQ(s.playbackTotalMs, 20);

    // A session needs a user, so logging in first leaves playback as the reason for the refusal.
    ASSERT_TRUE(controller_.login(QStringLiteral("tester"), nullptr));
    controller_.startSession();
    EXPECT_EQ(log_.lines().last(), "播放中，无法开始 live 会话");
}

TEST_F(OutputControl, AFolderThatCannotBeOpenedLetsLiveFramesFlowAgain) {
    // With no recorded frames the fake refuses to open the folder and reports openErrorText.
    fakes_.playback->recording.clear();
    QString error;
    EXPECT_FALSE(controller_.enterPlayback(QStringLiteral("/missing"), &error));
    EXPECT_EQ(error, fakes_.playback->openErrorText);
    EXPECT_TRUE(log_.contains(fakes_.playback->openErrorText));
    EXPECT_FALSE(controller_.isPlaybackActive());
    EXPECT_FALSE(controller_.state().playbackMode);
    // Reaching both the buffer and the output shows that the failed attempt did not leave live
    // frames held back.
    controller_.onHandFrame(frame(1, 5), 0, 0);
    EXPECT_EQ(bufferedCounter(controller_, 1), 5);
    EXPECT_EQ(fakes_.output->pushed.load(), 1);
}

// Flags name the present snapshots; the snapshot's own hand names its buffer.
TEST_F(OutputControl, PlaybackFramesGoToTheBuffersTheirHandsName) {
    controller_.attachVizSink(&sink_);
    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), nullptr));
    QSignalSpy status(&controller_, &AppController::statusFrame);
    QSignalSpy states(&controller_, &AppController::stateChanged);

    // Flag 2 marks only the right snapshot as present, so the left one with counter 10 must leave
    // no trace.
    controller_.handlePlaybackFrame(frame(0, 10), frame(1, 20), 2);
    EXPECT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 1u);
    EXPECT_EQ(bufferedCounter(controller_, 1), 20);
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).value<HandFrameSnapshot>().frameCounter, 20);
    EXPECT_EQ(states.count(), 1) << "the first frame marks the view live";
    EXPECT_TRUE(controller_.state().liveFrameSeen);

    // A right-side snapshot that says it is a left hand lands on the left.
    controller_.handlePlaybackFrame(frame(0, 11), frame(0, 21), 2);
    EXPECT_EQ(bufferedCounter(controller_, 0), 21);
    EXPECT_EQ(bufferedCounter(controller_, 1), 20);
    // Still one state change: the view was already live, so later frames do not announce it again.
    EXPECT_EQ(states.count(), 1);

    controller_.handlePlaybackFrame(frame(0, 12), frame(1, 22), 3);
    EXPECT_EQ(bufferedCounter(controller_, 0), 12);
    EXPECT_EQ(bufferedCounter(controller_, 1), 22);
    EXPECT_EQ(sink_.playbackFrames, (QList<int>{20, 21, 12, 22}));
    EXPECT_EQ(fakes_.output->pushed.load() + fakes_.output->fed.load(), 0)
        << "played-back frames are neither sent nor recorded";

    // Without a view the buffers are left alone.
    controller_.attachVizSink(nullptr);
    controller_.handlePlaybackFrame(frame(0, 13), frame(1, 23), 3);
    EXPECT_EQ(bufferedCounter(controller_, 0), 12);
    // The status frames add up to 1 + 1 + 2 + 2 = 6; the last two were sent with no view attached,
    // so only the buffers and the view depend on one.
    EXPECT_EQ(status.count(), 6);
}

TEST_F(OutputControl, LeavingWithoutALiveSessionKeepsTheLastFrameOnScreen) {
    controller_.attachVizSink(&sink_);
    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), nullptr));
    // Plays the first entry, whose flag 1 writes the left buffer only.
    fakes_.playback->advance();
    ASSERT_EQ(controller_.frameBuffers()[0].sequence.load(), 1u);
    const int clears = sink_.clears;
    const int resets = fakes_.output->resets.load();
    QSignalSpy states(&controller_, &AppController::stateChanged);

    controller_.exitPlayback();
    EXPECT_EQ(sink_.clears, clears);
    EXPECT_TRUE(log_.contains("已退出回放模式（画面保持最后一帧）"));
    EXPECT_FALSE(controller_.isPlaybackActive());
    EXPECT_EQ(fakes_.output->resets.load(), resets + 1);
    // The buffers are emptied although the view was not cleared: the picture that stays is the
    // view's own copy, and the next live frame starts from an empty buffer.
    EXPECT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u);
    const AppState s = controller_.state();
    EXPECT_FALSE(s.playbackMode);
    EXPECT_TRUE(s.playbackFolder.isEmpty());
    EXPECT_EQ(s.playbackIndex, -1);
    EXPECT_GE(states.count(), 1);

    // Nothing open any more: leaving again does nothing.
    const int lines = log_.lines().size();
    // An unchanged log length shows that the second exit returns without announcing anything.
    controller_.exitPlayback();
    EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(OutputControl, TransportFollowsTheCoordinatorAndTogglingAtTheEndStartsOver) {
    QSignalSpy progress(&controller_, &AppController::playbackProgress);
    controller_.togglePlayback();  // no session: nothing
    EXPECT_TRUE(fakes_.playback->calls.isEmpty());

    ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), nullptr));
    // The three advances play indexes 0, 1 and 2; the last one also ends the playback, without any
    // call to stop.
    for (int i = 0; i < 3; ++i) fakes_.playback->advance();
    AppState s = controller_.state();
    EXPECT_TRUE(s.playbackFinished);
    EXPECT_FALSE(s.playbackPlaying);
    EXPECT_EQ(s.playbackIndex, 2);
    ASSERT_EQ(progress.count(), 3);
    EXPECT_EQ(progress.last().at(0).toInt(), 2);
    EXPECT_EQ(progress.last().at(2).toLongLong(), 20);

    // At the end, toggling rewinds as well as plays, which is why the next advance lands on index
    // 0.
    controller_.togglePlayback();
    EXPECT_TRUE(controller_.state().playbackPlaying);
    EXPECT_FALSE(controller_.state().playbackFinished);
    fakes_.playback->advance();
    EXPECT_EQ(controller_.state().playbackIndex, 0);

    // In the middle of a recording the same call pauses and keeps the position, so the step
    // forward goes from 0 to 1.
    controller_.togglePlayback();
    EXPECT_FALSE(controller_.state().playbackPlaying);
    controller_.playbackStepForward();
    EXPECT_EQ(controller_.state().playbackIndex, 1);
    controller_.playbackStepBackward();
    // One step back from 1 reaches 0; this second one has nowhere to go and must stay at 0 rather
    // than fall to -1.
    controller_.playbackStepBackward();
    EXPECT_EQ(controller_.state().playbackIndex, 0);
    // Past the end of three frames, so the position is held at the last index, 2.
    controller_.playbackSeek(9);
    EXPECT_EQ(controller_.state().playbackIndex, 2);
    controller_.playbackRewind();
    EXPECT_EQ(controller_.state().playbackIndex, 0);
    // Stopping sets the index to -1, meaning no current frame, but the folder stays open; only
    // exitPlayback leaves playback mode.
    controller_.playbackStop();
    EXPECT_EQ(controller_.state().playbackIndex, -1);
    EXPECT_TRUE(controller_.state().playbackMode);
}

TEST_F(OutputControl, TransportBarAndWindowRequestsAreSignals) {
    QSignalSpy bar(&controller_, &AppController::transportBarVisibilityChanged);
    // The bar starts hidden, so this call changes nothing; the next one emits the single signal
    // and the repeat after it is silent.
    controller_.setTransportBarVisible(false);
    controller_.setTransportBarVisible(true);
    controller_.setTransportBarVisible(true);
    ASSERT_EQ(bar.count(), 1);
    EXPECT_TRUE(bar.at(0).at(0).toBool());

    QSignalSpy settings(&controller_, &AppController::settingsRequested);
    QSignalSpy help(&controller_, &AppController::helpRequested);
    QSignalSpy about(&controller_, &AppController::aboutRequested);
    controller_.requestSettings();
    controller_.requestHelp();
    controller_.requestAbout();
    // With a total of 3 and the first two checked as 1 each, the about signal must also have fired
    // exactly once.
    EXPECT_EQ(settings.count() + help.count() + about.count(), 3);
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(help.count(), 1);
}

// A hand thread keeps writing hand 0 while playback is entered and left
// over and over: once enterPlayback has returned, the buffer holds exactly
// what the playback wrote, never a late live frame.
TEST_F(OutputControl, EnteringPlaybackWaitsForAHandThreadInsideItsWrite) {
    controller_.attachVizSink(&sink_);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int counter = 0;
        // Relaxed order is enough because the flag guards no other data; join is what waits for
        // the thread to finish.
        while (!stop.load(std::memory_order_relaxed)) {
            controller_.onHandFrame(frame(0, ++counter), 0, 0);
        }
    });
    // Makes sure the writer is really delivering frames before the first round; otherwise early
    // rounds could pass with nothing competing.
    ASSERT_TRUE(
        apptest::pumpUntil([&] { return fakes_.output->pushed.load() > 0; }, qttestutil::kHangMs));
    // The overlap between a live write and the switch is a matter of timing, so many rounds are
    // run to hit it.
    for (int round = 0; round < 1500; ++round) {
        ASSERT_TRUE(controller_.enterPlayback(QStringLiteral("/rec/a"), nullptr));
        // The reset happened after the wait: no live frame came after it.
        ASSERT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u) << "round " << round;
        fakes_.playback->advance();  // frame 1000, left
        // Offers the writer a chance to run between the playback write and the checks, so a live
        // frame slipping through would show as sequence 2 or a counter other than 1000.
        std::this_thread::yield();
        ASSERT_EQ(controller_.frameBuffers()[0].sequence.load(), 1u) << "round " << round;
        ASSERT_EQ(bufferedCounter(controller_, 0), 1000) << "round " << round;
        // Lets live frames in again, so the next round once more enters playback against an active
        // writer.
        controller_.exitPlayback();
    }
    stop.store(true);
    writer.join();
}

}  // namespace
}  // namespace output_control_test
