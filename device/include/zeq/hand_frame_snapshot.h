#pragma once

// One hand frame as it travels through the whole system: built by the hand
// worker for every decoded glove frame and copied whole (also between threads
// and through queued signals). Plain data only; the field order and widths
// are part of the type.
//
// Tip slots j = 0..5: thumb, index, middle, ring, pinky, forearm.
// Finger arrays f = 0..4: thumb .. pinky.
// IK keypoints k = 0..20: 0 the wrist, then four per finger from thumb to
// pinky, each from the base joint to the tip.
// Quaternions are (w, x, y, z). A zero quaternion is no rotation: read one
// only when its valid flag is set.
//
// Some fields answer to two names: the glove link's and the one the status
// displays use. Both name the same storage.

#include <QMetaType>

#include <cstdint>
#include <type_traits>

namespace zeq {

inline constexpr int kTipSlotCount = 6;
inline constexpr int kFingerSlotCount = 5;
inline constexpr int kForearmSlot = 5;
inline constexpr int kKeypointCount = 21;

struct HandFrameSnapshot {
    std::int32_t hand;          // the hand the glove reported, not the port's slot
    std::int32_t frameCounter;  // the glove's frame counter as the runtime reports it
    std::int64_t timestampNs;   // steady clock, one value per serial read
    union {
        float tipPos[kTipSlotCount][3];  // metres, runtime frame
        float tipPosition[kTipSlotCount][3];
    };
    float tipQuat[kTipSlotCount][4];
    float tipEulerDeg[kTipSlotCount][3];  // roll, pitch, yaw
    std::uint8_t tipValid[kTipSlotCount];
    union {
        float tipAccG[kTipSlotCount][3];
        float tipAccel[kTipSlotCount][3];
    };
    union {
        float tipGyroDps[kTipSlotCount][3];
        float tipGyro[kTipSlotCount][3];
    };
    std::uint8_t tipImuValid[kTipSlotCount];
    std::uint8_t tipHeld[kTipSlotCount];  // last good pose repeated; quality 0 then
    union {
        float tipQuality[kTipSlotCount];  // 0..1
        float tipConfidence[kTipSlotCount];
    };
    float batteryPercent;  // 0..100
    std::uint8_t txImuValid;
    float txAccG[3];
    float txGyroDps[3];
    std::uint8_t txAttitudeValid;
    float txAttitude[4];
    union {
        float jointPos[kKeypointCount][3];  // metres, relative to the wrist frame
        float jointPosition[kKeypointCount][3];
    };
    float jointQuat[kKeypointCount][4];
    std::int32_t ikStatus;
    std::uint8_t ikValid;
    union {
        float forearmPos[3];  // metres, hand model axes
        float forearmPosition[3];
    };
    float forearmQuat[4];
    std::uint8_t forearmValid;
    float coilRootPos[3];  // the magnetic source in the hand model frame
    float coilRootQuat[4];
    std::uint8_t coilRootValid;
    float modelTrackPos[kFingerSlotCount][3];  // model coil frames after the fit, wrist frame
    float modelTrackQuat[kFingerSlotCount][4];
    float measuredTrackPos[kFingerSlotCount][3];  // measured coils in model axes, wrist frame
    float measuredTrackQuat[kFingerSlotCount][4];
    std::uint8_t trackFingerValid[kFingerSlotCount];
    std::uint8_t trackPointsValid;
    // The forearm pose in the joints' frame (calibration base transform and
    // hand mirror applied, then palm-relative), so that it can be subtracted
    // from the joints; forearmPos/forearmQuat above stay in the
    // transmitter's frame. Set with the IK result and a valid forearm coil.
    float forearmJointFramePos[3];
    float forearmJointFrameQuat[4];
    std::uint8_t forearmJointFrameValid;

    // Every byte zero except hand 1, full tip quality and the identity for
    // the transmitter attitude, forearm and coil root.
    HandFrameSnapshot();
};

static_assert(std::is_trivially_copyable_v<HandFrameSnapshot>);
static_assert(std::is_standard_layout_v<HandFrameSnapshot>);

}  // namespace zeq

Q_DECLARE_METATYPE(zeq::HandFrameSnapshot)
