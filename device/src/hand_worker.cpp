/*
 * Runs the session of one glove: it opens the port, pauses the stream, identifies the glove, gets
 * its parameters, sets up the tracking runtime and the IK solver, and then restarts the stream for
 * the read loop. start() takes these steps in order and looks at the stop flag between them; each
 * early exit leaves the session closed and announces its end. closeSession() releases what a
 * session holds and copes with a half-built or already closed one. finish() announces the end once
 * per start and ends the hand's thread.
 */
#include <zeq/hand_worker.h>

#include "hand_worker_steps.h"
#include "raw_dump.h"

#include <zeq/calibration_files.h>
#include <zeq/data_paths.h>
#include <zeq/glove_protocol.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/param_download.h>
#include <zeq/qextserialport.h>

#include <zq_ik/zq_ik.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <string>

namespace zeq {
namespace {

constexpr int kReadBytes = 65536;
constexpr int kPollIntervalMs = 50;
constexpr int kRecordReserve = 8;
constexpr double kFrameRateHz = 120.0;

// Pausing the stream: what the glove still sends drains for at most this
// long, and until it has been quiet for the second figure.
constexpr int kPauseSettleMs = 300;
constexpr int kQuietTotalMs = 600;
constexpr int kQuietGapMs = 120;
constexpr int kQuietPollMs = 20;

constexpr int kDeviceQueryAttempts = 3;
constexpr int kDeviceQueryTimeoutMs = 1500;
constexpr int kDeviceQueryRetryPauseMs = 200;

constexpr int kStreamStartRounds = 3;
constexpr int kStreamLineGapMs = 20;
constexpr int kStreamRoundGapMs = 60;
constexpr int kClosePauseMs = 30;

const QString kCancelledText = QStringLiteral("已取消");

std::vector<std::string> toStdStrings(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

// Only the first error is shown; an empty list leaves the text as it is.
QString withFirstLine(const QString& text, const std::vector<std::string>& errors) {
    return errors.empty() ? text : text + QStringLiteral(": ") + QString::fromStdString(errors.front());
}

}  // namespace

HandWorker::HandWorker(HandId hand, QObject* parent) : QObject(parent), hand_(hand) {
    // Starting set, in the runtime type's field order: on, on, on, off, on,
    // off, off. The controller starts with the same set.
    magInterfOptions_.imuAttitudeMismatch = true;
    magInterfOptions_.staticResidual = true;
    magInterfOptions_.sustainedResidual = true;
    magInterfOptions_.positionJump = false;
    magInterfOptions_.solveFailure = true;
    magInterfOptions_.vqfAttitudeMismatch = false;
    magInterfOptions_.motorSpike = false;
    readBuffer_.reserve(kReadBytes);
    records_.reserve(kRecordReserve);
    // The callback captures this worker, so the dump must not outlive it; the destructor resets
    // the dump for that reason.
    rawDump_ = std::make_unique<RawDump>([this](const QString& text) { emit statusMessage(text); });
}

HandWorker::~HandWorker() {
    if (port_ || pollTimer_ || runtime_ || ik_) {
        // The poll timer and the port's notifier may only be stopped in the
        // thread they belong to. A worker whose hand thread has ended and
        // been deleted belongs to no thread: it is taken over here first, so
        // that they are stopped and deleted where this runs. (Qt takes an
        // object over from no other thread than its own while that thread's
        // object exists, ended or not.)
        if (thread() == nullptr) moveToThread(QThread::currentThread());
        closeSession();
    }
    // Joins the dump's writer, or cuts a hung one off from this worker.
    rawDump_.reset();
}

// Raises the flag and returns whether a stop was already pending. It touches neither port nor
// timer, so another thread can call it while start() is busy. start() closes the session at its
// next check; a session that already streams only stops reading and still needs stop() to be
// closed.
bool HandWorker::requestStop() { return stopping_.exchange(true); }

QString HandWorker::letter() const { return QString::fromLatin1(handLetter(hand_.load())); }

// The table is shared by the whole process, so the switch acts on the other hand too.
void HandWorker::setPeriodicTimeSyncEnabled(bool on) { TimeSyncTable::instance().setEnabled(on); }

// Blocks the calling thread through all the setup, including sleeps and waits for replies, and
// returns once the glove streams or the session has ended. It has to run in the worker's own
// thread, because the port and the timer are created here as its children.
void HandWorker::start(QString portName, int baud) {
    // Kept for the messages, since hand_ changes below once the glove has told which hand it is.
    const QString entryLetter = letter();
    // A stop requested before this line is forgotten; a later one is seen by the checks below.
    stopping_.store(false);
    streaming_ = false;
    finishedEmitted_ = false;
    bytesRead_ = 0;
    framesEmitted_ = 0;
    // A worker can be started again, so whatever an earlier session left is released before a new
    // port is made.
    closeSession();

    const auto endSession = [this] {
        closeSession();
        finish();
    };
    if (portName.isEmpty()) {
        emit failed(QStringLiteral("[%1] 端口为空").arg(entryLetter));
        finish();
        return;
    }
    port_ = new QextSerialPort(portName, QextSerialPort::EventDriven, this);
    port_->setBaudRate(static_cast<BaudRateType>(baud));
    port_->setDataBits(Data8);
    port_->setParity(ParityNone);
    port_->setStopBits(OneStopBit);
    port_->setFlowControl(FlowOff);
    port_->setTimeout(-1);
    if (!port_->open(QIODevice::ReadWrite)) {
        emit failed(QStringLiteral("[%1] 打开失败").arg(entryLetter));
        endSession();
        return;
    }
    emit statusMessage(QStringLiteral("[%1] 已打开 %2 @%3").arg(entryLetter, portName).arg(baud));
    if (stopping_.load()) return endSession();

    GloveSetup setup;
    QString error;
    const bool prepared = prepareGlove(&setup, &error);
    if (!prepared) {
        // A stop makes the preparation fail as well. It is no error, so the session then ends
        // without a failure message.
        if (!stopping_.load()) {
            emit failed(error.isEmpty() ? QStringLiteral("[%1] 解耦参数失败").arg(entryLetter) : error);
        }
        return endSession();
    }
    if (stopping_.load()) return endSession();

    // The glove's own answer replaces the hand given to the constructor: 0 is left, 1 is right.
    // letter() and the frames follow it from here on.
    hand_.store(setup.leftHand ? 0 : 1);
    txSerialText_ = fw::isZeroSerial(setup.deviceInfo.mainSerial)
                        ? QStringLiteral("UNKNOWN")
                        : QString::fromLatin1(serialText(setup.deviceInfo.mainSerial));
    const QStringList paths = buildParamPathList(setup);
    emit paramsReady(paths, setup.leftHand);
    emit statusMessage(QStringLiteral("[%1→%2] 参数就绪 active_rx=%3 手型=%4")
                           .arg(entryLetter, setup.leftHand ? QStringLiteral("L") : QStringLiteral("R"))
                           .arg(setup.rxCount)
                           .arg(setup.leftHand ? QStringLiteral("左") : QStringLiteral("右")));

    if (!setUpRuntime(paths, setup.leftHand, entryLetter, &error)) {
        emit failed(error);
        return endSession();
    }
    if (stopping_.load()) return endSession();
    if (!createIk(setup.leftHand, &error)) {
        emit failed(error);
        return endSession();
    }
    if (stopping_.load()) return endSession();

    connect(port_, &QIODevice::readyRead, this, &HandWorker::onReadyRead, Qt::DirectConnection);
    // Queued, because the slot deletes the port, which must not happen while the port is still
    // emitting this signal.
    connect(port_, &QIODevice::readChannelFinished, this, &HandWorker::onPortLost, Qt::QueuedConnection);
    // A second trigger for the same read: bytes for which no readyRead came wait about 50 ms at
    // most while the thread is idle.
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kPollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, &HandWorker::onReadyRead, Qt::DirectConnection);

    skipIk_ = skipIkRequested(qgetenv("ZEQ_SKIP_IK"));
    if (skipIk_) emit statusMessage(QStringLiteral("[%1] ZEQ_SKIP_IK=1 → 跳过 handik").arg(entryLetter));

    // Has to be set before the first read, since onReadyRead() does nothing while it is false.
    streaming_ = true;
    startStream();
    // The port joins the table only after the start lines are out, so that time syncs do not fall
    // between them.
    TimeSyncTable::instance().registerPort(port_);
    pollTimer_->start();
    onReadyRead();
    // A port lost or a stop taken inside that first read has already ended
    // the session.
    if (!streaming_) return;
    emit statusMessage(
        QStringLiteral("[%1] 已开流 AT+STREAM_MODE=10000 + AT+PC_STREAM=YES").arg(entryLetter));
    emit streamingStarted();
}

// Fills setup from the glove's answers. The port must be open and streaming_ false, or the read
// loop would take the replies that are awaited here. When a stop is pending it returns false with
// the cancel text, which start() does not report.
bool HandWorker::prepareGlove(GloveSetup* setup, QString* error) {
    error->clear();
    const auto progress = [this](const QString& text) { emit statusMessage(text); };
    const auto cancelled = [this, error] {
        if (!stopping_.load()) return false;
        *error = kCancelledText;
        return true;
    };
    if (!port_ || !port_->isOpen()) {
        *error = QStringLiteral("串口尚未打开");
        return false;
    }
    const QString cacheRoot = prepareParamCacheRoot(paramCacheDir(), progress);
    if (cancelled()) return false;

    progress(QStringLiteral("步骤1: 暂停数据流..."));
    drainPort();
    // A glove that keeps streaming would mix its frames into the replies to the queries that
    // follow.
    fw::sendAtLine(port_, QByteArray(fw::kStreamPauseLine));
    QThread::msleep(kPauseSettleMs);
    QElapsedTimer total;
    QElapsedTimer quiet;
    total.start();
    quiet.start();
    // Ends after 120 ms without a byte, or after 600 ms in any case. Each arrival restarts the
    // quiet clock: if the last bytes come at 100 ms, the loop ends at about 220 ms.
    while (total.elapsed() < kQuietTotalMs) {
        if (quiet.elapsed() >= kQuietGapMs) break;
        if (port_->bytesAvailable() <= 0) {
            QThread::msleep(kQuietPollMs);
            continue;
        }
        drainPort();
        quiet.restart();
    }
    if (cancelled()) return false;

    progress(QStringLiteral("步骤2: 查询版本/SN..."));
    bool answered = false;
    // A glove that never answers costs about 3 × (1500 + 200) = 5100 ms, as the pause also follows
    // the last attempt. A stop is noticed only between attempts.
    for (int attempt = 1; attempt <= kDeviceQueryAttempts && !answered; ++attempt) {
        if (cancelled()) return false;
        drainPort();
        answered = fw::queryDeviceInfo(port_, &setup->deviceInfo, kDeviceQueryTimeoutMs);
        if (!answered) {
            progress(QStringLiteral("版本查询无回复，重试 %1/%2").arg(attempt).arg(kDeviceQueryAttempts));
            QThread::msleep(kDeviceQueryRetryPauseMs);
        }
    }
    if (!answered) {
        *error = QStringLiteral("版本查询超时（检查端口/波特率，默认 921600）");
        return false;
    }
    return runParamStage(port_, setup->deviceInfo, cacheRoot, setup, error, progress, &stopping_);
}

bool HandWorker::setUpRuntime(const QStringList& paths, bool leftHand, const QString& entryLetter,
                              QString* error) {
    // Stored in the member at once, so that closeSession() deletes it when a later step fails.
    runtime_ = new zelora_magsensor::Runtime();
    // The fingertip predictor only helps fingers under interference; without
    // its folder, networks or inference library the glove still tracks, and
    // those fingers hold their last trusted position.
    const QString mlpDir =
        QDir(programFolder_.isEmpty() ? appDirPath() : programFolder_).filePath(QStringLiteral("mlp"));
    const bool mlpDirExists = QFileInfo(mlpDir).isDir();
    if (!mlpDirExists) {
        emit statusMessage(QStringLiteral("[%1] mlp 模型目录不存在: %2").arg(entryLetter, mlpDir));
    }
    // Given even when missing, so that the runtime never picks up models
    // from the working directory instead.
    const std::string mlpPath = mlpDir.toStdString();
    // The result is ignored here; the call after initialize() is the one that is judged and
    // reported.
    runtime_->setMlpModelDirectory(mlpPath, nullptr, nullptr);
    std::vector<std::string> info;
    std::vector<std::string> errors;
    if (!runtime_->initialize(toStdStrings(paths), leftHand ? 0 : 1, &info, &errors, kFrameRateHz)) {
        *error = withFirstLine(QStringLiteral("vornex initialize 失败"), errors);
        return false;
    }
    for (const std::string& line : info) emit statusMessage(QString::fromStdString(line));
    if (mlpDirExists) {
        if (runtime_->setMlpModelDirectory(mlpPath, &info, &errors)) {
            for (const std::string& line : info) emit statusMessage(QString::fromStdString(line));
            emit statusMessage(QStringLiteral("MLP 模型目录: %1").arg(mlpDir));
        } else {
            const QString reason = errors.empty() ? QString() : QString::fromStdString(errors.front());
            emit statusMessage(QStringLiteral("[%1] MLP 不可用: %2").arg(entryLetter, reason));
        }
    }
    // Each session gets a new runtime, so the choices kept in the worker have to be applied again.
    runtime_->setEnableZupt(enableZupt_);
    runtime_->setEnablePureMag(enablePureMag_);
    runtime_->setMagInterfOptions(magInterfOptions_);
    emit statusMessage(QStringLiteral("vornex Runtime 已初始化"));
    return true;
}

// Loads the axis map, creates the solver and brings the worker's settings in line with it. On
// failure the error text is set and closeSession() is left to clean up. ik_ must be null on entry,
// since a missing seed is recognised by it still being null.
bool HandWorker::createIk(bool leftHand, QString* error) {
    ikRightHand_ = !leftHand;
    const int ikHand = ikRightHand_ ? 1 : 0;
    ensureUserProfile(ikHand, userName_, nullptr);

    const char* axisJson = zq_ik_default_axis_map_json();
    if (axisJson == nullptr || *axisJson == '\0') {
        *error = QStringLiteral("标定库缺少轴映射");
        return false;
    }
    QString axisError;
    axisMap_ = AxisMap::fromJson(QByteArray(axisJson), &axisError);
    if (!axisError.isEmpty()) {
        *error = QStringLiteral("轴映射无效: %1").arg(axisError);
        return false;
    }
    emit statusMessage(QStringLiteral("AxisMap 已加载出厂轴映射"));

    const QString profile = existingUserProfilePath(ikHand, userName_);
    // The user's own profile comes first, and the built-in calibration is used only when there is
    // no profile. A profile that exists but cannot be loaded ends in the error below and not in
    // the built-in one.
    if (!profile.isEmpty()) {
        ik_ = zq_ik_create_from_profile(nativePathBytes(profile).constData(), static_cast<std::uint8_t>(ikHand));
    } else if (const char* seed = zq_ik_default_calibration_toml(static_cast<std::uint8_t>(ikHand))) {
        ik_ = zq_ik_create(seed, static_cast<std::uint8_t>(ikHand));
    }
    if (ik_ == nullptr) {
        *error = QStringLiteral("zq_ik_create 失败");
        return false;
    }
    zq_ik_set_pinch_enabled(ik_, pinchEnabled_ ? 1 : 0);
    adoptDisturbGates();
    double trim = 0.0;
    // Zero means success; otherwise the trim known so far stays.
    if (zq_ik_get_heading_trim_deg(ik_, &trim) == 0) headingTrimDeg_ = trim;
    prepareCoilRoot();
    emit statusMessage(QStringLiteral("handik 已创建"));
    return true;
}

// Takes the detector's limits from the solver, so that both judge by the same figures. The quality
// limits are taken as they are. Counts and times are taken only when positive, so a zero keeps the
// detector's own value. Times change from milliseconds to seconds: 250 becomes 0.25.
void HandWorker::adoptDisturbGates() {
    zq_ik_disturb_gates gates{};
    if (zq_ik_get_disturb_gates(ik_, &gates) != 0) return;
    DisturbanceThresholds& t = detector_.thresholds;
    t.lowQuality = gates.immediate_enter_below;
    t.moderateQuality = gates.accumulated_enter_below;
    t.recoverQuality = gates.exit_above;
    if (gates.accumulated_enter_frames > 0) t.moderateFrames = gates.accumulated_enter_frames;
    if (gates.enter_ms > 0) t.confirmTimeS = gates.enter_ms / 1000.0;
    if (gates.enter_abort_ms > 0) t.abortTimeS = gates.enter_abort_ms / 1000.0;
    if (gates.exit_hold_ms > 0) t.recoverTimeS = gates.exit_hold_ms / 1000.0;
}

// Sends the start lines without waiting for an answer; a line lost in one round is made good by
// the next. The pauses alone block for 3 × 20 + 2 × 60 = 180 ms. Each send drains the port first,
// so frames that arrive in the meantime are dropped.
void HandWorker::startStream() {
    fw::sendAtLine(port_, QByteArrayLiteral("\r\n"));
    for (int round = 0; round < kStreamStartRounds; ++round) {
        fw::sendAtLine(port_, QByteArray(fw::kStreamModeLine));
        QThread::msleep(kStreamLineGapMs);
        fw::sendAtLine(port_, QByteArray(fw::kPcStreamLine));
        if (round + 1 < kStreamStartRounds) QThread::msleep(kStreamRoundGapMs);
    }
}

void HandWorker::drainPort() {
    if (!port_) return;
    while (port_->bytesAvailable() > 0) {
        if (port_->readAll().isEmpty()) break;
    }
}

// The order matters: reading stops, the dump is completed, the port leaves the shared table, and
// only then are timer, port, solver and runtime destroyed. Pointers are cleared on the way, so a
// second call finds nothing left to release. It must run in the thread that owns the timer and the
// port.
void HandWorker::closeSession() {
    streaming_ = false;
    // The buffer belongs to a calibration step of this session; a later
    // session of this worker must not write into it.
    calibCapture_ = nullptr;
    // Everything read so far reaches the file before the port goes.
    rawDump_->stopAndJoin();
    txSerialText_.clear();
    // The port leaves the time-sync table first: from then on no other hand
    // thread asks about it.
    TimeSyncTable::instance().unregisterPort(port_);
    if (pollTimer_) {
        pollTimer_->stop();
        delete pollTimer_;
        pollTimer_ = nullptr;
    }
    if (port_) {
        QextSerialPort* port = port_;
        // Cleared before the port is closed, so that a handler called meanwhile finds no port and
        // returns.
        port_ = nullptr;
        port->disconnect(this);
        if (port->isOpen()) {
            const QByteArray pause(fw::kStreamPauseLine);
            // The glove is told to pause so that it does not go on streaming after the session. A
            // short write counts as a lost device.
            const bool written = port->write(pause) == pause.size();
            if (written) {
                port->flush();
                QThread::msleep(kClosePauseMs);
                port->close();
            } else {
                // The device is gone: nothing to wait for on the line.
                port->closeWithoutFlush();
            }
        }
        // Inside a read the port may be the one emitting: let it return first.
        if (inReadLoop_) {
            port->deleteLater();
        } else {
            delete port;
        }
    }
    zq_ik_destroy(ik_);
    ik_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
}

// Several paths can end one session, so the flag, which start() resets, lets the signal out only
// once. The event loop of the main thread is never quit here, as that would end the whole program.
void HandWorker::finish() {
    if (finishedEmitted_) return;
    finishedEmitted_ = true;
    emit finished();
    QThread* own = thread();
    if (own && QCoreApplication::instance() && own != QCoreApplication::instance()->thread()) own->quit();
}

// Unlike requestStop() this closes the session itself, so it has to run in the worker's thread.
void HandWorker::stop() {
    stopping_.exchange(true);
    streaming_ = false;
    closeSession();
    finish();
}

void HandWorker::onPortLost() {
    // The call is queued and can arrive after the session has ended. With a stop pending, the
    // closing is left to that stop.
    if (!streaming_ || stopping_.load()) return;
    emit statusMessage(QStringLiteral("[%1] 手套断开").arg(letter()));
    closeSession();
    finish();
}

bool HandWorker::startTipCalibration() { return runtime_ != nullptr && runtime_->startFingertipCalibration(); }

// Without a runtime the state reads 0, so it can be asked for at any time between sessions.
int HandWorker::tipCalibrationState() const {
    return runtime_ ? runtime_->fingertipCalibrationState() : 0;
}

QString HandWorker::tipCalibrationMessage() const {
    return runtime_ ? QString::fromStdString(runtime_->fingertipCalibrationText())
                    : QStringLiteral("vornex 未初始化");
}

}  // namespace zeq
