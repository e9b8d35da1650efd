/*
 * Collects complete sensor frames into storage sized in advance, for one capture at a time. Arming
 * prepares the storage and opens the capture, appending fills it frame by frame, and taking closes
 * it and hands the records over. The armed flag decides whether a frame is looked at, and the
 * count says how many records are filled.
 */
#include <zeq/calib_capture_buffer.h>

#include <algorithm>

namespace zeq {
namespace {

// The transmitter's IMU block follows the six receiver modules; only the
// five fingertip modules are captured.
bool frameComplete(const zelora_magsensor::FrameOutput& frame) {
    for (int c = 0; c < kCaptureCoilCount; ++c) {
        if (!frame.channels[c].valid || !frame.imu[c].valid) return false;
    }
    return frame.txAttitudeValid != 0;
}

void fillRecord(const zelora_magsensor::FrameOutput& frame, std::int64_t monotonicNs, std::int32_t phaseId,
                CalibCaptureRecord& r) {
    r.seq = static_cast<std::int32_t>(frame.outputSequence);
    r.monotonic_ns = monotonicNs;
    r.phase_id = phaseId;
    for (int c = 0; c < kCaptureCoilCount; ++c) {
        const zelora_magsensor::ChannelOutput& ch = frame.channels[c];
        const zelora_magsensor::ImuSample& imu = frame.imu[c];
        for (int k = 0; k < 3; ++k) {
            r.coil_pos_mm[c][k] = ch.position[k];
            r.imu_acc_g[c][k] = imu.acc[k];
            r.imu_gyro_dps[c][k] = imu.gyro[k];
        }
        for (int k = 0; k < 4; ++k) r.coil_quat_xyzw[c][k] = ch.orientation[k];
        for (int k = 0; k < kCaptureImuWords; ++k) r.imu_raw[c][k] = imu.raw[k];
        // Set without a test, since append lets a frame through only after frameComplete has
        // checked these same flags.
        r.coil_valid[c] = 1;
        r.imu_valid[c] = 1;
    }
    for (int k = 0; k < 4; ++k) r.tx_ahrs_quat_xyzw[k] = frame.txAttitude[k];
    r.tx_ahrs_valid = 1;
}

}  // namespace

void CalibCaptureBuffer::arm(std::size_t capacity, int phaseId) {
    // The flag drops before the storage changes and rises only after count, overflow and phase are
    // set, so an append that sees it up finds them ready.
    armed_.store(false, std::memory_order_release);
    records_.resize(capacity);
    std::fill(records_.begin(), records_.end(), CalibCaptureRecord{});
    count_.store(0);
    overflow_.store(false);
    phaseId_ = phaseId;
    armed_.store(true, std::memory_order_release);
}

// False is returned once, for the complete frame that finds no room. With capacity 2, the third
// such frame sets the overflow flag and disarms; the fourth returns true and is ignored.
// Incomplete frames use no room.
bool CalibCaptureBuffer::append(const zelora_magsensor::FrameOutput& frame, std::int64_t monotonicNs) {
    if (!armed_.load(std::memory_order_acquire)) return true;
    if (!frameComplete(frame)) return true;
    const std::uint64_t n = count_.load(std::memory_order_relaxed);
    if (n >= records_.size()) {
        overflow_.store(true);
        armed_.store(false, std::memory_order_release);
        return false;
    }
    fillRecord(frame, monotonicNs, phaseId_, records_[n]);
    // Released after the record is filled, so a reader that acquires this count sees whole
    // records.
    count_.store(n + 1, std::memory_order_release);
    return true;
}

std::vector<CalibCaptureRecord> CalibCaptureBuffer::take() {
    armed_.store(false, std::memory_order_release);
    // Resetting the count here makes a second take return nothing; the overflow flag stays until
    // the next arm.
    const std::uint64_t n = count_.exchange(0);
    std::vector<CalibCaptureRecord> out;
    if (n > 0 && !records_.empty()) {
        const auto end = records_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, records_.size()));
        out.assign(records_.begin(), end);
    }
    // The storage stays for the next arm.
    records_.clear();
    return out;
}

}  // namespace zeq
