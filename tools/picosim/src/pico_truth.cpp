/*
 * Computes the simulated body and packs it into headset datagrams. Joint angles run through a
 * forward chain from shoulder to wrist in the chest frame, and the chest pose then carries the
 * result into the library's world frame. Packing mirrors those poses into the tracking frame,
 * writes them as fixed-size float records and seals the buffer with a CRC as the last step. Wrist
 * trackers are worked out backwards, so that decoding them yields the true wrist pose.
 */
#include <picosim/pico_truth.h>

#include <zelora_magsensor/crc32.h>

#include <cmath>
#include <cstring>

namespace picosim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Records 24..29 are the trackers, and 30 and 31 the controllers of the long form. The lengths
// follow: 10 + 30 * 76 + 4 CRC bytes = 2294, and 10 + 32 * 76 + 4 = 2446.
constexpr int kFirstTracker = 24;
constexpr int kFirstController = 30;

// The body library's arm model: shoulder centres in the chest frame and the
// measured limb lengths it scales its arms to (left, right).
constexpr double kShoulderX = -0.025, kShoulderY = 0.189382668, kShoulderZ = 0.115;
constexpr double kUpperArmM[2] = {0.23996929591945498, 0.24149284813730285};
constexpr double kForearmM[2] = {0.2980301491709896, 0.2908485260667306};
// Head-mode wrist point: 13 cm along the wrist tracker's own y axis.
constexpr double kWristPointOffsetM = 0.13;
constexpr double kHalfSqrt2 = 0.7071067811865476;
// How the headset reports a wrist tracker: mounted on the wrist, then turned
// into the arm solver's forearm convention (library frame).
constexpr Quat kMount[2] = {{0.5, -0.5, 0.5, -0.5}, {0.5, 0.5, 0.5, 0.5}};
// A turn of -90° about y: the half angle of -45° gives w = 0.707 and y = -0.707.
constexpr Quat kForearmConvention{kHalfSqrt2, 0.0, -kHalfSqrt2, 0.0};

// Rough standing body, chest at the origin, library frame.
constexpr int kFirstArmRecord = 16;
constexpr Vec3 kRestBody[kFirstArmRecord] = {
    {0.0, 0.0, -0.32},    {0.0, 0.09, -0.40},    {0.0, -0.09, -0.40},  {-0.03, 0.0, -0.20},
    {0.0, 0.10, -0.80},   {0.0, -0.10, -0.80},   {-0.01, 0.0, -0.06},  {-0.05, 0.11, -1.20},
    {-0.05, -0.11, -1.20}, {0.0, 0.0, 0.0},      {0.07, 0.12, -1.25},  {0.07, -0.12, -1.25},
    {-0.04, 0.0, 0.21},   {-0.02, 0.08, 0.11},   {-0.02, -0.08, 0.11}, {0.01, 0.0, 0.29},
};  // 16..23, shoulders to hands, follow the arms
constexpr double kHandM = 0.09;

// The y mirror between the two frames.
Vec3 mirror(const Vec3& v) { return {v[0], -v[1], v[2]}; }
// Mirroring y reverses turns about x and z but keeps those about y: +30° about z becomes -30°.
// Mirroring twice gives the original, so the same function converts either way.
Quat mirror(const Quat& q) { return {q.w, -q.x, q.y, -q.z}; }

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

JointPose toWorld(const BodyTruth& t, const Vec3& chestPos, const Quat& chestRot) {
    return {add(t.chestPosition, rotate(t.chestRotation, chestPos)), qmul(t.chestRotation, chestRot)};
}

void putFloat(QByteArray& d, int offset, float v) { std::memcpy(d.data() + offset, &v, sizeof v); }

void putRecord(QByteArray& d, int record, const Vec3& p, const Quat& q) {
    // The record stores w last, while Quat holds it first.
    const float v[7] = {float(p[0]), float(p[1]), float(p[2]), float(q.x), float(q.y), float(q.z), float(q.w)};
    for (int i = 0; i < 7; ++i) setRecordFloat(d, record, i, v[i]);
}

// A body joint as the headset reports it.
void putBodyJoint(QByteArray& d, int record, const JointPose& world) {
    putRecord(d, record, mirror(world.position), mirror(world.rotation));
}

// The raw wrist tracker whose reported pose, after the library's decoding
// and head-mode fusion, is the given wrist pose.
void putWristTracker(QByteArray& d, int record, int side, const JointPose& wrist) {
    const double s = side == 0 ? 1.0 : -1.0;
    // The wrist point lies 13 cm from the tracker along its y axis, outward on either side, so the
    // offset is taken off to find the tracker itself.
    const Vec3 trackerPos = sub(wrist.position, rotate(wrist.rotation, {0.0, s * kWristPointOffsetM, 0.0}));
    // Solves wrist = mirror(raw * mount) * convention for raw, so the factors are undone in
    // reverse order. Changing the mount or the convention on one side alone breaks the match with
    // the expected wrist pose.
    const Quat raw = qmul(mirror(qmul(wrist.rotation, qconj(kForearmConvention))), qconj(kMount[side]));
    putRecord(d, record, mirror(trackerPos), raw);
}

// Fills in just the inputs and the connection; the pose floats of a controller record stay zero
// from the buffer's initial fill.
void putController(QByteArray& d, int record, const ControllerInput& c) {
    for (int n = 0; n < 5; ++n) setRecordFloat(d, record, 7 + n, c.buttons[n]);
    setRecordFloat(d, record, 13, c.stick[0]);
    setRecordFloat(d, record, 14, c.stick[1]);
    setRecordFloat(d, record, 18, c.connection);
}

}  // namespace

Quat qmul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat qconj(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }

Vec3 rotate(const Quat& q, const Vec3& v) {
    // Needs a unit quaternion, since the conjugate stands in for the inverse; any other length
    // would scale the vector.
    const Quat r = qmul(qmul(q, Quat{0.0, v[0], v[1], v[2]}), qconj(q));
    return {r.x, r.y, r.z};
}

Quat axisAngle(const Vec3& a, double angle) {
    const double s = std::sin(angle / 2.0);
    return {std::cos(angle / 2.0), a[0] * s, a[1] * s, a[2] * s};
}

double angleBetween(const Quat& a, const Quat& b) {
    // q and -q are the same rotation, hence the absolute value. The cap at 1 below keeps rounding
    // from pushing acos out of its domain, which would give NaN.
    const double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
    return 2.0 * std::acos(std::fmin(1.0, d));
}

ArmPose armTruth(const BodyTruth& truth, int side) {
    // +y is the body's left, so the left arm extends along its own +y and the right along -y; s
    // carries that sign through the chain.
    const double s = side == 0 ? 1.0 : -1.0;
    const ArmAngles& a = truth.arms[side];
    const Vec3 shoulder{kShoulderX, s * kShoulderY, kShoulderZ};
    const Quat upper = qmul(qmul(axisAngle({1, 0, 0}, a.shoulderRad[0]), axisAngle({0, 1, 0}, a.shoulderRad[1])),
                            axisAngle({0, 0, 1}, a.shoulderRad[2]));
    const Vec3 elbow = add(shoulder, rotate(upper, {0.0, s * kUpperArmM[side], 0.0}));
    // Multiplying on the right turns about the upper arm's own z axis. A negative angle swings the
    // left forearm forward, a positive one the right.
    const Quat ulna = qmul(upper, axisAngle({0, 0, 1}, a.elbowRad));
    // The forearm turns about the arm's long axis.
    const Quat forearm = qmul(ulna, axisAngle({0, s, 0}, a.forearmRad));
    // The twist is about the forearm's own axis, so it changes the wrist's rotation but not its
    // position. The elbow is reported without the twist.
    const Vec3 wrist = add(elbow, rotate(forearm, {0.0, s * kForearmM[side], 0.0}));
    return {toWorld(truth, shoulder, upper), toWorld(truth, elbow, ulna), toWorld(truth, wrist, forearm)};
}

BodyTruth restingTruth() {
    BodyTruth t;
    t.chestRotation = axisAngle({0, 0, 1}, 10 * kDeg);
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        ArmAngles& a = t.arms[side];
        // For the left arm, -60° about x takes (0, 1, 0) to (0, 0.5, -0.87); the right arm mirrors
        // it.
        a.shoulderRad[0] = -s * 60 * kDeg;  // upper arm down and out
        a.shoulderRad[1] = s * 10 * kDeg;
        a.shoulderRad[2] = s * 5 * kDeg;
        a.elbowRad = -s * 70 * kDeg;  // forearm forward
        a.forearmRad = s * 25 * kDeg;
    }
    return t;
}

BodyTruth scriptedTruth(double t, double moveSeconds) {
    BodyTruth truth = restingTruth();
    // Clamping the time holds the pose reached at moveSeconds, and times before zero give the pose
    // at zero.
    const double u = std::fmin(std::fmax(t, 0.0), moveSeconds);
    // One swing takes two seconds. At 0.5 s it peaks at 1, bending the left elbow from -70° to
    // -90°; with moveSeconds at 1 the arms stop back at rest.
    const double swing = std::sin(2.0 * kPi * 0.5 * u);
    truth.chestPosition[0] += 0.05 * swing;
    truth.chestRotation = qmul(truth.chestRotation, axisAngle({0, 0, 1}, 8 * kDeg * swing));
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        ArmAngles& a = truth.arms[side];
        a.shoulderRad[0] += s * 15 * kDeg * swing;
        a.elbowRad += -s * 20 * kDeg * swing;
        a.forearmRad += s * 15 * kDeg * swing;
    }
    return truth;
}

float recordFloat(const QByteArray& d, int record, int index) {
    float v;
    // Records start at byte 10, so the floats are not 4-byte aligned and are copied instead of
    // read through a pointer. Neither accessor checks the range; record and index must lie inside
    // the datagram.
    std::memcpy(&v, d.constData() + kFirstRecordOffset + record * kRecordBytes + index * 4, sizeof v);
    return v;
}

void setRecordFloat(QByteArray& d, int record, int index, float value) {
    putFloat(d, kFirstRecordOffset + record * kRecordBytes + index * 4, value);
}

void sealDatagram(QByteArray& d) {
    const auto n = std::size_t(d.size() - 4);
    const std::uint32_t crc = zelora_magsensor::crc32(reinterpret_cast<const std::uint8_t*>(d.constData()), n);
    // The CRC goes in low byte first: 0x12345678 is stored as 78 56 34 12.
    for (int b = 0; b < 4; ++b) d[qsizetype(n) + b] = char((crc >> (8 * b)) & 0xFF);
}

// Applying this twice restores the stored CRC.
void breakCrc(QByteArray& d) { d[d.size() - 1] = char(d[d.size() - 1] ^ 0x10); }

QByteArray makeDatagram(const BodyTruth& truth, const DatagramOptions& o) {
    QByteArray d(o.longForm ? kLongLength : kShortLength, '\0');
    d[0] = char(0xAA);
    d[1] = char(0x55);
    std::memcpy(d.data() + 6, &o.sequence, sizeof o.sequence);

    const ArmPose arms[2] = {armTruth(truth, 0), armTruth(truth, 1)};
    for (int i = 0; i < kFirstArmRecord; ++i) putBodyJoint(d, i, toWorld(truth, kRestBody[i], Quat{}));
    for (int side = 0; side < 2; ++side) {
        const double s = side == 0 ? 1.0 : -1.0;
        const ArmPose& arm = arms[side];
        // Left and right alternate within each joint pair: 16 and 17 are the shoulders, 18 and 19
        // the elbows, and so on to the hands.
        putBodyJoint(d, 16 + side, arm.shoulder);
        putBodyJoint(d, 18 + side, arm.elbow);
        putBodyJoint(d, 20 + side, arm.wrist);
        const JointPose hand{add(arm.wrist.position, rotate(arm.wrist.rotation, {0.0, s * kHandM, 0.0})),
                             arm.wrist.rotation};
        putBodyJoint(d, 22 + side, hand);
    }

    // Motion trackers: 0 at the pelvis, three alike on the body, two on the wrists.
    const JointPose pelvis = toWorld(truth, {-0.05, 0.0, -0.30}, axisAngle({0, 0, 1}, 3 * kDeg));
    putRecord(d, kFirstTracker, mirror(pelvis.position), mirror(pelvis.rotation));
    const Vec3 bodyWornAt[3] = {{-0.12, 0.0, 0.0}, {0.05, 0.10, -0.60}, {0.05, -0.10, -0.60}};
    const Quat bodyWornBase{0.0, 0.0, 0.0, 1.0};
    int worn = 0;
    for (int k = 1; k <= 5; ++k) {
        const int record = kFirstTracker + k;
        // If both wrists name the same tracker, the left one takes it.
        if (k == o.leftWristTracker) {
            putWristTracker(d, record, 0, arms[0].wrist);
        } else if (k == o.rightWristTracker) {
            putWristTracker(d, record, 1, arms[1].wrist);
        } else {
            // Body places are handed out in order to trackers not on a wrist: with wrists on 2 and
            // 4, trackers 1, 3 and 5 get places 0, 1 and 2. The modulo matters when a wrist number
            // lies outside 1..5 and more than three are left over.
            const JointPose at = toWorld(truth, bodyWornAt[worn % 3], Quat{});
            // This rotation ignores the chest's turn, though the position follows it; each worn
            // tracker is one degree further round than the one before.
            const Quat rot = qmul(bodyWornBase, axisAngle({0, 0, 1}, (worn + 1) * kDeg));
            putRecord(d, record, mirror(at.position), rot);
            ++worn;
        }
    }
    for (int k = 0; k < 6; ++k) {
        setRecordFloat(d, kFirstTracker + k, 7, 1.0f);
        setRecordFloat(d, kFirstTracker + k, 8, 1.0f);
        setRecordFloat(d, kFirstTracker + k, 18, o.trackerConnection);
    }
    // The short form has no room for these: record 30 would begin at byte 2290, where its CRC is
    // stored.
    if (o.longForm) {
        putController(d, kFirstController, o.controllers[0]);
        putController(d, kFirstController + 1, o.controllers[1]);
    }
    // Must stay the last write, since the CRC covers all bytes before it.
    sealDatagram(d);
    return d;
}

}  // namespace picosim
