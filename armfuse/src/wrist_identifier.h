#pragma once

#include "body_types.h"

#include <array>
#include <cstdint>

namespace qvx::velunt {

// Finds which two of the motion trackers 1-5 are worn on the wrists, and
// which of them is the left one, from the trackers' orientations and their
// distances to the headset's own estimate of the wrists. Tracker 0 is the
// pelvis tracker and never a candidate.
struct WristIdentifier {
    std::int32_t state = 0;  // 0 unarmed, 1 armed, 2 voting, 3 decided
    std::int32_t candidate_a = -1;
    std::int32_t candidate_b = -1;  // candidate_a < candidate_b once chosen
    std::int32_t frames_counted = 0;
    std::int32_t votes_a_left = 0;
    std::int32_t left_index = -1;
    std::int32_t right_index = -1;
    bool identified = false;

    // One non-degenerate frame.
    void step(const std::array<TrackerJoint, 6>& trackers, const std::array<BodyJoint, 24>& body);
    void findCandidates(const std::array<TrackerJoint, 6>& trackers);
    // Returns true when the vote decided.
    bool vote(const std::array<TrackerJoint, 6>& trackers, const std::array<BodyJoint, 24>& body);
};

}  // namespace qvx::velunt
