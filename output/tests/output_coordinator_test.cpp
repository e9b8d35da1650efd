// When the coordinator sends: the direct path, the paced loop, the hold
// flag, its settings and its shutdown, observed by a receiver on loopback.

#include "udp_test_support.h"

#include <zeq/hand_frame_double_buffer.h>

#include <QStringList>

#include <qttestutil/hang_guard.h>

#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace outtest;
using zeq::HandFrameSnapshot;

// Status lines end up in a plain list in the order emitted, so tests can check the last one or
// count them.
struct StatusLog {
    QStringList lines;
    void attach(zeq::OutputCoordinator& c) {
        // The connection has no context object, so the lambda runs directly in whichever thread
        // emits the signal and keeps a bare pointer to this log. The log must outlive the
        // coordinator it is attached to.
        QObject::connect(&c, &zeq::OutputCoordinator::statusMessage, [this](const QString& s) { lines << s; });
    }
};

// Every test starts with the coordinator aimed at rx_ in mode 1 but not enabled. A test picks its
// path through the rate given to enable(): up to 120 Hz pushed frames are sent directly, above
// that a paced loop samples buffers_.
class Coordinator : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        c_.setFrameSource(buffers_);
        c_.setLiveFrameHold(&hold_);
        status_.attach(c_);
        c_.setUdpTarget(QStringLiteral("127.0.0.1"), rx_.port());
        c_.setUdpMode(1);
    }

    // The rate is set before enabling so that sending starts at the requested pace, and the flush
    // comes last so that a test goes on only once the send thread has been through it.
    void enable(int hz) {
        c_.setUdpSendHz(hz);
        c_.setUdpEnabled(true);
        flushSendThread(c_);
    }

    // Two writer threads filling the double buffers at `hz` while `writing` holds.
    void writeBuffers(int hz, const std::atomic<bool>& writing) {
        std::thread writers[2];
        for (int hand = 0; hand < 2; ++hand) {
            writers[hand] = std::thread([this, hand, hz, &writing] {
                // Deadlines are absolute, so the time a write takes does not add up as drift: at
                // 90 Hz the period is 11,111,111 ns whatever the write costs. The flag is read
                // once per period, so joining takes up to one period after it is cleared.
                const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
                auto next = std::chrono::steady_clock::now();
                for (int n = 1; writing.load(); ++n) {
                    buffers_[hand].write(sampleSnapshot(hand, n));
                    next += period;
                    std::this_thread::sleep_until(next);
                }
            });
        }
        for (auto& w : writers) w.join();
    }

    // Members are destroyed in reverse order, so c_ must stay last: it goes first, while the
    // receiver, buffers, hold flag and log it was given in SetUp still exist.
    Receiver rx_;
    zeq::HandFrameDoubleBuffer buffers_[2];
    std::atomic<bool> hold_{false};
    StatusLog status_;
    TestCoordinator c_;
};

// A loopback receiver that reads on a thread of its own, so a busy test
// thread never leaves the socket's buffer to fill and drop datagrams.
class DrainingReceiver {
public:
    // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
    // getsockname reads back. The reader thread starts last because it uses fd_ straight away.
    DrainingReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        reader_ = std::thread([this] { read(); });
    }
    // The join must come before the close, or the reader could poll a descriptor number that is
    // closed or already reused. It waits at most about one 20 ms poll.
    ~DrainingReceiver() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    quint16 port() const { return port_; }
    // Reads an atomic instead of taking the lock, since the writers poll it every millisecond
    // while they wait for room.
    std::size_t count() const { return count_.load(); }
    // Returns a copy made under the lock, so the caller can walk it while the reader goes on
    // appending.
    std::vector<QByteArray> datagrams() const {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    void read() {
        // Larger than the biggest UDP payload, so recv never cuts a datagram short and the size
        // checks see its true length.
        char buffer[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long a set stop_ goes unnoticed; a timeout and a poll
            // error both just go round again.
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            std::lock_guard lock(mutex_);
            got_.emplace_back(buffer, static_cast<qsizetype>(n));
            // Updated after the append and under the same lock, so whoever sees a count of n finds
            // at least n datagrams in the list.
            count_ = got_.size();
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{0};
    mutable std::mutex mutex_;
    std::vector<QByteArray> got_;
    std::thread reader_;
};

TEST_F(Coordinator, DirectPathSendsEveryFrameOnceInOrder) {
    DrainingReceiver rx;
    c_.setUdpTarget(QStringLiteral("127.0.0.1"), rx.port());
    enable(120);
    constexpr int kFrames = 600;  // 5 s at 120 Hz per hand
    // The gloves' pace, held back only as far as needed to keep within the
    // send queue and the receiver's socket buffer when the machine is busy:
    // a frame lost there would say nothing about the sender.
    constexpr std::uint64_t kQueueWindow = 8;
    // Both writers can pass the check at the same moment, so each window may be exceeded by one:
    // 33 packets on the wire, or 9 frames queued, still well under the 16 that the queue holds.
    constexpr std::uint64_t kWireWindow = 32;
    std::atomic<std::uint64_t> pushed{0};
    const auto roomFor = [&] {
        // The guard ends the wait if a packet is lost for good, so the test fails at its count
        // checks instead of hanging.
        QDeadlineTimer guard(qttestutil::kHangMs);
        while (!guard.hasExpired() && (c_.framesQueued() - c_.packetsSent() >= kQueueWindow ||
                                       pushed.load() - rx.count() >= kWireWindow)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread writers[2];
    for (int hand = 0; hand < 2; ++hand) {
        writers[hand] = std::thread([&, hand] {
            auto next = std::chrono::steady_clock::now();
            for (int n = 1; n <= kFrames; ++n) {
                roomFor();
                // Counted before the push, so the number received cannot run ahead of the number
                // pushed.
                pushed.fetch_add(1);
                c_.pushHandFrame(sampleSnapshot(hand, n));
                // One 120 Hz period. The deadline does not move when roomFor() delays a frame, so
                // a writer that fell behind skips its sleeps until it has caught up.
                next += std::chrono::nanoseconds(8'333'333);
                std::this_thread::sleep_until(next);
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(pumpUntil([&] { return rx.count() >= 2u * kFrames; }, qttestutil::kHangMs))
        << rx.count();
    flushSendThread(c_);
    qttestutil::pumpFor(100);  // room for a duplicate to arrive
    const std::vector<QByteArray> got = rx.datagrams();
    ASSERT_EQ(got.size(), 2u * kFrames);
    // Indexed by the hand byte of the packet. Each hand starts at counter 1 and must rise by
    // exactly 1, which rules out loss, repeats and reordering within a hand; how the two hands
    // interleave is left open.
    std::uint32_t last[3] = {0, 0, 0};
    for (const QByteArray& d : got) {
        ASSERT_EQ(d.size(), 612);
        const Qtvx q = decodeQtvx(d);
        EXPECT_EQ(q.flags, 0x01);
        EXPECT_EQ(q.header.counter, last[q.header.hand] + 1) << "hand byte " << q.header.hand;
        last[q.header.hand] = q.header.counter;
    }
    EXPECT_EQ(c_.framesQueued(), 2u * kFrames);
    EXPECT_EQ(c_.packetsSent(), 2u * kFrames);
    EXPECT_EQ(c_.backlogDrops(), 0u);
}

// With the send thread held, 17 pushes meet a queue of 16: frame 1 is discarded and counters 2 to
// 17 arrive, so packet i carries i + 2. framesQueued() counts the discarded frame as well, hence
// 17.
TEST_F(Coordinator, FullQueueDropsTheOldestFrame) {
    enable(120);
    c_.hold();
    for (int n = 1; n <= 17; ++n) c_.pushHandFrame(sampleSnapshot(0, n));
    c_.release();
    const auto got = rx_.expect(16);
    ASSERT_EQ(got.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(decodeQtvx(got[i].bytes).header.counter, static_cast<std::uint32_t>(i + 2));
    EXPECT_EQ(c_.backlogDrops(), 1u);
    EXPECT_EQ(c_.framesQueued(), 17u);
    EXPECT_TRUE(rx_.collect(100).empty());
}

// The first push is refused because sending is off, the second because 240 Hz belongs to the paced
// loop. Nothing was written to buffers_, so that loop has nothing to send either.
TEST_F(Coordinator, DisabledOrFastRatesRefuseDirectFrames) {
    c_.pushHandFrame(sampleSnapshot(0, 1));
    enable(240);
    c_.pushHandFrame(sampleSnapshot(0, 2));
    EXPECT_EQ(c_.framesQueued(), 0u);
    EXPECT_TRUE(rx_.collect(100).empty());
}

TEST_F(Coordinator, RatesClampAndTheStatusNamesTheTarget) {
    struct Case {
        int requested;
        int used;
    };
    // The range is 1 to 240. The 120 case has to stay last, because the status line checked below
    // names the rate left by the loop.
    for (const Case& k : {Case{0, 1}, Case{-5, 1}, Case{500, 240}, Case{121, 121}, Case{120, 120}}) {
        c_.setUdpSendHz(k.requested);
        EXPECT_EQ(c_.udpSendHz(), k.used) << k.requested;
    }
    c_.setUdpEnabled(true);
    ASSERT_FALSE(status_.lines.isEmpty());
    EXPECT_EQ(status_.lines.last(), QStringLiteral("UDP 发送: 127.0.0.1:%1 @ 120 Hz").arg(rx_.port()));
    // Switching off must add no status line.
    const int before = status_.lines.size();
    c_.setUdpEnabled(false);
    EXPECT_EQ(status_.lines.size(), before);
}

TEST_F(Coordinator, TargetPortKeepsItsLow16BitsAndUnparsableHostsFallBack) {
    // A port number keeps its low 16 bits; only when those are 0 the default
    // port is used.
    const struct {
        // For example 70000 - 65536 = 4464, while 65536 leaves 0 and so becomes 15001; -1 has all
        // low bits set and gives 65535.
        int given;
        int used;
    } ports[] = {{70000, 4464}, {65536, 15001}, {0, 15001}, {-1, 65535}, {65535, 65535}, {1, 1}};
    for (const auto& port : ports) {
        SCOPED_TRACE(port.given);
        c_.setUdpTarget(QStringLiteral("10.0.0.1"), port.given);
        // The status line comes from this call, even when sending is already on. Changing the
        // target alone reports nothing unless the address is bad, as the checks further down show.
        c_.setUdpEnabled(true);
        EXPECT_EQ(status_.lines.last(), QStringLiteral("UDP 发送: 10.0.0.1:%1 @ 120 Hz").arg(port.used));
    }
    // And packets really go there.
    c_.setUdpTarget(QStringLiteral("127.0.0.1"), rx_.port() + 65536);
    enable(120);
    c_.pushHandFrame(sampleSnapshot(1, 1));
    EXPECT_EQ(rx_.expect(1).size(), 1u);

    status_.lines.clear();
    c_.setUdpTarget(QStringLiteral("not-an-address"), rx_.port());
    ASSERT_EQ(status_.lines.size(), 1);
    EXPECT_EQ(status_.lines.first(), QStringLiteral("[warn] UDP 目标地址无效: not-an-address，改用 127.0.0.1"));

    status_.lines.clear();
    c_.setUdpTarget(QStringLiteral("localhost"), rx_.port());
    EXPECT_TRUE(status_.lines.isEmpty());
    enable(120);
    c_.pushHandFrame(sampleSnapshot(1, 1));
    EXPECT_EQ(rx_.expect(1).size(), 1u);
}

// A resampled packet carries the time it was made for, read from the steady
// clock as it is sent: the stamps show the loop's pace whenever they arrive.
TEST_F(Coordinator, PacedLoopResamplesAtTheSendRate) {
    // 121 is the lowest rate that takes the paced loop and 240 the highest allowed. Both exceed
    // the 90 Hz at which the buffers are written, so the loop has to send more packets than there
    // are frames.
    for (int hz : {121, 240}) {
        SCOPED_TRACE(hz);
        enable(hz);
        std::atomic<bool> writing{true};
        std::thread writer([&] { writeBuffers(90, writing); });
        const std::size_t wanted =
            2u * 2u * static_cast<std::size_t>(hz);  // two seconds' worth for both hands
        const auto got = rx_.expect(wanted, qttestutil::kHangMs);
        // Must be cleared before the join, since the writer threads run for as long as it is set.
        writing = false;
        writer.join();
        ASSERT_EQ(got.size(), wanted);
        std::map<int, std::vector<std::uint64_t>> stamps;
        for (const Datagram& d : got) {
            const Qtvx q = decodeQtvx(d.bytes);
            // Direct packets carry 0x01; a resampled one has 0x04 set as well.
            EXPECT_EQ(q.flags, 0x05);
            stamps[q.header.hand].push_back(q.header.stamp);
        }
        ASSERT_EQ(stamps.size(), 2u);
        // Never faster than the rate, not even to catch up after a late tick:
        // at most hz + 1 sends in any second, one more for a stamp read late
        // on a busy machine.
        for (const auto& [hand, s] : stamps) {
            ASSERT_TRUE(std::is_sorted(s.begin(), s.end())) << "hand byte " << hand;
            for (std::size_t i = 0; i < s.size(); ++i) {
                // Finds the first stamp a full second or more after packet i, so the distance is
                // the number of sends in that half-open second. At 121 Hz it may be at most 123.
                const auto end = std::lower_bound(s.begin() + i, s.end(), s[i] + 1'000'000'000u);
                EXPECT_LE(end - (s.begin() + i), hz + 2)
                    << "hand byte " << hand << " from packet " << i;
            }
        }
        // Packets of this rate still in flight are drained before the next round, which would
        // otherwise count them among its own.
        c_.setUdpEnabled(false);
        flushSendThread(c_);
        rx_.collect(100);
        c_.resetSession();
    }
}

TEST_F(Coordinator, BodyPacketsOnlyWhileABodyFrameIsValid) {
    c_.setUdpMode(2);
    enable(60);
    float pos[64][3] = {};
    float rot[64][4] = {};
    const quint8 buttons[2] = {};
    const float sticks[4] = {};
    const quint64 connection = 0;
    EXPECT_TRUE(rx_.collect(150).empty());
    c_.setBodyFrame(pos, rot, 0, buttons, sticks, &connection);
    // Ten pushes but 30 packets, all of body size: in mode 2 the packets follow the 60 Hz clock
    // and repeat the one body frame, not the hand frames pushed.
    for (int n = 1; n <= 10; ++n) c_.pushHandFrame(sampleSnapshot(0, n));
    const auto got = rx_.expect(30, qttestutil::kHangMs);
    EXPECT_EQ(got.size(), 30u);
    for (const Datagram& d : got) EXPECT_EQ(d.bytes.size(), 1860);
    EXPECT_EQ(c_.framesQueued(), 10u);
    c_.clearBodyFrame();
    flushSendThread(c_);
    // Takes out what was sent before the clear; the 200 ms of silence after it would otherwise
    // have held about 12 packets.
    rx_.collect(50);
    EXPECT_TRUE(rx_.collect(200).empty());
}

// A frame pushed during the hold is discarded, not delayed: the first packet after the release
// carries counter 2. The second half repeats the check on the paced loop at 240 Hz.
TEST_F(Coordinator, HoldFlagStopsBothPathsUntilCleared) {
    enable(120);
    hold_ = true;
    c_.pushHandFrame(sampleSnapshot(0, 1));
    EXPECT_TRUE(rx_.collect(100).empty());
    hold_ = false;
    c_.pushHandFrame(sampleSnapshot(0, 2));
    auto got = rx_.expect(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(decodeQtvx(got.front().bytes).header.counter, 2u);

    enable(240);
    buffers_[0].write(sampleSnapshot(0, 3));
    hold_ = true;
    flushSendThread(c_);
    rx_.collect(20);
    EXPECT_TRUE(rx_.collect(150).empty());
    hold_ = false;
    buffers_[0].write(sampleSnapshot(0, 4));
    // A tick between clearing the flag and writing frame 4 may still send frame 3, so two packets
    // are awaited and the last one is checked.
    got = rx_.expect(2);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(decodeQtvx(got.back().bytes).header.counter, 4u);
}

TEST_F(Coordinator, WithoutAReceiverOnlyTheCountersMove) {
    quint16 closedPort = 0;
    {
        Receiver gone;
        closedPort = gone.port();
    }
    c_.setUdpTarget(QStringLiteral("127.0.0.1"), closedPort);
    enable(120);
    for (int n = 1; n <= 5; ++n) {
        c_.pushHandFrame(sampleSnapshot(0, n));
        // Sending to a closed port may be reported as an error or not, so only the sum of both
        // counters is fixed. Waiting after each push ties each outcome to its frame.
        ASSERT_TRUE(pumpUntil(
            [&] { return c_.packetsSent() + c_.sendFailures() == static_cast<unsigned>(n); },
            qttestutil::kHangMs));
    }
    EXPECT_TRUE(rx_.collect(50).empty());
}

TEST_F(Coordinator, ResetReturnsPromptlyFromASlowPacedLoop) {
    c_.setUdpMode(2);
    enable(1);
    float pos[64][3] = {};
    float rot[64][4] = {};
    const quint8 buttons[2] = {};
    const float sticks[4] = {};
    const quint64 connection = 0;
    c_.setBodyFrame(pos, rot, 0, buttons, sticks, &connection);
    ASSERT_EQ(rx_.expect(1, qttestutil::kHangMs).size(),
              1u);  // the loop is now asleep towards its next deadline
    c_.resetSession();
    // The reset invalidated the body frame: the next deadline sends nothing.
    EXPECT_TRUE(rx_.collect(1200).empty());
}

// A clock that runs backwards puts the paced loop's next deadline ever
// further away: nothing but a wake-up brings the loop round to a reset.
std::atomic<std::int64_t> backwardsNs{0};
// Each reading is 1000 s earlier than the one before, starting from 0, against a period of just 1
// s. It is atomic so that any thread may read the clock.
std::int64_t backwardsClock() { return backwardsNs.fetch_sub(1'000'000'000'000); }

TEST(CoordinatorReset, ReturnsWithoutWaitingForTheSleepingPacedLoop) {
    coreApp();
    TestCoordinator c(nullptr, &backwardsClock);
    c.setUdpMode(2);
    c.setUdpSendHz(1);
    c.setUdpEnabled(true);
    flushSendThread(c);
    EXPECT_TRUE(qttestutil::returnsWithin([&] { c.resetSession(); }));
}

TEST(CoordinatorShutdown, AHeldSendThreadIsWaitedForAfterTheWarning) {
    coreApp();
    auto* c = new TestCoordinator;
    QStringList lines;
    QObject::connect(c, &zeq::OutputCoordinator::statusMessage, [&lines](const QString& s) { lines << s; });
    c->hold();
    std::atomic<bool> released{false};
    // The gate is captured by value so that this thread never touches the coordinator being
    // deleted. The flag is set before the release, so a destructor that truly waited for the send
    // thread always returns with it true.
    std::thread releaser([gate = c->gate(), &released] {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        released = true;
        gate->release();
    });
    delete c;
    EXPECT_TRUE(released.load());
    releaser.join();
    EXPECT_TRUE(lines.contains(QStringLiteral("[warn] UDP 发送线程退出超时")));
}

}  // namespace
