// The five datagram layouts as a receiver on 127.0.0.1 sees them, decoded
// from the layout tables by the test's own reader.

#include "udp_test_support.h"

#include <zeq/hand_frame_double_buffer.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace udp_packets_test {
namespace {

using namespace outtest;
using zeq::HandFrameSnapshot;

// Drives a coordinator with known hand and body data and checks the bytes that arrive on a
// loopback socket. On the direct path a test selects mode and export axes, pushes a frame and
// decodes the datagram; the resampled path reads the shared double buffers instead, and body
// packets come from the state left by setBodyFrame. Mode, rate and axes stay set on the
// coordinator between sends, so the order of calls within a test matters. Expected values are
// worked by hand, except for the turned forearm, where Eigen matrices compute them separately.
constexpr float kTol = 1e-5f;

class UdpPackets : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        c_.setFrameSource(buffers_);
        // The receiver is a member, so its port is already known when the target is set.
        c_.setUdpTarget(QStringLiteral("127.0.0.1"), rx_.port());
        c_.setUdpSendHz(120);
        c_.setUdpEnabled(true);
    }

    // Sends one frame in `mode` on the direct path and returns its datagram.
    QByteArray sendOne(int mode, const HandFrameSnapshot& s, int exportFrame = 1) {
        // Mode and axes are set before the push so that the frame goes out under them. If nothing
        // arrives the result is empty, which callers see as a wrong size.
        c_.setUdpMode(mode);
        c_.setExportCoordFrame(exportFrame);
        c_.pushHandFrame(s);
        const auto got = rx_.expect(1);
        return got.empty() ? QByteArray() : got.front().bytes;
    }

    Receiver rx_;
    zeq::HandFrameDoubleBuffer buffers_[2];
    // Declared last and so destroyed first, while the buffers it was given as frame source still
    // exist.
    TestCoordinator c_;
};

// Puts an unrotated forearm frame on joint 0, which makes forearm-relative and wrist-relative
// points equal. The position is copied now, so a test that moves the joints afterwards must move
// the forearm too.
HandFrameSnapshot withForearmAtWrist(HandFrameSnapshot s) {
    s.forearmValid = 1;
    s.forearmJointFrameValid = 1;
    for (int k = 0; k < 3; ++k) s.forearmJointFramePos[k] = s.jointPos[0][k];
    s.forearmJointFrameQuat[0] = 1.0f;
    return s;
}

TEST_F(UdpPackets, EveryModeSendsItsSize) {
    struct Case {
        int mode;
        int size;
    };
    const HandFrameSnapshot s = withForearmAtWrist(sampleSnapshot(0, 7));
    // Modes 5 and -1 are expected to give the size of mode 0. Mode 3 is 28 bytes longer than mode
    // 1, which is one more point of seven floats.
    for (const Case& k : {Case{0, 240}, Case{1, 612}, Case{3, 640}, Case{4, 384}, Case{5, 240}, Case{-1, 240}}) {
        EXPECT_EQ(sendOne(k.mode, s).size(), k.size) << "mode " << k.mode;
    }
    float pos[64][3] = {};
    float rot[64][4] = {};
    const quint8 buttons[2] = {};
    const float sticks[4] = {};
    const quint64 connection = 0;
    // Mode 2 needs no pushed hand frame: once a body frame is set, switching to the mode is enough
    // to start sending.
    c_.setBodyFrame(pos, rot, 0, buttons, sticks, &connection);
    c_.setUdpMode(2);
    const auto body = rx_.expect(1);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body.front().bytes.size(), 1860);
}

TEST_F(UdpPackets, HeadersCarryMagicVersionHandAndAxisTag) {
    HandFrameSnapshot s = sampleSnapshot(0, 42);
    // Needs more than 32 bits, so a stamp cut to a narrower field would show.
    s.timestampNs = 123456789012345;
    QByteArray b = sendOne(0, s);
    ASSERT_EQ(b.size(), 240);
    HandHeader h = decodeHeader(b);
    EXPECT_EQ(h.magic, "TQVM");
    // The bytes 54 51 56 4D read as a little-endian word give 0x4D565154, so the text and the
    // number together pin the byte order.
    EXPECT_EQ(field<std::uint32_t>(b, 0), 0x4D565154u);
    EXPECT_EQ(h.version, 2);
    // Hands are numbered from 1 in the datagram: snapshot hand 0 is sent as 1, and hand 1 as 2.
    EXPECT_EQ(h.hand, 1);
    EXPECT_EQ(h.counter, 42u);
    EXPECT_EQ(h.stamp, 123456789012345u);
    EXPECT_EQ(h.axisTag, "yzxw");

    s.hand = 1;
    b = sendOne(1, s);
    ASSERT_EQ(b.size(), 612);
    h = decodeHeader(b);
    EXPECT_EQ(h.magic, "XVTQ");
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.hand, 2);
    EXPECT_EQ(h.axisTag, "yzxw");
    EXPECT_EQ(decodeHeader(sendOne(4, s)).version, 3);
    s.hand = 7;  // anything but the left hand is sent as the right
    EXPECT_EQ(decodeHeader(sendOne(0, s)).hand, 2);
}

TEST_F(UdpPackets, TipPosesInMillimetresWithUnitOrDegenerateQuaternions) {
    HandFrameSnapshot s = sampleSnapshot(0, 1);
    const float tip0[3] = {0.1f, 0.2f, 0.3f};
    std::memcpy(s.tipPos[0], tip0, sizeof tip0);
    // Length 2, so it must be scaled to the identity rather than copied.
    const float q0[4] = {2, 0, 0, 0};
    std::memcpy(s.tipQuat[0], q0, sizeof q0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Four ways to have no usable length: zero, NaN, infinite, and too small to divide by. Each
    // must leave as identity.
    const float degenerate[4][4] = {{0, 0, 0, 0}, {nan, 0, 0, 0}, {1, inf, 0, 0}, {1e-14f, 0, 0, 0}};
    // Tip 0 keeps the scaled quaternion, so the degenerate ones go to tips 1 to 4.
    for (int j = 1; j <= 4; ++j) std::memcpy(s.tipQuat[j], degenerate[j - 1], sizeof degenerate[0]);
    s.tipValid[5] = 0;
    for (int mode : {0, 4}) {
        const QByteArray b = sendOne(mode, s);
        ASSERT_FALSE(b.isEmpty());
        const MvqtTip t0 = mvqtTip(b, 0);
        EXPECT_NEAR(t0.pose.pos[0], 100.0f, 1e-3f);
        EXPECT_NEAR(t0.pose.pos[1], 200.0f, 1e-3f);
        EXPECT_NEAR(t0.pose.pos[2], 300.0f, 1e-3f);
        const float identity[4] = {1, 0, 0, 0};
        for (int j = 0; j <= 4; ++j) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(mvqtTip(b, j).pose.quat[k], identity[k]) << "tip " << j;
            // A broken orientation does not clear the tip's valid flag.
            EXPECT_EQ(mvqtTip(b, j).valid, 1);
        }
        // An invalid tip still carries its pose.
        EXPECT_EQ(mvqtTip(b, 5).valid, 0);
        // The 50 mm comes from the x that sampleSnapshot gives tip 5, so changing that helper
        // changes this number.
        EXPECT_NEAR(mvqtTip(b, 5).pose.pos[0], 50.0f, 1e-3f);
    }
}

TEST_F(UdpPackets, ImuBlocksOnlyWhereFlagged) {
    HandFrameSnapshot s = sampleSnapshot(1, 1);
    // The readings are filled in before any flag is set, so zeros in the first datagram show that
    // the flag decides and not missing data.
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        s.tipAccG[j][0] = 1.0f;
        s.tipGyroDps[j][2] = 180.0f;
    }
    s.txAccG[1] = 2.0f;
    s.txGyroDps[0] = 90.0f;
    QByteArray b = sendOne(4, s);
    ASSERT_EQ(b.size(), 384);
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        const MvqtTip t = mvqtTip(b, j);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(t.accel[k], 0.0f);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(t.gyro[k], 0.0f);
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mvqtSourceImu(b).accel[k], 0.0f);

    s.tipImuValid[2] = 1;
    s.txImuValid = 1;
    b = sendOne(4, s);
    // Accelerations go from g to m/s² and rates from degrees to radians per second: 1 g is 9.81,
    // 180 is pi, 2 g is 19.62 and 90 is pi / 2.
    EXPECT_NEAR(mvqtTip(b, 2).accel[0], 9.81f, kTol);
    EXPECT_NEAR(mvqtTip(b, 2).gyro[2], 3.14159265f, 1e-4f);
    // Tip 3 has the same readings as tip 2 but no flag, so flags work tip by tip.
    EXPECT_EQ(mvqtTip(b, 3).accel[0], 0.0f);
    EXPECT_NEAR(mvqtSourceImu(b).accel[1], 19.62f, kTol);
    EXPECT_NEAR(mvqtSourceImu(b).gyro[0], 1.5707963f, 1e-4f);
    // Mode 0 carries the source IMU as well, under the same flag.
    b = sendOne(0, s);
    EXPECT_NEAR(mvqtSourceImu(b).accel[1], 19.62f, kTol);
}

TEST_F(UdpPackets, WristRelativeJointsInExportAxes) {
    struct Case {
        int hand;
        int exportFrame;
        float expected[3];
    };
    // The offset from the wrist is (0.01, 0.02, 0.03). Export frame 1 sends (x, y, z) as (-x, z,
    // y) for the left hand and (x, -z, y) for the right; frames 0 and 2 leave it alone.
    const Case cases[] = {{0, 1, {-0.01f, 0.03f, 0.02f}},
                          {1, 1, {0.01f, -0.03f, 0.02f}},
                          {0, 0, {0.01f, 0.02f, 0.03f}},
                          {1, 2, {0.01f, 0.02f, 0.03f}}};
    for (const Case& k : cases) {
        HandFrameSnapshot s = sampleSnapshot(k.hand, 1);
        // Away from the origin, so a missing subtraction would show up as 0.51 instead of 0.01.
        const float wrist[3] = {0.5f, 0.5f, 0.5f};
        std::memcpy(s.jointPos[0], wrist, sizeof wrist);
        for (int c = 0; c < 3; ++c) s.jointPos[1][c] = wrist[c] + 0.01f * (c + 1);
        const Qtvx q = decodeQtvx(sendOne(1, s, k.exportFrame));
        ASSERT_EQ(q.points.size(), 21u);
        EXPECT_EQ(q.pointCount, 21);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(q.points[1].pos[c], k.expected[c], kTol) << "hand " << k.hand;
        // -0.0 compares equal to 0.0, so this holds for either sign of zero; the sign needs
        // signbit.
        EXPECT_EQ(q.points[0].pos[1], 0.0f);
        // The left hand's export negates x, so the wrist's zero leaves as -0.0.
        EXPECT_EQ(std::signbit(q.points[0].pos[0]), k.hand == 0 && k.exportFrame == 1);
        EXPECT_EQ(q.points[0].quat[0], 1.0f);
    }
}

TEST_F(UdpPackets, ExportAxesTurnOrientationsAndOtherFramesKeepThem) {
    // 90° about the IK's z axis, not normalised on purpose. Both export axes
    // are proper rotations taking z to +y (left) or -y (right).
    const float h = std::sqrt(0.5f);
    const float qz[4] = {2 * h, 0, 0, 2 * h};
    struct Case {
        int hand;
        int exportFrame;
        float expected[4];
    };
    // A turn about z stays about z in the IK frame, becomes one about +y for the left hand and one
    // about -y for the right.
    const Case cases[] = {{0, 0, {h, 0, 0, h}}, {0, 1, {h, 0, h, 0}}, {1, 1, {h, 0, -h, 0}}};
    for (const Case& k : cases) {
        HandFrameSnapshot s = sampleSnapshot(k.hand, 1);
        std::memcpy(s.jointQuat[3], qz, sizeof qz);
        const Qtvx q = decodeQtvx(sendOne(1, s, k.exportFrame));
        // q and -q are the same rotation, so the sign is settled on a positive w before comparing.
        const float sign = q.points[3].quat[0] < 0 ? -1.0f : 1.0f;
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(sign * q.points[3].quat[c], k.expected[c], kTol) << k.hand << c;
    }
}

TEST_F(UdpPackets, ForearmAtTheWristGivesTheWristRelativePoints) {
    for (int hand : {0, 1}) {
        for (int exportFrame : {0, 1}) {
            HandFrameSnapshot s = withForearmAtWrist(sampleSnapshot(hand, 1));
            const float wrist[3] = {0.2f, -0.1f, 0.05f};
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                for (int c = 0; c < 3; ++c) s.jointPos[k][c] += wrist[c];
            }
            // Assigned, not added: the forearm meets the moved wrist only if sampleSnapshot puts
            // joint 0 at the origin.
            for (int c = 0; c < 3; ++c) s.forearmJointFramePos[c] = wrist[c];
            // Gives one joint a real rotation, and not quite a unit one, so the orientations
            // compared are not all trivial.
            const float turned[4] = {0.9f, 0.1f, -0.3f, 0.2f};
            std::memcpy(s.jointQuat[6], turned, sizeof turned);
            const Qtvx wristRel = decodeQtvx(sendOne(1, s, exportFrame));
            const Qtvx forearm = decodeQtvx(sendOne(3, s, exportFrame));
            ASSERT_EQ(forearm.points.size(), 22u);
            EXPECT_EQ(forearm.pointCount, 22);
            // Point 0 is the forearm itself, the origin of its own frame with identity rotation.
            // The 21 joints follow, so joint k is point k + 1.
            const float origin[7] = {0, 0, 0, 1, 0, 0, 0};
            for (int c = 0; c < 3; ++c) EXPECT_EQ(forearm.points[0].pos[c], origin[c]);
            for (int c = 0; c < 4; ++c) EXPECT_EQ(forearm.points[0].quat[c], origin[3 + c]);
            for (int k = 0; k < 21; ++k) {
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(forearm.points[k + 1].pos[c], wristRel.points[k].pos[c], 1e-6f);
                for (int c = 0; c < 4; ++c) EXPECT_NEAR(forearm.points[k + 1].quat[c], wristRel.points[k].quat[c], 1e-6f);
            }
        }
    }
}

// The export axes as matrices: identity for the IK frame.
Eigen::Matrix3d exportAxes(int hand, int exportFrame) {
    Eigen::Matrix3d p = Eigen::Matrix3d::Identity();
    if (exportFrame != 1) return p;
    if (hand == 0) {
        // Rows give the new x, y and z, so the left hand's (1, 2, 3) becomes (-1, 3, 2). Both
        // matrices have determinant +1, which lets them act on rotations without mirroring.
        p << -1, 0, 0, 0, 0, 1, 0, 1, 0;
    } else {
        p << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    }
    return p;
}

Eigen::Matrix3d rotationOf(const float q[4]) {
    // toRotationMatrix expects a unit quaternion, and floats read from a datagram are only nearly
    // one. Eigen's constructor takes w first, as the arrays do.
    return Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized().toRotationMatrix();
}

void setQuat(float q[4], const Eigen::Quaterniond& r) {
    // Written by name because Eigen stores x, y, z, w internally, while the arrays hold w first.
    q[0] = static_cast<float>(r.w());
    q[1] = static_cast<float>(r.x());
    q[2] = static_cast<float>(r.y());
    q[3] = static_cast<float>(r.z());
}

// A forearm turned and away from the wrist, under joints each turned about
// another axis: the points must be the joints seen from the forearm,
// computed here from the snapshot by matrices alone (R_f^T (p - p_f), R_f^T R).
TEST_F(UdpPackets, TurnedForearmGivesTheJointsInItsFrame) {
    for (int hand : {0, 1}) {
        for (int exportFrame : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "hand " << hand << " export " << exportFrame);
            HandFrameSnapshot s = sampleSnapshot(hand, 1);
            const Eigen::Vector3d wrist(0.2, -0.1, 0.05);
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                for (int c = 0; c < 3; ++c) s.jointPos[k][c] += static_cast<float>(wrist[c]);
                // Axis and angle both change with k, so joints sent in the wrong order cannot
                // match. The x part is fixed at 1, so the axis never has zero length.
                const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.3 * k, -0.5 + 0.1 * k).normalized();
                setQuat(s.jointQuat[k], Eigen::Quaterniond(Eigen::AngleAxisd(0.1 + 0.07 * k, axis)));
            }
            s.forearmValid = 1;
            s.forearmJointFrameValid = 1;
            const Eigen::Vector3d forearmPos = wrist + Eigen::Vector3d(-0.03, 0.02, -0.25);
            for (int c = 0; c < 3; ++c) s.forearmJointFramePos[c] = static_cast<float>(forearmPos[c]);
            setQuat(s.forearmJointFrameQuat,
                    Eigen::Quaterniond(Eigen::AngleAxisd(0.9, Eigen::Vector3d(0.3, -0.5, 0.8).normalized())));

            const Qtvx got = decodeQtvx(sendOne(3, s, exportFrame));
            ASSERT_EQ(got.points.size(), 22u);
            const Eigen::Matrix3d p = exportAxes(hand, exportFrame);
            // Read back from the snapshot's floats instead of the doubles above, so both sides
            // start from the same rounded input.
            const Eigen::Vector3d joint0(s.jointPos[0][0], s.jointPos[0][1], s.jointPos[0][2]);
            // p R p^T expresses the same rotation in the export axes; multiplying by p on one side
            // alone would mix the two sets of axes.
            const Eigen::Matrix3d rf = p * rotationOf(s.forearmJointFrameQuat) * p.transpose();
            const Eigen::Vector3d pf =
                p * (Eigen::Vector3d(s.forearmJointFramePos[0], s.forearmJointFramePos[1], s.forearmJointFramePos[2]) -
                     joint0);
            // Exact, because the origin point's rotation is written as identity and not computed.
            EXPECT_EQ(rotationOf(got.points[0].quat), Eigen::Matrix3d::Identity());
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                SCOPED_TRACE(k);
                const Eigen::Vector3d jointPos(s.jointPos[k][0], s.jointPos[k][1], s.jointPos[k][2]);
                // joint0 is subtracted from both positions and cancels out: what remains is the
                // joint's offset from the forearm, turned into the forearm's axes.
                const Eigen::Vector3d wantPos = rf.transpose() * (p * (jointPos - joint0) - pf);
                const Eigen::Matrix3d wantRot = rf.transpose() * (p * rotationOf(s.jointQuat[k]) * p.transpose());
                const Pose& point = got.points[k + 1];
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(point.pos[c], wantPos[c], 1e-5) << c;
                // Comparing matrices makes the sign of the quaternion irrelevant.
                EXPECT_LT((rotationOf(point.quat) - wantRot).cwiseAbs().maxCoeff(), 1e-5);
            }
        }
    }
}

TEST_F(UdpPackets, JointModesSendNothingWithoutTheirPoses) {
    // The forearm stays valid here and the joints stay valid in noForearm, so each frame lacks
    // just one thing.
    HandFrameSnapshot noIk = withForearmAtWrist(sampleSnapshot(0, 1));
    noIk.ikValid = 0;
    HandFrameSnapshot noForearm = sampleSnapshot(0, 1);
    c_.setUdpMode(1);
    c_.pushHandFrame(noIk);
    c_.setUdpMode(3);
    c_.pushHandFrame(noIk);
    c_.pushHandFrame(noForearm);
    EXPECT_TRUE(rx_.collect(200).empty());
    EXPECT_EQ(c_.packetsSent(), 0u);
    // All three frames were accepted into the queue, so they are dropped when sending and not when
    // pushed.
    EXPECT_EQ(c_.framesQueued(), 3u);
}

TEST_F(UdpPackets, QtvxFlagsMarkForearmAndResampledFrames) {
    const HandFrameSnapshot s = withForearmAtWrist(sampleSnapshot(1, 1));
    // Mode 3 adds 0x02 for the forearm. Resampled frames add 0x04 to either, giving 0x05 and 0x07
    // below.
    EXPECT_EQ(decodeQtvx(sendOne(1, s)).flags, 0x01);
    EXPECT_EQ(decodeQtvx(sendOne(3, s)).flags, 0x03);
    for (int mode : {1, 3}) {
        c_.setUdpMode(mode);
        // At 240 Hz frames come from the double buffers, so the test writes there instead of
        // pushing.
        c_.setUdpSendHz(240);
        // A fresh frame for each mode: a hand silent for a while is dropped
        // from the resampling, and a busy machine can make the switch that long.
        buffers_[1].write(s);
        // One written frame yields several datagrams, since resampling keeps sending it until the
        // hand counts as silent.
        const auto got = rx_.expect(3);
        ASSERT_FALSE(got.empty());
        for (const Datagram& d : got) EXPECT_EQ(decodeQtvx(d.bytes).flags, mode == 1 ? 0x05 : 0x07);
        c_.setUdpSendHz(120);
        // Back on the direct path, let the send thread finish and drain the socket; otherwise
        // datagrams of this mode would be checked against the next mode's flags.
        flushSendThread(c_);
        rx_.collect(50);
    }
}

TEST_F(UdpPackets, BodyPacketLayoutAndChecksum) {
    float pos[64][3] = {};
    float rot[64][4] = {};
    quint8 buttons[2] = {};
    float sticks[4] = {};
    quint64 connection = 0;
    // With the time and all inputs zero the packet is the same on every run, which is what allows
    // a checksum written out as fixed bytes.
    c_.setBodyFrame(pos, rot, 0, buttons, sticks, &connection);
    c_.setUdpMode(2);
    auto got = rx_.expect(1);
    ASSERT_EQ(got.size(), 1u);
    QByteArray b = got.front().bytes;
    const std::uint8_t head[6] = {0xAA, 0x55, 0x07, 0x00, 0x3A, 0x07};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<std::uint8_t>(b[i]), head[i]) << i;
    const std::uint8_t zeroCrc[4] = {0x1E, 0xA1, 0xAE, 0x00};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<std::uint8_t>(b[1856 + i]), zeroCrc[i]) << i;
    // The checksum covers the 1856 bytes before it and takes the last four of 1860.
    EXPECT_EQ(field<std::uint32_t>(b, 1856), referenceCrc(reinterpret_cast<const std::uint8_t*>(b.constData()), 1856));

    pos[0][0] = 1.5f;
    pos[63][2] = -2.0f;
    rot[5][3] = 0.25f;
    buttons[0] = 0x11;
    buttons[1] = 0x22;
    const float stickValues[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::memcpy(sticks, stickValues, sizeof sticks);
    const std::uint8_t conn[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(&connection, conn, 8);
    c_.setBodyFrame(pos, rot, 1700000000123000000ull, buttons, sticks, &connection);
    // Mode 2 keeps sending, so packets with the earlier zeros may be waiting; drain them before
    // reading the new values.
    rx_.collect(50);
    got = rx_.expect(1);
    ASSERT_EQ(got.size(), 1u);
    b = got.front().bytes;
    EXPECT_EQ(field<std::uint64_t>(b, 6), 1700000000123000000ull);
    EXPECT_EQ(field<float>(b, 14), 1.5f);
    // Joints start at byte 14 and take 28 bytes each, 12 of position and 16 of rotation. Joint
    // 63's z is at 14 + 1764 + 8 = 1786, and the last joint ends at 14 + 64 * 28 = 1806.
    EXPECT_EQ(field<float>(b, 14 + 28 * 63 + 8), -2.0f);
    EXPECT_EQ(field<float>(b, 14 + 28 * 5 + 12 + 12), 0.25f);
    EXPECT_EQ(static_cast<std::uint8_t>(b[1806]), 0x11);
    // Each button byte is followed by its two stick floats, with no padding, so these floats sit
    // at an odd offset.
    EXPECT_EQ(field<float>(b, 1807), 0.1f);
    EXPECT_EQ(field<float>(b, 1811), 0.2f);
    EXPECT_EQ(static_cast<std::uint8_t>(b[1815]), 0x22);
    EXPECT_EQ(field<float>(b, 1816), 0.3f);
    EXPECT_EQ(field<float>(b, 1820), 0.4f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<std::uint8_t>(b[1824 + i]), conn[i]);
    // The 24 bytes between the connection value and the checksum stay zero even when the inputs
    // are filled.
    for (int i = 1832; i < 1856; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(field<std::uint32_t>(b, 1856), referenceCrc(reinterpret_cast<const std::uint8_t*>(b.constData()), 1856));
}

TEST_F(UdpPackets, NullBodyPointersAreIgnored) {
    float pos[64][3] = {};
    float rot[64][4] = {};
    quint8 buttons[2] = {};
    float sticks[4] = {};
    quint64 connection = 0;
    c_.setBodyFrame(nullptr, rot, 0, buttons, sticks, &connection);
    // One call lacks the first pointer and one the last. Either must discard the whole frame,
    // leaving mode 2 nothing to send.
    c_.setBodyFrame(pos, rot, 0, buttons, sticks, nullptr);
    c_.setUdpMode(2);
    EXPECT_TRUE(rx_.collect(150).empty());
}

TEST_F(UdpPackets, NonFiniteValuesKeepTheDatagramSizes) {
    HandFrameSnapshot s = withForearmAtWrist(sampleSnapshot(0, 1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    s.tipPos[2][1] = nan;
    s.jointPos[4][0] = std::numeric_limits<float>::infinity();
    s.jointQuat[5][1] = nan;
    s.forearmJointFrameQuat[2] = nan;
    struct Case {
        int mode;
        int size;
    };
    for (const Case& k : {Case{0, 240}, Case{1, 612}, Case{3, 640}, Case{4, 384}}) {
        const QByteArray b = sendOne(k.mode, s);
        EXPECT_EQ(b.size(), k.size) << "mode " << k.mode;
    }
    // Of the broken values only joint 5's quaternion is checked for content, and its w must be
    // that of the identity; the others are held to the datagram size alone.
    const Qtvx q = decodeQtvx(sendOne(1, s));
    EXPECT_EQ(q.points[5].quat[0], 1.0f);
}

}  // namespace
}  // namespace udp_packets_test
