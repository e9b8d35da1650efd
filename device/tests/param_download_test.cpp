/*
 * Tests the parameter download from its small parts up to the whole stage: file names and the
 * cache, the list of paths, the parser for one receiver reply, then transfers from a simulated
 * glove on a pseudo-terminal. The glove fixture keeps a copy of the simulated parameters, so the
 * bytes that arrive can be compared with those the glove holds. The stage fixture adds a temporary
 * cache folder and runs the full sequence against it. A glove must be started before anything uses
 * the port, and request counts come from the glove's own log, which each stage run clears before
 * it begins.
 */
#include "test_support.h"

#include <zelora_magsensor/crc32.h>
#include <zeq/param_download.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>

namespace {

using namespace zeq;
using glovesim::Bytes;
using glovesim::Fault;
using glovesim::PtyGlove;

// Serial text of the simulated transmitter: three words, 0xA1B2, 0xC3 and 0xD4, each as eight hex
// digits. It has to agree with the main serial that devtest::calibratedGlove reports, because the
// expected cache paths and messages are built from it.
const QString kTxText = QStringLiteral("0000A1B2000000C3000000D4");

// Serial text of the node on channel c, for example "000001020000002000000030" for channel 2. It
// has to agree with the simulated node serials, or files planted or named with it would not belong
// to that node.
QString nodeText(int c) {
    return QString::fromLatin1(serialText({0x100u + static_cast<unsigned>(c), 0x20, 0x30}));
}

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch as long as
// the expected bytes are not empty.
Bytes readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray all = f.readAll();
    return Bytes(all.begin(), all.end());
}

// Creates the parent folders too, so a cache entry can be planted before any stage has run. A
// failed ASSERT leaves this helper alone; the calling test is marked failed but goes on.
void writeFile(const QString& path, std::size_t bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(static_cast<qsizetype>(bytes), 'p'));
}

// Each serial word becomes eight upper-case hex digits with leading zeros. The stamp is year,
// month, day, hour and minute in two digits each: 2024-01-02 13:45 gives 2401021345.
TEST(ParamNames, SerialTextAndGeneratedName) {
    EXPECT_EQ(serialText({10, 11, 255}), QByteArray("0000000A0000000B000000FF"));
    const QDateTime when(QDate(2024, 1, 2), QTime(13, 45));
    EXPECT_EQ(paramFileName(QStringLiteral("RX"), QStringLiteral("S"), when), QStringLiteral("RX_S_2401021345.param"));
}

// The name comes from the node, so just its last path component is kept, trimmed of spaces. When
// nothing usable remains, or the name has the TX_ or RX_ form without this node's serial, the
// generated name is taken; otherwise a cache lookup for another board could pick up this file.
TEST(ParamNames, NodeNamesStayPlainAndCannotShadowAnotherBoard) {
    const QString generated = QStringLiteral("RX_%1_2401011200.param").arg(nodeText(0));
    // The prefix test ignores case, as "rx_other.param" shows. The last name carries 23 serial
    // digits where nodeText(0) has 24, so it does not count as the node's own.
    const struct {
        const char* supplied;
        QString expected;
    } cases[] = {
        {"abc.param", QStringLiteral("abc.param")},
        {"", generated},
        {"   ", generated},
        {"  abc.param  ", QStringLiteral("abc.param")},
        {"../../etc/passwd", QStringLiteral("passwd")},
        {"/abs/dir/name.param", QStringLiteral("name.param")},
        {"dir/", generated},
        {"a/..", generated},
        {".", generated},
        {"TX_0000A1B2000000C3000000D4_2401011200.param", generated},
        {"RX_00000999000000200000003_1.param", generated},
        {"rx_other.param", generated},
        {"RX_00000100000000200000003_1.param", generated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supplied);
        ParamBlob blob;
        // strncpy fills the rest of the 50 bytes with zeros, and the longest name here has 44
        // characters, so the field ends up terminated.
        std::strncpy(blob.fileName, c.supplied, 50);
        EXPECT_EQ(chooseParamFileName(blob, generated), c.expected);
    }
    // The RX_ form is accepted when the full serial in it is the node's own, since a later lookup
    // then finds the file for the right board.
    ParamBlob own;
    const QByteArray ownName = (QStringLiteral("RX_%1_node.param").arg(nodeText(0))).toLatin1();
    std::strncpy(own.fileName, ownName.constData(), 50);
    EXPECT_EQ(chooseParamFileName(own, generated), QString::fromLatin1(ownName));
}

TEST(ParamCache, LookupTakesTheNewestNonEmptyFile) {
    QTemporaryDir dir;
    // The 2312 file is the one valid match. The other entries all carry later stamps, so each
    // would win if its check were dropped: one is empty, one has another serial, one is a receiver
    // file and one is a folder.
    writeFile(dir.filePath("TX_S_2401011200.param"), 0);
    writeFile(dir.filePath("TX_S_2312311200.param"), 2000);
    writeFile(dir.filePath("TX_T_2501011200.param"), 10);
    writeFile(dir.filePath("RX_S_2601011200.param"), 10);
    QDir(dir.path()).mkdir("TX_S_2701011200.param");
    EXPECT_EQ(findCachedParam(dir.path(), "TX", "S"), QFileInfo(dir.filePath("TX_S_2312311200.param")).absoluteFilePath());
    // An empty serial must find nothing, although several TX_ files exist; matching on the bare
    // prefix would hand out another board's parameters.
    EXPECT_TRUE(findCachedParam(dir.path(), "TX", "").isEmpty());
    EXPECT_TRUE(findCachedParam(dir.path(), "TX", "U").isEmpty());
    EXPECT_TRUE(findCachedParam(dir.filePath("missing"), "TX", "S").isEmpty());
}

TEST(ParamCache, SaveWritesExactBytesOrReportsFailure) {
    QTemporaryDir dir;
    ParamBlob blob;
    // The zero byte in the middle and the 255 show that the data is written by length and
    // unchanged, not as text that ends at the first zero.
    blob.data = {1, 2, 3, 0, 255};
    QString path;
    ASSERT_TRUE(saveParamFile(dir.path(), "x.param", blob, &path));
    EXPECT_EQ(path, QFileInfo(dir.filePath("x.param")).absoluteFilePath());
    EXPECT_EQ(readFile(path), blob.data);

    // Overwriting replaces the whole file.
    blob.data = {9};
    ASSERT_TRUE(saveParamFile(dir.path(), "x.param", blob, &path));
    EXPECT_EQ(readFile(path), blob.data);

    // A missing folder is not created here, and a name that is empty, is ".." or contains a path
    // is refused, so a save cannot leave the given folder.
    const struct {
        QString folder;
        const char* name;
    } failures[] = {
        {dir.filePath("missing"), "x.param"},
        {dir.path(), "../x.param"},
        {dir.path(), ".."},
        {dir.path(), ""},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // The output path is written on success alone; a caller's earlier value survives a
        // failure.
        QString untouched = QStringLiteral("unchanged");
        EXPECT_FALSE(saveParamFile(f.folder, f.name, blob, &untouched));
        EXPECT_EQ(untouched, QStringLiteral("unchanged"));
    }
    // The failed saves left no partial or temporary file in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"x.param"});
}

TEST(ParamPaths, ListKeepsChannelPositions) {
    // Entry 0 is the transmitter and channel c sits at entry c + 1, so an empty path before a used
    // one must stay as a placeholder. With just the forearm (channel 5) set, the list has seven
    // entries and "f" is at index 6. Empty entries after the last used channel are cut: channels 0
    // and 2 give four entries.
    const struct {
        const char* label;
        std::array<const char*, 6> rx;
        QStringList expected;
    } cases[] = {
        {"thumb only", {"t", "", "", "", "", ""}, {"tx", "t"}},
        {"index and forearm", {"", "i", "", "", "", "f"}, {"tx", "", "i", "", "", "", "f"}},
        {"forearm only", {"", "", "", "", "", "f"}, {"tx", "", "", "", "", "", "f"}},
        {"all", {"0", "1", "2", "3", "4", "5"}, {"tx", "0", "1", "2", "3", "4", "5"}},
        {"trailing fingers empty", {"0", "", "2", "", "", ""}, {"tx", "0", "", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GloveSetup setup;
        setup.txPath = "tx";
        for (int i = 0; i < 6; ++i) {
            setup.rxPaths[static_cast<std::size_t>(i)] = QString::fromLatin1(c.rx[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(buildParamPathList(setup), c.expected);
    }
}

// Builds a receiver reply frame: a 72-byte header with the status at 0, the data length at 8, the
// checksum at 12 and the file name at 20, then the data. Length and checksum are passed apart from
// the data so that a case can announce values that contradict it.
Bytes rxReply(int channel, std::uint16_t status, const Bytes& data, std::uint32_t announcedLength,
              std::uint32_t announcedCrc, const char* name) {
    // The zero fill also terminates the name, which has to be shorter than the 52 bytes left in
    // the header after offset 20.
    Bytes p(72, 0);
    p.reserve(p.size() + data.size());
    p[0] = static_cast<std::uint8_t>(status);
    p[1] = static_cast<std::uint8_t>(status >> 8);
    std::memcpy(p.data() + 8, &announcedLength, 4);
    std::memcpy(p.data() + 12, &announcedCrc, 4);
    std::memcpy(p.data() + 20, name, std::strlen(name));
    p.insert(p.end(), data.begin(), data.end());
    // The command number carries the channel: channel 2 replies as 30232.
    return PtyGlove::reply(static_cast<std::uint16_t>(30230 + channel), p);
}

TEST(RxReplyParse, ChecksOfTheReceiverReply) {
    const Bytes data(100, 0x42);
    const std::uint32_t crc = zelora_magsensor::crc32(data.data(), data.size());
    const Bytes good = rxReply(2, 0, data, 100, crc, "abc.param");
    // Cutting the finished frame keeps the payload size it announces, so the parser has to compare
    // that size with the bytes it really got.
    Bytes truncated = good;
    truncated.resize(good.size() - 20);
    // A nonzero status is a valid reply without data, so it parses even with length 0; with status
    // 0 the same length is an error. The size cases sit just past their limits: 71 payload bytes
    // against 72, length 16385 against 16384, and 101 announced with 100 present. The checksum
    // case flips a single bit.
    const struct {
        const char* label;
        Bytes frame;
        bool ok;
        std::size_t dataBytes;
    } cases[] = {
        {"good", good, true, 100},
        {"status refuses, no data", rxReply(2, 3, {}, 0, 0, ""), true, 0},
        {"81 bytes", Bytes(good.begin(), good.begin() + 81), false, 0},
        {"payload under 72", PtyGlove::reply(30232, Bytes(71, 0)), false, 0},
        {"frame shorter than its payload", truncated, false, 0},
        {"length 0", rxReply(2, 0, {}, 0, 0, ""), false, 0},
        {"length above 16384", rxReply(2, 0, data, 16385, crc, ""), false, 0},
        {"length beyond the frame", rxReply(2, 0, data, 101, crc, ""), false, 0},
        {"checksum mismatch", rxReply(2, 0, data, 100, crc ^ 1, ""), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParamBlob blob;
        EXPECT_EQ(parseRxChannelReply(c.frame.data(), c.frame.size(), &blob), c.ok);
        if (c.ok) {
            EXPECT_EQ(blob.data.size(), c.dataBytes);
        }
    }
    ParamBlob blob;
    ASSERT_TRUE(parseRxChannelReply(good.data(), good.size(), &blob));
    EXPECT_STREQ(blob.fileName, "abc.param");
    EXPECT_EQ(blob.checksum, crc);
    EXPECT_EQ(blob.data, data);
}

// Owns a simulated glove and the serial port opened on it. Tests that loop over cases call
// startGlove again for each one, which replaces both.
class DownloadOnPty : public ::testing::Test {
protected:
    void startGlove(glovesim::SimGloveParams p) {
        devtest::coreApp();
        // Copied before the move below empties p; tests compare downloads with this copy.
        params = p;
        glove = std::make_unique<PtyGlove>(std::move(p));
        ASSERT_TRUE(glove->start());
        port = devtest::openGlovePort(*glove);
    }
    void TearDown() override {
        // The port closes first, while the glove at the other end of the pseudo-terminal still
        // exists.
        port.reset();
        glove.reset();
    }
    // Offset and length of each transmitter chunk request, in the order the glove received them.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> chunkRequests() const {
        std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
        for (const auto& r : glove->requests()) {
            if (r.command == fw::kCmdTxParamChunk) {
                EXPECT_EQ(r.frame[0], 0xAA);
                std::uint32_t offset = 0;
                std::uint16_t length = 0;
                // The fields lie at bytes 6 and 10 of the frame with no alignment guarantee, hence
                // memcpy. They are read in the host's byte order.
                std::memcpy(&offset, r.frame.data() + 6, 4);
                std::memcpy(&length, r.frame.data() + 10, 2);
                out.emplace_back(offset, length);
            }
        }
        return out;
    }
    glovesim::SimGloveParams params;
    std::unique_ptr<PtyGlove> glove;
    std::unique_ptr<QextSerialPort> port;
};

TEST_F(DownloadOnPty, TransmitterBlobArrivesInKilobyteChunks) {
    startGlove(devtest::calibratedGlove(2500));
    ParamBlob blob;
    ASSERT_TRUE(downloadTxParams(port.get(), &blob, 1000, 1000));
    EXPECT_EQ(blob.status, 0);
    EXPECT_EQ(blob.length, 2500u);
    EXPECT_EQ(blob.data, params.txBlob);
    using Chunk = std::pair<std::uint32_t, std::uint16_t>;
    // Each request asks for at most 1024 bytes and the last for just the remainder: 2500 - 2 *
    // 1024 = 452.
    EXPECT_EQ(chunkRequests(), (std::vector<Chunk>{{0, 1024}, {1024, 1024}, {2048, 452}}));
}

TEST_F(DownloadOnPty, TransmitterSizeLimits) {
    // A board that reports maximum 0 gets the default of 32504 bytes. A larger reported maximum
    // raises the limit, but one byte over 1 MiB is refused whatever the board claims, so a wrong
    // size field cannot cause a huge allocation.
    const struct {
        const char* label;
        std::size_t size;
        std::uint32_t maximum;
        bool ok;
    } cases[] = {
        {"default maximum reached", 32504, 0, true},
        {"default maximum exceeded", 32505, 0, false},
        {"board allows more", 32505, 40000, true},
        {"board allows far more than we ever allocate", (1u << 20) + 1, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        glovesim::SimGloveParams p = devtest::calibratedGlove(c.size);
        p.txMaximum = c.maximum;
        startGlove(p);
        ParamBlob blob;
        EXPECT_EQ(downloadTxParams(port.get(), &blob, 1000, 1000), c.ok);
        if (!c.ok) {
            // The size is judged from the information reply, before the first chunk is requested.
            EXPECT_TRUE(chunkRequests().empty());
        }
    }
}

TEST_F(DownloadOnPty, TransmitterFaults) {
    const struct {
        const char* label;
        std::uint16_t command;
        Fault fault;
        bool ok;
    } cases[] = {
        {"silent information", fw::kCmdTxParamInfo, Fault::Silence, false},
        {"silent chunk", fw::kCmdTxParamChunk, Fault::Silence, false},
        {"oversized last chunk", fw::kCmdTxParamChunk, Fault::OversizedChunk, false},
        {"damaged chunk then good copy", fw::kCmdTxParamChunk, Fault::BadCrcThenGood, true},
        {"chunk split across reads", fw::kCmdTxParamChunk, Fault::SplitReply, true},
        {"stream frames before the information", fw::kCmdTxParamInfo, Fault::StreamFramesBefore, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // 1500 bytes need more than one chunk, so a fault can hit a transfer that is already under
        // way. A new glove per case keeps a leftover fault out of the next one.
        startGlove(devtest::calibratedGlove(1500));
        // Oversized chunks each bring 8 bytes more than asked; the first still
        // fits the blob, the last exceeds what is missing.
        glove->injectFault(c.command, c.fault, c.fault == Fault::OversizedChunk ? 2 : 1);
        ParamBlob blob;
        EXPECT_EQ(downloadTxParams(port.get(), &blob, 300, 300), c.ok);
        // The status stays 0 even when the transfer fails, which lets a caller tell a broken
        // transfer from a board that refused.
        EXPECT_EQ(blob.status, 0);
    }
}

TEST_F(DownloadOnPty, TransmitterStatusRefusesTheDownload) {
    glovesim::SimGloveParams p = devtest::calibratedGlove(100);
    p.txStatus = 0xF5;  // high nibble ignored
    startGlove(p);
    ParamBlob blob;
    EXPECT_FALSE(downloadTxParams(port.get(), &blob, 1000, 1000));
    // The call fails but still hands back the status, 0xF5 reduced to 5, which the stage puts in
    // its error text.
    EXPECT_EQ(blob.status, 5);
}

TEST_F(DownloadOnPty, ReceiverChannels) {
    glovesim::SimGloveParams p = devtest::calibratedGlove();
    p.rx[1].fileName = "abc.param";
    p.rx[2].status = 3;
    startGlove(p);
    ParamBlob blob;
    ASSERT_TRUE(downloadRxChannel(port.get(), 1, &blob, 1000));
    EXPECT_EQ(blob.data, p.rx[1].bytes);
    EXPECT_STREQ(blob.fileName, "abc.param");
    // A refusal counts as a completed exchange and returns true, so callers have to check the
    // status as well. The blob still holds channel 1's data here, and the call must clear it.
    ASSERT_TRUE(downloadRxChannel(port.get(), 2, &blob, 1000));
    EXPECT_EQ(blob.status, 3);
    EXPECT_TRUE(blob.data.empty());
    // Channels run from 0 to 5. Channel 6 is rejected before anything is sent, so the log below
    // holds two requests, not three.
    EXPECT_FALSE(downloadRxChannel(port.get(), 6, &blob, 1000));
    const auto requests = glove->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].frame, fw::buildRequestFrame(30231, {}));
}

// What one run of the stage produced. The messages are in the order they were reported, and the
// setup may be partly filled when ok is false.
struct StageRun {
    bool ok = false;
    QString error;
    QStringList messages;
    GloveSetup setup;
};

// Adds a cache folder that lives as long as the test, so a second runStage on the same glove sees
// the files the first one saved.
class ParamStageOnPty : public DownloadOnPty {
protected:
    StageRun runStage(const std::atomic<bool>* cancel = nullptr) {
        StageRun run;
        fw::DeviceInfoRecord info{};
        EXPECT_TRUE(fw::queryDeviceInfo(port.get(), &info, 1500));
        // Dropping the log after the device query, which the stage needs as input, makes every
        // later request count refer to this run alone.
        glove->clearLog();
        // Short timeouts keep the cases with a silent glove quick.
        const ParamTimeouts quick{400, 400, 400};
        run.ok = runParamStage(port.get(), info, cacheRoot(), &run.setup, &run.error,
                               [&](const QString& m) { run.messages << m; }, cancel, quick);
        return run;
    }
    // A folder the fixture does not create, so the stage has to cope with a missing cache root.
    QString cacheRoot() const { return dir.filePath("param"); }
    // Files are kept per glove, in a folder named after the transmitter's serial.
    QString gloveDir() const { return dir.filePath("param/" + kTxText + "/calib_param_dec"); }
    // Counts every request that fetches parameters: transmitter information, transmitter chunks
    // and the six receiver channels. Zero means the run was served from the cache or ended before
    // downloading.
    std::size_t downloadRequests() const {
        std::size_t n = glove->requestCount(fw::kCmdTxParamInfo) + glove->requestCount(fw::kCmdTxParamChunk);
        for (int c = 0; c < 6; ++c) {
            n += glove->requestCount(static_cast<std::uint16_t>(fw::kCmdRxParamBase + c));
        }
        return n;
    }
    QTemporaryDir dir;
};

TEST_F(ParamStageOnPty, DownloadsOnceThenServesFromTheCache) {
    glovesim::SimGloveParams p = devtest::calibratedGlove(2500);
    p.device.nodeSerial[3] = {0, 0, 0};              // ring not connected
    p.device.nodeCalibFlags[4] = 0;                  // pinky without calibration
    p.rx[1].fileName = "index.param";                // node names its file
    p.rx[5].fileName = "RX_" + nodeText(5).toStdString() + "_own.param";
    startGlove(p);
    QStringList progress;
    EXPECT_EQ(prepareParamCacheRoot(cacheRoot(), [&](const QString& m) { progress << m; }),
              QDir(cacheRoot()).absolutePath());
    EXPECT_EQ(progress, QStringList{"参数缓存: " + QDir(cacheRoot()).absolutePath()});

    const StageRun first = runStage();
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    // The whole sequence is compared, so order matters as well as text. Channel c holds 300 + 10 *
    // c bytes, which gives 300, 310, 320 and 350; channels 3 and 4 are skipped for different
    // reasons, leaving 4 of 6 active.
    EXPECT_EQ(first.messages,
              (QStringList{"TX SN: " + kTxText + " | 手型: 左", "步骤3: 下载 TX...", "TX 已保存 (2500 bytes)",
                           "通道0 下载 RX...", "通道0 已保存 (300 bytes)", "通道1 下载 RX...",
                           "通道1 已保存 (310 bytes)", "通道2 下载 RX...", "通道2 已保存 (320 bytes)",
                           "通道3 未连接", "通道4 无标定标记", "通道5 下载 RX...", "通道5 已保存 (350 bytes)",
                           "解耦参数就绪，活动通道 4/6"}));
    EXPECT_EQ(first.setup.rxCount, 4);
    EXPECT_TRUE(first.setup.leftHand);
    EXPECT_EQ(readFile(first.setup.txPath), p.txBlob);
    EXPECT_TRUE(QFileInfo(first.setup.txPath).fileName().startsWith("TX_" + kTxText + "_"));
    EXPECT_EQ(QFileInfo(first.setup.rxPaths[1]).fileName(), QStringLiteral("index.param"));
    EXPECT_EQ(QFileInfo(first.setup.rxPaths[5]).fileName(), QString::fromStdString(p.rx[5].fileName));
    for (int c : {0, 1, 2, 5}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(QFileInfo(first.setup.rxPaths[static_cast<std::size_t>(c)]).absolutePath(),
                  QFileInfo(gloveDir()).absoluteFilePath());
        EXPECT_EQ(readFile(first.setup.rxPaths[static_cast<std::size_t>(c)]), p.rx[static_cast<std::size_t>(c)].bytes);
    }
    // Skipped channels keep an empty path in their own slot, so the later channels do not move up.
    EXPECT_TRUE(first.setup.rxPaths[3].isEmpty());
    EXPECT_TRUE(first.setup.rxPaths[4].isEmpty());

    // Second start of the same glove: the transmitter and the channels saved
    // under the cache's own naming are served without a request. "index.param"
    // is not in that form, so channel 1 is fetched again.
    const StageRun second = runStage();
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    EXPECT_EQ(glove->requestCount(fw::kCmdTxParamInfo), 0u);
    EXPECT_EQ(glove->requestCount(fw::kCmdTxParamChunk), 0u);
    for (int c : {0, 2, 5}) {
        EXPECT_EQ(glove->requestCount(static_cast<std::uint16_t>(fw::kCmdRxParamBase + c)), 0u) << c;
    }
    EXPECT_TRUE(second.messages.contains("步骤3: TX 命中缓存"));
    EXPECT_TRUE(second.messages.contains("通道0 RX 命中缓存"));
    EXPECT_EQ(second.setup.txPath, first.setup.txPath);
    // Channel 1 was downloaded again but saved under the same "index.param", so even its path is
    // unchanged.
    EXPECT_EQ(second.setup.rxPaths, first.setup.rxPaths);
}

// Here the nodes supply no file names, so all six channels are saved in the cache's own form and
// the second run needs no transfer at all.
TEST_F(ParamStageOnPty, SecondRunWithGeneratedNamesSendsNoDownloadRequest) {
    startGlove(devtest::calibratedGlove(1200));
    ASSERT_TRUE(runStage().ok);
    const StageRun second = runStage();
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(downloadRequests(), 0u);
    EXPECT_EQ(second.setup.rxCount, 6);
}

TEST_F(ParamStageOnPty, NodesNamingTheSameFileKeepTheirOwnFiles) {
    glovesim::SimGloveParams p = devtest::calibratedGlove(100);
    p.rx[0].fileName = "node.param";
    p.rx[1].fileName = "node.param";
    startGlove(p);
    const StageRun run = runStage();
    ASSERT_TRUE(run.ok);
    // Saving both under "node.param" would let channel 1 overwrite channel 0, and two fingers
    // would then share one calibration.
    EXPECT_NE(run.setup.rxPaths[0], run.setup.rxPaths[1]);
    EXPECT_EQ(readFile(run.setup.rxPaths[0]), p.rx[0].bytes);
    EXPECT_EQ(readFile(run.setup.rxPaths[1]), p.rx[1].bytes);
}

TEST_F(ParamStageOnPty, CachedNodeThatIsNotConnectedGetsNoPath) {
    glovesim::SimGloveParams p = devtest::calibratedGlove(100);
    p.device.nodeSerial[2] = {0, 0, 0};
    startGlove(p);
    // A usable file for this node is in the cache, yet the glove reports a zero serial for it.
    // Whether a node is connected must be settled from the device record before the cache is
    // consulted.
    writeFile(gloveDir() + "/RX_" + nodeText(2) + "_2401011200.param", 50);
    const StageRun run = runStage();
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.messages.contains("通道2 未连接"));
    EXPECT_TRUE(run.setup.rxPaths[2].isEmpty());
}

TEST_F(ParamStageOnPty, EmptyCachedFileIsDownloadedAgain) {
    startGlove(devtest::calibratedGlove(100));
    // The name matches this transmitter, so without the size check the empty file would be served
    // as its parameters.
    writeFile(gloveDir() + "/TX_" + kTxText + "_2401011200.param", 0);
    const StageRun run = runStage();
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.messages.contains("步骤3: 下载 TX..."));
    EXPECT_EQ(readFile(run.setup.txPath), params.txBlob);
}

TEST_F(ParamStageOnPty, FailuresAndSkippedChannels) {
    // One run of the stage with something wrong. `tweak` changes the parameters before the glove
    // starts; `inject` runs afterwards because it needs the running glove. Transmitter trouble
    // ends the stage, while a failing receiver costs just its own channel unless none is left.
    struct Case {
        const char* label;
        std::function<void(glovesim::SimGloveParams&)> tweak;
        std::function<void(PtyGlove&, const QString& cacheRoot)> inject;
        bool ok;
        QString error;          // when the stage fails
        QString progressLine;   // when it goes on
    };
    const auto noInject = [](PtyGlove&, const QString&) {};
    const auto noTweak = [](glovesim::SimGloveParams&) {};
    const Case cases[] = {
        {"zero main serial", [](auto& p) { p.device.mainSerial = {0, 0, 0}; }, noInject, false, "主板序列号为空", {}},
        {"no production calibration", [](auto& p) { p.device.mainCalibFlag = 0; }, noInject, false,
         "主板无生产磁标定", {}},
        {"transmitter status", [](auto& p) { p.txStatus = 5; }, noInject, false, "TX 下载失败 (status=5)", {}},
        {"transmitter silent", noTweak, [](PtyGlove& g, const QString&) { g.injectFault(30200, Fault::Silence); },
         false, "TX 下载失败", {}},
        {"transmitter file cannot be written", noTweak,
         [](PtyGlove&, const QString& root) {
             // Puts a plain file where the cache root folder belongs. No folder can be created
             // beneath it, so the download succeeds and the save fails.
             QDir().mkpath(QFileInfo(root).absolutePath());
             QFile f(root);
             f.open(QIODevice::WriteOnly);
         },
         false, "TX 保存失败", {}},
        {"no receiver available",
         [](auto& p) {
             for (auto& rx : p.rx) rx.status = 3;
         },
         noInject, false, "无可用 RX 标定参数", {}},
        {"receiver refuses with a status", [](auto& p) { p.rx[0].status = 3; }, noInject, true, {}, "通道0 下载失败"},
        {"receiver silent", noTweak, [](PtyGlove& g, const QString&) { g.injectFault(30231, Fault::Silence); },
         true, {}, "通道1 下载失败"},
        {"receiver with a bad checksum only", noTweak,
         [](PtyGlove& g, const QString&) { g.injectFault(30232, Fault::BadCrcThenGood); }, true, {}, "通道2 已保存 (320 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir fresh;
        // Gives each case an empty cache; files saved by an earlier case would otherwise be hits
        // and hide the injected fault. The previous folder moves into `fresh` and is deleted at
        // the end of the iteration.
        dir.swap(fresh);
        glovesim::SimGloveParams p = devtest::calibratedGlove(100);
        c.tweak(p);
        startGlove(p);
        c.inject(*glove, cacheRoot());
        const StageRun run = runStage();
        EXPECT_EQ(run.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(run.error, c.error);
        } else {
            EXPECT_TRUE(run.messages.contains(c.progressLine)) << run.messages.join('\n').toStdString();
        }
    }
}

TEST_F(ParamStageOnPty, StopRequestEndsTheStage) {
    startGlove(devtest::calibratedGlove(100));
    // The flag is set before the stage begins, so it must be checked ahead of the first download
    // request. A stop has its own error text and is not reported as a failed download.
    std::atomic<bool> stopping{true};
    const StageRun run = runStage(&stopping);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, QStringLiteral("已取消"));
    EXPECT_EQ(downloadRequests(), 0u);
}

TEST_F(ParamStageOnPty, HangUpDuringTheDownloadFailsIt) {
    startGlove(devtest::calibratedGlove(2500));
    // The device query and the transmitter information still get their answers; the line drops
    // when a chunk is requested. The error carries no status number because the board did not
    // refuse.
    glove->injectFault(fw::kCmdTxParamChunk, Fault::HangUp);
    const StageRun run = runStage();
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, QStringLiteral("TX 下载失败"));
}

}  // namespace
