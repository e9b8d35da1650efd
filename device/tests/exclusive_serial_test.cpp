// Exclusive use of a streaming worker's glove port by a job: the adapter's
// operations against a pseudo-terminal glove, the worker paused and resumed
// around a job, a job that loses the port or is stopped, and the port names
// that match the system's list.

#include "live_worker_fixture.h"

#include <zeq/serial_io.h>

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeq::fw::QextSerialIo;
using zeq::fw::SerialIo;

// Either command counts as starting the stream. The search is for a substring, so other text
// around the command does not matter.
bool isStreamLine(const std::string& line) {
    return line.find("AT+PC_STREAM=YES") != std::string::npos || line.find("AT+STREAM_MODE=10000") != std::string::npos;
}

// Counts over the glove's whole log, so a test clears the log first to see only the commands sent
// after that point.
int streamLines(const glovesim::PtyGlove& glove) {
    int n = 0;
    for (const std::string& line : glove.atLines()) n += isStreamLine(line) ? 1 : 0;
    return n;
}

// The system's list as a fixed set of names.
class PortListScope {
public:
    // The function is moved into the lister and called anew for each listing, so a list can change
    // while a reopen is waiting for its device. Only the port name is filled in.
    explicit PortListScope(std::function<QStringList()> names) {
        zeq::fw::setSerialPortLister([names = std::move(names)] {
            QList<QextPortInfo> ports;
            for (const QString& n : names()) {
                QextPortInfo info;
                info.portName = n;
                ports << info;
            }
            return ports;
        });
    }
    // Takes the closure out again, since it may refer to locals of the test that is ending.
    ~PortListScope() { zeq::fw::setSerialPortLister({}); }
};

struct NameCase {
    const char* portName;
    const char* listed;
    bool present;
};

TEST(SerialIoNames, PortNamesMatchTheListAsTheDeviceTheyOpen) {
    const NameCase cases[] = {
        {"ttyUSB0", "/dev/ttyUSB0", true},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", true},
        {"  ttyusb0 ", "/dev/ttyUSB0", true},
        {"\\\\.\\ttyacm1", "/dev/ttyACM1", true},
        {"\\\\.\\/dev/ttyacm1", "/dev/ttyACM1", true},
        {"ttyUSB1", "/dev/ttyUSB0", false},
        {"ttyUSB0", "/dev/serial/ttyUSB0", false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.portName);
        // The unrelated first entry makes the search go past the head of the list.
        PortListScope list([&] { return QStringList{QStringLiteral("/dev/ttyS0"), QString::fromLatin1(c.listed)}; });
        // Presence does not need the port open.
        QextSerialPort port(QString::fromLatin1(c.portName), QextSerialPort::EventDriven);
        QextSerialIo io(&port, nullptr);
        EXPECT_EQ(io.isPortPresent(), c.present);
    }
}

// Covers an adapter with no port object and one whose port was never opened. Both refuse to write
// data, yet the unopened one still knows its name. Writing zero bytes gives 0 even without a port,
// while real data gives -1.
TEST(SerialIoAdapter, WithoutAnOpenPortEveryOperationRefuses) {
    std::atomic<bool> stop{false};
    QextSerialIo none(nullptr, &stop);
    const char data[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(none.write(data, 5), -1);
    EXPECT_EQ(none.write(data, 0), 0);
    EXPECT_FALSE(none.waitForBytesWritten(10));
    EXPECT_FALSE(none.waitForReadyRead(10));
    EXPECT_EQ(none.bytesAvailable(), 0);
    EXPECT_TRUE(none.readAll().isEmpty());
    EXPECT_FALSE(none.clear(1));
    EXPECT_FALSE(none.flush());
    EXPECT_EQ(none.errorString(), QStringLiteral("serial port missing"));
    EXPECT_TRUE(none.portName().isEmpty());
    EXPECT_FALSE(none.isPortPresent());
    EXPECT_TRUE(none.isDisconnected());
    EXPECT_FALSE(none.reopen(1000));
    EXPECT_FALSE(none.isCancelled());
    // The adapter keeps the address of the flag, not its value, so a stop raised after
    // construction is seen.
    stop = true;
    EXPECT_TRUE(none.isCancelled());

    QextSerialPort closed(QStringLiteral("ttyUSB9"), QextSerialPort::EventDriven);
    QextSerialIo unopened(&closed, &stop);
    EXPECT_EQ(unopened.write(data, 5), -1);
    EXPECT_EQ(unopened.portName(), QStringLiteral("ttyUSB9"));
    EXPECT_TRUE(unopened.isDisconnected());
}

class SerialIoOnGlove : public ::testing::Test {
protected:
    void SetUp() override {
        glove_ = std::make_unique<glovesim::PtyGlove>(devtest::calibratedGlove());
        ASSERT_TRUE(glove_->start());
        port_ = devtest::openGlovePort(*glove_);
    }
    // Declared before port_ and therefore destroyed after it: the port object goes while its
    // terminal still exists.
    std::unique_ptr<glovesim::PtyGlove> glove_;
    std::unique_ptr<QextSerialPort> port_;
    std::atomic<bool> stop_{false};
};

TEST_F(SerialIoOnGlove, WriteRidesOutAGloveThatStopsReadingAndGivesUpOnStop) {
    QextSerialIo io(port_.get(), &stop_);
    const char data[5] = {0};
    // Null data with a positive length is an error, -1; a length of zero or less is nothing to do,
    // 0.
    EXPECT_EQ(io.write(nullptr, 5), -1);
    EXPECT_EQ(io.write(data, 0), 0);
    EXPECT_EQ(io.write(data, -3), 0);

    // More than the terminal's buffers hold, so the driver says would-block
    // until the glove reads again.
    const QByteArray big(512 * 1024, 'x');
    glove_->setReading(false);
    // The write occupies this thread, so another one has to let the glove read again after 50 ms.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        glove_->setReading(true);
    });
    // Would-block is retried until all 524288 bytes are accepted; a partial count would fail here.
    EXPECT_EQ(io.write(big.constData(), big.size()), big.size());
    resume.join();

    glove_->setReading(false);
    std::thread cancel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop_ = true;
    });
    // The glove never reads again: only the stop can end the write.
    qint64 written = 0;
    // The second function is there to free a write that the stop failed to end, so the test can
    // report the hang instead of sharing it.
    EXPECT_TRUE(devtest::returnsWithin([&] { written = io.write(big.constData(), big.size()); },
                                       [&] { glove_->setReading(true); }));
    // A stopped write reports -1 and no partial count, although the terminal may already hold some
    // of the bytes.
    EXPECT_EQ(written, -1);
    cancel.join();
    // The stop flag stays up, so even a single byte is refused, whether or not there is room for
    // it.
    EXPECT_EQ(io.write(big.constData(), 1), -1);
    glove_->setReading(true);
}

TEST_F(SerialIoOnGlove, WaitsReturnAtOnceForNonPositiveTimeOutsAndOnStop) {
    QextSerialIo io(port_.get(), &stop_);
    // A non-positive time-out is a poll, never a wait without end.
    bool ready = true, reopened = true;
    const auto stop = [&] { stop_ = true; };
    // The second wait runs only if the first returned false, so a false result covers both
    // time-outs, 0 and -100.
    EXPECT_TRUE(devtest::returnsWithin(
        [&] { ready = io.waitForReadyRead(0) || io.waitForReadyRead(-100); }, stop));
    EXPECT_FALSE(ready);
    EXPECT_TRUE(devtest::returnsWithin([&] { reopened = io.reopen(0); }, stop));
    EXPECT_FALSE(reopened);

    // Reopen puts the port back (the list holds it), reads still work.
    const QString path = QString::fromStdString(glove_->portPath());
    PortListScope list([&] { return QStringList{path}; });
    // After the reopen with no time to wait, this one shows that the same adapter can still
    // recover its port.
    ASSERT_TRUE(io.reopen(devtest::kHangMs));
    EXPECT_TRUE(io.isOpen());
    EXPECT_FALSE(io.isDisconnected());

    // The stop ends a wait far longer than the hang guard.
    stop_ = true;
    ready = true;
    EXPECT_TRUE(
        devtest::returnsWithin([&] { ready = io.waitForReadyRead(4 * devtest::kHangMs); }, [] {}));
    EXPECT_FALSE(ready);
}

class ExclusiveSerial : public devtest::LiveWorker {
protected:
    // Runs the job through the worker; the result and error come back.
    bool run(const std::function<void(SerialIo&)>& job, bool resume, QString* error) {
        // Stays false if the job never gets to run. The lambda writes to this local, so the result
        // depends on inWorker returning after the lambda is done.
        bool ok = false;
        EXPECT_TRUE(inWorker([&] { ok = worker_->runExclusiveSerial(job, resume, error); }));
        return ok;
    }
};

// One session goes through both settings. Frames flow again after either job; the resume argument
// decides only whether stream commands are sent to the glove, which suits a device that kept
// streaming in the meantime.
TEST_F(ExclusiveSerial, ResumingRestartsTheGloveStreamOnlyWhenAsked) {
    auto glove = makeGlove(1, 41);
    startStreaming(*glove);
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume);
        // Drops the commands sent at start-up or in the previous round, which would otherwise
        // count as a restart.
        glove->clearLog();
        int framesInJob = -1;
        // A successful run has to clear the caller's string, so it starts out non-empty.
        QString error = QStringLiteral("stale");
        const bool ok = run(
            [&](SerialIo& io) {
                const int before = log_.frameCount();
                EXPECT_TRUE(io.isOpen());
                EXPECT_FALSE(io.isCancelled());
                // The frame loop is paused: nothing decodes while the job runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                framesInJob = log_.frameCount() - before;
            },
            resume, &error);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(framesInJob, 0);
        EXPECT_EQ(streamLines(*glove) > 0, resume);
        EXPECT_TRUE(framesFlow());
    }
}

// Resuming restores the state a job found, not a running stream as such. The inner job asks for a
// resume but began while the stream was paused, so no command goes out and no frame is decoded
// until the outer job ends.
TEST_F(ExclusiveSerial, AWorkerThatWasNotStreamingStaysSo) {
    auto glove = makeGlove(1, 42);
    startStreaming(*glove);
    // The outer job pauses the stream: the inner one finds it paused.
    const bool ok = run(
        [&](SerialIo&) {
            glove->clearLog();
            const int before = log_.frameCount();
            QString innerError;
            // Called directly and not through run, because this code is already executing in the
            // worker.
            EXPECT_TRUE(worker_->runExclusiveSerial([](SerialIo&) {}, true, &innerError));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(streamLines(*glove), 0);
            EXPECT_EQ(log_.frameCount(), before);
        },
        false, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(framesFlow());
}

// The job itself returns normally, but a stop raised during it makes the whole run fail with the
// stop message. The stop outranks the resume argument, so no stream command is sent.
TEST_F(ExclusiveSerial, AStopDuringTheJobEndsWithoutResuming) {
    auto glove = makeGlove(1, 43);
    startStreaming(*glove);
    glove->clearLog();
    QString error;
    EXPECT_FALSE(run([&](SerialIo& io) {
        worker_->requestStop();
        EXPECT_TRUE(io.isCancelled());
    }, true, &error));
    EXPECT_EQ(error, QStringLiteral("采集已停止"));
    EXPECT_EQ(streamLines(*glove), 0);
    const int frames = log_.frameCount();
    // The condition is never true, so events are pumped for the full 300 ms and a late frame would
    // still be counted.
    devtest::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(log_.frameCount(), frames);
}

TEST_F(ExclusiveSerial, ClearDiscardsAtMostABoundedNumberOfReads) {
    auto glove = makeGlove(1, 44);
    startStreaming(*glove);
    std::atomic<bool> flooding{true};
    std::thread flood;
    const bool ok = run(
        [&](SerialIo& io) {
            // Keeps sending 4096-byte blocks until the flag falls, so the input does not run dry
            // while clear reads.
            flood = std::thread([&] {
                const glovesim::Bytes block(4096, 0x5A);
                while (flooding.load()) glove->sendRaw(block);
            });
            // Waits for the first bytes, so clear has something to discard.
            ASSERT_TRUE(io.waitForReadyRead(devtest::kHangMs));
            // The flood never ends by itself: only a bounded clear returns.
            bool cleared = false;
            EXPECT_TRUE(
                devtest::returnsWithin([&] { cleared = io.clear(1); }, [&] { flooding = false; }));
            EXPECT_TRUE(cleared);
            // The flood is still running here, so this call has to be bounded as well.
            EXPECT_TRUE(io.clear(2));
            flooding = false;
            flood.join();
        },
        false, nullptr);
    EXPECT_TRUE(ok);
}

// The empty list keeps reopen from finding the device, so the job ends with the port closed. The
// worker cannot resume on it: the run fails, the disconnect is logged and the worker thread ends
// without a stop request.
TEST_F(ExclusiveSerial, AJobThatLeavesThePortClosedEndsTheSession) {
    auto glove = makeGlove(1, 45);
    startStreaming(*glove);
    PortListScope list([] { return QStringList(); });
    QString error;
    qint64 reopenMs = 0;
    EXPECT_FALSE(run(
        [&](SerialIo& io) {
            QElapsedTimer timer;
            timer.start();
            EXPECT_FALSE(io.reopen(3000));
            reopenMs = timer.elapsed();
            EXPECT_TRUE(io.isDisconnected());
        },
        true, &error));
    // The wait lasts its time-out (a wait that never ends keeps the job and fails the test's
    // time-out).
    EXPECT_GE(reopenMs, 3000);
    EXPECT_EQ(error, QStringLiteral("串口已断开，请重新点击“开始”"));
    EXPECT_TRUE(log_.has(QStringLiteral("[R] 手套断开")));
    ASSERT_TRUE(thread_.wait(devtest::kHangMs));
    devtest::pumpUntil([] { return false; }, 200);
    // The extra 200 ms of pumping would bring out a second finished signal.
    EXPECT_EQ(log_.finishedCount(), 1);
}

// Two simulated gloves play one board before and after its reboot. The worker opens a symbolic
// link, and pointing that link at the second terminal imitates a node that returns under the same
// name.
TEST_F(ExclusiveSerial, ReopenFindsTheDeviceNodeWhenItComesBack) {
    auto first = makeGlove(1, 46);
    auto second = makeGlove(1, 46);
    QTemporaryDir links;
    ASSERT_TRUE(links.isValid());
    const QString node = links.filePath(QStringLiteral("ttyGLOVE0"));
    ASSERT_TRUE(QFile::link(QString::fromStdString(first->portPath()), node));
    // The node is listed only while the link exists, which makes reopen wait through the gap.
    PortListScope list([node] { return QFileInfo(node).isSymLink() ? QStringList{node} : QStringList(); });
    startWorker(node);
    // Also ends when the session finishes early, so a failed start does not use up the whole
    // time-out; the next check tells the two outcomes apart.
    ASSERT_TRUE(devtest::pumpUntil([&] { return log_.frameCount() >= 5 || log_.finishedCount() > 0; },
                                   devtest::kLiveStartMs));
    ASSERT_EQ(log_.finishedCount(), 0);

    QString error;
    bool reopened = false;
    const bool ok = run(
        [&](SerialIo& io) {
            // The board reboots: its node goes away and comes back on
            // another terminal.
            QFile::remove(node);
            // The link has to return while reopen is blocking this thread, so a second thread
            // creates it after 600 ms.
            std::thread back([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                QFile::link(QString::fromStdString(second->portPath()), node);
            });
            reopened = io.reopen(devtest::kHangMs);
            back.join();
        },
        true, &error);
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_TRUE(framesFlow());
    // Shows that the resume reached the terminal the link points to now, not the one opened first.
    EXPECT_TRUE(second->streaming());
}

}  // namespace
