#pragma once

#include "body_types.h"

#include <cstdint>

namespace qvx::velunt {

// Adaptive low-pass filter of one tracker pose: the cutoff rises with speed,
// and while the glove reports a hold, single rotation jumps are rejected and
// the rotation steps are limited.
struct PoseFilter {
    Vec3 raw_position{};
    Quat raw_rotation{kIdentityQuat};
    Vec3 position{};
    Quat rotation{kIdentityQuat};
    Quat hold_rotation{kIdentityQuat};
    Vec3 velocity{};             // m/s
    double angular_speed = 0.0;  // rad/s
    std::uint32_t last_timestamp_ms = 0;
    std::uint32_t hold_release_ms = 0;
    bool hold_rotation_valid = false;
    bool release_timer_running = false;
    bool hold_latched = false;
    bool initialised = false;

    // Filters `pose` in place; an invalid pose clears the filter and passes unchanged.
    void apply(TrackerJoint& pose, const GloveHoldHint& hint, std::uint32_t timestampMs);
    // Clears the dynamic state so that the next valid pose starts afresh.
    void reset();
};

}  // namespace qvx::velunt
