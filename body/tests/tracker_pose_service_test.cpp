/*
 * Drives a TrackerPoseService through its Vive and Pico sources and checks its state, its return
 * values and the exact order of its signals. The fixture gives each test its own service with a
 * hand-moved clock, plus a log of what the service emits; tests clear the log after setup so that
 * a comparison covers just the step at hand. Retry, throttle and freshness checks advance that
 * clock, while the Pico connect tests spend real time: connectPico blocks, and timers and a
 * simulated UDP sender fire from inside its wait. The last test uses OpenVrTrackerSource without
 * the service.
 */
#include "body_test_support.h"

#include <zeq/tracker_pose_service.h>

#include <picosim/pico_sender.h>

#include <QElapsedTimer>
#include <QTimer>

namespace {

using zeq::TrackerPoseService;
using zeq::TrackerSource;

// Every signal of the service as one line, in order.
class SignalLog {
public:
    // The handlers keep the address of this log, so it must not be copied or moved once it is
    // connected.
    explicit SignalLog(TrackerPoseService& s) {
        QObject::connect(&s, &TrackerPoseService::polled, [this] { lines << QStringLiteral("polled"); });
        QObject::connect(&s, &TrackerPoseService::updated, [this] { lines << QStringLiteral("updated"); });
        QObject::connect(&s, &TrackerPoseService::sourceChanged, [this](TrackerSource src) {
            lines << QStringLiteral("sourceChanged(%1)").arg(int(src));
        });
        QObject::connect(&s, &TrackerPoseService::spatialLocateChanged, [this](bool on) {
            lines << QStringLiteral("spatialLocateChanged(%1)").arg(on ? "true" : "false");
        });
        QObject::connect(&s, &TrackerPoseService::logMessage, [this](const QString& line) { logs << line; });
    }
    void clear() {
        lines.clear();
        logs.clear();
    }

    // State signals land here and log texts in logs, so the order between a log message and a
    // signal is not recorded.
    QStringList lines;
    QStringList logs;
};

class TrackerPoseServiceTest : public ::testing::Test {
protected:
    // The clock is replaced before a test body runs, so elapsed service time is whatever the test
    // adds to clock_.nowMs.
    TrackerPoseServiceTest() { service_.setMonotonicClock(clock_.fn()); }

    // Connects to a free port with a sender that starts after `delayMs`.
    bool connectWithSender(picosim::PicoSender::Options options, int delayMs, QString* error,
                           std::unique_ptr<picosim::PicoSender>* keep = nullptr) {
        // The sender cannot simply be started after connectPico, which returns only once it has
        // succeeded or failed. Its start is queued instead and fires from the event loop that runs
        // during the wait.
        const quint16 port = bodytest::freePort();
        options.port = port;
        auto sender = std::make_unique<picosim::PicoSender>(options);
        // The sender is also the timer's context object, so a start still pending when the sender
        // is destroyed is dropped.
        QTimer::singleShot(delayMs, sender.get(), [s = sender.get()] { s->start(nullptr); });
        const bool ok = service_.connectPico(port, error);
        // Without `keep` the sender dies on return; with it the sender goes on sending, and the
        // test can stop it or read its counts.
        if (keep) *keep = std::move(sender);
        return ok;
    }

    // Declaration order matters: the settings scope is in place before the service is built and
    // outlives it, and log_ needs a finished service_ to connect to.
    bodytest::SettingsScope settings_;
    bodytest::ManualClock clock_;
    TrackerPoseService service_;
    SignalLog log_{service_};
};

// A source change with spatial location on reports the switch-off first, then the new source, so
// listeners never see the new source with location still on. Choosing the current source again
// emits nothing.
TEST_F(TrackerPoseServiceTest, SourceChangeSwitchesSpatialLocationOffFirst) {
    service_.setSpatialLocateEnabled(true);
    log_.clear();
    service_.setSource(TrackerSource::Pico);
    EXPECT_EQ(log_.lines, QStringList({"spatialLocateChanged(false)", "polled", "sourceChanged(1)", "updated",
                                       "polled"}));
    EXPECT_EQ(service_.source(), TrackerSource::Pico);
    log_.clear();
    service_.setSource(TrackerSource::Pico);
    EXPECT_TRUE(log_.lines.isEmpty());
}

// The padded serial is trimmed before it is compared, so giving it to the right hand takes it away
// from the left. Both hands change in that one call, yet it emits a single updated and polled
// pair.
TEST_F(TrackerPoseServiceTest, HandSerialsAreTrimmedAndHeldByOneHandOnly) {
    service_.setHandTrackerSerial(0, QStringLiteral("LHR-1"));
    log_.clear();
    service_.setHandTrackerSerial(1, QStringLiteral("  LHR-1\t"));
    EXPECT_EQ(service_.handTrackerSerial(0), QString());
    EXPECT_EQ(service_.handTrackerSerial(1), QStringLiteral("LHR-1"));
    EXPECT_EQ(service_.handTrackerSerial(7), QStringLiteral("LHR-1"));  // any non-zero hand is the right one
    EXPECT_EQ(log_.lines, QStringList({"updated", "polled"}));
    log_.clear();
    // Hand 5 means the right hand and "LHR-1 " trims to the serial already held there, so nothing
    // changes and nothing is emitted.
    service_.setHandTrackerSerial(5, QStringLiteral("LHR-1 "));
    EXPECT_TRUE(log_.lines.isEmpty());
    // An empty serial clears the hand and counts as a change like any other.
    service_.setHandTrackerSerial(1, QString());
    EXPECT_EQ(service_.handTrackerSerial(1), QString());
    EXPECT_EQ(log_.lines, QStringList({"updated", "polled"}));
}

// A new offset is held as pending, and wristOffsetMm keeps returning the old one until
// applyWristOffsets takes over both hands at once.
TEST_F(TrackerPoseServiceTest, WristOffsetsWaitForApply) {
    service_.setWristOffsetMm(0, 1, 2, 3);
    EXPECT_TRUE(log_.lines.isEmpty()) << "silent while point display is off";
    EXPECT_EQ(service_.pendingWristOffsetMm(0), (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(service_.wristOffsetMm(0), (std::array<double, 3>{0, 0, 0}));
    service_.setPointDisplayEnabled(true);
    EXPECT_TRUE(service_.isPointDisplayEnabled());
    log_.clear();
    // With point display on, even a pending offset emits polled, before it has been applied.
    service_.setWristOffsetMm(1, -4, 5, 6);
    EXPECT_EQ(log_.lines, QStringList({"polled"}));
    service_.applyWristOffsets();
    EXPECT_EQ(service_.wristOffsetMm(0), (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(service_.wristOffsetMm(1), (std::array<double, 3>{-4, 5, 6}));
    log_.clear();
    service_.setPointDisplayEnabled(true);
    EXPECT_TRUE(log_.lines.isEmpty());
}

// startPolling tries to connect at once, without waiting for a first tick. The expected texts hold
// where OpenVR is unavailable, as on Linux.
TEST_F(TrackerPoseServiceTest, ViveOnLinuxLogsOnceAndRetriesEveryTwoSeconds) {
    const QString line = QStringLiteral("[openvr] 暂不可用（将每 2s 重试）: OpenVR Tracker 目前仅支持 Windows");
    service_.startPolling();
    EXPECT_EQ(log_.logs, QStringList({line}));
    // The first failure brings a new error text, which listeners showing the
    // connection state must hear of; later failures with the same text do not.
    EXPECT_EQ(log_.lines, QStringList({"updated", "polled"}));
    // The stored error is the bare reason; the prefix and the retry note are added for the log
    // line alone.
    EXPECT_EQ(service_.openVrLastError(), QStringLiteral("OpenVR Tracker 目前仅支持 Windows"));
    EXPECT_FALSE(service_.isOpenVrConnected());
    EXPECT_TRUE(service_.viveTrackers().isEmpty());
    EXPECT_FALSE(service_.isPollingFast());

    log_.clear();
    // At 1999 ms after the failure the service still waits; one more millisecond makes 2000 and
    // the retry runs. It shows as a lone polled, since the error text is the same as before and is
    // not logged again.
    clock_.nowMs += 1999;
    service_.poll();
    EXPECT_TRUE(log_.lines.isEmpty()) << "a tick waiting for the retry emits nothing";
    clock_.nowMs += 1;
    service_.poll();
    EXPECT_EQ(log_.lines, QStringList({"polled"}));
    EXPECT_TRUE(log_.logs.isEmpty());

    // Leaving Vive and coming back forgets both the retry wait and the error already logged. The
    // clock has not moved since the last attempt, yet the next poll tries again and logs the line
    // anew.
    service_.setSource(TrackerSource::Pico);
    service_.setSource(TrackerSource::Vive);
    log_.clear();
    service_.poll();
    EXPECT_EQ(log_.logs, QStringList({line}));
    service_.startPolling();  // later calls do nothing
    EXPECT_EQ(log_.logs.size(), 1);
}

TEST_F(TrackerPoseServiceTest, SimulatedOpenVrRowsTakeAnOrigin) {
    // Each row has y = 10, so the origin check covers a second axis besides x.
    auto makeRow = [](const char* serial, double x, bool valid) {
        zeq::TrackerPose p;
        p.serial = QString::fromLatin1(serial);
        p.connected = true;
        p.poseValid = valid;
        p.position[0] = x;
        p.position[1] = 10;
        return p;
    };
    service_.openVrSource().setSimulatedRuntime(
        {QStringLiteral("SimVR 1.0"), [&] { return QList<zeq::TrackerPose>{makeRow("A", 100, true), makeRow("B", 300, true), makeRow("C", 50, false)}; }});
    service_.startPolling();
    EXPECT_EQ(log_.logs, QStringList({QStringLiteral("[openvr] connected: SimVR 1.0")}));
    EXPECT_TRUE(service_.isOpenVrConnected());
    EXPECT_EQ(service_.openVrRuntimeText(), QStringLiteral("SimVR 1.0"));
    EXPECT_TRUE(service_.isPollingFast());
    ASSERT_EQ(service_.viveTrackers().size(), 3);
    // The tick that connects also delivers rows, with polled ahead of updated.
    EXPECT_EQ(log_.lines, QStringList({"polled", "updated"}));

    // The updated signal of the tick comes at most every 50 ms.
    log_.clear();
    // At 49 ms the tick emits only polled; at 50 ms updated follows it again.
    clock_.nowMs += 49;
    service_.poll();
    clock_.nowMs += 1;
    service_.poll();
    EXPECT_EQ(log_.lines, QStringList({"polled", "polled", "updated"}));

    // An origin needs a row with a valid pose, so C is refused although it is connected, and so is
    // an empty serial.
    EXPECT_FALSE(service_.setOrigin(QStringLiteral("C"))) << "no valid pose";
    EXPECT_FALSE(service_.setOrigin(QString()));
    log_.clear();
    // With B at (300, 10) as origin, A moves from x = 100 to 100 - 300 = -200 and B itself to zero
    // on both axes. C has no valid pose and stays at 50.
    ASSERT_TRUE(service_.setOrigin(QStringLiteral("B")));
    EXPECT_EQ(log_.lines, QStringList({"updated", "polled"}));
    EXPECT_TRUE(service_.hasOrigin());
    const QList<zeq::TrackerPose> rows = service_.viveTrackers();
    EXPECT_EQ(rows[0].position[0], -200.0);
    EXPECT_EQ(rows[1].position[0], 0.0);
    EXPECT_EQ(rows[1].position[1], 0.0);
    EXPECT_EQ(rows[2].position[0], 50.0) << "rows without a valid pose keep their position";
    // The origin is applied to the rows as they are read, not stored into them, so dropping it
    // gives A its x = 100 back without another poll.
    service_.resetOrigin();
    EXPECT_FALSE(service_.hasOrigin());
    EXPECT_EQ(service_.viveTrackers()[0].position[0], 100.0);

    // Leaving Vive drops the connection and its rows, so even A, valid a moment ago, can no longer
    // become the origin.
    service_.setSource(TrackerSource::Pico);
    EXPECT_FALSE(service_.isOpenVrConnected());
    EXPECT_TRUE(service_.viveTrackers().isEmpty());
    EXPECT_FALSE(service_.setOrigin(QStringLiteral("A")));
}

// A fresh service is not on the Pico source, so the call is refused up front: the reason reaches
// the caller through `error`, with no signal and no log line.
TEST_F(TrackerPoseServiceTest, ConnectPicoNeedsThePicoSource) {
    QString error;
    EXPECT_FALSE(service_.connectPico(bodytest::freePort(), &error));
    EXPECT_EQ(error, QStringLiteral("当前不是 PICO Tracker 源"));
    EXPECT_TRUE(log_.lines.isEmpty());
    EXPECT_TRUE(log_.logs.isEmpty());
}

TEST_F(TrackerPoseServiceTest, ConnectPicoReportsAPortHeldElsewhere) {
    service_.setSource(TrackerSource::Pico);
    // The holder binds without address sharing and stays in scope, so the service's own bind to
    // that port must fail.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    log_.clear();
    QString error;
    EXPECT_FALSE(service_.connectPico(holder.localPort(), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("UDP bind 失败(%1): ").arg(holder.localPort())));
    EXPECT_EQ(log_.logs, QStringList({QStringLiteral("[pico] 连接失败: %1").arg(error)}));
    // A failed bind ends before any waiting and emits updated alone, whereas a timeout closes with
    // updated and polled.
    EXPECT_EQ(log_.lines, QStringList({"updated"}));
    EXPECT_FALSE(service_.isPicoListening());
}

TEST_F(TrackerPoseServiceTest, ConnectPicoSucceedsOnTheFirstValidDatagramAndTracksFreshness) {
    service_.setSource(TrackerSource::Pico);
    EXPECT_FALSE(service_.hasFreshPicoData(1000));
    std::unique_ptr<picosim::PicoSender> sender;
    QString error = QStringLiteral("old");
    picosim::PicoSender::Options options;
    options.rateHz = 1;  // one datagram, the next a second later
    log_.clear();
    ASSERT_TRUE(connectWithSender(options, 100, &error, &sender));
    EXPECT_TRUE(service_.isPicoConnected());
    EXPECT_EQ(service_.picoDatagramCount(), 1u);
    EXPECT_EQ(service_.picoRows().size(), 2);
    EXPECT_EQ(service_.picoRows()[0].stateText, QStringLiteral("跟踪中"));
    // Only the first and last log lines and the last two signals are pinned down, which leaves
    // room for others during the wait.
    ASSERT_GE(log_.logs.size(), 2);
    EXPECT_TRUE(log_.logs[0].startsWith(QStringLiteral("[pico] 等待数据包（最多 3s）… 端口 ")));
    EXPECT_EQ(log_.logs.last(), QStringLiteral("[pico] 已收到数据: 端口 %1").arg(service_.picoPort()));
    EXPECT_EQ(log_.lines.mid(log_.lines.size() - 2), QStringList({"updated", "polled"}));

    // The sender is stopped so that no later datagram can renew the freshness. The clock stood
    // still during the connect, so the data's age starts at 0: 999 ms is still fresh, 1001 ms is
    // not.
    sender->stop();
    EXPECT_TRUE(service_.hasFreshPicoData(1000));
    clock_.nowMs += 999;
    EXPECT_TRUE(service_.hasFreshPicoData(1000));
    clock_.nowMs += 2;
    EXPECT_FALSE(service_.hasFreshPicoData(1000));

    service_.startPolling();
    EXPECT_TRUE(service_.isPollingFast());
    service_.setSpatialLocateEnabled(true);
    log_.clear();
    // Disconnecting switches spatial location off first, as a source change does. Freshness ends
    // at once whatever the age of the data, but the datagram count is kept. A second call finds
    // nothing to stop and stays silent.
    service_.disconnectPico();
    EXPECT_EQ(log_.logs, QStringList({QStringLiteral("[pico] UDP 监听已停止")}));
    EXPECT_EQ(log_.lines, QStringList({"spatialLocateChanged(false)", "polled", "updated", "polled"}));
    EXPECT_FALSE(service_.isPicoConnected());
    EXPECT_FALSE(service_.hasFreshPicoData(1000));
    EXPECT_EQ(service_.picoDatagramCount(), 1u);
    log_.clear();
    service_.disconnectPico();
    EXPECT_TRUE(log_.lines.isEmpty());
    EXPECT_TRUE(log_.logs.isEmpty());
}

// The sender runs through the whole wait with broken checksums, so this shows that a rejected
// datagram neither ends the wait nor extends it, and leaves no rows behind.
TEST_F(TrackerPoseServiceTest, OnlyMalformedDatagramsTimeOutAfterThreeSeconds) {
    service_.setSource(TrackerSource::Pico);
    picosim::PicoSender::Options options;
    options.fault = picosim::PicoSender::Fault::BadCrc;
    options.datagram.longForm = true;
    std::unique_ptr<picosim::PicoSender> sender;
    QElapsedTimer elapsed;
    elapsed.start();
    QString error;
    log_.clear();
    EXPECT_FALSE(connectWithSender(options, 10, &error, &sender));
    // The bound leaves 100 ms of slack below the 3 s limit for timer accuracy.
    EXPECT_GE(elapsed.elapsed(), 2900);
    // Malformed datagrams kept arriving; none of them counted.
    EXPECT_GT(sender->sentCount(), 1u);
    EXPECT_EQ(error, QStringLiteral("3s 内未收到合法 Pico 数据包"));
    EXPECT_EQ(log_.logs.last(), QStringLiteral("[pico] 连接失败: 3s 内未收到合法 Pico 数据包"));
    EXPECT_EQ(log_.lines.mid(log_.lines.size() - 2), QStringList({"updated", "polled"}));
    EXPECT_FALSE(service_.isPicoListening());
    EXPECT_TRUE(service_.picoRows().isEmpty());
    EXPECT_EQ(service_.picoDatagramCount(), 0u);
}

// What ends a running connect wait early.
struct WaitEnder {
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::function<void(TrackerPoseService&)> end;
};

class ConnectWaitEnd : public TrackerPoseServiceTest, public ::testing::WithParamInterface<WaitEnder> {};

TEST_P(ConnectWaitEnd, NestedConnectIsRefusedAndTheWaitEndsAtOnce) {
    service_.setSource(TrackerSource::Pico);
    QString nestedError;
    // Starts as true so that the check below fails if the nested call never ran.
    bool nestedResult = true;
    // The nested call comes at 30 ms and the ender at 80 ms, so the refusal happens while the
    // outer wait is still running and must not disturb it.
    QTimer::singleShot(30, &service_, [&] { nestedResult = service_.connectPico(bodytest::freePort(), &nestedError); });
    // A marker due a second after the end: a wait that ended at once returns
    // before the loop reaches it, however slow the machine; one that runs on
    // to its 3 s deadline meets the marker first.
    bool markerFired = false;
    QTimer::singleShot(80, &service_, [&] {
        QTimer::singleShot(1000, &service_, [&] { markerFired = true; });
        GetParam().end(service_);
    });
    QString error;
    // No sender exists here, so the call can return only through the ender or at its deadline.
    EXPECT_FALSE(service_.connectPico(bodytest::freePort(), &error));
    EXPECT_FALSE(markerFired) << "the wait ran on after it was ended";
    EXPECT_FALSE(nestedResult);
    EXPECT_EQ(nestedError, QStringLiteral("Pico 连接进行中"));
    // A wait that was cut short reports the same timeout text as one that ran its full 3 s,
    // whichever ender was used.
    EXPECT_EQ(error, QStringLiteral("3s 内未收到合法 Pico 数据包"));
    EXPECT_EQ(log_.logs.last(), QStringLiteral("[pico] 连接失败: 3s 内未收到合法 Pico 数据包"));
    EXPECT_FALSE(service_.isPicoListening());
}

INSTANTIATE_TEST_SUITE_P(
    Enders, ConnectWaitEnd,
    ::testing::Values(WaitEnder{"disconnect", [](TrackerPoseService& s) { s.disconnectPico(); }},
                      WaitEnder{"source", [](TrackerPoseService& s) { s.setSource(TrackerSource::Vive); }},
                      WaitEnder{"shutdown", [](TrackerPoseService& s) { s.shutdown(); }}),
    [](const ::testing::TestParamInfo<WaitEnder>& info) { return std::string(info.param.name); });

// The second round shows that a failed attempt leaves nothing behind that changes the next one.
// Without a connection every origin is refused, and clearOrigin and shutdown can still be called.
TEST(OpenVrTrackerSource, NeverConnectsOnLinux) {
    zeq::OpenVrTrackerSource s;
    for (int k = 0; k < 2; ++k) {
        QString error;
        EXPECT_FALSE(s.tryConnect(&error));
        EXPECT_EQ(error, QStringLiteral("OpenVR Tracker 目前仅支持 Windows"));
        EXPECT_EQ(s.lastError(), error);
    }
    EXPECT_FALSE(s.setOriginBySerial(QString()));
    EXPECT_FALSE(s.setOriginBySerial(QStringLiteral("LHR-1")));
    s.clearOrigin();
    EXPECT_TRUE(s.rowsWithOrigin().isEmpty());
    s.shutdown();
    EXPECT_FALSE(s.isConnected());
    EXPECT_TRUE(s.runtimeText().isEmpty());
}

}  // namespace
