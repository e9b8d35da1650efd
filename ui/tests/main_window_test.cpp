// The main window on a real X display with the real controller: layout,
// theme, render tabs, sidebars, file dialogs and teardown.

#include "screen_fit.h"
#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/file_dialogs.h>
#include <zeq/main_window.h>
#include <zeq/settings_dialog.h>
#include <zeq/vertical_render_tab_bar.h>

#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTest>
#include <QWheelEvent>

#include <memory>

namespace uitest {
namespace {

const QColor kBar(0x22, 0x24, 0x26);
const QColor kWindow(0x1A, 0x1A, 0x1A);
// This colour is translucent (alpha 235 of 255), so its raw value does not appear on screen. The
// layout test blends it over kWindow first: ordinary blending gives about 207 * 0.92 + 26 * 0.08 =
// 193 for red and 45 for green and blue.
const QColor kSelectedRenderTab(207, 47, 47, 235);
const QColor kTeal(0x00, 0xc4, 0xb3);

// Each test of this fixture gets a fresh, shown window joined to the controller from the base
// fixture. Tests change one side, the widgets or the controller, and read the result from the
// other. pumpFor() runs the event loop between the two where layout or queued work has to settle
// first.
class MainWindowTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // A failed fatal assertion here makes the framework skip the test body but still call
        // TearDown(), which therefore has to cope with a window that was not set up.
        ASSERT_TRUE(showMainWindow(window_));
        pumpFor(50);
    }
    void TearDown() override {
        // The window goes before the base teardown because its deletion still reaches the
        // controller: the last test sees vizSink() become null. Resetting a pointer that a test
        // has already emptied does nothing.
        window_.reset();
        UiTest::TearDown();
    }

    // The tests index this splitter's sizes by pane: 0 is the run configuration on the left, 1 the
    // middle, 2 the status panel on the right.
    QSplitter* mainSplitter() { return qobject_cast<QSplitter*>(window_->centralWidget()); }
    zeq::VerticalRenderTabBar* tabs() {
        return findByName<zeq::VerticalRenderTabBar>(window_.get(), QStringLiteral("renderTabs"));
    }
    // Makes the controller see its first live frame.
    void deliverLiveFrame() {
        // The braces zero the whole snapshot, and only the hand is then set. That is enough to
        // make the status dock appear.
        zeq::HandFrameSnapshot frame{};
        frame.hand = 1;
        controller().publishUiFrame(frame);
        pumpFor(50);
    }

    std::unique_ptr<zeq::MainWindow> window_;
};

TEST_F(MainWindowTest, LayoutThemeAndScreenshot) {
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Korvane Zelora"));
    EXPECT_EQ(window_->size(), QSize(1280, 800));
    auto* topBar = findByName(window_.get(), QStringLiteral("appTopBar"));
    ASSERT_NE(topBar, nullptr);
    EXPECT_EQ(topBar->height(), 44);
    zeq::VerticalRenderTabBar* bar = tabs();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->width(), 24);
    ASSERT_EQ(bar->count(), 2);
    EXPECT_EQ(bar->tabText(0), QStringLiteral("传\n感\n器"));
    // The tab's data holds the page id that the controller reports as viewPage. The text is just
    // the label, broken into one character per line.
    EXPECT_EQ(bar->tabData(0).toString(), QStringLiteral("raw"));
    EXPECT_EQ(bar->tabText(1), QStringLiteral("手\n模\n型"));
    EXPECT_EQ(bar->tabData(1).toString(), QStringLiteral("glb"));
    EXPECT_EQ(bar->currentIndex(), 1);
    auto* transport = findByName(window_.get(), QStringLiteral("transportBar"));
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->isVisible());
    auto* dock = findByName<QDockWidget>(window_.get(), QStringLiteral("coordinateDock"));
    ASSERT_NE(dock, nullptr);
    EXPECT_FALSE(dock->isVisible());
    auto* runPage = findByName(window_.get(), QStringLiteral("runPage"));
    ASSERT_NE(runPage, nullptr);
    EXPECT_EQ(runPage->width(), 320);
    auto* runTabs = findByName<QTabWidget>(runPage, QStringLiteral("runPageTabs"));
    ASSERT_NE(runTabs, nullptr);
    QStringList tabNames;
    for (int i = 0; i < runTabs->count(); ++i) tabNames << runTabs->tabText(i);
    // Comparing the whole list checks the number, the order and the wording of the tabs in one go,
    // and a failure prints them all.
    EXPECT_EQ(tabNames, (QStringList{QStringLiteral("运行"), QStringLiteral("标定"), QStringLiteral("配置"),
                                     QStringLiteral("扩展")}));
    EXPECT_EQ(window_->statusBar()->currentMessage(),
              QStringLiteral("左键拖动: 旋转 | 右键拖动: 平移 | 滚轮: 缩放"));

    const QImage shot = saveScreenshot(window_.get(), QStringLiteral("main_window"));
    // Sample points are given in a widget's own coordinates and mapped to the window's, which are
    // the coordinates of the screenshot. The checks thus follow a widget when the layout moves it.
    const auto at = [&](QWidget* w, QPoint p) { return w->mapTo(window_.get(), p); };
    // The top bar away from its buttons and the battery read-out.
    EXPECT_TRUE(pixelNear(shot, at(topBar, QPoint(topBar->width() / 2, 20)), kBar));
    // The tab column below the tabs.
    const QRect lastTab = bar->tabRect(bar->count() - 1);
    EXPECT_TRUE(pixelNear(shot, at(bar, QPoint(12, lastTab.bottom() + 40)), kWindow));
    // The selected render tab, beside its text.
    const QRect selected = bar->tabRect(1);
    EXPECT_TRUE(pixelNear(shot, at(bar, QPoint(selected.left() + 5, selected.top() + 12)),
                          blend(kSelectedRenderTab, kWindow), 10));
    // The current run-page tab's icon is drawn in teal.
    auto* icon = qobject_cast<QLabel*>(runTabs->tabBar()->tabButton(0, QTabBar::RightSide));
    ASSERT_NE(icon, nullptr);
    const QRect iconRect(at(icon, QPoint(0, 0)), icon->size());
    // Smoothed edges mix the teal with the background, so the check asks for more than 20 close
    // pixels and not for a fully teal area.
    const int teal = countPixelsNear(shot, iconRect, kTeal, 4);
    EXPECT_GT(teal, 20);
}

TEST_F(MainWindowTest, RunPageIconsFollowTheCurrentTab) {
    auto* runTabs = findByName<QTabWidget>(window_.get(), QStringLiteral("runPageTabs"));
    ASSERT_NE(runTabs, nullptr);
    runTabs->setCurrentIndex(2);
    for (int i = 0; i < runTabs->count(); ++i) {
        auto* icon = qobject_cast<QLabel*>(runTabs->tabBar()->tabButton(i, QTabBar::RightSide));
        ASSERT_NE(icon, nullptr);
        // Reading the label's pixmap gives the icon by itself, with its alpha channel, so tabs
        // that are not current can be checked without the background mixing in.
        const QImage image = icon->pixmap().toImage();
        ASSERT_FALSE(image.isNull()) << i;
        const QColor expected = i == 2 ? kTeal : QColor(0x86, 0x8d, 0x94);
        bool found = false;
        for (int y = 0; y < image.height() && !found; ++y) {
            for (int x = 0; x < image.width() && !found; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Transparent and half-covered edge pixels are skipped by the alpha limit, as
                // their colour says little about the icon's tint. One solid pixel of the expected
                // colour is enough and ends both loops.
                found = c.alpha() >= 200 && pixelNear(image, QPoint(x, y), expected, 3);
            }
        }
        EXPECT_TRUE(found) << "tab " << i;
    }
}

TEST(VerticalTabLabel, OneCharacterPerLineWithoutBlanks) {
    // The blanks are dropped and do not become empty lines: five characters in, three lines out.
    EXPECT_EQ(zeq::verticalTabLabel(QStringLiteral("a b c")), QStringLiteral("a\nb\nc"));
    EXPECT_EQ(zeq::verticalTabLabel(QStringLiteral("传感器")), QStringLiteral("传\n感\n器"));
    EXPECT_EQ(zeq::verticalTabLabel(QString()), QString());
}

TEST_F(MainWindowTest, TwoCharacterTabIsAtLeast96High) {
    // A separate bar is needed because both tabs in the window have three characters, so they
    // would not show the minimum height for a shorter label.
    zeq::VerticalRenderTabBar bar;
    bar.setShape(QTabBar::RoundedWest);
    bar.addTab(zeq::verticalTabLabel(QStringLiteral("触觉")));
    bar.show();
    pumpFor(20);
    EXPECT_GE(bar.tabRect(0).height(), 96);
    EXPECT_GE(bar.tabRect(0).width(), 23);
}

TEST_F(MainWindowTest, WheelOverTheTabsKeepsTheTab) {
    zeq::VerticalRenderTabBar* bar = tabs();
    // A plain QTabBar changes tab on the wheel. The current tab is the last one, so a turn down
    // (-120) has nowhere to go anyway; the turns up, one notch (120) and four notches (480), are
    // the ones that would move to tab 0.
    for (const int delta : {120, -120, 480}) {
        const QPointF pos = bar->tabRect(0).center();
        QWheelEvent wheel(pos, bar->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &wheel);
        pumpFor(20);
        EXPECT_EQ(bar->currentIndex(), 1) << delta;
    }
    EXPECT_EQ(controller().state().viewPage, QStringLiteral("glb"));
}

TEST_F(MainWindowTest, RenderTabsSwitchTheControllerPage) {
    tabs()->setCurrentIndex(0);
    // There is no pumpFor() between the two lines, so the page must change before
    // setCurrentIndex() returns. A queued connection would fail here.
    EXPECT_EQ(controller().state().viewPage, QStringLiteral("raw"));
    // The controller's page comes back to the tabs without a round trip.
    controller().setViewPage(QStringLiteral("glb"));
    EXPECT_EQ(tabs()->currentIndex(), 1);
}

TEST_F(MainWindowTest, LeftSidebarCollapsesAndRestoresItsWidth) {
    QSplitter* split = mainSplitter();
    auto* toggle = findByName<QToolButton>(window_.get(), QStringLiteral("leftSidebarToggleButton"));
    ASSERT_NE(toggle, nullptr);
    struct Case {
        int widthBefore;
        int widthAfter;
    };
    // 320 is the panel's starting width. The 420 case shows that reopening restores the width in
    // use before the collapse and not that default.
    for (const Case& c : {Case{320, 320}, Case{420, 420}}) {
        QList<int> sizes = split->sizes();
        // Panes 0 and 1 share this total. Pane 2 keeps its size, so whatever the left panel gives
        // up must go to the middle and come back from it.
        const int total = sizes[0] + sizes[1];
        split->setSizes({c.widthBefore, total - c.widthBefore, sizes[2]});
        pumpFor(20);
        // A splitter may adjust requested sizes to its children's limits. If it did, the widths
        // compared below would mean nothing, so the test stops here.
        ASSERT_EQ(split->sizes()[0], c.widthBefore);
        toggle->click();
        pumpFor(20);
        EXPECT_EQ(split->sizes()[0], 0);
        EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
        EXPECT_EQ(toggle->toolTip(), QStringLiteral("展开运行配置面板"));
        toggle->click();
        pumpFor(20);
        EXPECT_EQ(split->sizes()[0], c.widthAfter);
        EXPECT_EQ(split->sizes()[0] + split->sizes()[1], total);
        EXPECT_EQ(toggle->toolTip(), QStringLiteral("将运行配置面板向左折叠"));
    }
}

TEST_F(MainWindowTest, StatusDockAppearsWithTheFirstLiveFrame) {
    auto* toggle = findByName<QToolButton>(window_.get(), QStringLiteral("rightSidebarToggleButton"));
    auto* dock = findByName<QDockWidget>(window_.get(), QStringLiteral("coordinateDock"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isVisible());
    deliverLiveFrame();
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(dock->isVisible());
    QSplitter* split = mainSplitter();
    EXPECT_GE(split->sizes()[2], 260);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("将状态显示面板向右折叠"));
    const int open = split->sizes()[2];
    toggle->click();
    pumpFor(20);
    EXPECT_EQ(split->sizes()[2], 0);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("展开状态显示面板"));
    toggle->click();
    pumpFor(20);
    // Reopening gives the width held before the collapse, but at least 260: an open width of 300
    // would come back as 300, and one of 200 as 260.
    EXPECT_EQ(split->sizes()[2], std::max(open, 260));
}

// The first size: the default where the screen has room, else what the
// available area leaves once the window manager's frame is around it, and
// never below what the layout needs.
TEST(WindowSize, TheFrameFitsTheAvailableArea) {
    const QSize wanted(1280, 800);
    const QSize minimum(900, 500);
    const QMargins titleBar(0, 30, 0, 0);
    const QMargins border(4, 28, 4, 4);
    struct Case {
        QSize available;
        QMargins frame;
        QSize expected;
    };
    // The frame is taken off the available area, the wanted size is cut to the rest, and the
    // minimum is applied last. With the border, 1280 - 4 - 4 = 1272 and 800 - 28 - 4 = 768. On 800
    // x 480 the title bar leaves 800 x 450, which the minimum raises to 900 x 500 even though that
    // no longer fits.
    const Case cases[] = {
        {{1920, 1050}, {}, {1280, 800}},    {{1920, 1050}, titleBar, {1280, 800}},
        {{1366, 740}, {}, {1280, 740}},     {{1366, 740}, titleBar, {1280, 710}},
        {{1280, 800}, border, {1272, 768}}, {{800, 480}, titleBar, {900, 500}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zeq::windowSizeFor(wanted, minimum, c.available, c.frame), c.expected)
            << c.available.width() << "x" << c.available.height() << " frame top " << c.frame.top();
    }
}

TEST(WindowSize, TheFrameIsMovedInsideTheAvailableArea) {
    // A 1366 x 768 screen less a 32 px top bar.
    const QRect available(0, 32, 1366, 736);
    struct Case {
        QPoint corner;
        QSize outer;
        QPoint expected;
    };
    // The area ends at x = 1366 and y = 32 + 736 = 768. A frame 600 high can start no lower than
    // 768 - 600 = 168, and one 800 wide no further right than 1366 - 800 = 566. A frame 798 high
    // cannot fit in 736, and then the top edge wins so that the title bar stays in reach.
    const Case cases[] = {
        {{100, 60}, {800, 600}, {100, 60}},      // inside: stays
        {{143, 20}, {1088, 736}, {143, 32}},     // under the bar: down to it
        {{100, 300}, {800, 600}, {100, 168}},    // past the bottom: up
        {{-40, 40}, {800, 600}, {0, 40}},        // off the left edge
        {{900, 40}, {800, 600}, {566, 40}},      // past the right edge
        {{143, 20}, {1088, 798}, {143, 32}},     // taller than the area: top kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zeq::frameCornerInside(c.corner, c.outer, available), c.expected)
            << c.corner.x() << "," << c.corner.y() << " " << c.outer.width() << "x" << c.outer.height();
    }
}

TEST(ExpandHomePath, OnlyTheOwnHomeExpands) {
    const QString home = QDir::cleanPath(QDir::homePath());
    struct Case {
        QString path;
        QString expected;
    };
    // A path is expanded and cleaned only when it is "~" or starts with "~/". Others come back
    // untouched, including another user's home and the doubled slash and ".." in the /tmp case.
    const Case cases[] = {
        {QStringLiteral("~/x"), QDir::cleanPath(home + QStringLiteral("/x"))},
        {QStringLiteral("~"), home},
        {QStringLiteral("~/a/../b//c"), QDir::cleanPath(home + QStringLiteral("/b/c"))},
        {QStringLiteral("~bob/x"), QStringLiteral("~bob/x")},
        {QStringLiteral("a~b"), QStringLiteral("a~b")},
        {QStringLiteral("/tmp//x/../y"), QStringLiteral("/tmp//x/../y")},
        {QString(), QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(zeq::expandHomePath(c.path), c.expected) << c.path.toStdString();
}

TEST_F(MainWindowTest, FileDialogs) {
    // Without a parent the call must return an empty path at once. No answer has been set up at
    // this point, so a dialog that did open would wait for input.
    EXPECT_EQ(zeq::execFileDialog(nullptr, QFileDialog::ExistingFile, QStringLiteral("t"), QString(),
                                  QStringLiteral("*.csv")),
              QString());
    QTemporaryDir start;
    QDir(start.path()).mkpath(QStringLiteral("session"));
    // Each of these starts with a value that fails its check below, so the test cannot pass if the
    // callback does not run. For example, -1 is no QFileDialog mode.
    bool dirsOnly = false;
    int mode = -1;
    QStringList filters;
    Qt::WindowModality modality = Qt::NonModal;
    bool onTop = false;
    bool native = true;
    QString directory;
    // execFileDialog() blocks until its dialog closes, so the answer has to be set up before the
    // call. The callback runs during that call, while the locals it captures by reference are
    // still alive.
    answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            // Closing an unexpected modal lets the blocked call return, so the test fails on its
            // checks instead of hanging.
            modal->close();
            return;
        }
        dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        mode = dialog->fileMode();
        filters = dialog->nameFilters();
        modality = dialog->windowModality();
        onTop = dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        directory = dialog->directory().absolutePath();
        dialog->selectFile(start.filePath(QStringLiteral("session")));
        // accept() is protected in QFileDialog, but it is a slot, so it can be called by name. The
        // call is direct, as both sides are in the same thread.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = zeq::execFileDialog(window_.get(), QFileDialog::Directory, QStringLiteral("目录"),
                                               start.path(), QStringLiteral("*.csv"));
    EXPECT_TRUE(dirsOnly);
    EXPECT_FALSE(native);
    EXPECT_EQ(mode, QFileDialog::Directory);
    // A name filter is passed in, but it must be dropped when a directory is being chosen.
    EXPECT_FALSE(filters.contains(QStringLiteral("*.csv")));
    EXPECT_EQ(modality, Qt::ApplicationModal);
    EXPECT_TRUE(onTop);
    EXPECT_EQ(directory, QDir(start.path()).absolutePath());
    EXPECT_EQ(QDir::cleanPath(chosen), QDir::cleanPath(start.filePath(QStringLiteral("session"))));

    answerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog != nullptr) filters = dialog->nameFilters();
        // Closing the dialog without accepting counts as a cancel, which the caller sees as an
        // empty string.
        modal->close();
    });
    EXPECT_EQ(zeq::execFileDialog(window_.get(), QFileDialog::ExistingFile, QStringLiteral("文件"),
                                  start.path(), QStringLiteral("*.csv")),
              QString());
    EXPECT_EQ(filters, QStringList{QStringLiteral("*.csv")});
}

// The dialogs have no parent: the window's deletion must take them along,
// since no event loop runs after it to process a deferred delete.
TEST_F(MainWindowTest, DeletingTheWindowDeletesItsDialogs) {
    // A QPointer turns null when its object is destroyed, so the checks after the deletion can be
    // made without touching freed memory.
    QPointer<QWidget> settings;
    QPointer<QWidget> about;
    QPointer<QWidget> advanced;
    // Having no parent, the dialogs cannot be found as children of the window, so the search goes
    // through the application's top-level widgets.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (qobject_cast<zeq::SettingsDialog*>(top)) settings = top;
        if (qobject_cast<zeq::AboutDialog*>(top)) about = top;
        if (qobject_cast<zeq::AdvancedConfigDialog*>(top)) advanced = top;
    }
    ASSERT_TRUE(settings && about && advanced);
    // With this attribute off, an open settings dialog does not keep the application running once
    // the main window is closed.
    EXPECT_FALSE(settings->testAttribute(Qt::WA_QuitOnClose));
    // Showing one dialog first covers the deletion of a visible dialog as well as of hidden ones.
    controller().requestAbout();
    EXPECT_TRUE(about->isVisible());
    window_.reset();
    EXPECT_TRUE(settings.isNull());
    EXPECT_TRUE(about.isNull());
    EXPECT_TRUE(advanced.isNull());
    // The controller outlives the window, so it must not keep a pointer to a sink that went with
    // it.
    EXPECT_EQ(controller().vizSink(), nullptr);
}

}  // namespace
}  // namespace uitest
