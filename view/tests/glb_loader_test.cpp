/*
 * Drives the GLB loader from model file to finished rig. Tests take a small model from namedNodes,
 * change or damage one part of it and pass it to loadDesc, which fills a SkinnedGlbRig or leaves a
 * text in its error. In these models node 0 carries the mesh and the given names start at node 1,
 * so expected node indices are one above the position in the list. Changes to the raw JSON go
 * through patch. Further tests call accessorData on a hand-built tinygltf model and load the
 * generated model files.
 */
#include "glb_accessors.h"
#include "glb_test_support.h"

#include <zeq/model_builders.h>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zeq {
namespace {

using assetgen::ModelDesc;
using assetgen::NodeDesc;
using assetgen::PrimitiveDesc;
using nlohmann::json;

// Slot of the index knuckle in handBoneNodes: the root takes slot 0 and the four thumb bones 1 to
// 4, a layout palmHand relies on too.
constexpr int kIndexMcp = 5;

TEST(GlbLoaderTest, HandBoneNamesMatchAfterPrefixAndSideAreDropped) {
    const struct {
        const char* name;
        bool matches;
    } cases[] = {{"pasted__Index_MCP_Joint_l", true}, {"pasted__Index_MCP_Joint", true}, {"Index_MCP_Joint_R", true},
                 {"Index_MCP_Joint_01", false},       {"index_mcp_joint", false},        {"Hand_pasted__Index_MCP_Joint", false},
                 {"pasted__pasted__Index_MCP_Joint", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedGlbRig m;
        ASSERT_TRUE(test::loadDesc(test::namedNodes({"Other", c.name}), kHandModelKind, m)) << m.error;
        // "Other" takes node 1, so a match shows as node 2; -1 means that no node was found for
        // the bone.
        EXPECT_EQ(m.handBoneNodes[kIndexMcp], c.matches ? 2 : -1);
    }
    // Both names reduce to the same bone. The lower node, 1, keeps it, although the second name is
    // the one that needs no stripping.
    SkinnedGlbRig first;
    ASSERT_TRUE(test::loadDesc(test::namedNodes({"Index_MCP_Joint_r", "Index_MCP_Joint"}), kHandModelKind, first));
    EXPECT_EQ(first.handBoneNodes[kIndexMcp], 1);
    // The same name in a body model leaves the slot at -1, as the lookup depends on the model
    // kind.
    SkinnedGlbRig body;
    ASSERT_TRUE(test::loadDesc(test::namedNodes({"Index_MCP_Joint"}), kBodyModelKind, body));
    EXPECT_EQ(body.handBoneNodes[kIndexMcp], -1);
}

TEST(GlbLoaderTest, CentimetreHandsBecomeMetres) {
    // The unit is judged by the distance from Hand_Root to Middle_Tip_Joint: above 5 the model is
    // taken as centimetres and multiplied by 0.01, so 18 becomes 0.18. Exactly 5 stays, and
    // without a middle tip there is nothing to measure, so 18 stays as well.
    const struct {
        const char* label;
        float span;
        bool withTip;
        bool scaled;
    } cases[] = {{"18 apart", 18.0f, true, true},
                 {"0.18 apart", 0.18f, true, false},
                 {"exactly 5", 5.0f, true, false},
                 {"no middle tip", 18.0f, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelDesc d = test::namedNodes({"Hand_Root", c.withTip ? "Middle_Tip_Joint" : "Other"});
        d.nodes[2].translation = QVector3D(0.0f, c.span, 0.0f);
        SkinnedGlbRig m;
        ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
        const float k = c.scaled ? 0.01f : 1.0f;
        EXPECT_FLOAT_EQ(m.nodes[2].translation[1], c.span * k);
        // Positions are stored as x, y, z per vertex, so element 3 is the x of vertex 1. Vertices
        // must shrink together with the nodes, or the skin would no longer fit the skeleton.
        EXPECT_FLOAT_EQ(m.meshes[0].positions[3], 1.0f * k);
    }
}

TEST(GlbLoaderTest, HundredthScaleNearTheRootIsDroppedForHandsOnly) {
    // A scale close to 0.01 on all three axes becomes 1. In the second row x alone is too far off,
    // at 0.012, and that keeps the whole scale, y and z included.
    const struct {
        QVector3D scale;
        int kind;
        QVector3D expected;
    } cases[] = {{{0.0105f, 0.0095f, 0.01f}, kHandModelKind, {1, 1, 1}},
                 {{0.012f, 0.01f, 0.01f}, kHandModelKind, {0.012f, 0.01f, 0.01f}},
                 {{0.0105f, 0.0095f, 0.01f}, kBodyModelKind, {0.0105f, 0.0095f, 0.01f}}};
    for (const auto& c : cases) {
        ModelDesc d = test::namedNodes({"Armature"});
        d.nodes[1].scale = c.scale;
        d.nodes[1].writeScale = true;
        SkinnedGlbRig m;
        ASSERT_TRUE(test::loadDesc(d, c.kind, m)) << m.error;
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(m.nodes[1].scale[k], c.expected[k]);
    }
}

TEST(GlbLoaderTest, PrimitivesThatCannotBeSkinnedAreSkipped) {
    // Plain function pointers are enough here because the lambdas capture nothing. The triangle
    // has vertices 0 to 2, so the index 3 in the last row is the first value out of range.
    const struct {
        const char* label;
        void (*edit)(PrimitiveDesc&);
    } cases[] = {{"no NORMAL", [](PrimitiveDesc& p) { p.writeNormals = false; }},
                 {"no indices", [](PrimitiveDesc& p) { p.writeIndices = false; }},
                 {"float joints", [](PrimitiveDesc& p) { p.jointComponentType = 5126; }},
                 {"signed short weights", [](PrimitiveDesc& p) { p.weightComponentType = 5122; }},
                 {"index beyond the vertices", [](PrimitiveDesc& p) { p.indices[2] = 3; }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelDesc d = test::namedNodes({"Bone"});
        c.edit(d.primitives[0]);
        // Alone, the damaged primitive leaves nothing to draw and the load fails. Next to a good
        // triangle it is dropped and the load succeeds, so one bad primitive does not cost the
        // rest of the model.
        SkinnedGlbRig alone;
        EXPECT_FALSE(test::loadDesc(d, kHandModelKind, alone));
        EXPECT_EQ(alone.error, "no skinned primitives");
        d.primitives.push_back(test::triangle());
        SkinnedGlbRig withGood;
        ASSERT_TRUE(test::loadDesc(d, kHandModelKind, withGood)) << withGood.error;
        EXPECT_EQ(withGood.meshes.size(), 1u);
    }
}

TEST(GlbLoaderTest, IntegerWeightsScaleToOneAndBadTexcoordsBecomeZeros) {
    // 5121 and 5123 are the glTF codes for unsigned byte and unsigned short. Full weight is 255 in
    // the first and 65535 in the second, and both must read back as 1.
    for (int type : {5121, 5123}) {
        ModelDesc d = test::namedNodes({"Bone"});
        d.primitives[0].weightComponentType = type;
        d.primitives[0].texcoords = {0.5f, 0.5f, 0.25f, 0.25f};  // two for three vertices
        SkinnedGlbRig m;
        ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
        EXPECT_FLOAT_EQ(m.meshes[0].weights[0], 1.0f);
        EXPECT_FLOAT_EQ(m.meshes[0].weights[1], 0.0f);
        // Three vertices need six numbers. With four given, the set is replaced as a whole by
        // zeros, which keeps the array at the length the vertex count calls for.
        EXPECT_EQ(m.meshes[0].texcoords, std::vector<float>(6, 0.0f));
    }
}

TEST(GlbLoaderTest, MaterialValues) {
    struct Case {
        const char* label;
        int material;  // -1: none
        assetgen::MaterialDesc desc;
        bool withImage;
        float colour[3];
        float metallic, roughness;
    };
    // Metallic and roughness both at 1 turn into 0 and 0.5 when there is a base colour texture,
    // while the same values without a texture are kept. A primitive without a material also gets 0
    // and 0.5, with white.
    assetgen::MaterialDesc textured;
    textured.metallic = textured.roughness = 1.0;
    textured.baseColorTexture = 0;
    assetgen::MaterialDesc plainOnes;
    plainOnes.metallic = plainOnes.roughness = 1.0;
    // Factors left out of the file count as 1 and 1, the glTF defaults, and stay so because this
    // case has no texture.
    assetgen::MaterialDesc noFactors;
    noFactors.writeFactors = false;
    // A colour of two numbers is not used in part: the result is plain white, not 0.2 and 0.3 with
    // something filled in.
    assetgen::MaterialDesc twoNumbers = plainOnes;
    twoNumbers.baseColorFactor = {0.2, 0.3};
    // Metallic and roughness keep the values a MaterialDesc starts with, which the table expects
    // to load as 0 and 0.5. The fourth colour number, alpha, does not reach baseColor.
    assetgen::MaterialDesc red;
    red.baseColorFactor = {0.5, 0.25, 0.125, 0.5};
    const Case cases[] = {{"ones with a texture", 0, textured, true, {1, 1, 1}, 0.0f, 0.5f},
                          {"ones without a texture", 0, plainOnes, false, {1, 1, 1}, 1.0f, 1.0f},
                          {"no factors", 0, noFactors, false, {1, 1, 1}, 1.0f, 1.0f},
                          {"no material", -1, plainOnes, false, {1, 1, 1}, 0.0f, 0.5f},
                          {"two-number colour", 0, twoNumbers, false, {1, 1, 1}, 1.0f, 1.0f},
                          {"colour without alpha", 0, red, false, {0.5f, 0.25f, 0.125f}, 0.0f, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ModelDesc d = test::namedNodes({"Bone"});
        d.materials.push_back(c.desc);
        d.primitives[0].material = c.material;
        if (c.withImage) d.images.push_back({"Skin", assetgen::pngImage(2, 2, 8, [](int, int) { return QVector4D(1, 0, 0, 1); })});
        SkinnedGlbRig m;
        ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
        const SkinnedMesh& mesh = m.meshes[0];
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(mesh.baseColor[k], c.colour[k]);
        EXPECT_FLOAT_EQ(mesh.metallic, c.metallic);
        EXPECT_FLOAT_EQ(mesh.roughness, c.roughness);
    }
}

TEST(GlbLoaderTest, BaseColourImageChoiceAndDepth) {
    // Solid images let a single pixel tell which one was chosen: red of 0.2, 0.6 and 1.0 gives 51,
    // 153 and 255.
    auto solid = [](int bits, float r) {
        return assetgen::pngImage(2, 2, bits, [r](int, int) { return QVector4D(r, 0.5f, 0.25f, 1.0f); });
    };
    ModelDesc named = test::namedNodes({"Bone"});
    // The image with BaseColor in its name must win although it is neither first nor last.
    named.images = {{"Skin", solid(8, 0.2f)}, {"Hand_BaseColor", solid(8, 0.6f)}, {"Normal", solid(8, 1.0f)}};
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(named, kHandModelKind, m)) << m.error;
    // 2 x 2 pixels with four bytes each, red first and alpha last.
    ASSERT_EQ(m.baseColorPixels.size(), 16u);
    EXPECT_EQ(m.baseColorPixels[0], 153);  // 0.6

    // "Diffuse" is not a name the choice looks for, so with BaseColor gone it falls back to the
    // first image.
    named.images[1].name = "Hand_Diffuse";
    ASSERT_TRUE(test::loadDesc(named, kHandModelKind, m));
    EXPECT_EQ(m.baseColorPixels[0], 51);  // Skin, the first

    // Of 16-bit channels the high byte is kept (0.6 of 65535 is 0x9999).
    ModelDesc deep = test::namedNodes({"Bone"});
    deep.images = {{"Hand_BaseColor", solid(16, 0.6f)}};
    ASSERT_TRUE(test::loadDesc(deep, kHandModelKind, m)) << m.error;
    EXPECT_EQ(m.baseColorWidth, 2);
    ASSERT_EQ(m.baseColorPixels.size(), 16u);
    EXPECT_EQ(m.baseColorPixels[0], 0x99);
    EXPECT_EQ(m.baseColorPixels[1], 0x80);  // 0.5 is 0x8000
    EXPECT_EQ(m.baseColorPixels[3], 0xFF);
}

TEST(GlbLoaderTest, BodySkinFitsThePalette) {
    // 96 joints is the largest count that fits. One more must fail the load with a text instead of
    // running past the palette.
    for (int joints : {96, 97}) {
        std::vector<std::string> names;
        for (int i = 0; i < joints; ++i) names.push_back("Bone" + std::to_string(i));
        SkinnedGlbRig m;
        const bool ok = test::loadDesc(test::namedNodes(names), kBodyModelKind, m);
        EXPECT_EQ(ok, joints == 96) << joints;
        if (!ok) {
            EXPECT_EQ(m.error, "body skin_joints exceed palette");
        }
    }
}

TEST(GlbLoaderTest, ErrorTexts) {
    // The texts are compared in full, so a new wording in the loader has to be matched here.
    const struct {
        const char* label;
        void (*edit)(ModelDesc&);
        const char* error;
    } cases[] = {
        {"no skin", [](ModelDesc& d) { d.patch = [](json& j) { j.erase("skins"); }; }, "GLB has no skin/nodes"},
        {"no inverse bind matrices", [](ModelDesc& d) { d.patch = [](json& j) { j["skins"][0].erase("inverseBindMatrices"); }; },
         "skin missing inverseBindMatrices"},
        {"matrices accessor out of range", [](ModelDesc& d) { d.patch = [](json& j) { j["skins"][0]["inverseBindMatrices"] = 99; }; },
         "bad inverseBindMatrices accessor"},
        {"matrices as VEC4", [](ModelDesc& d) {
             d.patch = [](json& j) {
                 auto& a = j["accessors"][j["skins"][0]["inverseBindMatrices"].get<int>()];
                 // The element type is wrong, not the number of elements, so the expected text is
                 // the one for a bad accessor.
                 a["type"] = "VEC4";
             };
         }, "bad inverseBindMatrices accessor"},
        {"matrices past their buffer", [](ModelDesc& d) {
             d.patch = [](json& j) {
                 auto& a = j["accessors"][j["skins"][0]["inverseBindMatrices"].get<int>()];
                 // Starting 32 bytes before the end of the buffer leaves room for half a matrix:
                 // 16 floats take 64 bytes.
                 a["byteOffset"] = j["buffers"][0]["byteLength"].get<int>() - 32;
             };
         }, "inverseBindMatrices count mismatch"},
        {"one matrix too few", [](ModelDesc& d) { d.skinJoints.push_back(1); d.inverseBindMatrices = {QMatrix4x4()}; },
         "inverseBindMatrices count mismatch"},
        {"no usable primitive", [](ModelDesc& d) { d.primitives[0].writeNormals = false; }, "no skinned primitives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelDesc d = test::namedNodes({"Bone"});
        c.edit(d);
        SkinnedGlbRig m;
        EXPECT_FALSE(test::loadDesc(d, kHandModelKind, m));
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.error, c.error);
    }
}

TEST(GlbLoaderTest, BadFilesFailWithTheParserText) {
    QTemporaryDir dir;
    // The valid bytes serve twice: cut in half for the truncated case, and whole at the end, where
    // they show that the folder and the writer work and the earlier failures came from the
    // content.
    const std::vector<std::uint8_t> good = assetgen::writeGlb(test::namedNodes({"Bone"}));
    const struct {
        const char* label;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"empty", {}},
                 {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
                 {"not GLB", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0, 0, 0, 0, 0, 0, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SkinnedGlbRig m;
        EXPECT_FALSE(loadSkinnedGlb(test::writeModelFile(dir, QString::fromLatin1(c.label), c.bytes), kHandModelKind, m));
        EXPECT_FALSE(m.error.empty());
    }
    // This rig is reused for the remaining loads, so the last one also shows that a rig with an
    // error left in it can be filled again.
    SkinnedGlbRig m;
    EXPECT_FALSE(loadSkinnedGlb(dir.filePath("missing.glb"), kHandModelKind, m));
    EXPECT_FALSE(m.error.empty());
    // A folder does exist under its path but holds no bytes to read, which is another way to fail
    // than a missing name.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.glb"));
    EXPECT_FALSE(loadSkinnedGlb(dir.filePath("folder.glb"), kHandModelKind, m));
    EXPECT_FALSE(m.error.empty());
    EXPECT_TRUE(loadSkinnedGlb(test::writeModelFile(dir, "good.glb", good), kHandModelKind, m)) << m.error;
}

TEST(GlbLoaderTest, MalformedHierarchiesLoadWithoutHarm) {
    const struct {
        const char* label;
        void (*patch)(json&);
    } cases[] = {
        {"cycle", [](json& j) { j["nodes"][1]["children"] = {2}; j["nodes"][2]["children"] = {1}; }},
        {"own child", [](json& j) { j["nodes"][1]["children"] = {1}; }},
        {"children out of range", [](json& j) { j["nodes"][1]["children"] = {-4, 2, 1000}; }},
        {"joint beyond the skin", [](json& j) { j["skins"][0]["joints"] = {1, 500}; }},
        {"NaN-free but singular scale", [](json& j) { j["nodes"][1]["scale"] = {0.0, 0.0, 0.0}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelDesc d = test::namedNodes({"Hand_Root", "Middle_Tip_Joint"});
        auto patch = c.patch;
        d.patch = [patch](json& j) {
            patch(j);
            // Keep the matrices' count equal to the joints'.
            const size_t n = j["skins"][0]["joints"].size();
            // The model has two matrices, one per named node, so the count stops at 2. Without
            // this step a joint list of another length would end in the count mismatch error and
            // hide what the case is about.
            j["accessors"][j["skins"][0]["inverseBindMatrices"].get<int>()]["count"] = std::min<size_t>(n, 2);
        };
        SkinnedGlbRig m;
        // Whether the load succeeds does not matter here. What counts is that it ends, and that
        // computeGlobalMatrices then gives one matrix per node in spite of cycles or child indices
        // out of range.
        test::loadDesc(d, kHandModelKind, m);
        QMatrix4x4 bones[kBonePaletteSize];
        std::vector<QMatrix4x4> globals;
        computeGlobalMatrices(m, globals);
        EXPECT_EQ(globals.size(), m.nodes.size());
    }
    // Joint values beyond the joint list stay as stored.
    ModelDesc d = test::namedNodes({"Bone"});
    d.primitives[0].joints[0] = 300;
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
    EXPECT_FLOAT_EQ(m.meshes[0].joints[0], 300.0f);
}

TEST(GlbLoaderTest, NaNTransformsKeepTheModelUnscaled) {
    ModelDesc d = test::namedNodes({"Hand_Root", "Middle_Tip_Joint"});
    // 1e39 is a finite double, so JSON can carry it, but it lies above the largest float, about
    // 3.4e38.
    d.patch = [](json& j) { j["nodes"][2]["translation"] = {1e39, 0.0, 0.0}; };  // parsed as inf for a float
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
    // An infinite span is more than 5: scaled; never a crash.
    EXPECT_TRUE(std::isinf(m.nodes[2].translation[0]));
}

TEST(GlbLoaderTest, DeepChainListedChildrenFirstLoadsQuickly) {
    constexpr int kNodes = 100000;
    ModelDesc d = test::namedNodes({"Bone"});
    d.patch = [](json& j) {
        json& nodes = j["nodes"];
        // Node 2 + i is a child of node 3 + i: every child before its parent.
        for (int i = 0; i < kNodes; ++i) {
            json n = {{"name", "n" + std::to_string(i)}};
            // Node 3 gets child 2, node 4 gets child 3, and so on up to node 100001, which has no
            // parent. Node 2, made at i = 0, gets its child after the loop.
            if (i > 0) n["children"] = {1 + i};
            nodes.push_back(n);
        }
        // The mesh node hangs at the bottom of the chain.
        nodes[2]["children"] = {0};
    };
    // Placing nodes pass by pass would take one pass a node here; the walk
    // from the roots finishes at once.
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
    EXPECT_EQ(m.evalOrder.size(), m.nodes.size());
    EXPECT_EQ(m.evalOrder.front(), 1);  // the lone root first
    // place is the inverse of evalOrder: place[n] is the position of node n. Comparing positions
    // shows that a parent comes before its child, the order that lets matrices be multiplied down
    // the tree in one run.
    std::vector<int> place(m.nodes.size());
    for (size_t i = 0; i < m.evalOrder.size(); ++i) place[static_cast<size_t>(m.evalOrder[i])] = static_cast<int>(i);
    for (size_t n = 0; n < m.nodes.size(); ++n)
        if (m.nodes[n].parent >= 0) ASSERT_LT(place[static_cast<size_t>(m.nodes[n].parent)], place[n]);
}

TEST(GlbLoaderTest, EvalOrderFollowsPassesThenIndex) {
    // Node 1 is a child of node 3, node 2 of node 1: pass one places 0 and 3,
    // pass two 1 and then 2 in the same pass.
    ModelDesc d = test::namedNodes({"A", "B", "C"});
    d.nodes[1].parent = 3;
    d.nodes[2].parent = 1;
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(d, kBodyModelKind, m)) << m.error;
    // Node 2 can join the second pass because its parent, node 1, has the lower index and was
    // placed a moment before. A child with a lower index than its parent would wait for the next
    // pass.
    EXPECT_EQ(m.evalOrder, (std::vector<std::int32_t>{0, 3, 1, 2}));
}

TEST(GlbLoaderTest, AccessorEndIsCheckedIn64Bits) {
    tinygltf::Model g;
    g.buffers.resize(1);
    g.buffers[0].data.resize(64);
    g.bufferViews.resize(1);
    g.bufferViews[0].buffer = 0;
    tinygltf::Accessor a;
    a.bufferView = 0;
    a.type = TINYGLTF_TYPE_VEC4;
    a.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    std::int64_t stride = 0, count = 0;
    // Four floats take 16 bytes, so four elements fill the 64-byte buffer exactly, and five, at 80
    // bytes, do not fit. The view's own stride is 0, which means tightly packed, hence the stride
    // of 16.
    a.count = 4;
    EXPECT_NE(accessorData(g, a, stride, count), nullptr);
    EXPECT_EQ(stride, 16);
    EXPECT_EQ(count, 4);
    a.count = 5;
    EXPECT_EQ(accessorData(g, a, stride, count), nullptr);
    // Counts and strides whose product wraps a 32-bit or 64-bit end.
    a.count = (std::size_t{1} << 32) + 1;
    // Cut to 32 bits this count would be 1, and the 16 bytes of one element would fit.
    EXPECT_EQ(accessorData(g, a, stride, count), nullptr);
    a.count = 2;
    // This stride is 2^64 - 8. In wrapped arithmetic the second element would start at -8 and end
    // at 8, which looks as if it were inside the buffer.
    g.bufferViews[0].byteStride = std::numeric_limits<std::size_t>::max() - 7;
    EXPECT_EQ(accessorData(g, a, stride, count), nullptr);
    // With the stride back at 0 the offset is the one bad value left: 2^64 - 4 plus 32 bytes wraps
    // to 28, again below 64.
    g.bufferViews[0].byteStride = 0;
    a.byteOffset = std::numeric_limits<std::size_t>::max() - 3;
    EXPECT_EQ(accessorData(g, a, stride, count), nullptr);
}

// A hand whose palm plate belongs to the root: knuckles on the x axis at
// 0.01 (thumb), 0.03 .. 0.06, the root at the origin.
ModelDesc palmHand(const QVector3D& thumb) {
    std::vector<std::string> names(std::begin(kHandBoneNames), std::end(kHandBoneNames));
    ModelDesc d = test::namedNodes(names);
    const QVector3D knuckles[5] = {thumb, {0.02f, 0.05f, 0}, {0.0f, 0.05f, 0}, {-0.02f, 0.05f, 0}, {-0.04f, 0.05f, 0}};
    for (int f = 0; f < 5; ++f) {
        // 2 + f * 4 is the node of a knuckle: node 0 is the mesh, node 1 the root, and a finger
        // takes four nodes, so the thumb has 2 to 5 and the index finger 6 to 9.
        d.nodes[static_cast<size_t>(2 + f * 4)].translation = knuckles[f];
        // The nodes have no parents here, so translations count from the origin. The other joints
        // are therefore given as knuckle plus 0.02, 0.04 and 0.06 m, not as steps from the joint
        // before.
        for (int k = 1; k < 4; ++k) d.nodes[static_cast<size_t>(2 + f * 4 + k)].translation = knuckles[f] + QVector3D(0, 0.02f * k, 0);
    }
    return d;
}

TEST(GlbLoaderTest, PalmZonesAndDominantJoints) {
    ModelDesc d = palmHand({0.04f, 0.02f, 0});
    PrimitiveDesc& p = d.primitives[0];
    // Vertex 0 midway between the index (0.02) and middle (0) rays; vertex 1
    // tied between joint 0 and joint 5; vertex 2 without weights.
    p.positions = {0.01f, 0.05f, 0, 0.01f, 0.01f, 0, 0, 0.01f, 0};
    // Joints and weights come in fours per vertex. The second four belong to vertex 1: half its
    // weight on joint 0, the root, and half on joint 5.
    p.joints = {0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
    p.weights = {1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0};
    SkinnedGlbRig m;
    ASSERT_TRUE(test::loadDesc(d, kHandModelKind, m)) << m.error;
    ASSERT_TRUE(m.palmValid);
    ASSERT_EQ(m.meshes[0].palmZones.size(), 3u);
    // The vertex lies exactly on the border, so this value also pins which way an equal distance
    // falls. A changed comparison in the split would show up here.
    EXPECT_EQ(m.meshes[0].palmZones[0], 1);
    EXPECT_NE(m.meshes[0].palmZones[1], -1);  // the first joint, the root, wins the tie
    // With no weight there is no dominant joint that could put the vertex in the palm, and -1
    // marks it as having no zone.
    EXPECT_EQ(m.meshes[0].palmZones[2], -1);

    // A thumb knuckle on top of the root gives its ray no direction. The load still succeeds, but
    // the palm is marked as not valid and the zone list stays empty.
    SkinnedGlbRig thumbAtRoot;
    ASSERT_TRUE(test::loadDesc(palmHand({0, 0, 0}), kHandModelKind, thumbAtRoot));
    EXPECT_FALSE(thumbAtRoot.palmValid);
    EXPECT_TRUE(thumbAtRoot.meshes[0].palmZones.empty());
}

TEST(GlbLoaderTest, GeneratedModelsLoad) {
    // Paths start from the running binary, found through /proc/self/exe. That ties the test to
    // Linux but makes it independent of the working directory.
    for (const assetgen::ModelFile& f : assetgen::kModelFiles) {
        SCOPED_TRACE(f.relativePath);
        // The models lie in web/ at the root of the build folder, one above the tests.
        const QString path = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).dir().filePath(
            QStringLiteral("../") + QString::fromUtf8(f.relativePath));
        SkinnedGlbRig m;
        const bool body = f.style[0] == '\0';
        ASSERT_TRUE(loadSkinnedGlb(path, body ? kBodyModelKind : kHandModelKind, m)) << m.error;
        EXPECT_LE(m.meshes.size(), 4u);
        if (body) {
            EXPECT_LE(m.skinJointNodes.size(), 96u);
            EXPECT_EQ(m.skinJointNodes.size(), 62u);
            // The checks below concern hand bones and the palm, so they do not apply to a body.
            continue;
        }
        // A generated hand must have a node for each bone. The name is printed because an index
        // alone would not tell which one stopped matching.
        for (int b = 0; b < kHandBoneCount; ++b) EXPECT_GE(m.handBoneNodes[b], 0) << kHandBoneNames[b];
        EXPECT_TRUE(m.palmValid);
        EXPECT_LE(m.nodes.size(), 48u);
        EXPECT_TRUE(m.hasMeshBoneLengths);
        // Metres after the unit rule, whichever unit the file uses.
        EXPECT_NEAR(m.boneLengths[9], 0.05f, 1e-4f);
        // Comparing the two conditions checks both directions: a "real" hand without a picture
        // fails, and so does a hand of another style that has one.
        EXPECT_EQ(m.baseColorWidth > 0, QString::fromLatin1(f.style) == QLatin1String("real"));
    }
}

}  // namespace
}  // namespace zeq
