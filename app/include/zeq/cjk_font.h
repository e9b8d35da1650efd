#pragma once

// The interface's texts are Chinese: on a system without any Chinese font
// every label would be a row of boxes, so the package carries one.

#include <QString>

namespace zeq {

// The Chinese font shipped beside the program (<program folder>/../share/fonts,
// the package's layout); empty when it is not there.
QString findBundledCjkFont();

// Adds that font to the application's fonts only when none of the system's
// fonts covers Simplified Chinese: Qt then takes from it only the glyphs the
// chosen fonts lack, and a system with a Chinese font of its own keeps using
// that one. Needs the GUI application object. Logs what it did.
void installCjkFallbackFont();

}  // namespace zeq
