#include "screen_fit.h"

#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <utility>

namespace zeq {

namespace {

// Tells three kinds of geometry change apart. The program's own (this fit's,
// a dialog centring itself, a layout's) reach the window as plain events;
// the window system's arrive as spontaneous ones. Of those, a new size once
// the window has been on the screen is the user's; otherwise a change that
// comes with a new frame is the window manager framing the window, and one
// that comes before the window is on the screen is the manager placing it.
// Any other is the user's: only a window on the screen can be dragged.
class ScreenFit final : public QObject {
public:
    explicit ScreenFit(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_) {
            windowEvent(event);
        } else if (watched == handle_ && fitting_) {
            switch (event->type()) {
            // A manager may put its frame round the window where it stands:
            // the window then neither moves nor changes its size, and its new
            // frame shows when the window is exposed in it.
            case QEvent::Expose:
                if (handle_->isExposed()) seenOnScreen_ = true;
                scheduleCheck();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                scheduleCheck();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void windowEvent(QEvent* event) {
        switch (event->type()) {
        case QEvent::Show:
            // A window the user brings back from an icon stays where it was.
            if (!event->spontaneous()) start();
            break;
        case QEvent::Hide:
            fitting_ = false;
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (!fitting_) break;
            if (event->spontaneous()) {
                movedBySystem_ = true;
                const bool onScreen = handle_ != nullptr && handle_->isExposed();
                if (onScreen) {
                    movedOnScreen_ = true;
                    seenOnScreen_ = true;
                }
                // Qt keeps only the last of a window's geometry notes that
                // wait together, so the user's new size can come with the
                // note of a manager that has the window off the screen to
                // frame it.
                if (event->type() == QEvent::Resize && (onScreen || seenOnScreen_) &&
                    static_cast<const QResizeEvent*>(event)->size() !=
                        static_cast<const QResizeEvent*>(event)->oldSize())
                    resizedOnScreen_ = true;
                scheduleCheck();
            } else if (event->type() == QEvent::Resize && !applying_) {
                // The program chose another size: the one to fit from now on.
                wanted_ = window_->size();
            }
            break;
        default:
            break;
        }
    }

    // At the show, which comes before the window is mapped and, for a
    // dialog, before it centres itself (so that it centres the fitted size),
    // only the size is fitted: where the window goes waits for it to be on
    // the screen.
    void start() {
        fitting_ = true;
        fittedFrame_.reset();
        movedBySystem_ = false;
        movedOnScreen_ = false;
        resizedOnScreen_ = false;
        seenOnScreen_ = false;
        wanted_ = window_->size();
        QWindow* handle = window_->windowHandle();
        if (handle != handle_) {
            if (handle_ != nullptr) handle_->removeEventFilter(this);
            handle_ = handle;
            if (handle != nullptr) handle->installEventFilter(this);
        }
        const QScreen* screen = window_->screen();
        if (screen == nullptr) return;
        const QSize size = windowSizeFor(wanted_, window_->minimumSizeHint(),
                                         screen->availableGeometry().size(), frame());
        if (size != window_->size()) apply([&] { window_->resize(size); });
    }

    // The window system's events are looked at once they have been handed on
    // to the window, which then knows its new place.
    void scheduleCheck() {
        if (checkPending_) return;
        checkPending_ = true;
        QMetaObject::invokeMethod(this, &ScreenFit::check, Qt::QueuedConnection);
    }

    void check() {
        checkPending_ = false;
        const bool movedBySystem = std::exchange(movedBySystem_, false);
        const bool movedOnScreen = std::exchange(movedOnScreen_, false);
        const bool resizedOnScreen = std::exchange(resizedOnScreen_, false);
        if (!fitting_ || !window_->isVisible()) return;
        // A manager framing a window, however late, moves it and leaves its
        // size: a new size once the window has been on the screen is the
        // user's, also where the same pass of events brings a new frame and
        // the two cannot be told apart by order.
        if (resizedOnScreen) {
            fitting_ = false;
            return;
        }
        const QMargins margins = frame();
        if (fittedFrame_ == margins) {
            // The user's move or resize ends the fit; a window the manager
            // placed before it was on the screen is fitted in again.
            if (movedOnScreen) {
                fitting_ = false;
                return;
            }
            if (!movedBySystem) return;
        }
        fit(margins);
    }

    void fit(const QMargins& margins) {
        fittedFrame_ = margins;
        const QScreen* screen = window_->screen();
        if (screen == nullptr) return;
        const QRect available = screen->availableGeometry();
        const QSize size =
            windowSizeFor(wanted_, window_->minimumSizeHint(), available.size(), margins);
        // The inside of the window, placed so that its frame is in the area.
        const QPoint toInside(margins.left(), margins.top());
        const QRect now = window_->geometry();
        const QRect target(
            frameCornerInside(now.topLeft() - toInside, size.grownBy(margins), available) +
                toInside,
            size);
        if (target != now) apply([&] { window_->setGeometry(target); });
    }

    template <typename Change>
    void apply(const Change& change) {
        applying_ = true;
        change();
        applying_ = false;
    }

    QMargins frame() const { return handle_ != nullptr ? handle_->frameMargins() : QMargins(); }

    QWidget* window_;
    QPointer<QWindow> handle_;
    // From a show until the user moves or resizes the window, or it is hidden.
    bool fitting_ = false;
    // The frame the last fit made room for; none since the show yet.
    std::optional<QMargins> fittedFrame_;
    QSize wanted_;
    bool applying_ = false;
    bool checkPending_ = false;
    // Since the last check: the window system moved or resized the window,
    // did so while the window was on the screen, and changed its size there.
    bool movedBySystem_ = false;
    bool movedOnScreen_ = false;
    bool resizedOnScreen_ = false;
    // The window has been on the screen since the show.
    bool seenOnScreen_ = false;
};

}  // namespace

void keepFittedToScreen(QWidget* window) {
    if (window != nullptr) new ScreenFit(window);
}

QSize windowSizeFor(const QSize& wanted, const QSize& minimum, const QSize& available,
                    const QMargins& frame) {
    const QSize inside(available.width() - frame.left() - frame.right(),
                       available.height() - frame.top() - frame.bottom());
    return wanted.boundedTo(inside).expandedTo(minimum);
}

QPoint frameCornerInside(const QPoint& corner, const QSize& outer, const QRect& available) {
    return {std::clamp(corner.x(), available.left(),
                       std::max(available.left(), available.right() + 1 - outer.width())),
            std::clamp(corner.y(), available.top(),
                       std::max(available.top(), available.bottom() + 1 - outer.height()))};
}

}  // namespace zeq
