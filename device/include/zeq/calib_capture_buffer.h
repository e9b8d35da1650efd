#pragma once

// Frames of one guided-calibration step, collected on the hand thread. The
// controller arms a buffer before installing it in the hand worker; the hand
// thread appends into preallocated slots without locking or allocating, and
// the controller takes the filled slots after the step.

#include <zelora_magsensor/output_record.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeq {

constexpr int kCaptureCoilCount = 5;  // thumb, index, middle, ring, little
constexpr int kCaptureImuWords = 7;

// One captured frame, copied unchanged from the runtime: millimetres,
// quaternions x, y, z, w, in the runtime's own output frame.
struct CalibCaptureRecord {
    std::int64_t seq = 0;
    std::int64_t monotonic_ns = 0;
    std::int32_t phase_id = 0;
    double coil_pos_mm[kCaptureCoilCount][3] = {};
    double coil_quat_xyzw[kCaptureCoilCount][4] = {};
    std::uint8_t coil_valid[kCaptureCoilCount] = {};
    std::int16_t imu_raw[kCaptureCoilCount][kCaptureImuWords] = {};
    double imu_acc_g[kCaptureCoilCount][3] = {};
    double imu_gyro_dps[kCaptureCoilCount][3] = {};
    std::uint8_t imu_valid[kCaptureCoilCount] = {};
    double tx_ahrs_quat_xyzw[4] = {};
    std::uint8_t tx_ahrs_valid = 0;
};

class CalibCaptureBuffer {
public:
    // GUI thread, while no hand worker can reach the buffer: `capacity`
    // zeroed slots, the count and overflow cleared, armed last.
    void arm(std::size_t capacity, int phaseId);
    // Hand thread. False only when this frame found every slot filled; an
    // ignored frame (disarmed, or a measurement invalid) gives true.
    bool append(const zelora_magsensor::FrameOutput& frame, std::int64_t monotonicNs);
    // GUI thread: disarms and hands over the completed records.
    std::vector<CalibCaptureRecord> take();
    void disarm() { armed_.store(false, std::memory_order_release); }
    bool overflowed() const { return overflow_.load(); }

private:
    std::vector<CalibCaptureRecord> records_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> armed_{false};
    std::atomic<bool> overflow_{false};
    std::int32_t phaseId_ = 0;
};

}  // namespace zeq
