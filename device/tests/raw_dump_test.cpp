// The raw serial dump: the writer and its bounded queue on their own (full
// disk, missing folder, a reader that never comes, a disk slower than the
// glove), and a streaming worker teeing its reads into the file.

#include "live_worker_fixture.h"
#include "raw_dump.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using zeq::RawDump;

// Status lines from any thread.
struct Lines {
    std::mutex mutex;
    QStringList lines;
    RawDump::StatusFn sink() {
        return [this](const QString& s) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << s;
        };
    }
    bool has(const QString& s) {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.contains(s);
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(lines.size());
    }
};

// Shorter start and join waits for the cases that sit them out.
struct ShortWaits {
    ShortWaits(int startMs, int joinMs) { RawDump::setWaits(startMs, joinMs); }
    ~ShortWaits() { RawDump::setWaits(0, 0); }
};

// Reads a FIFO until every writer has closed it.
QByteArray readToEnd(int fd) {
    QByteArray all;
    char buffer[65536];
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, n);
    }
    return all;
}

// Reads a FIFO until every writer has closed it; false when the writers
// still hold it open after `timeoutMs` without writing.
bool readUntilClosed(int fd, QByteArray* all, int timeoutMs) {
    char buffer[65536];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        all->append(buffer, n);
    }
}

class RawDumpWriter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString makeFifo(const QString& name) {
        const QString path = dir_.filePath(name);
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }
    QTemporaryDir dir_;
    Lines lines_;
};

TEST_F(RawDumpWriter, AMissingFolderFailsTheStart) {
    RawDump dump(lines_.sink());
    const QString path = dir_.filePath(QStringLiteral("missing/x.bin"));
    EXPECT_TRUE(dump.start(path).isEmpty());
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据保存失败: %1").arg(path)));
    EXPECT_FALSE(dump.active());
}

TEST_F(RawDumpWriter, AFullDiskEndsTheDumpAndIsReportedAsAFailure) {
    const QString path = dir_.filePath(QStringLiteral("full.bin"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), path));
    RawDump dump(lines_.sink());
    ASSERT_EQ(dump.start(path), path);
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据保存: %1").arg(path)));
    const QByteArray chunk(1024, 'r');
    dump.tee(chunk.constData(), chunk.size());
    ASSERT_TRUE(devtest::pumpUntil([&] { return !dump.active(); }, devtest::kHangMs));
    // Reads after the failure are no longer queued.
    dump.tee(chunk.constData(), chunk.size());
    EXPECT_EQ(dump.queuedBytes(), 0u);
    dump.stopAndJoin();
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据保存失败: %1").arg(path)));
    EXPECT_FALSE(lines_.has(QStringLiteral("原始数据已保存: %1").arg(path)));
}

TEST_F(RawDumpWriter, ASlowDiskLosesTheOldestChunksBeyondTheBound) {
    // A reader that reads nothing yet: the writer blocks in its first write.
    const QString path = makeFifo(QStringLiteral("slow.bin"));
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RawDump dump(lines_.sink());
    ASSERT_EQ(dump.start(path), path);

    constexpr int kChunk = 64 * 1024;
    constexpr int kChunks = 70 * 16;  // 70 MiB
    QByteArray chunk(kChunk, '\0');
    for (int i = 0; i < kChunks; ++i) {
        std::memcpy(chunk.data(), &i, sizeof i);
        dump.tee(chunk.constData(), chunk.size());
    }
    const std::uint64_t queued = dump.queuedBytes();
    EXPECT_LE(queued, RawDump::kQueueLimitBytes);
    EXPECT_GE(queued, RawDump::kQueueLimitBytes - 2 * kChunk);

    dump.stop();
    const QByteArray written = readToEnd(reader);
    ::close(reader);
    dump.stopAndJoin();
    // The newest data stays: the file ends with the last chunk.
    ASSERT_GE(written.size(), kChunk);
    int last = -1;
    std::memcpy(&last, written.constData() + written.size() - kChunk, sizeof last);
    EXPECT_EQ(last, kChunks - 1);
    EXPECT_EQ(written.size() % kChunk, 0);
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据已保存: %1").arg(path)));
}

TEST_F(RawDumpWriter, AWriterThatNeverGetsItsFileOutlivesItsOwnerSafely) {
    ShortWaits waits(200, 300);
    const QString path = makeFifo(QStringLiteral("nobody.bin"));
    auto dump = std::make_unique<RawDump>(lines_.sink());
    EXPECT_TRUE(dump->start(path).isEmpty());
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据写盘线程未在超时内退出")));
    EXPECT_TRUE(lines_.has(QStringLiteral("原始数据保存失败: %1").arg(path)));
    const int said = lines_.count();
    dump.reset();

    // Now the file opens: the writer finds its stop, closes and ends, and
    // says nothing to the owner that is gone.
    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(readToEnd(reader).isEmpty());
    ::close(reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lines_.count(), said);
}

// The stream as the glove produced it, for comparing with the file.
struct StreamTap {
    std::mutex mutex;
    QByteArray sent;
    bool muted = false;
    // The shortest frame the glove sent.
    qsizetype shortestFrame = 0;

    // The glove's thread asks for a frame and keeps it under the lock, so no
    // frame it took before the mute is missing from `sent` after it.
    std::function<glovesim::StreamSource(glovesim::StreamSource)> wrapper() {
        return [this](glovesim::StreamSource inner) {
            return [this, inner](std::uint32_t index) {
                std::lock_guard<std::mutex> lock(mutex);
                if (muted) return glovesim::Bytes();
                glovesim::Bytes b = inner(index);
                const auto size = static_cast<qsizetype>(b.size());
                sent.append(reinterpret_cast<const char*>(b.data()), size);
                if (shortestFrame == 0 || size < shortestFrame) shortestFrame = size;
                return b;
            };
        };
    }
    // From here on the glove sends nothing: `sent` is all it ever sent.
    QByteArray mute() {
        std::lock_guard<std::mutex> lock(mutex);
        muted = true;
        return sent;
    }
    QByteArray bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    qsizetype shortest() {
        std::lock_guard<std::mutex> lock(mutex);
        return shortestFrame;
    }
};

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RawDumpLive : public devtest::LiveWorker {
protected:
    QString startDump(const QString& dir, const QString& stamp) {
        QString path;
        EXPECT_TRUE(inWorker([&] { path = worker_->startRawDump(dir, stamp); }));
        return path;
    }
    QTemporaryDir out_;
};

TEST_F(RawDumpLive, AWorkerThatIsNotStreamingDumpsNothing) {
    ASSERT_TRUE(out_.isValid());
    zeq::HandWorker idle(zeq::RightHand);
    EXPECT_TRUE(idle.startRawDump(out_.path(), QStringLiteral("20260101_1200")).isEmpty());
    EXPECT_TRUE(QDir(out_.path()).isEmpty());
}

TEST(RawDumpName, SerialStampAndHandNameTheFile) {
    EXPECT_EQ(zeq::rawDumpFileName(QStringLiteral("0000A1B2000000C3000000D4"), QStringLiteral("20260101_1200"), 0),
              QStringLiteral("0000A1B2000000C3000000D4_20260101_1200_left.bin"));
    EXPECT_EQ(zeq::rawDumpFileName(QStringLiteral("UNKNOWN"), QStringLiteral("20260101_1200"), 1),
              QStringLiteral("UNKNOWN_20260101_1200_right.bin"));
    EXPECT_EQ(zeq::rawDumpFileName(QString(), QStringLiteral("20260101_1200"), 7),
              QStringLiteral("UNKNOWN_20260101_1200_right.bin"));
}

// "<24 hex digits>_<stamp>_right.bin" in the folder.
void expectDumpPath(const QString& path, const QString& dir, const QString& stamp) {
    const QFileInfo info(path);
    EXPECT_EQ(info.absolutePath(), QFileInfo(dir).absoluteFilePath());
    const QString suffix = QStringLiteral("_%1_right.bin").arg(stamp);
    EXPECT_TRUE(info.fileName().endsWith(suffix)) << path.toStdString();
    EXPECT_EQ(info.fileName().size(), 24 + suffix.size()) << path.toStdString();
}

TEST_F(RawDumpLive, TheFileHoldsTheGlovesBytesUpToTheStopAndClose) {
    ASSERT_TRUE(out_.isValid());
    StreamTap tap;
    auto glove = makeGlove(1, 51, {}, tap.wrapper());
    startStreaming(*glove);
    const QString stamp = QStringLiteral("20260101_1200");
    const QString path = startDump(out_.path(), stamp);
    expectDumpPath(path, out_.path(), stamp);
    EXPECT_TRUE(log_.has(QStringLiteral("原始数据保存: %1").arg(path)));
    ASSERT_TRUE(framesFlow(30));

    // The glove falls silent. Its last bytes may still be on the line or
    // unread by a busy worker: only once the file ends with them has the
    // worker read everything, and then the dump is stopped and the session
    // closed at once. The file is read here while the writer may be in a
    // write; a short read only means "not yet".
    const QByteArray tail = tap.mute().right(256);
    ASSERT_FALSE(tail.isEmpty());
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return fileBytes(path).endsWith(tail); }, devtest::kHangMs))
        << fileBytes(path).size() << " bytes in the file";
    EXPECT_TRUE(inWorker([&] {
        worker_->stopRawDump();
        worker_->stop();
    }));
    EXPECT_TRUE(log_.has(QStringLiteral("原始数据已保存: %1").arg(path)));

    const QByteArray dumped = fileBytes(path);
    const QByteArray sent = tap.bytes();
    ASSERT_GT(dumped.size(), 1000);
    // One contiguous run of what the glove sent, reaching its last byte.
    EXPECT_TRUE(sent.endsWith(dumped)) << dumped.size() << " dumped of " << sent.size() << " sent";
}

// The user stops the dump while the glove goes on streaming, to a disk that
// keeps up and to one that is behind (a FIFO read only after the stop, with
// a pipe of one page): the file holds one unbroken run of the stream with
// every byte the worker read up to the stop, nothing read after it, and it
// is closed. Each frame the worker reported came from bytes it had read,
// so the frames reported since the dump began bound that run from below.
TEST_F(RawDumpLive, AStopWhileTheGloveStreamsKeepsEveryByteReadUpToIt) {
    ASSERT_TRUE(out_.isValid());
    StreamTap tap;
    auto glove = makeGlove(1, 53, {}, tap.wrapper());
    startStreaming(*glove);
    const QString stamp = QStringLiteral("20260101_1202");
    constexpr int kPipeBytes = 4096;
    struct Case {
        const char* what;
        bool behind;
    };
    const Case cases[] = {{"a disk that keeps up", false}, {"a disk that is behind", true}};
    QString path;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int reader = -1;
        if (c.behind) {
            // The file of the first case, now a FIFO under the same name.
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
        }
        const QString saved = QStringLiteral("原始数据已保存: %1");
        const auto savedLines = [&] { return log_.snapshot().count(saved.arg(path)); };
        const int savedBefore = path.isEmpty() ? 0 : savedLines();
        int framesAtStart = 0;
        EXPECT_TRUE(inWorker([&] {
            framesAtStart = log_.frameCount();
            path = worker_->startRawDump(out_.path(), stamp);
        }));
        ASSERT_FALSE(path.isEmpty());
        // Enough for the FIFO's writer to be stuck with chunks queued.
        ASSERT_TRUE(devtest::pumpUntil(
            [&] {
                return (log_.frameCount() - framesAtStart) * tap.shortest() >= 4 * kPipeBytes;
            },
            devtest::kHangMs));

        int framesAtStop = 0;
        qsizetype sentAtStop = 0;
        EXPECT_TRUE(inWorker([&] {
            framesAtStop = log_.frameCount();
            sentAtStop = tap.bytes().size();
            worker_->stopRawDump();
        }));
        ASSERT_TRUE(framesFlow(20));

        QByteArray dumped;
        if (c.behind) {
            EXPECT_TRUE(readUntilClosed(reader, &dumped, devtest::kHangMs))
                << "the writer keeps the file open";
            ::close(reader);
        }
        EXPECT_TRUE(devtest::pumpUntil([&] { return savedLines() > savedBefore; },
                                       devtest::kHangMs));
        if (!c.behind) dumped = fileBytes(path);

        const QByteArray sent = tap.bytes();
        const qsizetype at = sent.indexOf(dumped);
        ASSERT_GE(at, 0) << dumped.size() << " bytes that are not one run of the stream";
        EXPECT_LE(at + dumped.size(), sentAtStop) << "bytes read after the stop";
        EXPECT_GE(dumped.size(), (framesAtStop - framesAtStart - 1) * tap.shortest())
            << (framesAtStop - framesAtStart) << " frames reported in the dump's time";
    }
}

TEST_F(RawDumpLive, AWriterHeldPastTheJoinDoesNotOutliveTheWorkerUnsafely) {
    ASSERT_TRUE(out_.isValid());
    auto glove = makeGlove(1, 52);
    startStreaming(*glove);
    const QString stamp = QStringLiteral("20260101_1201");
    // The first dump names the file; the second finds a FIFO there that
    // nobody reads.
    const QString path = startDump(out_.path(), stamp);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(inWorker([&] { worker_->stopRawDump(); }));
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return log_.has(QStringLiteral("原始数据已保存: %1").arg(path)); },
                           devtest::kHangMs));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    ShortWaits waits(200, 300);
    EXPECT_TRUE(startDump(out_.path(), stamp).isEmpty());
    EXPECT_TRUE(log_.has(QStringLiteral("原始数据写盘线程未在超时内退出")));
    EXPECT_TRUE(log_.has(QStringLiteral("原始数据保存失败: %1").arg(path)));
    EXPECT_TRUE(framesFlow());
    stopWorker();

    const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    readToEnd(reader);
    ::close(reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
