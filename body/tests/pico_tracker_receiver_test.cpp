/*
 * Checks the Pico receiver first as a parser fed with bytes and then as a UDP listener on
 * loopback. Simulated datagrams are edited in place and, where the checksum is not the point,
 * sealed again so that only the intended change is under test. An accepted datagram replaces the
 * frame, controller state and connection flags and raises the counters; a rejected one must leave
 * them alone. On the network side start() binds the port, readPending() drains it and stop() drops
 * the frame while keeping the cumulative count.
 */
#include "body_test_support.h"

#include <zeq/pico_tracker_receiver.h>

#include <picosim/pico_truth.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using bodytest::validDatagram;
using zeq::PicoTrackerReceiver;

// Copies the flags out in memory order, so k (0 to 7) names a byte as stored, not a shift within
// the number. Bytes 6 and 7 belong to the two controllers.
std::uint8_t connectionByte(const PicoTrackerReceiver& r, int k) {
    quint64 flags = 0;
    r.connectionFlags(&flags);
    std::uint8_t bytes[8];
    std::memcpy(bytes, &flags, sizeof bytes);
    return bytes[k];
}

// Compares bits rather than values, so equal NaNs match and 0.0 differs from -0.0.
bool sameFrame(const zeq::PicoTrackerFrame& a, const zeq::PicoTrackerFrame& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(PicoDatagram, ShortFormClearsControllersLeftByLongForm) {
    PicoTrackerReceiver r;
    picosim::DatagramOptions o;
    o.longForm = true;
    o.controllers[0].buttons[0] = 1;
    o.controllers[0].stick[0] = 0.5f;
    o.controllers[1].stick[1] = -0.25f;
    o.controllers[0].connection = 3;
    o.controllers[1].connection = 4;
    ASSERT_TRUE(r.parseDatagram(picosim::makeDatagram(picosim::restingTruth(), o)));
    zeq::PicoControllerState c;
    r.controllerState(&c);
    // Button 0 lands in bit 1, so the expected value is 2; bit 0 is not used for it.
    EXPECT_EQ(c.leftButtons, 1u << 1);
    EXPECT_FLOAT_EQ(c.leftStick[0], 0.5f);
    EXPECT_FLOAT_EQ(c.rightStick[1], -0.25f);
    EXPECT_EQ(connectionByte(r, 6), 3);
    EXPECT_EQ(connectionByte(r, 7), 4);

    // The short form carries no controllers, so parsing it has to zero what the long form left
    // behind instead of keeping stale input.
    ASSERT_TRUE(r.parseDatagram(validDatagram(false)));
    r.controllerState(&c);
    EXPECT_EQ(c.leftButtons, 0u);
    EXPECT_EQ(c.rightButtons, 0u);
    EXPECT_EQ(c.leftStick[0], 0.0f);
    EXPECT_EQ(c.rightStick[1], 0.0f);
    EXPECT_EQ(connectionByte(r, 6), 0);
    EXPECT_EQ(connectionByte(r, 7), 0);
    EXPECT_EQ(connectionByte(r, 0), 1);  // the motion trackers still count
    EXPECT_EQ(r.receivedCount(), 2u);
}

TEST(PicoDatagram, MalformedDatagramsChangeNothing) {
    const QByteArray good = validDatagram();
    const QByteArray goodLong = validDatagram(true);
    struct Case {
        const char* name;
        QByteArray data;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte long", good + QByteArray(1, '\0')});
    cases.push_back({"one byte short", good.left(good.size() - 1)});
    cases.push_back({"empty", QByteArray()});
    QByteArray magic = good;
    magic[1] = char(0x54);
    // Sealing again makes the checksum match, so only the check of the magic bytes can reject this
    // one.
    picosim::sealDatagram(magic);
    cases.push_back({"second magic byte 0x54", magic});
    QByteArray firstMagic = goodLong;
    firstMagic[0] = char(0xAB);
    picosim::sealDatagram(firstMagic);
    cases.push_back({"first magic byte, long form", firstMagic});
    for (int bit : {0, 13, 31}) {
        QByteArray crc = good;
        // The checksum is the last four bytes. Bit 13 gives 13 / 8 = 1 and 13 % 8 = 5, so bit 5 of
        // its second byte is flipped; 0 and 31 reach its two ends.
        const qsizetype at = crc.size() - 4 + bit / 8;
        crc[at] = char(crc[at] ^ (1 << (bit % 8)));
        cases.push_back({"flipped CRC bit", crc});
    }
    QByteArray body = good;
    // Left unsealed on purpose: the checksum has to notice a single changed payload bit.
    body[100] = char(body[100] ^ 1);
    cases.push_back({"flipped payload bit", body});

    PicoTrackerReceiver r;
    // The stored pose comes from the scripted movement, while the broken datagrams carry the
    // resting one, so a partly applied datagram would show up as a changed frame.
    ASSERT_TRUE(r.parseDatagram(validDatagram(false, picosim::scriptedTruth(0.3, 1.0))));
    zeq::PicoTrackerFrame before;
    ASSERT_TRUE(r.trackerFrame(&before));
    const qint64 stamp = r.lastDatagramMs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(r.parseDatagram(c.data));
        zeq::PicoTrackerFrame after;
        ASSERT_TRUE(r.trackerFrame(&after));
        EXPECT_TRUE(sameFrame(before, after));
        EXPECT_EQ(r.receivedCount(), 1u);
        EXPECT_EQ(r.totalReceivedCount(), 1u);
        EXPECT_EQ(r.lastDatagramMs(), stamp);
    }

    // Without an earlier frame, rejected data must not produce a first one either.
    PicoTrackerReceiver fresh;
    for (const Case& c : cases) EXPECT_FALSE(fresh.parseDatagram(c.data)) << c.name;
    zeq::PicoTrackerFrame none;
    EXPECT_FALSE(fresh.trackerFrame(&none));
    EXPECT_EQ(fresh.receivedCount(), 0u);
}

TEST(PicoDatagram, ButtonsPressAtHalfAndMapToBitsOneToFive) {
    for (int n = 0; n < 5; ++n) {
        // The threshold includes 0.5 itself. Button n sets bit n + 1, so n = 4 gives 1 << 5 = 32.
        // A new receiver for each value keeps an earlier press from leaking in.
        for (const auto& [value, pressed] : {std::pair{0.5f, true}, std::pair{0.49f, false}}) {
            picosim::DatagramOptions o;
            o.longForm = true;
            o.controllers[1].buttons[n] = value;
            PicoTrackerReceiver r;
            ASSERT_TRUE(r.parseDatagram(picosim::makeDatagram(picosim::restingTruth(), o)));
            zeq::PicoControllerState c;
            r.controllerState(&c);
            EXPECT_EQ(c.leftButtons, 0u);
            EXPECT_EQ(c.rightButtons, pressed ? 1u << (n + 1) : 0u) << "float " << 7 + n << " = " << value;
        }
    }
}

TEST(PicoDatagram, ConnectionFloatsBecomeBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values round to the nearest whole number, halves up, and are held to 0..255: 254.6 becomes
    // 255 and 300 stays at 255. NaN and infinities need their own handling because converting them
    // straight to an integer is undefined in C++.
    const std::pair<float, int> cases[] = {{-1.0f, 0}, {0.49f, 0}, {0.5f, 1},   {254.6f, 255},
                                           {300.0f, 255}, {nan, 0}, {inf, 255}, {-inf, 0}};
    for (const auto& [value, expected] : cases) {
        // The long form is needed because bytes 6 and 7 stay zero without controllers.
        QByteArray d = validDatagram(true);
        for (int record = 24; record < 32; ++record) picosim::setRecordFloat(d, record, 18, value);
        picosim::sealDatagram(d);
        PicoTrackerReceiver r;
        ASSERT_TRUE(r.parseDatagram(d));
        for (int k = 0; k < 8; ++k) EXPECT_EQ(connectionByte(r, k), expected) << value << " byte " << k;
    }
}

TEST(PicoDatagram, EulerPitchHoldsAtQuarterTurn) {
    double roll = 1, pitch = 0, yaw = 1;
    // 2(w·y − x·z) = 1.0000001, a rounding step past the pole.
    const double wy = std::sqrt(0.50000005);
    // The arguments run x, y, z, w. Here 2 * wy * wy is slightly above 1, where an unclamped
    // arcsine would return NaN; the result must be exactly 90.
    zeq::quaternionToEulerDeg(0, wy, 0, wy, &roll, &pitch, &yaw);
    EXPECT_EQ(pitch, 90.0);
    // Null outputs are allowed and skipped.
    zeq::quaternionToEulerDeg(0, -wy, 0, wy, nullptr, &pitch, nullptr);
    EXPECT_EQ(pitch, -90.0);
    const double h = std::sqrt(0.5);
    // A quarter turn about x is pure roll, which pins down the axis order.
    zeq::quaternionToEulerDeg(h, 0, 0, h, &roll, &pitch, &yaw);
    EXPECT_NEAR(roll, 90.0, 1e-9);
    EXPECT_NEAR(pitch, 0.0, 1e-9);
    EXPECT_NEAR(yaw, 0.0, 1e-9);
}

// Floats 7 and 8 of both wrist records are zeroed, yet the rows must still count as connected and
// valid.
TEST(PicoDatagram, WristRowsShowTheirRecordsWhateverTheValidMarks) {
    QByteArray d = validDatagram();
    for (int record : {20, 21}) {
        picosim::setRecordFloat(d, record, 7, 0.0f);
        picosim::setRecordFloat(d, record, 8, 0.0f);
    }
    picosim::sealDatagram(d);
    PicoTrackerReceiver r;
    ASSERT_TRUE(r.parseDatagram(d));
    const QList<zeq::TrackerPose> rows = r.rows();
    ASSERT_EQ(rows.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const zeq::TrackerPose& row = rows[i];
        const int record = 20 + i;
        EXPECT_EQ(row.id, record);
        EXPECT_EQ(row.serial, QString::number(record));
        EXPECT_TRUE(row.connected);
        EXPECT_TRUE(row.poseValid);
        EXPECT_EQ(row.stateText, QStringLiteral("跟踪中"));
        // Records hold metres, rows hold millimetres: 0.25 in the record shows as 250.
        for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(row.position[a], double(picosim::recordFloat(d, record, a)) * 1000.0);
        // The record stores the quaternion as x, y, z, w in floats 3 to 6, the row stores w first.
        // That is why the call below passes elements 1, 2, 3 and then 0.
        EXPECT_DOUBLE_EQ(row.quaternion[0], picosim::recordFloat(d, record, 6));
        EXPECT_DOUBLE_EQ(row.quaternion[1], picosim::recordFloat(d, record, 3));
        double roll, pitch, yaw;
        zeq::quaternionToEulerDeg(row.quaternion[1], row.quaternion[2], row.quaternion[3], row.quaternion[0], &roll,
                                  &pitch, &yaw);
        // Exact equality is fair, since the same function is expected to have been given the same
        // numbers.
        EXPECT_EQ(row.roll, roll);
        EXPECT_EQ(row.yaw, yaw);
    }
}

TEST(PicoDatagram, FrameCarriesFloatsZeroToNineOfRecordsZeroToTwentyNine) {
    const QByteArray d = validDatagram(true);
    PicoTrackerReceiver r;
    ASSERT_TRUE(r.parseDatagram(d));
    zeq::PicoTrackerFrame f;
    ASSERT_TRUE(r.trackerFrame(&f));
    for (int rec = 0; rec < 30; ++rec)
        for (int i = 0; i < 10; ++i) ASSERT_EQ(f.entries[rec][i], picosim::recordFloat(d, rec, i)) << rec << "/" << i;
    // A null target is refused even though a frame is held.
    EXPECT_FALSE(r.trackerFrame(nullptr));
}

TEST(PicoReceiver, RowStatesFollowTheLifecycle) {
    bodytest::coreApp();
    PicoTrackerReceiver r;
    EXPECT_TRUE(r.rows().isEmpty());  // made on first use
    r.ensureRows();
    ASSERT_EQ(r.rows().size(), 2);
    EXPECT_EQ(r.rows()[0].stateText, QStringLiteral("未跟踪"));
    EXPECT_EQ(r.rows()[1].serial, QStringLiteral("21"));
    // The default port, reported until a start succeeds.
    EXPECT_EQ(r.port(), 16000);

    r.setListenAddress(QStringLiteral("127.0.0.1"));
    const quint16 port = bodytest::freePort();
    ASSERT_TRUE(r.start(port, nullptr));
    EXPECT_TRUE(r.isListening());
    EXPECT_EQ(r.port(), port);
    // Listening alone marks the rows connected; the pose stays invalid until a datagram is parsed.
    for (const zeq::TrackerPose& row : r.rows()) {
        EXPECT_TRUE(row.connected);
        EXPECT_FALSE(row.poseValid);
        EXPECT_EQ(row.stateText, QStringLiteral("等待数据"));
    }
    // Parsed directly, without the socket, so that stop() has a frame and a count to clear.
    ASSERT_TRUE(r.parseDatagram(validDatagram()));
    r.stop();
    ASSERT_EQ(r.rows().size(), 2);
    EXPECT_EQ(r.rows()[0].serial, QStringLiteral("20"));
    EXPECT_EQ(r.rows()[1].serial, QStringLiteral("21"));
    // The rows survive stop() with their serials, but the pose goes back to the origin and the
    // identity rotation, so no old position lingers.
    for (const zeq::TrackerPose& row : r.rows()) {
        EXPECT_FALSE(row.connected);
        EXPECT_FALSE(row.poseValid);
        EXPECT_EQ(row.stateText, QStringLiteral("未连接"));
        EXPECT_EQ(row.position[0], 0.0);
        EXPECT_EQ(row.quaternion[0], 1.0);
    }
    zeq::PicoTrackerFrame f;
    EXPECT_FALSE(r.trackerFrame(&f));
    EXPECT_EQ(r.receivedCount(), 0u);
    EXPECT_EQ(r.totalReceivedCount(), 1u);  // cumulative: survives stop
    EXPECT_EQ(r.lastDatagramMs(), 0);
    // The last port that was bound stays on record after stop().
    EXPECT_EQ(r.port(), port);
}

TEST(PicoReceiver, PortHeldElsewhereFailsWithItsNumber) {
    bodytest::coreApp();
    QUdpSocket holder;
    // DontShareAddress makes the port exclusive, so the receiver's bind has to fail.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    const quint16 port = holder.localPort();

    PicoTrackerReceiver r;
    r.setListenAddress(QStringLiteral("127.0.0.1"));
    QString error;
    EXPECT_FALSE(r.start(port, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("UDP bind 失败(%1): ").arg(port))) << error.toStdString();
    EXPECT_EQ(r.lastError(), error);
    EXPECT_FALSE(r.isListening());
    // A failed start leaves the port number as it was.
    EXPECT_EQ(r.port(), 16000);

    bodytest::RawSender sender;
    ASSERT_TRUE(sender.send(validDatagram(), port));
    // Reading without a bound socket is allowed: it returns the two rows and takes no data.
    const QList<zeq::TrackerPose> rows = r.readPending();
    EXPECT_EQ(rows.size(), 2);
    EXPECT_FALSE(r.hasFrame());
    // The holder still has it: nothing was taken from the port.
    EXPECT_TRUE(
        bodytest::pumpUntil([&] { return holder.hasPendingDatagrams(); }, qttestutil::kHangMs));
}

TEST(PicoReceiver, ListenAddressThatIsNoAddressFailsNamingIt) {
    PicoTrackerReceiver r;
    // A host name is not accepted as a listen address, and the error has to show both the port and
    // the rejected text.
    r.setListenAddress(QStringLiteral("pico.local"));
    QString error;
    EXPECT_FALSE(r.start(17000, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("UDP bind 失败(17000): "))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("pico.local")));
    EXPECT_FALSE(r.isListening());
}

// Gives each test its own receiver, already listening on a free loopback port. A failed start in
// SetUp() keeps the test body from running.
class PicoReceiverOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        bodytest::coreApp();
        receiver_.setListenAddress(QStringLiteral("127.0.0.1"));
        port_ = bodytest::freePort();
        ASSERT_TRUE(receiver_.start(port_, nullptr));
    }

    // Reads until `n` more datagrams were taken or the time is up.
    void drainUntilCount(quint64 n) {
        // n is compared with the cumulative count, which survives stop() and start(), so callers
        // pass a running total. Running out of time is not reported here; the caller's next check
        // has to catch it.
        bodytest::pumpUntil(
            [&] {
                receiver_.readPending();
                return receiver_.totalReceivedCount() >= n;
            },
            qttestutil::kHangMs);
    }

    PicoTrackerReceiver receiver_;
    quint16 port_ = 0;
};

TEST_F(PicoReceiverOnLoopback, FirstSenderLocksOthersOutUntilStop) {
    bodytest::RawSender first;
    bodytest::RawSender second(QHostAddress(QStringLiteral("127.0.0.2")));
    picosim::BodyTruth elsewhere = picosim::restingTruth();
    // Moved by a metre so that a frame from the second sender can be told from the first one's.
    elsewhere.chestPosition[0] += 1.0;
    const QByteArray mine = validDatagram();
    const QByteArray foreign = validDatagram(false, elsewhere);

    ASSERT_TRUE(first.send(mine, port_));
    drainUntilCount(1);
    ASSERT_EQ(receiver_.receivedCount(), 1u);
    zeq::PicoTrackerFrame locked;
    ASSERT_TRUE(receiver_.trackerFrame(&locked));

    // The foreign datagrams go out ahead of the first sender's next one, so reaching a count of 2
    // means they were passed over, not counted.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(second.send(foreign, port_));
    ASSERT_TRUE(first.send(mine, port_));
    drainUntilCount(2);
    // Allows for foreign datagrams that arrive late; the extra read must not change the count or
    // the frame.
    bodytest::pumpFor(50);
    receiver_.readPending();
    EXPECT_EQ(receiver_.receivedCount(), 2u);
    zeq::PicoTrackerFrame now;
    ASSERT_TRUE(receiver_.trackerFrame(&now));
    EXPECT_TRUE(sameFrame(locked, now));

    // A new start listens to whoever speaks first again.
    ASSERT_TRUE(receiver_.start(port_, nullptr));
    ASSERT_TRUE(second.send(foreign, port_));
    drainUntilCount(3);
    ASSERT_TRUE(receiver_.trackerFrame(&now));
    EXPECT_FALSE(sameFrame(locked, now));
}

TEST_F(PicoReceiverOnLoopback, OneReadTakesAtMostSixtyFourDatagrams) {
    bodytest::RawSender sender;
    // Six more than one read may take. The first read uses up its limit on junk, the second takes
    // the remaining six and then the valid datagram, so rejected data counts towards the limit.
    const int junk = PicoTrackerReceiver::kMaxDatagramsPerRead + 6;
    for (int k = 0; k < junk; ++k) ASSERT_TRUE(sender.send(QByteArray(8, char(k)), port_));
    ASSERT_TRUE(sender.send(validDatagram(), port_));
    bodytest::pumpFor(20);

    receiver_.readPending();
    EXPECT_FALSE(receiver_.hasFrame()) << "the valid datagram waits behind 64 others";
    receiver_.readPending();
    EXPECT_TRUE(receiver_.hasFrame());
    // Junk uses up the read limit but not the count of received datagrams.
    EXPECT_EQ(receiver_.receivedCount(), 1u);
}

TEST_F(PicoReceiverOnLoopback, OversizedAndBrokenDatagramsAreDropped) {
    bodytest::RawSender sender;
    QByteArray huge(60000, char(0xAA));
    QByteArray bad = validDatagram(true);
    picosim::breakCrc(bad);
    // Three unusable datagrams are queued ahead of a good one: far too long, with a broken
    // checksum, and cut short. Ending with a count of 1 shows that they were neither counted nor
    // able to block what follows.
    ASSERT_TRUE(sender.send(huge, port_));
    ASSERT_TRUE(sender.send(bad, port_));
    ASSERT_TRUE(sender.send(validDatagram(true).left(2294), port_));
    ASSERT_TRUE(sender.send(validDatagram(true), port_));
    drainUntilCount(1);
    EXPECT_EQ(receiver_.receivedCount(), 1u);
    EXPECT_TRUE(receiver_.hasFrame());
}

}  // namespace
