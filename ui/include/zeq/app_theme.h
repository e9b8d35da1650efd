#pragma once

// The application's dark theme: one style sheet that the main window puts
// on its pages, the status dock and the three dialogs. Pages add their own
// sheets on top of it.

#include <QIcon>
#include <QString>

namespace zeq {

// Window background #1A1A1A, bars #222426, text #D4D4D4, accent #00C4B3.
const QString& appTheme();
// The page list on the left of the settings and about dialogs.
const QString& pageListStyle();

// The icon at `path` for a button of the theme: drawn as it is, and when the
// button is disabled, in the disabled button text colour. The style's own
// disabled form of a light grey icon is hardly darker than the icon.
QIcon iconDimmedWhenDisabled(const QString& path);

}  // namespace zeq
