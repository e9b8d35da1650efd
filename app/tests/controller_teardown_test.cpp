// A controller destroyed while a hand thread is still busy: the stop times
// out, and what that hand thread does afterwards (a frame, the hardware
// query's reply) must not reach the destroyed controller.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/hand_worker.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

namespace {

using apptest::Fakes;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::HandWorker;

constexpr int kShortStopWaitMs = 200;

TEST(ControllerTeardown, HandThreadOutlivingTheControllerNeverReachesIt) {
    ScopedAppEnvironment env;
    auto glove = apptest::makePtyGlove(1, 77);
    Fakes fakes;
    auto controller = std::make_unique<AppController>(fakes.services(kShortStopWaitMs));
    LogCollector log(*controller);
    ASSERT_TRUE(apptest::startOneGlove(*controller, *glove, zeq::RightHand)) << log.lines().join('\n').toStdString();
    HandWorker* worker = controller->handWorker(zeq::RightHand);
    ASSERT_NE(worker, nullptr);
    const QPointer<HandWorker> alive(worker);

    // The query's first attempt goes unanswered, so the hand thread sits in
    // it for seconds: far past the stop's wait.
    glove->injectFault(0x0001, glovesim::Fault::Silence, 1);
    controller->requestHardwareInfo(zeq::RightHand);
    ASSERT_TRUE(apptest::pumpUntil(
        [&] { return log.contains(QStringLiteral("[R] 硬件信息查询开始")); }, qttestutil::kHangMs))
        << log.lines().join('\n').toStdString();
    controller.reset();
    ASSERT_FALSE(alive.isNull()) << "the hand thread ended within the stop's wait";

    // The surviving hand thread's worker still emits: the frame hub must not run.
    zeq::HandFrameSnapshot snap;
    snap.hand = 1;
    emit worker->frameReady(snap);
    // The query ends and replies into nothing; then the worker and its
    // thread go away.
    EXPECT_TRUE(apptest::pumpUntil([&] { return alive.isNull(); }, 30000));
}

}  // namespace
