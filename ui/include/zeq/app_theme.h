#pragma once

// The application's dark theme: one style sheet that the main window puts
// on its pages, the status dock and the three dialogs. Pages add their own
// sheets on top of it.

#include <QString>

namespace zeq {

// Window background #1A1A1A, bars #222426, text #D4D4D4, accent #00C4B3.
const QString& appTheme();
// The page list on the left of the settings and about dialogs.
const QString& pageListStyle();

}  // namespace zeq
