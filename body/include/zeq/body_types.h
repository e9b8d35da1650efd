#pragma once

// Plain records of the body tracking input: tracker frames as they arrive,
// hand blocks as the body library takes them, joints as it gives them back.

#include <QMetaType>
#include <QString>

#include <cstdint>

namespace zeq {

enum class TrackerSource : int { Vive = 0, Pico = 1 };

// One Pico datagram's trackers: 30 entries of position x, y, z; quaternion
// x, y, z, w; two valid marks (1.0 for a valid tracker); one more value.
struct PicoTrackerFrame {
    static constexpr int kEntries = 30;
    static constexpr int kValuesPerEntry = 10;
    float entries[kEntries][kValuesPerEntry] = {};
};
static_assert(sizeof(PicoTrackerFrame) == 1200);

struct PicoControllerState {
    std::uint32_t leftButtons = 0;
    float leftStick[2] = {0, 0};
    std::uint32_t rightButtons = 0;
    float rightStick[2] = {0, 0};
};
static_assert(sizeof(PicoControllerState) == 24);

// One hand for the body library: 22 records of position and rotation.
struct BodyHandBlock {
    static constexpr int kRecords = 22;
    struct Record {
        float position[3];
        float rotation[4];
    };
    Record records[kRecords] = {};
};
static_assert(sizeof(BodyHandBlock) == 616);

// One row of a tracker table (Vive list, Pico wrist rows).
struct TrackerPose {
    int id = 0;
    QString serial;
    bool connected = false;
    bool poseValid = false;
    QString stateText;
    double position[3] = {0, 0, 0};  // millimetres
    double roll = 0, pitch = 0, yaw = 0;  // degrees, about x, y, z
    double quaternion[4] = {1, 0, 0, 0};  // w, x, y, z
};

// One row of the body-IK service's joint table.
struct BodyIkJoint {
    QString name;
    QString label;
    int frameIndex = 0;  // 0..63 in the motion frame
    int parentRow = -1;  // row index, -1 for the root
    float position[3] = {0, 0, 0};  // metres
    float orientation[4] = {1, 0, 0, 0};  // w, x, y, z
};

}  // namespace zeq

Q_DECLARE_METATYPE(zeq::TrackerSource)
