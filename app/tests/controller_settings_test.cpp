// The settings the controller reads at construction and their fall-backs.

#include "controller_test_support.h"

#include <zeq/app_controller.h>

#include <QSettings>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

using apptest::Fakes;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::AppState;

// One row of the table: the name used in failure output, the keys written before the controller is
// built, and the checks run after it.
struct SettingsCase {
    const char* name;
    std::vector<std::pair<const char*, QVariant>> stored;
    // Checks the controller's state, its output record and the store after
    // construction.
    std::function<void(const AppState&, const zeq::OutputSettings&, QSettings&,
                       const ScopedAppEnvironment&)>
        check;
};

// The table is a function-local static, so it is built on the first call, and the reference stays
// valid for the rest of the run.
const std::vector<SettingsCase>& settingsCases() {
    static const std::vector<SettingsCase> cases = {
        {"fresh store",
         {},
         [](const AppState& s, const zeq::OutputSettings& o, QSettings& store,
            const ScopedAppEnvironment& env) {
             EXPECT_EQ(s.handTopology, 0);
             EXPECT_EQ(s.handMode, 1);
             EXPECT_FALSE(s.handsIdentified);
             EXPECT_TRUE(s.leftPort.isEmpty());
             EXPECT_TRUE(s.rightPort.isEmpty());
             EXPECT_EQ(s.baudRate, 921600);
             EXPECT_EQ(s.viewPage, "glb");
             EXPECT_EQ(s.rawStyle, "sensor");
             EXPECT_EQ(s.handStyle, "debug");
             EXPECT_EQ(s.light, "lit");
             EXPECT_EQ(s.forearmFilter, "medium");
             EXPECT_EQ(s.bodyFilter, "medium");
             EXPECT_TRUE(s.enableZupt);
             EXPECT_FALSE(s.enablePureMag);
             EXPECT_FALSE(s.ahrsFollow);
             EXPECT_EQ(s.ahrsRollOffsetDeg, 0);
             EXPECT_EQ(s.ahrsPitchOffsetDeg, 0);
             EXPECT_EQ(s.ahrsYawOffsetDeg, 0);
             EXPECT_FALSE(o.udpEnabled);
             EXPECT_EQ(o.udpMode, 0);
             EXPECT_EQ(o.coordFrame, 1);
             EXPECT_EQ(o.udpTargetIp, "127.0.0.1");
             EXPECT_EQ(o.udpTargetPort, 15001);
             EXPECT_EQ(o.sendHz, 120);
             EXPECT_FALSE(o.recordEnabled);
             // With no directory stored, recordings go to the environment's data root.
             EXPECT_EQ(o.storageDirectory, env.dataRoot());
             EXPECT_EQ(o.recordFileFormat, 0);
             EXPECT_EQ(store.value("connection/hand_topology").toInt(), 0);
         }},
        {"old hand mode 2 becomes two gloves",
         {{"connection/hand_mode", 2}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings& store,
            const ScopedAppEnvironment&) {
             // The old hand mode only decides the topology. The hand mode in the state is 1
             // although 2 is stored.
             EXPECT_EQ(s.handTopology, 1);
             EXPECT_EQ(s.handMode, 1);
             EXPECT_EQ(store.value("connection/hand_topology").toInt(), 1);
             // The topology is written back under its new key, while the old key keeps its value.
             EXPECT_EQ(store.value("connection/hand_mode").toInt(), 2);
         }},
        {"old hand mode 0 becomes one glove",
         {{"connection/hand_mode", 0}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings& store,
            const ScopedAppEnvironment&) {
             EXPECT_EQ(s.handTopology, 0);
             EXPECT_EQ(store.value("connection/hand_topology").toInt(), 0);
         }},
        {"topology above range",
         {{"connection/hand_topology", 7}, {"connection/hand_mode", 0}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // 7 is limited to 1. The stored hand mode 0 would have given 0, so a topology that is
             // present wins over the old key.
             EXPECT_EQ(s.handTopology, 1);
         }},
        {"topology below range",
         {{"connection/hand_topology", -3}, {"connection/hand_mode", 2}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // The same from below: -3 becomes 0, although hand mode 2 alone would have given 1.
             EXPECT_EQ(s.handTopology, 0);
         }},
        {"topology that is no number",
         {{"connection/hand_topology", "two"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // Text that does not convert to a number counts as 0, one glove.
             EXPECT_EQ(s.handTopology, 0);
         }},
        {"one glove with only port 2 set moves it to port 1",
         {{"connection/hand_topology", 0}, {"connection/right_port", "  /dev/ttyUSB3 "}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings& store,
            const ScopedAppEnvironment&) {
             // The blanks around the stored name are trimmed. Port 2 keeps its value, so
             // afterwards both ports name the same device.
             EXPECT_EQ(s.leftPort, "/dev/ttyUSB3");
             EXPECT_EQ(s.rightPort, "/dev/ttyUSB3");
             // The port taken over is also saved, so the next start finds port 1 filled.
             EXPECT_EQ(store.value("connection/left_port").toString(), "/dev/ttyUSB3");
         }},
        {"two gloves keep an empty port 1",
         {{"connection/hand_topology", 1}, {"connection/right_port", "/dev/ttyUSB3"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings& store,
            const ScopedAppEnvironment&) {
             // With two gloves each port belongs to its own glove, so the empty one is neither
             // filled from the other nor written to the store.
             EXPECT_TRUE(s.leftPort.isEmpty());
             EXPECT_FALSE(store.contains("connection/left_port"));
         }},
        {"baud rate taken as it is",
         {{"connection/baud_rate", 115200}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             EXPECT_EQ(s.baudRate, 115200);
         }},
        {"view texts of the past and of no kind",
         {{"view/hand_style", "metal"},
          {"view/page", "body"},
          {"view/forearm_filter", "oneeuro"},
          {"view/body_filter", "strong"},
          {"view/raw_style", "Trackball"},
          {"view/light", "flat"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // A style name from the past is translated to its present one, while an unknown page
             // or filter below falls back to the default.
             EXPECT_EQ(s.handStyle, "mesh");
             EXPECT_EQ(s.viewPage, "glb");
             EXPECT_EQ(s.forearmFilter, "medium");
             EXPECT_EQ(s.bodyFilter, "strong");
             // The comparison is case-sensitive: "Trackball" with a capital is unknown and gives
             // "sensor", while the lower-case word is kept in the next row.
             EXPECT_EQ(s.rawStyle, "sensor");
             EXPECT_EQ(s.light, "flat");
         }},
        {"kept view texts",
         {{"view/hand_style", "mech"}, {"view/page", "raw"}, {"view/raw_style", "trackball"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // "mech" is a second older name that leads to the same style as "metal".
             EXPECT_EQ(s.handStyle, "mesh");
             EXPECT_EQ(s.viewPage, "raw");
             EXPECT_EQ(s.rawStyle, "trackball");
         }},
        {"unknown hand style",
         {{"view/hand_style", "plush"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // A name that is neither current nor old gives the default "debug", not "mesh".
             EXPECT_EQ(s.handStyle, "debug");
         }},
        {"attitude offsets clamped",
         {{"ahrs/yaw_offset_deg", 500}, {"ahrs/roll_offset_deg", -999}, {"ahrs/pitch_offset_deg", "abc"}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // The offset is cut off at the limit and not wrapped round: 500 becomes 180, not 140.
             // Likewise -999 becomes -180, and text becomes 0.
             EXPECT_EQ(s.ahrsYawOffsetDeg, 180);
             EXPECT_EQ(s.ahrsRollOffsetDeg, -180);
             EXPECT_EQ(s.ahrsPitchOffsetDeg, 0);
         }},
        {"solver and follow switches",
         {{"solver/enable_zupt", false}, {"solver/enable_pure_mag", true}, {"ahrs/follow", true}},
         [](const AppState& s, const zeq::OutputSettings&, QSettings&, const ScopedAppEnvironment&) {
             // All three values are the opposite of their defaults, so a key that was not read
             // would show up here.
             EXPECT_FALSE(s.enableZupt);
             EXPECT_TRUE(s.enablePureMag);
             EXPECT_TRUE(s.ahrsFollow);
         }},
        {"output values out of range and retired keys",
         {{"output/udp_mode", 9},
          {"output/record_file_format", 5},
          {"output/export_coord_frame", 0},
          {"output/udp_send_hz", 60},
          {"output/udp_target_ip", "10.0.0.7"},
          {"output/udp_target_port", 0},
          {"output/storage_directory", "/srv/takes"}},
         [](const AppState&, const zeq::OutputSettings& o, QSettings& store,
            const ScopedAppEnvironment&) {
             // A mode or format out of range goes back to 0 and is not moved to the nearest valid
             // value.
             EXPECT_EQ(o.udpMode, 0);
             EXPECT_EQ(o.recordFileFormat, 0);
             // The coordinate frame and the send rate no longer come from the store: 0 and 60 were
             // stored, yet 1 and 120 are used.
             EXPECT_EQ(o.coordFrame, 1);
             EXPECT_EQ(o.sendHz, 120);
             EXPECT_EQ(o.udpTargetIp, "10.0.0.7");
             // Port 0 is no usable target, so the default port takes its place.
             EXPECT_EQ(o.udpTargetPort, 15001);
             EXPECT_EQ(o.storageDirectory, "/srv/takes");
             // The two retired keys are also removed from the store during construction.
             EXPECT_FALSE(store.contains("output/export_coord_frame"));
             EXPECT_FALSE(store.contains("output/udp_send_hz"));
         }},
        {"output values kept",
         {{"output/udp_mode", 3}, {"output/record_file_format", 1}, {"output/udp_target_port", 9000}},
         [](const AppState&, const zeq::OutputSettings& o, QSettings&, const ScopedAppEnvironment&) {
             EXPECT_EQ(o.udpMode, 3);
             EXPECT_EQ(o.recordFileFormat, 1);
             EXPECT_EQ(o.udpTargetPort, 9000);
             // Stored targets and formats do not start anything: sending and recording are still
             // off after construction.
             EXPECT_FALSE(o.udpEnabled);
             EXPECT_FALSE(o.recordEnabled);
         }},
    };
    return cases;
}

TEST(ControllerSettings, ReadAtConstructionWithFallBacks) {
    for (const SettingsCase& c : settingsCases()) {
        SCOPED_TRACE(c.name);
        // Each row gets its own environment. Without that, the port saved by the one-glove row
        // would still be there when the two-glove row checks that the key is absent.
        ScopedAppEnvironment env;
        {
            // The block ends before the controller is built. QSettings writes pending changes when
            // it is destroyed, so the values are in place by then.
            QSettings store;
            for (const auto& [key, value] : c.stored) store.setValue(QString::fromLatin1(key), value);
        }
        Fakes fakes;
        AppController controller(fakes.services());
        // Opened after construction, so the checks can see what the controller wrote back or
        // removed.
        QSettings store;
        c.check(controller.state(), controller.outputSettings(), store, env);
    }
}

// The record read at start goes to the output coordinator field by field,
// in the coordinator's order.
TEST(ControllerSettings, OutputSettingsReachTheCoordinatorInOrder) {
    ScopedAppEnvironment env;
    {
        QSettings store;
        // Mode 4 is still within range, as the expected call shows, whereas 9 in the table above
        // is not.
        store.setValue("output/udp_mode", 4);
        store.setValue("output/udp_target_ip", "192.168.1.20");
        // 70000 is above 65535, the highest port number, so the default 15001 is expected both in
        // the call and in the controller's record.
        store.setValue("output/udp_target_port", 70000);
    }
    Fakes fakes;
    AppController controller(fakes.services());
    const QStringList expected = {
        "setUdpTarget(192.168.1.20,15001)",
        "setUdpMode(4)",
        "setExportCoordFrame(1)",
        "setUdpSendHz(120)",
        "setUdpEnabled(0)",
        QStringLiteral("setStorageDirectory(%1)").arg(env.dataRoot()),
        "setRecordFileFormat(0)",
        "setRecording(0)",
    };
    // The whole list is compared, so a missing, additional or reordered call fails. Target and
    // mode come before the call that switches sending on or off, and the directory and format come
    // before the one for recording.
    EXPECT_EQ(fakes.output->calls, expected);
    EXPECT_EQ(controller.outputSettings().udpTargetPort, 15001);
}

TEST(ControllerSettings, AttitudeSettingsReachThePublisher) {
    ScopedAppEnvironment env;
    {
        QSettings store;
        store.setValue("ahrs/follow", true);
        store.setValue("ahrs/roll_offset_deg", 10);
        store.setValue("ahrs/pitch_offset_deg", -20);
        // Out of range on purpose: the publisher must get the limited value 180, not the stored
        // 500.
        store.setValue("ahrs/yaw_offset_deg", 500);
    }
    Fakes fakes;
    AppController controller(fakes.services());
    // The optional is empty until the publisher has been told, so this assertion guards the
    // dereference on the next line.
    ASSERT_TRUE(fakes.publisher->ahrsFollow.has_value());
    EXPECT_TRUE(*fakes.publisher->ahrsFollow);
    // The order is roll, pitch, yaw. Three different values make a swapped pair visible.
    EXPECT_EQ(fakes.publisher->offsets, (std::vector<int>{10, -20, 180}));
}

}  // namespace
