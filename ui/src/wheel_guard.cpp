#include "wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QChildEvent>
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

class WheelGuard final : public QObject {
public:
    explicit WheelGuard(QWidget* root) : QObject(root), root_(root) { watchTree(root); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        // A child is only a plain QWidget while its constructor runs, so it
        // is looked at again once it is polished, before it can be shown.
        case QEvent::ChildAdded:
        case QEvent::ChildPolished: {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) watchTree(static_cast<QWidget*>(child));
            return false;
        }
        case QEvent::Wheel:
            if (!isValueControl(watched)) return false;
            return divert(static_cast<QWidget*>(watched), static_cast<QWheelEvent*>(event));
        default:
            return false;
        }
    }

private:
    void watchTree(QWidget* top) {
        watch(top);
        const QList<QWidget*> below = top->findChildren<QWidget*>();
        for (QWidget* widget : below) watch(widget);
    }

    // Installing twice keeps one filter; every widget is watched so that
    // the controls of a panel added later are found as well.
    void watch(QWidget* widget) {
        widget->installEventFilter(this);
        if (isValueControl(widget) && (widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
            widget->setFocusPolicy(Qt::StrongFocus);
        }
    }

    // Keeps the wheel from a control without focus and scrolls the page
    // under it instead. True when the control must not see the event.
    bool divert(QWidget* control, QWheelEvent* event) {
        if (hasFocusInWindow(control) || !root_->isAncestorOf(control)) return false;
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

    QWidget* root_;
};

}  // namespace

void installWheelGuard(QWidget* root) {
    if (root != nullptr) new WheelGuard(root);
}

}  // namespace zeq
