#include <zeq/model_builders.h>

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

const char* const kHandNames[21] = {
    "Hand_Root",       "Thumb_Index_MCP_Joint", "Thumb_PIP_Joint",  "Thumb_DIP_Joint",  "Thumb_Tip_Joint",
    "Index_MCP_Joint", "Index_PIP_Joint",       "Index_DIP_Joint",  "Index_Tip_Joint",  "Middle_MCP_Joint",
    "Middle_PIP_Joint", "Middle_DIP_Joint",     "Middle_Tip_Joint", "Ring_MCP_Joint",   "Ring_PIP_Joint",
    "Ring_DIP_Joint",  "Ring_Tip_Joint",        "Pinky_MCP_Joint",  "Pinky_PIP_Joint",  "Pinky_DIP_Joint",
    "Pinky_Tip_Joint"};

constexpr int kPrismSides = 8;

// Appends a closed tapered prism around the segment a..b, every vertex
// carried by one joint.
void addPrism(PrimitiveDesc& p, const QVector3D& a, const QVector3D& b, float r0, float r1, int joint) {
    const QVector3D axis = (b - a).normalized();
    QVector3D u = QVector3D::crossProduct(axis, std::fabs(axis.z()) < 0.9f ? QVector3D(0, 0, 1) : QVector3D(1, 0, 0)).normalized();
    const QVector3D v = QVector3D::crossProduct(axis, u);
    auto vertex = [&](const QVector3D& pos, const QVector3D& n, float s, float t) {
        p.positions.insert(p.positions.end(), {pos.x(), pos.y(), pos.z()});
        p.normals.insert(p.normals.end(), {n.x(), n.y(), n.z()});
        p.texcoords.insert(p.texcoords.end(), {s, t});
        p.joints.insert(p.joints.end(), {static_cast<std::uint16_t>(joint), 0, 0, 0});
        p.weights.insert(p.weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
        return static_cast<std::uint32_t>(p.positions.size() / 3 - 1);
    };
    const std::uint32_t first = static_cast<std::uint32_t>(p.positions.size() / 3);
    for (int i = 0; i < kPrismSides; ++i) {
        const float ang = 6.2831853f * static_cast<float>(i) / kPrismSides;
        const QVector3D radial = u * std::cos(ang) + v * std::sin(ang);
        vertex(a + radial * r0, radial, static_cast<float>(i) / kPrismSides, 0.0f);
        vertex(b + radial * r1, radial, static_cast<float>(i) / kPrismSides, 1.0f);
    }
    for (int i = 0; i < kPrismSides; ++i) {
        const std::uint32_t a0 = first + 2 * static_cast<std::uint32_t>(i), b0 = a0 + 1;
        const std::uint32_t a1 = first + 2 * static_cast<std::uint32_t>((i + 1) % kPrismSides), b1 = a1 + 1;
        p.indices.insert(p.indices.end(), {a0, a1, b1, a0, b1, b0});
    }
    const std::uint32_t ca = vertex(a, -axis, 0.5f, 0.0f), cb = vertex(b, axis, 0.5f, 1.0f);
    for (int i = 0; i < kPrismSides; ++i) {
        const std::uint32_t a0 = first + 2 * static_cast<std::uint32_t>(i);
        const std::uint32_t a1 = first + 2 * static_cast<std::uint32_t>((i + 1) % kPrismSides);
        p.indices.insert(p.indices.end(), {ca, a1, a0, cb, a0 + 1, a1 + 1});
    }
}

// A flat plate spanning the rectangle lo..hi in the plane of axes ax and ay
// (thickness along their cross product), as a grid so that its vertices can
// be moved one by one.
void addPlate(PrimitiveDesc& p, const QVector3D& origin, const QVector3D& ax, const QVector3D& ay, float width,
              float length, float thickness, int joint) {
    constexpr int kGrid = 6;
    const QVector3D n = QVector3D::crossProduct(ax, ay).normalized();
    for (int side = 0; side < 2; ++side) {
        const float sign = side == 0 ? 1.0f : -1.0f;
        const std::uint32_t first = static_cast<std::uint32_t>(p.positions.size() / 3);
        for (int j = 0; j <= kGrid; ++j)
            for (int i = 0; i <= kGrid; ++i) {
                const float s = static_cast<float>(i) / kGrid, t = static_cast<float>(j) / kGrid;
                const QVector3D pos = origin + ax * (width * (s - 0.5f)) + ay * (length * t) + n * (sign * thickness * 0.5f);
                p.positions.insert(p.positions.end(), {pos.x(), pos.y(), pos.z()});
                p.normals.insert(p.normals.end(), {sign * n.x(), sign * n.y(), sign * n.z()});
                p.texcoords.insert(p.texcoords.end(), {s, t});
                p.joints.insert(p.joints.end(), {static_cast<std::uint16_t>(joint), 0, 0, 0});
                p.weights.insert(p.weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
            }
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                const std::uint32_t a = first + static_cast<std::uint32_t>(j * (kGrid + 1) + i);
                const std::uint32_t b = a + 1, c = a + kGrid + 1, d = c + 1;
                p.indices.insert(p.indices.end(), {a, b, d, a, d, c});
            }
    }
}

struct Finger {
    QVector3D base;
    QVector3D dir;
    float length[3];
    float radius;
};

}  // namespace

int handModelBoneNode(int bone) { return bone + 1; }

ModelDesc handModel(const QString& style, bool right) {
    const float s = right ? 1.0f : -1.0f;
    // Metres; the skeleton style is stored in centimetres.
    const float unit = style == QLatin1String("bone") ? 100.0f : 1.0f;
    const Finger fingers[5] = {
        {{s * 0.022f, 0.022f, 0.006f}, QVector3D(s * 0.75f, 0.66f, 0.12f).normalized(), {0.036f, 0.030f, 0.026f}, 0.0105f},
        {{s * 0.030f, 0.090f, 0.0f}, QVector3D(s * 0.08f, 1.0f, 0.0f).normalized(), {0.045f, 0.027f, 0.022f}, 0.0092f},
        {{s * 0.010f, 0.095f, 0.0f}, QVector3D(0.0f, 1.0f, 0.0f), {0.050f, 0.030f, 0.024f}, 0.0094f},
        {{-s * 0.010f, 0.090f, 0.0f}, QVector3D(-s * 0.05f, 1.0f, 0.0f).normalized(), {0.046f, 0.028f, 0.022f}, 0.0090f},
        {{-s * 0.029f, 0.082f, 0.0f}, QVector3D(-s * 0.10f, 1.0f, 0.0f).normalized(), {0.036f, 0.022f, 0.020f}, 0.0082f}};
    const std::string suffix = right ? "_r" : "_l";

    ModelDesc m;
    m.nodes.push_back({std::string("HandMesh") + suffix, -1, {}, {}, {1, 1, 1}, false});
    m.meshNode = 0;
    m.nodes.push_back({std::string(kHandNames[0]) + suffix, -1, {}, {}, {1, 1, 1}, false});
    for (int f = 0; f < 5; ++f) {
        const Finger& fg = fingers[f];
        // Each finger bone points along its own +y, straight at the next joint.
        const QQuaternion r = QQuaternion::rotationTo(QVector3D(0, 1, 0), fg.dir);
        for (int k = 0; k < 4; ++k) {
            NodeDesc n;
            n.name = std::string(kHandNames[1 + f * 4 + k]) + suffix;
            n.parent = k == 0 ? handModelBoneNode(0) : handModelBoneNode(f * 4 + k);
            n.translation = k == 0 ? fg.base * unit : QVector3D(0.0f, fg.length[k - 1] * unit, 0.0f);
            if (k == 0) n.rotation = r;
            m.nodes.push_back(n);
        }
    }
    for (int b = 0; b < 21; ++b) m.skinJoints.push_back(handModelBoneNode(b));

    PrimitiveDesc p;
    p.jointComponentType = style == QLatin1String("mesh") ? 5121 : 5123;
    p.material = 0;
    addPlate(p, QVector3D(0.0f, -0.008f, 0.0f) * unit, QVector3D(1, 0, 0), QVector3D(0, 1, 0), 0.082f * unit,
             0.100f * unit, 0.022f * unit, 0);
    for (int f = 0; f < 5; ++f) {
        const Finger& fg = fingers[f];
        QVector3D a = fg.base;
        for (int k = 0; k < 3; ++k) {
            // The last segment reaches 3 mm past the tip joint: the fingertip pad.
            const QVector3D b = a + fg.dir * fg.length[k];
            const QVector3D end = k == 2 ? b + fg.dir * 0.003f : b;
            const float r0 = fg.radius * (1.0f - 0.1f * k), r1 = fg.radius * (0.9f - 0.1f * k);
            addPrism(p, a * unit, end * unit, r0 * unit, r1 * unit, 1 + f * 4 + k);
            a = b;
        }
    }
    m.primitives.push_back(std::move(p));

    MaterialDesc mat;
    if (style == QLatin1String("real")) {
        mat.baseColorTexture = 0;
        mat.metallic = 0.0;
        mat.roughness = 0.55;
        m.images.push_back({"Hand_BaseColor", pngImage(64, 64, 8, [](int x, int y) {
                                const float freckle = ((x * 7 + y * 13) % 17 == 0) ? 0.06f : 0.0f;
                                return QVector4D(0.91f - freckle, 0.72f - freckle, 0.60f - freckle, 1.0f);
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
    float radius0, radius1;
    QVector3D end;  // end of its mesh segment; equal to position for none
};

std::vector<BodyBone> bodyBones() {
    std::vector<BodyBone> b;
    auto add = [&b](std::string name, std::string parent, QVector3D pos, QVector3D end, float r0, float r1) {
        QVector3D aim = end - pos;
        b.push_back({std::move(name), std::move(parent), pos, aim, r0, r1, end});
    };
    add("Hips", "", {0, 95, 0}, {0, 105, 0}, 14, 13);
    add("Spine", "Hips", {0, 105, 0}, {0, 117, 0}, 13, 13);
    add("Spine1", "Spine", {0, 117, 0}, {0, 130, 0}, 13, 14);
    add("Spine2", "Spine1", {0, 130, 0}, {0, 148, 0}, 14, 12);
    add("Neck", "Spine2", {0, 148, 0}, {0, 157, 0}, 5, 5);
    add("Head", "Neck", {0, 157, 0}, {0, 178, 0}, 9, 8);
    for (int side = 0; side < 2; ++side) {
        const float s = side == 0 ? 1.0f : -1.0f;  // the figure's left is +x
        const std::string n = side == 0 ? "Left" : "Right";
        add(n + "Shoulder", "Spine2", {s * 3, 143, 0}, {s * 16, 143, 0}, 5, 5);
        add(n + "Arm", n + "Shoulder", {s * 16, 143, 0}, {s * 44, 143, 0}, 5, 4);
        add(n + "ForeArm", n + "Arm", {s * 44, 143, 0}, {s * 68, 143, 0}, 4, 3);
        add(n + "Hand", n + "ForeArm", {s * 68, 143, 0}, {s * 68, 143, 0}, 0, 0);
        const char* fingerNames[5] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
        const QVector3D bases[5] = {{s * 70, 142, 3.5f}, {s * 77, 143, 2.7f}, {s * 77.5f, 143, 0.8f}, {s * 77, 143, -1.0f},
                                    {s * 76, 143, -2.8f}};
        const QVector3D dirs[5] = {QVector3D(s * 0.7f, 0, 0.7f).normalized(), {s, 0, 0}, {s, 0, 0}, {s, 0, 0}, {s, 0, 0}};
        const float lengths[5][3] = {{3.5f, 3.0f, 2.5f}, {4, 2.5f, 2}, {4.5f, 2.8f, 2.2f}, {4.2f, 2.6f, 2}, {3.3f, 2, 1.8f}};
        for (int f = 0; f < 5; ++f) {
            QVector3D a = bases[f];
            for (int k = 0; k < 4; ++k) {
                const QVector3D e = k < 3 ? a + dirs[f] * lengths[f][k] : a;
                const std::string parent = k == 0 ? n + "Hand" : n + "Hand" + fingerNames[f] + std::to_string(k);
                add(n + "Hand" + fingerNames[f] + std::to_string(k + 1), parent, a, e, 0.8f, 0.7f);
                if (k == 3) b.back().aim = dirs[f];
                a = e;
            }
        }
        add(n + "UpLeg", "Hips", {s * 9, 92, 0}, {s * 9, 50, 0}, 8, 6);
        add(n + "Leg", n + "UpLeg", {s * 9, 50, 0}, {s * 9, 9, 0}, 6, 4.5f);
        add(n + "Foot", n + "Leg", {s * 9, 9, 0}, {s * 9, 3, 10}, 4, 3.5f);
        add(n + "ToeBase", n + "Foot", {s * 9, 3, 10}, {s * 9, 2, 17}, 3.5f, 3);
    }
    // The hand bone has no segment of its own (its plate is added apart);
    // it points along its forearm.
    for (BodyBone& bone : b)
        if (bone.aim.lengthSquared() < 1e-8f) {
            for (const BodyBone& p : b)
                if (p.name == bone.parent) bone.aim = p.aim;
        }
    return b;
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
            n.translation = inv.rotatedVector(bone.position - bones[static_cast<std::size_t>(p)].position);
            n.rotation = (inv * g).normalized();
            n.parent = p + 1;
        }
        m.nodes.push_back(n);
        m.skinJoints.push_back(static_cast<int>(m.nodes.size()) - 1);
    }

    PrimitiveDesc p;
    p.material = 0;
    for (std::size_t i = 0; i < bones.size(); ++i) {
        const BodyBone& bone = bones[i];
        if ((bone.end - bone.position).lengthSquared() > 1e-6f)
            addPrism(p, bone.position, bone.end, bone.radius0, bone.radius1, static_cast<int>(i));
        if (bone.name.size() == 8 && bone.name.substr(bone.name.size() - 4) == "Hand") {
            const float s = bone.position.x() > 0 ? 1.0f : -1.0f;
            // Palm plate from the wrist to the knuckles, palm down.
            addPlate(p, bone.position + QVector3D(0, 0, 0.5f), QVector3D(0, 0, 1), QVector3D(s, 0, 0), 7.5f, 9.0f, 2.4f,
                     static_cast<int>(i));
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
