// The main window's construction, layout, sidebars and teardown. What the
// window does on each signal it connects is in main_window_actions.cpp.
#include <zeq/main_window.h>

#include <zeq/about_dialog.h>
#include <zeq/advanced_config_dialog.h>
#include <zeq/app_controller.h>
#include <zeq/app_theme.h>
#include <zeq/capture_playback_widget.h>
#include <zeq/hand_gl_view.h>
#include <zeq/i_tracker_pose_service.h>
#include <zeq/low_battery_overlay.h>
#include <zeq/run_page.h>
#include <zeq/settings_dialog.h>
#include <zeq/status_display_panel.h>
#include <zeq/status_grid.h>
#include <zeq/update_service.h>
#include <zeq/vertical_render_tab_bar.h>
#include <zeq/wireless_battery_bar.h>

#include <tactile/tactile_module.h>

#include "screen_fit.h"
#include "wheel_guard.h"

#include <QDockWidget>
#include <QHBoxLayout>
#include <QIcon>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// The icons live in the application library's resource, which a static
// library only registers when asked by name (outside any namespace).
static void registerAppResources() {
    // A function-local static is initialised once, so the resource is registered a single time
    // however many windows are constructed.
    static const bool registered = [] {
        Q_INIT_RESOURCE(app);
        return true;
    }();
    (void)registered;
}

namespace zeq {

namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
constexpr int kTopBarHeight = 44;
constexpr int kTopButtonSize = 36;
constexpr int kTopIconSize = 20;
constexpr int kRenderTabsWidth = 24;
constexpr int kRenderTabsMinPointSize = 8;
constexpr int kSplitterHandleWidth = 14;
constexpr int kStatusDockMaxWidth = 420;
constexpr int kOutputStatusIntervalMs = 1000;
constexpr int kToggleWidth = 12;
constexpr int kToggleHeight = 44;
const QColor kWindowBackground(0x1A, 0x1A, 0x1A);
const QColor kBarBackground(0x22, 0x24, 0x26);

const QString kTopButtonStyle = QStringLiteral(
    "QToolButton {  background: transparent;  border: 1px solid transparent;  border-radius: 6px;  "
    "padding: 2px;}QToolButton:hover {  background: rgba(255, 255, 255, 18);  border-color: "
    "rgba(255, 255, 255, 28);}QToolButton:pressed {  background: rgba(0, 196, 179, 40);  "
    "border-color: rgba(0, 196, 179, 90);}QToolButton:focus { border-color: #00C4B3; }");
const QString kRenderTabsStyle = QStringLiteral(
    "QTabBar::tab { background: rgba(62, 62, 62, 210); border: 1px solid rgba(255, 255, 255, 24); "
    "border-right: none; border-top-right-radius: 10px; border-bottom-right-radius: 10px; "
    "margin-left: -2px; margin-right: -2px; margin-bottom: 4px; padding: 0px; }"
    "QTabBar::tab:selected { background: rgba(207, 47, 47, 235); border-color: rgba(231, 122, 122, "
    "180); }QTabBar::tab:hover:!selected { background: rgba(84, 84, 84, 228); }"
    "QTabBar::tab:selected:focus { border-color: #00C4B3; }");
const QString kToggleStyle = QStringLiteral(
    "QToolButton { background: rgba(62, 62, 62, 205); border: 1px solid rgba(255, 255, 255, 22); "
    "border-radius: 6px; color: #d6d6d6; padding: 0px; }QToolButton:hover { background: rgba(84, "
    "84, 84, 225); }QToolButton:focus { border-color: #00C4B3; }");
const QString kMouseHint = QStringLiteral("左键拖动: 旋转 | 右键拖动: 平移 | 滚轮: 缩放");

// A plain QWidget does not paint its palette's background by itself, so automatic filling is
// switched on together with the colour.
void fillBackground(QWidget* widget, const QColor& colour) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    // Set for all three groups, so the area keeps its colour when the window loses focus or is
    // disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, colour);
    }
    widget->setPalette(palette);
}

QToolButton* makeTopButton(QWidget* parent, const QString& icon, const QString& tooltip) {
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(icon));
    button->setToolTip(tooltip);
    button->setFixedSize(kTopButtonSize, kTopButtonSize);
    button->setIconSize(QSize(kTopIconSize, kTopIconSize));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    button->setStyleSheet(kTopButtonStyle);
    return button;
}

// Created without a parent because the splitter handle it belongs in does not exist yet at that
// point for every caller; placeInHandle gives it one.
QToolButton* makeSidebarToggle(const QString& name) {
    auto* button = new QToolButton();
    button->setObjectName(name);
    button->setFixedSize(kToggleWidth, kToggleHeight);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(kToggleStyle);
    return button;
}

void placeInHandle(QSplitterHandle* handle, QToolButton* button) {
    // QSplitter::handle returns null for an index it does not have, which happens when fewer
    // widgets were added than expected.
    if (handle == nullptr || button == nullptr) return;
    auto* layout = new QVBoxLayout(handle);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Equal stretches above and below keep the button in the vertical middle of the handle at any
    // window height.
    layout->addStretch(1);
    button->setParent(handle);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// Width w for a folded panel, taken from the render area only when that is
// wider than w.
void openPanel(QList<int>& sizes, int panel, int width) {
    // Index 1 is the render area. Opening panel 2 at 300 turns {0, 980, 0} into {0, 680, 300}. If
    // the render area has 300 or less it is left alone, the sum exceeds the splitter's width, and
    // setSizes scales the parts to fit.
    sizes[panel] = width;
    if (sizes[1] > width) sizes[1] -= width;
}

}  // namespace

// The order matters: buildUi creates the widgets, createDialogs the dialogs, and connectController
// connects signals of both. The controller may be null, in which case the window is built but
// stays without live data.
MainWindow::MainWindow(AppController* controller_, QWidget* parent)
    : QMainWindow(parent), controller(controller_) {
    // Has to come before the first icon path is used, here the window icon and later those of the
    // top bar.
    registerAppResources();
    // One guard for every window and dialog the program opens from here on.
    installWheelGuard(this);
    setWindowTitle(QStringLiteral("Korvane Zelora"));
    setWindowIcon(QIcon(QStringLiteral(":/app/logo.ico")));
    resize(kWindowWidth, kWindowHeight);
    keepFittedToScreen(this);
    buildUi();
    createDialogs();
    connectController();
    // Signals only report later changes, so the state the controller already has is applied once
    // by hand.
    if (runPage != nullptr && controller != nullptr) runPage->applyState(controller->state());
    if (controller != nullptr) {
        // Runs after connectController, so that the portsChanged signal it may cause already
        // reaches the run page.
        controller->refreshPorts();
        connectGlView();
    }
}

MainWindow::~MainWindow() {
    // The controller must not keep drawing into the view about to go.
    if (controller != nullptr && glView != nullptr && controller->vizSink() == static_cast<HandVizSink*>(glView)) {
        // Detached only if the view is still the controller's current sink; another sink attached
        // in the meantime is left in place.
        controller->attachVizSink(nullptr);
    }
    // The dialogs have no parent; the developer dialog holds the controller,
    // which start-up destroys right after the window.
    delete advancedConfigDialog;
    // Its session hooks capture this window, so it has to go while the window's members still
    // exist.
    delete aboutDialog;
    delete settingsDialog;
}

// Builds the three splitter panes in a fixed order: the run page is 0, the render area 1 and the
// status dock 2. The sidebar methods address the splitter's sizes by these numbers, so adding a
// pane or changing the order means changing them too.
void MainWindow::buildUi() {
    splitter = new QSplitter(Qt::Horizontal, this);
    setCentralWidget(splitter);

    runPage = new RunPage(controller, splitter);
    runPage->setMinimumWidth(kRunPageMinWidth);
    runPage->setStyleSheet(appTheme());
    splitter->addWidget(runPage);

    // Created ahead of the centre pane, which connects to its viewRequested signal and asks it for
    // a page of the render stack.
    tactileModule = new tactile::TactileModule(this);
    tactileConnectionPanel = tactileModule->createConnectionPanel(this);
    tactileConnectionPanel->hide();

    auto* centre = new QWidget(splitter);
    fillBackground(centre, kWindowBackground);
    auto* centreLayout = new QVBoxLayout(centre);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    centreLayout->setSpacing(0);

    auto* topBar = new QWidget(centre);
    topBar->setObjectName(QStringLiteral("appTopBar"));
    topBar->setFixedHeight(kTopBarHeight);
    fillBackground(topBar, kBarBackground);
    topBar->setStyleSheet(
        QStringLiteral("#appTopBar {  background-color: #222426;  border-bottom: 1px solid #32363A;}"));
    auto* topLayout = new QHBoxLayout(topBar);
    topLayout->setContentsMargins(12, 6, 12, 6);
    topLayout->setSpacing(4);
    batteryBar = new WirelessBatteryBar(topBar);
    // Hidden from the start and placed in the layout all the same; a hidden widget takes no room
    // there.
    batteryBar->hide();
    topLayout->addWidget(batteryBar, 0, Qt::AlignVCenter);
    topLayout->addStretch(1);
    auto* recordButton =
        makeTopButton(topBar, QStringLiteral(":/app/icons/record.svg"), QStringLiteral("显示/隐藏录制工具栏"));
    auto* settingsButton =
        makeTopButton(topBar, QStringLiteral(":/app/icons/setting.svg"), QStringLiteral("用户设置"));
    auto* helpButton = makeTopButton(topBar, QStringLiteral(":/app/icons/help.svg"), QStringLiteral("帮助"));
    auto* aboutButton = makeTopButton(topBar, QStringLiteral(":/app/icons/about.svg"), QStringLiteral("关于"));
    recordButton->setObjectName(QStringLiteral("topRecordButton"));
    settingsButton->setObjectName(QStringLiteral("topSettingsButton"));
    helpButton->setObjectName(QStringLiteral("topHelpButton"));
    aboutButton->setObjectName(QStringLiteral("topAboutButton"));
    for (QToolButton* button : {recordButton, settingsButton, helpButton, aboutButton}) {
        topLayout->addWidget(button);
    }
    connect(recordButton, &QToolButton::clicked, this, [this] {
        if (controller != nullptr && transportBar != nullptr) {
            // The button does not switch the bar itself. It asks the controller for the opposite
            // of what is visible, and the bar follows through transportBarVisibilityChanged, so
            // other callers of the controller keep the window in step as well.
            controller->setTransportBarVisible(!transportBar->isVisible());
        }
    });
    connect(settingsButton, &QToolButton::clicked, this, [this] {
        // This and the next two buttons take the way through the controller, whose signals
        // connectController ties to showSettings, openHelp and showAbout. Other parts can
        // therefore open the same dialogs without knowing the window.
        if (controller != nullptr) controller->requestSettings();
    });
    connect(helpButton, &QToolButton::clicked, this, [this] {
        if (controller != nullptr) controller->requestHelp();
    });
    connect(aboutButton, &QToolButton::clicked, this, [this] {
        if (controller != nullptr) controller->requestAbout();
    });
    centreLayout->addWidget(topBar, 0);

    auto* renderRow = new QWidget(centre);
    auto* renderRowLayout = new QHBoxLayout(renderRow);
    renderRowLayout->setContentsMargins(0, 0, 0, 0);
    renderRowLayout->setSpacing(0);

    auto* tabColumn = new QWidget(renderRow);
    tabColumn->setFixedWidth(kRenderTabsWidth);
    auto* tabLayout = new QVBoxLayout(tabColumn);
    tabLayout->setContentsMargins(0, 0, 0, 8);
    tabLayout->setSpacing(0);
    renderTabs = new VerticalRenderTabBar(tabColumn);
    renderTabs->setShape(QTabBar::RoundedWest);
    renderTabs->setDrawBase(false);
    renderTabs->setExpanding(false);
    renderTabs->setUsesScrollButtons(false);
    // Reached with Tab like every other control (the arrow keys then switch
    // the view); a click switches without taking the focus.
    renderTabs->setFocusPolicy(Qt::TabFocus);
    QFont tabFont = renderTabs->font();
    // A font sized in pixels reports a point size of -1 and is left as it is. Otherwise one point
    // comes off, down to 8 at the least: 10 becomes 9, and 8.5 becomes 8.
    if (tabFont.pointSizeF() > 0) {
        tabFont.setPointSizeF(std::max<qreal>(tabFont.pointSizeF() - 1, kRenderTabsMinPointSize));
    }
    renderTabs->setFont(tabFont);
    renderTabs->setObjectName(QStringLiteral("renderTabs"));
    renderTabs->addTab(verticalTabLabel(QStringLiteral("传感器")));
    // The key in the tab's data identifies a view, not its position or label. renderTabIndex
    // searches by it, so tabs can come and go without breaking the lookups.
    renderTabs->setTabData(0, QStringLiteral("raw"));
    renderTabs->addTab(verticalTabLabel(QStringLiteral("手模型")));
    renderTabs->setTabData(1, QStringLiteral("glb"));
    // The hand model is the view at start. This is done before currentChanged is connected, since
    // onRenderTabChanged would otherwise run while the render stack does not exist yet.
    renderTabs->setCurrentIndex(1);
    renderTabs->setCursor(Qt::PointingHandCursor);
    renderTabs->setFixedWidth(kRenderTabsWidth);
    renderTabs->setStyleSheet(kRenderTabsStyle);
    connect(renderTabs, &QTabBar::currentChanged, this, &MainWindow::onRenderTabChanged);
    connect(tactileModule, &tactile::TactileModule::viewRequested, this, [this] {
        // The tactile tab is not among the two added here, so the search may give -1; the request
        // is then ignored.
        const int index = renderTabIndex(QStringLiteral("tactile"));
        if (index >= 0) renderTabs->setCurrentIndex(index);
    });
    tabLayout->addWidget(renderTabs, 0, Qt::AlignTop);
    tabLayout->addStretch(1);

    auto* renderColumn = new QWidget(renderRow);
    auto* renderLayout = new QVBoxLayout(renderColumn);
    renderLayout->setContentsMargins(0, 0, 0, 0);
    renderLayout->setSpacing(0);
    renderStack = new QStackedWidget(renderColumn);
    renderStack->setObjectName(QStringLiteral("renderStack"));
    // The GL view becomes page 0 and the tactile page 1. The tabs do not match these numbers one
    // to one, so a tab index must not be used as a page index.
    renderStack->addWidget(createGlView());
    renderStack->addWidget(tactileModule->createDisplayPage(renderStack));
    renderLayout->addWidget(renderStack, 1);

    // A child of the window by ownership but a top-level window on screen, so no layout moves it.
    // placeLowBatteryOverlay has to be called whenever the window or its panes move or change
    // size.
    lowBatteryOverlay = new LowBatteryOverlay(this);
    lowBatteryOverlay->hide();
    lowBatteryOverlay->onDismiss = [this] { dismissLowBatteryOverlay(); };

    // The bar narrows by moving its readouts to a row of their own, so it
    // never widens the render area past what the window gives it.
    transportBar = new CapturePlaybackWidget(renderColumn);
    transportBar->setObjectName(QStringLiteral("transportBar"));
    transportBar->setStyleSheet(appTheme());
    transportBar->hide();
    connect(transportBar, &CapturePlaybackWidget::recordToggled, this, &MainWindow::onRecordToggled);
    connect(transportBar, &CapturePlaybackWidget::playbackSourceRequested, this,
            &MainWindow::choosePlaybackSession);
    if (controller != nullptr) {
        // Playback commands go straight to the controller. The recording toggle and the choice of
        // a session go through the window's own slots above and are connected even without a
        // controller.
        connect(transportBar, &CapturePlaybackWidget::exitPlaybackRequested, controller,
                &AppController::exitPlayback);
        connect(transportBar, &CapturePlaybackWidget::playPauseRequested, controller,
                &AppController::togglePlayback);
        connect(transportBar, &CapturePlaybackWidget::stepBackwardRequested, controller,
                &AppController::playbackStepBackward);
        connect(transportBar, &CapturePlaybackWidget::stepForwardRequested, controller,
                &AppController::playbackStepForward);
        connect(transportBar, &CapturePlaybackWidget::jumpToStartRequested, controller,
                &AppController::playbackRewind);
        connect(transportBar, &CapturePlaybackWidget::seekRequested, controller,
                &AppController::playbackSeek);
    }
    renderLayout->addWidget(transportBar, 0);

    renderRowLayout->addWidget(tabColumn, 0);
    renderRowLayout->addWidget(renderColumn, 1);
    centreLayout->addWidget(renderRow, 1);
    splitter->addWidget(centre);

    // Serves as a titled frame inside the splitter and is not placed in the main window's own dock
    // areas, so moving, floating and closing are switched off.
    statusDock = new QDockWidget(QStringLiteral("状态显示"), splitter);
    statusDock->setObjectName(QStringLiteral("coordinateDock"));
    statusDock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    statusDock->setAllowedAreas(Qt::NoDockWidgetArea);
    statusDock->setStyleSheet(appTheme() +
                              QStringLiteral("\n#coordinateDock {  border-left: 1px solid #3A3F44;}"));
    statusPanel = new StatusDisplayPanel(statusDock);
    statusPanel->setStyleSheet(appTheme());
    if (controller != nullptr) {
        // The signal carries no values that are used here, so both hands are fetched each time.
        connect(controller, &AppController::coilRootPoseChanged, this, [this] {
            if (statusPanel == nullptr) return;
            for (int hand = 0; hand < 2; ++hand) {
                float position[3] = {0, 0, 0};
                float quaternion[4] = {0, 0, 0, 0};
                // When no pose is found the flag tells the panel so, and the zeros set above are
                // passed along in place of uninitialised numbers.
                const bool found = controller->coilRootPose(hand, position, quaternion);
                statusPanel->setCoilRootPose(hand, found, position, quaternion);
            }
        });
    }
    auto* scroll = new QScrollArea(statusDock);
    scroll->setObjectName(QStringLiteral("statusScroll"));
    // The tables' section buttons are the tab stops; the area itself would
    // be one that shows nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The tables paint their columns at fixed offsets and cut what does not
    // fit: the panel keeps the width of its widest table, and the dock keeps
    // room for it beside the vertical scroll bar, so that a wider render
    // area (the transport bar, a longer record counter) cannot squeeze
    // numbers away. Should the dock still be narrower, the panel scrolls.
    const int panelWidth = statusPanelNeededWidth();
    statusPanel->setMinimumWidth(panelWidth);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(statusPanel);
    // Adds the scroll bar's width, so the bar's appearance does not cut into the width the tables
    // need.
    scroll->setMinimumWidth(panelWidth + scroll->verticalScrollBar()->sizeHint().width());
    statusDock->setWidget(scroll);
    // The dock's own layout would pin its minimum width to the panel's even
    // while it is folded away; the splitter asks for it through the size
    // policy instead (holdStatusDockWidth).
    if (statusDock->layout() != nullptr)
        statusDock->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // An explicit minimum would count in the splitter whatever the size policy says. At zero, the
    // policy set by holdStatusDockWidth decides whether the content's minimum applies.
    statusDock->setMinimumWidth(0);
    statusDock->setMaximumWidth(kStatusDockMaxWidth);
    splitter->addWidget(statusDock);

    splitter->setHandleWidth(kSplitterHandleWidth);
    // The general rule comes first and each pane then gets its own: both side panels can be
    // dragged shut, while the render area always keeps some width.
    splitter->setChildrenCollapsible(false);
    splitter->setCollapsible(0, true);
    splitter->setCollapsible(1, false);
    splitter->setCollapsible(2, true);
    splitter->setStretchFactor(0, 0);
    // With a stretch factor of 1 against 0 on both sides, extra window width goes to the render
    // area and the side panels hold theirs.
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    splitter->setStyleSheet(QStringLiteral(
        "QSplitter::handle:horizontal {  background: #222426;  border-left: 1px solid #32363A;}"));
    // 300 and 980 add up to the window's starting width of 1280. The status dock starts without
    // any width.
    splitter->setSizes({300, 980, 0});

    leftSidebarToggle = makeSidebarToggle(QStringLiteral("leftSidebarToggleButton"));
    connect(leftSidebarToggle, &QToolButton::clicked, this, &MainWindow::toggleLeftSidebar);
    // Handle i lies to the left of pane i, so 1 sits between the run page and the render area and
    // 2 before the dock. The handles exist only once the panes have been added.
    placeInHandle(splitter->handle(1), leftSidebarToggle);
    rightSidebarToggle = makeSidebarToggle(QStringLiteral("rightSidebarToggleButton"));
    connect(rightSidebarToggle, &QToolButton::clicked, this, &MainWindow::toggleRightSidebar);
    placeInHandle(splitter->handle(2), rightSidebarToggle);
    connect(splitter, &QSplitter::splitterMoved, this, [this] {
        // Dragging the dock shut is a fold like the toggle's, dragging it
        // open again an unfold.
        const QList<int> sizes = splitter->sizes();
        // Only a visible dock counts. One that setStatusPanelVisible has hidden was not folded by
        // the user and must not be remembered as such.
        if (sizes.size() > 2 && statusDock != nullptr && statusDock->isVisible()) {
            statusDockFoldedByUser = sizes[2] <= 0;
        }
        // A drag changes the sizes without passing through the toggle methods, so the dock's size
        // policy, both arrows and the overlay's position are brought up to date here.
        keepStatusDockMinimum();
        updateLeftToggle();
        updateRightToggle();
        placeLowBatteryOverlay();
    });
    updateLeftToggle();
    // The dock stays out of sight at first. The right toggle follows the same call and remains
    // hidden until the controller's state reports a live frame.
    setStatusPanelVisible(false);

    statusBar()->setStyleSheet(
        QStringLiteral("QStatusBar { background: #1A1A1A; color: #888888; border-top: 1px solid #2A2A2A; }"));
    statusBar()->showMessage(kMouseHint);
}

void MainWindow::createDialogs() {
    settingsDialog = new SettingsDialog(nullptr);
    // A dialog without a parent counts as a window of its own. With this attribute off, one left
    // open does not keep the application running after the main window is closed.
    settingsDialog->setAttribute(Qt::WA_QuitOnClose, false);
    settingsDialog->setStyleSheet(appTheme());
    if (controller != nullptr) {
        // Gives the dialog its starting values; later changes of the tracker's connection arrive
        // through trackerUpdated.
        settingsDialog->setBodyModeAvailable(controller->trackerService().isPicoConnected());
        settingsDialog->setOutputSettings(controller->outputSettings());
    }

    aboutDialog = new AboutDialog(nullptr);
    aboutDialog->setAttribute(Qt::WA_QuitOnClose, false);
    aboutDialog->setStyleSheet(appTheme());
    connect(aboutDialog, &AboutDialog::hardwareRefreshRequested, this, &MainWindow::startHardwareQuery);
    fw::HandSessionHooks hooks;
    hooks.isStreaming = [this](HandId hand) {
        // Both hooks check the controller at the time of the call and answer false or null without
        // one, so whoever takes the worker has to expect null.
        return controller != nullptr && controller->isHandActive(hand);
    };
    hooks.workerFor = [this](HandId hand) {
        return controller != nullptr ? controller->handWorker(hand) : nullptr;
    };
    aboutDialog->setSessionHooks(hooks);
    // Quitting for an update must not cut short work that cannot resume.
    setUpdateWorkGuard([window = QPointer<MainWindow>(this)]() -> QString {
        // The guard is registered outside the window and may be called after it is gone. The
        // QPointer is then null, and the empty answer means that nothing stands in the way.
        if (window == nullptr) return {};
        // A board cut off mid-upgrade may not start again.
        if (window->aboutDialog != nullptr && window->aboutDialog->isFirmwareUpgradeRunning()) {
            return QStringLiteral("固件升级");
        }
        // The firmware check above needs just the dialog, so it also works without a controller;
        // the remaining checks read the controller's state.
        if (window->controller == nullptr) return {};
        const AppController& c = *window->controller;
        if (c.state().csvRecording) return QStringLiteral("录制");
        if (c.state().calibrationBusy) return QStringLiteral("标定");
        // The first condition that holds supplies the name of the work, so with a recording and a
        // calibration under way the answer is "录制".
        if (!c.rawDumpFolder().isEmpty() || c.isBodyIkDumping()) return QStringLiteral("数据保存");
        return {};
    });

    advancedConfigDialog = new AdvancedConfigDialog(controller, nullptr);
    advancedConfigDialog->setAttribute(Qt::WA_QuitOnClose, false);
    advancedConfigDialog->setStyleSheet(appTheme());
}

// Needs the run page, status panel and transport bar from buildUi and the dialogs from
// createDialogs. Connections that involve no controller come first, so they are made in a window
// without one too.
void MainWindow::connectController() {
    connect(runPage, &RunPage::advancedConfigRequested, this, &MainWindow::openDeveloperConfig);
    connect(advancedConfigDialog, &AdvancedConfigDialog::tactileModuleEnabled, this,
            &MainWindow::setTactileModuleEnabled);
    connect(settingsDialog, &SettingsDialog::settingsChanged, this, &MainWindow::applyDialogOutputSettings);
    connect(settingsDialog, &SettingsDialog::toggleUdpSendRequested, this, &MainWindow::toggleUdpSend);
    outputStatusTimer = new QTimer(this);
    outputStatusTimer->setObjectName(QStringLiteral("outputStatusTimer"));
    outputStatusTimer->setInterval(kOutputStatusIntervalMs);
    connect(outputStatusTimer, &QTimer::timeout, this, &MainWindow::updateOutputStatus);
    // Starts even without a controller, so updateOutputStatus has to cope with a null one.
    outputStatusTimer->start();
    if (controller == nullptr) return;
    connect(controller, &AppController::stateChanged, this, &MainWindow::onStateChanged);
    connect(controller, &AppController::statusFrame, this, &MainWindow::onStatusFrame);
    connect(controller, &AppController::calibFinished, this,
            [this](HandId hand, bool ok, const QString&, bool) {
                // After a successful calibration the status panel turns to the hand that was
                // calibrated; a failed one leaves the user's view alone.
                if (ok && statusPanel != nullptr) statusPanel->setCurrentHand(hand);
            });
    connect(controller, &AppController::csvRecordProgress, transportBar,
            &CapturePlaybackWidget::setRecordProgress);
    connect(controller, &AppController::playbackProgress, transportBar,
            &CapturePlaybackWidget::setPlaybackProgress);
    connect(controller, &AppController::logMessage, runPage, &RunPage::appendLog);
    connect(controller, &AppController::bodyIkModeChanged, this, &MainWindow::onBodyIkModeChanged);
    connect(controller, &AppController::trackerUpdated, this, [this] {
        if (settingsDialog != nullptr && controller != nullptr) {
            // Read again on every tracker update, so the choice in the dialog follows the headset
            // being connected or lost while the dialog is open.
            settingsDialog->setBodyModeAvailable(controller->trackerService().isPicoConnected());
        }
    });
    connect(controller, &AppController::portsChanged, runPage, &RunPage::setPorts);
    connect(controller, &AppController::transportBarVisibilityChanged, this,
            [this](bool visible) { transportBar->setVisible(visible); });
    connect(controller, &AppController::settingsRequested, this, &MainWindow::showSettings);
    connect(controller, &AppController::helpRequested, this, &MainWindow::openHelp);
    connect(controller, &AppController::aboutRequested, this, &MainWindow::showAbout);
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The overlay is a separate window in screen coordinates and would stay behind when this one
    // is moved.
    placeLowBatteryOverlay();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // A new window width can make the splitter hand out its space differently, so the arrows are
    // worked out again from the resulting sizes.
    updateLeftToggle();
    updateRightToggle();
    placeLowBatteryOverlay();
}

void MainWindow::updateLeftToggle() {
    if (splitter == nullptr || leftSidebarToggle == nullptr) return;
    const QList<int> sizes = splitter->sizes();
    // Whether a panel is open is read from the splitter and not from a flag, so dragging and
    // toggling give the same answer. The arrow shows the way the panel will move.
    const bool open = !sizes.isEmpty() && sizes[0] > 0;
    leftSidebarToggle->setArrowType(open ? Qt::LeftArrow : Qt::RightArrow);
    leftSidebarToggle->setToolTip(open ? QStringLiteral("将运行配置面板向左折叠")
                                       : QStringLiteral("展开运行配置面板"));
}

void MainWindow::updateRightToggle() {
    if (rightSidebarToggle == nullptr) return;
    // Without a live frame there is nothing to show in the dock, so its toggle disappears
    // altogether. toggleRightSidebar tests the same flag.
    const bool shown = controller != nullptr && controller->state().liveFrameSeen;
    rightSidebarToggle->setVisible(shown);
    if (!shown || splitter == nullptr) return;
    const QList<int> sizes = splitter->sizes();
    const bool open = sizes.size() > 2 && sizes[2] > 0;
    rightSidebarToggle->setArrowType(open ? Qt::RightArrow : Qt::LeftArrow);
    rightSidebarToggle->setToolTip(open ? QStringLiteral("将状态显示面板向右折叠")
                                        : QStringLiteral("展开状态显示面板"));
}

void MainWindow::toggleLeftSidebar() {
    if (splitter == nullptr || runPage == nullptr) return;
    QList<int> sizes = splitter->sizes();
    if (sizes.size() < 2) return;
    if (sizes[0] > 0) {
        // Remembers the width for the next opening before it is given away. {300, 980, 0} folds to
        // {0, 1280, 0}, and opening again takes the 300 back from the render area.
        lastLeftPanelWidth = sizes[0];
        // The fixed minimum comes off for the fold, so the folded page no longer claims that
        // width; it is restored before the panel opens again.
        runPage->setMinimumWidth(0);
        sizes[1] += sizes[0];
        sizes[0] = 0;
    } else {
        runPage->setMinimumWidth(kRunPageMinWidth);
        // Never opens narrower than the page's minimum, even if no usable width has been
        // remembered.
        openPanel(sizes, 0, std::max(lastLeftPanelWidth, kRunPageMinWidth));
    }
    splitter->setSizes(sizes);
    updateLeftToggle();
    // The sizes are read back because the splitter may settle on others than those requested. The
    // refresh waits for the next turn of the event loop, and with the run page as its context it
    // is dropped if the page is destroyed first.
    if (splitter->sizes()[0] > 0) {
        QTimer::singleShot(0, runPage, [page = runPage] { page->refreshTabBar(); });
    }
}

void MainWindow::toggleRightSidebar() {
    if (splitter == nullptr || controller == nullptr || !controller->state().liveFrameSeen) return;
    QList<int> sizes = splitter->sizes();
    if (sizes.size() <= 2) return;
    if (sizes[2] > 0) {
        lastRightPanelWidth = sizes[2];
        sizes[1] += sizes[2];
        sizes[2] = 0;
        // Records the fold as the user's wish, which setStatusPanelVisible respects on later state
        // changes; opening the dock clears it.
        statusDockFoldedByUser = true;
    } else {
        openPanel(sizes, 2, std::max(lastRightPanelWidth, kStatusDockMinWidth));
        statusDockFoldedByUser = false;
        // The policy is switched before the sizes are set, so the splitter already takes the
        // dock's minimum into account when it gives the dock its width.
        holdStatusDockWidth(true);
    }
    splitter->setSizes(sizes);
    keepStatusDockMinimum();
    updateRightToggle();
    if (splitter->sizes()[2] > 0 && statusPanel != nullptr) statusPanel->refreshNow();
}

// Showing the dock and folding it are separate things: this method shows or hides it, while
// statusDockFoldedByUser decides whether a shown dock gets any width. Hiding does not clear the
// flag, so a fold by the user survives until the dock is shown again.
void MainWindow::setStatusPanelVisible(bool visible) {
    if (splitter == nullptr || statusDock == nullptr) {
        updateRightToggle();
        return;
    }
    if (visible) {
        statusDock->show();
        QList<int> sizes = splitter->sizes();
        if (sizes.size() > 2) {
            if (statusDockFoldedByUser) {
                // Called on every state change: only the user opens a dock
                // that the user folded.
                if (sizes[2] > 0) {
                    // Whatever width the splitter gave the dock on showing it goes back to the
                    // render area.
                    sizes[1] += sizes[2];
                    sizes[2] = 0;
                    splitter->setSizes(sizes);
                }
            } else if (sizes[2] <= 0) {
                holdStatusDockWidth(true);
                // Only a dock without width is opened here. One that already has some keeps it, so
                // repeated calls do not undo a width the user dragged.
                openPanel(sizes, 2, std::max(lastRightPanelWidth, kStatusDockMinWidth));
                splitter->setSizes(sizes);
            }
        }
        keepStatusDockMinimum();
        if (statusPanel != nullptr && !statusDockFoldedByUser) statusPanel->refreshNow();
    } else {
        const QList<int> sizes = splitter->sizes();
        // Noted before hide, after which the dock has no width to read. A width of zero is not
        // stored, which keeps the last usable one.
        if (sizes.size() > 2 && sizes[2] > 0) lastRightPanelWidth = sizes[2];
        statusDock->hide();
    }
    updateRightToggle();
}

void MainWindow::keepStatusDockMinimum() {
    if (splitter == nullptr) return;
    const QList<int> sizes = splitter->sizes();
    // Takes the actual sizes after a change and not the ones asked for, so the policy is right
    // even if the splitter decided differently.
    holdStatusDockWidth(sizes.size() > 2 && sizes[2] > 0);
}

void MainWindow::holdStatusDockWidth(bool open) {
    if (statusDock == nullptr) return;
    // Open, the dock keeps room for its widest table; folded, it takes no
    // width and must not hold the window wide either, its title included.
    QSizePolicy policy = statusDock->sizePolicy();
    const QSizePolicy::Policy wanted = open ? QSizePolicy::Preferred : QSizePolicy::Ignored;
    // Leaves early when nothing changes, as this runs on every step of a drag and a geometry
    // update makes the layouts above calculate again.
    if (policy.horizontalPolicy() == wanted) return;
    policy.setHorizontalPolicy(wanted);
    statusDock->setSizePolicy(policy);
    // The window's minimum width follows the splitter's.
    if (splitter != nullptr) splitter->updateGeometry();
}

int MainWindow::statusPanelNeededWidth() const {
    // Called from buildUi after the panel exists; without a panel there is nothing to make room
    // for.
    if (statusPanel == nullptr) return 0;
    // Value tables: the narrowest label column and the three value columns
    // with the margins around them.
    constexpr int kTableMinWidth = 72 + 180;
    // Starts from 72 + 180 = 252 pixels and grows only if the IMU rows or the panel's own hint
    // need more.
    int tableWidth = kTableMinWidth;
    // IMU rows: a line from x 22 to 6 px short of the right edge, holding
    // the widest reading the gyro and acceleration formats give (each of
    // the three fields eight characters wide).
    if (const auto* imu =
            statusPanel->findChild<StatusGrid*>(QStringLiteral("statusGridFingertipImu"))) {
        const QFontMetrics metrics(imu->font());
        // Measured with the grid's own font, so the result follows the theme. The longer of the
        // two lines counts, as both share one column.
        const int line = std::max(
            metrics.horizontalAdvance(QStringLiteral("陀螺  -8888.88  -8888.88  -8888.88")),
            metrics.horizontalAdvance(QStringLiteral("加速度  -888.888  -888.888  -888.888")));
        // A line of 200 pixels needs 230 and leaves the 252 in place, while one of 260 raises the
        // width to 290.
        tableWidth = std::max(tableWidth, 22 + line + 6 + 2);
    }
    int width = tableWidth;
    if (const QLayout* layout = statusPanel->layout()) {
        // The tables lie inside the panel's layout, so its side margins come on top of their
        // width.
        const QMargins margins = layout->contentsMargins();
        width += margins.left() + margins.right();
    }
    return std::max(width, statusPanel->minimumSizeHint().width());
}

int MainWindow::renderTabIndex(const QString& key) const {
    if (renderTabs == nullptr) return -1;
    for (int i = 0; i < renderTabs->count(); ++i) {
        // Compares keys, and gives the first match. A missing key or a missing tab bar both come
        // back as -1, which callers have to check before using it as an index.
        if (renderTabs->tabData(i).toString() == key) return i;
    }
    return -1;
}

int MainWindow::renderTabFor(const QString& key) const {
    const int index = renderTabIndex(key);
    // Falls back to tab 1, the hand model added second in buildUi, so the result can be passed to
    // setCurrentIndex without a check.
    return index >= 0 ? index : 1;
}

QString MainWindow::currentRenderTabKey() const {
    // With no tab selected the key is empty, which matches none of the keys set in buildUi.
    if (renderTabs == nullptr || renderTabs->currentIndex() < 0) return {};
    return renderTabs->tabData(renderTabs->currentIndex()).toString();
}

// The caller owns the window and sees it as a plain QWidget. The window keeps a pointer to the
// controller and uses it in its destructor, so the controller has to outlive the returned object.
std::unique_ptr<QWidget> makeMainWindow(AppController& controller) {
    return std::make_unique<MainWindow>(&controller);
}

}  // namespace zeq
