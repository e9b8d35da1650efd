/*
 * Decides over several frames which two trackers sit on the wrists and which one is left. step()
 * spends its first call on arming and its second on choosing two candidates by orientation; later
 * calls vote by distance to the body's wrists. The earliest decision therefore falls on the
 * twelfth call. After that the result stays fixed until the object is replaced.
 */
#include "wrist_identifier.h"

#include "body_math.h"

#include <cmath>
#include <limits>

namespace qvx::velunt {
namespace {

constexpr int kLeftWristJoint = 20;
constexpr int kRightWristJoint = 21;
// Distance differences below this are too close to call.
constexpr float kMinDistanceGapM = 0.05f;
constexpr int kVotesNeeded = 10;
constexpr float kLeftShare = 0.7f;
constexpr float kRightShare = 0.3f;

float distance(const Vec3& a, const Vec3& b) { return static_cast<float>(norm(sub(a, b))); }

}  // namespace

void WristIdentifier::step(const std::array<TrackerJoint, 6>& trackers,
                           const std::array<BodyJoint, 24>& body) {
    switch (state) {
    case 0:
        state = 1;
        break;
    case 1:
        findCandidates(trackers);
        state = 2;
        break;
    case 2:
        // The candidates were set one call earlier, so vote() can index the trackers with them.
        if (vote(trackers, body)) {
            identified = true;
            state = 3;
        }
        break;
    default:
        break;
    }
}

void WristIdentifier::findCandidates(const std::array<TrackerJoint, 6>& trackers) {
    // Pairwise angles between trackers 1-5; the three that point most alike
    // are body-worn, the other two are on the wrists.
    float angle[6][6] = {};
    for (int a = 1; a <= 5; ++a)
        for (int b = a + 1; b <= 5; ++b)
            angle[a][b] = static_cast<float>(angleBetween(trackers[a].rotation, trackers[b].rotation));

    float best = std::numeric_limits<float>::max();
    // Without any finite sum the last two trackers stay the candidates.
    int bestTriple[3] = {1, 2, 3};
    for (int a = 1; a <= 3; ++a)
        for (int b = a + 1; b <= 4; ++b)
            for (int c = b + 1; c <= 5; ++c) {
                const float sum = angle[a][b] + angle[a][c] + angle[b][c];
                // A NaN sum fails this test and is passed over; on a tie the earlier triple stays.
                if (sum < best) {
                    best = sum;
                    bestTriple[0] = a;
                    bestTriple[1] = b;
                    bestTriple[2] = c;
                }
            }
    // Both must be -1 before the loop, since the sign of candidate_a tells which one to fill. If
    // trackers 1, 3 and 5 are most alike, 2 and 4 remain.
    candidate_a = candidate_b = -1;
    for (int k = 1; k <= 5; ++k) {
        if (k == bestTriple[0] || k == bestTriple[1] || k == bestTriple[2]) continue;
        (candidate_a < 0 ? candidate_a : candidate_b) = k;
    }
}

bool WristIdentifier::vote(const std::array<TrackerJoint, 6>& trackers,
                           const std::array<BodyJoint, 24>& body) {
    const TrackerJoint& a = trackers[candidate_a];
    const TrackerJoint& b = trackers[candidate_b];
    if (!a.valid || !b.valid) return false;
    const Vec3& leftWrist = body[kLeftWristJoint].position;
    const Vec3& rightWrist = body[kRightWristJoint].position;
    const float m = distance(a.position, leftWrist);
    const float o = distance(a.position, rightWrist);
    const float r = distance(b.position, leftWrist);
    const float t = distance(b.position, rightWrist);
    // Both nearer the same body wrist, or too close to tell: no vote.
    if ((m < o) == (r < t)) return false;
    if (std::fabs(m - o) < kMinDistanceGapM || std::fabs(r - t) < kMinDistanceGapM) return false;
    // Tracker a gets the vote when a-left with b-right is the shorter pairing: m = 0.1, t = 0.1, o
    // = 0.6, r = 0.7 compares 1.3 with 0.2.
    if (o + r > m + t) ++votes_a_left;
    // Frames rejected above are not counted, so they delay the decision without changing the
    // share.
    const int countedBefore = frames_counted++;
    if (countedBefore < kVotesNeeded - 1) return false;
    const float share = static_cast<float>(votes_a_left) / static_cast<float>(frames_counted);
    // Both bounds are strict: 7 of 10 does not decide, 8 of 10 does. After 7 of 10 the voting goes
    // on with the same counts, and one more vote makes 8 of 11, or 0.727.
    if (share > kLeftShare) {
        left_index = candidate_a;
        right_index = candidate_b;
        return true;
    }
    if (share < kRightShare) {
        left_index = candidate_b;
        right_index = candidate_a;
        return true;
    }
    return false;
}

}  // namespace qvx::velunt
