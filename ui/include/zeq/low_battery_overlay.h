#pragma once

// The warning card laid over the 3-D view while a glove's wireless module
// runs low. A frameless tool window of its own, so that it can sit above the
// GL surface; it only paints what it is given and reports a dismissing click.

#include <QWidget>

#include <cstdint>
#include <functional>

namespace zeq {

class LowBatteryOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCardWidth = 420;
    static constexpr int kCardHeight = 148;

    explicit LowBatteryOverlay(QWidget* parent = nullptr);

    // kind: 1 left hand, 2 right hand, 3 both. Stores both and repaints when
    // either changed.
    void setWarning(int kind, int percent);
    // Lays the overlay over the target's own rectangle, in screen coordinates.
    void coverWidget(QWidget* target);

    int warningKind() const { return kind_; }
    int warningPercent() const { return percent_; }
    QRect cardRect() const;
    QRect closeButtonRect() const;

    // Called when the user dismisses the warning.
    std::function<void()> onDismiss;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::uint8_t kind_ = 0;
    int percent_ = 0;
};

}  // namespace zeq
