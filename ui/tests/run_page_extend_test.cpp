// The extension tab: its page list and stack as the window adds and removes
// pages, and the PICO page against the real controller and a simulated
// headset on the loopback interface.

#include "ui_test_support.h"

#include <zeq/main_window.h>
#include <zeq/run_page.h>
#include <zeq/tracker_pose_service.h>

#include <picosim/pico_sender.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUdpSocket>

#include <memory>

namespace uitest {
namespace run_page_extend_test {
namespace {

using zeq::TrackerSource;

// Serves as the title of the page in the list and also of the message boxes, so the tests compare
// both with this one string.
const QString kPicoTitle = QStringLiteral("PICO空间定位");
// The three styles are compared as whole strings. A change of spacing or weight in the page fails
// the tests just as a change of colour does.
const QString kGreen = QStringLiteral("color: #6bcb6b; font-weight: 600;");
const QString kAmber = QStringLiteral("color: #e0a845; font-weight: 600;");
const QString kRed = QStringLiteral("color: #e06c75; font-weight: 600;");

// Closes the next message box, keeping its title and text; the connect wait
// comes first, so this waits longer than the shared helper.
void closeNextBox(QString* text, QString* title) {
    // Must be set up before the click that opens the box: a modal box runs its own event loop, and
    // the click does not return until the box is closed. The two strings must therefore live until
    // then.
    answerNextModal(
        [text, title](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                *text = box->text();
                *title = box->windowTitle();
                box->reject();
                return;
            }
            // Any other modal is closed too, as the test would otherwise hang in its event loop.
            modal->close();
        },
        15000);
}

// Binding to port 0 lets the system pick a free port. The probe closes when the function returns,
// which frees the port for the caller. A failed bind gives 0, which startSender() reports.
quint16 freeUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return 0;
    return probe.localPort();
}

// Each test gets a page on the extension tab. The state is applied only once and stateChanged is
// not connected here, so whatever the PICO page shows later comes through the page's own links to
// the controller.
class RunPageExtendTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // Written before any test connects, so that listening stays on the loopback address that
        // freeUdpPort() probes and the simulated headset uses.
        QSettings().setValue(zeq::TrackerPoseService::listenAddressKey(), QStringLiteral("127.0.0.1"));
        page_ = std::make_unique<zeq::RunPage>(&controller());
        page_->applyState(controller().state());
        page_->show();
        findByName<QTabWidget>(page_.get(), QStringLiteral("runPageTabs"))->setCurrentIndex(3);
    }
    // Takes things down from the outside in: first the source of packets, then the trackers that
    // receive them, then the page that shows them, and the base fixture last. sender_ is null in
    // tests that never started one.
    void TearDown() override {
        if (sender_) sender_->stop();
        controller().stopTrackers();
        sender_.reset();
        page_.reset();
        UiTest::TearDown();
    }
    template <typename T = QWidget>
    T* w(const char* name) {
        T* found = findByName<T>(page_.get(), QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QComboBox* list() { return w<QComboBox>("extendPageList"); }
    QStackedWidget* stack() { return w<QStackedWidget>("extendPageStack"); }
    QLabel* status() { return w<QLabel>("picoStatus"); }
    QPushButton* connectButton() { return w<QPushButton>("picoConnectButton"); }
    QPushButton* spatialButton() { return w<QPushButton>("spatialLocateButton"); }
    QSpinBox* portBox() { return w<QSpinBox>("picoPortBox"); }
    // Reads the titles from the list itself in their shown order, so a comparison covers the order
    // and count of entries as well as their text.
    QStringList titles() {
        QStringList t;
        for (int i = 0; i < list()->count(); ++i) t << list()->itemText(i);
        return t;
    }

    // A headset sending on a free loopback port, which the port box takes.
    quint16 startSender() {
        const quint16 port = freeUdpPort();
        EXPECT_NE(port, 0);
        picosim::PicoSender::Options options;
        options.port = port;
        sender_ = std::make_unique<picosim::PicoSender>(options);
        QString error;
        EXPECT_TRUE(sender_->start(&error)) << error.toStdString();
        // The port goes in through the box, so the later click on connect uses the same path as a
        // user's input.
        portBox()->setValue(port);
        return port;
    }
    // Connects through the button. The check follows the click directly with no pumping, so the
    // connection must be made by the time the click returns.
    void connectToSender() {
        startSender();
        connectButton()->click();
        ASSERT_TRUE(controller().trackerService().isPicoConnected());
    }

    std::unique_ptr<zeq::RunPage> page_;
    std::unique_ptr<picosim::PicoSender> sender_;
};

TEST_F(RunPageExtendTest, StartsWithThePicoPageDisconnected) {
    EXPECT_EQ(titles(), QStringList{kPicoTitle});
    EXPECT_EQ(stack()->count(), 1);
    EXPECT_EQ(status()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(status()->styleSheet(), kRed);
    // The box must agree with the service's port and not with a fixed number; only a page without
    // a controller is checked against a literal port.
    EXPECT_EQ(portBox()->value(), controller().trackerService().picoPort());
    EXPECT_EQ(portBox()->minimum(), 1);
    EXPECT_EQ(portBox()->maximum(), 65535);
    EXPECT_TRUE(portBox()->isEnabled());
    EXPECT_EQ(connectButton()->text(), QStringLiteral("连接"));
    // Spatial location needs a connected headset, so its button starts greyed.
    EXPECT_FALSE(spatialButton()->isEnabled());
    EXPECT_EQ(spatialButton()->text(), QStringLiteral("开启空间定位"));
}

TEST_F(RunPageExtendTest, AddingAndRemovingPages) {
    auto* pico = stack()->widget(0);
    auto* a = new QWidget;
    auto* b = new QWidget;
    auto* stranger = new QWidget;
    // The stranger never becomes a page, so nothing else would delete it; the test keeps it in a
    // unique_ptr.
    const std::unique_ptr<QWidget> owned[] = {std::unique_ptr<QWidget>(stranger)};
    // Created after the page is set up, so only index changes made by the steps are counted.
    QSignalSpy indexChanges(list(), &QComboBox::currentIndexChanged);
    struct Step {
        const char* what;
        std::function<void()> act;
        QStringList titles;
        QWidget* shown;
    };
    const QString ta = QStringLiteral("触觉手套");
    const QString tb = QStringLiteral("其他");
    // The steps build on each other. With the PICO page, a and b at 0, 1 and 2, choosing b gives
    // index 2. Removing a moves b to index 1 while it stays on show, and removing b falls back to
    // the PICO page at 0. Repeated, null and unknown pages change nothing, and the PICO page
    // itself can't be removed.
    const Step steps[] = {
        {"add", [&] { page_->addExtendPage(ta, a); }, {kPicoTitle, ta}, pico},
        {"add the same page again", [&] { page_->addExtendPage(ta, a); }, {kPicoTitle, ta}, pico},
        {"add null", [&] { page_->addExtendPage(tb, nullptr); }, {kPicoTitle, ta}, pico},
        {"add another", [&] { page_->addExtendPage(tb, b); }, {kPicoTitle, ta, tb}, pico},
        {"choose it", [&] { list()->setCurrentIndex(2); }, {kPicoTitle, ta, tb}, b},
        {"remove the PICO page", [&] { page_->removeExtendPage(pico); }, {kPicoTitle, ta, tb}, b},
        {"remove a stranger", [&] { page_->removeExtendPage(stranger); }, {kPicoTitle, ta, tb}, b},
        {"remove null", [&] { page_->removeExtendPage(nullptr); }, {kPicoTitle, ta, tb}, b},
        {"remove one not shown", [&] { page_->removeExtendPage(a); }, {kPicoTitle, tb}, b},
        {"remove the one shown", [&] { page_->removeExtendPage(b); }, {kPicoTitle}, pico},
        {"add the first back", [&] { page_->addExtendPage(ta, a); }, {kPicoTitle, ta}, pico},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(titles(), s.titles) << s.what;
        EXPECT_EQ(stack()->count(), s.titles.size()) << s.what;
        EXPECT_EQ(stack()->currentWidget(), s.shown) << s.what;
        // List and stack are separate widgets joined only by index. If one moved without the
        // other, choosing a title would open the wrong page.
        EXPECT_EQ(list()->currentIndex(), stack()->currentIndex()) << s.what;
    }
    // Only the user's own choice moved the list; removals did it silently.
    EXPECT_EQ(indexChanges.count(), 1);
    // Removed pages are hidden, not deleted; the page that is back belongs
    // to the stack again.
    EXPECT_TRUE(b->isHidden());
    // indexOf gives -1 for a widget that is not in the stack, so b has really left it and is not
    // merely out of view.
    EXPECT_LT(stack()->indexOf(b), 0);
    EXPECT_EQ(stack()->indexOf(a), 1);
}

TEST_F(RunPageExtendTest, ConnectDataStallAndDisconnect) {
    ASSERT_TRUE(controller().initShell(nullptr));
    connectToSender();
    EXPECT_EQ(status()->text(), QStringLiteral("已连接"));
    EXPECT_EQ(status()->styleSheet(), kGreen);
    EXPECT_EQ(connectButton()->text(), QStringLiteral("断开"));
    EXPECT_FALSE(portBox()->isEnabled());
    EXPECT_TRUE(spatialButton()->isEnabled());
    EXPECT_EQ(controller().trackerService().source(), TrackerSource::Pico);

    // The headset goes quiet: after a second the next update turns amber.
    sender_->stop();
    // The change comes with time and not with a call, so the event loop is pumped until the text
    // appears. ASSERT stops the test here, since the checks below describe the stalled state.
    ASSERT_TRUE(pumpUntil([&] { return status()->text() == QStringLiteral("已连接无数据"); }));
    EXPECT_EQ(status()->styleSheet(), kAmber);
    // A silent headset is still a connection: the button keeps offering to disconnect, and only
    // the click below ends it.
    EXPECT_EQ(connectButton()->text(), QStringLiteral("断开"));

    connectButton()->click();
    EXPECT_FALSE(controller().trackerService().isPicoConnected());
    EXPECT_EQ(status()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(status()->styleSheet(), kRed);
    EXPECT_EQ(connectButton()->text(), QStringLiteral("连接"));
    EXPECT_TRUE(portBox()->isEnabled());
    // Disconnecting brings back the whole starting state, including the greyed spatial button and
    // the editable port.
    EXPECT_FALSE(spatialButton()->isEnabled());
}

TEST_F(RunPageExtendTest, SpatialLocationFollowsTheSource) {
    connectToSender();
    spatialButton()->click();
    EXPECT_TRUE(controller().trackerService().isSpatialLocateEnabled());
    EXPECT_EQ(spatialButton()->text(), QStringLiteral("关闭空间定位"));
    spatialButton()->click();
    EXPECT_FALSE(controller().trackerService().isSpatialLocateEnabled());
    EXPECT_EQ(spatialButton()->text(), QStringLiteral("开启空间定位"));

    // The two clicks above ended with spatial location off, so a third one turns it on for the
    // change of source.
    spatialButton()->click();
    // Has to hold before the source changes, or the last check would pass with a button that had
    // never been on.
    ASSERT_EQ(spatialButton()->text(), QStringLiteral("关闭空间定位"));
    controller().setTrackerSource(TrackerSource::Vive);
    EXPECT_EQ(spatialButton()->text(), QStringLiteral("开启空间定位"));
}

TEST_F(RunPageExtendTest, NoDataAfterTheWaitWarnsAndKeepsThePortEditable) {
    // Nobody sends on this port. Listening can succeed, but no data arrives, which is a different
    // failure from a port that can't be bound.
    portBox()->setValue(freeUdpPort());
    QString text;
    QString title;
    closeNextBox(&text, &title);
    connectButton()->click();
    // Read directly after the click: the box was opened and closed inside it, so both strings are
    // already filled in.
    EXPECT_EQ(title, kPicoTitle);
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(status()->text(), QStringLiteral("未连接"));
    EXPECT_TRUE(portBox()->isEnabled());
    EXPECT_EQ(connectButton()->text(), QStringLiteral("连接"));
}

TEST_F(RunPageExtendTest, APortTakenByAnotherSocketShowsTheControllersReason) {
    QUdpSocket holder;
    // DontShareAddress claims the port for this socket alone, so the controller's own bind has to
    // fail. The holder stays in scope for both attempts below.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    portBox()->setValue(holder.localPort());
    QString shown;
    QString title;
    closeNextBox(&shown, &title);
    connectButton()->click();
    EXPECT_EQ(title, kPicoTitle);
    // The controller gives the same reason when asked directly.
    QString reason;
    ASSERT_FALSE(controller().connectPico(holder.localPort(), &reason));
    // An empty reason must not lead to an empty box: the page then shows its own text, 连接失败.
    EXPECT_EQ(shown, reason.isEmpty() ? QStringLiteral("连接失败") : reason);
    EXPECT_EQ(status()->text(), QStringLiteral("未连接"));
    EXPECT_TRUE(portBox()->isEnabled());
}

TEST_F(RunPageExtendTest, SpatialButtonWithoutDataExplains) {
    // The page greys this button while disconnected, so a click would do nothing. Enabling it by
    // hand reaches the check inside the click handler.
    spatialButton()->setEnabled(true);
    QString text;
    QString title;
    closeNextBox(&text, &title);
    spatialButton()->click();
    EXPECT_EQ(title, kPicoTitle);
    EXPECT_EQ(text, QStringLiteral("请先连接 PICO 数据。"));
    EXPECT_FALSE(controller().trackerService().isSpatialLocateEnabled());
}

// Both clicks must cope with a null controller. No helper waits to close a message box here, so
// the page has to stay quiet about the failed connection as well.
TEST_F(RunPageExtendTest, WithoutControllerNothingConnects) {
    page_.reset();
    zeq::RunPage page(nullptr);
    auto* port = findByName<QSpinBox>(&page, QStringLiteral("picoPortBox"));
    auto* connect = findByName<QPushButton>(&page, QStringLiteral("picoConnectButton"));
    auto* half = findByName<QCheckBox>(&page, QStringLiteral("halfBodyCheck"));
    ASSERT_TRUE(port != nullptr && connect != nullptr && half != nullptr);
    // With no service to ask, the box shows the page's own default.
    EXPECT_EQ(port->value(), 16000);
    connect->click();
    half->click();
    EXPECT_EQ(findByName<QLabel>(&page, QStringLiteral("picoStatus"))->text(), QStringLiteral("未连接"));
    EXPECT_FALSE(controller().trackerService().isPicoConnected());
}

TEST_F(RunPageExtendTest, ScreenshotOfTheTabInTheWindow) {
    // The window brings its own run page, so the fixture's page is removed first and only one is
    // attached to the controller.
    page_.reset();
    zeq::MainWindow window(&controller());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* tabs = findByName<QTabWidget>(&window, QStringLiteral("runPageTabs"));
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(3);
    pumpFor(50);
    const QImage shot = saveScreenshot(&window, QStringLiteral("run_page_extend_tab"));
    auto* icon = qobject_cast<QLabel*>(tabs->tabBar()->tabButton(3, QTabBar::RightSide));
    ASSERT_NE(icon, nullptr);
    const QRect rect(icon->mapTo(&window, QPoint(0, 0)), icon->size());
    // A pixel counts when it is close to the teal, here within 4. More than 20 such pixels are
    // asked for, so a few stray ones do not pass for an icon.
    const int teal = countPixelsNear(shot, rect, QColor(0x00, 0xc4, 0xb3), 4);
    EXPECT_GT(teal, 20);
    // The status text is drawn in the disconnected red.
    auto* label = findByName<QLabel>(&window, QStringLiteral("picoStatus"));
    ASSERT_NE(label, nullptr);
    const QRect textRect(label->mapTo(&window, QPoint(0, 0)), label->size());
    // The colour is the one in kRed, #e06c75. The wider tolerance of 12 also takes in pixels that
    // text smoothing has blended slightly with the background.
    const int red = countPixelsNear(shot, textRect, QColor(0xe0, 0x6c, 0x75), 12);
    EXPECT_GT(red, 5);
}

}  // namespace
}  // namespace run_page_extend_test
}  // namespace uitest
