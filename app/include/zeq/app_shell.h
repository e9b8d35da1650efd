#pragma once

// What the program's main holds for its whole run: the controller, then the
// main window. The window goes first: it holds the 3-D view the controller
// draws into and listens to the controller's signals, so it must not outlive
// the controller's shutdown.

#include <zeq/app_controller.h>

#include <QPalette>
#include <QWidget>

#include <functional>
#include <memory>

namespace zeq {

struct AppShell {
    AppShell() = default;
    // Takes the view sink away from the controller, then ends the
    // controller's threads (hands, recorders, sender, view) within their
    // bounds before the window (and the view inside it) is deleted. A thread
    // that does not end is named on standard error and the process ends
    // there, its recordings closed, without destroying anything under it.
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    AppController controller;
    std::unique_ptr<QWidget> mainWindow;  // no Qt parent; null until created
};

// Builds the main window for the controller once the shell is initialised.
// The program passes the real window; tools and tests pass their own.
using MainWindowMaker = std::function<std::unique_ptr<QWidget>(AppController& controller)>;

// The main window's stand-in for a terminal: prints the controller's log
// lines and status, and each second per hand the frame rate, dropped frames
// and the mean read-to-frame and IK solve times.
std::unique_ptr<QWidget> makeConsoleStatusWindow(AppController& controller);

// The application's dark palette, for every colour group; disabled controls
// take dimmer text and fills.
QPalette darkPalette();

// The whole start-up of the application, its event loop and its shutdown;
// returns the event loop's result. May replace the process image once (the
// numeric libraries' thread pinning) before anything else happens, so call
// it first thing in main with main's own argc and argv.
int runApplication(int argc, char** argv, const MainWindowMaker& makeWindow);

}  // namespace zeq
