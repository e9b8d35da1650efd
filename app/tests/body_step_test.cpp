// The hand frame conversion for the body library, the whole-body view and
// the body-IK step of the controller against fake tracker and body-IK
// services and a stepped steady clock.

#include "controller_test_support.h"

#include <zeq/app_controller.h>
#include <zeq/body_hand_frame.h>

#include <QDateTime>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using apptest::Fakes;
using apptest::FakeVizSink;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::BodyHandBlock;
using zeq::HandFrameSnapshot;

// Records 16 and 15 of a BodyHandBlock: the first carries joint 0, the second the forearm, which
// has no joint of its own and is the -1 in the order table below.
constexpr int kWristSlot = 16;
constexpr int kForearmSlot = 15;

// A hand with a valid IK result and identity rotations (w first) in all joints. Tests then set
// just the fields they are about.
HandFrameSnapshot handWithIk(int hand) {
    HandFrameSnapshot snap;
    snap.hand = hand;
    snap.ikValid = 1;
    for (auto& q : snap.jointQuat) {
        q[0] = 1;
        q[1] = q[2] = q[3] = 0;
    }
    return snap;
}

// Components are compared with their signs, so -q would fail against q although both mean the same
// rotation.
void expectRecord(const BodyHandBlock::Record& r, std::array<float, 3> p, std::array<float, 4> q) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.position[i], p[i], 1e-6) << "position " << i;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.rotation[i], q[i], 1e-6) << "rotation " << i;
}

// --- Conversion ------------------------------------------------------------------------

TEST(BodyHandFrame, AJointWithoutForearmIsOnlyMovedIntoTheBodyAxes) {
    struct Case {
        int hand;
        std::array<float, 3> expected;
    };
    // For the left hand x is mirrored and y and z change places: (1, 2, 3) becomes (-1, 3, 2). The
    // right hand gets a further half turn about z, which negates x and y: (1, -3, 2).
    for (const Case& c : {Case{0, {-1, 3, 2}}, Case{1, {1, -3, 2}}}) {
        SCOPED_TRACE(c.hand);
        HandFrameSnapshot snap = handWithIk(c.hand);
        snap.jointPos[0][0] = 1;
        snap.jointPos[0][1] = 2;
        snap.jointPos[0][2] = 3;
        BodyHandBlock block;
        ASSERT_TRUE(zeq::bodyHandBlockFromSnapshot(snap, block));
        expectRecord(block.records[kWristSlot], c.expected, {1, 0, 0, 0});
        expectRecord(block.records[kForearmSlot], {0, 0, 0}, {1, 0, 0, 0});
        // The right hand's half turn leaves a negative zero in x and y.
        EXPECT_EQ(std::signbit(block.records[kForearmSlot].position[0]), c.hand == 1);
        EXPECT_EQ(std::signbit(block.records[kForearmSlot].position[1]), c.hand == 1);
    }
}

TEST(BodyHandFrame, SlotsFollowTheBodyLibrarysJointOrder) {
    HandFrameSnapshot snap = handWithIk(0);
    // Each joint gets its own x, starting at 1, so a swapped pair shows and no joint can be
    // mistaken for the zero of the forearm slot.
    for (int k = 0; k < 21; ++k) snap.jointPos[k][0] = float(k + 1);  // x → −x
    BodyHandBlock block;
    zeq::bodyHandBlockFromSnapshot(snap, block);
    // Indexed by slot, giving the joint stored there. Slot 3 holds joint 5, whose x is 6, so -6 is
    // expected; slots 17 to 21 hold joints 4, 8, 12, 16 and 20.
    const int joints[22] = {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, -1, 0, 4, 8, 12, 16, 20};
    for (int slot = 0; slot < 22; ++slot) {
        EXPECT_FLOAT_EQ(block.records[slot].position[0], joints[slot] < 0 ? 0.0f : -float(joints[slot] + 1))
            << "slot " << slot;
    }
}

TEST(BodyHandFrame, JointsAreTakenRelativeToAValidForearm) {
    // Forearm at (0.1, 0.2, 0.3) turned 90° about z; a joint at the forearm
    // with the forearm's rotation is the forearm's origin and identity, and
    // one 5 cm further along the forearm's own x stays on its x axis.
    HandFrameSnapshot snap = handWithIk(0);
    snap.forearmValid = 1;
    const float c = std::sqrt(0.5f);
    const float arm[3] = {0.1f, 0.2f, 0.3f};
    // With c = cos 45° = sin 45° in w and z this is a turn of 90°, since a quaternion holds half
    // the angle.
    const float armQ[4] = {c, 0, 0, c};
    std::copy(arm, arm + 3, snap.forearmPos);
    std::copy(armQ, armQ + 4, snap.forearmQuat);
    std::copy(arm, arm + 3, snap.jointPos[0]);
    std::copy(armQ, armQ + 4, snap.jointQuat[0]);
    // The forearm's x axis turned 90° about z is the hand frame's y.
    snap.jointPos[4][0] = 0.1f;
    snap.jointPos[4][1] = 0.25f;
    snap.jointPos[4][2] = 0.3f;
    BodyHandBlock block;
    zeq::bodyHandBlockFromSnapshot(snap, block);
    expectRecord(block.records[kWristSlot], {0, 0, 0}, {1, 0, 0, 0});
    const auto& tip = block.records[17];  // joint 4
    // In the body axes the forearm's x is mirrored: (−0.05, 0, 0).
    EXPECT_NEAR(tip.position[0], -0.05f, 1e-6);
    EXPECT_NEAR(tip.position[1], 0, 1e-6);
    EXPECT_NEAR(tip.position[2], 0, 1e-6);
}

TEST(BodyHandFrame, QuaternionsWithoutLengthBecomeTheIdentity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each value defeats a plain normalisation in its own way: zero divides by zero, NaN spreads,
    // and infinity over infinite length is NaN again.
    for (float bad : {0.0f, nan, inf}) {
        SCOPED_TRACE(bad);
        HandFrameSnapshot snap = handWithIk(1);
        snap.forearmValid = 1;
        for (float& v : snap.forearmQuat) v = bad;
        for (float& v : snap.jointQuat[0]) v = bad;
        BodyHandBlock block;
        zeq::bodyHandBlockFromSnapshot(snap, block);
        // The forearm's rotation enters into all the joints, so one bad forearm could spoil the
        // whole block, not just the wrist record.
        for (const auto& r : block.records) {
            for (float v : r.rotation) EXPECT_TRUE(std::isfinite(v));
            for (float v : r.position) EXPECT_TRUE(std::isfinite(v));
        }
        expectRecord(block.records[kWristSlot], {0, 0, 0}, {1, 0, 0, 0});
    }
}

// R of a unit quaternion (w, x, y, z), row by row.
std::array<double, 9> matrixOf(const float q[4]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

TEST(BodyHandFrame, ConjugateRotationEqualsMRMTransposedInEveryBranch) {
    // Near-half turns about x, y and z reach the three non-trace branches
    // with M = I; a small turn the trace branch.
    const double a = 170.0 * M_PI / 180.0;
    // At 170° the half angle is 85°, so w is about 0.087 and the trace 4w² - 1 about -0.97. The
    // first quaternion below has w near 0.96 and a trace of about 2.7.
    const float s = float(std::sin(a / 2)), c = float(std::cos(a / 2));
    const float quats[][4] = {
        {0.96f, 0.1f, 0.2f, 0.17f}, {c, s, 0.02f, 0}, {c, 0, s, 0.03f}, {c, 0.01f, 0, s}};
    // All five are proper rotations (determinant +1), so M R Mᵀ is again a rotation that a
    // quaternion can hold. The second is the axis change of the left hand, the third the right
    // hand's extra half turn.
    const float matrices[][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {-1, 0, 0, 0, 0, 1, 0, 1, 0},
        {-1, 0, 0, 0, -1, 0, 0, 0, 1},
        {0, -1, 0, 1, 0, 0, 0, 0, 1},
        {1, 0, 0, 0, 0.8660254f, -0.5f, 0, 0.5f, 0.8660254f},  // not a permutation
    };
    for (const auto& m : matrices) {
        for (const auto& q0 : quats) {
            // The table's values are only close to unit length, and matrixOf needs it exact up to
            // rounding.
            float n = std::sqrt(q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] + q0[3] * q0[3]);
            float q[4] = {q0[0] / n, q0[1] / n, q0[2] / n, q0[3] / n};
            const auto r = matrixOf(q);
            double expected[9];
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    double sum = 0;
                    for (int k = 0; k < 3; ++k) {
                        // Element (i, j) of M R Mᵀ written out. The last factor is indexed
                        // m[j][l], which is the transpose.
                        for (int l = 0; l < 3; ++l) sum += m[i * 3 + k] * r[k * 3 + l] * m[j * 3 + l];
                    }
                    expected[i * 3 + j] = sum;
                }
            }
            // The call overwrites q, so the expected matrix has to be worked out from the old q
            // before it.
            zeq::conjugateRotation(q[0], q[1], q[2], q[3], m);
            const auto got = matrixOf(q);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << "element " << i;
        }
    }
}

// --- Whole-body view and the step ------------------------------------------------------------

class BodyStep : public ::testing::Test {
protected:
    BodyStep() {
        controller_.attachVizSink(&sink_);
        // Without the body library a step leaves the whole-body view, so the tests start with it
        // present and take it away where that is the point.
        fakes_.bodyIk->available = true;
    }
    // Members are destroyed in reverse order, so sink_ goes before controller_. Detaching it here
    // keeps the controller from holding a pointer to a dead sink.
    ~BodyStep() override { controller_.attachVizSink(nullptr); }

    void feed(const HandFrameSnapshot& snap, int port = 0) { controller_.onHandFrame(snap, 0, port); }

    ScopedAppEnvironment env_;
    Fakes fakes_;
    // Declared after fakes_, whose services it is built from, and before log_, which listens to
    // it.
    AppController controller_{fakes_.services()};
    LogCollector log_{controller_};
    FakeVizSink sink_;
};

TEST_F(BodyStep, EnteringAndLeavingRestoresThePageAndStopsTheBodyPacket) {
    for (const char* page : {"raw", "glb"}) {
        SCOPED_TRACE(page);
        controller_.setViewPage(page);
        zeq::OutputSettings s = controller_.outputSettings();
        s.udpMode = zeq::UdpQ8WholeBody;
        controller_.applyOutputSettings(s);
        // The stored mode is written by hand, apart from the running one, so that a leave that
        // also rewrote the stored value would show.
        QSettings().setValue("output/udp_mode", 2);
        QSignalSpy mode(&controller_, &AppController::bodyIkModeChanged);

        const QString entered = QStringLiteral("PICO 空间定位：点线人=人体点线，模型人=机器人");
        // The log is shared by both rounds of the loop, so the line is counted relative to the
        // start of the round.
        const int enteredBefore = log_.lines().count(entered);
        controller_.setBodyViewActive(true);
        controller_.setViewPage("body");  // the body page is a page while the view is on
        controller_.setBodyViewActive(true);  // entered already: the page is saved once
        EXPECT_EQ(controller_.state().viewPage, "body");
        EXPECT_EQ(sink_.configs.last(), "body/debug");
        EXPECT_EQ(log_.lines().count(entered), enteredBefore + 1);
        // A raw style is refused while the view is on, and the log line says why.
        controller_.setRawStyle("sensor");
        EXPECT_EQ(log_.lines().last(), "全身点线模式中，仅点线手可用");

        const int first = fakes_.output->calls.size();
        sink_.calls.clear();
        controller_.setBodyViewActive(false);
        EXPECT_EQ(controller_.state().viewPage, page);
        // The body frame has to be cleared before the mode changes; the list comparison checks
        // order as well as content.
        EXPECT_EQ(fakes_.output->calls.mid(first), (QStringList{"clearBodyFrame", "setUdpMode(0)"}));
        EXPECT_EQ(controller_.outputSettings().udpMode, 0);
        // Leaving puts the running mode at 0 but does not touch the stored one.
        EXPECT_EQ(QSettings().value("output/udp_mode").toInt(), 2);
        EXPECT_EQ(sink_.calls.first(), "setBodyJoints(0,0)");
        EXPECT_EQ(log_.lines().last(), "已退出全身显示，恢复原手部显示");
        // Two signals in all: the repeated entry sent none. The assertion also guards the access
        // to at(1) below.
        ASSERT_EQ(mode.count(), 2);
        EXPECT_FALSE(mode.at(1).at(0).toBool());
    }
}

TEST_F(BodyStep, TheEntryTestSwitchesTheWholeBodyView) {
    fakes_.tracker->makePicoReady();
    // One poll both enters the view and solves: there is no empty step in between.
    emit fakes_.tracker->polled();
    EXPECT_TRUE(controller_.isBodyViewActive());
    EXPECT_EQ(fakes_.bodyIk->steps, 1);

    // Spatial location switched off: the signal runs the step at once.
    fakes_.tracker->spatialLocate = false;
    QSignalSpy forwarded(&controller_, &AppController::spatialLocateChanged);
    emit fakes_.tracker->spatialLocateChanged(false);
    EXPECT_EQ(forwarded.count(), 1);
    EXPECT_FALSE(controller_.isBodyViewActive());
    // The count stays at 1: the step that leaves the view solves nothing.
    EXPECT_EQ(fakes_.bodyIk->steps, 1);

    struct Case {
        const char* label;
        // Breaks one single condition of a ready setup, so a failure points to that condition.
        std::function<void(apptest::FakeTrackerPoseService&, apptest::FakeBodyIkService&)> spoil;
    };
    const Case cases[] = {
        {"vive source", [](auto& t, auto&) { t.trackerSource = zeq::TrackerSource::Vive; }},
        {"not listening", [](auto& t, auto&) { t.picoListening = false; }},
        {"no valid datagram", [](auto& t, auto&) { t.picoValid = false; }},
        {"no body library", [](auto&, auto& b) { b.available = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both services are made ready again in every round, as the damage done by the previous
        // case would otherwise remain.
        fakes_.tracker->makePicoReady();
        fakes_.bodyIk->available = true;
        controller_.runBodyIkStep();
        // The view must be on before the condition is broken, or finding it off afterwards would
        // prove nothing.
        ASSERT_TRUE(controller_.isBodyViewActive());
        c.spoil(*fakes_.tracker, *fakes_.bodyIk);
        const int steps = fakes_.bodyIk->steps;
        controller_.runBodyIkStep();
        EXPECT_FALSE(controller_.isBodyViewActive());
        EXPECT_EQ(fakes_.bodyIk->steps, steps);
    }
}

TEST_F(BodyStep, StaleTrackerDataSolvesNothingAndKeepsTheView) {
    fakes_.tracker->makePicoReady();
    controller_.runBodyIkStep();
    // The age limit includes 1000 ms: 1001 solves nothing, while the 1000 further down gets past
    // this check and reaches the library's initialisation. Stale data keeps the view, unlike the
    // lost conditions of the test above.
    fakes_.tracker->picoDataAgeMs = 1001;
    controller_.runBodyIkStep();
    EXPECT_EQ(fakes_.bodyIk->steps, 1);
    EXPECT_TRUE(controller_.isBodyViewActive());

    fakes_.tracker->picoDataAgeMs = 1000;
    fakes_.bodyIk->initError = QStringLiteral("body IK 未配置");
    controller_.runBodyIkStep();
    // The log line is the proof that the step went beyond the age check, since the number of
    // solves stays the same either way.
    EXPECT_EQ(log_.lines().last(), "[body_ik] body IK 未配置");
    EXPECT_EQ(fakes_.bodyIk->steps, 1);

    fakes_.bodyIk->initError.clear();
    // A missing frame skips the solve silently, without a log line.
    fakes_.tracker->picoFrame.reset();
    const int lines = log_.lines().size();
    controller_.runBodyIkStep();
    EXPECT_EQ(fakes_.bodyIk->steps, 1);
    EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(BodyStep, HandsWithoutAValidIkResultGoAsAbsent) {
    fakes_.tracker->makePicoReady();
    controller_.runBodyIkStep();
    EXPECT_EQ(fakes_.bodyIk->steps, 1) << "no hand at all still solves";
    EXPECT_FALSE(fakes_.bodyIk->lastValid[0]);
    EXPECT_FALSE(fakes_.bodyIk->lastValid[1]);

    HandFrameSnapshot left = handWithIk(0);
    left.jointPos[0][0] = 1;
    feed(left);
    HandFrameSnapshot rightWithoutIk = handWithIk(1);
    rightWithoutIk.ikValid = 0;
    // The invalid hand gets a position all the same, so if its data were used the block would no
    // longer be all zeros.
    rightWithoutIk.jointPos[0][0] = 1;
    feed(rightWithoutIk, 1);
    controller_.runBodyIkStep();
    EXPECT_TRUE(fakes_.bodyIk->lastValid[0]);
    EXPECT_FALSE(fakes_.bodyIk->lastValid[1]);
    BodyHandBlock expected;
    zeq::bodyHandBlockFromSnapshot(left, expected);
    // Compared byte by byte, so signs of zero count too: the controller has to pass on exactly
    // what the conversion yields for this snapshot.
    EXPECT_EQ(std::memcmp(&fakes_.bodyIk->lastBlocks[0], &expected, sizeof expected), 0);
    const BodyHandBlock zero{};
    // An absent hand is sent as a zeroed block, not as the data that came with the invalid result.
    EXPECT_EQ(std::memcmp(&fakes_.bodyIk->lastBlocks[1], &zero, sizeof zero), 0);
}

TEST_F(BodyStep, TheBodyFrameCarriesTheControllersAsLaidOut) {
    fakes_.tracker->makePicoReady();
    // The frame has one byte per hand for the buttons, the low one: 0x1234 arrives as 0x34 and
    // 0xABCD as 0xCD.
    fakes_.tracker->controllers.leftButtons = 0x1234;
    fakes_.tracker->controllers.rightButtons = 0xABCD;
    fakes_.tracker->controllers.leftStick[0] = 0.1f;
    fakes_.tracker->controllers.leftStick[1] = -0.2f;
    fakes_.tracker->controllers.rightStick[0] = 0.3f;
    fakes_.tracker->controllers.rightStick[1] = -0.4f;
    // All eight bytes differ, so a truncated or reordered value would show.
    fakes_.tracker->connections = 0x0102030405060708ull;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    controller_.runBodyIkStep();
    ASSERT_EQ(fakes_.output->bodyFrames, 1);
    EXPECT_EQ(fakes_.output->bodyButtons[0], 0x34);
    EXPECT_EQ(fakes_.output->bodyButtons[1], 0xCD);
    const float sticks[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fakes_.output->bodySticks[i], sticks[i]);
    EXPECT_EQ(fakes_.output->bodyConnections, 0x0102030405060708ull);
    // The stamp is in nanoseconds but made from whole milliseconds, so nothing is left below
    // 1000000. Dividing it back allows the comparison with the wall clock read before the step.
    EXPECT_EQ(fakes_.output->bodyStampNs % 1000000ull, 0u);
    EXPECT_GE(static_cast<qint64>(fakes_.output->bodyStampNs / 1000000ull), before);
}

TEST_F(BodyStep, JointUpdatesAndViewPushesAreThrottledOnTheSteadyClock) {
    fakes_.tracker->makePicoReady();
    QSignalSpy joints(&controller_, &AppController::bodyIkJointsUpdated);
    struct Step {
        std::int64_t advanceMs;
        int joints;  // emissions so far
        int pushes;  // body pushes so far
    };
    // At 0, 50, 101, 111 and 117 ms from the start. The signal is held back at 50 ms and sent at
    // 101. The push is held back 10 ms after the one at 101 and goes out 16 ms after it, so the
    // wait counts from the last push, not from the last step.
    const Step steps[] = {{0, 1, 1}, {50, 1, 2}, {51, 2, 3}, {10, 2, 3}, {6, 2, 4}};
    for (const Step& s : steps) {
        fakes_.clockMs += s.advanceMs;
        controller_.runBodyIkStep();
        EXPECT_EQ(joints.count(), s.joints) << "at " << fakes_.clockMs;
        EXPECT_EQ(sink_.count("setBodyJoints(1,3)"), s.pushes) << "at " << fakes_.clockMs;
    }
    // A wall-clock step back does not reach the steady clock; the clock
    // itself never goes back, so 101 ms on is a second emission again.
    fakes_.clockMs += 101;
    controller_.runBodyIkStep();
    EXPECT_EQ(joints.count(), 3);

    // A hidden view gets no body.
    controller_.setVizVisible(false);
    EXPECT_TRUE(fakes_.publisher->hidden);
    fakes_.clockMs += 200;
    controller_.runBodyIkStep();
    // Four pushes from the table and one from the step 101 ms later make five. The hidden step
    // adds none, although 200 ms have passed.
    EXPECT_EQ(sink_.count("setBodyJoints(1,3)"), 5);
    controller_.setVizVisible(true);
    EXPECT_TRUE(fakes_.publisher->visible);
    EXPECT_FALSE(fakes_.publisher->hidden);
}

TEST_F(BodyStep, ShowingTheViewOutsideTheBodyViewClearsAnyBody) {
    const int schedules = fakes_.publisher->schedules.load();
    controller_.setVizVisible(true);
    // Just the last two calls are taken, since earlier ones may stand before them. The view is
    // shown first and then cleared of any body.
    EXPECT_EQ(sink_.calls.mid(sink_.calls.size() - 2),
              (QStringList{"setEmbedVisible(1)", "setBodyJoints(0,0)"}));
    EXPECT_EQ(fakes_.publisher->schedules.load(), schedules + 1);
    sink_.calls.clear();
    controller_.setVizVisible(false);
    // Hiding needs no clearing; the next showing does that.
    EXPECT_EQ(sink_.calls, QStringList{"setEmbedVisible(0)"});
}

TEST_F(BodyStep, ThePicoSourceClearsBothMarkersOnEveryUpdate) {
    fakes_.tracker->trackerSource = zeq::TrackerSource::Pico;
    // The markers are cleared whether or not spatial location is on, so the flag must not leak
    // into them.
    for (bool spatial : {true, false}) {
        fakes_.tracker->spatialLocate = spatial;
        sink_.forearmPoses.clear();
        QSignalSpy source(&controller_, &AppController::trackerSourceChanged);
        emit fakes_.tracker->sourceChanged(zeq::TrackerSource::Pico);
        EXPECT_EQ(source.count(), 1);
        ASSERT_EQ(sink_.forearmPoses.size(), 2u);
        for (const auto& m : sink_.forearmPoses) {
            EXPECT_FALSE(m.valid);
            EXPECT_FALSE(m.spatial);
            EXPECT_FALSE(m.display);
        }
        EXPECT_EQ(sink_.forearmPoses[0].hand, 'L');
        EXPECT_EQ(sink_.forearmPoses[1].hand, 'R');
    }
    // A poll with the Pico source runs the step only.
    sink_.forearmPoses.clear();
    // The clearing hangs on the source change, not on the poll, so polling leaves the sink alone
    // here.
    emit fakes_.tracker->polled();
    EXPECT_TRUE(sink_.forearmPoses.empty());
}

TEST_F(BodyStep, AViveMarkerNeedsASerialARowAndAStreamingHand) {
    zeq::TrackerPose row;
    row.serial = QStringLiteral("LHR-1");
    row.poseValid = true;
    fakes_.tracker->viveRows = {row};
    // Serial, row and pose all fit for the left hand, so the missing stream is what makes the
    // marker invalid. The spatial and display flags are passed on regardless.
    fakes_.tracker->serials[0] = row.serial;
    fakes_.tracker->spatialLocate = true;
    fakes_.tracker->pointDisplay = true;
    emit fakes_.tracker->polled();  // Vive: the markers, then the step
    ASSERT_EQ(sink_.forearmPoses.size(), 2u);
    EXPECT_FALSE(sink_.forearmPoses[0].valid) << "no worker for the left hand";
    EXPECT_TRUE(sink_.forearmPoses[0].spatial);
    EXPECT_TRUE(sink_.forearmPoses[0].display);
}

TEST_F(BodyStep, TrackerCommandsAreForwarded) {
    controller_.setTrackerSource(zeq::TrackerSource::Pico);
    QString error;
    // The refusal and its text have to come back through the controller unchanged.
    EXPECT_FALSE(controller_.connectPico(16001, &error));
    EXPECT_EQ(error, "pico refused");
    EXPECT_TRUE(controller_.setTrackerOrigin("A"));
    controller_.resetTrackerOrigin();
    controller_.setSpatialLocateEnabled(true);
    controller_.setTrackerPointDisplayEnabled(true);
    // The whole list is compared, so an extra or reordered call to the tracker fails as well.
    EXPECT_EQ(fakes_.tracker->calls,
              (QStringList{"setSource(1)", "connectPico(16001)", "setOrigin(A)", "resetOrigin",
                           "setSpatialLocateEnabled(1)", "setPointDisplayEnabled(1)"}));
    controller_.setWristTrackerSerial(1, "B");
    EXPECT_EQ(controller_.wristTrackerSerial(1), "B");
    // Setting an offset only makes it pending; the applied one stays at zero until
    // applyWristOffsets takes it over.
    controller_.setWristOffset(1, 1, 2, 3);
    EXPECT_EQ(controller_.appliedWristOffset(1), (std::array<double, 3>{0, 0, 0}));
    controller_.applyWristOffsets();
    EXPECT_EQ(controller_.pendingWristOffset(1), (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(controller_.appliedWristOffset(1), (std::array<double, 3>{1, 2, 3}));
    controller_.setHalfBodyMode(true);
    // Compared as an optional, so a mode that was never passed on fails just like a false one.
    EXPECT_EQ(fakes_.bodyIk->halfBody, std::optional<bool>(true));
}

}  // namespace
