// The about dialog's hardware page: one panel per glove with what its main
// board reported about itself and its six nodes, fault codes that explain
// their bits on a click, and which nodes' calibration must be imported into
// the main board again. The page never talks to a glove; the main window
// runs the query and feeds the results in.

#include <zeq/about_dialog.h>

#include "about_style.h"
#include "hardware_page_text.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

namespace zeq {

namespace {

const QString kNotRead = QStringLiteral("未获取");
// More than a display text: resetNodeRow compares its argument with it to choose the red badge and
// the not-connected fault state, so a caller has to use exactly this wording.
const QString kNotConnected = QStringLiteral("未连接");

}  // namespace

namespace hwtext {

namespace {

// One named bit of a fault code. The bit must lie in 0 to 31, because it is used as a shift count
// on a 32-bit value; the text is UTF-8.
struct FaultBit {
    int bit;
    const char* text;
};

// In the texts 4A0 names the main board by its microcontroller, 460 a node.
constexpr FaultBit kMainBoardBits[] = {
    {0, "大拇指460未连接，或上电时没有读到该节点参数记录。"},
    {1, "食指460未连接，或上电时没有读到该节点参数记录。"},
    {2, "中指460未连接，或上电时没有读到该节点参数记录。"},
    {3, "无名指460未连接，或上电时没有读到该节点参数记录。"},
    {4, "小拇指460未连接，或上电时没有读到该节点参数记录。"},
    {5, "手腕（小臂）位保留：五指版本默认不接手腕，一般不作为必处理故障。"},
    {6, "4A0主控板本地IMU ID异常。"},
    {7, "4A0主控板普通参数p[] CRC异常。"},
    {8, "4A0主控板自身本地标定参数不存在。"},
    {9, "4A0主控板本地标定记录头CRC错误。"},
    {10, "4A0主控板本地标定正文CRC错误。"},
    {11, "4A0主控板本地标定长度异常。"},
    {12, "4A0主控板本地标定记录头格式异常。"},
    {13, "4A0主控板本地标定Flash读写异常。"},
    {16, "大拇指460当前SN与4A0本地保存的历史SN不一致。"},
    {17, "食指460当前SN与4A0本地保存的历史SN不一致。"},
    {18, "中指460当前SN与4A0本地保存的历史SN不一致。"},
    {19, "无名指460当前SN与4A0本地保存的历史SN不一致。"},
    {20, "小拇指460当前SN与4A0本地保存的历史SN不一致。"},
    {21, "手腕（小臂）位保留：五指版本默认不接手腕，一般不作为SN不一致故障处理。"},
};

// The nodes number their faults independently of the main board: bit 0 here is a wrong IMU ID,
// while in the main board's code it is the missing thumb node. A code must therefore be read with
// the table of the board that sent it.
constexpr FaultBit kNodeBits[] = {
    {0, "460模块IMU ID异常。"},         {1, "460标定记录头CRC错误。"},
    {2, "460用户参数p[]异常。"},        {3, "460标定正文CRC错误。"},
    {4, "460标定长度异常。"},           {5, "460模块没有标定参数。"},
    {6, "460标定记录格式异常。"},       {7, "460标定Flash读写异常。"},
    {8, "460当前使用备份区标定参数。"}, {9, "460标定备份区写入告警。"},
};

// Bits 16-21 of the main board's code: a node's serial number differs from
// the one the main board stored.
constexpr std::uint32_t kSerialMismatchBits = 0x3Fu << 16;

// Eight upper-case digits with leading zeros: 0x1A2B gives "00001A2B".
QString hex8(std::uint32_t value) {
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

// Gives a line for each set bit that the table names, in table order, then a single line for all
// remaining bits together. A node code of 0x401 yields the text of bit 0 and a line with
// 0x00000400, since the node table ends at bit 9.
template <std::size_t N>
QStringList faultLines(const FaultBit (&table)[N], std::uint32_t code) {
    QStringList lines;
    std::uint32_t known = 0;
    for (const FaultBit& entry : table) {
        const std::uint32_t mask = 1u << entry.bit;
        // Collected for every entry, whether its bit is set or not, so that what remains below is
        // exactly the bits without a text.
        known |= mask;
        if ((code & mask) != 0) lines << QStringLiteral("· ") + QString::fromUtf8(entry.text);
    }
    const std::uint32_t unknown = code & ~known;
    if (unknown != 0) {
        lines << QStringLiteral("· 存在未识别故障位：%1，请按固件协议进一步确认。")
                     .arg(faultCodeText(unknown));
    }
    return lines;
}

}  // namespace

// A zero counts as "no value", and only then does `present` decide between not read and not
// connected. A number other than zero is shown even for a node marked absent.
QString versionText(std::uint32_t value, bool present) {
    if (value != 0) return QString::number(value);
    return present ? kNotRead : kNotConnected;
}

QString mainBaseBoardText(const char (&text)[5]) {
    // The field holds four characters and a terminator; a glove that filled
    // all five bytes still gets read only within them.
    constexpr int kMaxChars = 4;
    QString shown;
    for (int i = 0; i < kMaxChars && text[i] != '\0'; ++i) {
        // Each byte is taken as one Latin-1 character, so no byte can be an invalid sequence.
        // Control characters, including 0x80 to 0x9F, become the visible replacement character
        // instead of disturbing the line.
        const QChar c = QChar::fromLatin1(text[i]);
        shown += c.category() == QChar::Other_Control ? QChar(QChar::ReplacementCharacter) : c;
    }
    // Trimmed after the replacement: a field of spaces shows the placeholder, while one of control
    // characters still shows that something was there.
    shown = shown.trimmed();
    return shown.isEmpty() ? kNotRead : shown;
}

// Values other than 0 and 1 show as not read and are not forced onto a hand.
QString handText(std::uint8_t hand) {
    if (hand == 0) return QStringLiteral("左手");
    if (hand == 1) return QStringLiteral("右手");
    return kNotRead;
}

// The number counts as missing only when all three words are zero. A single zero word is part of
// the number: 1, 0 and 0xAB give "00000001-00000000-000000AB".
QString serialText(const std::uint32_t (&words)[3], bool present) {
    if (words[0] == 0 && words[1] == 0 && words[2] == 0) return present ? kNotRead : kNotConnected;
    return QStringLiteral("%1-%2-%3").arg(hex8(words[0]), hex8(words[1]), hex8(words[2]));
}

QString faultCodeText(std::uint32_t code) {
    return QStringLiteral("0x") + hex8(code);
}

// The code matters only in the valid state; otherwise it is a filler 0, which must not be shown in
// the colour for "no fault".
QString faultColour(int state, std::uint32_t code) {
    if (state != FaultValid) return QStringLiteral("#9AA4AE");
    return code == 0 ? QStringLiteral("#6FC2B4") : QStringLiteral("#E0B878");
}

QString faultWord(int state, std::uint32_t code) {
    if (state == FaultNotRead) return kNotRead;
    if (state == FaultNotConnected) return kNotConnected;
    return faultCodeText(code);
}

// The label shows rich text, so the word is escaped before it goes between the tags. The ⓘ sign
// tells the user that the label can be clicked.
QString faultLabelHtml(int state, std::uint32_t code) {
    return QStringLiteral(
               "<span style=\"color:%1; font-weight:600;\">%2</span>"
               "<span style=\"color:#7F8C99;\">&nbsp;&nbsp;ⓘ</span>")
        .arg(faultColour(state, code), faultWord(state, code).toHtmlEscaped());
}

// The state is checked before the code, because an unread or absent board carries code 0 and would
// otherwise be reported as free of faults.
QString faultExplanation(int state, std::uint32_t code, bool mainBoard) {
    if (state == FaultNotRead) {
        return QStringLiteral("请先获取信息：当前还没有获取到故障码，请先点击获取硬件信息。");
    }
    if (state == FaultNotConnected)
        return QStringLiteral("该节点未连接（软件版本与SN均为0），无有效故障码。");
    QStringList lines = mainBoard ? faultLines(kMainBoardBits, code) : faultLines(kNodeBits, code);
    // Happens only for code 0, since any set bit gives either its own line or the line for unknown
    // bits.
    if (lines.isEmpty()) lines << QStringLiteral("当前未检测到故障。");
    QString body =
        QStringLiteral("故障码：%1\n\n%2").arg(faultCodeText(code), lines.join(QLatin1Char('\n')));
    // Applies to the main board alone, as a node's code gives these bits no such meaning. A main
    // board code of 0x00010001 lists bit 0, then bit 16, and ends with this hint.
    if (mainBoard && (code & kSerialMismatchBits) != 0) {
        body += QStringLiteral(
            "\n\n提示：SN不一致时，应确认对应460模块本地有标定参数，再按维护流程导入到4A0本地。");
    }
    return body;
}

}  // namespace hwtext

// Turns a widget without a click signal, such as a label, into something clickable. The parent
// owns the filter, so giving it the watched widget ties their lifetimes together.
ClickToActivateFilter::ClickToActivateFilter(std::function<void()> action, QObject* parent)
    : QObject(parent), action_(std::move(action)) {}

// Takes left presses and releases away from the watched widget and runs the action on the release.
// Other buttons and other events go on as usual.
bool ClickToActivateFilter::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // The type has to be settled before the cast below, because only mouse events are QMouseEvent
    // objects.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) {
        return QObject::eventFilter(watched, event);
    }
    if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
        return QObject::eventFilter(watched, event);
    // The action may open a modal dialog, which runs its own event loop. The zero timer starts it
    // only after this mouse event is finished, and because the timer is bound to the filter,
    // nothing runs if the filter is destroyed first.
    if (type == QEvent::MouseButtonRelease && action_) QTimer::singleShot(0, this, action_);
    return true;
}

namespace {

using aboutkit::Box;
using aboutkit::boxStyle;

// Indexed by node number, the same index as in the arrays of HardwareDeviceInfo and the bits of
// calibReimportMask.
const char* const kNodeNames[HardwareDeviceInfo::kNodeCount] = {"大拇指", "食指",   "中指",
                                                                "无名指", "小拇指", "小臂"};

// Dynamic properties through which a fault label carries what its explanation needs. State and
// value are rewritten by fillFaultLabel with every result; title and the main board mark are set
// once in createHandPanel.
const char* const kFaultState = "faultState";
const char* const kFaultValue = "faultValue";
const char* const kFaultMain = "faultMain";
const char* const kFaultTitle = "faultTitle";

// Green marks a node that answered, red one that is not connected, grey one of which nothing is
// known yet.
enum class Badge { Grey, Green, Red };

QString badgeStyle(Badge badge) {
    switch (badge) {
        case Badge::Green:
            return QStringLiteral(
                "QLabel { color: #117a65; background: #e8f8f5; border: 1px solid #76d7c4; "
                "border-radius: 9px; "
                "padding: 4px 10px; font-weight: 600; }");
        case Badge::Red:
            return QStringLiteral(
                "QLabel { color: #922b21; background: #fdecea; border: 1px solid #f1948a; "
                "border-radius: 9px; "
                "padding: 4px 10px; font-weight: 600; }");
        // Leaves the switch for the grey style below, which is thus also the fallback after the
        // switch.
        case Badge::Grey:
            break;
    }
    return QStringLiteral(
        "QLabel { color: #566573; background: #f8f9f9; border: 1px solid #d7dbdd; border-radius: "
        "9px; "
        "padding: 4px 10px; font-weight: 600; }");
}

// A value the glove reported: plain text, so a base-board text like "<b>"
// shows as written.
QLabel* hardwareValueLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(kNotRead, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // Lets the user select and copy a value, such as a serial number. Fault labels give this up in
    // fillFaultLabel.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The only place where a fault label is filled. It stores the raw state and code next to the
// visible text, so a click explains the same values that are shown, without parsing the text back.
void fillFaultLabel(QLabel* label, int state, std::uint32_t value) {
    label->setProperty(kFaultState, state);
    // Stored as an unsigned value to match the toUInt that reads it, so a code with bit 31 set
    // survives unchanged.
    label->setProperty(kFaultValue, QVariant::fromValue<uint>(value));
    // Replaces the plain text format set by hardwareValueLabel, since faultLabelHtml returns tags
    // that would otherwise show as written.
    label->setTextFormat(Qt::RichText);
    // With selection on, the mouse would select text; here a click opens the explanation, and the
    // hand cursor below says so.
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setOpenExternalLinks(false);
    label->setCursor(Qt::PointingHandCursor);
    label->setToolTip(QStringLiteral("点击查看故障位说明"));
    label->setText(hwtext::faultLabelHtml(state, value));
}

}  // namespace

// The hint, the query button and the status box sit outside the scroll area, so they stay in view
// while the two panels scroll. The constructor connects the button after this method has created
// it.
QWidget* AboutDialog::buildHardwarePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* top = new QHBoxLayout;
    auto* hint = new QLabel(
        QStringLiteral(
            "点击“获取信息”后，将复用当前已打开串口，暂停数据流、查询主控与各节点版本信息，"
            "再恢复数据流。"),
        page);
    hint->setWordWrap(true);
    hardwareQueryButton_ = aboutkit::createActionButton(
        QStringLiteral("获取信息"), QStringLiteral("aboutHardwareQueryButton"), page);
    top->addWidget(hint, 1);
    top->addWidget(hardwareQueryButton_);
    layout->addLayout(top);

    hardwareStatus_ = new QLabel(QStringLiteral("点击“获取信息”开始查询。"), page);
    hardwareStatus_->setObjectName(QStringLiteral("aboutHardwareStatus"));
    hardwareStatus_->setWordWrap(true);
    hardwareStatus_->setStyleSheet(boxStyle(Box::Grey));
    layout->addWidget(hardwareStatus_);

    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The panels' controls are the tab stops; the area itself would be one
    // that shows nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget;
    auto* panels = new QVBoxLayout(content);
    panels->setContentsMargins(0, 0, 0, 0);
    panels->setSpacing(12);
    // Index 0 is the left hand and 1 the right, as handWidgets expects.
    createHandPanel(content, handPanels_[0], QStringLiteral("左手硬件"));
    createHandPanel(content, handPanels_[1], QStringLiteral("右手硬件"));
    handPanels_[0].panel->setObjectName(QStringLiteral("hardwarePanel0"));
    handPanels_[1].panel->setObjectName(QStringLiteral("hardwarePanel1"));
    panels->addWidget(handPanels_[0].panel);
    panels->addWidget(handPanels_[1].panel);
    // Takes up the spare height, so the panels keep to the top, also when setHandPanelVisible
    // hides one of them.
    panels->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);
    return page;
}

// Builds the widgets of one hand and stores their pointers in `widgets`; setHandStatus and
// setHardwareInfo only change texts and styles afterwards. Object names such as "node2Fault" occur
// in both panels, so a lookup by name must start from the panel.
void AboutDialog::createHandPanel(QWidget* parent, HandWidgets& widgets, const QString& title) {
    widgets.panel = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(widgets.panel);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    widgets.status = new QLabel(kNotRead, widgets.panel);
    widgets.status->setObjectName(QStringLiteral("handStatus"));
    widgets.status->setWordWrap(true);
    layout->addWidget(widgets.status);

    const auto faultFilter = [this](QLabel* label) {
        // The label is the filter's parent, so both go together. The action runs later from a
        // timer, hence the guarded pointer, which becomes null if the label is gone by then.
        label->installEventFilter(new ClickToActivateFilter(
            [this, target = QPointer<QLabel>(label)] {
                if (target != nullptr) showFaultExplanation(target);
            },
            label));
    };

    auto* main = new QGroupBox(QStringLiteral("主控板"), widgets.panel);
    widgets.mainForm = new QFormLayout(main);
    widgets.softwareVersion = hardwareValueLabel(main, QStringLiteral("mainSoftwareVersion"));
    widgets.hardwareVersion = hardwareValueLabel(main, QStringLiteral("mainHardwareVersion"));
    widgets.baseBoardVersion = hardwareValueLabel(main, QStringLiteral("mainBaseBoardVersion"));
    widgets.hand = hardwareValueLabel(main, QStringLiteral("mainHand"));
    widgets.serial = hardwareValueLabel(main, QStringLiteral("mainSerial"));
    widgets.fault = hardwareValueLabel(main, QStringLiteral("mainFault"));
    widgets.reimportNote = hardwareValueLabel(main, QStringLiteral("reimportNote"));
    widgets.reimportNote->setStyleSheet(
        QStringLiteral("QLabel { color: #E0B878; font-weight: 600; }"));
    widgets.mainForm->addRow(QStringLiteral("软件版本"), widgets.softwareVersion);
    widgets.mainForm->addRow(QStringLiteral("硬件版本"), widgets.hardwareVersion);
    widgets.mainForm->addRow(QStringLiteral("底板版本"), widgets.baseBoardVersion);
    widgets.mainForm->addRow(QStringLiteral("手型"), widgets.hand);
    widgets.mainForm->addRow(QStringLiteral("SN"), widgets.serial);
    widgets.mainForm->addRow(QStringLiteral("故障码"), widgets.fault);
    widgets.mainForm->addRow(QStringLiteral("需重新导入标定"), widgets.reimportNote);
    // Hidden through the form, so the row's name disappears along with its value. setHardwareInfo
    // shows the row when a node needs the import.
    widgets.mainForm->setRowVisible(widgets.reimportNote, false);
    // The panel's title is part of the explanation's title, so the dialog tells which hand the
    // fault belongs to.
    widgets.fault->setProperty(kFaultTitle, QStringLiteral("%1 · 主控板故障说明").arg(title));
    widgets.fault->setProperty(kFaultMain, true);
    faultFilter(widgets.fault);
    layout->addWidget(main);

    auto* nodesWidget = new QWidget(widgets.panel);
    auto* grid = new QGridLayout(nodesWidget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    for (int i = 0; i < HardwareDeviceInfo::kNodeCount; ++i) {
        HandWidgets::Node& node = widgets.nodes[i];
        const QString name = QString::fromUtf8(kNodeNames[i]);
        // Numbers the object names from 0 in node order: node 0, the thumb, gets "node0Badge",
        // "node0Serial" and so on.
        const QString prefix = QStringLiteral("node%1").arg(i);
        node.box = new QGroupBox(name, nodesWidget);
        node.box->setObjectName(prefix + QStringLiteral("Box"));
        auto* form = new QFormLayout(node.box);
        node.badge = hardwareValueLabel(node.box, prefix + QStringLiteral("Badge"));
        node.softwareVersion =
            hardwareValueLabel(node.box, prefix + QStringLiteral("SoftwareVersion"));
        node.hardwareVersion =
            hardwareValueLabel(node.box, prefix + QStringLiteral("HardwareVersion"));
        node.baseBoardVersion =
            hardwareValueLabel(node.box, prefix + QStringLiteral("BaseBoardVersion"));
        node.serial = hardwareValueLabel(node.box, prefix + QStringLiteral("Serial"));
        node.fault = hardwareValueLabel(node.box, prefix + QStringLiteral("Fault"));
        form->addRow(QStringLiteral("状态"), node.badge);
        form->addRow(QStringLiteral("软件版本"), node.softwareVersion);
        form->addRow(QStringLiteral("硬件版本"), node.hardwareVersion);
        form->addRow(QStringLiteral("底板版本"), node.baseBoardVersion);
        // A serial number cannot break and is wider than a node box leaves
        // beside the names: it takes a row of its own below its name, so
        // that it shows whole without widening the page past the dialog.
        form->addRow(new QLabel(QStringLiteral("SN"), node.box));
        form->addRow(node.serial);
        form->addRow(QStringLiteral("故障码"), node.fault);
        node.fault->setProperty(kFaultTitle, QStringLiteral("%1 · %2故障说明").arg(title, name));
        // Makes showFaultExplanation read the code with the node table rather than the main
        // board's.
        node.fault->setProperty(kFaultMain, false);
        faultFilter(node.fault);
        // Three boxes to a row: node 4 goes to row 1, column 1.
        grid->addWidget(node.box, i / 3, i % 3);
    }
    layout->addWidget(nodesWidget);
}

// Any value other than 1 selects the left panel, so a wrong hand number cannot reach outside the
// array.
AboutDialog::HandWidgets& AboutDialog::handWidgets(int hand) {
    return handPanels_[hand == 1 ? 1 : 0];
}

void AboutDialog::setHandPanelVisible(int hand, bool visible) {
    handWidgets(hand).panel->setVisible(visible);
}

// Clears the names too, so that those of an earlier query are gone and not merely hidden.
void AboutDialog::clearReimportNote(int hand) {
    HandWidgets& w = handWidgets(hand);
    w.reimportNote->clear();
    w.mainForm->setRowVisible(w.reimportNote, false);
}

// Reports how a query ended: the box turns green or red, which also removes the orange that
// setHardwareQueryRunning gave it.
void AboutDialog::setHardwareStatus(const QString& text, bool success) {
    const QString trimmed = text.trimmed();
    hardwareStatus_->setText(trimmed.isEmpty() ? kNotRead : trimmed);
    hardwareStatus_->setStyleSheet(boxStyle(success ? Box::Green : Box::Red));
}

// While the query runs the button is disabled, so no second request can be sent. The status text
// is left alone in both directions.
void AboutDialog::setHardwareQueryRunning(bool running) {
    hardwareQueryButton_->setEnabled(!running);
    hardwareQueryButton_->setText(running ? QStringLiteral("获取中...")
                                          : QStringLiteral("获取信息"));
    hardwareQueryButton_->setStyleSheet(aboutkit::actionStyle(running));
    // Nothing is done here for the end of the run: the box stays orange until setHardwareStatus
    // gives the outcome.
    if (running) hardwareStatus_->setStyleSheet(boxStyle(Box::Orange));
}

// Empties a node's fields and shows `text` on its badge. The text also sets the state: exactly
// "未连接" gives a red badge and a not-connected fault, anything else a grey badge and an unread
// fault.
void AboutDialog::resetNodeRow(HandWidgets::Node& node, const QString& text) {
    const QString trimmed = text.trimmed();
    const QString shown = trimmed.isEmpty() ? kNotRead : trimmed;
    const bool disconnected = shown == kNotConnected;
    node.badge->setText(shown);
    node.badge->setStyleSheet(badgeStyle(disconnected ? Badge::Red : Badge::Grey));
    for (QLabel* value :
         {node.softwareVersion, node.hardwareVersion, node.baseBoardVersion, node.serial}) {
        value->setText(kNotRead);
    }
    // The 0 is only a filler; with these two states the label shows words and no code.
    fillFaultLabel(node.fault, disconnected ? hwtext::FaultNotConnected : hwtext::FaultNotRead, 0);
}

// Sets the hand's status line and throws away everything an earlier query had filled in, so old
// versions or faults cannot be taken for current ones. Callers that have results use
// setHardwareInfo instead, which writes its own status line.
void AboutDialog::setHandStatus(int hand, const QString& text) {
    HandWidgets& w = handWidgets(hand);
    const QString trimmed = text.trimmed();
    w.status->setText(trimmed.isEmpty() ? kNotRead : trimmed);
    w.status->setStyleSheet(boxStyle(Box::Grey));
    for (QLabel* value :
         {w.softwareVersion, w.hardwareVersion, w.baseBoardVersion, w.hand, w.serial}) {
        value->setText(kNotRead);
    }
    fillFaultLabel(w.fault, hwtext::FaultNotRead, 0);
    clearReimportNote(hand);
    for (HandWidgets::Node& node : w.nodes) resetNodeRow(node, kNotRead);
}

// Fills the panel from one query result. It overwrites every field, including those of absent
// nodes, so no reset by setHandStatus is needed before it.
void AboutDialog::setHardwareInfo(int hand, const HardwareDeviceInfo& info) {
    using hwtext::FaultNotConnected;
    using hwtext::FaultValid;
    using hwtext::serialText;
    using hwtext::versionText;
    HandWidgets& w = handWidgets(hand);
    // Counted with the same test that colours the badges below, so the number in the status line
    // agrees with the green badges.
    int present = 0;
    for (int i = 0; i < HardwareDeviceInfo::kNodeCount; ++i)
        present += isNodePresent(info, i) ? 1 : 0;
    w.status->setText(QStringLiteral("查询完成：已连接 %1/6 个节点").arg(present));
    w.status->setStyleSheet(boxStyle(Box::Green));

    // The main board is passed as present, because the record is its own report: a zero here reads
    // as not read, never as not connected.
    w.softwareVersion->setText(versionText(info.mainSoftwareVersion, true));
    w.hardwareVersion->setText(versionText(info.mainHardwareVersion, true));
    w.baseBoardVersion->setText(hwtext::mainBaseBoardText(info.mainBaseBoardVersion));
    w.hand->setText(hwtext::handText(info.hand));
    w.serial->setText(serialText(info.mainSerial, true));
    fillFaultLabel(w.fault, FaultValid, info.mainFaultCode);

    // Lists the nodes whose bit is set, in node order: a mask of 0x05 gives "大拇指、中指".
    const std::uint8_t mask = calibReimportMask(info);
    QStringList names;
    for (int i = 0; i < HardwareDeviceInfo::kNodeCount; ++i) {
        if ((mask & (1u << i)) != 0) names << QString::fromUtf8(kNodeNames[i]);
    }
    w.reimportNote->setText(names.join(QStringLiteral("、")));
    w.reimportNote->setToolTip(
        QStringLiteral("对应460当前SN与4A0本地保存的历史SN不一致，且该460自身已有标定参数，"
                       "需按维护流程把460标定重新导入到4A0本地。"));
    // With an empty mask the text is empty as well, and the row would be a name without a value.
    w.mainForm->setRowVisible(w.reimportNote, mask != 0);

    for (int i = 0; i < HardwareDeviceInfo::kNodeCount; ++i) {
        HandWidgets::Node& node = w.nodes[i];
        const bool nodeOn = isNodePresent(info, i);
        node.badge->setText(nodeOn ? QStringLiteral("在线") : kNotConnected);
        node.badge->setStyleSheet(badgeStyle(nodeOn ? Badge::Green : Badge::Red));
        node.softwareVersion->setText(versionText(info.nodeSoftwareVersion[i], nodeOn));
        node.hardwareVersion->setText(versionText(info.nodeHardwareVersion[i], nodeOn));
        node.baseBoardVersion->setText(versionText(info.nodeBaseBoardVersion[i], nodeOn));
        node.serial->setText(serialText(info.nodeSerial[i], nodeOn));
        // An absent node's code is not looked at: its label says not connected, and the
        // explanation says there is no valid code.
        if (nodeOn) {
            fillFaultLabel(node.fault, FaultValid, info.nodeFaultCode[i]);
        } else {
            fillFaultLabel(node.fault, FaultNotConnected, 0);
        }
    }
}

// Takes everything from the label's properties, so one method serves the main board and node
// labels of both hands. It returns only after the user has closed the dialog.
void AboutDialog::showFaultExplanation(QLabel* label) {
    const int state = label->property(kFaultState).toInt();
    const std::uint32_t value = label->property(kFaultValue).toUInt();
    const bool mainBoard = label->property(kFaultMain).toBool();
    QString title = label->property(kFaultTitle).toString();
    // Used when a label carries no title; the labels made by createHandPanel have one.
    if (title.isEmpty()) title = QStringLiteral("故障说明");

    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("faultDialog"));
    // The dialog must come from new for this, and it may not be used after exec returns, as
    // closing it has already scheduled its deletion.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(420);
    // The only marker, %1, takes the colour that the code has on the page, so the heading matches
    // the label that was clicked.
    dialog->setStyleSheet(
        QStringLiteral("QDialog { background: #2d2d30; }QLabel { color: #E6E6E6; font-size: 14px; }"
                       "QLabel#faultHeader { color: %1; font-size: 15px; font-weight: 700; }"
                       "QPushButton { color: white; background: #3f6db5; border: 1px solid "
                       "#5b86c9; border-radius: "
                       "8px; padding: 6px 22px; }QPushButton:hover { background: #4a7bc8; }"
                       "QPushButton:focus { border-color: #FFFFFF; }")
            .arg(hwtext::faultColour(state, value)));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);
    auto* header = new QLabel(title, dialog);
    // The style sheet above finds the heading by this name; without it the heading would look like
    // the body text.
    header->setObjectName(QStringLiteral("faultHeader"));
    header->setTextFormat(Qt::PlainText);
    auto* body = new QLabel(hwtext::faultExplanation(state, value, mainBoard), dialog);
    body->setObjectName(QStringLiteral("faultBody"));
    // Keeps the line breaks that faultExplanation puts between the faults, which rich text would
    // run together.
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("知道了"));
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(header);
    layout->addWidget(body);
    layout->addWidget(buttons);
    // Deletes itself when it closes.
    dialog->exec();
}

}  // namespace zeq
