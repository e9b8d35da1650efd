#pragma once

// The look the about dialog's hardware page and its upgrade pages share:
// the status-box and chip styles, the text styles, the buttons, the progress
// bar and the log view. The boxes and chips are light on the dark theme on
// purpose, so an outcome stands out.

#include <QString>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace zeq::aboutkit {

// Sets the style sheet only when it differs: every new sheet re-polishes
// the widget, and the pages refresh their widgets once a second.
void setStyle(QWidget* widget, const QString& styleSheet);

enum class Box { Green, Red, Orange, Grey };
QString boxStyle(Box box);

// Tone 0 idle (grey), 1 busy (yellow), 2 done (green), 3 failed (red);
// any other value draws as idle.
QString chipStyle(int tone);

QString hintStyle();
QString fieldStyle();
QString valueStyle();

// The about dialog's action buttons: blue while idle, orange while their
// operation runs.
QString actionStyle(bool running);
// Pointing-hand cursor, minimum height 38, the idle style.
QPushButton* createActionButton(const QString& text, const QString& objectName, QWidget* parent);

enum class ButtonRole { Secondary, Stop, StartIdle, StartRunning };
QString buttonStyle(ButtonRole role);
// Pointing-hand cursor and the shared minimum height of 38.
QPushButton* createButton(const QString& text, ButtonRole role, const QString& objectName,
                          QWidget* parent);

QLabel* createLabel(const QString& text, const QString& style, QWidget* parent);
QProgressBar* createProgressBar(QWidget* parent);
QPlainTextEdit* createLogView(QWidget* parent);
// The whole log, scrolled to its newest line.
void showLogText(QPlainTextEdit* view, const QString& text);

// The open-file dialog for a firmware file, starting in the folder of
// `currentPath` when there is one; empty when the user cancelled.
QString chooseFirmwareFile(QWidget* parent, const QString& caption, const QString& currentPath);

}  // namespace zeq::aboutkit
