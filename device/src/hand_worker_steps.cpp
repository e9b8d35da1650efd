/*
 * Turns one record of the magnetic runtime into a snapshot and into the frame the IK solves.
 * buildSnapshot and buildIkFrame read the same record, both converting millimetres to metres and
 * moving a quaternion's scalar from last place to first. runIkStep then solves the frame and adds
 * joints, forearm and track points to the snapshot, passing each pose through storePose so that a
 * left hand is mirrored in one place. computeCoilRoot stands apart and composes the pose of the
 * magnetic source. No function here keeps state of its own between calls.
 */
#include "hand_worker_steps.h"

#include "axis_map_math.h"

#include <zeq/glove_protocol.h>
#include <zeq/qextserialport.h>

#include <cmath>
#include <cstring>

namespace zeq {
namespace {

constexpr double kMmToM = 0.001;

void setIdentity(float q[4]) {
    q[0] = 1.0f;
    q[1] = q[2] = q[3] = 0.0f;
}

// The IK's model is a right hand; a left hand's outputs go back through the
// same mirror: x of a position, y and z of a quaternion.
void storePose(const float* pos, const float* quat, bool mirror, float posOut[3], float quatOut[4]) {
    // Reflecting x reverses rotations about y and z but not those about x, hence the signs below:
    // (0.02, 0.10, 0) becomes (-0.02, 0.10, 0), while w and x of the quaternion stay.
    posOut[0] = mirror ? -pos[0] : pos[0];
    posOut[1] = pos[1];
    posOut[2] = pos[2];
    quatOut[0] = quat[0];
    quatOut[1] = quat[1];
    quatOut[2] = mirror ? -quat[2] : quat[2];
    quatOut[3] = mirror ? -quat[3] : quat[3];
}

void storeTrackSet(const float pos[kFingerSlotCount][3], const float quat[kFingerSlotCount][4],
                   bool mirror, float posOut[kFingerSlotCount][3], float quatOut[kFingerSlotCount][4]) {
    for (int f = 0; f < kFingerSlotCount; ++f) storePose(pos[f], quat[f], mirror, posOut[f], quatOut[f]);
}

}  // namespace

void writeTimeSyncLine(QextSerialPort* port) {
    // sizeof counts the literal's closing zero byte, which must not go out on the wire.
    port->write(fw::kTimeSyncLine, static_cast<qint64>(sizeof(fw::kTimeSyncLine) - 1));
}

void buildSnapshot(const zelora_magsensor::FrameOutput& record, int hand, std::int64_t timestampNs,
                   HandFrameSnapshot& snap) {
    // The reset matters when the caller reuses its object: the values skipped below for unsolved
    // slots would otherwise still show the previous frame.
    snap = HandFrameSnapshot();
    snap.hand = hand;
    snap.frameCounter = static_cast<std::int32_t>(record.deviceCounter);
    snap.timestampNs = timestampNs;
    snap.batteryPercent = record.batteryPercent;
    for (int j = 0; j < kTipSlotCount; ++j) {
        const zelora_magsensor::ChannelOutput& ch = record.channels[j];
        snap.tipValid[j] = ch.valid ? 1 : 0;
        if (!ch.valid) {
            setIdentity(snap.tipQuat[j]);
            snap.tipQuality[j] = 0.0f;
            continue;
        }
        const zelora_magsensor::ImuSample& imu = record.imu[j];
        for (int k = 0; k < 3; ++k) {
            // Record positions are in millimetres, so 125 is stored as 0.125.
            snap.tipPos[j][k] = static_cast<float>(ch.position[k] * kMmToM);
            snap.tipEulerDeg[j][k] = static_cast<float>(ch.euler[k]);
            snap.tipAccG[j][k] = static_cast<float>(imu.acc[k]);
            snap.tipGyroDps[j][k] = static_cast<float>(imu.gyro[k]);
        }
        // The runtime stores (x, y, z, w).
        snap.tipQuat[j][0] = static_cast<float>(ch.orientation[3]);
        for (int k = 0; k < 3; ++k) snap.tipQuat[j][k + 1] = static_cast<float>(ch.orientation[k]);
        snap.tipImuValid[j] = imu.valid ? 1 : 0;
        snap.tipHeld[j] = ch.held ? 1 : 0;
        snap.tipQuality[j] = ch.quality;
    }
    snap.txAttitudeValid = record.txAttitudeValid ? 1 : 0;
    if (snap.txAttitudeValid) {
        snap.txAttitude[0] = static_cast<float>(record.txAttitude[3]);
        for (int k = 0; k < 3; ++k) snap.txAttitude[k + 1] = static_cast<float>(record.txAttitude[k]);
    }
    // The transmitter's IMU is the last module of the record, while a tip's IMU is read at the
    // tip's own index.
    const zelora_magsensor::ImuSample& tx = record.imu[zelora_magsensor::kImuModuleCount - 1];
    snap.txImuValid = tx.valid ? 1 : 0;
    if (snap.txImuValid) {
        for (int k = 0; k < 3; ++k) {
            snap.txAccG[k] = static_cast<float>(tx.acc[k]);
            snap.txGyroDps[k] = static_cast<float>(tx.gyro[k]);
        }
    }
}

zq_ik_frame buildIkFrame(const zelora_magsensor::FrameOutput& record, const AxisMap& axisMap,
                         bool ikRightHand, std::int64_t timestampNs) {
    zq_ik_frame frame;
    // Zeroing the whole struct is what makes a channel skipped below read as valid = 0.
    std::memset(&frame, 0, sizeof frame);
    frame.kind = ZQ_IK_KIND_FRAME;
    frame.hand = ikRightHand ? ZQ_IK_HAND_RIGHT : ZQ_IK_HAND_LEFT;
    frame.timestamp_ns = timestampNs;
    frame.frame_id = static_cast<std::int32_t>(record.deviceCounter);
    for (int c = 0; c < ZQ_IK_COIL_COUNT; ++c) {
        const zelora_magsensor::ChannelOutput& ch = record.channels[c];
        if (!ch.valid) continue;
        const double p[3] = {ch.position[0] * kMmToM, ch.position[1] * kMmToM, ch.position[2] * kMmToM};
        // Scalar first before the axis map sees it: the runtime's identity (0, 0, 0, 1) becomes
        // (1, 0, 0, 0).
        const double q[4] = {ch.orientation[3], ch.orientation[0], ch.orientation[1], ch.orientation[2]};
        double pOut[3];
        double qOut[4];
        axisMap.mapTipPose(p, q, pOut, qOut);
        zq_ik_coil& coil = frame.coils[c];
        for (int k = 0; k < 3; ++k) coil.pos[k] = static_cast<float>(pOut[k]);
        for (int k = 0; k < 4; ++k) coil.quat[k] = static_cast<float>(qOut[k]);
        coil.valid = 1;
    }
    return frame;
}

// Works in stages, each with its own valid flag that is set only after the data is stored, so a
// later stage that fails does not undo an earlier one. The joint and track arrays are not cleared
// here; the snapshot should come fresh from buildSnapshot, and readers must go by the flags.
void runIkStep(zq_ik_context* ik, const zq_ik_frame& frame, HandFrameSnapshot& snap, bool trackPoints) {
    snap.ikValid = 0;
    snap.trackPointsValid = 0;
    snap.forearmValid = 0;
    for (float& v : snap.forearmPos) v = 0.0f;
    setIdentity(snap.forearmQuat);
    snap.forearmJointFrameValid = 0;
    for (float& v : snap.forearmJointFramePos) v = 0.0f;
    setIdentity(snap.forearmJointFrameQuat);
    if (ik == nullptr) {
        snap.ikStatus = ZQ_IK_ERR_NO_MODEL;
        return;
    }
    zq_ik_solve_result result;
    std::memset(&result, 0, sizeof result);
    snap.ikStatus = zq_ik_solve(ik, &frame, &result);
    // Only a negative status ends the step. Zero or a positive one stays in ikStatus and the step
    // goes on.
    if (snap.ikStatus < 0) return;

    float positions[kKeypointCount][3] = {};
    float quaternions[kKeypointCount][4] = {};
    const int keypoints = zq_ik_get_keypoints(ik, &positions[0][0], &quaternions[0][0]);
    if (keypoints != 0) {
        // Replaces the solver's status, so that ikStatus tells why ikValid stayed 0.
        snap.ikStatus = keypoints;
        return;
    }
    const bool mirror = frame.hand == ZQ_IK_HAND_LEFT;
    for (int k = 0; k < kKeypointCount; ++k) {
        storePose(positions[k], quaternions[k], mirror, snap.jointPos[k], snap.jointQuat[k]);
    }
    snap.ikValid = 1;

    double forearmPos[3] = {};
    double forearmQuat[4] = {};
    std::uint8_t forearmValid = 0;
    // A zero return is not enough, as the call reports separately whether it has a pose. Failing
    // here leaves ikValid and ikStatus alone, so the joints remain usable without a forearm.
    if (zq_ik_forearm_pose(ik, &frame, forearmPos, forearmQuat, &forearmValid) == 0 && forearmValid) {
        const float pos[3] = {static_cast<float>(forearmPos[0]), static_cast<float>(forearmPos[1]),
                              static_cast<float>(forearmPos[2])};
        const float quat[4] = {static_cast<float>(forearmQuat[0]), static_cast<float>(forearmQuat[1]),
                               static_cast<float>(forearmQuat[2]), static_cast<float>(forearmQuat[3])};
        storePose(pos, quat, mirror, snap.forearmPos, snap.forearmQuat);
        snap.forearmValid = 1;
    }
    // The joints' frame, so that joints minus forearm is a difference of
    // two poses in one frame.
    float jointFramePos[3] = {};
    float jointFrameQuat[4] = {};
    // Tried only once the first forearm pose is stored, so forearmJointFrameValid implies
    // forearmValid. The local flag is reused for the second answer; the snapshot's own flag is
    // already set.
    if (snap.forearmValid &&
        zq_ik_forearm_pose_in_wrist_frame(ik, &frame, jointFramePos, jointFrameQuat, &forearmValid) == 0 &&
        forearmValid) {
        storePose(jointFramePos, jointFrameQuat, mirror, snap.forearmJointFramePos, snap.forearmJointFrameQuat);
        snap.forearmJointFrameValid = 1;
    }

    // Everything below serves only the track points. A failure from here on leaves
    // trackPointsValid at 0 and the joints and forearm as stored.
    if (!trackPoints) return;
    double measuredPos[kFingerSlotCount][3] = {};
    double measuredQuat[kFingerSlotCount][4] = {};
    if (zq_ik_measured_coil_poses(ik, &frame, &measuredPos[0][0], &measuredQuat[0][0]) != 0) return;
    double tipPos[kFingerSlotCount][3] = {};
    double tipQuat[kFingerSlotCount][4] = {};
    double coilPos[kFingerSlotCount][3] = {};
    double coilQuat[kFingerSlotCount][4] = {};
    double posErrMm[kFingerSlotCount] = {};
    double rotErrDeg[kFingerSlotCount] = {};
    // Only the fitted coil poses are used further on; the tip poses and the two error arrays are
    // filled but not passed on.
    if (zq_ik_get_coil_fit(ik, &measuredPos[0][0], &measuredQuat[0][0], &tipPos[0][0], &tipQuat[0][0],
                           &coilPos[0][0], &coilQuat[0][0], posErrMm, rotErrDeg) != 0) {
        return;
    }
    float modelPos[kFingerSlotCount][3] = {};
    float modelQuat[kFingerSlotCount][4] = {};
    float measPos[kFingerSlotCount][3] = {};
    float measQuat[kFingerSlotCount][4] = {};
    // Model and measured coils take the same change of frame, so that they can be compared finger
    // by finger. If either conversion fails, neither set is stored.
    if (zq_ik_poses_in_wrist_frame(ik, kFingerSlotCount, &coilPos[0][0], &coilQuat[0][0], &modelPos[0][0],
                                   &modelQuat[0][0]) != 0 ||
        zq_ik_poses_in_wrist_frame(ik, kFingerSlotCount, &measuredPos[0][0], &measuredQuat[0][0],
                                   &measPos[0][0], &measQuat[0][0]) != 0) {
        return;
    }
    storeTrackSet(modelPos, modelQuat, mirror, snap.modelTrackPos, snap.modelTrackQuat);
    storeTrackSet(measPos, measQuat, mirror, snap.measuredTrackPos, snap.measuredTrackQuat);
    // Both sets have an entry for every finger; this flag tells which entries rest on a coil that
    // was valid in the input.
    for (int f = 0; f < kFingerSlotCount; ++f) snap.trackFingerValid[f] = frame.coils[f].valid ? 1 : 0;
    snap.trackPointsValid = 1;
}

CoilRootPose computeCoilRoot(const double baseRpyDeg[3], double headingTrimDeg, const double basePos[3],
                             const double sourceRotation[9]) {
    constexpr double kDegToRad = M_PI / 180.0;
    const double r = baseRpyDeg[0] * kDegToRad;
    // The trim is added in degrees, before conversion: a base pitch of 10 with a trim of 5 turns
    // by 15.
    const double p = (baseRpyDeg[1] + headingTrimDeg) * kDegToRad;
    const double y = baseRpyDeg[2] * kDegToRad;
    const double sr = std::sin(r), cr = std::cos(r);
    const double sp = std::sin(p), cp = std::cos(p);
    const double sy = std::sin(y), cy = std::cos(y);
    // Rz(yaw) * Ry(pitch) * Rx(roll), as the IK's static calibration builds it.
    const double rot[9] = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
                           sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
                           -sp,     cp * sr,                cp * cr};
    double m[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Both matrices are stored row by row. The source rotation stands on the right, so it
            // acts on a vector first and the base rotation second.
            m[3 * i + j] = rot[3 * i] * sourceRotation[j] + rot[3 * i + 1] * sourceRotation[3 + j] +
                           rot[3 * i + 2] * sourceRotation[6 + j];
        }
    }
    double q[4];
    quatOfRotation(m, q);
    CoilRootPose pose{};
    for (int k = 0; k < 3; ++k) pose.pos[k] = static_cast<float>(basePos[k]);
    for (int k = 0; k < 4; ++k) pose.quat[k] = static_cast<float>(q[k]);
    return pose;
}

// The value is not trimmed: "TRUE" and "Yes" pass, while " 1", "on" and an empty value do not.
bool skipIkRequested(const QByteArray& value) {
    const QByteArray lower = value.toLower();
    return value == "1" || lower == "true" || lower == "yes";
}

}  // namespace zeq
