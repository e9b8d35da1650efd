// The run tab's glove, port and baud choices, the start button and the run
// log, against the real controller.

#include "ui_test_support.h"

#include <zeq/app_theme.h>
#include <zeq/csv_session.h>
#include <zeq/run_page.h>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>

#include <memory>

namespace uitest {
namespace {

// Tests the run page in both directions: applyState, setPorts and appendLog push data into the
// widgets, while choices made in the combos are looked up in the controller's state and in
// QSettings. The fixture connects the controller's state and log signals to the page, so a call on
// the controller shows up in the widgets. Some tests apply a made-up AppState, which reaches the
// page alone and leaves the controller as it was. The page keeps the controller it was given, so
// it is created after it and destroyed before it. The last test does without fixture and
// controller.
class RunPageSessionTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        // Brings the controller's messages into the run log, where the start button tests look for
        // the reason of a refusal.
        QObject::connect(&controller(), &zeq::AppController::logMessage, page_.get(),
                         &zeq::RunPage::appendLog);
        page_->show();
    }
    void TearDown() override {
        page_.reset();
        UiTest::TearDown();
    }
    template <typename T = QWidget>
    T* w(const char* name) {
        // Unlike a check, this returns null for an unknown name without reporting it. Tests that
        // need a clear message assert on the result themselves.
        return findByName<T>(page_.get(), QString::fromLatin1(name));
    }
    QComboBox* port1() { return w<QComboBox>("port1Combo"); }
    QComboBox* port2() { return w<QComboBox>("port2Combo"); }
    // The entries in the order of the list, so a comparison covers order and duplicates as well as
    // content.
    static QStringList items(QComboBox* combo) {
        QStringList list;
        for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
        return list;
    }
    QStringList logLines() { return w<QPlainTextEdit>("runLog")->toPlainText().split(QLatin1Char('\n')); }

    std::unique_ptr<zeq::RunPage> page_;
};

TEST_F(RunPageSessionTest, TwoHandsChoiceReachesTheControllerAndItsSettings) {
    auto* hands = w<QComboBox>("handTopologyCombo");
    EXPECT_EQ(w<QLabel>("port1Caption")->text(), QStringLiteral("端口"));
    EXPECT_TRUE(port2()->isHidden());
    // Changing the index in code emits the same change signal as a choice by the user, so this
    // follows the whole path: combo, controller, stateChanged, and back to the captions.
    hands->setCurrentIndex(hands->findText(QStringLiteral("双手")));
    EXPECT_EQ(controller().state().handTopology, 1);
    // A new QSettings object sees the value at once, since Qt shares changes between objects of
    // the same store within a process.
    EXPECT_EQ(QSettings().value(QStringLiteral("connection/hand_topology")).toInt(), 1);
    EXPECT_EQ(w<QLabel>("port1Caption")->text(), QStringLiteral("端口 1"));
    EXPECT_EQ(w<QLabel>("port2Caption")->text(), QStringLiteral("端口 2"));
    EXPECT_FALSE(port2()->isHidden());
}

TEST_F(RunPageSessionTest, PortCaptions) {
    struct Case {
        bool session, identified;
        int topology;
        bool port1Left, port2Left;
        QString caption1, caption2;
        bool row2Shown;
    };
    const QString left = QStringLiteral("左手端口");
    const QString right = QStringLiteral("右手端口");
    // The hand names need both a running session and identified hands; otherwise the ports are
    // numbered, or the caption stays plain for one glove. The third row is a single glove that is
    // not left, so its caption is the right hand's. The fifth row is identified but has no
    // session, so its left and right flags must not count.
    const Case cases[] = {
        {true, true, 1, false, true, right, left, true},
        {true, true, 1, true, false, left, right, true},
        {true, true, 0, false, false, right, QStringLiteral("端口 2"), false},
        {true, false, 1, true, false, QStringLiteral("端口 1"), QStringLiteral("端口 2"), true},
        {false, true, 1, false, true, QStringLiteral("端口 1"), QStringLiteral("端口 2"), true},
        {false, false, 0, true, false, QStringLiteral("端口"), QStringLiteral("端口 2"), false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Start from the captions of two gloves before a session.
        zeq::AppState reset;
        // With one glove the second caption is hidden and keeps its earlier text. Without this
        // common start the third row would find the second row's right-hand caption there instead
        // of the numbered one.
        reset.handTopology = 1;
        page_->applyState(reset);
        zeq::AppState s;
        s.sessionActive = c.session;
        s.handsIdentified = c.identified;
        s.handTopology = c.topology;
        s.port1IsLeft = c.port1Left;
        s.port2IsLeft = c.port2Left;
        page_->applyState(s);
        EXPECT_EQ(w<QLabel>("port1Caption")->text(), c.caption1) << index;
        EXPECT_EQ(w<QLabel>("port2Caption")->text(), c.caption2) << index;
        // The combo and its caption must come and go together, or a lone label would be left in
        // the second row.
        EXPECT_EQ(!port2()->isHidden(), c.row2Shown) << index;
        EXPECT_EQ(!w<QLabel>("port2Caption")->isHidden(), c.row2Shown) << index;
        ++index;
    }
}

TEST_F(RunPageSessionTest, PortListsKeepStoredPorts) {
    const QString usb0 = QStringLiteral("/dev/ttyUSB0");
    const QString usb1 = QStringLiteral("/dev/ttyUSB1");
    const QString acm0 = QStringLiteral("/dev/ttyACM0");
    struct Case {
        const char* what;
        QString storedLeft, storedRight;
        QStringList ports;
        QString shown1, shown2;
        QStringList items1, items2;
    };
    // A stored port wins even if it is not listed, and is then added to the end of its own combo
    // only: with just ACM0 plugged in, slot 1 lists ACM0 and USB0, slot 2 ACM0 and USB1. Without a
    // stored port slot 1 takes the first entry and slot 2 the first that slot 1 does not use. If
    // there is no other, both show the same port.
    const Case cases[] = {
        {"both listed", usb0, usb1, {usb0, usb1}, usb0, usb1, {usb0, usb1}, {usb0, usb1}},
        {"nothing stored: first, then another", {}, {}, {usb0, usb1}, usb0, usb1, {usb0, usb1}, {usb0, usb1}},
        {"slot 2 falls back past slot 1", usb1, {}, {usb1, acm0}, usb1, acm0, {usb1, acm0}, {usb1, acm0}},
        {"only slot 1's port left", usb0, {}, {usb0}, usb0, usb0, {usb0}, {usb0}},
        {"unplugged glove stays", usb0, usb1, {acm0}, usb0, usb1, {acm0, usb0}, {acm0, usb1}},
        {"empty list keeps both", usb0, usb1, {}, usb0, usb1, {usb0}, {usb1}},
        {"nothing stored, empty list", {}, {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // The page goes before the controller it points to. The settings are cleared between the
        // old controller and the new one, so that no port of an earlier row is loaded.
        page_.reset();
        controller_.reset();
        QSettings().clear();
        controller_ = std::make_unique<zeq::AppController>();
        controller().setLeftPort(c.storedLeft);
        controller().setRightPort(c.storedRight);
        page_ = std::make_unique<zeq::RunPage>(&controller());
        // The stored ports have to be in the page before the list arrives, as setPorts chooses by
        // them. The fixture's signal connections went away with the old pair and are not made
        // again here.
        page_->applyState(controller().state());
        page_->setPorts(c.ports);
        EXPECT_EQ(port1()->currentText(), c.shown1) << c.what;
        EXPECT_EQ(port2()->currentText(), c.shown2) << c.what;
        EXPECT_EQ(items(port1()), c.items1) << c.what;
        EXPECT_EQ(items(port2()), c.items2) << c.what;
        // Slot 1 is the controller's left port and slot 2 its right port. A port that was picked
        // as a fallback is passed on to the controller, while a stored one stays even if it is
        // unplugged.
        EXPECT_EQ(controller().state().leftPort, c.storedLeft.isEmpty() ? c.shown1 : c.storedLeft) << c.what;
        EXPECT_EQ(controller().state().rightPort, c.storedRight.isEmpty() ? c.shown2 : c.storedRight)
            << c.what;
    }
}

TEST_F(RunPageSessionTest, AnUnchangedPortListCallsNothing) {
    const QStringList ports{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};
    page_->setPorts(ports);
    // The spy starts after the first list, because picking fallback ports changes the controller's
    // state.
    QSignalSpy states(&controller(), &zeq::AppController::stateChanged);
    page_->setPorts(ports);
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(items(port1()), ports);
}

TEST_F(RunPageSessionTest, OddPortListsDoNotBreakTheCombos) {
    const QString longName = QStringLiteral("/dev/") + QString(300, QLatin1Char('x'));
    // The empty name, the blank one and the repeat are dropped, which leaves two entries. Slot 2
    // then takes the first that differs from slot 1, the name of 305 characters, in full.
    page_->setPorts({QStringLiteral("/dev/ttyUSB0"), QString(), QStringLiteral("/dev/ttyUSB0"),
                     QStringLiteral("  "), longName});
    EXPECT_EQ(items(port1()), (QStringList{QStringLiteral("/dev/ttyUSB0"), longName}));
    EXPECT_EQ(controller().state().leftPort, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(controller().state().rightPort, longName);
}

TEST_F(RunPageSessionTest, UnknownBaudLeavesTheCombo) {
    auto* baud = w<QComboBox>("baudCombo");
    controller().setBaudRate(460800);
    EXPECT_EQ(baud->currentText(), QStringLiteral("460800"));
    // A changed copy that only the page gets. The combo has no entry for its rate and must keep
    // 460800, and must not send anything to the controller.
    zeq::AppState s = controller().state();
    s.baudRate = 57600;
    page_->applyState(s);
    EXPECT_EQ(baud->currentText(), QStringLiteral("460800"));
    EXPECT_EQ(controller().state().baudRate, 460800);
}

TEST_F(RunPageSessionTest, RunLogDropsOnlyLoginResults) {
    struct Case {
        QString line;
        bool shown;
    };
    // The first four lines report a login, a logout or a failed login. The next two speak of
    // logging in as well but have to stay: one asks the user to do it, the other has the words
    // only after a different beginning.
    const Case cases[] = {
        {QStringLiteral("已登录：alice"), false},
        {QStringLiteral("用户 alice 已登录用户目录"), false},
        {QStringLiteral("已退出登录"), false},
        {QStringLiteral("登录失败: 非法用户名"), false},
        {QStringLiteral("请先登录用户"), true},
        {QStringLiteral("状态 已登录：x"), true},
        {QStringLiteral("端口1未设置"), true},
    };
    for (const Case& c : cases) {
        w<QPlainTextEdit>("runLog")->clear();
        page_->appendLog(c.line);
        // The log was cleared before, so a dropped line leaves it empty and the comparison is
        // false. A shown line must be there unchanged.
        EXPECT_EQ(w<QPlainTextEdit>("runLog")->toPlainText() == c.line, c.shown) << c.line.toStdString();
    }
}

TEST_F(RunPageSessionTest, RunLogKeepsTheNewest2000Lines) {
    auto* log = w<QPlainTextEdit>("runLog");
    log->clear();
    for (int i = 1; i <= 2001; ++i) page_->appendLog(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(log->document()->blockCount(), 2000);
    EXPECT_EQ(logLines().first(), QStringLiteral("line 2"));
    EXPECT_EQ(logLines().last(), QStringLiteral("line 2001"));
    for (int i = 0; i < 10000; ++i) page_->appendLog(QStringLiteral("burst %1").arg(i));
    // The limit counts lines, not characters: a single line of 102400 characters must survive
    // uncut.
    page_->appendLog(QString(100 * 1024, QLatin1Char('y')));
    pumpFor(20);
    EXPECT_EQ(log->document()->blockCount(), 2000);
    EXPECT_EQ(logLines().last().size(), 100 * 1024);
}

// New lines show while the user reads the newest ones: also after the log
// got shorter at its bottom (the page laid out again as a glove is lost),
// while its tab is not shown and once it holds its most lines. One who
// scrolled up to older lines stays there until back at the bottom.
TEST_F(RunPageSessionTest, RunLogFollowsNewLinesUnlessScrolledUp) {
    auto* log = w<QPlainTextEdit>("runLog");
    QScrollBar* bar = log->verticalScrollBar();
    auto* tabs = page_->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    const auto append = [&](const QString& text, int lines) {
        for (int i = 0; i < lines; ++i)
            page_->appendLog(lines == 1 ? text : text + QStringLiteral(" %1").arg(i));
        // Runs the event loop, so that scrolling or layout work put off until later is done before
        // the bar is read.
        pumpFor(20);
    };
    const auto atBottom = [&] { return bar->value() == bar->maximum(); };
    log->clear();
    append(QStringLiteral("line"), 200);
    // Without overflow the bar's value and maximum would both be 0, and every check for the bottom
    // would pass without testing anything.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_TRUE(atBottom()) << bar->value() << "/" << bar->maximum();

    // Halving the height raises the bar's maximum, so the old value may no longer be the bottom
    // although the user did not scroll.
    log->setFixedHeight(log->height() / 2);
    pumpFor(20);
    append(QStringLiteral("[R] 手套断开"), 1);
    EXPECT_TRUE(atBottom()) << "after the log got shorter: " << bar->value() << "/"
                            << bar->maximum();

    // Another tab is in front while the next lines arrive, so the log has to catch up although it
    // was not visible.
    tabs->setCurrentIndex(1);
    pumpFor(20);
    append(QStringLiteral("while away"), 20);
    tabs->setCurrentIndex(0);
    pumpFor(20);
    EXPECT_TRUE(atBottom()) << "back on the tab: " << bar->value() << "/" << bar->maximum();

    // The middle stands for a user reading older lines. From a maximum of 180 the bar goes to 90
    // and has to stay there while 20 lines are added.
    const int readingAt = bar->maximum() / 2;
    bar->setValue(readingAt);
    append(QStringLiteral("later"), 20);
    EXPECT_EQ(bar->value(), readingAt);
    // Shows that the new lines did arrive below, so that the unmoved bar is not just a log that
    // stopped growing.
    EXPECT_GT(bar->maximum(), readingAt + 20);

    bar->setValue(bar->maximum());
    append(QStringLiteral("[L] 手套断开"), 1);
    EXPECT_TRUE(atBottom()) << "back at the bottom: " << bar->value() << "/" << bar->maximum();
    // Fills the log to its limit. From then on each new line pushes out the oldest and the line
    // count no longer grows, so following must not depend on it growing.
    append(QStringLiteral("full"), zeq::RunPage::kRunLogMaxLines);
    append(QStringLiteral("[R] 手套断开"), 1);
    EXPECT_EQ(log->document()->blockCount(), zeq::RunPage::kRunLogMaxLines);
    EXPECT_TRUE(atBottom()) << "at the most lines: " << bar->value() << "/" << bar->maximum();
}

TEST_F(RunPageSessionTest, StartWithoutUserIsRefusedInTheLog) {
    auto* start = w<QPushButton>("startButton");
    EXPECT_FALSE(start->isEnabled());
    // Called on the controller directly, because a disabled button ignores click(). The refusal
    // then comes back through the log signal.
    controller().startSession();
    EXPECT_TRUE(logLines().contains(QStringLiteral("请先登录用户")));
}

TEST_F(RunPageSessionTest, PlaybackLocksTheControlsButNotTheStartButton) {
    QString error;
    ASSERT_TRUE(controller().login(QStringLiteral("alice"), &error)) << error.toStdString();
    // Playback opens a session directory, so a small real one is written: five rows 8 ms apart,
    // from 0 to 32,000,000 ns.
    zeq::CsvSessionWriter writer;
    ASSERT_TRUE(writer.begin(dataRoot()));
    const QString sessionDir = writer.sessionDir();
    for (int i = 0; i < 5; ++i) {
        zeq::CsvRowRecord row;
        row.timestampNs = static_cast<std::uint64_t>(i) * 8'000'000;
        row.frameIndex = static_cast<std::uint32_t>(i);
        row.flags = 2;
        writer.appendRow(row);
    }
    // Closed before playback opens the directory, so that the reader finds a finished recording.
    ASSERT_TRUE(writer.close());
    ASSERT_TRUE(controller().enterPlayback(sessionDir, &error)) << error.toStdString();
    ASSERT_TRUE(controller().state().playbackMode);
    auto* start = w<QPushButton>("startButton");
    // The button stays enabled so that the click gets as far as the controller and the user reads
    // why no session starts.
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(port1()->isEnabled());
    EXPECT_FALSE(w<QComboBox>("handTopologyCombo")->isEnabled());
    EXPECT_FALSE(w<QPushButton>("refreshPortsButton")->isEnabled());
    start->click();
    EXPECT_TRUE(logLines().contains(QStringLiteral("播放中，无法开始 live 会话")));
    EXPECT_FALSE(controller().state().sessionActive);
    controller().exitPlayback();
}

// Mirroring the controller's own state into the page writes nothing back.
TEST_F(RunPageSessionTest, ApplyingTheShownStateChangesNothing) {
    // Everything that changes the state or the settings is done before the spy and the list of
    // keys are taken, so whatever they record comes from the two applyState calls.
    controller().setHandTopology(1);
    page_->setPorts({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")});
    QSignalSpy states(&controller(), &zeq::AppController::stateChanged);
    const QSettings settings;
    const QStringList keysBefore = settings.allKeys();
    page_->applyState(controller().state());
    // A separate copy with equal content, so the result cannot depend on getting the same object
    // again.
    page_->applyState(zeq::AppState(controller().state()));
    EXPECT_EQ(states.count(), 0);
    // Compares the names of the keys, which catches an entry that is newly written or removed.
    EXPECT_EQ(QSettings().allKeys(), keysBefore);
}

// The run tab in the main window's 320 px panel, with the window's theme:
// a long port path or user name does not widen it past the panel, and the
// path shows whole in the tooltip.
TEST_F(RunPageSessionTest, LongPortsAndNamesKeepTheRunTabInsideItsPanel) {
    const QString longPort =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // Sixty times a wide letter, to put the controls that show the user name under strain.
    ASSERT_TRUE(controller().login(QString(60, QLatin1Char('w')), nullptr));
    page_->setStyleSheet(zeq::appTheme());
    // Two gloves, so that the second port row is shown and measured as well.
    controller().setHandTopology(1);
    page_->setPorts({longPort, QStringLiteral("/dev/ttyUSB1")});
    page_->resize(zeq::RunPage::kMinimumWidth, 760);
    pumpFor(100);
    EXPECT_EQ(port1()->currentText(), longPort);
    EXPECT_EQ(port1()->toolTip(), longPort);
    EXPECT_EQ(controller().state().leftPort, longPort);

    // A scroll area puts its content into a viewport, so the area itself is two parents above the
    // tab's widget.
    auto* scroll = qobject_cast<QScrollArea*>(w("runTab")->parentWidget()->parentWidget());
    ASSERT_NE(scroll, nullptr);
    // A maximum of 0 means that there is nothing to scroll to sideways, so the content is no wider
    // than the viewport.
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    const QRect viewport = scroll->viewport()->rect();
    for (const char* name : {"handTopologyCombo", "port1Combo", "refreshPortsButton", "port2Combo",
                             "baudCombo", "userCombo", "loginButton", "startButton", "runLog"}) {
        QWidget* control = w(name);
        ASSERT_NE(control, nullptr) << name;
        // In viewport coordinates, so controls at any depth of nesting can be compared with the
        // same edges. QRect::right() is the last pixel inside, on both sides of the check.
        const QRect r(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
        EXPECT_GE(r.left(), 0) << name;
        EXPECT_LE(r.right(), viewport.right())
            << name << " reaches " << r.right() << " of " << viewport.width();
    }
    // The refresh button stays beside the first port.
    EXPECT_LT(port1()->geometry().right(), w("refreshPortsButton")->geometry().left());
}

// Every path into the page has to cope with a null controller: applying a state, setting ports and
// clicking buttons.
TEST(RunPageWithoutController, BuildsWithDefaults) {
    zeq::RunPage page(nullptr);
    page.applyState(zeq::AppState());
    page.setPorts({QStringLiteral("/dev/ttyUSB0")});
    auto* start = page.findChild<QPushButton*>(QStringLiteral("startButton"));
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->isEnabled());
    // Does nothing by Qt's own rule, as the button is disabled. The login button below is clicked
    // without a controller to log in to, and the page has to come through that.
    start->click();
    page.findChild<QPushButton*>(QStringLiteral("loginButton"))->click();
    EXPECT_EQ(page.findChild<QComboBox*>(QStringLiteral("baudCombo"))->currentText(), QStringLiteral("921600"));
}

}  // namespace
}  // namespace uitest
