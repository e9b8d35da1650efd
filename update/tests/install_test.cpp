// The installation: what the preparation refuses, the updater's
// environment, the updater script on its own, and the whole flow in a
// separate program that quits for the update.

#include "install_prep.h"
#include "update_test_support.h"

#include <zeq/user_environment.h>

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <optional>

namespace {

using updatetest::appImageBytes;
using updatetest::readAll;
using updatetest::ServedUpdate;
using updatetest::ServerSwitches;
using updatetest::sha256Hex;
using updatetest::writeAll;
using zeq::UpdateService;

// A fake AppImage program: the built C program with the AppImage magic in
// its ELF padding.
QByteArray fakeAppImage(const char* program) {
    QByteArray bytes = readAll(QString::fromLocal8Bit(program));
    if (bytes.size() > 10) {
        bytes[8] = 0x41;
        bytes[9] = 0x49;
        bytes[10] = 0x02;
    }
    return bytes;
}

bool writeExecutable(const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
    return writeAll(path, bytes) && QFile::setPermissions(path, mode);
}

QString scriptText() {
    QFile resource(":/app/appimage_update.sh");
    return resource.open(QIODevice::ReadOnly) ? QString::fromUtf8(resource.readAll()) : QString();
}

bool waitForFile(const QString& path, int timeoutMs) {
    return qttestutil::pumpUntil([&] { return QFile::exists(path); }, timeoutMs);
}

TEST(UpdaterEnvironment, SearchPathCleaning) {
    struct Case {
        const char* name;
        const char* value;
        const char* appDir;
        const char* exeDir;
        const char* expected;
    } cases[] = {
        {"inside both folders removed, order kept", "/a:/mnt/app/usr/bin:/b:/opt/x/bin:/c", "/mnt/app", "/opt/x/bin",
         "/a:/b:/c"},
        {"the folders themselves removed", "/mnt/app:/opt/x:/usr/bin", "/mnt/app", "/opt/x", "/usr/bin"},
        {"a prefix that is not a folder stays", "/mnt/appdata:/opt/xy", "/mnt/app", "/opt/x", "/mnt/appdata:/opt/xy"},
        {"empty entries dropped", "::/a::/b:", "/mnt/app", "/opt/x", "/a:/b"},
        {"empty APPDIR removes nothing of its own", "/a:/b", "", "/opt/x", "/a:/b"},
        {"only removed entries leave it empty", "/mnt/app/lib:/opt/x", "/mnt/app", "/opt/x", ""},
        {"unset is empty", "", "/mnt/app", "/opt/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeq::cleanSearchPath(c.value, c.appDir, c.exeDir), QString::fromLatin1(c.expected));
    }
}

TEST(UpdaterEnvironment, AppImageRuntimeVariablesRemoved) {
    QProcessEnvironment app;
    app.insert("PATH", "/mnt/app/usr/bin:/usr/bin");
    app.insert("APPDIR", "/mnt/app");
    app.insert("HOME", "/root");
    for (const char* name : {"APPIMAGE", "ARGV0", "OWD", "LD_PRELOAD", "QT_PLUGIN_PATH",
                             "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH"}) {
        app.insert(name, "x");
    }
    const QProcessEnvironment env = zeq::userEnvironment(app, "/opt/x");
    EXPECT_EQ(env.value("PATH"), "/usr/bin");
    EXPECT_TRUE(env.contains("LD_LIBRARY_PATH"));
    EXPECT_EQ(env.value("LD_LIBRARY_PATH"), "");
    EXPECT_EQ(env.value("HOME"), "/root");
    EXPECT_EQ(env.keys().size(), 3);
}

// What AppRun and the start-up recorded, undone: each whole environment as
// the program had it, then as what it starts gets it.
TEST(UserEnvironment, RecordsGiveBackTheUsersValues) {
    struct Case {
        const char* name;
        QStringList process;
        QStringList user;
    } cases[] = {
        {"prepended to",
         {"PATH=/mnt/app/usr/bin:/usr/bin", "ZEQ_USER_PATH=set:/usr/bin"},
         {"PATH=/usr/bin"}},
        {"overwritten",
         {"PATH=/usr/bin", "ZEQ_USER_PATH=set:/usr/bin", "QT_PLUGIN_PATH=/mnt/app/usr/plugins",
          "ZEQ_USER_QT_PLUGIN_PATH=set:/home/u/plugins", "QT_QPA_PLATFORM=xcb",
          "ZEQ_USER_QT_QPA_PLATFORM=set:wayland"},
         {"PATH=/usr/bin", "QT_PLUGIN_PATH=/home/u/plugins", "QT_QPA_PLATFORM=wayland"}},
        {"newly set",
         {"PATH=/usr/bin", "ZEQ_USER_PATH=set:/usr/bin", "LD_LIBRARY_PATH=/mnt/app/usr/lib",
          "ZEQ_USER_LD_LIBRARY_PATH=unset", "OMP_NUM_THREADS=1", "ZEQ_USER_OMP_NUM_THREADS=unset",
          "ZEQ_BLAS_PINNED=1", "ZEQ_USER_ZEQ_BLAS_PINNED=unset", "QT_IM_MODULE=fcitx",
          "ZEQ_USER_QT_IM_MODULE=unset"},
         {"PATH=/usr/bin"}},
        {"the user's empty value stays empty",
         {"PATH=/mnt/app/usr/bin", "ZEQ_USER_PATH=set:", "OMP_NUM_THREADS=1",
          "ZEQ_USER_OMP_NUM_THREADS=set:"},
         {"PATH=", "OMP_NUM_THREADS="}},
        {"a value with the record's own characters",
         {"PATH=/a", "ZEQ_USER_PATH=set:/x=y:set::unset"},
         {"PATH=/x=y:set::unset"}},
        {"the runtime's variables go, the user's own preload and plug-ins stay",
         {"PATH=/mnt/app/usr/bin:/usr/bin", "ZEQ_USER_PATH=set:/usr/bin",
          "APPIMAGE=/home/u/Z.AppImage", "APPDIR=/mnt/app", "ARGV0=./Z.AppImage", "OWD=/home/u",
          "LD_PRELOAD=/usr/lib/libgamemode.so", "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/qpa",
          "HOME=/home/u"},
         {"PATH=/usr/bin", "LD_PRELOAD=/usr/lib/libgamemode.so",
          "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/qpa", "HOME=/home/u"}},
        {"an older copy's AppRun recorded nothing: its folders cleaned, the start-up's records "
         "used",
         {"PATH=/mnt/app/usr/bin:/usr/bin", "LD_LIBRARY_PATH=/mnt/app/usr/lib:/opt/lib",
          "APPDIR=/mnt/app", "QT_PLUGIN_PATH=/mnt/app/usr/plugins", "OMP_NUM_THREADS=1",
          "ZEQ_USER_OMP_NUM_THREADS=set:4"},
         {"PATH=/usr/bin", "LD_LIBRARY_PATH=/opt/lib", "OMP_NUM_THREADS=4"}},
        {"an older copy's updater passed on its thread settings and platform without records",
         {"PATH=/mnt/app/usr/bin:/usr/bin", "ZEQ_USER_PATH=set:/usr/bin", "OMP_NUM_THREADS=1",
          "OPENBLAS_NUM_THREADS=1", "ZEQ_BLAS_PINNED=1", "QT_QPA_PLATFORM=xcb", "HOME=/home/u"},
         {"PATH=/usr/bin", "HOME=/home/u"}},
        {"an older copy's settings: what the new start-up recorded is the user's",
         {"PATH=/usr/bin", "ZEQ_USER_PATH=set:/usr/bin", "OMP_NUM_THREADS=1",
          "ZEQ_USER_OMP_NUM_THREADS=set:2", "ZEQ_BLAS_PINNED=1", "QT_QPA_PLATFORM=xcb",
          "ZEQ_USER_QT_QPA_PLATFORM=set:wayland"},
         {"PATH=/usr/bin", "OMP_NUM_THREADS=2", "QT_QPA_PLATFORM=wayland"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment process;
        for (const QString& entry : c.process)
            process.insert(entry.section('=', 0, 0), entry.section('=', 1));
        QStringList user = zeq::userEnvironment(process, "/opt/x").toStringList();
        user.sort();
        QStringList expected = c.user;
        expected.sort();
        EXPECT_EQ(user, expected);
    }
}

// Values are bytes in no particular encoding: a Latin-1 folder name (0xE9,
// not UTF-8) comes back as it was, in a record and in a cleaned path.
TEST(UserEnvironment, ValuesComeBackByteForByte) {
    const zeq::Environment process = {
        {"PATH", "/mnt/app/usr/bin:/home/caf\xe9/bin"},
        {"ZEQ_USER_PATH", "set:/home/caf\xe9/bin:/usr/bin"},
        {"LD_LIBRARY_PATH", "/mnt/app/usr/lib:/opt/caf\xe9"},
        {"APPDIR", "/mnt/app"},
        {"HOME", "/home/caf\xe9"},
    };
    const zeq::Environment expected = {
        {"PATH", "/home/caf\xe9/bin:/usr/bin"},
        {"LD_LIBRARY_PATH", "/mnt/app/usr/lib:/opt/caf\xe9"},
        {"HOME", "/home/caf\xe9"},
    };
    EXPECT_EQ(zeq::userEnvironment(process, "/opt/x"), expected);
    zeq::Environment unrecorded = process;
    unrecorded.erase("ZEQ_USER_PATH");
    EXPECT_EQ(zeq::userEnvironment(unrecorded, "/opt/x").at("PATH"), QByteArray("/home/caf\xe9/bin"));
}

// The first record is the user's: a later change of the same variable
// leaves it; unset and empty stay apart.
TEST(UserEnvironment, RecordKeepsTheFirstValue) {
    const QByteArray name = "ZEQ_RECORD_TEST_VALUE";
    const QByteArray record = "ZEQ_USER_" + name;
    struct Case {
        const char* name;
        std::optional<QByteArray> before;
        const char* recorded;
    } cases[] = {
        {"set", QByteArray("a:b"), "set:a:b"},
        {"empty", QByteArray(), "set:"},
        {"unset", std::nullopt, "unset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qunsetenv(record.constData());
        if (c.before) {
            qputenv(name.constData(), *c.before);
        } else {
            qunsetenv(name.constData());
        }
        zeq::setForThisProgram(name.constData(), "changed");
        EXPECT_EQ(qgetenv(name.constData()), "changed");
        zeq::setForThisProgram(name.constData(), "again");
        EXPECT_EQ(qgetenv(name.constData()), "again");
        EXPECT_EQ(qgetenv(record.constData()), c.recorded);
        EXPECT_TRUE(qEnvironmentVariableIsSet(record.constData()));
    }
    qunsetenv(name.constData());
    qunsetenv(record.constData());
}

// The give-back in two calls, from an environment as AppRun and the
// start-up leave it; what the user's environment is after each, printed
// where it differs. Exits with the number of differences.
int giveBackInTwoCalls() {
    const QByteArray exeDir = QFile::encodeName(QFileInfo("/proc/self/exe").canonicalPath());
    const QByteArray mount = "/tmp/.mount_Zelora";
    // An empty entry and this program's own folder: both go where the
    // environment is taken for an older copy's.
    const QByteArray userPath = "/home/u/bin::" + exeDir + ":/usr/bin";
    // Never loaded: only read back.
    const QByteArray preload = "/home/u/lib/libnot-loaded.so";
    const zeq::Environment appRun = {
        {"PATH", mount + "/usr/bin:" + userPath},
        {"ZEQ_USER_PATH", "set:" + userPath},
        {"LD_LIBRARY_PATH", mount + "/usr/lib"},
        {"ZEQ_USER_LD_LIBRARY_PATH", "unset"},
        {"QT_PLUGIN_PATH", mount + "/usr/plugins"},
        {"ZEQ_USER_QT_PLUGIN_PATH", "unset"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"ZEQ_USER_QT_QPA_PLATFORM", "set:wayland"},
        {"OMP_NUM_THREADS", "1"},
        {"ZEQ_USER_OMP_NUM_THREADS", "unset"},
        {"ZEQ_BLAS_PINNED", "1"},
        {"ZEQ_USER_ZEQ_BLAS_PINNED", "unset"},
        {"APPDIR", mount},
        {"APPIMAGE", "/home/u/Zelora.AppImage"},
        {"ARGV0", "./Zelora.AppImage"},
        {"OWD", "/home/u"},
        {"LD_PRELOAD", preload},
        {"HOME", "/home/u"},
    };
    const zeq::Environment user = {
        {"PATH", userPath}, {"LD_PRELOAD", preload}, {"HOME", "/home/u"}, {"QT_QPA_PLATFORM", "wayland"}};
    ::clearenv();
    for (const auto& [name, value] : appRun) ::setenv(name.constData(), value.constData(), 1);

    int differences = 0;
    const auto expect = [&](const char* what, const zeq::Environment& seen) {
        if (seen == user) return;
        ++differences;
        std::fprintf(stderr, "%s:\n", what);
        for (const auto& [name, value] : seen) std::fprintf(stderr, "  %s=%s\n", name.constData(), value.constData());
    };
    const auto fromEntries = [](const QByteArrayList& entries) {
        zeq::Environment env;
        for (const QByteArray& entry : entries) env[entry.left(entry.indexOf('='))] = entry.mid(entry.indexOf('=') + 1);
        return env;
    };
    const auto fromProcessEnvironment = [](const QProcessEnvironment& process) {
        zeq::Environment env;
        for (const QString& name : process.keys()) env[name.toUtf8()] = process.value(name).toUtf8();
        return env;
    };
    zeq::giveBackAllButQt();
    // What the display refresh helper is started with.
    expect("entries between the calls", fromEntries(zeq::userEnvironmentEntries()));
    expect("environment between the calls", fromProcessEnvironment(zeq::userEnvironment()));
    zeq::giveBackQt();
    expect("entries after both", fromEntries(zeq::userEnvironmentEntries()));
    expect("the process after both", zeq::processEnvironment());
    return differences;
}

// Between the give-back's two calls the process has lost AppRun's records
// and looks like an older copy's: the user's environment is still the one
// computed at the first call, the user's own preload and PATH kept. The
// give-back happens once a process, so it runs in a process of its own.
TEST(UserEnvironment, BetweenTheTwoGiveBackCallsTheUsersStays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(giveBackInTwoCalls()), ::testing::ExitedWithCode(0), "");
}

TEST(UpdaterResource, HasUnixLineEnds) {
    EXPECT_EQ(zeq::unixLineEnds("a\r\nb\r\n\rc\n"), "a\nb\n\rc\n");
    const QString text = scriptText();
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(text.startsWith("#!/bin/sh"));
    EXPECT_FALSE(text.contains('\r'));
}

// The script run directly, with an old process that is long gone.
class UpdaterScript : public ::testing::Test {
protected:
    void SetUp() override {
        updatetest::testApp();
        ASSERT_TRUE(temp.isValid());
        folder = temp.filePath("it's a \"dir\" $(touch pwned)");
        ASSERT_TRUE(QDir().mkpath(folder));
        target = folder + "/Zelora.AppImage";
        staged = folder + "/.zelora-update-abc";
        script = temp.filePath("zelora-updater-abc.sh");
        log = temp.filePath("appimage-update.log");
        oldBytes = fakeAppImage(UPDATE_FAKE_OLD);
        newBytes = fakeAppImage(UPDATE_FAKE_NEW);
        const auto exe = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        ASSERT_TRUE(writeExecutable(target, oldBytes, exe));
        ASSERT_TRUE(writeExecutable(staged, newBytes, exe));
        ASSERT_TRUE(writeAll(script, scriptText().toUtf8()));
        QProcess gone;
        gone.start("/bin/true");
        ASSERT_TRUE(gone.waitForStarted());
        deadPid = QString::number(gone.processId());  // known only until it is reaped
        ASSERT_TRUE(gone.waitForFinished());
        ASSERT_NE(deadPid, "0");
    }
    int run(const QStringList& args) {
        QProcess sh;
        sh.setWorkingDirectory(folder);
        sh.start("/bin/sh", QStringList{script} + args);
        EXPECT_TRUE(sh.waitForFinished(2 * qttestutil::kHangMs));
        return sh.exitCode();
    }
    QStringList args(const QString& digest) const { return {deadPid, target, staged, digest, log}; }

    QTemporaryDir temp;
    QString folder, target, staged, script, log, deadPid;
    QByteArray oldBytes, newBytes;
};

TEST_F(UpdaterScript, WrongArgumentCountChangesNothing) {
    QStringList five = args(sha256Hex(newBytes));
    EXPECT_EQ(run(five.mid(0, 4)), 2);
    EXPECT_EQ(run(five + QStringList{"extra"}), 2);
    EXPECT_TRUE(QFile::exists(staged));
    EXPECT_TRUE(QFile::exists(script));
    EXPECT_FALSE(QFile::exists(log));
}

// The new copy starts in the folder the updater was started in, the one
// the user started the old copy from, with the PWD and OLDPWD the updater
// was started with, byte for byte, set or unset, as the application records
// them for it; in the AppImage's folder when that one went while the old
// copy was still running, with the PWD of that folder.
TEST_F(UpdaterScript, TheNewCopyStartsWhereTheOldOneWasStartedUnlessThatFolderIsGone) {
    const QString startedIn = temp.filePath("started here");
    // The user's shell reached it through a link.
    const QString link = temp.filePath("the user's \"link\" $HOME");
    const QString old = "/home/u/it's \"before\" $(touch pwned)";
    const struct {
        const char* name;
        bool removed;
        std::optional<QString> pwd;     // what the updater is started with
        std::optional<QString> oldPwd;
    } cases[] = {
        {"the folder is there, reached through a link", false, link, old},
        {"the folder is there, PWD and OLDPWD unset", false, std::nullopt, std::nullopt},
        {"the folder is there, PWD and OLDPWD empty", false, QString(""), QString("")},
        {"the folder is there, PWD names another folder", false, QString("/"), link},
        {"the folder is gone", true, link, old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& file : {target, staged, script}) QFile::remove(file);
        ASSERT_TRUE(writeExecutable(target, oldBytes, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ASSERT_TRUE(writeExecutable(staged, newBytes, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        ASSERT_TRUE(writeAll(script, scriptText().toUtf8()));
        QFile::remove(folder + "/marker-new");
        ASSERT_TRUE(QDir().mkpath(startedIn));
        if (!QFileInfo(link).isSymLink()) ASSERT_TRUE(QFile::link(startedIn, link));
        const QString canonicalStart = QFileInfo(startedIn).canonicalFilePath();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : {std::pair{QString("PWD"), c.pwd}, std::pair{QString("OLDPWD"), c.oldPwd}}) {
            if (value) {
                env.insert(name, *value);
            } else {
                env.remove(name);
            }
            env.insert("ZEQ_USER_" + name, value ? "set:" + *value : QString("unset"));
        }
        // The old copy runs until the folder is in the state the case needs.
        QProcess oldCopy;
        oldCopy.start("/bin/sleep", {"600"});
        ASSERT_TRUE(oldCopy.waitForStarted());
        QProcess sh;
        sh.setWorkingDirectory(startedIn);
        sh.setProcessEnvironment(env);
        sh.start("/bin/sh", QStringList{script, QString::number(oldCopy.processId()), target, staged,
                                        sha256Hex(newBytes), log});
        ASSERT_TRUE(sh.waitForStarted());
        if (c.removed) ASSERT_TRUE(QDir(startedIn).removeRecursively());
        oldCopy.kill();
        ASSERT_TRUE(oldCopy.waitForFinished());
        ASSERT_TRUE(sh.waitForFinished(2 * qttestutil::kHangMs));
        EXPECT_EQ(sh.exitCode(), 0) << readAll(log).constData();
        ASSERT_TRUE(waitForFile(folder + "/marker-new", qttestutil::kHangMs));
        const QStringList started = QString::fromUtf8(readAll(folder + "/marker-new")).split('\n');
        const QString expected = c.removed ? QFileInfo(folder).canonicalFilePath() : canonicalStart;
        EXPECT_TRUE(started.contains("cwd " + expected)) << qPrintable(started.join('\n'));
        QStringList pwds;
        for (const QString& line : started) {
            if (line.startsWith("PWD=") || line.startsWith("OLDPWD=")) pwds << line;
            EXPECT_FALSE(line.startsWith("ZEQ_USER_")) << qPrintable(line);
        }
        if (c.removed) {
            EXPECT_TRUE(pwds.contains("PWD=" + folder)) << qPrintable(pwds.join('\n'));
        } else {
            QStringList given;
            if (c.pwd) given << "PWD=" + *c.pwd;
            if (c.oldPwd) given << "OLDPWD=" + *c.oldPwd;
            pwds.sort();
            given.sort();
            EXPECT_EQ(pwds.join('\n').toStdString(), given.join('\n').toStdString());
        }
    }
    EXPECT_FALSE(QFile::exists(temp.filePath("pwned")));
    EXPECT_FALSE(QFile::exists(startedIn + "/pwned"));
}

TEST_F(UpdaterScript, DigestMismatchCancels) {
    EXPECT_EQ(run(args(sha256Hex(oldBytes))), 1);
    EXPECT_TRUE(readAll(log).contains("Update cancelled: staged AppImage checksum mismatch."));
    EXPECT_EQ(readAll(target), oldBytes);
    EXPECT_FALSE(QFile::exists(target + ".previous"));
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_FALSE(QFile::exists(script));
}

TEST_F(UpdaterScript, ReplacesTheTargetInAFolderWithQuotesAndSubstitutions) {
    ASSERT_TRUE(writeAll(target + ".previous", "an older backup"));
    EXPECT_EQ(run(args(sha256Hex(newBytes))), 0);
    EXPECT_EQ(readAll(target), newBytes);
    EXPECT_EQ(readAll(target + ".previous"), oldBytes);
    EXPECT_TRUE(readAll(log).contains("AppImage replaced; previous version: " +
                                      (target + ".previous").toUtf8()));
    EXPECT_TRUE(waitForFile(folder + "/marker-new", qttestutil::kHangMs));
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_FALSE(QFile::exists(staged + ".previous"));
    EXPECT_FALSE(QFile::exists(script));
    EXPECT_FALSE(QFile::exists(folder + "/pwned"));
    EXPECT_FALSE(QFile::exists(temp.filePath("pwned")));
}

// The service itself in Ready, then asked to install from a process that
// is no AppImage's runtime.
class InstallPreparation : public ServedUpdate {
protected:
    void SetUp() override {
        ServedUpdate::SetUp();
        const QByteArray installer = appImageBytes(4000);
        publish(installer);
        ASSERT_TRUE(writeAll(cached(), installer));
        ASSERT_EQ(check(), UpdateService::Ready);
        target = served.filePath("Old.AppImage");
        ASSERT_TRUE(writeExecutable(target, fakeAppImage(UPDATE_FAKE_OLD), QFile::ReadOwner | QFile::ExeOwner));
    }
    void TearDown() override {
        qunsetenv("APPIMAGE");
        qunsetenv("APPDIR");
        ServedUpdate::TearDown();
    }
    QString target;
};

TEST_F(InstallPreparation, RefusedUnlessStartedFromAnAppImage) {
    const QString thisFolder = QFileInfo("/proc/self/exe").canonicalPath();
    const QString plainElf = served.filePath("plain");
    ASSERT_TRUE(writeAll(plainElf, readAll(UPDATE_FAKE_OLD)));
    struct Case {
        const char* name;
        QString appImage;  // empty: unset
        QString appDir;    // empty: unset
    } cases[] = {
        {"no APPIMAGE", {}, thisFolder},
        {"relative APPIMAGE", "Old.AppImage", thisFolder},
        {"APPIMAGE is a folder", served.path(), thisFolder},
        {"inherited: no APPDIR", target, {}},
        {"inherited: the executable is outside APPDIR", target, served.path()},
        {"target without the type-2 header", plainElf, thisFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.appImage.isEmpty()) qunsetenv("APPIMAGE"); else qputenv("APPIMAGE", QFile::encodeName(c.appImage));
        if (c.appDir.isEmpty()) qunsetenv("APPDIR"); else qputenv("APPDIR", QFile::encodeName(c.appDir));
        EXPECT_FALSE(service->installNow());
        EXPECT_EQ(service->lastError(), QStringLiteral("请从 AppImage 启动程序后再更新。"));
        EXPECT_EQ(service->state(), UpdateService::Ready);
    }
    EXPECT_EQ(QDir(served.path()).entryList({".zelora-update-*"}, QDir::Hidden | QDir::Files).size(), 0);
}

TEST_F(InstallPreparation, NothingOutsideReadyOrWithAChangedInstaller) {
    ASSERT_TRUE(writeAll(cached(), appImageBytes(4000, 9)));
    EXPECT_FALSE(service->installNow());
    EXPECT_TRUE(service->lastError().isEmpty());
    QFile::remove(cached());
    EXPECT_FALSE(service->installNow());
    EXPECT_TRUE(service->lastError().isEmpty());
}

// The whole update in its own process, its environment given back as the
// start-up gives it back: check, a download that drops at 40 %, the
// resumed download, the hand-over that quits, the script. The restarted
// copy runs where the user started the old one, reached through a link,
// with the user's PWD and OLDPWD as they were; in the AppImage's folder
// when that one is gone by the install, which the updater is never handed.
TEST(WholeUpdate, HarnessReplacesItsAppImageAndStartsTheNewOne) {
    updatetest::testApp();
    const struct {
        const char* name;
        bool startFolderGone;
    } cases[] = {{"the start folder is there", false}, {"the start folder is gone by the install", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        const QString servedDir = temp.filePath("served");
        const QString appFolder = temp.filePath("my app's \"folder\"");
        const QString tmp = temp.filePath("tmp");
        // Where the user started the old copy, as the runtime says; the
        // harness itself runs elsewhere.
        const QString startedIn = temp.filePath("started here");
        for (const QString& dir : {servedDir, appFolder, tmp, startedIn}) ASSERT_TRUE(QDir().mkpath(dir));
        // The user's shell reached it through a link: its PWD names the link,
        // the runtime's OWD the folder itself.
        const QString link = temp.filePath("the user's \"link\" $HOME");
        ASSERT_TRUE(QFile::link(startedIn, link));
        const QString owd = QFileInfo(startedIn).canonicalFilePath();
        if (c.startFolderGone) ASSERT_TRUE(QDir(startedIn).removeRecursively());

        const QByteArray oldBytes = fakeAppImage(UPDATE_FAKE_OLD);
        const QByteArray newBytes = fakeAppImage(UPDATE_FAKE_NEW);
        const QString target = appFolder + "/Zelora.AppImage";
        // No execute bit at all: the staged copy still gets owner-execute.
        const auto targetMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        ASSERT_TRUE(writeExecutable(target, oldBytes, targetMode));
        ASSERT_TRUE(writeAll(target + ".previous", "an older backup"));
        ASSERT_TRUE(writeAll(servedDir + "/Zelora-9.9.9.AppImage", newBytes));
        ASSERT_TRUE(writeAll(servedDir + "/latest.json",
                             updatetest::manifestJson("9.9.9", "Zelora-9.9.9.AppImage", newBytes)));

        updatetest::TestHttpServer server(servedDir);
        ServerSwitches drop;
        drop.dropAfterBytes = newBytes.size() * 2 / 5;
        server.setSwitches(drop);

        QProcess harness;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZEQ_UPDATE_BASE_URL", server.baseUrl());
        env.insert("APPIMAGE", target);
        env.insert("APPDIR", QFileInfo(UPDATE_HARNESS).canonicalPath());
        env.insert("ARGV0", "./Zelora.AppImage");
        env.insert("OWD", owd);
        env.insert("PWD", link);
        env.remove("OLDPWD");
        env.insert("XDG_DATA_HOME", temp.filePath("data"));
        env.insert("XDG_CONFIG_HOME", temp.filePath("config"));
        env.insert("TMPDIR", tmp);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("ZEQ_UPDATE_DISABLE");
        // As AppRun and the start-up leave them: the mount's folder first,
        // the start-up's thread count and platform, and the user's values
        // recorded.
        const QString userPath = env.value("PATH");
        env.insert("PATH", env.value("APPDIR") + "/usr/bin:" + userPath);
        env.insert("ZEQ_USER_PATH", "set:" + userPath);
        env.insert("OMP_NUM_THREADS", "1");
        env.insert("ZEQ_USER_OMP_NUM_THREADS", "set:4");
        env.insert("ZEQ_USER_QT_QPA_PLATFORM", "set:wayland");
        env.insert("ZEQ_BLAS_PINNED", "1");
        env.insert("ZEQ_USER_ZEQ_BLAS_PINNED", "unset");
        harness.setProcessEnvironment(env);
        harness.setWorkingDirectory(tmp);
        harness.start(UPDATE_HARNESS);
        ASSERT_TRUE(harness.waitForFinished(40000));
        const QString out = QString::fromUtf8(harness.readAllStandardOutput());
        const QString err = QString::fromUtf8(harness.readAllStandardError());
        ASSERT_EQ(harness.exitStatus(), QProcess::NormalExit) << qPrintable(err);
        EXPECT_EQ(harness.exitCode(), 0) << qPrintable(out) << qPrintable(err);

        EXPECT_TRUE(err.contains("[update] new version 9.9.9 available (local 1.6.1)")) << qPrintable(err);
        const QString kept = QString::number(drop.dropAfterBytes);
        EXPECT_TRUE(out.contains("state failed after " + kept + " bytes")) << qPrintable(out);
        EXPECT_TRUE(out.contains("download 2 starts at " + kept)) << qPrintable(out);
        const auto requests = server.requests();
        QStringList seen;
        for (const auto& request : requests) seen << QString::fromUtf8(request.path + " " + request.range);
        ASSERT_GE(requests.size(), 3) << qPrintable(seen.join(", "));
        EXPECT_EQ(requests.last().range, "bytes=" + kept.toUtf8() + "-") << qPrintable(seen.join(", "));
        EXPECT_EQ(requests.first().path, "/latest.json");

        ASSERT_TRUE(waitForFile(appFolder + "/marker-new", qttestutil::kHangMs));
        // The restarted program runs in the user's environment, not the old one's.
        const QStringList started = QString::fromUtf8(readAll(appFolder + "/marker-new")).split('\n');
        const QString ranIn = c.startFolderGone ? QFileInfo(appFolder).canonicalFilePath() : owd;
        EXPECT_TRUE(started.contains("cwd " + ranIn)) << qPrintable(started.join('\n'));
        for (const QString& variable : {"PATH=" + userPath, QString("OMP_NUM_THREADS=4"),
                                        QString("QT_QPA_PLATFORM=wayland")}) {
            EXPECT_TRUE(started.contains(variable)) << qPrintable(variable);
        }
        if (c.startFolderGone) {
            // As a cd there from the user's folder leaves them.
            EXPECT_TRUE(started.contains("PWD=" + QFileInfo(target).absolutePath())) << qPrintable(started.join('\n'));
            EXPECT_TRUE(started.contains("OLDPWD=" + link)) << qPrintable(started.join('\n'));
        } else {
            EXPECT_TRUE(started.contains("PWD=" + link)) << qPrintable(started.join('\n'));
            for (const QString& line : started) EXPECT_FALSE(line.startsWith("OLDPWD=")) << qPrintable(line);
        }
        for (const QString& line : started) {
            for (const char* name : {"APPIMAGE=", "APPDIR=", "ARGV0=", "OWD=", "ZEQ_BLAS_PINNED=", "ZEQ_USER_"})
                EXPECT_FALSE(line.startsWith(name)) << qPrintable(line);
        }
        EXPECT_EQ(sha256Hex(readAll(target)), sha256Hex(newBytes));
        EXPECT_EQ(readAll(target + ".previous"), oldBytes);
        // The "user" bits are Qt's view of the owner bits for the current user.
        const auto userBits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
        EXPECT_EQ(QFile::permissions(target) & ~userBits, targetMode | QFile::ExeOwner);
        const QByteArray log =
            readAll(temp.filePath("data") + "/Korvane/update_harness/updates/appimage-update.log");
        EXPECT_TRUE(log.contains("AppImage replaced; previous version: " + (target + ".previous").toUtf8()))
            << log.constData();
        EXPECT_TRUE(QDir(appFolder).entryList({".zelora-update-*"}, QDir::Hidden | QDir::Files).isEmpty());
        // The script removes itself as it ends, just after it started the new program.
        EXPECT_TRUE(qttestutil::pumpUntil(
            [&] { return QDir(tmp).entryList({"zelora-updater-*"}, QDir::Files).isEmpty(); },
            qttestutil::kHangMs));
        EXPECT_FALSE(QFile::exists(appFolder + "/marker-old"));
    }
}

}  // namespace
