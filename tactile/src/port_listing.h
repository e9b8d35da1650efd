#pragma once

#include <QString>
#include <QStringList>

namespace tactile {

// availablePorts over any folder, so the listing rule can be checked
// without touching /dev.
QStringList availablePortsIn(const QString& folder);

}  // namespace tactile
