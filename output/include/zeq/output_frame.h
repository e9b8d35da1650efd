#pragma once

// The export form of one hand frame, shared by the UDP packets and the
// session recorders, and the quaternion helpers the conversion and the
// output resampler use. Everything here is pure and allocation-free.

#include <zeq/hand_frame_snapshot.h>

#include <array>
#include <cstdint>

namespace zeq {

// Quaternions whose norm is at or below this (or not finite) carry no
// direction and go out as the identity.
inline constexpr float kDegenerateQuatNorm = 1e-12f;
inline constexpr float kStandardGravityMps2 = 9.81f;
inline constexpr float kRadPerDeg = 0.017453292f;
inline constexpr float kMmPerM = 1000.0f;
inline constexpr int kForearmRelCount = kKeypointCount + 1;

struct OutputPose {
    float pos[3];   // metres
    float quat[4];  // w, x, y, z, unit
};

struct OutputFrame {
    std::int32_t hand;
    std::uint32_t frameCounter;
    std::uint64_t timestamp;  // steady-clock ns; the resampled path puts its target time here
    float tipPosMm[kTipSlotCount][3];
    float tipQuat[kTipSlotCount][4];
    std::uint8_t tipValid[kTipSlotCount];
    OutputPose wristRel[kKeypointCount];
    OutputPose forearmRel[kForearmRelCount];
    std::uint8_t forearmRelValid;
    float sourceAccel[3];  // m/s²
    float sourceGyro[3];   // rad/s
    std::uint8_t sourceImuValid;
    float coilAccel[kTipSlotCount][3];
    float coilGyro[kTipSlotCount][3];
    std::uint8_t coilImuValid[kTipSlotCount];
    std::int32_t ikStatus;
    std::uint8_t ikValid;
};

// What a frame carries: the tips, IMU blocks and IK status always; the
// wrist-relative joints only when asked (the joint modes and the recorders).
enum class OutputJoints { Skip, Include };

// The whole conversion but the forearm-relative records. exportCoordFrame 1
// turns the joints into the export axes of the frame's hand.
OutputFrame buildOutputFrame(const HandFrameSnapshot& snap, int exportCoordFrame,
                             OutputJoints joints = OutputJoints::Include);

// Fills forearmRel from the frame's wrist-relative records and the forearm
// pose expressed in the joints' frame (the snapshot's forearmJointFrame*
// fields). Leaves forearmRelValid 0 unless the IK result and that pose are
// both valid.
void buildForearmRecords(const HandFrameSnapshot& snap, int exportCoordFrame, OutputFrame& frame);

// Unit quaternion of q, or the identity when q is degenerate.
std::array<float, 4> normalizedQuat(const float q[4]);

// Spherical interpolation of (w, x, y, z) quaternions; t beyond 1
// extrapolates along the same arc.
std::array<float, 4> slerpQuat(const float a[4], const float b[4], float t);

// The export axes of a hand (left: (x, y, z) -> (-x, z, y), any other hand:
// (x, -z, y)), for positions and for orientations (P·R(q)·Pᵀ).
void exportPosition(int hand, const float in[3], float out[3]);
std::array<float, 4> exportQuat(int hand, const float q[4]);

}  // namespace zeq
