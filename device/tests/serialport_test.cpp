/*
 * Runs QextSerialPort against a simulated glove on a pseudo-terminal and checks line settings,
 * buffering, hang-up, locking and error codes. The pty tests share a fixture: it starts a fresh
 * glove, the test opens a port on the glove's path, and pumpUntil turns the event loop so that
 * notifications can reach the port. Line settings are read back through a second descriptor, so
 * the port's own word is not trusted for them. The other groups need no glove: they cover opens
 * that fail, setters called on closed ports with the messages captured, and the read buffer by
 * itself. Tests that create a port call coreApp() first.
 */
#include "qextserialport_p.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using devtest::coreApp;
using devtest::pumpUntil;
using glovesim::PtyGlove;

// Terminal settings belong to the device and not to one descriptor, so a second open sees what the
// port has set. O_NOCTTY keeps the pty from becoming the test's controlling terminal. If the open
// fails, the test is marked failed and the zeroed record comes back.
termios lineSettingsOf(const std::string& path) {
    termios t{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    ::tcgetattr(fd, &t);
    ::close(fd);
    return t;
}

// GoogleTest builds a new fixture for each test, so no line settings, locks or queued bytes carry
// over. A port held in a test body is destroyed before the glove, which lives in the fixture.
class SerialPortOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a
        // running glove.
        ASSERT_TRUE(glove.start());
    }
    PtyGlove glove{glovesim::SimGloveParams{}};
};

TEST_F(SerialPortOnPty, OpenPutsTheLineIntoRawModeWithTheChosenSettings) {
    auto port = devtest::openGlovePort(glove);
    const termios t = lineSettingsOf(glove.portPath());
    // B921600 is the termios code for the speed, not the number 921600 that the setter takes, so
    // this also checks the mapping between the two.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // One mask covers three settings from openGlovePort: no parity, one stop bit and no hardware
    // flow control. A zero result means that all three bits are clear.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0, a read returns at once with whatever is there, even nothing, so
    // it cannot stall the event loop.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // A change while open reaches the line at once.
    port->setBaudRate(static_cast<BaudRateType>(115200));
    const termios changed = lineSettingsOf(glove.portPath());
    EXPECT_EQ(cfgetospeed(&changed), static_cast<speed_t>(B115200));
}

TEST_F(SerialPortOnPty, NotifiedBytesAreBufferedAndReadWhole) {
    auto port = devtest::openGlovePort(glove);
    int readyReads = 0;
    QObject::connect(port.get(), &QIODevice::readyRead, [&] { ++readyReads; });
    glovesim::Bytes sent(300);
    // The values wrap at 256: byte 255 is 0xFF, byte 256 is 0 again and byte 299 is 43. The run
    // therefore holds every byte value, including NUL, carriage return and the XON/XOFF codes,
    // which a line not in raw mode could change or swallow.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::uint8_t>(i);
    }
    glove.sendRaw(sent);
    // The bytes may arrive in several pieces, so the wait is for the full count and for at least
    // one signal, not for the first signal alone.
    ASSERT_TRUE(pumpUntil([&] { return port->bytesAvailable() >= 300 && readyReads > 0; },
                          devtest::kHangMs));
    // Asking for far more than is buffered must return the 300 bytes present, not wait for the
    // rest.
    const QByteArray got = port->read(65536);
    ASSERT_EQ(got.size(), 300);
    EXPECT_EQ(0, std::memcmp(got.constData(), sent.data(), sent.size()));
    EXPECT_EQ(port->bytesAvailable(), 0);
}

TEST_F(SerialPortOnPty, CanReadLineSeesALineFeedInTheBuffer) {
    auto port = devtest::openGlovePort(glove);
    glove.sendRaw({'O', 'K', '\r', '\n'});
    ASSERT_TRUE(pumpUntil([&] { return port->canReadLine(); }, devtest::kHangMs));
}

TEST_F(SerialPortOnPty, HangUpDisablesTheNotifierAndReportsOnce) {
    auto port = devtest::openGlovePort(glove);
    int finished = 0;
    QObject::connect(port.get(), &QIODevice::readChannelFinished, [&] { ++finished; });
    glove.hangUp();
    ASSERT_TRUE(pumpUntil([&] { return finished > 0; }, devtest::kHangMs));
    // The predicate is never true, so this just runs the event loop for 100 ms. A hung-up
    // descriptor stays ready for reading, so a notifier left enabled would fire again in this time
    // and raise the count above 1.
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(finished, 1);
    // A hang-up ends the read channel but does not close the port; that is left to its owner.
    EXPECT_TRUE(port->isOpen());

    // The vanished device refuses writes for good.
    EXPECT_EQ(port->write("AT\r\n"), -1);
    EXPECT_EQ(port->lastError(), QextSerialPort::WriteFailed);
    EXPECT_EQ(port->errorString(), QStringLiteral("General write operation failure"));
}

TEST_F(SerialPortOnPty, ClosingFromTheHangUpHandlerIsSafe) {
    auto port = devtest::openGlovePort(glove);
    // The handler runs inside the port's own signal emission, so close() takes effect while the
    // port's code is still on the call stack. That code must cope with being closed when the
    // emission returns.
    QObject::connect(port.get(), &QIODevice::readChannelFinished, port.get(), [&] { port->close(); });
    glove.hangUp();
    ASSERT_TRUE(pumpUntil([&] { return !port->isOpen(); }, devtest::kHangMs));
    // Keeps the event loop going after the close, so that a late notification would still reach
    // the closed port within the test.
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(port->bytesAvailable(), 0);
}

TEST_F(SerialPortOnPty, FullOutputQueueIsReportedAsWouldBlock) {
    auto port = devtest::openGlovePort(glove);
    // With the glove no longer reading, written bytes pile up in the terminal's queue until it
    // takes no more.
    glove.setReading(false);
    const QByteArray block(4096, 'x');
    qint64 result = 0;
    // Stops at the first refused write. The bound of 4096 blocks of 4096 bytes, 16 MiB in total,
    // ends the loop even if the queue never fills, and the check on the result then fails.
    for (int i = 0; i < 4096 && result >= 0; ++i) {
        result = port->write(block);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(port->lastError(), QextSerialPort::WouldBlock);
    // Nothing is locked here: WouldBlock has a single text, shared by a full queue and by a port
    // that another session holds.
    EXPECT_EQ(port->errorString(), QStringLiteral("Device is already locked"));
    glove.setReading(true);
}

TEST_F(SerialPortOnPty, ClosedPortReportsNothingAndReopensWithItsSettings) {
    auto port = devtest::openGlovePort(glove);
    port->close();
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(port->bytesAvailable(), 0);
    EXPECT_TRUE(port->readAll().isEmpty());
    EXPECT_EQ(port->lineStatus(), 0u);

    // No setter is called again, so the 921600 seen afterwards must have been kept by the port
    // object across close().
    ASSERT_TRUE(port->open(QIODevice::ReadWrite));
    EXPECT_EQ(port->baudRate(), static_cast<BaudRateType>(921600));
    int readyReads = 0;
    QObject::connect(port.get(), &QIODevice::readyRead, [&] { ++readyReads; });
    glove.sendRaw({1, 2, 3});
    // The signal shows that the second open set up notification again; the bytes alone would not
    // prove it.
    ASSERT_TRUE(pumpUntil([&] { return readyReads > 0; }, devtest::kHangMs));
    EXPECT_EQ(port->readAll(), QByteArray("\x01\x02\x03", 3));
}

TEST_F(SerialPortOnPty, APortHeldByAnotherSessionIsRefusedAndLeftRunning) {
    auto holder = devtest::openGlovePort(glove);
    int readyReads = 0;
    QObject::connect(holder.get(), &QIODevice::readyRead, [&] { ++readyReads; });

    QextSerialPort second(QString::fromStdString(glove.portPath()), QextSerialPort::EventDriven);
    // Differs from the holder's 921600 on purpose: if the refused open had applied its settings
    // first, the line would now read B115200.
    second.setBaudRate(static_cast<BaudRateType>(115200));
    EXPECT_FALSE(second.open(QIODevice::ReadWrite));
    EXPECT_EQ(second.lastError(), QextSerialPort::WouldBlock);
    // Any other program asking for the port the same way is refused too.
    const int other = ::open(glove.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    // The plain open succeeds, since the lock is advisory. flock ties a lock to the open file
    // description, so this separate open conflicts with the holder even though both are in the
    // same process.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);

    const termios line = lineSettingsOf(glove.portPath());
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B921600));
    // Traffic after the refusal shows that the failed attempt neither took the holder's bytes nor
    // stopped its notifications.
    glove.sendRaw({1, 2, 3});
    ASSERT_TRUE(pumpUntil([&] { return holder->bytesAvailable() >= 3 && readyReads > 0; },
                          devtest::kHangMs));

    holder->close();
    // Retries with the same object: closing the holder must release the lock, and the earlier
    // refusal must not leave the second port unusable.
    EXPECT_TRUE(second.open(QIODevice::ReadWrite)) << second.errorString().toStdString();
}

TEST_F(SerialPortOnPty, APortLockedOutsideIsNotTouched) {
    const int outside = ::open(glove.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(outside, 0);
    ASSERT_EQ(::flock(outside, LOCK_EX | LOCK_NB), 0);
    termios lockedLine{};
    ::tcgetattr(outside, &lockedLine);
    QextSerialPort port(QString::fromStdString(glove.portPath()), QextSerialPort::EventDriven);
    port.setBaudRate(static_cast<BaudRateType>(115200));
    EXPECT_FALSE(port.open(QIODevice::ReadWrite));
    EXPECT_EQ(port.lastError(), QextSerialPort::WouldBlock);
    termios after{};
    ::tcgetattr(outside, &after);
    // Compared with the speed read before the attempt, because the test itself never sets one on
    // this line.
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&lockedLine));
    ::close(outside);
}

// The name is a function because the temporary folder's path is known only at run time, and
// because a case may have to create its file first.
struct OpenFailureCase {
    const char* label;
    std::function<QString(const QTemporaryDir&)> name;
    qulonglong code;
    int errorNumber;  // 0: no OS text expected
};

TEST(SerialPortOpen, FailuresLeaveThePortClosedWithTheirCode) {
    coreApp();
    QTemporaryDir dir;
    const OpenFailureCase cases[] = {
        {"empty name opens the /dev/ folder", [](const QTemporaryDir&) { return QString(); },
         QextSerialPort::OsError, EISDIR},
        {"missing device", [](const QTemporaryDir& d) { return d.filePath("ttyGone"); },
         QextSerialPort::OsError, ENOENT},
        {"plain file is not a terminal",
         [](const QTemporaryDir& d) {
             // The file object closes as the lambda returns, leaving an empty file behind. Opening
             // that file works, so the failure must come from the later terminal check, which is
             // why no OS text is expected.
             QFile f(d.filePath("plain"));
             f.open(QIODevice::WriteOnly);
             return f.fileName();
         },
         QextSerialPort::InvalidDescriptor, 0},
    };
    for (const OpenFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        QextSerialPort port(c.name(dir), QextSerialPort::EventDriven);
        EXPECT_FALSE(port.open(QIODevice::ReadWrite));
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(port.lastError(), c.code);
        if (c.errorNumber != 0) {
            // The expected text is built from the errno value, so it follows the system's own
            // wording: ENOENT gives "OS error: " followed by what strerror says for a missing
            // file.
            EXPECT_EQ(port.errorString(),
                      QStringLiteral("OS error: %1").arg(QString::fromUtf8(std::strerror(c.errorNumber))));
        }
    }
}

// Runs in a forked child: root opens any file, so a root test first gives
// up root for the unprivileged user. The exit status is the port's error
// code, the text goes to stderr.
[[noreturn]] void openWithoutRootAndExit(const QString& path) {
    constexpr uid_t kNobody = 65534;
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them. A run that is not root skips all three calls.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        std::fprintf(stderr, "cannot give up root: %s\n", std::strerror(errno));
        // This status comes with a text that the parent's pattern does not match, so a failed
        // switch of user cannot pass for a refused open.
        std::_Exit(100);
    }
    QextSerialPort port(path, QextSerialPort::EventDriven);
    const bool opened = port.open(QIODevice::ReadWrite);
    std::fprintf(stderr, "opened=%d text=%s\n", opened ? 1 : 0, qPrintable(port.errorString()));
    // _Exit skips exit handlers and static destructors, which the forked child shares with the
    // parent. An exit status keeps only the low 8 bits, so the error code has to fit in 0 to 255.
    std::_Exit(static_cast<int>(port.lastError()));
}

TEST(SerialPortOpen, PermissionDeniedHasItsOwnCode) {
    coreApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Anyone may reach the file, so it is the file itself that refuses.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ExeOther));
    QFile f(dir.filePath("locked"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Removes every permission, and only after the file has been created and closed. The test
    // folder can still be deleted, as removing a file needs rights on its folder and not on the
    // file.
    f.setPermissions(QFileDevice::Permissions());
    // The call runs in a child process, so the parent keeps its user. Both the exit status and the
    // stderr text must match.
    EXPECT_EXIT(openWithoutRootAndExit(f.fileName()), ::testing::ExitedWithCode(QextSerialPort::PermissionDenied),
                "opened=0 text=Permission denied");
}

TEST(SerialPortNames, NameIsKeptAsSetAndPlainNamesLiveUnderDev) {
    coreApp();
    QextSerialPort defaults;
    EXPECT_EQ(defaults.portName(), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(defaults.baudRate(), static_cast<BaudRateType>(9600));
    EXPECT_EQ(defaults.lastError(), QextSerialPort::NoError);
    EXPECT_EQ(defaults.errorString(), QStringLiteral("No Error has occurred"));

    // A plain name resolves under /dev/: one that does not exist there fails
    // with the missing-file text, while the stored name stays as given.
    QextSerialPort plain(QStringLiteral("ttyNoSuchGloveAdapter"), QextSerialPort::Polling);
    EXPECT_FALSE(plain.open(QIODevice::ReadWrite));
    EXPECT_EQ(plain.portName(), QStringLiteral("ttyNoSuchGloveAdapter"));
    EXPECT_EQ(plain.errorString(),
              QStringLiteral("OS error: %1").arg(QString::fromUtf8(std::strerror(ENOENT))));
}

// One row per setter call: prepare brings the port into its starting state unobserved, act is the
// call under test, warnings is the exact list it may log, and holds checks the value the port ends
// up with.
struct SetterCase {
    const char* label;
    std::function<void(QextSerialPort&)> prepare;
    std::function<void(QextSerialPort&)> act;
    QStringList warnings;
    std::function<bool(const QextSerialPort&)> holds;
};

TEST(SerialPortSettings, SettersValidateLogAndKeepOrStore) {
    coreApp();
    const auto none = [](QextSerialPort&) {};
    const SetterCase cases[] = {
        {"portable rate stored silently", none,
         [](QextSerialPort& p) { p.setBaudRate(static_cast<BaudRateType>(115200)); }, {},
         [](const QextSerialPort& p) { return p.baudRate() == 115200; }},
        {"921600 stored with the portability note", none,
         [](QextSerialPort& p) { p.setBaudRate(static_cast<BaudRateType>(921600)); },
         {"QextSerialPort Portability Warning: Windows does not support baudRate: 921600"},
         [](const QextSerialPort& p) { return p.baudRate() == 921600; }},
        {"the same rate twice logs once",
         [](QextSerialPort& p) { p.setBaudRate(static_cast<BaudRateType>(921600)); },
         [](QextSerialPort& p) { p.setBaudRate(static_cast<BaudRateType>(921600)); }, {},
         [](const QextSerialPort& p) { return p.baudRate() == 921600; }},
        {"unknown rate refused", none,
         [](QextSerialPort& p) { p.setBaudRate(static_cast<BaudRateType>(12345)); },
         {"QextSerialPort does not support baudRate: 12345"},
         [](const QextSerialPort& p) { return p.baudRate() == 9600; }},
        {"5 data bits refused with two stop bits",
         [](QextSerialPort& p) { p.setStopBits(TwoStopBits); },
         [](QextSerialPort& p) { p.setDataBits(Data5); },
         {"QextSerialPort: 5 Data bits cannot be used with 2 stop bits."},
         [](const QextSerialPort& p) { return p.dataBits() == Data8; }},
        {"two stop bits refused with 5 data bits",
         [](QextSerialPort& p) { p.setDataBits(Data5); },
         [](QextSerialPort& p) { p.setStopBits(TwoStopBits); },
         {"QextSerialPort: 2 stop bits cannot be used with 5 data bits"},
         [](const QextSerialPort& p) { return p.stopBits() == OneStopBit; }},
        {"9 data bits refused", none,
         [](QextSerialPort& p) { p.setDataBits(static_cast<DataBitsType>(9)); },
         {"QextSerialPort does not support Data bits: 9"},
         [](const QextSerialPort& p) { return p.dataBits() == Data8; }},
        {"unknown stop bits refused", none,
         [](QextSerialPort& p) { p.setStopBits(static_cast<StopBitsType>(3)); },
         {"QextSerialPort does not support stop bits:  3"},
         [](const QextSerialPort& p) { return p.stopBits() == OneStopBit; }},
        {"space parity with 8 data bits stored after a warning", none,
         [](QextSerialPort& p) { p.setParity(ParitySpace); },
         {"Space parity with 8 data bits is not supported by POSIX systems."},
         [](const QextSerialPort& p) { return p.parity() == ParitySpace; }},
        {"unknown parity stored after a warning", none,
         [](QextSerialPort& p) { p.setParity(static_cast<ParityType>(7)); },
         {"QextSerialPort does not support Parity: 7"},
         [](const QextSerialPort& p) { return p.parity() == 7; }},
        {"flow control stored as passed", none, [](QextSerialPort& p) { p.setFlowControl(FlowXonXoff); }, {},
         [](const QextSerialPort& p) { return p.flowControl() == FlowXonXoff; }},
    };
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new closed port for each row starts from the defaults, so a refused value shows up as
        // the old one, such as 9600 or Data8.
        QextSerialPort port(QStringLiteral("ttyUnused"), QextSerialPort::Polling);
        c.prepare(port);
        // Created after prepare so that only act is recorded. In the row that sets 921600 twice,
        // the first call's note falls outside the capture, and the empty list proves that the
        // second call logs nothing.
        devtest::WarningCapture capture;
        c.act(port);
        EXPECT_EQ(capture.lines(), c.warnings);
        EXPECT_TRUE(c.holds(port));
    }
}

TEST(SerialPortSettings, SettingsRecordPassesTheSameValidation) {
    coreApp();
    PortSettings s;
    s.baudRate = static_cast<BaudRateType>(12345);
    s.dataBits = Data7;
    s.parity = ParityEven;
    s.stopBits = TwoStopBits;
    // Must exist before the port, because the constructor itself applies the record and logs. The
    // refused rate leaves 9600, while the other three values are still taken over.
    devtest::WarningCapture capture;
    QextSerialPort port(QStringLiteral("ttyUnused"), s, QextSerialPort::Polling);
    EXPECT_EQ(capture.lines(), QStringList{"QextSerialPort does not support baudRate: 12345"});
    EXPECT_EQ(port.baudRate(), 9600);
    EXPECT_EQ(port.dataBits(), Data7);
    EXPECT_EQ(port.parity(), ParityEven);
    EXPECT_EQ(port.stopBits(), TwoStopBits);
}

TEST(SerialReadBuffer, GrowsByDoublingAndReusesItsStorage) {
    SerialReadBuffer buffer;
    // reserve() hands out room to write into, and commit() then makes the bytes count as unread.
    std::memset(buffer.reserve(100), 'a', 100);
    buffer.commit(100);
    EXPECT_EQ(buffer.capacity(), SerialReadBuffer::kGrowthBlock);

    // More than fits behind the unread bytes: capacity doubles, order kept.
    std::memset(buffer.reserve(5000), 'b', 5000);
    buffer.commit(5000);
    EXPECT_EQ(buffer.capacity(), 2 * SerialReadBuffer::kGrowthBlock);
    char out[5100];
    // Leaves 40 'a' and 5000 'b', 5040 unread bytes that now start 60 bytes into the storage.
    ASSERT_EQ(buffer.take(out, 60), 60);
    EXPECT_EQ(out[0], 'a');

    // Room exists once the unread bytes move to the front: no new storage.
    const char* before = buffer.data();
    // Asks for 3152 bytes, but only 8192 - 5100 = 3092 are free at the end. The 60 bytes already
    // taken make up the difference once the unread ones move forward, so the capacity stays and
    // data() changes.
    buffer.reserve(8192 - 5040);
    EXPECT_EQ(buffer.capacity(), 2 * SerialReadBuffer::kGrowthBlock);
    EXPECT_NE(buffer.data(), before);
    // The reserved room was never committed, so only the 5040 unread bytes come out: 'a' up to
    // index 39, then 'b'.
    ASSERT_EQ(buffer.take(out, sizeof(out)), 5040);
    EXPECT_EQ(out[39], 'a');
    EXPECT_EQ(out[40], 'b');
    EXPECT_EQ(buffer.size(), 0);
}

}  // namespace
