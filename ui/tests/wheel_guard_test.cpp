// The mouse wheel over every window and dialog the program opens: a spin
// box, slider or combo box that the user has not clicked lets the wheel
// scroll the page (or does nothing) and changes nothing, neither on screen
// nor on disk; once clicked it takes the wheel.

#include "ui_test_support.h"

#include <zeq/calib_guide_dialog.h>
#include <zeq/main_window.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>
#include <qttestutil/hang_guard.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QSpontaneKeyEvent>
#include <QWheelEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <functional>
#include <memory>

namespace uitest {
namespace {

constexpr int kNotches = 3;

bool isValueControl(QWidget* widget) {
    if (qobject_cast<QScrollBar*>(widget) != nullptr) return false;
    return qobject_cast<QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<QAbstractSlider*>(widget) != nullptr ||
           qobject_cast<QComboBox*>(widget) != nullptr;
}

// The controls of the window `root` itself; another window below it (a
// dialog parented to it) is walked on its own.
QList<QWidget*> valueControls(QWidget* root) {
    QList<QWidget*> found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (isValueControl(widget) && widget->window() == root) found.append(widget);
    }
    return found;
}

QString describe(QWidget* control) {
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(control->metaObject()->className()), control->objectName());
}

// What each control shows, one line per control.
QStringList shownValues(QWidget* root) {
    QStringList lines;
    for (QWidget* control : valueControls(root)) {
        QString value;
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) value = spin->text();
        if (auto* slider = qobject_cast<QAbstractSlider*>(control))
            value = QString::number(slider->value());
        if (auto* combo = qobject_cast<QComboBox*>(control)) {
            value = QStringLiteral("%1 %2").arg(combo->currentIndex()).arg(combo->currentText());
        }
        lines.append(describe(control) + QStringLiteral(" = ") + value);
    }
    return lines;
}

std::string joined(const QStringList& lines) {
    return lines.join(QLatin1Char('\n')).toStdString();
}

// Everything the program keeps: its settings and every file under the data
// root (the users' hand profiles among them).
QStringList storedState(const QString& dataRoot) {
    QStringList lines;
    QSettings settings;
    for (const QString& key : settings.allKeys()) {
        lines.append(key + QStringLiteral(" = ") + settings.value(key).toString());
    }
    QDirIterator files(dataRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray digest =
            QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
        lines.append(path + QStringLiteral(": ") + QString::fromLatin1(digest.toHex()));
    }
    lines.sort();
    return lines;
}

// Brings the page that holds `control` to the front of every stack (tab
// widgets keep their pages in one too).
void reveal(QWidget* control) {
    for (QWidget* w = control; w->parentWidget() != nullptr; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget()))
            stack->setCurrentWidget(w);
    }
}

QAbstractScrollArea* scrollAreaOf(QWidget* control) {
    for (QWidget* w = control; w->parentWidget() != nullptr; w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
        if (area != nullptr && area->viewport() == w) return area;
    }
    return nullptr;
}

// True when a wheel at the pointer reaches `control` first (or a part of it,
// as a spin box's line edit).
bool pointerIsOver(QWidget* control) {
    QWidget* under = control->window()->childAt(pointerOver(control));
    return under == control || control->isAncestorOf(under);
}

// Tests run side by side on one X server, so a test window need not be the
// active one; what counts is the focus within the window.
bool focusedInWindow(QWidget* control) {
    QWidget* focused = control->window()->focusWidget();
    return focused != nullptr && (focused == control || control->isAncestorOf(focused));
}

// A window the program shows and activates is active only once the X server
// says so, a while later; if it has no focus yet, the activation hands it to
// the first widget of its tab chain, which must not happen in the middle of
// a sweep. Once the window has been active, or has a focus of its own, an
// activation gives the focus back to the widget that holds it.
bool activationSettled(QWidget* window) {
    return window->isActiveWindow() || window->focusWidget() != nullptr;
}

// Waits until the activation of `window`, which the program asked for, has
// settled. The server drops a focus change stamped earlier than the last one
// any client made, and the tests beside this one make theirs on the same
// server: the program's may be dropped, and the window would then never be
// active. On a desktop the window manager gives a window just mapped the
// focus; here the wait does so, at the server's own time, when the window is
// still without it a second after it was asked.
bool waitForActivation(QWidget* window) {
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    return pumpUntil([&] {
        if (!window->isVisible()) return false;
        if (activationSettled(window)) return true;
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 != nullptr && sinceAsked.elapsed() >= 1000) {
            xcb_set_input_focus(x11->connection(), XCB_INPUT_FOCUS_PARENT,
                                static_cast<xcb_window_t>(window->winId()), XCB_CURRENT_TIME);
            xcb_flush(x11->connection());
            sinceAsked.restart();
        }
        return false;
    });
}

// Wheel notches towards the end the control still has room at; up (a
// positive angle) raises a slider or spin box and goes up a combo's list.
int notchesWithRoom(QWidget* control) {
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) {
        return slider->value() < slider->maximum() ? kNotches : -kNotches;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        return combo->currentIndex() < combo->count() - 1 ? -kNotches : kNotches;
    }
    auto* spin = qobject_cast<QDoubleSpinBox*>(control);
    return spin != nullptr && spin->value() >= spin->maximum() ? -kNotches : kNotches;
}

// True when a wheel of `notches` can move the bar: up towards its start.
bool barHasRoom(const QScrollBar* bar, int notches) {
    return bar != nullptr &&
           (notches > 0 ? bar->value() > bar->minimum() : bar->value() < bar->maximum());
}

using Check = std::function<void(QWidget* window)>;

// A window or dialog of the program: how a user opens it (handing it to
// `check` while it is open), the controls that take the wheel once clicked,
// and those whose page must be seen to scroll under an unclicked wheel.
struct ProgramWindow {
    const char* name;
    std::function<void(const Check& check)> open;
    QStringList clicked;
    QStringList scrolling;
};

class WheelGuardTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The window the program's main builds, guard and all.
        window_ = zeq::makeMainWindow(controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
        // The status dock opens with the first live frame.
        zeq::HandFrameSnapshot frame{};
        frame.hand = 1;
        controller().publishUiFrame(frame);
        controller().setTransportBarVisible(true);
        ASSERT_TRUE(pumpUntil([&] {
            return findByName(window_.get(), QStringLiteral("statusHandCombo"))->isVisible();
        }));
    }
    void TearDown() override {
        controller().stopSession();
        guide_.reset();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    // Both gloves stream, each hand known: the calibration tab shows its
    // finger lengths and trims, the upgrade pages offer both hands.
    void streamBothGloves() {
        for (std::uint8_t hand = 0; hand < 2; ++hand) {
            const glovesim::HandParams params = glovesim::inventHandParams(40 + hand);
            gloves_[hand] = std::make_unique<glovesim::PtyGlove>(
                glovesim::simulatedGloveParams(params, hand, 40 + hand));
            gloves_[hand]->setStreamSource(glovesim::handMotionSource(params));
            ASSERT_TRUE(gloves_[hand]->start());
        }
        ASSERT_TRUE(streamGloves({QString::fromStdString(gloves_[0]->portPath()),
                                  QString::fromStdString(gloves_[1]->portPath())},
                                 {zeq::LeftHand, zeq::RightHand}));
        ASSERT_TRUE(pumpUntil([&] { return controller().state().handsIdentified; }));
    }

    QWidget* topLevel(const char* className) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->inherits(className)) return top;
        }
        return nullptr;
    }

    // Shows the window that `button` of the top bar opens.
    void openFromTopBar(const char* button, const char* className, const Check& check) {
        auto* opener = findByName<QAbstractButton>(window_.get(), QString::fromLatin1(button));
        ASSERT_NE(opener, nullptr) << button;
        opener->click();
        QWidget* shown = topLevel(className);
        ASSERT_NE(shown, nullptr) << className;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown)) << className;
        ASSERT_TRUE(waitForActivation(shown)) << className;
        check(shown);
    }

    // The run page's developer button asks for the access code first.
    void openDeveloperConfig(const Check& check) {
        const QString code = QStringLiteral("135790");
        QSettings().setValue(QStringLiteral("developer/access_code"), code);
        answerNextModal(
            [code](QWidget* modal) {
                auto* prompt = qobject_cast<QInputDialog*>(modal);
                if (prompt == nullptr) {
                    modal->close();
                    return;
                }
                prompt->setTextValue(code);
                prompt->accept();
            },
            qttestutil::kHangMs);
        findByName<QAbstractButton>(window_.get(), QStringLiteral("developerConfigButton"))
            ->click();
        QWidget* shown = topLevel("zeq::AdvancedConfigDialog");
        ASSERT_NE(shown, nullptr);
        ASSERT_TRUE(waitForActivation(shown));
        check(shown);
    }

    // A fault code on the about dialog's hardware page explains itself in a
    // modal dialog when clicked.
    void openFaultExplanation(const Check& check) {
        controller().requestAbout();
        QWidget* about = topLevel("zeq::AboutDialog");
        ASSERT_NE(about, nullptr);
        findByName<QListWidget>(about, QStringLiteral("aboutPageList"))->setCurrentRow(1);
        bool seen = false;
        QPointer<QWidget> opened;
        answerNextModal(
            [&](QWidget* modal) {
                seen = true;
                opened = modal;
                check(modal);
                modal->close();
            },
            qttestutil::kHangMs);
        QTest::mouseClick(findByName(about, QStringLiteral("mainFault")), Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return seen && opened.isNull(); }));
    }

    // The run page opens the guide over the main window while a calibration
    // runs.
    void openCalibGuide(const Check& check) {
        guide_ = std::make_unique<zeq::CalibGuideDialog>(window_.get());
        guide_->showGuide(true);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(guide_.get()));
        check(guide_.get());
    }

    std::vector<ProgramWindow> programWindows() {
        std::vector<ProgramWindow> list;
        list.push_back(
            {"main window, idle", [this](const Check& check) { check(window_.get()); }, {}, {}});
        list.push_back({"main window, both gloves streaming",
                        [this](const Check& check) {
                            streamBothGloves();
                            check(window_.get());
                        },
                        {QStringLiteral("leftLength0"), QStringLiteral("leftHeadingSlider"),
                         QStringLiteral("capsuleSlider1"), QStringLiteral("lightCombo"),
                         QStringLiteral("picoPortBox"), QStringLiteral("statusHandCombo")},
                        {QStringLiteral("statusHandCombo")}});
        list.push_back({"settings",
                        [this](const Check& check) {
                            openFromTopBar("topSettingsButton", "zeq::SettingsDialog", check);
                        },
                        {QStringLiteral("recordFormatCombo")},
                        {}});
        list.push_back({"developer configuration",
                        [this](const Check& check) { openDeveloperConfig(check); },
                        {QStringLiteral("wristOffset00")},
                        {}});
        list.push_back({"about",
                        [this](const Check& check) {
                            openFromTopBar("topAboutButton", "zeq::AboutDialog", check);
                        },
                        {QStringLiteral("handSelector"), QStringLiteral("targetSelector")},
                        {}});
        list.push_back({"fault-code explanation",
                        [this](const Check& check) { openFaultExplanation(check); },
                        {},
                        {}});
        list.push_back(
            {"calibration guide", [this](const Check& check) { openCalibGuide(check); }, {}, {}});
        return list;
    }

    struct Walk {
        QStringList tried;     // names of the controls wheeled over
        QStringList scrolled;  // those whose page scrolled instead
    };

    // Wheels both ways over every enabled control of `root` in turn,
    // without clicking it.
    Walk wheelOverEveryControl(QWidget* root, const char* where) {
        Walk walk;
        for (QWidget* control : valueControls(root)) {
            reveal(control);
            pumpFor(10);
            if (!control->isVisible() || !control->isEnabled()) continue;
            walk.tried.append(control->objectName());
            const std::string name = std::string(where) + ": " + describe(control).toStdString();
            QAbstractScrollArea* area = scrollAreaOf(control);
            if (auto* scroll = qobject_cast<QScrollArea*>(area))
                scroll->ensureWidgetVisible(control);
            QScrollBar* bar = area != nullptr ? area->verticalScrollBar() : nullptr;
            // First the way the page has room to scroll (a notch down is a
            // negative angle), then back: one of the two has room for the
            // control's value as well.
            const int first = barHasRoom(bar, -kNotches) ? -kNotches : kNotches;
            for (const int notches : {first, -first}) {
                // The pointer goes back over the control the last sweep
                // scrolled away.
                if (auto* scroll = qobject_cast<QScrollArea*>(area))
                    scroll->ensureWidgetVisible(control);
                const QStringList shown = shownValues(root);
                const QStringList stored = storedState(dataRoot());
                const bool room = barHasRoom(bar, notches);
                const int barBefore = bar != nullptr ? bar->value() : 0;
                const QWidget* focused = root->focusWidget();
                const std::string sweep = name + (notches > 0 ? " (up)" : " (down)");
                EXPECT_TRUE(pointerIsOver(control)) << sweep << ": hidden under another widget";
                wheelOver(control, notches);
                EXPECT_EQ(joined(shownValues(root)), joined(shown)) << sweep;
                EXPECT_EQ(joined(storedState(dataRoot())), joined(stored)) << sweep;
                EXPECT_FALSE(focusedInWindow(control)) << sweep;
                EXPECT_EQ(root->focusWidget(), focused) << sweep << ": the wheel moved the focus";
                if (!room) continue;
                EXPECT_NE(bar->value(), barBefore) << sweep << ": the page did not scroll";
                if (bar->value() != barBefore && !walk.scrolled.contains(control->objectName())) {
                    walk.scrolled.append(control->objectName());
                }
            }
        }
        return walk;
    }

    // Clicks the control as a user would, so it has the focus.
    void clickIntoFocus(QWidget* control) {
        reveal(control);
        if (auto* area = qobject_cast<QScrollArea*>(scrollAreaOf(control)))
            area->ensureWidgetVisible(control);
        // Left of the middle: on a spin box's text, not its step buttons.
        QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier,
                          QPoint(12, control->height() / 2));
        if (auto* combo = qobject_cast<QComboBox*>(control)) {
            ASSERT_TRUE(pumpUntil([&] { return combo->view()->isVisible(); }));
            combo->hidePopup();
            ASSERT_TRUE(pumpUntil([&] { return !combo->view()->window()->isVisible(); }));
        }
        ASSERT_TRUE(pumpUntil([&] { return focusedInWindow(control); }))
            << describe(control).toStdString();
    }

    std::unique_ptr<QWidget> window_;
    std::unique_ptr<zeq::CalibGuideDialog> guide_;
    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
};

TEST_F(WheelGuardTest, OnlyAClickedControlOfAnyWindowTakesTheWheel) {
    struct ToClick {
        QPointer<QWidget> root;
        const ProgramWindow* program;
    };
    std::vector<ToClick> toClick;
    const std::vector<ProgramWindow> windows = programWindows();
    for (const ProgramWindow& program : windows) {
        SCOPED_TRACE(program.name);
        bool opened = false;
        program.open([&](QWidget* root) {
            opened = true;
            const Walk walk = wheelOverEveryControl(root, program.name);
            for (const QString& name : program.scrolling) {
                EXPECT_TRUE(walk.scrolled.contains(name))
                    << name.toStdString() << ": its page did not scroll";
            }
            for (const QString& name : program.clicked) {
                EXPECT_TRUE(walk.tried.contains(name))
                    << name.toStdString() << " was not wheeled over";
            }
            if (!program.clicked.isEmpty()) toClick.push_back({root, &program});
        });
        EXPECT_TRUE(opened);
    }
    // Clicked only once every window has been walked: a value the wheel
    // then changes may be saved a while later, in the middle of a walk.
    for (const ToClick& c : toClick) {
        SCOPED_TRACE(c.program->name);
        ASSERT_NE(c.root, nullptr);
        for (const QString& name : c.program->clicked) {
            QWidget* control = findByName(c.root.data(), name);
            ASSERT_NE(control, nullptr) << name.toStdString();
            clickIntoFocus(control);
            const QStringList before = shownValues(c.root);
            wheelOver(control, notchesWithRoom(control));
            EXPECT_NE(joined(shownValues(c.root)), joined(before))
                << name.toStdString() << " ignored the wheel after a click";
        }
    }
}

// The status dock's hand combo takes the wheel only when the user gave it
// the focus: clicked, in the active window or another, and still so after
// a dialog came and went; not when the program handed it the focus, nor
// when the focus came back to it as the about dialog closed with Esc.
TEST_F(WheelGuardTest, OnlyFocusTheUserGaveTakesTheWheel) {
    auto* combo = findByName<QComboBox>(window_.get(), QStringLiteral("statusHandCombo"));
    auto* runLog = findByName(window_.get(), QStringLiteral("runLog"));
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(runLog, nullptr);
    const auto handOver = [&] { combo->setFocus(Qt::OtherFocusReason); };
    const auto click = [&] { clickIntoFocus(combo); };
    // A click reaches a window that is not the active one before the window
    // system activates it, and the focus it gives comes without an event.
    const auto clickWhileAnotherWindowIsActive = [&] {
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return !window_->isActiveWindow(); }));
        click();
    };
    const auto aboutComesAndGoes = [&] {
        openFromTopBar("topAboutButton", "zeq::AboutDialog", [](QWidget* about) {
            QTest::keyClick(about, Qt::Key_Escape);
            EXPECT_TRUE(pumpUntil([&] { return !about->isVisible(); }));
        });
        pumpFor(50);
    };
    struct Case {
        const char* how;
        std::vector<std::function<void()>> steps;
        bool takesTheWheel;
    };
    const Case cases[] = {
        {"handed the focus by the program", {handOver}, false},
        {"handed the focus, then the about dialog closed with Esc",
         {handOver, aboutComesAndGoes},
         false},
        {"clicked", {click}, true},
        {"clicked while another window is active", {clickWhileAnotherWindowIsActive}, true},
        {"clicked, then the about dialog closed with Esc", {click, aboutComesAndGoes}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The user was reading the run log.
        QTest::mouseClick(runLog, Qt::LeftButton, Qt::NoModifier, QPoint(12, 12));
        ASSERT_TRUE(pumpUntil([&] { return focusedInWindow(runLog); }));
        for (const auto& step : c.steps) ASSERT_NO_FATAL_FAILURE(step());
        ASSERT_TRUE(focusedInWindow(combo));
        const QStringList before = shownValues(window_.get());
        wheelOver(combo, notchesWithRoom(combo));
        EXPECT_EQ(joined(shownValues(window_.get())) != joined(before), c.takesTheWheel)
            << joined(shownValues(window_.get()));
    }
}

}  // namespace
}  // namespace uitest
