#pragma once

#include <QString>

namespace zeq::fw {

// The user's one-line status for a log line of an upgrade: a short Chinese
// text, or a null string when the status must stay as it is (technical
// lines go to the log only). Pure; callable from any thread.
QString upgradeStatusText(const QString& line);

}  // namespace zeq::fw
