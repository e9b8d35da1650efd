#pragma once

// Desktop wheel manners for the whole program: a spin box, slider or combo
// box takes the mouse wheel only once the user has clicked it (or tabbed to
// it). Until then the wheel scrolls the page under the pointer, or does
// nothing, so a wheel passing over any window never changes a setting on
// the way. GUI thread.

class QObject;

namespace zeq {

// Guards every such control of every window of the application, those of
// windows and dialogs opened later included, for as long as `owner` lives.
// The controls stop taking focus from the wheel.
void installWheelGuard(QObject* owner);

}  // namespace zeq
