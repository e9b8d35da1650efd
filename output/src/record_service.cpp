/*
 * Records hand frames to disk on a thread of its own, as CSV or BVH. onWorkerFrame() puts frames
 * in a bounded queue; sessionLoop() opens a session, drains the queue through processFrame(), runs
 * afterDrain() after each pass and closes with finishSession(). The two subclasses supply those
 * steps and the message texts. The session thread leaves its result in end_, which
 * onSessionThreadFinished() reads after joining it and then reports. The queue is guarded by
 * queueMutex_, the opened folder by openedDirMutex_.
 */
#include <zeq/bvh_session.h>
#include <zeq/csv_session.h>
#include <zeq/record_service.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <chrono>

namespace zeq {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(500);

qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RecordService::RecordService(QObject* parent) : QObject(parent) {}

RecordService::~RecordService() {
    requestStop();
    if (thread_) {
        thread_->wait();
        delete thread_;
    }
}

void RecordService::setStorageDirectory(const QString& dir) { storageDirectory_ = dir.trimmed(); }

bool RecordService::startRecording() {
    if (running_) {
        // A second start during a running recording succeeds without effect; while the last one is
        // still saving it is refused, as both would share the queue and the writer.
        if (!stopRequested_.load()) return true;
        emit statusMessage(QStringLiteral("录制失败：上一段录制仍在保存"));
        return false;
    }
    if (storageDirectory_.isEmpty()) {
        emit statusMessage(noStorageText());
        return false;
    }
    running_ = true;
    {
        std::lock_guard lock(queueMutex_);
        queue_.clear();
    }
    stopRequested_.store(false);
    accepting_.store(false);
    recordedCount_.store(0);
    droppedCount_.store(0);
    end_ = SessionEnd{};
    sessionStorageDirectory_ = storageDirectory_;
    {
        std::lock_guard lock(openedDirMutex_);
        openedDir_.clear();
    }
    // The folder is captured by value, so a later setStorageDirectory() affects only the next
    // session.
    thread_ = QThread::create([this, dir = storageDirectory_] { sessionLoop(dir); });
    // finished is emitted from the session thread; the queued connection brings the slot to this
    // object's thread, where thread_ and running_ are handled.
    connect(thread_, &QThread::finished, this, &RecordService::onSessionThreadFinished, Qt::QueuedConnection);
    thread_->start(QThread::currentThread()->priority());
    return true;
}

void RecordService::requestStop() {
    accepting_.store(false);
    {
        // Setting the flag under the mutex keeps it from falling between the loop's check of its
        // wait condition and its sleep, where the wake-up would be lost.
        std::lock_guard lock(queueMutex_);
        stopRequested_.store(true);
    }
    wakeCondition_.notify_all();
}

void RecordService::stopAndWait(int timeoutMs) {
    requestStop();
    if (!thread_) return;
    // This only waits, without limit for a negative timeout; the thread object stays until
    // onSessionThreadFinished() or the destructor deletes it.
    thread_->wait(timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
}

bool RecordService::writesSession(const QString& folder) const {
    // A thread that has returned has closed its files; only its end report
    // is still to come.
    if (!thread_ || thread_->isFinished()) return false;
    // A folder that does not exist is no session being written: reading it
    // fails on its own.
    const QString target = QFileInfo(folder).canonicalFilePath();
    if (target.isEmpty()) return false;
    QString opened;
    {
        std::lock_guard lock(openedDirMutex_);
        opened = openedDir_;
    }
    if (!opened.isEmpty()) return QFileInfo(opened).canonicalFilePath() == target;
    // The folder is not known until openSession() has returned. Until then, an existing folder
    // directly under the storage directory counts as being written.
    const QString storage = QFileInfo(expandStorageDirectory(sessionStorageDirectory_)).canonicalFilePath();
    return !storage.isEmpty() && QFileInfo(target).absolutePath() == storage;
}

bool RecordService::waitForSessionEnd(int timeoutMs) {
    if (!thread_) return true;
    return thread_->wait(QDeadlineTimer(timeoutMs));
}

void RecordService::onWorkerFrame(const HandFrameSnapshot& snap) {
    if (!accepting_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(queueMutex_);
        // A full queue loses its oldest frame, not the new one, so the caller need not wait for
        // the disk; the loss is counted.
        if (queue_.size() >= kQueueCapacity) {
            queue_.pop_front();
            droppedCount_.fetch_add(1, std::memory_order_relaxed);
        }
        queue_.push_back(snap);
    }
    wakeCondition_.notify_one();
}

void RecordService::sessionLoop(QString storageDir) {
    QString dir;
    if (!openSession(storageDir, exportCoordFrame_.load(), &dir)) {
        // Nothing was recorded; the writer's reason (the folder and the
        // system's error) is reported before the end status.
        const QString error = finishSession().error;
        end_ = SessionEnd{};
        end_.error = error;
        return;
    }
    {
        std::lock_guard lock(openedDirMutex_);
        openedDir_ = dir;
    }
    // Frames that arrive before this point are ignored, not queued.
    accepting_.store(true);
    QMetaObject::invokeMethod(
        this,
        [this, dir] {
            emit recordingStarted(dir);
            emit statusMessage(startedText().arg(dir));
        },
        Qt::QueuedConnection);

    for (;;) {
        if (passHook_) passHook_();
        // Only the work is timed, not the idle wait, so that the slow-pass
        // log names real stalls.
        const qint64 passStart = monotonicNs();
        bool took = false;
        for (;;) {
            HandFrameSnapshot snap;
            {
                // The lock covers just the pop, so onWorkerFrame() can add frames while one is
                // being written.
                std::lock_guard lock(queueMutex_);
                if (queue_.empty()) break;
                snap = queue_.front();
                queue_.pop_front();
            }
            processFrame(snap, exportCoordFrame_.load());
            took = true;
        }
        const bool ok = afterDrain();
        const qint64 passNs = monotonicNs() - passStart;
        if (passNs > CsvRecordService::kSlowPassNs) logSlowPass(passNs);
        // A false from afterDrain() ends the session at once, whatever is still queued.
        if (!ok) break;

        std::unique_lock lock(queueMutex_);
        // A stop alone does not end the loop: frames queued before it are still processed, and
        // both conditions are tested under one lock.
        if (queue_.empty() && stopRequested_.load()) break;
        // A pass that took frames is followed by another at once. An idle wait ends after about
        // 500 ms, so afterDrain() still gets to flush during a pause in the frames.
        if (!took && queue_.empty()) {
            wakeCondition_.wait_for(lock, kIdleWait, [this] { return stopRequested_.load() || !queue_.empty(); });
        }
    }
    accepting_.store(false);
    end_ = finishSession();
}

void RecordService::onSessionThreadFinished() {
    QThread* finished = qobject_cast<QThread*>(sender());
    if (finished != thread_ || !thread_) return;
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    // Copied because a slot of recordingFinished may start a new recording, which resets end_;
    // running_ is already false by then.
    const SessionEnd end = end_;
    if (!end.error.isEmpty()) emit statusMessage(failedText().arg(end.error));
    running_ = false;
    stopRequested_.store(false);
    accepting_.store(false);
    recordedCount_.store(end.count);
    emit recordingFinished(static_cast<int>(end.count), end.dir);
    emit statusMessage(endText().arg(end.count).arg(droppedCount_.load()).arg(end.dir));
}

CsvRecordService::CsvRecordService(QObject* parent) : RecordService(parent) {}

CsvRecordService::~CsvRecordService() {
    // The session thread uses this class's members: join it before they go.
    stopAndWait(-1);
}

bool CsvRecordService::openSession(const QString& storageDir, int exportCoordFrame, QString* sessionDir) {
    writer_ = std::make_unique<CsvSessionWriter>();
    pairer_ = std::make_unique<CsvRowPairer>();
    nextSeq_ = 0;
    lastFlushNs_ = monotonicNs();
    // On failure the writer is kept, because sessionLoop() still calls finishSession() for its
    // error text.
    if (!writer_->begin(storageDir, exportCoordFrame)) return false;
    *sessionDir = writer_->sessionDir();
    return true;
}

void CsvRecordService::processFrame(const HandFrameSnapshot& snap, int exportCoordFrame) {
    pairer_->push(csvRowFromSnapshot(snap, exportCoordFrame), [this](CsvRowRecord& row) {
        row.outputSeq = ++nextSeq_;
        writer_->appendRow(row);
        publishCount(writer_->rowCount());
    });
}

bool CsvRecordService::afterDrain() {
    const qint64 now = monotonicNs();
    // The flush is skipped while the interval has not run out and no buffer has reached its
    // reserve, so a burst of rows can bring it forward.
    if (now - lastFlushNs_ <= kFlushIntervalNs && writer_->largestBuffer() < CsvSessionWriter::kBufferReserve)
        return true;
    lastFlushNs_ = now;
    return writer_->flushBuffers();
}

RecordService::SessionEnd CsvRecordService::finishSession() {
    SessionEnd end;
    if (writer_->isOpen()) {
        // Rows the pairer still holds must be appended before close(), and rowsOnDisk() is read
        // once writing is over.
        pairer_->finish([this](CsvRowRecord& row) {
            row.outputSeq = ++nextSeq_;
            writer_->appendRow(row);
        });
        end.dir = writer_->sessionDir();
        writer_->close();
        end.count = writer_->rowsOnDisk();
    }
    // Read before the writer is released, and also when it never opened, which is how the reason
    // for a failed start gets out.
    end.error = writer_->errorText();
    writer_.reset();
    pairer_.reset();
    return end;
}

void CsvRecordService::logSlowPass(qint64 passNs) {
    QFile log(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("perf_log.txt")));
    if (!log.open(QIODevice::Append | QIODevice::Text)) return;
    const QString entry = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                          QStringLiteral(" drain iter slow us=%1 seq=%2\n").arg(passNs / 1000).arg(nextSeq_);
    log.write(entry.toUtf8());
}

QString CsvRecordService::noStorageText() const { return QStringLiteral("录制失败：存储目录未设置"); }
QString CsvRecordService::startedText() const { return QStringLiteral("CSV 录制已开始: %1"); }
QString CsvRecordService::failedText() const { return QStringLiteral("CSV 录制失败: %1"); }
// onSessionThreadFinished() fills the markers in the order count, drops, folder; a changed text
// must keep all three in these roles.
QString CsvRecordService::endText() const { return QStringLiteral("CSV 录制结束 rows=%1 drops=%2 dir=%3"); }

BvhRecordService::BvhRecordService(QObject* parent) : RecordService(parent) {}

// Joined here because the loop calls this class's overrides and uses writer_, both gone once the
// base destructor runs.
BvhRecordService::~BvhRecordService() { stopAndWait(-1); }

bool BvhRecordService::openSession(const QString& storageDir, int, QString* sessionDir) {
    writer_ = std::make_unique<BvhSessionWriter>();
    if (!writer_->open(storageDir)) return false;
    *sessionDir = writer_->sessionDir();
    return true;
}

void BvhRecordService::processFrame(const HandFrameSnapshot& snap, int exportCoordFrame) {
    writer_->addSnapshot(snap, exportCoordFrame);
    publishCount(writer_->frameCount());
}

bool BvhRecordService::afterDrain() { return writer_->errorText().isEmpty(); }

RecordService::SessionEnd BvhRecordService::finishSession() {
    SessionEnd end;
    const bool ok = writer_->finish();
    end.count = writer_->frameCount();
    // The folder is given only for a session that finished without error; the count is reported
    // either way.
    end.dir = ok ? writer_->sessionDir() : QString();
    end.error = ok ? QString() : writer_->errorText();
    writer_.reset();
    return end;
}

QString BvhRecordService::noStorageText() const { return QStringLiteral("BVH 录制失败：存储目录未设置"); }
QString BvhRecordService::startedText() const { return QStringLiteral("BVH 录制已开始: %1"); }
QString BvhRecordService::failedText() const { return QStringLiteral("BVH 录制失败: %1"); }
QString BvhRecordService::endText() const { return QStringLiteral("BVH 录制结束 frames=%1 drops=%2 dir=%3"); }

}  // namespace zeq
