#pragma once

// A scripted body for the simulated Pico headset: chest pose and arm joint
// angles (the truth), the elbow and wrist poses the body library should
// recover from it, and the datagrams a headset would send for it.
//
// Frames: the body library's frame (+x forward, +y the body's left, +z up)
// is the headset's tracking frame mirrored in y. Truth and expected poses
// are in the library's frame; datagrams carry the tracking frame.

#include <QByteArray>

#include <array>
#include <cstdint>

namespace picosim {

using Vec3 = std::array<double, 3>;

struct Quat {
    double w = 1, x = 0, y = 0, z = 0;
};

Quat qmul(const Quat& a, const Quat& b);
Quat qconj(const Quat& q);
Vec3 rotate(const Quat& q, const Vec3& v);
Quat axisAngle(const Vec3& unitAxis, double angleRad);
// Angle of the rotation between two unit quaternions, radians.
double angleBetween(const Quat& a, const Quat& b);

// Joint angles of one arm: shoulder as body-fixed X-Y-Z rotations, elbow
// flexion (left arm -150°..0, right arm 0..150°), forearm rotation (±90°).
struct ArmAngles {
    double shoulderRad[3] = {0, 0, 0};
    double elbowRad = 0;
    double forearmRad = 0;
};

struct BodyTruth {
    Vec3 chestPosition{0, 0, 1.35};
    Quat chestRotation;
    ArmAngles arms[2];  // left, right
};

struct JointPose {
    Vec3 position{};  // metres, library frame
    Quat rotation;
};

// Shoulder, elbow and wrist of one arm (side 0 left, 1 right) with the
// body library's arm lengths, as the library reports them.
struct ArmPose {
    JointPose shoulder, elbow, wrist;
};
ArmPose armTruth(const BodyTruth& truth, int side);

// A relaxed standing pose: upper arms down and out, forearms forward.
BodyTruth restingTruth();
// Arms swinging around the resting pose until moveSeconds, then held.
BodyTruth scriptedTruth(double tSeconds, double moveSeconds);

struct ControllerInput {
    float buttons[5] = {0, 0, 0, 0, 0};  // floats 7..11 of the record
    float stick[2] = {0, 0};
    float connection = 1;
};

struct DatagramOptions {
    bool longForm = false;
    std::int32_t sequence = 0;
    // Motion trackers 1..5 worn on the wrists; the other three are body-worn.
    int leftWristTracker = 2;
    int rightWristTracker = 4;
    float trackerConnection = 1;
    ControllerInput controllers[2];
};

constexpr int kShortLength = 2294;
constexpr int kLongLength = 2446;
constexpr int kRecordBytes = 76;
constexpr int kFirstRecordOffset = 10;

QByteArray makeDatagram(const BodyTruth& truth, const DatagramOptions& options);

// Float `index` of record `record`, read and written in place.
float recordFloat(const QByteArray& datagram, int record, int index);
void setRecordFloat(QByteArray& datagram, int record, int index, float value);
// Writes the CRC over everything before it (after an edit).
void sealDatagram(QByteArray& datagram);
// Flips one bit of the stored CRC.
void breakCrc(QByteArray& datagram);

}  // namespace picosim
