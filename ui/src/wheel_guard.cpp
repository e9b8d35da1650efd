#include "wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QHash>
#include <QPointer>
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

// Focus the user moved there: by a click, Tab, Shift+Tab or a label's
// shortcut key. The rest is focus handed over by the program: back to a
// window being activated or to a dialog's parent as it closes, to what the
// window held before a popup, or anywhere the code puts it.
bool userGaveFocus(Qt::FocusReason reason) {
    return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
           reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// A focus that leaves only while another window or a popup has the keys,
// and comes back unchanged when it closes.
bool focusPaused(Qt::FocusReason reason) {
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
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
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        // A widget is polished before it is first shown, once its
        // constructor has chosen its focus policy.
        case QEvent::Polish:
            keepWheelFocusAway(widget);
            return false;
        case QEvent::FocusIn:
            noteFocusIn(widget, static_cast<QFocusEvent*>(event)->reason());
            return false;
        case QEvent::FocusOut:
            noteFocusOut(widget, static_cast<QFocusEvent*>(event)->reason());
            return false;
        case QEvent::MouseButtonPress:
            if (event->spontaneous()) noteClick(widget);
            return false;
        case QEvent::Wheel:
            if (!isValueControl(widget)) return false;
            return divert(widget, static_cast<QWheelEvent*>(event));
        default:
            return false;
        }
    }

private:
    void noteFocusIn(QWidget* widget, Qt::FocusReason reason) {
        chosen_.removeIf([](const auto& entry) { return entry.value().isNull(); });
        if (userGaveFocus(reason)) chosen_[widget->window()] = widget;
    }

    void noteFocusOut(QWidget* widget, Qt::FocusReason reason) {
        // The widget that takes the focus has it already; in another window
        // (a combo box's list, say) it holds it only for a while.
        const QWidget* next = QApplication::focusWidget();
        if (focusPaused(reason) || (next != nullptr && next->window() != widget->window())) return;
        const auto entry = chosen_.find(widget->window());
        if (entry != chosen_.end() && entry.value() == widget) chosen_.erase(entry);
    }

    // The press has given the focus already, before any filter sees it; in
    // a window not yet active that happens without a focus event.
    void noteClick(QWidget* pressed) {
        QWidget* window = pressed->window();
        QWidget* focused = window->focusWidget();
        if (focused != nullptr && (focused == pressed || focused->isAncestorOf(pressed))) {
            chosen_[window] = focused;
        }
    }

    // The user clicked or tabbed to the control (a combo box's line edit
    // counts as the combo box), and it has kept the focus of its window
    // since. The window need not be the active one: the wheel goes to
    // whatever window is under the pointer.
    bool userChoseFocusOf(const QWidget* control) const {
        QWidget* window = control->window();
        const QWidget* focused = window->focusWidget();
        if (focused == nullptr || (focused != control && !control->isAncestorOf(focused)))
            return false;
        return chosen_.value(window) == focused;
    }

    // Keeps the wheel from a control the user has not chosen and scrolls
    // the page under it instead. True when the control must not see the
    // event.
    bool divert(QWidget* control, QWheelEvent* event) const {
        if (userChoseFocusOf(control)) return false;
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

    // Per window, the widget the user last gave the focus to, as long as it
    // holds it.
    QHash<const QWidget*, QPointer<QWidget>> chosen_;
};

}  // namespace

void installWheelGuard(QObject* owner) {
    if (owner != nullptr && QCoreApplication::instance() != nullptr) new WheelGuard(owner);
}

}  // namespace zeq
