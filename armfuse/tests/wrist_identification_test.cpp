/*
 * Checks how the two wrist trackers are found among the six and told apart as left and right. The
 * first usable frames pick two candidates, the trackers that point unlike the three worn on the
 * body. Later frames then vote on which candidate is near which wrist of the headset's body
 * estimate, and a clear majority of ten votes decides. Some tests send scripted frames through an
 * Impl, others call the identifier directly with a prepared state. The last one checks the
 * rotation correction applied to the wrists once they are known.
 */
#include "armfuse_impl.h"
#include "body_math.h"
#include "tracker_script.h"
#include "wrist_identifier.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using qvx::mocap::ArmfuseApi;
using qvx::velunt::BodyJoint;
using qvx::velunt::TrackerJoint;
using qvx::velunt::WristIdentifier;

// The first two usable frames take the state to 1 and then 2, and the next ten each cast a vote,
// so the decision falls on frame 12. The pairs include left trackers with a higher index than the
// right one, so index order cannot decide the side.
TEST(WristIdentification, DecidesOnTheTwelfthNonDegenerateFrame) {
    for (auto [left, right] : {std::pair{3, 5}, std::pair{2, 1}, std::pair{5, 4}}) {
        ArmfuseApi::Impl impl;
        const armfuse_test::TrackerScript script{left, right};
        int l = 0, r = 0;
        for (int k = 1; k <= 11; ++k) {
            impl.setTrackerPose(script.frame(100 + 8 * k, k));
            ASSERT_FALSE(impl.wristTrackerIndices(l, r)) << "frame " << k;
        }
        impl.setTrackerPose(script.frame(200, 12));
        ASSERT_TRUE(impl.wristTrackerIndices(l, r));
        EXPECT_EQ(l, left);
        EXPECT_EQ(r, right);
    }
}

TEST(WristIdentification, DegenerateFramesDoNotAdvance) {
    ArmfuseApi::Impl impl;
    const armfuse_test::TrackerScript script;
    impl.setTrackerPose(script.frame(10));
    EXPECT_EQ(impl.wrist_identifier.state, 1);
    // Trackers 3 and 5 at the same place, then the body's two wrists turned alike.
    qvx::protocol::TrackerPayload same = script.frame(20);
    // Entries 27 and 29 are trackers 3 and 5. Coinciding positions make this frame degenerate;
    // equal rotations of the body's two wrists do so for the next one.
    std::memcpy(same.entries[29].position, same.entries[27].position, sizeof(float) * 3);
    impl.setTrackerPose(same);
    qvx::protocol::TrackerPayload wristsAlike = script.frame(30);
    std::memcpy(wristsAlike.entries[21].rotation, wristsAlike.entries[20].rotation, sizeof(float) * 4);
    impl.setTrackerPose(wristsAlike);
    EXPECT_EQ(impl.wrist_identifier.state, 1);
    impl.setTrackerPose(script.frame(40));
    EXPECT_EQ(impl.wrist_identifier.state, 2);
}

TEST(WristIdentification, PelvisTrackerIsNeverACandidate) {
    // Tracker 0 points unlike all others; 1-5 still hold the three alike.
    std::array<TrackerJoint, 6> t{};
    // Trackers 1, 2 and 4 lie within 0.04 rad of each other, which leaves 3 and 5 as the odd pair.
    // Tracker 0 at 2.5 rad stands out most but must not be picked.
    const double yaw[6] = {2.5, 0.0, 0.02, 1.5, 0.04, -1.2};
    for (int k = 0; k < 6; ++k) t[k].rotation = {0.0, 0.0, std::sin(yaw[k] / 2), std::cos(yaw[k] / 2)};
    WristIdentifier id;
    id.findCandidates(t);
    EXPECT_EQ(id.candidate_a, 3);
    EXPECT_EQ(id.candidate_b, 5);
}

// A tracker set and body wrists where candidate A (1) is near body wrist 20
// when `aLeft`, otherwise near 21.
struct VoteFixture {
    std::array<TrackerJoint, 6> trackers{};
    std::array<BodyJoint, 24> body{};
    WristIdentifier id;

    VoteFixture() {
        // Starts in the voting state with candidates already chosen, so each call to vote() can
        // count.
        id.state = 2;
        id.candidate_a = 1;
        id.candidate_b = 2;
        trackers[1].valid = trackers[2].valid = true;
        body[20].position = {0.0, 0.5, 1.0};
        body[21].position = {0.0, -0.5, 1.0};
    }
    bool vote(bool aLeft) {
        // Each candidate sits exactly on one wrist and 1 m from the other, so each frame gives a
        // clear vote.
        trackers[1].position = aLeft ? body[20].position : body[21].position;
        trackers[2].position = aLeft ? body[21].position : body[20].position;
        return id.vote(trackers, body);
    }
};

TEST(WristIdentification, VoteShares) {
    struct Case {
        int votesForA;
        bool decided;
        int left;
    };
    // Eight of ten votes for A make it the left wrist, and two or fewer make B the left one.
    // Between those, 7 and 3 leave the sides open with left_index at -1.
    const Case cases[] = {{7, false, -1}, {8, true, 1}, {3, false, -1}, {2, true, 2}, {10, true, 1}, {0, true, 2}};
    for (const Case& c : cases) {
        VoteFixture f;
        bool decided = false;
        for (int frame = 0; frame < 10; ++frame) {
            decided = f.vote(frame < c.votesForA);
            // Even a unanimous run must wait for the tenth vote.
            if (frame < 9) {
                ASSERT_FALSE(decided) << "decided before the tenth vote";
            }
        }
        EXPECT_EQ(decided, c.decided) << c.votesForA;
        EXPECT_EQ(f.id.frames_counted, 10);
        EXPECT_EQ(f.id.left_index, c.left) << c.votesForA;
        if (c.decided) {
            EXPECT_EQ(f.id.right_index, c.left == 1 ? 2 : 1);
        }
    }
}

TEST(WristIdentification, UncountedFrames) {
    VoteFixture f;
    // 0.40 m and 0.43 m to the two body wrists: too close to call.
    f.body[20].position = {0.0, 0.0, 0.0};
    // The wrists are 0.83 m apart, so a tracker at 0.40 is 0.40 m from one and 0.43 m from the
    // other. That 3 cm margin is too small, even though the second candidate lies right on its
    // wrist.
    f.body[21].position = {0.0, 0.0, 0.83};
    f.trackers[1].position = {0.0, 0.0, 0.40};
    f.trackers[2].position = {0.0, 0.0, 0.83};
    EXPECT_FALSE(f.id.vote(f.trackers, f.body));
    // Both candidates nearest the same body wrist.
    f.trackers[1].position = {0.0, 0.0, 0.0};
    // This candidate is 0.1 m from wrist 20 and 0.73 m from wrist 21, so both claim wrist 20 and
    // the frame is dropped.
    f.trackers[2].position = {0.0, 0.0, 0.1};
    EXPECT_FALSE(f.id.vote(f.trackers, f.body));
    // A candidate not valid.
    VoteFixture g;
    g.trackers[2].valid = false;
    EXPECT_FALSE(g.vote(true));
    // Uncounted frames must leave the tally alone, or they would use up some of the ten votes.
    EXPECT_EQ(f.id.frames_counted + g.id.frames_counted, 0);
}

TEST(WristIdentification, OrientationFixOfPelvisAndWrists) {
    ArmfuseApi::Impl impl;
    // No identification runs here, so the pointers are set by hand. They point into the Impl's own
    // trackers, which the call below changes in place.
    impl.left_wrist = &impl.motion_trackers[3];
    impl.right_wrist = &impl.motion_trackers[5];
    // A quaternion of length 2, to show that the pelvis rotation is normalised.
    impl.motion_trackers[0].rotation = {0.0, 0.0, 0.0, 2.0};
    impl.motion_trackers[3].rotation = {0.0, 0.0, 0.0, 1.0};
    impl.motion_trackers[5].rotation = {0.0, 0.0, 0.0, 1.0};
    impl.orientWristTrackers();
    const double s = std::sqrt(0.5);
    const qvx::velunt::Quat pelvis{0.0, 0.0, 0.0, 1.0};
    // M((-½, ½, -½, ½)) ⊗ (0, -s, 0, s) and M((½, ½, ½, ½)) ⊗ (0, -s, 0, s).
    const qvx::velunt::Quat left = qvx::velunt::qmul({0.5, 0.5, 0.5, 0.5}, {0.0, -s, 0.0, s});
    const qvx::velunt::Quat right = qvx::velunt::qmul({-0.5, 0.5, -0.5, 0.5}, {0.0, -s, 0.0, s});
    for (int a = 0; a < 4; ++a) {
        EXPECT_NEAR(impl.motion_trackers[0].rotation[a], pelvis[a], 1e-15);
        EXPECT_NEAR(impl.motion_trackers[3].rotation[a], left[a], 1e-15);
        EXPECT_NEAR(impl.motion_trackers[5].rotation[a], right[a], 1e-15);
    }
}

}  // namespace
