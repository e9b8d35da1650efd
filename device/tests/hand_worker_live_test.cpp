// The hand worker and the session manager against simulated gloves on
// pseudo-terminals: start sequence, frames against the simulator's truth,
// settings on a running worker, hang-up, two hands, a stop that times out.

#include "hand_worker_steps.h"
#include "test_support.h"

#include <zeq/calib_capture_buffer.h>
#include <zeq/hand_worker.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/session_manager.h>
#include <zeq/worker_call.h>

#include <glovesim/simulated_hand.h>
#include <qttestutil/live_hand_worker.h>
#include <qttestutil/thread_gate.h>

#include <zq_ik/zq_ik.h>

#include <QMetaObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The test program is linked with every call of zq_ik_set_mag_disturbed
// going through here (the linker's --wrap): the flags each IK context was
// last given, as the IK itself holds them.
extern "C" int __real_zq_ik_set_mag_disturbed(zq_ik_context* context, int32_t finger, int32_t disturbed);

namespace {

struct IkDisturbFlags {
    std::mutex mutex;
    std::map<const zq_ik_context*, std::array<int, 5>> flags;
    zq_ik_context* lastContext = nullptr;
    std::uint64_t calls = 0;

    static IkDisturbFlags& instance() {
        static IkDisturbFlags seen;
        return seen;
    }
    std::array<int, 5> of(const zq_ik_context* context) {
        std::lock_guard<std::mutex> lock(mutex);
        return flags[context];
    }
    std::uint64_t callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

}  // namespace

extern "C" int __wrap_zq_ik_set_mag_disturbed(zq_ik_context* context, int32_t finger, int32_t disturbed) {
    const int rc = __real_zq_ik_set_mag_disturbed(context, finger, disturbed);
    if (rc == 0) {
        IkDisturbFlags& seen = IkDisturbFlags::instance();
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.flags[context][static_cast<std::size_t>(finger)] = disturbed != 0 ? 1 : 0;
        seen.lastContext = context;
        ++seen.calls;
    }
    return rc;
}

namespace {

using zeq::HandFrameSnapshot;
using zeq::HandWorker;

// The start sequence sleeps about 1.5 s by design; a sanitizer build solves
// only a few frames a second.
constexpr int kStartMs = 30000;
constexpr int kFirstFrames = 40;
constexpr int kNewestFrames = 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
#ifdef NDEBUG
constexpr bool kAssertsOff = true;
#else
constexpr bool kAssertsOff = false;
#endif
constexpr bool kOptimisedBuild = kAssertsOff && !kSanitized;

// Index of the first frame with a solved IK, or -1.
int firstIkSolved(const std::vector<HandFrameSnapshot>& frames) {
    const auto at = std::find_if(frames.begin(), frames.end(), [](const HandFrameSnapshot& s) { return s.ikValid; });
    return at == frames.end() ? -1 : static_cast<int>(at - frames.begin());
}

// What one worker said, collected on the test's thread in emission order.
struct Recorder {
    QStringList events;  // "status:<text>", "params", "streaming", "frame", "failed:<text>", "finished"
    std::vector<HandFrameSnapshot> frames;
    int finishedCount = 0;
    std::vector<std::array<float, 7>> coilRoots;
    std::mutex receivedMutex;  // written in the hand thread
    std::vector<glovesim::StreamTiming::Received> received;
    QObject context;

    void attach(HandWorker* w) {
        QObject::connect(w, &HandWorker::statusMessage, &context, [this](QString s) { events << "status:" + s; });
        QObject::connect(w, &HandWorker::paramsReady, &context, [this](QStringList, bool) { events << "params"; });
        QObject::connect(w, &HandWorker::streamingStarted, &context, [this] { events << "streaming"; });
        QObject::connect(w, &HandWorker::failed, &context, [this](QString s) { events << "failed:" + s; });
        QObject::connect(w, &HandWorker::finished, &context, [this] {
            events << "finished";
            ++finishedCount;
        });
        QObject::connect(w, &HandWorker::coilRootPoseReady, &context,
                         [this](int, float x, float y, float z, float qw, float qx, float qy, float qz) {
                             coilRoots.push_back({x, y, z, qw, qx, qy, qz});
                         });
        QObject::connect(w, &HandWorker::frameReady, w, [this](HandFrameSnapshot s) {
            std::lock_guard<std::mutex> lock(receivedMutex);
            received.push_back({s.frameCounter, zeq::steadyNowNs()});
        }, Qt::DirectConnection);
        QObject::connect(w, &HandWorker::frameReady, &context, [this](HandFrameSnapshot s) {
            if (frames.empty() || events.last() != "frame") events << "frame";
            frames.push_back(s);
        });
    }
    int indexOf(const QString& prefix) const {
        for (int i = 0; i < events.size(); ++i) {
            if (events[i].startsWith(prefix)) return i;
        }
        return -1;
    }
    bool has(const QString& prefix) const { return indexOf(prefix) >= 0; }
};

class LiveGlove : public ::testing::Test {
protected:
    void SetUp() override {
        devtest::coreApp();
        qRegisterMetaType<HandFrameSnapshot>("zeq::HandFrameSnapshot");
        ASSERT_TRUE(setting_.valid());
    }

    std::unique_ptr<glovesim::PtyGlove> makeGlove(std::uint8_t hand, std::uint32_t seed) {
        params_ = glovesim::inventHandParams(seed);
        auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params_, hand, seed));
        glove->setStreamSource(glovesim::timedSource(glovesim::handMotionSource(params_), &timing_));
        EXPECT_TRUE(glove->start());
        return glove;
    }

    // A worker in its own thread, as the session manager sets it up.
    struct Hand {
        QThread thread;
        HandWorker* worker = nullptr;
        Recorder rec;
        // stop ends the session, then the thread, by itself.
        ~Hand() { EXPECT_TRUE(qttestutil::stopHandWorker(thread, worker)) << "the hand thread did not end"; }
    };
    std::unique_ptr<Hand> startHand(const glovesim::PtyGlove& glove, zeq::HandId id) {
        auto h = std::make_unique<Hand>();
        h->worker = new HandWorker(id);
        h->worker->moveToThread(&h->thread);
        h->rec.attach(h->worker);
        QObject::connect(&h->thread, &QThread::finished, h->worker,
                         [w = h->worker] { w->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        const QString port = QString::fromStdString(glove.portPath());
        QObject::connect(&h->thread, &QThread::started, h->worker, [w = h->worker, port] { w->start(port, 921600); },
                         Qt::QueuedConnection);
        h->thread.start();
        return h;
    }

    // Both hands under the one session manager, each recorded in its slot.
    static ::testing::AssertionResult startBothHands(zeq::SessionManager& manager, const glovesim::PtyGlove& left,
                                                     const glovesim::PtyGlove& right, Recorder (&recs)[2]) {
        const auto record = [&recs](HandWorker* w, int slot) { recs[slot].attach(w); };
        if (!manager.startHand(zeq::LeftHand, QString::fromStdString(left.portPath()), 921600, record)) {
            return ::testing::AssertionFailure() << "the left hand did not start";
        }
        if (!manager.startHand(zeq::RightHand, QString::fromStdString(right.portPath()), 921600, record)) {
            return ::testing::AssertionFailure() << "the right hand did not start";
        }
        return ::testing::AssertionSuccess();
    }
    static bool bothStreamed(const Recorder (&recs)[2], std::size_t frames) {
        return recs[0].frames.size() >= frames && recs[1].frames.size() >= frames;
    }

    qttestutil::LiveHandSetting setting_;
    glovesim::HandParams params_;
    glovesim::StreamTiming timing_;
};

TEST_F(LiveGlove, StartsStreamsAndSolvesCoilsWhereTheSimulatorPutsThem) {
    auto glove = makeGlove(1, 11);
    zeq::PerfCounters::instance().flags.store(3);
    auto h = startHand(*glove, zeq::RightHand);
    // The IK runs only on reads decoded within 4 ms, and the frames between
    // carry the last solve. A sanitizer build under load may need many reads
    // before one is fast enough: wait for the first solve and 20 frames after.
    ASSERT_TRUE(devtest::pumpUntil(
        [&] {
            const int first = firstIkSolved(h->rec.frames);
            const std::size_t got = h->rec.frames.size();
            return (got >= kFirstFrames && first >= 0 && got >= static_cast<std::size_t>(first + kNewestFrames)) ||
                   h->rec.finishedCount;
        },
        kStartMs))
        << h->rec.frames.size() << " frames, first IK solve at " << firstIkSolved(h->rec.frames) << "\n"
        << h->rec.events.join('\n').toStdString();
    const Recorder& r = h->rec;
    ASSERT_EQ(r.finishedCount, 0) << r.events.join('\n').toStdString();
    const int opened = r.indexOf("status:[R] 已打开 ");
    const int params = r.indexOf("params");
    const int streaming = r.indexOf("streaming");
    ASSERT_GE(opened, 0);
    EXPECT_LT(opened, params);
    EXPECT_LT(params, streaming);
    EXPECT_EQ(r.events.last(), "frame");
    EXPECT_TRUE(r.has("status:首帧 frame="));
    EXPECT_TRUE(r.has("status:handik 已创建"));

    {
        std::lock_guard<std::mutex> lock(h->rec.receivedMutex);
        ASSERT_TRUE(timing_.alignWith(h->rec.received));
    }
    // The newest frames: every coil within half a millimetre of the truth, the IK
    // solved from them.
    double worstMm = 0.0;
    int solved = 0;
    const std::size_t from = r.frames.size() - kNewestFrames;
    for (std::size_t i = from; i < r.frames.size(); ++i) {
        const HandFrameSnapshot& s = r.frames[i];
        EXPECT_EQ(s.hand, 1);
        for (int c = 0; c < zeq::kTipSlotCount; ++c) {
            ASSERT_EQ(s.tipValid[c], 1) << "slot " << c << " frame " << s.frameCounter;
            const Eigen::Vector3d truth = glovesim::truthMm(c, timing_.frameIndexOf(s.frameCounter));
            for (int k = 0; k < 3; ++k) worstMm = std::max(worstMm, std::abs(s.tipPos[c][k] * 1000.0 - truth[k]));
        }
        if (s.ikValid) ++solved;
        EXPECT_GE(s.ikStatus, 0);
    }
    EXPECT_LT(worstMm, 0.5);
    EXPECT_EQ(solved, kNewestFrames);
    zeq::HandPerfCounters& perf = zeq::PerfCounters::instance().right;
    EXPECT_GT(perf.batches.load(), 0u);
    EXPECT_GT(perf.ikSolves.load(), 0u);
    // An optimised build decodes a read well within the 4 ms, so it solves
    // from its first reads: the newest 20 of the first 40 frames are solved.
    if (kOptimisedBuild) {
        EXPECT_LE(firstIkSolved(r.frames), kFirstFrames - kNewestFrames);
    }
    zeq::PerfCounters::instance().flags.store(0);
    RecordProperty("worst_coil_error_mm", std::to_string(worstMm));
}

TEST_F(LiveGlove, SettingsAndIkRecreationReachARunningWorker) {
    auto glove = makeGlove(0, 12);
    auto h = startHand(*glove, zeq::RightHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.has("streaming") || h->rec.finishedCount; }, kStartMs));
    ASSERT_EQ(h->rec.finishedCount, 0) << h->rec.events.join('\n').toStdString();
    // The glove said left: the worker is the left hand now, its letters not.
    EXPECT_EQ(h->worker->hand(), 0);
    EXPECT_TRUE(h->rec.has("status:[R→L] 参数就绪 active_rx=6 手型=左"));

    h->worker->setCoilRootEnabled(true);
    QMetaObject::invokeMethod(h->worker, "setHeadingTrimDeg", Qt::QueuedConnection, Q_ARG(double, 40.0));
    bool rebuilt = false;
    QMetaObject::invokeMethod(h->worker, "recreateIk", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, rebuilt));
    EXPECT_TRUE(rebuilt);
    EXPECT_TRUE(h->rec.has("status:handik 已按当前标定重建") || devtest::pumpUntil([&] {
        return h->rec.has("status:handik 已按当前标定重建");
    }));
    double trim = 0.0;
    QMetaObject::invokeMethod(
        h->worker, [&] { trim = h->worker->headingTrimDeg(); }, Qt::BlockingQueuedConnection);
    // Re-creation takes the calibration's own trim back.
    EXPECT_EQ(trim, 0.0);
    QMetaObject::invokeMethod(h->worker, "setHeadingTrimDeg", Qt::BlockingQueuedConnection, Q_ARG(double, 40.0));
    QMetaObject::invokeMethod(
        h->worker, [&] { trim = h->worker->headingTrimDeg(); }, Qt::BlockingQueuedConnection);
    EXPECT_EQ(trim, 15.0);

    // The trim turned the coil root about the model's pitch axis.
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.coilRoots.size() >= 3; }, devtest::kHangMs));
    const auto& untrimmed = h->rec.coilRoots[h->rec.coilRoots.size() - 2];
    const auto& trimmed = h->rec.coilRoots.back();
    float dot = 0.0f;
    for (int k = 3; k < 7; ++k) dot += untrimmed[k] * trimmed[k];
    EXPECT_NEAR(2.0 * std::acos(std::min(1.0f, std::abs(dot))) * 180.0 / M_PI, 15.0, 0.01);
    const std::size_t before = h->rec.frames.size();
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return h->rec.frames.size() > before + 3; }, devtest::kHangMs));
    EXPECT_EQ(h->rec.frames.back().hand, 0);

    // Disturbance handling off while the IK holds every finger as disturbed
    // (as the detector leaves it after a bad stretch): all five flags are
    // cleared in the IK itself, and no later frame sets them again.
    IkDisturbFlags& ikFlags = IkDisturbFlags::instance();
    const std::uint64_t callsAfterRebuild = ikFlags.callCount();
    ASSERT_TRUE(devtest::pumpUntil([&] { return ikFlags.callCount() >= callsAfterRebuild + 5; },
                                   devtest::kHangMs))
        << "no frame passed its disturbance flags to the IK";
    zq_ik_context* ik = nullptr;
    bool disturb = true;
    ASSERT_TRUE(zeq::callInWorker(h->worker, [&] {
        {
            std::lock_guard<std::mutex> lock(ikFlags.mutex);
            ik = ikFlags.lastContext;
        }
        for (int f = 0; f < 5; ++f) zq_ik_set_mag_disturbed(ik, f, 1);
        h->worker->setMagDisturbEnabled(false);
        disturb = h->worker->magDisturbEnabled();
    }));
    EXPECT_FALSE(disturb);
    EXPECT_EQ(ikFlags.of(ik), (std::array<int, 5>{0, 0, 0, 0, 0}));
    const std::size_t framesBefore = h->rec.frames.size();
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.frames.size() > framesBefore + 10; },
                                   devtest::kHangMs));
    EXPECT_EQ(ikFlags.of(ik), (std::array<int, 5>{0, 0, 0, 0, 0}));
}

// A worker restarted on its glove (start closes the earlier session first)
// leaves the capture buffer of the earlier session's calibration step alone:
// the calibration may delete it once that session has ended.
TEST_F(LiveGlove, ClosingASessionLetsGoOfTheCaptureBuffer) {
    auto glove = makeGlove(1, 16);
    auto h = startHand(*glove, zeq::RightHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.frames.size() >= 5 || h->rec.finishedCount; }, kStartMs));
    ASSERT_EQ(h->rec.finishedCount, 0) << h->rec.events.join('\n').toStdString();
    zeq::CalibCaptureBuffer buffer;
    buffer.arm(4096, 1);
    ASSERT_TRUE(zeq::callInWorker(h->worker, [&] { h->worker->setCalibCaptureBuffer(&buffer); }));
    std::size_t before = h->rec.frames.size();
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return h->rec.frames.size() > before + 5; }, devtest::kHangMs));

    std::size_t capturedBeforeRestart = 0;
    const QString port = QString::fromStdString(glove->portPath());
    ASSERT_TRUE(zeq::callInWorker(h->worker, [&] {
        capturedBeforeRestart = buffer.take().size();
        buffer.arm(4096, 1);
        h->worker->start(port, 921600);
    }));
    EXPECT_GT(capturedBeforeRestart, 0u);
    before = h->rec.frames.size();
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.frames.size() > before + 10 || h->rec.finishedCount; },
                                   kStartMs))
        << h->rec.events.join('\n').toStdString();
    ASSERT_EQ(h->rec.finishedCount, 0);
    EXPECT_EQ(buffer.take().size(), 0u);
}

// The hand thread ends with the session still open and its QThread is
// deleted before the worker: the destructor takes the worker over and closes
// the session in its own thread, so the poll timer and the port's notifier
// are stopped where they now belong and the glove is paused.
TEST_F(LiveGlove, WorkerOutlivingItsThreadClosesWhereItIsDeleted) {
    auto glove = makeGlove(1, 17);
    auto* thread = new QThread;
    auto* worker = new HandWorker(zeq::RightHand);
    worker->moveToThread(thread);
    Recorder rec;
    rec.attach(worker);
    const QString port = QString::fromStdString(glove->portPath());
    QObject::connect(thread, &QThread::started, worker, [worker, port] { worker->start(port, 921600); },
                     Qt::QueuedConnection);
    thread->start();
    const bool streamed = devtest::pumpUntil([&] { return rec.frames.size() >= 5 || rec.finishedCount; }, kStartMs);
    thread->quit();
    thread->wait();
    delete thread;
    ASSERT_TRUE(streamed && rec.finishedCount == 0) << rec.events.join('\n').toStdString();

    const auto pauses = [&] {
        const auto lines = glove->atLines();
        return std::count(lines.begin(), lines.end(), std::string("AT+STREAM_MODE=10001"));
    };
    const auto pausedBefore = pauses();
    QStringList threadWarnings;
    {
        devtest::WarningCapture warnings;
        delete worker;
        for (const QString& line : warnings.lines()) {
            if (line.contains(QStringLiteral("thread"), Qt::CaseInsensitive)) threadWarnings << line;
        }
    }
    EXPECT_TRUE(threadWarnings.isEmpty()) << threadWarnings.join('\n').toStdString();
    EXPECT_TRUE(devtest::pumpUntil([&] { return pauses() > pausedBefore; }, devtest::kHangMs));
}

// With both gloves streaming, the first glove's hand thread writes the time
// sync onto both ports itself: the second glove gets its line while its own
// hand thread is held busy.
TEST_F(LiveGlove, TimeSyncReachesBothGlovesFromTheActingThread) {
    glovesim::SimGloveParams p0 = glovesim::simulatedGloveParams(glovesim::inventHandParams(31), 0, 31);
    glovesim::SimGloveParams p1 = glovesim::simulatedGloveParams(glovesim::inventHandParams(32), 1, 32);
    glovesim::PtyGlove first(p0);
    glovesim::PtyGlove second(p1);
    first.setStreamSource(glovesim::handMotionSource(glovesim::inventHandParams(31)));
    second.setStreamSource(glovesim::handMotionSource(glovesim::inventHandParams(32)));
    ASSERT_TRUE(first.start() && second.start());
    // The first to stream takes the table's first slot and acts for both.
    auto acting = startHand(first, zeq::LeftHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return acting->rec.has("streaming") || acting->rec.finishedCount; },
                                   kStartMs));
    auto other = startHand(second, zeq::RightHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return other->rec.has("streaming") || other->rec.finishedCount; },
                                   kStartMs));
    ASSERT_EQ(acting->rec.finishedCount + other->rec.finishedCount, 0);

    auto held = std::make_shared<QSemaphore>();
    auto release = std::make_shared<QSemaphore>();
    ASSERT_TRUE(zeq::postToWorker(other->worker, [held, release] {
        held->release();
        release->acquire();
    }));
    held->acquire();
    struct Release {
        std::shared_ptr<QSemaphore> s;
        ~Release() {
            s->release();
            HandWorker::setPeriodicTimeSyncEnabled(false);
        }
    } releaseOnExit{release};

    const auto timeSyncs = [](const glovesim::PtyGlove& g) {
        const auto lines = g.atLines();
        return std::count(lines.begin(), lines.end(), std::string("AT+PR"));
    };
    ASSERT_EQ(timeSyncs(first) + timeSyncs(second), 0);
    HandWorker::setPeriodicTimeSyncEnabled(true);
    EXPECT_TRUE(devtest::pumpUntil([&] { return timeSyncs(first) >= 1 && timeSyncs(second) >= 1; },
                                   devtest::kHangMs))
        << timeSyncs(first) << " " << timeSyncs(second);
}

TEST_F(LiveGlove, HangUpReportsDisconnectAndFinishesOnce) {
    auto glove = makeGlove(1, 13);
    auto h = startHand(*glove, zeq::RightHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.frames.size() >= 5 || h->rec.finishedCount; }, kStartMs));
    ASSERT_EQ(h->rec.finishedCount, 0);
    glove->hangUp();
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.finishedCount > 0; }, devtest::kHangMs));
    EXPECT_TRUE(h->rec.has("status:[R] 手套断开"));
    ASSERT_TRUE(h->thread.wait(devtest::kHangMs));
    devtest::pumpUntil([] { return false; }, 200);
    EXPECT_EQ(h->rec.finishedCount, 1);
}

TEST_F(LiveGlove, SilentGloveFailsAfterThreeQueries) {
    glovesim::SimGloveParams p = glovesim::simulatedGloveParams(glovesim::inventHandParams(14), 1, 14);
    glovesim::PtyGlove glove(p);
    ASSERT_TRUE(glove.start());
    glove.injectFault(0x0001, glovesim::Fault::Silence, 3);
    auto h = startHand(glove, zeq::RightHand);
    ASSERT_TRUE(devtest::pumpUntil([&] { return h->rec.finishedCount > 0; }, kStartMs));
    const Recorder& r = h->rec;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(r.has(QStringLiteral("status:版本查询无回复，重试 %1/3").arg(attempt)));
    }
    EXPECT_EQ(r.events.at(r.events.size() - 2), "failed:版本查询超时（检查端口/波特率，默认 921600）");
    EXPECT_EQ(r.events.last(), "finished");
}

TEST_F(LiveGlove, TwoHandsUnderTheSessionManagerStopWithinTheBound) {
    auto left = makeGlove(0, 21);
    auto right = makeGlove(1, 22);
    QStringList log;
    Recorder recs[2];
    zeq::SessionManager manager([&](const QString& line) { log << line; });
    HandWorker::setPeriodicTimeSyncEnabled(true);
    ASSERT_TRUE(startBothHands(manager, *left, *right, recs));
    EXPECT_EQ(manager.activeHandCount(), 2);
    ASSERT_TRUE(devtest::pumpUntil([&] { return bothStreamed(recs, 30); }, kStartMs));
    EXPECT_EQ(recs[0].frames.back().hand, 0);
    EXPECT_EQ(recs[1].frames.back().hand, 1);
    ASSERT_NE(manager.worker(zeq::LeftHand), nullptr);
    EXPECT_EQ(manager.worker(zeq::LeftHand)->hand(), 0);
    // Both gloves got the once-a-second time sync.
    const auto timeSyncs = [](const glovesim::PtyGlove& g) {
        const auto lines = g.atLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("AT+PR") == 0; });
    };
    EXPECT_TRUE(devtest::pumpUntil([&] { return timeSyncs(*left) >= 1 && timeSyncs(*right) >= 1; },
                                   devtest::kHangMs))
        << timeSyncs(*left) << " " << timeSyncs(*right);

    manager.stopAll();
    // Both threads ended inside the stop's wait: neither port is left held.
    EXPECT_FALSE(manager.isZombiePort(QString::fromStdString(left->portPath())));
    EXPECT_FALSE(manager.isZombiePort(QString::fromStdString(right->portPath())));
    EXPECT_EQ(manager.activeHandCount(), 0);
    EXPECT_EQ(recs[0].finishedCount, 1);
    EXPECT_EQ(recs[1].finishedCount, 1);
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
    HandWorker::setPeriodicTimeSyncEnabled(false);
}

// Both hands are told to stop before either is waited for. The left hand's
// thread is held in a job until the right hand's thread has ended: a stop
// that asked the hands in turn would wait out its whole bound on the left
// one without ever having asked the right one.
TEST_F(LiveGlove, AHandHeldInItsStopHoldsUpNeitherTheOtherHandNorTheWait) {
    auto left = makeGlove(0, 23);
    auto right = makeGlove(1, 24);
    QStringList log;
    Recorder recs[2];
    zeq::SessionManager manager([&](const QString& line) { log << line; });
    ASSERT_TRUE(startBothHands(manager, *left, *right, recs));
    ASSERT_TRUE(devtest::pumpUntil([&] { return bothStreamed(recs, 5); }, kStartMs));

    qttestutil::ThreadGate gate;
    gate.close();
    HandWorker* heldWorker = manager.worker(zeq::LeftHand);
    HandWorker* otherWorker = manager.worker(zeq::RightHand);
    ASSERT_NE(heldWorker, nullptr);
    ASSERT_NE(otherWorker, nullptr);
    QObject::connect(
        otherWorker, &HandWorker::finished, otherWorker, [&gate] { gate.open(); },
        Qt::DirectConnection);
    ASSERT_TRUE(zeq::postToWorker(heldWorker, [&gate] { gate.pass(); }));
    ASSERT_TRUE(gate.waitUntilHeld());

    QStringList slow;
    const QStringList running =
        manager.stopAll(qttestutil::kHangMs, [&](const QString& what) { slow << what; });
    EXPECT_TRUE(running.isEmpty()) << running.join(' ').toStdString() << "\n"
                                   << log.join('\n').toStdString();
    EXPECT_EQ(manager.activeHandCount(), 0);
    EXPECT_EQ(recs[0].finishedCount, 1);
    EXPECT_EQ(recs[1].finishedCount, 1);
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
}

// Held for good: the wait ends at its bound, names the thread still running
// (and, past the notice, what it waits for), and the other hand has ended.
TEST_F(LiveGlove, AHandHeldPastTheStopsBoundIsNamedAndTheOtherHandEnds) {
    auto left = makeGlove(0, 25);
    auto right = makeGlove(1, 26);
    QStringList log;
    Recorder recs[2];
    constexpr int kBoundMs = zeq::SessionManager::kSlowStopNoticeMs + 500;
    zeq::SessionManager manager([&](const QString& line) { log << line; });
    ASSERT_TRUE(startBothHands(manager, *left, *right, recs));
    ASSERT_TRUE(devtest::pumpUntil([&] { return bothStreamed(recs, 5); }, kStartMs));
    qttestutil::ThreadGate gate;
    gate.close();
    ASSERT_TRUE(zeq::postToWorker(manager.worker(zeq::LeftHand), [&gate] { gate.pass(); }));
    ASSERT_TRUE(gate.waitUntilHeld());

    const QString leftPort = QString::fromStdString(left->portPath());
    QStringList slow;
    const QStringList running =
        manager.stopAll(kBoundMs, [&](const QString& what) { slow << what; });
    EXPECT_EQ(running, QStringList{QStringLiteral("hand0 %1").arg(leftPort)});
    EXPECT_EQ(slow, QStringList{QStringLiteral("hand0 %1").arg(leftPort)});
    EXPECT_EQ(recs[1].finishedCount, 1);
    EXPECT_EQ(recs[0].finishedCount, 0);
    EXPECT_TRUE(manager.isZombiePort(leftPort));
    gate.open();
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return !manager.isZombiePort(leftPort); }, devtest::kHangMs));
    devtest::pumpUntil([] { return false; }, 200);
    EXPECT_EQ(recs[0].finishedCount, 1);
}

TEST_F(LiveGlove, WorkerThatOutlivesTheStopLeavesAZombiePortUntilItEnds) {
    glovesim::SimGloveParams p = glovesim::simulatedGloveParams(glovesim::inventHandParams(15), 1, 15);
    glovesim::PtyGlove glove(p);
    ASSERT_TRUE(glove.start());
    glove.injectFault(0x0001, glovesim::Fault::Silence, 3);  // the start sits in a 1.5 s query
    const QString port = QString::fromStdString(glove.portPath());
    QStringList log;
    zeq::SessionManager manager([&](const QString& line) { log << line; }, 100);
    ASSERT_TRUE(manager.startHand(zeq::RightHand, port, 921600, nullptr));
    // Inside the first query, however long the thread took to get there.
    ASSERT_TRUE(
        devtest::pumpUntil([&] { return glove.requestCount(0x0001) >= 1; }, devtest::kHangMs));
    manager.stopHand(zeq::RightHand);
    EXPECT_TRUE(log.join('\n').contains(QStringLiteral("[warn] hand1 stop 超时，端口 %1 标为占用直至线程退出").arg(port)));
    EXPECT_EQ(manager.activeHandCount(), 0);
    EXPECT_TRUE(manager.isZombiePort(port));
    EXPECT_FALSE(manager.startHand(zeq::RightHand, port, 921600, nullptr));
    EXPECT_TRUE(log.join('\n').contains(QStringLiteral("[err] 端口 %1 仍被未退出的旧会话占用，拒绝启动").arg(port)));
    // The query ends, the cancel check ends the start, the thread ends.
    ASSERT_TRUE(devtest::pumpUntil([&] { return !manager.isZombiePort(port); }, devtest::kHangMs));
    devtest::pumpUntil([] { return false; }, 100);
}

}  // namespace
