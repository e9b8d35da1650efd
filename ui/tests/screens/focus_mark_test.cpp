// Keyboard focus in the program's dark theme: whichever control has the
// focus shows it, so a user who tabs through a page, or whose wheel turn gave
// a control the focus, sees which control the keys and the wheel now move.
// Each control is looked at as the screen shows it, focused and not, in the
// main window at the screen's size and in the three dialogs.

#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/main_window.h>
#include <zeq/settings_dialog.h>

#include <glovesim/pty_glove.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace uitest {
namespace focus_mark_test {
namespace {

// Summed over the three channels: a border that takes the accent or a light
// colour goes far above it, the style's faint focus tint stays below.
constexpr int kClearChannelDifference = 90;
// The least contrast the parts of a control a user must make out need
// against what lies next to them (3:1 in the accessibility guidelines).
constexpr double kLeastContrast = 3.0;
// A one-pixel ring round the smallest control, a check box's 18 px box,
// changes about 60 pixels; a spin box's text cursor alone, 15.
constexpr int kLeastMarkPixels = 40;
// Room round a control for a mark drawn just outside it.
constexpr int kMarginPx = 3;

double relativeLuminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Mark {
    int changed = 0;      // pixels that differ clearly between the two pictures
    int contrasting = 0;  // of those, the ones that stand out against the background
};

// What focus changed from `before` to `after`; `background` is what the
// control stands on, taken from the corner of `before`, outside the control.
Mark focusMark(const QImage& before, const QImage& after) {
    Mark mark;
    if (before.size() != after.size() || before.isNull()) return mark;
    const QColor background = before.pixelColor(0, 0);
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            const QColor a = before.pixelColor(x, y);
            const QColor b = after.pixelColor(x, y);
            const int difference = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                                   std::abs(a.blue() - b.blue());
            if (difference < kClearChannelDifference) continue;
            ++mark.changed;
            if (contrast(b, background) >= kLeastContrast) ++mark.contrasting;
        }
    }
    return mark;
}

QString describe(const QWidget* w) {
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

QString screenTag() {
    const QSize size = QGuiApplication::primaryScreen()->size();
    const bool framed = QCoreApplication::arguments().contains(QStringLiteral("--window-manager"));
    return QStringLiteral("%1x%2%3")
        .arg(size.width())
        .arg(size.height())
        .arg(framed ? QStringLiteral("_framed") : QString());
}

class FocusMarkTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(showMainWindow(window_));
        ASSERT_TRUE(activate(window_.get()));
    }
    void TearDown() override {
        controller().stopSession();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    static bool activate(QWidget* window) {
        window->raise();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window, 10000);
    }
    template <typename T>
    static T* topLevel() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<T*>(top)) return found;
        }
        return nullptr;
    }

    // The control as its window shows it, with a little of what surrounds it.
    static QImage onScreen(QWidget* w) {
        QWidget* window = w->window();
        const QRect area(w->mapTo(window, QPoint(-kMarginPx, -kMarginPx)),
                         w->size() + QSize(2 * kMarginPx, 2 * kMarginPx));
        return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    }
    // Brought into its scroll area's view, as the focus chain does when a
    // user tabs onto it.
    static void bringIntoView(QWidget* w) {
        for (QWidget* up = w->parentWidget(); up != nullptr; up = up->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(up))
                area->ensureWidgetVisible(w, 2 * kMarginPx, 2 * kMarginPx);
        }
    }
    // The pictures of `w` without and with the focus. The focus comes as a
    // wheel turn or a click gives it, so a spin box's text is not selected
    // and only the mark itself can tell the two apart.
    static std::pair<QImage, QImage> withoutAndWithFocus(QWidget* w) {
        bringIntoView(w);
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        pumpUntil([&] { return QApplication::focusWidget() == nullptr; }, 2000);
        pumpFor(20);
        const QImage without = onScreen(w);
        w->setFocus(Qt::OtherFocusReason);
        EXPECT_TRUE(pumpUntil([&] { return w->hasFocus(); }, 5000)) << describe(w).toStdString();
        pumpFor(20);
        return {without, onScreen(w)};
    }
    static ::testing::AssertionResult showsItsFocus(QWidget* w,
                                                    std::pair<QImage, QImage>* pictures = nullptr) {
        const auto shots = withoutAndWithFocus(w);
        if (pictures != nullptr) *pictures = shots;
        const Mark mark = focusMark(shots.first, shots.second);
        if (mark.contrasting >= kLeastMarkPixels) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << describe(w).toStdString() << ": " << mark.changed << " pixels change, "
               << mark.contrasting << " of them stand out against the background";
    }
    // Every control under `root` that a user can reach with the tab key,
    // as the window shows it now.
    static std::vector<QWidget*> tabStops(QWidget* root) {
        std::vector<QWidget*> stops;
        for (QWidget* w : root->findChildren<QWidget*>()) {
            if ((w->focusPolicy() & Qt::TabFocus) == 0 || w->focusProxy() != nullptr) continue;
            if (!w->isVisible() || !w->isEnabled()) continue;
            stops.push_back(w);
        }
        return stops;
    }
    // Each of `root`'s tab stops shows its focus; the failures, one a line.
    static QStringList stopsWithoutAMark(QWidget* root) {
        QStringList failures;
        for (QWidget* w : tabStops(root)) {
            const ::testing::AssertionResult shown = showsItsFocus(w);
            if (!shown) failures << QString::fromStdString(shown.message());
        }
        return failures;
    }

    QTabWidget* runTabs() {
        return findByName<QTabWidget>(window_.get(), QStringLiteral("runPageTabs"));
    }

    std::unique_ptr<zeq::MainWindow> window_;
    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
};

// The five kinds of control the run page is made of, each without and with
// the focus; the pictures side by side, and the 配置 tab after Shift+Tab onto
// the 光照 combo.
TEST_F(FocusMarkTest, ComboSliderSpinBoxCheckBoxAndButtonShowTheirFocus) {
    QTabWidget* tabs = runTabs();
    ASSERT_NE(tabs, nullptr);
    const auto onTab = [&](const QString& title) {
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == title) tabs->setCurrentIndex(i);
        }
        pumpFor(50);
    };

    onTab(QStringLiteral("配置"));
    auto* light = findByName<QComboBox>(window_.get(), QStringLiteral("lightCombo"));
    ASSERT_NE(light, nullptr);
    // Shift+Tab from the control after it, as a user reaches it.
    QWidget* next = light->nextInFocusChain();
    while (next != light &&
           !(next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))) {
        next = next->nextInFocusChain();
    }
    ASSERT_NE(next, light);
    next->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(pumpUntil([&] { return next->hasFocus(); }));
    const QImage panelBefore = tabs->currentWidget()->grab().toImage();
    QTest::keyClick(next, Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_TRUE(pumpUntil([&] { return light->hasFocus(); }))
        << describe(QApplication::focusWidget()).toStdString();
    pumpFor(20);
    const QImage panelAfter = tabs->currentWidget()->grab().toImage();
    saveScreenshot(tabs->currentWidget(), QStringLiteral("focus_light_combo_%1").arg(screenTag()));
    EXPECT_NE(panelBefore, panelAfter) << "no pixel of the panel changes";

    struct Kind {
        const char* tab;
        const char* name;
    };
    const Kind kinds[] = {
        {"配置", "lightCombo"}, {"配置", "capsuleSlider0"},        {"扩展", "picoPortBox"},
        {"配置", "pinchCheck"}, {"配置", "developerConfigButton"},
    };
    std::vector<std::pair<QImage, QImage>> pictures;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        onTab(QString::fromUtf8(kind.tab));
        auto* w = findByName<QWidget>(window_.get(), QString::fromLatin1(kind.name));
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->isVisible() && w->isEnabled());
        std::pair<QImage, QImage> shots;
        EXPECT_TRUE(showsItsFocus(w, &shots));
        pictures.push_back(shots);
    }

    // Without focus on the left, with it on the right, one control a row.
    constexpr int kGapPx = 8;
    int width = 0;
    int height = 0;
    for (const auto& [without, with] : pictures) {
        width = std::max(width, 2 * without.width() + kGapPx);
        height += without.height() + kGapPx;
    }
    QImage sheet(width, height, QImage::Format_RGB32);
    sheet.fill(QColor(0x40, 0x40, 0x40));
    QPainter painter(&sheet);
    int y = 0;
    for (const auto& [without, with] : pictures) {
        painter.drawImage(0, y, without);
        painter.drawImage(without.width() + kGapPx, y, with);
        y += without.height() + kGapPx;
    }
    painter.end();
    QLabel holder;
    holder.setPixmap(QPixmap::fromImage(sheet));
    holder.resize(sheet.size());
    saveScreenshot(&holder, QStringLiteral("focus_marks_%1").arg(screenTag()));
}

// Every control a user can tab to, with two gloves streaming: on every tab
// of the run page, in the main window's bars, the render tabs, the 3-D view,
// the status dock and the transport bar, and on every page of the three
// dialogs.
TEST_F(FocusMarkTest, EveryTabStopShowsItsFocus) {
    ASSERT_TRUE(streamTwoGloves(gloves_, 90));
    controller().setTransportBarVisible(true);
    pumpFor(200);

    QTabWidget* tabs = runTabs();
    ASSERT_NE(tabs, nullptr);
    QStringList failures;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        pumpFor(50);
        failures << stopsWithoutAMark(window_.get());
    }

    const auto pagesOf = [&](QWidget* dialog) {
        ASSERT_NE(dialog, nullptr);
        dialog->show();
        ASSERT_TRUE(activate(dialog)) << describe(dialog).toStdString();
        // Page lists (settings, about) or tabs (developer configuration).
        auto* list = dialog->findChild<QListWidget*>();
        auto* pageTabs = dialog->findChild<QTabWidget*>();
        const int pages = list != nullptr       ? list->count()
                          : pageTabs != nullptr ? pageTabs->count()
                                                : 1;
        for (int page = 0; page < pages; ++page) {
            if (list != nullptr) {
                list->setCurrentRow(page);
            } else if (pageTabs != nullptr) {
                pageTabs->setCurrentIndex(page);
            }
            pumpFor(50);
            failures << stopsWithoutAMark(dialog);
        }
        dialog->hide();
    };
    controller().requestSettings();
    pagesOf(topLevel<zeq::SettingsDialog>());
    controller().requestAbout();
    pagesOf(topLevel<zeq::AboutDialog>());
    pagesOf(topLevel<zeq::AdvancedConfigDialog>());
    failures.removeDuplicates();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace focus_mark_test
}  // namespace uitest
