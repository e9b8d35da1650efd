#pragma once

// How the program ends besides the event loop's quit: a stop signal closes
// it as its window's close does, and a process made to exit() under running
// threads closes its recordings and ends without destructors.

class QWidget;

namespace zeq {

struct AppShell;

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, kill, a service manager)
// close the shell's main window as the user's close does, from the event
// loop; a second one while that close runs ends the process at once with
// 128 + its number. One that the program was started with ignored stays
// ignored. Call once, after the application object exists.
void closeOnStopSignals(AppShell& shell);

// A window manager's close of the main window goes through while a modal
// dialog (a file dialog, a message box) is open: Qt drops it there, and the
// window could not be closed until the dialog was. The dialogs are rejected
// and the window closes as without them.
void closeThroughModalDialogs(QWidget* window);

// While the shell lives, an exit() (Qt calls it when the display server goes
// away, with every thread still running) ends the shell's threads within
// their bounds, so that recordings close on whole rows, then ends the process
// without running any destructor. That close runs before the static objects
// made up to the last call are destroyed, and reaches nothing of the window:
// call it as the shell is made, and again once the window is up.
void endWithoutDestructorsOnExit(AppShell& shell);

}  // namespace zeq
