#pragma once

// The narrow tab bar left of the render area: one tab per render page, its
// label written top to bottom. A wheel turn over it never switches pages.

#include <QTabBar>

namespace zeq {

// Every non-blank character of the label on its own line ("传感器" gives
// three lines).
QString verticalTabLabel(const QString& label);

class VerticalRenderTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;
    ~VerticalRenderTabBar() override;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    QSize tabSizeHint(int index) const override;
};

}  // namespace zeq
