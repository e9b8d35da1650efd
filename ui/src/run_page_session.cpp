// The 运行 tab's glove, port and baud choices, the start button and the run
// log. The user rows between them are in run_page_users.cpp.
#include <zeq/run_page.h>

#include "caption_follow.h"

#include <zeq/app_controller.h>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <memory>

namespace zeq {

namespace {

constexpr std::array<int, 8> kBaudRates = {115200, 230400, 460800, 921600,
                                           1000000, 1500000, 2000000, 3000000};
constexpr int kDefaultBaud = 921600;
constexpr int kPortComboMinChars = 14;
constexpr int kStartButtonMinHeight = 36;

// Keeps the log's newest line in view as lines come and the log changes
// size, until the user scrolls up to older lines; back at the bottom, it
// follows again. Qt's own follow only looks at whether the last line was in
// view as a line comes: a log that got shorter while at its bottom (the page
// laid out again as a glove went) or a hidden one stops following.
void followNewestLines(QPlainTextEdit* log) {
    QScrollBar* bar = log->verticalScrollBar();
    auto follows = std::make_shared<bool>(true);
    QObject::connect(bar, &QScrollBar::valueChanged, log,
                     [bar, follows](int value) { *follows = value >= bar->maximum(); });
    QObject::connect(bar, &QScrollBar::rangeChanged, log, [bar, follows](int, int maximum) {
        if (*follows) bar->setValue(maximum);
    });
}

// The text room a port combo keeps when its row is narrow, in widths of an
// "x", besides the icon's room its size policy adds: the end of the
// device's name ("…USB0") in the 320 px panel.
constexpr int kPortComboShrunkChars = 3;

// A port combo that asks for room for 14 characters but gives way to a
// narrow page, eliding its path at the front; the whole path is its tooltip.
class PortCombo : public QComboBox {
public:
    explicit PortCombo(QWidget* parent) : QComboBox(parent) {
        connect(this, &QComboBox::currentTextChanged, this, &QWidget::setToolTip);
    }

    QSize minimumSizeHint() const override {
        QSize size = QComboBox::minimumSizeHint();
        const int spared = fontMetrics().horizontalAdvance(QLatin1Char('x')) *
                           std::max(0, minimumContentsLength() - kPortComboShrunkChars);
        size.setWidth(std::max(0, size.width() - spared));
        return size;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        painter.setPen(palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option,
                                              QStyle::SC_ComboBoxEditField, this);
        int room = field.width() - 2;
        if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
        option.currentText =
            fontMetrics().elidedText(option.currentText, Qt::ElideLeft, std::max(0, room));
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

// The login status line: a long user name is cut with an ellipsis at the
// page's edge instead of widening the page. The label keeps the whole text.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override {
        QSize size = QLabel::minimumSizeHint();
        const QMargins margins = contentsMargins();
        size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QStringLiteral("…")) +
                                                 margins.left() + margins.right() + margin() * 2));
        return size;
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        if (shown == text()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        style()->drawItemText(&painter, area,
                              QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), shown, foregroundRole());
    }
};

QComboBox* makePortCombo(QWidget* parent, const QString& name) {
    auto* combo = new PortCombo(parent);
    combo->setObjectName(name);
    combo->setEditable(false);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(kPortComboMinChars);
    return combo;
}

void selectByData(QComboBox* combo, int value) {
    const int index = combo->findData(value);
    if (index >= 0) combo->setCurrentIndex(index);
}

// Shows `port` in the combo; a port the list lacks is added as the last
// item, so a stored port stays visible (and stored) while its glove is
// unplugged.
void selectPort(QComboBox* combo, const QString& port) {
    if (port.isEmpty()) return;
    int index = combo->findText(port, Qt::MatchExactly);
    if (index < 0) {
        combo->addItem(port);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

QStringList comboItems(const QComboBox* combo) {
    QStringList items;
    items.reserve(combo->count());
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Blank entries name no port and a repeated one adds nothing.
QStringList usablePorts(const QStringList& ports) {
    QStringList usable;
    for (const QString& port : ports) {
        if (!port.trimmed().isEmpty() && !usable.contains(port)) usable << port;
    }
    return usable;
}

// What a slot shows after a new port list: its stored port, listed or not;
// without one, the port it showed when still listed, else the first listed
// port other than `avoid` (the list's first when there is no other).
QString portSelection(const QString& stored, const QString& shown, const QStringList& ports,
                      const QString& avoid) {
    if (!stored.isEmpty()) return stored;
    if (!shown.isEmpty() && ports.contains(shown)) return shown;
    for (const QString& port : ports) {
        if (port != avoid) return port;
    }
    return ports.isEmpty() ? QString() : ports.first();
}

}  // namespace

QWidget* RunPage::buildRunTab() {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 10, 14, 14);
    layout->setSpacing(14);

    auto* handGroup = new QGroupBox(QStringLiteral("手型配置"), page);
    auto* handGrid = new QGridLayout(handGroup);
    handCombo_ = new QComboBox(handGroup);
    handCombo_->setObjectName(QStringLiteral("handTopologyCombo"));
    handCombo_->addItem(QStringLiteral("单手"), 0);
    handCombo_->addItem(QStringLiteral("双手"), 1);
    handCombo_->setCurrentIndex(0);
    auto* handCaption = new QLabel(QStringLiteral("手型"), handGroup);
    followControlEnabled(handCaption, handCombo_);
    handGrid->addWidget(handCaption, 0, 0);
    handGrid->addWidget(handCombo_, 0, 1);
    layout->addWidget(handGroup);

    auto* portGroup = new QGroupBox(QStringLiteral("串口"), page);
    auto* portGrid = new QGridLayout(portGroup);
    portGrid->setColumnStretch(1, 1);
    port1Caption_ = new QLabel(QStringLiteral("端口"), portGroup);
    port1Caption_->setObjectName(QStringLiteral("port1Caption"));
    auto* port1Row = new QWidget(portGroup);
    auto* port1Layout = new QHBoxLayout(port1Row);
    port1Layout->setContentsMargins(0, 0, 0, 0);
    port1Layout->setSpacing(8);
    port1Combo_ = makePortCombo(port1Row, QStringLiteral("port1Combo"));
    refreshButton_ = new QPushButton(QStringLiteral("刷新"), port1Row);
    refreshButton_->setObjectName(QStringLiteral("refreshPortsButton"));
    port1Layout->addWidget(port1Combo_, 1);
    port1Layout->addWidget(refreshButton_);
    followControlEnabled(port1Caption_, port1Combo_);
    portGrid->addWidget(port1Caption_, 0, 0);
    portGrid->addWidget(port1Row, 0, 1, 1, 2);
    port2Caption_ = new QLabel(QStringLiteral("端口 2"), portGroup);
    port2Caption_->setObjectName(QStringLiteral("port2Caption"));
    port2Combo_ = makePortCombo(portGroup, QStringLiteral("port2Combo"));
    followControlEnabled(port2Caption_, port2Combo_);
    portGrid->addWidget(port2Caption_, 1, 0);
    portGrid->addWidget(port2Combo_, 1, 1, 1, 2);
    baudCombo_ = makePortCombo(portGroup, QStringLiteral("baudCombo"));
    for (const int baud : kBaudRates) baudCombo_->addItem(QString::number(baud), baud);
    selectByData(baudCombo_, kDefaultBaud);
    auto* baudCaption = new QLabel(QStringLiteral("波特率"), portGroup);
    followControlEnabled(baudCaption, baudCombo_);
    portGrid->addWidget(baudCaption, 2, 0);
    portGrid->addWidget(baudCombo_, 2, 1, 1, 2);
    layout->addWidget(portGroup);

    auto* userRow = new QHBoxLayout();
    userRow->setSpacing(8);
    userCombo_ = new QComboBox(page);
    userCombo_->setObjectName(QStringLiteral("userCombo"));
    loginButton_ = new QPushButton(QStringLiteral("登录"), page);
    loginButton_->setObjectName(QStringLiteral("loginButton"));
    auto* userCaption = new QLabel(QStringLiteral("用户"), page);
    followControlEnabled(userCaption, userCombo_);
    userRow->addWidget(userCaption);
    userRow->addWidget(userCombo_, 1);
    userRow->addWidget(loginButton_);
    layout->addLayout(userRow);
    auto* statusRow = new QHBoxLayout();
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    loginDot_ = new QLabel(page);
    loginDot_->setObjectName(QStringLiteral("loginDot"));
    loginText_ = new ElidingLabel(QStringLiteral("未登录"), page);
    loginText_->setObjectName(QStringLiteral("loginText"));
    statusRow->addWidget(loginDot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(loginText_, 1, Qt::AlignVCenter);
    layout->addLayout(statusRow);
    setUpUserRows();

    startButton_ = new QPushButton(QStringLiteral("开始"), page);
    startButton_->setObjectName(QStringLiteral("startButton"));
    startButton_->setMinimumHeight(kStartButtonMinHeight);
    startButton_->setEnabled(false);
    layout->addWidget(startButton_);

    auto* logGroup = new QGroupBox(QStringLiteral("日志"), page);
    auto* logLayout = new QVBoxLayout(logGroup);
    logLayout->setContentsMargins(8, 12, 10, 8);
    runLog_ = new QPlainTextEdit(logGroup);
    runLog_->setObjectName(QStringLiteral("runLog"));
    runLog_->setReadOnly(true);
    runLog_->document()->setMaximumBlockCount(kRunLogMaxLines);
    logLayout->addWidget(runLog_);
    followNewestLines(runLog_);
    layout->addWidget(logGroup, 1);

    connect(handCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (stateGuard_ || controller_ == nullptr || index < 0) return;
        controller_->setHandTopology(handCombo_->itemData(index).toInt());
    });
    connect(port1Combo_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (stateGuard_ || controller_ == nullptr) return;
        controller_->setLeftPort(text.trimmed());
    });
    connect(port2Combo_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (stateGuard_ || controller_ == nullptr) return;
        controller_->setRightPort(text.trimmed());
    });
    connect(baudCombo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (stateGuard_ || controller_ == nullptr || index < 0) return;
        controller_->setBaudRate(baudCombo_->itemData(index).toInt());
    });
    connect(refreshButton_, &QPushButton::clicked, this, [this] {
        if (controller_ != nullptr) controller_->refreshPorts();
    });
    connect(startButton_, &QPushButton::clicked, this, &RunPage::onStartClicked);
    connect(loginButton_, &QPushButton::clicked, this, &RunPage::onLoginClicked);
    return page;
}

void RunPage::onStartClicked() {
    if (controller_ == nullptr) return;
    if (sessionRunning_) {
        controller_->stopSession();
    } else {
        controller_->startSession();
    }
}

void RunPage::updatePortLabels(const AppState& state) {
    const bool twoHands = state.handTopology == 1;
    const auto handCaption = [](bool left) {
        return left ? QStringLiteral("左手端口") : QStringLiteral("右手端口");
    };
    if (state.sessionActive && state.handsIdentified) {
        port1Caption_->setText(handCaption(state.port1IsLeft));
        if (twoHands) port2Caption_->setText(handCaption(state.port2IsLeft));
    } else if (twoHands) {
        port1Caption_->setText(QStringLiteral("端口 1"));
        port2Caption_->setText(QStringLiteral("端口 2"));
    } else {
        port1Caption_->setText(QStringLiteral("端口"));
    }
    port2Caption_->setVisible(twoHands);
    port2Combo_->setVisible(twoHands);
}

void RunPage::applySessionState(const AppState& state) {
    selectByData(handCombo_, state.handTopology);
    updatePortLabels(state);
    selectPort(port1Combo_, state.leftPort);
    selectPort(port2Combo_, state.rightPort);
    selectByData(baudCombo_, state.baudRate);
    const bool editable = !state.sessionActive && !state.playbackMode;
    for (QWidget* control : {static_cast<QWidget*>(handCombo_), static_cast<QWidget*>(port1Combo_),
                             static_cast<QWidget*>(port2Combo_), static_cast<QWidget*>(baudCombo_),
                             static_cast<QWidget*>(refreshButton_)}) {
        control->setEnabled(editable);
    }
    startButton_->setText(state.sessionActive ? QStringLiteral("停止") : QStringLiteral("开始"));
    const bool loggedIn = controller_ != nullptr && !controller_->currentUser().isEmpty();
    startButton_->setEnabled(state.sessionActive || loggedIn);
}

void RunPage::setPorts(const QStringList& ports) {
    const AppState state = controller_ != nullptr ? controller_->state() : AppState();
    const QStringList listed = usablePorts(ports);
    const QString selection1 =
        portSelection(state.leftPort, state.leftPort.isEmpty() ? port1Combo_->currentText() : QString(),
                      listed, QString());
    const QString selection2 =
        portSelection(state.rightPort, state.rightPort.isEmpty() ? port2Combo_->currentText() : QString(),
                      listed, selection1);
    const auto itemsFor = [&listed](const QString& selection) {
        QStringList items = listed;
        if (!selection.isEmpty() && !items.contains(selection)) items << selection;
        return items;
    };
    const QStringList items1 = itemsFor(selection1);
    const QStringList items2 = itemsFor(selection2);
    const bool unchanged = comboItems(port1Combo_) == items1 && comboItems(port2Combo_) == items2 &&
                           port1Combo_->currentText() == selection1 &&
                           port2Combo_->currentText() == selection2;
    if (!unchanged) {
        stateGuard_ = true;
        const QSignalBlocker block1(port1Combo_);
        const QSignalBlocker block2(port2Combo_);
        for (QComboBox* combo : {port1Combo_, port2Combo_}) combo->setUpdatesEnabled(false);
        port1Combo_->clear();
        port2Combo_->clear();
        port1Combo_->addItems(items1);
        port2Combo_->addItems(items2);
        if (!selection1.isEmpty()) port1Combo_->setCurrentIndex(items1.indexOf(selection1));
        if (!selection2.isEmpty()) port2Combo_->setCurrentIndex(items2.indexOf(selection2));
        for (QComboBox* combo : {port1Combo_, port2Combo_}) {
            combo->setUpdatesEnabled(true);
            combo->update();
            // Its text-changed signal was blocked.
            combo->setToolTip(combo->currentText());
        }
        stateGuard_ = false;
    }
    if (controller_ == nullptr) return;
    // Only a slot with nothing stored takes the fallback; the controller
    // ignores both while a session runs.
    if (state.leftPort.isEmpty() && port1Combo_->currentText() != state.leftPort) {
        controller_->setLeftPort(port1Combo_->currentText());
    }
    if (state.rightPort.isEmpty() && port2Combo_->currentText() != state.rightPort) {
        controller_->setRightPort(port2Combo_->currentText());
    }
}

void RunPage::appendLog(const QString& line) {
    // Login results are shown by the login row, not the run log. The
    // controller's "请先登录用户" refusal of a session start is not one.
    if (line.contains(QStringLiteral("已登录用户")) || line.contains(QStringLiteral("已退出登录")) ||
        line.contains(QStringLiteral("登录失败")) || line.startsWith(QStringLiteral("已登录："))) {
        return;
    }
    runLog_->appendPlainText(line);
}

}  // namespace zeq
