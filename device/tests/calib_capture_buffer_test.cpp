// The calibration capture buffer on its own (gate, overflow, take, re-arm)
// and tapped by a live hand worker on a simulated glove.

#include "live_worker_fixture.h"

#include <zeq/calib_capture_buffer.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using zelora_magsensor::FrameOutput;
using zeq::CalibCaptureBuffer;

// Marks every channel, IMU module and the transmitter attitude valid, so a test starts from a
// frame the gate accepts and clears single flags to spoil it. Positions depend on channel and
// axis, so a swap shows: channel 4 sits at {41, 42, 43}.
FrameOutput completeFrame(std::uint32_t seq) {
    FrameOutput f;
    f.outputSequence = seq;
    for (int c = 0; c < zelora_magsensor::kChannelCount; ++c) {
        f.channels[c].valid = 1;
        f.channels[c].position = {10.0 * c + 1, 10.0 * c + 2, 10.0 * c + 3};
        f.channels[c].orientation = zelora_magsensor::Quat(0.1 * c, 0.2, 0.3, 0.9);
    }
    for (int m = 0; m < zelora_magsensor::kImuModuleCount; ++m) {
        f.imu[m].valid = 1;
        f.imu[m].acc = {0.01 * m, 0.02, 1.0};
        f.imu[m].gyro = {m + 0.5, -1.0, 2.0};
        // Module 3, word 6 holds 100 * 3 - 6 = 294, the number the copy test looks for.
        for (int k = 0; k < 7; ++k) f.imu[m].raw[k] = static_cast<std::int16_t>(100 * m - k);
    }
    f.txAttitude = zelora_magsensor::Quat(0.0, 0.6, 0.0, 0.8);
    f.txAttitudeValid = 1;
    return f;
}

TEST(CalibCaptureBuffer, CopiesACompleteFrameFieldByField) {
    CalibCaptureBuffer buffer;
    buffer.arm(4, 7);
    FrameOutput f = completeFrame(0xFFFFFFFEu);  // sign-extends to -2
    f.channels[5].valid = 0;                       // forearm: not captured, not gated
    f.imu[5].valid = 0;
    f.imu[6].valid = 0;
    EXPECT_TRUE(buffer.append(f, 123456789));
    const std::vector<zeq::CalibCaptureRecord> got = buffer.take();
    ASSERT_EQ(got.size(), 1u);
    const zeq::CalibCaptureRecord& r = got[0];
    EXPECT_EQ(r.seq, -2);
    EXPECT_EQ(r.monotonic_ns, 123456789);
    EXPECT_EQ(r.phase_id, 7);
    EXPECT_EQ(r.coil_pos_mm[4][2], 43.0);
    EXPECT_DOUBLE_EQ(r.coil_quat_xyzw[2][0], 0.2);
    // The exact 0.9 rules out normalising on the way: the squares of 0.2, 0.2, 0.3 and 0.9 add up
    // to 0.98, so a unit quaternion would hold a slightly larger value here.
    EXPECT_EQ(r.coil_quat_xyzw[2][3], 0.9);
    EXPECT_EQ(r.imu_raw[3][6], 294);
    EXPECT_EQ(r.imu_acc_g[4][0], 0.04);
    EXPECT_EQ(r.imu_gyro_dps[1][0], 1.5);
    EXPECT_EQ(r.tx_ahrs_quat_xyzw[1], 0.6);
    EXPECT_EQ(r.tx_ahrs_quat_xyzw[3], 0.8);
    EXPECT_EQ(r.tx_ahrs_valid, 1);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(r.coil_valid[c], 1);
        EXPECT_EQ(r.imu_valid[c], 1);
    }
}

// Each case clears one flag of an otherwise complete frame. Skipping is not an error: append still
// returns true and the overflow flag stays down, so the missing record is the only sign.
TEST(CalibCaptureBuffer, IncompleteFramesAreSkipped) {
    const struct {
        const char* what;
        std::function<void(FrameOutput&)> spoil;
    } cases[] = {
        {"thumb coil", [](FrameOutput& f) { f.channels[0].valid = 0; }},
        {"ring imu", [](FrameOutput& f) { f.imu[3].valid = 0; }},
        {"little coil", [](FrameOutput& f) { f.channels[4].valid = 0; }},
        {"transmitter attitude", [](FrameOutput& f) { f.txAttitudeValid = 0; }},
    };
    for (const auto& c : cases) {
        CalibCaptureBuffer buffer;
        buffer.arm(2, 0);
        FrameOutput f = completeFrame(1);
        c.spoil(f);
        EXPECT_TRUE(buffer.append(f, 1)) << c.what;
        EXPECT_TRUE(buffer.take().empty()) << c.what;
        EXPECT_FALSE(buffer.overflowed()) << c.what;
    }
}

// A true from append means no overflow, not that a record was stored. Disarming stops further
// frames but keeps the record already stored, so one is left for take.
TEST(CalibCaptureBuffer, UnarmedAndDisarmedBuffersIgnoreFrames) {
    CalibCaptureBuffer buffer;
    EXPECT_TRUE(buffer.append(completeFrame(1), 1));
    EXPECT_TRUE(buffer.take().empty());
    buffer.arm(3, 0);
    EXPECT_TRUE(buffer.append(completeFrame(1), 1));
    buffer.disarm();
    EXPECT_TRUE(buffer.append(completeFrame(2), 2));
    EXPECT_EQ(buffer.take().size(), 1u);
}

// With room for three, the fourth frame makes append return false, raises the overflow flag and
// disarms the buffer; the fifth is then ignored and returns true again. The first three records
// survive until take, which empties the buffer.
TEST(CalibCaptureBuffer, OverflowDisarmsKeepsTheFramesAndReArmClears) {
    CalibCaptureBuffer buffer;
    buffer.arm(3, 2);
    for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(buffer.append(completeFrame(i), i));
    EXPECT_FALSE(buffer.append(completeFrame(4), 4));
    EXPECT_TRUE(buffer.overflowed());
    EXPECT_TRUE(buffer.append(completeFrame(5), 5));  // disarmed now
    const std::vector<zeq::CalibCaptureRecord> got = buffer.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].seq, 3);
    EXPECT_TRUE(buffer.take().empty());

    buffer.arm(2, 9);
    // Arming again lowers the overflow flag and brings its own phase, so 9 replaces the earlier 2.
    EXPECT_FALSE(buffer.overflowed());
    EXPECT_TRUE(buffer.append(completeFrame(6), 6));
    const std::vector<zeq::CalibCaptureRecord> again = buffer.take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].seq, 6);
    EXPECT_EQ(again[0].phase_id, 9);

    CalibCaptureBuffer empty;
    empty.arm(0, 0);
    // A capacity of zero differs from an unarmed buffer: the first complete frame already
    // overflows.
    EXPECT_FALSE(empty.append(completeFrame(1), 1));
    EXPECT_TRUE(empty.overflowed());
}

class CalibCaptureTap : public devtest::LiveWorker {};

TEST_F(CalibCaptureTap, ArmedBufferFillsWithTheBatchStampsAndIsLeftAloneWhenCleared) {
    std::mutex stampsMutex;
    std::set<std::int64_t> snapshotStamps;
    auto glove = makeGlove(1, 23);
    ASSERT_NO_FATAL_FAILURE(startStreaming(*glove));
    // The direct connection runs the lambda in the emitting thread, hence the mutex. It is made
    // before the buffer is handed over, so stamps are already being gathered when the first record
    // is captured.
    QObject::connect(worker_, &zeq::HandWorker::frameReady, worker_, [&](const zeq::HandFrameSnapshot& s) {
        std::lock_guard<std::mutex> lock(stampsMutex);
        snapshotStamps.insert(s.timestampNs);
    }, Qt::DirectConnection);

    CalibCaptureBuffer buffer;
    buffer.arm(100000, 3);
    ASSERT_TRUE(inWorker([&] { worker_->setCalibCaptureBuffer(&buffer); }));
    ASSERT_TRUE(framesFlow(30, 20000));
    // Cleared in the worker's thread before take runs here, so the worker no longer appends while
    // the records are taken out.
    ASSERT_TRUE(inWorker([&] { worker_->setCalibCaptureBuffer(nullptr); }));

    const std::vector<zeq::CalibCaptureRecord> got = buffer.take();
    ASSERT_FALSE(got.empty()) << "the simulated glove sends complete frames";
    {
        std::lock_guard<std::mutex> lock(stampsMutex);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].phase_id, 3);
            EXPECT_EQ(snapshotStamps.count(got[i].monotonic_ns), 1u) << "record " << i;
            if (i > 0) {
                // Equal neighbours pass, as records captured from one batch can share a stamp.
                EXPECT_LE(got[i - 1].monotonic_ns, got[i].monotonic_ns);
            }
        }
    }

    // Re-armed after the worker let go: frames keep flowing, nothing lands.
    buffer.arm(16, 0);
    ASSERT_TRUE(framesFlow(10, 20000));
    EXPECT_TRUE(buffer.take().empty());
    stopWorker();  // before the stamp set the hand thread writes goes away
}

}  // namespace
