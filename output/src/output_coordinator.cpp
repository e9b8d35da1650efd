/*
 * Sends hand and body frames over UDP from a thread of its own and hands snapshots to two
 * recorders. Up to kDirectPathMaxHz, pushHandFrame copies a snapshot into a ring that the send
 * thread drains; above that rate, or for whole-body packets, a tick paced by clock_ sends
 * resampled or body data instead. Target, mode and body frame are shared under settingsMutex_,
 * while socket, resampler and pacing fields belong to the send thread as long as it runs. The
 * constructor starts that thread, and endThreads or the destructor stops it.
 */
#include <zeq/output_coordinator.h>
#include <zeq/record_service.h>

#include "output_resampler.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QThread>
#include <QUdpSocket>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zeq {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// A thread blocked in a posted call is polled this often while the caller
// waits for it, so that a send thread that ended meanwhile is noticed.
constexpr int kBlockingPollMs = 10;

// Default for clock_. It is monotonic, so a change of the wall clock can't shift the send
// deadlines.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

OutputCoordinator::OutputCoordinator(QObject* parent, SteadyClockNs clock)
    : IOutputCoordinator(parent), clock_(clock ? clock : &steadyNowNs), resampler_(std::make_unique<OutputResampler>()) {
    // Non-blocking, so a read of a zero counter returns at once. If creation fails the descriptor
    // is negative, and pushHandFrame falls back to a queued call.
    drainEventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    csvRecorder_ = new CsvRecordService(this);
    bvhRecorder_ = new BvhRecordService(this);
    for (RecordService* recorder : recorders()) {
        connect(recorder, &RecordService::statusMessage, this, &OutputCoordinator::statusMessage);
        connect(recorder, &RecordService::recordingStarted, this, [this] { emit recordingStarted(); });
        connect(recorder, &RecordService::recordingFinished, this, [this](int count) {
            // A session that ended by itself (a write failure) must not leave
            // the switch on, or the next start would do nothing.
            if (!isBusyRecording()) recordingRequested_.store(false);
            emit recordingFinished(count);
        });
    }
    // Comes after the eventfd is made, because the thread's start handler builds its notifier on
    // that descriptor.
    startSendThread();
}

// The descriptor is closed last: until the send thread has ended, its notifier still watches and
// reads it.
OutputCoordinator::~OutputCoordinator() {
    for (RecordService* recorder : recorders())
        recorder->stopAndWait(RecordService::kDestructionWaitMs);
    if (sendThread_ && !stopSendThread(QDeadlineTimer(kStopWaitMs, Qt::CoarseTimer))) {
        emit statusMessage(QStringLiteral("[warn] UDP 发送线程退出超时"));
        // Destroying a running QThread aborts the process, and the thread
        // still uses this object's members: wait for it however long it takes.
        sendThread_->wait();
        // The thread has ended by now, so this second call gets past its wait even with an expired
        // deadline and deletes the context and the thread object.
        stopSendThread(QDeadlineTimer(0));
    }
    if (drainEventFd_ >= 0) ::close(drainEventFd_);
}

// ---------------------------------------------------------------- settings

void OutputCoordinator::setFrameSource(const HandFrameDoubleBuffer* buffers) { frameSource_ = buffers; }

// The flag is borrowed and read again at each send, so it must outlive the sending. Null means
// frames are never held.
void OutputCoordinator::setLiveFrameHold(const std::atomic<bool>* hold) { playbackFlag_ = hold; }

// Takes "localhost" in any letter case or a literal IP address; other host names are not looked up
// but replaced by the loopback address, with a warning.
void OutputCoordinator::setUdpTarget(const QString& host, int port) {
    QHostAddress address;
    bool typedOk = true;
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        address = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.setAddress(host)) {
        address = QHostAddress(QHostAddress::LocalHost);
        typedOk = false;
    }
    // Only the low 16 bits name a port; the controller has already refused
    // values outside 1..65535, so this only matters to other callers.
    const auto low = static_cast<quint16>(static_cast<unsigned>(port) & 0xFFFFu);
    const quint16 p = low != 0 ? low : kDefaultPort;
    {
        std::lock_guard lock(settingsMutex_);
        targetAddress_ = address;
        targetPort_ = p;
    }
    // The controller logs the typed host; say where packets really go.
    if (!typedOk) emit statusMessage(QStringLiteral("[warn] UDP 目标地址无效: %1，改用 127.0.0.1").arg(host));
}

void OutputCoordinator::setUdpMode(int mode) {
    {
        std::lock_guard lock(settingsMutex_);
        udpMode_ = mode;
    }
    // Starts the loop if the new mode needs it. Leaving such a mode needs no call, since the next
    // tick checks usePacedLoop and ends the loop itself.
    postToSendThread([this] { startTicking(); });
}

int OutputCoordinator::udpMode() const {
    std::lock_guard lock(settingsMutex_);
    return udpMode_;
}

void OutputCoordinator::setExportCoordFrame(int frame) {
    exportCoordFrame_.store(frame);
    for (RecordService* recorder : recorders()) recorder->setExportCoordFrame(frame);
}

void OutputCoordinator::setUdpSendHz(int hz) {
    const int rate = std::clamp(hz, 1, kMaxSendHz);
    sendHz_.store(rate);
    // The pacing fields are changed on the send thread, so they need no lock. They are set here as
    // well as in startTicking, which returns early when the loop already runs. A rate of 250 gives
    // a period of 4,000,000 ns, and the deadline of now makes the new rate take effect at once.
    postToSendThread([this, rate] {
        sendPeriodNs_ = kNsPerSecond / rate;
        nextDeadlineNs_ = clock_();
        startTicking();
    });
}

void OutputCoordinator::setUdpEnabled(bool on) {
    udpEnabled_.store(on);
    if (!on) return;
    QString address;
    quint16 port = 0;
    {
        // Copied under the lock and reported after it is released, so that a slot that calls back
        // into a setter doesn't find the mutex held.
        std::lock_guard lock(settingsMutex_);
        address = targetAddress_.toString();
        port = targetPort_;
    }
    emit statusMessage(QStringLiteral("UDP 发送: %1:%2 @ %3 Hz").arg(address).arg(port).arg(sendHz_.load()));
}

// ---------------------------------------------------------------- recording

std::array<RecordService*, 2> OutputCoordinator::recorders() const { return {csvRecorder_, bvhRecorder_}; }

bool OutputCoordinator::isBusyRecording() const {
    for (RecordService* recorder : recorders()) {
        if (recorder->isBusy()) return true;
    }
    return false;
}

void OutputCoordinator::feedRecorders(const HandFrameSnapshot& snap) {
    for (RecordService* recorder : recorders()) recorder->onWorkerFrame(snap);
}

void OutputCoordinator::setStorageDirectory(const QString& folder) {
    for (RecordService* recorder : recorders()) recorder->setStorageDirectory(folder);
}

void OutputCoordinator::setRecordFileFormat(int format) { recordFileFormat_ = format; }

// Format 1 picks the BVH recorder; any other value falls back to CSV.
RecordService* OutputCoordinator::chosenRecorder() const {
    return recordFileFormat_ == 1 ? bvhRecorder_ : csvRecorder_;
}

void OutputCoordinator::setRecording(bool on) {
    // recordingRequested_ is the switch, not the recorder's state: asking for the position it
    // already has does nothing, even if the recorder is still finishing a session.
    if (recordingRequested_.load() == on) return;
    recordingRequested_.store(on);
    if (on) {
        // A refused start leaves the switch off, so that the next start is tried.
        if (!chosenRecorder()->startRecording()) recordingRequested_.store(false);
        return;
    }
    // Both are asked, because the file format may have been changed since the start and
    // chosenRecorder could now name the idle one.
    for (RecordService* recorder : recorders()) recorder->requestStop();
    emit statusMessage(QStringLiteral("录制: 关"));
}

bool OutputCoordinator::isRecording() const {
    for (RecordService* recorder : recorders()) {
        if (recorder->isRecording()) return true;
    }
    return false;
}

bool OutputCoordinator::isSessionBeingWritten(const QString& folder) const {
    return csvRecorder_->writesSession(folder);
}

// True at once if the CSV recorder isn't writing this folder; otherwise the result is that of its
// wait, limited by timeoutMs.
bool OutputCoordinator::waitForSessionClosed(const QString& folder, int timeoutMs) {
    return !csvRecorder_->writesSession(folder) || csvRecorder_->waitForSessionEnd(timeoutMs);
}

qint64 OutputCoordinator::recordedFrameCount() const {
    // A running recorder wins over the chosen format, so changing the format in mid-recording
    // doesn't switch the count to the idle recorder.
    const RecordService* counted = bvhRecorder_->isRecording()   ? bvhRecorder_
                                   : csvRecorder_->isRecording() ? csvRecorder_
                                                                 : chosenRecorder();
    return static_cast<qint64>(counted->recordedCount());
}

// A null pointer makes the call a no-op that keeps the previous frame. The copy is made under the
// lock so that sendBodyPacket never sees half of a new pose.
void OutputCoordinator::setBodyFrame(const float positions[64][3], const float rotations[64][4], quint64 stampNs,
                                     const quint8 buttons[2], const float sticks[4], const quint64* connection) {
    if (!positions || !rotations || !buttons || !sticks || !connection) return;
    std::lock_guard lock(settingsMutex_);
    // Sizes come from the members, since the array parameters are really pointers. The caller's
    // connection array must therefore hold as many elements as bodyFrame_.connection.
    std::memcpy(bodyFrame_.positions, positions, sizeof bodyFrame_.positions);
    std::memcpy(bodyFrame_.rotations, rotations, sizeof bodyFrame_.rotations);
    bodyFrame_.stampNs = stampNs;
    std::memcpy(bodyFrame_.buttons, buttons, sizeof bodyFrame_.buttons);
    std::memcpy(bodyFrame_.sticks, sticks, sizeof bodyFrame_.sticks);
    std::memcpy(bodyFrame_.connection, connection, sizeof bodyFrame_.connection);
    bodyFrame_.valid = true;
}

void OutputCoordinator::clearBodyFrame() {
    std::lock_guard lock(settingsMutex_);
    // Clearing the flag is what stops the packets. The pose stays in place, but buttons, sticks
    // and connection are zeroed.
    bodyFrame_.valid = false;
    std::memset(bodyFrame_.buttons, 0, sizeof bodyFrame_.buttons);
    std::memset(bodyFrame_.sticks, 0, sizeof bodyFrame_.sticks);
    std::memset(bodyFrame_.connection, 0, sizeof bodyFrame_.connection);
}

// ---------------------------------------------------------------- send thread

void OutputCoordinator::startSendThread() {
    if (sendThread_) return;
    sendThread_ = new QThread(this);
    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    // Tasks posted to it run on the send thread.
    sendContext_ = new QObject;
    sendContext_->moveToThread(sendThread_);
    // Both signals are emitted from the send thread, so the direct connections run the handlers
    // there. That gives the socket and notifier the right thread, and they are deleted on it too.
    connect(sendThread_, &QThread::started, sendContext_, [this] { onSendThreadStarted(); }, Qt::DirectConnection);
    connect(sendThread_, &QThread::finished, sendContext_, [this] { onSendThreadFinished(); }, Qt::DirectConnection);
    sendThread_->start(QThread::InheritPriority);
}

void OutputCoordinator::onSendThreadStarted() {
    socket_ = new QUdpSocket;
    if (drainEventFd_ >= 0) {
        drainNotifier_ = new QSocketNotifier(static_cast<qintptr>(drainEventFd_), QSocketNotifier::Read);
        connect(drainNotifier_, &QSocketNotifier::activated, sendContext_, [this] {
            // Reading sets the counter back to zero; otherwise the notifier would fire again and
            // again. It comes before the drain, so that a ring during the drain still triggers
            // another one.
            std::uint64_t rings = 0;
            [[maybe_unused]] const ssize_t n = ::read(drainEventFd_, &rings, sizeof rings);
            drainQueue();
        });
    }
    stopRequested_.store(false);
    const int hz = sendHz_.load();
    sendPeriodNs_ = hz > 1 ? kNsPerSecond / hz : kNsPerSecond;
    nextDeadlineNs_ = clock_();
    ticking_ = false;
    startTicking();
}

void OutputCoordinator::onSendThreadFinished() {
    delete drainNotifier_;
    drainNotifier_ = nullptr;
    delete socket_;
    socket_ = nullptr;
}

bool OutputCoordinator::onSendThread() const { return sendThread_ && QThread::currentThread() == sendThread_; }

// The send thread may be asleep inside a tick, where its event loop can't run the task. Posting
// first and waking second means the task is already queued when the tick wakes, so it runs ahead
// of the tick reposted behind it.
void OutputCoordinator::postToSendThread(std::function<void()> task) {
    if (!sendContext_) return;
    QMetaObject::invokeMethod(sendContext_, std::move(task), Qt::QueuedConnection);
    wakeSendThread();
}

void OutputCoordinator::wakeSendThread() {
    {
        std::lock_guard lock(wakeMutex_);
        // The flag is set under the mutex and stays set until sleepFor clears it, so a wake that
        // arrives just before the wait isn't lost.
        wakePending_ = true;
    }
    wakeCondition_.notify_all();
}

bool OutputCoordinator::endThreads(int waitMs) {
    const QDeadlineTimer deadline(waitMs, Qt::CoarseTimer);
    // All are asked to stop before any is waited for, so they wind down side by side within the
    // one deadline.
    for (RecordService* recorder : recorders()) recorder->requestStop();
    bool ended = true;
    for (RecordService* recorder : recorders()) {
        // The wait stands left of && so that it is made even after an earlier recorder timed out.
        // The return below likewise stops the send thread in either case.
        ended = recorder->waitForSessionEnd(
                    static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0))) &&
                ended;
    }
    return stopSendThread(deadline) && ended;
}

bool OutputCoordinator::stopSendThread(const QDeadlineTimer& deadline) {
    if (!sendThread_) return true;
    // Set before the wake, so that a sleeping tick sees it, returns and ends the loop instead of
    // reposting itself.
    stopRequested_.store(true);
    // Everything posted before now runs first; a held send thread may keep
    // it from running at all, so the wait shares the stop's deadline.
    auto flushed = std::make_shared<QSemaphore>();
    postToSendThread([flushed] { flushed->release(); });
    while (!flushed->tryAcquire(
        1, std::min<qint64>(kBlockingPollMs, std::max<qint64>(deadline.remainingTime(), 0)))) {
        if (deadline.hasExpired() || !sendThread_->isRunning()) break;
    }
    sendThread_->quit();
    // On a timeout the thread and its context are kept, so the caller can wait longer and call
    // again.
    if (!sendThread_->wait(deadline)) return false;
    delete sendContext_;
    sendContext_ = nullptr;
    delete sendThread_;
    sendThread_ = nullptr;
    return true;
}

// ---------------------------------------------------------------- paced loop

bool OutputCoordinator::usePacedLoop() const {
    if (sendHz_.load() > kDirectPathMaxHz) return true;
    std::lock_guard lock(settingsMutex_);
    return udpMode_ == UdpQ8WholeBody;
}

void OutputCoordinator::startTicking() {
    // The ticking_ test keeps a single chain of ticks alive; a second one would double the work
    // and share the same deadline.
    if (ticking_ || stopRequested_.load() || !usePacedLoop()) return;
    ticking_ = true;
    sendPeriodNs_ = kNsPerSecond / std::max(sendHz_.load(), 1);
    nextDeadlineNs_ = clock_();
    tick();
}

void OutputCoordinator::tick() {
    if (stopRequested_.load() || !usePacedLoop()) {
        ticking_ = false;
        return;
    }
    const std::int64_t now = clock_();
    if (now >= nextDeadlineNs_) {
        // With a period of 4 and a deadline of 100, a tick at 101 sets the next one to 104, so
        // small delays don't add up. A tick at 109 finds 104 already past and sets 113.
        nextDeadlineNs_ += sendPeriodNs_;
        // A late loop never sends a burst to catch up.
        if (now >= nextDeadlineNs_) nextDeadlineNs_ = now + sendPeriodNs_;
        sendStep();
    }
    waitAndRepost();
}

void OutputCoordinator::waitAndRepost() {
    const std::int64_t delay = std::max<std::int64_t>(0, nextDeadlineNs_ - clock_());
    if (!sleepFor(delay)) {
        ticking_ = false;
        return;
    }
    // The next tick is queued rather than called in a loop, which lets the event loop run posted
    // settings, resets and the drain notifier in between.
    if (sendContext_) QMetaObject::invokeMethod(sendContext_, [this] { tick(); }, Qt::QueuedConnection);
}

// Waits for the deadline, or less when work was posted meanwhile (the tick
// after it finds the deadline unchanged and waits on).
bool OutputCoordinator::sleepFor(std::int64_t delayNs) {
    if (stopRequested_.load()) return false;
    std::unique_lock lock(wakeMutex_);
    if (delayNs > 0) {
        wakeCondition_.wait_for(lock, std::chrono::nanoseconds(delayNs),
                                [this] { return wakePending_ || stopRequested_.load(); });
    }
    // Cleared even when there was nothing to wait for: the tasks behind the wake are already
    // queued ahead of the next tick.
    wakePending_ = false;
    return !stopRequested_.load();
}

bool OutputCoordinator::holdingLiveFrames() const { return playbackFlag_ && playbackFlag_->load(); }

void OutputCoordinator::sendStep() {
    // Only the sending is skipped; the loop keeps its pace, so packets resume at the next due
    // tick.
    if (holdingLiveFrames() || !udpEnabled_.load() || !socket_) return;
    if (udpMode() == UdpQ8WholeBody) {
        sendBodyPacket();
    } else if (frameSource_) {
        resampleAndSend();
    }
}

void OutputCoordinator::resampleAndSend() {
    // At these rates pushHandFrame sends the frames itself. The rate or mode may have changed
    // since the tick was checked, and going on would send frames twice.
    if (sendHz_.load() <= kDirectPathMaxHz) return;
    resampler_->step(frameSource_, clock_(), [this](const HandFrameSnapshot& frame) { sendSnapshot(frame, true); });
}

// ---------------------------------------------------------------- direct path

void OutputCoordinator::pushHandFrame(const HandFrameSnapshot& snap) {
    if (!udpEnabled_.load(std::memory_order_relaxed) || sendHz_.load(std::memory_order_relaxed) > kDirectPathMaxHz)
        return;
    // Counts frames offered, including those later dropped or discarded.
    framesQueued_.fetch_add(1, std::memory_order_relaxed);
    bool wasPending = false;
    {
        std::lock_guard lock(queueMutex_);
        if (queueCount_ == kDirectQueueSlots) {
            // Drops the oldest frame by shortening the count. With 4 slots, write index 1 and a
            // count of 4, the oldest is in slot 1; the count falls to 3, the new frame overwrites
            // slot 1, and the oldest is then slot 2.
            queueCount_ = kDirectQueueSlots - 1;
            backlogDrops_.fetch_add(1, std::memory_order_relaxed);
        }
        std::memcpy(static_cast<void*>(&directQueue_[queueWriteIndex_]), &snap, sizeof snap);
        queueWriteIndex_ = (queueWriteIndex_ + 1) % kDirectQueueSlots;
        ++queueCount_;
        wasPending = drainPending_;
        drainPending_ = true;
    }
    // One ring serves a whole batch. drainPending_ changes under the queue lock, so either the
    // running drain still sees this frame or the flag was already cleared and this call rings.
    if (wasPending) return;
    if (drainEventFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(drainEventFd_, &one, sizeof one);
    } else if (sendContext_) {
        QMetaObject::invokeMethod(sendContext_, [this] { drainQueue(); }, Qt::QueuedConnection);
    }
}

void OutputCoordinator::drainQueue() {
    for (;;) {
        {
            std::lock_guard lock(queueMutex_);
            if (queueCount_ == 0 || stopRequested_.load()) {
                drainPending_ = false;
                return;
            }
            // The slot count is added before the modulo to keep the left side from going negative:
            // write index 1 and count 3 of 4 slots give 2.
            const int oldest = (queueWriteIndex_ - queueCount_ + kDirectQueueSlots) % kDirectQueueSlots;
            std::memcpy(static_cast<void*>(&drained_), &directQueue_[oldest], sizeof drained_);
            --queueCount_;
        }
        // Frames met while sending is held or off are thrown away, so no stale ones go out
        // afterwards. The send itself runs without the queue lock, so a slow socket doesn't block
        // pushHandFrame.
        if (holdingLiveFrames() || !udpEnabled_.load()) continue;
        sendSnapshot(drained_, false);
    }
}

// ---------------------------------------------------------------- packets

void OutputCoordinator::sendSnapshot(const HandFrameSnapshot& snap, bool resampled) {
    if (!socket_) return;
    const int mode = udpMode();
    if (mode == UdpQ8WholeBody) return;
    const int axes = exportCoordFrame_.load();
    const bool joints = mode == UdpQtvxV4WristJoints || mode == UdpQtvxV4ForearmJoints;
    OutputFrame frame = buildOutputFrame(snap, axes, joints ? OutputJoints::Include : OutputJoints::Skip);
    if (mode == UdpQtvxV4ForearmJoints) buildForearmRecords(snap, axes, frame);
    writePacket(frame, resampled);
}

void OutputCoordinator::writePacket(const OutputFrame& frame, bool resampled) {
    QHostAddress address;
    quint16 port = 0;
    int mode = 0;
    {
        // Address, port and mode are taken together. The mode may have changed since sendSnapshot
        // built the frame; a frame built without the joint records now needed has its valid flag
        // at 0 and is dropped below.
        std::lock_guard lock(settingsMutex_);
        address = targetAddress_;
        port = targetPort_;
        mode = udpMode_;
    }
    switch (mode) {
    case UdpQtvxV4WristJoints:
    case UdpQtvxV4ForearmJoints: {
        const bool forearm = mode == UdpQtvxV4ForearmJoints;
        if (!(forearm ? frame.forearmRelValid : frame.ikValid)) return;
        const QtvxPacket packet = buildQtvxPacket(frame, forearm, resampled);
        writeDatagram(packet.bytes.data(), packet.size, address, port);
        return;
    }
    case UdpMvqtV3CoilPosesImu: {
        const auto packet = buildMvqtV3Packet(frame);
        writeDatagram(packet.data(), packet.size(), address, port);
        return;
    }
    default: {
        const auto packet = buildMvqtV2Packet(frame);
        writeDatagram(packet.data(), packet.size(), address, port);
        return;
    }
    }
}

void OutputCoordinator::sendBodyPacket() {
    if (!socket_) return;
    std::array<std::uint8_t, kBodyPacketSize> packet;
    QHostAddress address;
    quint16 port = 0;
    {
        std::lock_guard lock(settingsMutex_);
        if (!bodyFrame_.valid) return;
        address = targetAddress_;
        port = targetPort_;
        // Built under the lock so the pose can't change midway, but sent after it. The frame isn't
        // used up: the same pose goes out again at each due tick until it is replaced or cleared.
        packet = buildBodyPacket(bodyFrame_);
    }
    writeDatagram(packet.data(), packet.size(), address, port);
}

void OutputCoordinator::writeDatagram(const std::uint8_t* data, std::size_t size, const QHostAddress& address,
                                      quint16 port) {
    const qint64 written = socket_->writeDatagram(reinterpret_cast<const char*>(data), static_cast<qint64>(size),
                                                  address, port);
    // An error and a short write both count as a failure, and the packet isn't tried again.
    if (written == static_cast<qint64>(size)) {
        packetsSent_.fetch_add(1, std::memory_order_relaxed);
    } else {
        sendFailures_.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------- reset

void OutputCoordinator::resetSession() {
    if (onSendThread() || !sendThread_ || !sendThread_->isRunning()) {
        clearStreamingState();
        return;
    }
    auto done = std::make_shared<QSemaphore>();
    postToSendThread([this, done] {
        clearStreamingState();
        done->release();
    });
    while (!done->tryAcquire(1, kBlockingPollMs)) {
        // The send loop ended before it got to the reset: nothing runs
        // there any more, so the state is this thread's to clear.
        if (!sendThread_->isRunning()) {
            // The posted reset may have run just before the thread ended, so the semaphore is
            // tried once more before clearing here.
            if (!done->tryAcquire()) clearStreamingState();
            return;
        }
    }
}

void OutputCoordinator::clearStreamingState() {
    resampler_->reset();
    {
        std::lock_guard lock(queueMutex_);
        // drainPending_ is left alone: a drain already rung still comes, finds the queue empty and
        // clears the flag itself.
        queueWriteIndex_ = 0;
        queueCount_ = 0;
    }
    std::lock_guard lock(settingsMutex_);
    bodyFrame_.valid = false;
    bodyFrame_.stampNs = 0;
}

}  // namespace zeq
