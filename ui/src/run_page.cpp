// The run page's frame: the four tabs with their icons, the state mirror and
// the status colours the tabs share.
#include <zeq/run_page.h>

#include <zeq/app_controller.h>

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zeq {

namespace {
constexpr int kIconSizePx = 20;
constexpr int kIconLabelSizePx = 24;
const char* const kTabIconProperty = "tabIconPath";
const QColor kCurrentTabIcon(0x00, 0xc4, 0xb3);
const QColor kOtherTabIcon(0x86, 0x8d, 0x94);

// A tab page inside a vertical scroll area: a tab taller than the window
// (the calibration tab with both hands' finger lengths) scrolls inside the
// page instead of raising the window's minimum height past the screen.
QScrollArea* scrollingTab(QWidget* page, QTabWidget* tabs) {
    auto* scroll = new QScrollArea(tabs);
    scroll->setObjectName(page->objectName() + QStringLiteral("Scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Only as a last resort: a control wider than the page scrolls into
    // view rather than being cut off.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(page);
    // The page's controls are the tab stops; the area itself would be one
    // that shows nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The tab pane's colour shows through, as it did without the scroll area.
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return scroll;
}
}  // namespace

QIcon tintedIcon(const QString& path, const QColor& colour) {
    QPixmap pixmap(path);
    if (pixmap.isNull()) {
        pixmap = QIcon(path).pixmap(kIconSizePx, kIconSizePx);
    } else {
        pixmap = pixmap.scaled(kIconSizePx, kIconSizePx, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (pixmap.isNull()) return {};
    QPixmap tinted = pixmap;
    QPainter painter(&tinted);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), colour);
    painter.end();
    return QIcon(tinted);
}

QColor statusLevelColour(int level) {
    switch (level) {
    case 0: return QColor(0x5b, 0x9b, 0xd5);
    case 1: return QColor(0x3d, 0xc9, 0xa0);
    case 2: return QColor(0xe0, 0xa8, 0x45);
    case 3: return QColor(0x6b, 0xcb, 0x6b);
    case 4: return QColor(0xe0, 0x6c, 0x75);
    default: return QColor(0xc8, 0xcd, 0xd2);
    }
}

void applyStatusLevelStyle(QLabel* label, int level) {
    if (label == nullptr) return;
    label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;")
                             .arg(statusLevelColour(level).name(QColor::HexRgb)));
}

RunPage::RunPage(AppController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName(QStringLiteral("runPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 4, 10);
    layout->setSpacing(0);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("runPageTabs"));

    runTab_ = buildRunTab();
    configTab_ = buildConfigTab();
    calibrationTab_ = buildCalibrationTab();
    extendTab_ = buildExtendTab();
    runTab_->setObjectName(QStringLiteral("runTab"));
    calibrationTab_->setObjectName(QStringLiteral("calibrationTab"));
    configTab_->setObjectName(QStringLiteral("configTab"));
    extendTab_->setObjectName(QStringLiteral("extendTab"));
    tabs_->addTab(scrollingTab(runTab_, tabs_), QStringLiteral("运行"));
    tabs_->addTab(scrollingTab(calibrationTab_, tabs_), QStringLiteral("标定"));
    tabs_->addTab(scrollingTab(configTab_, tabs_), QStringLiteral("配置"));
    tabs_->addTab(scrollingTab(extendTab_, tabs_), QStringLiteral("扩展"));

    QTabBar* bar = tabs_->tabBar();
    bar->setExpanding(false);
    bar->setUsesScrollButtons(false);
    bar->setElideMode(Qt::ElideNone);
    setTabIcon(0, QStringLiteral(":/app/icons/start.svg"));
    setTabIcon(1, QStringLiteral(":/app/icons/calib_tab.png"));
    setTabIcon(2, QStringLiteral(":/app/icons/config_tab.svg"));
    setTabIcon(3, QStringLiteral(":/app/icons/extend.svg"));
    refreshTabIcons();
    layout->addWidget(tabs_);
    connect(tabs_, &QTabWidget::currentChanged, this, &RunPage::refreshTabIcons);

    if (controller_ != nullptr) {
        connect(controller_, &AppController::trackerUpdated, this, &RunPage::refreshPicoStatus);
        connect(controller_, &AppController::spatialLocateChanged, this, &RunPage::refreshPicoStatus);
        connect(controller_, &AppController::trackerSourceChanged, this, &RunPage::refreshPicoStatus);
    }
    refreshPicoStatus();
    if (controller_ != nullptr) {
        connect(controller_, &AppController::bodyIkModeChanged, this, &RunPage::setBodyStyleVisible);
        connect(controller_, &AppController::calibProgress, this, &RunPage::appendCalibLog);
        connect(controller_, &AppController::calibGuideChanged, this, &RunPage::onCalibGuideChanged);
        connect(controller_, &AppController::calibFinished, this, &RunPage::onCalibFinished);
        connect(controller_, &AppController::calibRecordStatus, this, &RunPage::onCalibRecordStatus);
    }

    // Mirror what the controller holds; the window calls applyState next.
    const AppState state = controller_ != nullptr ? controller_->state() : AppState();
    updatePortLabels(state);
    updateCalibControls(state);
    reloadUserList();
    showInitialLogin();
    refreshFingerPanels();
    if (controller_ != nullptr && controller_->isBodyViewActive()) setBodyStyleVisible(true);
}

RunPage::~RunPage() = default;

void RunPage::setTabIcon(int index, const QString& path) {
    auto* label = new QLabel(tabs_->tabBar());
    label->setFixedSize(kIconLabelSizePx, kIconLabelSizePx);
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(0, 0, 0, 0);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setProperty(kTabIconProperty, path);
    tabs_->tabBar()->setTabButton(index, QTabBar::RightSide, label);
}

void RunPage::refreshTabIcons() {
    QTabBar* bar = tabs_->tabBar();
    const int current = bar->currentIndex();
    for (int i = 0; i < bar->count(); ++i) {
        auto* label = qobject_cast<QLabel*>(bar->tabButton(i, QTabBar::RightSide));
        if (label == nullptr) continue;
        const QString path = label->property(kTabIconProperty).toString();
        if (path.isEmpty()) continue;
        label->setPixmap(tintedIcon(path, i == current ? kCurrentTabIcon : kOtherTabIcon)
                             .pixmap(kIconSizePx, kIconSizePx));
    }
}

void RunPage::refreshTabBar() {
    QTabBar* bar = tabs_->tabBar();
    bar->setUsesScrollButtons(false);
    // Hiding and showing makes the bar lay its tabs out again after the page
    // was folded away to zero width.
    bar->hide();
    bar->show();
    refreshTabIcons();
}

void RunPage::applyState(const AppState& state) {
    stateGuard_ = true;
    sessionRunning_ = state.sessionActive;
    applySessionState(state);
    applyLoginState(state);
    applyConfigState(state);
    updateCalibControls(state);
    updateFingerPanels(state);
    stateGuard_ = false;
}

}  // namespace zeq
