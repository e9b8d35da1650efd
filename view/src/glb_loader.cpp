/*
 * Turns a binary glTF into a SkinnedGlbRig, and holds the pose and direction helpers that work on
 * such a rig. Both load functions reset the rig, parse from a file or from memory and meet in
 * finishLoad, which hands the parsed model to buildModel. That fills nodes, evaluation order,
 * skin, meshes and base colour in turn, since later steps look up what earlier ones stored. A hand
 * then goes through unit conversion, rebinding and measuring, in that order. A failure goes
 * through fail, which sets the error text and clears ok but leaves the parts already filled in
 * place.
 */
#include <zeq/glb_loader.h>

#include "glb_accessors.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace zeq {

// The order is part of the contract: the root at 0, then four joints a finger ending in the tip,
// so tips fall on multiples of 4. measureHand, kPalmBones and kMiddleTipBone all count on these
// positions.
const char* const kHandBoneNames[kHandBoneCount] = {
    "Hand_Root",       "Thumb_Index_MCP_Joint", "Thumb_PIP_Joint",  "Thumb_DIP_Joint",  "Thumb_Tip_Joint",
    "Index_MCP_Joint", "Index_PIP_Joint",       "Index_DIP_Joint",  "Index_Tip_Joint",  "Middle_MCP_Joint",
    "Middle_PIP_Joint", "Middle_DIP_Joint",     "Middle_Tip_Joint", "Ring_MCP_Joint",   "Ring_PIP_Joint",
    "Ring_DIP_Joint",  "Ring_Tip_Joint",        "Pinky_MCP_Joint",  "Pinky_PIP_Joint",  "Pinky_DIP_Joint",
    "Pinky_Tip_Joint"};

namespace {

constexpr int kRootBone = 0;
constexpr int kMiddleTipBone = 12;
// A hand whose root and middle fingertip lie further apart than this many
// model units is taken to be stored in centimetres.
constexpr float kCentimetreHandSpan = 5.0f;
// The knuckles whose rays split the palm: thumb base, then index to little finger.
constexpr int kPalmBones[5] = {1, 5, 9, 13, 17};

// An unknown type gives 0, which makes the element size in accessorData 0 as well. Readers
// therefore compare the type and component type themselves before touching any element.
int componentsOf(int type) {
    switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    case TINYGLTF_TYPE_MAT2: return 4;
    case TINYGLTF_TYPE_MAT3: return 9;
    case TINYGLTF_TYPE_MAT4: return 16;
    default: return 0;
    }
}

int bytesOf(int componentType) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    case TINYGLTF_COMPONENT_TYPE_DOUBLE: return 8;
    default: return 0;
    }
}

// Offsets and strides come from the file and need not suit T's alignment, so the bytes are copied
// out instead of being read through a cast pointer.
template <typename T>
T readAt(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// The accessor at index with its data, when it has the given type, at least
// one element and reachable data.
const unsigned char* checkedAccessor(const tinygltf::Model& gltf, int index, int type, const tinygltf::Accessor** out,
                                     std::int64_t& stride, std::int64_t& count) {
    // An absent index is -1 in tinygltf, so it fails here like one past the end.
    if (index < 0 || index >= static_cast<int>(gltf.accessors.size())) return nullptr;
    const tinygltf::Accessor& a = gltf.accessors[static_cast<size_t>(index)];
    // A matching type fixes the number of components an element has. The component type is left to
    // the caller, because the readers accept different sets.
    if (a.type != type) return nullptr;
    const unsigned char* data = accessorData(gltf, a, stride, count);
    // An accessor without elements still yields a pointer from accessorData, so the count is
    // tested too; callers can rely on element 0.
    if (!data || count < 1) return nullptr;
    *out = &a;
    return data;
}

// Fills out with four floats a vertex. Integer weights are mapped to 0..1 by their largest value,
// so a byte of 51 becomes 0.2 and 255 becomes 1. The four are not rescaled to add up to 1.
bool readWeights(const tinygltf::Model& gltf, int index, std::vector<float>& out) {
    const tinygltf::Accessor* a = nullptr;
    std::int64_t stride = 0, count = 0;
    const unsigned char* d = checkedAccessor(gltf, index, TINYGLTF_TYPE_VEC4, &a, stride, count);
    if (!d) return false;
    const int ct = a->componentType;
    if (ct != TINYGLTF_COMPONENT_TYPE_FLOAT && ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
        ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT)
        return false;
    // accessorData has already held count to what the buffer can back, so a made-up count cannot
    // drive this allocation.
    out.resize(static_cast<size_t>(count) * 4);
    for (std::int64_t e = 0; e < count; ++e) {
        const unsigned char* p = d + e * stride;
        for (int k = 0; k < 4; ++k) {
            float v = 0.0f;
            if (ct == TINYGLTF_COMPONENT_TYPE_FLOAT) v = readAt<float>(p + 4 * k);
            else if (ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) v = static_cast<float>(p[k]) / 255.0f;
            else v = static_cast<float>(readAt<std::uint16_t>(p + 2 * k)) / 65535.0f;
            out[static_cast<size_t>(e) * 4 + k] = v;
        }
    }
    return true;
}

// Keeps joint numbers as floats; 65535 is the largest possible here and a float holds it exactly,
// so dominantJoint can turn them back into integers. They count within the skin's joint list, not
// within the nodes.
bool readJoints(const tinygltf::Model& gltf, int index, std::vector<float>& out) {
    const tinygltf::Accessor* a = nullptr;
    std::int64_t stride = 0, count = 0;
    const unsigned char* d = checkedAccessor(gltf, index, TINYGLTF_TYPE_VEC4, &a, stride, count);
    if (!d) return false;
    const int ct = a->componentType;
    if (ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) return false;
    out.resize(static_cast<size_t>(count) * 4);
    for (std::int64_t e = 0; e < count; ++e) {
        const unsigned char* p = d + e * stride;
        for (int k = 0; k < 4; ++k)
            out[static_cast<size_t>(e) * 4 + k] = ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE
                                                      ? static_cast<float>(p[k])
                                                      : static_cast<float>(readAt<std::uint16_t>(p + 2 * k));
    }
    return true;
}

// Widens all three index formats to 32 bits. Whether an index points at an existing vertex is
// checked in readPrimitive, once the vertex count is known.
bool readIndices(const tinygltf::Model& gltf, int index, std::vector<std::uint32_t>& out) {
    const tinygltf::Accessor* a = nullptr;
    std::int64_t stride = 0, count = 0;
    const unsigned char* d = checkedAccessor(gltf, index, TINYGLTF_TYPE_SCALAR, &a, stride, count);
    if (!d) return false;
    const int ct = a->componentType;
    if (ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE && ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
        ct != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)
        return false;
    out.resize(static_cast<size_t>(count));
    for (std::int64_t e = 0; e < count; ++e) {
        const unsigned char* p = d + e * stride;
        out[static_cast<size_t>(e)] = ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE    ? p[0]
                                      : ct == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? readAt<std::uint16_t>(p)
                                                                                     : readAt<std::uint32_t>(p);
    }
    return true;
}

void readTexcoords(const tinygltf::Model& gltf, const tinygltf::Primitive& prim, size_t vertices,
                   std::vector<float>& out) {
    // Filled first, so each early return below leaves two zeros a vertex and the array always
    // matches the vertex count. Missing or unsuitable texture coordinates thus do not reject the
    // primitive.
    out.assign(vertices * 2, 0.0f);
    const auto it = prim.attributes.find("TEXCOORD_0");
    if (it == prim.attributes.end()) return;
    const tinygltf::Accessor* a = nullptr;
    std::int64_t stride = 0, count = 0;
    const unsigned char* d = checkedAccessor(gltf, it->second, TINYGLTF_TYPE_VEC2, &a, stride, count);
    if (!d || a->componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || static_cast<size_t>(count) != vertices) return;
    for (std::int64_t e = 0; e < count; ++e) {
        out[static_cast<size_t>(e) * 2] = readAt<float>(d + e * stride);
        out[static_cast<size_t>(e) * 2 + 1] = readAt<float>(d + e * stride + 4);
    }
}

// False means the primitive cannot be drawn as a skinned mesh. The mesh may be partly filled by
// then, so the caller has to drop it.
bool readPrimitive(const tinygltf::Model& gltf, const tinygltf::Primitive& prim, SkinnedMesh& mesh) {
    const auto& at = prim.attributes;
    const auto pos = at.find("POSITION"), nrm = at.find("NORMAL"), jnt = at.find("JOINTS_0"),
               wgt = at.find("WEIGHTS_0");
    if (pos == at.end() || nrm == at.end() || jnt == at.end() || wgt == at.end() || prim.indices < 0) return false;
    if (!readVec3FloatAccessor(gltf, pos->second, mesh.positions) ||
        !readVec3FloatAccessor(gltf, nrm->second, mesh.normals) || !readWeights(gltf, wgt->second, mesh.weights) ||
        !readJoints(gltf, jnt->second, mesh.joints) || !readIndices(gltf, prim.indices, mesh.indices))
        return false;
    // All arrays must describe the same vertices: 300 position floats make v 100, which calls for
    // 300 normal floats and 400 joints and weights.
    const size_t v = mesh.positions.size() / 3;
    if (v < 1 || mesh.joints.size() != 4 * v || mesh.weights.size() != 4 * v || mesh.normals.size() != 3 * v)
        return false;
    // One index past the last vertex rejects the whole primitive, so later users can index the
    // vertex arrays without a check.
    if (std::any_of(mesh.indices.begin(), mesh.indices.end(), [v](std::uint32_t i) { return i >= v; })) return false;
    readTexcoords(gltf, prim, v, mesh.texcoords);
    return true;
}

void applyMaterial(const tinygltf::Model& gltf, int material, SkinnedMesh& mesh) {
    // Without a usable material the mesh keeps the colour and factors it was created with.
    if (material < 0 || material >= static_cast<int>(gltf.materials.size())) return;
    const tinygltf::PbrMetallicRoughness& pbr = gltf.materials[static_cast<size_t>(material)].pbrMetallicRoughness;
    // The glTF factor has four parts; the alpha is not taken over.
    if (pbr.baseColorFactor.size() >= 3)
        for (int k = 0; k < 3; ++k) mesh.baseColor[k] = static_cast<float>(pbr.baseColorFactor[static_cast<size_t>(k)]);
    mesh.metallic = static_cast<float>(pbr.metallicFactor);
    mesh.roughness = static_cast<float>(pbr.roughnessFactor);
    // Exporters that leave both factors at their defaults next to a colour
    // texture mean a plain dielectric, not polished metal.
    if (mesh.metallic > 0.99f && mesh.roughness > 0.99f && pbr.baseColorTexture.index >= 0) {
        mesh.metallic = 0.0f;
        mesh.roughness = 0.5f;
    }
}

// Picks one picture for the whole model, from the first material whatever the primitives use.
// Without a source there it falls back to an image with BaseColor in its name, then to the first
// image. The result points into gltf and lives only as long as that does.
const tinygltf::Image* baseColourImage(const tinygltf::Model& gltf) {
    int source = -1;
    if (!gltf.materials.empty()) {
        const int tex = gltf.materials[0].pbrMetallicRoughness.baseColorTexture.index;
        if (tex >= 0 && tex < static_cast<int>(gltf.textures.size())) source = gltf.textures[static_cast<size_t>(tex)].source;
    }
    // A source beyond the list ends the search with null; only a negative one goes on to the
    // fallbacks.
    if (source >= static_cast<int>(gltf.images.size())) return nullptr;
    if (source >= 0) return &gltf.images[static_cast<size_t>(source)];
    for (const tinygltf::Image& img : gltf.images)
        if (img.name.find("BaseColor") != std::string::npos) return &img;
    return gltf.images.empty() ? nullptr : &gltf.images.front();
}

void readBaseColour(const tinygltf::Model& gltf, SkinnedGlbRig& model) {
    const tinygltf::Image* img = baseColourImage(gltf);
    if (!img || img->width <= 0 || img->height <= 0 || img->image.empty()) return;
    // 8-bit channels are used as they are; of 16-bit ones the high byte is
    // kept; any other depth would be misread, so the model goes untextured.
    const int bytesPerChannel = img->bits == 8 ? 1 : img->bits == 16 ? 2 : 0;
    if (bytesPerChannel == 0) return;
    const size_t pixels = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
    const int comp = img->component;
    // Starts as all zeros. A picture with neither 3 nor 4 channels, or with too few bytes, keeps
    // them, yet its size is still recorded below.
    std::vector<std::uint8_t> rgba(pixels * 4, 0);
    // Dividing the byte count avoids a product that could overflow. With 3 channels of 16 bits a
    // pixel takes 6 bytes, so 600 bytes serve up to 100 pixels.
    if ((comp == 4 || comp == 3) && img->image.size() / (static_cast<size_t>(comp) * bytesPerChannel) >= pixels) {
        const unsigned char* src = img->image.data();
        for (size_t p = 0; p < pixels; ++p) {
            for (int c = 0; c < 4; ++c) {
                // Stands for the alpha when the source has only three channels, making the pixel
                // opaque.
                std::uint8_t v = 255;
                if (c < comp) {
                    const size_t at = (p * static_cast<size_t>(comp) + static_cast<size_t>(c)) * bytesPerChannel;
                    v = bytesPerChannel == 1 ? src[at] : static_cast<std::uint8_t>(readAt<std::uint16_t>(src + at) >> 8);
                }
                rgba[p * 4 + static_cast<size_t>(c)] = v;
            }
        }
    }
    model.baseColorPixels = std::move(rgba);
    model.baseColorWidth = img->width;
    model.baseColorHeight = img->height;
}

// Reduces an exported node name to the form in kHandBoneNames, so left and right hands share one
// table: pasted__Index_Tip_Joint_L becomes Index_Tip_Joint. The prefix is taken off once, the side
// letter in either case.
std::string handBoneName(std::string name) {
    if (name.rfind("pasted__", 0) == 0) name.erase(0, 8);
    if (name.size() >= 2 && name[name.size() - 2] == '_') {
        const char c = name.back();
        if (c == 'l' || c == 'L' || c == 'r' || c == 'R') name.resize(name.size() - 2);
    }
    return name;
}

// Every node after its parent: in pass order (a node is placed in the first
// pass that visits it with its parent placed), then by index within a pass.
// The pass of a node is its parent's, or one more when the parent has the
// higher index; found by one walk from the roots instead of repeated scans.
void buildEvalOrder(SkinnedGlbRig& model) {
    const int n = static_cast<int>(model.nodes.size());
    std::vector<std::vector<int>> children(static_cast<size_t>(n));
    std::vector<int> stack;
    // -1 marks a node the walk has not reached. Nodes whose parents form a loop have no root above
    // them, keep the -1 and stay out of evalOrder.
    std::vector<std::int64_t> pass(static_cast<size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
        const int p = model.nodes[static_cast<size_t>(i)].parent;
        if (p < 0) {
            pass[static_cast<size_t>(i)] = 0;
            stack.push_back(i);
        } else {
            children[static_cast<size_t>(p)].push_back(i);
        }
    }
    while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        for (int c : children[static_cast<size_t>(p)]) {
            // With parent 5 and child 2 the child must wait for the next pass. With parent 2 and
            // child 5 both share a pass, where index order already puts the parent first.
            pass[static_cast<size_t>(c)] = pass[static_cast<size_t>(p)] + (p > c ? 1 : 0);
            stack.push_back(c);
        }
    }
    model.evalOrder.clear();
    // Collected by rising index, which the stable sort keeps within a pass; an unstable sort could
    // put a child before its parent.
    for (int i = 0; i < n; ++i)
        if (pass[static_cast<size_t>(i)] >= 0) model.evalOrder.push_back(i);
    std::stable_sort(model.evalOrder.begin(), model.evalOrder.end(),
                     [&pass](int a, int b) { return pass[static_cast<size_t>(a)] < pass[static_cast<size_t>(b)]; });
}

QVector3D point(const QMatrix4x4& m) { return m.column(3).toVector3D(); }

// Index of the strongest of a vertex's four influences, first on ties; -1
// without a positive weight.
int dominantInfluence(const float* w) {
    int best = -1;
    // A NaN weight fails the first comparison and is passed over.
    for (int k = 0; k < 4; ++k)
        if (w[k] > 0.0f && (best < 0 || w[k] > w[best])) best = k;
    return best;
}

// Gives a place in the skin's joint list, or -1 when no weight is positive or the number does not
// fit an int. The upper end is not checked against the list, so callers must do that.
int dominantJoint(const SkinnedMesh& mesh, size_t v) {
    const int k = dominantInfluence(&mesh.weights[v * 4]);
    if (k < 0) return -1;
    // Adding a half before the cut rounds to the nearest integer.
    const float j = mesh.joints[v * 4 + static_cast<size_t>(k)] + 0.5f;
    // The range is tested before the cast because converting a float that does not fit an int is
    // undefined.
    return j >= 0.0f && j < 2147483647.0f ? static_cast<int>(j) : -1;
}

float segmentDistance2(const QVector3D& p, const QVector3D& a, const QVector3D& b) {
    const QVector3D d = b - a;
    const float len2 = QVector3D::dotProduct(d, d);
    float t = 0.0f;
    // t is the foot of the perpendicular as a share of the segment, held to its ends. For a
    // (0,0,0), b (0,2,0) and p (1,3,0) it is 1.5, cut to 1, and the squared distance is 2. A
    // segment of almost no length keeps t at 0 and acts as the point a.
    if (len2 > 1e-12f) t = std::clamp(QVector3D::dotProduct(p - a, d) / len2, 0.0f, 1.0f);
    return (p - (a + d * t)).lengthSquared();
}

// Brings a hand stored in centimetres to a hundredth of its numbers. A 0.01 scale near the root is
// removed first, otherwise it would hide the true span and the hand could be shrunk twice. A hand
// 18 units long under such a scale then measures 18, exceeds the limit of 5 and ends up 0.18 long.
void normaliseUnits(SkinnedGlbRig& model) {
    for (GlbNode& node : model.nodes) {
        // Covers the roots and their direct children; a 0.01 scale deeper down is left alone.
        const bool nearRoot = node.parent < 0 || model.nodes[static_cast<size_t>(node.parent)].parent < 0;
        const bool centi = std::all_of(node.scale, node.scale + 3, [](float s) { return std::fabs(s - 0.01f) <= 0.001f; });
        if (nearRoot && centi) std::fill(node.scale, node.scale + 3, 1.0f);
    }
    // The span needs both bones; without them the numbers stay as stored, apart from the scales
    // reset above.
    if (model.handBoneNodes[kRootBone] < 0 || model.handBoneNodes[kMiddleTipBone] < 0) return;
    std::vector<QMatrix4x4> globals;
    computeGlobalMatrices(model, globals);
    const float span = (handBonePosition(model, globals, kRootBone) - handBonePosition(model, globals, kMiddleTipBone)).length();
    if (!(span > kCentimetreHandSpan) && !std::isnan(span)) return;
    // Translations and positions must shrink together or the skin would part from its bones. The
    // inverse bind matrices still hold the old units here; buildModel works them out again from
    // the new globals.
    for (GlbNode& node : model.nodes)
        for (float& t : node.translation) t *= 0.01f;
    for (SkinnedMesh& mesh : model.meshes)
        for (float& p : mesh.positions) p *= 0.01f;
}

// Derives bone lengths, palm directions and palm zones from the rest pose. The globals must be
// computed after normaliseUnits and the inverse bind matrices renewed from them, or the lengths
// would mix units.
void measureHand(SkinnedGlbRig& model, const std::vector<QMatrix4x4>& globals) {
    auto present = [&model](int b) { return model.handBoneNodes[static_cast<size_t>(b)] >= 0; };
    auto pos = [&](int b) { return handBonePosition(model, globals, b); };

    for (int bone = 0; bone < kHandBoneCount; ++bone) {
        const bool chainMember = bone != 0 && bone % 4 != 0;  // not the root, not a tip
        // The next bone in the table is the next joint of the same finger, so bone 5 is measured
        // to 6, and 7 to the tip 8.
        if (chainMember && present(bone) && present(bone + 1))
            model.boneLengths[bone] = (pos(bone) - pos(bone + 1)).length();
    }
    // The joint distances serve as the fallback for bones that the skin gives no usable reach
    // below.
    std::copy(std::begin(model.boneLengths), std::end(model.boneLengths), model.meshBoneLengths);

    if (present(0) && present(9) && present(5) && present(17)) {
        const QMatrix4x4& root = globals[static_cast<size_t>(model.handBoneNodes[0])];
        // Normalising the columns takes the root's scale out of its axes. The palm directions are
        // then stored relative to the root, not to the scene.
        const QVector3D x = root.column(0).toVector3D().normalized();
        const QVector3D y = root.column(1).toVector3D().normalized();
        const QVector3D z = root.column(2).toVector3D().normalized();
        model.palmForward = directionInBasis(x, y, z, pos(9) - pos(0));
        model.palmAcross = directionInBasis(x, y, z, pos(17) - pos(5));
    }

    // Bone lengths as the skin shows them: how far along its own y axis the
    // vertices a bone carries reach.
    const int nodeCount = static_cast<int>(model.nodes.size());
    const int jointCount = static_cast<int>(model.skinJointNodes.size());
    float extent[kHandBoneCount] = {};
    bool unmatched[kHandBoneCount] = {};
    // A negative node can equal the mark of a bone that has no node, so callers must make sure the
    // node is a real one.
    auto boneOfNode = [&model](int node) {
        for (int b = 0; b < kHandBoneCount; ++b)
            if (model.handBoneNodes[static_cast<size_t>(b)] == node) return b;
        return -1;
    };
    for (const SkinnedMesh& mesh : model.meshes) {
        const size_t v = mesh.positions.size() / 3;
        for (size_t i = 0; i < v; ++i) {
            // Each vertex counts for its strongest joint alone, so skin blended between two bones
            // does not lengthen both.
            const int j = dominantJoint(mesh, i);
            if (j < 0 || j >= jointCount) continue;
            const int node = model.skinJointNodes[static_cast<size_t>(j)];
            if (node < 0 || node >= nodeCount) continue;
            const int b = boneOfNode(node);
            if (b >= 0) {
                if (j < static_cast<int>(model.inverseBindMatrices.size())) {
                    const QVector3D p(mesh.positions[i * 3], mesh.positions[i * 3 + 1], mesh.positions[i * 3 + 2]);
                    // The inverse bind matrix takes the vertex into the bone's own space, where y
                    // is the distance along the bone. Starting from 0, vertices behind the joint
                    // add nothing.
                    extent[b] = std::max(extent[b], model.inverseBindMatrices[static_cast<size_t>(j)].map(p).y());
                }
            } else {
                // The joint is no hand bone. When it hangs directly below one, it carries part of
                // that bone's skin, so the bone's measured reach would be too short and is given
                // up for the joint distance.
                const int pb = boneOfNode(model.nodes[static_cast<size_t>(node)].parent);
                if (pb >= 0 && model.nodes[static_cast<size_t>(node)].parent >= 0) unmatched[pb] = true;
            }
        }
    }
    for (int b = 0; b < kHandBoneCount; ++b) {
        // The lower limit also leaves out bones that carry no vertices, whose extent is still 0.
        if (!unmatched[b] && extent[b] > 1e-6f) {
            model.meshBoneLengths[b] = extent[b];
            model.hasMeshBoneLengths = true;
        }
    }

    const int palmBones[6] = {0, 1, 5, 9, 13, 17};
    // Point 0 is the root and point i + 1 belongs to kPalmBones[i]. A missing bone gives a zero
    // vector here, which the presence test below sorts out.
    for (int i = 0; i < 6; ++i) model.palmPoints[i] = pos(palmBones[i]);
    // Zones need a root that is a skin joint, plus five knuckles that exist and lie at least
    // 0.0001 units from it; a shorter ray would have no usable direction.
    model.palmValid = model.handBoneSkinJoints[0] != -1;
    for (int i = 0; i < 5 && model.palmValid; ++i) {
        model.palmValid = present(kPalmBones[i]) && (model.palmPoints[i + 1] - model.palmPoints[0]).lengthSquared() >= 1e-8f;
    }
    if (!model.palmValid) return;
    for (SkinnedMesh& mesh : model.meshes) {
        const size_t v = mesh.positions.size() / 3;
        // -1 stays on vertices that the root does not carry. The others get the number of the
        // nearest ray, from 0 for the thumb to 4 for the little finger.
        mesh.palmZones.assign(v, -1);
        if (mesh.joints.size() < 4 * v || mesh.weights.size() < 4 * v) continue;
        for (size_t i = 0; i < v; ++i) {
            if (dominantJoint(mesh, i) != model.handBoneSkinJoints[0]) continue;
            const QVector3D p(mesh.positions[i * 3], mesh.positions[i * 3 + 1], mesh.positions[i * 3 + 2]);
            float best = 1e30f;
            int zone = -1;
            for (int r = 0; r < 5; ++r) {
                float d2 = segmentDistance2(p, model.palmPoints[0], model.palmPoints[r + 1]);
                if (r == 0) d2 = std::min(d2, 1e30f);
                // The first ray is taken whatever its distance, so a root vertex always gets a
                // zone. Equal distances stay with the lower ray.
                if (zone < 0 || d2 < best) {
                    best = d2;
                    zone = r;
                }
            }
            mesh.palmZones[i] = zone;
        }
    }
}

// Returns false so that a caller can record the error and leave in one statement.
bool fail(SkinnedGlbRig& model, std::string error) {
    model.error = std::move(error);
    model.ok = false;
    return false;
}

bool buildModel(const tinygltf::Model& gltf, SkinnedGlbRig& model) {
    if (gltf.skins.empty() || gltf.nodes.empty()) return fail(model, "GLB has no skin/nodes");
    const int nodeCount = static_cast<int>(gltf.nodes.size());
    model.nodes.resize(gltf.nodes.size());
    for (size_t i = 0; i < gltf.nodes.size(); ++i) {
        const tinygltf::Node& src = gltf.nodes[i];
        GlbNode& n = model.nodes[i];
        n.name = src.name;
        // tinygltf leaves these arrays empty when the file does not give them; the node then keeps
        // its default.
        if (src.translation.size() == 3)
            for (int k = 0; k < 3; ++k) n.translation[k] = static_cast<float>(src.translation[static_cast<size_t>(k)]);
        // glTF stores x, y, z, w, while QQuaternion takes the scalar first.
        if (src.rotation.size() == 4)
            n.rotation = QQuaternion(static_cast<float>(src.rotation[3]), static_cast<float>(src.rotation[0]),
                                     static_cast<float>(src.rotation[1]), static_cast<float>(src.rotation[2]));
        if (src.scale.size() == 3)
            for (int k = 0; k < 3; ++k) n.scale[k] = static_cast<float>(src.scale[static_cast<size_t>(k)]);
    }
    // glTF lists children, the rig needs parents. Child numbers out of range are ignored, and of
    // two nodes claiming the same child the later one wins. This must be done before
    // buildEvalOrder reads the parents.
    for (int i = 0; i < nodeCount; ++i)
        for (int c : gltf.nodes[static_cast<size_t>(i)].children)
            if (c >= 0 && c < nodeCount) model.nodes[static_cast<size_t>(c)].parent = i;
    buildEvalOrder(model);

    const bool hand = model.kind == kHandModelKind;
    if (hand) {
        for (int b = 0; b < kHandBoneCount; ++b) {
            // The first node with a matching name wins; a bone without a match keeps its default
            // entry.
            for (int i = 0; i < nodeCount; ++i) {
                if (handBoneName(model.nodes[static_cast<size_t>(i)].name) == kHandBoneNames[b]) {
                    model.handBoneNodes[static_cast<size_t>(b)] = i;
                    break;
                }
            }
        }
    }

    // Only the first skin is used, and the joint numbers of all meshes are read against it.
    const tinygltf::Skin& skin = gltf.skins.front();
    if (skin.inverseBindMatrices < 0) return fail(model, "skin missing inverseBindMatrices");
    if (skin.inverseBindMatrices >= static_cast<int>(gltf.accessors.size())) return fail(model, "bad inverseBindMatrices accessor");
    const tinygltf::Accessor& ibm = gltf.accessors[static_cast<size_t>(skin.inverseBindMatrices)];
    if (ibm.type != TINYGLTF_TYPE_MAT4 || ibm.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT)
        return fail(model, "bad inverseBindMatrices accessor");
    std::int64_t stride = 0, count = 0;
    const unsigned char* ibmData = accessorData(gltf, ibm, stride, count);
    if (!ibmData || count != static_cast<std::int64_t>(skin.joints.size()))
        return fail(model, "inverseBindMatrices count mismatch");
    // The order must stay as in the file, since vertices name their joints by place in this list.
    // The node numbers are not checked here, so later uses test them against the node count.
    model.skinJointNodes.assign(skin.joints.begin(), skin.joints.end());
    model.inverseBindMatrices.resize(static_cast<size_t>(count));
    for (std::int64_t j = 0; j < count; ++j) {
        float m[16];
        std::memcpy(m, ibmData + j * stride, sizeof m);
        // glTF stores column-major; this constructor reads rows.
        model.inverseBindMatrices[static_cast<size_t>(j)] = QMatrix4x4(m).transposed();
    }
    for (int b = 0; b < kHandBoneCount; ++b) {
        const int node = model.handBoneNodes[static_cast<size_t>(b)];
        if (node < 0) continue;
        const auto it = std::find(model.skinJointNodes.begin(), model.skinJointNodes.end(), node);
        // Stores where the bone stands in the joint list, the form in which vertices refer to it.
        if (it != model.skinJointNodes.end())
            model.handBoneSkinJoints[static_cast<size_t>(b)] = static_cast<std::int32_t>(it - model.skinJointNodes.begin());
    }

    for (int i = 0; i < nodeCount; ++i) {
        const tinygltf::Node& node = gltf.nodes[static_cast<size_t>(i)];
        // A node counts only with both a mesh and a skin. A mesh used by two such nodes is read
        // twice.
        if (node.mesh < 0 || node.mesh >= static_cast<int>(gltf.meshes.size()) || node.skin < 0) continue;
        for (const tinygltf::Primitive& prim : gltf.meshes[static_cast<size_t>(node.mesh)].primitives) {
            SkinnedMesh mesh;
            // An unusable primitive is skipped without an error; loading fails only when none is
            // left.
            if (!readPrimitive(gltf, prim, mesh)) continue;
            applyMaterial(gltf, prim.material, mesh);
            if (model.firstSkinnedNode < 0) model.firstSkinnedNode = i;
            model.meshes.push_back(std::move(mesh));
        }
    }
    if (model.meshes.empty()) return fail(model, "no skinned primitives");
    readBaseColour(gltf, model);

    // Must come before the globals are computed, as it changes the scales and translations they
    // are built from.
    if (hand) normaliseUnits(model);
    std::vector<QMatrix4x4> globals;
    computeGlobalMatrices(model, globals);
    if (hand) {
        // A hand is bound anew to its rest pose: each inverse bind matrix becomes the inverse of
        // its joint's global, so the two cancel out at rest and match the converted units. A joint
        // that cannot be inverted keeps the matrix from the file.
        const size_t n = std::min(model.inverseBindMatrices.size(), model.skinJointNodes.size());
        for (size_t j = 0; j < n; ++j) {
            const int node = model.skinJointNodes[j];
            if (node < 0 || node >= nodeCount) continue;
            bool invertible = false;
            const QMatrix4x4 inv = globals[static_cast<size_t>(node)].inverted(&invertible);
            if (invertible) model.inverseBindMatrices[j] = inv;
        }
        measureHand(model, globals);
    } else if (model.skinJointNodes.size() > static_cast<size_t>(kBonePaletteSize)) {
        return fail(model, "body skin_joints exceed palette");
    }
    // Set last, so ok is true only when each step before it has passed.
    model.ok = true;
    return true;
}

// Common end of both load functions. The parser's own message, or that of a caught exception, goes
// before the general text.
bool finishLoad(bool parsed, const std::string& err, const tinygltf::Model& gltf, SkinnedGlbRig& model) {
    if (!parsed) return fail(model, err.empty() ? std::string("LoadBinaryFromFile failed") : err);
    return buildModel(gltf, model);
}

}  // namespace

// The pointer leads into the buffer held by gltf, so it is good only while that model lives
// unchanged.
const unsigned char* accessorData(const tinygltf::Model& gltf, const tinygltf::Accessor& accessor, std::int64_t& stride,
                                  std::int64_t& count) {
    // Cleared first, so a refused accessor leaves zeros and not old values.
    stride = 0;
    count = 0;
    if (accessor.bufferView < 0 || accessor.bufferView >= static_cast<int>(gltf.bufferViews.size())) return nullptr;
    const tinygltf::BufferView& view = gltf.bufferViews[static_cast<size_t>(accessor.bufferView)];
    if (view.buffer < 0 || view.buffer >= static_cast<int>(gltf.buffers.size())) return nullptr;
    const std::vector<unsigned char>& buffer = gltf.buffers[static_cast<size_t>(view.buffer)].data;
    const std::uint64_t elementBytes =
        static_cast<std::uint64_t>(componentsOf(accessor.type)) * static_cast<std::uint64_t>(bytesOf(accessor.componentType));
    // A byteStride of 0 means the elements are packed without gaps.
    const std::uint64_t step = view.byteStride != 0 ? static_cast<std::uint64_t>(view.byteStride) : elementBytes;
    const std::uint64_t n = accessor.count;
    const std::uint64_t size = buffer.size();
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Testing against the difference keeps the sum of both offsets from wrapping.
    if (view.byteOffset > kMax || accessor.byteOffset > kMax - view.byteOffset) return nullptr;
    const std::uint64_t start = view.byteOffset + accessor.byteOffset;
    if (start >= size || step > kMax || n > kMax) return nullptr;
    if (n > 0) {
        // start + (n - 1) * step + elementBytes <= size, without wrapping.
        const std::uint64_t room = size - start;
        if (elementBytes > room) return nullptr;
        // The last element needs only its own bytes, not a full stride. With 100 bytes, start 40
        // and step and element of 12, room is 60 and (60 - 12) / 12 gives 4, so 5 elements fit and
        // end exactly at 100.
        if (n - 1 > 0 && step > 0 && n - 1 > (room - elementBytes) / step) return nullptr;
    }
    stride = static_cast<std::int64_t>(step);
    count = static_cast<std::int64_t>(n);
    return buffer.data() + start;
}

bool readVec3FloatAccessor(const tinygltf::Model& gltf, int accessorIndex, std::vector<float>& out) {
    const tinygltf::Accessor* a = nullptr;
    std::int64_t stride = 0, count = 0;
    const unsigned char* d = checkedAccessor(gltf, accessorIndex, TINYGLTF_TYPE_VEC3, &a, stride, count);
    if (!d || a->componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) return false;
    out.resize(static_cast<size_t>(count) * 3);
    for (std::int64_t e = 0; e < count; ++e) std::memcpy(&out[static_cast<size_t>(e) * 3], d + e * stride, 12);
    return true;
}

bool loadSkinnedGlb(const QString& path, int kind, SkinnedGlbRig& model) {
    model = SkinnedGlbRig();
    model.kind = kind;
    // The parser sizes its read buffer from a seek to the end, which on a
    // folder yields a nonsense length; only regular files are handed to it.
    const QFileInfo info(path);
    // A path that does not exist passes on purpose, so that the parser reports it.
    if (info.exists() && !info.isFile())
        return fail(model, "Failed to read file: " + path.toUtf8().toStdString() + ": not a regular file");
    tinygltf::TinyGLTF loader;
    tinygltf::Model gltf;
    std::string err, warn;
    bool parsed = false;
    try {
        parsed = loader.LoadBinaryFromFile(&gltf, &err, &warn, path.toUtf8().toStdString());
    } catch (const std::exception& e) {
        // parsed is still false after a throw, so finishLoad turns the text into an ordinary load
        // error.
        err = e.what();
    }
    return finishLoad(parsed, err, gltf, model);
}

bool loadSkinnedGlbFromMemory(const unsigned char* data, std::size_t size, int kind, SkinnedGlbRig& model) {
    model = SkinnedGlbRig();
    model.kind = kind;
    // The parser takes the size as an unsigned int; a larger one would be cut to its low bits and
    // only part of the data read.
    if (size > std::numeric_limits<unsigned int>::max()) return fail(model, "GLB too large");
    tinygltf::TinyGLTF loader;
    tinygltf::Model gltf;
    std::string err, warn;
    bool parsed = false;
    try {
        parsed = loader.LoadBinaryFromMemory(&gltf, &err, &warn, data, static_cast<unsigned int>(size));
    } catch (const std::exception& e) {
        err = e.what();
    }
    return finishLoad(parsed, err, gltf, model);
}

void computeGlobalMatrices(const SkinnedGlbRig& model, std::vector<QMatrix4x4>& globals) {
    // Nodes left out of evalOrder keep this identity matrix.
    globals.assign(model.nodes.size(), QMatrix4x4());
    for (int n : model.evalOrder) {
        const GlbNode& node = model.nodes[static_cast<size_t>(n)];
        QMatrix4x4 local;
        // Each call multiplies on the right, so a point is scaled first, then rotated, then moved,
        // as glTF defines it.
        local.translate(node.translation[0], node.translation[1], node.translation[2]);
        local.rotate(node.rotation);
        local.scale(node.scale[0], node.scale[1], node.scale[2]);
        // evalOrder puts a parent before its children, so its matrix is final when it is used
        // here.
        globals[static_cast<size_t>(n)] = node.parent < 0 ? local : globals[static_cast<size_t>(node.parent)] * local;
    }
}

// A bone that is unknown or has no node gives the zero vector, which looks like a bone at the
// origin. Where that matters, test handBoneNodes first.
QVector3D handBonePosition(const SkinnedGlbRig& model, const std::vector<QMatrix4x4>& globals, int bone) {
    if (bone < 0 || bone >= kHandBoneCount) return {};
    const int node = model.handBoneNodes[static_cast<size_t>(bone)];
    if (node < 0 || node >= static_cast<int>(globals.size())) return {};
    return point(globals[static_cast<size_t>(node)]);
}

namespace {
// Dividing by the largest component keeps the squares from overflowing or vanishing. For (3e-25,
// 4e-25, 0) the squares would be lost in a float, but the scaled vector (0.75, 1, 0) has length
// 1.25, giving 5e-25.
float safeLength(const QVector3D& v) {
    const float m = std::max({std::fabs(v.x()), std::fabs(v.y()), std::fabs(v.z())});
    if (!(m > 0.0f)) return 0.0f;
    const QVector3D r = v / m;
    return m * std::sqrt(QVector3D::dotProduct(r, r));
}
}  // namespace

// Takes the rotation out of a matrix that may also scale or mirror. The columns are brought to
// unit length, which removes the scale; one of almost no length is left as it is.
QQuaternion properRotationFromMatrix(const QMatrix4x4& m) {
    QVector3D c[3];
    for (int k = 0; k < 3; ++k) {
        c[k] = m.column(k).toVector3D();
        const float len = safeLength(c[k]);
        if (len > 1e-8f) c[k] /= len;
    }
    // A negative triple product means the axes are mirrored, which no quaternion can express.
    // Turning the third axis round cures it: a scale of (1, 1, -1) ends as no rotation.
    if (QVector3D::dotProduct(QVector3D::crossProduct(c[0], c[1]), c[2]) < 0.0f) c[2] = -c[2];
    QMatrix3x3 r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) r(row, col) = c[col][row];
    return QQuaternion::fromRotationMatrix(r).normalized();
}

// Gives the direction of v as its parts along three axes, which should have unit length and be at
// right angles. With the standard axes (0, 2, 0) becomes (0, 1, 0).
QVector3D directionInBasis(const QVector3D& axisX, const QVector3D& axisY, const QVector3D& axisZ, QVector3D v) {
    const float len2 = v.lengthSquared();
    if (len2 > 1e-12f) {
        const float len = std::sqrt(len2);
        // A vector already near unit length is not divided again, and one of 0.00001 or shorter
        // keeps its length, so the result is not always a unit vector.
        if (std::fabs(len - 1.0f) > 0.00001f && len > 0.00001f) v /= len;
    }
    return {QVector3D::dotProduct(v, axisX), QVector3D::dotProduct(v, axisY), QVector3D::dotProduct(v, axisZ)};
}

}  // namespace zeq
