/*
 * Upgrades a glove's main board from a local firmware file, with a page that starts, stops and
 * displays the work while a service it creates carries it out. Button clicks go to the service,
 * and its change signals lead back to handlers that read its current text, progress and version.
 * The last outcome is kept in result_, which is 0 from a start until it ends, then 1 or -1. Hand
 * selection and the shared page frame come from the base class.
 */
#include <zeq/glove_upgrade_page.h>

#include "about_style.h"

#include <zeq/glove_upgrade_service.h>

#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace zeq {

namespace {

const QString kNotRead = QStringLiteral("未获取");

}  // namespace

GloveUpgradePage::GloveUpgradePage(QWidget* parent)
    : AboutToolPage(QStringLiteral("手套升级"),
                    QStringLiteral("通过已连接的串口升级手套主控固件：停止数据 → 进入升级模式 → "
                                   "擦除 → 写入固件 → 校验 → "
                                   "重启 → 读回版本。"),
                    parent) {
    setObjectName(QStringLiteral("gloveUpgradePage"));
    // Must exist before the connections and the closing refreshResult call, which reads status and
    // progress from it. Being the page's child, it is deleted with the page.
    service_ = new GloveUpgradeService(this);

    UpgradeConfigParts config =
        createUpgradeConfigCard(this, QStringLiteral("请选择 .firmware 固件"), kNotRead);
    pathField_ = config.pathField;
    browseButton_ = config.browseButton;
    versionLabel_ = config.versionLabel;
    queryButton_ = config.queryButton;
    // The card's parts arrive without a place in the grid, so each page lays them out itself: here
    // the file on row 0 and the board's version on row 1, with the buttons lined up in column 2.
    config.grid->addWidget(config.fileCaption, 0, 0);
    config.grid->addWidget(pathField_, 0, 1);
    config.grid->addWidget(browseButton_, 0, 2);
    config.grid->addWidget(createFieldCaption(QStringLiteral("主控版本"), config.frame), 1, 0);
    config.grid->addWidget(versionLabel_, 1, 1);
    config.grid->addWidget(queryButton_, 1, 2);
    config.body->addLayout(config.grid);
    auto* hint = aboutkit::createLabel(
        QStringLiteral("固件来源：本地 .firmware 固件文件。升级期间请勿拔线或断电。"),
        aboutkit::hintStyle(), config.frame);
    hint->setWordWrap(true);
    config.body->addWidget(hint);

    const UpgradeProgressParts progress = createUpgradeProgressCard(this);
    statusBox_ = progress.statusBox;
    statusBox_->setText(QStringLiteral("待命"));
    statusBox_->setStyleSheet(aboutkit::boxStyle(aboutkit::Box::Grey));
    progressBar_ = progress.progressBar;
    stopButton_ = progress.stopButton;
    startButton_ = progress.startButton;
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(stopButton_);
    buttons->addWidget(startButton_);
    progress.body->addLayout(buttons);

    // This card is left out of the content layout below; its view still receives the service's log
    // text.
    const UpgradeLogParts log = createHiddenLogCard(this);
    clearButton_ = log.clearButton;
    logView_ = log.logView;

    contentLayout->addWidget(config.frame);
    contentLayout->addWidget(progress.frame);
    contentLayout->addStretch(1);

    connect(browseButton_, &QPushButton::clicked, this, &GloveUpgradePage::chooseFirmware);
    connect(queryButton_, &QPushButton::clicked, this,
            [this] { service_->queryVersion(static_cast<HandId>(selectedHand())); });
    connect(startButton_, &QPushButton::clicked, this, &GloveUpgradePage::startUpgrade);
    connect(stopButton_, &QPushButton::clicked, service_, &GloveUpgradeService::stopUpgrade);
    connect(clearButton_, &QPushButton::clicked, service_, &GloveUpgradeService::clearLog);
    connect(service_, &GloveUpgradeService::runningChanged, this, &GloveUpgradePage::refreshResult);
    connect(service_, &GloveUpgradeService::statusTextChanged, this,
            &GloveUpgradePage::refreshResult);
    connect(service_, &GloveUpgradeService::progressChanged, this,
            [this] { progressBar_->setValue(service_->progress()); });
    connect(service_, &GloveUpgradeService::versionTextChanged, this, [this] {
        const QString version = service_->versionText();
        // An empty version puts the placeholder back, so a value read earlier does not linger once
        // the service has cleared its own.
        versionLabel_->setText(version.isEmpty() ? kNotRead : version);
    });
    connect(service_, &GloveUpgradeService::logTextChanged, this,
            [this] { aboutkit::showLogText(logView_, service_->logText()); });
    connect(service_, &GloveUpgradeService::upgradeFinished, this, [this](bool success) {
        // Stored before the refresh, because refreshResult passes result_ on to showRunOutcome and
        // would otherwise draw the outcome from before.
        result_ = success ? 1 : -1;
        refreshResult();
    });
    // Draws the first state by hand, as no service signal has arrived yet.
    refreshResult();
}

void GloveUpgradePage::setSessionHooks(const fw::HandSessionHooks& hooks) {
    // The service and the base page each take the hooks, so both have to be given the same ones.
    service_->setSessionHooks(hooks);
    AboutToolPage::setSessionHooks(hooks);
}

bool GloveUpgradePage::isBusy() const {
    return service_ != nullptr && service_->isRunning();
}

void GloveUpgradePage::chooseFirmware() {
    const QString chosen =
        aboutkit::chooseFirmwareFile(this, QStringLiteral("选择手套主控固件"), pathField_->text());
    // An empty choice changes nothing, which keeps a file picked earlier.
    if (chosen.isEmpty()) return;
    pathField_->setText(QDir::toNativeSeparators(chosen));
    pathField_->setToolTip(pathField_->text());
    service_->setFirmwarePath(chosen);
}

void GloveUpgradePage::startUpgrade() {
    // Reset first, so that signals emitted during the start call do not bring back the previous
    // run's outcome. A refusal sets -1 right away instead of relying on a finished signal.
    result_ = 0;
    // The service refuses an empty or bad path with its own reason.
    if (!service_->startUpgrade(static_cast<HandId>(selectedHand()), pathField_->text()))
        result_ = -1;
    refreshResult();
}

// Reads everything from the service on each call, so it does not matter which of the connected
// signals comes first or how often it runs.
void GloveUpgradePage::refreshResult() {
    statusBox_->setText(service_->statusText());
    showRunOutcome(statusBox_, service_->isRunning(), result_);
    progressBar_->setValue(service_->progress());
    refreshSerialStatus();
}

void GloveUpgradePage::updateActions() {
    // The start button is the last of these widgets to be assigned in the constructor, so a
    // non-null pointer here means the others exist as well.
    if (startButton_ == nullptr) return;
    const bool running = service_->isRunning();
    const bool ready = isSelectedHandReady();
    startButton_->setEnabled(ready && !running);
    startButton_->setText(running ? QStringLiteral("升级中...") : QStringLiteral("开始升级"));
    aboutkit::setStyle(startButton_,
                       aboutkit::buttonStyle(running ? aboutkit::ButtonRole::StartRunning
                                                     : aboutkit::ButtonRole::StartIdle));
    // Stop is the one button that is enabled during a run; start, query and browse are locked
    // until it ends, which keeps the file and the port from being put to another use midway.
    stopButton_->setEnabled(running);
    queryButton_->setEnabled(ready && !running);
    browseButton_->setEnabled(!running);
}

}  // namespace zeq
