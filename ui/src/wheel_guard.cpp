#include "wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace zeq {

namespace {

// A scroll bar is a slider too, but it is how the page scrolls.
bool isValueControl(const QObject* object) {
    if (qobject_cast<const QScrollBar*>(object) != nullptr) return false;
    return qobject_cast<const QAbstractSpinBox*>(object) != nullptr ||
           qobject_cast<const QAbstractSlider*>(object) != nullptr ||
           qobject_cast<const QComboBox*>(object) != nullptr;
}

// The user clicked or tabbed to the control last in its window (a combo
// box's line edit counts as the combo box). The window need not be the
// active one: the wheel goes to whatever window is under the pointer.
bool hasFocusInWindow(const QWidget* control) {
    const QWidget* focused = control->window()->focusWidget();
    return focused != nullptr && (focused == control || control->isAncestorOf(focused));
}

// The scroll area whose viewport holds `widget`, or null.
QAbstractScrollArea* enclosingScrollArea(QWidget* widget) {
    for (QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
        if (area != nullptr && area->viewport() == w) return area;
    }
    return nullptr;
}

// The wheel gives focus to the control under the pointer before any filter
// sees the event, so such controls must not ask for it.
void keepWheelFocusAway(QWidget* widget) {
    if (isValueControl(widget) && (widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
        widget->setFocusPolicy(Qt::StrongFocus);
    }
}

// Watches the application rather than each window: a dialog made later, or
// a panel added to a page, is covered without anyone having to install it.
class WheelGuard final : public QObject {
public:
    explicit WheelGuard(QObject* owner) : QObject(owner) {
        // Widgets already polished are not polished again.
        for (QWidget* widget : QApplication::allWidgets()) keepWheelFocusAway(widget);
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        // A widget is polished before it is first shown, once its
        // constructor has chosen its focus policy.
        case QEvent::Polish:
            if (watched->isWidgetType()) keepWheelFocusAway(static_cast<QWidget*>(watched));
            return false;
        case QEvent::Wheel:
            if (!isValueControl(watched)) return false;
            return divert(static_cast<QWidget*>(watched), static_cast<QWheelEvent*>(event));
        default:
            return false;
        }
    }

private:
    // Keeps the wheel from a control without focus and scrolls the page
    // under it instead. True when the control must not see the event.
    static bool divert(QWidget* control, QWheelEvent* event) {
        if (hasFocusInWindow(control)) return false;
        event->ignore();
        QAbstractScrollArea* area = enclosingScrollArea(control);
        if (area == nullptr) return true;
        QWidget* viewport = area->viewport();
        QWheelEvent forwarded(control->mapTo(viewport, event->position()), event->globalPosition(),
                              event->pixelDelta(), event->angleDelta(), event->buttons(), event->modifiers(),
                              event->phase(), event->inverted(), event->source(), event->pointingDevice());
        QCoreApplication::sendEvent(viewport, &forwarded);
        // An unscrolled event travels on to the control's parents as usual.
        event->setAccepted(forwarded.isAccepted());
        return true;
    }
};

}  // namespace

void installWheelGuard(QObject* owner) {
    if (owner != nullptr && QCoreApplication::instance() != nullptr) new WheelGuard(owner);
}

}  // namespace zeq
