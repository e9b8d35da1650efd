// What the controller sets up at construction: its switches, the wiring of
// the services it owns, the calibration hooks, the shell initialisation and
// the attached view.

#include "controller_test_support.h"

#include "stand_ins.h"

#include <zeq/app_controller.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using apptest::Fakes;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::AppState;

// Each test gets a new controller built on fakes. The fakes stay reachable through fakes_, so a
// test can raise a service's signals and read what the controller told it.
class ControllerConstruction : public ::testing::Test {
protected:
    ScopedAppEnvironment env_;
    Fakes fakes_;
    AppController controller_{fakes_.services()};
};

// The runtime's field order; the controller starts with three criteria off.
TEST_F(ControllerConstruction, InterferenceSwitchesStartWithTheControllersPattern) {
    const auto o = controller_.magInterfOptions();
    EXPECT_TRUE(o.imuAttitudeMismatch);
    EXPECT_TRUE(o.staticResidual);
    EXPECT_TRUE(o.sustainedResidual);
    EXPECT_FALSE(o.positionJump);
    EXPECT_TRUE(o.solveFailure);
    EXPECT_FALSE(o.vqfAttitudeMismatch);
    EXPECT_FALSE(o.motorSpike);
}

TEST_F(ControllerConstruction, ServicesShareTheBuffersAndTheHoldFlag) {
    // Addresses are compared here, not contents: the output service must read the very buffers the
    // controller owns, as must the publisher below.
    EXPECT_EQ(fakes_.output->frameSource, controller_.frameBuffers());
    ASSERT_NE(fakes_.output->holdFlag, nullptr);
    // Both services hold a pointer to one flag, so a change to it is seen by both without a
    // further call. It starts lowered.
    EXPECT_EQ(fakes_.output->holdFlag, fakes_.publisher->holdFlag);
    EXPECT_FALSE(fakes_.output->holdFlag->load());
    EXPECT_FALSE(controller_.isPlaybackActive());

    // The publisher's thread is already running at this point, so the fake's attached fields are
    // read under its mutex.
    std::lock_guard<std::mutex> lock(fakes_.publisher->mutex);
    EXPECT_EQ(fakes_.publisher->attachedBuffers, controller_.frameBuffers());
    EXPECT_EQ(fakes_.publisher->attachedSink, nullptr);
    ASSERT_NE(fakes_.publisher->attachedThread, nullptr);
    EXPECT_TRUE(fakes_.publisher->attachedThread->isRunning());
    // As a QObject child of the controller, the thread object is deleted with it at the latest.
    EXPECT_EQ(fakes_.publisher->attachedThread->parent(), &controller_);
}

TEST_F(ControllerConstruction, NothingIsPublishedBeforeTheFirstFrame) {
    for (int hand = 0; hand < 2; ++hand) {
        // A sequence of 0 means that no frame has been written yet, so both hands also count as
        // inactive.
        EXPECT_EQ(controller_.frameBuffers()[hand].sequence.load(), 0u);
        EXPECT_EQ(controller_.frameBuffers()[hand].front.load(), 0u);
    }
    EXPECT_FALSE(controller_.isHandActive(zeq::LeftHand));
    EXPECT_FALSE(controller_.isHandActive(zeq::RightHand));
    EXPECT_TRUE(controller_.currentUserName().isEmpty());
}

TEST_F(ControllerConstruction, CalibrationHooksAnswerFromTheController) {
    const zeq::CalibHooks& hooks = fakes_.calibration->hooks;
    // The hooks are called further down, so a missing one has to end the test here.
    ASSERT_TRUE(hooks.workerFor && hooks.isStreaming && hooks.busyChanged && hooks.calibrationSaved);
    // No session has been started, so there is no worker to hand out and nothing is streaming.
    EXPECT_EQ(hooks.workerFor(zeq::LeftHand), nullptr);
    EXPECT_FALSE(hooks.isStreaming(zeq::RightHand));

    QSignalSpy states(&controller_, &AppController::stateChanged);
    hooks.busyChanged(true);
    ASSERT_EQ(states.count(), 1);
    // The state is read from the signal's own argument, which shows that the new flag was already
    // set when the change was announced.
    EXPECT_TRUE(states.at(0).at(0).value<AppState>().calibrationBusy);
    hooks.busyChanged(true);
    EXPECT_EQ(states.count(), 1) << "an unchanged flag is not announced";
    hooks.busyChanged(false);
    EXPECT_EQ(states.count(), 2);
    EXPECT_FALSE(controller_.state().calibrationBusy);

    // A saved calibration is announced although the busy flag did not change, which brings the
    // count from 2 to 3.
    hooks.calibrationSaved();
    EXPECT_EQ(states.count(), 3);
}

TEST_F(ControllerConstruction, ServiceSignalsAreForwarded) {
    LogCollector log(controller_);
    QSignalSpy finished(&controller_, &AppController::calibFinished);
    QSignalSpy guide(&controller_, &AppController::calibGuideChanged);
    QSignalSpy tracker(&controller_, &AppController::trackerUpdated);
    QSignalSpy source(&controller_, &AppController::trackerSourceChanged);
    QSignalSpy locate(&controller_, &AppController::spatialLocateChanged);

    // Two services report through statusMessage and two through logMessage, and the controller
    // passes both kinds on to the same log.
    emit fakes_.output->statusMessage("from output");
    emit fakes_.playback->statusMessage("from playback");
    emit fakes_.tracker->logMessage("from tracker");
    emit fakes_.calibration->logMessage("from calibration");
    // The counts below are checked without running an event loop, so these signals have to be
    // forwarded at once and not queued.
    emit fakes_.calibration->calibFinished(zeq::RightHand, true, "done", false);
    emit fakes_.calibration->calibGuideChanged("fist", "握拳", "慢慢握拳", "m.mp4", "1/4", true, false);
    emit fakes_.tracker->updated();
    emit fakes_.tracker->sourceChanged(zeq::TrackerSource::Pico);
    emit fakes_.tracker->spatialLocateChanged(true);

    for (const char* line : {"from output", "from playback", "from tracker", "from calibration"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).value<zeq::HandId>(), zeq::RightHand);
    // Argument 0 is the hand and argument 2 the text, so this also shows that the arguments keep
    // their places on the way through.
    EXPECT_EQ(finished.at(0).at(2).toString(), "done");
    ASSERT_EQ(guide.count(), 1);
    EXPECT_EQ(guide.at(0).at(1).toString(), "握拳");
    EXPECT_EQ(tracker.count(), 1);
    ASSERT_EQ(source.count(), 1);
    EXPECT_EQ(source.at(0).at(0).value<zeq::TrackerSource>(), zeq::TrackerSource::Pico);
    ASSERT_EQ(locate.count(), 1);
    EXPECT_TRUE(locate.at(0).at(0).toBool());
}

TEST_F(ControllerConstruction, ShellInitialisationShowsReadyAndStartsPolling) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    // The text is a marker: a successful start must leave the caller's error string as it was.
    QString error = "untouched";
    EXPECT_TRUE(controller_.initShell(&error));
    EXPECT_EQ(error, "untouched");
    ASSERT_EQ(states.count(), 1);
    EXPECT_EQ(states.at(0).at(0).value<AppState>().statusText, "壳已就绪");
    EXPECT_EQ(fakes_.tracker->pollingStarts, 1);
}

TEST_F(ControllerConstruction, AttachingAViewPushesItsConfigurationAndDetachingForgetsIt) {
    // The sink lives on the test's stack and is gone before the fixture's controller, so the test
    // has to detach it before it returns.
    apptest::FakeVizSink sink;
    controller_.attachVizSink(&sink);
    // The pushed text joins the view page and the hand style, here the values that an empty store
    // gives, "glb" and "debug".
    EXPECT_EQ(sink.configs, QStringList{"glb/debug"});
    EXPECT_EQ(controller_.vizSink(), &sink);
    {
        // The inner block releases the mutex before the controller changes the publisher's sink
        // again on detaching.
        std::lock_guard<std::mutex> lock(fakes_.publisher->mutex);
        EXPECT_EQ(fakes_.publisher->attachedSink, &sink);
    }
    // A null error pointer is accepted, and the shell start pushes the configuration to the
    // attached view a second time.
    controller_.initShell(nullptr);
    EXPECT_EQ(sink.configs.size(), 2);

    controller_.attachVizSink(nullptr);
    EXPECT_EQ(controller_.vizSink(), nullptr);
    std::lock_guard<std::mutex> lock(fakes_.publisher->mutex);
    EXPECT_EQ(fakes_.publisher->attachedSink, nullptr);
}

TEST_F(ControllerConstruction, RecordingStateMirrorsTheCoordinator) {
    QSignalSpy progress(&controller_, &AppController::csvRecordProgress);
    QSignalSpy states(&controller_, &AppController::stateChanged);
    // The fake's fields are set before the signal because the controller takes the recording state
    // from the coordinator while it handles it.
    fakes_.output->recording = true;
    fakes_.output->recordedFrames = 3;
    emit fakes_.output->recordingStarted();
    ASSERT_EQ(progress.count(), 1);
    EXPECT_EQ(states.count(), 1);
    EXPECT_TRUE(controller_.state().csvRecording);

    fakes_.output->recordedFrames = 9;
    // The frame count rises from 3 to 9, so progress is reported again, with the count as argument
    // 1, but the state signal stays quiet.
    controller_.refreshRecordingState();
    ASSERT_EQ(progress.count(), 2);
    EXPECT_EQ(progress.at(1).at(1).toInt(), 9);
    EXPECT_EQ(states.count(), 1) << "a frame count alone is no state change";

    // Nothing has changed since the last refresh, so no progress is reported either.
    controller_.refreshRecordingState();
    EXPECT_EQ(progress.count(), 2);

    fakes_.output->recording = false;
    // The end of the recording is the second change of state after its start.
    emit fakes_.output->recordingFinished(9);
    EXPECT_EQ(states.count(), 2);
    EXPECT_FALSE(controller_.state().csvRecording);
}

TEST_F(ControllerConstruction, StoppingTrackersDisconnectsPicoAndResetsTheBody) {
    controller_.stopTrackers();
    EXPECT_EQ(fakes_.tracker->picoDisconnects, 1);
    EXPECT_EQ(fakes_.bodyIk->resets, 1);
}

TEST_F(ControllerConstruction, LoggedOutBaselinesComeFromTheBuiltInCalibration) {
    double lengths[15] = {};
    for (int hand = 0; hand < 2; ++hand) {
        // Nobody is logged in, yet each hand still gets a full set of 15 positive lengths.
        ASSERT_TRUE(controller_.boneLengthBaseline(hand, lengths));
        for (double mm : lengths) EXPECT_GT(mm, 0.0);
        const auto pending = controller_.pendingBoneLengths(hand);
        // While no length has been edited, the pending values are the same as the baseline.
        EXPECT_TRUE(std::equal(pending.begin(), pending.end(), lengths));
    }
    // A null target array is refused with false instead of being written to.
    EXPECT_FALSE(controller_.boneLengthBaseline(0, nullptr));
}

// With no services handed in, the stand-ins answer: nothing to play back,
// no calibration, no body solve, a Vive source without trackers.
TEST(ControllerStandIns, DefaultServicesRefuseWithTheirTexts) {
    ScopedAppEnvironment env;
    // The default constructor gets no services, so the controller has to supply its own.
    AppController controller;
    EXPECT_FALSE(controller.isOpenVrConnected());
    EXPECT_EQ(controller.trackerService().source(), zeq::TrackerSource::Vive);
    EXPECT_TRUE(controller.trackerService().trackers().isEmpty());
    QString error;
    EXPECT_FALSE(controller.trackerService().connectPico(29763, &error));
    EXPECT_FALSE(error.isEmpty());

    zeq::PicoTrackerFrame frame;
    zeq::BodyHandBlock block;
    // Cleared before each call so that a text left by the one before cannot pass for the new
    // refusal.
    error.clear();
    EXPECT_FALSE(controller.bodyIkService().step(frame, true, block, false, block, &error));
    EXPECT_EQ(error, "body IK 未配置");
    float positions[64][3];
    float rotations[64][4];
    error.clear();
    EXPECT_FALSE(controller.bodyIkService().readJoints(positions, rotations, &error));
    EXPECT_EQ(error, "body IK 未配置");

    zeq::StandInPlaybackCoordinator playback;
    QSignalSpy sessions(&playback, &zeq::IPlaybackCoordinator::sessionChanged);
    error.clear();
    EXPECT_FALSE(playback.openSession("/nowhere", &error));
    EXPECT_EQ(error, zeq::StandInPlaybackCoordinator::unavailableText());
    // Even a refused open is announced, once and with false, so a listener learns that there is no
    // session.
    ASSERT_EQ(sessions.count(), 1);
    EXPECT_FALSE(sessions.at(0).at(0).toBool());

    zeq::StandInCalibSessionController calibration;
    error.clear();
    EXPECT_FALSE(calibration.startBaseCalibration(zeq::LeftHand, "ann", &error));
    EXPECT_EQ(error, zeq::StandInCalibSessionController::unavailableText());
}

}  // namespace
