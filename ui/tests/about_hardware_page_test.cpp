// The about dialog's hardware page: the value formats and fault-bit texts,
// two panels filled from glove reports (present and absent nodes, the
// re-import row, odd reports), the explanation dialog opened by a click on
// a fault code, the query button's states and a screenshot of two filled
// panels.

#include "hardware_page_text.h"
#include "ui_test_support.h"

#include <zeq/about_dialog.h>
#include <zeq/app_theme.h>
#include <zeq/hardware_device_info.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cstring>

namespace {

using zeq::AboutDialog;
using zeq::HardwareDeviceInfo;
using namespace zeq::hwtext;

// The tests tell the four status box states apart by background alone. They look for these strings
// as substrings of a label's style sheet, so the spelling must match the dialog's rule exactly,
// down to the single space after the colon.
const QString kGreenBoxBackground = QStringLiteral("background: #eafaf1");
const QString kRedBoxBackground = QStringLiteral("background: #fdedec");
const QString kOrangeBoxBackground = QStringLiteral("background: #fef5e7");
const QString kGreyBoxBackground = QStringLiteral("background: #f4f6f7");

// A value of zero is never printed as a version: it reads "未获取" for a present board and "未连接" for
// an absent node. A nonzero value is shown whatever the presence flag says, and 0xFFFFFFFF must
// come out as 4294967295, so the number has to stay unsigned. Only hands 0 and 1 have a name.
TEST(HardwareValueText, VersionsSerialsHandsAndCodes) {
    const struct {
        const char* name;
        // The call under test runs while the table is being built, so the loop below only compares
        // results.
        QString got;
        const char* want;
    } cases[] = {
        {"version", versionText(20250101, true), "20250101"},
        {"version 0 of a present board", versionText(0, true), "未获取"},
        {"version 0 of an absent node", versionText(0, false), "未连接"},
        {"largest version", versionText(0xFFFFFFFF, false), "4294967295"},
        {"hand left", handText(0), "左手"},
        {"hand right", handText(1), "右手"},
        {"hand 2", handText(2), "未获取"},
        {"hand 255", handText(255), "未获取"},
        {"fault 0", faultCodeText(0), "0x00000000"},
        {"fault upper case", faultCodeText(0xC01), "0x00000C01"},
        {"fault all bits", faultCodeText(0xFFFFFFFF), "0xFFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, QString::fromUtf8(c.want));
    }

    // The presence flag matters only when the three words are zero. One nonzero word is enough to
    // print the whole serial, as with {0, 0, 0xABCD} and an absent node, and each word is padded
    // to eight upper-case digits.
    const struct {
        std::uint32_t words[3];
        bool present;
        const char* want;
    } serials[] = {
        {{0, 0, 0}, true, "未获取"},
        {{0, 0, 0}, false, "未连接"},
        {{0, 0, 0xABCD}, false, "00000000-00000000-0000ABCD"},
        {{0x12, 0xdeadbeef, 1}, true, "00000012-DEADBEEF-00000001"},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, true, "FFFFFFFF-FFFFFFFF-FFFFFFFF"},
    };
    for (const auto& c : serials) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(serialText(c.words, c.present), QString::fromUtf8(c.want));
    }
}

// The text ends at the first zero byte or after four characters, whichever comes first, and
// surrounding blanks are cut. Each byte is read as one Latin-1 character, so 0xE9 becomes é, while
// control characters such as 0x0A and 0x85 become U+FFFD and cannot break the label's single line.
TEST(HardwareValueText, MainBaseBoardTextStaysInItsField) {
    const struct {
        const char* name;
        // Five bytes per field: four characters and a place for the terminator. The "five letters"
        // row fills that last place too, to check that reading stops without a zero.
        char bytes[5];
        QString want;
    } cases[] = {
        {"empty", {0, 0, 0, 0, 0}, QStringLiteral("未获取")},
        {"blanks only", {' ', ' ', 0, 0, 0}, QStringLiteral("未获取")},
        {"trimmed", {' ', 'V', '2', ' ', 0}, QStringLiteral("V2")},
        {"stops at the first zero", {'A', 0, 'B', 'C', 0}, QStringLiteral("A")},
        // No terminator: at most the four characters of the field.
        {"five letters", {'A', 'B', 'C', 'D', 'E'}, QStringLiteral("ABCD")},
        {"Latin-1", {'\xE9', '\xFF', '\xA0', 'x', 0}, QString::fromUtf8("é\u00FF\u00A0x")},
        {"line feed and C1 control",
         {'a', '\n', '\x85', 'b', 0},
         QString::fromUtf8("a\uFFFD\uFFFDb")},
        {"markup stays text", {'<', 'b', '>', 0, 0}, QStringLiteral("<b>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mainBaseBoardText(c.bytes), c.want);
    }
}

// The state is decided before the code is looked at: the "not read" row passes 0x1234 and none of
// it appears in the text. For a valid code each known bit gives one line, and the remaining bits
// are gathered into a single mask. Node code 0xC01 has bits 0, 10 and 11; bit 0 has a text, and
// the other two are reported together as 0x00000C00.
TEST(FaultExplanation, LinesOfEveryKindOfCode) {
    const struct {
        const char* name;
        int state;
        std::uint32_t code;
        // Chooses between the two bit tables. The same bit can mean different things: bit 16 is
        // unrecognised for a node, whereas the main board uses the bits from 16 to 21 for serial
        // mismatches.
        bool mainBoard;
        const char* want;
    } cases[] = {
        {"not read", FaultNotRead, 0x1234, true,
         "请先获取信息：当前还没有获取到故障码，请先点击获取硬件信息。"},
        {"node not connected", FaultNotConnected, 0, false,
         "该节点未连接（软件版本与SN均为0），无有效故障码。"},
        {"main board without fault", FaultValid, 0, true,
         "故障码：0x00000000\n\n当前未检测到故障。"},
        {"node without fault", FaultValid, 0, false, "故障码：0x00000000\n\n当前未检测到故障。"},
        {"node bits 0, 10 and 11", FaultValid, 0xC01, false,
         "故障码：0x00000C01\n\n· 460模块IMU ID异常。\n· "
         "存在未识别故障位：0x00000C00，请按固件协议进一步确认。"},
        {"main board bits in table order", FaultValid, (1u << 13) | (1u << 2) | (1u << 6), true,
         "故障码：0x00002044\n\n· 中指460未连接，或上电时没有读到该节点参数记录。\n· "
         "4A0主控板本地IMU "
         "ID异常。\n· 4A0主控板本地标定Flash读写异常。"},
        {"main board bits 14 and 15 have no text", FaultValid, 0xC000, true,
         "故障码：0x0000C000\n\n· 存在未识别故障位：0x0000C000，请按固件协议进一步确认。"},
        {"serial mismatch adds the hint", FaultValid, 1u << 21, true,
         "故障码：0x00200000\n\n· "
         "手腕（小臂）位保留：五指版本默认不接手腕，一般不作为SN不一致故障处理。\n\n"
         "提示：SN不一致时，应确认对应460模块本地有标定参数，再按维护流程导入到4A0本地。"},
        {"node bit 16 is no serial mismatch", FaultValid, 1u << 16, false,
         "故障码：0x00010000\n\n· 存在未识别故障位：0x00010000，请按固件协议进一步确认。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultExplanation(c.state, c.code, c.mainBoard), QString::fromUtf8(c.want));
    }
}

// Sets each of the 32 bits, so the count of lines shows how many bits have a text, and the mask
// shows which do not. A new fault text in either table changes both numbers here.
TEST(FaultExplanation, AllBitsListEveryTextAndOneUnrecognisedLine) {
    const struct {
        bool mainBoard;
        // For the main board 0xFFC0C000 leaves out bits 0 to 13 and 16 to 21, which is 14 + 6 = 20
        // texts. For a node 0xFFFFFC00 leaves out bits 0 to 9, which is 10.
        int knownLines;
        const char* unknown;
    } cases[] = {{true, 20, "0xFFC0C000"}, {false, 10, "0xFFFFFC00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mainBoard);
        const QString text = faultExplanation(FaultValid, 0xFFFFFFFF, c.mainBoard);
        // Blank lines separate the parts of the text: first the code, then the bullet lines, and
        // last the hint if there is one. Single line feeds separate the bullets within the second
        // part.
        const QStringList paragraphs = text.split(QStringLiteral("\n\n"));
        // Must stop the test here, since paragraphs[1] is read below.
        ASSERT_GE(paragraphs.size(), 2);
        EXPECT_EQ(paragraphs[0], QStringLiteral("故障码：0xFFFFFFFF"));
        const QStringList lines = paragraphs[1].split(QLatin1Char('\n'));
        // One more than the known texts, because the unrecognised bits share one line however many
        // there are.
        ASSERT_EQ(lines.size(), c.knownLines + 1);
        for (const QString& line : lines)
            EXPECT_TRUE(line.startsWith(QStringLiteral("· "))) << line.toStdString();
        EXPECT_EQ(
            lines.last(),
            QStringLiteral("· 存在未识别故障位：%1，请按固件协议进一步确认。").arg(c.unknown));
        // The third paragraph is the serial mismatch hint. With every bit set the main board's
        // mismatch bits are set too, while a node has no such bits and so gets no hint.
        EXPECT_EQ(paragraphs.size(), c.mainBoard ? 3 : 2);
    }
}

// The state outranks the code for the colour as well: code 5 is still grey when nothing has been
// read. Only a valid state separates zero from nonzero.
TEST(FaultExplanation, ColoursAndLabelText) {
    EXPECT_EQ(faultColour(FaultNotRead, 5), QStringLiteral("#9AA4AE"));
    EXPECT_EQ(faultColour(FaultNotConnected, 0), QStringLiteral("#9AA4AE"));
    EXPECT_EQ(faultColour(FaultValid, 0), QStringLiteral("#6FC2B4"));
    EXPECT_EQ(faultColour(FaultValid, 1), QStringLiteral("#E0B878"));
    // The label text is rich text with the code inside a coloured span, so this and the panel
    // tests below search for parts of it and do not compare the whole string.
    const QString html = faultLabelHtml(FaultValid, 0x10);
    EXPECT_TRUE(html.contains(QStringLiteral("color:#E0B878"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral(">0x00000010</span>"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("&nbsp;&nbsp;ⓘ"))) << html.toStdString();
}

// A report of a right glove: version 7, SN words set, hand 1, nodes 1 and 3
// present, node 4 with only a hardware version.
HardwareDeviceInfo rightGloveReport() {
    // The tests also depend on what is left unset here and must read as zero: the main fault code,
    // the calibration flags and everything of nodes 0, 2 and 5.
    HardwareDeviceInfo info;
    info.mainSoftwareVersion = 20250101;
    // Shown in decimal: 0x0201 is 2 * 256 + 1 = 513.
    info.mainHardwareVersion = 0x0201;
    // The literal holds four characters, and its implicit terminator makes the fifth byte, so the
    // copy takes exactly the five bytes it has.
    std::memcpy(info.mainBaseBoardVersion, "B3\0\0", 5);
    info.mainSerial[0] = 0x11;
    info.mainSerial[1] = 0x22;
    info.mainSerial[2] = 0x33;
    info.hand = 1;
    // Node 1 counts as present through its software version as well as its serial.
    info.nodeSoftwareVersion[1] = 460;
    info.nodeHardwareVersion[1] = 2;
    info.nodeBaseBoardVersion[1] = 7;
    info.nodeSerial[1][0] = 0xA1;
    // Node 3 counts as present through this one word alone; its versions stay zero, which lets a
    // test tell "not read" from "not connected".
    info.nodeSerial[3][2] = 0xABCD;
    info.nodeFaultCode[3] = 0xC01;
    // The hardware version takes no part in deciding presence, so node 4 stays absent although
    // this value is still displayed.
    info.nodeHardwareVersion[4] = 5;
    info.nodeBaseBoardVersion[4] = 0;
    info.nodeFaultCode[4] = 0x1;  // not shown: the node is absent
    return info;
}

// Each test gets a new dialog, already on the hardware page and exposed, so that real mouse clicks
// and screenshots work. Values are read back through object names. The two panels use the same
// label names, which is why a lookup has to start from the panel of one hand and not from the
// dialog.
class HardwarePageTest : public uitest::UiTest {
protected:
    void SetUp() override {
        uitest::UiTest::SetUp();
        dialog_ = std::make_unique<AboutDialog>();
        // The hardware page is row 1 of the page list. It has to be the current page, or the
        // panels would sit on a hidden page and fail the visibility checks.
        dialog_->findChild<QListWidget*>(QStringLiteral("aboutPageList"))->setCurrentRow(1);
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }
    void TearDown() override {
        // The dialog goes before the base class cleans up. One test has already destroyed it by
        // this point, and resetting an empty pointer does nothing.
        dialog_.reset();
        uitest::UiTest::TearDown();
    }

    QGroupBox* panel(int hand) {
        return dialog_->findChild<QGroupBox*>(QStringLiteral("hardwarePanel%1").arg(hand));
    }
    QLabel* label(int hand, const QString& name) {
        QLabel* found = panel(hand)->findChild<QLabel*>(name);
        // A failed lookup is recorded with EXPECT because ASSERT returns without a value and
        // cannot be used in a function that returns a pointer.
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QString text(int hand, const QString& name) { return label(hand, name)->text(); }
    QString node(int hand, int index, const char* field) {
        // Builds the label name from index and field: index 3 and "Serial" give "node3Serial".
        return text(hand, QStringLiteral("node%1%2").arg(index).arg(QLatin1String(field)));
    }
    bool reimportRowShown(int hand) {
        auto* note = label(hand, QStringLiteral("reimportNote"));
        auto* form = qobject_cast<QFormLayout*>(note->parentWidget()->layout());
        // Asks the form layout about the row, not the note about itself, so the caption beside the
        // note is covered as well. The result is also false if the note does not sit in a form
        // layout.
        return form != nullptr && form->isRowVisible(note);
    }
    QLabel* status() { return dialog_->findChild<QLabel*>(QStringLiteral("aboutHardwareStatus")); }
    QPushButton* queryButton() {
        return dialog_->findChild<QPushButton*>(QStringLiteral("aboutHardwareQueryButton"));
    }

    // Clicks the fault label and returns the explanation dialog's title,
    // header, body and header colour rule; closes it with "知道了".
    struct Shown {
        QString title, header, body, style;
        // Tells whether the explanation dialog was really destroyed after closing, not merely
        // hidden.
        bool deleted = false;
    };
    // The answer has to be armed before the click, because the explanation runs modally and the
    // code after the click may not continue until it closes. The callback writes to locals by
    // reference, so the function waits until it has run before returning.
    Shown clickFault(QLabel* fault) {
        Shown shown;
        // A QPointer becomes null when its dialog is destroyed, which is how the end of the
        // explanation is detected below.
        QPointer<QDialog> opened;
        bool seen = false;
        uitest::answerNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            // An ASSERT inside the lambda leaves only the lambda, not the test. A wrong kind of
            // window therefore never sets seen, and the wait further down reports it.
            ASSERT_NE(dialog, nullptr);
            seen = true;
            opened = dialog;
            // The strings are copied out while the dialog is alive; after the button click its
            // labels can no longer be relied on.
            shown.title = dialog->windowTitle();
            shown.header = dialog->findChild<QLabel*>(QStringLiteral("faultHeader"))->text();
            shown.body = dialog->findChild<QLabel*>(QStringLiteral("faultBody"))->text();
            shown.style = dialog->styleSheet();
            auto* box = dialog->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            ASSERT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->buttons().first()->text(), QStringLiteral("知道了"));
            // Comes last in the callback because it closes the dialog.
            box->buttons().first()->click();
        });
        QTest::mouseClick(fault, Qt::LeftButton);
        EXPECT_TRUE(uitest::pumpUntil([&] { return seen; }));
        // Closing and deletion are separate steps, so the event loop is pumped until the dialog
        // object itself has gone.
        EXPECT_TRUE(uitest::pumpUntil([&] { return opened.isNull(); }));
        shown.deleted = opened.isNull();
        return shown;
    }

    // Owns the dialog under test; it has no parent widget that could delete it too.
    std::unique_ptr<AboutDialog> dialog_;
};

// Before the first report a value reads "未获取" and not "未连接", since nothing is known yet about
// whether a node is there.
TEST_F(HardwarePageTest, PanelsStartNotRunningAndReadNotRead) {
    EXPECT_EQ(text(0, QStringLiteral("handStatus")), QStringLiteral("左手未运行"));
    EXPECT_EQ(text(1, QStringLiteral("handStatus")), QStringLiteral("右手未运行"));
    EXPECT_EQ(panel(0)->title(), QStringLiteral("左手硬件"));
    EXPECT_EQ(panel(1)->title(), QStringLiteral("右手硬件"));
    EXPECT_EQ(status()->text(), QStringLiteral("点击“获取信息”开始查询。"));
    EXPECT_TRUE(status()->styleSheet().contains(kGreyBoxBackground));
    // A sample from the main board and from the first and last node.
    for (const char* name :
         {"mainSoftwareVersion", "mainHand", "mainSerial", "node0Badge", "node5Serial"}) {
        EXPECT_EQ(text(1, QString::fromLatin1(name)), QStringLiteral("未获取")) << name;
    }
    EXPECT_TRUE(text(1, QStringLiteral("mainFault")).contains(QStringLiteral("未获取")));
    EXPECT_FALSE(reimportRowShown(1));
    EXPECT_EQ(queryButton()->text(), QStringLiteral("获取信息"));
}

// Covers the path from a report to the labels, then the way back through a status reset. Two of
// six nodes are connected: node 1 by version and serial, node 3 by its serial alone.
TEST_F(HardwarePageTest, ReportFillsThePanel) {
    dialog_->setHardwareInfo(1, rightGloveReport());
    EXPECT_EQ(text(1, QStringLiteral("handStatus")), QStringLiteral("查询完成：已连接 2/6 个节点"));
    EXPECT_TRUE(label(1, QStringLiteral("handStatus"))->styleSheet().contains(kGreenBoxBackground));
    EXPECT_EQ(text(1, QStringLiteral("mainSoftwareVersion")), QStringLiteral("20250101"));
    EXPECT_EQ(text(1, QStringLiteral("mainHardwareVersion")), QStringLiteral("513"));
    EXPECT_EQ(text(1, QStringLiteral("mainBaseBoardVersion")), QStringLiteral("B3"));
    EXPECT_EQ(text(1, QStringLiteral("mainHand")), QStringLiteral("右手"));
    EXPECT_EQ(text(1, QStringLiteral("mainSerial")), QStringLiteral("00000011-00000022-00000033"));
    EXPECT_TRUE(text(1, QStringLiteral("mainFault")).contains(QStringLiteral("0x00000000")));
    // The left panel is untouched.
    EXPECT_EQ(text(0, QStringLiteral("handStatus")), QStringLiteral("左手未运行"));

    // Presence decides only how a zero reads. Absent node 4 shows its hardware version 5, while
    // its zero software version reads "未连接". Its fault code 0x1 is replaced by "未连接" as well,
    // because a code from an absent node means nothing.
    const struct {
        int node;
        const char *badge, *software, *hardware, *baseBoard, *serial, *fault;
    } rows[] = {
        {0, "未连接", "未连接", "未连接", "未连接", "未连接", "未连接"},
        {1, "在线", "460", "2", "7", "000000A1-00000000-00000000", "0x00000000"},
        // Only the third serial word: present, its zero values are not read.
        {3, "在线", "未获取", "未获取", "未获取", "00000000-00000000-0000ABCD", "0x00000C01"},
        // A hardware version alone does not make a node present.
        {4, "未连接", "未连接", "5", "未连接", "未连接", "未连接"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.node);
        EXPECT_EQ(node(1, r.node, "Badge"), QString::fromUtf8(r.badge));
        EXPECT_EQ(node(1, r.node, "SoftwareVersion"), QString::fromUtf8(r.software));
        EXPECT_EQ(node(1, r.node, "HardwareVersion"), QString::fromUtf8(r.hardware));
        EXPECT_EQ(node(1, r.node, "BaseBoardVersion"), QString::fromUtf8(r.baseBoard));
        EXPECT_EQ(node(1, r.node, "Serial"), QString::fromUtf8(r.serial));
        EXPECT_TRUE(node(1, r.node, "Fault").contains(QString::fromUtf8(r.fault)))
            << node(1, r.node, "Fault").toStdString();
        // The chip colour must agree with the badge text: one background for online, another for
        // not connected.
        const bool online = QString::fromUtf8(r.badge) == QStringLiteral("在线");
        EXPECT_TRUE(label(1, QStringLiteral("node%1Badge").arg(r.node))
                        ->styleSheet()
                        .contains(online ? QStringLiteral("#e8f8f5") : QStringLiteral("#fdecea")));
    }
    // The fault label carries its state, code and title as dynamic properties. Node 4 was reported
    // with code 0x1, yet its state has to be "not connected".
    EXPECT_EQ(label(1, QStringLiteral("node4Fault"))->property("faultState").toInt(),
              FaultNotConnected);
    EXPECT_EQ(label(1, QStringLiteral("node3Fault"))->property("faultValue").toUInt(), 0xC01u);
    // The title joins the panel's name and the part's name; node index 3 is the ring finger.
    EXPECT_EQ(label(1, QStringLiteral("node3Fault"))->property("faultTitle").toString(),
              QStringLiteral("右手硬件 · 无名指故障说明"));
    EXPECT_EQ(label(1, QStringLiteral("mainFault"))->property("faultTitle").toString(),
              QStringLiteral("右手硬件 · 主控板故障说明"));

    // A reset brings every value back.
    dialog_->setHandStatus(1, QStringLiteral("  右手未运行 "));
    // The status text is trimmed before it is shown, and setting it also drops the values of the
    // last report.
    EXPECT_EQ(text(1, QStringLiteral("handStatus")), QStringLiteral("右手未运行"));
    EXPECT_EQ(text(1, QStringLiteral("mainSerial")), QStringLiteral("未获取"));
    EXPECT_EQ(node(1, 1, "Badge"), QStringLiteral("未获取"));
    EXPECT_EQ(node(1, 3, "Serial"), QStringLiteral("未获取"));
    // After the report node 0 was "not connected"; the reset must take it back to "not read", or a
    // click would explain a state that is no longer known.
    EXPECT_EQ(label(1, QStringLiteral("node0Fault"))->property("faultState").toInt(), FaultNotRead);
    dialog_->setHandStatus(1, QStringLiteral("   "));
    // A text of blanks trims to nothing and falls back to "未获取", so the box is never empty.
    EXPECT_EQ(text(1, QStringLiteral("handStatus")), QStringLiteral("未获取"));
}

// Node n is listed when bit 16 + n of the main fault code is set and the node's own calibration
// flag is nonzero. Either one alone is not enough. Nodes 0 and 2 are absent in this report, which
// shows that the list does not depend on the connected state.
TEST_F(HardwarePageTest, ReimportRowNeedsTheMismatchAndTheNodesOwnCalibration) {
    HardwareDeviceInfo info = rightGloveReport();
    // Mismatch bits of node 0 (thumb) and node 2 (middle finger).
    info.mainFaultCode = (1u << 16) | (1u << 18);
    dialog_->setHardwareInfo(0, info);
    // The mismatch is there but no node has a calibration to import, so the row stays hidden and
    // its text empty.
    EXPECT_FALSE(reimportRowShown(0));
    EXPECT_EQ(text(0, QStringLiteral("reimportNote")), QString());

    info.nodeCalibrationFlags[0] = 1;
    info.nodeCalibrationFlags[2] = 1;
    info.nodeCalibrationFlags[3] = 1;  // no mismatch bit for node 3
    dialog_->setHardwareInfo(0, info);
    EXPECT_TRUE(reimportRowShown(0));
    // Node 3 has a calibration flag but bit 19 is clear, so only the thumb and the middle finger
    // are named.
    EXPECT_EQ(text(0, QStringLiteral("reimportNote")), QStringLiteral("大拇指、中指"));
    EXPECT_TRUE(label(0, QStringLiteral("reimportNote"))
                    ->toolTip()
                    .startsWith(QStringLiteral("对应460当前SN")));
    // The panel hand follows the argument, not the report's hand.
    EXPECT_EQ(text(0, QStringLiteral("mainHand")), QStringLiteral("右手"));

    // Hides the row and empties its text without needing a new report.
    dialog_->clearReimportNote(0);
    EXPECT_FALSE(reimportRowShown(0));
    EXPECT_EQ(text(0, QStringLiteral("reimportNote")), QString());

    // The same report brings the row back, so that the status reset after it has something to
    // hide.
    dialog_->setHardwareInfo(0, info);
    dialog_->setHandStatus(0, QStringLiteral("左手未运行"));
    EXPECT_FALSE(reimportRowShown(0));
}

// Extreme field values must still give readable labels: no overrun of the board text, no invented
// hand name and no negative numbers.
TEST_F(HardwarePageTest, OddReportsStayReadable) {
    HardwareDeviceInfo info;
    // Fills the five bytes without a terminator, so the reader must stop by length; the Q is not
    // shown.
    std::memcpy(info.mainBaseBoardVersion, "WXYZQ", 5);
    info.hand = 255;
    info.mainFaultCode = 0xFFFFFFFF;
    // The software versions stay zero, so the serial words alone make the six nodes count as
    // connected.
    for (auto& words : info.nodeSerial) words[0] = words[1] = words[2] = 0xFFFFFFFF;
    info.mainSerial[0] = info.mainSerial[1] = info.mainSerial[2] = 0xFFFFFFFF;
    dialog_->setHardwareInfo(1, info);
    EXPECT_EQ(text(1, QStringLiteral("mainBaseBoardVersion")), QStringLiteral("WXYZ"));
    EXPECT_EQ(text(1, QStringLiteral("mainHand")), QStringLiteral("未获取"));
    // The main board's version is zero but its serial is set, so it reads "not read" and not "not
    // connected".
    EXPECT_EQ(text(1, QStringLiteral("mainSoftwareVersion")), QStringLiteral("未获取"));
    EXPECT_EQ(text(1, QStringLiteral("mainSerial")), QStringLiteral("FFFFFFFF-FFFFFFFF-FFFFFFFF"));
    EXPECT_EQ(node(1, 5, "Serial"), QStringLiteral("FFFFFFFF-FFFFFFFF-FFFFFFFF"));
    EXPECT_EQ(text(1, QStringLiteral("handStatus")), QStringLiteral("查询完成：已连接 6/6 个节点"));
    // Every mismatch bit but no calibration flag: no re-import.
    EXPECT_FALSE(reimportRowShown(1));

    info.hand = 2;
    // 0x01, 0x7F and 0x80 are control characters and turn into U+FFFD each, while 0xFF is the
    // printable ÿ. The literal's own terminator supplies the fifth byte.
    std::memcpy(info.mainBaseBoardVersion, "\x01\x7f\x80\xff", 5);
    dialog_->setHardwareInfo(1, info);
    EXPECT_EQ(text(1, QStringLiteral("mainHand")), QStringLiteral("未获取"));
    EXPECT_EQ(text(1, QStringLiteral("mainBaseBoardVersion")),
              QString::fromUtf8("\uFFFD\uFFFD\uFFFD\u00FF"));
}

// The button only asks for a query through the signal; the dialog changes its look when it is told
// about the status and the running state.
TEST_F(HardwarePageTest, StatusBoxAndQueryButton) {
    QSignalSpy requested(dialog_.get(), &AboutDialog::hardwareRefreshRequested);
    QTest::mouseClick(queryButton(), Qt::LeftButton);
    EXPECT_EQ(requested.count(), 1);

    dialog_->setHardwareStatus(QStringLiteral("查询中"), true);
    dialog_->setHardwareQueryRunning(true);
    EXPECT_FALSE(queryButton()->isEnabled());
    EXPECT_EQ(queryButton()->text(), QStringLiteral("获取中..."));
    EXPECT_TRUE(queryButton()->styleSheet().contains(QStringLiteral("#f39c12")));
    EXPECT_EQ(status()->text(), QStringLiteral("查询中"));
    EXPECT_TRUE(status()->styleSheet().contains(kOrangeBoxBackground));
    // A click on the disabled button must not ask for a second query while one is running, so the
    // count stays at 1.
    QTest::mouseClick(queryButton(), Qt::LeftButton);
    EXPECT_EQ(requested.count(), 1);

    dialog_->setHardwareQueryRunning(false);
    EXPECT_TRUE(queryButton()->isEnabled());
    EXPECT_EQ(queryButton()->text(), QStringLiteral("获取信息"));
    EXPECT_TRUE(queryButton()->styleSheet().contains(QStringLiteral("#2e86de")));

    // An empty status falls back to "未获取", and the false flag turns the box red.
    dialog_->setHardwareStatus(QString(), false);
    EXPECT_EQ(status()->text(), QStringLiteral("未获取"));
    EXPECT_TRUE(status()->styleSheet().contains(kRedBoxBackground));
    // The status text is trimmed like the hand status. With the query no longer running, the true
    // flag gives the green box.
    dialog_->setHardwareStatus(QStringLiteral("  查询完成 "), true);
    EXPECT_EQ(status()->text(), QStringLiteral("查询完成"));
    EXPECT_TRUE(status()->styleSheet().contains(kGreenBoxBackground));
}

TEST_F(HardwarePageTest, PanelVisibilityByHand) {
    // The steps build on each other, starting with both panels shown. Hiding 1 leaves the left one
    // and hiding 0 leaves none. Hand 2 then shows the left panel, so a value other than 1 acts on
    // the left here, and the last step shows both.
    const struct {
        int hand;
        bool visible;
        bool leftShown, rightShown;
    } steps[] = {
        {1, false, true, false},
        {0, false, false, false},
        {2, true, true, false},
        {1, true, true, true},
    };
    for (const auto& s : steps) {
        dialog_->setHandPanelVisible(s.hand, s.visible);
        // isVisibleTo asks whether the panel would show if the dialog did, so the result does not
        // depend on the window system.
        EXPECT_EQ(panel(0)->isVisibleTo(dialog_.get()), s.leftShown) << s.hand;
        EXPECT_EQ(panel(1)->isVisibleTo(dialog_.get()), s.rightShown) << s.hand;
    }
}

// Goes through the four outcomes of a click: not read, faults found, no fault and not connected.
// Body, title and header colour must follow the label that was clicked.
TEST_F(HardwarePageTest, FaultClickExplainsTheBits) {
    // Before any query.
    Shown shown = clickFault(label(0, QStringLiteral("mainFault")));
    EXPECT_EQ(shown.title, QStringLiteral("左手硬件 · 主控板故障说明"));
    // The same wording appears as the window title and as the header inside the dialog.
    EXPECT_EQ(shown.header, shown.title);
    EXPECT_EQ(shown.body,
              QStringLiteral("请先获取信息：当前还没有获取到故障码，请先点击获取硬件信息。"));
    EXPECT_TRUE(shown.style.contains(QStringLiteral("QLabel#faultHeader { color: #9AA4AE;")));
    EXPECT_TRUE(shown.deleted);

    dialog_->setHardwareInfo(1, rightGloveReport());
    // The second wait inside clickFault matters here, because the next modal must be a new dialog
    // and not the one just closed.
    shown = clickFault(label(1, QStringLiteral("node3Fault")));
    EXPECT_EQ(shown.title, QStringLiteral("右手硬件 · 无名指故障说明"));
    EXPECT_EQ(shown.body, QStringLiteral("故障码：0x00000C01\n\n· 460模块IMU ID异常。\n· "
                                         "存在未识别故障位：0x00000C00，请按固件协议进一步确认。"));
    EXPECT_TRUE(shown.style.contains(QStringLiteral("QLabel#faultHeader { color: #E0B878;")));

    shown = clickFault(label(1, QStringLiteral("mainFault")));
    EXPECT_EQ(shown.body, QStringLiteral("故障码：0x00000000\n\n当前未检测到故障。"));
    EXPECT_TRUE(shown.style.contains(QStringLiteral("QLabel#faultHeader { color: #6FC2B4;")));

    shown = clickFault(label(1, QStringLiteral("node0Fault")));
    EXPECT_EQ(shown.body, QStringLiteral("该节点未连接（软件版本与SN均为0），无有效故障码。"));

    // A right click opens nothing.
    QTest::mouseClick(label(1, QStringLiteral("mainFault")), Qt::RightButton);
    // Gives a wrongly opened dialog time to appear before its absence is checked.
    uitest::pumpFor(50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(HardwarePageTest, DialogClosedUnderAnOpenExplanation) {
    // The about dialog goes while its explanation runs modally: nothing is
    // left behind and nothing crashes.
    QPointer<QDialog> opened;
    // Set first in the callback, so the wait below can tell "never opened" from "opened and
    // destroyed".
    bool seen = false;
    uitest::answerNextModal([&](QWidget* modal) {
        seen = true;
        opened = qobject_cast<QDialog*>(modal);
        EXPECT_NE(opened, nullptr);
        // Destroys the about dialog, and the clicked label with it, while the explanation's modal
        // loop is still on the call stack. Code that runs after that loop must not touch either of
        // them.
        dialog_.reset();
    });
    QTest::mouseClick(label(0, QStringLiteral("node2Fault")), Qt::LeftButton);
    EXPECT_TRUE(uitest::pumpUntil([&] { return seen && dialog_ == nullptr; }));
    // Lets deferred deletions and leftover events run, so a late access to a destroyed object
    // would happen within this test.
    uitest::pumpFor(20);
    EXPECT_TRUE(opened.isNull());
}

TEST_F(HardwarePageTest, ScreenshotOfTwoFilledPanels) {
    // Starts from the right-hand report and adds two serial mismatches with calibration, so the
    // left panel shows the re-import row and the right one does not.
    HardwareDeviceInfo left = rightGloveReport();
    left.hand = 0;
    left.mainFaultCode = (1u << 16) | (1u << 18);
    left.nodeCalibrationFlags[0] = 1;
    left.nodeCalibrationFlags[2] = 1;
    dialog_->setHardwareInfo(0, left);
    dialog_->setHardwareInfo(1, rightGloveReport());
    dialog_->setHardwareStatus(QStringLiteral("查询完成"), true);
    // Dressed as the main window dresses it.
    dialog_->setStyleSheet(zeq::appTheme());
    // The new style sheet changes sizes and colours, and the event loop has to run for layout and
    // painting before the picture is taken.
    uitest::pumpFor(50);
    uitest::saveScreenshot(dialog_.get(), QStringLiteral("about_hardware_page"));

    // The common parent of both panels; the sample points below are mapped to its coordinates to
    // match the second screenshot.
    QWidget* panels = panel(0)->parentWidget();
    const QImage shot = uitest::saveScreenshot(panels, QStringLiteral("about_hardware_panels"));
    ASSERT_FALSE(shot.isNull());
    // Sample the light chips and boxes just inside their left edge, away
    // from their rounded corners and their text.
    const auto inside = [&](QWidget* w) { return w->mapTo(panels, QPoint(4, w->height() / 2)); };
    // Node 1 is online and node 0 is not, so the two chips must be painted in different colours.
    // This checks the pixels, since the application theme could override a label's own style
    // sheet.
    EXPECT_TRUE(
        uitest::pixelNear(shot, inside(label(0, QStringLiteral("node1Badge"))), QColor("#e8f8f5")));
    EXPECT_TRUE(
        uitest::pixelNear(shot, inside(label(0, QStringLiteral("node0Badge"))), QColor("#fdecea")));
    EXPECT_TRUE(
        uitest::pixelNear(shot, inside(label(1, QStringLiteral("handStatus"))), QColor("#eafaf1")));
    EXPECT_TRUE(reimportRowShown(0));
    EXPECT_FALSE(reimportRowShown(1));
}

}  // namespace
