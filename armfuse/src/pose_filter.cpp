/*
 * Smooths one tracker pose frame by frame with a first-order low pass whose cutoff rises with the
 * measured speed. apply() takes the speeds from the previous raw sample, then moves the filtered
 * pose towards the new one. A glove hold swaps the speed-driven cutoffs for low fixed ones and
 * gates the rotation. The state carries over between calls, so one filter must serve a single
 * tracker with its frames in time order.
 */
#include "pose_filter.h"

#include "body_math.h"

#include <cmath>

namespace qvx::velunt {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Above this gap (or on a backwards time stamp) the filter starts afresh.
constexpr std::uint32_t kRestartGapMs = 1001;
// Equal time stamps stand for one frame at the tracker's rate.
constexpr double kEqualStampDtS = 0.011;
// The hold outlasts the glove's hold bit by this long.
constexpr std::uint32_t kHoldReleaseMs = 61;
constexpr double kJumpFineRad = 0.004363323129985824;    // 0.25°
constexpr double kJumpRad = 0.008726646259971648;        // 0.5°
constexpr double kStepFineRad = 0.0020943951023931952;   // 0.12°
constexpr double kStepRad = 0.004363323129985824;        // 0.25°

double lowPassGain(double cutoffHz, double dt) {
    const double k = kTwoPi * cutoffHz * dt;
    return k / (1.0 + k);
}

}  // namespace

// The stored poses stay as they are, because with initialised false apply() overwrites them at the
// next valid sample.
void PoseFilter::reset() {
    velocity = {};
    angular_speed = 0.0;
    last_timestamp_ms = 0;
    hold_release_ms = 0;
    hold_rotation_valid = false;
    release_timer_running = false;
    hold_latched = false;
    initialised = false;
}

void PoseFilter::apply(TrackerJoint& pose, const GloveHoldHint& hint, std::uint32_t t) {
    if (!pose.valid) {
        raw_position = {};
        position = {};
        reset();
        return;
    }
    Quat q = qnormalized(pose.rotation);
    const Vec3 p = pose.position;

    const std::uint32_t elapsedMs = t - last_timestamp_ms;  // wraps on a backwards stamp
    // A stamp 10 ms back gives 4294967286 and restarts, while a counter wrap between close frames
    // still gives the true small gap.
    if (!initialised || elapsedMs >= kRestartGapMs) {
        raw_position = position = p;
        raw_rotation = rotation = q;
        velocity = {};
        angular_speed = 0.0;
        last_timestamp_ms = t;
        hold_rotation_valid = false;
        release_timer_running = false;
        hold_latched = hint.fresh && hint.hold;
        initialised = true;
        pose.rotation = q;
        return;
    }
    const double dt = elapsedMs == 0 ? kEqualStampDtS : elapsedMs / 1000.0;
    const double derivativeGain = lowPassGain(1.0, dt);

    bool holding = false;
    bool fine = false;
    if (hint.fresh && hint.hold) {
        hold_latched = true;
        release_timer_running = false;
        holding = true;
        fine = hint.fine_hold;
    } else if (hint.fresh && hold_latched) {
        if (!release_timer_running) {
            release_timer_running = true;
            hold_release_ms = t;
        }
        // With frames 11 ms apart the tail holds from 0 to 55 ms and ends at 66 ms. Here fine
        // stays false, so the wider limits apply.
        if (t - hold_release_ms < kHoldReleaseMs) {
            holding = true;
        } else {
            release_timer_running = false;
            hold_latched = false;
            hold_rotation_valid = false;
        }
    } else if (hint.fresh) {
        hold_rotation_valid = false;
    } else {
        release_timer_running = false;
        hold_latched = false;
        hold_rotation_valid = false;
    }

    if (holding) {
        // A single-frame jump is held back until the next frame confirms it.
        const double limit = fine ? kJumpFineRad : kJumpRad;
        if (angleBetween(raw_rotation, q) <= limit) {
            hold_rotation_valid = false;
        } else if (hold_rotation_valid && angleBetween(hold_rotation, q) <= limit) {
            hold_rotation_valid = false;
        } else {
            // With the 0.5° limit, a jump from 0° to 2° is parked and 0° is used again. If the
            // next frame reads 2.1°, it lies 0.1° from the parked value and passes.
            hold_rotation = q;
            hold_rotation_valid = true;
            q = raw_rotation;
        }
    }

    for (int a = 0; a < 3; ++a) velocity[a] += derivativeGain * ((p[a] - raw_position[a]) / dt - velocity[a]);
    const double positionCutoff = holding ? (fine ? 0.5 : 1.0) : 1.0 + 3.0 * norm(velocity);
    const double positionGain = lowPassGain(positionCutoff, dt);
    for (int a = 0; a < 3; ++a) position[a] += positionGain * (p[a] - position[a]);

    // A parked jump has set q to raw_rotation, so it counts as zero speed here.
    angular_speed += derivativeGain * (angleBetween(raw_rotation, q) / dt - angular_speed);
    const double rotationCutoff = holding ? (fine ? 0.5 : 1.0) : 1.0 + 0.5 * angular_speed;
    const Quat previous = rotation;
    rotation = slerp(rotation, q, lowPassGain(rotationCutoff, dt));
    if (holding) {
        const double limit = fine ? kStepFineRad : kStepRad;
        const double step = angleBetween(previous, rotation);
        // A step of 1° against a limit of 0.25° goes a quarter of the way. The test also keeps a
        // zero step out of the division.
        if (step > limit) rotation = slerp(previous, rotation, limit / step);
    }

    raw_position = p;
    raw_rotation = q;
    last_timestamp_ms = t;
    pose.position = position;
    pose.rotation = rotation;
}

}  // namespace qvx::velunt
