// The paint pass's optional drawings checked by their pixels: track points,
// the magnetic source's axes, the forearm markers, the forearm correction
// that wrist rotation applies, hands turned by the transmitter attitude and
// the debug hand's forearm bone. Each case paints with the feature and
// without it (or with a known pose) and samples where it must draw and where
// it must not. Flat light keeps the unlit colours exact.

#include "gl_render_fixture.h"

#include <QQuaternion>

namespace zeq {
namespace {

using gltest::kBackground;
using gltest::near;
using gltest::Rgb;

const Rgb kTrackA{0, 230, 180};
const Rgb kTrackB{255, 140, 42};
const Rgb kMarkerA{255, 204, 68};
const Rgb kMarkerB{68, 224, 255};
const Rgb kAxisX{255, 51, 51};
const Rgb kAxisZ{51, 135, 255};
const Rgb kDebugBone{136, 153, 170};
const Rgb kDebugWrist{143, 211, 255};
const Rgb kDebugJoint{255, 204, 102};

// Hand-frame point (x, y, z) where the paint pass shows it without a hand
// transform: view (-x, z, y).
QVector3D toView(float x, float y, float z) {
    return QVector3D(-x, z, y);
}

void setQuat(float* out, const QQuaternion& q) {
    out[0] = q.scalar();
    out[1] = q.x();
    out[2] = q.y();
    out[3] = q.z();
}

class PaintPassTest : public gltest::RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        if (HasFatalFailure()) return;
        configure(false);
        renderer_->setForearmFilter("none");
    }

    void configure(bool trackPoints, const QString& page = QStringLiteral("glb")) {
        renderer_->applyViewConfig(page, false, false, false, "trackball", 0.8, "debug", "flat",
                                   "none", trackPoints);
    }

    static HandFrameSnapshot ikHand(int hand) {
        HandFrameSnapshot s = fingersUpHand(hand);
        s.timestampNs = 1'000'000'000;
        return s;
    }

    // Middle fingertip of ikHand, hand frame.
    static constexpr float kTipHeight = 0.12f;
};

TEST_F(PaintPassTest, TrackPointsDrawBothSetsWithAxesWhereTheFingerFlagsAllow) {
    HandFrameSnapshot s;
    s.hand = 0;
    s.trackPointsValid = 1;
    const bool fingerValid[5] = {true, true, false, true, false};
    for (int f = 0; f < 5; ++f) {
        const float x = -0.06f + 0.03f * f;
        s.modelTrackPos[f][0] = x;
        s.modelTrackPos[f][2] = 0.10f;
        s.measuredTrackPos[f][0] = x;
        s.measuredTrackPos[f][2] = 0.16f;
        s.modelTrackQuat[f][0] = 1.0f;
        s.measuredTrackQuat[f][0] = 1.0f;
        s.trackFingerValid[f] = fingerValid[f] ? 1 : 0;
    }
    auto a = [&](int f) { return toView(s.modelTrackPos[f][0], 0.0f, 0.10f); };
    auto b = [&](int f) { return toView(s.measuredTrackPos[f][0], 0.0f, 0.16f); };

    configure(false);
    paint(QStringLiteral("track_points_off"), s);
    for (int f = 0; f < 5; ++f) {
        EXPECT_TRUE(emptyAround(a(f))) << f;
        EXPECT_TRUE(emptyAround(b(f))) << f;
    }

    configure(true);
    paint(QStringLiteral("track_points_on"), s);
    for (int f = 0; f < 5; ++f) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(near(pixelAt(a(f)), kTrackA)) << pixelAt(a(f));
        if (fingerValid[f]) {
            EXPECT_TRUE(near(pixelAt(b(f)), kTrackB)) << pixelAt(b(f));
        } else {
            EXPECT_TRUE(emptyAround(b(f))) << pixelAt(b(f));
        }
        // The small axes of each point: hand x shows towards view -x, hand
        // z upwards, 0.28 of the 80 mm gizmo, outside the 5 mm sphere.
        EXPECT_TRUE(anyNearAt(a(f) + QVector3D(-0.012f, 0, 0), kAxisX))
            << pixelAt(a(f) + QVector3D(-0.012f, 0, 0));
        EXPECT_TRUE(anyNearAt(a(f) + QVector3D(0, 0.012f, 0), kAxisZ))
            << pixelAt(a(f) + QVector3D(0, 0.012f, 0));
        EXPECT_EQ(anyNearAt(b(f) + QVector3D(-0.012f, 0, 0), kAxisX), fingerValid[f]);
    }

    // Without the computed flag nothing is drawn.
    HandFrameSnapshot stale = s;
    stale.trackPointsValid = 0;
    paint(QStringLiteral("track_points_not_computed"), stale);
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(emptyAround(a(f))) << f;

    // With wrist rotation the points turn back about the wrist like the
    // joints: a forearm turned 90 degrees about hand y carries hand +z
    // (view up) to hand +x... and the correction turns it to hand -x.
    renderer_->setWristRotation(true);
    HandFrameSnapshot turned = s;
    turned.forearmValid = 1;
    setQuat(turned.forearmQuat, QQuaternion::fromAxisAndAngle(0, 1, 0, 90));
    paint(QStringLiteral("track_points_forearm_corrected"), turned);
    // Set-A point of the middle finger: hand (0, 0, 0.10) becomes (-0.10, 0, 0).
    EXPECT_TRUE(near(pixelAt(toView(-0.10f, 0, 0)), kTrackA)) << pixelAt(toView(-0.10f, 0, 0));
    EXPECT_TRUE(emptyAround(a(2)));
    EXPECT_TRUE(
        emptyAround(toView(0.10f, 0, 0)));  // where the turn the wrong way round would put it
}

TEST_F(PaintPassTest, SourceAxesShowTheCoilRootPose) {
    HandFrameSnapshot s = ikHand(0);
    s.coilRootValid = 1;
    s.coilRootPos[0] = 0.10f;   // beside the hand: view x -0.10
    s.coilRootPos[2] = -0.05f;  // below the wrist
    setQuat(s.coilRootQuat, QQuaternion());
    const QVector3D root = toView(0.10f, 0.0f, -0.05f);
    const QVector3D left(-0.05f, 0, 0), down(0, -0.05f, 0), up(0, 0.05f, 0);

    paint(QStringLiteral("source_axes_off"), s);
    for (const QVector3D& d : {left, down, up}) EXPECT_TRUE(emptyAround(root + d, 1));

    renderer_->setShowSourceAxes(true);
    paint(QStringLiteral("source_axes_identity"), s);
    // Hand x shows towards view -x, hand z upwards, at full gizmo size.
    EXPECT_TRUE(anyNearAt(root + left, kAxisX)) << pixelAt(root + left);
    EXPECT_TRUE(anyNearAt(root + up, kAxisZ)) << pixelAt(root + up);
    EXPECT_TRUE(emptyAround(root + down, 1));

    // Turned 90 degrees about hand y: the x axis points along hand -z (view
    // down) and the z axis along hand +x (view -x).
    setQuat(s.coilRootQuat, QQuaternion::fromAxisAndAngle(0, 1, 0, 90));
    paint(QStringLiteral("source_axes_turned"), s);
    EXPECT_TRUE(anyNearAt(root + down, kAxisX)) << pixelAt(root + down);
    EXPECT_TRUE(anyNearAt(root + left, kAxisZ)) << pixelAt(root + left);
    EXPECT_TRUE(emptyAround(root + up, 1));

    // No valid coil root, nothing.
    s.coilRootValid = 0;
    paint(QStringLiteral("source_axes_invalid"), s);
    for (const QVector3D& d : {left, down, up}) EXPECT_TRUE(emptyAround(root + d, 1));
}

TEST_F(PaintPassTest, ForearmMarkersOnEveryPageOnlyWhileLocatingAndShown) {
    const QVector3D markerA(0.05f, 0.05f, 0.0f), markerB(-0.05f, 0.05f, 0.0f);
    const QVector3D rightA(0.05f, 0.15f, 0.0f), rightB(-0.05f, 0.15f, 0.0f);
    renderer_->setForearmPose('R', true, true, QVector3D(0, 0.15f, 0), QQuaternion(), rightA,
                              rightB, true);
    const struct {
        const char* label;
        bool locating, valid, show;
    } cases[] = {{"shown", true, true, true},
                 {"hidden", true, true, false},
                 {"not_locating", false, true, true},
                 {"invalid", true, false, true}};
    for (const char* page : {"glb", "body", "raw"}) {
        configure(false, QString::fromLatin1(page));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(page) + " " + c.label);
            renderer_->setForearmPose('L', c.locating, c.valid, QVector3D(0, 0.05f, 0),
                                      QQuaternion(), markerA, markerB, c.show);
            paint(QStringLiteral("forearm_markers_%1_%2")
                      .arg(QLatin1String(page), QLatin1String(c.label)));
            const bool drawn = c.locating && c.valid && c.show;
            if (drawn) {
                EXPECT_TRUE(near(pixelAt(markerA), kMarkerA)) << pixelAt(markerA);
                EXPECT_TRUE(near(pixelAt(markerB), kMarkerB)) << pixelAt(markerB);
            } else {
                EXPECT_TRUE(emptyAround(markerA, 1)) << pixelAt(markerA);
                EXPECT_TRUE(emptyAround(markerB, 1)) << pixelAt(markerB);
            }
            // The right hand's pair does not depend on the left's.
            EXPECT_TRUE(near(pixelAt(rightA), kMarkerA)) << pixelAt(rightA);
            EXPECT_TRUE(near(pixelAt(rightB), kMarkerB)) << pixelAt(rightB);
        }
    }
}

TEST_F(PaintPassTest, TransmitterAttitudeTurnsTheHandAboutItsWrist) {
    const HandFrameSnapshot left = ikHand(0);
    const QVector3D wrist(0, 0, 0);
    const QVector3D upright = toView(0.0f, 0.0f, kTipHeight);  // middle tip, unturned
    // 90 degrees about the view's z axis: the fingers point to view -x.
    const QVector3D turned(-kTipHeight, 0.0f, 0.0f);
    const QQuaternion q = QQuaternion::fromAxisAndAngle(0, 0, 1, 90);

    paint(QStringLiteral("ahrs_none"), left);
    EXPECT_TRUE(near(pixelAt(upright), kDebugJoint)) << pixelAt(upright);
    EXPECT_TRUE(emptyAround(turned));

    renderer_->setAhrsOrientation('L', true, true, q);
    paint(QStringLiteral("ahrs_turned"), left);
    EXPECT_TRUE(near(pixelAt(wrist), kDebugWrist)) << pixelAt(wrist);
    EXPECT_TRUE(near(pixelAt(turned), kDebugJoint)) << pixelAt(turned);
    EXPECT_TRUE(emptyAround(upright));
    EXPECT_TRUE(emptyAround(-turned));  // the inverse turn

    // The right hand's attitude leaves the left hand alone.
    renderer_->setAhrsOrientation('L', false, false, QQuaternion());
    renderer_->setAhrsOrientation('R', true, true, q);
    paint(QStringLiteral("ahrs_other_hand"), left);
    EXPECT_TRUE(near(pixelAt(upright), kDebugJoint)) << pixelAt(upright);

    // Not zeroed yet, or wrist rotation on: the hand stays upright.
    const struct {
        const char* label;
        bool active, zeroed, wristRotation;
    } upright_cases[] = {{"not_zeroed", true, false, false},
                         {"inactive", false, true, false},
                         {"wrist_rotation", true, true, true}};
    for (const auto& c : upright_cases) {
        SCOPED_TRACE(c.label);
        renderer_->setAhrsOrientation('L', c.active, c.zeroed, q);
        renderer_->setWristRotation(c.wristRotation);
        paint(QStringLiteral("ahrs_") + QLatin1String(c.label), left);
        EXPECT_TRUE(near(pixelAt(upright), kDebugJoint)) << pixelAt(upright);
        EXPECT_TRUE(emptyAround(turned));
    }
}

TEST_F(PaintPassTest, WristRotationTurnsTheJointsBackByTheForearm) {
    HandFrameSnapshot s = ikHand(0);
    s.forearmValid = 1;
    // The forearm turned 90 degrees about hand y; the correction turns the
    // joints by the inverse about the wrist: hand +z goes to hand -x.
    setQuat(s.forearmQuat, QQuaternion::fromAxisAndAngle(0, 1, 0, 90));
    const QVector3D upright = toView(0.0f, 0.0f, kTipHeight);
    const QVector3D corrected = toView(-kTipHeight, 0.0f, 0.0f);
    const QVector3D wrongWay = toView(kTipHeight, 0.0f, 0.0f);

    paint(QStringLiteral("forearm_correction_off"), s);
    EXPECT_TRUE(near(pixelAt(upright), kDebugJoint)) << pixelAt(upright);
    EXPECT_TRUE(emptyAround(corrected));

    renderer_->setWristRotation(true);
    paint(QStringLiteral("forearm_correction_on"), s);
    EXPECT_TRUE(near(pixelAt(corrected), kDebugJoint)) << pixelAt(corrected);
    EXPECT_TRUE(emptyAround(upright));
    EXPECT_TRUE(emptyAround(wrongWay));

    // Without a valid forearm attitude the joints stay as they are.
    s.forearmValid = 0;
    paint(QStringLiteral("forearm_correction_invalid"), s);
    EXPECT_TRUE(near(pixelAt(upright), kDebugJoint)) << pixelAt(upright);
    EXPECT_TRUE(emptyAround(corrected));
}

TEST_F(PaintPassTest, DebugHandShowsItsForearmBoneOnlyWithWristRotation) {
    const HandFrameSnapshot s = ikHand(0);
    // 80 mm straight down from the wrist; sampled beyond the wrist sphere.
    const QVector3D onBone(0.0f, -0.05f, 0.0f);
    const QVector3D beyond(0.0f, -0.09f, 0.0f);
    paint(QStringLiteral("forearm_bone_off"), s);
    EXPECT_TRUE(emptyAround(onBone));

    renderer_->setWristRotation(true);
    paint(QStringLiteral("forearm_bone_on"), s);
    EXPECT_TRUE(near(pixelAt(onBone), kDebugBone)) << pixelAt(onBone);
    EXPECT_TRUE(near(pixelAt(QVector3D(0.0f, -0.075f, 0.0f)), kDebugBone))
        << pixelAt(QVector3D(0.0f, -0.075f, 0.0f));
    EXPECT_TRUE(emptyAround(beyond));
    EXPECT_TRUE(emptyAround(onBone + QVector3D(0.006f, 0, 0), 0));  // a thin bone

    // Other styles draw no forearm.
    renderer_->applyViewConfig("glb", false, false, false, "trackball", 0.8, "capsule", "flat",
                               "none", false);
    paint(QStringLiteral("forearm_bone_capsule"), s);
    EXPECT_TRUE(emptyAround(onBone));
}

}  // namespace
}  // namespace zeq
