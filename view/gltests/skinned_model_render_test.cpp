// Skinned hand and body models drawn with a real OpenGL 3.3 core context
// into an offscreen framebuffer: model pixels where the joints project, the
// fallbacks and their messages, reloads on style changes.

#include "gl_render_fixture.h"

#include <zeq/data_paths.h>
#include <zeq/glb_writer.h>
#include <zeq/model_builders.h>

#include <QFile>
#include <QTemporaryDir>

namespace zeq {
namespace {

using gltest::kBackground;
using gltest::kHeight;
using gltest::kWidth;
using gltest::Rgb;

// Shaded model surfaces and their edges land a few levels off flat colours.
bool nearShaded(const Rgb& a, const Rgb& b, int tolerance = 6) { return gltest::near(a, b, tolerance); }

const Rgb kDebugColours[] = {{136, 153, 170}, {143, 211, 255}, {255, 204, 102}};
const Rgb kBodyJoint{240, 192, 64};

// Works by exclusion: a pixel counts as model when it is neither background (within 2 levels) nor
// a debug colour (within 6). The body joint colour is not excluded, so body tests have to check
// for joint dots separately.
bool isModelPixel(const Rgb& c) {
    if (nearShaded(c, kBackground, 2)) return false;
    for (const Rgb& d : kDebugColours)
        if (nearShaded(c, d)) return false;
    return true;
}

// Global because Qt's message handler is a plain function pointer and cannot carry the fixture. It
// must be emptied for each test, since the counts would otherwise include earlier ones.
QStringList g_messages;
// Keeps the text only and passes nothing on, so captured messages show up in the test output only
// where an assertion prints them.
void collect(QtMsgType, const QMessageLogContext&, const QString& msg) { g_messages << msg; }

class SkinnedModelRenderTest : public gltest::RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this check
        // the next line would use a renderer that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(renderer_->skinProgramLinked());
        g_messages.clear();
        // Installed last, so whatever the base setup logs is not part of the counts.
        previous_ = qInstallMessageHandler(collect);
    }

    void TearDown() override {
        qInstallMessageHandler(previous_);
        RenderFixture::TearDown();
    }

    // Holds everything but page and hand style fixed, so differences between paints come from
    // those two, the pose or the model files.
    void configure(const QString& page, const QString& handStyle) {
        renderer_->applyViewConfig(page, false, false, false, "trackball", 0.8, handStyle, "flat", "none", false);
    }

    // Beside the vertical stick, still inside the joint dot.
    Rgb besideStick(const QVector3D& p) const { return pixel(project(p) + QPoint(2, 0)); }

    // Fingers up; the index finger may be bent sideways past the thumb.
    static HandFrameSnapshot ikHand(int hand, bool bentIndex) {
        HandFrameSnapshot s = fingersUpHand(hand);
        if (bentIndex) {
            // Moves joints 6, 7 and 8 and leaves joint 5 at the finger's base. With k = 1, 2, 3
            // their x becomes -0.05, -0.08 and -0.11, all at z = 0.03.
            for (int k = 1; k < 4; ++k) {
                float* j = s.jointPos[1 + 4 + k];
                j[0] = -0.02f - 0.03f * k;
                j[2] = 0.03f;
            }
        }
        return s;
    }

    // Matches by prefix, so a test can count one specific message and then the bare "[viz]" to
    // prove that no other was logged.
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& m : g_messages)
            if (m.startsWith(prefix)) ++n;
        return n;
    }

    QtMessageHandler previous_ = nullptr;
};

TEST_F(SkinnedModelRenderTest, MeshStylesDrawSkinnedHandsFollowingThePose) {
    const HandFrameSnapshot hand = ikHand(0, true);
    for (const char* style : {"mesh", "bone", "real"}) {
        SCOPED_TRACE(style);
        configure("glb", QString::fromLatin1(style));
        paint(QStringLiteral("mesh_hand_") + QLatin1String(style), hand);
        ASSERT_TRUE(renderer_->handModel(0).ready);
        EXPECT_EQ(renderer_->handModel(0).styleKey, QLatin1String(style));
        // Just inside the fingertips of the straight middle and the bent index finger.
        for (int tip : {12, 8, 20}) {
            // Steps a fifth of the way from the tip back to the joint before it, because the tip
            // itself may lie on the outline, where edge pixels mix with the background.
            const QVector3D inside = viewJoint(hand, tip) + 0.2f * (viewJoint(hand, tip - 1) - viewJoint(hand, tip));
            EXPECT_TRUE(isModelPixel(pixelAt(inside))) << tip << " " << pixelAt(inside);
        }
        // Where the index tip would be unbent there is nothing.
        EXPECT_TRUE(nearShaded(pixelAt(QVector3D(0.02f, 0.12f, 0.0f)), kBackground, 2)) << pixelAt(QVector3D(0.02f, 0.12f, 0.0f));
    }
    // Relies on "real" being the last style of the loop, as the slot holds one model at a time.
    EXPECT_TRUE(renderer_->handModel(0).baseColorTexture != nullptr);  // "real"
    EXPECT_EQ(count(QStringLiteral("[viz]")), 0) << g_messages.join('\n').toStdString();
}

TEST_F(SkinnedModelRenderTest, PalmReshapesOnlyOnMillimetreChangesAndNeverForReal) {
    configure("glb", "mesh");
    HandFrameSnapshot hand = ikHand(0, false);
    paint(QStringLiteral("palm_first"), hand);
    ASSERT_TRUE(renderer_->handModel(0).palm.valid);
    // Copied by value, since later paints may rewrite the slot's palm in place.
    const QVector3D first = renderer_->handModel(0).palm.points[4];
    hand.jointPos[17][0] -= 0.0005f;
    paint(QStringLiteral("palm_half_mm"), hand);
    EXPECT_EQ(renderer_->handModel(0).palm.points[4], first);
    // Adds to the earlier 0.5 mm, so the joint is now 2.5 mm from where the palm was last shaped.
    hand.jointPos[17][0] -= 0.002f;
    paint(QStringLiteral("palm_two_mm"), hand);
    EXPECT_NE(renderer_->handModel(0).palm.points[4], first);

    configure("glb", "real");
    paint(QStringLiteral("palm_real"), hand);
    EXPECT_FALSE(renderer_->handModel(0).palm.valid);
    const GpuSkinnedModel& slot = renderer_->handModel(0);
    // The uploaded positions must equal the loader's rest positions exactly, showing that no palm
    // deformation was applied.
    EXPECT_EQ(slot.meshes[0].positions, slot.model.meshes[0].positions);
}

TEST_F(SkinnedModelRenderTest, FailingHandModelsFallBackAndWarnOnce) {
    QTemporaryDir dir;
    assetgen::ModelDesc lacking = assetgen::handModel(QStringLiteral("mesh"), false);
    // Renaming two fingertip nodes leaves the file readable but makes two bone names impossible to
    // find, which gives the 2 in the expected message.
    lacking.nodes[static_cast<size_t>(assetgen::handModelBoneNode(8))].name = "Index_Tip";
    lacking.nodes[static_cast<size_t>(assetgen::handModelBoneNode(20))].name = "Pinky_End";
    const std::vector<std::uint8_t> bytes = assetgen::writeGlb(lacking);
    const QString lackingPath = dir.filePath(QStringLiteral("lacking.glb"));
    QFile f(lackingPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    f.close();
    const QString missing = dir.filePath(QStringLiteral("missing.glb"));
    // Gives each hand its own kind of failure: the left file parses but lacks bones, the right one
    // does not exist. The callback refers to locals, so painting has to stay within this test
    // body.
    renderer_->setModelPaths([&](int hand, const QString&) { return hand == 0 ? lackingPath : missing; }, {});
    configure("glb", "mesh");
    const HandFrameSnapshot left = ikHand(0, false), right = ikHand(1, false);
    // With the captured paint below, each broken model is met 101 times but may warn only once.
    for (int i = 0; i < 100; ++i) renderer_->paint(kWidth, kHeight, left, right);
    paint(QStringLiteral("fallback_hands"), left, right);
    EXPECT_EQ(count(QStringLiteral("[viz] GLB missing 2 SkHand bones in ") + lackingPath +
                    QStringLiteral(" — fallback debug rig")),
              1);
    EXPECT_EQ(count(QStringLiteral("[viz] GLB load failed ") + missing + QStringLiteral(": ")), 1);
    EXPECT_EQ(count(QStringLiteral("[viz]")), 2) << g_messages.join('\n').toStdString();
    EXPECT_FALSE(renderer_->handModel(0).ready);
    // The debug hand stands in: its wrist colour at the wrist (hands 0.15 m
    // to either side once both are drawn).
    EXPECT_TRUE(nearShaded(pixelAt(viewJoint(left, 0) + QVector3D(0.15f, 0, 0)), {143, 211, 255}))
        << pixelAt(viewJoint(left, 0) + QVector3D(0.15f, 0, 0));

    // A file that appears is loaded on the next paint.
    ASSERT_TRUE(QFile::copy(findAssetPath(QStringLiteral("web/SK_hand9/SK_hand9_r.glb")), missing));
    paint(QStringLiteral("fallback_then_model"), left, right);
    // The style and path have not changed since the failure, so only the file's appearance can
    // have caused this load.
    EXPECT_TRUE(renderer_->handModel(1).ready);
}

TEST_F(SkinnedModelRenderTest, UnlinkedSkinProgramDrawsDebugHands) {
    // Stands for a context whose vertex uniform space cannot hold 96 matrices.
    auto fresh = std::make_unique<HandSceneRenderer>([this] { return nowMs_; });
    // The call to an undeclared function keeps the shader from compiling. The source has to be
    // replaced before initializeGL, which builds the programs.
    fresh->setSkinVertexSource("#version 330 core\nvoid main() { undefined_call(); }\n");
    // Initialization still succeeds: losing the skin program costs the models, not the whole
    // renderer.
    ASSERT_TRUE(fresh->initializeGL());
    EXPECT_FALSE(fresh->skinProgramLinked());
    EXPECT_TRUE(g_messages.join('\n').contains(QStringLiteral("max vertex uniform components")))
        << g_messages.join('\n').toStdString();
    // The old renderer gives up its GL resources before the assignment destroys it. The new one
    // starts unconfigured, hence the configure call that follows.
    renderer_->releaseGL();
    renderer_ = std::move(fresh);
    configure("glb", "mesh");
    const HandFrameSnapshot left = ikHand(0, false);
    paint(QStringLiteral("mesh_without_skin_program"), left);
    EXPECT_FALSE(renderer_->handModel(0).ready);
    EXPECT_TRUE(nearShaded(pixelAt(viewJoint(left, 0)), {143, 211, 255})) << pixelAt(viewJoint(left, 0));
    configure("body", "mesh");
    renderer_->setBodyFilter("none");
    // Joints come with z up while the view has y up: the head at (0, 0, 1.6) is looked for at (0,
    // 1.6, 0). Parent -1 marks the root.
    renderer_->setBodyJoints(true, {{0.0f, 0.0f, 0.95f}, {0.0f, 0.0f, 1.6f}}, {-1, 0}, {"Waist", "Head"}, {});
    paint(QStringLiteral("body_without_skin_program"));
    EXPECT_TRUE(nearShaded(besideStick({0.0f, 1.6f, 0.0f}), kBodyJoint)) << besideStick({0.0f, 1.6f, 0.0f});
}

TEST_F(SkinnedModelRenderTest, StyleChangesReload) {
    const HandFrameSnapshot left = ikHand(0, false);
    QStringList loaded;
    renderer_->setModelPaths(
        [&](int hand, const QString& style) {
            loaded << style;
            return handModelAssetPath(hand, style);
        },
        {});
    for (const char* style : {"bone", "bone", "real", "real", "bone"}) {
        configure("glb", QString::fromLatin1(style));
        paint(QStringLiteral("style_") + QLatin1String(style), left);
        EXPECT_EQ(renderer_->handModel(0).styleKey, QLatin1String(style));
    }
    // Five paints ask for a path three times: a repeated style reuses the loaded model, while
    // returning to "bone" resolves it again because "real" had replaced it. The list also shows
    // that the undrawn right hand asks for nothing.
    EXPECT_EQ(loaded, (QStringList{"bone", "real", "bone"}));
}

TEST_F(SkinnedModelRenderTest, BodyModelStandsWhereTheSticksWere) {
    configure("body", "mesh");
    renderer_->setBodyFilter("none");
    const std::vector<QVector3D> joints{{0.0f, 0.0f, 0.95f}, {0.09f, 0.0f, 0.09f}, {0.0f, 0.0f, 1.6f}};
    renderer_->setBodyJoints(true, joints, {-1, 0, 0}, {"Waist", "LeftFoot", "Head"}, {});
    paint(QStringLiteral("body_model"));
    ASSERT_TRUE(renderer_->bodyModel().ready);
    EXPECT_EQ(count(QStringLiteral("[viz] body GLB SK_robot_4.glb verts=")), 1) << g_messages.join('\n').toStdString();
    EXPECT_TRUE(g_messages.join('\n').contains(QStringLiteral(" bones=62 hips=")));
    // Torso and head in view (y up), no joint dots of the stick figure.
    for (float y : {1.0f, 1.3f, 1.65f}) EXPECT_TRUE(isModelPixel(pixelAt({0, y, 0}))) << y << " " << pixelAt({0, y, 0});
    EXPECT_FALSE(nearShaded(besideStick({0.0f, 1.6f, 0.0f}), kBodyJoint));
    // Half a metre above the head joint must stay empty, which a model drawn far too large would
    // cover.
    EXPECT_TRUE(nearShaded(pixelAt({0.0f, 2.1f, 0.0f}), kBackground, 2));

    // After the GL resources go only the upload repeats, without a message.
    renderer_->releaseGL();
    ASSERT_TRUE(renderer_->initializeGL());
    // Drops the load message counted earlier, so the zero below covers the second upload alone.
    // Page, filter and joints are not set again and must survive releaseGL.
    g_messages.clear();
    paint(QStringLiteral("body_model_again"));
    EXPECT_TRUE(renderer_->bodyModel().ready);
    EXPECT_EQ(count(QStringLiteral("[viz]")), 0) << g_messages.join('\n').toStdString();

    // Other styles draw the sticks.
    configure("body", "debug");
    paint(QStringLiteral("body_sticks"));
    EXPECT_TRUE(nearShaded(besideStick({0.0f, 1.6f, 0.0f}), kBodyJoint)) << besideStick({0.0f, 1.6f, 0.0f});
}

TEST_F(SkinnedModelRenderTest, BrokenBodyFallsBackToSticksWithOneWarning) {
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("SK_robot_4.glb"));
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Eleven bytes, shorter than the 12-byte GLB header and without its magic, so loading fails at
    // the start.
    f.write("not a model");
    f.close();
    renderer_->setModelPaths({}, [&] { return broken; });
    // "real" asks for the body model just as "mesh" does, whereas "debug" goes straight to the
    // sticks.
    configure("body", "real");
    renderer_->setBodyFilter("none");
    renderer_->setBodyJoints(true, {{0.0f, 0.0f, 0.95f}, {0.0f, 0.0f, 1.6f}}, {-1, 0}, {"Waist", "Head"}, {});
    for (int i = 0; i < 20; ++i) renderer_->paint(kWidth, kHeight, {}, {});
    paint(QStringLiteral("body_broken"));
    EXPECT_EQ(count(QStringLiteral("[viz] body GLB load failed ") + broken + QStringLiteral(": ")), 1);
    EXPECT_TRUE(g_messages.join('\n').contains(QStringLiteral("— fallback sticks")));
    // The load failure and the fallback notice therefore belong to one message, logged once over
    // 21 paints.
    EXPECT_EQ(count(QStringLiteral("[viz]")), 1);
    EXPECT_TRUE(nearShaded(besideStick({0.0f, 1.6f, 0.0f}), kBodyJoint)) << besideStick({0.0f, 1.6f, 0.0f});
}

}  // namespace
}  // namespace zeq
