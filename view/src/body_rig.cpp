/*
 * Poses a skinned body model from named, tracked joints and reshapes its vertices to the tracked
 * proportions. Loading turns the model's nodes into a bone list under an added root, then records
 * the rest pose, the inverse bind matrices, the bone lengths and the vertex groups that later
 * steps rely on. An update starts again from rest, turns the bones, moves the body to the waist,
 * aims the arms and hands at joint positions, and finally rewrites vertex copies on the CPU. Those
 * copies stay in the bind pose, and the matrix palette carries them to the live pose. Bone edits
 * change local values only, so the global matrices must be refreshed before a position or rotation
 * is read back.
 */
#include <zeq/body_rig.h>

#include <zeq/hand_scene_renderer.h>

#include <QMatrix3x3>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zeq {

namespace {

constexpr float kRootScale = 0.01f;  // the model's centimetres as metres
// Marks a vertex the hand bone does not dominate. Real markers run from 0 to 4, so the m >= 5 test
// in reshapePalms skips this value.
constexpr std::uint32_t kNoMarker = 0xFFFFFFFFu;
// Body joint segments shorter than this carry no usable direction.
constexpr float kMinSegmentM = 0.005f;
// Serves as prefix for bone names and joint names alike, and its order is also the index into
// palms_.
const char* const kSides[2] = {"Left", "Right"};
const char* const kFingers[5] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
// Finger bones 1 to 4 take these in order, so LeftHandIndex1 pairs with the joint LeftIndexNear
// and LeftHandIndex4 with LeftIndexEnd.
const char* const kSegments[4] = {"Near", "Mid", "Far", "End"};

// Body joint vectors are z up; the rig's frame is the view's, y up.
QVector3D toRig(const QVector3D& v) { return {v.y(), v.z(), v.x()}; }

// Colons go first, so that "mixamorig:LeftArm" and "mixamorigLeftArm" both lose the nine-letter
// prefix and end as "LeftArm"; "mixamorig_Hips" loses its underscore too. The bone table and the
// lookups by name depend on these bare names.
std::string normaliseBoneName(const std::string& raw) {
    QString name = QString::fromUtf8(raw.c_str(), static_cast<qsizetype>(raw.size()));
    name.remove(QLatin1Char(':'));
    if (name.startsWith(QLatin1String("mixamorig"), Qt::CaseInsensitive)) {
        name.remove(0, 9);
        if (name.startsWith(QLatin1Char('_'))) name.remove(0, 1);
    }
    return name.toUtf8().toStdString();
}

// Qt's normalisation: near-unit kept, tiny becomes zero.
QVector3D qtNormalised(const QVector3D& v) { return v.normalized(); }

// Columns (s'', f, w) of the frame of a primary direction f and a secondary s.
QMatrix4x4 frameOf(const QVector3D& f, const QVector3D& s) {
    // Removing the part of s along f leaves the perpendicular rest. If s is parallel to f, the
    // columns built from it come out zero and the matrix has no inverse, which alignHand checks
    // for.
    const QVector3D sPerp = qtNormalised(s - QVector3D::dotProduct(f, s) * f);
    const QVector3D w = qtNormalised(QVector3D::crossProduct(sPerp, f));
    const QVector3D s2 = qtNormalised(QVector3D::crossProduct(f, w));
    QMatrix4x4 b;
    b.setColumn(0, QVector4D(s2, 0.0f));
    b.setColumn(1, QVector4D(f, 0.0f));
    b.setColumn(2, QVector4D(w, 0.0f));
    b.setColumn(3, QVector4D(0.0f, 0.0f, 0.0f, 1.0f));
    return b;
}

// The product is T * R * S: a point is scaled first, then rotated, then moved, so the translation
// is not affected by the bone's own scale.
QMatrix4x4 trs(const QVector3D& t, const QQuaternion& r, const QVector3D& s) {
    QMatrix4x4 m;
    m.translate(t);
    m.rotate(r);
    m.scale(s);
    return m;
}

// Joint slots arrive as floats. Adding a half and truncating turns 2.0 into 2 even if it is stored
// slightly low. Casting a float outside the int range is undefined, so such values, and NaN, give
// -1, which matches no slot.
int roundedJoint(float v) {
    const float j = v + 0.5f;
    return j > -2147483648.0f && j < 2147483647.0f ? static_cast<int>(j) : -1;
}

bool finiteVec(const QVector3D& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// The marker frame (b', a, c) of a wrist and knuckle markers: a to the middle
// knuckle, b across from the little finger to the index knuckle.
bool markerFrame(const QVector3D& wrist, const QVector3D p[5], QVector3D& b2, QVector3D& a, QVector3D& c) {
    a = p[2] - wrist;
    // The test is written as a negated >= so that a NaN length fails as well as one that is too
    // short. The same form guards b and c below.
    if (!(a.lengthSquared() >= 1e-12f)) return false;
    a.normalize();
    QVector3D b = p[1] - p[4];
    b -= QVector3D::dotProduct(b, a) * a;
    if (!(b.lengthSquared() >= 1e-12f)) return false;
    b.normalize();
    c = QVector3D::crossProduct(b, a);
    if (!(c.lengthSquared() >= 1e-12f)) return false;
    c.normalize();
    b2 = QVector3D::crossProduct(a, c).normalized();
    return true;
}

using BoneTable = std::unordered_map<std::string, std::string>;

// Filled once under call_once and only read afterwards, so threads can share it and the string
// pointers handed out by bodyJointForBone stay valid.
const BoneTable& boneTable() {
    static BoneTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        // Pairs are bone name, then joint name. The two schemes number the spine in opposite
        // directions: the bone Spine follows the joint Spine2, and the bone Spine2 follows Chest.
        const char* trunk[][2] = {{"Hips", "Waist"},       {"Spine", "Spine2"},    {"Spine1", "Spine1"}, {"Spine2", "Chest"},
                                  {"Neck", "Neck"},        {"Head", "Head"}};
        for (auto& e : trunk) table[e[0]] = e[1];
        for (const char* side : kSides) {
            const std::string s = side;
            // The same word means different places in the two schemes: the bone LeftShoulder
            // follows the joint LeftCollar, while the bone LeftArm follows the joint LeftShoulder.
            const char* limbs[][2] = {{"Shoulder", "Collar"}, {"Arm", "Shoulder"}, {"ForeArm", "Elbow"}, {"Hand", "Wrist"},
                                      {"UpLeg", "Hip"},       {"Leg", "Knee"},     {"Foot", "Ankle"},    {"ToeBase", "Foot"}};
            for (auto& e : limbs) table[s + e[0]] = s + e[1];
            for (const char* f : kFingers)
                for (int k = 0; k < 4; ++k) table[s + "Hand" + f + std::to_string(k + 1)] = s + f + kSegments[k];
        }
    });
    return table;
}

}  // namespace

// Returns null for a bone without a tracked counterpart; callers test for that and leave the bone
// to follow its parent.
const char* bodyJointForBone(const std::string& boneName) {
    const BoneTable& t = boneTable();
    const auto it = t.find(boneName);
    return it == t.end() ? nullptr : it->second.c_str();
}

// Each column is brought to unit length first, because global matrices carry the root's 0.01 scale
// and a rotation can only be read from unscaled axes.
QQuaternion rotationFromMatrix(const QMatrix4x4& m) {
    QMatrix3x3 r;
    for (int col = 0; col < 3; ++col) {
        QVector3D c = m.column(col).toVector3D();
        const float len = c.length();
        if (len != 0.0f) c *= 1.0f / len;  // Qt asserts on dividing by NaN
        for (int row = 0; row < 3; ++row) r(row, col) = c[row];
    }
    return QQuaternion::fromRotationMatrix(r).normalized();
}

// Scale is dropped, not returned, so a caller that writes the result into a bone has to set the
// bone's scale itself. A NaN length fails the > test and is not divided by.
void decomposeTranslationRotation(const QMatrix4x4& m, QVector3D& translation, QQuaternion& rotation) {
    translation = m.column(3).toVector3D();
    QMatrix3x3 r;
    for (int col = 0; col < 3; ++col) {
        QVector3D c = m.column(col).toVector3D();
        const float len = c.length();
        if (len > 1e-8f) c /= len;
        for (int row = 0; row < 3; ++row) r(row, col) = c[row];
    }
    rotation = QQuaternion::fromRotationMatrix(r).normalized();
}

// The reset comes first, so a failed load leaves ready_ false; update then does nothing and
// computePalette returns identities.
bool BodyRig::load(const QString& path) {
    reset();
    return loadSkinnedGlb(path, kBodyModelKind, model_) && build();
}

bool BodyRig::loadFromMemory(const unsigned char* data, std::size_t size) {
    reset();
    return loadSkinnedGlbFromMemory(data, size, kBodyModelKind, model_) && build();
}

void BodyRig::reset() {
    ready_ = false;
    model_ = SkinnedGlbRig();
    bones_.clear();
    order_.clear();
    names_.clear();
    jointBones_.clear();
    inverseBind_.clear();
    segments_.clear();
    deformed_.clear();
    palms_[0] = PalmBinding();
    palms_[1] = PalmBinding();
    root_ = 0;
    bindAnchor_ = 1;
    hips_ = -1;
    bindShape_.setToIdentity();
}

bool BodyRig::build() {
    if (!model_.ok) return false;

    // Bone 0 is an added root that holds the scale to metres and the body's offset. Node i of the
    // model therefore becomes bone i + 1, a shift that also applies to parents, the skinned node
    // and the skin's joints.
    const int n = static_cast<int>(model_.nodes.size()) + 1;
    bones_.resize(static_cast<size_t>(n));
    RigBone& root = bones_[0];
    root.restScale = root.scale = QVector3D(kRootScale, kRootScale, kRootScale);
    for (int i = 1; i < n; ++i) {
        const GlbNode& node = model_.nodes[static_cast<size_t>(i - 1)];
        RigBone& b = bones_[static_cast<size_t>(i)];
        b.name = normaliseBoneName(node.name);
        b.restTranslation = b.translation = QVector3D(node.translation[0], node.translation[1], node.translation[2]);
        b.restRotation = b.rotation = node.rotation;
        b.restScale = b.scale = QVector3D(node.scale[0], node.scale[1], node.scale[2]);
        // A node without a parent hangs from the added root; a node whose parent is node 3 gets
        // bone 4.
        b.parent = node.parent < 0 ? 0 : node.parent + 1;
    }
    // If two bones share a name after normalising, the later one is found by boneIndex.
    for (int i = 0; i < n; ++i)
        if (!bones_[static_cast<size_t>(i)].name.empty()) names_[bones_[static_cast<size_t>(i)].name] = i;
    for (int i = 1; i < n; ++i) {
        const int p = bones_[static_cast<size_t>(i)].parent;
        if (p >= 0 && p < n) bones_[static_cast<size_t>(p)].children.push_back(i);
    }
    // The first skinned node sets the space the mesh vertices start from; without one, bone 1
    // stands in.
    bindAnchor_ = model_.firstSkinnedNode < 0 ? 1 : model_.firstSkinnedNode + 1;
    for (int node : model_.skinJointNodes) jointBones_.push_back(static_cast<std::uint32_t>(node + 1));

    hips_ = boneIndex("Hips");
    // Walks down from the hips so that a parent precedes its children in order_. update relies on
    // this, since a bone's local rotation is worked out against its parent's already solved
    // matrix. The seen flags end the walk if the parents form a cycle.
    if (hips_ >= 0) {
        std::vector<int> stack{hips_};
        std::vector<char> seen(static_cast<size_t>(n), 0);
        while (!stack.empty()) {
            const int b = stack.back();
            stack.pop_back();
            if (seen[static_cast<size_t>(b)]) continue;
            seen[static_cast<size_t>(b)] = 1;
            order_.push_back(b);
            for (int c : bones_[static_cast<size_t>(b)].children) stack.push_back(c);
        }
    }

    // The rest rotations can only be read once the rest pose is in place and the globals are built
    // from it. update later multiplies joint rotations onto them.
    resetToRest();
    updateGlobals();
    for (int i = 0; i < n; ++i) bones_[static_cast<size_t>(i)].restGlobalRotation = boneRotation(i);

    for (const char* side : kSides) {
        const std::string s = side;
        const int hand = boneIndex(s + "Hand"), middle = boneIndex(s + "HandMiddle1"), index = boneIndex(s + "HandIndex1"),
                  pinky = boneIndex(s + "HandPinky1");
        if (hand < 0 || middle < 0 || index < 0 || pinky < 0) continue;
        RigBone& h = bones_[static_cast<size_t>(hand)];
        // The rest translations of the knuckle bones give the hand's own axes: forward to the
        // middle knuckle, across from little finger to index with the forward part removed.
        // Degenerate models fall back to -z and +x. alignHand turns these axes onto the tracked
        // ones.
        const QVector3D fwd = bones_[static_cast<size_t>(middle)].restTranslation;
        h.handForward = fwd.lengthSquared() < 1e-12f ? QVector3D(0, 0, -1) : fwd.normalized();
        QVector3D across = bones_[static_cast<size_t>(index)].restTranslation - bones_[static_cast<size_t>(pinky)].restTranslation;
        across -= QVector3D::dotProduct(across, h.handForward) * h.handForward;
        h.handAcross = across.lengthSquared() < 1e-12f ? QVector3D(1, 0, 0) : across.normalized();
    }

    // Comes before the three steps below: the lengths and palms read the rest globals it leaves
    // behind, and the segments use the inverse bind matrices and bindShape_ it computes.
    captureBindPose();
    measureBoneLengths();
    buildStretchSegments();
    buildPalmBindings();
    ready_ = true;
    return true;
}

int BodyRig::boneIndex(const std::string& name) const {
    const auto it = names_.find(name);
    return it == names_.end() ? -1 : it->second;
}

// Reads the cached global matrix, so after a change to a translation or rotation the result is
// stale until updateGlobals or updateSubtree has run.
QVector3D BodyRig::bonePosition(int i) const { return bones_[static_cast<size_t>(i)].global.column(3).toVector3D(); }

QQuaternion BodyRig::boneRotation(int i) const { return rotationFromMatrix(bones_[static_cast<size_t>(i)].global); }

// Restores local values only. The root goes back to zero offset and its fixed scale, which lets
// update add the waist offset anew each time without it building up.
void BodyRig::resetToRest() {
    if (bones_.empty()) return;
    for (size_t i = 1; i < bones_.size(); ++i) {
        RigBone& b = bones_[i];
        b.translation = b.restTranslation;
        b.rotation = b.restRotation;
        b.scale = b.restScale;
    }
    RigBone& root = bones_[0];
    root.translation = QVector3D();
    root.rotation = QQuaternion();
    root.scale = QVector3D(kRootScale, kRootScale, kRootScale);
}

void BodyRig::updateGlobals() {
    if (bones_.empty()) return;
    for (RigBone& b : bones_) b.local = trs(b.translation, b.rotation, b.scale);
    updateSubtree(0);
}

// Uses each bone's stored local matrix as it stands and needs the parent of the top bone to be
// current already. A child is pushed only after its parent's global is computed, so matrices pass
// down in the right order.
void BodyRig::updateSubtree(int top) {
    std::vector<int> stack{top};
    std::vector<char> seen(bones_.size(), 0);
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        if (seen[static_cast<size_t>(i)]) continue;  // a malformed file's cycle
        seen[static_cast<size_t>(i)] = 1;
        RigBone& b = bones_[static_cast<size_t>(i)];
        b.global = b.parent < 0 ? b.local : bones_[static_cast<size_t>(b.parent)].global * b.local;
        for (int c : b.children) stack.push_back(c);
    }
}

void BodyRig::setBoneGlobalRotation(int i, const QQuaternion& q) {
    RigBone& b = bones_[static_cast<size_t>(i)];
    // Solves parent * local = q for the local rotation. The conjugate serves as the inverse
    // because boneRotation returns a unit quaternion. Only the rotation field changes; the caller
    // still has to rebuild the matrices.
    b.rotation = b.parent < 0 ? q : (boneRotation(b.parent).conjugated() * q).normalized();
}

// The inverse bind matrices come from the rest pose of the bones. With the bones at rest, an
// invertible joint's global and inverse cancel, and its palette entry is just bindShape_. A joint
// whose matrix cannot be inverted keeps the identity.
void BodyRig::captureBindPose() {
    resetToRest();
    updateGlobals();
    const int n = static_cast<int>(bones_.size());
    bindShape_ = bindAnchor_ >= 0 && bindAnchor_ < n ? bones_[static_cast<size_t>(bindAnchor_)].global : QMatrix4x4();
    inverseBind_.assign(jointBones_.size(), QMatrix4x4());
    for (size_t i = 0; i < jointBones_.size(); ++i) {
        if (jointBones_[i] >= static_cast<std::uint32_t>(n)) continue;
        bool ok = false;
        const QMatrix4x4 inv = bones_[jointBones_[i]].global.inverted(&ok);
        if (ok) inverseBind_[i] = inv;
    }
}

// Stores the distance from a bone to the next one along the limb on the first of the two, in the
// rig's scaled units. stretchBonePair compares the posed distance with it.
void BodyRig::measureBoneLengths() {
    auto measure = [this](const std::string& a, const std::string& b) {
        const int ia = boneIndex(a), ib = boneIndex(b);
        if (ia >= 0 && ib >= 0) bones_[static_cast<size_t>(ia)].restLength = (bonePosition(ia) - bonePosition(ib)).length();
    };
    for (const char* side : kSides) {
        const std::string s = side;
        measure(s + "Arm", s + "ForeArm");
        measure(s + "ForeArm", s + "Hand");
        for (const char* f : kFingers)
            for (int k = 1; k <= 3; ++k)
                measure(s + "Hand" + f + std::to_string(k), s + "Hand" + f + std::to_string(k + 1));
    }
}

void BodyRig::buildStretchSegments() {
    segments_.clear();
    deformed_.assign(model_.meshes.size(), {});
    std::vector<std::string> names;
    for (const char* side : kSides) {
        const std::string s = side;
        names.push_back(s + "Arm");
        names.push_back(s + "ForeArm");
        for (const char* f : kFingers)
            for (int k = 1; k <= 3; ++k) names.push_back(s + "Hand" + f + std::to_string(k));
    }
    for (const std::string& name : names) {
        const int b = boneIndex(name);
        if (b < 0) continue;
        // Vertices refer to a slot in the skin's joint list, not to a bone index, so the slot is
        // looked up here. A bone outside the skin moves no vertices and gets no segment.
        const auto slot = std::find(jointBones_.begin(), jointBones_.end(), static_cast<std::uint32_t>(b));
        if (slot == jointBones_.end()) continue;
        const int k = static_cast<int>(slot - jointBones_.begin());
        if (k >= static_cast<int>(inverseBind_.size())) continue;
        const QMatrix4x4& ibm = inverseBind_[static_cast<size_t>(k)];
        bool invertible = false;
        const QMatrix4x4 restGlobal = ibm.inverted(&invertible);
        for (size_t p = 0; p < model_.meshes.size(); ++p) {
            const SkinnedMesh& mesh = model_.meshes[p];
            const size_t n = mesh.positions.size() / 3;
            if (mesh.joints.size() < 4 * n || mesh.weights.size() < 4 * n) continue;
            StretchSegment seg;
            float lo = 1e9f, hi = -1e9f;
            for (size_t v = 0; v < n; ++v) {
                // The weights are summed because a vertex may name the same joint in more than one
                // of its four influences. Vertices bound to the bone by at least half become
                // members.
                float sum = 0.0f;
                for (int q = 0; q < 4; ++q)
                    if (roundedJoint(mesh.joints[v * 4 + static_cast<size_t>(q)]) == k) sum += mesh.weights[v * 4 + static_cast<size_t>(q)];
                if (!(sum >= 0.5f)) continue;
                const QVector3D pos(mesh.positions[v * 3], mesh.positions[v * 3 + 1], mesh.positions[v * 3 + 2]);
                // Bones point along their own -z, so the negated z is the distance along the bone;
                // lo and hi end up as the extent of the members.
                const float a = -(ibm.map(bindShape_.map(pos))).z();
                lo = std::min(lo, a);
                hi = std::max(hi, a);
                seg.members.push_back(static_cast<int>(v));
            }
            if (!invertible || seg.members.empty() || !(lo < hi)) continue;
            seg.part = static_cast<int>(p);
            seg.bone = b;
            seg.jointSlot = k;
            seg.boneSpace = ibm;
            seg.restGlobal = restGlobal;
            seg.lower = lo;
            seg.upper = hi;
            // The outer 22 percent at each end keep their shape, so joints do not smear. For
            // members from 0 to 10 the margin is 2.2 and the active length 10 - 4.4 = 5.6.
            seg.margin = 0.22f * (hi - lo);
            seg.activeLength = std::max(1e-6f, (hi - lo) - 2.0f * seg.margin);
            segments_.push_back(std::move(seg));
        }
    }
    // Only parts with at least one segment get a vertex copy here; the others stay empty unless
    // reshapePalms fills them.
    for (const StretchSegment& seg : segments_)
        if (deformed_[static_cast<size_t>(seg.part)].empty())
            deformed_[static_cast<size_t>(seg.part)] = model_.meshes[static_cast<size_t>(seg.part)].positions;
}

void BodyRig::buildPalmBindings() {
    const char* knuckles[5] = {"HandThumb1", "HandIndex1", "HandMiddle1", "HandRing1", "HandPinky1"};
    for (int side = 0; side < 2; ++side) {
        PalmBinding& pb = palms_[side];
        pb = PalmBinding();
        const std::string s = kSides[side];
        const int hand = boneIndex(s + "Hand");
        if (hand < 0) continue;
        const auto slot = std::find(jointBones_.begin(), jointBones_.end(), static_cast<std::uint32_t>(hand));
        if (slot == jointBones_.end()) continue;
        const int k = static_cast<int>(slot - jointBones_.begin());
        // A palm stays enabled only if all five knuckle bones exist and lie at least 0.1 mm from
        // the wrist at rest (1e-8 is the squared distance). A shorter one gives no direction to
        // bend towards.
        pb.enabled = true;
        pb.wristAnchor = bonePosition(hand);
        for (int m = 0; m < 5 && pb.enabled; ++m) {
            const int kb = boneIndex(s + knuckles[m]);
            if (kb < 0) {
                pb.enabled = false;
                break;
            }
            pb.restKnuckles[m] = bonePosition(kb);
            if ((pb.restKnuckles[m] - pb.wristAnchor).lengthSquared() < 1e-8f) pb.enabled = false;
        }
        if (!pb.enabled) continue;
        pb.vertexMarkers.resize(model_.meshes.size());
        for (size_t p = 0; p < model_.meshes.size(); ++p) {
            const SkinnedMesh& mesh = model_.meshes[p];
            const size_t n = mesh.positions.size() / 3;
            pb.vertexMarkers[p].assign(n, kNoMarker);
            if (mesh.joints.size() < 4 * n || mesh.weights.size() < 4 * n) continue;
            for (size_t v = 0; v < n; ++v) {
                // Finds the influence with the largest weight, the first one on a tie. Zero
                // weights do not count, so an unweighted vertex keeps -1 and is skipped.
                int best = -1;
                for (int q = 0; q < 4; ++q) {
                    const float w = mesh.weights[v * 4 + static_cast<size_t>(q)];
                    if (w > 0.0f && (best < 0 || w > mesh.weights[v * 4 + static_cast<size_t>(best)])) best = q;
                }
                if (best < 0 || roundedJoint(mesh.joints[v * 4 + static_cast<size_t>(best)]) != k) continue;
                const QVector3D p3 = bindShape_.map(QVector3D(mesh.positions[v * 3], mesh.positions[v * 3 + 1], mesh.positions[v * 3 + 2]));
                float bestD = 0.0f;
                std::uint32_t marker = 0;
                for (int m = 0; m < 5; ++m) {
                    // The vertex goes to the nearest of the five lines from wrist to knuckle.
                    // Clamping to 0..1 keeps the closest point on the line itself, so a vertex
                    // behind the wrist is measured to the wrist. On a tie the earlier finger keeps
                    // it.
                    const QVector3D d = pb.restKnuckles[m] - pb.wristAnchor;
                    const float len2 = d.lengthSquared();
                    QVector3D closest = pb.wristAnchor;
                    if (len2 > 1e-12f)
                        closest += d * std::clamp(QVector3D::dotProduct(p3 - pb.wristAnchor, d) / len2, 0.0f, 1.0f);
                    float dist = (p3 - closest).lengthSquared();
                    if (m == 0) {
                        bestD = std::min(dist, 1e30f);
                    } else if (dist < bestD) {
                        bestD = dist;
                        marker = static_cast<std::uint32_t>(m);
                    }
                }
                pb.vertexMarkers[p][v] = marker;
            }
        }
    }
}

void BodyRig::computePalette(QMatrix4x4 out[kBonePaletteSize]) const {
    // Every slot starts as the identity, so slots beyond the skin's joints, or with a joint out of
    // range, still hold a valid matrix. Joints past the palette size are not written.
    for (int i = 0; i < kBonePaletteSize; ++i) out[i].setToIdentity();
    if (!ready_) return;
    const int n = std::min(static_cast<int>(jointBones_.size()), kBonePaletteSize);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t b = jointBones_[static_cast<size_t>(i)];
        if (b >= bones_.size()) continue;
        const QMatrix4x4 m = i < static_cast<int>(inverseBind_.size()) ? inverseBind_[static_cast<size_t>(i)] : QMatrix4x4();
        // Read from the right: mesh space to the rest pose, into the bone's own space, then out
        // through the bone's current pose.
        out[i] = bones_[b].global * m * bindShape_;
    }
}

const std::vector<float>& BodyRig::deformedPositions(int part) const {
    static const std::vector<float> empty;
    // An empty result also stands for a part that has not been deformed, not only for an index out
    // of range. The reference points at live data that the next update rewrites.
    return part >= 0 && part < static_cast<int>(deformed_.size()) ? deformed_[static_cast<size_t>(part)] : empty;
}

void BodyRig::update(const BodyJointSet& joints, float stretchAmount) {
    if (!ready_ || !joints.valid || joints.names.empty()) return;
    JointLookup lookup;
    for (size_t i = 0; i < joints.names.size(); ++i) lookup[joints.names[i].toUtf8().toStdString()] = static_cast<int>(i);
    auto find = [&lookup](const std::string& name) {
        const auto it = lookup.find(name);
        return it == lookup.end() ? -1 : it->second;
    };

    // Each update starts from rest, so bones without a usable joint show their rest pose relative
    // to their parent and nothing carries over from the previous frame.
    resetToRest();
    updateGlobals();
    for (int b : order_) {
        const char* jointName = bodyJointForBone(bones_[static_cast<size_t>(b)].name);
        const int j = jointName ? find(jointName) : -1;
        bool apply = j >= 0 && j < static_cast<int>(joints.rotations.size());
        if (apply && j < static_cast<int>(joints.parents.size())) {
            const int p = joints.parents[static_cast<size_t>(j)];
            // A joint that nearly coincides with its parent, under 5 mm away, is taken as
            // untracked, and its bone keeps the rest rotation.
            if (p >= 0 && joints.distance(p, j) < kMinSegmentM) apply = false;
        }
        if (apply) {
            const QQuaternion q = joints.rotations[static_cast<size_t>(j)];
            const float n2 = q.lengthSquared();
            QQuaternion mapped;
            // A zero or broken rotation leaves the bone at its rest orientation.
            if (n2 >= 1e-12f && std::isfinite(n2)) {
                const QQuaternion u = q.normalized();
                // Reorders the vector part the way toRig reorders positions. A turn about the
                // joints' up axis, (w, 0, 0, z), becomes (w, 0, z, 0), a turn about the rig's y.
                mapped = QQuaternion(u.scalar(), u.y(), u.z(), u.x()).normalized();
            }
            setBoneGlobalRotation(b, mapped * bones_[static_cast<size_t>(b)].restGlobalRotation);
            // Only this bone's subtree moves; the bones after it are solved
            // against their parents' new matrices.
            RigBone& bone = bones_[static_cast<size_t>(b)];
            bone.local = trs(bone.translation, bone.rotation, bone.scale);
            updateSubtree(b);
        }
    }
    updateGlobals();

    const int waist = find("Waist");
    if (hips_ >= 0 && waist >= 0 && waist < static_cast<int>(joints.positions.size())) {
        // Moves the whole body by shifting the root until the hips lie on the waist joint. The
        // root's translation is applied outside its scale, so the offset is added in metres.
        // bonePosition needs the globals refreshed just above.
        bones_[0].translation += toRig(joints.positions[static_cast<size_t>(waist)]) - bonePosition(hips_);
        updateGlobals();
    }
    // The order matters. A hand hangs from its forearm, so both arms are placed first. The stretch
    // measures distances between posed bones and so needs both finished. The palms come last
    // because applyLimbStretch resets the vertex copies they write to.
    for (const char* side : kSides) driveArm(joints, lookup, side);
    for (const char* side : kSides) driveHand(joints, lookup, side);
    applyLimbStretch(stretchAmount);
    reshapePalms(joints, lookup);
}

void BodyRig::driveArm(const BodyJointSet& joints, const JointLookup& lookup, const std::string& side) {
    const auto s = lookup.find(side + "Shoulder"), e = lookup.find(side + "Elbow"), w = lookup.find(side + "Wrist");
    if (s == lookup.end() || e == lookup.end() || w == lookup.end()) return;
    const int np = static_cast<int>(joints.positions.size());
    auto pos = [&](int j) { return j < np ? toRig(joints.positions[static_cast<size_t>(j)]) : QVector3D(); };
    const int arm = boneIndex(side + "Arm");
    if (arm >= 0 && joints.distance(s->second, e->second) >= kMinSegmentM) {
        // The bone's origin is put on the shoulder joint as well as pointed at the elbow, so the
        // arm takes the tracked lengths instead of the model's.
        aimBone(arm, pos(s->second), pos(e->second));
        updateGlobals();
    }
    const int fore = boneIndex(side + "ForeArm");
    if (fore >= 0 && joints.distance(e->second, w->second) >= kMinSegmentM) {
        aimBone(fore, pos(e->second), pos(w->second));
        updateGlobals();
    }
}

void BodyRig::driveHand(const BodyJointSet& joints, const JointLookup& lookup, const std::string& side) {
    const int np = static_cast<int>(joints.positions.size());
    // Gives -1 both for a missing name and for a joint without a stored position, so pos can index
    // without a check of its own.
    auto index = [&](const std::string& name) {
        const auto it = lookup.find(name);
        return it == lookup.end() || it->second >= np ? -1 : it->second;
    };
    auto pos = [&](int j) { return joints.positions[static_cast<size_t>(j)]; };
    const int wrist = index(side + "Wrist"), middle = index(side + "MiddleNear"), idx = index(side + "IndexNear"),
              pinky = index(side + "PinkyNear");
    const int hand = boneIndex(side + "Hand");
    // Without the wrist and these three knuckles the hand's orientation is undetermined; the
    // fingers are then left alone too and simply follow the forearm.
    if (wrist < 0 || middle < 0 || idx < 0 || pinky < 0 || hand < 0) return;
    alignHand(hand, toRig(pos(wrist)), toRig(pos(middle) - pos(wrist)), toRig(pos(idx) - pos(pinky)));
    updateGlobals();
    for (const char* f : kFingers) {
        for (int k = 1; k <= 3; ++k) {
            const std::string boneA = side + "Hand" + f + std::to_string(k), boneB = side + "Hand" + f + std::to_string(k + 1);
            const int b = boneIndex(boneA);
            const char* ja = bodyJointForBone(boneA);
            const char* jb = bodyJointForBone(boneB);
            if (b < 0 || !ja || !jb) continue;
            const int a = index(ja), c = index(jb);
            if (a < 0 || c < 0 || joints.distance(a, c) < kMinSegmentM) continue;
            aimBone(b, toRig(pos(a)), toRig(pos(c)));
            updateGlobals();
        }
        // The last finger bone has no further joint to aim at, so it continues the direction from
        // the third joint to the fourth. If those coincide it points up the rig's y axis.
        const int tip = boneIndex(side + "Hand" + f + "4");
        const char* j4 = bodyJointForBone(side + "Hand" + f + "4");
        const char* j3 = bodyJointForBone(side + "Hand" + f + "3");
        const int a = j4 ? index(j4) : -1, c = j3 ? index(j3) : -1;
        if (tip < 0 || a < 0 || c < 0) continue;
        QVector3D d = toRig(pos(a) - pos(c));
        d = d.lengthSquared() < 1e-12f ? QVector3D(0.0f, 0.01f, 0.0f) : d.normalized();
        aimBone(tip, toRig(pos(a)), toRig(pos(a)) + d);
        updateGlobals();
    }
}

void BodyRig::aimBone(int i, const QVector3D& from, const QVector3D& to) {
    RigBone& b = bones_[static_cast<size_t>(i)];
    if (b.parent < 0) return;
    QVector3D d = to - from;
    d = d.lengthSquared() < 1e-12f ? QVector3D(0, 0, -1) : d * (1.0f / d.length());
    updateGlobals();
    // Starts from the rest rotation under the parent's current pose, not from the bone's present
    // rotation, so a rotation update gave this bone earlier is replaced. The shortest turn onto
    // the target is then added, which brings in no extra twist about the bone.
    const QQuaternion r0 = boneRotation(b.parent) * b.restRotation;
    QVector3D a = r0.rotatedVector(QVector3D(0, 0, -1));
    a = a.lengthSquared() < 1e-12f ? QVector3D(0, 0, -1) : a * (1.0f / a.length());
    const float c = QVector3D::dotProduct(a, d);
    auto halfTurn = [](const QVector3D& axis) { return QQuaternion(0.0f, axis.normalized()); };
    QQuaternion r = r0;
    // For opposite directions the cross product vanishes and gives no axis, so a half turn about
    // any perpendicular is used. It is built from x, or from y when the bone lies close to x.
    if (c < -0.999999f) {
        const QVector3D axis = QVector3D::crossProduct(std::fabs(a.x()) > 0.9f ? QVector3D(0, 1, 0) : QVector3D(1, 0, 0), a);
        r = halfTurn(axis) * r0;
    } else if (c <= 0.999999f) {
        const float s = 1.0f + QVector3D::dotProduct(a, d);
        QQuaternion turn;
        if (s < 1e-6f) {
            QVector3D axis = QVector3D::crossProduct(QVector3D(1, 0, 0), a);
            if (axis.lengthSquared() < 1e-6f) axis = QVector3D::crossProduct(QVector3D(0, 0, 1), a);
            turn = halfTurn(axis);
        } else {
            // The quaternion (1 + a.d, a x d), once normalised, is the shortest turn from a to d.
            // For perpendicular directions it is (1, axis) / sqrt 2, with a scalar of 0.707, the
            // cosine of 45 degrees, hence a 90 degree turn.
            turn = QQuaternion(s, QVector3D::crossProduct(a, d)).normalized();
        }
        r = turn * r0;
    }
    const QMatrix4x4 w = trs(from, r, b.restScale);
    bool ok = false;
    const QMatrix4x4 inv = bones_[static_cast<size_t>(b.parent)].global.inverted(&ok);
    // Expresses the wanted global placement in the parent's space. Under an unrotated parent at
    // the origin with a total scale of 0.01, a height of 1.2 m becomes a local translation of 120.
    // The parent's inverse scale also lands in the axes; the decomposition drops it, and the rest
    // scale is set again below.
    decomposeTranslationRotation(ok ? inv * w : w, b.translation, b.rotation);
    b.scale = b.restScale;
}

void BodyRig::alignHand(int i, const QVector3D& position, const QVector3D& forward, const QVector3D& across) {
    RigBone& b = bones_[static_cast<size_t>(i)];
    if (b.parent < 0) return;
    updateGlobals();
    const QQuaternion r0 = boneRotation(b.parent) * b.restRotation;
    const QVector3D f0 = qtNormalised(r0.rotatedVector(b.handForward));
    const QVector3D s0 = r0.rotatedVector(b.handAcross);
    const QMatrix4x4 b0 = frameOf(f0, s0);
    const QVector3D f1 = forward.lengthSquared() < 1e-12f ? f0 : qtNormalised(forward);
    QVector3D s1 = across - QVector3D::dotProduct(across, f1) * f1;
    // When the across direction is lost, because the index and little finger knuckles coincide or
    // lie along forward, the hand keeps the sideways axis of its rest pose.
    s1 = s1.lengthSquared() < 1e-12f ? b0.column(0).toVector3D() : qtNormalised(s1);
    QVector3D w1 = QVector3D::crossProduct(s1, f1);
    w1 = w1.lengthSquared() < 1e-12f ? b0.column(2).toVector3D() : qtNormalised(w1);
    const QVector3D s2 = qtNormalised(QVector3D::crossProduct(f1, w1));
    QMatrix4x4 b1;
    b1.setColumn(0, QVector4D(s2, 0.0f));
    b1.setColumn(1, QVector4D(f1, 0.0f));
    b1.setColumn(2, QVector4D(w1, 0.0f));
    bool ok = false;
    QMatrix4x4 b0inv = b0.inverted(&ok);
    if (!ok) b0inv.setToIdentity();
    // b1 * b0inv is the turn that carries the rest frame of the hand onto the tracked one, applied
    // on top of the rest rotation. Unlike aimBone this fixes the twist as well, since two
    // directions are matched.
    const QQuaternion r = (rotationFromMatrix(b1 * b0inv) * r0).normalized();
    const QMatrix4x4 w = trs(position, r, b.restScale);
    const QMatrix4x4 inv = bones_[static_cast<size_t>(b.parent)].global.inverted(&ok);
    decomposeTranslationRotation(ok ? inv * w : w, b.translation, b.rotation);
    b.scale = b.restScale;
}

void BodyRig::applyLimbStretch(float amount) {
    if (segments_.empty()) return;
    // Later steps overwrite these copies, so they are refilled from the model first. This happens
    // before the amount is tested, so an amount of 0 brings back the unstretched limbs.
    for (size_t i = 0; i < std::min(model_.meshes.size(), deformed_.size()); ++i)
        if (!deformed_[i].empty()) deformed_[i] = model_.meshes[i].positions;
    if (!(amount > 1e-6f)) return;
    amount = std::min(amount, 1.0f);
    for (const char* side : kSides) {
        const std::string s = side;
        stretchBonePair(s + "Arm", s + "ForeArm", amount);
        stretchBonePair(s + "ForeArm", s + "Hand", amount);
        for (const char* f : kFingers)
            for (int k = 1; k <= 3; ++k)
                stretchBonePair(s + "Hand" + f + std::to_string(k), s + "Hand" + f + std::to_string(k + 1), amount);
    }
}

void BodyRig::stretchBonePair(const std::string& a, const std::string& b, float amount) {
    const int ia = boneIndex(a), ib = boneIndex(b);
    if (ia < 0 || ib < 0) return;
    const float rest = bones_[static_cast<size_t>(ia)].restLength;
    if (!(rest > 1e-8f)) return;
    const float r = (bonePosition(ia) - bonePosition(ib)).length() / rest;
    // The strain is the relative change in length, held between -0.5 and 1.5: a bone posed at 1.2
    // times its rest length gives 0.2, and one at three times gives 1.5.
    const float e = r > 2.5f ? 1.5f : r > 0.5f ? r - 1.0f : -0.5f;
    const float t = e * amount;
    if (std::fabs(t) <= 1e-6f) return;
    for (const StretchSegment& seg : segments_) {
        if (seg.bone != ia) continue;
        // The margins do not stretch, so the middle has to make up for them. For a strain of 0.2
        // on a length of 10 with 5.6 active, the factor is 1 + 0.2 * 10 / 5.6 = 1.357; the middle
        // grows to 7.6 and the whole to 12.
        float factor = 1.0f + t * std::max(1e-6f, seg.upper - seg.lower) / std::max(1e-6f, seg.activeLength);
        // At full amount both ends of the strain range reach these limits: 1.5 would give about
        // 3.68 and -0.5 about 0.11. The negated test also sends NaN to 0.2.
        if (factor > 3.5f) factor = 3.5f;
        if (!(factor > 0.2f)) factor = 0.2f;
        stretchSegment(seg, factor);
    }
}

void BodyRig::stretchSegment(const StretchSegment& seg, float factor) {
    if (std::fabs(factor - 1.0f) <= 1e-6f) return;
    if (seg.part < 0 || seg.part >= static_cast<int>(model_.meshes.size()) || seg.part >= static_cast<int>(deformed_.size()))
        return;
    const std::vector<float>& src = model_.meshes[static_cast<size_t>(seg.part)].positions;
    std::vector<float>& dst = deformed_[static_cast<size_t>(seg.part)];
    if (dst.size() != src.size()) return;
    bool ok = false;
    const QMatrix4x4 unbind = bindShape_.inverted(&ok);
    if (!ok) return;
    const float lo = seg.lower + seg.margin, hi = seg.upper - seg.margin;
    for (int v : seg.members) {
        const size_t at = static_cast<size_t>(v) * 3;
        if (at + 2 >= src.size()) continue;
        QVector3D p = seg.boneSpace.map(bindShape_.map(QVector3D(src[at], src[at + 1], src[at + 2])));
        float t = -p.z();
        // Points past the active stretch shift by its whole gain, and points inside scale from its
        // lower end, so the two agree at hi. With lo 2.2, hi 7.8 and a factor of 1.357, both give
        // 9.8. Points below lo stay where they are.
        if (t >= hi) t += (factor - 1.0f) * seg.activeLength;
        else if (t > lo) t = lo + (t - lo) * factor;
        p.setZ(-t);
        // Goes back through the rest matrix, not the posed one, because the palette applies the
        // pose afterwards; using the posed matrix here would apply it twice.
        const QVector3D out = unbind.map(seg.restGlobal.map(p));
        dst[at] = out.x();
        dst[at + 1] = out.y();
        dst[at + 2] = out.z();
    }
}

bool PalmBinding::fitKnuckles(const QVector3D& anchor, const QVector3D restKnuckles[5], const QVector3D& wrist,
                              const QVector3D markers[5], QVector3D fittedKnuckles[5]) {
    QVector3D b0, a0, c0;
    const bool restOk = markerFrame(anchor, restKnuckles, b0, a0, c0);
    QVector3D b1, a1, c1;
    if (!markerFrame(wrist, markers, b1, a1, c1)) return false;
    if (!restOk) return false;
    // Each marker is measured along the axes of the tracked hand and laid out again along those of
    // the rest hand. That removes the hand's position and orientation but keeps distances, so only
    // its proportions reach the rest pose. A false return can leave the output partly written.
    for (int m = 0; m < 5; ++m) {
        const QVector3D d = markers[m] - wrist;
        const QVector3D l(QVector3D::dotProduct(d, b1), QVector3D::dotProduct(d, a1), QVector3D::dotProduct(d, c1));
        if (!finiteVec(l)) return false;
        fittedKnuckles[m] = anchor + l.x() * b0 + l.y() * a0 + l.z() * c0;
    }
    return true;
}

void BodyRig::reshapePalms(const BodyJointSet& joints, const JointLookup& lookup) {
    const int np = static_cast<int>(joints.positions.size());
    auto index = [&](const std::string& name) {
        const auto it = lookup.find(name);
        return it == lookup.end() || it->second >= np ? -1 : it->second;
    };
    const char* markers[5] = {"ThumbNear", "IndexNear", "MiddleNear", "RingNear", "PinkyNear"};
    for (int side = 0; side < 2; ++side) {
        PalmBinding& pb = palms_[side];
        if (!pb.enabled) continue;
        const std::string s = kSides[side];
        const int w = index(s + "Wrist");
        if (w < 0) continue;
        const QVector3D pw = toRig(joints.positions[static_cast<size_t>(w)]);
        QVector3D p[5];
        bool ok = true;
        for (int m = 0; m < 5 && ok; ++m) {
            const int j = index(s + markers[m]);
            if (j < 0) {
                ok = false;
                break;
            }
            p[m] = toRig(joints.positions[static_cast<size_t>(j)]);
            // A knuckle less than 5 mm from the wrist, or at a NaN position, rejects the palm for
            // this update, and its vertices stay as applyLimbStretch left them.
            ok = (p[m] - pw).length() >= 0.005f;
        }
        QVector3D b2, a, c;
        if (!ok || !markerFrame(pw, p, b2, a, c)) continue;
        QVector3D local[5];
        for (int m = 0; m < 5 && ok; ++m) {
            const QVector3D d = p[m] - pw;
            // Coordinates in the hand's own frame do not change when the hand moves or turns as a
            // whole, so comparing them with the stored ones detects a change of shape only.
            local[m] = QVector3D(QVector3D::dotProduct(d, b2), QVector3D::dotProduct(d, a), QVector3D::dotProduct(d, c));
            ok = finiteVec(local[m]) && local[m].length() >= 0.005f;
        }
        if (!ok) continue;
        if (!pb.fitted) {
            if (!PalmBinding::fitKnuckles(pb.wristAnchor, pb.restKnuckles, pw, p, pb.fittedKnuckles)) continue;
            pb.fitted = true;
            std::copy(local, local + 5, pb.storedMarkers);
        } else {
            float dev = 0.0f;
            for (int m = 0; m < 5; ++m) dev = std::max(dev, (local[m] - pb.storedMarkers[m]).length());
            // The fit is renewed only when a knuckle has moved at least 1 mm from the stored
            // markers, which keeps tracking noise out of the mesh. The stored markers change only
            // with a new fit, so slow drift still counts: two steps of 0.6 mm the same way add up
            // to 1.2 mm and trigger it.
            if (dev >= 0.001f) {
                if (!PalmBinding::fitKnuckles(pb.wristAnchor, pb.restKnuckles, pw, p, pb.fittedKnuckles)) continue;
                std::copy(local, local + 5, pb.storedMarkers);
            }
        }
        bool invertible = false;
        const QMatrix4x4 unbind = bindShape_.inverted(&invertible);
        for (size_t i = 0; i < deformed_.size() && i < pb.vertexMarkers.size() && i < model_.meshes.size(); ++i) {
            const std::vector<float>& src = model_.meshes[i].positions;
            std::vector<float>& dst = deformed_[i];
            // A part without stretch segments has no copy yet and gets one here.
            if (dst.empty()) dst = src;
            const std::vector<std::uint32_t>& marks = pb.vertexMarkers[i];
            if (dst.size() != src.size() || src.size() / 3 != marks.size() || !invertible) continue;
            for (size_t v = 0; v < marks.size(); ++v) {
                const std::uint32_t m = marks[v];
                if (m >= 5) continue;
                const QVector3D q = bindShape_.map(QVector3D(src[v * 3], src[v * 3 + 1], src[v * 3 + 2]));
                const QVector3D& anchor = pb.wristAnchor;
                const float d1 = (pb.restKnuckles[m] - anchor).length(), d2 = (pb.fittedKnuckles[m] - anchor).length();
                QVector3D out = q;
                if (d1 >= 1e-6f && d2 >= 1e-6f) {
                    const QVector3D u = (pb.restKnuckles[m] - anchor) / d1, wv = (pb.fittedKnuckles[m] - anchor) / d2;
                    const float sAlong = QVector3D::dotProduct(q - anchor, u);
                    const QVector3D e = (q - anchor) - sAlong * u;
                    // The vertex is split into a part along the line from wrist to knuckle and a
                    // part across it. The along part scales with the line: 0.04 on a line that
                    // grows from 0.08 to 0.10 becomes 0.05. The across part is only turned, so the
                    // palm keeps its thickness.
                    out = anchor + QQuaternion::rotationTo(u, wv).rotatedVector(e) + (d2 / d1) * sAlong * wv;
                }
                const QVector3D r = unbind.map(out);
                // The result is computed from the model's positions, not from the copy, so for a
                // vertex that also belongs to a stretched segment the palm's result replaces the
                // stretch.
                dst[v * 3] = r.x();
                dst[v * 3 + 1] = r.y();
                dst[v * 3 + 2] = r.z();
            }
        }
    }
}

}  // namespace zeq
