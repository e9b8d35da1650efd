#pragma once

// A top-level window on the user's screen: at each show it takes the size it
// asks for where the screen's available area has room for it and its
// frame, and its frame lies inside that area. A window manager frames a
// window only once it is on the screen, or later still when the manager
// starts after the program, so the fit follows every frame the window gets,
// however late. It ends as soon as the user moves or resizes the window:
// from then on the window is where the user wants it. GUI thread.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace zeq {

// Fits `window` from each of its shows on, for as long as it lives.
void keepFittedToScreen(QWidget* window);

// The size of a window that wants `wanted` and needs at least `minimum`,
// whose frame adds `frame` around it, on a screen area of `available`.
QSize windowSizeFor(const QSize& wanted, const QSize& minimum, const QSize& available,
                    const QMargins& frame);

// Where a frame of `outer` size whose top left corner is at `corner` goes so
// that it lies inside `available` (its top left kept in view where the frame
// is larger than the area).
QPoint frameCornerInside(const QPoint& corner, const QSize& outer, const QRect& available);

}  // namespace zeq
