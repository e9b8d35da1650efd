// The hand worker's pure steps: snapshot layout and build, axis map, IK
// input, coil root, disturbance detector, time-sync table.

#include "hand_worker_steps.h"

#include <zeq/axis_map.h>
#include <zeq/hand_frame_snapshot.h>
#include <zeq/hand_worker.h>
#include <zeq/hand_worker_shared.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using zeq::HandFrameSnapshot;

// Sine and cosine of 45 degrees, the two non-zero quaternion parts of a 90 degree turn about an
// axis.
const double kHalfSqrt2 = std::sqrt(0.5);

TEST(HandFrameSnapshot, DefaultIsZeroExceptHandQualityAndIdentities) {
    const HandFrameSnapshot s;
    EXPECT_EQ(s.hand, 1);
    for (float q : s.tipQuality) EXPECT_EQ(q, 1.0f);
    // Identity with w first. Only element 0 is cleared below, so the byte check also proves that
    // x, y and z are each zero and do not merely cancel in the sum.
    for (const float* q : {s.txAttitude, s.forearmQuat, s.coilRootQuat}) {
        EXPECT_EQ(q[0], 1.0f);
        EXPECT_EQ(q[1] + q[2] + q[3], 0.0f);
    }
    // Clear the fields just checked: everything left must be zero bytes.
    HandFrameSnapshot rest = s;
    rest.hand = 0;
    for (float& q : rest.tipQuality) q = 0.0f;
    rest.txAttitude[0] = rest.forearmQuat[0] = rest.coilRootQuat[0] = 0.0f;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rest);
    // Walks the raw bytes, so padding and fields not named in this test count too. The assert
    // stops at the first bad byte instead of reporting each one.
    for (std::size_t i = 0; i < sizeof rest; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// Writes through one set of names and reads through the other, which works only if both refer to
// the same storage. The indices and values differ from field to field, so a wrong pairing or a
// shifted element shows.
TEST(HandFrameSnapshot, DisplayNamesShareTheGloveLinkFields) {
    HandFrameSnapshot s;
    s.tipPos[2][1] = 0.5f;
    s.tipAccG[3][0] = 1.5f;
    s.tipGyroDps[4][2] = 2.5f;
    s.tipQuality[1] = 0.25f;
    s.jointPos[20][2] = 3.5f;
    s.forearmPos[0] = 4.5f;
    EXPECT_EQ(s.tipPosition[2][1], 0.5f);
    EXPECT_EQ(s.tipAccel[3][0], 1.5f);
    EXPECT_EQ(s.tipGyro[4][2], 2.5f);
    EXPECT_EQ(s.tipConfidence[1], 0.25f);
    EXPECT_EQ(s.jointPosition[20][2], 3.5f);
    EXPECT_EQ(s.forearmPosition[0], 4.5f);
}

// Channel c lies at x = 10 * (c + 1) mm, so channel 1 is at 20 mm. Two entries carry data behind a
// cleared flag, to catch a conversion that copies without looking at the flag.
zm::FrameOutput sampleRecord() {
    zm::FrameOutput r;
    r.deviceCounter = 4242;
    r.batteryPercent = 61.5f;
    for (int c = 0; c < zm::kChannelCount; ++c) {
        zm::ChannelOutput& ch = r.channels[c];
        ch.valid = 1;
        ch.position = {10.0 * (c + 1), -20.0, 30.0};
        ch.euler = {1.0, 2.0, 3.0};
        ch.orientation = {0.0, 0.0, kHalfSqrt2, kHalfSqrt2};  // x y z w
        ch.quality = 0.75f;
        ch.held = c == 2 ? 1 : 0;
        r.imu[c].valid = 1;
        r.imu[c].acc = {0.1, 0.2, 0.9};
        r.imu[c].gyro = {5.0, 6.0, 7.0};
    }
    r.channels[0].valid = 0;  // thumb not solved, though its IMU delivered
    r.txAttitudeValid = 1;
    r.txAttitude = {0.1, 0.2, 0.3, 0.927};
    r.imu[6].valid = 0;
    // Non-zero on purpose: these values must not reach the snapshot, whose transmitter
    // acceleration is expected to be 0.
    r.imu[6].acc = {9, 9, 9};
    return r;
}

// Solved slots change units and order: 20 mm becomes 0.020 m, and quaternions stored x y z w come
// out w first. An unsolved slot gets an identity orientation and quality 0, which overrides the
// default quality of 1.
TEST(SnapshotBuild, SolvedSlotsConvertUnsolvedSlotsClear) {
    HandFrameSnapshot s;
    zeq::buildSnapshot(sampleRecord(), 0, 777, s);
    EXPECT_EQ(s.hand, 0);
    EXPECT_EQ(s.frameCounter, 4242);
    EXPECT_EQ(s.timestampNs, 777);
    EXPECT_FLOAT_EQ(s.batteryPercent, 61.5f);

    EXPECT_EQ(s.tipValid[0], 0);
    EXPECT_EQ(s.tipQuat[0][0], 1.0f);
    EXPECT_EQ(s.tipQuality[0], 0.0f);
    // The record marks this IMU valid, but the slot is cleared as a whole when its coil is not
    // solved; otherwise 0.9 would appear on the z axis.
    EXPECT_EQ(s.tipImuValid[0], 0);
    EXPECT_EQ(s.tipAccG[0][2], 0.0f);

    EXPECT_EQ(s.tipValid[1], 1);
    EXPECT_FLOAT_EQ(s.tipPos[1][0], 0.020f);
    EXPECT_FLOAT_EQ(s.tipPos[1][1], -0.020f);
    EXPECT_FLOAT_EQ(s.tipQuat[1][0], static_cast<float>(kHalfSqrt2));  // w first
    EXPECT_FLOAT_EQ(s.tipQuat[1][3], static_cast<float>(kHalfSqrt2));
    EXPECT_FLOAT_EQ(s.tipEulerDeg[1][2], 3.0f);
    EXPECT_FLOAT_EQ(s.tipGyroDps[1][1], 6.0f);
    EXPECT_FLOAT_EQ(s.tipQuality[1], 0.75f);
    EXPECT_EQ(s.tipHeld[2], 1);

    EXPECT_EQ(s.txAttitudeValid, 1);
    // The record holds {0.1, 0.2, 0.3, 0.927} with w last, so 0.927 moves to the front and 0.1
    // follows it.
    EXPECT_FLOAT_EQ(s.txAttitude[0], 0.927f);
    EXPECT_FLOAT_EQ(s.txAttitude[1], 0.1f);
    EXPECT_EQ(s.txImuValid, 0);
    EXPECT_EQ(s.txAccG[0], 0.0f);
}

TEST(IkInput, SolvedChannelsMappedUnsolvedAllZero) {
    zeq::AxisMap map;
    // Negates x and swaps y with z. Channel 1 at (20, -20, 30) mm therefore ends up at (-0.020,
    // 0.030, -0.020) m.
    const double rows[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
    std::memcpy(map.sourceRotation, rows, sizeof rows);
    std::memcpy(map.coilBodyRotation, rows, sizeof rows);
    const zq_ik_frame f = zeq::buildIkFrame(sampleRecord(), map, false, 99);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.hand, 0);
    EXPECT_EQ(f.timestamp_ns, 99);
    EXPECT_EQ(f.frame_id, 4242);
    const zq_ik_coil zero{};
    // Compares raw bytes, so an unsolved coil must have a zero quaternion as well, unlike the
    // snapshot, where such a slot holds the identity.
    EXPECT_EQ(std::memcmp(&f.coils[0], &zero, sizeof zero), 0);
    EXPECT_EQ(f.coils[1].valid, 1);
    EXPECT_FLOAT_EQ(f.coils[1].pos[0], -0.020f);
    EXPECT_FLOAT_EQ(f.coils[1].pos[1], 0.030f);
    EXPECT_FLOAT_EQ(f.coils[1].pos[2], -0.020f);
    // 90 degrees about the glove's z is 90 degrees about the model's y.
    EXPECT_NEAR(f.coils[1].quat[0], kHalfSqrt2, 1e-6);
    EXPECT_NEAR(f.coils[1].quat[2], kHalfSqrt2, 1e-6);
}

// One element of each matrix is enough to tell which input was loaded, because the sample matrices
// and the identity differ at these two places.
struct MapCase {
    const char* name;
    std::string json;
    bool ok;
    const char* error;  // prefix of the refusal
    double source0;     // sourceRotation[0] after the load
    double coil4;       // coilBodyRotation[4]
};

// A refused map falls back to the identity, hence 1 and 1. The first sample matrix gives -1 at
// source element 0 and 0 at coil element 4, the second gives 2 and 3. A 4x4 matrix is accepted and
// its upper left 3x3 part used. With only "rotation" present the coil matrix stays the identity,
// so its element 4 is 1.
TEST(AxisMapLoad, KeyGroupsAndRefusals) {
    const std::string rot = "[[-1,0,0],[0,0,1],[0,1,0]]";
    const std::string rot4 = "[[2,0,0,7],[0,3,0,8],[0,0,4,9],[0,0,0,1]]";
    const std::vector<MapCase> cases = {
        {"built-in style", "{\"R_source_hw_to_urdf\":" + rot + ",\"R_coil_body_hw_to_urdf\":" + rot + "}", true, "",
         -1, 0},
        {"T group", "{\"T_source_hw_to_urdf\":" + rot4 + ",\"T_coil_body_hw_to_urdf\":" + rot4 + "}", true, "", 2, 3},
        {"rotation only", "{\"rotation\":" + rot + "}", true, "", -1, 1},
        {"rotation with coil_rotation", "{\"rotation\":" + rot + ",\"coil_rotation\":" + rot4 + "}", true, "", -1, 3},
        {"groups are not mixed", "{\"R_coil_body_hw_to_urdf\":" + rot + ",\"T_source_hw_to_urdf\":" + rot + "}", false,
         "axis map missing rotation matrices", 1, 1},
        {"null counts as present", "{\"R_source_hw_to_urdf\":null,\"R_coil_body_hw_to_urdf\":" + rot + ",\"rotation\":" +
                                       rot + "}",
         false, "axis map missing rotation matrices", 1, 1},
        {"short row", "{\"rotation\":[[1,0],[0,1,0],[0,0,1]]}", false, "axis map missing rotation matrices", 1, 1},
        {"array document", "[1,2,3]", false, "invalid axis map JSON: ", 1, 1},
        {"broken text", "{\"rotation\":", false, "invalid axis map JSON: ", 1, 1},
    };
    for (const MapCase& c : cases) {
        QString error;
        const zeq::AxisMap map = zeq::AxisMap::fromJson(QByteArray::fromStdString(c.json), &error);
        // The default flag marks the fallback after a refusal, so it is the opposite of success.
        EXPECT_EQ(map.isDefault, !c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(error.isEmpty()) << c.name;
        } else {
            EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << c.name << ": " << error.toStdString();
        }
        EXPECT_EQ(map.sourceRotation[0], c.source0) << c.name;
        EXPECT_EQ(map.coilBodyRotation[4], c.coil4) << c.name;
    }
}

// Quaternions here are w first, for input and expected output alike.
struct PoseCase {
    const char* name;
    bool builtIn;
    double q[4];
    double want[4];
};

// The result is Rs * R * Rc. The built-in matrices cancel each other, so an identity input stays
// the identity, and a turn about glove z becomes one about model y, because the map swaps those
// axes.
TEST(AxisMapTransform, TipOrientations) {
    const zeq::AxisMap builtIn = zeq::AxisMap::fromJson(zq_ik_default_axis_map_json(), nullptr);
    // The built-in map goes through the same parser, so it does not count as the default; a
    // default-constructed map is the identity. The null second argument shows that the error text
    // is optional.
    ASSERT_FALSE(builtIn.isDefault);
    const std::vector<PoseCase> cases = {
        {"identity stays", true, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"glove z turn becomes model y turn", true, {kHalfSqrt2, 0, 0, kHalfSqrt2}, {kHalfSqrt2, 0, kHalfSqrt2, 0}},
        {"zero quaternion is Rs*Rc alone", true, {0, 0, 0, 0}, {1, 0, 0, 0}},
        {"identity map keeps a half turn", false, {0, 1, 0, 0}, {0, 1, 0, 0}},
    };
    for (const PoseCase& c : cases) {
        const zeq::AxisMap map = c.builtIn ? builtIn : zeq::AxisMap{};
        const double p[3] = {0.001, 0.002, 0.003};
        double pOut[3];
        double qOut[4];
        map.mapTipPose(p, c.q, pOut, qOut);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(qOut[k], c.want[k], 1e-9) << c.name << " component " << k;
        if (c.builtIn) {
            EXPECT_DOUBLE_EQ(pOut[0], -0.001) << c.name;
            EXPECT_DOUBLE_EQ(pOut[1], 0.003) << c.name;
            EXPECT_DOUBLE_EQ(pOut[2], 0.002) << c.name;
        }
    }
}

// With all angles at zero only the source rotation is left. Negating x and swapping y with z is a
// half turn about the diagonal between y and z, hence w = 0, x = 0 and y = z = sqrt(0.5). The
// position passes through unscaled.
TEST(CoilRoot, BuiltInMapZeroAnglesGivesTheSourceRotation) {
    const double rows[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
    const double rpy[3] = {0, 0, 0};
    const double pos[3] = {0.1, 0.2, 0.3};
    const zeq::CoilRootPose pose = zeq::computeCoilRoot(rpy, 0.0, pos, rows);
    EXPECT_FLOAT_EQ(pose.pos[0], 0.1f);
    EXPECT_FLOAT_EQ(pose.pos[2], 0.3f);
    EXPECT_NEAR(pose.quat[0], 0.0, 1e-7);
    EXPECT_NEAR(pose.quat[1], 0.0, 1e-7);
    EXPECT_NEAR(pose.quat[2], kHalfSqrt2, 1e-7);
    EXPECT_NEAR(pose.quat[3], kHalfSqrt2, 1e-7);
}

TEST(SkipIk, OnlyOneTrueOrYes) {
    const struct {
        const char* value;
        bool skip;
    } cases[] = {{"1", true}, {"TRUE", true}, {"Yes", true}, {"true", true},
                 {"2", false}, {"on", false}, {"", false}, {" 1", false}};
    // Letter case is ignored but blanks are not trimmed, so " 1" does not count.
    for (const auto& c : cases) EXPECT_EQ(zeq::skipIkRequested(c.value), c.skip) << c.value;
}

// Built-in gates: 0.2, 0.6, 5 frames, 0.85, 40 ms, 500 ms, 1000 ms; one frame
// per read every 8.33 ms.
class Detector : public ::testing::Test {
protected:
    // Sets every gate the tests calculate with, so their frame counts do not depend on the
    // detector's defaults.
    void SetUp() override {
        auto& t = detector.thresholds;
        t.lowQuality = 0.2f;
        t.moderateQuality = 0.6f;
        t.moderateFrames = 5;
        t.recoverQuality = 0.85f;
        t.confirmTimeS = 0.04;
        t.abortTimeS = 0.5;
        t.recoverTimeS = 1.0;
    }
    // Runs frames with the index finger at quality q; returns the frame at
    // which the flag first took the value `until` (-1 if never).
    int feed(float q, int frames, bool until) {
        for (int i = 0; i < frames; ++i) {
            const float quality[5] = {1, q, 1, 1, 1};
            // The clock is a member that moves on before each run, so consecutive feed calls form
            // one unbroken sequence of frames.
            nowNs += kFrameNs;
            detector.run(quality, nowNs);
            // Returns on the first match, so a caller that needs all its frames passes the value
            // the flag should not take: feed(0.1f, 4, false) runs all four while the finger stays
            // suspect.
            if (detector.suspect(1) == until) return i;
        }
        return -1;
    }
    // 120 frames make up one second, so 500 ms is about 60 frames and 1000 ms about 120.
    static constexpr std::int64_t kFrameNs = 8'333'333;
    zeq::DisturbanceDetector detector;
    std::int64_t nowNs = 1'000'000'000;
};

TEST_F(Detector, VeryLowQualityFlagsAtOnceAndConfirmsAfterEnterTime) {
    EXPECT_EQ(feed(0.1f, 1, true), 0);
    // The first run has no step; 40 ms need five more frames of 8.33 ms.
    feed(0.1f, 4, false);
    // Four steps add up to 33.3 ms, still short of 40; the fifth brings 41.7 ms.
    EXPECT_FALSE(detector.finger(1).confirmed);
    feed(0.1f, 1, false);
    EXPECT_TRUE(detector.finger(1).confirmed);
    // Recovery needs 1000 ms above 0.85 without a frame at or below it.
    EXPECT_EQ(feed(0.9f, 60, false), -1);
    // Exactly 0.85 is not above the gate, so it restarts the recovery. Without that restart the 60
    // good frames before it would count, and the release would come about 60 frames into the next
    // feed instead of 120.
    feed(0.85f, 1, false);
    const int released = feed(0.9f, 200, false);
    EXPECT_GE(released, 119);
    EXPECT_LE(released, 121);
}

// 0.5 lies between the gates 0.2 and 0.6, so it takes five such frames; the returned index counts
// from zero, hence 4.
TEST_F(Detector, ModerateQualityFlagsOnTheFifthFrame) { EXPECT_EQ(feed(0.5f, 10, true), 4); }

TEST_F(Detector, UnconfirmedFlagReleasedAfterAbortTimeAndBadFrameRestarts) {
    feed(0.1f, 1, true);  // suspect, not confirmed
    // 0.7 is above the moderate gate but below the recovery gate: good enough to release an
    // unconfirmed flag. Thirty frames are about 250 ms, half the abort time.
    feed(0.7f, 30, false);
    feed(0.1f, 1, false);  // restarts the quiet count
    ASSERT_FALSE(detector.finger(1).confirmed);
    const int released = feed(0.7f, 100, false);
    // About 60 frames after the restart. Had the earlier 30 still counted, the release would come
    // near index 29.
    EXPECT_GE(released, 59);
    EXPECT_LE(released, 61);
}

// The first run has no earlier time to measure from, so it adds nothing. A gap of five seconds
// counts as 0.1 s, which keeps a stall from being booked in full as suspect time.
TEST_F(Detector, StepsAreBoundedAndTheFirstIsZero) {
    const float bad[5] = {1, 0.1f, 1, 1, 1};
    detector.run(bad, nowNs);
    EXPECT_EQ(detector.finger(1).suspectTime, 0.0);
    detector.run(bad, nowNs + 5'000'000'000);
    EXPECT_DOUBLE_EQ(detector.finger(1).suspectTime, 0.1);
}

// Fake port identities: the table never dereferences them.
QextSerialPort* fakePort(std::uintptr_t n) { return reinterpret_cast<QextSerialPort*>(n * 64); }

TEST(TimeSync, FirstSlotWritesBothPortsAtMostOncePerSecond) {
    zeq::TimeSyncTable table;
    QextSerialPort* a = fakePort(1);
    QextSerialPort* b = fakePort(2);
    table.registerPort(a);
    table.registerPort(b);
    table.setEnabled(true);
    std::vector<std::string> log;
    // The clock and the write are both passed in, so the test picks the time and records the
    // targets by name without touching a port.
    const auto tick = [&](QextSerialPort* port, std::int64_t now) {
        return table.tick(
            port, [now] { return now; },
            [&](QextSerialPort* to) { log.push_back(to == a ? "a" : to == b ? "b" : "?"); });
    };
    const std::int64_t s = 1'000'000'000;
    EXPECT_FALSE(tick(b, 10 * s));  // the second slot never acts while the first is there
    EXPECT_TRUE(tick(a, 10 * s));
    EXPECT_FALSE(tick(a, 10 * s + s / 2));
    // Exactly one second after the last write is enough; half a second was not.
    EXPECT_TRUE(tick(a, 11 * s));
    // The acting hand writes both lines itself, its own first.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "b"}));

    table.setEnabled(true);  // switching on resets the clock
    // Only 1 ns has passed since the last write, so this would be refused without the reset.
    EXPECT_TRUE(tick(a, 11 * s + 1));
    table.unregisterPort(a);  // the second port alone sends to itself
    log.clear();
    EXPECT_TRUE(tick(b, 13 * s));
    EXPECT_EQ(log, std::vector<std::string>{"b"});
    EXPECT_FALSE(tick(a, 15 * s));  // a port that left the table is never written
    table.registerPort(a);          // back in the free first slot: it acts again
    EXPECT_TRUE(tick(a, 15 * s));
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "b"}));
    table.setEnabled(false);
    // Five seconds have passed since the last write, so it is the switch that blocks this one, not
    // the interval.
    EXPECT_FALSE(tick(a, 20 * s));
}

}  // namespace

namespace {

// A frame of a hand near the rest pose of the built-in calibration: the IK
// step against the real hand IK, for both hands.
TEST(IkStep, SolvesAndMirrorsALeftHandBack) {
    for (const std::uint8_t hand : {std::uint8_t{0}, std::uint8_t{1}}) {
        zq_ik_context* ik = zq_ik_create(zq_ik_default_calibration_toml(hand), hand);
        ASSERT_NE(ik, nullptr);
        zq_ik_frame frame{};
        frame.kind = ZQ_IK_KIND_FRAME;
        frame.hand = hand;
        frame.frame_id = 7;
        const float tips[5][3] = {{0.05f, 0.03f, 0.11f}, {0.03f, 0.02f, 0.17f}, {0.01f, 0.02f, 0.18f},
                                  {-0.01f, 0.02f, 0.17f}, {-0.03f, 0.02f, 0.15f}};
        for (int f = 0; f < 5; ++f) {
            // Hand 0 gets the same finger tips mirrored in x, so both rounds describe the same
            // pose.
            for (int k = 0; k < 3; ++k) frame.coils[f].pos[k] = hand == 0 && k == 0 ? -tips[f][k] : tips[f][k];
            frame.coils[f].quat[0] = 1.0f;
            frame.coils[f].valid = 1;
        }
        HandFrameSnapshot snap;
        // The last argument asks for the track points: they are valid here and stay invalid in the
        // second call, which passes false.
        zeq::runIkStep(ik, frame, snap, true);
        EXPECT_GE(snap.ikStatus, 0) << int(hand);
        EXPECT_EQ(snap.ikValid, 1) << int(hand);
        EXPECT_EQ(snap.trackPointsValid, 1) << int(hand);
        EXPECT_EQ(snap.trackFingerValid[0], 1) << int(hand);

        float pos[21][3];
        float quat[21][4];
        // Reads the solver's own keypoints from the context as the reference; the snapshot must
        // hold the same numbers, mirrored for hand 0.
        ASSERT_EQ(zq_ik_get_keypoints(ik, &pos[0][0], &quat[0][0]), 0);
        // Mirroring in x negates the x position and the y and z parts of the quaternion, while w
        // and x keep their sign. Changing a sign is exact, so the floats can be compared without a
        // tolerance.
        const float sign = hand == 0 ? -1.0f : 1.0f;
        for (int k = 0; k < zeq::kKeypointCount; ++k) {
            EXPECT_EQ(snap.jointPos[k][0], sign * pos[k][0]) << int(hand) << " joint " << k;
            EXPECT_EQ(snap.jointPos[k][1], pos[k][1]);
            EXPECT_EQ(snap.jointQuat[k][1], quat[k][1]);
            EXPECT_EQ(snap.jointQuat[k][2], sign * quat[k][2]);
            EXPECT_EQ(snap.jointQuat[k][3], sign * quat[k][3]);
        }
        // The same frame again is already solved; the keypoints stay.
        HandFrameSnapshot again;
        zeq::runIkStep(ik, frame, again, false);
        // This status is no failure: the joints come from the solve already held in the context,
        // so the fresh snapshot matches the first one byte for byte.
        EXPECT_EQ(again.ikStatus, ZQ_IK_ALREADY_SOLVED);
        EXPECT_EQ(std::memcmp(again.jointPos, snap.jointPos, sizeof snap.jointPos), 0);
        EXPECT_EQ(again.trackPointsValid, 0);
        zq_ik_destroy(ik);
    }
    HandFrameSnapshot none;
    // A null context is a permitted input: the step reports the missing model in the status and
    // leaves the result invalid.
    zeq::runIkStep(nullptr, zq_ik_frame{}, none, false);
    EXPECT_EQ(none.ikStatus, ZQ_IK_ERR_NO_MODEL);
    EXPECT_EQ(none.ikValid, 0);
}

}  // namespace
