/*
 * Runs a hand calibration through the zq_calib library and reports by signals: progress texts on
 * the way, then one finished at the end. runLive blocks while it waits for recordings, so
 * notifyTake and requestCancel have to be called from another thread. run works from files that
 * already exist, and runPinch refines a saved profile. All three start with beginRun, create and
 * publish a library context, feed it stage by stage, and end in finishAfterFinalize, or in fail if
 * a stage goes wrong. takeMutex_ guards the recording paths and the run counters, ctxMutex_ guards
 * the context's lifetime, and cancelFlag_ is shared by all of them.
 */
#include <zeq/calib_solve_worker.h>

#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>
#include <zq_calib/zq_calib.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <exception>
#include <thread>

namespace zeq {

namespace {

// Only 0 means left; every other value, negative ones included, gives "right".
const char* handName(int handInt) { return handInt == 0 ? "left" : "right"; }

QString cancelledText() { return QStringLiteral("已取消"); }

// An existing directory is refused too, since isFile accepts only files.
bool fileExists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// The profile's bytes before the solve; empty when there is nothing worth
// restoring.
QByteArray readBackup(const QString& path) {
    // A missing or unreadable file gives an empty array, which restoreBackup takes as a sign to
    // leave the path alone.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Puts the earlier profile back only when the file changed, and then by an
// atomic replace, so an interrupted restore never leaves a torn profile.
void restoreBackup(const QString& path, const QByteArray& backup) {
    if (backup.isEmpty()) return;
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == backup) return;
    // The read handle must be closed before the replace below, because Windows may refuse to
    // rename over a file that is still open.
    current.close();
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(backup);
    // QSaveFile writes to a temporary file, and the profile is replaced only here; without commit
    // the old file would stay as it is.
    out.commit();
}

}  // namespace

CalibSolveWorker::CalibSolveWorker(QObject* parent) : QObject(parent) {}

CalibSolveWorker::~CalibSolveWorker() = default;

// Reserves a run before it starts. The cancel flag is cleared here, at reservation time, so that a
// cancel arriving between this call and beginRun still counts.
void CalibSolveWorker::prepareQueuedRun() {
    std::lock_guard<std::mutex> lock(takeMutex_);
    cancelFlag_.store(false);
    ++queuedRuns_;
}

// Opens a run and decides whether an earlier cancel still applies. After one prepareQueuedRun the
// counters are queued 1, started 0: the run keeps the flag and sets started to 1. A further run
// without a reservation finds 1 and 1, and clears the flag.
void CalibSolveWorker::beginRun(bool clearTakes) {
    std::lock_guard<std::mutex> lock(takeMutex_);
    // A run reserved by prepareQueuedRun keeps a cancel that came after the
    // reservation; a run called without one starts clean.
    if (startedRuns_ < queuedRuns_) {
        startedRuns_ = queuedRuns_;
    } else {
        cancelFlag_.store(false);
    }
    // Left-over paths would make waitForTake return at once with the previous run's recordings. It
    // also means that a take reported before this point is dropped, so notifyTake has to follow
    // the start of a live run.
    if (clearTakes) {
        openStaticPath_.clear();
        fistStaticPath_.clear();
        repeatedFistPath_.clear();
        thumbMotionPath_.clear();
    }
}

// Maps a gesture name to the member that holds its path, or null for an unknown name. The pointer
// leads straight into shared state, so callers hold takeMutex_ while they use it.
QByteArray* CalibSolveWorker::takeSlot(const QByteArray& gesture) {
    if (gesture == "open_static") return &openStaticPath_;
    if (gesture == "fist_static") return &fistStaticPath_;
    if (gesture == "repeated_fist") return &repeatedFistPath_;
    if (gesture == "thumb_motion") return &thumbMotionPath_;
    return nullptr;
}

// Stores the path of a finished recording and wakes the waiting threads. An unknown gesture stores
// nothing; the wake-up is then harmless, because waitForTake checks its own slot again before it
// goes on.
void CalibSolveWorker::notifyTake(QString gesture, QString abs_npz_path) {
    {
        std::lock_guard<std::mutex> lock(takeMutex_);
        if (QByteArray* slot = takeSlot(gesture.toUtf8())) *slot = nativePathBytes(abs_npz_path);
    }
    // notify_all is needed because the slots share one condition variable: waking a single thread
    // could pick one that waits for another gesture.
    takeReady_.notify_all();
}

// Cancels in two ways: the flag ends waits and is checked between steps, while the library call
// reaches a stage that is already computing. The two locks are taken one after the other, never
// nested, so they can't deadlock against each other.
void CalibSolveWorker::requestCancel() {
    {
        std::lock_guard<std::mutex> lock(takeMutex_);
        // Set under takeMutex_ so the change can't fall between a waiter's check of the flag and
        // its going to sleep, which would lose the wake-up.
        cancelFlag_.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(ctxMutex_);
        // The context is null before publishContext and after releaseContext; then the flag alone
        // carries the cancel.
        if (zq_calib_ctx* context = ctx_.load()) zq_calib_request_cancel(context);
    }
    takeReady_.notify_all();
}

// Blocks until the gesture's path is there or the run is cancelled, and returns false on cancel.
// The gesture must be one that takeSlot knows, since the slot is used without a null check. The
// path is copied out under the lock and stays in its slot.
bool CalibSolveWorker::waitForTake(const char* gesture, QByteArray* path) {
    std::unique_lock<std::mutex> lock(takeMutex_);
    QByteArray* slot = takeSlot(QByteArray(gesture));
    takeReady_.wait(lock, [&] { return cancelFlag_.load() || !slot->isEmpty(); });
    // Cancel wins even when the path has arrived as well.
    if (cancelFlag_.load()) return false;
    *path = *slot;
    return true;
}

// Makes the context reachable for requestCancel. From here on the run has to end through fail or
// finishAfterFinalize, which release it.
void CalibSolveWorker::publishContext(zq_calib_ctx* context) {
    std::lock_guard<std::mutex> lock(ctxMutex_);
    ctx_.store(context);
}

void CalibSolveWorker::releaseContext() {
    zq_calib_ctx* context = nullptr;
    {
        // A cancel holds this lock while it uses the context, so once the
        // pointer is gone nobody can still be inside it.
        std::lock_guard<std::mutex> lock(ctxMutex_);
        context = ctx_.exchange(nullptr);
    }
    // Destroyed outside the lock: the exchange has already made this thread the sole holder, so a
    // cancel needn't wait for the clean-up.
    zq_calib_destroy(context);
}

// Runs one library call and turns its outcome into a code, 0 for success, plus a text. Exceptions
// become ZQ_CALIB_ERR_STAGE; some calls run on a std::thread, where an escaping exception would
// end the process. Just the local result is written, so two threads may be in here at once.
CalibSolveWorker::StageResult CalibSolveWorker::callStage(zq_calib_ctx* context,
                                                          const std::function<int()>& call) const {
    StageResult result;
    try {
        result.code = call();
    } catch (const std::exception& e) {
        result.code = ZQ_CALIB_ERR_STAGE;
        result.text = QString::fromUtf8(e.what());
        if (result.text.isEmpty()) result.text = QStringLiteral("标定库内部异常");
        return result;
    } catch (...) {
        result.code = ZQ_CALIB_ERR_STAGE;
        result.text = QStringLiteral("标定库内部异常");
        return result;
    }
    // The library keeps its last error per thread: read it here, on the
    // thread that made the call, before anything else can replace it.
    if (result.code != 0) {
        const char* text = zq_calib_last_error(context);
        result.text = text ? QString::fromUtf8(text) : QString();
    }
    return result;
}

QString CalibSolveWorker::composeStageError(const char* label, const StageResult& result) {
    // Checked before the text, so a cancelled stage reads as cancelled and not as a failure,
    // whatever the library reported.
    if (result.code == ZQ_CALIB_ERR_CANCELLED) return cancelledText();
    const QString detail = result.text.isEmpty() ? QStringLiteral("未知错误") : result.text;
    // Both values go into one arg call, so a "%1" inside the library's text is not taken for a
    // placeholder. Label "拇指标定" with text "x" gives "拇指标定失败：x".
    return QStringLiteral("%1失败：%2").arg(QString::fromUtf8(label), detail);
}

// Ends a run whose context is already published. No restore is needed, because callers come here
// before finalize, and saveResult writes the profile only after it.
void CalibSolveWorker::fail(const QString& text) {
    releaseContext();
    emit finished(false, text, false);
}

// Writes the context's result to the profile, so it has to run before releaseContext. On false,
// error may hold the reason; finishAfterFinalize has a general text for when it is empty.
bool CalibSolveWorker::saveResult(zq_calib_ctx* context, const QString& profilePath, bool carryHeadingTrim,
                                  QString* error) {
    const char* raw = zq_calib_result_toml(context);
    if (!raw || !*raw) {
        *error = QStringLiteral("标定结果为空");
        return false;
    }
    QString text = QString::fromUtf8(raw);
    // The new text replaces the whole profile, so the heading trim stored in the old one is read
    // first and carried over. If it can't be read, 0.0 is written, and the reason goes to ignored
    // so that it doesn't show up as a save error.
    if (carryHeadingTrim) {
        double trim = 0.0;
        QString existing;
        QString ignored;
        if (!loadCalibrationArchive(profilePath, &existing, &ignored) ||
            !readHeadingTrimFromToml(existing, &trim, &ignored)) {
            trim = 0.0;
        }
        if (!setHeadingTrimInToml(&text, error, trim)) return false;
    }
    return saveCalibrationArchive(profilePath, text, error);
}

// Common end of the three runs: saves on success, otherwise puts the old profile back. On every
// path the context is released before finished is emitted, so a receiver never sees the run end
// with its context still published.
void CalibSolveWorker::finishAfterFinalize(const StageResult& finalize, const QString& profilePath,
                                           const QByteArray& backup, bool carryHeadingTrim,
                                           const QString& successText) {
    zq_calib_ctx* context = ctx_.load();
    // A cancel that came while finalize ran still calls the run off: nothing
    // of a cancelled run replaces the profile.
    const bool cancelled = finalize.code == ZQ_CALIB_ERR_CANCELLED || cancelFlag_.load();
    if (finalize.code == 0 && !cancelled) {
        QString error;
        const bool saved = saveResult(context, profilePath, carryHeadingTrim, &error);
        releaseContext();
        if (saved) {
            emit finished(true, successText, true);
            return;
        }
        // A failed save may have touched the file; if its bytes are unchanged, restoreBackup does
        // nothing.
        restoreBackup(profilePath, backup);
        emit finished(false, error.isEmpty() ? QStringLiteral("保存标定档案失败") : error, false);
        return;
    }
    releaseContext();
    restoreBackup(profilePath, backup);
    if (cancelled) {
        emit finished(false, cancelledText(), false);
        return;
    }
    // The library's own text says why; dropping it would leave the user
    // with a bare "failed".
    emit finished(false,
                  finalize.text.isEmpty() ? QStringLiteral("保存标定结果失败")
                                          : QStringLiteral("保存标定结果失败：%1").arg(finalize.text),
                  false);
}

// Calibrates while the user is still recording: each stage starts as soon as its take arrives, and
// the thumb is computed beside the four fingers.
void CalibSolveWorker::runLive(int hand_int, QString out_profile_path) {
    beginRun(true);
    const char* hand = handName(hand_int);
    // Tested before the first wait, so an installation without its defaults fails at once and not
    // after the user has recorded.
    if (!zq_calib_default_seed_toml(hand) || !zq_calib_default_axis_map_json()) {
        emit finished(false, QStringLiteral("标定初始化失败，请重装本软件"), false);
        return;
    }
    const QByteArray backup = readBackup(out_profile_path);
    emit progress(QStringLiteral("等待平放、握拳采集完成…"));
    QByteArray open;
    QByteArray fist;
    // The takes may arrive in either order, since a path stays in its slot until it is asked for.
    // No context exists yet, so the cancel is reported directly and not through fail.
    if (!waitForTake("open_static", &open) || !waitForTake("fist_static", &fist)) {
        emit finished(false, cancelledText(), false);
        return;
    }
    emit progress(QStringLiteral("正在计算手掌与握拳参数…"));
    const char* seed = zq_calib_default_seed_toml(hand);
    const char* axis = zq_calib_default_axis_map_json();
    zq_calib_ctx* context = (seed && *seed && axis && *axis) ? zq_calib_create(hand, seed, axis, "") : nullptr;
    if (!context) {
        emit finished(false, QStringLiteral("无法启动标定计算"), false);
        return;
    }
    publishContext(context);

    // The live run passes 0.0 for the prefix arguments, where run passes the caller's values.
    StageResult r = callStage(context, [&] { return zq_calib_feed_stage12(context, open.constData(), fist.constData(), 0.0, 0.0); });
    if (r.code != 0) return fail(composeStageError("手掌/握拳标定", r));

    emit progress(QStringLiteral("手掌参数完成，等待重复握拳采集…"));
    QByteArray repeated;
    if (!waitForTake("repeated_fist", &repeated)) return fail(cancelledText());
    emit progress(QStringLiteral("正在计算线圈朝向…"));
    r = callStage(context, [&] { return zq_calib_feed_coil_rot(context, repeated.constData(), 0.0); });
    if (r.code != 0) return fail(composeStageError("线圈朝向标定", r));

    emit progress(QStringLiteral("线圈朝向完成；正在算四指，并等待拇指采集…"));
    // Starts as an error, so only a stage that really returned 0 can count as success.
    StageResult thumb{ZQ_CALIB_ERR_STAGE, {}};
    // Waits for the thumb take on its own thread so the finger stage needn't wait for the user. It
    // captures locals of this function by reference and must therefore be joined before any
    // return.
    std::thread thumbThread([&] {
        QByteArray thumbPath;
        if (!waitForTake("thumb_motion", &thumbPath)) {
            thumb = StageResult{ZQ_CALIB_ERR_CANCELLED, {}};
            return;
        }
        thumb = callStage(context, [&] { return zq_calib_feed_stage4(context, thumbPath.constData(), 0.0); });
    });
    emit progress(QStringLiteral("正在计算四指长度…"));
    const StageResult fingers =
        callStage(context, [&] { return zq_calib_feed_stage3(context, repeated.constData(), 0.0); });
    // Joined before either result is looked at: thumb is written by the other thread, and
    // destroying a joinable std::thread would terminate the program. A failed finger stage is thus
    // reported only after the thumb thread has ended.
    thumbThread.join();
    if (fingers.code != 0) return fail(composeStageError("四指标定", fingers));
    if (thumb.code != 0) return fail(composeStageError("拇指标定", thumb));

    emit progress(QStringLiteral("手指参数完成，正在保存…"));
    const StageResult fin = callStage(context, [&] { return zq_calib_finalize(context, nullptr); });
    finishAfterFinalize(fin, out_profile_path, backup, false, QStringLiteral("标定完成，参数已更新"));
}

// Refines an existing profile with four pinch recordings. The profile is both the seed and the
// file that gets replaced.
void CalibSolveWorker::runPinch(int hand_int, QString profile_path, QString pinch_index, QString pinch_middle,
                                QString pinch_ring, QString pinch_pinky, double pinch_prefix_s) {
    beginRun(false);
    if (!fileExists(profile_path)) {
        emit finished(false, QStringLiteral("请先完成该手「左手/右手标定」，再做对指标定"), false);
        return;
    }
    for (const QString& p : {pinch_index, pinch_middle, pinch_ring, pinch_pinky}) {
        if (!fileExists(p)) {
            emit finished(false, QStringLiteral("对指数据不完整，请重新采集四段对指"), false);
            return;
        }
    }
    QString profileText;
    QString error;
    if (!loadCalibrationArchive(profile_path, &profileText, &error)) {
        emit finished(false, error.isEmpty() ? QStringLiteral("无法读取用户标定档案") : error, false);
        return;
    }
    const char* axis = zq_calib_default_axis_map_json();
    if (!axis || !*axis) {
        emit finished(false, QStringLiteral("无法启动标定计算"), false);
        return;
    }
    const QByteArray backup = readBackup(profile_path);
    emit progress(QStringLiteral("正在按当前手参数计算对指微调…"));
    // Here the user's own profile is the seed, where the other runs start from the library's
    // default for the hand.
    const QByteArray seed = profileText.toUtf8();
    zq_calib_ctx* context = zq_calib_create(handName(hand_int), seed.constData(), axis, "");
    if (!context) {
        emit finished(false, QStringLiteral("无法启动标定计算"), false);
        return;
    }
    publishContext(context);
    // A cancel that came before publishContext found no context to tell, so the flag is checked
    // once here; later ones reach the library directly.
    if (cancelFlag_.load()) return fail(cancelledText());

    // Takes the place of the feed stages of the other runs and has to succeed before stage 5 is
    // called.
    StageResult r = callStage(context, [&] { return zq_calib_use_completed_profile(context); });
    if (r.code != 0) return fail(composeStageError("读取用户标定", r));
    const QByteArray i = nativePathBytes(pinch_index), m = nativePathBytes(pinch_middle),
                     g = nativePathBytes(pinch_ring), l = nativePathBytes(pinch_pinky);
    r = callStage(context, [&] {
        return zq_calib_stage5(context, i.constData(), m.constData(), g.constData(), l.constData(), pinch_prefix_s);
    });
    if (r.code != 0) return fail(composeStageError("对指标定", r));

    emit progress(QStringLiteral("正在保存对指参数…"));
    const StageResult fin = callStage(context, [&] { return zq_calib_finalize(context, nullptr); });
    // The true asks saveResult to keep the old heading trim; runLive and run pass false.
    finishAfterFinalize(fin, profile_path, backup, true, QStringLiteral("对指标定完成，参数已更新"));
}

// Calibrates from finished recordings, with no waiting for takes, and adds the pinch stage when
// its four paths are given.
void CalibSolveWorker::run(int hand_int, QString open_static, QString fist_static, QString repeated_fist,
                           QString thumb_motion, QString out_profile_path, double open_prefix_s,
                           double fist_prefix_s, double repeated_prefix_s, double thumb_prefix_s,
                           QString pinch_index, QString pinch_middle, QString pinch_ring, QString pinch_pinky,
                           double pinch_prefix_s) {
    beginRun(false);
    // Checked before any context exists, so a missing file can end the run with a plain signal.
    for (const QString& p : {open_static, fist_static, repeated_fist, thumb_motion}) {
        if (!fileExists(p)) {
            emit finished(false, QStringLiteral("缺少标定所需文件，请先完成基础标定或检查安装包"), false);
            return;
        }
    }
    const QByteArray backup = readBackup(out_profile_path);
    emit progress(QStringLiteral("正在准备计算…"));
    const char* hand = handName(hand_int);
    const char* seed = zq_calib_default_seed_toml(hand);
    const char* axis = zq_calib_default_axis_map_json();
    zq_calib_ctx* context = (seed && *seed && axis && *axis) ? zq_calib_create(hand, seed, axis, "") : nullptr;
    if (!context) {
        emit finished(false, QStringLiteral("无法启动标定计算"), false);
        return;
    }
    publishContext(context);
    if (cancelFlag_.load()) return fail(cancelledText());

    const QByteArray open = nativePathBytes(open_static), fist = nativePathBytes(fist_static),
                     repeated = nativePathBytes(repeated_fist), thumbPath = nativePathBytes(thumb_motion);
    emit progress(QStringLiteral("正在计算手掌与握拳参数…"));
    StageResult r = callStage(context, [&] {
        return zq_calib_feed_stage12(context, open.constData(), fist.constData(), open_prefix_s, fist_prefix_s);
    });
    if (r.code != 0) return fail(composeStageError("手掌/握拳标定", r));
    emit progress(QStringLiteral("正在计算线圈朝向…"));
    r = callStage(context, [&] { return zq_calib_feed_coil_rot(context, repeated.constData(), repeated_prefix_s); });
    if (r.code != 0) return fail(composeStageError("线圈朝向标定", r));

    emit progress(QStringLiteral("正在计算手指长度与拇指…"));
    StageResult fingers{ZQ_CALIB_ERR_STAGE, {}};
    StageResult thumb{ZQ_CALIB_ERR_STAGE, {}};
    // The two stages run side by side on one context. Each thread writes its own result variable
    // and only reads the shared paths, so no lock is needed here; both joins must come before the
    // results are read.
    std::thread fingersThread([&] {
        fingers = callStage(context, [&] { return zq_calib_feed_stage3(context, repeated.constData(), repeated_prefix_s); });
    });
    std::thread thumbThread([&] {
        thumb = callStage(context, [&] { return zq_calib_feed_stage4(context, thumbPath.constData(), thumb_prefix_s); });
    });
    fingersThread.join();
    thumbThread.join();
    // If both stages failed, the finger error is the one reported.
    if (fingers.code != 0) return fail(composeStageError("四指标定", fingers));
    if (thumb.code != 0) return fail(composeStageError("拇指标定", thumb));

    // The pinch stage needs all four paths: with three filled and one empty it is skipped, and the
    // run ends with the plain success text.
    const bool withPinch =
        !pinch_index.isEmpty() && !pinch_middle.isEmpty() && !pinch_ring.isEmpty() && !pinch_pinky.isEmpty();
    if (withPinch) {
        for (const QString& p : {pinch_index, pinch_middle, pinch_ring, pinch_pinky}) {
            // Unlike the file check at the top, this one goes through fail, because the context is
            // already published and must be released.
            if (!fileExists(p)) return fail(QStringLiteral("对指数据不完整，请重新采集四段对指"));
        }
        emit progress(QStringLiteral("正在计算对指微调…"));
        const QByteArray i = nativePathBytes(pinch_index), m = nativePathBytes(pinch_middle),
                         g = nativePathBytes(pinch_ring), l = nativePathBytes(pinch_pinky);
        r = callStage(context, [&] {
            return zq_calib_stage5(context, i.constData(), m.constData(), g.constData(), l.constData(),
                                   pinch_prefix_s);
        });
        if (r.code != 0) return fail(composeStageError("对指标定", r));
    }

    emit progress(QStringLiteral("正在保存标定结果…"));
    const StageResult fin = callStage(context, [&] { return zq_calib_finalize(context, nullptr); });
    finishAfterFinalize(fin, out_profile_path, backup, false,
                        withPinch ? QStringLiteral("对指标定完成，参数已更新") : QStringLiteral("标定完成，参数已更新"));
}

}  // namespace zeq
