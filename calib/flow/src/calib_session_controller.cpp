/*
 * Runs a calibration as a state machine on one-second timer ticks: Preparing, Capturing, Saving,
 * then the next step or Idle. startCapture lends a buffer to the hand worker,
 * guidedRecordStopAndWrite takes the frames back and gives them to a save thread, and
 * onCaptureSaved continues on the GUI thread. A base run queues its solve before the first step
 * and announces each saved file to it; a pinch run queues its solve after the last step. While a
 * solve is pending, a cancel or abort only asks it to stop, and onSolveFinished ends the
 * calibration. aborted_ makes late ticks, saves and progress lines do nothing.
 */
#include <zeq/calib_session_controller.h>

#include <zeq/calib_capture_buffer.h>
#include <zeq/calib_solve_worker.h>
#include <zeq/capture_npz_writer.h>
#include <zeq/data_paths.h>
#include <zeq/hand_worker.h>
#include <zeq/user_dirs.h>
#include <zeq/worker_call.h>

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace zeq {

namespace {

Q_LOGGING_CATEGORY(lcCalibSession, "zelora.calib.session")

constexpr int kTickMs = 1000;
// The interval between warnings in the destructor, not a limit on its wait: a solve that needs 23
// s more to stop logs four warnings, at 5, 10, 15 and 20 s.
constexpr unsigned long kSolveThreadWaitMs = 5000;

// startPinchCalibration builds file paths from these names, so they must match the gesture names
// under which the base steps save their captures.
const char* const kBaseGestures[] = {"open_static", "fist_static", "repeated_fist", "thumb_motion"};

QString handLabel(HandId hand) { return hand == LeftHand ? QStringLiteral("左手") : QStringLiteral("右手"); }
QString sideName(HandId hand) { return hand == LeftHand ? QStringLiteral("left") : QStringLiteral("right"); }
// The solve slots take the hand as an int: 0 for the left hand, 1 for any other value.
int handInt(HandId hand) { return hand == LeftHand ? 0 : 1; }

QString streamStoppedText() { return QStringLiteral("标定中断：该手已停流。请重新开流后再点标定。"); }
QString needBaseText() { return QStringLiteral("请先完成该手「左手/右手标定」，再做对指标定"); }
// onSolveFinished also compares the solve's message with this text to keep the plain answer to a
// cancel out of the log, so a change of wording here must match what the worker sends.
QString cancelledText() { return QStringLiteral("已取消"); }

QString tipFailureText(const QString& message) {
    return QStringLiteral("标定中断：模块到指尖标定失败（%1）。平放静止时请贴紧桌面、完全停住。")
        .arg(message.isEmpty() ? QStringLiteral("未静止或无磁数据") : message);
}

// Callers may pass null when they do not want the text.
void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// Runs `fn` on the hand worker's live thread and waits for it. The wait
// ends without running `fn` when the hand thread ends first (a glove lost
// at that moment): its worker is then handed to this very thread, so a plain
// blocking call would wait on itself.
bool onHandThread(HandWorker* worker, const std::function<void()>& fn) {
    return worker != nullptr && callInWorker(worker, fn);
}

// There are two results: the return value says whether the call ran on the hand thread at all, and
// `*rebuilt` says whether the rebuild succeeded. `*rebuilt` is left as it was when the call did
// not run, so callers set it to false first.
bool recreateIkOn(HandWorker* worker, bool* rebuilt) {
    return onHandThread(worker, [worker, rebuilt] { *rebuilt = worker->recreateIk(); });
}

}  // namespace

CalibSessionController::CalibSessionController(QObject* parent) : ICalibSessionController(parent) {}

CalibSessionController::~CalibSessionController() {
    // Does nothing when no calibration is busy, which is why the solve thread and the save thread
    // are still ended separately below.
    cancel();
    if (solveThread_) {
        // A queued run that has not started yet must not wait for captures
        // that will never come.
        worker_->requestCancel();
        solveThread_->quit();
        // A running QThread must never be destroyed, so keep waiting past the
        // deadline; a cancel stops the library's solves between iterations.
        while (!solveThread_->wait(kSolveThreadWaitMs)) {
            qCWarning(lcCalibSession) << "calibration solve still running; waiting for it to stop";
        }
        delete solveThread_;
        solveThread_ = nullptr;
        worker_ = nullptr;
    }
    // Still needed after endThreadsForExit, which may have given up on a save thread at its
    // deadline; destroying a joinable std::thread would terminate the program. This wait has no
    // limit.
    joinSaveThread();
}

// The hook hears only real changes, so a second call with the same value is silent.
void CalibSessionController::setBusy(bool value) {
    if (value == busy_) return;
    busy_ = value;
    if (hooks_.busyChanged) hooks_.busyChanged(value);
}

HandWorker* CalibSessionController::liveWorker() const {
    return hooks_.workerFor ? hooks_.workerFor(hand_) : nullptr;
}

// Must come before the buffer is freed: the call returns once the hand thread has dropped its
// pointer, so no frame can be written into a buffer that is gone. If the hand thread has already
// ended, there is nothing left to write.
void CalibSessionController::detachCaptureBuffer() {
    if (HandWorker* worker = liveWorker()) {
        onHandThread(worker, [worker] { worker->setCalibCaptureBuffer(nullptr); });
    }
}

// A hand that stops while its capture runs ends the step at once: the frames
// of a dead glove must neither pass for the gesture nor replace a capture
// saved before.
void CalibSessionController::watchCaptureHand(HandWorker* worker) {
    unwatchCaptureHand();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    captureHandGone_ = gone;
    // Connected without a receiver object, so the lambda runs directly on the thread that emits
    // the signal. It holds its own share of the flag and never touches the controller, so it stays
    // valid even if unwatchCaptureHand drops captureHandGone_ meanwhile.
    captureHandGoneMark_ = connect(worker, &HandWorker::finished, [gone] { gone->store(true); });
    captureHandGoneAbort_ = connect(
        worker, &HandWorker::finished, this,
        [this, gone] {
            // Each watch makes a new flag, so comparing the pointers drops a queued report that
            // belongs to an earlier step's watch.
            if (aborted_ || phase_ != Phase::Capturing || captureHandGone_ != gone) return;
            abortCalibration(streamStoppedText());
        },
        Qt::QueuedConnection);
}

void CalibSessionController::unwatchCaptureHand() {
    disconnect(captureHandGoneMark_);
    disconnect(captureHandGoneAbort_);
    captureHandGone_.reset();
}

bool CalibSessionController::captureHandStopped() const {
    return captureHandGone_ && captureHandGone_->load();
}

void CalibSessionController::dropCaptureBuffer() {
    if (captureBuffer_) captureBuffer_->disarm();
    captureBuffer_.reset();
}

void CalibSessionController::joinSaveThread() {
    if (saveThread_.joinable()) saveThread_.join();
    saveEnd_.reset();
}

// Returns false when the deadline passes first and leaves the thread joinable, so a later
// joinSaveThread can still collect it. After the end mark is seen, the join has only the thread's
// last instructions to wait for.
bool CalibSessionController::waitForSaveThread(const QDeadlineTimer& deadline) {
    if (!saveThread_.joinable()) return true;
    if (saveEnd_) {
        std::unique_lock<std::mutex> lock(saveEnd_->mutex);
        // Clamped at 0, so with no time left `done` is still checked once and a save that has
        // already ended is joined.
        const auto left = std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0));
        if (!saveEnd_->ended.wait_for(lock, left, [this] { return saveEnd_->done; })) return false;
    }
    joinSaveThread();
    return true;
}

void CalibSessionController::resetGuideCache() {
    guideStep_ = -1;
    guideGesture_.clear();
    guideTitle_.clear();
    guideInstruction_.clear();
    guideMedia_.clear();
}

void CalibSessionController::clearGuide(const QString& status, bool userCancelled) {
    emit calibGuideChanged(QString(), QString(), QString(), QString(), status, false, userCancelled);
}

// An index outside the table shows nothing. The texts are rebuilt only when the step, the
// instruction or the picture changes; a countdown tick usually changes just the status. The
// instruction depends on phase_, so phase_ must be set before this is called.
void CalibSessionController::showGuide(int step, const QString& status, bool active) {
    if (!steps_ || step < 0 || step >= static_cast<int>(steps_->size())) return;
    const CalibStep& s = (*steps_)[static_cast<std::size_t>(step)];
    const QString instruction = calibStepInstruction(s, phase_ == Phase::Preparing);
    const QString media = calibStepMediaPath(s);
    if (guideStep_ != step || guideInstruction_ != instruction || guideMedia_ != media) {
        guideStep_ = step;
        guideGesture_ = QString::fromUtf8(s.gesture);
        guideTitle_ = calibStepTitle(s, step, static_cast<int>(steps_->size()));
        guideInstruction_ = instruction;
        guideMedia_ = media;
    }
    emit calibGuideChanged(guideGesture_, guideTitle_, guideInstruction_, guideMedia_, status, active, false);
}

void CalibSessionController::emitStatus(const QString& status) {
    emit calibRecordStatus(status);
    showGuide(stepIndex_, status, true);
}

// The thread and its worker are made once and reused by later calibrations. worker_ may be used
// only after this has run.
void CalibSessionController::ensureSolveThread() {
    if (solveThread_) return;
    solveThread_ = new QThread(this);
    // Has no parent, because Qt does not move an object with a parent to another thread. The
    // worker is deleted when the thread finishes, so worker_ must be cleared together with
    // solveThread_.
    worker_ = new CalibSolveWorker;
    worker_->moveToThread(solveThread_);
    connect(solveThread_, &QThread::finished, worker_, &QObject::deleteLater);
    // The worker emits on the solve thread and the receiver lives on the GUI thread, so both
    // handlers are queued and run on the GUI thread.
    connect(worker_, &CalibSolveWorker::progress, this, [this](const QString& line) { onSolveProgress(line); });
    connect(worker_, &CalibSolveWorker::finished, this,
            [this](bool ok, const QString& message, bool written) { onSolveFinished(ok, message, written); });
    solveThread_->start(QThread::InheritPriority);
}

// The reservation must come before the posting: prepareQueuedRun forgets earlier cancels, so
// calling it second could wipe out a cancel meant for the run just posted.
bool CalibSessionController::queueRun(const std::function<bool()>& invoke) {
    worker_->prepareQueuedRun();
    return invoke();
}

bool CalibSessionController::startBaseCalibration(HandId hand, const QString& userName, QString* error) {
    if (busy_) {
        setError(error, QStringLiteral("标定进行中，请等待完成或先取消"));
        return false;
    }
    if (userName.isEmpty()) {
        setError(error, QStringLiteral("请先登录用户"));
        return false;
    }
    QString dirError;
    if (!createUserDir(userName, &dirError)) {
        setError(error, dirError);
        return false;
    }
    const QString slotDir = calibSlotDir(hand, userName);
    if (slotDir.isEmpty() || !QDir().mkpath(slotDir)) {
        setError(error, QStringLiteral("无法创建标定数据目录"));
        return false;
    }
    ensureSolveThread();
    userName_ = userName;
    hand_ = hand;
    aborted_ = false;
    userCancelled_ = false;
    abortReason_.clear();
    // Marks a solve as pending before it is posted. From here on, onCaptureSaved announces each
    // file to it, and stopRun and abortCalibration leave the ending to onSolveFinished.
    liveSolveRunning_ = true;
    pinchMode_ = false;
    pinchSolveRunning_ = false;
    resetGuideCache();
    steps_ = &baseCalibSteps();
    setBusy(true);
    emit logMessage(QStringLiteral("开始%1基础标定：边采集边计算").arg(handLabel(hand)));

    const QString profile = userProfilePath(hand, userName);
    const bool queued = queueRun([&] {
        return QMetaObject::invokeMethod(worker_, "runLive", Qt::QueuedConnection, Q_ARG(int, handInt(hand)),
                                         Q_ARG(QString, profile));
    });
    if (!queued) {
        liveSolveRunning_ = false;
        setBusy(false);
        setError(error, QStringLiteral("无法启动计算，请重试"));
        return false;
    }
    if (beginSteps(hand, error)) return true;
    // The queued run is already reserved, so this cancel stops it even if
    // its slot has not started yet; its `finished` ends the calibration.
    aborted_ = true;
    worker_->requestCancel();
    return false;
}

bool CalibSessionController::startPinchCalibration(HandId hand, const QString& userName, QString* error) {
    if (busy_) {
        setError(error, QStringLiteral("标定进行中，请等待完成或先取消"));
        return false;
    }
    if (userName.isEmpty()) {
        setError(error, QStringLiteral("请先登录用户"));
        return false;
    }
    const QString profile = userProfilePath(hand, userName);
    bool haveBase = !profile.isEmpty() && QFileInfo(profile).isFile();
    // The profile alone is not enough: each of the four base captures must still exist as a file,
    // and a single missing one refuses the start.
    for (const char* g : kBaseGestures) {
        const QString path = captureNpzPath(hand, userName, QString::fromUtf8(g));
        haveBase = haveBase && !path.isEmpty() && QFileInfo(path).isFile();
    }
    if (!haveBase) {
        setError(error, needBaseText());
        return false;
    }
    const QString slotDir = calibSlotDir(hand, userName);
    if (slotDir.isEmpty() || !QDir().mkpath(slotDir)) {
        setError(error, QStringLiteral("无法创建标定数据目录"));
        return false;
    }
    ensureSolveThread();
    userName_ = userName;
    hand_ = hand;
    aborted_ = false;
    userCancelled_ = false;
    abortReason_.clear();
    liveSolveRunning_ = false;
    pinchSolveRunning_ = false;
    pinchMode_ = true;
    resetGuideCache();
    steps_ = &pinchCalibSteps();
    setBusy(true);
    emit logMessage(QStringLiteral("开始%1对指标定：先采齐四段对指，再按当前用户档案计算").arg(handLabel(hand)));
    if (beginSteps(hand, error)) return true;
    // No solve has been queued yet, so unlike a base start this can be undone on the spot, with no
    // `finished` to wait for.
    pinchMode_ = false;
    setBusy(false);
    return false;
}

// Returns false before any step state changes if the hand is not streaming. The hooks themselves
// are tested first, since calling an empty std::function throws.
bool CalibSessionController::beginSteps(HandId hand, QString* error) {
    if (!hooks_.isStreaming || !hooks_.workerFor || !hooks_.workerFor(hand) || !hooks_.isStreaming(hand)) {
        setError(error, QStringLiteral("请先开流该手，再开始标定"));
        return false;
    }
    if (!steps_) {
        setError(error, QStringLiteral("内部错误：未设置采集动作"));
        return false;
    }
    hand_ = hand;
    // Forgets the files of earlier calibrations, so a pinch solve can only use captures saved
    // during this run.
    for (QString& p : capturePaths_) p.clear();
    stepIndex_ = 0;
    aborted_ = false;
    if (!stepTimer_) {
        stepTimer_ = new QTimer(this);
        stepTimer_->setSingleShot(true);
        connect(stepTimer_, &QTimer::timeout, this, &CalibSessionController::onStepTimer);
    }
    const CalibStep& step = (*steps_)[0];
    phase_ = Phase::Preparing;
    prepRemaining_ = calibStepPrepCountdown(step);
    emitStatus(calibPrepStartStatus(step, prepRemaining_));
    stepTimer_->start(kTickMs);
    return true;
}

// The timer is single-shot, so the countdown lives only as long as each tick restarts it. With
// prepRemaining_ at 3, the ticks show 2 and then 1, and the third starts the capture, 3 s after
// the countdown began.
void CalibSessionController::onStepTimer() {
    if (aborted_ || !steps_) return;
    const CalibStep& step = (*steps_)[static_cast<std::size_t>(stepIndex_)];
    switch (phase_) {
    case Phase::Preparing:
        if (--prepRemaining_ <= 0) {
            startCapture();
            return;
        }
        emitStatus(calibPrepTickStatus(step, prepRemaining_));
        stepTimer_->start(kTickMs);
        return;
    case Phase::Capturing:
        if (--captureRemaining_ <= 0) {
            guidedRecordStopAndWrite();
            return;
        }
        emitStatus(calibCaptureStatus(step, captureRemaining_));
        stepTimer_->start(kTickMs);
        return;
    // A leftover tick ends here without restarting the timer; the step moves on through
    // onCaptureSaved instead.
    case Phase::Idle:
    case Phase::Saving:
        return;
    }
}

void CalibSessionController::startCapture() {
    if (aborted_ || !hooks_.workerFor) return;
    HandWorker* worker = liveWorker();
    if (!worker) {
        abortCalibration(streamStoppedText());
        return;
    }
    const CalibStep& step = (*steps_)[static_cast<std::size_t>(stepIndex_)];
    // Only the first step of a base run also starts the fingertip calibration; in pinch mode
    // liveSolveRunning_ is false.
    const bool tipWanted = stepIndex_ == 0 && liveSolveRunning_ && qstrcmp(step.gesture, "open_static") == 0;
    if (captureBuffer_) {
        detachCaptureBuffer();
        dropCaptureBuffer();
    }
    captureBuffer_ = std::make_unique<CalibCaptureBuffer>();
    captureBuffer_->arm(calibStepCapacity(step), step.phaseId);

    bool tipStarted = false;
    int tipState = 0;
    QString tipMessage;
    CalibCaptureBuffer* buffer = captureBuffer_.get();
    // Watched before the buffer is lent, so a loss right after is not missed.
    watchCaptureHand(worker);
    // The lambda can capture locals by reference because the call blocks until it has run or will
    // not run at all. The tip calibration starts in the same call that lends the buffer, so both
    // cover the same stretch of the still hand. If it does not start and its state is not 1, the
    // buffer is never lent.
    const bool invoked = onHandThread(worker, [&] {
        if (tipWanted) {
            tipStarted = worker->startTipCalibration();
            tipState = worker->tipCalibrationState();
            tipMessage = worker->tipCalibrationMessage();
            if (!tipStarted && tipState != 1) return;
        }
        worker->setCalibCaptureBuffer(buffer);
    });
    if (!invoked) {
        abortCalibration(QStringLiteral("标定中断：无法开始采集，请重试。"));
        return;
    }
    // The early return inside the lambda still counts as invoked, so the same condition is tested
    // again here to turn it into an abort.
    if (tipWanted && !tipStarted && tipState != 1) {
        abortCalibration(tipFailureText(tipMessage));
        return;
    }
    phase_ = Phase::Capturing;
    captureRemaining_ = calibStepCaptureCountdown(step);
    emitStatus(calibCaptureStatus(step, captureRemaining_));
    emit logMessage(calibCaptureStartLog(step));
    stepTimer_->start(kTickMs);
}

// Only state 2 passes. A call that never reached the hand thread counts as not done and leaves
// `*message` empty, for which tipFailureText puts in its default reason.
bool CalibSessionController::tipCalibrationDone(QString* message) {
    HandWorker* worker = liveWorker();
    int state = 0;
    const bool invoked = onHandThread(worker, [&] {
        state = worker->tipCalibrationState();
        *message = worker->tipCalibrationMessage();
    });
    return invoked && state == 2;
}

// Ends the capture and checks it before anything is written. Each rejection returns before the
// save thread starts, so a rejected step leaves the file from an earlier calibration in place.
void CalibSessionController::guidedRecordStopAndWrite() {
    if (aborted_) return;
    phase_ = Phase::Saving;
    // First the hand thread lets go of the buffer, then the loss flag is read, and only then are
    // the records taken. Reading the flag after the detach also catches a hand that ended during
    // that call.
    detachCaptureBuffer();
    const bool handStopped = captureHandStopped();
    unwatchCaptureHand();
    if (handStopped) {
        abortCalibration(streamStoppedText());
        return;
    }
    const CalibStep& step = (*steps_)[static_cast<std::size_t>(stepIndex_)];
    std::vector<CalibCaptureRecord> records;
    if (captureBuffer_) {
        // Read before the buffer is emptied and freed. An overflow rejects the whole step, since
        // frames are missing from the capture.
        const bool overflowed = captureBuffer_->overflowed();
        records = captureBuffer_->take();
        captureBuffer_.reset();
        if (overflowed) {
            abortCalibration(QStringLiteral("标定中断：采集数据过多溢出。请保持姿势后重新点标定。"));
            return;
        }
    }
    if (liveSolveRunning_ && qstrcmp(step.gesture, "open_static") == 0) {
        if (!liveWorker()) {
            abortCalibration(streamStoppedText());
            return;
        }
        QString message;
        // Started together with this capture, the tip calibration must be finished by the time the
        // capture ends; there is no further wait for it.
        if (!tipCalibrationDone(&message)) {
            abortCalibration(tipFailureText(message));
            return;
        }
    }
    if (records.size() < calibStepMinRecords(step)) {
        abortCalibration(calibTooFewRecordsText(step));
        return;
    }
    QDir().mkpath(calibSlotDir(hand_, userName_));
    const QString gesture = QString::fromUtf8(step.gesture);
    const QString title = QString::fromUtf8(step.title);
    const QString path = captureNpzPath(hand_, userName_, gesture);
    const QString side = sideName(hand_);
    emitStatus(calibSavingStatus(step));
    // Assigning to a std::thread that is still joinable terminates the program, so the previous
    // step's thread is joined first. It has already posted its result by now, so the wait is
    // short.
    joinSaveThread();
    saveEnd_ = std::make_shared<SaveEnd>();
    // The records move into the thread, and the paths and names are copied, so the file is written
    // without touching controller members. The thread shares ownership of the end mark, which
    // stays valid until its notify is done.
    saveThread_ = std::thread([this, end = saveEnd_, records = std::move(records), path, side, gesture, title] {
        QString error;
        const bool ok = writeCaptureNpz(path, side, gesture, records, &error);
        // The controller joins this thread before it goes away, so `this`
        // is alive while the result is posted.
        QMetaObject::invokeMethod(
            this, [this, ok, path, error, gesture, title] { onCaptureSaved(ok, path, error, gesture, title); },
            Qt::QueuedConnection);
        {
            std::lock_guard<std::mutex> lock(end->mutex);
            end->done = true;
        }
        end->ended.notify_all();
    });
}

void CalibSessionController::onCaptureSaved(bool ok, QString path, QString error, QString gesture,
                                            QString title) {
    if (aborted_) return;
    if (!ok) {
        abortCalibration(error.isEmpty() ? QStringLiteral("标定中断：保存采集数据失败。") : error);
        return;
    }
    for (const CalibStepTable* table : {&baseCalibSteps(), &pinchCalibSteps()}) {
        for (const CalibStep& s : *table) {
            // phaseId counts from 1 across both tables, so id 5 is stored in slot 4. The index is
            // not checked: ids must stay within 1 to 8, the size of capturePaths_, and be unique,
            // or one capture would take another's slot.
            if (gesture == QString::fromUtf8(s.gesture)) capturePaths_[static_cast<std::size_t>(s.phaseId - 1)] = path;
        }
    }
    // A live solve waits for captures by gesture name, so it is told only now, when the file is
    // complete on disk.
    if (liveSolveRunning_ && worker_) worker_->notifyTake(gesture, path);
    emit logMessage(QStringLiteral("已完成：%1").arg(title));
    advanceStep();
}

void CalibSessionController::advanceStep() {
    if (aborted_) return;
    ++stepIndex_;
    if (steps_ && stepIndex_ < static_cast<int>(steps_->size())) {
        const CalibStep& step = (*steps_)[static_cast<std::size_t>(stepIndex_)];
        phase_ = Phase::Preparing;
        prepRemaining_ = calibStepPrepCountdown(step);
        emitStatus(calibPrepStartStatus(step, prepRemaining_));
        stepTimer_->start(kTickMs);
        return;
    }
    phase_ = Phase::Idle;
    if (!steps_) {
        clearGuide(QStringLiteral("内部错误：无采集步骤"), false);
        return;
    }
    capturesDone_ = true;
    // Steps back to the last valid index. After four steps stepIndex_ is 4, which showGuide would
    // refuse, so the solve's progress lines would never reach the guide.
    stepIndex_ = static_cast<int>(steps_->size()) - 1;
    if (pinchMode_) {
        const QString text = QStringLiteral("四段对指采集完成，开始计算…");
        emitStatus(text);
        emit logMessage(QStringLiteral("对指采集完成，开始计算"));
        startPinchSolve();
    } else {
        emitStatus(QStringLiteral("采集完成，正在收尾计算…"));
        emit logMessage(QStringLiteral("采集完成，计算收尾中"));
    }
}

// Checks everything the solve needs before queueing it: four paths recorded in this run, a user, a
// profile, and the files still on disk. No solve is pending until pinchSolveRunning_ is set, so a
// failure in these checks ends the calibration at once inside abortCalibration.
void CalibSessionController::startPinchSolve() {
    if (aborted_ || !pinchMode_ || !worker_) return;
    const QString incomplete = QStringLiteral("对指四段不齐，无法开始计算");
    std::array<QString, 4> pinch;
    for (std::size_t i = 0; i < pinch.size(); ++i) {
        pinch[i] = capturePaths_[static_cast<std::size_t>(pinchCalibSteps()[i].phaseId - 1)];
        if (pinch[i].isEmpty()) {
            abortCalibration(incomplete);
            return;
        }
    }
    if (userName_.isEmpty()) {
        abortCalibration(QStringLiteral("请先登录用户"));
        return;
    }
    const QString profile = userProfilePath(hand_, userName_);
    if (profile.isEmpty() || !QFileInfo(profile).isFile()) {
        abortCalibration(needBaseText());
        return;
    }
    for (const QString& p : pinch) {
        if (!QFileInfo(p).isFile()) {
            abortCalibration(incomplete);
            return;
        }
    }
    pinchSolveRunning_ = true;
    const bool queued = queueRun([&] {
        return QMetaObject::invokeMethod(worker_, "runPinch", Qt::QueuedConnection, Q_ARG(int, handInt(hand_)),
                                         Q_ARG(QString, profile), Q_ARG(QString, pinch[0]),
                                         Q_ARG(QString, pinch[1]), Q_ARG(QString, pinch[2]),
                                         Q_ARG(QString, pinch[3]), Q_ARG(double, 0.0));
    });
    if (!queued) {
        pinchSolveRunning_ = false;
        abortCalibration(QStringLiteral("无法启动对指计算，请重试"));
    }
}

void CalibSessionController::onSolveProgress(const QString& line) {
    // After an abort or a cancel (or a start that never began its steps) the
    // solve is only winding down; its lines would bury the reason.
    if (aborted_) return;
    emit calibProgress(line);
    // While steps are still running, a line goes out only as progress, so it does not overwrite
    // the countdown. After the last capture it also becomes the status and the guide text.
    if (capturesDone_) {
        emit calibRecordStatus(line);
        showGuide(stepIndex_, line, true);
    }
}

void CalibSessionController::onSolveFinished(bool ok, const QString& message, bool tomlWritten) {
    // Both values are read before the state is cleared: they decide how the ending is reported.
    // std::exchange also empties the reason, so it cannot leak into the next calibration.
    const bool cancelledByUser = userCancelled_;
    const QString abortReason = std::exchange(abortReason_, QString());
    pinchSolveRunning_ = false;
    capturesDone_ = false;
    userCancelled_ = false;
    liveSolveRunning_ = false;
    pinchMode_ = false;
    phase_ = Phase::Idle;
    if (!ok && !cancelledByUser && !abortReason.isEmpty()) {
        // The abort already showed and logged its reason; the solve's answer
        // to the cancel that followed must not take its place. A failure of
        // its own is still worth the log.
        if (message != cancelledText()) emit logMessage(message);
        setBusy(false);
        resetGuideCache();
        emit calibFinished(hand_, false, abortReason, false);
        return;
    }
    emit logMessage(message);
    clearGuide(message, cancelledByUser);
    if (ok && tomlWritten) {
        // The parameters are on disk at this point, so this is called whether or not the live
        // model can be rebuilt afterwards.
        if (hooks_.calibrationSaved) hooks_.calibrationSaved();
        if (HandWorker* worker = liveWorker()) {
            bool rebuilt = false;
            if (recreateIkOn(worker, &rebuilt) && rebuilt) {
                emit logMessage(QStringLiteral("手模型已按新参数刷新"));
            } else {
                // Reported as a failed calibration although the profile was saved, because the
                // running hand still uses the old parameters.
                const QString text = QStringLiteral("参数已保存，但实时手模型未刷新成功，请重新开流该手");
                emit logMessage(text);
                setBusy(false);
                resetGuideCache();
                emit calibFinished(hand_, false, text, false);
                return;
            }
        } else {
            emit logMessage(QStringLiteral("参数已保存；下次开流将自动使用"));
        }
    }
    // Cleared before calibFinished goes out, so a slot that starts the next calibration straight
    // from the signal is not refused as busy.
    setBusy(false);
    resetGuideCache();
    emit calibFinished(hand_, ok, message, cancelledByUser);
}

// Waits for a running save without a limit; endThreadsForExit takes the bounded way instead.
void CalibSessionController::cancel() { stopRun(true); }

// The solve thread, with the stage threads it runs and joins, and the
// capture's save thread: cancelled first, then waited for together, so the
// program's close ends at its bound whatever they are doing.
QStringList CalibSessionController::endThreadsForExit(int waitMs) {
    // One deadline covers both waits: with 3000 ms and a solve thread that needs 2000, the save
    // thread gets the remaining 1000.
    const QDeadlineTimer deadline(waitMs);
    stopRun(false);
    QStringList running;
    if (solveThread_) {
        // stopRun asks for a cancel only when a solve is pending in a busy calibration, so it is
        // requested again here for every other case.
        worker_->requestCancel();
        solveThread_->quit();
        if (solveThread_->wait(deadline)) {
            // Deleted only once the wait has succeeded. Otherwise the pointers stay and the
            // destructor takes up the wait again.
            delete solveThread_;
            solveThread_ = nullptr;
            worker_ = nullptr;
        } else {
            running << QStringLiteral("calibration solve thread (with its stage threads)");
        }
    }
    if (!waitForSaveThread(deadline)) running << QStringLiteral("calibration capture save thread");
    return running;
}

void CalibSessionController::stopRun(bool joinSave) {
    if (!busy_) return;
    // Set before the save thread is joined: a result it has already posted reaches onCaptureSaved
    // later and is ignored there while this flag stands.
    aborted_ = true;
    userCancelled_ = true;
    if (stepTimer_) stepTimer_->stop();
    unwatchCaptureHand();
    detachCaptureBuffer();
    dropCaptureBuffer();
    if (joinSave) joinSaveThread();
    capturesDone_ = false;
    phase_ = Phase::Idle;
    // With a solve pending this only requests the cancel. busy_ stays true and refuses new starts
    // until `finished` arrives, and userCancelled_ is kept so that onSolveFinished reports a
    // cancel by the user.
    if ((liveSolveRunning_ || pinchSolveRunning_) && worker_) {
        worker_->requestCancel();
        emit calibRecordStatus(cancelledText());
        clearGuide(cancelledText(), true);
        emit logMessage(QStringLiteral("已请求取消标定"));
        return;
    }
    // Without a pending solve no `finished` will come, so the calibration is ended here. This is
    // the case of a pinch run cancelled during its steps.
    pinchMode_ = false;
    setBusy(false);
    emit calibRecordStatus(cancelledText());
    clearGuide(cancelledText(), true);
    emit logMessage(QStringLiteral("对指标定已取消"));
    emit calibFinished(hand_, false, cancelledText(), true);
    userCancelled_ = false;
    resetGuideCache();
}

// Stops a run for a reason other than the user's cancel. The teardown order is that of stopRun:
// timer, hand watch, hand thread's pointer, buffer, save thread. userCancelled_ is left alone, so
// the ending is reported as a failure.
void CalibSessionController::abortCalibration(const QString& message) {
    aborted_ = true;
    if (stepTimer_) stepTimer_->stop();
    unwatchCaptureHand();
    detachCaptureBuffer();
    dropCaptureBuffer();
    joinSaveThread();
    phase_ = Phase::Idle;
    capturesDone_ = false;
    emit calibRecordStatus(message);
    clearGuide(message, false);
    emit logMessage(message);
    if ((liveSolveRunning_ || pinchSolveRunning_) && worker_) {
        // Kept for onSolveFinished, which sends it with calibFinished when the cancelled solve
        // reports its failure; until then the calibration stays busy.
        abortReason_ = message;
        worker_->requestCancel();
        return;
    }
    pinchMode_ = false;
    setBusy(false);
    resetGuideCache();
    emit calibFinished(hand_, false, message, false);
}

}  // namespace zeq
