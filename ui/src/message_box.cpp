#include "message_box.h"

#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace zeq {

namespace {

// What a title bar holds besides its title: the window icon and up to four
// buttons (menu, minimise, maximise, close) with their spacing, in pixels.
constexpr int kTitleBarControlsPx = 160;

}  // namespace

void fitTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    // Window managers tend to set titles in bold, wider than the box's text.
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarControlsPx;
    // The box takes its width from its layout's minimum: one more row whose
    // only item is that wide.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void showWarning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    fitTitle(box);
    box.exec();
}

}  // namespace zeq
