#pragma once

// The main window's stand-in until the real one exists: it prints what the
// controller says and, each second, how each hand's frames are flowing. It
// never appears on screen; a terminal is its display.

#include <zeq/app_state.h>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <cstdio>

namespace zeq {

class AppController;

// The printing, apart from the widget so that it runs without one.
class ConsoleStatusPrinter : public QObject {
    Q_OBJECT

public:
    static constexpr int kRateIntervalMs = 1000;

    explicit ConsoleStatusPrinter(AppController& controller, std::FILE* out = stdout);
    ~ConsoleStatusPrinter() override;

    // One line per hand whose frames moved since the last call (or whose
    // session runs): frames/s, dropped frames, mean read-to-frame and IK
    // solve times. The first call after a session began only takes the
    // starting point.
    void printHandRates();

private:
    // What the last look at one hand's buffer saw.
    struct HandFlow {
        bool seen = false;
        std::uint64_t sequence = 0;
        std::int32_t counter = 0;
    };

    void printLine(const QString& line);
    void onState(const AppState& state);
    void printHandRate(int hand, double elapsedS);

    AppController& controller_;
    std::FILE* out_;
    QString statusText_;
    bool sessionActive_ = false;
    HandFlow flow_[2];
    QElapsedTimer sinceLast_;
    QTimer tick_;
    std::uint8_t perfFlagsBefore_ = 0;
};

class ConsoleStatusWindow : public QWidget {
    Q_OBJECT

public:
    explicit ConsoleStatusWindow(AppController& controller);

private:
    ConsoleStatusPrinter printer_;
};

}  // namespace zeq
