#pragma once

// Turns the live hand frames into one recording session on disk at a time.
// The hand threads only queue copies of their frames (bounded, the oldest
// dropped when full); one session thread per session drains the queue and
// does all the disk work. Status and the start and end of a session are
// reported on the owner's (GUI) thread.

#include <zeq/hand_frame_snapshot.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace zeq {

class BvhSessionWriter;
class CsvSessionWriter;
class CsvRowPairer;

class RecordService : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kQueueCapacity = 2048;
    static constexpr int kDestructionWaitMs = 3000;

    explicit RecordService(QObject* parent = nullptr);
    // Joins the session thread: a session still writing at exit completes.
    ~RecordService() override;

    void setStorageDirectory(const QString& dir);
    QString storageDirectory() const { return storageDirectory_; }
    void setExportCoordFrame(int frame) { exportCoordFrame_.store(frame); }

    // False when refused (no storage folder, or the last session still
    // saving); the refusal is reported as a status message. A start while
    // this recorder already records is accepted and does nothing.
    bool startRecording();
    void requestStop();
    // Returns as soon as the session thread has ended, or after timeoutMs
    // (-1: no limit). The end is reported later, from the event loop.
    void stopAndWait(int timeoutMs);
    // Whether folder is, or may be, the session this recorder's thread
    // still writes or closes: the folder it opened, whether or not it was
    // asked to stop, and also before its start has been reported; while the
    // thread is still making its session, any folder in its storage folder.
    // Paths are compared as canonical paths, so that a link or a trailing
    // slash names the same folder.
    bool writesSession(const QString& folder) const;
    // Waits, at most timeoutMs, for the session thread to end, its files
    // written and closed; true once none runs. The end is reported later,
    // from the event loop.
    bool waitForSessionEnd(int timeoutMs);

    // Hand threads.
    void onWorkerFrame(const HandFrameSnapshot& snap);

    bool isRecording() const { return accepting_.load(); }
    // A session is open or its end has not been reported yet.
    bool isBusy() const { return running_; }
    qint64 recordedCount() const { return recordedCount_.load(); }
    quint64 droppedCount() const { return droppedCount_.load(); }

    // Runs on the session thread before every pass; tests hold the thread
    // in it to stand for a slow disk.
    void setPassHook(std::function<void()> hook) { passHook_ = std::move(hook); }

signals:
    void recordingStarted(QString sessionDir);
    void recordingFinished(int count, QString sessionDir);
    void statusMessage(QString msg);

protected:
    struct SessionEnd {
        qint64 count = 0;
        QString dir;  // empty when nothing usable was written
        QString error;
    };

    // Session thread.
    virtual bool openSession(const QString& storageDir, int exportCoordFrame, QString* sessionDir) = 0;
    virtual void processFrame(const HandFrameSnapshot& snap, int exportCoordFrame) = 0;
    // After each drain; false ends the session (a write failed).
    virtual bool afterDrain() { return true; }
    virtual SessionEnd finishSession() = 0;
    virtual void logSlowPass(qint64 passNs) {}

    virtual QString noStorageText() const = 0;
    virtual QString startedText() const = 0;  // %1 the folder
    virtual QString failedText() const = 0;   // %1 the error
    virtual QString endText() const = 0;      // %1 count, %2 drops, %3 folder

    void publishCount(qint64 n) { recordedCount_.store(n); }

private:
    void sessionLoop(QString storageDir);
    void onSessionThreadFinished();

    std::mutex queueMutex_;
    std::condition_variable wakeCondition_;
    std::deque<HandFrameSnapshot> queue_;
    QThread* thread_ = nullptr;
    QString storageDirectory_;
    QString sessionStorageDirectory_;  // owner thread: where the running session was made
    // The folder the session thread opened, published as soon as it is open
    // (before the start is reported); empty while it is still opening.
    mutable std::mutex openedDirMutex_;
    QString openedDir_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> accepting_{false};
    bool running_ = false;  // owner thread only
    std::atomic<int> exportCoordFrame_{1};
    std::atomic<qint64> recordedCount_{0};
    std::atomic<quint64> droppedCount_{0};
    std::function<void()> passHook_;
    SessionEnd end_;  // written by the session thread before it ends
};

class CsvRecordService final : public RecordService {
    Q_OBJECT

public:
    explicit CsvRecordService(QObject* parent = nullptr);
    ~CsvRecordService() override;

    static constexpr qint64 kFlushIntervalNs = 499'000'000;
    static constexpr qint64 kSlowPassNs = 8'000'000;

private:
    bool openSession(const QString& storageDir, int exportCoordFrame, QString* sessionDir) override;
    void processFrame(const HandFrameSnapshot& snap, int exportCoordFrame) override;
    bool afterDrain() override;
    SessionEnd finishSession() override;
    void logSlowPass(qint64 passNs) override;
    QString noStorageText() const override;
    QString startedText() const override;
    QString failedText() const override;
    QString endText() const override;

    // Session thread.
    std::unique_ptr<CsvSessionWriter> writer_;
    std::unique_ptr<CsvRowPairer> pairer_;
    std::uint64_t nextSeq_ = 0;
    qint64 lastFlushNs_ = 0;
};

class BvhRecordService final : public RecordService {
    Q_OBJECT

public:
    explicit BvhRecordService(QObject* parent = nullptr);
    ~BvhRecordService() override;

private:
    bool openSession(const QString& storageDir, int exportCoordFrame, QString* sessionDir) override;
    void processFrame(const HandFrameSnapshot& snap, int exportCoordFrame) override;
    bool afterDrain() override;
    SessionEnd finishSession() override;
    QString noStorageText() const override;
    QString startedText() const override;
    QString failedText() const override;
    QString endText() const override;

    std::unique_ptr<BvhSessionWriter> writer_;  // session thread
};

}  // namespace zeq
