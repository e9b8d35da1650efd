#pragma once

#include <QString>

// A udev USB identifier property ("0403") as a number; 0 when the property is
// missing, not hexadecimal, or too large for an int.
inline int udevHexId(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok, 16);
    return ok ? value : 0;
}
