#pragma once

// Hand workers of a test against live (simulated) gloves: the setting every
// worker needs, a scratch data root and the hand IK's profile functions, and
// a worker in its own thread, wired the way the application wires one. The
// hooks run in the hand thread, directly from the worker's signals. Users
// link zelora_device.

#include <qttestutil/event_loop.h>

#include <zeq/hand_id.h>
#include <zeq/hand_profile_library.h>
#include <zeq/hand_worker.h>

#include <zq_ik/zq_ik.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

namespace qttestutil {

// While alive: ZELORA_DATA_ROOT names a fresh folder, the IK runs
// (ZEQ_SKIP_IK unset) and the workers load and save profiles through the
// hand IK library.
class LiveHandSetting {
public:
    LiveHandSetting() {
        coreApp();
        qputenv("ZELORA_DATA_ROOT", dataRoot_.path().toUtf8());
        qunsetenv("ZEQ_SKIP_IK");
        library_.defaultCalibrationToml = &seedText;
        library_.profileSave = &zq_ik_profile_save;
        library_.profileLoad = &profileLoad;
        zeq::setHandProfileLibrary(&library_);
    }
    ~LiveHandSetting() {
        zeq::setHandProfileLibrary(nullptr);
        qunsetenv("ZELORA_DATA_ROOT");
    }
    LiveHandSetting(const LiveHandSetting&) = delete;
    LiveHandSetting& operator=(const LiveHandSetting&) = delete;

    bool valid() const { return dataRoot_.isValid(); }
    QString dataRoot() const { return dataRoot_.path(); }

private:
    static int profileLoad(const char* path, char* buffer, std::int32_t capacity) {
        return zq_ik_profile_load(path, buffer, capacity);
    }
    static const char* seedText(int hand) { return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand)); }

    QTemporaryDir dataRoot_;
    zeq::HandProfileLibrary library_;
};

struct HandWorkerHooks {
    std::function<void(const QString&)> status;
    std::function<void(const zeq::HandFrameSnapshot&)> frame;
    std::function<void()> finished;
};

// A worker for `hand` on `thread`, started on `port` once the thread runs.
// `configure` may set the worker up before it moves to its thread.
inline zeq::HandWorker* startHandWorker(QThread& thread, zeq::HandId hand, const QString& port,
                                        const HandWorkerHooks& hooks,
                                        const std::function<void(zeq::HandWorker&)>& configure = {}) {
    auto* worker = new zeq::HandWorker(hand);
    if (configure) configure(*worker);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker,
                     [worker] { worker->moveToThread(QCoreApplication::instance()->thread()); },
                     Qt::DirectConnection);
    if (hooks.status)
        QObject::connect(worker, &zeq::HandWorker::statusMessage, worker, hooks.status, Qt::DirectConnection);
    if (hooks.frame)
        QObject::connect(worker, &zeq::HandWorker::frameReady, worker, hooks.frame, Qt::DirectConnection);
    if (hooks.finished)
        QObject::connect(worker, &zeq::HandWorker::finished, worker, hooks.finished, Qt::DirectConnection);
    QObject::connect(&thread, &QThread::started, worker, [worker, port] { worker->start(port, 921600); },
                     Qt::QueuedConnection);
    thread.start();
    return worker;
}

// Stops the worker the way the application does, ends its thread and
// deletes it; a null worker is left alone. False when the thread is still
// running after `waitMs` (the hang bound unless a test of this helper
// shortens it): the worker is then left to it, since freeing it under a
// running thread would turn a hang into a use after free.
[[nodiscard]] inline bool stopHandWorker(QThread& thread, zeq::HandWorker*& worker, int waitMs = kHangMs) {
    if (!worker) return true;
    worker->requestStop();
    QMetaObject::invokeMethod(worker, "stop", Qt::QueuedConnection);
    if (!thread.wait(waitMs)) return false;
    QCoreApplication::processEvents();
    delete worker;
    worker = nullptr;
    return true;
}

}  // namespace qttestutil
