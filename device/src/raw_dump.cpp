/*
 * Copies a byte stream to a file through a queue, so that the thread handing in the bytes does not
 * wait for the disk writes. start() launches writerBody() on a fresh state block and waits for the
 * result of opening the file; tee() then queues copies and the writer takes them from the front.
 * stop() ends the intake, and the writer leaves once the queue is empty. One condition variable
 * carries news both ways: chunks and the stop request to the writer, the open result and its end
 * back.
 */
#include "raw_dump.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace zeq {

// `mutex` guards the plain fields; `active` is atomic so that tee() can turn away without the
// lock. Each start() makes a new block, so a detached writer of an earlier dump cannot disturb the
// next one's queue or flags.
struct RawDumpState {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<QByteArray> queue;
    std::uint64_t queuedBytes = 0;
    std::atomic<bool> active{false};
    bool stop = false;
    int writerState = 0;  // 0 not known yet, 1 file open, -1 open failed
    bool writerDone = false;
};

struct RawDumpOwnerLink {
    std::mutex mutex;
    RawDump::StatusFn status;  // empty once the RawDump is gone

    // The lock is held during the callback, so the destructor, which clears `status` under the
    // same lock, waits for a message in progress.
    void say(const QString& text) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (status) status(text);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// An idle writer looks at the stop request this often.
constexpr std::chrono::milliseconds kWriterIdleWait{500};

std::atomic<int> startWaitMs{RawDump::kDefaultStartWaitMs};
std::atomic<int> joinWaitMs{RawDump::kDefaultJoinWaitMs};

void finishWriter(RawDumpState& s) {
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.writerDone = true;
    }
    s.cond.notify_all();
}

// The writer thread. Unbuffered, so a failed write (a full disk) shows at
// the write that failed rather than at a later flush.
void writerBody(const std::shared_ptr<RawDumpState>& state, const std::shared_ptr<RawDumpOwnerLink>& link,
                const QString& path) {
    RawDumpState& s = *state;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.writerState = -1;
        }
        s.active.store(false);
        s.cond.notify_all();
        finishWriter(s);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.writerState = 1;
    }
    s.cond.notify_all();

    bool writeFailed = false;
    for (;;) {
        QByteArray chunk;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            if (s.queue.empty()) {
                s.cond.wait_until(lock, Clock::now() + kWriterIdleWait,
                                  [&s] { return !s.queue.empty() || s.stop; });
            }
            // Still empty means a timeout or a stop request. Exit is considered only with nothing
            // queued, so chunks teed before stop() are still written.
            if (s.queue.empty()) {
                if (s.stop && !s.active.load()) break;
                continue;
            }
            chunk = std::move(s.queue.front());
            s.queue.pop_front();
            s.queuedBytes -= static_cast<std::uint64_t>(chunk.size());
        }
        // Written outside the lock, so a slow disk does not hold up tee(). A short write counts as
        // a failure and ends the dump with the rest of the queue unwritten.
        if (file.write(chunk) != chunk.size()) {
            s.active.store(false);
            writeFailed = true;
            break;
        }
    }
    file.close();
    writeFailed = writeFailed || file.error() != QFileDevice::NoError;
    link->say(writeFailed ? QStringLiteral("原始数据保存失败: %1").arg(path)
                          : QStringLiteral("原始数据已保存: %1").arg(path));
    finishWriter(s);
}

}  // namespace

QString rawDumpFileName(const QString& serialText, const QString& stamp, int hand) {
    return QStringLiteral("%1_%2_%3.bin")
        .arg(serialText.isEmpty() ? QStringLiteral("UNKNOWN") : serialText, stamp,
             hand == 0 ? QStringLiteral("left") : QStringLiteral("right"));
}

RawDump::RawDump(StatusFn status) : status_(std::move(status)), link_(std::make_shared<RawDumpOwnerLink>()) {
    link_->status = status_;
}

RawDump::~RawDump() {
    stopAndJoin();
    // The join comes first and without this lock, because the writer needs it for its final
    // message.
    const std::lock_guard<std::mutex> lock(link_->mutex);
    link_->status = nullptr;
}

void RawDump::setWaits(int startWait, int joinWait) {
    startWaitMs.store(startWait > 0 ? startWait : kDefaultStartWaitMs);
    joinWaitMs.store(joinWait > 0 ? joinWait : kDefaultJoinWaitMs);
}

QString RawDump::start(const QString& path) {
    stopAndJoin();
    auto state = std::make_shared<RawDumpState>();
    // Set before the thread exists: set later, it could overwrite the false that a failed open
    // stores.
    state->active.store(true);
    state_ = state;
    writer_ = std::thread([state, link = link_, path] { writerBody(state, link, path); });

    int writerState = 0;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cond.wait_until(lock, Clock::now() + std::chrono::milliseconds(startWaitMs.load()),
                               [&] { return state->writerState != 0 || state->stop; });
        writerState = state->writerState;
    }
    if (writerState == 1) {
        status_(QStringLiteral("原始数据保存: %1").arg(path));
        return path;
    }
    stopAndJoin();
    status_(QStringLiteral("原始数据保存失败: %1").arg(path));
    return {};
}

void RawDump::stop() {
    if (!state_) return;
    state_->active.store(false);
    {
        // Set under the lock, so the writer cannot test its wait condition, miss the change and
        // sleep through the notification.
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->cond.notify_all();
}

void RawDump::stopAndJoin() {
    stop();
    if (!writer_.joinable()) return;
    RawDumpState& s = *state_;
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        done = s.cond.wait_until(lock, Clock::now() + std::chrono::milliseconds(joinWaitMs.load()),
                                 [&s] { return s.writerDone; });
    }
    if (done) {
        writer_.join();
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.queue.clear();
        s.queuedBytes = 0;
        return;
    }
    // The writer keeps its own share of the state and ends by itself.
    status_(QStringLiteral("原始数据写盘线程未在超时内退出"));
    writer_.detach();
}

void RawDump::tee(const char* bytes, std::int64_t count) {
    if (!state_ || !state_->active.load(std::memory_order_relaxed) || bytes == nullptr || count <= 0) return;
    RawDumpState& s = *state_;
    QByteArray chunk(bytes, static_cast<qsizetype>(count));
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.queuedBytes += static_cast<std::uint64_t>(count);
        s.queue.push_back(std::move(chunk));
        // The new chunk is already counted here. With 67108000 bytes queued and a limit of
        // 67108864, a chunk of 1000 gives 67109000; dropping one old chunk of 1000 leaves 67108000
        // and ends the loop.
        while (s.queuedBytes > kQueueLimitBytes) {
            s.queuedBytes -= static_cast<std::uint64_t>(s.queue.front().size());
            s.queue.pop_front();
        }
    }
    s.cond.notify_one();
}

bool RawDump::active() const { return state_ && state_->active.load(); }

std::uint64_t RawDump::queuedBytes() const {
    if (!state_) return 0;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queuedBytes;
}

}  // namespace zeq
