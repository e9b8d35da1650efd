/*
 * Drives a SerialSession against a simulated glove on a pseudo-terminal, against a port that
 * another descriptor has locked and against paths that are no serial line. A test calls start(),
 * polls snapshot() through waitFor until a state or a frame count turns up, and then checks what
 * the session reported at that moment. stop() is expected to bring the whole snapshot back to its
 * idle defaults, from a running line as well as from an error. The last test needs no session and
 * lists the ports of a temporary folder.
 */
#include <tactile/serial_session.h>

#include "port_listing.h"
#include "tactile_test_support.h"

#include <tactilesim/pty_tactile_glove.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

using tactile::SerialSession;
using tactiletest::waitFor;
using namespace std::chrono_literals;

bool allZero(const tactile::Frame& f) {
    return std::all_of(f.begin(), f.end(), [](std::uint8_t v) { return v == 0; });
}

// Stopping has to clear more than the state: a counter, port text or pressed value left over from
// the finished connection fails here.
void expectReset(const SerialSession::Snapshot& s) {
    EXPECT_EQ(s.state, SerialSession::Idle);
    EXPECT_TRUE(s.error.isEmpty());
    EXPECT_TRUE(s.port.isEmpty());
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.bytes, 0u);
    EXPECT_EQ(s.trailerErrors, 0u);
    EXPECT_EQ(s.droppedBytes, 0u);
    EXPECT_EQ(s.lastFrame, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(allZero(s.values));
}

class SessionOnSim : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(glove.start()); }
    QString port() const { return QString::fromStdString(glove.portPath()); }
    // Waits until the newest frames decode cleanly again.
    SerialSession::Snapshot settled() {
        SerialSession::Snapshot s;
        // The target is relative to the count at entry, so this works at any point of a stream:
        // entered at 40 frames, it returns a snapshot with 43 or more.
        const std::uint64_t from = session.snapshot().frames;
        // The predicate stores each snapshot it polls, so the one returned is the one that met the
        // condition. On a timeout the expectation fails and the last one polled is returned.
        EXPECT_TRUE(waitFor([&] { return (s = session.snapshot()).frames >= from + 3; }));
        return s;
    }
    tactilesim::PtyTactileGlove glove;
    // Declared after the glove and so destroyed before it: the session goes while its line still
    // exists.
    SerialSession session;
};

TEST_F(SessionOnSim, OpensCountsAndKeepsTheNewestFrame) {
    // A silent glove lets the zero counters below be checked without racing the first frame.
    glove.setSending(false);
    session.start(port());
    SerialSession::Snapshot s = session.snapshot();
    // The reader may already have configured the line.
    EXPECT_TRUE(s.state == SerialSession::Connecting || s.state == SerialSession::Open);
    EXPECT_EQ(s.port, port());
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.bytes, 0u);
    ASSERT_TRUE(waitFor([&] { return session.snapshot().state == SerialSession::Open; }));

    glove.setSending(true);
    ASSERT_TRUE(waitFor([&] { return (s = session.snapshot()).frames >= 5; }));
    EXPECT_EQ(s.state, SerialSession::Open);
    EXPECT_TRUE(s.error.isEmpty());
    EXPECT_EQ(s.values, glove.values());
    EXPECT_EQ(s.trailerErrors, 0u);
    // A lower bound only, since part of a following frame may already have been received and
    // counted.
    EXPECT_GE(s.bytes, s.frames * tactile::kWireFrameBytes);
    EXPECT_GT(s.lastFrame.time_since_epoch().count(), 0);

    tactilesim::Values changed{};
    changed[42] = 77;
    glove.setValues(changed);
    // The whole frame is compared, so the points pressed before must drop to zero as well as point
    // 42 rising to 77.
    EXPECT_TRUE(waitFor([&] { return session.snapshot().values == changed; }));

    session.stop();
    expectReset(session.snapshot());
    session.stop();  // again: harmless
    expectReset(session.snapshot());
}

TEST_F(SessionOnSim, InjectedFaultsOnlyMoveTheCounters) {
    session.start(port());
    // The counters are compared as differences from a snapshot taken before each fault, so
    // anything counted earlier does not matter.
    const SerialSession::Snapshot before = settled();

    glove.injectGarbage({1, 2, 3, 0x55, 5});
    SerialSession::Snapshot s = settled();
    // The five stray bytes are skipped one for one, and no good frame is lost to them.
    EXPECT_EQ(s.droppedBytes - before.droppedBytes, 5u);
    EXPECT_EQ(s.trailerErrors, before.trailerErrors);

    glove.breakNextTrailer();
    const SerialSession::Snapshot afterBreak = settled();
    EXPECT_EQ(afterBreak.trailerErrors - s.trailerErrors, 1u);
    // A frame with a bad trailer is discarded whole, so the count grows by exactly one wire frame.
    EXPECT_EQ(afterBreak.droppedBytes - s.droppedBytes, tactile::kWireFrameBytes);

    // A frame that arrives in two pieces with a pause between them must be joined, not dropped:
    // neither error counter may move.
    glove.splitNextFrame(173, 30ms);
    glove.splitNextFrame(1, 20ms);
    s = settled();
    EXPECT_EQ(s.trailerErrors, afterBreak.trailerErrors);
    EXPECT_EQ(s.droppedBytes, afterBreak.droppedBytes);
    EXPECT_EQ(s.values, glove.values());
    EXPECT_EQ(s.state, SerialSession::Open);
}

TEST_F(SessionOnSim, HangUpIsALostConnectionWithZeroValues) {
    session.start(port());
    const SerialSession::Snapshot open = settled();
    glove.hangUp();
    SerialSession::Snapshot s;
    ASSERT_TRUE(waitFor([&] { return (s = session.snapshot()).state == SerialSession::Error; }));
    // The reader sees either the hang-up itself or the empty read that
    // follows it, depending on when it last polled.
    EXPECT_TRUE(s.error == QStringLiteral("串口连接已丢失") || s.error == QStringLiteral("串口读取失败"))
        << s.error.toStdString();
    // The values are zeroed so that no old press outlives the line, while the frame count and port
    // name stay until stop().
    EXPECT_TRUE(allZero(s.values));
    EXPECT_GE(s.frames, open.frames);
    EXPECT_EQ(s.port, port());

    session.stop();
    expectReset(session.snapshot());
}

TEST_F(SessionOnSim, APortAnotherProgramHoldsIsLeftAlone) {
    // What the glove's port layer does with its port: an exclusive lock.
    const int holder = ::open(glove.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to the open file description, so it conflicts with the session's own
    // open even though both are in this process.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    termios before{};
    ::tcgetattr(holder, &before);

    session.start(port());
    SerialSession::Snapshot s;
    ASSERT_TRUE(waitFor([&] { return (s = session.snapshot()).state == SerialSession::Error; }));
    EXPECT_EQ(s.error, QStringLiteral("串口已被占用"));
    termios after{};
    ::tcgetattr(holder, &after);
    // Terminal settings belong to the line, not to a descriptor, so a refused session that had
    // already set its speed would show up here.
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));

    ::close(holder);
    // Closing the holder released the lock, and start() is called straight from the error state,
    // without a stop() between.
    session.start(port());
    EXPECT_TRUE(waitFor([&] { return session.snapshot().frames > 0; }));
}

TEST_F(SessionOnSim, TheLineRunsRaw8N1At1500000Baud) {
    session.start(port());
    ASSERT_TRUE(waitFor([&] { return session.snapshot().state == SerialSession::Open; }));
    // A second descriptor reads the settings the session made, because they are kept per terminal.
    const int fd = ::open(glove.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ::tcgetattr(fd, &t);
    ::close(fd);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B1500000));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1500000));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the line ignore the modem status lines.
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

struct BadPort {
    const char* name;
    std::function<QString(const QTemporaryDir&)> make;
    // A function, so the text is worked out when the test runs and not when the parameters are
    // registered.
    std::function<QString()> error;
};

QString systemText(int errorNumber) {
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

class SessionBadPorts : public ::testing::TestWithParam<BadPort> {};

TEST_P(SessionBadPorts, EndInErrorWithTheReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = GetParam().make(dir);
    SerialSession session;
    session.start(path);
    SerialSession::Snapshot s;
    ASSERT_TRUE(waitFor([&] { return (s = session.snapshot()).state == SerialSession::Error; }));
    EXPECT_EQ(s.error, GetParam().error());
    EXPECT_EQ(s.port, path);
    EXPECT_TRUE(allZero(s.values));
    session.stop();
    expectReset(session.snapshot());
}

// The first two cases fail with the system's own reason. The other two are files that can be
// opened but are no terminals, so the session gets as far as the line settings and reports those.
INSTANTIATE_TEST_SUITE_P(
    Tactile, SessionBadPorts,
    ::testing::Values(
        BadPort{"Missing", [](const QTemporaryDir& d) { return d.filePath("ttyUSB7"); },
                [] { return systemText(ENOENT); }},
        BadPort{"Folder", [](const QTemporaryDir& d) { return d.path(); },
                [] { return systemText(EISDIR); }},
        BadPort{"RegularFile",
                [](const QTemporaryDir& d) {
                    // Opening for writing creates the file, and f closes it on leaving the scope.
                    QFile f(d.filePath("plain"));
                    f.open(QIODevice::WriteOnly);
                    return f.fileName();
                },
                [] { return QStringLiteral("无法设置串口为 1500000 / 8N1"); }},
        BadPort{"Fifo",
                [](const QTemporaryDir& d) {
                    const QString p = d.filePath("fifo");
                    ::mkfifo(p.toLocal8Bit().constData(), 0600);
                    return p;
                },
                [] { return QStringLiteral("无法设置串口为 1500000 / 8N1"); }}),
    [](const ::testing::TestParamInfo<BadPort>& info) { return std::string(info.param.name); });

TEST(TactilePorts, ListsDeviceNodesOfTheThreeKindsByName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_TRUE(tactile::availablePortsIn(dir.path()).isEmpty());
    // FIFOs stand in for device nodes: both are files of the system kind.
    for (const char* name : {"ttyUSB0", "ttyACM0", "cu.usbserial", "ttyS0", "ttyusb1"}) {
        ASSERT_EQ(::mkfifo(dir.filePath(name).toLocal8Bit().constData(), 0600), 0);
    }
    // The plain file and the folder have matching names, so only their file type keeps them out of
    // the list. ttyusb1 is left out for its case.
    QFile plain(dir.filePath("ttyUSB9"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QDir(dir.path()).mkdir("ttyACM5"));
    EXPECT_EQ(tactile::availablePortsIn(dir.path()),
              (QStringList{dir.filePath("cu.usbserial"), dir.filePath("ttyACM0"), dir.filePath("ttyUSB0")}));
}

}  // namespace
