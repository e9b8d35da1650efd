/*
 * Lets the user choose the storage folder, the recording format and the UDP output, and hands the
 * choices on as one OutputSettings record. Most values live in the widgets and are read from them
 * on demand; the folder and the sending flag are members. A changed field runs a handler that
 * saves what the next start needs in QSettings and emits settingsChanged(). Loading a record runs
 * the same handlers, but holds their signals back and sends at most one at the end. The send
 * button only asks: whoever receives the request reports back through setUdpSendEnabled() and
 * setSendStatus().
 */
#include <zeq/settings_dialog.h>

#include "caption_follow.h"

#include <zeq/app_theme.h>
#include <zeq/data_paths.h>
#include <zeq/file_dialogs.h>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>
#include <array>

namespace zeq {

namespace {

constexpr int kDialogWidth = 820;
constexpr int kDialogHeight = 480;
constexpr int kPageListWidth = 188;
// These limits bind presets, typed text and loaded records alike. The rate field's tooltip spells
// them out as text and has to follow a change.
constexpr int kMinSendHz = 1;
constexpr int kMaxSendHz = 240;
constexpr int kDefaultSendHz = 120;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr int kDefaultPort = 15001;
constexpr int kSendRatePresetsHz[] = {120, 180, 200, 240};

// The keys name values already saved on users' machines; under a renamed key the saved value is no
// longer found and the default applies.
const QString kStorageKey = QStringLiteral("output/storage_directory");
const QString kFormatKey = QStringLiteral("output/record_file_format");
const QString kModeKey = QStringLiteral("output/udp_mode");
const QString kAddressKey = QStringLiteral("output/udp_target_ip");
const QString kPortKey = QStringLiteral("output/udp_target_port");
// Keys of earlier versions: the coordinate frame is fixed now, and the send
// rate starts at 120 Hz on every start.
const QString kLegacyCoordFrameKey = QStringLiteral("output/export_coord_frame");
const QString kLegacySendHzKey = QStringLiteral("output/udp_send_hz");

const QString kNotSet = QStringLiteral("未设置");
const QString kBodyModeHint = QStringLiteral("先在「扩展」连接 PICO Tracker");
const QString kWaitingForearm = QStringLiteral("已启用，等待小臂数据…");
const QString kWaitingData = QStringLiteral("已启用，等待采集数据…");

const QString kGood = QStringLiteral("#27ae60");
const QString kWarning = QStringLiteral("#F0C14B");
const QString kError = QStringLiteral("#E74C3C");
const QString kNeutral = QStringLiteral("#808080");

// The mode number is kept as the item's data and is what gets saved, so the order and the texts
// can change without altering a saved choice.
struct ModeItem {
    const char* text;
    int mode;
};
// The first entry is the fallback whenever a mode cannot be used, so it must not be the one that
// setBodyModeAvailable() disables.
const ModeItem kModeItems[] = {
    {"传感器：线圈位姿 + 磁源IMU", UdpMvqtV2CoilPoses},
    {"传感器：线圈位姿 + 线圈IMU + 磁源IMU", UdpMvqtV3CoilPosesImu},
    {"IK关节位姿：相对手腕", UdpQtvxV4WristJoints},
    {"IK关节位姿：相对小臂", UdpQtvxV4ForearmJoints},
    {"Pico：全身位姿(Mocap Q8)", UdpQ8WholeBody},
};

// The trimmed text as a port number; 0 when it is no number or does not fit
// an int.
int portFromText(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    return ok ? port : 0;
}

// Also rejects text that is no number, because portFromText() turns that into 0.
bool isUsablePort(int port) { return port >= kMinPort && port <= kMaxPort; }

// Returns a template whose %1, %2 and %3 are rate, address and port, to be filled in by the
// caller. A mode without its own case gets the MVQT v2 line.
QString configuredLine(int mode) {
    switch (mode) {
    case UdpQtvxV4WristJoints:
        return QStringLiteral("已配置: IK关节位姿（相对手腕）(QTVX v4 · 21点) · 惯性动捕 · %1 Hz · %2:%3");
    case UdpQtvxV4ForearmJoints:
        return QStringLiteral("已配置: IK关节位姿（相对小臂）(QTVX v4 · 22点) · 惯性动捕 · %1 Hz · %2:%3");
    case UdpQ8WholeBody:
        return QStringLiteral("已配置: Pico全身位姿 (Mocap Q8) · %1 Hz · %2:%3");
    case UdpMvqtV3CoilPosesImu:
        return QStringLiteral("已配置: 线圈位姿 + 线圈IMU + 磁源IMU (MVQT v3) · %1 Hz · %2:%3");
    default:
        return QStringLiteral("已配置: 线圈位姿 + 磁源IMU (MVQT v2) · %1 Hz · %2:%3");
    }
}

QStandardItem* comboItem(QComboBox* combo, int index) {
    // A combo box has a standard item model unless given another; with any other model the result
    // is null and isItemEnabled() reports false.
    auto* model = qobject_cast<QStandardItemModel*>(combo->model());
    return model != nullptr ? model->item(index) : nullptr;
}

bool isItemEnabled(QComboBox* combo, int index) {
    const QStandardItem* item = comboItem(combo, index);
    return item != nullptr && item->isEnabled();
}

// One settings page: a group box titled like the page with a form inside.
QWidget* makePage(const QString& title, QFormLayout** form) {
    // Has no parent yet: the stacked widget takes ownership when the page is added.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* group = new QGroupBox(title, page);
    *form = new QFormLayout(group);
    layout->addWidget(group);
    // Takes up the spare height, so the group stays at the top of the page.
    layout->addStretch(1);
    return page;
}

}  // namespace

// Shows a rate as its preset where there is one, otherwise as a bare number with no current item.
// 180 selects "180 Hz", 500 is clamped to 240 and selects "240 Hz", and 150 gives index -1 and the
// text "150".
void selectSendRate(QComboBox* combo, int hz) {
    if (combo == nullptr) return;
    hz = std::clamp(hz, kMinSendHz, kMaxSendHz);
    const int index = combo->findData(hz);
    // Asked again for the index it has, the combo may still announce a
    // change; a reload of the same rate must stay silent.
    if (index != combo->currentIndex()) combo->setCurrentIndex(index);
    // Must follow the index change, since going to index -1 empties the edit field.
    if (index < 0) combo->setEditText(QString::number(hz));
}

namespace {

// A typed rate: any "Hz" removed, clamped; 120 for text that is no integer.
int sendRateFromText(const QString& typed) {
    QString text = typed.trimmed();
    text.remove(QStringLiteral("Hz"), Qt::CaseInsensitive);
    text = text.trimmed();
    bool ok = false;
    // Read as 64 bits so that a number too large for an int is still clamped to 240 instead of
    // counting as no number.
    const qlonglong value = text.toLongLong(&ok, 10);
    if (ok) return static_cast<int>(std::clamp<qlonglong>(value, kMinSendHz, kMaxSendHz));
    // Digits beyond 64 bits are still a number, just far out of range.
    static const QRegularExpression kDigits(QStringLiteral("^[+-]?[0-9]+$"));
    // Reached when the conversion failed: thirty digits give 240, the same with a minus sign give
    // 1, and an empty or other text falls through to 120.
    if (kDigits.match(text).hasMatch()) return text.startsWith(QLatin1Char('-')) ? kMinSendHz : kMaxSendHz;
    return kDefaultSendHz;
}

// What the rate field takes: a whole number, optionally followed by "Hz" as
// the presets read. A number out of range stays typeable, and Enter or
// leaving the field corrects it to the nearest limit, so that the field
// shows the rate the sender gets; a plain integer validator would keep
// "999" in the field and never confirm it.
class SendRateValidator : public QValidator {
public:
    using QValidator::QValidator;

    // Invalid refuses the keystroke, Intermediate lets the user type on, and Acceptable may be
    // confirmed. "15x" is invalid, "0" and "999" are intermediate, "150" and "150 Hz" are
    // acceptable.
    State validate(QString& input, int& /*pos*/) const override {
        static const QRegularExpression kShape(QStringLiteral("^\\s*[0-9]*\\s*(h|hz)?\\s*$"),
                                               QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression kNotDigit(QStringLiteral("[^0-9]"));
        if (!kShape.match(input).hasMatch()) return Invalid;
        QString digits = input;
        digits.remove(kNotDigit);
        // An emptied field must be allowed, or a rate could not be deleted before typing another.
        if (digits.isEmpty()) return Intermediate;
        // "120 H" is on its way to "120 Hz".
        if (input.contains(QLatin1Char('h'), Qt::CaseInsensitive) &&
            !input.contains(QStringLiteral("hz"), Qt::CaseInsensitive)) {
            return Intermediate;
        }
        bool ok = false;
        const qlonglong value = digits.toLongLong(&ok, 10);
        // Digits beyond 64 bits leave ok false and so stay intermediate too, for fixup() to
        // correct.
        return ok && value >= kMinSendHz && value <= kMaxSendHz ? Acceptable : Intermediate;
    }

    // The line edit calls this when an unfinished text is confirmed or left. The result is a plain
    // number from 1 to 240, which validate() accepts, so editingFinished follows: "999" becomes
    // "240" and an empty field "120".
    void fixup(QString& input) const override {
        input = QString::number(sendRateFromText(input));
    }
};

}  // namespace

// A current preset wins over the text. While a number is being typed over a preset this still
// returns the preset's rate; onRateEdited() settles the typed one when editing ends.
int parseSendRateHz(const QComboBox* combo) {
    if (combo == nullptr) return kDefaultSendHz;
    if (combo->currentIndex() >= 0) {
        bool ok = false;
        const int hz = combo->currentData().toInt(&ok);
        if (ok && hz >= kMinSendHz && hz <= kMaxSendHz) return hz;
    }
    return sendRateFromText(combo->currentText());
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("用户设置"));
    resize(kDialogWidth, kDialogHeight);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(10);
    pageList_ = new QListWidget(this);
    pageList_->setObjectName(QStringLiteral("settingsPageList"));
    pageList_->setFixedWidth(kPageListWidth);
    pageList_->setSpacing(8);
    pageList_->setStyleSheet(pageListStyle());
    pageList_->addItems({QStringLiteral("文件路径"), QStringLiteral("录制选项"), QStringLiteral("数据发送")});
    pageList_->setCurrentRow(0);
    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("settingsPages"));
    outer->addWidget(pageList_);
    outer->addWidget(pages_, 1);

    // The pages are added in the order of the list's items, because the list's row is used
    // directly as the page index.
    pages_->addWidget(buildPathPage());
    pages_->addWidget(buildRecordingPage());
    pages_->addWidget(buildSendingPage());
    // Connected only after the pages have their start values, so that building the dialog neither
    // saves nor announces anything.
    connectHandlers();
    // Reads widgets of all three pages, so it has to come after the last of them is built.
    refreshSummary();
}

QWidget* SettingsDialog::buildPathPage() {
    QFormLayout* form = nullptr;
    QWidget* page = makePage(QStringLiteral("文件路径"), &form);
    auto* button = new QPushButton(QStringLiteral("选择存储文件夹"), page);
    button->setObjectName(QStringLiteral("storageButton"));
    // Enter in a field confirms that field; it must not open the picker.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, &SettingsDialog::chooseStorageFolder);
    form->addRow(button);
    pathLabel_ = new QLabel(page);
    pathLabel_->setObjectName(QStringLiteral("storagePathLabel"));
    pathLabel_->setWordWrap(true);
    form->addRow(QStringLiteral("当前路径"), pathLabel_);
    // dataRoot() stands in only while nothing is saved under the key.
    storageDirectory_ = QSettings().value(kStorageKey, dataRoot()).toString();
    pathLabel_->setText(storageDirectory_.isEmpty() ? kNotSet : storageDirectory_);
    return page;
}

QWidget* SettingsDialog::buildRecordingPage() {
    QFormLayout* form = nullptr;
    QWidget* page = makePage(QStringLiteral("录制选项"), &form);
    formatCombo_ = new QComboBox(page);
    formatCombo_->setObjectName(QStringLiteral("recordFormatCombo"));
    formatCombo_->addItem(QStringLiteral("CSV"), 0);
    formatCombo_->addItem(QStringLiteral("BVH"), 1);
    const int stored = QSettings().value(kFormatKey, 0).toInt();
    // An unknown saved format gives -1 from findData() and is raised to 0, which is CSV.
    formatCombo_->setCurrentIndex(std::max(0, formatCombo_->findData(stored)));
    form->addRow(QStringLiteral("录制格式"), formatCombo_);
    auto* hint = new QLabel(
        QStringLiteral("点底部工具栏红点开始/停止。CSV 写会话 CSV；BVH 写 left/right_hand.bvh。"), page);
    hint->setWordWrap(true);
    form->addRow(hint);
    return page;
}

QWidget* SettingsDialog::buildSendingPage() {
    QFormLayout* form = nullptr;
    QWidget* page = makePage(QStringLiteral("数据发送"), &form);
    QSettings settings;

    modeCombo_ = new QComboBox(page);
    modeCombo_->setObjectName(QStringLiteral("udpModeCombo"));
    for (const ModeItem& item : kModeItems) modeCombo_->addItem(QString::fromUtf8(item.text), item.mode);
    // Disabled before the saved mode is looked up, so the check below sees it. A saved whole-body
    // mode therefore starts as the first format; the saved value itself is not overwritten here.
    setBodyModeAvailable(false);
    const int storedMode = settings.value(kModeKey, 0).toInt();
    const int modeIndex = modeCombo_->findData(storedMode);
    modeCombo_->setCurrentIndex(modeIndex >= 0 && isItemEnabled(modeCombo_, modeIndex) ? modeIndex : 0);
    settings.remove(kLegacyCoordFrameKey);

    rateCombo_ = new QComboBox(page);
    rateCombo_->setObjectName(QStringLiteral("udpRateCombo"));
    rateCombo_->setEditable(true);
    rateCombo_->setInsertPolicy(QComboBox::NoInsert);
    // Completing "1" to the preset text "120 Hz" would fight the number
    // validator and turn a typed 150 into 120.
    rateCombo_->setCompleter(nullptr);
    for (const int hz : kSendRatePresetsHz) rateCombo_->addItem(QStringLiteral("%1 Hz").arg(hz), hz);
    settings.remove(kLegacySendHzKey);
    selectSendRate(rateCombo_, kDefaultSendHz);
    rateCombo_->setToolTip(QStringLiteral(
        "可选预设或直接填数字（1–240）。仅影响 UDP 发送线程，不改变串口/IK。≤120：直通最新帧；>120：固定小延迟插值升频。"
        "每次启动软件重置为 120 Hz。"));
    rateCombo_->lineEdit()->setPlaceholderText(QStringLiteral("120"));
    rateCombo_->lineEdit()->setValidator(new SendRateValidator(rateCombo_));

    addressEdit_ = new QLineEdit(settings.value(kAddressKey, QStringLiteral("127.0.0.1")).toString(), page);
    addressEdit_->setObjectName(QStringLiteral("udpAddressEdit"));
    addressEdit_->setPlaceholderText(QStringLiteral("127.0.0.1"));
    portEdit_ = new QLineEdit(settings.value(kPortKey, kDefaultPort).toString(), page);
    portEdit_->setObjectName(QStringLiteral("udpPortEdit"));
    portEdit_->setPlaceholderText(QStringLiteral("15001"));
    sendButton_ = new QPushButton(QStringLiteral("开启发送"), page);
    sendButton_->setObjectName(QStringLiteral("udpSendButton"));
    sendButton_->setAutoDefault(false);
    summary_ = new QLabel(QStringLiteral("未启用"), page);
    summary_->setObjectName(QStringLiteral("settingsSummary"));
    summary_->setWordWrap(true);

    form->addRow(QStringLiteral("输出格式"), modeCombo_);
    form->addRow(QStringLiteral("输出频率"), rateCombo_);
    form->addRow(QStringLiteral("目标地址"), addressEdit_);
    form->addRow(QStringLiteral("目标端口"), portEdit_);
    // Sending locks the format and the target: a row's name looks off with its field.
    for (QWidget* field :
         std::array<QWidget*, 4>{modeCombo_, rateCombo_, addressEdit_, portEdit_}) {
        followControlEnabled(qobject_cast<QLabel*>(form->labelForField(field)), field);
    }
    form->addRow(sendButton_);
    form->addRow(summary_);
    return page;
}

void SettingsDialog::connectHandlers() {
    connect(pageList_, &QListWidget::currentRowChanged, pages_, &QStackedWidget::setCurrentIndex);
    // A click below the items, or a ctrl-click on the item shown, would
    // leave the page shown with no item highlighted.
    connect(pageList_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (pageList_->selectedItems().isEmpty()) highlightShownPage();
    });
    connect(modeCombo_, &QComboBox::currentIndexChanged, this, &SettingsDialog::onModeChanged);
    connect(rateCombo_, &QComboBox::currentIndexChanged, this, &SettingsDialog::onRateChanged);
    connect(rateCombo_->lineEdit(), &QLineEdit::editingFinished, this, &SettingsDialog::onRateEdited);
    connect(addressEdit_, &QLineEdit::textChanged, this, &SettingsDialog::onAddressChanged);
    connect(portEdit_, &QLineEdit::textChanged, this, &SettingsDialog::onPortChanged);
    connect(formatCombo_, &QComboBox::currentIndexChanged, this, &SettingsDialog::onFormatChanged);
    // Passed on as a request: the dialog's own sending flag does not change with the click.
    connect(sendButton_, &QPushButton::clicked, this, &SettingsDialog::toggleUdpSendRequested);
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    highlightShownPage();
}

// Makes the list follow the page shown, not the other way round.
void SettingsDialog::highlightShownPage() {
    QListWidgetItem* shown = pageList_->item(pages_->currentIndex());
    if (shown == nullptr) return;
    const QList<QListWidgetItem*> selected = pageList_->selectedItems();
    // Both are checked because a ctrl-click can leave an item current but not selected. When all
    // is right already, the selection is not touched.
    if (pageList_->currentItem() == shown && selected.size() == 1 && selected.first() == shown) return;
    pageList_->setCurrentItem(shown, QItemSelectionModel::ClearAndSelect);
}

// Collects the record afresh from the widgets. The frame and recording flags are constants here.
// The values may be incomplete while the user types: a blank port is returned as 0 and 70000 as it
// stands, so range checks are left to the user of the record.
OutputSettings SettingsDialog::outputSettings() const {
    OutputSettings s;
    s.udpEnabled = udpSendEnabled_;
    s.udpMode = modeCombo_->currentData().toInt();
    s.coordFrame = 1;
    s.udpTargetIp = addressEdit_->text().trimmed();
    s.udpTargetPort = portFromText(portEdit_->text());
    s.sendHz = parseSendRateHz(rateCombo_);
    s.recordEnabled = false;
    s.storageDirectory = storageDirectory_;
    s.recordFileFormat = formatCombo_->currentData().toInt();
    return s;
}

// Loads a record into the widgets. The change handlers still run and save their values; loading_
// only turns their signals into a note. Listeners thus never see a half-loaded record, and get one
// signal if any field reported a change. The folder and the sending flag have no such handler and
// do not cause a signal by themselves.
void SettingsDialog::setOutputSettings(const OutputSettings& record) {
    loading_ = true;
    changedWhileLoading_ = false;
    const int modeIndex = modeCombo_->findData(record.udpMode);
    // A mode not in the list leaves the selection alone; a known but disabled one falls back to
    // the first.
    if (modeIndex >= 0) modeCombo_->setCurrentIndex(isItemEnabled(modeCombo_, modeIndex) ? modeIndex : 0);
    selectSendRate(rateCombo_, record.sendHz);
    addressEdit_->setText(record.udpTargetIp);
    portEdit_->setText(QString::number(record.udpTargetPort));
    storageDirectory_ = record.storageDirectory;
    const int formatIndex = formatCombo_->findData(record.recordFileFormat);
    if (formatIndex >= 0) formatCombo_->setCurrentIndex(formatIndex);
    udpSendEnabled_ = record.udpEnabled;
    loading_ = false;
    refreshSummary();
    if (changedWhileLoading_) {
        changedWhileLoading_ = false;
        emit settingsChanged();
    }
}

// Takes over the sending state without emitting anything, so reporting it back cannot set off
// another request. A status text has no meaning once sending stops and is dropped.
void SettingsDialog::setUdpSendEnabled(bool on) {
    udpSendEnabled_ = on;
    if (!on) sendStatus_.clear();
    refreshSummary();
}

// The level picks the summary's colour in refreshSummary(): 0 is green, 2 amber, 3 red, and any
// other value stays grey.
void SettingsDialog::setSendStatus(const QString& text, int level) {
    sendStatus_ = text;
    sendStatusLevel_ = level;
    refreshSummary();
}

void SettingsDialog::setBodyModeAvailable(bool available) {
    const int index = modeCombo_->findData(UdpQ8WholeBody);
    QStandardItem* item = index >= 0 ? comboItem(modeCombo_, index) : nullptr;
    if (item == nullptr) return;
    // The item is asked as well as the flag: a new item starts enabled, so the first call with
    // false must go through even when the flag already says false.
    if (available == bodyModeAvailable_ && available == item->isEnabled()) return;
    bodyModeAvailable_ = available;
    item->setEnabled(available);
    item->setToolTip(available ? QString() : kBodyModeHint);
    // Ends here unless the selected mode has just been taken away. buildSendingPage() depends on
    // it: it calls this with the first mode selected, before the widgets that refreshSummary()
    // uses exist.
    if (available || modeCombo_->currentData().toInt() != UdpQ8WholeBody) return;
    {
        // With the signal blocked onModeChanged() does not run; the lines below do its work, once.
        const QSignalBlocker block(modeCombo_);
        modeCombo_->setCurrentIndex(0);
    }
    QSettings().setValue(kModeKey, modeCombo_->currentData().toInt());
    sendStatus_.clear();
    announceChange();
    refreshSummary();
}

void SettingsDialog::onModeChanged() {
    QSettings().setValue(kModeKey, modeCombo_->currentData().toInt());
    sendFieldChanged();
}

void SettingsDialog::onRateChanged() { sendFieldChanged(); }

void SettingsDialog::onRateEdited() {
    // Typing over a preset leaves the preset current; what was typed is meant.
    const int index = rateCombo_->currentIndex();
    // With "120 Hz" current and "150" typed, the index is still 0 but the texts differ, so the 150
    // is taken. It has no preset, and the box ends at index -1 showing "150".
    const bool typedOverPreset = index >= 0 && rateCombo_->currentText() != rateCombo_->itemText(index);
    selectSendRate(rateCombo_, typedOverPreset ? sendRateFromText(rateCombo_->currentText())
                                               : parseSendRateHz(rateCombo_));
    // Needed although the index change announces itself: that signal comes while the field is
    // still empty, before selectSendRate() writes the number into it.
    sendFieldChanged();
}

void SettingsDialog::onAddressChanged(const QString& text) {
    QSettings().setValue(kAddressKey, text.trimmed());
    sendFieldChanged();
}

void SettingsDialog::onPortChanged(const QString& text) {
    // A half-typed or blank port must not become the next start's target.
    const int port = portFromText(text);
    if (isUsablePort(port)) QSettings().setValue(kPortKey, port);
    // Announced even when the port is unusable, so that the summary and the send button react at
    // once.
    sendFieldChanged();
}

// The send status stays, because the recording format has no bearing on the UDP output.
void SettingsDialog::onFormatChanged() {
    QSettings().setValue(kFormatKey, formatCombo_->currentData().toInt());
    announceChange();
}

void SettingsDialog::chooseStorageFolder() {
    const QString start = storageDirectory_.isEmpty() ? dataRoot() : storageDirectory_;
    QWidget* owner = parentWidget() != nullptr ? parentWidget() : this;
    const QString chosen = chooseDirectory(owner, QStringLiteral("选择存储文件夹"), start);
    // Nothing was chosen: the present folder stays.
    if (chosen.isEmpty()) return;
    storageDirectory_ = QDir::toNativeSeparators(QFileInfo(chosen).absoluteFilePath());
    QSettings().setValue(kStorageKey, storageDirectory_);
    refreshSummary();
    announceChange();
}

// A status text describes sending with the old values, so it goes first. The summary is refreshed
// after the signal and so includes what a listener changed in answer to it.
void SettingsDialog::sendFieldChanged() {
    sendStatus_.clear();
    announceChange();
    refreshSummary();
}

void SettingsDialog::announceChange() {
    if (loading_) {
        changedWhileLoading_ = true;
        return;
    }
    emit settingsChanged();
}

// Redraws all that depends on the settings. For the text the first match counts: a reported
// status, then sending without a status yet, then a valid target ready to send, then the notice
// that address or port is missing.
void SettingsDialog::refreshSummary() {
    const OutputSettings s = outputSettings();
    addressEdit_->setEnabled(!udpSendEnabled_);
    portEdit_->setEnabled(!udpSendEnabled_);
    modeCombo_->setEnabled(!udpSendEnabled_);
    // Unlike format and target, the rate may be changed while sending.
    rateCombo_->setEnabled(true);
    sendButton_->setText(udpSendEnabled_ ? QStringLiteral("停止发送") : QStringLiteral("开启发送"));
    const bool targetValid = isUsablePort(s.udpTargetPort) && !s.udpTargetIp.isEmpty();
    // Starting needs a valid target, but stopping must work whatever the fields hold.
    sendButton_->setEnabled(targetValid || udpSendEnabled_);

    QString text;
    QString colour = kNeutral;
    bool bold = false;
    if (!sendStatus_.isEmpty()) {
        text = sendStatus_;
        switch (sendStatusLevel_) {
        case 0:
            colour = kGood;
            break;
        case 2:
            colour = kWarning;
            bold = true;
            break;
        case 3:
            colour = kError;
            bold = true;
            break;
        default:
            break;
        }
    } else if (targetValid && udpSendEnabled_) {
        // Only the forearm mode waits in amber and bold; the other modes wait in neutral grey.
        const bool forearm = s.udpMode == UdpQtvxV4ForearmJoints;
        text = forearm ? kWaitingForearm : kWaitingData;
        colour = forearm ? kWarning : kNeutral;
        bold = forearm;
    } else if (targetValid) {
        // All three values go into one arg() call, so a "%1" typed into the address is not taken
        // for a placeholder.
        text = configuredLine(s.udpMode).arg(QString::number(s.sendHz), s.udpTargetIp,
                                             QString::number(s.udpTargetPort));
        colour = kGood;
    } else {
        text = QStringLiteral("未设置有效 IP/端口");
    }
    summary_->setText(text);
    summary_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: %2; }")
                                .arg(colour, bold ? QStringLiteral("600") : QStringLiteral("normal")));
    pathLabel_->setText(storageDirectory_.isEmpty() ? kNotSet : storageDirectory_);
}

}  // namespace zeq
