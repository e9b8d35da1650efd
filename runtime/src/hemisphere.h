#pragma once

#include <zelora_magsensor/output_record.h>

#include "channel_slot.h"

namespace zelora_magsensor {

// The field model cannot tell a coil at p from one at -p; these rules say on
// which side of the transmitter each channel can physically lie. Positions
// are mm in the channel's output frame.

// 0 when the position lies in the channel's own half (or is not finite);
// otherwise a code naming the wrong region.
int classifyRegion(int channel, const Vec3& positionMm, bool leftHand);

// Whether a mirrored thumb position is on the thumb's side of the hand.
bool thumbSideOk(const Vec3& positionMm, bool leftHand);

// Moves a fused result to the mirror solution through the transmitter
// (solver position negated, attitude kept) and recomposes its output pose.
// False, with the result untouched, when the fused output is not valid or
// the mirror does not compose to a finite position; otherwise solverM is the
// mirrored solver position (m).
bool flipHemisphere(ChannelSolveResult& result, const ChannelSlot& slot, Vec3& solverM);

}  // namespace zelora_magsensor
