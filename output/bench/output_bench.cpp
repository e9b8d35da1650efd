// The UDP output's costs and timing on loopback: the hand thread's hand-off,
// frame-to-datagram latency on the direct (120 Hz) and resampled (240 Hz)
// paths, and the spacing of the datagrams.

#include <qttestutil/event_loop.h>

#include <zeq/hand_frame_double_buffer.h>
#include <zeq/output_coordinator.h>

#include <benchutil/alloc_counter.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using qttestutil::coreApp;

// A plain socket on its own thread, stamping each datagram as recv returns.
class LoopbackReceiver {
public:
    struct Arrival {
        std::int64_t atNs;
        std::uint32_t counter;
    };

    LoopbackReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        // The port stays 0 from the zeroed struct, so the system picks a free one at bind, and
        // getsockname then tells which.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // A 50 ms receive timeout: recv would otherwise block for good once the datagrams stop,
        // and the loop would not see stop_.
        timeval tv{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Room for 65,536 arrivals up front, so that growing the vector does not delay the stamps.
        arrivals_.reserve(1 << 16);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackReceiver() {
        // The join comes before the close, so the thread is no longer inside recv when the
        // descriptor goes away.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    quint16 port() const { return port_; }
    // Ends the reception and returns the arrivals in the order received. To be called once, after
    // the last send: the thread does not start again.
    std::vector<Arrival> take() {
        // Leaves datagrams still under way 100 ms to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_ = true;
        // arrivals_ has no lock; joining the thread first is what makes reading it here sound.
        thread_.join();
        // An empty thread takes the old one's place, so that the destructor still has something
        // joinable; joining a finished std::thread again would throw.
        thread_ = std::thread([] {});
        return arrivals_;
    }

private:
    void run() {
        std::uint8_t buf[2048];
        while (!stop_) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Skips the -1 of a timeout as well as datagrams too short to hold the counter in
            // bytes 8 to 11.
            if (n < 12) continue;
            std::uint32_t counter;
            std::memcpy(&counter, buf + 8, 4);
            arrivals_.push_back({nowNs(), counter});
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// Takes the vector by value, as sorting must not disturb the caller's. Returns microseconds, or -1
// when there are no samples.
double percentileUs(std::vector<std::int64_t> ns, double p) {
    if (ns.empty()) return -1.0;
    std::sort(ns.begin(), ns.end());
    // With 600 samples p = 0.99 gives index 594; the min keeps p = 1.0 on the last element.
    const std::size_t i = std::min(ns.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ns.size())));
    return static_cast<double>(ns[i]) / 1000.0;
}

zeq::HandFrameSnapshot frame(int hand, int counter) {
    zeq::HandFrameSnapshot s;
    s.hand = hand;
    s.frameCounter = counter;
    for (int j = 0; j < zeq::kTipSlotCount; ++j) {
        s.tipQuat[j][0] = 1.0f;
        s.tipValid[j] = 1;
    }
    return s;
}

// Enabling comes last, so the target, mode and rate are set by then.
void configure(zeq::OutputCoordinator& c, quint16 port, int hz) {
    c.setUdpTarget(QStringLiteral("127.0.0.1"), port);
    c.setUdpMode(0);
    c.setUdpSendHz(hz);
    c.setUdpEnabled(true);
}

void reportSpacing(benchmark::State& state, const std::vector<LoopbackReceiver::Arrival>& got, int hz) {
    std::vector<std::int64_t> deviation;
    const std::int64_t period = 1'000'000'000 / hz;
    // Early and late count alike: at 120 Hz the period is 8,333,333 ns, so a gap of 8,400,000 ns
    // or one of 8,266,666 ns gives 66.667 µs. Fewer than two arrivals leave no gap and report -1.
    for (std::size_t i = 1; i < got.size(); ++i) deviation.push_back(std::llabs(got[i].atNs - got[i - 1].atNs - period));
    state.counters["jitter_p50_us"] = percentileUs(deviation, 0.50);
    state.counters["jitter_p99_us"] = percentileUs(deviation, 0.99);
}

// The hand thread's whole cost of handing one frame to the direct path.
void BM_PushHandFrame(benchmark::State& state) {
    coreApp();
    LoopbackReceiver rx;
    zeq::OutputCoordinator c;
    configure(c, rx.port(), 120);
    const zeq::HandFrameSnapshot s = frame(1, 1);
    const long before = benchutil::allocationCount();
    for (auto _ : state) c.pushHandFrame(s);
    state.counters["allocs_per_push"] =
        benchmark::Counter(static_cast<double>(benchutil::allocationCount() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PushHandFrame);

// 120 Hz, one hand: push time to receive time of each datagram.
void BM_DirectLatency120Hz(benchmark::State& state) {
    coreApp();
    constexpr int kFrames = 600;
    for (auto _ : state) {
        LoopbackReceiver rx;
        zeq::OutputCoordinator c;
        configure(c, rx.port(), 120);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // One element more than the frames, as counters run from 1 to kFrames and index it
        // directly.
        std::vector<std::int64_t> pushedNs(kFrames + 1, 0);
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; n <= kFrames; ++n) {
            pushedNs[n] = nowNs();
            c.pushHandFrame(frame(1, n));
            // The deadline advances from the previous deadline, not from now, so a late wake-up
            // does not shift the frames after it.
            next += std::chrono::nanoseconds(8'333'333);
            std::this_thread::sleep_until(next);
        }
        const auto got = rx.take();
        std::vector<std::int64_t> latency;
        for (const auto& a : got) {
            // The range check guards the index into pushedNs, since the counter comes from the
            // datagram.
            if (a.counter >= 1 && a.counter <= kFrames) latency.push_back(a.atNs - pushedNs[a.counter]);
        }
        state.counters["received"] = static_cast<double>(got.size());
        state.counters["latency_p50_us"] = percentileUs(latency, 0.50);
        state.counters["latency_p99_us"] = percentileUs(latency, 0.99);
        reportSpacing(state, got, 120);
    }
}
// One iteration already covers 600 frames, about 5 s. It mostly sleeps, so real time is the figure
// that means something.
BENCHMARK(BM_DirectLatency120Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 240 Hz paced loop, one hand written at 120 Hz: buffer write of the frame a
// datagram carries to its arrival. The target time lies 5 ms back, so the
// figure includes that delay by design.
void BM_ResampledLatency240Hz(benchmark::State& state) {
    coreApp();
    constexpr int kFrames = 600;
    for (auto _ : state) {
        LoopbackReceiver rx;
        // Declared before the coordinator and therefore destroyed after it, so the frame source
        // outlives its user.
        zeq::HandFrameDoubleBuffer buffers[2];
        zeq::OutputCoordinator c;
        c.setFrameSource(buffers);
        configure(c, rx.port(), 240);
        std::vector<std::int64_t> writtenNs(kFrames + 1, 0);
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; n <= kFrames; ++n) {
            writtenNs[n] = nowNs();
            buffers[1].write(frame(1, n));
            next += std::chrono::nanoseconds(8'333'333);
            std::this_thread::sleep_until(next);
        }
        const auto got = rx.take();
        std::vector<std::int64_t> latency;
        std::uint32_t last = 0;
        for (const auto& a : got) {
            // Only the first datagram that carries a frame: later ones repeat it by design.
            if (a.counter >= 1 && a.counter <= kFrames && a.counter != last) latency.push_back(a.atNs - writtenNs[a.counter]);
            // Counters 7, 7, 8 thus give two samples, one for 7 and one for 8.
            last = a.counter;
        }
        state.counters["received"] = static_cast<double>(got.size());
        state.counters["latency_p50_us"] = percentileUs(latency, 0.50);
        state.counters["latency_p99_us"] = percentileUs(latency, 0.99);
        reportSpacing(state, got, 240);
    }
}
BENCHMARK(BM_ResampledLatency240Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
