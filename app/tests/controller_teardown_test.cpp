// A controller destroyed while a hand thread is still busy: the stop times
// out, and what that hand thread does afterwards (a frame, the hardware
// query's reply) must not reach the destroyed controller. Nor do its own
// services, which still report while they are destroyed after its body.

#include "live_controller_support.h"

#include <zeq/app_controller.h>
#include <zeq/hand_worker.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace {

using apptest::Fakes;
using apptest::LogCollector;
using apptest::ScopedAppEnvironment;
using zeq::AppController;
using zeq::HandWorker;

constexpr int kShortStopWaitMs = 200;

// Holds the thread that reaches it until the test opens it.
struct Gate {
    void hold() {
        held = true;
        opened.wait_for(std::chrono::milliseconds(qttestutil::kHangMs));
    }
    void open() { std::call_once(once, [this] { promise.set_value(); }); }

    std::atomic<bool> held{false};
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::once_flag once;
};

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

    // The hand thread is held at the start of the hardware query until the
    // controller is gone, so the stop's wait runs out however slowly this
    // thread gets there.
    const auto gate = std::make_shared<Gate>();
    const struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->open(); }
    } openOnExit{gate};
    QObject::connect(
        worker, &HandWorker::statusMessage, worker,
        [gate](const QString& line) {
            if (line.contains(QStringLiteral("硬件信息查询开始"))) gate->hold();
        },
        Qt::DirectConnection);
    controller->requestHardwareInfo(zeq::RightHand);
    ASSERT_TRUE(apptest::pumpUntil([&] { return gate->held.load(); }, qttestutil::kHangMs))
        << log.lines().join('\n').toStdString();
    controller.reset();
    gate->open();
    ASSERT_FALSE(alive.isNull()) << "the hand thread ended within the stop's wait";

    // The surviving hand thread's worker still emits: the frame hub must not run.
    zeq::HandFrameSnapshot snap;
    snap.hand = 1;
    emit worker->frameReady(snap);
    // The query ends and replies into nothing; then the worker and its
    // thread go away.
    EXPECT_TRUE(apptest::pumpUntil([&] { return alive.isNull(); }, qttestutil::kHangMs));
}

// The real playback coordinator closes its session as it is destroyed, after
// the services built later than it already are: the controller must not
// handle that (its handler would publish a state made from destroyed parts).
TEST(ControllerTeardown, ServicesGoingAwayNeverReachTheController) {
    ScopedAppEnvironment env;
    Fakes fakes;
    zeq::AppControllerServices services = fakes.services();
    services.playback = nullptr;
    auto controller = std::make_unique<AppController>(std::move(services));
    QObject listener;
    QStringList heard;
    QObject::connect(controller.get(), &AppController::stateChanged, &listener,
                     [&heard](const zeq::AppState&) { heard << QStringLiteral("stateChanged"); });
    QObject::connect(controller.get(), &AppController::logMessage, &listener,
                     [&heard](const QString& line) { heard << line; });
    controller.reset();
    EXPECT_TRUE(heard.isEmpty()) << heard.join('\n').toStdString();
}

}  // namespace
