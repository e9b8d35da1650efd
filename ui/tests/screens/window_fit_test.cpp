// The main window on the screens users have, with two simulated gloves
// streaming: every run-page tab fits inside the window and the window inside
// the screen, the window keeps its size, the status tables stay whole beside
// the transport bar and while recording, the hardware page has no sideways
// scroll bar, and a folded status dock stays folded.
//
// One program, run once per screen size (--screen=WxH): it starts its own
// X server of that size, since a process keeps the display it started on.

#include "test_process_env.h"
#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/main_window.h>
#include <zeq/output_settings.h>
#include <zeq/status_grid.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>


static void registerAppResources() {
    Q_INIT_RESOURCE(app);
}

namespace uitest {
namespace {

QSize gScreen;

QString screenTag() {
    return QStringLiteral("%1x%2").arg(gScreen.width()).arg(gScreen.height());
}

// The widgets a user works with; labels and containers only show them.
bool isControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) != nullptr ||
           qobject_cast<const QComboBox*>(w) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(w) != nullptr ||
           qobject_cast<const QSlider*>(w) != nullptr ||
           qobject_cast<const QLineEdit*>(w) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
           qobject_cast<const QListWidget*>(w) != nullptr;
}

QRect rectIn(const QWidget* w, const QWidget* ancestor) {
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// Scrolls `scroll` the least that shows all of `w` (as far as it fits).
// QScrollArea::ensureWidgetVisible shows only the text cursor of an input.
void scrollIntoView(QScrollArea* scroll, QWidget* w) {
    const QRect r = rectIn(w, scroll->widget());
    const auto bring = [](QScrollBar* bar, int start, int end, int extent) {
        if (end - start + 1 > extent || start < bar->value()) {
            bar->setValue(start);
        } else if (end >= bar->value() + extent) {
            bar->setValue(end - extent + 1);
        }
    };
    bring(scroll->verticalScrollBar(), r.top(), r.bottom(), scroll->viewport()->height());
    bring(scroll->horizontalScrollBar(), r.left(), r.right(), scroll->viewport()->width());
}

class WindowFitTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), gScreen);
        for (std::uint8_t hand = 0; hand < 2; ++hand) {
            const glovesim::HandParams params = glovesim::inventHandParams(70 + hand);
            glovesim::SimGloveParams gloveParams =
                glovesim::simulatedGloveParams(params, hand, 70 + hand);
            // Long serial numbers whose words begin with digits, after which a
            // line may not break at the hyphen.
            gloveParams.device.mainSerial = {0x8DBDBDBDu, 0x8DBDBDBDu, 0x8DBDBD00u + hand};
            for (int n = 0; n < glovesim::kSimNodes; ++n) {
                gloveParams.device.nodeSerial[n] = {0x8DBDBDBDu, 0x8DBDBD00u + n,
                                                    0x8DBDBD00u + hand};
            }
            gloves_[hand] = std::make_unique<glovesim::PtyGlove>(gloveParams);
            gloves_[hand]->setStreamSource(glovesim::handMotionSource(params));
            ASSERT_TRUE(gloves_[hand]->start());
        }
        window_ = std::make_unique<zeq::MainWindow>(&controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        shownSize_ = window_->size();
        ASSERT_NO_FATAL_FAILURE(startSession());
        splitter_ = qobject_cast<QSplitter*>(window_->centralWidget());
        dock_ = findByName<QDockWidget>(window_.get(), QStringLiteral("coordinateDock"));
        ASSERT_NE(splitter_, nullptr);
        ASSERT_NE(dock_, nullptr);
    }
    void TearDown() override {
        controller().stopSession();
        window_.reset();
        for (auto& glove : gloves_) glove.reset();
        UiTest::TearDown();
    }

    void startSession() {
        ASSERT_TRUE(streamGloves({QString::fromStdString(gloves_[0]->portPath()),
                                  QString::fromStdString(gloves_[1]->portPath())},
                                 {zeq::LeftHand, zeq::RightHand}));
        ASSERT_TRUE(pumpUntil(
            [&] {
                return controller().state().liveFrameSeen && controller().state().handsIdentified;
            },
            30000));
        pumpFor(200);
    }

    int dockWidth() const { return splitter_->sizes().value(2); }

    // The whole screen with the window on it, saved under `name` and the
    // screen size.
    QImage screenShot(const QString& name) {
        pumpFor(100);
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        QDir().mkpath(QStringLiteral(ZELORA_UI_SCREENSHOT_DIR));
        image.save(
            QDir(QStringLiteral(ZELORA_UI_SCREENSHOT_DIR))
                .filePath(name + QStringLiteral("_") + screenTag() + QStringLiteral(".png")));
        return image;
    }

    // The status bar, the window's lowest row, is drawn on the screen.
    void expectStatusBarOnScreen(const QImage& screen) {
        QStatusBar* bar = window_->statusBar();
        const QPoint bottomLeft = bar->mapToGlobal(QPoint(4, bar->height() - 2));
        EXPECT_TRUE(pixelNear(screen, bottomLeft, QColor(0x1A, 0x1A, 0x1A), 3));
        // Its top border line in #2A2A2A.
        EXPECT_TRUE(pixelNear(screen, bar->mapToGlobal(QPoint(bar->width() / 2, 0)),
                              QColor(0x2A, 0x2A, 0x2A), 3));
    }

    // Every status table is at least as wide as its widest content and
    // shown whole inside the dock.
    void expectTablesWhole(const char* when) {
        auto* scroll = findByName<QScrollArea>(dock_, QStringLiteral("statusScroll"));
        ASSERT_NE(scroll, nullptr);
        EXPECT_GT(dockWidth(), 0) << when;
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << when;
        const QRect viewport = scroll->viewport()->rect();
        for (zeq::StatusGrid* grid : dock_->findChildren<zeq::StatusGrid*>()) {
            if (!grid->isVisible()) continue;
            const QRect r = rectIn(grid, scroll->viewport());
            EXPECT_GE(r.left(), viewport.left()) << when << " " << grid->objectName().toStdString();
            EXPECT_LE(r.right(), viewport.right())
                << when << " " << grid->objectName().toStdString();
            if (grid->kind() == zeq::StatusGrid::FingertipImu) {
                const QFontMetrics metrics(grid->font());
                for (int slot = 0; slot < 6; ++slot) {
                    const int text = metrics.horizontalAdvance(
                        QStringLiteral("加速度  ") + QString::fromUtf8(grid->accelText(slot)));
                    EXPECT_LE(22 + text, grid->width() - 6) << when << " slot " << slot;
                }
            } else if (grid->kind() != zeq::StatusGrid::DisturbanceStatus) {
                // The narrowest label column and the three value columns.
                EXPECT_GE(grid->width(), 72 + 180)
                    << when << " " << grid->objectName().toStdString();
            }
        }
    }

    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
    std::unique_ptr<zeq::MainWindow> window_;
    QSplitter* splitter_ = nullptr;
    QDockWidget* dock_ = nullptr;
    QSize shownSize_;
};

TEST_F(WindowFitTest, EveryRunPageTabFitsTheWindowAndTheWindowTheScreen) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The first size: the default where the screen has room, else the
    // screen's available area.
    EXPECT_EQ(shownSize_, QSize(1280, 800).boundedTo(available.size()));
    EXPECT_TRUE(available.contains(window_->frameGeometry()));

    auto* tabs = findByName<QTabWidget>(window_.get(), QStringLiteral("runPageTabs"));
    ASSERT_NE(tabs, nullptr);
    const QString names[] = {QStringLiteral("run"), QStringLiteral("calibration"),
                             QStringLiteral("config"), QStringLiteral("extend")};
    for (int tab = 0; tab < tabs->count(); ++tab) {
        tabs->setCurrentIndex(tab);
        pumpFor(150);
        SCOPED_TRACE(names[tab].toStdString());
        EXPECT_EQ(window_->size(), shownSize_);
        EXPECT_TRUE(available.contains(window_->frameGeometry()));
        auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(tab));
        ASSERT_NE(scroll, nullptr);
        QWidget* page = scroll->widget();
        ASSERT_NE(page, nullptr);

        const QImage top = screenShot(QStringLiteral("run_page_%1_tab").arg(names[tab]));
        expectStatusBarOnScreen(top);

        int controls = 0;
        for (QWidget* control : page->findChildren<QWidget*>()) {
            if (!isControl(control) || !control->isVisibleTo(page)) continue;
            // A spin box's line edit is part of the spin box.
            if (qobject_cast<QAbstractSpinBox*>(control->parentWidget()) != nullptr) continue;
            ++controls;
            scrollIntoView(scroll, control);
            const QRect inViewport = rectIn(control, scroll->viewport());
            const QRect viewport = scroll->viewport()->rect();
            // A control as wide as a page wider than the viewport (the run
            // tab's, whose port rows need more than the page's width) fills
            // the viewport's width; every other one shows whole.
            const QRect wanted = inViewport.width() > viewport.width()
                                     ? QRect(viewport.left(), inViewport.top(), viewport.width(),
                                             inViewport.height())
                                     : inViewport;
            EXPECT_TRUE(viewport.contains(wanted) && inViewport.intersects(viewport))
                << control->metaObject()->className() << " " << control->objectName().toStdString()
                << " at " << inViewport.x() << "," << inViewport.y() << " " << inViewport.width()
                << "x" << inViewport.height() << " in " << scroll->viewport()->width() << "x"
                << scroll->viewport()->height();
            const QRect inWindow = rectIn(control, window_.get());
            EXPECT_TRUE(window_->rect().contains(inWindow))
                << control->metaObject()->className() << " " << control->objectName().toStdString();
        }
        EXPECT_GT(controls, 0);
        // Scrolled to its end, the page's last controls are on the screen.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        expectStatusBarOnScreen(screenShot(QStringLiteral("run_page_%1_tab_end").arg(names[tab])));
        scroll->verticalScrollBar()->setValue(0);
    }
    for (int tab = tabs->count() - 1; tab >= 0; --tab) {
        tabs->setCurrentIndex(tab);
        pumpFor(50);
    }
    EXPECT_EQ(window_->size(), shownSize_) << "after visiting every tab";
}

TEST_F(WindowFitTest, StatusTablesStayWholeBesideTheTransportBarAndWhileRecording) {
    ASSERT_TRUE(pumpUntil([&] { return dock_->isVisible() && dockWidth() > 0; }));
    controller().setTransportBarVisible(true);
    auto* transport = window_->findChild<zeq::CapturePlaybackWidget*>();
    ASSERT_NE(transport, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return transport->isVisible(); }));
    pumpFor(200);
    EXPECT_EQ(window_->size(), shownSize_);
    expectTablesWhole("transport bar shown");
    const int width = dockWidth();
    const int dockLeft = dock_->mapToGlobal(QPoint(0, 0)).x();
    screenShot(QStringLiteral("status_dock_transport_bar"));

    QTemporaryDir storage;
    zeq::OutputSettings settings = controller().outputSettings();
    settings.storageDirectory = storage.path();
    controller().applyOutputSettings(settings);
    emit transport->recordToggled(true);
    ASSERT_TRUE(pumpUntil([&] { return controller().state().csvRecording; }));
    // Through the counter's growth from one digit to several.
    ASSERT_TRUE(pumpUntil(
        [&] {
            EXPECT_EQ(dockWidth(), width);
            return controller().state().recordedFrames >= 200;
        },
        60000));
    EXPECT_EQ(window_->size(), shownSize_);
    expectTablesWhole("recording");
    // The dock's left border stays where it was.
    EXPECT_EQ(dock_->mapToGlobal(QPoint(0, 0)).x(), dockLeft);
    const QImage shot = screenShot(QStringLiteral("status_dock_recording"));
    // The dock's title bar in its colour, right of its border.
    EXPECT_TRUE(pixelNear(shot, dock_->mapToGlobal(QPoint(dock_->width() / 2, 4)),
                          QColor(0x22, 0x24, 0x26), 4));
    emit transport->recordToggled(false);
    ASSERT_TRUE(pumpUntil([&] { return !controller().state().csvRecording; }));
}

TEST_F(WindowFitTest, HardwarePageKeepsItsWidthAfterTheQuery) {
    controller().requestAbout();
    zeq::AboutDialog* about = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<zeq::AboutDialog*>(top)) about = dialog;
    }
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    about->findChild<QListWidget*>(QStringLiteral("aboutPageList"))->setCurrentRow(1);
    auto* button = about->findChild<QPushButton*>(QStringLiteral("aboutHardwareQueryButton"));
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(pumpUntil([&] { return button->isEnabled(); }, 30000));
    auto* panel = about->findChild<QGroupBox*>(QStringLiteral("hardwarePanel0"));
    ASSERT_NE(panel, nullptr);
    const QString serial = panel->findChild<QLabel*>(QStringLiteral("node0Serial"))->text();
    ASSERT_EQ(serial.size(), 26) << serial.toStdString();
    pumpFor(200);

    QScrollArea* scroll = nullptr;
    for (auto* candidate : about->findChildren<QScrollArea*>()) {
        if (candidate->isAncestorOf(panel)) scroll = candidate;
    }
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    // Every serial number whole inside the visible page.
    for (int hand = 0; hand < 2; ++hand) {
        auto* handPanel = about->findChild<QGroupBox*>(QStringLiteral("hardwarePanel%1").arg(hand));
        for (QLabel* label : handPanel->findChildren<QLabel*>()) {
            if (!label->objectName().endsWith(QStringLiteral("Serial"))) continue;
            EXPECT_EQ(label->text().size(), 26) << label->objectName().toStdString();
            const QRect r = rectIn(label, scroll->viewport());
            EXPECT_GE(r.left(), 0) << label->objectName().toStdString();
            EXPECT_LE(r.right(), scroll->viewport()->width() - 1)
                << label->objectName().toStdString();
            // The text fits the label's width, on one line or wrapped.
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, label->width(), 1000), Qt::TextWordWrap, label->text());
            EXPECT_LE(needed.width(), label->width()) << label->objectName().toStdString();
            EXPECT_LE(needed.height(), label->height()) << label->objectName().toStdString();
        }
    }
    // Every value shows at its full height, the node badges too.
    for (QLabel* label : about->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || !scroll->isAncestorOf(label))
            continue;
        const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                      : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->objectName().toStdString();
    }
    const QImage shot =
        saveScreenshot(about, QStringLiteral("about_hardware_long_serials_") + screenTag());
    EXPECT_FALSE(shot.isNull());
    about->hide();
}

TEST_F(WindowFitTest, AFoldedStatusDockStaysFolded) {
    ASSERT_TRUE(pumpUntil([&] { return dock_->isVisible() && dockWidth() > 0; }));
    auto* toggle =
        findByName<QToolButton>(window_.get(), QStringLiteral("rightSidebarToggleButton"));
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->isVisible());
    toggle->click();
    ASSERT_EQ(dockWidth(), 0);

    const auto expectFolded = [&](const char* after) {
        pumpFor(300);
        EXPECT_EQ(dockWidth(), 0) << after;
        if (controller().state().liveFrameSeen) {
            EXPECT_EQ(toggle->toolTip(), QStringLiteral("展开状态显示面板")) << after;
        }
    };
    controller().setHandStyle(QStringLiteral("capsule"));
    expectFolded("a hand-style change");
    controller().setHandStyle(QStringLiteral("debug"));
    expectFolded("another hand-style change");
    controller().stopSession();
    ASSERT_TRUE(pumpUntil([&] { return !controller().state().sessionActive; }, 30000));
    expectFolded("the session's stop");
    ASSERT_NO_FATAL_FAILURE(startSession());
    expectFolded("a new session's first frames");
    screenShot(QStringLiteral("status_dock_folded"));

    // The user opens it again, and it stays open.
    ASSERT_TRUE(toggle->isVisible());
    toggle->click();
    EXPECT_GE(dockWidth(), zeq::MainWindow::kStatusDockMinWidth);
    controller().setHandStyle(QStringLiteral("capsule"));
    pumpFor(200);
    EXPECT_GE(dockWidth(), zeq::MainWindow::kStatusDockMinWidth);
}

}  // namespace
}  // namespace uitest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QStringLiteral("--screen="))) continue;
        const QStringList wh = arg.mid(9).split(QLatin1Char('x'));
        if (wh.size() == 2) uitest::gScreen = QSize(wh[0].toInt(), wh[1].toInt());
    }
    if (uitest::gScreen.isEmpty()) {
        std::fprintf(stderr, "usage: %s --screen=WIDTHxHEIGHT [gtest options]\n", argv[0]);
        return 2;
    }

    QTemporaryDir scratch;
    if (!scratch.isValid()) return 1;
    uitest::useScratchFoldersAndFixedPixels(scratch);

    const std::string screen =
        std::to_string(uitest::gScreen.width()) + "x" + std::to_string(uitest::gScreen.height()) + "x24";
    const pid_t xvfb = uitest::startXvfb(screen, true);
    if (xvfb == 0) {
        std::fprintf(stderr, "window fit tests: Xvfb could not be started\n");
        return 1;
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setOrganizationName(QStringLiteral("Korvane"));
        QApplication::setApplicationName(QStringLiteral("ui_screen_tests"));
        registerAppResources();
        result = RUN_ALL_TESTS();
        if (!uitest::noWidgetsLeftOver() && result == 0) result = 1;
        uitest::keepGlDriverLoaded();
    }
    uitest::stopXvfb(xvfb);
    return result;
}

// The system libraries' caches, named as for the other UI test programs (a
// caller's LSAN_OPTIONS overrides what it sets).
extern "C" const char* __lsan_default_options() {
    return "suppressions=" ZELORA_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
