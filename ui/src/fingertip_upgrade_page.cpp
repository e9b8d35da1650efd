/*
 * Lets the user pick a firmware file and a target, either one node or all online ones, and runs
 * the upgrade through a service this page creates and parents. The constructor builds the cards,
 * then wires the buttons to the service and the service's change signals back to refresh methods
 * that read the service's current values. The outcome of a run is kept in result_: 0 from a start
 * until it ends, 1 for success, -1 for failure or refusal. The target selector decides which
 * service call starts a run and what the version label, hint and buttons show.
 */
#include <zeq/fingertip_upgrade_page.h>

#include "about_style.h"
#include "node_tiles.h"

#include <zeq/fingertip_upgrade_service.h>

#include <QComboBox>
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

#include <algorithm>

namespace zeq {

namespace {

const QString kNotRead = QStringLiteral("未获取");
// Stored as the data of the selector's first entry. Node entries store their index, counted from
// 0, so a negative number cannot collide with one of them.
constexpr int kAllTargets = -1;
constexpr int kTilesPerRow = 3;

// The text points at a string literal, which lives as long as the program, so a ChipLook can be
// returned and copied freely. The tone is handed to aboutkit::chipStyle as it is.
struct ChipLook {
    const char* text;
    int tone;
};

// States without a case of their own fall to the default, so a state added to the service later
// shows as "待定" until it gets a line here.
ChipLook chipLook(FingertipUpgradeService::TargetState state) {
    switch (state) {
        case FingertipUpgradeService::Online:
            return {"在线", 2};
        case FingertipUpgradeService::Offline:
            return {"离线", 3};
        case FingertipUpgradeService::Upgrading:
            return {"升级中", 1};
        case FingertipUpgradeService::Succeeded:
            return {"成功", 2};
        case FingertipUpgradeService::Failed:
            return {"失败", 3};
        default:
            return {"待定", 0};
    }
}

}  // namespace

// Writes each state into the tile at the same position, so the list must be in node order. A tile
// without a matching entry keeps what it showed before; an empty version is drawn as a dash.
void drawNodeTiles(const std::array<NodeTileLabels, 6>& tiles,
                   const QList<FingertipUpgradeService::TargetStatus>& states) {
    // The shorter side sets the count, which keeps both index accesses in range: with 6 tiles and
    // 4 states only tiles 0 to 3 are touched, and an empty list changes nothing.
    const qsizetype count =
        std::min<qsizetype>(states.size(), static_cast<qsizetype>(tiles.size()));
    for (qsizetype i = 0; i < count; ++i) {
        const FingertipUpgradeService::TargetStatus& entry = states.at(i);
        const ChipLook look = chipLook(entry.state);
        tiles[i].chip->setText(QString::fromUtf8(look.text));
        aboutkit::setStyle(tiles[i].chip, aboutkit::chipStyle(look.tone));
        tiles[i].version->setText(
            QStringLiteral("版本：%1")
                .arg(entry.version.isEmpty() ? QStringLiteral("—") : entry.version));
    }
}

FingertipUpgradePage::FingertipUpgradePage(QWidget* parent)
    : AboutToolPage(
          QStringLiteral("指尖升级"),
          QStringLiteral(
              "经主控转发升级各指尖/小臂节点：先停止数据流，再探测在线节点、依次升级并读回版本。"),
          parent) {
    setObjectName(QStringLiteral("fingertipUpgradePage"));
    // Created before any widget or connection because the refresh calls at the end of the
    // constructor read from it; as a child of the page it is deleted along with it.
    service_ = new FingertipUpgradeService(this);

    UpgradeConfigParts config = createUpgradeConfigCard(
        this, QStringLiteral("请选择指尖 .firmware 固件文件"), QStringLiteral("版本：未获取"));
    QFrame* configCard = config.frame;
    pathField_ = config.pathField;
    browseButton_ = config.browseButton;
    versionLabel_ = config.versionLabel;
    queryButton_ = config.queryButton;
    targetSelector_ = new QComboBox(configCard);
    targetSelector_->setObjectName(QStringLiteral("targetSelector"));
    targetSelector_->addItem(QStringLiteral("全部升级（在线节点）"), kAllTargets);
    // The separator takes a row of its own, so node 0 sits at row 2 and not at row 1. That is why
    // the page reads the current entry's data and not its row number.
    targetSelector_->insertSeparator(1);
    for (int node = 0; node < kNodeCount; ++node) {
        targetSelector_->addItem(FingertipUpgradeService::targetName(node), node);
    }
    // Tab goes through the card as it reads: the target before its query.
    QWidget::setTabOrder(browseButton_, targetSelector_);
    QWidget::setTabOrder(targetSelector_, queryButton_);
    QGridLayout* grid = config.grid;
    grid->addWidget(config.fileCaption, 0, 0);
    grid->addWidget(pathField_, 0, 1, 1, 2);
    grid->addWidget(browseButton_, 0, 3);
    grid->addWidget(createFieldCaption(QStringLiteral("升级目标"), configCard), 1, 0);
    grid->addWidget(targetSelector_, 1, 1);
    grid->addWidget(versionLabel_, 1, 2);
    grid->addWidget(queryButton_, 1, 3);
    config.body->addLayout(grid);

    QFrame* nodesCard = nullptr;
    QVBoxLayout* nodesBody = createAboutCard(this, QStringLiteral("节点状态"), &nodesCard);
    auto* tiles = new QGridLayout;
    tiles->setHorizontalSpacing(10);
    tiles->setVerticalSpacing(10);
    for (int node = 0; node < kNodeCount; ++node) {
        auto* tile = new QFrame(nodesCard);
        tile->setObjectName(QStringLiteral("nodeTile"));
        tile->setStyleSheet(
            QStringLiteral("QFrame#nodeTile { background: #1b1b1b; border: 1px solid #303030; "
                           "border-radius: 10px; }"));
        auto* tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(12, 10, 12, 10);
        tileLayout->setSpacing(6);
        auto* row = new QHBoxLayout;
        auto* name = aboutkit::createLabel(
            FingertipUpgradeService::targetName(node),
            QStringLiteral("QLabel { color: #E8E8E8; font-weight: 700; background: transparent; }"),
            tile);
        nodeChips_[node] = new QLabel(tile);
        nodeChips_[node]->setObjectName(QStringLiteral("nodeChip%1").arg(node));
        nodeChips_[node]->setAlignment(Qt::AlignCenter);
        row->addWidget(name);
        row->addStretch(1);
        row->addWidget(nodeChips_[node]);
        tileLayout->addLayout(row);
        nodeVersions_[node] =
            aboutkit::createLabel(QStringLiteral("版本：—"), aboutkit::hintStyle(), tile);
        nodeVersions_[node]->setObjectName(QStringLiteral("nodeVersion%1").arg(node));
        nodeVersions_[node]->setWordWrap(true);
        tileLayout->addWidget(nodeVersions_[node]);
        // Fills the grid row by row with three tiles in each: node 2 lands at row 0, column 2, and
        // node 4 at row 1, column 1.
        tiles->addWidget(tile, node / kTilesPerRow, node % kTilesPerRow);
    }
    nodesBody->addLayout(tiles);

    const UpgradeProgressParts progress = createUpgradeProgressCard(this);
    statusBox_ = progress.statusBox;
    progressBar_ = progress.progressBar;
    stopButton_ = progress.stopButton;
    startButton_ = progress.startButton;
    startButton_->setMinimumWidth(120);
    modeHint_ = aboutkit::createLabel(QString(), aboutkit::hintStyle(), progress.frame);
    modeHint_->setObjectName(QStringLiteral("modeHint"));
    modeHint_->setWordWrap(true);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    actions->addWidget(modeHint_, 1);
    actions->addWidget(stopButton_);
    actions->addWidget(startButton_);
    progress.body->addLayout(actions);

    // The log card is not added to the content layout below, yet its view is still kept up to date
    // by the logTextChanged connection.
    const UpgradeLogParts log = createHiddenLogCard(this);
    clearButton_ = log.clearButton;
    logView_ = log.logView;
    logView_->setMinimumHeight(110);

    contentLayout->addWidget(configCard);
    contentLayout->addWidget(nodesCard);
    contentLayout->addWidget(progress.frame);
    contentLayout->addStretch(1);

    connect(browseButton_, &QPushButton::clicked, this, &FingertipUpgradePage::chooseFirmware);
    connect(queryButton_, &QPushButton::clicked, this, [this] {
        // With all targets selected the current data is -1, which is no node index. The button is
        // disabled in that mode as well; this check covers a click that arrives before
        // updateActions has run.
        if (isAllTargetsSelected()) return;
        service_->queryVersion(static_cast<HandId>(selectedHand()),
                               targetSelector_->currentData().toInt());
    });
    connect(startButton_, &QPushButton::clicked, this, &FingertipUpgradePage::startUpgrade);
    // Connected only after the entries were added: the first addItem makes row 0 current and would
    // already emit this signal, before the hint and buttons that the handler works on exist.
    connect(targetSelector_, &QComboBox::currentIndexChanged, this, [this] {
        updateTargetMode();
        refreshSerialStatus();
    });
    connect(stopButton_, &QPushButton::clicked, service_, &FingertipUpgradeService::stopUpgrade);
    connect(clearButton_, &QPushButton::clicked, service_, &FingertipUpgradeService::clearLog);
    connect(service_, &FingertipUpgradeService::runningChanged, this,
            &FingertipUpgradePage::refreshResult);
    connect(service_, &FingertipUpgradeService::statusTextChanged, this,
            &FingertipUpgradePage::refreshResult);
    connect(service_, &FingertipUpgradeService::progressChanged, this,
            [this] { progressBar_->setValue(service_->progress()); });
    connect(service_, &FingertipUpgradeService::targetStatesChanged, this,
            &FingertipUpgradePage::refreshNodeTiles);
    connect(service_, &FingertipUpgradeService::versionTextChanged, this, [this] {
        // In all-targets mode the label holds a fixed pointer to the node tiles, which a version
        // arriving from the service must not overwrite. Selecting a single node later fetches the
        // text through updateTargetMode.
        if (!isAllTargetsSelected()) versionLabel_->setText(singleVersionText());
    });
    connect(service_, &FingertipUpgradeService::logTextChanged, this,
            [this] { aboutkit::showLogText(logView_, service_->logText()); });
    // Shared by the signal for a single target and the one for the whole series. Should both
    // arrive in one run, the later one decides what result_ holds.
    const auto finished = [this](bool success) {
        result_ = success ? 1 : -1;
        refreshResult();
    };
    connect(service_, &FingertipUpgradeService::upgradeFinished, this, finished);
    connect(service_, &FingertipUpgradeService::allFinished, this, finished);
    // No signal has fired yet, so the first hint, tiles and status are drawn by hand. These calls
    // need the widgets and the service created above.
    updateTargetMode();
    refreshNodeTiles();
    refreshResult();
}

// Both the service and the base page take the hooks, so a change must reach the two of them;
// setting just one would leave them looking at different sessions.
void FingertipUpgradePage::setSessionHooks(const fw::HandSessionHooks& hooks) {
    service_->setSessionHooks(hooks);
    AboutToolPage::setSessionHooks(hooks);
}

bool FingertipUpgradePage::isBusy() const {
    return service_ != nullptr && service_->isRunning();
}

bool FingertipUpgradePage::isAllTargetsSelected() const {
    return targetSelector_ != nullptr && targetSelector_->currentData().toInt() == kAllTargets;
}

// An empty version from the service means there is nothing to show yet and reads "版本：未获取"; a
// version "1.2" would read "版本：1.2".
QString FingertipUpgradePage::singleVersionText() const {
    const QString version = service_->versionText();
    return QStringLiteral("版本：%1").arg(version.isEmpty() ? kNotRead : version);
}

void FingertipUpgradePage::updateTargetMode() {
    if (modeHint_ == nullptr) return;
    if (isAllTargetsSelected()) {
        modeHint_->setText(
            QStringLiteral("全部升级：自动探测在线节点后依次升级，各节点进度与结果见“节点状态”。"));
        versionLabel_->setText(QStringLiteral("版本：见节点状态"));
    } else {
        modeHint_->setText(QStringLiteral(
            "单个升级：只升级所选目标；下拉框选择“全部升级（在线节点）”可依次升级全部在线节点。"));
        versionLabel_->setText(singleVersionText());
    }
}

void FingertipUpgradePage::chooseFirmware() {
    const QString chosen =
        aboutkit::chooseFirmwareFile(this, QStringLiteral("选择指尖固件"), pathField_->text());
    // An empty choice leaves the field and the service's path as they were, so a file picked
    // earlier stays selected.
    if (chosen.isEmpty()) return;
    // The field shows the platform's separators while the service gets the path as the dialog
    // returned it. On starting, the field's text is what is passed on, so both forms have to name
    // the same file.
    pathField_->setText(QDir::toNativeSeparators(chosen));
    pathField_->setToolTip(pathField_->text());
    service_->setFirmwarePath(chosen);
}

void FingertipUpgradePage::startUpgrade() {
    // Cleared before the service is called: signals it emits while starting run refreshResult at
    // once and would otherwise show the previous run's outcome.
    result_ = 0;
    const auto hand = static_cast<HandId>(selectedHand());
    // The service refuses an empty, bad or wrong-chip file with its own reason.
    const bool ok = isAllTargetsSelected()
                        ? service_->startUpgradeAll(hand, pathField_->text())
                        : service_->startUpgrade(hand, pathField_->text(),
                                                 targetSelector_->currentData().toInt());
    // A refused start returns false, so the failure is recorded here without waiting for a
    // finished signal. The refresh below then shows the service's status text together with it.
    if (!ok) result_ = -1;
    refreshResult();
}

// Safe to call repeatedly and in any order, since it copies nothing from a signal: text, running
// flag and progress are read afresh, and result_ supplies the outcome.
void FingertipUpgradePage::refreshResult() {
    statusBox_->setText(service_->statusText());
    showRunOutcome(statusBox_, service_->isRunning(), result_);
    progressBar_->setValue(service_->progress());
    refreshSerialStatus();
}

void FingertipUpgradePage::refreshNodeTiles() {
    std::array<NodeTileLabels, 6> tiles;
    // Pairs each node's chip and version label by index. The array has six places and the index is
    // not checked, so kNodeCount must stay at six or below.
    for (int node = 0; node < kNodeCount; ++node)
        tiles[node] = {nodeChips_[node], nodeVersions_[node]};
    drawNodeTiles(tiles, service_->targetStates());
}

void FingertipUpgradePage::updateActions() {
    // Of the widgets used here, the start button is the last one the constructor assigns. Once it
    // is set the others are too, and an earlier call returns without touching them.
    if (startButton_ == nullptr) return;
    const bool running = service_->isRunning();
    const bool ready = isSelectedHandReady();
    const bool all = isAllTargetsSelected();
    startButton_->setEnabled(ready && !running);
    startButton_->setText(running
                              ? QStringLiteral("升级中...")
                              : (all ? QStringLiteral("全部升级") : QStringLiteral("开始升级")));
    aboutkit::setStyle(startButton_,
                       aboutkit::buttonStyle(running ? aboutkit::ButtonRole::StartRunning
                                                     : aboutkit::ButtonRole::StartIdle));
    stopButton_->setEnabled(running);
    // A version query addresses one node, so it also needs a single target, not just a ready hand
    // and an idle service. The tooltip explains the disabled button in all-targets mode.
    queryButton_->setEnabled(ready && !running && !all);
    queryButton_->setToolTip(
        all ? QStringLiteral("全部升级完成后会自动读回各节点版本；单独查询请选择具体节点。")
            : QString());
    // File and target are locked during a run, so that what the page shows keeps matching what the
    // service was started with.
    browseButton_->setEnabled(!running);
    targetSelector_->setEnabled(!running);
}

}  // namespace zeq
