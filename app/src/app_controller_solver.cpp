// Solver and glove switches: kept in the state, two of them stored, handed
// to the running hand workers as queued calls; the time sync and the
// timing displays act process-wide. GUI thread.

#include <zeq/app_controller.h>

#include <zeq/hand_worker.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/worker_call.h>

#include <QSettings>

namespace zeq {

namespace {

// Bit 0 total processing time, bit 1 stage timings.
std::uint8_t perfFlags(bool total, bool stages) {
    // Each switch adds its own bit, so the two combine freely: total on and stages off gives
    // kMeasureTotal alone, both off gives 0. The cast is there because the conditionals and the OR
    // work in int.
    return static_cast<std::uint8_t>((total ? PerfCounters::kMeasureTotal : 0) |
                                     (stages ? PerfCounters::kMeasureStages : 0));
}

}  // namespace

// Looks each hand's worker up at the moment of the call and skips a hand that has none, so post
// never gets a null pointer. With no worker at all the setters below still update the state.
void AppController::forEachWorker(const std::function<void(HandWorker*)>& post) {
    for (HandId hand : {LeftHand, RightHand}) {
        if (HandWorker* worker = handWorker(hand)) post(worker);
    }
}

void AppController::setEnableZupt(bool enable) {
    // An unchanged value ends here, with nothing stored, queued or announced.
    if (enable == state_.enableZupt) return;
    state_.enableZupt = enable;
    QSettings().setValue(QStringLiteral("solver/enable_zupt"), enable);
    // The closure runs later, in the worker's thread, so it holds the pointer and the flag by
    // value; a reference to the parameter would dangle by then.
    forEachWorker([enable](HandWorker* w) { postToWorker(w, [w, enable] { w->setEnableZupt(enable); }); });
    emitStateChanged();
}

void AppController::setEnablePureMag(bool enable) {
    if (enable == state_.enablePureMag) return;
    state_.enablePureMag = enable;
    QSettings().setValue(QStringLiteral("solver/enable_pure_mag"), enable);
    forEachWorker(
        [enable](HandWorker* w) { postToWorker(w, [w, enable] { w->setEnablePureMag(enable); }); });
    emitStateChanged();
}

void AppController::setPinchEnabled(bool enable) {
    if (enable == state_.pinchEnabled) return;
    state_.pinchEnabled = enable;
    // Unlike the two solver switches above, this one and the magnetic disturbance switch are not
    // written to QSettings here.
    forEachWorker(
        [enable](HandWorker* w) { postToWorker(w, [w, enable] { w->setPinchEnabled(enable); }); });
    emitStateChanged();
}

void AppController::setMagDisturbEnabled(bool enable) {
    if (enable == state_.magDisturbEnabled) return;
    state_.magDisturbEnabled = enable;
    forEachWorker(
        [enable](HandWorker* w) { postToWorker(w, [w, enable] { w->setMagDisturbEnabled(enable); }); });
    emitStateChanged();
}

void AppController::setMagInterfOptions(const zelora_magsensor::MagInterfOptions& options) {
    // Always passed on: a worker may have been told otherwise since.
    magInterfOptions_ = options;
    // Each queued call carries its own copy of the options, because the caller's object behind the
    // reference may be gone when the worker gets to it.
    forEachWorker(
        [options](HandWorker* w) { postToWorker(w, [w, options] { w->setMagInterfOptions(options); }); });
    // The options are kept outside state_, so they have a signal of their own in place of
    // emitStateChanged.
    emit magInterfOptionsChanged();
}

void AppController::setTimeSyncEnabled(bool enable) {
    if (enable == state_.timeSyncEnabled) return;
    state_.timeSyncEnabled = enable;
    // A static call: it needs no running worker and does not pass through the queue.
    HandWorker::setPeriodicTimeSyncEnabled(enable);
}

void AppController::setShowTotalProcessingTime(bool show) {
    if (show == state_.showTotalProcessingTime) return;
    state_.showTotalProcessingTime = show;
    // The store replaces the whole flag word, so the other switch's bit must be worked in again
    // from the state; passing only the new value would turn the other measurement off.
    PerfCounters::instance().flags.store(perfFlags(show, state_.showStageTimings));
    emitStateChanged();
}

void AppController::setShowStageTimings(bool show) {
    if (show == state_.showStageTimings) return;
    state_.showStageTimings = show;
    PerfCounters::instance().flags.store(perfFlags(state_.showTotalProcessingTime, show));
    emitStateChanged();
}

}  // namespace zeq
