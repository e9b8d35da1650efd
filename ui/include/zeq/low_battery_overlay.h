#pragma once

// The warning that covers the render area while a glove's battery is low.

#include <QWidget>

#include <functional>

namespace zeq {

class LowBatteryOverlay : public QWidget {
    Q_OBJECT

public:
    explicit LowBatteryOverlay(QWidget* parent = nullptr);

    // Stores both and repaints when either changed.
    void setWarning(int kind, int percent);
    // Lays the overlay over the target's own rectangle, in screen coordinates.
    void coverWidget(QWidget* target);

    int warningKind() const { return kind_; }
    int warningPercent() const { return percent_; }

    // Called when the user dismisses the warning.
    std::function<void()> onDismiss;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    int kind_ = 0;
    int percent_ = 0;
};

}  // namespace zeq
