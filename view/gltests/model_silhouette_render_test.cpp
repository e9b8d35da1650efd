// The generated hand and body models, drawn at the view's default camera in
// a natural pose: each must show as one connected shape (a finger, a limb or
// the head floating apart from the rest shows as a second region) and cover
// the places where its parts must be.

#include "gl_render_fixture.h"

#include <zeq/body_rig.h>
#include <zeq/data_paths.h>
#include <zeq/glb_loader.h>

#include <QQuaternion>

#include <algorithm>
#include <map>
#include <vector>

namespace zeq {
namespace {

using gltest::kBackground;
using gltest::kHeight;
using gltest::kWidth;
using gltest::near;
using gltest::Rgb;

// Sizes of the 8-connected regions of pixels that differ from the
// background, largest first.
std::vector<int> regionSizes(const QImage& image) {
    const int w = image.width(), h = image.height();
    std::vector<char> fg(static_cast<size_t>(w * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb c = image.pixel(x, y);
            fg[static_cast<size_t>(y * w + x)] =
                !near({qRed(c), qGreen(c), qBlue(c)}, kBackground, 2);
        }
    std::vector<int> sizes;
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (!fg[static_cast<size_t>(start)]) continue;
        int n = 0;
        stack.push_back(start);
        fg[static_cast<size_t>(start)] = 0;
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            ++n;
            const int x = at % w, y = at / w;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const int next = ny * w + nx;
                    if (!fg[static_cast<size_t>(next)]) continue;
                    fg[static_cast<size_t>(next)] = 0;
                    stack.push_back(next);
                }
        }
        sizes.push_back(n);
    }
    std::sort(sizes.rbegin(), sizes.rend());
    return sizes;
}

// Regions of at least this many pixels count as parts; smaller specks are
// what a sliver thinner than a pixel may leave and no model part is that small
// at these distances.
constexpr int kPartPixels = 20;

int partCount(const std::vector<int>& sizes) {
    return static_cast<int>(
        std::count_if(sizes.begin(), sizes.end(), [](int n) { return n >= kPartPixels; }));
}

std::string describe(const std::vector<int>& sizes) {
    std::string s;
    for (size_t i = 0; i < sizes.size() && i < 8; ++i) s += std::to_string(sizes[i]) + " ";
    return s;
}

class ModelSilhouetteTest : public gltest::RenderFixture {
protected:
    // Rotates the points about the pivot.
    static void turn(QVector3D* points, int first, int last, const QVector3D& pivot,
                     const QQuaternion& q) {
        for (int i = first; i <= last; ++i) points[i] = pivot + q.rotatedVector(points[i] - pivot);
    }
};

// The model's rest joints, curled a little at every finger joint towards the
// palm, as a hand-frame IK result; the joints in the view frame come back in
// viewJoints.
HandFrameSnapshot curledHand(const SkinnedGlbRig& model, int hand, QVector3D viewJoints[21]) {
    std::vector<QMatrix4x4> globals;
    computeGlobalMatrices(model, globals);
    for (int b = 0; b < 21; ++b) viewJoints[b] = handBonePosition(model, globals, b);
    // The palm faces +z in the model; fingers bend about the across axis.
    const QVector3D across = (viewJoints[5] - viewJoints[17]).normalized();
    const float sign = QVector3D::dotProduct(QVector3D::crossProduct(across, QVector3D(0, 1, 0)),
                                             QVector3D(0, 0, 1)) > 0
                           ? 1.0f
                           : -1.0f;
    const float bend[3] = {22.0f, 30.0f, 18.0f};
    for (int f = 0; f < 5; ++f) {
        const int first = 1 + 4 * f;
        const float scale = f == 0 ? 0.4f : 1.0f;
        for (int k = 0; k < 3; ++k) {
            const QQuaternion q = QQuaternion::fromAxisAndAngle(across, -sign * bend[k] * scale);
            const QVector3D pivot = viewJoints[first + k];
            for (int j = first + k + 1; j <= first + 3; ++j)
                viewJoints[j] = pivot + q.rotatedVector(viewJoints[j] - pivot);
        }
    }
    HandFrameSnapshot s;
    s.hand = hand;
    s.ikValid = 1;
    // The paint pass shows hand-frame (x, y, z) at view (-x, z, y).
    for (int b = 0; b < 21; ++b) {
        s.jointPos[b][0] = -viewJoints[b].x();
        s.jointPos[b][1] = viewJoints[b].z();
        s.jointPos[b][2] = viewJoints[b].y();
    }
    for (auto& q : s.jointQuat) q[0] = 1.0f;
    return s;
}

TEST_F(ModelSilhouetteTest, EachHandModelIsOneConnectedHand) {
    for (const char* style : {"mesh", "bone", "real"}) {
        for (int hand = 0; hand < 2; ++hand) {
            const QString name = QStringLiteral("silhouette_hand_%1_%2")
                                     .arg(QLatin1String(style))
                                     .arg(hand ? 'r' : 'l');
            SCOPED_TRACE(name.toStdString());
            SkinnedGlbRig model;
            ASSERT_TRUE(loadSkinnedGlb(handModelAssetPath(hand, QString::fromLatin1(style)),
                                       kHandModelKind, model))
                << model.error;
            QVector3D view[21];
            const HandFrameSnapshot s = curledHand(model, hand, view);
            // One hand at a time: no side offset, the one-hand framing.
            renderer_->clear();
            for (const char* light : {"lit", "flat"}) {
                renderer_->applyViewConfig("glb", false, false, false, "trackball", 0.8,
                                           QString::fromLatin1(style), QString::fromLatin1(light),
                                           "none", false);
                paint(name + QLatin1Char('_') + QLatin1String(light),
                      hand == 0 ? s : HandFrameSnapshot{}, hand == 1 ? s : HandFrameSnapshot{});
                ASSERT_TRUE(renderer_->handModel(hand).ready);
                const std::vector<int> sizes = regionSizes(image_);
                EXPECT_EQ(partCount(sizes), 1) << light << ": regions " << describe(sizes);
                ASSERT_FALSE(sizes.empty());
                // A hand's size on screen, not a speck or the whole view.
                EXPECT_GT(sizes[0], 8000) << light;
                EXPECT_LT(sizes[0], kWidth * kHeight / 4) << light;
                // Every fingertip, the middle of every phalanx and the palm
                // are covered.
                for (int f = 0; f < 5; ++f)
                    for (int k = 1; k <= 3; ++k) {
                        const int j = 1 + 4 * f + k;
                        const QVector3D mid = 0.5f * (view[j - 1] + view[j]);
                        EXPECT_FALSE(near(pixelAt(mid), kBackground, 2))
                            << light << " finger " << f << " bone " << k;
                    }
                const QVector3D palm = 0.25f * (view[0] + view[5] + view[9] + view[17]);
                EXPECT_FALSE(near(pixelAt(palm), kBackground, 2)) << light;
                // Between the spread finger tips there is space.
                EXPECT_TRUE(near(pixelAt(0.5f * (view[8] + view[12]) + 0.3f * (view[8] - view[7])),
                                 kBackground, 2))
                    << light;
            }
            // Close-ups of the back and the palm, for people to look at.
            for (float yaw : {0.0f, 3.14159265f}) {
                renderer_->setOrbit(yaw + 0.5f, 0.3f, 0.45f);
                paint(name + (yaw == 0.0f ? QStringLiteral("_closeup_back")
                                          : QStringLiteral("_closeup_palm")),
                      hand == 0 ? s : HandFrameSnapshot{}, hand == 1 ? s : HandFrameSnapshot{});
            }
            renderer_->resetCamera();
        }
    }
}

TEST_F(ModelSilhouetteTest, BodyModelIsOneConnectedFigureWithBentArms) {
    BodyRig rig;
    ASSERT_TRUE(rig.load(bodyModelAssetPath()));
    // Rest joint positions in the rig's frame, by the name of the body joint
    // that drives each bone.
    std::map<QString, QVector3D> at;
    std::map<QString, int> boneOf;
    for (int b = 0; b < rig.boneCount(); ++b)
        if (const char* joint = bodyJointForBone(rig.bone(b).name)) {
            at[QString::fromLatin1(joint)] = rig.bonePosition(b);
            boneOf[QString::fromLatin1(joint)] = b;
        }
    ASSERT_EQ(at.size(), 62u);
    // Arms lowered from the shoulder and bent at the elbow, in the picture
    // plane; the legs stand at rest.
    for (const char* sideName : {"Left", "Right"}) {
        const QString side = QString::fromLatin1(sideName);
        const float s = side == QLatin1String("Left") ? 1.0f : -1.0f;
        auto below = [&](const QString& joint) {
            return joint.startsWith(side) && joint != side + QLatin1String("Shoulder") &&
                   joint != side + QLatin1String("Collar") &&
                   !joint.contains(QLatin1String("Hip")) &&
                   !joint.contains(QLatin1String("Knee")) &&
                   !joint.contains(QLatin1String("Ankle")) && joint != side + QLatin1String("Foot");
        };
        const QVector3D shoulder = at[side + QLatin1String("Shoulder")];
        const QQuaternion lower = QQuaternion::fromAxisAndAngle(0, 0, 1, -62.0f * s);
        for (auto& [joint, p] : at)
            if (below(joint)) p = shoulder + lower.rotatedVector(p - shoulder);
        const QVector3D elbow = at[side + QLatin1String("Elbow")];
        const QQuaternion bend = QQuaternion::fromAxisAndAngle(0, 0, 1, 50.0f * s);
        for (auto& [joint, p] : at)
            if (below(joint) && joint != side + QLatin1String("Elbow"))
                p = elbow + bend.rotatedVector(p - elbow);
    }
    BodyJointSet set;
    set.valid = true;
    std::vector<QString> names;
    for (const auto& [joint, p] : at) {
        names.push_back(joint);
        set.names.push_back(joint);
        set.positions.push_back(QVector3D(p.z(), p.x(), p.y()));  // the body library's axes
    }
    for (const QString& joint : names) {
        const int parentBone = rig.bone(boneOf[joint]).parent;
        int parent = -1;
        for (size_t j = 0; j < names.size(); ++j)
            if (boneOf[names[j]] == parentBone) parent = static_cast<int>(j);
        set.parents.push_back(parent);
    }
    renderer_->setBodyFilter("none");
    renderer_->setBodyJoints(true, set.positions, set.parents, set.names, {});
    for (const char* light : {"lit", "flat"}) {
        renderer_->applyViewConfig("body", false, false, false, "trackball", 0.8, "mesh",
                                   QString::fromLatin1(light), "none", false);
        paint(QStringLiteral("silhouette_body_") + QLatin1String(light));
        ASSERT_TRUE(renderer_->bodyModel().ready);
        const std::vector<int> sizes = regionSizes(image_);
        EXPECT_EQ(partCount(sizes), 1) << light << ": regions " << describe(sizes);
        ASSERT_FALSE(sizes.empty());
        EXPECT_GT(sizes[0], 15000) << light;
        // Head, chest, hips, both hands, elbows, knees and feet are covered.
        for (const char* joint : {"Head", "Chest", "Waist", "LeftWrist", "RightWrist", "LeftElbow",
                                  "RightElbow", "LeftKnee", "RightKnee", "LeftAnkle", "RightAnkle",
                                  "LeftMiddleNear", "RightMiddleNear"}) {
            EXPECT_FALSE(near(pixelAt(at[QString::fromLatin1(joint)]), kBackground, 2))
                << light << " " << joint;
        }
        // The space between the lowered arm and the trunk stays open.
        const QVector3D elbow = at[QStringLiteral("LeftElbow")];
        const QVector3D gap(elbow.x() - 0.3f * (elbow.x() - at[QStringLiteral("Spine1")].x()),
                            elbow.y(), 0.0f);
        EXPECT_TRUE(near(pixelAt(gap), kBackground, 2)) << light << " " << pixelAt(gap);
    }
    // Close-ups, for people to look at.
    renderer_->setOrbit(3.14159265f + 0.4f, 0.15f, 0.55f);
    paint(QStringLiteral("silhouette_body_closeup_front"));
    renderer_->resetCamera();

    // Forearms a third longer than the model's: the limb stretch keeps the
    // arm in one piece across the elbow.
    std::vector<QVector3D> longer = set.positions;
    for (const char* sideName : {"Left", "Right"}) {
        const QString side = QString::fromLatin1(sideName);
        auto index = [&](const QString& joint) {
            return static_cast<size_t>(std::find(names.begin(), names.end(), joint) -
                                       names.begin());
        };
        const QVector3D elbow = set.positions[index(side + QLatin1String("Elbow"))];
        const QVector3D wrist = set.positions[index(side + QLatin1String("Wrist"))];
        const QVector3D shift = (wrist - elbow) / 3.0f;
        for (size_t j = 0; j < names.size(); ++j)
            if (names[j].startsWith(side) && (names[j] == side + QLatin1String("Wrist") ||
                                              names[j].endsWith(QLatin1String("Near")) ||
                                              names[j].endsWith(QLatin1String("Mid")) ||
                                              names[j].endsWith(QLatin1String("Far")) ||
                                              names[j].endsWith(QLatin1String("End"))))
                longer[j] += shift;
    }
    renderer_->setBodyJoints(true, longer, set.parents, set.names, {});
    paint(QStringLiteral("silhouette_body_long_forearms"));
    const std::vector<int> sizes = regionSizes(image_);
    EXPECT_EQ(partCount(sizes), 1) << "regions " << describe(sizes);
    for (const char* joint : {"LeftWrist", "RightWrist", "LeftElbow"}) {
        const QVector3D p = longer[static_cast<size_t>(
            std::find(names.begin(), names.end(), QString::fromLatin1(joint)) - names.begin())];
        const QVector3D view(p.y(), p.z(), p.x());
        EXPECT_FALSE(near(pixelAt(view), kBackground, 2)) << joint;
    }
    // Halfway between elbow and wrist, the forearm.
    for (const char* sideName : {"Left", "Right"}) {
        const QString side = QString::fromLatin1(sideName);
        auto at = [&](const QString& joint) {
            const QVector3D p = longer[static_cast<size_t>(
                std::find(names.begin(), names.end(), joint) - names.begin())];
            return QVector3D(p.y(), p.z(), p.x());
        };
        const QVector3D mid =
            0.5f * (at(side + QLatin1String("Elbow")) + at(side + QLatin1String("Wrist")));
        EXPECT_FALSE(near(pixelAt(mid), kBackground, 2)) << sideName;
    }
}

}  // namespace
}  // namespace zeq
