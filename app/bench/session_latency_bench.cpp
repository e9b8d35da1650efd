// Glove send → hub latency: two simulated gloves on pseudo-terminals stream
// at 120 Hz into a live two-glove session of the controller. The simulator
// stamps each frame as it goes onto the line; a view sink stamps it when the
// hub asks for a repaint, just after the frame is in its hand's buffer.
// Goal: p99 below 8.3 ms (one frame period at 120 Hz).

#include <qttestutil/event_loop.h>

#include <zeq/app_controller.h>
#include <zeq/hand_frame_double_buffer.h>
#include <zeq/hand_viz_sink.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using zeq::AppController;
using zeq::HandFrameDoubleBuffer;
using zeq::HandFrameSnapshot;

// An upper bound only: the wait ends as soon as both hands have published a frame.
constexpr int kStartWaitMs = 30000;
// At 120 Hz, 5 s give about 600 frames per hand, so p99 rests on roughly a dozen of the 1200
// samples.
constexpr int kMeasureMs = 5000;

// Steady, so a change of the wall clock cannot show up as latency. The send stamps subtracted from
// it later must come from the same clock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using qttestutil::coreApp;
using qttestutil::pumpFor;
using qttestutil::pumpUntil;

// Stamps every newly published frame of either buffer. Both hand threads
// call in; whichever sees a new sequence first stamps it, never before the
// hub published it.
class StampingSink : public zeq::HandVizSink {
public:
    // Borrows the controller's two adjacent buffers, left then right; they must outlive the sink.
    explicit StampingSink(const HandFrameDoubleBuffer* buffers) : buffers_(buffers) {}

    void onPlaybackFrame(const HandFrameSnapshot&) override {}
    void applyViewConfig(const QString&, bool, bool, bool, const QString&, double, const QString&,
                         const QString&, const QString&, bool) override {}
    void setAhrsOrientation(int, char, bool, bool, const QQuaternion&) override {}
    void setForearmPose(char, bool, bool, const QVector3D&, const QQuaternion&, const QVector3D&,
                        const QVector3D&, bool) override {}
    void setBodyJoints(bool, const std::vector<QVector3D>&, const std::vector<int>&,
                       const std::vector<QString>&, const std::vector<QQuaternion>&) override {}
    void clearFrames() override {}
    void setEmbedVisible(bool) override {}

    void requestRepaint() override {
        const std::int64_t at = nowNs();
        std::lock_guard<std::mutex> lock(mutex_);
        // The call does not say which hand published, so both buffers are checked.
        for (int b = 0; b < 2; ++b) {
            std::int32_t counter = 0;
            const auto read = buffers_[b].readWith([&](const HandFrameSnapshot& s) { counter = s.frameCounter; },
                                                   lastSequence_[b]);
            // A read that brings nothing leaves the last sequence as it was, so the next call
            // tries again from there.
            if (!read.ok) continue;
            // Moves on even while recording is off, so frames already seen during start-up are not
            // recorded once it is switched on.
            lastSequence_[b] = read.sequence;
            if (recording_) received_[b].push_back({counter, at});
        }
    }

    // Takes the same lock as requestRepaint, so no sample is added after record(false) has
    // returned.
    void record(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = on;
    }
    // Returns a copy made under the lock, so the caller can walk it without holding up the hand
    // threads.
    std::vector<glovesim::StreamTiming::Received> received(int buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_[buffer];
    }

private:
    const HandFrameDoubleBuffer* buffers_;
    std::mutex mutex_;
    bool recording_ = false;
    std::uint64_t lastSequence_[2] = {0, 0};
    std::array<std::vector<glovesim::StreamTiming::Received>, 2> received_;
};

// Builds one simulated glove whose hand shape and motion come from the same parameters, and starts
// it. Gives null if it does not start. The timing table is only borrowed and must outlive the
// glove.
std::unique_ptr<glovesim::PtyGlove> startGlove(std::uint8_t hand, std::uint32_t seed,
                                               glovesim::StreamTiming* timing) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
    // Set before start, so that the stream is timed from its first frame.
    glove->setStreamSource(glovesim::timedSource(glovesim::handMotionSource(params), timing));
    if (!glove->start()) return nullptr;
    return glove;
}

// Takes the values by copy because it sorts them. The rank is rounded to the nearest: 11 values at
// q = 0.99 give 9.9 + 0.5 = 10.4, so index 10, the largest. An empty list gives 0.
double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1) + 0.5));
    return values[index];
}

// Runs a whole two-glove session: start the gloves, wait until both hands publish, record for a
// fixed time, stop, then pair each received frame with its send time by frame counter.
void BM_GloveSendToHubLatencyTwoGloves(benchmark::State& state) {
    coreApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("new_zelora"));
    // Keep the user's own settings and data out of the way.
    QTemporaryDir settingsDir;
    QTemporaryDir dataRoot;
    // Redirects both formats and both scopes, so that machine-wide settings cannot change the
    // result either.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(format, QSettings::SystemScope, settingsDir.path());
    }
    qputenv("ZELORA_DATA_ROOT", dataRoot.path().toUtf8());

    // Large: the timing tables hold 16384 atomics each.
    auto timing = std::make_unique<std::array<glovesim::StreamTiming, 2>>();
    // Declared after the timing tables, so the gloves are destroyed before the tables they write
    // to.
    auto left = startGlove(0, 201, &(*timing)[0]);
    auto right = startGlove(1, 202, &(*timing)[1]);
    if (!left || !right) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }

    std::vector<double> latenciesMs;
    for (auto _ : state) {
        AppController controller;
        StampingSink sink(controller.frameBuffers());
        controller.attachVizSink(&sink);
        controller.login(QStringLiteral("bench"), nullptr);
        controller.setHandTopology(1);
        controller.setLeftPort(QString::fromStdString(left->portPath()));
        controller.setRightPort(QString::fromStdString(right->portPath()));
        controller.startSession();
        const HandFrameDoubleBuffer* buffers = controller.frameBuffers();
        // A sequence above 0 means that the buffer has had a frame. Waiting for both keeps port
        // opening and start-up out of the measurement.
        if (!pumpUntil([&] { return buffers[0].sequence.load() > 0 && buffers[1].sequence.load() > 0; },
                       kStartWaitMs)) {
            state.SkipWithError("the gloves did not stream");
            break;
        }
        sink.record(true);
        // Keeps the GUI thread's event loop running during the measurement while the hand threads
        // deliver frames.
        pumpFor(kMeasureMs);
        sink.record(false);
        controller.stopSession();
        // The sink is declared after the controller and so destroyed before it; detaching it here
        // leaves the controller no pointer to a dead sink.
        controller.attachVizSink(nullptr);

        for (int hand = 0; hand < 2; ++hand) {
            const std::vector<glovesim::StreamTiming::Received> received = sink.received(hand);
            glovesim::StreamTiming& t = (*timing)[hand];
            // The received counters have to be matched to the simulator's stream before sentAt can
            // look them up.
            if (!t.alignWith(received)) {
                state.SkipWithError("frame counters do not match the simulator's stream");
                break;
            }
            // Nanoseconds to milliseconds: a difference of 2,500,000 becomes 2.5. Both hands go
            // into one list, so the percentiles cover them together.
            for (const auto& r : received) latenciesMs.push_back((r.atNs - t.sentAt(r.counter)) * 1e-6);
        }
    }
    qunsetenv("ZELORA_DATA_ROOT");

    state.counters["frames"] = static_cast<double>(latenciesMs.size());
    state.counters["p50_ms"] = percentile(latenciesMs, 0.50);
    state.counters["p99_ms"] = percentile(latenciesMs, 0.99);
    state.counters["max_ms"] = percentile(latenciesMs, 1.0);
    // Shown beside the measured p99 for the reader; nothing here compares the two.
    state.counters["goal_p99_ms"] = 8.3;
}
// One pass already holds hundreds of frames and lasts over 5 s, so it is not repeated. Real time
// is used because the pass mostly waits, which CPU time would not show.
BENCHMARK(BM_GloveSendToHubLatencyTwoGloves)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
