#pragma once

// Scripted tracker frames for the body library's tests: a standing body as
// the headset estimates it, a pelvis tracker, three body-worn trackers that
// point alike, and two wrist trackers next to the estimate's wrists. Values
// are in the tracking system's frame (the library mirrors y on decoding).

#include <qvx/mocap/armfuse_api.h>

#include <cmath>
#include <cstring>

namespace armfuse_test {

struct TrackerScript {
    int left_tracker = 3;
    int right_tracker = 5;

    // Frame k of a slow arm swing; different k give different wrist poses.
    qvx::protocol::TrackerPayload frame(std::uint32_t timestampMs, int k = 0) const {
        qvx::protocol::TrackerPayload p;
        std::memset(&p, 0, sizeof p);
        p.timestamp_ms = timestampMs;
        const double swing = 0.02 * std::sin(0.1 * k);
        for (int i = 0; i < 24; ++i) {
            // Distinct joints along the body; rotation about z differs per joint.
            setEntry(p.entries[i], 0.01 * i, 0.0, 1.0 + 0.01 * i, 0.01 * i);
        }
        // The headset's wrists: the body's left is -y in the tracking frame.
        setEntry(p.entries[20], 0.25 + swing, -0.45, 1.05, 0.1);
        setEntry(p.entries[21], 0.25 - swing, 0.45, 1.05, -0.1);
        setEntry(p.entries[9], 0.0, 0.0, 1.35, 0.0);  // chest
        setEntry(p.entries[24], 0.0, 0.0, 1.0, 0.3);  // pelvis tracker
        int bodyWorn = 0;
        for (int t = 1; t <= 5; ++t) {
            if (t == left_tracker || t == right_tracker) continue;
            // Three trackers within a few degrees of each other.
            setEntry(p.entries[24 + t], 0.05 * t, 0.1, 1.2 + 0.01 * t, 0.02 * bodyWorn++);
        }
        setTracker(p.entries[24 + left_tracker], 0.27 + swing, -0.47, 1.06, 0.5, 1.2, -0.3, 0.4);
        setTracker(p.entries[24 + right_tracker], 0.27 - swing, 0.47, 1.06, -0.6, 0.2, 0.9, 0.1);
        for (int t = 0; t < 6; ++t) {
            p.entries[24 + t].valid_flags[0] = 1.0f;
            p.entries[24 + t].valid_flags[1] = 1.0f;
        }
        return p;
    }

    static void setEntry(qvx::protocol::TrackerPayload::Entry& e, double x, double y, double z,
                         double yawRad) {
        const float pos[3] = {float(x), float(y), float(z)};
        const float rot[4] = {0.0f, 0.0f, float(std::sin(yawRad / 2)), float(std::cos(yawRad / 2))};
        std::memcpy(e.position, pos, sizeof pos);
        std::memcpy(e.rotation, rot, sizeof rot);
    }

    // A tracker with an arbitrary (normalised) x, y, z, w rotation.
    static void setTracker(qvx::protocol::TrackerPayload::Entry& e, double x, double y, double z,
                           double qx, double qy, double qz, double qw) {
        const double n = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
        const float pos[3] = {float(x), float(y), float(z)};
        const float rot[4] = {float(qx / n), float(qy / n), float(qz / n), float(qw / n)};
        std::memcpy(e.position, pos, sizeof pos);
        std::memcpy(e.rotation, rot, sizeof rot);
    }
};

}  // namespace armfuse_test
