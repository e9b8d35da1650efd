#include <zeq/model_builders.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zeq::assetgen {

const ModelFile kModelFiles[7] = {
    {"web/SK_hand9/SK_hand9_l.glb", "mesh", false},
    {"web/SK_hand9/SK_hand9_r.glb", "mesh", true},
    {"web/SK_Skeleton/SK_Skeleton_hand_l.glb", "bone", false},
    {"web/SK_Skeleton/SK_Skeleton_hand_r.glb", "bone", true},
    {"web/\xE5\x86\x99\xE5\xAE\x9E\xE6\x89\x8B_\xE6\x96\xB0/SK_hand10_2_l.glb", "real", false},
    {"web/\xE5\x86\x99\xE5\xAE\x9E\xE6\x89\x8B_\xE6\x96\xB0/SK_hand10_2_r.glb", "real", true},
    {"web/SK_robot_4.glb", "", false},
};

namespace {

const char* const kHandNames[21] = {"Hand_Root",        "Thumb_Index_MCP_Joint", "Thumb_PIP_Joint",
                                    "Thumb_DIP_Joint",  "Thumb_Tip_Joint",       "Index_MCP_Joint",
                                    "Index_PIP_Joint",  "Index_DIP_Joint",       "Index_Tip_Joint",
                                    "Middle_MCP_Joint", "Middle_PIP_Joint",      "Middle_DIP_Joint",
                                    "Middle_Tip_Joint", "Ring_MCP_Joint",        "Ring_PIP_Joint",
                                    "Ring_DIP_Joint",   "Ring_Tip_Joint",        "Pinky_MCP_Joint",
                                    "Pinky_PIP_Joint",  "Pinky_DIP_Joint",       "Pinky_Tip_Joint"};

constexpr float kPi = 3.14159265358979f;

// Up to two skin joints, in the order written: on equal weights the first
// one counts as the vertex's dominant joint.
struct Skin {
    int joint[2] = {0, 0};
    float weight[2] = {1.0f, 0.0f};
};

Skin rigid(int joint) {
    return Skin{{joint, 0}, {1.0f, 0.0f}};
}

// One cross-section of a swept body part: a superellipse around centre, in
// the plane across axis, with half-widths across (axis x thickness) and
// thick (along the thickness direction). A zero-sized ring closes the part
// in one vertex.
struct Ring {
    QVector3D centre;
    QVector3D axis;
    QVector3D thickness;
    float across = 0.0f;
    float thick = 0.0f;
    float t = 0.0f;  // texture v
    Skin skin;
    bool apex = false;
};

// glTF wants each joint of a vertex in one slot and every slot without
// weight at joint 0 (Blender, for one, keeps only one weight of a joint named
// twice): a joint's weights are summed into its first slot and the weighted
// slots come first, in the order written, so the dominant joint stays.
void appendInfluences(PrimitiveDesc& p, const Skin& skin) {
    std::uint16_t joints[4] = {0, 0, 0, 0};
    float weights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int used = 0;
    for (int i = 0; i < 2; ++i) {
        if (!(skin.weight[i] > 0.0f)) continue;
        const auto joint = static_cast<std::uint16_t>(skin.joint[i]);
        int k = 0;
        while (k < used && joints[k] != joint) ++k;
        if (k == used) joints[used++] = joint;
        weights[k] += skin.weight[i];
    }
    p.joints.insert(p.joints.end(), joints, joints + 4);
    p.weights.insert(p.weights.end(), weights, weights + 4);
}

float signedPow(float v, float e) {
    return v < 0.0f ? -std::pow(-v, e) : std::pow(v, e);
}

// Appends a closed, smooth tube through the rings: one shared vertex ring per
// ring (the seam is shared too), quads between rings, fans at apex rings.
// Normals are the area-weighted average of the faces around each vertex.
void addSweep(PrimitiveDesc& p, const std::vector<Ring>& rings, int sides, float exponent) {
    const std::uint32_t first = static_cast<std::uint32_t>(p.positions.size() / 3);
    std::vector<std::uint32_t> ringStart;
    std::vector<QVector3D> pos;
    for (const Ring& r : rings) {
        ringStart.push_back(first + static_cast<std::uint32_t>(pos.size()));
        const QVector3D axis = r.axis.normalized();
        const QVector3D v =
            (r.thickness - axis * QVector3D::dotProduct(r.thickness, axis)).normalized();
        const QVector3D w = QVector3D::crossProduct(axis, v);
        const int count = r.apex ? 1 : sides;
        for (int i = 0; i < count; ++i) {
            const float ang = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(sides);
            const QVector3D at = r.apex ? r.centre
                                        : r.centre +
                                              w * (r.across * signedPow(std::cos(ang), exponent)) +
                                              v * (r.thick * signedPow(std::sin(ang), exponent));
            pos.push_back(at);
            p.positions.insert(p.positions.end(), {at.x(), at.y(), at.z()});
            p.texcoords.insert(p.texcoords.end(),
                               {static_cast<float>(i) / static_cast<float>(sides), r.t});
            appendInfluences(p, r.skin);
        }
    }
    std::vector<std::uint32_t> tris;
    for (std::size_t k = 0; k + 1 < rings.size(); ++k) {
        const std::uint32_t a = ringStart[k], b = ringStart[k + 1];
        for (int i = 0; i < sides; ++i) {
            const std::uint32_t i0 = static_cast<std::uint32_t>(i),
                                i1 = static_cast<std::uint32_t>((i + 1) % sides);
            if (rings[k].apex && rings[k + 1].apex) continue;
            if (rings[k].apex) {
                tris.insert(tris.end(), {a, b + i0, b + i1});
            } else if (rings[k + 1].apex) {
                tris.insert(tris.end(), {a + i0, b, a + i1});
            } else {
                tris.insert(tris.end(), {a + i0, b + i1, a + i1, a + i0, b + i0, b + i1});
            }
        }
    }
    // Outward faces: the rings turn from the across towards the thickness
    // direction, which with the axis is the winding above.
    std::vector<QVector3D> normals(pos.size(), QVector3D());
    for (std::size_t t = 0; t < tris.size(); t += 3) {
        const QVector3D& p0 = pos[tris[t] - first];
        const QVector3D& p1 = pos[tris[t + 1] - first];
        const QVector3D& p2 = pos[tris[t + 2] - first];
        const QVector3D n = QVector3D::crossProduct(p1 - p0, p2 - p0);
        for (int c = 0; c < 3; ++c) normals[tris[t + static_cast<std::size_t>(c)] - first] += n;
    }
    for (std::size_t i = 0; i < normals.size(); ++i) {
        // By hand: Qt leaves vectors shorter than 1e-5 as they are, and face
        // areas in metres are far smaller.
        const double x = normals[i].x(), y = normals[i].y(), z = normals[i].z();
        const double len = std::sqrt(x * x + y * y + z * z);
        if (len > 0.0)
            p.normals.insert(p.normals.end(),
                             {static_cast<float>(x / len), static_cast<float>(y / len),
                              static_cast<float>(z / len)});
        else
            p.normals.insert(p.normals.end(), {0.0f, 0.0f, 1.0f});
    }
    p.indices.insert(p.indices.end(), tris.begin(), tris.end());
}

// Rounded ends: rings that shrink along a quarter ellipse of the given
// length to an apex, from (excluded) the end ring outwards.
void addCap(std::vector<Ring>& rings, const Ring& end, const QVector3D& outward, float length,
            int steps) {
    for (int j = 1; j <= steps; ++j) {
        const float phi = 0.5f * kPi * static_cast<float>(j) / static_cast<float>(steps);
        Ring r = end;
        r.centre = end.centre + outward * (length * std::sin(phi));
        const float s = j == steps ? 0.0f : std::cos(phi);
        r.across = end.across * s;
        r.thick = end.thick * s;
        r.apex = j == steps;
        rings.push_back(r);
    }
}

// Rings along a straight or bent chain of joints: each ring sits at a
// distance along the chain, carries the bone of its segment and, within
// blend of a joint, a share of the next bone that is atJoint at the joint
// itself (the segment's own bone written first).
struct ChainProfile {
    std::vector<QVector3D> points;  // joints, first to last
    std::vector<int> bones;         // one a segment
    float blend = 0.0f;
    // One half makes the hand's phalanx skin end exactly at its joint (the
    // first bone wins the tie). The body's limb stretch moves the vertices of
    // each bone weighted one half or more, each from the rest shape, so there
    // a vertex shared half and half would be moved by one bone and put back
    // by the next: its joints keep to the bone before.
    float atJoint = 0.5f;
};

Skin chainSkin(const ChainProfile& c, const std::vector<float>& at, float s) {
    std::size_t seg = 0;
    while (seg + 1 < c.bones.size() && s > at[seg + 1]) ++seg;
    // Nearest inner joint.
    Skin skin = rigid(c.bones[seg]);
    for (std::size_t j = 1; j < c.bones.size(); ++j) {
        const float d = s - at[j];
        if (std::fabs(d) > c.blend || c.blend <= 0.0f) continue;
        const float wave = std::sin(0.5f * kPi * d / c.blend);
        const float next =
            wave > 0.0f ? c.atJoint + (1.0f - c.atJoint) * wave : c.atJoint * (1.0f + wave);
        skin.joint[0] = c.bones[j - 1];
        skin.joint[1] = c.bones[j];
        skin.weight[0] = 1.0f - next;
        skin.weight[1] = next;
    }
    return skin;
}

// Places a ring at distance s along the chain (the chain's own distances in
// at); the ring's axis bisects the segments at a joint.
Ring chainRing(const ChainProfile& c, const std::vector<float>& at, float s,
               const QVector3D& thicknessDir) {
    std::size_t seg = 0;
    while (seg + 2 < c.points.size() && s > at[seg + 1]) ++seg;
    const QVector3D a = c.points[seg], b = c.points[seg + 1];
    const QVector3D dir = (b - a).normalized();
    Ring r;
    r.centre = a + dir * (s - at[seg]);
    r.axis = dir;
    for (std::size_t j = 1; j + 1 < c.points.size(); ++j)
        if (std::fabs(s - at[j]) < 1e-6f) {
            r.centre = c.points[j];
            r.axis = ((c.points[j] - c.points[j - 1]).normalized() +
                      (c.points[j + 1] - c.points[j]).normalized())
                         .normalized();
        }
    r.thickness = thicknessDir;
    r.skin = chainSkin(c, at, s);
    return r;
}

std::vector<float> chainDistances(const ChainProfile& c) {
    std::vector<float> at{0.0f};
    for (std::size_t i = 1; i < c.points.size(); ++i)
        at.push_back(at.back() + (c.points[i] - c.points[i - 1]).length());
    return at;
}

struct Finger {
    QVector3D base;
    QVector3D dir;
    float length[3];
    float radius;
};

// Right hand, metres, fingers along +y, the palm facing +z.
const Finger kFingers[5] = {
    {{0.022f, 0.022f, 0.006f},
     QVector3D(0.75f, 0.66f, 0.12f).normalized(),
     {0.036f, 0.030f, 0.026f},
     0.0105f},
    {{0.030f, 0.090f, 0.0f},
     QVector3D(0.08f, 1.0f, 0.0f).normalized(),
     {0.045f, 0.027f, 0.022f},
     0.0092f},
    {{0.010f, 0.095f, 0.0f}, QVector3D(0.0f, 1.0f, 0.0f), {0.050f, 0.030f, 0.024f}, 0.0094f},
    {{-0.010f, 0.090f, 0.0f},
     QVector3D(-0.05f, 1.0f, 0.0f).normalized(),
     {0.046f, 0.028f, 0.022f},
     0.0090f},
    {{-0.029f, 0.082f, 0.0f},
     QVector3D(-0.10f, 1.0f, 0.0f).normalized(),
     {0.036f, 0.022f, 0.020f},
     0.0082f}};

// The fingertip pad reaches this far past the tip joint; the view adds the
// same to the measured last segment.
constexpr float kPadM = 0.003f;

// A finger (or the thumb) as one tube from inside the palm to the rounded
// tip: tapered phalanges, knuckles a little fuller than the shafts, a
// fingertip pad carried by the last phalanx. The rings at the joints lie
// across the bone so that each phalanx's skin ends exactly at its joint.
void addFinger(PrimitiveDesc& p, const Finger& fg, int firstBone, bool thumb) {
    const float total = fg.length[0] + fg.length[1] + fg.length[2];
    const float joints[4] = {0.0f, fg.length[0], fg.length[0] + fg.length[1], total};
    const float inside = thumb ? 0.022f : 0.013f;  // how deep the tube starts in the palm
    // Taper over the whole finger, knuckle swellings at the joints.
    auto radius = [&](float s) {
        float r;
        if (thumb) {
            // The thumb's first bone is the fleshy ball of the thumb.
            r = s < 0.0f
                    ? fg.radius * (1.45f - 0.15f * s / -inside)
                    : fg.radius *
                          (1.45f - 0.55f * std::min(1.0f, s / fg.length[0]) -
                           0.14f * std::max(0.0f, (s - fg.length[0]) / (total - fg.length[0])));
        } else {
            r = fg.radius * 1.08f * (1.0f - 0.24f * std::clamp(s / total, 0.0f, 1.0f));
            if (s < 0.0f) r = fg.radius * 1.08f * (1.0f + 0.05f * s / -inside);
        }
        float swell = 0.0f;
        for (int j = thumb ? 2 : 1; j < 3; ++j) {
            const float d = (s - joints[j]) / (0.22f * fg.length[j - 1]);
            swell += 0.07f * std::exp(-d * d);
        }
        const float d0 = s / (0.35f * fg.length[0]);
        if (!thumb) swell += 0.08f * std::exp(-d0 * d0);  // the knuckle itself
        return r * (1.0f + swell);
    };
    std::vector<float> stations{-inside, -0.5f * inside};
    for (int k = 0; k < 3; ++k) {
        const float a = joints[k], len = fg.length[k];
        for (float f : {0.0f, 0.12f, 0.3f, 0.5f, 0.7f, 0.88f}) stations.push_back(a + f * len);
    }
    const float bumpTo = total + kPadM;
    const float capLength = 0.75f * radius(total);
    // The pad's last full ring, from where the cap rounds off to its apex
    // exactly kPadM past the tip joint.
    const float capStart = bumpTo - capLength;
    stations.erase(
        std::remove_if(stations.begin(), stations.end(), [&](float s) { return s >= capStart; }),
        stations.end());
    stations.push_back(capStart);

    ChainProfile chain;
    chain.points = {fg.base - fg.dir * inside, fg.base, fg.base + fg.dir * joints[1],
                    fg.base + fg.dir * joints[2], fg.base + fg.dir * bumpTo};
    chain.bones = {0, firstBone, firstBone + 1, firstBone + 2};
    chain.blend = 0.35f * fg.length[2];
    std::vector<float> at{0.0f};
    for (float j : {0.0f, joints[1], joints[2], bumpTo}) at.push_back(j + inside);
    // The palm side of the finger is flatter than its back.
    const QVector3D palmNormal(0.0f, 0.0f, 1.0f);
    const QVector3D thicknessDir =
        (palmNormal - fg.dir * QVector3D::dotProduct(palmNormal, fg.dir)).normalized();
    std::vector<Ring> rings;
    Ring startRing;
    for (float s : stations) {
        Ring r;
        r.centre = fg.base + fg.dir * s;
        r.axis = fg.dir;
        r.thickness = thicknessDir;
        const float rad = radius(s);
        r.across = rad;
        r.thick = rad * (thumb ? 0.88f : 0.84f);
        r.t = (s + inside) / (bumpTo + inside);
        r.skin = chainSkin(chain, at, s + inside);
        if (rings.empty()) startRing = r;
        rings.push_back(r);
    }
    // Start cap buried in the palm, end cap rounding the fingertip.
    std::vector<Ring> all;
    addCap(all, startRing, -fg.dir, 0.6f * startRing.across, 3);
    std::reverse(all.begin(), all.end());
    all.insert(all.end(), rings.begin(), rings.end());
    addCap(all, rings.back(), fg.dir, capLength, 5);
    addSweep(p, all, 18, 0.9f);
}

// The palm: a rounded slab from the wrist to the knuckle ridge, wider at the
// knuckles, carried by the root.
void addPalm(PrimitiveDesc& p) {
    struct Station {
        float y, halfWidth, halfThick, xShift;
    };
    const Station st[] = {{-0.010f, 0.029f, 0.0125f, 0.000f}, {0.000f, 0.032f, 0.0132f, 0.000f},
                          {0.020f, 0.037f, 0.0138f, 0.001f},  {0.045f, 0.0405f, 0.0135f, 0.001f},
                          {0.068f, 0.0415f, 0.0125f, 0.001f}, {0.080f, 0.0405f, 0.0115f, 0.001f}};
    std::vector<Ring> rings;
    for (const Station& s : st) {
        Ring r;
        r.centre = QVector3D(s.xShift, s.y, 0.0015f);
        r.axis = QVector3D(0, 1, 0);
        r.thickness = QVector3D(0, 0, 1);
        r.across = s.halfWidth;
        r.thick = s.halfThick;
        r.t = (s.y + 0.02f) / 0.12f;
        r.skin = rigid(0);
        rings.push_back(r);
    }
    std::vector<Ring> all;
    addCap(all, rings.front(), QVector3D(0, -1, 0), 0.010f, 3);
    std::reverse(all.begin(), all.end());
    all.insert(all.end(), rings.begin(), rings.end());
    addCap(all, rings.back(), QVector3D(0, 1, 0), 0.016f, 5);
    addSweep(p, all, 28, 0.75f);
}

// Mirrors a right-hand primitive onto the left hand: x negated, windings
// turned so that faces still point outwards.
void mirrorX(PrimitiveDesc& p) {
    for (std::size_t i = 0; i < p.positions.size(); i += 3) {
        p.positions[i] = -p.positions[i];
        p.normals[i] = -p.normals[i];
    }
    for (std::size_t i = 0; i + 2 < p.indices.size(); i += 3)
        std::swap(p.indices[i + 1], p.indices[i + 2]);
}

}  // namespace

int handModelBoneNode(int bone) {
    return bone + 1;
}

ModelDesc handModel(const QString& style, bool right) {
    const float s = right ? 1.0f : -1.0f;
    // Metres; the skeleton style is stored in centimetres.
    const float unit = style == QLatin1String("bone") ? 100.0f : 1.0f;
    const std::string suffix = right ? "_r" : "_l";

    ModelDesc m;
    m.nodes.push_back({std::string("HandMesh") + suffix, -1, {}, {}, {1, 1, 1}, false});
    m.meshNode = 0;
    m.nodes.push_back({std::string(kHandNames[0]) + suffix, -1, {}, {}, {1, 1, 1}, false});
    for (int f = 0; f < 5; ++f) {
        const Finger& fg = kFingers[f];
        const QVector3D base(s * fg.base.x(), fg.base.y(), fg.base.z());
        const QVector3D dir(s * fg.dir.x(), fg.dir.y(), fg.dir.z());
        // Each finger bone points along its own +y, straight at the next joint.
        const QQuaternion r = QQuaternion::rotationTo(QVector3D(0, 1, 0), dir);
        for (int k = 0; k < 4; ++k) {
            NodeDesc n;
            n.name = std::string(kHandNames[1 + f * 4 + k]) + suffix;
            n.parent = k == 0 ? handModelBoneNode(0) : handModelBoneNode(f * 4 + k);
            n.translation = k == 0 ? base * unit : QVector3D(0.0f, fg.length[k - 1] * unit, 0.0f);
            if (k == 0) n.rotation = r;
            m.nodes.push_back(n);
        }
    }
    for (int b = 0; b < 21; ++b) m.skinJoints.push_back(handModelBoneNode(b));

    PrimitiveDesc p;
    p.jointComponentType = style == QLatin1String("mesh") ? 5121 : 5123;
    p.material = 0;
    addPalm(p);
    for (int f = 0; f < 5; ++f) addFinger(p, kFingers[f], 1 + f * 4, f == 0);
    if (!right) mirrorX(p);
    for (float& v : p.positions) v *= unit;
    m.primitives.push_back(std::move(p));

    MaterialDesc mat;
    if (style == QLatin1String("real")) {
        mat.baseColorTexture = 0;
        mat.metallic = 0.0;
        mat.roughness = 0.55;
        m.images.push_back({"Hand_BaseColor", pngImage(64, 64, 8, [](int x, int y) {
                                const float freckle = ((x * 7 + y * 13) % 17 == 0) ? 0.06f : 0.0f;
                                return QVector4D(0.91f - freckle, 0.72f - freckle, 0.60f - freckle,
                                                 1.0f);
                            })});
    } else if (style == QLatin1String("bone")) {
        mat.baseColorFactor = {0.93, 0.89, 0.78, 1.0};
        mat.metallic = 0.0;
        mat.roughness = 0.6;
    } else {
        mat.baseColorFactor = {0.80, 0.82, 0.86, 1.0};
        mat.metallic = 0.6;
        mat.roughness = 0.35;
    }
    m.materials.push_back(mat);
    return m;
}

namespace {

struct BodyBone {
    std::string name;
    std::string parent;
    QVector3D position;  // rest, centimetres, figure facing +z, y up
    QVector3D aim;       // where the bone's -z points
};

const char* const kFingerNames[5] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};

struct BodyHand {
    QVector3D bases[5];
    QVector3D dirs[5];
    float lengths[5][3];
};

BodyHand bodyHand(float s) {
    return {
        {{s * 70, 142, 3.5f},
         {s * 77, 143, 2.7f},
         {s * 77.5f, 143, 0.8f},
         {s * 77, 143, -1.0f},
         {s * 76, 143, -2.8f}},
        {QVector3D(s * 0.7f, 0, 0.7f).normalized(), {s, 0, 0}, {s, 0, 0}, {s, 0, 0}, {s, 0, 0}},
        {{3.5f, 3.0f, 2.5f}, {4, 2.5f, 2}, {4.5f, 2.8f, 2.2f}, {4.2f, 2.6f, 2}, {3.3f, 2, 1.8f}}};
}

std::vector<BodyBone> bodyBones() {
    std::vector<BodyBone> b;
    auto add = [&b](std::string name, std::string parent, QVector3D pos, QVector3D end) {
        b.push_back({std::move(name), std::move(parent), pos, end - pos});
    };
    add("Hips", "", {0, 95, 0}, {0, 105, 0});
    add("Spine", "Hips", {0, 105, 0}, {0, 117, 0});
    add("Spine1", "Spine", {0, 117, 0}, {0, 130, 0});
    add("Spine2", "Spine1", {0, 130, 0}, {0, 148, 0});
    add("Neck", "Spine2", {0, 148, 0}, {0, 157, 0});
    add("Head", "Neck", {0, 157, 0}, {0, 178, 0});
    for (int side = 0; side < 2; ++side) {
        const float s = side == 0 ? 1.0f : -1.0f;  // the figure's left is +x
        const std::string n = side == 0 ? "Left" : "Right";
        add(n + "Shoulder", "Spine2", {s * 3, 143, 0}, {s * 16, 143, 0});
        add(n + "Arm", n + "Shoulder", {s * 16, 143, 0}, {s * 44, 143, 0});
        add(n + "ForeArm", n + "Arm", {s * 44, 143, 0}, {s * 68, 143, 0});
        add(n + "Hand", n + "ForeArm", {s * 68, 143, 0}, {s * 68, 143, 0});
        const BodyHand h = bodyHand(s);
        for (int f = 0; f < 5; ++f) {
            QVector3D a = h.bases[f];
            for (int k = 0; k < 4; ++k) {
                const QVector3D e = k < 3 ? a + h.dirs[f] * h.lengths[f][k] : a;
                const std::string parent =
                    k == 0 ? n + "Hand" : n + "Hand" + kFingerNames[f] + std::to_string(k);
                add(n + "Hand" + kFingerNames[f] + std::to_string(k + 1), parent, a, e);
                if (k == 3) b.back().aim = h.dirs[f];
                a = e;
            }
        }
        add(n + "UpLeg", "Hips", {s * 9, 92, 0}, {s * 9, 50, 0});
        add(n + "Leg", n + "UpLeg", {s * 9, 50, 0}, {s * 9, 9, 0});
        add(n + "Foot", n + "Leg", {s * 9, 9, 0}, {s * 9, 3, 10});
        add(n + "ToeBase", n + "Foot", {s * 9, 3, 10}, {s * 9, 2, 17});
    }
    // The hand bone points along its forearm.
    for (BodyBone& bone : b)
        if (bone.aim.lengthSquared() < 1e-8f) {
            for (const BodyBone& p : b)
                if (p.name == bone.parent) bone.aim = p.aim;
        }
    return b;
}

// A limb or trunk as one tube through the given stations: (distance along
// the chain, half-width, half-thickness), with rounded ends of the given
// lengths.
struct Station {
    float s, across, thick;
};

void addChainPart(PrimitiveDesc& p, const ChainProfile& chain, const std::vector<Station>& stations,
                  const QVector3D& thicknessDir, float startCap, float endCap, int sides,
                  float exponent, const QVector3D& centreShift = QVector3D()) {
    ChainProfile c = chain;
    c.atJoint = 0.46f;
    const std::vector<float> at = chainDistances(c);
    std::vector<Ring> rings;
    for (const Station& st : stations) {
        Ring r = chainRing(c, at, st.s, thicknessDir);
        r.centre += centreShift;
        r.across = st.across;
        r.thick = st.thick;
        r.t = st.s / std::max(1e-6f, at.back());
        rings.push_back(r);
    }
    std::vector<Ring> all;
    if (startCap > 0.0f) {
        addCap(all, rings.front(), -rings.front().axis, startCap, 3);
        std::reverse(all.begin(), all.end());
    }
    all.insert(all.end(), rings.begin(), rings.end());
    if (endCap > 0.0f) addCap(all, rings.back(), rings.back().axis, endCap, 4);
    addSweep(p, all, sides, exponent);
}

}  // namespace

ModelDesc bodyModel() {
    const std::vector<BodyBone> bones = bodyBones();
    ModelDesc m;
    m.nodes.push_back({"Body", -1, {}, {}, {1, 1, 1}, false});
    m.meshNode = 0;
    std::vector<QQuaternion> globalRot;
    auto indexOf = [&bones](const std::string& name) {
        for (std::size_t i = 0; i < bones.size(); ++i)
            if (bones[i].name == name) return static_cast<int>(i);
        return -1;
    };
    for (const BodyBone& bone : bones) {
        const QQuaternion g = QQuaternion::rotationTo(QVector3D(0, 0, -1), bone.aim.normalized());
        globalRot.push_back(g);
        const int p = indexOf(bone.parent);
        NodeDesc n;
        n.name = bone.name;
        if (p < 0) {
            n.translation = bone.position;
            n.rotation = g;
        } else {
            const QQuaternion inv = globalRot[static_cast<std::size_t>(p)].conjugated();
            n.translation =
                inv.rotatedVector(bone.position - bones[static_cast<std::size_t>(p)].position);
            n.rotation = (inv * g).normalized();
            n.parent = p + 1;
        }
        m.nodes.push_back(n);
        m.skinJoints.push_back(static_cast<int>(m.nodes.size()) - 1);
    }
    auto at = [&](const std::string& name) {
        return bones[static_cast<std::size_t>(indexOf(name))].position;
    };

    PrimitiveDesc p;
    p.material = 0;
    // Trunk from the crotch to the base of the neck, hips and chest fuller
    // than the waist.
    {
        ChainProfile c;
        c.points = {{0, 84, 0},   at("Hips"), at("Spine"), at("Spine1"),
                    at("Spine2"), at("Neck"), {0, 151, 0}};
        c.bones = {indexOf("Hips"),   indexOf("Hips"),   indexOf("Spine"),
                   indexOf("Spine1"), indexOf("Spine2"), indexOf("Neck")};
        c.blend = 4.0f;
        addChainPart(p, c,
                     {{0, 15.5f, 10.5f},
                      {6, 17.2f, 11},
                      {11, 17.6f, 11.2f},
                      {21, 15.2f, 10},
                      {27, 14.3f, 9.6f},
                      {33, 14.5f, 10},
                      {40, 15.8f, 10.8f},
                      {46, 17, 11.2f},
                      {53, 18, 11},
                      {58, 17.5f, 10.2f},
                      {62, 15, 9},
                      {64, 11, 7.5f}},
                     QVector3D(0, 0, 1), 5.0f, 3.0f, 32, 0.75f);
    }
    // Neck and head.
    {
        ChainProfile c;
        c.points = {{0, 142, 0}, at("Neck"), at("Head"), {0, 176, 0}};
        c.bones = {indexOf("Neck"), indexOf("Neck"), indexOf("Head")};
        c.blend = 2.5f;
        addChainPart(p, c,
                     {{0, 5.6f, 5.4f},
                      {6, 5.4f, 5.2f},
                      {12, 5.2f, 5.0f},
                      {15.5f, 5.6f, 6.0f},
                      {17.5f, 7.2f, 8.0f},
                      {20.5f, 8.4f, 9.6f},
                      {24, 8.9f, 10.2f},
                      {28, 8.6f, 9.9f},
                      {31, 7.6f, 8.8f}},
                     QVector3D(0, 0, 1), 2.0f, 4.5f, 24, 1.0f, QVector3D(0, 0, 0.8f));
    }
    for (int side = 0; side < 2; ++side) {
        const float s = side == 0 ? 1.0f : -1.0f;
        const std::string n = side == 0 ? "Left" : "Right";
        // Arm from inside the shoulder to the wrist, the hand's palm over its end.
        {
            ChainProfile c;
            c.points = {{s * 7, 143, 0},
                        at(n + "Arm"),
                        at(n + "ForeArm"),
                        at(n + "Hand"),
                        {s * 70, 143, 0}};
            c.bones = {indexOf(n + "Shoulder"), indexOf(n + "Arm"), indexOf(n + "ForeArm"),
                       indexOf(n + "Hand")};
            c.blend = 3.0f;
            addChainPart(p, c,
                         {{0, 5.6f, 5.4f},
                          {5, 6.3f, 6.0f},
                          {9, 6.2f, 5.9f},
                          {14, 5.2f, 5.0f},
                          {22, 4.6f, 4.4f},
                          {30, 4.0f, 3.9f},
                          {37, 3.9f, 3.7f},
                          {42, 4.2f, 3.8f},
                          {50, 3.6f, 3.1f},
                          {57, 2.9f, 2.3f},
                          {61, 2.7f, 2.1f},
                          {63, 2.6f, 2.0f}},
                         QVector3D(0, 1, 0), 4.0f, 1.5f, 20, 1.0f);
        }
        {
            ChainProfile c;
            c.points = {{s * 66.5f, 142.7f, 0.2f}, {s * 76.5f, 142.9f, 0.0f}};
            c.bones = {indexOf(n + "Hand")};
            addChainPart(p, c,
                         {{0, 3.0f, 1.4f}, {4, 3.6f, 1.5f}, {8, 4.0f, 1.4f}, {10, 4.0f, 1.3f}},
                         QVector3D(0, 1, 0), 1.2f, 1.5f, 20, 0.6f);
        }
        const BodyHand h = bodyHand(s);
        for (int f = 0; f < 5; ++f) {
            ChainProfile c;
            const QVector3D d = h.dirs[f];
            const float* len = h.lengths[f];
            const float inside = f == 0 ? 2.0f : 1.5f;
            c.points = {h.bases[f] - d * inside, h.bases[f], h.bases[f] + d * len[0],
                        h.bases[f] + d * (len[0] + len[1]),
                        h.bases[f] + d * (len[0] + len[1] + len[2])};
            const std::string prefix = n + "Hand" + kFingerNames[f];
            c.bones = {indexOf(n + "Hand"), indexOf(prefix + "1"), indexOf(prefix + "2"),
                       indexOf(prefix + "3")};
            c.blend = 0.6f;
            const float r = f == 0 ? 1.0f : (f == 4 ? 0.7f : 0.8f);
            std::vector<Station> st;
            const float total = inside + len[0] + len[1] + len[2];
            for (int i = 0; i <= 12; ++i) {
                const float t = static_cast<float>(i) / 12.0f;
                const float rr = r * (1.1f - 0.3f * t);
                st.push_back({t * total, rr, rr * 0.85f});
            }
            // Thumb: rotated so that its flat side faces the palm.
            addChainPart(p, c, st, f == 0 ? QVector3D(s * 0.7f, 0, -0.7f) : QVector3D(0, 1, 0),
                         0.6f, 0.8f * r, 12, 1.0f);
        }
        // Leg from inside the hip to the ankle.
        {
            ChainProfile c;
            c.points = {
                {s * 9, 101, 0}, at(n + "UpLeg"), at(n + "Leg"), at(n + "Foot"), {s * 9, 7, 0}};
            c.bones = {indexOf("Hips"), indexOf(n + "UpLeg"), indexOf(n + "Leg"),
                       indexOf(n + "Foot")};
            c.blend = 4.0f;
            addChainPart(p, c,
                         {{0, 6.8f, 6.8f},
                          {9, 8.0f, 8.0f},
                          {20, 7.7f, 7.6f},
                          {33, 6.6f, 6.4f},
                          {44, 5.4f, 5.3f},
                          {51, 5.0f, 5.1f},
                          {57, 5.2f, 5.6f},
                          {66, 5.0f, 5.6f},
                          {76, 4.0f, 4.3f},
                          {86, 3.4f, 3.5f},
                          {92, 3.3f, 3.3f},
                          {94, 3.3f, 3.3f}},
                         QVector3D(0, 0, 1), 5.0f, 3.0f, 24, 1.0f);
        }
        // Foot from the heel to the toes.
        {
            ChainProfile c;
            c.points = {
                {s * 9, 4.2f, -5.5f}, {s * 9, 3.6f, 3.0f}, at(n + "ToeBase"), {s * 9, 2.2f, 17.5f}};
            c.bones = {indexOf(n + "Foot"), indexOf(n + "Foot"), indexOf(n + "ToeBase")};
            c.blend = 2.0f;
            addChainPart(p, c,
                         {{0, 3.2f, 3.4f},
                          {4, 3.6f, 3.8f},
                          {9, 3.9f, 3.0f},
                          {13, 4.2f, 2.4f},
                          {17, 4.1f, 1.9f},
                          {21, 3.6f, 1.5f},
                          {23, 3.2f, 1.4f}},
                         QVector3D(0, 1, 0), 2.0f, 2.0f, 20, 0.8f);
        }
    }
    m.primitives.push_back(std::move(p));
    MaterialDesc mat;
    mat.baseColorFactor = {0.62, 0.66, 0.72, 1.0};
    mat.metallic = 0.5;
    mat.roughness = 0.4;
    m.materials.push_back(mat);
    return m;
}

}  // namespace zeq::assetgen
