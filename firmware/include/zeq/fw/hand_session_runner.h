#pragma once

// Runs a firmware maintenance job on the serial port that a streaming hand
// worker already holds: the job is queued into the hand thread, gets the port
// to itself there, and its outcome comes back to the thread of the runner's
// context (an upgrade service on the GUI thread). The runner is a small value:
// jobs carry a copy of it to post their reports back.

#include <zeq/fw/hand_session_hooks.h>
#include <zeq/hand_id.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace zeq::fw {

class SerialIo;

class HandSessionRunner {
public:
    using Job = std::function<void(SerialIo&)>;
    using Done = std::function<void(bool ok, const QString& message)>;

    // `context` lives in the application's main thread; null gives a runner
    // whose reports never arrive.
    explicit HandSessionRunner(QObject* context);

    void setHooks(const HandSessionHooks& hooks);
    bool hasHooks() const;
    bool isHandReady(HandId hand) const;
    bool anyHandReady() const;

    static QString notReadyText();
    static QString handName(HandId hand);

    // Queues `job` into the hand's worker thread. False (with notReadyText in
    // `error`) when the hand does not stream; then nothing runs and `done` is
    // never called. Once it returned true, `done` arrives exactly once while
    // the context lives, also when the worker ends before the job's turn.
    bool start(HandId hand, bool resumeStreaming, Job job, Done done, QString* error) const;

    // Any thread: runs `fn` in the context's thread unless the context is
    // gone by then. Calls from one thread arrive in the order posted.
    void post(std::function<void()> fn) const;

private:
    QPointer<QObject> context_;
    HandSessionHooks hooks_;
};

}  // namespace zeq::fw
