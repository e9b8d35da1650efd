#pragma once

// A hand worker in its own thread against a simulated glove on a
// pseudo-terminal, its status lines and frame count collected in the hand
// thread. Shared by the tests of the dump, of exclusive port access and of
// the hardware query.

#include "test_support.h"

#include <zeq/hand_profile_library.h>
#include <zeq/hand_worker.h>
#include <zeq/worker_call.h>

#include <glovesim/simulated_hand.h>

#include <zq_ik/zq_ik.h>

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace devtest {

// A sanitizer build starts a glove in several seconds.
inline constexpr int kLiveStartMs = 30000;

inline int liveProfileLoad(const char* path, char* buffer, std::int32_t capacity) {
    return zq_ik_profile_load(path, buffer, capacity);
}
inline const char* liveSeedText(int hand) {
    return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand));
}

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
    void SetUp() override {
        coreApp();
        ASSERT_TRUE(dataRoot_.isValid());
        qputenv("ZELORA_DATA_ROOT", dataRoot_.path().toUtf8());
        qunsetenv("ZEQ_SKIP_IK");
        library_.defaultCalibrationToml = &liveSeedText;
        library_.profileSave = &zq_ik_profile_save;
        library_.profileLoad = &liveProfileLoad;
        zeq::setHandProfileLibrary(&library_);
    }
    void TearDown() override {
        stopWorker();
        zeq::setHandProfileLibrary(nullptr);
        qunsetenv("ZELORA_DATA_ROOT");
    }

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
        worker_ = new zeq::HandWorker(id);
        worker_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, worker_,
                         [w = worker_] { w->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        QObject::connect(worker_, &zeq::HandWorker::statusMessage, worker_, [this, onStatus](const QString& s) {
            {
                std::lock_guard<std::mutex> lock(log_.mutex);
                log_.lines << s;
            }
            if (onStatus) onStatus(s);
        }, Qt::DirectConnection);
        QObject::connect(worker_, &zeq::HandWorker::frameReady, worker_, [this] {
            std::lock_guard<std::mutex> lock(log_.mutex);
            ++log_.frames;
        }, Qt::DirectConnection);
        QObject::connect(worker_, &zeq::HandWorker::finished, worker_, [this] {
            std::lock_guard<std::mutex> lock(log_.mutex);
            ++log_.finished;
        }, Qt::DirectConnection);
        QObject::connect(&thread_, &QThread::started, worker_, [w = worker_, port] { w->start(port, 921600); },
                         Qt::QueuedConnection);
        thread_.start();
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

    void stopWorker() {
        if (!worker_) return;
        worker_->requestStop();
        QMetaObject::invokeMethod(worker_, "stop", Qt::QueuedConnection);
        thread_.wait(20000);
        QCoreApplication::processEvents();
        delete worker_;
        worker_ = nullptr;
    }

    QTemporaryDir dataRoot_;
    zeq::HandProfileLibrary library_;
    QThread thread_;
    zeq::HandWorker* worker_ = nullptr;
    WorkerLog log_;
};

}  // namespace devtest
