#pragma once

// The tactile module: reads two pressure-sensing gloves and paints their
// pressure maps on the pages it makes for the main window. GUI thread.

#include <QObject>

#include <memory>

class QWidget;

namespace tactile {

class TactileModule : public QObject {
    Q_OBJECT

public:
    explicit TactileModule(QObject* parent = nullptr);
    ~TactileModule() override;

    // The render area's tactile page and the run page's connection panel;
    // both belong to the parent given.
    QWidget* createDisplayPage(QWidget* parent);
    QWidget* createConnectionPanel(QWidget* parent);
    void setDemoMode(bool on);

signals:
    // The user (or demo mode, or an opened port) asks to see the tactile page.
    void viewRequested();

private:
    struct Impl;
    friend struct TactileModuleAccess;  // benchmarks drive one tick directly
    std::unique_ptr<Impl> impl_;
};

}  // namespace tactile
