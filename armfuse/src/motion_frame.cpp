/*
 * Assembles the motion payload from a body record and two hand records, and wraps payload bytes in
 * a header and checksum. The body joints go in first, because placing a hand reads the wrist that
 * the body left in the payload and then replaces its rotation. Framing is a separate step that
 * treats the payload as plain bytes and fills both the packet record and its wire form.
 */
#include "motion_frame.h"

#include "armfuse_crc.h"

#include <cmath>
#include <cstring>

namespace qvx::mocap {

// Body joints 20 and 21 land in slots 9 and 38, which placeHandJoints reads as the wrists, so the
// two must be changed together.
const std::array<int, 24> kMotionSlotOfBodyJoint = {5,  11, 40, 4, 12, 41, 3,  13, 42, 2,  14, 43,
                                                    1,  6,  35, 0, 7,  36, 8,  37, 9,  38, 10, 39};

// Apart from row 0, which overwrites the body's own hand joint in slot 10 or 39, the rows fill
// slots that no body joint uses. Hand joint 15, the forearm node, has no row and is not sent.
const std::array<HandJointSlot, 21> kHandJointSlots = {{
    {16, 10, 39}, {0, 15, 44},  {1, 16, 45},  {2, 17, 46},  {17, 18, 47}, {3, 19, 48},
    {4, 20, 49},  {5, 21, 50},  {18, 22, 51}, {6, 23, 52},  {7, 24, 53},  {8, 25, 54},
    {19, 26, 55}, {9, 27, 56},  {10, 28, 57}, {11, 29, 58}, {20, 30, 59}, {12, 31, 60},
    {13, 32, 61}, {14, 33, 62}, {21, 34, 63},
}};

namespace {

constexpr int kHandRoot = 16;

// Double-precision w-first quaternion for the placement arithmetic.
struct Qd {
    double w, x, y, z;
};

// Hamilton product: the result applies b first and then a.
Qd mul(const Qd& a, const Qd& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Qd normalizedIfNonZero(const Qd& q) {
    const double n2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
    // Written as a negated test so that NaN is returned unchanged along with zero, and nothing is
    // divided by a zero norm.
    if (!(n2 > 0.0)) return q;
    const double n = std::sqrt(n2);
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

Qd rotationOf(const protocol::JointRecord& j) {
    return {j.rotation[0], j.rotation[1], j.rotation[2], j.rotation[3]};
}

void storeRotation(protocol::JointRecord& j, const Qd& q) {
    j.rotation[0] = static_cast<float>(q.w);
    j.rotation[1] = static_cast<float>(q.x);
    j.rotation[2] = static_cast<float>(q.y);
    j.rotation[3] = static_cast<float>(q.z);
}

// v + w·t + q_v × t with t = 2·(q_v × v).
void rotate(const Qd& q, const double v[3], double out[3]) {
    // Expects a unit quaternion. For a quarter turn about z (w = z = 0.7071) and v = (1, 0, 0), t
    // is (0, 1.4142, 0) and the result is (0, 1, 0).
    const double t[3] = {2.0 * (q.y * v[2] - q.z * v[1]), 2.0 * (q.z * v[0] - q.x * v[2]),
                         2.0 * (q.x * v[1] - q.y * v[0])};
    out[0] = v[0] + q.w * t[0] + (q.y * t[2] - q.z * t[1]);
    out[1] = v[1] + q.w * t[1] + (q.z * t[0] - q.x * t[2]);
    out[2] = v[2] + q.w * t[2] + (q.x * t[1] - q.y * t[0]);
}

}  // namespace

// Run this once per freshly filled payload. It ends by replacing the wrist rotation it started
// from, so a second run would apply the hand's orientation twice.
void placeHandJoints(const protocol::ZeloraPayload& hand, int side, MotionPayload& payload) {
    const bool left = side == 0;
    const int wristSlot = left ? 9 : 38;
    const int handSlot = left ? 10 : 39;
    const int middleNearSlot = left ? 23 : 52;

    const protocol::JointRecord wrist = payload.joints[wristSlot];
    const Qd qw = normalizedIfNonZero(rotationOf(wrist));
    const double pw[3] = {wrist.position[0], wrist.position[1], wrist.position[2]};
    const protocol::JointRecord root = hand.joints[kHandRoot];

    for (const HandJointSlot& row : kHandJointSlots) {
        const protocol::JointRecord src = hand.joints[row.hand_joint];
        // Taking offsets from the hand root makes the placement independent of where the hand
        // record has its origin. Row 0 has offset zero and so starts out exactly at the wrist.
        const double offset[3] = {double(src.position[0]) - root.position[0],
                                  double(src.position[1]) - root.position[1],
                                  double(src.position[2]) - root.position[2]};
        double turned[3];
        rotate(qw, offset, turned);
        protocol::JointRecord out;
        for (int a = 0; a < 3; ++a) out.position[a] = static_cast<float>(pw[a] + turned[a]);
        // The hand's rotations are relative to the wrist, so the body's wrist rotation goes on the
        // left.
        storeRotation(out, normalizedIfNonZero(mul(qw, rotationOf(src))));
        payload.joints[left ? row.left_slot : row.right_slot] = out;
    }
    // The wrist takes the hand's orientation; the hand joint sits at the
    // middle finger's knuckle. The wrist keeps the body's position.
    const protocol::JointRecord handJoint = payload.joints[handSlot];
    protocol::JointRecord newWrist = payload.joints[wristSlot];
    std::memcpy(newWrist.rotation, handJoint.rotation, sizeof newWrist.rotation);
    payload.joints[wristSlot] = newWrist;
    protocol::JointRecord newHand = handJoint;
    // Must follow the loop, which places this knuckle. With wrist and hand unturned, the left hand
    // joint ends 0.07557 m along y from the wrist.
    const protocol::JointRecord middleNear = payload.joints[middleNearSlot];
    std::memcpy(newHand.position, middleNear.position, sizeof newHand.position);
    payload.joints[handSlot] = newHand;
}

void buildMotionPayload(MotionPayload& payload, const velunt::BodyFrameRecord& body,
                        const protocol::ZeloraPayload& left, const protocol::ZeloraPayload& right) {
    // The glove controls and the reserved bytes stay zero here; only the timestamp and the joints
    // are filled.
    std::memset(&payload, 0, sizeof payload);
    // Internal only: the packet's wall-clock time replaces it on the way out.
    payload.timestamp = body.timestamp_us;
    for (int i = 0; i < 24; ++i) payload.joints[kMotionSlotOfBodyJoint[i]] = body.joints[i];
    placeHandJoints(left, 0, payload);
    placeHandJoints(right, 1, payload);
}

protocol::MotionFramePacket defaultMotionFramePacket() {
    protocol::MotionFramePacket p;
    std::memset(&p, 0, sizeof p);
    // In little-endian order 0x55AA is stored as the bytes AA 55, matching the start of the wire
    // form.
    p.magic = kFrameMagic;
    p.type = kMotionFrameType;
    p.length = static_cast<std::uint16_t>(kMotionPayloadSize);
    return p;
}

bool encodeFrame(FrameEncoder& encoder, const std::uint8_t* payload, std::size_t length,
                 std::uint16_t type) {
    // Rejected input leaves the encoder as it was. The length limit keeps both copies below inside
    // their buffers.
    if ((payload == nullptr && length > 0) || length > kMotionPayloadSize) return true;
    protocol::MotionFramePacket& p = encoder.packet;
    // Starting from the default packet clears what a longer earlier payload may have left behind.
    p = defaultMotionFramePacket();
    p.type = type;
    p.length = static_cast<std::uint16_t>(length);
    auto* record = reinterpret_cast<std::uint8_t*>(&p);
    if (length > 0) std::memcpy(record + 6, payload, length);

    std::uint8_t* w = encoder.wire.data();
    w[0] = 0xAA;
    w[1] = 0x55;
    w[2] = static_cast<std::uint8_t>(type & 0xFF);
    w[3] = static_cast<std::uint8_t>(type >> 8);
    w[4] = static_cast<std::uint8_t>(length & 0xFF);
    w[5] = static_cast<std::uint8_t>(length >> 8);
    if (length > 0) std::memcpy(w + 6, payload, length);
    // The checksum covers the six header bytes and the payload, so it has to come after both are
    // written.
    const std::uint32_t crc = crc32(w, length + 6);
    p.crc = crc;
    // Low byte first, directly behind the payload: 0x12345678 goes out as 78 56 34 12. With a
    // short payload this is earlier than the packet's fixed crc field.
    for (int b = 0; b < 4; ++b) w[length + 6 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    // Six header bytes plus four checksum bytes, so a full payload gives 1860. Bytes of the wire
    // buffer past this size may be stale.
    encoder.wire_size = length + 10;
    return false;
}

}  // namespace qvx::mocap
