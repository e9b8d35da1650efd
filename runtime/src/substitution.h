#pragma once

// Orientation writes shared by the held-channel paths.

#include <zelora_magsensor/output_record.h>

#include "channel_slot.h"

namespace zelora_magsensor {

// Orientation of a held channel: q normalised, then turned by the attitude
// guard's correction while its blend runs; the Euler angles follow the
// quaternion as for a solved pose.
void setOrientationCorrected(const ChannelSlot& slot, const Quat& q, ChannelOutput& out);

}  // namespace zelora_magsensor
