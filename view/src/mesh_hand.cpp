/*
 * Fits a skinned hand model to 21 measured joint positions and reshapes its palm. The skeleton fit
 * copies the rest pose into a HandFitContext, computes global matrices, turns the wrist, aims the
 * finger bones from root to tip, adjusts lengths and finally combines the result with the inverse
 * bind matrices. This order matters because a node is placed relative to its parent's global
 * matrix, which must already be up to date. The palm functions work apart from that context: they
 * compare knuckle positions in a frame attached to the hand and move rest vertices to match. A
 * last function picks material values by hand style.
 */
#include <zeq/mesh_hand.h>

#include <algorithm>
#include <cmath>

namespace zeq {

namespace {

// One row per finger: the shared wrist joint 0, then four joints out to the tip. Loops over a row
// start at 1 because fitWrist handles the wrist.
constexpr int kChains[5][5] = {{0, 1, 2, 3, 4}, {0, 5, 6, 7, 8}, {0, 9, 10, 11, 12}, {0, 13, 14, 15, 16}, {0, 17, 18, 19, 20}};
// Bones are taken to point along their local +Y, which is why length corrections scale only Y.
const QVector3D kBoneAxis(0.0f, 1.0f, 0.0f);
// The mesh's last segment reaches this far past the tip joint (the pad).
constexpr float kFingertipPadM = 0.003f;

QQuaternion rotationOf(const QMatrix4x4& m) { return properRotationFromMatrix(m); }

// The calls post-multiply, so a point is scaled first, then rotated, then moved.
QMatrix4x4 trs(const QVector3D& t, const QQuaternion& r, const QVector3D& s) {
    QMatrix4x4 m;
    m.translate(t);
    m.rotate(r);
    m.scale(s);
    return m;
}

bool finiteVec(const QVector3D& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

QVector3D restScale(const GlbNode& n) { return {n.scale[0], n.scale[1], n.scale[2]}; }

// Wrist: the model's palm basis turned onto the measured one.
void fitWrist(HandFitContext& c, const QVector3D joints[21]) {
    const SkinnedGlbRig& model = *c.model;
    const int r = model.handBoneNodes[0];
    if (r < 0 || r >= c.nodeCount) return;
    const GlbNode& node = model.nodes[static_cast<size_t>(r)];
    const int parent = node.parent;
    const QQuaternion qp = parent >= 0 ? rotationOf(c.global[parent]) : QQuaternion();
    const QQuaternion r0 = qp * node.rotation;

    QVector3D a = r0.rotatedVector(model.palmForward);
    a = a.lengthSquared() < 1e-12f ? QVector3D(0, 1, 0) : a.normalized();
    QVector3D b = r0.rotatedVector(model.palmAcross);
    // Removes the part of b along a, so that the two axes are perpendicular even if the model's
    // palm vectors are not.
    b -= QVector3D::dotProduct(b, a) * a;
    b = b.lengthSquared() < 1e-12f ? QVector3D::crossProduct(QVector3D(1, 0, 0), a).normalized() : b.normalized();
    const QVector3D cm = QVector3D::crossProduct(b, a).normalized();

    QVector3D f = (joints[9] - joints[0]).normalized();
    // Written as a negated >= so that NaN from bad joints also takes the fallback; a plain < would
    // let it through.
    if (!(f.lengthSquared() >= 1e-12f)) f = a;
    // Across the knuckles the same way as the model's palmAcross, from the
    // index to the little finger; the opposite sense would turn every hand
    // half a turn about its forward axis, its rest pose included.
    QVector3D s = joints[17] - joints[5];
    s = (s - QVector3D::dotProduct(s, f) * f).normalized();
    if (!(s.lengthSquared() >= 1e-12f)) s = b;
    // Same cross product order as cm above. Both bases therefore have the same handedness, and bs
    // * bmInv is a rotation rather than a mirror image.
    QVector3D n = QVector3D::crossProduct(s, f).normalized();
    if (!(n.lengthSquared() >= 1e-12f)) n = cm;

    QMatrix4x4 bm, bs;
    bm.setColumn(0, QVector4D(a, 0));
    bm.setColumn(1, QVector4D(b, 0));
    bm.setColumn(2, QVector4D(cm, 0));
    bs.setColumn(0, QVector4D(f, 0));
    bs.setColumn(1, QVector4D(s, 0));
    bs.setColumn(2, QVector4D(n, 0));
    bool ok = false;
    const QMatrix4x4 bmInv = bm.inverted(&ok);
    // bs * bmInv carries a to f, b to s and cm to n. Applied on top of the rest rotation r0, it
    // leaves r0 unchanged when the measured palm already matches the model.
    const QQuaternion q = ok ? (properRotationFromMatrix(bs * bmInv) * r0).normalized() : r0.normalized();

    const QMatrix4x4 w = trs(joints[0], q, restScale(node));
    if (parent < 0) {
        c.translation[r] = joints[0];
        c.rotation[r] = q;
        c.scale[r] = restScale(node);
    } else {
        // Converts the world placement into the parent's space. If the parent matrix cannot be
        // inverted, the wrist keeps its rest transform.
        const QMatrix4x4 inv = c.global[parent].inverted(&ok);
        if (ok) {
            const QMatrix4x4 l = inv * w;
            c.translation[r] = l.column(3).toVector3D();
            c.rotation[r] = properRotationFromMatrix(l);
            c.scale[r] = restScale(node);
        }
    }
    updateNodeGlobal(c, r);
}

// Relies on evalOrder naming parents before their children, since each global is built from the
// parent's.
void updateAll(HandFitContext& c) {
    for (int n : c.model->evalOrder)
        if (n < c.nodeCount) updateNodeGlobal(c, n);
}

}  // namespace

// Refreshes this node alone; descendants stay stale until they are updated in turn.
void updateNodeGlobal(HandFitContext& c, int node) {
    const QMatrix4x4 local = trs(c.translation[node], c.rotation[node], c.scale[node]);
    const int parent = c.model->nodes[static_cast<size_t>(node)].parent;
    c.global[node] = parent >= 0 && parent < c.nodeCount ? c.global[parent] * local : local;
}

// Places the bone at from and swings its +Y axis toward to. Only the direction of the target
// counts, not its distance. The parent must have been fitted already. The swing starts from the
// rest rotation under that parent, so the bone keeps its natural roll.
void aimHandBone(HandFitContext& c, int joint, const QVector3D& from, const QVector3D& to) {
    const int node = c.model->handBoneNodes[static_cast<size_t>(joint)];
    if (node < 0 || node >= c.nodeCount) return;
    const GlbNode& rest = c.model->nodes[static_cast<size_t>(node)];
    QVector3D dir = to - from;
    dir = dir.lengthSquared() < 1e-12f ? kBoneAxis : dir.normalized();
    const int parent = rest.parent;
    if (parent < 0 || parent >= c.nodeCount) {
        c.translation[node] = from;
        c.rotation[node] = QQuaternion::rotationTo(kBoneAxis, dir).normalized();
        c.scale[node] = restScale(rest);
    } else {
        const QQuaternion r0 = rotationOf(c.global[parent]) * rest.rotation;
        QVector3D a0 = r0.rotatedVector(kBoneAxis);
        a0 = a0.lengthSquared() < 1e-12f ? kBoneAxis : a0.normalized();
        const float d = QVector3D::dotProduct(dir, a0);
        QQuaternion r;
        if (d > 0.999999f) {
            r = r0;
        } else if (d < -0.999999f) {
            // For opposite directions the shortest turn has no unique axis, so a perpendicular one
            // is built. With a0 = (0, 1, 0) the helper is X and the axis is (0, 0, -1); a0 close
            // to X takes Z as helper, because a cross product with X would nearly vanish.
            const QVector3D x = std::fabs(QVector3D::dotProduct(a0, QVector3D(1, 0, 0))) > 0.9f ? QVector3D(0, 0, 1) : QVector3D(1, 0, 0);
            r = QQuaternion::fromAxisAndAngle(QVector3D::crossProduct(a0, x).normalized(), 180.0f) * r0;
        } else {
            r = QQuaternion::rotationTo(a0, dir) * r0;
        }
        r.normalize();
        bool ok = false;
        const QMatrix4x4 inv = c.global[parent].inverted(&ok);
        if (!ok) return;
        const QMatrix4x4 l = inv * trs(from, r, restScale(rest));
        c.translation[node] = l.column(3).toVector3D();
        c.rotation[node] = properRotationFromMatrix(l);
        c.scale[node] = restScale(rest);
    }
    updateNodeGlobal(c, node);
}

void fitHandSkeleton(const SkinnedGlbRig& model, const QVector3D joints[21], QMatrix4x4 bones[kBonePaletteSize]) {
    HandFitContext context;
    fitHandSkeleton(model, joints, bones, context);
}

void fitHandSkeleton(const SkinnedGlbRig& model, const QVector3D joints[21], QMatrix4x4 bones[kBonePaletteSize],
                     HandFitContext& c) {
    // Done before any return, so a rejected model or an unused entry still has a defined matrix.
    for (int i = 0; i < kBonePaletteSize; ++i) bones[i].setToIdentity();
    const int n = static_cast<int>(model.nodes.size());
    c.model = &model;
    c.nodeCount = 0;
    if (!model.ok || n < 1 || n > kMaxHandModelNodes) return;
    c.nodeCount = n;
    for (int i = 0; i < n; ++i) {
        const GlbNode& node = model.nodes[static_cast<size_t>(i)];
        c.translation[i] = QVector3D(node.translation[0], node.translation[1], node.translation[2]);
        c.rotation[i] = node.rotation;
        c.scale[i] = restScale(node);
        c.yScale[i] = 1.0f;
        c.global[i].setToIdentity();
    }
    // The wrist may have parents of its own, and fitWrist reads their globals.
    updateAll(c);
    fitWrist(c, joints);

    for (const auto& row : kChains) {
        for (int k = 1; k <= 3; ++k) aimHandBone(c, row[k], joints[row[k]], joints[row[k + 1]]);
        const QVector3D d = joints[row[4]] - joints[row[3]];
        // The tip has no next joint, so its bone continues the last segment. If the last two
        // joints coincide it points along +Y.
        const QVector3D target = d.lengthSquared() < 1e-12f ? joints[row[4]] + QVector3D(0.0f, 0.01f, 0.0f)
                                                            : joints[row[4]] + d.normalized();
        aimHandBone(c, row[4], joints[row[4]], target);
    }

    for (const auto& row : kChains) {
        for (int k = 1; k <= 3; ++k) {
            const int v = row[k], w = row[k + 1];
            const float restLength = model.boneLengths[v];
            if (restLength < 1e-6f) continue;
            const float measured = (joints[v] - joints[w]).length();
            const int node = model.handBoneNodes[static_cast<size_t>(v)];
            if (node < 0) continue;
            // The last segment has to reach the pad: a measured 0.022 becomes 0.025, and against a
            // mesh length of 0.020 gives a Y scale of 1.25. It is kept in yScale, outside the
            // node's own scale, so that child bones do not inherit the stretch.
            const float e = measured + (k == 3 && model.hasMeshBoneLengths ? kFingertipPadM : 0.0f);
            if (node < kMaxHandModelNodes && model.meshBoneLengths[v] > 1e-6f) c.yScale[node] = e / model.meshBoneLengths[v];
            for (int child = 0; child < n; ++child) {
                const GlbNode& cn = model.nodes[static_cast<size_t>(child)];
                // Only helper nodes below the bone are stretched. Children that are hand joints
                // are skipped, since aimHandBone has already put them at measured positions.
                if (cn.parent != node ||
                    std::find(model.handBoneNodes.begin(), model.handBoneNodes.end(), child) != model.handBoneNodes.end())
                    continue;
                c.scale[child] = QVector3D(cn.scale[0], cn.scale[1] * measured / restLength, cn.scale[2]);
            }
        }
    }
    // Needed again because the helper scales changed, and nodes that were never aimed still have
    // globals from before the fit.
    updateAll(c);

    const int r = model.handBoneNodes[0];
    QMatrix4x4 m0;
    // Shifts the whole hand so that the wrist node lies exactly on joint 0, removing any offset
    // left by the fit.
    if (r >= 0 && r < n) m0.translate(joints[0] - c.global[r].column(3).toVector3D());
    const int count = std::min(static_cast<int>(model.skinJointNodes.size()), kBonePaletteSize);
    for (int i = 0; i < count; ++i) {
        const int node = model.skinJointNodes[static_cast<size_t>(i)];
        if (node < 0 || node >= n) continue;
        QMatrix4x4 g = m0 * c.global[node];
        // Applied on the right, so the stretch acts along the bone's own Y axis before the bone is
        // placed in the world.
        if (std::fabs(c.yScale[node] - 1.0f) > 1e-6f) g.scale(1.0f, c.yScale[node], 1.0f);
        if (i < static_cast<int>(model.inverseBindMatrices.size())) bones[i] = g * model.inverseBindMatrices[static_cast<size_t>(i)];
    }
}

// Expresses the five finger-root joints as side, forward and normal distances from the wrist, so
// moving or turning the whole hand does not change the result. With the wrist at the origin, joint
// 9 at (0, 0.1, 0), joint 5 at (0.03, 0.09, 0) and joint 17 at (-0.03, 0.08, 0), the axes are X, Y
// and Z, and joint 5 gives (0.03, 0.09, 0).
bool palmKnuckleLayout(const QVector3D joints[21], QVector3D out[5]) {
    QVector3D g = joints[9] - joints[0];
    if (!(g.lengthSquared() >= 1e-12f)) return false;
    g.normalize();
    QVector3D t = joints[5] - joints[17];
    t -= QVector3D::dotProduct(t, g) * g;
    if (!(t.lengthSquared() >= 1e-12f)) return false;
    t.normalize();
    QVector3D nrm = QVector3D::crossProduct(t, g);
    if (!(nrm.lengthSquared() >= 1e-12f)) return false;
    nrm.normalize();
    const QVector3D side = QVector3D::crossProduct(g, nrm).normalized();
    const int knuckles[5] = {1, 5, 9, 13, 17};
    for (int i = 0; i < 5; ++i) {
        const QVector3D d = joints[knuckles[i]] - joints[0];
        out[i] = QVector3D(QVector3D::dotProduct(side, d), QVector3D::dotProduct(g, d), QVector3D::dotProduct(nrm, d));
        // A non-finite joint or one almost on the wrist voids the whole layout, and adaptPalmShape
        // then leaves the mesh as it is.
        if (!finiteVec(out[i]) || out[i].length() < 0.005f) return false;
    }
    return true;
}

// All checks come before the first write, so on false the positions are untouched. mesh supplies
// the rest shape and positions receives the result; they must have equal size, with one zone per
// vertex.
bool reshapePalmMesh(const SkinnedGlbRig& model, const QVector3D joints[21], const SkinnedMesh& mesh,
                     std::vector<float>& positions) {
    const size_t v = mesh.positions.size() / 3;
    if (positions.size() != mesh.positions.size() || !model.palmValid || mesh.palmZones.size() != v) return false;
    auto frame = [](const QVector3D& p0, const QVector3D& p3, const QVector3D& p2, const QVector3D& p5, QVector3D& f,
                    QVector3D& a, QVector3D& n) {
        f = p3 - p0;
        if (!(f.lengthSquared() >= 1e-12f)) return false;
        f.normalize();
        a = p2 - p5;
        a -= QVector3D::dotProduct(a, f) * f;
        if (!(a.lengthSquared() >= 1e-12f)) return false;
        a.normalize();
        n = QVector3D::crossProduct(a, f);
        if (!(n.lengthSquared() >= 1e-12f)) return false;
        n.normalize();
        a = QVector3D::crossProduct(f, n);
        return a.lengthSquared() >= 1e-12f;
    };
    const QVector3D* pp = model.palmPoints;
    QVector3D fm, am, nm, fs, as, ns;
    // palmPoints holds the wrist followed by the points for joints 1, 5, 9, 13 and 17, so indices
    // 0, 3, 2, 5 pair with joints 0, 9, 5, 17.
    if (!frame(pp[0], pp[3], pp[2], pp[5], fm, am, nm) || !frame(joints[0], joints[9], joints[5], joints[17], fs, as, ns))
        return false;
    const int knuckles[5] = {1, 5, 9, 13, 17};
    QVector3D q[5];
    for (int k = 0; k < 5; ++k) {
        const QVector3D d = joints[knuckles[k]] - joints[0];
        const QVector3D c(QVector3D::dotProduct(d, fs), QVector3D::dotProduct(d, as), QVector3D::dotProduct(d, ns));
        if (!finiteVec(c)) return false;
        // Measured knuckle offsets are read in the measured frame and rebuilt in the model's
        // frame, which carries over the spread without the pose of the hand.
        q[k] = pp[0] + fm * c.x() + am * c.y() + nm * c.z();
    }
    for (size_t i = 0; i < v; ++i) {
        const int z = mesh.palmZones[i];
        // Vertices outside the five zones are not written and keep what positions already holds.
        if (z < 0 || z > 4) continue;
        const QVector3D rest(mesh.positions[i * 3], mesh.positions[i * 3 + 1], mesh.positions[i * 3 + 2]);
        const QVector3D kv = pp[z + 1] - pp[0], mv = q[z] - pp[0];
        QVector3D out = rest;
        const float kl = kv.length(), ml = mv.length();
        if (kl >= 1e-6f && ml >= 1e-6f) {
            const QVector3D kh = kv / kl, mh = mv / ml;
            const QVector3D e = rest - pp[0];
            const float t = QVector3D::dotProduct(e, kh);
            const QVector3D perp = e - t * kh;
            // Stretches only along the wrist-to-knuckle line and just turns the sideways part, so
            // thickness is kept. If the line grows from 0.08 to 0.10, a vertex 0.04 along it moves
            // to 0.05, while an offset of 0.01 from it stays 0.01.
            out = pp[0] + mh * (t * (ml / kl)) + QQuaternion::rotationTo(kh, mh).rotatedVector(perp);
        }
        positions[i * 3] = out.x();
        positions[i * 3 + 1] = out.y();
        positions[i * 3 + 2] = out.z();
    }
    return true;
}

// Any style other than "mesh" takes the second branch. Under flat light, fields not set here keep
// their struct defaults, and perMesh stays false for those styles so that the model's own material
// values are not used.
HandMeshMaterial handMeshMaterial(const QString& handStyle, bool flat) {
    HandMeshMaterial m;
    if (handStyle == QLatin1String("mesh")) {
        m.lightGain = 1.0f;
        if (!flat) {
            m.metallic = 0.78f;
            m.roughness = 0.32f;
            m.steelMix = 0.22f;
        }
    } else {
        m.lightGain = 0.72f;
        m.perMesh = !flat;
    }
    return m;
}

}  // namespace zeq
