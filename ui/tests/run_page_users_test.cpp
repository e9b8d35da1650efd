// The run tab's user rows: login and logout, refused names, and deleting a
// user through the delete icon of the user list.

#include "ui_test_support.h"

#include <zeq/run_page.h>
#include <zeq/data_paths.h>
#include <zeq/user_dirs.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>

#include <memory>

namespace uitest {
namespace {

// Drives the run page as a user would and checks its labels and buttons, the controller's current
// user and the user directories on disk. State reaches a page once by a direct call when it is
// made and afterwards through the controller's signal, so both ways are tested. Tests that need a
// list of users from the start create the directories and then rebuild the page. The popup tests
// open the list first, take a row's rectangle from the view and send mouse events to its viewport;
// the answer to a message box is arranged before the mouse release that may open it.
const QColor kSuccess(0x6b, 0xcb, 0x6b);
const QColor kFailure(0xe0, 0x6c, 0x75);

class RunPageUsersTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        makePage();
    }
    // The page was built with a pointer to the controller, so it is destroyed before the base
    // fixture is taken down.
    void TearDown() override {
        page_.reset();
        UiTest::TearDown();
    }
    void makePage() {
        // Assigning over a living page would build the new one before destroying the old, so tests
        // that rebuild reset page_ first and never have two pages on one controller.
        page_ = std::make_unique<zeq::RunPage>(&controller());
        // The signal reports only later changes; without this call a page made after a login would
        // not know of the user.
        page_->applyState(controller().state());
        // With the page as receiver, Qt drops the connection when the page is destroyed, so a
        // rebuilt page leaves no stale one behind.
        QObject::connect(&controller(), &zeq::AppController::stateChanged, page_.get(),
                         &zeq::RunPage::applyState);
        page_->resize(320, 700);
        page_->show();
    }
    template <typename T = QWidget>
    T* w(const char* name) {
        return findByName<T>(page_.get(), QString::fromLatin1(name));
    }
    QComboBox* users() { return w<QComboBox>("userCombo"); }
    QString loginText() { return w<QLabel>("loginText")->text(); }
    QString loginStyle() { return w<QLabel>("loginText")->styleSheet(); }
    // QColor::name() gives lower-case #rrggbb, so kSuccess becomes "color: #6bcb6b; font-weight:
    // 600;". The style sheet is compared as a whole string, so a change of spacing or weight in
    // the page fails the tests too.
    static QString colourStyle(const QColor& c) {
        return QStringLiteral("color: %1; font-weight: 600;").arg(c.name());
    }
    // Setting the edit text picks no row, so names that are not in the list can be typed. Callers
    // check the result straight after the click and so rely on the login finishing within it.
    void loginAs(const QString& typed) {
        users()->setEditText(typed);
        w<QPushButton>("loginButton")->click();
    }
    // Every file and folder below the data root, relative to it.
    QStringList everythingUnderDataRoot() {
        QStringList found;
        QDirIterator it(dataRoot(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) found << QDir(dataRoot()).relativeFilePath(it.next());
        // The iterator promises no order; sorting lets two listings be compared directly.
        found.sort();
        return found;
    }
    void makeUsers(const QStringList& names) {
        for (const QString& name : names) ASSERT_TRUE(zeq::createUserDir(name, nullptr));
    }
    // Opens the user list and returns the row's rectangle in the popup.
    QRect openListAt(int row) {
        // The row's rectangle is read only once the popup is visible and laid out. It is in
        // viewport coordinates, which is what mouse() expects.
        users()->showPopup();
        pumpUntil([&] { return users()->view()->isVisible(); });
        return users()->view()->visualRect(users()->model()->index(row, 0));
    }
    void mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
        QWidget* viewport = users()->view()->viewport();
        // The second button argument is what is still held after the event: the button itself for
        // a press, nothing for a release. A move holds nothing either, so it counts as hovering,
        // not dragging.
        QMouseEvent event(type, QPointF(pos), viewport->mapToGlobal(QPointF(pos)), button,
                          type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : button,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
    // QRect::right() is the last pixel inside: in a row from 0 to 199 this gives x = 185, well
    // within the 28-pixel delete zone of 172 to 199.
    static QPoint iconPoint(const QRect& item) { return QPoint(item.right() - 14, item.center().y()); }

    std::unique_ptr<zeq::RunPage> page_;
};

TEST_F(RunPageUsersTest, LoginAndLogout) {
    EXPECT_EQ(loginText(), QStringLiteral("未登录"));
    loginAs(QStringLiteral("alice"));
    EXPECT_TRUE(QDir(userDir(QStringLiteral("alice"))).exists());
    EXPECT_EQ(loginText(), QStringLiteral("登录成功：alice"));
    EXPECT_EQ(loginStyle(), colourStyle(kSuccess));
    EXPECT_FALSE(users()->isEnabled());
    EXPECT_TRUE(w<QPushButton>("startButton")->isEnabled());
    EXPECT_EQ(w<QPushButton>("loginButton")->text(), QStringLiteral("退出"));
    EXPECT_EQ(w<QLabel>("loginDot")->toolTip(), QStringLiteral("已登录"));
    // Later states keep the success text.
    controller().setBaudRate(460800);
    EXPECT_EQ(loginText(), QStringLiteral("登录成功：alice"));

    // A page made while alice is logged in.
    page_.reset();
    makePage();
    // The success wording belongs to the page where the login was made; a page that only receives
    // the state uses this other text.
    EXPECT_EQ(loginText(), QStringLiteral("已登录 · alice"));
    EXPECT_EQ(users()->currentText(), QStringLiteral("alice"));
    EXPECT_FALSE(users()->isEnabled());

    // The same button logs out while a user is logged in.
    w<QPushButton>("loginButton")->click();
    EXPECT_EQ(controller().currentUser(), QString());
    EXPECT_EQ(loginText(), QStringLiteral("未登录"));
    EXPECT_FALSE(w<QPushButton>("startButton")->isEnabled());
    EXPECT_TRUE(users()->isEnabled());
    EXPECT_EQ(w<QPushButton>("loginButton")->text(), QStringLiteral("登录"));
}

TEST_F(RunPageUsersTest, BlanksAroundTheNameAreDropped) {
    loginAs(QStringLiteral(" bob "));
    EXPECT_EQ(controller().currentUser(), QStringLiteral("bob"));
    EXPECT_EQ(loginText(), QStringLiteral("登录成功：bob"));
    EXPECT_TRUE(QDir(userDir(QStringLiteral("bob"))).exists());
}

// Start-up logs in from the environment after the window is built; the
// page learns of it only through the state.
TEST_F(RunPageUsersTest, ALoginOutsideThePageShowsItsUserInTheBox) {
    // A name typed but not submitted must give way to the user who is really logged in.
    users()->setEditText(QStringLiteral("alice"));
    ASSERT_TRUE(controller().login(QStringLiteral("demo"), nullptr));
    EXPECT_EQ(loginText(), QStringLiteral("已登录 · demo"));
    EXPECT_EQ(users()->currentText(), QStringLiteral("demo"));
    // findText() returns -1 for a missing entry, so this shows that the user is a row of the list
    // as well as the text in the box.
    EXPECT_GE(users()->findText(QStringLiteral("demo")), 0);
    EXPECT_FALSE(users()->isEnabled());
    EXPECT_TRUE(w<QPushButton>("startButton")->isEnabled());
    EXPECT_EQ(w<QPushButton>("loginButton")->text(), QStringLiteral("退出"));
}

TEST_F(RunPageUsersTest, RefusedNamesShowTheControllerText) {
    struct Case {
        QString typed;
        QString text;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("用户名为空")},
        {QString(65, QLatin1Char('a')), QStringLiteral("用户名过长")},
        {QStringLiteral(".."), QStringLiteral("非法用户名")},
        {QStringLiteral("a/b"), QStringLiteral("非法用户名")},
        {QStringLiteral("a\\b"), QStringLiteral("非法用户名")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("非法用户名")},
        {QStringLiteral("../x"), QStringLiteral("非法用户名")},
    };
    // Taken once before all cases: no refused name may leave a file or folder behind.
    const QStringList before = everythingUnderDataRoot();
    for (const Case& c : cases) {
        loginAs(c.typed);
        EXPECT_EQ(controller().currentUser(), QString());
        EXPECT_EQ(loginText(), c.text) << c.typed.toStdString();
        EXPECT_EQ(loginStyle(), colourStyle(kFailure)) << c.typed.toStdString();
        // The error stays through later states.
        controller().setBaudRate(c.typed.size() % 2 == 0 ? 460800 : 230400);
        EXPECT_EQ(loginText(), c.text);
        EXPECT_EQ(loginStyle(), colourStyle(kFailure));
    }
    EXPECT_EQ(everythingUnderDataRoot(), before);
    // Joined to the users directory, "../x" would land beside it, so that place is checked by
    // name.
    EXPECT_FALSE(QDir(QDir(zeq::usersDir()).filePath(QStringLiteral(".."))).exists(QStringLiteral("x")));
}

TEST_F(RunPageUsersTest, DeleteIconDeletesOnlyThatUser) {
    makeUsers({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")});
    page_.reset();
    makePage();
    // Puts the user about to be deleted in the edit field, for the last check of this test.
    users()->setEditText(QStringLiteral("carol"));
    ASSERT_EQ(users()->findText(QStringLiteral("carol")), 2);
    const QRect item = openListAt(2);
    EXPECT_GE(item.height(), 26);
    QString text;
    QString title;
    // Arranged before the click; the box's text and title are stored for the checks below.
    answerNextMessageBox(QStringLiteral("删除"), &text, &title);
    mouse(QEvent::MouseButtonPress, iconPoint(item));
    mouse(QEvent::MouseButtonRelease, iconPoint(item));
    // Waits for the directory to go, since the deletion may finish only after the release event
    // has returned.
    ASSERT_TRUE(pumpUntil([&] { return !QDir(userDir(QStringLiteral("carol"))).exists(); }));
    EXPECT_EQ(title, QStringLiteral("删除用户数据？"));
    EXPECT_EQ(text, QStringLiteral("将删除用户「carol」的全部标定数据，无法恢复。"));
    EXPECT_TRUE(QDir(userDir(QStringLiteral("alice"))).exists());
    EXPECT_TRUE(QDir(userDir(QStringLiteral("bob"))).exists());
    EXPECT_EQ(users()->count(), 2);
    // The deleted user was the one in the edit field.
    EXPECT_EQ(users()->currentText(), QString());
}

TEST_F(RunPageUsersTest, CancelOrReleaseElsewhereDeletesNothing) {
    makeUsers({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")});
    page_.reset();
    makePage();
    QRect item = openListAt(2);
    // A release on a row's name would normally select that row in a combo box; the index shows
    // that a press begun on the icon does not.
    const int shownBefore = users()->currentIndex();
    // A confirmation would be cancelled and noted here.
    QString asked;
    answerNextMessageBox(QStringLiteral("取消"), &asked);
    // Pressed on carol's icon, released on her name.
    mouse(QEvent::MouseButtonPress, iconPoint(item));
    mouse(QEvent::MouseButtonRelease, QPoint(item.left() + 10, item.center().y()));
    // Pressed on carol's icon, released on bob's.
    const QRect bob = users()->view()->visualRect(users()->model()->index(1, 0));
    mouse(QEvent::MouseButtonPress, iconPoint(item));
    mouse(QEvent::MouseButtonRelease, iconPoint(bob));
    // Gives a box that opens late the time to appear; asked stays empty only if none did.
    pumpFor(100);
    EXPECT_EQ(asked, QString());
    EXPECT_EQ(users()->currentIndex(), shownBefore);
    // Confirmation cancelled.
    item = openListAt(2);
    answerNextMessageBox(QStringLiteral("取消"));
    mouse(QEvent::MouseButtonPress, iconPoint(item));
    mouse(QEvent::MouseButtonRelease, iconPoint(item));
    // Success here means that nothing changes, so there is no condition to wait for, only a fixed
    // time.
    pumpFor(300);
    for (const char* name : {"alice", "bob", "carol"}) {
        EXPECT_TRUE(QDir(userDir(QString::fromLatin1(name))).exists()) << name;
    }
}

TEST_F(RunPageUsersTest, DeletingWhileLoggedInIsRefusedBeforeAnyConfirmation) {
    makeUsers({QStringLiteral("carol")});
    loginAs(QStringLiteral("alice"));
    // Carol's directory was made after the page and the page is not rebuilt, so finding her
    // depends on the list having been refreshed since.
    const int carol = users()->findText(QStringLiteral("carol"));
    ASSERT_GE(carol, 0);
    users()->setEnabled(true);  // the list is locked while logged in; open it anyway
    const QRect item = openListAt(carol);
    QString text;
    QString title;
    answerNextMessageBox(QStringLiteral("OK"), &text, &title);
    mouse(QEvent::MouseButtonPress, iconPoint(item));
    mouse(QEvent::MouseButtonRelease, iconPoint(item));
    ASSERT_TRUE(pumpUntil([&] { return !text.isEmpty(); }));
    EXPECT_EQ(text, QStringLiteral("请先退出登录"));
    // The refusal's title has no question mark, unlike the confirmation's, which tells the two
    // boxes apart.
    EXPECT_EQ(title, QStringLiteral("删除用户数据"));
    EXPECT_TRUE(QDir(userDir(QStringLiteral("carol"))).exists());
}

TEST_F(RunPageUsersTest, PointingHandOnlyOverTheDeleteZone) {
    makeUsers({QStringLiteral("alice")});
    page_.reset();
    makePage();
    const QRect item = openListAt(0);
    QWidget* viewport = users()->view()->viewport();
    mouse(QEvent::MouseMove, iconPoint(item));
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);
    mouse(QEvent::MouseMove, QPoint(item.left() + 5, item.center().y()));
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    // The edge of the zone to the pixel: with right() at 199, x = 172 is the first pixel inside
    // and x = 171 the last outside.
    mouse(QEvent::MouseMove, QPoint(item.right() - 27, item.center().y()));
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);
    mouse(QEvent::MouseMove, QPoint(item.right() - 28, item.center().y()));
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    // Leaving must remove the viewport's own cursor, not just set an arrow; the attribute is set
    // as long as a widget has a cursor of its own.
    EXPECT_FALSE(viewport->testAttribute(Qt::WA_SetCursor));
    users()->hidePopup();
}

// A long name is cut before the delete icon: the icon's zone looks the same
// as with a short name.
TEST_F(RunPageUsersTest, LongNamesStopBeforeTheIcon) {
    makeUsers({QStringLiteral("al"), QString(60, QLatin1Char('W'))});
    page_.reset();
    makePage();
    users()->view()->setFixedWidth(200);
    QAbstractItemDelegate* delegate = users()->itemDelegate();
    // Paints one row off screen and returns only its last 28 pixels, the icon's zone. Both rows
    // get the same size, font and background, so any difference between the pictures comes from
    // the name reaching into the zone.
    const auto paintRow = [&](int row) {
        QStyleOptionViewItem option;
        option.initFrom(users()->view()->viewport());
        option.widget = users()->view();
        option.rect = QRect(0, 0, 200, 30);
        option.font = users()->font();
        option.fontMetrics = QFontMetrics(option.font);
        QImage image(200, 30, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        delegate->paint(&painter, option, users()->model()->index(row, 0));
        return image.copy(QRect(200 - 28, 0, 28, 30));
    };
    // Rows are looked up by name, so the test does not depend on how the list is sorted.
    const int shortRow = users()->findText(QStringLiteral("al"));
    const int longRow = users()->findText(QString(60, QLatin1Char('W')));
    EXPECT_EQ(paintRow(shortRow), paintRow(longRow));
    QStyleOptionViewItem option;
    // Offers a height of only 10, so the 26 expected below has to come from the delegate's own
    // minimum.
    option.rect = QRect(0, 0, 200, 10);
    EXPECT_GE(delegate->sizeHint(option, users()->model()->index(0, 0)).height(), 26);
}

}  // namespace
}  // namespace uitest
