// The simulated headset on loopback, through the tracker pose service and
// the body-IK service, driven the way the application core drives them.

#include "body_test_support.h"

#include <zeq/body_ik_service.h>
#include <zeq/tracker_pose_service.h>

#include <picosim/pico_sender.h>

#include <QTimer>

#include <cmath>

namespace {

using picosim::Quat;
using picosim::Vec3;

constexpr double kMoveSeconds = 1.0;
constexpr double kHoldSeconds = 1.0;
constexpr double kPi = 3.14159265358979323846;

// A hand as the application core lays it out: 22 records of position and
// rotation, the hand root (record 16) at the wrist, the others a few
// centimetres away; identity rotations.
zeq::BodyHandBlock handBlock(double side) {
    zeq::BodyHandBlock b;
    for (int k = 0; k < zeq::BodyHandBlock::kRecords; ++k) {
        auto& r = b.records[k];
        r.position[0] = float(0.1 + 0.004 * k);
        r.position[1] = float(side * (0.2 + 0.003 * k));
        r.position[2] = float(0.9 - 0.002 * k);
        r.rotation[0] = 1.0f;
        r.rotation[1] = r.rotation[2] = r.rotation[3] = 0.0f;
    }
    return b;
}

double maxHandReach(const zeq::BodyHandBlock& b) {
    double reach = 0;
    const auto& root = b.records[16].position;
    for (const auto& r : b.records) {
        reach = std::max(reach, double(std::hypot(r.position[0] - root[0], r.position[1] - root[1], r.position[2] - root[2])));
    }
    return reach;
}

Vec3 positionOf(const zeq::BodyIkJoint& j) { return {j.position[0], j.position[1], j.position[2]}; }
Quat orientationOf(const zeq::BodyIkJoint& j) {
    const double n = std::sqrt(double(j.orientation[0]) * j.orientation[0] + double(j.orientation[1]) * j.orientation[1] +
                               double(j.orientation[2]) * j.orientation[2] + double(j.orientation[3]) * j.orientation[3]);
    return {j.orientation[0] / n, j.orientation[1] / n, j.orientation[2] / n, j.orientation[3] / n};
}
double distance(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

const zeq::BodyIkJoint* rowAt(const zeq::BodyIkService& s, int frameIndex) {
    for (const zeq::BodyIkJoint& j : s.joints())
        if (j.frameIndex == frameIndex) return &j;
    return nullptr;
}

TEST(BodyEndToEnd, SimulatedHeadsetDrivesTheArmsToTheScriptedTruth) {
    bodytest::SettingsScope settings;
    zeq::TrackerPoseService tracker;
    zeq::BodyIkService bodyIk;
    tracker.setSource(zeq::TrackerSource::Pico);
    tracker.setSpatialLocateEnabled(true);

    const quint16 port = bodytest::freePort();
    picosim::PicoSender::Options options;
    options.port = port;
    options.script = [](double t) { return picosim::scriptedTruth(t, kMoveSeconds); };
    picosim::PicoSender sender(options);
    QTimer::singleShot(150, &sender, [&] { sender.start(nullptr); });
    quint64 sentBeforeConnected = 0;
    QObject::connect(&sender, &picosim::PicoSender::datagramSent, &sender,
                     [&](quint64 count) { sentBeforeConnected = count; });
    QString error;
    ASSERT_TRUE(tracker.connectPico(port, &error)) << error.toStdString();
    QObject::disconnect(&sender, &picosim::PicoSender::datagramSent, &sender, nullptr);
    ASSERT_GE(sender.firstSendMs(), 0);
    // The sender ticks in the connect wait's own loop, so the wait, which looks
    // every 20 ms and ends on the first datagram, returns within a few of the
    // sender's 90 Hz ticks whatever the load; one that ran on to its 3 s
    // deadline would have let about 250 go.
    EXPECT_GE(sentBeforeConnected, 1u);
    EXPECT_LE(sentBeforeConnected, 6u);

    // A second headset on another address, with the body a metre away.
    picosim::PicoSender::Options otherOptions = options;
    otherOptions.bindAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    otherOptions.script = [](double t) {
        picosim::BodyTruth b = picosim::scriptedTruth(t, kMoveSeconds);
        b.chestPosition[1] += 1.0;
        return b;
    };
    picosim::PicoSender other(otherOptions);
    ASSERT_TRUE(other.start(nullptr));

    // The application core's body step, on every poll of the tracker service.
    const zeq::BodyHandBlock left = handBlock(1.0), right = handBlock(-1.0);
    int steps = 0;
    QObject::connect(&tracker, &zeq::TrackerPoseService::polled, [&] {
        if (!tracker.isSpatialLocateEnabled() || !tracker.hasFreshPicoData(1000)) return;
        QString stepError;
        ASSERT_TRUE(bodyIk.ensureInitialized(&stepError));
        zeq::PicoTrackerFrame frame;
        ASSERT_TRUE(tracker.picoTrackerFrame(&frame));
        ASSERT_TRUE(bodyIk.step(frame, true, left, true, right, &stepError)) << stepError.toStdString();
        ++steps;
    });
    tracker.startPolling();
    EXPECT_TRUE(tracker.isPollingFast());

    const double settleSeconds = kMoveSeconds + kHoldSeconds + 0.2;
    // However slowly a busy machine runs the senders and the polls.
    ASSERT_TRUE(bodytest::pumpUntil(
        [&] {
            return sender.sentCount() > quint64(settleSeconds * 85) && steps > 100 &&
                   other.sentCount() > 100u;
        },
        2 * qttestutil::kHangMs))
        << sender.sentCount() << " sent, " << steps << " steps, " << other.sentCount()
        << " from the other";
    EXPECT_LT(tracker.picoDatagramCount(), sender.sentCount() + 1)
        << "the second sender's datagrams counted";

    ASSERT_EQ(bodyIk.joints().size(), 62u);
    const picosim::BodyTruth truth = sender.lastTruth();
    const zeq::BodyIkJoint* chest = rowAt(bodyIk, 2);
    ASSERT_NE(chest, nullptr);
    EXPECT_LT(distance(positionOf(*chest), truth.chestPosition), 1e-4) << "the chest is the first sender's";

    // Fingers hang on their wrists.
    const double reach = maxHandReach(left) + 1e-3;
    for (const zeq::BodyIkJoint& j : bodyIk.joints()) {
        if (j.frameIndex < 15 || (j.frameIndex > 34 && j.frameIndex < 44)) continue;
        const bool leftHand = j.frameIndex <= 34;
        const zeq::BodyIkJoint* wrist = rowAt(bodyIk, leftHand ? 9 : 38);
        ASSERT_NE(wrist, nullptr);
        EXPECT_LE(distance(positionOf(j), positionOf(*wrist)), reach) << j.name.toStdString();
        EXPECT_GT(distance(positionOf(j), Vec3{0, 0, 0}), 0.5) << j.name.toStdString();
    }

    // Elbows and wrists at the truth. This needs the body library's arm
    // solver with its measured arm model; a two-link stand-in misses it.
    for (int side = 0; side < 2; ++side) {
        const picosim::ArmPose arm = picosim::armTruth(truth, side);
        const struct {
            const char* name;
            int frameIndex;
            const picosim::JointPose& expected;
        } joints[] = {{"elbow", side == 0 ? 8 : 37, arm.elbow}, {"wrist", side == 0 ? 9 : 38, arm.wrist}};
        for (const auto& j : joints) {
            SCOPED_TRACE(std::string(side == 0 ? "left " : "right ") + j.name);
            const zeq::BodyIkJoint* row = rowAt(bodyIk, j.frameIndex);
            ASSERT_NE(row, nullptr);
            EXPECT_LT(distance(positionOf(*row), j.expected.position), 0.01);
            EXPECT_LT(picosim::angleBetween(orientationOf(*row), j.expected.rotation) * 180.0 / kPi, 2.0);
        }
    }
}

}  // namespace
