#pragma once

// The controller's user-interface frame timer. Hand threads may not start a
// timer of the GUI thread, so they post it a request; the request event is
// kept in one reused block because the frame path must not allocate.

#include <QTimer>

namespace zeq {

class UiFrameTimer final : public QTimer {
public:
    explicit UiFrameTimer(QObject* parent);

    // Any thread: the timer starts with 0 ms on its own thread soon after.
    void startSoon();

protected:
    bool event(QEvent* e) override;
};

}  // namespace zeq
