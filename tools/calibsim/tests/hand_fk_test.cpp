// The simulated hand's own kinematics against the hand IK's model: built from
// the same hand, both must put every joint frame, tip and coil frame in the
// same place for any pose, or one of them has the hand wrong.

#include <calibsim/hand_fk.h>
#include <calibsim/hand_loop.h>

#include <zq_ik/hand_calibration.h>
#include <zq_ik/hand_model.h>
#include <zq_ik/urdf.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using calibsim::HandFk;
using calibsim::HandTruth;

// Feeds the IK model the same numbers HandFk is built from, keyed by finger word. Lengths go from
// millimetres to metres, so a 27 mm bone becomes 0.027; the knuckle positions are already in
// metres and are copied unscaled.
zq_ik::HandCalibration modelCalibration(const HandTruth& truth) {
    zq_ik::HandCalibration c;
    c.hand = truth.hand;
    for (int f = 0; f < calibsim::kFingers; ++f) {
        const std::string word(zq_ik::kFingerWords[f]);
        c.bone_lengths[word] = {truth.bone_lengths_mm[f][0] / 1000.0, truth.bone_lengths_mm[f][1] / 1000.0,
                                truth.bone_lengths_mm[f][2] / 1000.0};
        c.coil_geometry[word] = {truth.coil_along_bone_mm[f] / 1000.0, truth.coil_dorsal_offset_mm[f] / 1000.0};
        // Fixed values, not taken from the truth; nothing below compares a pad frame.
        c.pad_geometry[word] = {0.005, 0.007};
        // Without knuckle positions in the truth the map stays empty, rather than holding zeros
        // that would read as real positions.
        if (truth.has_palm_mcp)
            c.palm_mcp[word] = Eigen::Vector3d(truth.palm_mcp_m[f][0], truth.palm_mcp_m[f][1], truth.palm_mcp_m[f][2]);
    }
    return c;
}

HandTruth unevenHand() {
    // Every bone of another length and the coils placed differently per
    // finger, so a mix-up of bones, fingers or coil axes shows.
    HandTruth t;
    for (int f = 0; f < calibsim::kFingers; ++f) {
        for (int b = 0; b < 3; ++b) t.bone_lengths_mm[f][b] = 20.0 + 7.0 * f + 3.5 * b * (b == 1 ? 2.0 : 1.0);
        t.coil_along_bone_mm[f] = 6.0 + f;
        t.coil_dorsal_offset_mm[f] = 8.0 + 0.5 * f;
    }
    return t;
}

struct Case {
    const char* name;
    HandTruth truth;
};

TEST(HandFk, AgreesWithTheIkModelOnEveryFrame) {
    const Case cases[] = {
        {"right seed", calibsim::seedHandTruth("right")},
        {"left seed", calibsim::seedHandTruth("left")},
        {"generic knuckles, uneven bones", unevenHand()},
    };
    // The fixed seed lets a reported trial number lead back to the same pose. One generator serves
    // all the cases, so a change to an earlier case's draws shifts the poses of the later ones.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandFk fk(c.truth);
        zq_ik::HandModel model(zq_ik::kBuiltinHandUrdf, modelCalibration(c.truth));
        // Fatal, because the same joint vector goes to both sides below and has to fit both.
        ASSERT_EQ(model.model().nq(), HandFk::kJointCount);
        for (kinematics::JointIndex j = 1; j < model.model().jointCount(); ++j) {
            const std::string& name = model.model().jointName(j);
            // Order and limits are compared first: q is handed over without reordering, so a
            // differing index would bend different joints on each side.
            const int i = model.model().jointQIndex(j);
            EXPECT_EQ(fk.q_index(name), i) << name;
            EXPECT_NEAR(fk.lower()[i], model.lower_limits()[i], 1e-12) << name;
            EXPECT_NEAR(fk.upper()[i], model.upper_limits()[i], 1e-12) << name;
        }
        const char* roles[] = {"_proximal_joint", "_middle_joint", "_distal_joint", "_tip_link"};
        for (int trial = 0; trial < 200; ++trial) {
            Eigen::VectorXd q(HandFk::kJointCount);
            for (int i = 0; i < q.size(); ++i)
                q[i] = std::uniform_real_distribution<double>(fk.lower()[i], fk.upper()[i])(rng);
            // The first trial is the zero pose. It is set after the draw, so the generator still
            // advances equally in every trial.
            if (trial == 0) q.setZero();
            // Has to run before the frames are read, since they are a reference into the model's
            // own data.
            model.update(q);
            const HandFk::Posed posed = fk.pose(q);
            const auto& frames = model.data().framePoses;
            for (int f = 0; f < calibsim::kFingers; ++f) {
                const std::string word(zq_ik::kFingerWords[f]);
                const auto& coil = frames[model.coil_frame_ids()[f]];
                const auto& tip = frames[model.tip_frame_ids()[f]];
                ASSERT_LT((posed.coil[f].pos - coil.translation).norm(), 1e-12) << word << " coil, trial " << trial;
                // Norm of the matrix difference, which for a tiny angle is about 1.4 times that
                // angle in radians.
                ASSERT_LT((posed.coil[f].rot - coil.rotation).norm(), 1e-12) << word << " coil, trial " << trial;
                ASSERT_LT((posed.tip[f].pos - tip.translation).norm(), 1e-12) << word << " tip, trial " << trial;
                for (int k = 0; k < 4; ++k) {
                    const auto& frame = frames[model.frame_id(word + roles[k])];
                    // Keypoint 0 belongs to no finger; each finger then takes four in the order of
                    // roles, so finger 2's tip is 1 + 8 + 3 = 12.
                    const HandFk::Pose& mine = posed.keypoint[1 + 4 * f + k];
                    ASSERT_LT((mine.pos - frame.translation).norm(), 1e-12) << word << roles[k] << ", trial " << trial;
                    ASSERT_LT((mine.rot - frame.rotation).norm(), 1e-12) << word << roles[k] << ", trial " << trial;
                }
            }
        }
    }
}

TEST(HandFk, RefusesUnknownJointsAndShortPoses) {
    const HandFk fk{HandTruth{}};
    // A name outside the hand has to throw, not yield an index a caller could use.
    EXPECT_THROW(fk.q_index("palm_joint"), std::invalid_argument);
    EXPECT_THROW(fk.pose(Eigen::VectorXd::Zero(25)), std::invalid_argument);
}

}  // namespace
