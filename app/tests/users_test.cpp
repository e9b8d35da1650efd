// Users and login through the controller: folders, the remembered name,
// refusals and the legacy calibration conversion.

#include <qttestutil/event_loop.h>

#include <zeq/app_controller.h>
#include <zeq/data_paths.h>
#include <zeq/user_dirs.h>

#include <zq_ik/zq_ik.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace zeq {
namespace users_test {
namespace {

// Runs login, logout, deletion and legacy conversion on a real AppController over throwaway
// folders. SetUp points QSettings and the data root at two temporary directories before it builds
// the controller. The tests then compare the returned error, the folders on disk, the stored name
// and the controller's state. The organization and application names set here select the store
// that a default-constructed QSettings opens, so the tests and the controller meet in the same
// one.
void ensureApp() {
    qttestutil::coreApp();
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("new_zelora"));
}

// A fresh settings store and a data root that does not exist yet.
class UsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        ASSERT_TRUE(settingsDir_.isValid() && scratch_.isValid());
        // QSettings falls back to the system scope for a missing key, so that scope is redirected
        // too; otherwise a machine-wide value could appear as the last user name. setPath does not
        // affect QSettings objects that already exist, hence its place before the controller.
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, settingsDir_.path());
            QSettings::setPath(format, QSettings::SystemScope, settingsDir_.path() + QStringLiteral("/system"));
        }
        qputenv("ZELORA_DATA_ROOT", scratch_.filePath(QStringLiteral("root")).toUtf8());
        controller_ = std::make_unique<AppController>();
        // The controller is also the context object, so the connection ends with it. log_ is
        // declared before controller_ and therefore outlives it.
        QObject::connect(controller_.get(), &AppController::logMessage, controller_.get(),
                         [this](const QString& line) { log_ << line; });
    }
    void TearDown() override {
        // The controller goes first, while the data root variable and both temporary directories
        // are still in place.
        controller_.reset();
        qunsetenv("ZELORA_DATA_ROOT");
    }

    static QString userDir(const QString& name) { return QDir(usersDir()).filePath(name); }
    // Reads the store past the controller, so a missing key (invalid variant) can be told from an
    // empty name.
    static QVariant storedLastName() { return QSettings().value(QStringLiteral("user/last_name")); }
    AppController& c() { return *controller_; }

    QTemporaryDir settingsDir_;
    QTemporaryDir scratch_;
    QStringList log_;
    std::unique_ptr<AppController> controller_;
};

TEST_F(UsersTest, LoginMakesTheFolderChainAndRemembersTheName) {
    EXPECT_TRUE(c().currentUserName().isEmpty());
    EXPECT_TRUE(c().lastUserName().isEmpty());
    QSignalSpy states(&c(), &AppController::stateChanged);
    QString error;
    ASSERT_TRUE(c().login(QStringLiteral("alice"), &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(userDir(QStringLiteral("alice"))).isDir());
    EXPECT_EQ(c().currentUserName(), QStringLiteral("alice"));
    EXPECT_EQ(c().lastUserName(), QStringLiteral("alice"));
    EXPECT_EQ(states.size(), 1);

    // Another name while logged in switches directly.
    ASSERT_TRUE(c().login(QStringLiteral("bob"), &error));
    EXPECT_EQ(c().currentUserName(), QStringLiteral("bob"));
    EXPECT_EQ(c().lastUserName(), QStringLiteral("bob"));

    c().logout();
    EXPECT_TRUE(c().currentUserName().isEmpty());
    EXPECT_EQ(c().lastUserName(), QStringLiteral("bob"));
    // One announcement per step: alice, bob, logout. A switch done as a logout plus a login would
    // have made four.
    EXPECT_EQ(states.size(), 3);
}

TEST_F(UsersTest, AnInvalidNameChangesNothing) {
    ASSERT_TRUE(c().login(QStringLiteral("alice"), nullptr));
    const QStringList usersBefore = QDir(usersDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    struct Case {
        QString name;
        const char* message;
    };
    const Case cases[] = {
        {QString(), "用户名为空"},
        {QString(65, QLatin1Char('x')), "用户名过长"},
        {QStringLiteral("../escape"), "非法用户名"},
        {QStringLiteral("a b"), "非法用户名"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name.toStdString());
        QString error;
        EXPECT_FALSE(c().login(tc.name, &error));
        EXPECT_EQ(error, QString::fromUtf8(tc.message));
        // The refusal must also work when the caller passes no place for the message.
        EXPECT_FALSE(c().login(tc.name, nullptr));
        EXPECT_EQ(c().currentUserName(), QStringLiteral("alice"));
        EXPECT_EQ(storedLastName().toString(), QStringLiteral("alice"));
        EXPECT_EQ(QDir(usersDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), usersBefore);
    }
    EXPECT_FALSE(QFileInfo::exists(scratch_.filePath(QStringLiteral("escape"))));
}

TEST_F(UsersTest, TheLastNameIsReadTrimmed) {
    // Written after SetUp built the controller, so lastUserName must consult the store when asked,
    // not a copy taken at construction.
    QSettings().setValue(QStringLiteral("user/last_name"), QStringLiteral("  carol \t"));
    EXPECT_EQ(c().lastUserName(), QStringLiteral("carol"));
    EXPECT_TRUE(c().currentUserName().isEmpty());  // never logged in by itself
}

TEST_F(UsersTest, DeletingAUserIsRefusedWhileAnyoneIsLoggedInOrSomethingRuns) {
    ASSERT_TRUE(c().login(QStringLiteral("alice"), nullptr));
    // bob is created without a login, so alice stays current and the refusal cannot be blamed on
    // deleting oneself.
    ASSERT_TRUE(createUserDir(QStringLiteral("bob"), nullptr));
    QString error;
    EXPECT_FALSE(c().deleteUser(QStringLiteral("bob"), &error));
    EXPECT_EQ(error, QStringLiteral("请先退出登录"));
    EXPECT_TRUE(QFileInfo(userDir(QStringLiteral("bob"))).isDir());

    c().logout();
    // With nobody logged in, the busy flag is the only reason left to refuse.
    c().setCalibrationBusy(true);
    EXPECT_FALSE(c().deleteUser(QStringLiteral("bob"), &error));
    EXPECT_EQ(error, QStringLiteral("请先停止当前操作"));
    EXPECT_TRUE(QFileInfo(userDir(QStringLiteral("bob"))).isDir());
    c().setCalibrationBusy(false);

    // Both blocks are lifted here, so the name check alone has to stop a path that would resolve
    // to the parent of the users folder.
    EXPECT_FALSE(c().deleteUser(QStringLiteral(".."), &error));
    EXPECT_EQ(error, QStringLiteral("非法用户名"));
    EXPECT_TRUE(QFileInfo(usersDir()).isDir());
}

TEST_F(UsersTest, DeletingForgetsTheLastNameOnlyForThatUserAndAMissingFolderCounts) {
    // Logging out keeps bob as the remembered name, and alice is created without a login, so
    // deleting her must leave bob remembered.
    ASSERT_TRUE(c().login(QStringLiteral("bob"), nullptr));
    c().logout();
    ASSERT_TRUE(createUserDir(QStringLiteral("alice"), nullptr));

    QString error;
    ASSERT_TRUE(c().deleteUser(QStringLiteral("alice"), &error)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(userDir(QStringLiteral("alice"))));
    EXPECT_EQ(c().lastUserName(), QStringLiteral("bob"));

    // The folder vanishes behind the controller's back; deleting the user still succeeds and still
    // clears the name.
    ASSERT_TRUE(QDir(userDir(QStringLiteral("bob"))).removeRecursively());
    ASSERT_TRUE(c().deleteUser(QStringLiteral("bob"), &error)) << error.toStdString();
    EXPECT_FALSE(storedLastName().isValid());
    EXPECT_TRUE(c().lastUserName().isEmpty());
}

TEST_F(UsersTest, LoginTurnsALegacyCalibrationIntoAProfile) {
    const QString dir = userDir(QStringLiteral("dave"));
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile legacy(QDir(dir).filePath(QStringLiteral("hand_calibration_left.toml")));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write(zq_ik_default_calibration_toml(0));
    // Closing flushes the buffered text, so the login below reads a complete file.
    legacy.close();

    ASSERT_TRUE(c().login(QStringLiteral("dave"), nullptr));
    EXPECT_TRUE(QFileInfo(QDir(dir).filePath(QStringLiteral("hand_profile_left.bin"))).isFile());
    // The old file is gone once converted. Only the left hand had one, so no right profile may
    // appear.
    EXPECT_FALSE(legacy.exists());
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath(QStringLiteral("hand_profile_right.bin"))));
}

TEST_F(UsersTest, LogoutStopsARunningSessionFirst) {
    ASSERT_TRUE(c().login(QStringLiteral("erin"), nullptr));
    // No device exists at this path, yet the session still counts as active, which is all that
    // logout needs to have something to stop.
    c().setLeftPort(scratch_.filePath(QStringLiteral("no-such-port")));
    c().startSession();
    ASSERT_TRUE(c().state().sessionActive);
    c().logout();
    EXPECT_FALSE(c().state().sessionActive);
    EXPECT_EQ(c().state().statusText, QStringLiteral("已停止"));
    EXPECT_TRUE(log_.contains(QStringLiteral("stopSession()")));
    EXPECT_TRUE(c().currentUserName().isEmpty());
    EXPECT_FALSE(c().isHandActive(LeftHand));
}

}  // namespace
}  // namespace users_test
}  // namespace zeq
