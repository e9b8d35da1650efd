/*
 * Checks where the program looks for its data and factory roots, per-user files, model assets and
 * hand models. Tests that depend on the environment override it for one scope, call the path
 * functions and compare the resulting text. The fixture clears the root variables and moves into a
 * scratch folder before each test. It leaves APPDIR alone, so the tests of the asset search
 * ceiling set that themselves. The last test changes the process for good and therefore runs in a
 * child process.
 */
#include "zeq/data_paths.h"
#include "zeq/runtime_variables.h"

#include "path_rules.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace zeq {
namespace data_paths_test {
namespace {

using test::ScopedEnv;
using test::ScopedWorkingDir;

std::string s(const QString& text) {
    return text.toStdString();
}

// Every test starts without the three root variables, whatever the caller's
// environment holds, and inside a scratch working directory.
class DataPathsTest : public ::testing::Test {
protected:
    // Declared first because cwd_ reads its path while being built. Members are destroyed in
    // reverse order, so the process leaves this folder before QTemporaryDir deletes it.
    QTemporaryDir scratch_;
    ScopedEnv dataRoot_{"ZELORA_DATA_ROOT", std::nullopt};
    ScopedEnv factoryRoot_{"ZELORA_FACTORY_ROOT", std::nullopt};
    ScopedEnv appImage_{"APPIMAGE", std::nullopt};
    ScopedWorkingDir cwd_{scratch_.path()};
};

struct RootCase {
    const char* label;
    // nullopt leaves the variable unset, while QString() sets it to an empty value. The rows check
    // that both lead to the same root.
    std::optional<QString> dataRootEnv;
    std::optional<QString> appImageEnv;
    std::optional<QString> factoryRootEnv;
    // "{app}" stands for the application directory, "{cwd}" for the working one.
    QString expectedDataRoot;
    QString expectedFactoryRoot;
};

// The rows fix the precedence: a non-empty ZELORA_DATA_ROOT, then the folder holding APPIMAGE,
// then the application directory. With APPIMAGE at /opt/x/app.AppImage and no data root, the
// result is /opt/x/Zelora.Data. The factory root follows its own variable, so it stays put when
// the data root moves.
TEST_F(DataPathsTest, RootsFollowEnvironmentRules) {
    const RootCase cases[] = {
        {"relative data root resolves against cwd", QStringLiteral("data"), std::nullopt,
         std::nullopt, QStringLiteral("{cwd}/data"), QStringLiteral("{app}/assets/factory")},
        {"relative data root is cleaned", QStringLiteral("x/../data/"), std::nullopt, std::nullopt,
         QStringLiteral("{cwd}/data"), QStringLiteral("{app}/assets/factory")},
        {"empty data root counts as unset", QString(), std::nullopt, std::nullopt,
         QStringLiteral("{app}"), QStringLiteral("{app}/assets/factory")},
        {"nothing set gives the application directory", std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("{app}"), QStringLiteral("{app}/assets/factory")},
        {"AppImage keeps its data beside itself", std::nullopt,
         QStringLiteral("/opt/x/app.AppImage"), std::nullopt, QStringLiteral("/opt/x/Zelora.Data"),
         QStringLiteral("{app}/assets/factory")},
        {"empty AppImage counts as unset", QString(), QString(), std::nullopt,
         QStringLiteral("{app}"), QStringLiteral("{app}/assets/factory")},
        {"data root wins over AppImage", QStringLiteral("/srv/z"),
         QStringLiteral("/opt/x/app.AppImage"), std::nullopt, QStringLiteral("/srv/z"),
         QStringLiteral("{app}/assets/factory")},
        {"factory root has its own variable", QStringLiteral("/srv/z"), std::nullopt,
         QStringLiteral("fac"), QStringLiteral("/srv/z"), QStringLiteral("{cwd}/fac")},
        {"empty factory root counts as unset", std::nullopt, std::nullopt, QString(),
         QStringLiteral("{app}"), QStringLiteral("{app}/assets/factory")},
    };
    const QString app = appDirPath();
    ASSERT_TRUE(QFileInfo(app).isAbsolute());
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ScopedEnv data("ZELORA_DATA_ROOT", c.dataRootEnv);
        const ScopedEnv appImage("APPIMAGE", c.appImageEnv);
        const ScopedEnv factory("ZELORA_FACTORY_ROOT", c.factoryRootEnv);
        // The pattern is taken by value because QString::replace edits in place.
        // QDir::currentPath() can spell the scratch folder differently from scratch_.path(), for
        // example when the temporary folder is reached through a symbolic link.
        auto expand = [&](QString pattern) {
            return pattern.replace(QLatin1String("{app}"), app)
                .replace(QLatin1String("{cwd}"), QDir::currentPath());
        };
        const QString root = expand(c.expectedDataRoot);
        EXPECT_EQ(s(dataRoot()), s(root));
        EXPECT_EQ(s(usersDir()), s(root + QStringLiteral("/assets/users")));
        EXPECT_EQ(s(paramCacheDir()), s(root + QStringLiteral("/param")));
        EXPECT_EQ(s(factoryRoot()), s(expand(c.expectedFactoryRoot)));
    }
}

// Fails if dataRoot() keeps its first answer. The overrides nest: second is destroyed first and
// puts back /a, then first puts back the unset state.
TEST_F(DataPathsTest, EnvironmentChangesCountAtTheNextCall) {
    const ScopedEnv first("ZELORA_DATA_ROOT", QStringLiteral("/a"));
    EXPECT_EQ(s(dataRoot()), "/a");
    const ScopedEnv second("ZELORA_DATA_ROOT", QStringLiteral("/b"));
    EXPECT_EQ(s(dataRoot()), "/b");
}

struct AssetCase {
    const char* label;
    int levelsAbove;  // where the asset lies, counted from the start folder
    bool asFolder;
    // When false, the search must still return a path: the relative name joined to the start
    // folder.
    bool found;
};

// The limit is pinned from both sides: an asset seven levels up is found, one eight levels up is
// not. Starting in d9, seven levels up is d2 and eight is d1.
TEST_F(DataPathsTest, AssetSearchLooksUpToSevenFoldersAbove) {
    const AssetCase cases[] = {
        {"in the start folder", 0, false, true},  {"three folders above", 3, false, true},
        {"a folder three above", 3, true, true},  {"seven folders above", 7, false, true},
        {"eight folders above", 8, false, false},
    };
    const QString relative = QStringLiteral("web/写实手_新/model.glb");
    for (const AssetCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each row keeps an asset planted by an earlier row from being found.
        QTemporaryDir tree;
        // Deep enough that the search never leaves the temporary tree.
        const QString start = tree.filePath(QStringLiteral("d1/d2/d3/d4/d5/d6/d7/d8/d9"));
        ASSERT_TRUE(QDir().mkpath(start));
        QDir holder(start);
        for (int i = 0; i < c.levelsAbove; ++i) {
            ASSERT_TRUE(holder.cdUp());
        }
        const QString asset = holder.filePath(relative);
        if (c.asFolder) {
            ASSERT_TRUE(QDir().mkpath(asset));
        } else {
            test::writeFile(asset, "glb");
        }
        const QString expected =
            c.found ? QFileInfo(asset).absoluteFilePath() : QDir(start).filePath(relative);
        EXPECT_EQ(s(detail::findAssetPathFrom(start, relative)), s(expected));
    }
}

// The root has no parent, so the climb must end there, and the fallback must join the name without
// doubling the slash.
TEST_F(DataPathsTest, AssetSearchStopsAtTheFilesystemRoot) {
    EXPECT_EQ(s(detail::findAssetPathFrom(QStringLiteral("/"), QStringLiteral("no/such.glb"))),
              "/no/such.glb");
}

TEST_F(DataPathsTest, AssetSearchNeverClimbsAboveAnAppImageMount) {
    // mount/usr/bin is the program's folder; a model planted two folders
    // above the mount must not be found from inside it.
    QTemporaryDir tree;
    const QString mount = tree.filePath(QStringLiteral("tmp/.mount_z"));
    const QString bin = mount + QStringLiteral("/usr/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString relative = QStringLiteral("web/SK_robot_4.glb");
    // From bin the climb would pass usr, .mount_z and tmp and reach this file's folder four levels
    // up. That is within the seven-level limit, so only the ceiling can keep the file from being
    // found.
    test::writeFile(tree.filePath(relative), "planted");
    {
        ScopedEnv appDir("APPDIR", mount);
        EXPECT_EQ(s(detail::assetSearchCeiling(bin)), s(QDir::cleanPath(mount)));
        EXPECT_EQ(s(detail::findAssetPathFrom(bin, relative, detail::assetSearchCeiling(bin))),
                  s(QDir(bin).filePath(relative)));
        // Inside the mount the search still climbs.
        test::writeFile(mount + QStringLiteral("/") + relative, "shipped");
        // This copy lies in the mount folder itself, which shows that the ceiling is still
        // searched and only the folders above it are left out.
        EXPECT_EQ(s(detail::findAssetPathFrom(bin, relative, detail::assetSearchCeiling(bin))),
                  s(QFileInfo(mount + QStringLiteral("/") + relative).absoluteFilePath()));
        // A program outside the mount searches as before.
        const QString other = tree.filePath(QStringLiteral("opt/z/bin"));
        ASSERT_TRUE(QDir().mkpath(other));
        // An empty ceiling adds no bound to the usual limit. From opt/z/bin the top of the tree is
        // three levels up, so the planted file is found here.
        EXPECT_TRUE(detail::assetSearchCeiling(other).isEmpty());
        EXPECT_EQ(s(detail::findAssetPathFrom(other, relative, detail::assetSearchCeiling(other))),
                  s(QFileInfo(tree.filePath(relative)).absoluteFilePath()));
        // A mount whose name only starts like the program's folder is no ceiling.
        EXPECT_TRUE(detail::assetSearchCeiling(mount + QStringLiteral("x/usr/bin")).isEmpty());
    }
    // The inner override has just restored whatever value the caller had, so APPDIR is unset
    // explicitly for this check.
    ScopedEnv noAppDir("APPDIR", std::nullopt);
    EXPECT_TRUE(detail::assetSearchCeiling(bin).isEmpty());
}

struct UserNameCase {
    QString name;
    const char* message;  // null: valid
};

// The length limit is tested on both sides, at 64 and 65 QChar units. The name with a null
// character passes its length of 3 explicitly, because fromUtf16 would otherwise stop after the
// first letter.
TEST_F(DataPathsTest, UserNameRules) {
    const UserNameCase cases[] = {
        {QStringLiteral("张三"), nullptr},
        {QStringLiteral("a_b-1"), nullptr},
        {QString(64, QLatin1Char('a')), nullptr},
        {QStringLiteral("Ünal"), nullptr},
        {QString(), "用户名为空"},
        {QString(65, QLatin1Char('a')), "用户名过长"},
        {QString(65, QChar(u'张')), "用户名过长"},
        {QStringLiteral("a.b"), "非法用户名"},
        {QStringLiteral("a b"), "非法用户名"},
        {QStringLiteral("../x"), "非法用户名"},
        {QStringLiteral("x/y"), "非法用户名"},
        {QStringLiteral("x\\y"), "非法用户名"},
        {QStringLiteral("."), "非法用户名"},
        {QStringLiteral(".."), "非法用户名"},
        {QStringLiteral("/etc"), "非法用户名"},
        {QString::fromUtf16(u"a\0b", 3), "非法用户名"},
        {QStringLiteral("a\tb"), "非法用户名"},
        {QStringLiteral("ａ／ｂ"), "非法用户名"},  // full-width solidus is punctuation
        {QStringLiteral("😀"), "非法用户名"},       // surrogate halves
    };
    for (const UserNameCase& c : cases) {
        SCOPED_TRACE(s(c.name));
        // A recognisable starting value shows that a valid name leaves the caller's text alone.
        QString error = QStringLiteral("untouched");
        EXPECT_EQ(validateUserName(c.name, &error), c.message == nullptr);
        EXPECT_EQ(s(error), c.message ? c.message : "untouched");
        EXPECT_EQ(validateUserName(c.name, nullptr), c.message == nullptr);
    }
}

// Names that would leave their folder when joined into a path.
const QString kHostileNames[] = {
    QString(),
    QStringLiteral("."),
    QStringLiteral(".."),
    QStringLiteral("../x"),
    QStringLiteral("../../../../etc/passwd"),
    QStringLiteral("x/y"),
    QStringLiteral("x/../../y"),
    QStringLiteral("/etc"),
    QStringLiteral("\\etc"),
    QStringLiteral("a\\..\\b"),
    QStringLiteral("a..b"),
    QString::fromUtf16(u"ok\0/../x", 8),
};

// A refused name must give an empty path from each builder. The last name holds eight units with a
// null after ok, so a check that stopped at the null would see only ok and accept it.
TEST_F(DataPathsTest, HostileNamesJoinIntoNoPath) {
    const QString user = QStringLiteral("alice");
    for (const QString& name : kHostileNames) {
        SCOPED_TRACE(s(name));
        for (int hand : {0, 1}) {
            EXPECT_TRUE(userProfilePath(hand, name).isEmpty());
            EXPECT_TRUE(existingUserProfilePath(hand, name).isEmpty());
            EXPECT_TRUE(legacyCalibrationTomlPath(hand, name).isEmpty());
            EXPECT_TRUE(calibSlotDir(hand, name).isEmpty());
            // captureNpzPath joins two names, so each is tried hostile while the other is valid.
            // Otherwise the check on one could hide a missing check on the other.
            EXPECT_TRUE(captureNpzPath(hand, name, QStringLiteral("open_static")).isEmpty());
            EXPECT_TRUE(captureNpzPath(hand, user, name).isEmpty());
        }
        EXPECT_TRUE(calibGuideMediaPath(name).isEmpty());
    }
}

struct UserPathCase {
    const char* label;
    // Filled while the table is being built, so the data root must already be overridden by then.
    QString actual;
    QString expectedBelowUsers;  // relative to the users folder
};

TEST_F(DataPathsTest, PerUserPathsStayInTheUserFolder) {
    const ScopedEnv data("ZELORA_DATA_ROOT", scratch_.path());
    const QString user = QStringLiteral("张三");
    // Hand 0 is left and the row with 5 shows that other values mean right. A capture name may
    // hold a single dot, as in v1.2, although two together, as in a..b, are refused in the test
    // above.
    const UserPathCase cases[] = {
        {"left profile", userProfilePath(0, user), QStringLiteral("张三/hand_profile_left.bin")},
        {"right profile", userProfilePath(1, user), QStringLiteral("张三/hand_profile_right.bin")},
        {"any non-zero hand is right", userProfilePath(5, user),
         QStringLiteral("张三/hand_profile_right.bin")},
        {"left legacy", legacyCalibrationTomlPath(0, user),
         QStringLiteral("张三/hand_calibration_left.toml")},
        {"right legacy", legacyCalibrationTomlPath(1, user),
         QStringLiteral("张三/hand_calibration_right.toml")},
        {"left capture folder", calibSlotDir(0, user), QStringLiteral("张三/calib_slot/left")},
        {"right capture", captureNpzPath(1, user, QStringLiteral("open_static")),
         QStringLiteral("张三/calib_slot/right/open_static.npz")},
        {"capture name with a dot", captureNpzPath(0, user, QStringLiteral("v1.2")),
         QStringLiteral("张三/calib_slot/left/v1.2.npz")},
    };
    for (const UserPathCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(s(c.actual), s(usersDir() + QLatin1Char('/') + c.expectedBelowUsers));
    }
    const ScopedEnv factory("ZELORA_FACTORY_ROOT", QStringLiteral("/f"));
    EXPECT_EQ(s(calibGuideMediaPath(QStringLiteral("fist.gif"))), "/f/calib_guide/fist.gif");
}

TEST_F(DataPathsTest, ExistingProfilePathOnlyForAFilePresent) {
    const ScopedEnv data("ZELORA_DATA_ROOT", scratch_.path());
    const QString user = QStringLiteral("bob");
    EXPECT_TRUE(existingUserProfilePath(0, user).isEmpty());
    // These four bytes are no complete profile. The lookup asks whether the file is there, not
    // whether its content can be loaded.
    test::writeFile(userProfilePath(0, user), "ZQP1");
    EXPECT_EQ(s(existingUserProfilePath(0, user)), s(userProfilePath(0, user)));
    EXPECT_TRUE(existingUserProfilePath(1, user).isEmpty());
    EXPECT_TRUE(existingUserProfilePath(0, QString()).isEmpty());
}

TEST_F(DataPathsTest, ListUsersKeepsValidFoldersSorted) {
    // This subfolder does not exist yet, so the first listing shows that a missing users folder
    // gives an empty list.
    const ScopedEnv data("ZELORA_DATA_ROOT", scratch_.filePath(QStringLiteral("root")));
    EXPECT_TRUE(listUsers().isEmpty());
    const QDir users(usersDir());
    // The names with a blank or a dot break the user name rules and are left out of the list. The
    // plainfile entry below has a valid name but is not a folder.
    for (const char* folder : {"bob", "Alice", "张三", "_x", "with blank", "a.b", ".hidden"}) {
        ASSERT_TRUE(users.mkpath(QString::fromUtf8(folder)));
    }
    test::writeFile(users.filePath(QStringLiteral("plainfile")), "x");
    // The order follows character codes: A is 0x41, the underscore 0x5F, b 0x62 and 张 0x5F20.
    // Sorting by lower-cased names would put _x before Alice.
    const QStringList expected = {QStringLiteral("Alice"), QStringLiteral("_x"),
                                  QStringLiteral("bob"), QStringLiteral("张三")};
    EXPECT_EQ(listUsers(), expected);
}

struct StyleCase {
    QString style;
    bool mesh;
    bool capsule;
    const char* normalized;
    const char* leftModel;
    const char* rightModel;
};

// Style names are case-sensitive: Mesh is as unknown as xyz, and both normalize to debug. The
// capsule and debug styles name the same model files as mesh, so a caller gets a path even for an
// unknown style.
TEST_F(DataPathsTest, HandStylesChooseTheModel) {
    const StyleCase cases[] = {
        {QStringLiteral("mesh"), true, false, "mesh", "web/SK_hand9/SK_hand9_l.glb",
         "web/SK_hand9/SK_hand9_r.glb"},
        {QStringLiteral("bone"), true, false, "bone", "web/SK_Skeleton/SK_Skeleton_hand_l.glb",
         "web/SK_Skeleton/SK_Skeleton_hand_r.glb"},
        {QStringLiteral("real"), true, false, "real", "web/写实手_新/SK_hand10_2_l.glb",
         "web/写实手_新/SK_hand10_2_r.glb"},
        {QStringLiteral("capsule"), false, true, "capsule", "web/SK_hand9/SK_hand9_l.glb",
         "web/SK_hand9/SK_hand9_r.glb"},
        {QStringLiteral("debug"), false, false, "debug", "web/SK_hand9/SK_hand9_l.glb",
         "web/SK_hand9/SK_hand9_r.glb"},
        {QStringLiteral("xyz"), false, false, "debug", "web/SK_hand9/SK_hand9_l.glb",
         "web/SK_hand9/SK_hand9_r.glb"},
        {QStringLiteral("Mesh"), false, false, "debug", "web/SK_hand9/SK_hand9_l.glb",
         "web/SK_hand9/SK_hand9_r.glb"},
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(s(c.style));
        EXPECT_EQ(isMeshHandStyle(c.style), c.mesh);
        EXPECT_EQ(isCapsuleHandStyle(c.style), c.capsule);
        EXPECT_EQ(s(normalizeHandStyle(c.style)), c.normalized);
        // Found or not, the path names the style's model file.
        EXPECT_TRUE(handModelAssetPath(0, c.style)
                        .endsWith(QLatin1Char('/') + QString::fromUtf8(c.leftModel)))
            << s(handModelAssetPath(0, c.style));
        EXPECT_TRUE(handModelAssetPath(1, c.style)
                        .endsWith(QLatin1Char('/') + QString::fromUtf8(c.rightModel)))
            << s(handModelAssetPath(1, c.style));
    }
    EXPECT_TRUE(bodyModelAssetPath().endsWith(QStringLiteral("/web/SK_robot_4.glb")));
}

// The start-up takes the runtime's variables out of the process before the
// data folder is asked for: what it kept still puts the data beside the
// AppImage and bounds the asset search at the mount. In a process of its
// own, since what is kept stays kept.
TEST_F(DataPathsTest, RuntimeVariablesKeptBeforeTheyLeaveTheEnvironmentStillCount) {
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent's results. APPIMAGE is removed and APPDIR replaced, which covers both ways the
    // live value can differ from the kept one. ZELORA_DATA_ROOT must be unset here, as the fixture
    // leaves it, because it would win over the AppImage.
    EXPECT_EXIT(
        {
            qputenv("APPIMAGE", "/home/u/apps/Z.AppImage");
            qputenv("APPDIR", "/tmp/.mount_Z");
            keepRuntimeVariables();
            qunsetenv("APPIMAGE");
            qputenv("APPDIR", "/elsewhere");
            const bool beside = dataRoot() == QStringLiteral("/home/u/apps/Zelora.Data");
            const bool bounded =
                detail::assetSearchCeiling(QStringLiteral("/tmp/.mount_Z/usr/bin")) ==
                QStringLiteral("/tmp/.mount_Z");
            std::exit(beside && bounded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace data_paths_test
}  // namespace zeq
