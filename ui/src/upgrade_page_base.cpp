/*
 * Builds the shared parts of firmware upgrade pages: style sheets and small widget factories, a
 * base page with a title, state badge and hand selector, and three card builders. The base page
 * learns which hands have a live serial session by calling the hooks given to setSessionHooks().
 * refreshSerialStatus() is the centre: the timer, the selector, the show event and the hooks
 * setter all lead to it, and it ends in updateActions(). The card builders create child widgets
 * and hand back pointers, leaving some of the placement to the caller.
 */
#include <zeq/upgrade_page_base.h>

#include "about_style.h"

#include <zeq/file_dialogs.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

namespace zeq {

namespace aboutkit {

// Assigning a style sheet makes Qt parse it and restyle the widget even when the text is the same.
// The page refreshes every second while shown, so unchanged styles are skipped here.
void setStyle(QWidget* widget, const QString& styleSheet) {
    if (widget->styleSheet() != styleSheet) widget->setStyleSheet(styleSheet);
}

// Grey leaves the switch and shares the final return, so a value outside the enumerators also gets
// the grey box.
QString boxStyle(Box box) {
    switch (box) {
        case Box::Green:
            return QStringLiteral(
                "QLabel { color: #1e8449; background: #eafaf1; border: 1px solid #82e0aa; "
                "border-radius: 10px; "
                "padding: 8px 12px; font-weight: 600; }");
        case Box::Red:
            return QStringLiteral(
                "QLabel { color: #7b241c; background: #fdedec; border: 1px solid #f5b7b1; "
                "border-radius: 10px; "
                "padding: 8px 12px; font-weight: 600; }");
        case Box::Orange:
            return QStringLiteral(
                "QLabel { color: #af601a; background: #fef5e7; border: 1px solid #f8c471; "
                "border-radius: 10px; "
                "padding: 8px 12px; font-weight: 600; }");
        case Box::Grey:
            break;
    }
    return QStringLiteral(
        "QLabel { color: #5d6d7e; background: #f4f6f7; border: 1px solid #d5dbdb; border-radius: "
        "10px; "
        "padding: 8px 12px; font-weight: 600; }");
}

// Tones are plain numbers: 1 is amber, 2 teal, 3 red, and 0 or anything else falls to neutral
// grey. showRunOutcome() maps running, success and failure to 1, 2 and 3.
QString chipStyle(int tone) {
    switch (tone) {
        case 1:
            return QStringLiteral(
                "QLabel { color: #9a7d0a; background: #fcf3cf; border: 1px solid #f7dc6f; "
                "border-radius: 9px; "
                "padding: 3px 10px; font-weight: 600; }");
        case 2:
            return QStringLiteral(
                "QLabel { color: #117a65; background: #e8f8f5; border: 1px solid #76d7c4; "
                "border-radius: 9px; "
                "padding: 3px 10px; font-weight: 600; }");
        case 3:
            return QStringLiteral(
                "QLabel { color: #922b21; background: #fdecea; border: 1px solid #f1948a; "
                "border-radius: 9px; "
                "padding: 3px 10px; font-weight: 600; }");
        default:
            return QStringLiteral(
                "QLabel { color: #566573; background: #f8f9f9; border: 1px solid #d7dbdd; "
                "border-radius: 9px; "
                "padding: 3px 10px; font-weight: 600; }");
    }
}

QString hintStyle() {
    return QStringLiteral("QLabel { color: #9A9A9A; font-size: 12px; background: transparent; }");
}

QString fieldStyle() {
    return QStringLiteral("QLabel { color: #A8A8A8; background: transparent; }");
}

QString valueStyle() {
    return QStringLiteral("QLabel { color: #E6E6E6; font-weight: 600; background: transparent; }");
}

// Every role has its own disabled and focus rules. StartRunning keeps an orange background when
// disabled, so a start button locked during a run still looks active, whereas a disabled StartIdle
// button turns dull blue.
QString buttonStyle(ButtonRole role) {
    switch (role) {
        case ButtonRole::Secondary:
            return QStringLiteral(
                "QPushButton { color: #D4D4D4; font-weight: 600; min-width: 96px; padding: 8px "
                "16px; border: 1px "
                "solid #4a4a4a; border-radius: 10px; background: #2b2b2b; "
                "}QPushButton:hover:!disabled { "
                "border-color: #6a6a6a; background: #333333; }QPushButton:pressed:!disabled { "
                "background: #262626; "
                "}QPushButton:disabled { color: #6a6a6a; border-color: #333333; background: "
                "#232323; }QPushButton:focus { border-color: #00C4B3; }");
        case ButtonRole::Stop:
            return QStringLiteral(
                "QPushButton { color: #f5b7b1; font-weight: 600; min-width: 96px; padding: 8px "
                "16px; border: 1px "
                "solid #7b3b36; border-radius: 10px; background: #3a2422; "
                "}QPushButton:hover:!disabled { "
                "border-color: #a5463f; background: #472926; }QPushButton:disabled { color: "
                "#6a6a6a; "
                "border-color: #333333; background: #232323; }QPushButton:focus { "
                "border-color: #00C4B3; }");
        case ButtonRole::StartIdle:
            return QStringLiteral(
                "QPushButton { color: white; font-weight: 600; min-width: 112px; padding: 8px "
                "18px; border: 1px "
                "solid #5dade2; border-radius: 10px; background: qlineargradient(x1:0, y1:0, x2:1, "
                "y2:1, stop:0 "
                "#2e86de, stop:1 #5b6ee1); }QPushButton:hover:!disabled { background: "
                "qlineargradient(x1:0, y1:0, "
                "x2:1, y2:1, stop:0 #3498db, stop:1 #6c7ae0); }QPushButton:pressed:!disabled { "
                "background: "
                "#2d6cdf; }QPushButton:disabled { color: #9aa7bd; background: #34405a; "
                "border-color: #3f4d6b; }QPushButton:focus { border-color: #FFFFFF; }");
        case ButtonRole::StartRunning:
            break;
    }
    return QStringLiteral(
        "QPushButton { color: white; font-weight: 600; min-width: 112px; padding: 8px 18px; "
        "border: 1px solid "
        "#ffb347; border-radius: 10px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 "
        "#f39c12, "
        "stop:1 #e67e22); }QPushButton:disabled { color: #fff4df; background: #b9770e; "
        "border-color: #d68910; }QPushButton:focus { border-color: #FFFFFF; }");
}

// The role only picks the initial style sheet and is not stored on the button. To change the look
// later, apply buttonStyle() with another role.
QPushButton* createButton(const QString& text, ButtonRole role, const QString& objectName,
                          QWidget* parent) {
    constexpr int kButtonMinHeight = 38;
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(kButtonMinHeight);
    button->setStyleSheet(buttonStyle(role));
    return button;
}

QLabel* createLabel(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(style);
    return label;
}

QProgressBar* createProgressBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("upgradeProgress"));
    // With a range of 0 to 100 the value is a percentage. QProgressBar ignores a setValue()
    // outside its range, so callers must scale byte or frame counts first.
    bar->setRange(0, 100);
    // A new bar sits below its minimum and shows no text; setting 0 makes it read 0% from the
    // start.
    bar->setValue(0);
    bar->setTextVisible(true);
    bar->setMinimumHeight(22);
    bar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #1a1a1a; border: 1px solid #333333; border-radius: 8px; color: "
        "#E6E6E6; "
        "text-align: center; font-weight: 600; }QProgressBar::chunk { border-radius: 7px; "
        "background: "
        "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #2e86de, stop:1 #00C4B3); }"));
    return bar;
}

QPlainTextEdit* createLogView(QWidget* parent) {
    // A long upgrade logs a line per frame; the oldest lines give way.
    constexpr int kMaxLogLines = 4000;
    auto* view = new QPlainTextEdit(parent);
    view->setObjectName(QStringLiteral("logView"));
    view->setReadOnly(true);
    view->setMaximumBlockCount(kMaxLogLines);
    // Long log lines stay on one row and scroll sideways, so one logged line is one visible line.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font(QStringLiteral("Consolas"), 9);
    // The hint lets Qt fall back to another fixed-width font where Consolas is not installed.
    font.setStyleHint(QFont::Monospace);
    view->setFont(font);
    view->setMinimumHeight(150);
    return view;
}

// Replaces the whole text instead of appending, which puts the view back at the top; the scroll
// bar is then moved to its maximum so the newest lines show. A reader who had scrolled up is taken
// to the end on each call.
void showLogText(QPlainTextEdit* view, const QString& text) {
    view->setPlainText(text);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

// Opens in the folder of the file chosen before: a current path of /data/fw/a.firmware starts the
// dialog in /data/fw. With no current path the start folder is passed as an empty string.
QString chooseFirmwareFile(QWidget* parent, const QString& caption, const QString& currentPath) {
    const QString startDir =
        currentPath.isEmpty() ? QString() : QFileInfo(currentPath).absoluteDir().absolutePath();
    return execFileDialog(parent, QFileDialog::ExistingFile, caption, startDir,
                          QStringLiteral("固件文件 (*.firmware)"));
}

}  // namespace aboutkit

namespace {

// Used both for the selector entries and for the ready message, so the two always name a hand
// alike.
const QString kLeftName = QStringLiteral("左手");
const QString kRightName = QStringLiteral("右手");
// The sessions start and end in the main window; the page looks again this often.
constexpr int kRefreshIntervalMs = 1000;
constexpr int kLabelMinWidth = 72;

}  // namespace

// Lays out the header row, the serial row and an empty content area, then fills in the first
// status. The selector's signal is connected only after its items exist, because adding the first
// item changes the current index and would trigger an early refresh.
AboutToolPage::AboutToolPage(const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* titleLabel = aboutkit::createLabel(
        title, QStringLiteral("QLabel { color: #F0F0F0; font-size: 18px; font-weight: 700; }"),
        this);
    titleLabel->setObjectName(QStringLiteral("pageTitle"));
    auto* descriptionLabel = aboutkit::createLabel(description, aboutkit::hintStyle(), this);
    descriptionLabel->setObjectName(QStringLiteral("pageDescription"));
    descriptionLabel->setWordWrap(true);
    titles->addWidget(titleLabel);
    titles->addWidget(descriptionLabel);
    header->addLayout(titles, 1);
    stateBadge_ = new QLabel(this);
    stateBadge_->setObjectName(QStringLiteral("stateBadge"));
    stateBadge_->setAlignment(Qt::AlignCenter);
    stateBadge_->setMinimumWidth(kLabelMinWidth);
    // Needs stateBadge_ to exist already, since it writes both text and style to it.
    setStateBadge(QStringLiteral("待命"), 0);
    header->addWidget(stateBadge_, 0, Qt::AlignTop);
    root->addLayout(header);

    auto* serialRow = new QHBoxLayout;
    serialRow->setSpacing(10);
    serialReady_ = new QLabel(this);
    serialReady_->setObjectName(QStringLiteral("serialReadyLabel"));
    serialReady_->setWordWrap(true);
    auto* handLabel = aboutkit::createLabel(QStringLiteral("目标手"), aboutkit::fieldStyle(), this);
    handLabel->setMinimumWidth(kLabelMinWidth);
    handSelector_ = new QComboBox(this);
    handSelector_->setObjectName(QStringLiteral("handSelector"));
    handSelector_->setMinimumWidth(96);
    // The item data, not the position, identifies the hand: selectedHand() returns this number,
    // isSelectedHandReady() casts it to HandId, and refreshSerialStatus() looks it up with
    // findData(). Keep all three in step when changing it.
    handSelector_->addItem(kLeftName, 0);
    handSelector_->addItem(kRightName, 1);
    serialRow->addWidget(serialReady_, 1);
    serialRow->addWidget(handLabel);
    serialRow->addWidget(handSelector_);
    root->addLayout(serialRow);

    // Left empty here for the page's own cards; the stretch of 1 gives it the spare height below
    // the two fixed rows.
    contentLayout = new QVBoxLayout;
    contentLayout->setSpacing(12);
    root->addLayout(contentLayout, 1);

    // Only configured here. showEvent() starts it and hideEvent() stops it, so a hidden page does
    // not poll.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(kRefreshIntervalMs);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { refreshSerialStatus(); });
    connect(handSelector_, &QComboBox::currentIndexChanged, this,
            [this] { refreshSerialStatus(); });
    // During construction isBusy() and updateActions() resolve to this class's own versions,
    // whatever a subclass defines. A subclass therefore gets its first updateActions() call from a
    // later refresh, such as the one in showEvent().
    refreshSerialStatus();
}

AboutToolPage::~AboutToolPage() = default;

// Refreshes at once, so the new hooks take effect without waiting for the next timer tick.
void AboutToolPage::setSessionHooks(const fw::HandSessionHooks& hooks) {
    hooks_ = hooks;
    refreshSerialStatus();
}

// With no current item the data is an invalid QVariant, and toInt() turns that into 0, the same
// number as the left hand.
int AboutToolPage::selectedHand() const {
    return handSelector_->currentData().toInt();
}

// A hand is ready only if both hooks are set, its session reports streaming and a worker is
// returned. A missing hook or a null worker simply means not ready.
bool AboutToolPage::isHandReady(HandId hand) const {
    if (!hooks_.isStreaming || !hooks_.workerFor) return false;
    // The worker is asked for only once the session says it runs.
    if (!hooks_.isStreaming(hand)) return false;
    return hooks_.workerFor(hand) != nullptr;
}

bool AboutToolPage::isSelectedHandReady() const {
    return isHandReady(static_cast<HandId>(selectedHand()));
}

void AboutToolPage::setStateBadge(const QString& text, int tone) {
    stateBadge_->setText(text);
    aboutkit::setStyle(stateBadge_, aboutkit::chipStyle(tone));
}

// The running flag wins over the result, so a result left from an earlier run is ignored while a
// new one is going. Otherwise only the sign counts: 1 gives a green box and tone 2, -1 a red box
// and tone 3, 0 grey and tone 0. The text of statusBox is left to the caller.
void AboutToolPage::showRunOutcome(QLabel* statusBox, bool running, int result) {
    using aboutkit::Box;
    Box box = Box::Grey;
    if (running) {
        box = Box::Orange;
        setStateBadge(QStringLiteral("升级中"), 1);
    } else if (result > 0) {
        box = Box::Green;
        setStateBadge(QStringLiteral("完成"), 2);
    } else if (result < 0) {
        box = Box::Red;
        setStateBadge(QStringLiteral("失败"), 3);
    } else {
        setStateBadge(QStringLiteral("待命"), 0);
    }
    aboutkit::setStyle(statusBox, aboutkit::boxStyle(box));
}

// The answer for a page without a job. While it is true, refreshSerialStatus() locks the selector
// and leaves the selected hand alone.
bool AboutToolPage::isBusy() const {
    return false;
}

void AboutToolPage::updateActions() {}

// Keeps the user's choice while that hand is ready and otherwise moves to one that is, left first.
// For example, with left selected and only right streaming, findData(1) gives the right entry and
// it becomes current. With no hand ready the selection stays and the selector is disabled.
void AboutToolPage::refreshSerialStatus() {
    const bool left = isHandReady(LeftHand);
    const bool right = isHandReady(RightHand);
    const bool any = left || right;
    const bool busy = isBusy();
    // A running job keeps its hand, even when that hand's session ends.
    if (!busy && any && !isSelectedHandReady()) {
        const int index = handSelector_->findData(left ? 0 : 1);
        if (index >= 0 && index != handSelector_->currentIndex()) {
            // The selector's index signal is connected to this very function, so an unblocked
            // change would re-enter it. The earlier blocking state is restored afterwards rather
            // than forced to off. Listeners elsewhere are not told of this switch either;
            // updateActions() below is the place to react to it.
            const bool blocked = handSelector_->blockSignals(true);
            handSelector_->setCurrentIndex(index);
            handSelector_->blockSignals(blocked);
        }
    }
    handSelector_->setEnabled(!busy && any);
    if (any) {
        QStringList names;
        if (left) names << kLeftName;
        if (right) names << kRightName;
        serialReady_->setText(QStringLiteral("串口已就绪：%1（复用主界面已打开串口）")
                                  .arg(names.join(QStringLiteral("、"))));
        aboutkit::setStyle(serialReady_, aboutkit::boxStyle(aboutkit::Box::Green));
    } else {
        serialReady_->setText(
            QStringLiteral("请先点击“开始”打开串口。本页会复用已打开串口，不会重新开串口。"));
        aboutkit::setStyle(serialReady_, aboutkit::boxStyle(aboutkit::Box::Red));
    }
    // Comes last so that it sees the settled hand and selector state. It runs on every tick while
    // the page is shown, so an implementation must be cheap and safe to repeat.
    updateActions();
}

// The timer first fires a full interval after start(), so without the direct refresh the page
// could show an old status for a second.
void AboutToolPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshSerialStatus();
    refreshTimer_->start();
}

void AboutToolPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    refreshTimer_->stop();
}

// Returns the body layout to fill. The frame is a child of parent but is not put into any layout,
// so the caller has to place it. Both out pointers may be null when the caller does not need them.
QVBoxLayout* createAboutCard(QWidget* parent, const QString& title, QFrame** frameOut,
                             QHBoxLayout** headerOut) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("aboutCard"));
    // The selector names the object because QLabel and the divider are QFrames too; a bare QFrame
    // rule would draw this border around them as well.
    frame->setStyleSheet(
        QStringLiteral("QFrame#aboutCard { background: #222222; border: 1px solid #333333; "
                       "border-radius: 12px; }"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* titleLabel =
        aboutkit::createLabel(title,
                              QStringLiteral("QLabel { color: #E8E8E8; font-size: 14px; "
                                             "font-weight: 700; background: transparent; }"),
                              frame);
    titleLabel->setObjectName(QStringLiteral("cardTitle"));
    header->addWidget(titleLabel);
    // Pushes whatever a caller later adds to the header to the right edge, as the log card does
    // with its clear button.
    header->addStretch(1);
    layout->addLayout(header);

    auto* rule = new QFrame(frame);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("QFrame { background: #2f2f2f; border: none; }"));
    layout->addWidget(rule);

    auto* body = new QVBoxLayout;
    body->setSpacing(10);
    layout->addLayout(body);
    if (frameOut != nullptr) *frameOut = frame;
    if (headerOut != nullptr) *headerOut = header;
    return body;
}

namespace {
constexpr int kFieldCaptionMinWidth = 72;
}  // namespace

QLabel* createFieldCaption(const QString& text, QWidget* card) {
    QLabel* caption = aboutkit::createLabel(text, aboutkit::fieldStyle(), card);
    caption->setMinimumWidth(kFieldCaptionMinWidth);
    return caption;
}

// Creates the widgets as children of the card but places none of them. The caller must fill the
// grid and add it to the body; until then the grid has no parent that would delete it.
UpgradeConfigParts createUpgradeConfigCard(QWidget* page, const QString& pathPlaceholder,
                                           const QString& versionText) {
    using aboutkit::ButtonRole;
    UpgradeConfigParts parts;
    parts.body = createAboutCard(page, QStringLiteral("升级配置"), &parts.frame);
    QFrame* card = parts.frame;
    parts.grid = new QGridLayout;
    parts.grid->setHorizontalSpacing(12);
    parts.grid->setVerticalSpacing(10);
    // Column 1 takes the spare width, which leaves column 0 at the size of its contents, suited to
    // the captions.
    parts.grid->setColumnStretch(1, 1);
    parts.fileCaption = createFieldCaption(QStringLiteral("固件文件"), card);
    parts.pathField = new QLineEdit(card);
    parts.pathField->setObjectName(QStringLiteral("firmwarePathField"));
    // The path cannot be typed, only set from code, while its text can still be selected and
    // copied.
    parts.pathField->setReadOnly(true);
    parts.pathField->setPlaceholderText(pathPlaceholder);
    parts.browseButton = aboutkit::createButton(QStringLiteral("浏览..."), ButtonRole::Secondary,
                                                QStringLiteral("browseButton"), card);
    parts.versionLabel = aboutkit::createLabel(versionText, aboutkit::valueStyle(), card);
    parts.versionLabel->setObjectName(QStringLiteral("versionLabel"));
    parts.versionLabel->setWordWrap(true);
    parts.versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    parts.queryButton = aboutkit::createButton(QStringLiteral("查询版本"), ButtonRole::Secondary,
                                               QStringLiteral("queryButton"), card);
    return parts;
}

// The status box and progress bar are placed in the body, but the stop and start buttons are only
// created; the caller decides where they go. The status box has no text or style yet, and
// showRunOutcome() can supply its colours.
UpgradeProgressParts createUpgradeProgressCard(QWidget* page) {
    using aboutkit::ButtonRole;
    UpgradeProgressParts parts;
    parts.body = createAboutCard(page, QStringLiteral("升级进度"), &parts.frame);
    QFrame* card = parts.frame;
    parts.statusBox = new QLabel(card);
    parts.statusBox->setObjectName(QStringLiteral("statusBox"));
    parts.statusBox->setWordWrap(true);
    parts.progressBar = aboutkit::createProgressBar(card);
    parts.stopButton = aboutkit::createButton(QStringLiteral("停止"), ButtonRole::Stop,
                                              QStringLiteral("stopButton"), card);
    parts.startButton = aboutkit::createButton(QStringLiteral("开始升级"), ButtonRole::StartIdle,
                                               QStringLiteral("startButton"), card);
    parts.body->addWidget(parts.statusBox);
    parts.body->addWidget(parts.progressBar);
    return parts;
}

// The card is not added to a page layout here. Being hidden explicitly, it stays hidden when the
// page is shown, until something calls show() on it; the log view can take text in the meantime.
UpgradeLogParts createHiddenLogCard(QWidget* page) {
    QFrame* card = nullptr;
    QHBoxLayout* header = nullptr;
    QVBoxLayout* body = createAboutCard(page, QStringLiteral("升级日志"), &card, &header);
    card->hide();
    UpgradeLogParts parts;
    parts.clearButton = aboutkit::createButton(QStringLiteral("清空"), aboutkit::ButtonRole::Secondary,
                                               QStringLiteral("clearButton"), card);
    // Overrides the height of 38 set by createButton(), so the button does not stretch the card's
    // title row as much.
    parts.clearButton->setMinimumHeight(28);
    header->addWidget(parts.clearButton);
    parts.logView = aboutkit::createLogView(card);
    body->addWidget(parts.logView, 1);
    return parts;
}

}  // namespace zeq
