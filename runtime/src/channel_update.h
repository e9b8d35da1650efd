#pragma once

// Pose bookkeeping shared by the per-channel update, the pure-magnetic
// output and the hold orientation.

#include "channel_slot.h"

#include <zelora_magsensor/output_record.h>

namespace zelora_magsensor {

// 1 at zero residual, 0.5 at a relative residual of 0.1; 0 when the residual
// is unknown (negative or not finite).
float qualityFromResidual(double rho);

void storeLastGood(const ChannelOutput& out, std::uint32_t stamp, ChannelSlot& slot);
void storeCleanMag(const ChannelOutput& out, ChannelSlot& slot);

// Writes q (normalised, identity below norm 1e-9) and its Euler angles.
void setOrientationFromQuat(const Quat& q, ChannelOutput& out);
void setOrientationFromPose(const ChannelPose& pose, ChannelOutput& out);
// As setOrientationFromQuat, but keeps the sign of lastGood's quaternion so
// consumers that interpolate do not take the long way round.
void setOrientationContinuous(const ChannelSlot& slot, const Quat& q, ChannelOutput& out);
// q behind the attitude guard's correction while its blend runs.
Quat correctedAttitude(const ChannelSlot& slot, const Quat& q);

bool quatUsable(const Quat& q);

}  // namespace zelora_magsensor
