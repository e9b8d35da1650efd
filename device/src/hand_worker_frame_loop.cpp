/*
 * Turns the bytes from the glove's port into hand frames and passes them on by signal. A wake-up
 * reads batches until none is pending; the runtime decodes a batch into records, and each record
 * becomes a snapshot with either a fresh IK solve or the result of the last one. Only the newest
 * frame of a quickly decoded batch is solved, so a backlog is not held up by the solver. Before a
 * solve the disturbance detector can mark fingers with poor signal quality for the solver.
 */
#include <zeq/hand_worker.h>

#include "hand_worker_steps.h"
#include "raw_dump.h"

#include <zeq/calib_capture_buffer.h>
#include <zeq/glove_protocol.h>
#include <zeq/hand_worker_shared.h>
#include <zeq/qextserialport.h>

#include <zq_ik/zq_ik.h>

#include <algorithm>
#include <cstring>

namespace zeq {
namespace {

constexpr qint64 kReadBytes = 65536;
constexpr std::size_t kRecordReserve = 8;
// Only a read decoded faster than this gets a fresh IK solve for its newest
// frame; a backlog costs decode time but not IK time.
constexpr double kFreshSolveDecodeMs = 4.0;
// The detector's clock step is bounded so that a pause in the stream does
// not count as a long run of good or bad frames.
constexpr double kDetectorMaxStepS = 0.1;

// Rounds down, so 1999 ns gives 1. A negative span gives 0, where the plain cast would wrap to a
// huge number.
std::uint64_t wholeMicros(std::int64_t ns) { return ns > 0 ? static_cast<std::uint64_t>(ns / 1000) : 0; }

void copyArray(const float* from, float* to, std::size_t count) { std::memcpy(to, from, count * sizeof(float)); }

}  // namespace

void DisturbanceDetector::reset() {
    for (FingerDisturbanceState& f : fingers_) f = FingerDisturbanceState{};
    hasLast_ = false;
}

// Moves each finger between good, suspect and confirmed. Enough bad time turns a suspect finger
// into a confirmed one, and enough quiet time clears it. A confirmed finger is freed only by
// recoverTimeS of quality above recoverQuality without a break. The time is added up from the
// steps between calls, so the calls must come in time order.
void DisturbanceDetector::run(const float quality[kFingerSlotCount], std::int64_t nowNs) {
    double dt = 0.0;
    // The first call after a reset has no earlier time and counts as 0 s; a gap of 2 s counts as
    // 0.1 s.
    if (hasLast_) dt = std::clamp(static_cast<double>(nowNs - lastNs_) / 1e9, 0.0, kDetectorMaxStepS);
    lastNs_ = nowNs;
    hasLast_ = true;
    const DisturbanceThresholds& t = thresholds;
    for (int f = 0; f < kFingerSlotCount; ++f) {
        FingerDisturbanceState& s = fingers_[f];
        const float q = quality[f];
        if (s.confirmed) {
            if (q > t.recoverQuality) {
                s.recoverTime += dt;
                if (s.recoverTime >= t.recoverTimeS) {
                    const double quiet = s.quietTime;
                    s = FingerDisturbanceState{};
                    s.quietTime = quiet;
                }
            } else {
                s.recoverTime = 0.0;
            }
            continue;
        }
        // Quality below lowQuality is bad at once; between the two limits it takes several such
        // frames in a row. With moderateFrames at 3 the third frame is bad, and the count then
        // starts again, so the next two are not.
        bool bad = q < t.lowQuality;
        if (!bad && q < t.moderateQuality) {
            ++s.moderateCount;
            bad = s.moderateCount >= std::max(t.moderateFrames, 1);
        } else if (q >= t.moderateQuality) {
            s.moderateCount = 0;
        }
        if (bad) {
            s.moderateCount = 0;
            s.suspect = true;
            s.quietTime = 0.0;
            // Only bad frames add to this time, and a quiet spell shorter than abortTimeS does not
            // reset it. Short good moments therefore delay the confirmation but do not restart it.
            s.suspectTime += dt;
            if (s.suspectTime >= t.confirmTimeS) s.confirmed = true;
        } else if (s.suspect) {
            s.quietTime += dt;
            if (s.quietTime >= t.abortTimeS) {
                s.suspect = false;
                s.suspectTime = 0.0;
                s.quietTime = 0.0;
            }
        }
        s.recoverTime = 0.0;
    }
}

void HandWorker::onReadyRead() {
    if (stopping_.load() || !streaming_ || !port_ || !runtime_) return;

    // Stands before the re-entry check and needs no input, so the table gets its tick from nested
    // calls and from the poll timer while the glove is silent.
    TimeSyncTable::instance().tick(port_, steadyNowNs, writeTimeSyncLine);

    if (inReadLoop_) {
        // Re-entered from a handler downstream of frameReady: one more pass.
        readPending_ = true;
        return;
    }
    // closeSession() reads this flag to choose between deleting the port now and later, so it has
    // to stay set while a batch is in progress.
    inReadLoop_ = true;
    readPending_ = true;
    // Everything is checked again after each batch, because a handler of frameReady may have
    // closed the session and with it the port and the runtime.
    while (readPending_ && !stopping_.load() && streaming_ && port_ && runtime_) {
        readPending_ = false;
        readBatch();
    }
    inReadLoop_ = false;
}

// Reads once, decodes the bytes and emits one snapshot per record. Buffer and records are members,
// so their memory is reused from batch to batch.
void HandWorker::readBatch() {
    readBuffer_.resize(kReadBytes);
    const qint64 got = port_->read(readBuffer_.data(), kReadBytes);
    if (got <= 0) {
        readBuffer_.resize(0);
        return;
    }
    // A full buffer means that more may be waiting, so another pass is asked for without a new
    // signal.
    if (got == kReadBytes) readPending_ = true;
    readBuffer_.resize(got);
    bytesRead_ += static_cast<std::uint64_t>(got);
    // The dump gets the bytes before they are decoded, so it also holds those that yield no frame.
    rawDump_->tee(readBuffer_.constData(), got);

    PerfCounters& perf = PerfCounters::instance();
    const std::uint8_t flags = perf.flags.load(std::memory_order_relaxed);
    const std::int64_t batchStartNs = (flags & PerfCounters::kMeasureTotal) ? steadyNowNs() : 0;

    if (records_.capacity() < kRecordReserve) records_.reserve(kRecordReserve);
    const std::int64_t decodeStart = steadyNowNs();
    runtime_->processBytes(reinterpret_cast<const std::uint8_t*>(readBuffer_.constData()),
                           static_cast<std::size_t>(got), &records_);
    const std::int64_t decodeEnd = steadyNowNs();
    if (records_.empty()) return;
    const double decodeMs = static_cast<double>(decodeEnd - decodeStart) / 1e6;
    // Rounded to the nearest microsecond: 1.2346 ms gives 1235.
    const std::uint64_t decodeUs = static_cast<std::uint64_t>(decodeMs * 1000.0 + 0.5);
    // All records of a batch share this time, which is when they were decoded and not when the
    // glove measured them.
    const std::int64_t timestampNs = steadyNowNs();
    if (calibCapture_) {
        for (const zelora_magsensor::FrameOutput& record : records_) calibCapture_->append(record, timestampNs);
    }

    const bool fastBatch = decodeMs < kFreshSolveDecodeMs;
    bool ikTimed = false;
    std::uint64_t ikUs = 0;
    const std::size_t count = records_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // A handler of the previous frame may have closed the session. The solver and the runtime
        // are gone then, so the remaining records are dropped.
        if (stopping_.load() || !streaming_) break;
        const zelora_magsensor::FrameOutput& record = records_[i];
        HandFrameSnapshot snap;
        buildSnapshot(record, hand_.load(), timestampNs, snap);
        // Of five records the first four carry the last result and the fifth is solved. If
        // decoding took 4 ms or more, all five carry it.
        if (i + 1 == count && !skipIk_ && fastBatch) {
            const bool timeIk = (flags & PerfCounters::kMeasureStages) != 0;
            solveFresh(record, snap, timeIk, &ikUs);
            ikTimed = timeIk;
        } else {
            carryLastSolved(snap);
        }
        // start() sets the counter to 0, so the message appears once per session.
        if (framesEmitted_++ == 0) {
            emit statusMessage(QStringLiteral("首帧 frame=%1 tips_valid=%2%3%4%5%6 forearm=%7 ik=%8")
                                   .arg(snap.frameCounter)
                                   .arg(snap.tipValid[0])
                                   .arg(snap.tipValid[1])
                                   .arg(snap.tipValid[2])
                                   .arg(snap.tipValid[3])
                                   .arg(snap.tipValid[4])
                                   .arg(snap.tipValid[kForearmSlot])
                                   .arg(snap.ikStatus));
        }
        emit frameReady(snap);
    }

    if ((flags & (PerfCounters::kMeasureTotal | PerfCounters::kMeasureStages)) == 0) return;
    HandPerfCounters& block = perf.forHand(hand_.load());
    // Taken and zeroed in one step, so push time added meanwhile is not lost but counts for the
    // next batch.
    const std::uint32_t pushUs = block.pendingOutputPushUs.exchange(0);
    // Read again, so that a measurement switched off during the batch is not added.
    const std::uint8_t now = perf.flags.load(std::memory_order_relaxed);
    if (now & PerfCounters::kMeasureStages) {
        block.decodeUs += decodeUs;
        block.outputPushUs += pushUs;
        if (ikTimed) {
            block.ikUs += ikUs;
            block.ikSolves += 1;
        }
    }
    if (now & PerfCounters::kMeasureTotal) block.totalUs += wholeMicros(steadyNowNs() - batchStartNs);
    if (now != 0) block.batches += 1;
}

// Solves one frame into snap and keeps a copy, from which carryLastSolved() fills the frames that
// are not solved.
void HandWorker::solveFresh(const zelora_magsensor::FrameOutput& record, HandFrameSnapshot& snap, bool timeIk,
                            std::uint64_t* ikUs) {
    const zq_ik_frame frame = buildIkFrame(record, axisMap_, ikRightHand_, snap.timestampNs);
    if (ik_ && magDisturbEnabled_) {
        // The detector sees solved frames only, so its clock step runs from one solve to the next
        // and not from frame to frame.
        detector_.run(snap.tipQuality, steadyNowNs());
        for (int f = 0; f < kFingerSlotCount; ++f) zq_ik_set_mag_disturbed(ik_, f, detector_.suspect(f) ? 1 : 0);
    }
    const std::int64_t start = timeIk ? steadyNowNs() : 0;
    runIkStep(ik_, frame, snap, trackPointsEnabled_.load(std::memory_order_relaxed));
    if (timeIk) *ikUs = wholeMicros(steadyNowNs() - start);
    // Stored after a failed solve too. The flag is then false, and later frames carry no pose
    // rather than an older one.
    lastSolved_ = snap;
    lastSolvedIkValid_ = snap.ikValid != 0;
    if (coilRootEnabled_.load(std::memory_order_relaxed) && coilRootReady_) {
        // The copy was made before these fields were set, so both snapshots need them.
        for (HandFrameSnapshot* s : {&lastSolved_, &snap}) {
            copyArray(coilRootPos_, s->coilRootPos, 3);
            copyArray(coilRootQuat_, s->coilRootQuat, 4);
            s->coilRootValid = 1;
        }
    }
}

// Copies the solver's results only. The frame counter, the timestamp and the fingertip data stay
// those of the frame's own record, so a carried pose is older than the frame around it.
void HandWorker::carryLastSolved(HandFrameSnapshot& snap) const {
    if (skipIk_ || !lastSolvedIkValid_) {
        snap.ikStatus = 0;
        snap.ikValid = 0;
        return;
    }
    const HandFrameSnapshot& s = lastSolved_;
    copyArray(&s.jointPos[0][0], &snap.jointPos[0][0], kKeypointCount * 3);
    copyArray(&s.jointQuat[0][0], &snap.jointQuat[0][0], kKeypointCount * 4);
    snap.ikStatus = s.ikStatus;
    snap.ikValid = s.ikValid;
    copyArray(s.forearmPos, snap.forearmPos, 3);
    copyArray(s.forearmQuat, snap.forearmQuat, 4);
    snap.forearmValid = s.forearmValid;
    copyArray(s.forearmJointFramePos, snap.forearmJointFramePos, 3);
    copyArray(s.forearmJointFrameQuat, snap.forearmJointFrameQuat, 4);
    snap.forearmJointFrameValid = s.forearmJointFrameValid;
    copyArray(&s.modelTrackPos[0][0], &snap.modelTrackPos[0][0], kFingerSlotCount * 3);
    copyArray(&s.modelTrackQuat[0][0], &snap.modelTrackQuat[0][0], kFingerSlotCount * 4);
    copyArray(&s.measuredTrackPos[0][0], &snap.measuredTrackPos[0][0], kFingerSlotCount * 3);
    copyArray(&s.measuredTrackQuat[0][0], &snap.measuredTrackQuat[0][0], kFingerSlotCount * 4);
    std::memcpy(snap.trackFingerValid, s.trackFingerValid, sizeof snap.trackFingerValid);
    snap.trackPointsValid = s.trackPointsValid;
    if (s.coilRootValid) {
        copyArray(s.coilRootPos, snap.coilRootPos, 3);
        copyArray(s.coilRootQuat, snap.coilRootQuat, 4);
        snap.coilRootValid = 1;
    }
}

}  // namespace zeq
