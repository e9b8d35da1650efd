#pragma once

// Desktop wheel manners for pages that scroll: a spin box, slider or combo
// box takes the mouse wheel only once the user has clicked it (or tabbed to
// it). Until then the wheel scrolls the page under the pointer, so scrolling
// through a tab never changes a setting on the way. GUI thread.

class QWidget;

namespace zeq {

// Guards every such control below `root`, those added later included, for
// as long as `root` lives. The controls stop taking focus from the wheel.
void installWheelGuard(QWidget* root);

}  // namespace zeq
