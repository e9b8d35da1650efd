// A glove lost while streaming: its hand leaves the view as at a stop, the
// other hand goes on and a running recording keeps recording it; a session
// that ends by itself leaves no frozen hand behind.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/hand_viz_sink.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace lost_glove_test {
namespace {

using apptest::LogCollector;
using apptest::makePtyGlove;
using apptest::portOf;
using apptest::pumpFor;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::HandFrameSnapshot;

// Plays gloves into a real controller, hangs one up mid-stream and checks what a screen would
// still show. The fixture attaches a view that copies frames out of the controller's buffers only
// when a test pulls, so each check on the view needs a pull just before it. Clearing comes from
// the controller through the sink interface, and a hand that is not cleared would keep its last
// frame for good, which is the failure these tests look for.
constexpr int kWaitMs = 30000;

// Takes frames from the controller's buffers by the view's read rule: a hand
// shows its newest frame until the view is cleared, and a clear counts
// everything published so far as taken.
class PullingView : public zeq::HandVizSink {
public:
    explicit PullingView(const zeq::HandFrameDoubleBuffer* buffers) : buffers_(buffers) {}

    // Passes the last taken sequence to each read; when nothing is delivered the hand keeps its
    // old frame, which is how a lost hand could stay frozen on screen.
    void pull() {
        for (int hand = 0; hand < 2; ++hand) {
            HandFrameSnapshot scratch;
            const auto r = buffers_[hand].read(&scratch, lastSequence_[hand]);
            if (!r.ok) continue;
            frames_[hand] = scratch;
            lastSequence_[hand] = r.sequence;
        }
    }
    // A hand is drawn while it holds a frame the hub published.
    bool drawn(int hand) const { return frames_[hand].frameCounter != 0 || frames_[hand].ikValid != 0; }
    std::int32_t counter(int hand) const { return frames_[hand].frameCounter; }

    // Dropping the frames alone would not do: the sequences move up to the buffers' present values
    // too, so the next pull does not bring back a frame published before the clear.
    void clearFrames() override {
        frames_[0] = frames_[1] = HandFrameSnapshot();
        for (int hand = 0; hand < 2; ++hand) lastSequence_[hand] = buffers_[hand].sequence.load();
    }
    void onPlaybackFrame(const HandFrameSnapshot&) override {}
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&, const QString&,
                         const QString&, bool) override {}
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&, const QVector3D&,
                        bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&, const std::vector<QString>&,
                       const std::vector<QQuaternion>&) override {}
    void setEmbedVisible(bool) override {}

private:
    // Borrowed from the controller, which must outlive the view; indexed 0 for left and 1 for
    // right.
    const zeq::HandFrameDoubleBuffer* buffers_;
    HandFrameSnapshot frames_[2];
    std::uint64_t lastSequence_[2] = {0, 0};
};

class LostGlove : public ::testing::Test {
protected:
    void SetUp() override {
        qunsetenv("ZEQ_SKIP_IK");
        controller_.attachVizSink(&view_);
        ASSERT_TRUE(controller_.login(QStringLiteral("tester"), nullptr));
    }
    // Stopping comes first so that the session ends with the view still attached; detaching then
    // keeps the controller from holding a pointer to view_, which is destroyed before it.
    void TearDown() override {
        controller_.stopSession();
        controller_.attachVizSink(nullptr);
    }
    // Pulls as a repainting view would until `done` holds.
    bool viewUntil(const std::function<bool()>& done) {
        return pumpUntil(
            [&] {
                view_.pull();
                return done();
            },
            kWaitMs);
    }

    ScopedAppEnvironment env_;
    AppController controller_;
    LogCollector log_{controller_};
    // Declared after controller_ because its initializer asks the controller for the buffers.
    PullingView view_{controller_.frameBuffers()};
};

TEST_F(LostGlove, TheLostHandLeavesTheViewWhileTheOtherGoesOnAndIsRecorded) {
    auto left = makePtyGlove(0, 61);
    auto right = makePtyGlove(1, 62);
    controller_.setHandTopology(1);
    controller_.setLeftPort(portOf(*left));
    controller_.setRightPort(portOf(*right));
    controller_.startSession();
    ASSERT_TRUE(viewUntil([&] { return view_.drawn(0) && view_.drawn(1); })) << log_.lines().join('\n').toStdString();

    QTemporaryDir storage;
    // Starts from the settings in force, so that only the folder and the file format change.
    zeq::OutputSettings s = controller_.outputSettings();
    s.storageDirectory = storage.path();
    s.recordFileFormat = 0;
    controller_.applyOutputSettings(s);
    controller_.setRecording(true);
    ASSERT_TRUE(pumpUntil([&] { return controller_.state().recordedFrames > 0; }, kWaitMs));

    right->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return !controller_.isHandActive(zeq::RightHand); }, kWaitMs))
        << log_.lines().join('\n').toStdString();
    EXPECT_TRUE(log_.contains(QStringLiteral("[R] 手套断开"))) << log_.lines().join('\n').toStdString();
    // Keeps the event loop running a while after the loss, so a late frame that put the hand back
    // would show in the next pull.
    pumpFor(200);
    view_.pull();
    EXPECT_FALSE(view_.drawn(1)) << "the lost hand is still drawn";
    EXPECT_EQ(controller_.frameBuffers()[1].sequence.load(), 0u);

    // The other hand goes on, on screen and into the recording.
    ASSERT_TRUE(viewUntil([&] { return view_.drawn(0); }));
    // Taken after the loss, so the change awaited next can only come from a frame pulled after the
    // right glove had gone.
    const std::int32_t counter = view_.counter(0);
    ASSERT_TRUE(viewUntil([&] { return view_.counter(0) != counter; }));
    EXPECT_TRUE(controller_.isHandActive(zeq::LeftHand));
    EXPECT_TRUE(controller_.state().sessionActive);
    // A fresh baseline: if 40 frames are recorded here, the wait below needs at least 51, which
    // frames recorded before the loss cannot supply.
    const int recorded = controller_.state().recordedFrames;
    EXPECT_TRUE(controller_.state().csvRecording);
    ASSERT_TRUE(pumpUntil([&] { return controller_.state().recordedFrames > recorded + 10; }, kWaitMs));
    EXPECT_FALSE(view_.drawn(1));

    controller_.setRecording(false);
    // The temporary folder is deleted when this scope ends, before TearDown stops the session, so
    // the recording has to be finished by now.
    ASSERT_TRUE(pumpUntil([&] { return !controller_.state().csvRecording; }, kWaitMs));
}

TEST_F(LostGlove, ASessionThatEndsByItselfLeavesNoFrozenHand) {
    auto glove = makePtyGlove(1, 63);
    controller_.setHandTopology(0);
    // The glove sits on the left port but reports hand 1, so its frames are expected in slot 1 of
    // the view.
    controller_.setLeftPort(portOf(*glove));
    controller_.startSession();
    ASSERT_TRUE(viewUntil([&] { return view_.drawn(1); })) << log_.lines().join('\n').toStdString();

    glove->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return log_.contains(QStringLiteral("会话结束")); }, kWaitMs))
        << log_.lines().join('\n').toStdString();
    view_.pull();
    EXPECT_FALSE(view_.drawn(0));
    EXPECT_FALSE(view_.drawn(1)) << "the ended session's hand is still drawn";
    EXPECT_FALSE(controller_.state().sessionActive);
}

}  // namespace
}  // namespace lost_glove_test
