#include "glove_controls.h"

#include <cmath>
#include <cstdlib>

namespace qvx::mocap {
namespace {

constexpr float kStickCentre = 1650.0f;
constexpr int kHoldNode = 15;

// Dead zone below 0.2, full deflection from 0.8, a smooth step in between.
float stickCurve(float v) {
    const float a = std::fabs(v);
    if (a <= 0.2f) return 0.0f;
    const float sign = v < 0.0f ? -1.0f : 1.0f;
    if (a >= 0.8f) return sign;
    float c = (a - 0.2f) / 0.6f;
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return sign * (3.0f * c * c - 2.0f * c * c * c);
}

}  // namespace

velunt::GloveControls decodeGloveControls(const protocol::Glove2DataPayload& frame) {
    velunt::GloveControls c;
    // Bit 0: a glove frame was seen. The two outer words are crossed on the wire.
    c.buttons = 0x01;
    if (frame.buttons[0] != 1) c.buttons |= 0x02;
    if (frame.buttons[2] != 1) c.buttons |= 0x04;
    if (frame.buttons[1] != 1) c.buttons |= 0x08;
    c.stick_x = stickCurve((frame.stick_x - kStickCentre) / kStickCentre);
    c.stick_y = stickCurve((frame.stick_y - kStickCentre) / -kStickCentre);
    return c;
}

velunt::GloveHoldHint decodeHoldHint(const protocol::Glove2DataPayload& frame) {
    const int s = std::abs(static_cast<int>(frame.nodes[kHoldNode].status));
    velunt::GloveHoldHint hint;
    hint.fine_hold = (s / 10) % 10 == 1;
    hint.hold = (s / 100) % 10 == 1;
    return hint;
}

}  // namespace qvx::mocap
