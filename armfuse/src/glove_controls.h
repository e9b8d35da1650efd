#pragma once

#include "body_types.h"

#include <qvx/mocap/armfuse_api.h>

namespace qvx::mocap {

// Buttons and joystick of one glove frame, as the motion frame carries them.
velunt::GloveControls decodeGloveControls(const protocol::Glove2DataPayload& frame);

// fine_hold and hold from the decimal digits of node 15's status word;
// `fresh` is left false (it depends on arrival time, not on the frame).
velunt::GloveHoldHint decodeHoldHint(const protocol::Glove2DataPayload& frame);

}  // namespace qvx::mocap
