// When the coordinator sends: the direct path, the paced loop, the hold
// flag, its settings and its shutdown, observed by a receiver on loopback.

#include "udp_test_support.h"

#include <zeq/hand_frame_double_buffer.h>

#include <QElapsedTimer>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace outtest;
using zeq::HandFrameSnapshot;

struct StatusLog {
    QStringList lines;
    void attach(zeq::OutputCoordinator& c) {
        QObject::connect(&c, &zeq::OutputCoordinator::statusMessage, [this](const QString& s) { lines << s; });
    }
};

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

    void enable(int hz) {
        c_.setUdpSendHz(hz);
        c_.setUdpEnabled(true);
        flushSendThread(c_);
    }

    // Two writer threads filling the double buffers at `hz` for `ms`.
    void writeBuffers(int hz, int ms) {
        std::thread writers[2];
        for (int hand = 0; hand < 2; ++hand) {
            writers[hand] = std::thread([this, hand, hz, ms] {
                const auto period = std::chrono::nanoseconds(1'000'000'000 / hz);
                auto next = std::chrono::steady_clock::now();
                const auto end = next + std::chrono::milliseconds(ms);
                for (int n = 1; next < end; ++n) {
                    buffers_[hand].write(sampleSnapshot(hand, n));
                    next += period;
                    std::this_thread::sleep_until(next);
                }
            });
        }
        for (auto& w : writers) w.join();
    }

    static std::map<int, int> countPerHand(const std::vector<Datagram>& got, std::int64_t fromNs, std::int64_t toNs) {
        std::map<int, int> n;
        for (const Datagram& d : got) {
            if (d.receivedNs >= fromNs && d.receivedNs < toNs) ++n[static_cast<std::uint8_t>(d.bytes[5])];
        }
        return n;
    }

    Receiver rx_;
    zeq::HandFrameDoubleBuffer buffers_[2];
    std::atomic<bool> hold_{false};
    StatusLog status_;
    TestCoordinator c_;
};

TEST_F(Coordinator, DirectPathSendsEveryFrameOnceInOrder) {
    enable(120);
    constexpr int kFrames = 600;  // 5 s at 120 Hz per hand
    std::vector<Datagram> got;
    std::thread writers[2];
    for (int hand = 0; hand < 2; ++hand) {
        writers[hand] = std::thread([this, hand] {
            auto next = std::chrono::steady_clock::now();
            for (int n = 1; n <= kFrames; ++n) {
                c_.pushHandFrame(sampleSnapshot(hand, n));
                next += std::chrono::nanoseconds(8'333'333);
                std::this_thread::sleep_until(next);
            }
        });
    }
    got = rx_.expect(2 * kFrames, 15000);
    for (auto& w : writers) w.join();
    got.resize(got.size());
    ASSERT_EQ(got.size(), 2u * kFrames);
    std::uint32_t last[3] = {0, 0, 0};
    for (const Datagram& d : got) {
        ASSERT_EQ(d.bytes.size(), 612);
        const Qtvx q = decodeQtvx(d.bytes);
        EXPECT_EQ(q.flags, 0x01);
        EXPECT_EQ(q.header.counter, last[q.header.hand] + 1) << "hand byte " << q.header.hand;
        last[q.header.hand] = q.header.counter;
    }
    EXPECT_EQ(c_.framesQueued(), 2u * kFrames);
    EXPECT_EQ(c_.packetsSent(), 2u * kFrames);
    EXPECT_EQ(c_.backlogDrops(), 0u);
    EXPECT_TRUE(rx_.collect(100).empty());
}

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
    for (const Case& k : {Case{0, 1}, Case{-5, 1}, Case{500, 240}, Case{121, 121}, Case{120, 120}}) {
        c_.setUdpSendHz(k.requested);
        EXPECT_EQ(c_.udpSendHz(), k.used) << k.requested;
    }
    c_.setUdpEnabled(true);
    ASSERT_FALSE(status_.lines.isEmpty());
    EXPECT_EQ(status_.lines.last(), QStringLiteral("UDP 发送: 127.0.0.1:%1 @ 120 Hz").arg(rx_.port()));
    const int before = status_.lines.size();
    c_.setUdpEnabled(false);
    EXPECT_EQ(status_.lines.size(), before);
}

TEST_F(Coordinator, TargetPortKeepsItsLow16BitsAndUnparsableHostsFallBack) {
    // A port number keeps its low 16 bits; only when those are 0 the default
    // port is used.
    const struct {
        int given;
        int used;
    } ports[] = {{70000, 4464}, {65536, 15001}, {0, 15001}, {-1, 65535}, {65535, 65535}, {1, 1}};
    for (const auto& port : ports) {
        SCOPED_TRACE(port.given);
        c_.setUdpTarget(QStringLiteral("10.0.0.1"), port.given);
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

TEST_F(Coordinator, PacedLoopResamplesAtTheSendRate) {
    for (int hz : {121, 240}) {
        enable(hz);
        const std::int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
        std::thread writer([this] { writeBuffers(90, 2600); });
        const auto got = rx_.collect(2600);
        writer.join();
        // The middle second: the first frame may arrive late, the last stop early.
        const auto n = countPerHand(got, start + 1'000'000'000, start + 2'000'000'000);
        for (int handByte : {1, 2}) {
            const int count = n.count(handByte) ? n.at(handByte) : 0;
            EXPECT_LE(count, hz + 1) << hz << " Hz, hand byte " << handByte;
            EXPECT_GE(count, hz * 8 / 10) << hz << " Hz, hand byte " << handByte;
        }
        for (const Datagram& d : got) EXPECT_EQ(decodeQtvx(d.bytes).flags, 0x05);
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
    for (int n = 1; n <= 10; ++n) c_.pushHandFrame(sampleSnapshot(0, n));
    const auto got = rx_.collect(1000);
    EXPECT_GE(got.size(), 48u);
    EXPECT_LE(got.size(), 62u);
    for (const Datagram& d : got) EXPECT_EQ(d.bytes.size(), 1860);
    EXPECT_EQ(c_.framesQueued(), 10u);
    c_.clearBodyFrame();
    flushSendThread(c_);
    rx_.collect(50);
    EXPECT_TRUE(rx_.collect(200).empty());
}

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
        ASSERT_TRUE(pumpUntil([&] { return c_.packetsSent() + c_.sendFailures() == static_cast<unsigned>(n); }, 3000));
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
    rx_.collect(1100, 1);  // the loop is now asleep towards its next deadline
    QElapsedTimer timer;
    timer.start();
    c_.resetSession();
    EXPECT_LT(timer.elapsed(), 20);
    // The reset invalidated the body frame: the next deadline sends nothing.
    EXPECT_TRUE(rx_.collect(1200).empty());
}

TEST(CoordinatorShutdown, AHeldSendThreadIsWaitedForAfterTheWarning) {
    coreApp();
    auto* c = new TestCoordinator;
    QStringList lines;
    QObject::connect(c, &zeq::OutputCoordinator::statusMessage, [&lines](const QString& s) { lines << s; });
    c->hold();
    std::atomic<bool> released{false};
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
