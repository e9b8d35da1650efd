/*
 * Builds the about dialog, in which a page list on the left picks the page of a stacked widget:
 * versions with online update, hardware, and the two firmware upgrades. Whenever the update
 * service signals, the dialog rereads its whole state, has describeUpdateSection turn it into a
 * text and visibility flags, and copies these to the widgets. The constructor must build the pages
 * before it connects the service and fills the first texts, because those steps use the widget
 * pointers unchecked. The styled action button and two checks on a glove's node data, which the
 * hardware page uses too, are also defined here.
 */
#include <zeq/about_dialog.h>

#include "about_style.h"
#include "screen_fit.h"
#include "update_section_view.h"

#include <zeq/fingertip_upgrade_page.h>
#include <zeq/glove_upgrade_page.h>
#include <zeq/update_service.h>

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace zeq {

namespace {

// Stands in for a value that has not been supplied or came in blank, so a field is not left empty.
const QString kNotRead = QStringLiteral("未获取");

const QString kPageListStyle = QStringLiteral(
    "QListWidget { background: #2d2d30; border: 1px solid #444; border-radius: 10px; outline: "
    "none; "
    "padding: 8px; color: #D4D4D4; font-size: 13px; }"
    "QListWidget::item { padding: 8px 14px; border-radius: 8px; margin: 1px 0px; }"
    "QListWidget::item:selected { background: #3f6db5; color: white; }"
    "QListWidget:focus { border-color: #00C4B3; }");

constexpr int kActionButtonMinHeight = 38;
constexpr int kPageListWidth = 188;
constexpr QSize kDialogSize(1080, 760);
// 1024 × 1024, so the sizes shown as "MB" count binary megabytes.
constexpr qint64 kBytesPerMb = 1048576;

QLabel* valueLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(kNotRead, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// One decimal place: 1572864 bytes give "1.5 MB". The cast to double keeps the fraction that an
// integer division would drop.
QString megabytes(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / kBytesPerMb, 'f', 1) +
           QStringLiteral(" MB");
}

// Percent of the download, 0 while the total is unknown.
int downloadPercent(qint64 received, qint64 total) {
    // Covers zero and negative totals, and keeps the division below from dividing by zero.
    if (total < 1) return 0;
    // 128 bits: received × 100 overflows 64 bits for sizes beyond 92 PB.
    const __int128 percent = static_cast<__int128>(received) * 100 / total;
    // The division rounds down, so 999 of 1000 bytes is 99 and 100 is reached only when all bytes
    // are in. The clamp keeps more bytes than the total at 100, inside the progress bar's range.
    return static_cast<int>(std::clamp<__int128>(percent, 0, 100));
}

}  // namespace

// The button starts in the idle look; a caller that shows a running job sets actionStyle(true)
// itself and goes back with actionStyle(false).
QPushButton* aboutkit::createActionButton(const QString& text, const QString& objectName,
                                          QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(kActionButtonMinHeight);
    button->setStyleSheet(actionStyle(false));
    return button;
}

// Returns a complete style sheet for either look, so setting one replaces the other. The running
// look has its own orange disabled colours because the hardware query button is disabled for as
// long as it runs.
QString aboutkit::actionStyle(bool running) {
    if (running) {
        return QStringLiteral(
            "QPushButton { color: white; font-weight: 600; min-width: 112px; padding: 8px 18px; "
            "border: 1px solid "
            "#ffb347; border-radius: 10px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
            "stop:0 #f39c12, "
            "stop:1 #e67e22);}QPushButton:disabled { color: #fff4df; background: #b9770e; "
            "border-color: #d68910; }QPushButton:focus { border-color: #FFFFFF; }");
    }
    return QStringLiteral(
        "QPushButton { color: white; font-weight: 600; min-width: 112px; padding: 8px 18px; "
        "border: 1px solid "
        "#5dade2; border-radius: 10px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 "
        "#2e86de, stop:1 "
        "#5b6ee1);}QPushButton:hover:!disabled { background: qlineargradient(x1:0, y1:0, x2:1, "
        "y2:1, stop:0 "
        "#3498db, stop:1 #6c7ae0); }QPushButton:pressed:!disabled { background: #2d6cdf; "
        "}QPushButton:disabled { "
        "color: #d6e8ff; background: #6888c9; border-color: #7c9bd4; }"
        "QPushButton:focus { border-color: #FFFFFF; }");
}

// Works from its arguments alone and touches no widget; refreshUpdateState applies the result.
// Each case sets just the flags that its state turns on, and the others keep the defaults of
// UpdateSectionView.
UpdateSectionView describeUpdateSection(UpdateService::State state, const QString& version,
                                        qint64 received, qint64 total, const QString& lastError,
                                        const QString& localVersion) {
    UpdateSectionView view;
    view.percent = downloadPercent(received, total);
    switch (state) {
        case UpdateService::Idle:
            view.text = QStringLiteral("尚未检查更新");
            break;
        case UpdateService::Checking:
            view.text = QStringLiteral("正在检查更新...");
            break;
        case UpdateService::UpToDate:
            view.text = QStringLiteral("已是最新版本（当前 %1）").arg(localVersion);
            break;
        case UpdateService::Available:
            view.text = QStringLiteral("发现新版本 %1，点击“下载更新”在后台下载").arg(version);
            view.showDownload = true;
            break;
        case UpdateService::Downloading:
            // All four texts go into one arg() call, which fills the markers in a single pass, so
            // a "%2" inside a version text is not replaced. With 52428800 of 209715200 bytes the
            // line reads 25%（50.0 MB / 200.0 MB）; an unknown total shows as "?".
            view.text = QStringLiteral("正在下载新版本 %1：%2%（%3 / %4）")
                            .arg(version, QString::number(view.percent), megabytes(received),
                                 total > 0 ? megabytes(total) : QStringLiteral("?"));
            view.showProgress = true;
            break;
        case UpdateService::Ready:
            view.text = QStringLiteral("新版本 %1 已下载并校验通过，点击“立即更新”静默安装并重启")
                            .arg(version);
            // Overrides the percentage computed from the byte counts, which would be 0 here if the
            // total was unknown.
            view.percent = 100;
            view.showProgress = true;
            view.showInstall = true;
            break;
        case UpdateService::Failed:
            // Without a version the check itself failed: there is nothing to download, so no
            // download button appears. With a version the download failed and can be started
            // again.
            if (version.isEmpty()) {
                view.text = QStringLiteral("检查更新失败：%1").arg(lastError);
            } else {
                view.text =
                    QStringLiteral("新版本 %1 下载失败，可重试（%2）").arg(version, lastError);
                view.showDownload = true;
                // The bar stays only if some bytes had arrived; a failure before the first byte
                // would show an empty bar.
                view.showProgress = received > 0;
            }
            break;
        case UpdateService::Disabled:
            view.text = QStringLiteral("在线更新已在配置中禁用");
            break;
    }
    return view;
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(QStringLiteral("关于"));
    resize(kDialogSize);
    keepFittedToScreen(this);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(10);
    pageList_ = new QListWidget(this);
    pageList_->setObjectName(QStringLiteral("aboutPageList"));
    pageList_->setFixedWidth(kPageListWidth);
    pageList_->setSpacing(8);
    pageList_->setStyleSheet(kPageListStyle);
    // The row number is used directly as the page index of the stack, so these names must keep the
    // order in which the pages are added below: versions, hardware, glove, fingertip.
    pageList_->addItems({QStringLiteral("上位机版本"), QStringLiteral("硬件版本"),
                         QStringLiteral("手套升级"), QStringLiteral("指尖升级")});
    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("aboutPages"));
    outer->addWidget(pageList_);
    outer->addWidget(pages_, 1);

    pages_->addWidget(buildVersionPage());
    pages_->addWidget(buildHardwarePage());
    // Created without a parent: the scroll area takes over the page in setWidget, and the stack
    // takes over the scroll area.
    gloveUpgradePage_ = new GloveUpgradePage;
    fingertipUpgradePage_ = new FingertipUpgradePage;
    for (QWidget* page :
         {static_cast<QWidget*>(gloveUpgradePage_), static_cast<QWidget*>(fingertipUpgradePage_)}) {
        auto* scroll = new QScrollArea;
        // The page follows the width of the viewport. As the horizontal scroll bar is off,
        // whatever cannot shrink to that width is cut off.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The page's controls are the tab stops, not the area around them.
        scroll->setFocusPolicy(Qt::NoFocus);
        // Room on the right for the vertical scroll bar.
        page->setContentsMargins(0, 0, 8, 0);
        scroll->setWidget(page);
        pages_->addWidget(scroll);
    }
    // Connected before the first row is chosen, so that this choice already reaches the stack.
    connect(pageList_, &QListWidget::currentRowChanged, pages_, &QStackedWidget::setCurrentIndex);
    pageList_->setCurrentRow(0);

    // The dialog only passes the request on; the results come back through setHardwareInfo,
    // setHandStatus and setHardwareStatus.
    connect(hardwareQueryButton_, &QPushButton::clicked, this,
            &AboutDialog::hardwareRefreshRequested);
    connectUpdateService();

    // The service may have changed state before this dialog existed, and its signals tell only of
    // later changes, so the first state is read here. Without a service this call shows the
    // section as unavailable.
    refreshUpdateState();
    // Besides the text, this resets every value of the hand's panel and gives its fault labels the
    // stored state that a click on them reads.
    setHandStatus(0, QStringLiteral("左手未运行"));
    setHandStatus(1, QStringLiteral("右手未运行"));
}

// Creates the version fields and the online update section and keeps them in members, which
// setVersionInfo and refreshUpdateState fill later.
QWidget* AboutDialog::buildVersionPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* versions = new QGroupBox(QStringLiteral("上位机版本"), page);
    auto* form = new QFormLayout(versions);
    appVersion_ = valueLabel(versions, QStringLiteral("aboutAppVersion"));
    runtimeVersions_ = valueLabel(versions, QStringLiteral("aboutRuntimeVersions"));
    buildTime_ = valueLabel(versions, QStringLiteral("aboutBuildTime"));
    gitHash_ = valueLabel(versions, QStringLiteral("aboutGitHash"));
    form->addRow(QStringLiteral("应用版本"), appVersion_);
    form->addRow(QStringLiteral("运行库版本"), runtimeVersions_);
    form->addRow(QStringLiteral("编译时间"), buildTime_);
    form->addRow(QStringLiteral("Git Hash"), gitHash_);
    layout->addWidget(versions);

    auto* online = new QGroupBox(page);
    auto* onlineLayout = new QVBoxLayout(online);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("在线更新"), online);
    title->setStyleSheet(QStringLiteral("QLabel { color: #8a8f98; }"));
    checkButton_ = new QPushButton(QStringLiteral("检查更新"), online);
    checkButton_->setObjectName(QStringLiteral("aboutCheckButton"));
    checkButton_->setCursor(Qt::PointingHandCursor);
    checkButton_->setFixedHeight(28);
    checkButton_->setStyleSheet(
        QStringLiteral("QPushButton { padding: 2px 10px; font-size: 13px; }"));
    header->addWidget(title);
    header->addWidget(checkButton_);
    header->addStretch(1);
    onlineLayout->addLayout(header);

    updateStatus_ = new QLabel(QStringLiteral("尚未检查更新"), online);
    updateStatus_->setObjectName(QStringLiteral("aboutUpdateStatus"));
    updateStatus_->setWordWrap(true);
    // The line can contain a version and an error text from the service; as plain text, any markup
    // in them shows as written.
    updateStatus_->setTextFormat(Qt::PlainText);
    onlineLayout->addWidget(updateStatus_);

    updateProgress_ = new QProgressBar(online);
    updateProgress_->setObjectName(QStringLiteral("aboutUpdateProgress"));
    updateProgress_->setRange(0, 100);
    updateProgress_->setValue(0);
    updateProgress_->setTextVisible(true);
    // The progress bar and the two action buttons start hidden; refreshUpdateState shows them when
    // the state calls for it.
    updateProgress_->hide();
    onlineLayout->addWidget(updateProgress_);

    auto* buttons = new QHBoxLayout;
    downloadButton_ = aboutkit::createActionButton(QStringLiteral("下载更新"),
                                                   QStringLiteral("aboutDownloadButton"), online);
    installButton_ = aboutkit::createActionButton(QStringLiteral("立即更新"),
                                                  QStringLiteral("aboutInstallButton"), online);
    downloadButton_->hide();
    installButton_->hide();
    buttons->addStretch(1);
    buttons->addWidget(downloadButton_);
    buttons->addWidget(installButton_);
    onlineLayout->addLayout(buttons);
    layout->addWidget(online);
    layout->addStretch(1);
    return page;
}

// Without a service nothing is connected and the buttons of the section have no effect;
// refreshUpdateState then disables or hides them. Must run after buildVersionPage, which creates
// those buttons.
void AboutDialog::connectUpdateService() {
    updateService_ = UpdateService::instance();
    UpdateService* service = updateService_.data();
    if (!service) return;
    // The three signals share one slot that reads everything from the service again, so their
    // order does not matter and an extra refresh does no harm.
    connect(service, &UpdateService::stateChanged, this, &AboutDialog::refreshUpdateState);
    connect(service, &UpdateService::downloadProgress, this, &AboutDialog::refreshUpdateState);
    connect(service, &UpdateService::failed, this, &AboutDialog::refreshUpdateState);
    connect(checkButton_, &QPushButton::clicked, service, &UpdateService::checkForUpdates);
    connect(downloadButton_, &QPushButton::clicked, service, &UpdateService::startDownload);
    // Goes through the dialog instead of straight to the service, because a failed start has to
    // bring the button back.
    connect(installButton_, &QPushButton::clicked, this, &AboutDialog::installUpdate);
}

void AboutDialog::installUpdate() {
    // Disabled first, so that a second click cannot start another installation while the call
    // runs. After a failure the refresh enables it again if the service's state still offers the
    // install; after a success it stays disabled.
    installButton_->setEnabled(false);
    if (!installUpdateAndQuit(updateService_.data(), this)) refreshUpdateState();
}

void AboutDialog::refreshUpdateState() {
    UpdateService* service = updateService_.data();
    // Tested on every refresh, not just at connection time, so every control of the section is put
    // into a defined state when there is no service.
    if (!service) {
        updateStatus_->setText(QStringLiteral("在线更新不可用"));
        checkButton_->setEnabled(false);
        checkButton_->setText(QStringLiteral("检查更新"));
        updateProgress_->hide();
        downloadButton_->hide();
        installButton_->hide();
        installButton_->setEnabled(false);
        return;
    }
    const UpdateService::State state = service->state();
    const UpdateSectionView view = describeUpdateSection(
        state, service->latestVersion(), service->bytesReceived(), service->bytesTotal(),
        service->lastError(), QCoreApplication::applicationVersion());
    updateProgress_->setValue(view.percent);
    installButton_->setEnabled(view.showInstall);

    // Neither a running check nor a running download may be interrupted by a new check, so the
    // button is disabled in both states, but only a check changes its text.
    const bool busy = state == UpdateService::Checking || state == UpdateService::Downloading;
    checkButton_->setEnabled(!busy);
    checkButton_->setText(state == UpdateService::Checking ? QStringLiteral("检查中…")
                                                           : QStringLiteral("检查更新"));

    updateStatus_->setText(view.text);
    updateProgress_->setVisible(view.showProgress);
    downloadButton_->setVisible(view.showDownload);
    installButton_->setVisible(view.showInstall);
    // Matters only while the button is visible: after a failed check it is hidden, so the retry
    // text is seen only after a failed download.
    downloadButton_->setText(state == UpdateService::Failed ? QStringLiteral("重新下载")
                                                            : QStringLiteral("下载更新"));
}

void AboutDialog::setVersionInfo(const QString& appVersion, const QString& runtimeVersions,
                                 const QString& buildTime, const QString& gitHash) {
    const auto show = [](QLabel* label, const QString& text) {
        const QString trimmed = text.trimmed();
        // A text of blanks alone counts as missing and shows the placeholder.
        label->setText(trimmed.isEmpty() ? kNotRead : trimmed);
    };
    show(appVersion_, appVersion);
    show(runtimeVersions_, runtimeVersions);
    show(buildTime_, buildTime);
    show(gitHash_, gitHash);
}

void AboutDialog::setSessionHooks(const fw::HandSessionHooks& hooks) {
    gloveUpgradePage_->setSessionHooks(hooks);
    fingertipUpgradePage_->setSessionHooks(hooks);
}

// True while either upgrade page is busy, whichever page is shown at the moment.
bool AboutDialog::isFirmwareUpgradeRunning() const {
    return gloveUpgradePage_->isBusy() || fingertipUpgradePage_->isBusy();
}

// The range is tested first, so nodePresent is never asked about an index outside the record; such
// a node counts as absent.
bool isNodePresent(const HardwareDeviceInfo& info, int node) {
    return node >= 0 && node < HardwareDeviceInfo::kNodeCount && info.nodePresent(node);
}

// Bit i stands for node i: nodes 0 and 3 give 0x09. The bits use the same order as the node names
// of the hardware page, which reads the mask back bit by bit.
std::uint8_t calibReimportMask(const HardwareDeviceInfo& info) {
    std::uint8_t mask = 0;
    for (int node = 0; node < HardwareDeviceInfo::kNodeCount; ++node) {
        if (info.nodeNeedsCalibrationReimport(node)) mask |= static_cast<std::uint8_t>(1u << node);
    }
    return mask;
}

}  // namespace zeq
