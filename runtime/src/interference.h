#pragma once

#include "channel_slot.h"

namespace zelora_magsensor {

// Quaternion helpers of the interference criteria and the attitude guard,
// all x, y, z, w; every input is normalised first (identity below 1e-9).
Quat quaternionMultiply(const Quat& a, const Quat& b);
// Rotation angle between two attitudes, sign of either quaternion ignored.
double quaternionAngleDeg(const Quat& a, const Quat& b);
// Shortest-arc interpolation, t clamped to 0..1.
Quat slerp(const Quat& from, const Quat& to, double t);

// Starts a blend that maps q onto the last reported orientation and fades
// to identity over length frames; true when one was armed.
bool armAttitudeCorrection(ChannelSlot& slot, const Quat& q, double length);

}  // namespace zelora_magsensor
