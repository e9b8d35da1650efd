// Live sessions of the controller against simulated gloves on
// pseudo-terminals: start, identification, streaming, stop, failures, the
// delayed second port and the hardware query.

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>

#include <zeq/app_controller.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker.h>
#include <zeq/hardware_device_info.h>
#include <zeq/qextserialenumerator.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace zeq {
namespace {

// Downloading and setting up a glove takes about 1.5 s by design; a
// sanitizer build solves only a few frames a second.
constexpr int kStreamWaitMs = 30000;
// Handed to the controller as its stop wait where a worker must still be busy when the wait runs
// out. The other tests keep the 35000 ms default.
constexpr int kShortStopWaitMs = 100;
// The request the tests leave unanswered through injectFault(), and whose count on the glove shows
// that a worker has sent it.
constexpr std::uint16_t kDeviceInfoCommand = 0x0001;

// A QSettings built without arguments finds its store through these two names, so they must be set
// before the first one is made.
void ensureApp() {
    qttestutil::coreApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("new_zelora"));
}

// Turns the calling thread's event loop in short steps until `done` holds. A condition that
// already holds returns true without handling any event, so callers that need a turn of the loop
// must ask for it themselves.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Checked after the condition, so something the last turn brought about still counts even
        // if the time ran out during that turn.
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents() returns at once when nothing is waiting; the sleep keeps this from
        // spinning and leaves processor time to the hand threads.
        QThread::msleep(1);
    }
    return true;
}

// The condition never holds, so the full time passes. Unlike a plain sleep this delivers queued
// signals and timers, which is what lets a test notice an event that should not come.
void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

// Whether another program could take the port now: a glove worker holds its
// port under an exclusive lock until it closes it.
bool portFree(const QString& port) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
    // becoming the test's controlling one.
    const int fd = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // flock() locks belong to the open file, not to the process, so this second open conflicts
    // with a worker's lock although both are in the same process. LOCK_NB reports that instead of
    // waiting, and the close below gives back a lock taken here.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Everything the controller said, in order, with the time it arrived.
struct Journal {
    struct Line {
        QString text;
        qint64 atMs;
    };
    std::vector<Line> lines;
    // A full copy for each stateChanged, so a status that lasted only briefly can still be found
    // afterwards.
    std::vector<AppState> states;
    std::vector<std::pair<int, qint64>> statusFrames;  // hand, arrival ms
    // Started by makeController(); times in the journal count from there, not from the start of
    // the session.
    QElapsedTimer clock;

    bool has(const QString& text) const { return indexOf(text) >= 0; }
    // Compares whole lines, so a prefix such as "[err] " belongs in the text asked for. Gives -1
    // when there is none, and tests compare the indexes to prove the order of two messages.
    int indexOf(const QString& text, int from = 0) const {
        for (int i = from; i < static_cast<int>(lines.size()); ++i) {
            if (lines[i].text == text) return i;
        }
        return -1;
    }
    // For lines known only in part, such as every line that names a port; indexOf() needs the
    // exact text.
    int count(const std::function<bool(const QString&)>& match) const {
        int n = 0;
        for (const Line& l : lines) n += match(l.text) ? 1 : 0;
        return n;
    }
    // The order in which statusText took these values (repeats dropped).
    QStringList statusTexts() const {
        QStringList texts;
        for (const AppState& s : states) {
            // Only neighbours are compared: states A, A, B, A give A, B, A, so a return to an
            // earlier text stays visible.
            if (texts.isEmpty() || texts.last() != s.statusText) texts << s.statusText;
        }
        return texts;
    }
    std::string dump() const {
        QStringList all;
        for (const Line& l : lines) all << QStringLiteral("%1 %2").arg(l.atMs).arg(l.text);
        return all.join('\n').toStdString();
    }
};

// A 3-D view stand-in that only counts what the hand threads ask of it.
class CountingSink : public HandVizSink {
public:
    void onPlaybackFrame(const HandFrameSnapshot&) override {}
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&,
                         const QString&, const QString&, bool) override {}
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&,
                        const QVector3D&, bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {}
    void clearFrames() override { ++clears; }
    void setEmbedVisible(bool) override {}
    void requestRepaint() override { repaints.fetch_add(1); }

    // Raised by the hand threads while the test thread reads it, hence atomic.
    std::atomic<int> repaints{0};
    int clears = 0;
};

// Gives each test its own settings store and data folder. A test gets its controller from
// makeController() or readyController() and reads what happened from the journal those connect.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on to write
        // with an unusable folder.
        ASSERT_TRUE(settingsDir_.isValid() && dataRoot_.isValid());
        // Must come before any controller is made, because setPath() does not reach QSettings
        // objects that already exist. The system scope is moved too, since reads in the user scope
        // fall back to it and would otherwise find the machine's own values.
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, settingsDir_.path());
            QSettings::setPath(format, QSettings::SystemScope, settingsDir_.path() + QStringLiteral("/system"));
        }
        qputenv("ZELORA_DATA_ROOT", dataRoot_.path().toUtf8());
        // A value inherited from the shell would make the tests depend on where they are started.
        qunsetenv("ZEQ_SKIP_IK");
    }
    void TearDown() override {
        // The controller goes while the data folder is still set; the loop then turns so that what
        // it left queued is handled before the variable is removed.
        controller_.reset();
        pumpFor(50);
        qunsetenv("ZELORA_DATA_ROOT");
    }

    // Replaces the controller and restarts the journal's clock, but keeps the journal's lines;
    // tests that loop over cases empty it themselves. The assignment builds the new controller
    // before destroying the old one, so those tests also reset controller_ at the end of a case.
    AppController& makeController(int stopWaitMs = 35000) {
        AppControllerServices services;
        services.sessionStopWaitMs = stopWaitMs;
        controller_ = std::make_unique<AppController>(std::move(services));
        journal_.clock.start();
        AppController* c = controller_.get();
        // With the controller as context the lambdas run in its thread, which is the test's own,
        // so the journal needs no lock. The connections end with the controller.
        QObject::connect(c, &AppController::logMessage, c,
                         [this](const QString& line) { journal_.lines.push_back({line, journal_.clock.elapsed()}); });
        QObject::connect(c, &AppController::stateChanged, c,
                         [this](const AppState& s) { journal_.states.push_back(s); });
        QObject::connect(c, &AppController::statusFrame, c, [this](const HandFrameSnapshot& s) {
            // Folds the hand to 0 or 1, so that counting by hand needs no other value.
            journal_.statusFrames.emplace_back(s.hand == 0 ? 0 : 1, journal_.clock.elapsed());
        });
        return *c;
    }

    // Logged in, with the given topology and ports, ready to start.
    AppController& readyController(int topology, const QString& port1, const QString& port2 = {},
                                   int stopWaitMs = 35000) {
        AppController& c = makeController(stopWaitMs);
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form. A failed login is recorded, and the test goes on.
        EXPECT_TRUE(c.login(QStringLiteral("tester"), nullptr));
        // Topology 0 runs one glove on port 1; topology 1 runs two, the second on port 2.
        c.setHandTopology(topology);
        c.setLeftPort(port1);
        c.setRightPort(port2);
        return c;
    }

    // Builds a glove whose description and motion come from the same invented hand, so the
    // parameters it hands out fit the frames it streams. The same seed and hand give the same
    // glove again, which the hardware query test relies on.
    std::unique_ptr<glovesim::PtyGlove> makeGlove(std::uint8_t hand, std::uint32_t seed,
                                                  glovesim::StreamTiming* timing = nullptr) {
        const glovesim::HandParams params = glovesim::inventHandParams(seed);
        auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
        glovesim::StreamSource source = glovesim::handMotionSource(params);
        if (timing) source = glovesim::timedSource(std::move(source), timing);
        // The source is in place before start(), so the glove is complete when the controller
        // first opens its port.
        glove->setStreamSource(std::move(source));
        EXPECT_TRUE(glove->start());
        return glove;
    }

    static QString path(const glovesim::PtyGlove& glove) { return QString::fromStdString(glove.portPath()); }

    // Index 0 is the left hand and 1 the right, whichever port each glove is on. A sequence above
    // 5 in both shows frames that keep coming, not just a first one.
    bool waitForBothBuffers(AppController& c) {
        return pumpUntil(
            [&] {
                return c.frameBuffers()[0].sequence.load() > 5 && c.frameBuffers()[1].sequence.load() > 5;
            },
            kStreamWaitMs);
    }

    QTemporaryDir settingsDir_;
    QTemporaryDir dataRoot_;
    Journal journal_;
    // Declared last and so destroyed first: its connections write into journal_, and it works on
    // the two folders.
    std::unique_ptr<AppController> controller_;
};

// Builds the whole log line, for example "[R] 已打开 /dev/pts/5 @921600". The letter goes with the
// port and not with the glove: R is expected on port 2 even when a left glove is plugged in there.
QString openedLine(const char* letter, const QString& port) {
    return QStringLiteral("[%1] 已打开 %2 @921600").arg(QLatin1String(letter), port);
}

// Hands are 0 for left and 1 for right. `identified` is the exact log line that must name them by
// port.
struct TwoGloveCase {
    const char* label;
    std::uint8_t port1Hand;
    std::uint8_t port2Hand;
    const char* identified;
    bool port1IsLeft;
    bool port2IsLeft;
};

TEST_F(SessionTest, TwoGlovesStartIdentifyStreamAndStop) {
    const TwoGloveCase cases[] = {
        {"left on port 1", 0, 1, "已识别手型：端口1=左手，端口2=右手", true, false},
        {"right on port 1", 1, 0, "已识别手型：端口1=右手，端口2=左手", false, true},
    };
    for (const TwoGloveCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        // Lines of the case before would otherwise satisfy has() here.
        journal_ = Journal();
        auto glove1 = makeGlove(tc.port1Hand, 31);
        auto glove2 = makeGlove(tc.port2Hand, 32);
        AppController& c = readyController(1, path(*glove1), path(*glove2));

        c.startSession();
        const qint64 startedAt = journal_.clock.elapsed();
        const std::size_t linesAfterStart = journal_.lines.size();
        c.startSession();  // already running: not a word
        EXPECT_EQ(journal_.lines.size(), linesAfterStart);

        ASSERT_TRUE(waitForBothBuffers(c)) << journal_.dump();
        EXPECT_TRUE(journal_.has(QString::fromUtf8(tc.identified))) << journal_.dump();
        const AppState running = c.state();
        EXPECT_TRUE(running.sessionActive);
        EXPECT_EQ(running.handMode, 2);
        EXPECT_TRUE(running.handsIdentified);
        EXPECT_EQ(running.port1IsLeft, tc.port1IsLeft);
        EXPECT_EQ(running.port2IsLeft, tc.port2IsLeft);
        const QStringList texts = journal_.statusTexts();
        const int downloading = texts.indexOf(QStringLiteral("下载解耦参数..."));
        const int initialising = texts.indexOf(QStringLiteral("初始化 Runtime/IK..."));
        const int streaming = texts.indexOf(QStringLiteral("运行中"));
        // indexOf() gives -1 for a missing text. With the first index at least 0 and each later
        // one strictly greater, the three checks prove both that all the texts came and that they
        // came in this order.
        EXPECT_GE(downloading, 0) << texts.join(", ").toStdString();
        EXPECT_GT(initialising, downloading);
        EXPECT_GT(streaming, initialising);
        EXPECT_TRUE(journal_.has(QStringLiteral("streamingStarted → 状态=运行中")));

        // Port 2 opens only once the delay has passed.
        const int port2Opened = journal_.indexOf(openedLine("R", path(*glove2)));
        ASSERT_GE(port2Opened, 0) << journal_.dump();
        EXPECT_GE(journal_.lines[port2Opened].atMs - startedAt, AppController::kSecondPortDelayMs);

        // Streaming gives each hand status frames (their spacing is the hub
        // tests' to show).
        journal_.statusFrames.clear();
        // Counts from the clear() just above, so frames that arrived before it do not help.
        const auto framesOf = [&](int hand) {
            return std::count_if(journal_.statusFrames.begin(), journal_.statusFrames.end(),
                                 [hand](const auto& f) { return f.first == hand; });
        };
        ASSERT_TRUE(pumpUntil(
            [&] {
                return framesOf(0) >= 3 && framesOf(1) >= 3;
            },
            qttestutil::kHangMs))
            << journal_.dump();

        // Signals a stopped session's workers still had on their way are
        // ignored.
        QPointer<HandWorker> workers[2] = {c.handWorker(LeftHand), c.handWorker(RightHand)};
        // The emits below go through these pointers, so a missing worker has to end the test here.
        ASSERT_TRUE(workers[0] && workers[1]);
        // The loop is not turned here between these emits and stopSession(), so whatever they
        // queue is left for the pumping after the stop. Had one been accepted, it would show as a
        // log line or a changed state in the checks below.
        emit workers[0]->statusMessage(QStringLiteral("late line"));
        emit workers[0]->failed(QStringLiteral("late failure"));
        emit workers[1]->streamingStarted();
        emit workers[1]->paramsReady({}, true);
        emit workers[1]->finished();

        c.stopSession();
        // Checked before the loop turns again: the hands and buffers must be cleared by
        // stopSession() itself, not by a later event.
        EXPECT_FALSE(c.isHandActive(LeftHand));
        EXPECT_FALSE(c.isHandActive(RightHand));
        EXPECT_EQ(c.frameBuffers()[0].sequence.load(), 0u);
        EXPECT_EQ(c.frameBuffers()[1].sequence.load(), 0u);
        // A QPointer turns null when its object is deleted, so this waits for the workers' real
        // end and not just for the controller to forget them.
        pumpUntil([&] { return !workers[0] && !workers[1]; }, qttestutil::kHangMs);
        EXPECT_FALSE(workers[0]) << "hand thread of port 1 still there";
        EXPECT_FALSE(workers[1]) << "hand thread of port 2 still there";
        pumpFor(100);
        const AppState stopped = c.state();
        EXPECT_FALSE(stopped.sessionActive);
        EXPECT_EQ(stopped.statusText, QStringLiteral("已停止"));
        EXPECT_FALSE(stopped.handsIdentified);
        EXPECT_FALSE(stopped.liveFrameSeen);
        // The stop's own line being the last proves that nothing arriving in the 100 ms after it
        // was logged.
        EXPECT_EQ(journal_.lines.back().text, QStringLiteral("stopSession()")) << journal_.dump();
        EXPECT_FALSE(journal_.has(QStringLiteral("late line")));
        EXPECT_FALSE(journal_.has(QStringLiteral("[err] late failure")));
        EXPECT_FALSE(journal_.has(QStringLiteral("会话结束")));
        // The controller has to go before this case's gloves, which are destroyed at the end of
        // the loop body.
        controller_.reset();
    }
}

TEST_F(SessionTest, OneRightGloveFillsTheRightBuffer) {
    auto glove = makeGlove(1, 41);
    AppController& c = readyController(0, path(*glove));
    c.startSession();
    // Also ends when the session does, so a failed start shows at once and not after 30 s; the
    // checks that follow tell the two outcomes apart.
    ASSERT_TRUE(pumpUntil([&] { return c.frameBuffers()[1].sequence.load() > 5 || !c.state().sessionActive; },
                          kStreamWaitMs))
        << journal_.dump();
    EXPECT_TRUE(journal_.has(QStringLiteral("已识别手型：右手"))) << journal_.dump();
    const AppState s = c.state();
    // A single right glove gives mode 1, where two gloves give 2. port1IsLeft is false because
    // port 1 holds a right hand.
    EXPECT_EQ(s.handMode, 1);
    EXPECT_FALSE(s.port1IsLeft);
    EXPECT_FALSE(s.port2IsLeft);
    EXPECT_TRUE(s.handsIdentified);
    EXPECT_EQ(c.frameBuffers()[0].sequence.load(), 0u);
    ASSERT_TRUE(c.isHandActive(RightHand));
    EXPECT_FALSE(c.isHandActive(LeftHand));
    // Nothing ever starts on port 2 in this topology.
    EXPECT_EQ(journal_.count([](const QString& l) { return l.contains(QStringLiteral("已打开")); }), 1);
}

// Each glove is fine by itself; the conflict can only be seen once both have said which hand they
// are. It must end the whole session and not just one port.
TEST_F(SessionTest, TheSameHandOnBothPortsStopsTheSession) {
    auto glove1 = makeGlove(1, 51);
    auto glove2 = makeGlove(1, 52);
    AppController& c = readyController(1, path(*glove1), path(*glove2));
    c.startSession();
    ASSERT_TRUE(pumpUntil([&] { return journal_.has(QStringLiteral("会话失败结束")); }, kStreamWaitMs))
        << journal_.dump();
    const int conflict = journal_.indexOf(QStringLiteral("[err] 手型冲突：两台设备为同一只手，已停止会话"));
    ASSERT_GE(conflict, 0);
    // The reason has to be logged before the end of the session it explains.
    EXPECT_LT(conflict, journal_.indexOf(QStringLiteral("会话失败结束")));
    EXPECT_TRUE(journal_.statusTexts().contains(QStringLiteral("失败")));
    // Leaves time for the other worker's end to arrive, which must neither log a second end nor
    // replace the failed status.
    pumpFor(200);
    const AppState s = c.state();
    EXPECT_FALSE(s.sessionActive);
    EXPECT_EQ(s.statusText, QStringLiteral("失败"));
    EXPECT_FALSE(s.handsIdentified);
    EXPECT_FALSE(c.isHandActive(LeftHand));
    EXPECT_FALSE(c.isHandActive(RightHand));
    EXPECT_EQ(journal_.count([](const QString& l) { return l == QStringLiteral("会话失败结束"); }), 1);
}

TEST_F(SessionTest, ASilentGloveOnPort1EndsTheSessionAsFailed) {
    auto glove = makeGlove(1, 61);
    // Set before the session starts, so the worker's first device query already goes unanswered
    // and ends in the timeout message below.
    glove->injectFault(kDeviceInfoCommand, glovesim::Fault::Silence, 3);
    AppController& c = readyController(0, path(*glove));
    c.startSession();
    ASSERT_TRUE(pumpUntil([&] { return journal_.has(QStringLiteral("会话失败结束")); }, kStreamWaitMs))
        << journal_.dump();
    EXPECT_TRUE(journal_.has(QStringLiteral("[err] 版本查询超时（检查端口/波特率，默认 921600）"))) << journal_.dump();
    EXPECT_FALSE(c.state().sessionActive);
    EXPECT_EQ(c.state().statusText, QStringLiteral("失败"));
}

struct RefusalCase {
    const char* label;
    bool loggedIn;
    int topology;
    const char* port1;
    const char* port2;
    const char* message;
};

// The ports need not exist: each case is refused on its settings alone. Apart from the one thing
// it lacks, each case is ready to start, so the message can have only one cause.
TEST_F(SessionTest, StartRefusalsAreLogLinesOnly) {
    const RefusalCase cases[] = {
        {"nobody logged in", false, 0, "/dev/ttyUSB0", "", "请先登录用户"},
        {"one glove, no port", true, 0, "", "/dev/ttyUSB1", "端口未设置"},
        {"two gloves, no port 1", true, 1, "", "/dev/ttyUSB1", "端口1未设置"},
        {"two gloves, no port 2", true, 1, "/dev/ttyUSB0", "", "端口2未设置"},
        {"two gloves, one port", true, 1, "/dev/ttyUSB0", "/dev/ttyUSB0", "端口1与端口2冲突"},
    };
    for (const RefusalCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        journal_ = Journal();
        AppController& c = makeController();
        if (tc.loggedIn) {
            ASSERT_TRUE(c.login(QStringLiteral("tester"), nullptr));
        }
        c.setHandTopology(tc.topology);
        c.setLeftPort(QString::fromUtf8(tc.port1));
        c.setRightPort(QString::fromUtf8(tc.port2));
        // One-glove topology copies a lone port 2 to port 1 only when read
        // from the settings, never at run time.
        const QString statusBefore = c.state().statusText;
        // Counted after the login and the setters, so a line of theirs is not taken for the
        // refusal.
        const std::size_t before = journal_.lines.size();
        c.startSession();
        // Exactly one more line; this also makes sure that back() below has one to read.
        ASSERT_EQ(journal_.lines.size(), before + 1) << journal_.dump();
        EXPECT_EQ(journal_.lines.back().text, QString::fromUtf8(tc.message));
        EXPECT_FALSE(c.state().sessionActive);
        EXPECT_EQ(c.state().statusText, statusBefore);
        EXPECT_FALSE(c.isHandActive(LeftHand) || c.isHandActive(RightHand));
        controller_.reset();
    }
}

TEST_F(SessionTest, QuittingWhileTwoGlovesStreamEndsBothThreads) {
    auto glove1 = makeGlove(0, 71);
    auto glove2 = makeGlove(1, 72);
    // The hand threads call into the sink, so the controller is reset inside this test, while the
    // sink still exists, and not left to TearDown().
    CountingSink sink;
    AppController& c = readyController(1, path(*glove1), path(*glove2));
    c.attachVizSink(&sink);
    c.startSession();
    ASSERT_TRUE(waitForBothBuffers(c)) << journal_.dump();
    EXPECT_GT(sink.repaints.load(), 0);
    QPointer<HandWorker> workers[2] = {c.handWorker(LeftHand), c.handWorker(RightHand)};
    // A thread that missed its stop would be left running past the stop's
    // wait, its worker never deleted.
    controller_.reset();
    pumpUntil([&] { return !workers[0] && !workers[1]; }, qttestutil::kHangMs);
    EXPECT_FALSE(workers[0]);
    EXPECT_FALSE(workers[1]);
}

// A worker still stuck in a silent glove's query outlives a short stop and
// keeps its port until the query gives up.
TEST_F(SessionTest, APort2HeldByAnOldSessionIsUncountedAndPort1EndsTheSession) {
    // Here `good` is a left glove and `stuck` a right one that will not answer its device query.
    // The stuck one is used alone first, then as port 2 of a second session.
    auto good = makeGlove(0, 81);
    auto stuck = makeGlove(1, 82);
    stuck->injectFault(kDeviceInfoCommand, glovesim::Fault::Silence, 3);
    AppController& c = readyController(0, path(*stuck), {}, kShortStopWaitMs);
    c.startSession();
    // Once the request has reached the glove the worker is surely waiting for the answer, so the
    // 100 ms stop below has to run out.
    ASSERT_TRUE(pumpUntil([&] { return stuck->requestCount(kDeviceInfoCommand) > 0; }, kStreamWaitMs));
    // The glove never told its hand, so the worker is taken from whichever hand the controller
    // lists it under.
    const QPointer<HandWorker> oldWorker(c.handWorker(LeftHand) ? c.handWorker(LeftHand) : c.handWorker(RightHand));
    ASSERT_TRUE(oldWorker);
    c.stopSession();
    // The 0 in "hand0" goes with port 1: this glove is a right hand and has not been identified.
    ASSERT_TRUE(journal_.has(QStringLiteral("[warn] hand0 stop 超时，端口 %1 标为占用直至线程退出").arg(path(*stuck))))
        << journal_.dump();

    c.setHandTopology(1);
    c.setLeftPort(path(*good));
    c.setRightPort(path(*stuck));
    c.startSession();
    // The refusal appears only when port 2's delayed start comes due, so the loop has to turn
    // until then.
    ASSERT_TRUE(pumpUntil(
        [&] { return journal_.has(QStringLiteral("[err] 端口2启动失败（可能被旧会话占用）")); },
        qttestutil::kHangMs))
        << journal_.dump();
    EXPECT_TRUE(journal_.has(QStringLiteral("[err] 端口 %1 仍被未退出的旧会话占用，拒绝启动").arg(path(*stuck))));
    ASSERT_TRUE(pumpUntil([&] { return c.frameBuffers()[0].sequence.load() > 3 || !c.state().sessionActive; },
                          kStreamWaitMs))
        << journal_.dump();
    ASSERT_TRUE(c.state().sessionActive);
    // The old worker's end on its own belongs to the stopped session: once
    // its query gives up, it lets go of the port and is deleted, and the new
    // session runs on.
    ASSERT_TRUE(pumpUntil([&] { return !oldWorker && portFree(path(*stuck)); }, qttestutil::kHangMs))
        << journal_.dump();
    // Time for the old worker's end to be wrongly counted against the new session.
    pumpFor(300);
    EXPECT_TRUE(c.state().sessionActive);

    // Port 1 holds the only glove that counts. Its loss must end the session, which it could not
    // if the refused port 2 were still waited for. A glove that goes away while streaming ends in
    // 已停止 and not in 失败.
    good->hangUp();
    ASSERT_TRUE(pumpUntil([&] { return !c.state().sessionActive; }, qttestutil::kHangMs))
        << journal_.dump();
    EXPECT_EQ(c.state().statusText, QStringLiteral("已停止"));
    EXPECT_TRUE(journal_.has(QStringLiteral("会话结束")));
}

struct RestartCase {
    const char* label;
    int secondTopology;
    // How many log lines may name port 2 over both sessions, the stopped one included.
    int port2Opens;
};

TEST_F(SessionTest, AStopAndStartWithinTheDelayStartsPort2OnlyForTheNewSession) {
    const RestartCase cases[] = {
        {"two gloves again", 1, 1},
        {"one glove now", 0, 0},
    };
    for (const RestartCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        journal_ = Journal();
        auto glove1 = makeGlove(0, 91);
        auto glove2 = makeGlove(1, 92);
        AppController& c = readyController(1, path(*glove1), path(*glove2));
        c.startSession();
        // One turn of the loop for what the start posted; the delayed start
        // of port 2 is due only once this thread's loop turns after the delay.
        QCoreApplication::processEvents();
        // The stop comes before port 2's delay is over, so the first session's delayed start is
        // still pending when the second begins.
        c.stopSession();
        c.setHandTopology(tc.secondTopology);
        c.startSession();
        const QString port2 = path(*glove2);
        const auto port2Lines = [&] {
            return journal_.count([&](const QString& l) { return l.contains(port2); });
        };
        // Waits for the expected opening first; the fixed wait after it is there to catch one too
        // many.
        if (tc.port2Opens > 0) {
            EXPECT_TRUE(
                pumpUntil([&] { return port2Lines() >= tc.port2Opens; }, qttestutil::kHangMs))
                << journal_.dump();
        }
        // Past both sessions' delays: the stopped session opens nothing more.
        pumpFor(2 * AppController::kSecondPortDelayMs + 200);
        EXPECT_EQ(port2Lines(), tc.port2Opens) << journal_.dump();
        // Asks for a right-hand worker that is not the left one as well, so a single worker listed
        // under both hands does not pass for port 2's.
        EXPECT_EQ(c.isHandActive(RightHand) && c.handWorker(RightHand) != c.handWorker(LeftHand),
                  tc.port2Opens == 1);
        c.stopSession();
        controller_.reset();
    }
}

TEST_F(SessionTest, HardwareQueryAnswersWithTheGlovesRecordOrNotStreaming) {
    auto glove = makeGlove(1, 101);
    AppController& c = readyController(0, path(*glove));
    // Each answer carries the hand, whether it succeeded, the record and the error text, in that
    // order.
    QSignalSpy answers(&c, &AppController::hardwareInfoReady);

    c.requestHardwareInfo(RightHand);
    // No loop turn before this check: without a session the refusal comes within the call itself.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0][1].toBool(), false);
    EXPECT_EQ(answers[0][3].toString(), QStringLiteral("该手未开流"));
    EXPECT_EQ(answers[0][2].value<HardwareDeviceInfo>().mainSoftwareVersion, 0u);

    c.startSession();
    ASSERT_TRUE(pumpUntil([&] { return c.frameBuffers()[1].sequence.load() > 3 || !c.state().sessionActive; },
                          kStreamWaitMs))
        << journal_.dump();
    c.requestHardwareInfo(RightHand);
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }, qttestutil::kHangMs))
        << journal_.dump();
    EXPECT_EQ(answers[1][0].value<HandId>(), RightHand);
    EXPECT_TRUE(answers[1][1].toBool()) << answers[1][3].toString().toStdString();
    const HardwareDeviceInfo info = answers[1][2].value<HardwareDeviceInfo>();
    // Built from the same seed and hand as makeGlove(1, 101), so it equals the record the glove
    // sends. Binding the reference to a member keeps the whole temporary alive until the end of
    // the test.
    const glovesim::SimDeviceInfo& sent = glovesim::simulatedGloveParams(glovesim::inventHandParams(101), 1, 101).device;
    EXPECT_EQ(info.hand, 1);
    EXPECT_EQ(info.mainSoftwareVersion, sent.mainSoftwareVersion);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(info.mainSerial[k], sent.mainSerial[k]);
    EXPECT_TRUE(journal_.has(QStringLiteral("[R] 硬件信息查询成功"))) << journal_.dump();
    // The stream goes on afterwards.
    const std::uint64_t seq = c.frameBuffers()[1].sequence.load();
    EXPECT_TRUE(pumpUntil([&] { return c.frameBuffers()[1].sequence.load() > seq + 3; },
                          qttestutil::kHangMs));

    // A worker whose hand thread has left its loop cannot run the query.
    // Events stay unprocessed meanwhile, so the ended worker is still the
    // hand's worker when asked.
    HandWorker* worker = c.handWorker(RightHand);
    ASSERT_NE(worker, nullptr);
    // From here until the request the loop must not turn, or the controller would learn that the
    // worker has ended and the case would be lost. That is why the wait below sleeps and does not
    // pump.
    glove->hangUp();
    QDeadlineTimer ended(qttestutil::kHangMs);
    while (worker->thread() != QThread::currentThread() && !ended.hasExpired()) QThread::msleep(2);
    // The worker belongs to this thread again once its hand thread is done with it, which is the
    // sign the loop above waits for.
    ASSERT_EQ(worker->thread(), QThread::currentThread());
    ASSERT_EQ(c.handWorker(RightHand), worker);
    c.requestHardwareInfo(RightHand);
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }, qttestutil::kHangMs));
    EXPECT_FALSE(answers[2][1].toBool());
    EXPECT_EQ(answers[2][3].toString(), QStringLiteral("该手未开流"));
}

TEST(SessionPorts, OnlyUsbAndAcmDevicesAreOfferedOnceInTextOrder) {
    const auto port = [](const char* portName, const char* physName) {
        QextPortInfo info;
        info.portName = QString::fromUtf8(portName);
        info.physName = QString::fromUtf8(physName);
        return info;
    };
    const QList<QextPortInfo> found = {
        port(" ttyUSB2 ", "/dev/ttyUSB2"),
        port("", ""),
        port("  ", " /dev/ttyACM0 "),
        port("ttyUSB10", "/dev/ttyUSB10"),
        port("ttyUSB2", "/dev/ttyUSB2"),
        port("ttyS0", "/dev/ttyS0"),
        port("COM3", ""),
        port("/dev/ttyUSB0", ""),
        port("ttyUSB0", ""),
        port("ttyusb1", ""),
    };
    // Names are trimmed, and a blank one is replaced by the physical name, which gives
    // /dev/ttyACM0. The repeated ttyUSB2 appears once, while ttyUSB0 and /dev/ttyUSB0 differ as
    // text and both stay. The lower-case ttyusb1 is dropped, as are ttyS0 and COM3. Text order
    // puts ttyUSB10 before ttyUSB2.
    EXPECT_EQ(AppController::usablePortNames(found),
              (QStringList{"/dev/ttyACM0", "/dev/ttyUSB0", "ttyUSB0", "ttyUSB10", "ttyUSB2"}));
}

TEST_F(SessionTest, ConnectionSettingsAreStoredAndHeldDuringASession) {
    AppController& c = makeController();
    ASSERT_TRUE(c.login(QStringLiteral("tester"), nullptr));
    c.setLeftPort(QStringLiteral("  /dev/ttyUSB7 "));
    c.setRightPort(QStringLiteral("/dev/ttyUSB8"));
    c.setBaudRate(460800);
    // Mode 2 means both hands and so sets topology 1, which is the value stored and checked below.
    c.setHandMode(2);
    QSettings stored;
    EXPECT_EQ(stored.value(QStringLiteral("connection/left_port")).toString(), QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(stored.value(QStringLiteral("connection/right_port")).toString(), QStringLiteral("/dev/ttyUSB8"));
    EXPECT_EQ(stored.value(QStringLiteral("connection/baud_rate")).toInt(), 460800);
    EXPECT_EQ(stored.value(QStringLiteral("connection/hand_topology")).toInt(), 1);
    EXPECT_EQ(c.state().leftPort, QStringLiteral("/dev/ttyUSB7"));
    EXPECT_EQ(c.state().handTopology, 1);

    // A port nobody answers on: the session is active until its worker
    // reports the failure, which is never processed here.
    c.setHandTopology(0);
    c.setLeftPort(dataRoot_.filePath(QStringLiteral("no-such-port")));
    c.startSession();
    ASSERT_TRUE(c.state().sessionActive);
    // Taken after the start, so only a setter that still had an effect during the session could
    // add a state.
    const std::size_t statesBefore = journal_.states.size();
    c.setBaudRate(9600);
    c.setHandTopology(1);
    c.setHandMode(2);
    c.setLeftPort(QStringLiteral("/dev/ttyUSB9"));
    c.setRightPort(QStringLiteral("/dev/ttyUSB9"));
    EXPECT_EQ(journal_.states.size(), statesBefore);
    EXPECT_EQ(c.state().baudRate, 460800);
    EXPECT_EQ(c.state().handTopology, 0);
    EXPECT_EQ(c.state().rightPort, QStringLiteral("/dev/ttyUSB8"));
    // Reads the store afresh: a setter refused during a session must not leave its value there for
    // the next run either.
    EXPECT_EQ(QSettings().value(QStringLiteral("connection/baud_rate")).toInt(), 460800);
    c.stopSession();
}

}  // namespace
}  // namespace zeq
