#pragma once

// What the AppImage runtime tells this program of itself: APPIMAGE (the
// file), APPDIR (its mount), ARGV0 and OWD (the folder it was started
// from). The start-up takes them out of the process environment, so that
// nothing the program starts takes them for its own, and keeps them here
// first.

#include <QString>

namespace zeq {

// The runtime's variables, which none of what the program starts is given.
inline constexpr const char* kRuntimeVariables[] = {"APPIMAGE", "APPDIR", "ARGV0", "OWD"};

// The variable as the runtime gave it to this program, empty where unset:
// the process environment's until keepRuntimeVariables() has run, what it
// kept from then on.
QString runtimeVariable(const char* name);

// Keeps the runtime's variables as the process environment holds them
// now; only the first call counts.
void keepRuntimeVariables();

}  // namespace zeq
