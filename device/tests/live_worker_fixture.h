#pragma once

// A hand worker in its own thread against a simulated glove on a
// pseudo-terminal, its status lines and frame count collected in the hand
// thread. Shared by the tests of the dump, of exclusive port access and of
// the hardware query.

#include "test_support.h"

#include <qttestutil/live_hand_worker.h>

#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <glovesim/simulated_hand.h>

#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace devtest {

// A sanitizer build starts a glove in several seconds.
inline constexpr int kLiveStartMs = 30000;

struct WorkerLog {
    mutable std::mutex mutex;
    QStringList lines;
    int frames = 0;
    int finished = 0;

    QStringList snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    int frameCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    int finishedCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }
    bool has(const QString& line) const { return snapshot().contains(line); }
};

class LiveWorker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setting_.valid()); }
    void TearDown() override { stopWorker(); }

    // A glove of hand `hand` with the simulator's motion; `shape` may change
    // its parameters, `wrap` its stream source.
    std::unique_ptr<glovesim::PtyGlove> makeGlove(
        std::uint8_t hand, std::uint32_t seed,
        const std::function<void(glovesim::SimGloveParams&)>& shape = {},
        const std::function<glovesim::StreamSource(glovesim::StreamSource)>& wrap = {}) {
        const glovesim::HandParams params = glovesim::inventHandParams(seed);
        glovesim::SimGloveParams p = glovesim::simulatedGloveParams(params, hand, seed);
        if (shape) shape(p);
        auto glove = std::make_unique<glovesim::PtyGlove>(p);
        glovesim::StreamSource source = glovesim::handMotionSource(params);
        glove->setStreamSource(wrap ? wrap(std::move(source)) : std::move(source));
        EXPECT_TRUE(glove->start());
        return glove;
    }

    // `onStatus`, when given, also runs in the hand thread on every status line.
    void startWorker(const QString& port, zeq::HandId id = zeq::RightHand,
                     std::function<void(const QString&)> onStatus = {}) {
        qttestutil::HandWorkerHooks hooks;
        hooks.status = [this, onStatus](const QString& s) {
            {
                std::lock_guard<std::mutex> lock(log_.mutex);
                log_.lines << s;
            }
            if (onStatus) onStatus(s);
        };
        hooks.frame = [this](const zeq::HandFrameSnapshot&) {
            std::lock_guard<std::mutex> lock(log_.mutex);
            ++log_.frames;
        };
        hooks.finished = [this] {
            std::lock_guard<std::mutex> lock(log_.mutex);
            ++log_.finished;
        };
        worker_ = qttestutil::startHandWorker(thread_, id, port, hooks);
    }

    // Started and delivering frames.
    void startStreaming(const glovesim::PtyGlove& glove, zeq::HandId id = zeq::RightHand) {
        startWorker(QString::fromStdString(glove.portPath()), id);
        ASSERT_TRUE(pumpUntil([&] { return log_.frameCount() >= 5 || log_.finishedCount() > 0; }, kLiveStartMs))
            << log_.snapshot().join('\n').toStdString();
        ASSERT_EQ(log_.finishedCount(), 0) << log_.snapshot().join('\n').toStdString();
    }

    bool framesFlow(int more = 5, int timeoutMs = kHangMs) {
        const int frames = log_.frameCount();
        return pumpUntil([&] { return log_.frameCount() >= frames + more; }, timeoutMs);
    }

    // Runs `job` in the hand thread and waits for it.
    bool inWorker(const std::function<void()>& job) { return zeq::callInWorker(worker_, job); }

    void stopWorker() { EXPECT_TRUE(qttestutil::stopHandWorker(thread_, worker_)) << "the hand thread did not end"; }

    qttestutil::LiveHandSetting setting_;
    QThread thread_;
    zeq::HandWorker* worker_ = nullptr;
    WorkerLog log_;
};

}  // namespace devtest
