// Two simulated gloves at 120 Hz under the session manager: latency from
// the glove putting a frame on the line to the worker's frameReady, and the
// share of read batches whose decoding broke the 4 ms rule (no fresh IK).
// The fingertip predictor runs on the stand-in networks and inference library
// laid out beside this program; the label says on how many hands it loaded.

#include <qttestutil/event_loop.h>

#include <zeq/hand_profile_library.h>
#include <zeq/hand_worker.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/session_manager.h>

#include <glovesim/simulated_hand.h>

#include <zq_ik/zq_ik.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Receive stamps are compared with the gloves' send stamps, so both must come from the same clock.
// A steady one is immune to changes of the system time.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int profileLoad(const char* path, char* buffer, std::int32_t capacity) {
    return zq_ik_profile_load(path, buffer, capacity);
}
const char* seedText(int hand) { return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand)); }

// Each pass starts two gloves and their sessions, lets them settle, then records a counter and an
// arrival time per frame for the given number of seconds. Latencies are worked out only after the
// sessions have stopped, which keeps that work off the hand threads.
void BM_TwoGlovesReadToFrameReady(benchmark::State& state) {
    qttestutil::coreApp();
    QTemporaryDir dataRoot;
    // Set before any session starts, so that code reading the variable finds the temporary folder.
    qputenv("ZELORA_DATA_ROOT", dataRoot.path().toUtf8());
    // Static because only its address is registered; the registration is cleared again after the
    // loop.
    static zeq::HandProfileLibrary library{&seedText, &zq_ik_profile_save, &profileLoad};
    zeq::setHandProfileLibrary(&library);

    const double seconds = static_cast<double>(state.range(0));
    std::vector<double> latencyMs;
    std::array<std::vector<glovesim::StreamTiming::Received>, 2> received;
    std::mutex latencyMutex;  // the two hand threads append
    std::uint64_t batches = 0;
    std::uint64_t solves = 0;
    std::atomic<int> predictorHands{0};
    for (auto _ : state) {
        std::array<std::unique_ptr<glovesim::PtyGlove>, 2> gloves;
        std::array<std::unique_ptr<glovesim::StreamTiming>, 2> sent;
        for (int h = 0; h < 2; ++h) {
            // Different seeds give the two hands different parameters, and the same ones in each
            // run.
            const glovesim::HandParams params = glovesim::inventHandParams(40 + h);
            gloves[h] = std::make_unique<glovesim::PtyGlove>(
                glovesim::simulatedGloveParams(params, static_cast<std::uint8_t>(h), 40 + h));
            sent[h] = std::make_unique<glovesim::StreamTiming>();
            gloves[h]->setStreamSource(glovesim::timedSource(glovesim::handMotionSource(params), sent[h].get()));
            // The gloves start before the sessions, which need the port path to open.
            gloves[h]->start();
        }
        zeq::PerfCounters& perf = zeq::PerfCounters::instance();
        perf.flags.store(zeq::PerfCounters::kMeasureTotal | zeq::PerfCounters::kMeasureStages);
        std::atomic<bool> measuring{false};
        zeq::SessionManager manager(nullptr);
        for (int h = 0; h < 2; ++h) {
            // The lambdas copy this pointer. Captured by reference it would dangle, as the
            // variable ends with this pass of the loop while the slots run on.
            auto* got = &received[h];
            manager.startHand(static_cast<zeq::HandId>(h), QString::fromStdString(gloves[h]->portPath()), 921600,
                              [&, got](zeq::HandWorker* w, int) {
                                  QObject::connect(
                                      w, &zeq::HandWorker::statusMessage, w,
                                      [&](const QString& line) {
                                          if (line.startsWith(QStringLiteral("MLP predictor loaded: "))) {
                                              // Atomic, since a direct connection runs the slot on
                                              // the thread that emits the message and there is one
                                              // such thread per hand.
                                              ++predictorHands;
                                          }
                                      },
                                      Qt::DirectConnection);
                                  // A direct connection stamps the frame on the emitting thread at
                                  // the moment of the signal. A queued one would add the wait for
                                  // an event loop to the latency.
                                  QObject::connect(
                                      w, &zeq::HandWorker::frameReady, w,
                                      [&, got](zeq::HandFrameSnapshot s) {
                                          // Frames from the warm-up, and those after the run ends,
                                          // are dropped here.
                                          if (!measuring.load()) return;
                                          // Taken before the lock, so waiting for the other hand
                                          // does not count as latency.
                                          const std::int64_t at = nowNs();
                                          std::lock_guard<std::mutex> lock(latencyMutex);
                                          got->push_back({s.frameCounter, at});
                                      },
                                      Qt::DirectConnection);
                              });
        }
        // Let both start sequences finish, then measure.
        QDeadlineTimer warmUp(3000);
        while (!warmUp.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Clears what the warm-up added, so the slow share covers the measured stretch only.
        for (auto* block : {&perf.left, &perf.right}) {
            block->batches.store(0);
            block->ikSolves.store(0);
        }
        measuring.store(true);
        QDeadlineTimer run(static_cast<qint64>(seconds * 1000));
        while (!run.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        measuring.store(false);
        for (auto* block : {&perf.left, &perf.right}) {
            // Read before stopAll, so that batches handled during shutdown stay out of the sums.
            batches += block->batches.load();
            solves += block->ikSolves.load();
        }
        // The sessions stop before the received lists are read below, where the mutex is no longer
        // taken.
        manager.stopAll();
        perf.flags.store(0);
        for (int h = 0; h < 2; ++h) {
            // A hand that cannot be aligned adds no latencies, and the frames counters drop with
            // it: with one hand left out, frames_per_s shows about 120 instead of 240.
            if (!sent[h]->alignWith(received[h])) continue;
            for (const auto& r : received[h]) {
                latencyMs.push_back(static_cast<double>(r.atNs - sent[h]->sentAt(r.counter)) / 1e6);
            }
        }
    }
    zeq::setHandProfileLibrary(nullptr);
    std::sort(latencyMs.begin(), latencyMs.end());
    // Needs the sorted list. The index is rounded down without interpolation: for 1200 frames,
    // 0.99 * 1199 = 1187.01 picks entry 1187. An empty list gives 0, so check the frames counter
    // before trusting a latency of 0.
    const auto quantile = [&](double q) {
        return latencyMs.empty() ? 0.0 : latencyMs[static_cast<std::size_t>(q * (latencyMs.size() - 1))];
    };
    state.counters["frames"] = static_cast<double>(latencyMs.size());
    // Divides by the length of one run, while the list gathers over all passes; this is right
    // because the benchmark is registered with a single iteration.
    state.counters["frames_per_s"] = static_cast<double>(latencyMs.size()) / seconds;
    state.counters["latency_p50_ms"] = quantile(0.50);
    state.counters["latency_p99_ms"] = quantile(0.99);
    state.counters["batches"] = static_cast<double>(batches);
    // The share of batches without a solve: 1200 batches with 1188 solves give 0.01. No batches at
    // all also gives 0.
    state.counters["slow_batch_share"] =
        batches ? 1.0 - static_cast<double>(solves) / static_cast<double>(batches) : 0.0;
    state.SetLabel("stand-in predictor on " + std::to_string(predictorHands.load()) + "/2 hands");
}
// The argument is the measured time in seconds. The benchmark's own time also covers setup and the
// 3 s warm-up, so it comes out above 8 s and says nothing about latency; read the counters
// instead.
BENCHMARK(BM_TwoGlovesReadToFrameReady)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
