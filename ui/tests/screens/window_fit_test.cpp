// The main window on the screens users have, with two simulated gloves:
// every control of every run-page tab is whole in view at the first size,
// before login, logged in and with a session, without a sideways scroll;
// the window fits the screen and keeps its size; the transport bar shows
// whole beside the status dock, open or folded; the status tables stay
// whole beside the transport bar and while recording; the window narrows
// to half a wide screen with the dock folded; the hardware page has no
// sideways scroll bar; a folded status dock stays folded; the about
// dialog lies whole in the area a desktop's top bar leaves, every page's
// content in reach; a window the user moves or resizes right after it shows
// stays as the user left it; and a window manager that comes late gets the
// windows' frames fitted in, from their own sizes.
//
// One program, run once per screen size (--screen=WxH): it starts its own
// X server of that size, since a process keeps the display it started on.
// Each size runs again under a window manager (--window-manager), whose
// frames and title bars the windows must fit in as well.

#include "test_process_env.h"
#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/app_shell.h>
#include <zeq/app_controller.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/main_window.h>
#include <zeq/output_settings.h>
#include <zeq/status_grid.h>

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <qttestutil/hang_guard.h>
#include <qttestutil/hang_report.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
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
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

static void registerAppResources() {
    Q_INIT_RESOURCE(app);
}

namespace uitest {
namespace {

QSize gScreen;
// Run under a window manager that puts every window in a frame with a title
// bar (--window-manager), as on a user's desktop.
bool gFramed = false;
// twm's settings for this run, written before the first test.
std::string gTwmConfig;

QString screenTag() {
    return QStringLiteral("%1x%2%3")
        .arg(gScreen.width())
        .arg(gScreen.height())
        .arg(gFramed ? QStringLiteral("_framed") : QString());
}

QMargins frameOf(const QWidget* window) {
    const QWindow* handle = window->windowHandle();
    return handle != nullptr ? handle->frameMargins() : QMargins();
}

// A window manager frames a window after it has been mapped; the window
// fits its frame in when told of it, and the manager moves the frame: each
// a round trip to the X server, however long a loaded machine takes. On a
// loaded machine Qt can read the frame while twm is still building it, with
// the border round the window but no title bar yet, and the window then
// fits in a frame that is about to grow. True once the window has its whole
// frame, title bar above (twm gives every window one), and that frame lies
// inside the available area. The frame is the one the native window reports
// now, not the widget's copy of it, which follows a step later.
bool framedInsideTheArea(const QWidget* window) {
    return pumpUntil([&] {
        const QMargins frame = frameOf(window);
        return !frame.isNull() && frame.top() > frame.bottom() &&
               window->screen()->availableGeometry().contains(
                   window->geometry().marginsAdded(frame));
    });
}

bool framedAsTheRunWants(const QWidget* window) {
    return gFramed ? framedInsideTheArea(window) : frameOf(window).isNull();
}

// twm with this run's settings.
pid_t startTwm() {
    return uitest::startWindowManager({"twm", "-f", gTwmConfig}, qttestutil::kHangMs);
}

// A window manager that comes once the program's windows are on the screen,
// as one that starts late or starts again does; gone again with this object.
class LateWindowManager {
public:
    LateWindowManager() : pid_(startTwm()) {}
    ~LateWindowManager() { uitest::stopWindowManager(pid_); }
    LateWindowManager(const LateWindowManager&) = delete;
    LateWindowManager& operator=(const LateWindowManager&) = delete;

    bool running() const { return pid_ != 0; }

private:
    pid_t pid_;
};

// Another X client moving or resizing a window, as a pager or a tool like
// xdotool does: a request to the X server about the window, which a window
// manager carries out as it carries out the user's drag of the frame, and
// tells the program of in the same way. Without a window manager such a
// request is the only way anyone but the program moves a window.
class OtherXClient {
public:
    OtherXClient() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~OtherXClient() { xcb_disconnect(connection_); }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    // True once the server has taken the request: the window's inside goes
    // to `corner`.
    bool move(const QWidget* window, const QPoint& corner) {
        const std::uint32_t values[2] = {static_cast<std::uint32_t>(corner.x()),
                                         static_cast<std::uint32_t>(corner.y())};
        return configure(window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    }
    bool resize(const QWidget* window, const QSize& size) {
        const std::uint32_t values[2] = {static_cast<std::uint32_t>(size.width()),
                                         static_cast<std::uint32_t>(size.height())};
        return configure(window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    }

    // True once a window manager has put the window in a frame with a title
    // bar above it, as the server sees it; the program's own events are not
    // handled meanwhile, so all that the program is told of the framing
    // waits for it in one pass.
    bool waitUntilFramed(const QWidget* window, int timeoutMs) {
        const auto id = static_cast<xcb_window_t>(window->winId());
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (xcb_connection_has_error(connection_) != 0) return false;
            if (titleBarAbove(id)) return true;
            const timespec pause{0, 20 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        return false;
    }

private:
    // The window's inside lies lower in its top-level frame than to the
    // right: the frame has a title bar.
    bool titleBarAbove(xcb_window_t window) {
        xcb_window_t top = window;
        for (;;) {
            xcb_query_tree_reply_t* tree =
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, top), nullptr);
            if (tree == nullptr) return false;
            const xcb_window_t parent = tree->parent;
            const bool atRoot = parent == tree->root;
            std::free(tree);
            if (atRoot) break;
            top = parent;
        }
        if (top == window) return false;
        xcb_translate_coordinates_reply_t* inside = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, top, 0, 0), nullptr);
        if (inside == nullptr) return false;
        const bool titled = inside->dst_y > inside->dst_x;
        std::free(inside);
        return titled;
    }

    bool configure(const QWidget* window, std::uint16_t mask, const std::uint32_t* values) {
        if (xcb_connection_has_error(connection_) != 0) return false;
        // What the program has asked of the server reaches it first, as it
        // does long before a user's hand reaches the mouse.
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr) return false;
        xcb_connection_t* program = x11->connection();
        std::free(xcb_get_input_focus_reply(program, xcb_get_input_focus(program), nullptr));
        const xcb_void_cookie_t cookie = xcb_configure_window_checked(
            connection_, static_cast<xcb_window_t>(window->winId()), mask, values);
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        const bool taken = error == nullptr;
        std::free(error);
        return taken;
    }

    xcb_connection_t* connection_;
};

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

QRect rectOnScreen(const QWidget* w) {
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// A desktop's top bar, as a window manager announces it: the root window's
// work area leaves the bar's rows out, and Qt takes that as the screen's
// available area. Gone again with this object.
class DesktopTopBar {
public:
    explicit DesktopTopBar(int heightPx) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr) return;
        connection_ = x11->connection();
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        supported_ = atom("_NET_SUPPORTED");
        workArea_ = atom("_NET_WORKAREA");
        const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
        const std::uint32_t area[4] = {0, static_cast<std::uint32_t>(heightPx),
                                       static_cast<std::uint32_t>(screen.width()),
                                       static_cast<std::uint32_t>(screen.height() - heightPx)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, supported_, XCB_ATOM_ATOM,
                            32, 1, &workArea_);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, workArea_, XCB_ATOM_CARDINAL,
                            32, 4, area);
        xcb_flush(connection_);
        expected_ = QRect(0, heightPx, screen.width(), screen.height() - heightPx);
    }
    ~DesktopTopBar() {
        if (connection_ == nullptr) return;
        xcb_delete_property(connection_, root_, workArea_);
        xcb_delete_property(connection_, root_, supported_);
        xcb_flush(connection_);
        const QScreen* screen = QGuiApplication::primaryScreen();
        pumpUntil([&] { return screen->availableGeometry() == screen->geometry(); });
    }
    DesktopTopBar(const DesktopTopBar&) = delete;
    DesktopTopBar& operator=(const DesktopTopBar&) = delete;

    // True once the screen's available area leaves the bar out.
    bool takenIntoAccount() const {
        return pumpUntil([&] {
            return !expected_.isNull() &&
                   QGuiApplication::primaryScreen()->availableGeometry() == expected_;
        });
    }

private:
    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t supported_ = XCB_ATOM_NONE;
    xcb_atom_t workArea_ = XCB_ATOM_NONE;
    QRect expected_;
};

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
        ASSERT_NO_FATAL_FAILURE(showMainWindow());
    }
    // A new main window, shown and settled in its frame.
    void showMainWindow() {
        window_.reset();
        window_ = std::make_unique<zeq::MainWindow>(&controller());
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        ASSERT_TRUE(framedAsTheRunWants(window_.get()))
            << "frame top " << frameOf(window_.get()).top() << " px with a window manager "
            << (gFramed ? "asked for" : "not asked for") << ", frame at "
            << window_->frameGeometry().y() << " to " << window_->frameGeometry().bottom();
        shownSize_ = window_->size();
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

    // A session with the status dock open and the transport bar shown.
    void showTransportBarBesideTheDock(zeq::CapturePlaybackWidget** bar) {
        ASSERT_NO_FATAL_FAILURE(startSession());
        ASSERT_TRUE(pumpUntil([&] { return dock_->isVisible() && dockWidth() > 0; }));
        controller().setTransportBarVisible(true);
        *bar = window_->findChild<zeq::CapturePlaybackWidget*>();
        ASSERT_NE(*bar, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return (*bar)->isVisible(); }));
        pumpFor(200);
    }

    // Every control of every run-page tab lies whole inside the visible
    // page with the page's scroll bars at their start: nothing needs a
    // sideways scroll, and nothing is cut by the group or row holding it.
    // Down the page a tall tab may scroll; a control there counts as
    // reachable when it lies inside the page's scrollable height.
    // Pictures of each tab go under `phase`.
    void expectRunPageControlsInView(const QString& phase) {
        auto* tabs = findByName<QTabWidget>(window_.get(), QStringLiteral("runPageTabs"));
        ASSERT_NE(tabs, nullptr);
        const QString names[] = {QStringLiteral("run"), QStringLiteral("calibration"),
                                 QStringLiteral("config"), QStringLiteral("extend")};
        const int shown = tabs->currentIndex();
        QWidget* runPage = findByName(window_.get(), QStringLiteral("runPage"));
        ASSERT_NE(runPage, nullptr);
        EXPECT_GE(rectIn(runPage, window_.get()).left(), 0);
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            pumpFor(150);
            SCOPED_TRACE((phase + QLatin1Char(' ') + names[tab]).toStdString());
            auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(tab));
            ASSERT_NE(scroll, nullptr);
            QWidget* page = scroll->widget();
            ASSERT_NE(page, nullptr);
            scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->minimum());
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->minimum());
            pumpFor(50);
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0)
                << "page needs a sideways scroll";
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
            const QRect viewport = scroll->viewport()->rect();
            const int reachableBottom = viewport.bottom() + scroll->verticalScrollBar()->maximum();
            screenShot(QStringLiteral("run_page_%1_tab_%2").arg(names[tab], phase));

            int controls = 0;
            for (QWidget* control : page->findChildren<QWidget*>()) {
                if (!isControl(control) || !control->isVisibleTo(page)) continue;
                // A spin box's line edit is part of the spin box.
                if (qobject_cast<QAbstractSpinBox*>(control->parentWidget()) != nullptr) continue;
                ++controls;
                const std::string name = std::string(control->metaObject()->className()) + " " +
                                         control->objectName().toStdString() + " " +
                                         controlText(control).toStdString();
                const QRect r = rectIn(control, scroll->viewport());
                EXPECT_GE(r.left(), viewport.left()) << name << " cut on the left at " << r.left();
                EXPECT_LE(r.right(), viewport.right())
                    << name << " reaches " << r.right() << " in a viewport " << viewport.width()
                    << " wide";
                EXPECT_GE(r.top(), viewport.top()) << name;
                EXPECT_LE(r.bottom(), reachableBottom) << name << " below the page's end";
                // Up to the run page itself, as wide as its part of the window.
                for (QWidget* holder = control->parentWidget(); holder != nullptr;
                     holder = holder->parentWidget()) {
                    const QRect inHolder = rectIn(control, holder);
                    EXPECT_GE(inHolder.left(), 0)
                        << name << " cut by " << holder->metaObject()->className();
                    EXPECT_LE(inHolder.right(), holder->width() - 1)
                        << name << " cut by " << holder->metaObject()->className() << " "
                        << holder->objectName().toStdString();
                    if (holder == runPage) break;
                }
                const QRect inWindow = rectIn(control, window_.get());
                EXPECT_GE(inWindow.left(), 0) << name;
                EXPECT_LE(inWindow.right(), window_->width() - 1) << name;
            }
            EXPECT_GT(controls, 0);
        }
        tabs->setCurrentIndex(shown);
        pumpFor(50);
    }

    static QString controlText(const QWidget* control) {
        if (const auto* button = qobject_cast<const QAbstractButton*>(control))
            return button->text();
        if (const auto* combo = qobject_cast<const QComboBox*>(control))
            return combo->currentText();
        return {};
    }

    // The transport bar and everything on it lie whole inside the render
    // column and the window, and each readout is wide enough for its text.
    void expectTransportBarWhole(zeq::CapturePlaybackWidget* bar, const QString& when) {
        SCOPED_TRACE(when.toStdString());
        ASSERT_TRUE(bar->isVisible());
        QWidget* column = bar->parentWidget();
        ASSERT_NE(column, nullptr);
        for (QWidget* up = column; up != nullptr; up = up->parentWidget()) {
            EXPECT_EQ(qobject_cast<QScrollArea*>(up), nullptr) << "the bar sits in a scroll area";
        }
        const QRect inColumn = rectIn(bar, column);
        EXPECT_GE(inColumn.left(), 0);
        EXPECT_LE(inColumn.right(), column->width() - 1)
            << "bar " << bar->width() << " wide in a column " << column->width() << " wide";
        EXPECT_TRUE(window_->rect().contains(rectIn(bar, window_.get())));
        int parts = 0;
        for (QWidget* part : bar->findChildren<QWidget*>()) {
            if (!part->isVisibleTo(bar)) continue;
            ++parts;
            const QRect r = rectIn(part, bar);
            EXPECT_TRUE(bar->rect().contains(r))
                << part->objectName().toStdString() << " at " << r.x() << "," << r.y() << " "
                << r.width() << "x" << r.height() << " in a bar of " << bar->width() << "x"
                << bar->height();
            if (auto* label = qobject_cast<QLabel*>(part)) {
                EXPECT_GE(label->contentsRect().width(),
                          label->fontMetrics().horizontalAdvance(label->text()))
                    << part->objectName().toStdString() << " cuts \"" << label->text().toStdString()
                    << "\"";
            }
        }
        EXPECT_GE(parts, 10);
    }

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

    // The about dialog the top bar's about button opens.
    zeq::AboutDialog* openAbout() {
        controller().requestAbout();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<zeq::AboutDialog*>(top)) {
                if (!QTest::qWaitForWindowExposed(dialog)) return nullptr;
                return dialog;
            }
        }
        return nullptr;
    }

    std::unique_ptr<glovesim::PtyGlove> gloves_[2];
    std::unique_ptr<zeq::MainWindow> window_;
    QSplitter* splitter_ = nullptr;
    QDockWidget* dock_ = nullptr;
    QSize shownSize_;
};

TEST_F(WindowFitTest, EveryRunPageControlIsWholeInViewAtTheFirstSize) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The first size: the default where the screen has room, else the
    // screen's available area less the window's frame.
    const QMargins frame = frameOf(window_.get());
    EXPECT_EQ(shownSize_, QSize(1280, 800).boundedTo(available.size().shrunkBy(frame)));
    EXPECT_TRUE(available.contains(window_->frameGeometry()));
    expectStatusBarOnScreen(screenShot(QStringLiteral("window_first_start")));

    // A new user's first start: one hand, nobody logged in.
    ASSERT_TRUE(controller().currentUser().isEmpty());
    ASSERT_NO_FATAL_FAILURE(expectRunPageControlsInView(QStringLiteral("before_login")));
    auto* login = findByName<QPushButton>(window_.get(), QStringLiteral("loginButton"));
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->text(), QStringLiteral("登录"));

    ASSERT_TRUE(controller().login(QStringLiteral("demo"), nullptr));
    controller().setHandTopology(1);
    pumpFor(100);
    ASSERT_NO_FATAL_FAILURE(expectRunPageControlsInView(QStringLiteral("two_hands_logged_in")));

    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(pumpUntil([&] { return dock_->isVisible() && dockWidth() > 0; }));
    ASSERT_NO_FATAL_FAILURE(expectRunPageControlsInView(QStringLiteral("session")));
    EXPECT_EQ(window_->size(), shownSize_) << "after visiting every tab";
    EXPECT_TRUE(available.contains(window_->frameGeometry()));

    // Scrolled to its end, the page's last controls are on the screen.
    auto* tabs = findByName<QTabWidget>(window_.get(), QStringLiteral("runPageTabs"));
    for (int tab = tabs->count() - 1; tab >= 0; --tab) {
        tabs->setCurrentIndex(tab);
        auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(tab));
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        expectStatusBarOnScreen(screenShot(QStringLiteral("run_page_tab%1_end").arg(tab)));
        scroll->verticalScrollBar()->setValue(0);
    }
    EXPECT_EQ(window_->size(), shownSize_) << "after visiting every tab";
}

TEST_F(WindowFitTest, TransportBarIsWholeBesideTheStatusDock) {
    zeq::CapturePlaybackWidget* bar = nullptr;
    ASSERT_NO_FATAL_FAILURE(showTransportBarBesideTheDock(&bar));
    expectTransportBarWhole(bar, QStringLiteral("idle, dock open"));
    screenShot(QStringLiteral("transport_bar_dock_open"));

    // A session of a few seconds, seen at its last frame.
    QTemporaryDir storage;
    const QString session = writeCsvSession(storage.path(), 600);
    QString error;
    ASSERT_TRUE(controller().enterPlayback(session, &error)) << error.toStdString();
    // Stepped near its end and played out.
    controller().playbackSeek(590);
    controller().togglePlayback();
    auto* status = findByName<QLabel>(bar, QStringLiteral("transportStatusLabel"));
    ASSERT_TRUE(pumpUntil([&] { return status->text() == QStringLiteral("状态: 回放结束"); }))
        << status->text().toStdString();
    pumpFor(200);
    EXPECT_EQ(findByName<QLabel>(bar, QStringLiteral("transportFrameLabel"))->text(),
              QStringLiteral("600/600"));
    expectTransportBarWhole(bar, QStringLiteral("playback at its end, dock open"));
    screenShot(QStringLiteral("transport_bar_dock_open_playback_end"));

    controller().exitPlayback();
    ASSERT_TRUE(pumpUntil([&] { return status->text() == QStringLiteral("状态: 空闲"); }));
    pumpFor(200);
    expectTransportBarWhole(bar, QStringLiteral("after playback, dock open"));
    screenShot(QStringLiteral("transport_bar_dock_open_after_playback"));

    auto* toggle =
        findByName<QToolButton>(window_.get(), QStringLiteral("rightSidebarToggleButton"));
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    ASSERT_EQ(dockWidth(), 0);
    pumpFor(200);
    expectTransportBarWhole(bar, QStringLiteral("dock folded"));
    screenShot(QStringLiteral("transport_bar_dock_folded"));
    EXPECT_EQ(window_->size(), shownSize_);
}

// Half of a 1920 px screen, beside another window.
TEST_F(WindowFitTest, WithTheDockFoldedTheWindowNarrowsToHalfAWideScreen) {
    constexpr int kHalfWide = 960;
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(pumpUntil([&] { return dock_->isVisible() && dockWidth() > 0; }));
    controller().setTransportBarVisible(true);
    auto* toggle =
        findByName<QToolButton>(window_.get(), QStringLiteral("rightSidebarToggleButton"));
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    ASSERT_EQ(dockWidth(), 0);
    pumpFor(100);
    EXPECT_LE(window_->minimumSizeHint().width(), kHalfWide);
    window_->resize(kHalfWide, window_->height());
    ASSERT_TRUE(pumpUntil([&] { return window_->width() == kHalfWide; }, 5000)) << window_->width();
    pumpFor(200);
    ASSERT_NO_FATAL_FAILURE(expectRunPageControlsInView(QStringLiteral("narrow")));
    auto* bar = window_->findChild<zeq::CapturePlaybackWidget*>();
    ASSERT_NE(bar, nullptr);
    expectTransportBarWhole(bar, QStringLiteral("narrow window"));
    // The top bar's buttons.
    for (const char* name :
         {"topRecordButton", "topSettingsButton", "topHelpButton", "topAboutButton"}) {
        auto* button = findByName<QToolButton>(window_.get(), QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(window_->rect().contains(rectIn(button, window_.get()))) << name;
    }
    screenShot(QStringLiteral("window_narrow_dock_folded"));

    // Opened again, the dock takes its width back from the render area.
    toggle->click();
    pumpFor(200);
    EXPECT_GE(dockWidth(), zeq::MainWindow::kStatusDockMinWidth);
}

TEST_F(WindowFitTest, StatusTablesStayWholeBesideTheTransportBarAndWhileRecording) {
    zeq::CapturePlaybackWidget* transport = nullptr;
    ASSERT_NO_FATAL_FAILURE(showTransportBarBesideTheDock(&transport));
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
    ASSERT_NO_FATAL_FAILURE(startSession());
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

// A laptop's 768 rows less a top bar cannot hold the dialog's 760 and its
// frame: it takes the area left and its pages scroll. Where its size fits
// it keeps it. On every page the content can be brought into view, the
// last of it whole, and the page list ends on the screen.
TEST_F(WindowFitTest, AboutDialogFitsTheAvailableAreaOnEveryPage) {
    constexpr int kTopBarPx = 32;
    const DesktopTopBar topBar(kTopBarPx);
    ASSERT_TRUE(topBar.takenIntoAccount());
    zeq::AboutDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(framedAsTheRunWants(about))
        << "frame " << about->frameGeometry().y() << " to " << about->frameGeometry().bottom()
        << " on an area " << about->screen()->availableGeometry().y() << " to "
        << about->screen()->availableGeometry().bottom() << ", frame top "
        << frameOf(about).top();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QMargins frame = frameOf(about);
    const QSize specified(1080, 760);
    const QSize expected = specified.boundedTo(available.size().shrunkBy(frame));
    // The dialog settles on its size and place however slowly the window
    // manager's answers come.
    pumpUntil([&] { return about->size() == expected && available.contains(about->frameGeometry()); });
    EXPECT_TRUE(available.contains(about->frameGeometry()))
        << "frame " << about->frameGeometry().y() << " to " << about->frameGeometry().bottom()
        << " on an area " << available.y() << " to " << available.bottom();
    EXPECT_EQ(about->size(), expected) << about->width() << "x" << about->height() << " for "
                                       << expected.width() << "x" << expected.height();

    auto* list = about->findChild<QListWidget*>(QStringLiteral("aboutPageList"));
    auto* pages = about->findChild<QStackedWidget*>(QStringLiteral("aboutPages"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(list->count(), 4);
    EXPECT_TRUE(available.contains(rectOnScreen(list)));
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(3))));

    const QString names[] = {QStringLiteral("versions"), QStringLiteral("hardware"),
                             QStringLiteral("glove_upgrade"), QStringLiteral("fingertip_upgrade")};
    for (int row = 0; row < list->count(); ++row) {
        SCOPED_TRACE(names[row].toStdString());
        list->setCurrentRow(row);
        pumpFor(150);
        QWidget* page = pages->currentWidget();
        ASSERT_EQ(pages->currentIndex(), row);
        EXPECT_TRUE(available.contains(rectOnScreen(page)));
        EXPECT_TRUE(about->rect().contains(rectIn(page, about)));

        // Scrolled to their ends, the page's scroll areas show their last
        // rows whole, inside the area on the screen.
        QList<QScrollArea*> scrolls = page->findChildren<QScrollArea*>();
        if (auto* own = qobject_cast<QScrollArea*>(page)) scrolls.prepend(own);
        for (QScrollArea* scroll : scrolls) {
            if (!scroll->isVisible() || scroll->widget() == nullptr) continue;
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
        pumpFor(100);
        int controls = 0;
        for (QWidget* part : page->findChildren<QWidget*>()) {
            if (!part->isVisible() || (!isControl(part) && qobject_cast<QLabel*>(part) == nullptr))
                continue;
            if (qobject_cast<QAbstractSpinBox*>(part->parentWidget()) != nullptr) continue;
            if (isControl(part)) ++controls;
            const std::string name = std::string(part->metaObject()->className()) + " " +
                                     part->objectName().toStdString() + " " +
                                     controlText(part).toStdString();
            QScrollArea* holder = nullptr;
            for (QScrollArea* scroll : scrolls) {
                if (scroll->viewport()->isAncestorOf(part)) holder = scroll;
            }
            if (holder == nullptr) {
                EXPECT_TRUE(page->rect().contains(rectIn(part, page))) << name;
                EXPECT_TRUE(available.contains(rectOnScreen(part))) << name;
                continue;
            }
            const QRect viewport = holder->viewport()->rect();
            const QRect r = rectIn(part, holder->viewport());
            EXPECT_TRUE(available.contains(rectOnScreen(holder->viewport()))) << name;
            EXPECT_GE(r.left(), viewport.left()) << name;
            EXPECT_LE(r.right(), viewport.right()) << name;
            EXPECT_LE(r.bottom(), viewport.bottom())
                << name << " ends at " << r.bottom() << ", below the end of a page scrolled to "
                << holder->verticalScrollBar()->value();
        }
        EXPECT_GT(controls, 0);
        // The last row of each scroll area is whole in view.
        for (QScrollArea* scroll : scrolls) {
            if (!scroll->isVisible() || scroll->widget() == nullptr) continue;
            QWidget* last = nullptr;
            for (QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
                if (!part->isVisible() ||
                    (!isControl(part) && qobject_cast<QLabel*>(part) == nullptr))
                    continue;
                if (last == nullptr || rectIn(part, scroll->widget()).bottom() >
                                           rectIn(last, scroll->widget()).bottom())
                    last = part;
            }
            ASSERT_NE(last, nullptr);
            EXPECT_TRUE(scroll->viewport()->rect().contains(rectIn(last, scroll->viewport())))
                << last->objectName().toStdString();
        }
        screenShot(QStringLiteral("about_page%1_%2_end").arg(row).arg(names[row]));
        for (QScrollArea* scroll : scrolls) scroll->verticalScrollBar()->setValue(0);
    }
    EXPECT_TRUE(available.contains(about->frameGeometry()));
    about->hide();
}

// Right after a window shows, while the window manager may still be framing
// and placing it, the user drags it partly off the screen's bottom right, or
// makes it smaller: it stays as the user left it.
TEST_F(WindowFitTest, AWindowTheUserMovesOrResizesRightAfterItShowsStaysThere) {
    enum class Action { Move, Resize };
    struct Case {
        const char* what;
        bool aboutDialog;
        Action action;
    };
    const Case cases[] = {
        {"main window moved", false, Action::Move},
        {"main window made smaller", false, Action::Resize},
        {"about dialog moved", true, Action::Move},
        {"about dialog made smaller", true, Action::Resize},
    };
    OtherXClient user;
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!std::exchange(first, false)) ASSERT_NO_FATAL_FAILURE(showMainWindow());
        QWidget* window = window_.get();
        if (c.aboutDialog) {
            window = openAbout();
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(framedAsTheRunWants(window));
        }
        const QRect available = window->screen()->availableGeometry();
        QRect wanted = window->geometry();
        if (c.action == Action::Move) {
            wanted.moveTopLeft(available.bottomRight() -
                               QPoint(wanted.width() * 2 / 3, wanted.height() * 2 / 3));
            ASSERT_TRUE(user.move(window, wanted.topLeft()));
        } else {
            wanted.setSize(
                (wanted.size() - QSize(200, 150)).expandedTo(window->minimumSizeHint()));
            ASSERT_NE(wanted.size(), window->size());
            ASSERT_TRUE(user.resize(window, wanted.size()));
        }
        EXPECT_TRUE(pumpUntil([&] { return window->geometry() == wanted; }));
        // Whatever the window manager still has to say, and any further
        // exposure of the window, changes nothing.
        pumpFor(1000);
        EXPECT_EQ(window->geometry(), wanted)
            << window->x() << "," << window->y() << " " << window->width() << "x"
            << window->height() << " instead of " << wanted.x() << "," << wanted.y() << " "
            << wanted.width() << "x" << wanted.height();
        screenShot(QStringLiteral("user_%1").arg(QString::fromLatin1(c.what).replace(' ', '_')));
        if (c.aboutDialog) window->hide();
    }
}

// Without a window manager the windows fill the screen's height; one that
// comes long after they have settled frames them, and they take in their
// frames as they would have at their show: the window manager of a desktop
// that starts late, or starts again.
TEST_F(WindowFitTest, AFrameThatComesLateIsFittedIn) {
    if (gFramed) GTEST_SKIP() << "the windows had their frames from the start";
    zeq::AboutDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(framedAsTheRunWants(about));
    constexpr int kLongAfterMs = 6000;
    pumpFor(kLongAfterMs);

    const LateWindowManager windowManager;
    ASSERT_TRUE(windowManager.running());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Window {
        const char* what;
        QWidget* window;
        QSize specified;
    };
    const Window windows[] = {{"main window", window_.get(), QSize(1280, 800)},
                              {"about dialog", about, QSize(1080, 760)}};
    for (const Window& w : windows) {
        SCOPED_TRACE(w.what);
        EXPECT_TRUE(framedInsideTheArea(w.window))
            << "frame " << w.window->frameGeometry().y() << " to "
            << w.window->frameGeometry().bottom() << ", frame top " << frameOf(w.window).top();
        const QSize expected = w.specified.boundedTo(available.size().shrunkBy(frameOf(w.window)));
        EXPECT_TRUE(pumpUntil([&] { return w.window->size() == expected; }))
            << w.window->width() << "x" << w.window->height() << " for " << expected.width()
            << "x" << expected.height();
    }
    screenShot(QStringLiteral("late_frame"));
    about->hide();
}

// A desktop that starts again takes its top bar away and then frames the
// windows: the dialog made shorter for the bar at its show gets its frame
// fitted in from its own size to the whole screen's height, not from the
// size the first fit gave it. A size the fit chose is never the program's.
TEST_F(WindowFitTest, ALateFrameIsFittedFromTheWindowsOwnSize) {
    if (gFramed) GTEST_SKIP() << "the windows had their frames from the start";
    const QSize specified(1080, 760);
    constexpr int kTopBarPx = 32;
    zeq::AboutDialog* about = nullptr;
    {
        const DesktopTopBar topBar(kTopBarPx);
        ASSERT_TRUE(topBar.takenIntoAccount());
        about = openAbout();
        ASSERT_NE(about, nullptr);
        ASSERT_TRUE(framedAsTheRunWants(about));
        const QSize underTheBar =
            specified.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size());
        ASSERT_TRUE(pumpUntil([&] { return about->size() == underTheBar; }))
            << about->width() << "x" << about->height() << " for " << underTheBar.width() << "x"
            << underTheBar.height();
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(available, QGuiApplication::primaryScreen()->geometry());

    const LateWindowManager windowManager;
    ASSERT_TRUE(windowManager.running());
    EXPECT_TRUE(framedInsideTheArea(about))
        << "frame " << about->frameGeometry().y() << " to " << about->frameGeometry().bottom()
        << ", frame top " << frameOf(about).top();
    const QSize expected = specified.boundedTo(available.size().shrunkBy(frameOf(about)));
    EXPECT_TRUE(pumpUntil([&] { return about->size() == expected; }))
        << about->width() << "x" << about->height() << " for " << expected.width() << "x"
        << expected.height();
    screenShot(QStringLiteral("late_frame_after_top_bar"));
    about->hide();
}

// The user makes the dialog smaller just as a window manager that starts
// late frames it, and the program hears of both in one pass of its events:
// the size is the user's and stays, although a new frame came with it.
TEST_F(WindowFitTest, ASizeTheUserGivesAsALateFrameComesStays) {
    if (gFramed) GTEST_SKIP() << "the windows had their frames from the start";
    zeq::AboutDialog* about = openAbout();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(framedAsTheRunWants(about));
    pumpFor(1000);
    const QSize userSize =
        (about->size() - QSize(200, 150)).expandedTo(about->minimumSizeHint());
    ASSERT_NE(userSize, about->size());

    OtherXClient user;
    ASSERT_TRUE(user.resize(about, userSize));
    const LateWindowManager windowManager;
    ASSERT_TRUE(windowManager.running());
    ASSERT_TRUE(user.waitUntilFramed(about, qttestutil::kHangMs));
    EXPECT_TRUE(pumpUntil([&] { return !frameOf(about).isNull(); }));
    // Whatever else the manager has to say changes nothing.
    pumpFor(1000);
    EXPECT_EQ(about->size(), userSize) << about->width() << "x" << about->height()
                                       << " instead of " << userSize.width() << "x"
                                       << userSize.height();
    screenShot(QStringLiteral("user_size_late_frame"));
    about->hide();
}

TEST_F(WindowFitTest, AFoldedStatusDockStaysFolded) {
    ASSERT_NO_FATAL_FAILURE(startSession());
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
    // Each test here takes seconds; the runner gives it ten minutes.
    qttestutil::reportHangsAfter(std::chrono::seconds(300));
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QStringLiteral("--window-manager")) uitest::gFramed = true;
        if (!arg.startsWith(QStringLiteral("--screen="))) continue;
        const QStringList wh = arg.mid(9).split(QLatin1Char('x'));
        if (wh.size() == 2) uitest::gScreen = QSize(wh[0].toInt(), wh[1].toInt());
    }
    if (uitest::gScreen.isEmpty()) {
        std::fprintf(stderr, "usage: %s --screen=WIDTHxHEIGHT [--window-manager] [gtest options]\n",
                     argv[0]);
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
    // twm: a title bar and a border round every window, dialogs included,
    // and no say over the work area, which the tests announce themselves.
    // New windows go where they ask to be or where it chooses, never where
    // a user would have to click.
    const QString config = scratch.filePath(QStringLiteral("twmrc"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("RandomPlacement\nDecorateTransients\nNoGrabServer\nTitleFont \"fixed\"\n"
                   "MenuFont \"fixed\"\nIconFont \"fixed\"\nResizeFont \"fixed\"\n"
                   "IconManagerFont \"fixed\"\n") < 0) {
        uitest::stopXvfb(xvfb);
        return 1;
    }
    file.close();
    uitest::gTwmConfig = config.toStdString();
    pid_t windowManager = 0;
    if (uitest::gFramed) {
        windowManager = uitest::startTwm();
        if (windowManager == 0) {
            std::fprintf(stderr, "window fit tests: twm did not take the screen\n");
            uitest::stopXvfb(xvfb);
            return 1;
        }
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setOrganizationName(QStringLiteral("Korvane"));
        QApplication::setApplicationName(QStringLiteral("ui_screen_tests"));
        // The program's own style and palette, so that the pictures show
        // the windows as a user sees them.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(zeq::darkPalette());
        registerAppResources();
        result = RUN_ALL_TESTS();
        if (!uitest::noWidgetsLeftOver() && result == 0) result = 1;
    }
    uitest::stopWindowManager(windowManager);
    uitest::stopXvfb(xvfb);
    return result;
}
