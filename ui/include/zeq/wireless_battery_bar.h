#pragma once

// The top bar's charge read-out of the two wireless glove modules: one pill
// per hand with a state dot, the percentage and a gauge. It only paints what
// it is given; the main window decides what to show.

#include <QWidget>

namespace zeq {

class WirelessBatteryBar : public QWidget {
    Q_OBJECT

public:
    explicit WirelessBatteryBar(QWidget* parent = nullptr);

    // Stores the four values and repaints when any of them changed.
    void setLevels(bool leftShown, int leftPercent, bool rightShown, int rightPercent);

    bool leftShown() const { return leftShown_; }
    int leftPercent() const { return leftPercent_; }
    bool rightShown() const { return rightShown_; }
    int rightPercent() const { return rightPercent_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool leftShown_ = false;
    int leftPercent_ = 0;
    bool rightShown_ = false;
    int rightPercent_ = 0;
};

}  // namespace zeq
