// The mouse wheel over the run page's tabs and the two option dialogs: a
// spin box, slider or combo box that the user has not clicked lets the wheel
// scroll the page and changes nothing, neither on screen nor on disk; once
// clicked it takes the wheel.

#include "ui_test_support.h"

#include <zeq/advanced_config_dialog.h>
#include <zeq/app_theme.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>

#include <memory>

namespace uitest {
namespace {

constexpr int kNotch = 120;
constexpr int kNotches = 3;

bool isValueControl(QWidget* widget) {
    if (qobject_cast<QScrollBar*>(widget) != nullptr) return false;
    return qobject_cast<QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<QAbstractSlider*>(widget) != nullptr || qobject_cast<QComboBox*>(widget) != nullptr;
}

QList<QWidget*> valueControls(QWidget* root) {
    QList<QWidget*> found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (isValueControl(widget)) found.append(widget);
    }
    return found;
}

QString describe(QWidget* control) {
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(control->metaObject()->className()),
                                           control->objectName());
}

// What each control shows, one line per control.
QStringList shownValues(QWidget* root) {
    QStringList lines;
    for (QWidget* control : valueControls(root)) {
        QString value;
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) value = spin->text();
        if (auto* slider = qobject_cast<QAbstractSlider*>(control)) value = QString::number(slider->value());
        if (auto* combo = qobject_cast<QComboBox*>(control)) {
            value = QStringLiteral("%1 %2").arg(combo->currentIndex()).arg(combo->currentText());
        }
        lines.append(describe(control) + QStringLiteral(" = ") + value);
    }
    return lines;
}

std::string joined(const QStringList& lines) { return lines.join(QLatin1Char('\n')).toStdString(); }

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
        lines.append(path + QStringLiteral(": ") + QString::fromLatin1(file.readAll().toHex()));
    }
    lines.sort();
    return lines;
}

// Brings the page that holds `control` to the front of every stack (tab
// widgets keep their pages in one too).
void reveal(QWidget* control) {
    for (QWidget* w = control; w->parentWidget() != nullptr; w = w->parentWidget()) {
        if (auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget())) stack->setCurrentWidget(w);
    }
}

QAbstractScrollArea* scrollAreaOf(QWidget* control) {
    for (QWidget* w = control; w->parentWidget() != nullptr; w = w->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget());
        if (area != nullptr && area->viewport() == w) return area;
    }
    return nullptr;
}

void wheel(QWidget* control, int notches) {
    const QPointF at = QRectF(control->rect()).center();
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, notches > 0 ? kNotch : -kNotch),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(control, &event);
    }
    pumpFor(10);
}

// Tests run side by side on one X server, so a test window need not be the
// active one; what counts is the focus within the window.
bool focusedInWindow(QWidget* control) {
    QWidget* focused = control->window()->focusWidget();
    return focused != nullptr && (focused == control || control->isAncestorOf(focused));
}

// Wheel notches towards the end the control (or bar) still has room at.
int notchesWithRoom(int value, int maximum) { return value < maximum ? kNotches : -kNotches; }
int notchesWithRoom(QWidget* control) {
    if (auto* slider = qobject_cast<QAbstractSlider*>(control)) {
        return notchesWithRoom(slider->value(), slider->maximum());
    }
    // A combo box goes up its list as the wheel turns up.
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        return -notchesWithRoom(combo->currentIndex(), combo->count() - 1);
    }
    auto* spin = qobject_cast<QDoubleSpinBox*>(control);
    return spin != nullptr && spin->value() >= spin->maximum() ? -kNotches : kNotches;
}

class WheelGuardTest : public UiTest {
protected:
    void TearDown() override {
        page_.reset();
        settings_.reset();
        developer_.reset();
        UiTest::TearDown();
    }

    void showRunPage() {
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->setStyleSheet(zeq::appTheme());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        // Short enough that every tab scrolls.
        page_->resize(340, 300);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }

    // The calibration tab's finger lengths and trims show for a logged-in
    // user while both gloves stream.
    static zeq::AppState streaming() {
        zeq::AppState s;
        s.sessionActive = true;
        s.handTopology = 1;
        s.handMode = 2;
        return s;
    }

    // Wheels over every enabled control below `root` in turn; returns how
    // many pages were seen to scroll.
    int wheelOverEveryControl(QWidget* root, const char* where) {
        int scrolled = 0;
        int tried = 0;
        for (QWidget* control : valueControls(root)) {
            reveal(control);
            pumpFor(10);
            if (!control->isVisible() || !control->isEnabled()) continue;
            ++tried;
            EXPECT_NE(control->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus)
                << where << ": " << describe(control).toStdString() << " takes focus from the wheel";
            QAbstractScrollArea* area = scrollAreaOf(control);
            if (auto* scroll = qobject_cast<QScrollArea*>(area)) scroll->ensureWidgetVisible(control);
            const QStringList shown = shownValues(root);
            const QStringList stored = storedState(dataRoot());
            QScrollBar* bar = area != nullptr ? area->verticalScrollBar() : nullptr;
            const int barBefore = bar != nullptr ? bar->value() : 0;
            const int barMax = bar != nullptr ? bar->maximum() : 0;
            // Down while the page has room below, else up; a wheel notch
            // down is a negative angle.
            wheel(control, -notchesWithRoom(barBefore, barMax));
            const std::string name = std::string(where) + ": " + describe(control).toStdString();
            EXPECT_EQ(joined(shownValues(root)), joined(shown)) << name;
            EXPECT_EQ(joined(storedState(dataRoot())), joined(stored)) << name;
            EXPECT_FALSE(focusedInWindow(control)) << name;
            if (bar != nullptr && barMax > 0) {
                EXPECT_NE(bar->value(), barBefore) << name << ": the page did not scroll";
                if (bar->value() != barBefore) ++scrolled;
            }
        }
        EXPECT_GT(tried, 0) << where;
        return scrolled;
    }

    // Clicks the control as a user would, so it has the focus.
    void clickIntoFocus(QWidget* control) {
        reveal(control);
        if (auto* area = qobject_cast<QScrollArea*>(scrollAreaOf(control))) area->ensureWidgetVisible(control);
        // Left of the middle: on a spin box's text, not its step buttons.
        QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, QPoint(12, control->height() / 2));
        if (auto* combo = qobject_cast<QComboBox*>(control)) {
            ASSERT_TRUE(pumpUntil([&] { return combo->view()->isVisible(); }));
            combo->hidePopup();
            ASSERT_TRUE(pumpUntil([&] { return !combo->view()->window()->isVisible(); }));
        }
        ASSERT_TRUE(pumpUntil([&] { return focusedInWindow(control); })) << describe(control).toStdString();
    }

    std::unique_ptr<zeq::RunPage> page_;
    std::unique_ptr<zeq::SettingsDialog> settings_;
    std::unique_ptr<zeq::AdvancedConfigDialog> developer_;
};

TEST_F(WheelGuardTest, WheelOverRunPageControlsScrollsThePageAndChangesNothing) {
    showRunPage();
    ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
    // Idle, the run tab's choices are open; streaming, the calibration
    // tab's finger lengths and trims show.
    int scrolled = wheelOverEveryControl(page_.get(), "idle run page");
    page_->applyState(streaming());
    scrolled += wheelOverEveryControl(page_.get(), "streaming run page");
    EXPECT_GT(scrolled, 0);
}

TEST_F(WheelGuardTest, WheelOverDialogControlsChangesNothing) {
    settings_ = std::make_unique<zeq::SettingsDialog>();
    settings_->setStyleSheet(zeq::appTheme());
    settings_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings_.get()));
    wheelOverEveryControl(settings_.get(), "settings dialog");

    developer_ = std::make_unique<zeq::AdvancedConfigDialog>(&controller());
    developer_->setStyleSheet(zeq::appTheme());
    developer_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(developer_.get()));
    wheelOverEveryControl(developer_.get(), "developer dialog");
}

TEST_F(WheelGuardTest, ClickedControlTakesTheWheel) {
    showRunPage();
    ASSERT_TRUE(controller().login(QStringLiteral("tester"), nullptr));
    page_->applyState(streaming());
    settings_ = std::make_unique<zeq::SettingsDialog>();
    settings_->setStyleSheet(zeq::appTheme());
    settings_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings_.get()));
    struct Case {
        QWidget* root;
        const char* name;
    };
    const Case cases[] = {
        {page_.get(), "leftLength0"},       // finger length spin box
        {page_.get(), "leftHeadingSlider"}, // heading trim
        {page_.get(), "capsuleSlider1"},    // index finger thickness
        {page_.get(), "lightCombo"},
        {page_.get(), "picoPortBox"},
        {settings_.get(), "recordFormatCombo"},
    };
    for (const Case& c : cases) {
        QWidget* control = findByName(c.root, QString::fromLatin1(c.name));
        ASSERT_NE(control, nullptr) << c.name;
        clickIntoFocus(control);
        const QStringList before = shownValues(c.root);
        wheel(control, notchesWithRoom(control));
        EXPECT_NE(joined(shownValues(c.root)), joined(before)) << c.name << " ignored the wheel after a click";
    }
}

}  // namespace
}  // namespace uitest
