// The frame hub: every live frame passes here on its hand thread, lands in
// its hand's double buffer and wakes the readers; the user interface is fed
// from the GUI thread at most every 50 ms per hand.

#include <zeq/app_controller.h>

#include "ui_frame_timer.h"

#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/i_body_ik_service.h>
#include <zeq/i_output_coordinator.h>
#include <zeq/i_viz_frame_publisher.h>

#include <QTimer>

#include <chrono>
#include <thread>

namespace zeq {

namespace {

const QString kStreamingText = QStringLiteral("运行中");

// Milliseconds of the steady clock: the throttles compare differences only,
// and a wall-clock step back would hold them shut.
std::int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int bufferIndexOf(int hand) { return hand == 0 ? 0 : 1; }

}  // namespace

void AppController::onHandFrame(const HandFrameSnapshot& snap, std::uint64_t generation,
                                int portIndex) {
    if (sessionGeneration_.load(std::memory_order_acquire) != generation) return;
    // Counted in before the hold is read: entering playback sets the hold
    // and then waits for this count, so either we see the hold here or the
    // playback waits for our write to end (both sides sequentially
    // consistent).
    hubWritersInside_.fetch_add(1, std::memory_order_seq_cst);
    if (liveFrameHold_.load(std::memory_order_seq_cst)) {
        hubWritersInside_.fetch_sub(1, std::memory_order_release);
        output_->feedRecorders(snap);
        return;
    }
    const int index = bufferIndexOf(snap.hand);
    if (!claimBuffer(index, generation, portIndex)) {
        hubWritersInside_.fetch_sub(1, std::memory_order_release);
        return;
    }
    buffers_[index].write(snap);
    hubWritersInside_.fetch_sub(1, std::memory_order_release);

    PerfCounters& perf = PerfCounters::instance();
    if (perf.flags.load(std::memory_order_relaxed) & PerfCounters::kMeasureStages) {
        const auto start = std::chrono::steady_clock::now();
        output_->pushHandFrame(snap);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        perf.forHand(index).pendingOutputPushUs.fetch_add(
            static_cast<std::uint32_t>(us > 0 ? us : 0), std::memory_order_relaxed);
    } else {
        output_->pushHandFrame(snap);
    }
    output_->feedRecorders(snap);
    vizPublisher_->schedule();
    scheduleUiDelivery();
    if (HandVizSink* sink = vizSink_.load(std::memory_order_acquire)) sink->requestRepaint();
}

// One writer per buffer: the first glove of a hand in a session keeps its
// buffer; a second glove reporting the same hand is dropped until the
// session stops on the conflict. A claim of an older session never takes a
// buffer from a newer one.
bool AppController::claimBuffer(int bufferIndex, std::uint64_t generation, int portIndex) {
    const std::uint64_t mine = (generation + 1) * 2 + (portIndex == 0 ? 0 : 1);
    std::atomic<std::uint64_t>& writer = bufferWriter_[bufferIndex];
    std::uint64_t current = writer.load(std::memory_order_acquire);
    while (current != mine) {
        if (current != 0 && current / 2 >= generation + 1) return false;
        if (writer.compare_exchange_weak(current, mine, std::memory_order_acq_rel)) return true;
    }
    return true;
}

void AppController::waitForHubWriters() {
    // A buffer write is one snapshot copy: a few microseconds. The bound
    // only keeps a preempted hand thread from stalling the GUI thread.
    constexpr auto kMaxWait = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    while (hubWritersInside_.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            emit logMessage(QStringLiteral("[hub] 等待手线程写入结束超时"));
            return;
        }
        std::this_thread::yield();
    }
}

void AppController::resetFrameBuffers() {
    for (HandFrameDoubleBuffer& buffer : buffers_) buffer.reset();
    lastDeliveredSeq_[0] = lastDeliveredSeq_[1] = 0;
}

void AppController::scheduleUiDelivery() {
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        if (deliveryPending_) return;
        deliveryPending_ = true;
    }
    // The timer lives on the GUI thread and may only be started there.
    if (uiFrameTimer_) static_cast<UiFrameTimer*>(uiFrameTimer_)->startSoon();
}

void AppController::onUiTimer() {
    if (liveFrameHold_.load()) {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        deliveryPending_ = false;
        return;
    }
    deliverUiFrames();
}

void AppController::deliverUiFrames() {
    const std::int64_t now = steadyMs();
    const bool urgent = !(state_.liveFrameSeen && state_.statusText == kStreamingText);
    bool due = false;
    for (int index = 0; index < 2; ++index) {
        const std::uint64_t sequence = buffers_[index].sequence.load(std::memory_order_acquire);
        if (sequence == lastDeliveredSeq_[index]) continue;
        if (!urgent && now - lastStatusFrameMs_[index] < kStatusFrameSpacingMs) {
            due = true;
            continue;
        }
        HandFrameSnapshot snap;
        const auto read = buffers_[index].read(&snap, lastDeliveredSeq_[index]);
        if (!read.ok) continue;
        lastDeliveredSeq_[index] = read.sequence;
        publishUiFrame(snap);
    }

    std::lock_guard<std::mutex> lock(deliveryMutex_);
    if (due) {
        deliveryPending_ = true;
        uiFrameTimer_->start(static_cast<int>(kStatusFrameSpacingMs));
        return;
    }
    // Checked under the mutex: a frame published after this check finds the
    // flag clear once we let go and schedules its own delivery.
    bool newer = false;
    for (int index = 0; index < 2; ++index) {
        newer = newer ||
                buffers_[index].sequence.load(std::memory_order_acquire) != lastDeliveredSeq_[index];
    }
    deliveryPending_ = newer;
    if (newer) uiFrameTimer_->start(0);
}

void AppController::publishUiFrame(const HandFrameSnapshot& snap) {
    bool changed = false;
    if (!state_.liveFrameSeen) {
        state_.liveFrameSeen = true;
        changed = true;
    }
    if (state_.statusText != kStreamingText) {
        state_.statusText = kStreamingText;
        changed = true;
    }
    if (changed) emitStateChanged();

    const bool left = snap.hand == 0;
    const bool forearmMissing = snap.ikValid && !snap.forearmValid;
    if (bodyIk_->forearmMissing(left) != forearmMissing) {
        bodyIk_->setForearmMissing(left, forearmMissing);
        emit bodyIkForearmHintChanged();
    }

    const std::int64_t now = steadyMs();
    const int index = bufferIndexOf(snap.hand);
    if (now - lastStatusFrameMs_[index] >= kStatusFrameSpacingMs) {
        lastStatusFrameMs_[index] = now;
        emit statusFrame(snap);
    }
    if (output_->isRecording() && now - lastRecordingProgressMs_ >= kRecordingProgressSpacingMs) {
        lastRecordingProgressMs_ = now;
        refreshRecordingState();
    }
}

bool AppController::isForearmMissing(HandId hand) const {
    if (!isHandActive(hand)) return false;
    bool ikValid = false;
    bool forearmValid = false;
    const auto read = buffers_[bufferIndexOf(hand)].readWith([&](const HandFrameSnapshot& s) {
        ikValid = s.ikValid != 0;
        forearmValid = s.forearmValid != 0;
    });
    return read.ok && ikValid && !forearmValid;
}

void AppController::resetHubState() {
    for (HandFrameDoubleBuffer& buffer : buffers_) buffer.reset();
    lastDeliveredSeq_[0] = lastDeliveredSeq_[1] = 0;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        deliveryPending_ = false;
    }
    uiFrameTimer_->stop();
}

}  // namespace zeq
