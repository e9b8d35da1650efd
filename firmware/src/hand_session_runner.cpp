#include <zeq/fw/hand_session_runner.h>

#include <zeq/hand_worker.h>
#include <zeq/serial_io.h>
#include <zeq/worker_call.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <utility>

namespace zeq::fw {

namespace {

// The worker's reason when it stops before running a job.
QString stoppedText() {
    return QStringLiteral("采集已停止");
}

// Every report is queued to the application object, which lives in the
// main thread and outlives all jobs, and the context is looked at only
// there: a context destroyed between the post and the call can never be
// touched, and one queue keeps the reports of a job in their order.
void relay(const QPointer<QObject>& context, std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !fn) return;
    QMetaObject::invokeMethod(
        app,
        [context, fn = std::move(fn)] {
            if (!context.isNull()) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace

HandSessionRunner::HandSessionRunner(QObject* context) : context_(context) {}

void HandSessionRunner::setHooks(const HandSessionHooks& hooks) {
    hooks_ = hooks;
}

bool HandSessionRunner::hasHooks() const {
    return bool(hooks_.isStreaming) && bool(hooks_.workerFor);
}

bool HandSessionRunner::isHandReady(HandId hand) const {
    if (!hasHooks()) return false;
    if (!hooks_.isStreaming(hand)) return false;
    return hooks_.workerFor(hand) != nullptr;
}

bool HandSessionRunner::anyHandReady() const {
    return isHandReady(LeftHand) || isHandReady(RightHand);
}

QString HandSessionRunner::notReadyText() {
    return QStringLiteral("请先在主界面点击“开始”打开串口。本页会复用已打开串口，不会重新开串口。");
}

QString HandSessionRunner::handName(HandId hand) {
    return int(hand) == 1 ? QStringLiteral("右手") : QStringLiteral("左手");
}

bool HandSessionRunner::start(HandId hand, bool resumeStreaming, Job job, Done done, QString* error) const {
    if (!isHandReady(hand)) {
        if (error) *error = notReadyText();
        return false;
    }
    HandWorker* worker = hooks_.workerFor(hand);
    const QPointer<QObject> context = context_;
    // The completion is shared by the job and its not-run answer: exactly
    // one of them delivers it.
    auto complete = std::make_shared<Done>(std::move(done));
    const auto deliver = [context, complete](bool ok, const QString& message) {
        relay(context, [complete, ok, message] {
            if (*complete) (*complete)(ok, message);
        });
    };
    auto run = [worker, resumeStreaming, job = std::move(job), deliver] {
        QString message;
        const bool ok = worker->runExclusiveSerial(
            [&job](SerialIo& io) {
                if (job) job(io);
            },
            resumeStreaming, &message);
        deliver(ok, message);
    };
    // A worker whose thread ends before the job's turn never runs it; the
    // completion still arrives, with the worker's reason.
    if (!postToWorker(worker, std::move(run), [deliver] { deliver(false, stoppedText()); })) {
        deliver(false, stoppedText());
    }
    if (error && !error->isNull()) *error = QString();
    return true;
}

void HandSessionRunner::post(std::function<void()> fn) const {
    if (context_.isNull() || !fn) return;
    relay(context_, std::move(fn));
}

}  // namespace zeq::fw
