// The frame hub driven directly, as a hand thread would: which frames land
// in which buffer and reach which reader, and how the user interface is fed.

#include "controller_test_support.h"

#include <zeq/app_controller.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using apptest::Fakes;
using apptest::FakeVizSink;
using apptest::pumpFor;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::AppState;
using zeq::HandFrameSnapshot;

// The generation a controller starts in: every frame wired before the first
// session start or stop carries it.
constexpr std::uint64_t kFirstGeneration = 0;

HandFrameSnapshot frame(int hand, int counter, bool ikValid = false, bool forearmValid = false) {
    HandFrameSnapshot snap;
    snap.hand = hand;
    snap.frameCounter = counter;
    snap.ikValid = ikValid;
    snap.forearmValid = forearmValid;
    return snap;
}

int bufferedCounter(const AppController& controller, int index) {
    HandFrameSnapshot out;
    const auto read = controller.frameBuffers()[index].read(&out);
    return read.ok ? out.frameCounter : -1;
}

class Hub : public ::testing::Test {
protected:
    Hub() { controller_.attachVizSink(&sink_); }
    ~Hub() override { controller_.attachVizSink(nullptr); }

    void feed(const HandFrameSnapshot& snap, int port = 0,
              std::uint64_t generation = kFirstGeneration) {
        controller_.onHandFrame(snap, generation, port);
    }

    ScopedAppEnvironment env_;
    Fakes fakes_;
    AppController controller_{fakes_.services()};
    FakeVizSink sink_;
};

TEST_F(Hub, AFrameReachesItsBufferAndEveryReader) {
    struct Case {
        int hand;
        int buffer;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {7, 1}, {-1, 1}};
    int counter = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hand);
        const auto before = controller_.frameBuffers()[c.buffer].sequence.load();
        feed(frame(c.hand, ++counter));
        EXPECT_EQ(controller_.frameBuffers()[c.buffer].sequence.load(), before + 1);
        EXPECT_EQ(bufferedCounter(controller_, c.buffer), counter);
    }
    EXPECT_EQ(fakes_.output->pushed.load(), 4);
    EXPECT_EQ(fakes_.output->fed.load(), 4);
    EXPECT_EQ(fakes_.publisher->schedules.load(), 4);
    EXPECT_EQ(sink_.repaints.load(), 4);
}

TEST_F(Hub, AFrameOfAnotherGenerationChangesNothing) {
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    feed(frame(0, 1), 0, kFirstGeneration + 1);
    pumpFor(30);
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(controller_.frameBuffers()[index].sequence.load(), 0u);
    }
    EXPECT_EQ(fakes_.output->pushed.load(), 0);
    EXPECT_EQ(fakes_.output->fed.load(), 0);
    EXPECT_EQ(fakes_.publisher->schedules.load(), 0);
    EXPECT_EQ(sink_.repaints.load(), 0);
    EXPECT_EQ(frames.count(), 0);
    EXPECT_FALSE(controller_.state().liveFrameSeen);
}

TEST_F(Hub, AFrameOfAStoppedSessionChangesNothing) {
    controller_.stopSession();
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    feed(frame(1, 1), 0, kFirstGeneration);
    pumpFor(30);
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 0u);
    EXPECT_EQ(fakes_.output->pushed.load() + fakes_.output->fed.load(), 0);
    EXPECT_EQ(frames.count(), 0);
}

// While a playback session is open the live frames go to the recorders
// only; the buffers belong to the playback.
TEST_F(Hub, HeldLiveFramesReachOnlyTheRecorders) {
    // Playback control sets the flag whose address the services were given.
    auto* hold = const_cast<std::atomic<bool>*>(fakes_.output->holdFlag);
    hold->store(true);
    feed(frame(0, 1));
    feed(frame(1, 2));
    EXPECT_EQ(fakes_.output->fed.load(), 2);
    EXPECT_EQ(fakes_.output->pushed.load(), 0);
    EXPECT_EQ(controller_.frameBuffers()[0].sequence.load(), 0u);
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 0u);
    EXPECT_EQ(fakes_.publisher->schedules.load(), 0);
    EXPECT_EQ(sink_.repaints.load(), 0);
    hold->store(false);
}

// Two gloves reporting one hand: the first keeps the buffer, the other's
// frames go nowhere until the session stops on the conflict.
TEST_F(Hub, TheFirstGloveOfAHandKeepsItsBuffer) {
    feed(frame(1, 10), /*port=*/1);
    feed(frame(1, 20), /*port=*/0);
    feed(frame(1, 11), /*port=*/1);
    feed(frame(1, 21), /*port=*/0);
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 2u);
    EXPECT_EQ(bufferedCounter(controller_, 1), 11);
    EXPECT_EQ(fakes_.output->pushed.load(), 2);

    // The other hand's buffer is free for the second glove.
    feed(frame(0, 30), /*port=*/0);
    EXPECT_EQ(bufferedCounter(controller_, 0), 30);
}

TEST_F(Hub, TheFirstFrameIsDeliveredAtOnceAndMarksTheSessionLive) {
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    QSignalSpy states(&controller_, &AppController::stateChanged);
    feed(frame(0, 5));
    ASSERT_TRUE(pumpUntil([&] { return frames.count() == 1; }, qttestutil::kHangMs));
    EXPECT_EQ(frames.at(0).at(0).value<HandFrameSnapshot>().frameCounter, 5);
    ASSERT_GE(states.count(), 1);
    const AppState state = states.last().at(0).value<AppState>();
    EXPECT_TRUE(state.liveFrameSeen);
    EXPECT_EQ(state.statusText, "运行中");
}

// Three frames of one hand within 30 ms: one status frame at once, one more
// carrying the newest frame once 50 ms have passed since the first.
TEST_F(Hub, StatusFramesOfAHandAreSpacedBy50Ms) {
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    // Read as each frame is sent, not when the test gets round to looking.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> sentMs;
    QObject receiver;
    QObject::connect(&controller_, &AppController::statusFrame, &receiver,
                     [&] { sentMs.push_back(clock.elapsed()); });
    feed(frame(1, 1));
    ASSERT_TRUE(pumpUntil([&] { return frames.count() == 1; }, qttestutil::kHangMs));
    // Both land before the GUI thread's loop turns again, however long they take.
    feed(frame(1, 2));
    feed(frame(1, 3));
    ASSERT_TRUE(pumpUntil([&] { return frames.count() == 2; }, qttestutil::kHangMs));
    ASSERT_EQ(sentMs.size(), 2u);
    EXPECT_GE(sentMs[1] - sentMs[0], 49);  // whole milliseconds of two clocks
    EXPECT_EQ(frames.at(1).at(0).value<HandFrameSnapshot>().frameCounter, 3);
    pumpFor(120);
    EXPECT_EQ(frames.count(), 2) << "nothing newer was published";
}

// The 50 ms spacing itself is shown by the emission stamps above; under a
// continuous feed each hand keeps getting status frames, always of a newer
// frame than the last one it got.
TEST_F(Hub, StatusFramesOfBothHandsKeepComingNewerUnderAContinuousFeed) {
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        int counter = 0;
        while (!stop.load()) {
            feed(frame(0, ++counter), 0);
            feed(frame(1, counter), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto perHand = [&] {
        std::array<int, 2> n{0, 0};
        for (const auto& args : frames)
            ++n[args.at(0).value<HandFrameSnapshot>().hand == 0 ? 0 : 1];
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return perHand()[0] >= 3 && perHand()[1] >= 3; }, qttestutil::kHangMs));
    stop.store(true);
    feeder.join();
    std::array<qint64, 2> last{-1, -1};
    for (const auto& args : frames) {
        const auto snapshot = args.at(0).value<HandFrameSnapshot>();
        qint64& previous = last[snapshot.hand == 0 ? 0 : 1];
        EXPECT_GT(qint64(snapshot.frameCounter), previous) << "hand " << snapshot.hand;
        previous = qint64(snapshot.frameCounter);
    }
}

TEST_F(Hub, TheForearmHintIsEmittedOncePerChange) {
    QSignalSpy hints(&controller_, &AppController::bodyIkForearmHintChanged);
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    auto deliver = [&](const HandFrameSnapshot& snap) {
        const int before = frames.count();
        feed(snap);
        ASSERT_TRUE(pumpUntil([&] { return frames.count() > before; }, qttestutil::kHangMs));
    };
    deliver(frame(0, 1, /*ikValid=*/true, /*forearmValid=*/false));
    EXPECT_EQ(hints.count(), 1);
    EXPECT_TRUE(fakes_.bodyIk->forearmMissing(true));
    deliver(frame(0, 2, true, false));
    EXPECT_EQ(hints.count(), 1);
    deliver(frame(0, 3, true, true));
    EXPECT_EQ(hints.count(), 2);
    EXPECT_FALSE(fakes_.bodyIk->forearmMissing(true));
    EXPECT_FALSE(fakes_.bodyIk->forearmMissing(false));
}

TEST_F(Hub, AForearmIsNotMissingForAHandWithoutWorker) {
    feed(frame(0, 1, true, false));
    ASSERT_EQ(controller_.frameBuffers()[0].sequence.load(), 1u);
    EXPECT_FALSE(controller_.isForearmMissing(zeq::LeftHand));
    EXPECT_FALSE(controller_.isForearmMissing(zeq::RightHand));
}

TEST_F(Hub, RecordingProgressFollowsDeliveredFrames) {
    QSignalSpy progress(&controller_, &AppController::csvRecordProgress);
    QSignalSpy frames(&controller_, &AppController::statusFrame);
    fakes_.output->recording = true;
    fakes_.output->recordedFrames = 4;
    feed(frame(0, 1));
    ASSERT_TRUE(pumpUntil([&] { return frames.count() == 1; }, qttestutil::kHangMs));
    ASSERT_EQ(progress.count(), 1);
    EXPECT_TRUE(progress.at(0).at(0).toBool());
    EXPECT_EQ(progress.at(0).at(1).toInt(), 4);
}

}  // namespace
