/*
 * Feeds tracker and hand data to a solver object and copies its motion frame into a table of named
 * joints. ensureInitialized() creates the solver and the table and must come first: until then
 * step() and readJoints() fail with an error text. step() passes in the trackers, then the valid
 * hands, and only then fetches the frame and refreshes the table. readJoints() fetches a frame
 * itself and returns all 64 joints in frame order, without using the table. reset() drops solver
 * and table but keeps the mode settings.
 */
#include <zeq/body_ik_service.h>

#include <qvx/mocap/armfuse_api.h>

#include <array>
#include <cstring>

namespace zeq {

namespace {

const QString kNotConfigured = QStringLiteral("body IK 未配置");

// Parents are given as motion-frame indices here; rebuildJointTable() turns them into row numbers,
// so entries can be reordered without renumbering.
struct NamedJoint {
    int frameIndex;
    const char* name;
    const char* label;  // UTF-8
    int parentFrameIndex;  // -1 for the root
};

// The body rows, Chest first: the skeleton hangs from the chest.
constexpr NamedJoint kBodyJoints[] = {
    {2, "Chest", "胸", -1},           {1, "Neck", "颈", 2},
    {0, "Head", "头", 1},             {3, "Spine1", "脊柱1", 2},
    {4, "Spine2", "脊柱2", 3},        {5, "Waist", "腰", 4},
    {6, "LeftCollar", "左锁骨", 2},   {7, "LeftShoulder", "左肩", 6},
    {8, "LeftElbow", "左肘", 7},      {9, "LeftWrist", "左腕", 8},
    {35, "RightCollar", "右锁骨", 2}, {36, "RightShoulder", "右肩", 35},
    {37, "RightElbow", "右肘", 36},   {38, "RightWrist", "右腕", 37},
    {11, "LeftHip", "左髋", 5},       {12, "LeftKnee", "左膝", 11},
    {13, "LeftAnkle", "左踝", 12},    {14, "LeftFoot", "左脚", 13},
    {40, "RightHip", "右髋", 5},      {41, "RightKnee", "右膝", 40},
    {42, "RightAnkle", "右踝", 41},   {43, "RightFoot", "右脚", 42},
};

struct Side {
    const char* name;
    const char* label;
    int baseFrameIndex;
    int wristFrameIndex;
};
// The finger joints fill 20 consecutive frame indices from each base: 15 to 34 on the left, 44 to
// 63 on the right. With the 22 body rows that makes 62; frame indices 10 and 39 have no row.
constexpr Side kSides[] = {{"Left", "左", 15, 9}, {"Right", "右", 44, 38}};
// The order of the finger and segment arrays is part of the frame layout, since a joint's index is
// computed from its positions in them. Names and labels must stay in step.
constexpr const char* kFingerNames[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
constexpr const char* kFingerLabels[] = {"拇指", "食指", "中指", "无名", "小指"};
constexpr const char* kSegmentNames[] = {"Near", "Mid", "Far", "End"};
constexpr const char* kSegmentLabels[] = {"近", "中", "远", "端"};

BodyIkJoint newRow(const QString& name, const QString& label, int frameIndex) {
    BodyIkJoint row;
    row.name = name;
    row.label = label;
    row.frameIndex = frameIndex;
    return row;
}

}  // namespace

BodyIkService::BodyIkService(QObject* parent) : QObject(parent) {}

BodyIkService::~BodyIkService() { reset(); }

// Cannot fail, so the error argument is unused. A repeated call returns early and keeps the
// running solver and its table.
bool BodyIkService::ensureInitialized(QString*) {
    if (ready_ && api_) return true;
    if (!api_) api_ = new qvx::mocap::ArmfuseApi;
    // Applied here because setHalfBodyMode() may have been called while no solver existed, when it
    // could only store the flag.
    api_->set_hmd_in_head(!halfBody_);
    ready_ = true;
    rebuildJointTable();
    return true;
}

// Deleting a null pointer is harmless, so this may run at any time, also twice. halfBody_ survives
// and reaches the next solver through ensureInitialized().
void BodyIkService::reset() {
    delete api_;
    api_ = nullptr;
    ready_ = false;
    joints_.clear();
}

void BodyIkService::setHalfBodyMode(bool halfBody) {
    halfBody_ = halfBody;
    if (api_) api_->set_hmd_in_head(!halfBody);
}

void BodyIkService::setForearmMissing(bool left, bool missing) {
    (left ? leftForearmMissing_ : rightForearmMissing_) = missing;
}

bool BodyIkService::forearmMissing(bool left) const {
    return left ? leftForearmMissing_ : rightForearmMissing_;
}

// Works in two passes: rows are appended while their frame positions are noted, then parents are
// resolved. A row may therefore name a parent that comes later in the table.
void BodyIkService::rebuildJointTable() {
    joints_.clear();
    if (!api_) return;
    joints_.reserve(kJointRows);
    std::array<int, kMotionJoints> rowOf;
    rowOf.fill(-1);
    std::array<int, kMotionJoints> parentFrameOf;
    parentFrameOf.fill(-1);
    const auto append = [&](BodyIkJoint row, int parentFrameIndex) {
        // The size before the push is the number of the row about to be added.
        rowOf[row.frameIndex] = int(joints_.size());
        parentFrameOf[row.frameIndex] = parentFrameIndex;
        joints_.push_back(std::move(row));
    };
    for (const NamedJoint& j : kBodyJoints) {
        append(newRow(QString::fromLatin1(j.name), QString::fromUtf8(j.label), j.frameIndex),
               j.parentFrameIndex);
    }
    for (const Side& s : kSides) {
        for (int f = 0; f < 5; ++f) {
            for (int k = 0; k < 4; ++k) {
                // For the right middle finger's second segment, base 44, f = 2 and k = 1 give 44 +
                // 8 + 1 = 53, named RightMiddleMid.
                const int frameIndex = s.baseFrameIndex + 4 * f + k;
                const QString name = QString::fromLatin1(s.name) + QString::fromLatin1(kFingerNames[f]) +
                                     QString::fromLatin1(kSegmentNames[k]);
                const QString label = QString::fromUtf8(s.label) + QString::fromUtf8(kFingerLabels[f]) +
                                      QString::fromUtf8(kSegmentLabels[k]);
                // The first segment hangs from the wrist, the others from the segment before:
                // frame index 53 has parent 52, and 52 has parent 38, the right wrist.
                append(newRow(name, label, frameIndex), k == 0 ? s.wristFrameIndex : frameIndex - 1);
            }
        }
    }
    for (BodyIkJoint& row : joints_) {
        const int parentFrame = parentFrameOf[row.frameIndex];
        // RightThumbNear has parent frame 38, which sits in row 13, so parentRow becomes 13. Chest
        // keeps -1 as the root.
        row.parentRow = parentFrame < 0 ? -1 : rowOf[parentFrame];
    }
}

bool BodyIkService::step(const PicoTrackerFrame& frame, bool leftValid, const BodyHandBlock& left,
                         bool rightValid, const BodyHandBlock& right, QString* error) {
    if (!ready_ || !api_) {
        if (error) *error = kNotConfigured;
        return false;
    }
    qvx::protocol::TrackerPayload trackers{};
    // Checks the entry count only. The copy below moves ten raw floats, 40 bytes, per entry, so
    // both entry layouts must stay alike.
    static_assert(PicoTrackerFrame::kEntries == std::size(qvx::protocol::TrackerPayload{}.entries));
    for (int r = 0; r < PicoTrackerFrame::kEntries; ++r) {
        std::memcpy(&trackers.entries[r], frame.entries[r], sizeof frame.entries[r]);
    }
    api_->set_tracker_pose(trackers);

    static_assert(sizeof(BodyHandBlock) == sizeof(qvx::protocol::ZeloraPayload::joints));
    // One buffer serves both hands: each copy overwrites all 616 bytes of joints, so nothing of
    // the left hand remains in the right one. A hand that is not valid is not passed on at all.
    qvx::protocol::ZeloraPayload hand{};
    if (leftValid) {
        std::memcpy(hand.joints, &left, sizeof left);
        api_->set_left_zelora_frame(hand);
    }
    if (rightValid) {
        std::memcpy(hand.joints, &right, sizeof right);
        api_->set_right_zelora_frame(hand);
    }
    // Fetched after all inputs are set, so that they are in place when the frame is requested.
    const qvx::protocol::MotionFramePacket packet = api_->get_motion_frame();

    if (joints_.empty()) rebuildJointTable();
    for (BodyIkJoint& row : joints_) {
        if (row.frameIndex < 0 || row.frameIndex >= kMotionJoints) continue;
        const qvx::protocol::JointRecord record = packet.joints[row.frameIndex];
        std::memcpy(row.position, record.position, sizeof row.position);
        std::memcpy(row.orientation, record.rotation, sizeof row.orientation);
    }
    return true;
}

bool BodyIkService::readJoints(float positions[kMotionJoints][3], float orientations[kMotionJoints][4],
                               QString* error) const {
    // Null output arrays are refused with the same text as a service that was not initialized.
    if (!ready_ || !api_ || !positions || !orientations) {
        if (error) *error = kNotConfigured;
        return false;
    }
    const qvx::protocol::MotionFramePacket packet = api_->get_motion_frame();
    for (int i = 0; i < kMotionJoints; ++i) {
        const qvx::protocol::JointRecord record = packet.joints[i];
        std::memcpy(positions[i], record.position, sizeof record.position);
        std::memcpy(orientations[i], record.rotation, sizeof record.rotation);
    }
    return true;
}

}  // namespace zeq
