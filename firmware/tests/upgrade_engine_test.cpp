/*
 * Takes a firmware file through the whole upgrade, from entering the boot loader over sync, erase
 * and upload to the CRC check and the new version, against simulated boards. A test calls prepare
 * to write the file and fill the configuration, sets up a board with the fault it wants, and then
 * calls run, which builds a new engine on the given port. The engine's callbacks collect progress,
 * log lines and the version, and most checks compare these with the bytes the board staged. The
 * last fixture repeats the run over a real serial port class on a pseudo-terminal.
 */
#include <zeq/fw/firmware_image.h>
#include <zeq/fw/upgrade_engine.h>

#include "sim_board_io.h"
#include "temp_settings.h"

#include <glovesim/firmware_board.h>
#include <glovesim/firmware_file.h>
#include <glovesim/pty_firmware_glove.h>
#include <zeq/qextserialport.h>

#include <QCoreApplication>

#include <qttestutil/hang_guard.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zeq::fw {
namespace {

using testsupport::SimBoardIo;

constexpr quint16 kEnterCommand = 0x7A01;
const std::array<quint32, 6> kEnterWords = {0x5A5A0001, 2, 3, 4, 5, 0xFFFFFFFF};
const char kHandshake[] = "ZQ-BOOT-HANDSHK!";
// Built into the test image, so seeing it reported after a run shows that the version was read
// back from the new firmware.
constexpr std::uint32_t kNewVersion = 20261217;

// The enter command and words here must equal those SetUp stores in the settings, because the
// engine reads one set and the board checks against the other.
glovesim::FirmwareBoardConfig boardConfig() {
    glovesim::FirmwareBoardConfig c;
    c.enterCommand = kEnterCommand;
    c.enterWords = kEnterWords;
    c.keyHex = kDefaultAesKeyHex;
    return c;
}

// A node behind the board's passthrough channel 12 that answers the
// channel handshake and sends no stream of its own.
void attachNode(glovesim::FirmwareBoard& board) {
    auto nodeConfig = boardConfig();
    nodeConfig.handshake = kHandshake;
    nodeConfig.streaming = false;
    board.attachNode(12, std::make_unique<glovesim::FirmwareBoard>(nodeConfig));
}

// One engine run against the simulated board, with what it reported.
class UpgradeEngineTest : public ::testing::Test {
protected:
    // The words are stored as a list of decimal strings, so 0xFFFFFFFF becomes 4294967295. The
    // settings must be in place before run, as the engine refuses to start without them.
    void SetUp() override {
        QStringList words;
        for (quint32 w : kEnterWords) words << QString::number(w);
        settings.set(QStringLiteral("firmware/enterBootloaderCommand"), kEnterCommand);
        settings.set(QStringLiteral("firmware/enterBootloaderWords"), words);
        settings.set(QStringLiteral("firmware/nodeHandshakeText"), QString::fromLatin1(kHandshake));
    }

    // Writes a firmware file and fills the engine configuration from it.
    void prepare(std::size_t imageBytes, std::size_t prefixBytes, int passthroughMode = 0) {
        // The image is kept in the fixture because staged and imageBytes use it later for the
        // comparison. A second call replaces both the image and the configuration.
        image = glovesim::makeAppImage(imageBytes, kNewVersion);
        const QString path = dir.filePath(QStringLiteral("glove.firmware"));
        ASSERT_TRUE(glovesim::writeFirmwareFile(path.toStdString(), image, prefixBytes, kDefaultAesKeyHex));
        FirmwareImage prepared;
        QString error;
        ASSERT_TRUE(prepareFirmwareImage(path, &prepared, &error)) << error.toStdString();
        config.firmwarePath = prepared.path;
        config.firmwareName = prepared.fileName;
        config.imageCrc = prepared.crc;
        config.imageSize = prepared.size;
        config.imageOffset = prepared.offset;
        config.passthroughMode = passthroughMode;
        // Any passthrough mode above zero means a node is the target, and nodes are sent program
        // frames.
        config.useProgramFrames = passthroughMode > 0;
    }

    // Only the log takes the mutex, because the cancelling threads read it while the engine is
    // running. Progress and version are read once the run is over.
    UpgradeCallbacks callbacks() {
        UpgradeCallbacks cb;
        cb.progress = [this](int p) { progress.push_back(p); };
        cb.log = [this](const QString& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logs << line;
        };
        cb.version = [this](const QString& v) { version = v; };
        return cb;
    }

    // Each run gets a new engine but shares the fixture's cancel flag, so a test that runs more
    // than once must reset the flag in between.
    bool run(SerialIo& io) {
        SerialUpgradeEngine engine(config, &io, callbacks(), &cancel);
        return engine.run();
    }

    // Takes no lock, so call it after the run or from the thread that writes the log. It cannot
    // take the mutex itself, since hasLine calls it with that mutex held and would then block
    // forever.
    int count(const QString& prefix) const {
        return int(std::count_if(logs.begin(), logs.end(), [&](const QString& l) { return l.startsWith(prefix); }));
    }

    bool hasLine(const QString& prefix) {
        std::lock_guard<std::mutex> lock(logMutex);
        return count(prefix) > 0;
    }

    // Reads exactly as many bytes as the current image has, from the start of the staging area;
    // whatever lies beyond is not compared.
    QByteArray staged(const glovesim::FirmwareBoard& board) const {
        return QByteArray(reinterpret_cast<const char*>(board.staging().data()), qsizetype(image.size()));
    }

    QByteArray imageBytes() const {
        return QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    }

    testsupport::TempSettings settings;
    QTemporaryDir dir;
    glovesim::FirmwareBytes image;
    UpgradeConfig config;
    std::atomic<bool> cancel{false};
    std::vector<int> progress;
    std::mutex logMutex;
    QStringList logs;
    QString version;
};

TEST_F(UpgradeEngineTest, UploadsImageBehindPrefixAndReportsNewVersion) {
    prepare(8192, 1024);
    // The 1024 prefix bytes must be skipped: the offset points past them, and the staged bytes
    // below have to equal the image alone.
    ASSERT_EQ(config.imageOffset, 1024);
    glovesim::FirmwareBoard board(boardConfig());
    SimBoardIo io(board);
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    EXPECT_EQ(staged(board), imageBytes());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    // Equal neighbours are allowed; the progress just must never go backwards.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(version, QString::number(kNewVersion));
    EXPECT_EQ(logs.last(), QStringLiteral("Serial upgrade completed"));
    EXPECT_EQ(count(QStringLiteral("Stop F4A0 data stream")), 1);
    EXPECT_EQ(board.eraseCount(), 1);
    EXPECT_FALSE(board.inBootloader());
}

TEST_F(UpgradeEngineTest, LostAckIsResentAndProgressFollowsChunks) {
    prepare(3008, 0);
    glovesim::FirmwareBoard board(boardConfig());
    board.dropProgramAcks(1024, 1);
    SimBoardIo io(board);
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    // 3008 bytes go out as chunks of 1024, 1024 and 960. After the first, 80 * 1024 / 3008 is
    // 27.2, shown as 27; the next two give 54 and 80. The values must be adjacent in the progress
    // list, so the resend of the second chunk may not report a step of its own.
    const std::vector<int> chunkSteps = {1, 27, 54, 80};
    EXPECT_TRUE(std::search(progress.begin(), progress.end(), chunkSteps.begin(), chunkSteps.end()) != progress.end());
    EXPECT_TRUE(logs.contains(QStringLiteral("Offset 1024 has no program ACK, resend current chunk")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Resend chunk at offset 1024, attempt 1/100")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Offset 1024 got program ACK after resend attempt 1")));
    EXPECT_EQ(staged(board), imageBytes());
}

TEST_F(UpgradeEngineTest, WrongCrcRepeatsEraseAndUpload) {
    prepare(2048, 0);
    glovesim::FirmwareBoard board(boardConfig());
    board.corruptCrcReports(1);
    SimBoardIo io(board);
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("CRC verify failed")), 1);
    EXPECT_EQ(count(QStringLiteral("Uploading firmware")), 2);
    EXPECT_EQ(board.eraseCount(), 2);
    // 2048 bytes make two chunks, and the rejected CRC sends both again after a second erase,
    // hence four program commands.
    EXPECT_EQ(board.commandCount(kCmdProgram), 4u);
}

TEST_F(UpgradeEngineTest, NodeThroughPassthroughGetsProgramFramesAndHandshake) {
    prepare(1040, 0, 12);
    glovesim::FirmwareBoard board(boardConfig());
    attachNode(board);
    SimBoardIo io(board);
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    const glovesim::FirmwareBoard& node = *board.node(12);
    EXPECT_GE(node.handshakesSeen(), 1);
    // 1040 bytes split into 1024 and 16, and each frame carries 17 bytes on top of its data,
    // giving 1041 and 33.
    EXPECT_EQ(node.programFrameSizes(), (std::vector<std::size_t>{1024 + 17, 16 + 17}));
    EXPECT_EQ(staged(node), imageBytes());
    EXPECT_EQ(version, QString::number(kNewVersion));
    // The engine has to leave the passthrough when it is done, or the main board would stay on the
    // node's channel.
    EXPECT_EQ(board.passthroughChannel(), 0);
    EXPECT_EQ(count(QStringLiteral("Stop F4A0 data stream")), 0);
}

TEST_F(UpgradeEngineTest, AppAnsweringWithSwappedMagicIsStillRead) {
    prepare(1024, 0);
    auto c = boardConfig();
    c.swappedMagicReplies = true;
    glovesim::FirmwareBoard board(c);
    SimBoardIo io(board);
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    EXPECT_EQ(version, QString::number(kNewVersion));
}

TEST_F(UpgradeEngineTest, UnplugDuringSyncResyncsAfterReplug) {
    prepare(1024, 0);
    glovesim::FirmwareBoard board(boardConfig());
    SimBoardIo io(board);
    bool pulled = false;
    const QByteArray getSync = buildCommandFrame(kCmdGetSync, 0, 0, 0, 0, 0, 0);
    // Pulls the link at the first write that is exactly a GetSync frame and fails that write. The
    // pulled flag lets the repeats through, so the link is lost just once.
    io.onWrite = [&](const QByteArray& bytes) {
        if (!pulled && bytes == getSync) {
            pulled = true;
            io.unplug();
            io.replugAfter(400);
            return false;
        }
        return true;
    };
    ASSERT_TRUE(run(io)) << logs.join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("串口已断开，等待重新插拔 USB")), 1);
    EXPECT_EQ(count(QStringLiteral("串口已恢复，立即重新同步 BootLoader")), 1);
    EXPECT_EQ(staged(board), imageBytes());
}

TEST_F(UpgradeEngineTest, MissingEntrySettingsRefuseBeforeThePort) {
    prepare(1024, 0);
    // One missing value is enough for a refusal. The comparison with the complete log shows that
    // nothing else was attempted before it.
    QSettings().remove(QStringLiteral("firmware/nodeHandshakeText"));
    glovesim::FirmwareBoard board(boardConfig());
    SimBoardIo io(board);
    EXPECT_FALSE(run(io));
    EXPECT_EQ(logs, QStringList{QStringLiteral("BootLoader entry settings are missing")});
    EXPECT_EQ(io.writes(), 0);
}

TEST_F(UpgradeEngineTest, CancelEndsTheRunQuickly) {
    struct Case {
        const char* name;
        const char* marker;  // cancel a little after this line
        glovesim::BootFault fault;
        bool dropFirstAck;
    };
    const Case cases[] = {
        {"erase wait", "Preparing 240K", glovesim::BootFault::None, false},
        {"sync round", "BootLoader sync round 1: try GetSync", glovesim::BootFault::Silent, false},
        {"upload", "Uploading firmware", glovesim::BootFault::None, true},
    };
    prepare(1024, 0);
    for (const Case& c : cases) {
        // The log and the cancel flag carry over between cases: an old marker line would trigger
        // the canceller at once, and an old cancel would end the run before it began.
        logs.clear();
        cancel = false;
        glovesim::FirmwareBoard board(boardConfig());
        board.setBootFault(c.fault);
        // Losing the acknowledgement for offset 0 a thousand times keeps the upload on its first
        // chunk, so the cancel arrives during the resends.
        if (c.dropFirstAck) board.dropProgramAcks(0, 1000);
        SimBoardIo io(board);
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            while (!done && !hasLine(QString::fromLatin1(c.marker))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The pause lets the engine get from logging the line into the wait that follows it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        // A run that missed the cancel would go on well past the guard in the
        // last two (eight silent sync rounds, a hundred resends of a lost chunk).
        bool ok = true;
        EXPECT_TRUE(qttestutil::returnsWithin([&] { ok = run(io); })) << c.name;
        // Must be set before the join: if the marker line never appeared, the canceller would
        // otherwise loop forever.
        done = true;
        canceller.join();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(logs.last(), QStringLiteral("Serial upgrade cancelled")) << c.name;
    }
}

// A cancel that comes while the sync frames go out, set by the write that
// sends a given byte or frame after a log line: the enter frames go byte by
// byte and stop at a cancel as at a failed write, the channel handshakes
// pause between them. Either way the run ends as cancelled, not as a lost
// link, and says so.
TEST_F(UpgradeEngineTest, CancelWhileTheSyncFramesGoOutEndsAsCancelled) {
    struct Case {
        const char* name;
        int passthroughMode;
        const char* marker;
        int cancelAtWrite;  // counted from the first write after the marker
    };
    // Enter frames to the main board go out one byte per write, so 2 * kCommandFrameBytes writes
    // send two whole frames and the next five reach the fifth byte of the third.
    const Case cases[] = {
        {"first enter byte", 0, "BootLoader sync round 1: send enter command", 1},
        {"inside the last enter frame", 0, "BootLoader sync round 1: send enter command",
         2 * kCommandFrameBytes + 5},
        {"enter frame to a node", 12, "BootLoader sync round 1: send enter command", 3},
        {"first channel handshake", 12, "BootLoader sync round 1: send channel handshake", 1},
        {"a later channel handshake", 12, "BootLoader sync round 1: send channel handshake", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1024, 0, c.passthroughMode);
        logs.clear();
        cancel = false;
        glovesim::FirmwareBoard board(boardConfig());
        attachNode(board);
        SimBoardIo io(board);
        int writesAfterMarker = 0;
        io.onWrite = [&](const QByteArray&) {
            // Writes made before the marker line are not counted. The write that sets the flag
            // still goes through, since the port checked for cancellation before calling this
            // hook.
            if (count(QString::fromLatin1(c.marker)) > 0 && ++writesAfterMarker == c.cancelAtWrite)
                cancel = true;
            return true;
        };
        bool ok = true;
        EXPECT_TRUE(qttestutil::returnsWithin([&] { ok = run(io); }));
        EXPECT_FALSE(ok);
        // Shows that the cancel was set at the intended write. Later attempts would not change the
        // count, because the port refuses a cancelled write before it calls the hook.
        EXPECT_EQ(writesAfterMarker, c.cancelAtWrite);
        EXPECT_EQ(count(QStringLiteral("Serial upgrade cancelled")), 1);
        EXPECT_EQ(logs.last(), QStringLiteral("Serial upgrade cancelled"))
            << logs.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(count(QStringLiteral("BootLoader sync round 2")), 0);
    }
}

// Real time: eight full sync rounds of five one-second GetSync waits.
TEST_F(UpgradeEngineTest, SilentDeviceTurnsToWaitingModeUntilCancelled) {
    prepare(1024, 0);
    glovesim::FirmwareBoard board(boardConfig());
    board.setBootFault(glovesim::BootFault::Silent);
    SimBoardIo io(board);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // Waiting for round 9 lets eight rounds complete. The done flag releases this thread if
        // the run ends sooner.
        while (!done && !hasLine(QStringLiteral("BootLoader sync round 9:")))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel = true;
    });
    EXPECT_FALSE(run(io));
    done = true;
    canceller.join();
    EXPECT_EQ(count(QStringLiteral("设备完全无回应，转入守候模式")), 1);
    // Five GetSync tries in each of eight rounds make 40. Round 9 is cancelled as it begins,
    // before a try of its own can time out.
    EXPECT_EQ(count(QStringLiteral("GetSync has no OK ACK")), 8 * 5);
    EXPECT_EQ(count(QStringLiteral("BootLoader sync failed")), 0);
    EXPECT_EQ(logs.last(), QStringLiteral("Serial upgrade cancelled")) << logs.join(QLatin1Char('\n')).toStdString();
}

// Real time, as above.
TEST_F(UpgradeEngineTest, GarbageWithoutSyncFails) {
    prepare(1024, 0);
    glovesim::FirmwareBoard board(boardConfig());
    board.setBootFault(glovesim::BootFault::Garbage);
    SimBoardIo io(board);
    EXPECT_FALSE(run(io));
    // For the main board a round logs two lines, one for the enter command and one for GetSync, so
    // eight rounds give 16. Unlike a silent device, one that sends garbage makes the run fail by
    // itself.
    EXPECT_EQ(count(QStringLiteral("BootLoader sync round")), 2 * 8);
    EXPECT_EQ(logs.last(), QStringLiteral("BootLoader sync failed"));
}

// The hand worker's own adapter over a port opened on the simulated glove's
// pseudo-terminal, answers held back by their wire time at 921600 baud, and
// the glove pulled out and plugged in again under the same link path during
// sync.
class PtyUpgradeTest : public UpgradeEngineTest {
protected:
    void SetUp() override {
        UpgradeEngineTest::SetUp();
        // Created once and kept for the rest of the process. QCoreApplication holds on to argc and
        // argv, so these have to be static as well.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "firmware_tests";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
        linkPath = dir.filePath(QStringLiteral("glove-link"));
        glove = std::make_unique<glovesim::PtyFirmwareGlove>(boardConfig(), linkPath.toStdString());
        glove->setWireBaud(921600);
        ASSERT_TRUE(glove->start());
        // Pseudo-terminals are not in udev's list: the link is, while plugged.
        setSerialPortLister([this] {
            QList<QextPortInfo> ports;
            // The link is listed only while the glove is plugged in, which is how the port's
            // absence and return become visible during the replug.
            if (glove->plugged()) {
                QextPortInfo info;
                info.portName = linkPath;
                ports << info;
            }
            return ports;
        });
        // The port can be opened only after the glove has started, since the link path it opens
        // leads to the glove's pseudo-terminal.
        port = std::make_unique<QextSerialPort>(linkPath, QextSerialPort::EventDriven);
        port->setBaudRate(static_cast<BaudRateType>(921600));
        port->setDataBits(Data8);
        port->setParity(ParityNone);
        port->setStopBits(OneStopBit);
        port->setFlowControl(FlowOff);
        port->setTimeout(-1);
        ASSERT_TRUE(port->open(QIODevice::ReadWrite)) << port->errorString().toStdString();
    }
    void TearDown() override {
        // The lister goes first because it captures this fixture and looks at the glove. The port
        // is then closed before the glove behind it is destroyed.
        setSerialPortLister({});
        port.reset();
        glove.reset();
    }

    QString linkPath;
    std::unique_ptr<glovesim::PtyFirmwareGlove> glove;
    std::unique_ptr<QextSerialPort> port;
};

TEST_F(PtyUpgradeTest, UploadsThroughTheWorkersAdapterAndSurvivesAReplug) {
    prepare(3008, 1024);
    QextSerialIo io(port.get(), &cancel);
    // Pulled out at the first GetSync and back after 1.5 s, so that the
    // one-second GetSync wait ends while the glove is away.
    glove->unplugOnCommand(kCmdGetSync, 1500);
    const bool ok = run(io);
    ASSERT_TRUE(ok) << logs.join('\n').toStdString();
    // Exactly one recovery is expected, as the glove is pulled a single time.
    EXPECT_EQ(count(QStringLiteral("串口已恢复，立即重新同步 BootLoader")), 1);
    glove->withBoard([&](glovesim::FirmwareBoard& board) { EXPECT_EQ(staged(board), imageBytes()); });
    EXPECT_EQ(version, QString::number(kNewVersion));
    EXPECT_EQ(logs.last(), QStringLiteral("Serial upgrade completed"));
}

}  // namespace
}  // namespace zeq::fw
