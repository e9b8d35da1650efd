/*
 * Checks the quaternion helpers and the publisher that carries hand attitudes from the frame
 * buffers to a sink on a view thread. A test writes a frame, calls schedule() and polls the
 * recording sink until the view thread has delivered; the sink's mutex guards the list both
 * threads use. What arrives is the attitude relative to a stored zero, with the offsets applied.
 * The later tests hold the view thread or the sink at a chosen point, to fix how bursts, resets
 * and detaching interleave with a running drain.
 */
#include <zeq/hand_viz_sink.h>
#include <zeq/viz_frame_publisher.h>

#include <QCoreApplication>
#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QThread>

#include <qttestutil/hang_guard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace zeq {
namespace {

// Holds the quaternion by value, because the sink is only lent a reference for the length of the
// call.
struct AhrsCall {
    int frameSeq;
    char hand;
    bool active;
    bool zeroed;
    QQuaternion q;
};

// Records orientation calls and ignores the rest of the interface. Calls come in on the view
// thread while the test thread reads, hence the lock on both sides.
class RecordingSink : public HandVizSink {
public:
    void onPlaybackFrame(const HandFrameSnapshot&) override {}
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&, const QString&,
                         const QString&, bool) override {}
    void setAhrsOrientation(int frameSeq, char hand, bool active, bool zeroed, const QQuaternion& q) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({frameSeq, hand, active, zeroed, q});
    }
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&, const QVector3D&,
                        bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&, const std::vector<QString>&,
                       const std::vector<QQuaternion>&) override {}
    void clearFrames() override {}
    void setEmbedVisible(bool) override {}

    // Returns a copy made under the lock, so a test can index or iterate it while the view thread
    // goes on appending.
    std::vector<AhrsCall> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<AhrsCall> calls;
};

// Components go in as w, x, y, z. Hand 0 reaches the sink as 'L' and hand 1 as 'R', and the
// counter comes back as frameSeq.
HandFrameSnapshot attitudeFrame(int hand, int counter, float w, float x, float y, float z) {
    HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = counter;
    s.txAttitudeValid = 1;
    s.txAttitude[0] = w;
    s.txAttitude[1] = x;
    s.txAttitude[2] = y;
    s.txAttitude[3] = z;
    return s;
}

// Compares component by component, so the sign matters: a negated quaternion fails although it
// describes the same rotation.
void expectQuat(const QQuaternion& q, double w, double x, double y, double z) {
    EXPECT_NEAR(q.scalar(), w, 1e-6);
    EXPECT_NEAR(q.x(), x, 1e-6);
    EXPECT_NEAR(q.y(), y, 1e-6);
    EXPECT_NEAR(q.z(), z, 1e-6);
}

class VizFramePublisherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One application serves the whole process and is made only if none exists yet.
        // QCoreApplication keeps referring to argc and argv, so they are static.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "view_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        thread_.start();
        publisher_ = std::make_unique<VizFramePublisher>();
        // The publisher gets the flag's address, so a test can switch the hold later by assigning
        // hold_. The flag, the buffers and the sink must outlive the publisher's use of them.
        publisher_->setLiveFrameHold(&hold_);
        publisher_->attach(buffers_, &sink_, &thread_);
        publisher_->setVisible(true);
    }

    void TearDown() override {
        // The publisher stops while its view thread still runs; only then is the loop ended and
        // joined, and the publisher destroyed last.
        publisher_->stop();
        thread_.quit();
        thread_.wait();
        publisher_.reset();
    }

    // Polls by sleeping and does not turn the test thread's own event loop, so it suits only
    // conditions that another thread brings about.
    bool waitFor(const std::function<bool()>& done, int ms = qttestutil::kHangMs) {
        QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(1);
        }
        return true;
    }
    // Lets the view thread turn its loop a few times.
    void settle() { QThread::msleep(50); }
    // Everything the view thread had started or been given so far is done.
    bool viewThreadCaughtUp() {
        std::atomic<bool> reached{false};
        // The dispatcher lives in the view thread, so the queued call runs there, after the calls
        // posted to it earlier and after whatever is running now.
        QMetaObject::invokeMethod(
            QAbstractEventDispatcher::instance(&thread_), [&reached] { reached = true; }, Qt::QueuedConnection);
        return waitFor([&] { return reached.load(); });
    }

    QThread thread_;
    std::atomic<bool> hold_{false};
    HandFrameDoubleBuffer buffers_[2];
    RecordingSink sink_;
    std::unique_ptr<VizFramePublisher> publisher_;
};

TEST(QuaternionMathTest, ProductsAndAngles) {
    double q[4];
    const double k = std::sqrt(0.5);
    quatFromRollPitchYawDeg(90, 0, 0, q);
    EXPECT_NEAR(q[0], k, 1e-12);
    EXPECT_NEAR(q[1], k, 1e-12);
    // Yaw after pitch: qz(90) * qy(90), not the other way round.
    quatFromRollPitchYawDeg(0, 90, 90, q);
    // With k = sqrt(0.5), (k,0,0,k) * (k,0,k,0) gives x = -k*k = -0.5. The opposite order would
    // give x = +0.5, so the sign of x tells the two apart.
    const double want[4] = {0.5, -0.5, 0.5, 0.5};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], want[i], 1e-12) << i;
    // 2 * 2 = 4 is scaled back to 1. A product of zero length or with non-finite parts cannot be
    // scaled, and the result must then be the identity.
    const double a[4] = {2, 0, 0, 0}, zero[4] = {0, 0, 0, 0}, inf[4] = {std::numeric_limits<double>::infinity(), 0, 0, 0};
    quatMulNormalized(a, a, q);
    EXPECT_EQ(q[0], 1.0);
    quatMulNormalized(zero, a, q);
    EXPECT_EQ(q[0], 1.0);
    quatMulNormalized(inf, a, q);
    EXPECT_EQ(q[0], 1.0);
    EXPECT_EQ(q[1] + q[2] + q[3], 0.0);
}

TEST_F(VizFramePublisherTest, FollowTakesTheFirstAttitudeAsZeroThenTurnsWithIt) {
    publisher_->setAhrsFollow(true);
    EXPECT_TRUE(publisher_->isAhrsZeroPending(0));
    const float s = std::sqrt(0.5f);
    buffers_[0].write(attitudeFrame(0, 7, s, 0, 0, s));  // 90 degrees about z
    publisher_->schedule();
    ASSERT_TRUE(waitFor([&] { return sink_.taken().size() == 1; }));
    AhrsCall c = sink_.taken()[0];
    EXPECT_EQ(c.hand, 'L');
    EXPECT_EQ(c.frameSeq, 7);
    EXPECT_TRUE(c.active);
    EXPECT_TRUE(c.zeroed);
    expectQuat(c.q, 1, 0, 0, 0);

    // The attitude stays equal to the zero, so the relative part is the identity and only the 90
    // degree roll offset comes out: (s, s, 0, 0).
    publisher_->setAhrsOffsets(90, 0, 0);
    buffers_[0].write(attitudeFrame(0, 8, s, 0, 0, s));
    publisher_->schedule();
    ASSERT_TRUE(waitFor([&] { return sink_.taken().size() == 2; }));
    expectQuat(sink_.taken()[1].q, s, s, 0, 0);

    // Turned a further 90 degrees about z from the zero.
    publisher_->setAhrsOffsets(0, 0, 0);
    // (0, 0, 0, 1) is 180 degrees about z; less the 90 degrees taken as zero, 90 remain, which is
    // (s, 0, 0, s).
    buffers_[0].write(attitudeFrame(0, 9, 0, 0, 0, 1));
    publisher_->schedule();
    ASSERT_TRUE(waitFor([&] { return sink_.taken().size() == 3; }));
    expectQuat(sink_.taken()[2].q, s, 0, 0, s);
    double w = 0, x = 0, y = 0, z = 0;
    ASSERT_TRUE(publisher_->relativeAhrs(0, &w, &x, &y, &z));
    EXPECT_NEAR(z, s, 1e-6);
    EXPECT_FALSE(publisher_->relativeAhrs(1, &w, &x, &y, &z));

    // Zeroing takes the attitude already stored, without a new frame. The relative part becomes
    // the identity, so relativeAhrs returns the offsets alone, the same product as in the
    // quaternion test above.
    publisher_->zeroAhrs();
    publisher_->setAhrsOffsets(0, 90, 90);
    ASSERT_TRUE(publisher_->relativeAhrs(0, &w, &x, &y, &z));
    EXPECT_NEAR(w, 0.5, 1e-9);
    EXPECT_NEAR(x, -0.5, 1e-9);
    EXPECT_NEAR(y, 0.5, 1e-9);
    EXPECT_NEAR(z, 0.5, 1e-9);
}

TEST_F(VizFramePublisherTest, DegenerateAndNonFiniteAttitudes) {
    publisher_->setAhrsFollow(true);
    // The order matters, as the stored attitude carries over: the first row sets the reference to
    // the identity, and the last two expect what the third row left behind.
    struct Case {
        float q[4];
        double want[4];  // the stored attitude after the frame
    } cases[] = {
        {{2, 0, 0, 0}, {1, 0, 0, 0}},
        {{0, 0, 0, 0}, {1, 0, 0, 0}},
        {{0, 0, 3, 0}, {0, 0, 1, 0}},
        {{std::numeric_limits<float>::infinity(), 0, 0, 0}, {0, 0, 1, 0}},  // kept
        {{std::nanf(""), 0, 0, 0}, {0, 0, 1, 0}},                           // kept
    };
    int counter = 0;
    for (const Case& c : cases) {
        const size_t before = sink_.taken().size();
        // The counter rises with each row, so every frame is a new one. A non-finite attitude
        // still causes a sink call, which is what the wait relies on.
        buffers_[1].write(attitudeFrame(1, ++counter, c.q[0], c.q[1], c.q[2], c.q[3]));
        publisher_->schedule();
        ASSERT_TRUE(waitFor([&] { return sink_.taken().size() == before + 1; })) << counter;
        // With the reference the conjugate of the first attitude (identity),
        // the relative attitude is the stored one.
        double q[4];
        ASSERT_TRUE(publisher_->relativeAhrs(1, &q[0], &q[1], &q[2], &q[3]));
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.want[i], 1e-6) << counter << " " << i;
        EXPECT_EQ(sink_.taken().back().hand, 'R');
    }
    // This hand does have an attitude by now, so the false result comes from the null outputs.
    EXPECT_FALSE(publisher_->relativeAhrs(1, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(VizFramePublisherTest, RepublishWithFollowOffSendsTheIdentity) {
    publisher_->resetAhrs();
    // Republishing calls the sink before it returns, so the result is read without waiting. The
    // frame number given is passed through, even -1.
    publisher_->republishAhrs(0, -1);
    ASSERT_EQ(sink_.taken().size(), 1u);
    const AhrsCall c = sink_.taken()[0];
    EXPECT_EQ(c.frameSeq, -1);
    EXPECT_EQ(c.hand, 'L');
    EXPECT_FALSE(c.active);
    EXPECT_FALSE(c.zeroed);
    expectQuat(c.q, 1, 0, 0, 0);
    // Hand 5 is neither 0 nor 1 and goes out as 'R'.
    publisher_->republishAhrs(5, 12);
    EXPECT_EQ(sink_.taken()[1].hand, 'R');
    EXPECT_EQ(sink_.taken()[1].frameSeq, 12);
    // Follow switched off forgets everything.
    publisher_->setAhrsFollow(true);
    buffers_[0].write(attitudeFrame(0, 3, 1, 0, 0, 0));
    publisher_->schedule();
    ASSERT_TRUE(waitFor([&] { return publisher_->hasAhrs(0); }));
    publisher_->setAhrsFollow(false);
    EXPECT_FALSE(publisher_->hasAhrs(0));
    EXPECT_FALSE(publisher_->isAhrsZeroPending(0));
}

TEST_F(VizFramePublisherTest, NothingPublishedWhileHiddenHeldOrFollowOff) {
    publisher_->setAhrsFollow(true);
    struct Case {
        const char* name;
        bool hidden, visible, hold, follow;
    } cases[] = {
        {"hidden", true, false, false, true},
        {"not visible", false, false, false, true},
        {"hold", false, true, true, true},
        {"follow off", false, true, false, false},
    };
    int counter = 0;
    for (const Case& c : cases) {
        publisher_->setHidden(c.hidden);
        publisher_->setVisible(c.visible);
        hold_ = c.hold;
        publisher_->setAhrsFollow(c.follow);
        // The sink is not emptied between cases, so a call that arrives late from one case makes a
        // later one fail.
        buffers_[0].write(attitudeFrame(0, ++counter, 1, 0, 0, 0));
        publisher_->schedule();
        // An absence cannot be polled for, so the view thread simply gets time in which it could
        // have published.
        settle();
        EXPECT_TRUE(sink_.taken().empty()) << c.name;
    }
}

TEST_F(VizFramePublisherTest, ABurstOfFramesIsOneDrainOfTheNewest) {
    publisher_->setAhrsFollow(true);
    // Block the view thread so both frames are written before the timer fires.
    std::mutex gate;
    gate.lock();
    // The queued call blocks on the mutex the test holds, and it is posted ahead of both
    // schedule() calls. Until the unlock the view thread can drain nothing.
    QMetaObject::invokeMethod(
        QAbstractEventDispatcher::instance(&thread_), [&gate] { std::lock_guard<std::mutex> wait(gate); },
        Qt::QueuedConnection);
    buffers_[0].write(attitudeFrame(0, 1, 1, 0, 0, 0));
    publisher_->schedule();
    buffers_[0].write(attitudeFrame(0, 2, 1, 0, 0, 0));
    publisher_->schedule();
    gate.unlock();
    ASSERT_TRUE(waitFor([&] { return !sink_.taken().empty(); }));
    // Gives a second drain time to show up; without this the count of one could be read too early.
    settle();
    ASSERT_EQ(sink_.taken().size(), 1u);
    EXPECT_EQ(sink_.taken()[0].frameSeq, 2);
}

struct ResetCase {
    const char* label;
    char heldHand;      // the drain is held inside this hand's sink call
    bool resetBuffers;  // the frame buffers start afresh too
};

// A session starting or ending resets the publisher while a drain may be
// running: the drain must neither publish what it found before the reset
// (it would become the new session's zero) nor bring back what the reset
// forgot (the new session's frame of that number would count as handled).
TEST_F(VizFramePublisherTest, AResetDuringADrainOutlastsIt) {
    const ResetCase cases[] = {
        {"before the right hand's turn", 'L', false},
        {"in the drain's last sink call", 'R', true},
    };
    const float s = std::sqrt(0.5f);
    for (const ResetCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        struct HeldSink : RecordingSink {
            void setAhrsOrientation(int f, char h, bool a, bool z, const QQuaternion& q) override {
                // Records before it blocks, so the held call is already in the list when the test
                // counts the calls made before the reset. The exchange lets only the first call
                // for that hand block, and the timed wait keeps a failed test from hanging.
                RecordingSink::setAhrsOrientation(f, h, a, z, q);
                if (h == heldHand && !held.exchange(true)) going.wait_for(std::chrono::milliseconds(qttestutil::kHangMs));
            }
            char heldHand = 0;
            std::atomic<bool> held{false};
            std::promise<void> letGo;
            // Must stay below letGo, which initialises it: members are initialised in the order
            // they are declared.
            std::shared_future<void> going = letGo.get_future().share();
        } sink;
        sink.heldHand = tc.heldHand;
        // However the case ends, the view thread is let go and the sink detached.
        struct Detach {
            // Declared after the sink and so destroyed before it, which returns the publisher to
            // sink_ while the local sink still exists, even when an ASSERT leaves the loop early.
            std::function<void()> run;
            ~Detach() { run(); }
        } detach{[&] {
            // Setting a promise twice throws, so the value is set only if the case ended before
            // letting the drain go.
            if (sink.going.wait_for(std::chrono::seconds(0)) != std::future_status::ready) sink.letGo.set_value();
            publisher_->attach(buffers_, &sink_, &thread_);
        }};
        // The fixture is shared by both cases, so the frames and handled numbers of the previous
        // one are cleared first.
        for (HandFrameDoubleBuffer& b : buffers_) b.reset();
        publisher_->reset();
        publisher_->attach(buffers_, &sink, &thread_);
        publisher_->setAhrsFollow(true);
        publisher_->resetAhrs();

        // The old session's last frames, 90 degrees about z.
        buffers_[0].write(attitudeFrame(0, 1, s, 0, 0, s));
        buffers_[1].write(attitudeFrame(1, 11, s, 0, 0, s));
        publisher_->schedule();
        ASSERT_TRUE(waitFor([&] { return sink.held.load(); }));
        const std::size_t before = sink.taken().size();
        if (tc.resetBuffers) {
            for (HandFrameDoubleBuffer& b : buffers_) b.reset();
        }
        // Runs while the drain is still inside the sink call, which is let go only after both
        // resets have returned.
        publisher_->reset();
        publisher_->resetAhrs();
        sink.letGo.set_value();
        // The old drain has to be finished before frame 21 is written, or it might pick that frame
        // up itself.
        ASSERT_TRUE(viewThreadCaughtUp());

        // The new session's first frame, unturned: its own zero.
        buffers_[1].write(attitudeFrame(1, 21, 1, 0, 0, 0));
        publisher_->schedule();
        ASSERT_TRUE(waitFor([&] {
            const std::vector<AhrsCall> calls = sink.taken();
            return std::any_of(calls.begin(), calls.end(),
                               [](const AhrsCall& c) { return c.hand == 'R' && c.frameSeq == 21; });
        }));
        std::vector<int> rightAfterReset;
        const std::vector<AhrsCall> calls = sink.taken();
        // Looks only at right-hand calls after the reset. Had frame 11 been published late or kept
        // as the zero, an 11 would be listed, or frame 21 would come out turned by -90 degrees,
        // (s, 0, 0, -s), instead of as the identity.
        for (std::size_t i = before; i < calls.size(); ++i) {
            if (calls[i].hand != 'R') continue;
            rightAfterReset.push_back(calls[i].frameSeq);
            EXPECT_TRUE(calls[i].zeroed);
            expectQuat(calls[i].q, 1, 0, 0, 0);
        }
        EXPECT_EQ(rightAfterReset, std::vector<int>{21});
    }
}

TEST_F(VizFramePublisherTest, DetachingWaitsOutARunningSinkCall) {
    // A sink that is slow and dies right after being detached: nothing may
    // reach it afterwards (ASan reports a call into the freed sink).
    struct SlowSink : RecordingSink {
        void setAhrsOrientation(int f, char h, bool a, bool z, const QQuaternion& q) override {
            // The pause makes it likely that the detach below falls within a running call.
            QThread::usleep(200);
            RecordingSink::setAhrsOrientation(f, h, a, z, q);
        }
    };
    auto slow = std::make_unique<SlowSink>();
    publisher_->attach(buffers_, slow.get(), &thread_);
    publisher_->setAhrsFollow(true);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 1; writing; ++i) {
            buffers_[0].write(attitudeFrame(0, i, 1, 0, 0, 0));
            publisher_->schedule();
            QThread::usleep(100);
        }
    });
    ASSERT_TRUE(waitFor([&] { return slow->taken().size() > 5; }));
    // Attaching a null sink has to return only when no call is running in the old one, since that
    // sink is freed two lines further on while the writer keeps scheduling.
    publisher_->attach(buffers_, nullptr, &thread_);
    const size_t calls = slow->taken().size();
    slow.reset();
    // The writer is still busy here, so a publisher that kept the old pointer would have time to
    // use it.
    settle();
    writing = false;
    writer.join();
    EXPECT_GT(calls, 5u);
}

}  // namespace
}  // namespace zeq
