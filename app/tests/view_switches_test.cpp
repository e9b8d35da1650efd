// The view configuration, the display switches and the AHRS switches of the
// controller: accepted names, stored keys, what reaches the view and the
// frame publisher, and what is announced.

#include "controller_test_support.h"

#include <zeq/app_controller.h>

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace {

using apptest::Fakes;
using apptest::FakeVizSink;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::AppState;

// Drives the controller's view, filter and AHRS setters and checks what each leaves behind: the
// AppState field, the stored setting, the calls recorded by a fake view or fake publisher, and the
// stateChanged count. The fixture builds the controller on fake services and attaches sink_ at
// once. Attaching already pushes a configuration and the display switches, so tests clear the
// recorded calls or count from a known start before they compare.
class ViewSwitches : public ::testing::Test {
protected:
    ViewSwitches() { controller_.attachVizSink(&sink_); }
    // sink_ is declared after controller_ and so is destroyed before it. Detaching here keeps the
    // controller from holding a pointer to a dead view.
    ~ViewSwitches() override { controller_.attachVizSink(nullptr); }

    QVariant stored(const char* key) const { return QSettings().value(QLatin1String(key)); }

    // Declaration order matters: the environment must stand before the controller is built and
    // outlast it, and the fakes must exist before services() is called on them.
    ScopedAppEnvironment env_;
    Fakes fakes_;
    AppController controller_{fakes_.services()};
    LogCollector log_{controller_};
    FakeVizSink sink_;
};

// Names outside the accepted sets, one table for all the name switches.
TEST_F(ViewSwitches, NamesAreMappedOntoTheAcceptedSets) {
    using Setter = void (AppController::*)(const QString&);
    struct Case {
        const char* label;
        // A member pointer lets one loop drive all the string setters, while field picks the state
        // member that belongs to each.
        Setter set;
        QString given;
        std::function<QString(const AppState&)> field;
        QString expected;
        const char* key;  // stored setting, or null
    };
    // The rows share one controller and run in order, so each starts from the state the previous
    // ones left. The fallback depends on the setter: "oneeuro" becomes "medium" for the trajectory
    // filter but "none" for the forearm filter, while an unknown trajectory name becomes "none".
    const Case cases[] = {
        {"page body outside the body view", &AppController::setViewPage, "body",
         [](const AppState& s) { return s.viewPage; }, "glb", nullptr},
        {"page raw", &AppController::setViewPage, "raw", [](const AppState& s) { return s.viewPage; },
         "raw", "view/page"},
        {"page unknown", &AppController::setViewPage, "xyz",
         [](const AppState& s) { return s.viewPage; }, "glb", "view/page"},
        {"raw style unknown", &AppController::setRawStyle, "xyz",
         [](const AppState& s) { return s.rawStyle; }, "trackball", "view/raw_style"},
        {"raw style sensor", &AppController::setRawStyle, "sensor",
         [](const AppState& s) { return s.rawStyle; }, "sensor", "view/raw_style"},
        {"hand style unknown", &AppController::setHandStyle, "metal",
         [](const AppState& s) { return s.handStyle; }, "debug", "view/hand_style"},
        {"hand style capsule", &AppController::setHandStyle, "capsule",
         [](const AppState& s) { return s.handStyle; }, "capsule", "view/hand_style"},
        {"body hand style unknown", &AppController::setBodyHandStyle, "bone",
         [](const AppState& s) { return s.bodyHandStyle; }, "debug", nullptr},
        {"body hand style mesh", &AppController::setBodyHandStyle, "mesh",
         [](const AppState& s) { return s.bodyHandStyle; }, "mesh", nullptr},
        {"light flat", &AppController::setLight, "flat", [](const AppState& s) { return s.light; },
         "flat", "view/light"},
        {"light unknown", &AppController::setLight, "dark", [](const AppState& s) { return s.light; },
         "lit", "view/light"},
        {"trajectory oneeuro", &AppController::setTrajectoryFilter, "oneeuro",
         [](const AppState& s) { return s.trajectoryFilter; }, "medium", nullptr},
        {"trajectory unknown", &AppController::setTrajectoryFilter, "heavy",
         [](const AppState& s) { return s.trajectoryFilter; }, "none", nullptr},
        {"trajectory strong", &AppController::setTrajectoryFilter, "strong",
         [](const AppState& s) { return s.trajectoryFilter; }, "strong", nullptr},
        {"forearm oneeuro", &AppController::setForearmFilter, "oneeuro",
         [](const AppState& s) { return s.forearmFilter; }, "none", "view/forearm_filter"},
        {"forearm weak", &AppController::setForearmFilter, "weak",
         [](const AppState& s) { return s.forearmFilter; }, "weak", "view/forearm_filter"},
        {"body filter unknown", &AppController::setBodyFilter, "",
         [](const AppState& s) { return s.bodyFilter; }, "none", "view/body_filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        (controller_.*c.set)(c.given);
        EXPECT_EQ(c.field(controller_.state()), c.expected);
        if (c.key) {
            EXPECT_EQ(stored(c.key).toString(), c.expected);
        }
    }
    // The three trajectory rows carry a null key and are covered here instead: that filter is
    // never written to the settings.
    EXPECT_FALSE(QSettings().contains("view/trajectory_filter"));
}

TEST_F(ViewSwitches, RawStyleSwitchesToTheRawPageAndLogsTheStyle) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    // The unknown style falls back to trackball, and the page moves from glb to raw in the same
    // call. Both together make a single announcement.
    controller_.setRawStyle("xyz");
    EXPECT_EQ(controller_.state().viewPage, "raw");
    EXPECT_EQ(stored("view/page").toString(), "raw");
    EXPECT_EQ(log_.lines().last(), "传感器页面 → trackball");
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(sink_.configs.last(), "raw/debug");

    // Unchanged on the raw page: the configuration is pushed again, nothing else.
    const int lines = log_.lines().size();
    controller_.setRawStyle("trackball");
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(log_.lines().size(), lines);
    // One configuration from attaching in the fixture, one from the switch to the raw page, one
    // from the repeated call.
    EXPECT_EQ(sink_.configs.size(), 3);
}

TEST_F(ViewSwitches, TheCurrentHandStyleOnTheRawPageSwitchesBackToTheModel) {
    controller_.setViewPage("raw");
    // With the key removed, finding it again below proves that the style is written even though
    // its value did not change.
    QSettings().remove("view/hand_style");
    QSignalSpy states(&controller_, &AppController::stateChanged);
    // The style equals the current one, so the page change alone has to cause the log line and the
    // announcement.
    controller_.setHandStyle(controller_.state().handStyle);
    EXPECT_EQ(controller_.state().viewPage, "glb");
    EXPECT_EQ(stored("view/page").toString(), "glb");
    EXPECT_EQ(stored("view/hand_style").toString(), "debug");
    EXPECT_EQ(log_.lines().last(), "手型 → debug");
    EXPECT_EQ(states.count(), 1);

    controller_.setHandStyle("debug");  // unchanged on the model page
    EXPECT_EQ(states.count(), 1);
}

TEST_F(ViewSwitches, UnchangedValuesPushOrRepeatTheirViewCallWithoutAnnouncing) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    const int configs = sink_.configs.size();
    controller_.setViewPage("glb");
    controller_.setLight("lit");
    controller_.setShowTrajectory(false);
    controller_.setShowTrackPoints(false);
    controller_.setTrajectoryFilter("very_strong");
    controller_.setBodyHandStyle("debug");
    // Each of the six setters above pushes one configuration although its value is already set.
    EXPECT_EQ(sink_.configs.size(), configs + 6);
    sink_.calls.clear();
    controller_.setForearmFilter("medium");
    controller_.setBodyFilter("medium");
    controller_.setCapsuleThicknessPercent(0, 0);
    controller_.setWristRotationEnabled(false);
    // The odd one out: five setters are called in this group but four calls are expected, because
    // an unchanged coil root switch does not reach the view.
    controller_.setShowCoilRootPose(false);
    EXPECT_EQ(sink_.calls, (QStringList{"setForearmFilter(medium)", "setBodyFilter(medium)",
                                        "setCapsuleThickness(0,1.000)", "setWristRotation(0)"}));
    EXPECT_EQ(states.count(), 0);
}

TEST_F(ViewSwitches, CapsuleThicknessIsClampedAndScaled) {
    struct Case {
        int finger;
        int percent;
        int stored;
        QString call;  // empty: ignored
    };
    // The percentage is clamped to -30..30 and reaches the view as 1 + percent / 100. So 45 is
    // stored as 30 and sent as 1.300, -45 as -30 and 0.700, while 12 passes unchanged as 1.120.
    // Fingers outside 0..4 are ignored.
    const Case cases[] = {
        {2, 45, 30, "setCapsuleThickness(2,1.300)"},
        {4, -45, -30, "setCapsuleThickness(4,0.700)"},
        {0, 12, 12, "setCapsuleThickness(0,1.120)"},
        {-1, 10, 0, {}},
        {5, 10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finger);
        // Cleared calls and a new spy make the expectations below count for this row alone.
        sink_.calls.clear();
        QSignalSpy states(&controller_, &AppController::stateChanged);
        controller_.setCapsuleThicknessPercent(c.finger, c.percent);
        // The ignored rows must leave the loop body here, since -1 and 5 are no valid index into
        // capsuleThicknessPercent below.
        if (c.call.isEmpty()) {
            EXPECT_TRUE(sink_.calls.isEmpty());
            EXPECT_EQ(states.count(), 0);
            continue;
        }
        EXPECT_EQ(sink_.calls, QStringList{c.call});
        EXPECT_EQ(controller_.state().capsuleThicknessPercent[c.finger], c.stored);
        EXPECT_EQ(states.count(), 1);
    }
}

TEST_F(ViewSwitches, CoilRootAxesShownTwiceMakeOneViewCallAndNoAnnouncement) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    sink_.calls.clear();
    controller_.setShowCoilRootPose(true);
    controller_.setShowCoilRootPose(true);
    EXPECT_EQ(sink_.calls, QStringList{"setShowSourceAxes(1)"});
    EXPECT_TRUE(controller_.state().showCoilRootPose);
    // The state field did change, but without stateChanged, so a listener that waits for the
    // signal will not notice this switch.
    EXPECT_EQ(states.count(), 0);
}

TEST_F(ViewSwitches, AttachingPushesTheConfigurationThenEveryDisplaySwitchInOrder) {
    // Both values are set before the new view exists. It must still receive them on attaching:
    // "strong" for the forearm and 1.200 for finger 1, from 20 percent.
    controller_.setForearmFilter("strong");
    controller_.setCapsuleThicknessPercent(1, 20);
    FakeVizSink view;
    controller_.attachVizSink(&view);
    EXPECT_EQ(view.calls, (QStringList{"applyViewConfig", "setShowSourceAxes(0)", "setWristRotation(0)",
                                       "setForearmFilter(strong)", "setBodyFilter(medium)",
                                       "setCapsuleThickness(0,1.000)", "setCapsuleThickness(1,1.200)",
                                       "setCapsuleThickness(2,1.000)", "setCapsuleThickness(3,1.000)",
                                       "setCapsuleThickness(4,1.000)"}));
    // A view keeping the interface's defaults takes the same calls harmlessly.
    apptest::MinimalVizSink minimal;
    controller_.attachVizSink(&minimal);
    EXPECT_EQ(minimal.configs, 1);
    controller_.setShowCoilRootPose(true);
    controller_.setCapsuleThicknessPercent(3, 5);
    // view and minimal are locals that end with this test, so the controller is given back the
    // fixture's sink before they go.
    controller_.attachVizSink(&sink_);
}

TEST_F(ViewSwitches, CoilRootPoseAnswersOnlyForAReportedHandAndRealOutputs) {
    // The sevens are markers: a refused call must not write to its outputs, which the last line
    // checks on the first element.
    float position[3] = {7, 7, 7};
    float rotation[4] = {7, 7, 7, 7};
    EXPECT_FALSE(controller_.coilRootPose(2, position, rotation));
    EXPECT_FALSE(controller_.coilRootPose(-1, position, rotation));
    EXPECT_FALSE(controller_.coilRootPose(0, nullptr, rotation));
    EXPECT_FALSE(controller_.coilRootPose(0, position, nullptr));
    // The hand index and both outputs are valid here, so the missing report is the only cause of
    // the refusal.
    EXPECT_FALSE(controller_.coilRootPose(0, position, rotation)) << "nothing reported yet";
    EXPECT_EQ(position[0], 7.0f);
}

TEST_F(ViewSwitches, AhrsOffsetsAreClampedAndStoredOnlyOnChange) {
    QSignalSpy states(&controller_, &AppController::stateChanged);
    // Each angle is clamped to -180..180 on its own: 200 becomes 180, -200 becomes -180, and 45
    // stays.
    controller_.setAhrsOffsets(200, -200, 45);
    const AppState s = controller_.state();
    EXPECT_EQ(s.ahrsRollOffsetDeg, 180);
    EXPECT_EQ(s.ahrsPitchOffsetDeg, -180);
    EXPECT_EQ(s.ahrsYawOffsetDeg, 45);
    EXPECT_EQ(stored("ahrs/roll_offset_deg").toInt(), 180);
    EXPECT_EQ(stored("ahrs/pitch_offset_deg").toInt(), -180);
    EXPECT_EQ(stored("ahrs/yaw_offset_deg").toInt(), 45);
    EXPECT_EQ(fakes_.publisher->offsets, (std::vector<int>{180, -180, 45}));
    EXPECT_EQ(states.count(), 1);
    EXPECT_TRUE(fakes_.publisher->republished.isEmpty()) << "follow is off";

    // The removed key is a probe: any write of the offsets would bring it back. The comparison has
    // to come after clamping, since 999 and -999 end up as the 180 and -180 already set.
    QSettings().remove("ahrs/yaw_offset_deg");
    controller_.setAhrsOffsets(180, -180, 45);
    controller_.setAhrsOffsets(999, -999, 45);
    EXPECT_FALSE(QSettings().contains("ahrs/yaw_offset_deg"));
    EXPECT_EQ(states.count(), 1);

    controller_.setAhrsFollow(true);
    // Turning follow on republishes by itself, so those entries are dropped to leave only what the
    // offset change causes.
    fakes_.publisher->republished.clear();
    controller_.setAhrsOffsets(0, 0, 0);
    EXPECT_EQ(fakes_.publisher->republished, (QStringList{"0/-1", "1/-1"}));
}

TEST_F(ViewSwitches, AhrsFollowAndWristRotationExcludeEachOther) {
    // Wrist rotation is on first, so enabling follow has something to switch off.
    controller_.setWristRotationEnabled(true);
    ASSERT_TRUE(controller_.state().wristRotationEnabled);
    QSignalSpy states(&controller_, &AppController::stateChanged);
    sink_.calls.clear();

    controller_.setAhrsFollow(true);
    EXPECT_TRUE(controller_.state().ahrsFollow);
    EXPECT_FALSE(controller_.state().wristRotationEnabled);
    // The view hears of follow only through the wrist rotation being turned off.
    EXPECT_EQ(sink_.calls, QStringList{"setWristRotation(0)"});
    EXPECT_EQ(log_.lines().last(), "AHRS 姿态跟随已启用，当前姿态自动归零");
    EXPECT_TRUE(stored("ahrs/follow").toBool());
    EXPECT_EQ(*fakes_.publisher->ahrsFollow, true);
    EXPECT_EQ(fakes_.publisher->republished, (QStringList{"0/-1", "1/-1"}));

    // Unchanged: republish only.
    const int announced = states.count();
    controller_.setAhrsFollow(true);
    EXPECT_EQ(states.count(), announced);
    // Two entries from enabling follow and two from the repeated call, one per hand each time.
    EXPECT_EQ(fakes_.publisher->republished.size(), 4);

    controller_.setWristRotationEnabled(true);
    EXPECT_FALSE(controller_.state().ahrsFollow);
    EXPECT_TRUE(controller_.state().wristRotationEnabled);
    // Searches the whole log, because the message about follow need not be the last one.
    EXPECT_TRUE(log_.contains("AHRS 姿态跟随已关闭"));
    EXPECT_EQ(*fakes_.publisher->ahrsFollow, false);
}

TEST_F(ViewSwitches, ZeroingReportsWhetherAnyHandHadAnAttitude) {
    controller_.zeroAhrs();
    EXPECT_EQ(log_.lines().last(), "AHRS 归零失败：尚未收到有效 TX IMU 姿态");
    EXPECT_TRUE(fakes_.publisher->republished.isEmpty());

    // Only hand 1 gets an attitude. That is enough for zeroing to succeed, and only that hand is
    // republished.
    fakes_.publisher->attitude[1] = true;
    controller_.zeroAhrs();
    EXPECT_EQ(log_.lines().last(), "AHRS 当前姿态已归零");
    EXPECT_EQ(fakes_.publisher->republished, QStringList{"1/-1"});
    // The failed attempt counts as well: the controller asks the publisher each time and words its
    // message by the outcome.
    EXPECT_EQ(fakes_.publisher->zeroes, 2);
}

}  // namespace
