// The live solve as the guided calibration sees it: the time from the last
// announced capture (the thumb) to `finished`, which the user waits through
// after the last step, and how long a cancel takes to end a run while the
// four-finger stage computes.

#include <zeq/calib_solve_worker.h>

#include <calibsim/calibsim.h>
#include <qttestutil/event_loop.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

constexpr int kTimeoutMs = 600000;

struct Captures {
    QTemporaryDir dir;
    QString open, fist, repeated, thumb;
    bool ok = true;
    Captures() {
        calibsim::HandTruth truth;
        const auto write = [&](calibsim::Gesture g, double seconds, const char* name) {
            calibsim::GestureOptions o;
            o.duration_s = seconds;
            const QString path = dir.filePath(QLatin1String(name) + QStringLiteral(".npz"));
            QString error;
            ok = ok && calibsim::writeCapture(path, truth, g, o, &error);
            return path;
        };
        open = write(calibsim::Gesture::OpenStatic, 2.0, "open_static");
        fist = write(calibsim::Gesture::FistStatic, 2.0, "fist_static");
        repeated = write(calibsim::Gesture::RepeatedFist, 5.0, "repeated_fist");
        thumb = write(calibsim::Gesture::ThumbMotion, 5.0, "thumb_motion");
    }
};

// A worker on its own thread with a live run that has everything but the
// thumb capture.
struct LiveRun {
    QThread thread;
    zeq::CalibSolveWorker* worker = new zeq::CalibSolveWorker;
    QSignalSpy finished{worker, &zeq::CalibSolveWorker::finished};
    QSignalSpy progress{worker, &zeq::CalibSolveWorker::progress};
    QTemporaryDir out;

    LiveRun(const Captures& c) {
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        QMetaObject::invokeMethod(worker, "runLive", Qt::QueuedConnection, Q_ARG(int, 1),
                                  Q_ARG(QString, out.filePath(QStringLiteral("profile.bin"))));
        // A live run forgets earlier announcements when it starts.
        reached(QStringLiteral("等待平放、握拳采集完成…"));
        worker->notifyTake(QStringLiteral("open_static"), c.open);
        worker->notifyTake(QStringLiteral("fist_static"), c.fist);
        worker->notifyTake(QStringLiteral("repeated_fist"), c.repeated);
    }
    ~LiveRun() {
        worker->requestCancel();
        thread.quit();
        thread.wait();
    }
    bool reached(const QString& line) {
        return qttestutil::pumpUntil([&] {
            for (const auto& args : progress) {
                if (args.at(0).toString() == line) return true;
            }
            return finished.count() > 0;
        }, kTimeoutMs);
    }
};

void BM_LastTakeToFinished(benchmark::State& state) {
    qttestutil::coreApp();
    Captures c;
    if (!c.ok) {
        state.SkipWithError("captures not written");
        return;
    }
    bool solved = true;
    for (auto _ : state) {
        LiveRun run(c);
        run.reached(QStringLiteral("正在计算四指长度…"));
        QElapsedTimer clock;
        clock.start();
        run.worker->notifyTake(QStringLiteral("thumb_motion"), c.thumb);
        qttestutil::pumpUntil([&] { return run.finished.count() > 0; }, kTimeoutMs);
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) * 1e-9);
        solved = solved && run.finished.count() == 1 && run.finished.at(0).at(0).toBool();
    }
    // Until every stage solves the figure is the time to the failure.
    state.counters["solved"] = solved ? 1 : 0;
}
BENCHMARK(BM_LastTakeToFinished)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CancelLatencyDuringStage3(benchmark::State& state) {
    qttestutil::coreApp();
    Captures c;
    if (!c.ok) {
        state.SkipWithError("captures not written");
        return;
    }
    for (auto _ : state) {
        LiveRun run(c);
        run.reached(QStringLiteral("正在计算四指长度…"));
        QThread::msleep(200);  // well inside the four-finger search
        QElapsedTimer clock;
        clock.start();
        run.worker->requestCancel();
        qttestutil::pumpUntil([&] { return run.finished.count() > 0; }, kTimeoutMs);
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) * 1e-9);
    }
}
BENCHMARK(BM_CancelLatencyDuringStage3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
