// Forearm-relative records from a frame solved by the real hand IK with the
// seed calibration, whose base transform is far from the identity: a
// forearm coil placed exactly at the calibrated hand's wrist must give the
// wrist-relative points unchanged.

#include "hand_worker_steps.h"

#include <zeq/output_frame.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace forearm_records_ik_test {
namespace {

using zeq::HandFrameSnapshot;

struct Pose {
    Eigen::Vector3d p;
    Eigen::Quaterniond q;
    Pose operator*(const Pose& o) const { return {p + q * o.p, q * o.q}; }
    Pose inverse() const { return {-(q.conjugate() * p), q.conjugate()}; }
};

Pose poseOf(const double* p, const double* q) {
    return {Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized()};
}

// The model mirrors a left hand through its y-z plane.
Pose mirrored(const Pose& pose) {
    const Eigen::Matrix3d s = Eigen::Vector3d(-1, 1, 1).asDiagonal();
    return {s * pose.p, Eigen::Quaterniond(s * pose.q.toRotationMatrix() * s)};
}

void setCoil(zq_ik_coil& coil, const Pose& pose) {
    for (int k = 0; k < 3; ++k) coil.pos[k] = static_cast<float>(pose.p[k]);
    const double q[4] = {pose.q.w(), pose.q.x(), pose.q.y(), pose.q.z()};
    for (int k = 0; k < 4; ++k) coil.quat[k] = static_cast<float>(q[k]);
    coil.valid = 1;
}

zq_ik_frame fingersFrame(std::uint8_t hand, std::int32_t id) {
    zq_ik_frame frame{};
    frame.kind = ZQ_IK_KIND_FRAME;
    frame.hand = hand;
    frame.frame_id = id;
    const float tips[5][3] = {{0.05f, 0.03f, 0.11f}, {0.03f, 0.02f, 0.17f}, {0.01f, 0.02f, 0.18f},
                              {-0.01f, 0.02f, 0.17f}, {-0.03f, 0.02f, 0.15f}};
    for (int f = 0; f < 5; ++f) {
        for (int k = 0; k < 3; ++k) frame.coils[f].pos[k] = hand == 0 && k == 0 ? -tips[f][k] : tips[f][k];
        frame.coils[f].quat[0] = 1.0f;
        frame.coils[f].valid = 1;
    }
    return frame;
}

// The palm in model axes (mirrored for a left hand), from the index tip's
// world pose and its palm-relative keypoint.
Pose palmInModel(zq_ik_context* ik, const zq_ik_frame& frame) {
    double mp[15], mq[20], tp[15], tq[20], cp[15], cq[20], ep[5], eq[5];
    EXPECT_EQ(zq_ik_measured_coil_poses(ik, &frame, mp, mq), 0);
    EXPECT_EQ(zq_ik_get_coil_fit(ik, mp, mq, tp, tq, cp, cq, ep, eq), 0);
    float kp[21][3], kq[21][4];
    EXPECT_EQ(zq_ik_get_keypoints(ik, &kp[0][0], &kq[0][0]), 0);
    const int tip = 8;
    const double rp[3] = {kp[tip][0], kp[tip][1], kp[tip][2]};
    const double rq[4] = {kq[tip][0], kq[tip][1], kq[tip][2], kq[tip][3]};
    return poseOf(tp + 3, tq + 4) * poseOf(rp, rq).inverse();
}

// Base transform and mirror as the IK applies them, read back from a coil
// that has neither bias nor mounting offset in the seed: the pose of that
// coil at the transmitter's origin.
Pose conditioning(zq_ik_context* ik, std::uint8_t hand) {
    const int finger = hand == 0 ? 4 : 1;
    const Eigen::Vector3d bias = hand == 0 ? Eigen::Vector3d(-0.00034, 0.00129, 0.0) : Eigen::Vector3d::Zero();
    zq_ik_frame frame = fingersFrame(hand, 1000);
    setCoil(frame.coils[finger], {-bias, Eigen::Quaterniond::Identity()});
    double mp[15], mq[20];
    EXPECT_EQ(zq_ik_measured_coil_poses(ik, &frame, mp, mq), 0);
    return poseOf(mp + 3 * finger, mq + 4 * finger);
}

double angleDeg(const float a[4], const float b[4]) {
    const double d = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
    return 2.0 * std::acos(std::min(1.0, d)) * 180.0 / M_PI;
}

// The forearm's pose in the palm's frame as the IK would find it; tests
// place the forearm coil at palm ∘ offset.
Pose placedForearm(zq_ik_context* ik, std::uint8_t hand, const Pose& offset) {
    // Settle the solve on the fingers, then read where the palm is.
    zq_ik_solve_result result{};
    for (int id = 1; id <= 5; ++id) {
        const zq_ik_frame frame = fingersFrame(hand, id);
        zq_ik_solve(ik, &frame, &result);
    }
    const Pose palm = palmInModel(ik, fingersFrame(hand, 5));
    // mirror(base ∘ X) = mirror(base) ∘ mirror(X), so X = mirror(mirror(base)⁻¹ ∘ palm ∘ offset).
    const Pose base = conditioning(ik, hand);
    const Pose local = base.inverse() * palm * offset;
    return hand == 0 ? mirrored(local) : local;
}

Eigen::Matrix3d exportAxes(std::uint8_t hand, int exportFrame) {
    Eigen::Matrix3d p = Eigen::Matrix3d::Identity();
    if (exportFrame != 1) return p;
    if (hand == 0) {
        p << -1, 0, 0, 0, 0, 1, 0, 1, 0;
    } else {
        p << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    }
    return p;
}

// A forearm coil turned 40° and 20 cm up the arm from the wrist: every point
// is the wrist-relative point seen from that forearm (R^T (p - t), R^T R_k
// in the axes sent), computed here from the offset alone.
TEST(ForearmRecordsFromTheIk, TurnedForearmGivesThePointsInItsFrame) {
    const Pose offset{Eigen::Vector3d(0.015, -0.01, -0.2),
                      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.4, 0.8, -0.45).normalized()))};
    for (const std::uint8_t hand : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int(hand));
        zq_ik_context* ik = zq_ik_create(zq_ik_default_calibration_toml(hand), hand);
        ASSERT_NE(ik, nullptr);
        zq_ik_frame frame = fingersFrame(hand, 6);
        setCoil(frame.coils[zeq::kForearmSlot], placedForearm(ik, hand, offset));
        HandFrameSnapshot snap;
        snap.hand = hand;
        zeq::runIkStep(ik, frame, snap, false);
        ASSERT_EQ(snap.ikValid, 1);
        ASSERT_EQ(snap.forearmJointFrameValid, 1);
        for (int exportFrame : {0, 1}) {
            SCOPED_TRACE(exportFrame);
            zeq::OutputFrame out = zeq::buildOutputFrame(snap, exportFrame);
            zeq::buildForearmRecords(snap, exportFrame, out);
            ASSERT_EQ(out.forearmRelValid, 1);
            // A left hand's joints come out of the model's mirror: so does
            // the offset.
            const Pose seen = hand == 0 ? mirrored(offset) : offset;
            const Eigen::Matrix3d p = exportAxes(hand, exportFrame);
            const Eigen::Matrix3d r = p * seen.q.toRotationMatrix() * p.transpose();
            const Eigen::Vector3d t = p * seen.p;
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                const zeq::OutputPose& wrist = out.wristRel[k];
                const zeq::OutputPose& got = out.forearmRel[k + 1];
                const Eigen::Vector3d want =
                    r.transpose() * (Eigen::Vector3d(wrist.pos[0], wrist.pos[1], wrist.pos[2]) - t);
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.pos[c], want[c], 1e-4) << "joint " << k;
                const Eigen::Matrix3d wantRot =
                    r.transpose() *
                    Eigen::Quaterniond(wrist.quat[0], wrist.quat[1], wrist.quat[2], wrist.quat[3]).toRotationMatrix();
                const Eigen::Matrix3d gotRot =
                    Eigen::Quaterniond(got.quat[0], got.quat[1], got.quat[2], got.quat[3]).toRotationMatrix();
                EXPECT_LT((gotRot - wantRot).cwiseAbs().maxCoeff(), 2e-3) << "joint " << k;
            }
        }
        zq_ik_destroy(ik);
    }
}

TEST(ForearmRecordsFromTheIk, ForearmAtTheCalibratedWristGivesTheWristRelativePoints) {
    for (const std::uint8_t hand : {std::uint8_t{0}, std::uint8_t{1}}) {
        zq_ik_context* ik = zq_ik_create(zq_ik_default_calibration_toml(hand), hand);
        ASSERT_NE(ik, nullptr);
        // Settle the solve on the fingers, then read where the palm is.
        zq_ik_solve_result result{};
        for (int id = 1; id <= 5; ++id) {
            const zq_ik_frame frame = fingersFrame(hand, id);
            zq_ik_solve(ik, &frame, &result);
        }
        const Pose palm = palmInModel(ik, fingersFrame(hand, 5));
        // mirror(base ∘ X) = mirror(base) ∘ mirror(X), so X = mirror(mirror(base)⁻¹ ∘ palm).
        const Pose base = conditioning(ik, hand);
        const Pose local = base.inverse() * palm;
        const Pose forearm = hand == 0 ? mirrored(local) : local;

        zq_ik_frame frame = fingersFrame(hand, 6);
        setCoil(frame.coils[zeq::kForearmSlot], forearm);
        HandFrameSnapshot snap;
        snap.hand = hand;
        zeq::runIkStep(ik, frame, snap, false);
        ASSERT_EQ(snap.ikValid, 1);
        ASSERT_EQ(snap.forearmValid, 1);
        ASSERT_EQ(snap.forearmJointFrameValid, 1);

        for (int exportFrame : {0, 1}) {
            zeq::OutputFrame out = zeq::buildOutputFrame(snap, exportFrame);
            zeq::buildForearmRecords(snap, exportFrame, out);
            ASSERT_EQ(out.forearmRelValid, 1);
            const float identity[4] = {1, 0, 0, 0};
            EXPECT_LT(out.forearmRel[0].pos[0] * out.forearmRel[0].pos[0], 1e-12f);
            EXPECT_LT(angleDeg(out.forearmRel[0].quat, identity), 1e-6);
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                const zeq::OutputPose& got = out.forearmRel[k + 1];
                const zeq::OutputPose& want = out.wristRel[k];
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(got.pos[c], want.pos[c], 1e-4f) << "hand " << int(hand) << " joint " << k;
                EXPECT_LT(angleDeg(got.quat, want.quat), 0.1) << "hand " << int(hand) << " joint " << k;
            }
        }
        // The forearm in the transmitter's frame is centimetres away: mixing
        // the two frames would move every point by that much.
        const Eigen::Vector3f raw(snap.forearmPos[0], snap.forearmPos[1], snap.forearmPos[2]);
        const Eigen::Vector3f inJoints(snap.forearmJointFramePos[0], snap.forearmJointFramePos[1],
                                       snap.forearmJointFramePos[2]);
        EXPECT_GT((raw - inJoints).norm(), 0.01f) << int(hand);
        zq_ik_destroy(ik);
    }
}

}  // namespace
}  // namespace forearm_records_ik_test
