// The keyboard alone reaches every control of the main window: Tab and
// Shift+Tab go round all of them, the 3-D view and the render tabs
// included, and come back to where they started; the 3-D view, whose canvas
// is a native window of its own that takes the keys while it has the focus,
// passes them on whether it was tabbed onto or clicked, and marks its focus.
// The wheel changes a value only where the user moved the focus himself.
// The keys go where the window system sends them: to the window that has
// the focus. The program's own X server keeps that window the active one.

#include "ui_test_support.h"

#include <zeq/hand_gl_view.h>
#include <zeq/hand_gl_window.h>
#include <zeq/main_window.h>

#include <glovesim/pty_glove.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace uitest {
namespace focus_chain_test {
namespace {

// A step waits this long for the focus to move: far longer than any machine
// takes, short enough that a trapped focus fails the walk soon.
constexpr int kStepWaitMs = 10000;
const QColor kAccent(0x00, 0xC4, 0xB3);

QString describe(const QWidget* w) {
    if (w == nullptr) return QStringLiteral("nothing");
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

std::string names(const std::vector<QWidget*>& widgets) {
    QStringList lines;
    for (const QWidget* w : widgets) lines << describe(w);
    return lines.join(QStringLiteral(" -> ")).toStdString();
}

struct Direction {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
const Direction kForward{"Tab", Qt::Key_Tab, Qt::NoModifier};
// X11 sends Shift+Tab as Backtab with Shift held.
const Direction kBackward{"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier};

class FocusChainTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(showMainWindow(window_));
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), 30000));
        auto* view = window_->findChild<zeq::HandGlView*>();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return view->isReady(); }));
        canvas_ = view->glWindow();
        for (QWidget* w : view->findChildren<QWidget*>()) {
            if (w->inherits("QWindowContainer")) container_ = w;
        }
        ASSERT_NE(container_, nullptr);
    }
    void TearDown() override {
        controller().stopSession();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    // Both gloves stream, so that the status dock, the transport bar and
    // every panel of the run page are there to be reached.
    void streamBothGloves() {
        ASSERT_TRUE(streamTwoGloves(gloves_, 70));
        controller().setTransportBarVisible(true);
        pumpFor(200);
    }

    // Every control of the window that Tab may stop at, as it shows now.
    std::vector<QWidget*> tabStops() const {
        std::vector<QWidget*> stops;
        for (QWidget* w : window_->findChildren<QWidget*>()) {
            if ((w->focusPolicy() & Qt::TabFocus) == 0 || w->focusProxy() != nullptr) continue;
            if (!w->isVisible() || !w->isEnabled() || w->window() != window_.get()) continue;
            stops.push_back(w);
        }
        return stops;
    }

    // What a user operates, whether or not it takes the focus: the tab
    // stops must hold every one shown.
    std::vector<QWidget*> controls() const {
        std::vector<QWidget*> found;
        for (QWidget* w : window_->findChildren<QWidget*>()) {
            if (!w->isVisible() || !w->isEnabled() || w->window() != window_.get()) continue;
            if (qobject_cast<QScrollBar*>(w) != nullptr) continue;
            if (qobject_cast<QAbstractButton*>(w) != nullptr ||
                qobject_cast<QComboBox*>(w) != nullptr ||
                qobject_cast<QAbstractSlider*>(w) != nullptr ||
                qobject_cast<QAbstractSpinBox*>(w) != nullptr ||
                qobject_cast<QTabBar*>(w) != nullptr ||
                qobject_cast<QPlainTextEdit*>(w) != nullptr || w == container_) {
                found.push_back(w);
            }
        }
        return found;
    }

    // The tab stop next to the 3-D view in the window's focus chain.
    QWidget* neighbourStop(const Direction& direction) const {
        const std::vector<QWidget*> stops = tabStops();
        const bool forward = &direction == &kForward;
        for (QWidget* w = container_;;) {
            w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
            if (w == container_) return nullptr;
            if (std::find(stops.begin(), stops.end(), w) != stops.end()) return w;
        }
    }

    // The control that has the focus: the 3-D view while its canvas has
    // the keys (no widget has the focus then), else the window's focus
    // widget once the keys go to the window again.
    QWidget* current() const {
        if (QGuiApplication::focusWindow() == canvas_) return container_;
        if (QGuiApplication::focusWindow() != window_->windowHandle()) return nullptr;
        return window_->focusWidget();
    }

    // One key press as the window system delivers it, to the window that has
    // the keyboard; the control that has the focus once it has settled.
    QWidget* press(const Direction& direction) {
        QWidget* before = current();
        QWindow* target = QGuiApplication::focusWindow();
        EXPECT_NE(target, nullptr);
        if (target == nullptr) return before;
        QTest::keyClick(target, direction.key, direction.modifiers);
        pumpUntil(
            [&] {
                QWidget* now = current();
                return now != nullptr && now != before;
            },
            kStepWaitMs);
        return current();
    }

    // Presses the key until the focus is back on `start`, at most once per
    // tab stop and once more; the stops passed on the way, `start` first.
    // Each stop shows the 3-D view's ring exactly when it is the view.
    std::vector<QWidget*> walk(const Direction& direction, QWidget* start) {
        std::vector<QWidget*> passed{start};
        const std::size_t bound = tabStops().size() + 1;
        for (std::size_t i = 0; i < bound; ++i) {
            QWidget* before = current();
            QWidget* now = press(direction);
            if (now == before || now == nullptr) {
                ADD_FAILURE() << direction.name << " on " << describe(before).toStdString()
                              << " moved no focus; passed: " << names(passed);
                return passed;
            }
            EXPECT_EQ(ringShown(), now == container_)
                << direction.name << " onto " << describe(now).toStdString();
            if (now == start) return passed;
            passed.push_back(now);
        }
        ADD_FAILURE() << direction.name << " never came back to " << describe(start).toStdString()
                      << "; passed: " << names(passed);
        return passed;
    }

    void focusAndSettle(QWidget* w) {
        w->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(pumpUntil([&] { return current() == w; }, kStepWaitMs))
            << describe(w).toStdString();
    }

    // The accent shows just outside the canvas, on all four sides.
    bool ringShown() {
        pumpFor(20);
        const QRect around(container_->mapTo(window_.get(), QPoint(-2, -2)),
                           container_->size() + QSize(4, 4));
        const QImage shot = window_->grab(around).toImage();
        const int side = std::min(shot.width(), shot.height());
        const QRect edges[] = {{0, 0, shot.width(), 2},
                               {0, shot.height() - 2, shot.width(), 2},
                               {0, 0, 2, shot.height()},
                               {shot.width() - 2, 0, 2, shot.height()}};
        for (const QRect& edge : edges) {
            if (countPixelsNear(shot, edge, kAccent, 24) < side) return false;
        }
        return true;
    }

    // The part of the window a tab stop lies in, in the order the keys
    // should meet them, left to right and top to bottom.
    int region(const QWidget* w) const {
        const QStringList parts = {
            QStringLiteral("runPage"),      QStringLiteral("appTopBar"),
            QStringLiteral("renderTabs"),   QStringLiteral("renderStack"),
            QStringLiteral("transportBar"), QStringLiteral("coordinateDock")};
        for (const QWidget* up = w; up != nullptr; up = up->parentWidget()) {
            const int at = static_cast<int>(parts.indexOf(up->objectName()));
            if (at >= 0) return at;
        }
        // The sidebars' fold buttons, on the splitter's handles.
        return static_cast<int>(parts.size());
    }

    std::unique_ptr<zeq::MainWindow> window_;
    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
    QWindow* canvas_ = nullptr;
    QWidget* container_ = nullptr;
};

TEST_F(FocusChainTest, TabAndShiftTabGoRoundEveryControl) {
    ASSERT_NO_FATAL_FAILURE(streamBothGloves());
    const std::vector<QWidget*> stops = tabStops();
    auto* runTabs = window_->findChild<QWidget*>(QStringLiteral("runPageTabs"));
    ASSERT_NE(runTabs, nullptr);
    QWidget* start = runTabs->focusProxy() != nullptr ? runTabs->focusProxy() : runTabs;
    ASSERT_NO_FATAL_FAILURE(focusAndSettle(start));

    const std::vector<QWidget*> forward = walk(kForward, start);
    const std::vector<QWidget*> backward = walk(kBackward, start);
    std::vector<QWidget*> sortedStops = stops;
    std::vector<QWidget*> sortedWalk = forward;
    std::sort(sortedStops.begin(), sortedStops.end());
    std::sort(sortedWalk.begin(), sortedWalk.end());
    EXPECT_EQ(sortedWalk, sortedStops) << "Tab passed: " << names(forward);
    for (QWidget* control : controls()) {
        EXPECT_TRUE(std::find(forward.begin(), forward.end(), control) != forward.end())
            << describe(control).toStdString() << " is never reached";
    }
    // Shift+Tab goes the same way back.
    std::vector<QWidget*> reversed{start};
    reversed.insert(reversed.end(), forward.rbegin(), forward.rend() - 1);
    EXPECT_EQ(backward, reversed) << "Tab: " << names(forward)
                                  << "\nShift+Tab: " << names(backward);
    // The parts of the window one after the other.
    for (std::size_t i = 1; i < forward.size(); ++i) {
        EXPECT_LE(region(forward[i - 1]), region(forward[i]))
            << describe(forward[i - 1]).toStdString() << " before "
            << describe(forward[i]).toStdString();
    }
}

// A click on the 3-D view while both hands stream gives it the focus, and
// the keys go on from there both ways.
TEST_F(FocusChainTest, TheClickedViewPassesTheKeysOn) {
    ASSERT_NO_FATAL_FAILURE(streamBothGloves());
    QWidget* before = neighbourStop(kBackward);
    QWidget* after = neighbourStop(kForward);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    auto* start = findByName(window_.get(), QStringLiteral("startButton"));
    ASSERT_NE(start, nullptr);

    for (const Direction* direction : {&kForward, &kBackward}) {
        SCOPED_TRACE(direction->name);
        ASSERT_NO_FATAL_FAILURE(focusAndSettle(start));
        EXPECT_FALSE(ringShown());
        // The window system activates the window clicked, then hands it the press.
        canvas_->requestActivate();
        const QPoint middle(canvas_->width() / 2, canvas_->height() / 2);
        QTest::mouseClick(canvas_, Qt::LeftButton, Qt::NoModifier, middle);
        ASSERT_TRUE(pumpUntil([&] { return current() == container_; }, kStepWaitMs))
            << describe(current()).toStdString();
        EXPECT_TRUE(ringShown());
        EXPECT_EQ(press(*direction), direction == &kForward ? after : before)
            << describe(current()).toStdString();
        EXPECT_FALSE(ringShown());
    }
}

// The wheel over the status dock's hand combo changes the hand only once
// the user gave the combo the focus with Tab or Shift+Tab, not when the
// focus was handed to it: by the program, back to it after a click went
// elsewhere, or as the window came back after the about dialog closed with
// Esc.
TEST_F(FocusChainTest, OnlyFocusTheUserGaveTakesTheWheel) {
    ASSERT_NO_FATAL_FAILURE(streamBothGloves());
    auto* combo = findByName<QComboBox>(window_.get(), QStringLiteral("statusHandCombo"));
    auto* runLog = findByName(window_.get(), QStringLiteral("runLog"));
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(runLog, nullptr);
    const auto stopBeside = [&](bool after) {
        const std::vector<QWidget*> stops = tabStops();
        for (QWidget* w = combo;;) {
            w = after ? w->nextInFocusChain() : w->previousInFocusChain();
            if (w == combo) return static_cast<QWidget*>(nullptr);
            if (std::find(stops.begin(), stops.end(), w) != stops.end()) return w;
        }
    };
    const auto tabOnto = [&](const Direction& direction) {
        QWidget* from = stopBeside(&direction == &kBackward);
        ASSERT_NE(from, nullptr);
        ASSERT_NO_FATAL_FAILURE(focusAndSettle(from));
        EXPECT_EQ(press(direction), combo) << describe(current()).toStdString();
    };
    const auto handOver = [&] { combo->setFocus(Qt::OtherFocusReason); };
    const auto clickThenElsewhereAndBack = [&] {
        QTest::mouseClick(combo, Qt::LeftButton, Qt::NoModifier, QPoint(12, combo->height() / 2));
        ASSERT_TRUE(pumpUntil([&] { return combo->view()->isVisible(); }));
        combo->hidePopup();
        ASSERT_TRUE(pumpUntil([&] { return current() == combo; }));
        runLog->setFocus(Qt::OtherFocusReason);
        combo->setFocus(Qt::OtherFocusReason);
    };
    // The combo held the focus the program had put there; it gets it back,
    // now as the window's own, as the window is activated again.
    const auto aboutClosesWithEsc = [&] {
        handOver();
        findByName<QAbstractButton>(window_.get(), QStringLiteral("topAboutButton"))->click();
        QWidget* about = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits("zeq::AboutDialog")) about = top;
        }
        ASSERT_NE(about, nullptr);
        about->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(about, kStepWaitMs));
        QTest::keyClick(about, Qt::Key_Escape);
        ASSERT_TRUE(pumpUntil([&] { return !about->isVisible(); }));
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), kStepWaitMs));
    };
    struct Case {
        const char* how;
        std::function<void()> giveFocus;
        bool takesTheWheel;
    };
    const Case cases[] = {
        {"tabbed onto", [&] { tabOnto(kForward); }, true},
        {"shift-tabbed onto", [&] { tabOnto(kBackward); }, true},
        {"handed the focus by the program", handOver, false},
        {"clicked, then the focus went elsewhere and back", clickThenElsewhereAndBack, false},
        {"handed the focus, then the about dialog closed with Esc", aboutClosesWithEsc, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The user was reading the run log.
        QTest::mouseClick(runLog, Qt::LeftButton, Qt::NoModifier, QPoint(12, 12));
        ASSERT_TRUE(pumpUntil([&] { return current() == runLog; }, kStepWaitMs));
        ASSERT_NO_FATAL_FAILURE(c.giveFocus());
        ASSERT_TRUE(pumpUntil([&] { return current() == combo; }, kStepWaitMs))
            << describe(current()).toStdString();
        // The pointer rests on the combo, wherever a Tab scrolled the dock.
        for (QWidget* up = combo->parentWidget(); up != nullptr; up = up->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(up)) area->ensureWidgetVisible(combo);
        }
        pumpFor(20);
        QWidget* under = window_->childAt(pointerOver(combo));
        ASSERT_TRUE(under == combo || combo->isAncestorOf(under)) << describe(under).toStdString();
        const int before = combo->currentIndex();
        // Down goes to the next hand, up back to the first.
        wheelOver(combo, before + 1 < combo->count() ? -3 : 3);
        EXPECT_EQ(combo->currentIndex() != before, c.takesTheWheel)
            << combo->currentText().toStdString();
    }
}

}  // namespace
}  // namespace focus_chain_test
}  // namespace uitest
