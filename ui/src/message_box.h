#pragma once

// Message boxes whose title a window manager can show whole. Qt sizes a box
// on Linux by its icon, text and buttons alone: a short text such as "密码错误"
// gives a box narrower than its title bar needs for the title beside the
// window icon and buttons, and the title bar shows an ellipsis instead.

class QMessageBox;
class QString;
class QWidget;

namespace zeq {

// Makes `box` at least as wide as its title plus a title bar's controls.
void fitTitle(QMessageBox& box);

// A modal warning box with an OK button, fitted to its title.
void showWarning(QWidget* parent, const QString& title, const QString& text);

}  // namespace zeq
