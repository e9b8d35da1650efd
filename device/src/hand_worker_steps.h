#pragma once

// The frame loop's pure steps, apart from the worker so that they can be
// exercised frame by frame.

#include <zeq/axis_map.h>
#include <zeq/hand_frame_snapshot.h>

#include <zelora_magsensor/output_record.h>
#include <zq_ik/zq_ik.h>

#include <QByteArray>

#include <chrono>
#include <cstdint>

class QextSerialPort;

namespace zeq {

inline std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes the time-sync line "AT+PR\r" onto a glove's port, from whichever
// hand thread acts for the time-sync table; the write takes the port's
// write lock.
void writeTimeSyncLine(QextSerialPort* port);

// The record's tip slots, transmitter and battery over a default snapshot.
// An unsolved slot reads all zero with the identity orientation and no
// quality, whatever its IMU delivered.
void buildSnapshot(const zelora_magsensor::FrameOutput& record, int hand, std::int64_t timestampNs,
                   HandFrameSnapshot& snap);

// The IK input of a record: each solved channel in metres and (w, x, y, z),
// turned into the model's axes; unsolved channels stay all zero.
zq_ik_frame buildIkFrame(const zelora_magsensor::FrameOutput& record, const AxisMap& axisMap,
                         bool ikRightHand, std::int64_t timestampNs);

// Solves the frame and fills the snapshot's IK group, mirrored back into
// the glove's handedness for a left hand. A null context reports -4.
void runIkStep(zq_ik_context* ik, const zq_ik_frame& frame, HandFrameSnapshot& snap,
               bool trackPoints);

// The magnetic source in the hand model frame: the base rotation with the
// heading trim added to its pitch, times the axis map's source rotation.
// The position is the calibration's, unrotated; the quaternion is not
// renormalised.
struct CoilRootPose {
    float pos[3];
    float quat[4];  // w, x, y, z
};
CoilRootPose computeCoilRoot(const double baseRpyDeg[3], double headingTrimDeg,
                             const double basePos[3], const double sourceRotation[9]);

// ZEQ_SKIP_IK: exactly "1", or "true" / "yes" in any case.
bool skipIkRequested(const QByteArray& value);

}  // namespace zeq
