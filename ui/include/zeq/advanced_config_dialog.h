#pragma once

// The developer configuration dialog: solver, display and interference
// switches, trackers and body tracking, data dumps and the tactile switch.

#include <QDialog>

namespace zeq {

class AppController;

class AdvancedConfigDialog : public QDialog {
    Q_OBJECT

public:
    explicit AdvancedConfigDialog(AppController* controller, QWidget* parent = nullptr);

signals:
    void tactileModuleEnabled(bool on);

private:
    AppController* controller_ = nullptr;
};

}  // namespace zeq
