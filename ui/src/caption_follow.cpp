#include "caption_follow.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace zeq {

namespace {

// Lives as the caption's child, so a caption gone first leaves the control
// with nothing to call.
class EnabledFollower : public QObject {
public:
    explicit EnabledFollower(QLabel* caption) : QObject(caption), caption_(caption) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Sent after the change, for a parent's change too, so the control's
        // state is already the new one.
        if (event->type() == QEvent::EnabledChange) {
            caption_->setEnabled(static_cast<QWidget*>(watched)->isEnabled());
        }
        return false;
    }

private:
    QLabel* caption_;
};

}  // namespace

void followControlEnabled(QLabel* caption, QWidget* control) {
    // A form row may be named by another kind of widget, or not at all.
    if (caption == nullptr || control == nullptr) return;
    caption->setBuddy(control);
    control->installEventFilter(new EnabledFollower(caption));
    caption->setEnabled(control->isEnabled());
}

}  // namespace zeq
