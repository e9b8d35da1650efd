// The start-up as a subprocess: a probe program runs it with a window that
// reports what start-up set up and quits once shown. The probe prints one
// "image" line each time its main begins, so a re-execution shows as two.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "own_xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What the start-up reads or writes; a case's environment starts without
// them so the runner's own settings cannot leak in.
const char* const kControlledVariables[] = {"ZEQ_BLAS_PINNED",  "ZEQ_SKIP_BLAS_PIN",
                                            "ZEQ_KEEP_DISPLAY", "ZEQ_UPDATE_DISABLE",
                                            "OMP_NUM_THREADS",  "OPENBLAS_NUM_THREADS",
                                            "XDG_CONFIG_HOME",  "ZELORA_DATA_ROOT",
                                            "QT_QPA_PLATFORM",  "PATH",
                                            "FAKE_PYTHON_LOG",  "FAKE_PYTHON_SLEEP",
                                            "FONTCONFIG_FILE",  "FONTCONFIG_PATH",
                                            "DISPLAY",          "QT_IM_MODULE",
                                            "QT_IM_MODULES",    "XMODIFIERS",
                                            "GTK_IM_MODULE",    "LD_LIBRARY_PATH",
                                            "QT_PLUGIN_PATH",   "APPDIR",
                                            "APPIMAGE",         "ARGV0",
                                            "OWD",              "FAKE_PYTHON_ENV"};
// Far beyond a start-up on a busy machine; what runs into it hangs.
constexpr auto kProbeLimit = std::chrono::seconds(300);

struct ProbeRun {
    int exitCode = -1;
    double seconds = 0.0;
    QStringList out;
    QString err;

    QStringList linesStartingWith(const QString& prefix) const {
        QStringList found;
        for (const QString& l : out) {
            if (l.startsWith(prefix)) found << l;
        }
        return found;
    }
    // The value of "env NAME=value" from the shown window.
    QString env(const QString& name) const {
        const QStringList l = linesStartingWith("env " + name + "=");
        return l.size() == 1 ? l.first().mid(5 + name.size()) : QStringLiteral("(missing)");
    }
    // The value of "start NAME=value" of the last image: what its numeric
    // libraries read when they loaded.
    QString started(const QString& name) const {
        const QStringList l = linesStartingWith("start " + name + "=");
        return l.isEmpty() ? QStringLiteral("(missing)") : l.last().mid(7 + name.size());
    }
    QString line(const QString& key) const {
        const QStringList l = linesStartingWith(key + " ");
        return l.size() == 1 ? l.first().mid(key.size() + 1) : QStringLiteral("(missing)");
    }
    std::string dump() const { return (out.join('\n') + "\n--- stderr\n" + err).toStdString(); }
};

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

using Environ = std::map<std::string, std::string>;

// NUL-separated NAME=value entries, as /proc/<pid>/environ and env -0 give
// them, byte for byte.
Environ readEnviron(const QString& path) {
    QFile f(path);
    Environ env;
    if (!f.open(QIODevice::ReadOnly)) return env;
    for (const QByteArray& entry : f.readAll().split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0) env[entry.left(equals).toStdString()] = entry.mid(equals + 1).toStdString();
    }
    return env;
}

// What a program started from the program must not carry: AppRun's and the
// start-up's records and the runtime's variables.
std::vector<std::string> programsOwn(const Environ& env) {
    std::vector<std::string> found;
    for (const auto& [name, value] : env) {
        if (name.rfind("ZEQ_USER_", 0) == 0 || name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" ||
            name == "OWD" || name == "ZEQ_BLAS_PINNED")
            found.push_back(name);
    }
    return found;
}

std::optional<std::string> valueIn(const Environ& env, const std::string& name) {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
}

// As AppRun leaves the environment in an image mounted at `appDir`, for a
// user whose PATH and library path hold a Latin-1 folder name (not UTF-8),
// whose own plug-in folders are set and whose thread count is not.
struct AppRunStart {
    std::string appDir;
    std::string userPath;
    std::string userLibraryPath = "/opt/caf\xe9/lib";
    std::string userPlugins = "/home/u/plugins";
    std::string userPlatformPlugins = "/home/u/platforms";

    std::map<std::string, std::optional<std::string>> env() const {
        return {
            {"PATH", appDir + "/usr/bin:" + userPath},
            {"ZEQ_USER_PATH", "set:" + userPath},
            {"LD_LIBRARY_PATH", appDir + "/usr/lib:" + userLibraryPath},
            {"ZEQ_USER_LD_LIBRARY_PATH", "set:" + userLibraryPath},
            {"QT_PLUGIN_PATH", appDir + "/usr/plugins"},
            {"ZEQ_USER_QT_PLUGIN_PATH", "set:" + userPlugins},
            {"QT_QPA_PLATFORM_PLUGIN_PATH", userPlatformPlugins},
            {"APPDIR", appDir},
            {"APPIMAGE", "/home/u/Zelora.AppImage"},
            {"ARGV0", "./Zelora.AppImage"},
            {"OWD", "/home/u"},
            {"OMP_NUM_THREADS", std::nullopt},
        };
    }
    // What a program started from the program must get of these.
    void expectTheUsersIn(const Environ& started) const {
        expectAllButPluginFoldersIn(started);
        EXPECT_EQ(valueIn(started, "QT_PLUGIN_PATH"), userPlugins);
        EXPECT_EQ(valueIn(started, "QT_QPA_PLATFORM_PLUGIN_PATH"), userPlatformPlugins);
    }
    // What a program a library starts while the application object is made
    // must get: the same, but no plug-in folders, neither the image's nor
    // the user's, which the program's Qt would search before its own.
    void expectTheUsersWhileQtStartsIn(const Environ& started) const {
        expectAllButPluginFoldersIn(started);
        EXPECT_EQ(valueIn(started, "QT_PLUGIN_PATH"), std::nullopt);
        EXPECT_EQ(valueIn(started, "QT_QPA_PLATFORM_PLUGIN_PATH"), std::nullopt);
    }

private:
    void expectAllButPluginFoldersIn(const Environ& started) const {
        EXPECT_EQ(valueIn(started, "PATH"), userPath);
        EXPECT_EQ(valueIn(started, "LD_LIBRARY_PATH"), userLibraryPath);
        EXPECT_EQ(valueIn(started, "OMP_NUM_THREADS"), std::nullopt);
        EXPECT_EQ(valueIn(started, "OPENBLAS_NUM_THREADS"), std::nullopt);
        EXPECT_EQ(programsOwn(started), std::vector<std::string>{});
    }
};

// The session bus's processes (dbus-launch and the daemon it starts) whose
// environment holds STARTUP_TEST_BUS_MARK=`mark`, which finds one case's
// among all of the machine's: by pid, with the name and the environment.
using BusProcesses = std::map<pid_t, std::pair<std::string, Environ>>;
BusProcesses busProcesses(const std::string& mark) {
    BusProcesses found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        const std::string name = readAll(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed().toStdString();
        if (name != "dbus-launch" && name != "dbus-daemon") continue;
        const Environ started = readEnviron(QStringLiteral("/proc/%1/environ").arg(pid));
        if (valueIn(started, "STARTUP_TEST_BUS_MARK") == mark) found[pid] = {name, started};
    }
    return found;
}

std::set<std::string> namesOf(const BusProcesses& bus) {
    std::set<std::string> names;
    for (const auto& [pid, process] : bus) names.insert(process.first);
    return names;
}

// The marked bus once both of its processes are there (or what there is
// after the hang limit).
BusProcesses busOnceUp(const std::string& mark) {
    BusProcesses bus;
    qttestutil::pumpUntil(
        [&] {
            bus = busProcesses(mark);
            return namesOf(bus).size() == 2;
        },
        qttestutil::kHangMs);
    return bus;
}

// `env` on the X server `display` without a session bus named, so that a
// connection to it makes libdbus start one, and marked with `mark`, which
// finds this case's bus processes among all of the machine's.
std::map<std::string, std::optional<std::string>> withoutASessionBus(
    std::map<std::string, std::optional<std::string>> env, const std::string& mark,
    const QString& display) {
    env["STARTUP_TEST_BUS_MARK"] = mark;
    env["ZEQ_KEEP_DISPLAY"] = "1";
    env["DISPLAY"] = ":" + display.toStdString();
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    // libdbus takes a bus socket in the runtime folder over starting one.
    env["XDG_RUNTIME_DIR"] = std::nullopt;
    // As in the other cases on an X server: leaks of the X libraries are not
    // looked at.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:strict_string_checks=0";
    return env;
}

// Ends them: they outlive the program.
void endBus(const BusProcesses& bus, const std::string& mark) {
    for (const auto& [pid, process] : bus) ::kill(pid, SIGTERM);
    EXPECT_TRUE(qttestutil::pumpUntil([&] { return busProcesses(mark).empty(); }, qttestutil::kHangMs));
}

class StartupProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(QDir(tmp_.path()).mkpath("config"));
        ASSERT_TRUE(QDir(tmp_.path()).mkpath("data"));
    }

    QString path(const QString& relative) const { return tmp_.filePath(relative); }

    // Runs `program` (argv[0] as given) with the runner's environment minus
    // the start-up's variables, plus `env` (a null value leaves a variable
    // out, an empty one sets it empty).
    ProbeRun run(const QString& program, const std::map<std::string, std::optional<std::string>>& env,
            const QStringList& args = {}) {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool controlled = false;
            for (const char* name : kControlledVariables) {
                controlled = controlled || entry.rfind(std::string(name) + "=", 0) == 0;
            }
            for (const auto& [name, value] : env) controlled = controlled || entry.rfind(name + "=", 0) == 0;
            if (!controlled) entries.push_back(entry);
        }
        // No update check: the probe quits while a request to the update
        // server would still be under way, whatever the runner has set.
        std::map<std::string, std::optional<std::string>> all = {
            {"ZEQ_UPDATE_DISABLE", "1"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_CONFIG_HOME", path("config").toStdString()},
            {"ZELORA_DATA_ROOT", path("data").toStdString()},
            {"PATH", qEnvironmentVariable("PATH").toStdString()},
        };
        for (const auto& [name, value] : env) all[name] = value;
        for (const auto& [name, value] : all) {
            if (value) entries.push_back(name + "=" + *value);
        }
        std::vector<char*> envp;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argStrings = {program.toStdString()};
        for (const QString& a : args) argStrings.push_back(a.toStdString());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string outPath = path("probe.out").toStdString();
        const std::string errPath = path("probe.err").toStdString();
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ProbeRun r;
        pid_t pid = 0;
        const auto start = Clock::now();
        const int spawned = posix_spawn(&pid, argStrings[0].c_str(), &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        EXPECT_EQ(spawned, 0) << "cannot start " << argStrings[0];
        if (spawned != 0) return r;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (Clock::now() - start > kProbeLimit) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the probe did not quit";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readAll(path("probe.out")).split('\n', Qt::SkipEmptyParts);
        r.err = readAll(path("probe.err"));
        return r;
    }

    QTemporaryDir tmp_;
};

TEST_F(StartupProbe, IdentityLookAndSurfaceFormatAreSetBeforeTheWindowShows) {
    const ProbeRun r = run(ZELORA_STARTUP_PROBE, {{"ZEQ_KEEP_DISPLAY", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    ASSERT_EQ(r.linesStartingWith("shown").size(), 1) << r.dump();
    EXPECT_EQ(r.line("identity"), "new_zelora Korvane 1.6.1");
    EXPECT_EQ(r.line("style").toLower(), "fusion");
    EXPECT_NE(r.line("icon"), "none") << "the icon resource did not load";
    EXPECT_EQ(r.line("format"), "3.3 core swap=1 depth=24 samples=0 shared=1");
    EXPECT_TRUE(r.err.contains("display: ")) << r.dump();

    const std::map<QString, QString> colours = {
        {"Window", "#ff1a1a1a"},       {"WindowText", "#ffd4d4d4"},      {"Base", "#ff222222"},
        {"AlternateBase", "#ff2d2d30"}, {"ToolTipBase", "#ff37373a"},     {"ToolTipText", "#ffffffff"},
        {"Text", "#ffd4d4d4"},         {"Button", "#ff2d2d2d"},          {"ButtonText", "#ffd4d4d4"},
        {"BrightText", "#ffff0000"},   {"Link", "#ff00c4b3"},            {"Highlight", "#ff00c4b3"},
        {"HighlightedText", "#ff1a1a1a"}, {"PlaceholderText", "#ff666666"}};
    // Disabled controls are dimmer; the roles not listed keep the live colour.
    const std::map<QString, QString> disabled = {
        {"WindowText", "#ff5f5f5f"}, {"Text", "#ff5f5f5f"},       {"ButtonText", "#ff5f5f5f"},
        {"Button", "#ff222222"},     {"Base", "#ff1e1e1e"},       {"Highlight", "#ff3a3a3a"},
        {"HighlightedText", "#ff8a8a8a"}, {"Link", "#ff4a6e6a"}, {"PlaceholderText", "#ff444444"}};
    for (const char* group : {"active", "inactive", "disabled"}) {
        for (const auto& [role, colour] : colours) {
            const bool dimmed = QLatin1String(group) == QLatin1String("disabled") && disabled.count(role) != 0;
            EXPECT_EQ(r.line(QStringLiteral("palette %1 %2").arg(QLatin1String(group), role)),
                      (dimmed ? disabled.at(role) : colour) + " solid")
                << group << " " << role.toStdString();
        }
    }
}

TEST_F(StartupProbe, ExitCodeIsTheOneTheApplicationQuitWith) {
    const ProbeRun r = run(ZELORA_STARTUP_PROBE, {{"ZEQ_KEEP_DISPLAY", "1"}}, {"--exit-code", "7"});
    EXPECT_EQ(r.exitCode, 7) << r.dump();
}

// A platform the program has no plugin for, with no X display to start
// through instead: one line and status 1 where Qt would abort. Given as
// the variable or as Qt's -platform argument, which wins over it.
TEST_F(StartupProbe, PlatformNotShippedWithoutADisplayEndsWithOneLine) {
    const struct {
        const char* name;
        const char* variable;
        QStringList args;
        const char* said;
    } cases[] = {
        {"variable", "wayland", {}, "QT_QPA_PLATFORM=wayland: "},
        {"argument over the variable", "offscreen", {"-platform", "wayland-egl"}, "-platform wayland-egl: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = run(ZELORA_STARTUP_PROBE,
                               {{"ZEQ_KEEP_DISPLAY", "1"}, {"QT_QPA_PLATFORM", c.variable}, {"DISPLAY", std::nullopt}},
                               c.args);
        EXPECT_EQ(r.exitCode, 1) << r.dump();
        EXPECT_TRUE(r.linesStartingWith("shown").isEmpty()) << r.dump();
        const QStringList said = r.err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(said.size(), 1) << r.dump();
        EXPECT_TRUE(said.first().startsWith(c.said)) << r.dump();
        EXPECT_TRUE(said.first().contains("X11 only")) << r.dump();
    }
}

// Qt's -platform argument wins over the variable; naming a platform the
// program has no plugin for, with an X display at hand, it starts through
// xcb there and says so once.
TEST_F(StartupProbe, PlatformArgumentNotShippedStartsThroughXcbOnTheDisplay) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    qttestutil::coreApp();  // the server's output is read through the event loop
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    const std::string x = ":" + display.toStdString();
    // As for every test on an X server: the keyboard library's strndup
    // reads past what the strict string check allows. The system's libraries
    // keep caches on X that the leak checker reports (the window tests
    // suppress them by name); leaks are not what this case looks at.
    const ProbeRun r = run(ZELORA_STARTUP_PROBE,
                           {{"ZEQ_KEEP_DISPLAY", "1"}, {"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", x},
                            {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=0"}},
                           {"-platform", "wayland"});
    xvfb.kill();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
    const QString said = QString::fromStdString(
        "-platform wayland: this program runs on X11 only, so it starts through xcb on display " + x);
    EXPECT_EQ(r.err.count(said), 1) << r.dump();
}

// A bare X server resets when its last client leaves, and one started with
// -terminate ends then: the start-up's look at the display must not be that
// last client before Qt's own connection is open.
TEST_F(StartupProbe, LookingAtTheDisplayLeavesABareServerUp) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    qttestutil::coreApp();  // the server's output is read through the event loop
    for (const char* platform : {"xcb", ""}) {
        SCOPED_TRACE(std::string("QT_QPA_PLATFORM=") + platform);
        QProcess xvfb;
        const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"),
                                                      {QStringLiteral("-terminate")});
        ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
        // As in the tests above: leaks of the X libraries are not looked at.
        const ProbeRun r = run(
            ZELORA_STARTUP_PROBE,
            {{"ZEQ_KEEP_DISPLAY", "1"}, {"QT_QPA_PLATFORM", platform},
             {"DISPLAY", ":" + display.toStdString()},
             {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=0"}});
        xvfb.kill();
        xvfb.waitForFinished(5000);
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
    }
}

// Qt's default platform, or xcb asked for, with no X display that answers
// (an ssh session without X, a console, a display number nobody serves):
// one line and status 1 where Qt would abort. A blank platform counts as
// unset.
TEST_F(StartupProbe, XcbWithoutAnXDisplayEndsWithOneLine) {
    const struct {
        const char* name;
        std::optional<std::string> platform;
        std::optional<std::string> display;
        QStringList args;
    } cases[] = {
        {"platform and DISPLAY unset", std::nullopt, std::nullopt, {}},
        {"xcb, DISPLAY empty", "xcb", "", {}},
        {"blank platform", " ", std::nullopt, {}},
        {"a display nobody serves", std::nullopt, ":987", {}},
        {"-display nobody serves over a DISPLAY", "xcb", ":0", {"-display", ":987"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun r = run(
            ZELORA_STARTUP_PROBE,
            {{"ZEQ_KEEP_DISPLAY", "1"}, {"QT_QPA_PLATFORM", c.platform}, {"DISPLAY", c.display}},
            c.args);
        EXPECT_EQ(r.exitCode, 1) << r.dump();
        EXPECT_TRUE(r.linesStartingWith("shown").isEmpty()) << r.dump();
        const QStringList said = r.err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(said.size(), 1) << r.dump();
        EXPECT_TRUE(said.first().contains("X11 only")) << r.dump();
    }
}

// An authorization file as X clients and servers read it: one entry for
// every address (the "wild" family) of display `number`, with a
// MIT-MAGIC-COOKIE-1 of `cookie`; none with an empty cookie.
bool writeAuthority(const QString& path, const QString& number, const QByteArray& cookie) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (cookie.isEmpty()) return true;
    const auto field = [&file](const QByteArray& bytes) {
        const char length[2] = {static_cast<char>(bytes.size() >> 8),
                                static_cast<char>(bytes.size() & 0xff)};
        file.write(length, 2);
        file.write(bytes);
    };
    file.write("\xff\xff", 2);
    field({});
    field(number.toLatin1());
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    return file.flush();
}

// An X server that answers but refuses this user (it wants a cookie the
// user's authorization file lacks): one line with the server's reason, not
// that the display does not answer, and not a second line from the X
// library. The right cookie starts.
TEST_F(StartupProbe, XServerThatRefusesThisUserEndsWithOneLineSayingWhy) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    qttestutil::coreApp();  // the server's output is read through the event loop
    const QByteArray cookie = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // The server reads its cookie from the file at its start, before the
    // display's number is known: an entry for any number.
    ASSERT_TRUE(writeAuthority(path("server-auth"), QString(), cookie));
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"),
                                                  {QStringLiteral("-auth"), path("server-auth")});
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    const std::string x = ":" + display.toStdString();
    const struct {
        const char* name;
        QByteArray cookie;  // in the user's authorization file; empty: none
        bool starts;
    } cases[] = {
        {"no cookie", {}, false},
        {"a wrong cookie", QByteArray::fromHex("ffeeddccbbaa99887766554433221100"), false},
        {"the right cookie", cookie, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeAuthority(path("user-auth"), display, c.cookie));
        // As in the tests above: leaks of the X libraries are not looked at.
        const ProbeRun r =
            run(ZELORA_STARTUP_PROBE,
                {{"ZEQ_KEEP_DISPLAY", "1"},
                 {"QT_QPA_PLATFORM", std::nullopt},
                 {"DISPLAY", x},
                 {"XAUTHORITY", path("user-auth").toStdString()},
                 {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=0"}});
        if (c.starts) {
            EXPECT_EQ(r.exitCode, 0) << r.dump();
            EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.dump();
        EXPECT_TRUE(r.linesStartingWith("shown").isEmpty()) << r.dump();
        const QStringList said = r.err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(said.size(), 1) << r.dump();
        const QString refused = QString::fromStdString(
            "this program runs on X11 only, and the X display " + x + " refuses this user: ");
        EXPECT_TRUE(said.first().startsWith(refused)) << r.dump();
        EXPECT_GT(said.first().size(), refused.size()) << "no reason given\n" << r.dump();
    }
    xvfb.kill();
    xvfb.waitForFinished(5000);
}

// Qt's xcb plugin takes "-display <name>" over DISPLAY, and so does the
// look at the display before it: a live display asked for starts whatever
// DISPLAY names, and a dead one asked for is the one the line names.
TEST_F(StartupProbe, TheDisplayArgumentIsTheDisplayLookedAt) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    qttestutil::coreApp();  // the server's output is read through the event loop
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    const QString live = QStringLiteral(":") + display;
    const QString dead = QStringLiteral(":987");
    const struct {
        const char* name;
        QString display;  // DISPLAY
        QStringList args;
        bool starts;
    } cases[] = {
        {"a live -display over a dead DISPLAY",
         dead,
         {QStringLiteral("-display"), live, QStringLiteral("--exit-code"), QStringLiteral("0")},
         true},
        {"a dead -display over a live DISPLAY",
         live,
         {QStringLiteral("--exit-code"), QStringLiteral("0"), QStringLiteral("-display"), dead},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As in the tests above: leaks of the X libraries are not looked at.
        const ProbeRun r =
            run(ZELORA_STARTUP_PROBE,
                {{"ZEQ_KEEP_DISPLAY", "1"},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"DISPLAY", c.display.toStdString()},
                 {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=0"}},
                c.args);
        if (c.starts) {
            EXPECT_EQ(r.exitCode, 0) << r.dump();
            EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
            EXPECT_FALSE(r.err.contains("X11 only")) << r.dump();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.dump();
        EXPECT_EQ(r.err.split('\n', Qt::SkipEmptyParts),
                  QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb: this program runs on X11 "
                                             "only, and the X display %1 does not answer")
                                  .arg(dead)})
            << r.dump();
    }
    xvfb.kill();
    xvfb.waitForFinished(5000);
}

// What start-up changes it records first: what the program starts outside
// gets the user's values back, and no records.
TEST_F(StartupProbe, WhatStartupChangesIsGivenBackToWhatItStarts) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    qttestutil::coreApp();  // the server's output is read through the event loop
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    // As in the -platform case on an X server: the keyboard library and the
    // system's caches are not what this case looks at.
    const ProbeRun r =
        run(ZELORA_STARTUP_PROBE,
            {{"ZEQ_KEEP_DISPLAY", "1"},
             {"QT_QPA_PLATFORM", "wayland"},
             {"DISPLAY", ":" + display.toStdString()},
             {"OMP_NUM_THREADS", ""},
             {"XMODIFIERS", "@im=ibus"},
             {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:strict_string_checks=0"}});
    xvfb.kill();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    const struct {
        const char* name;
        const char* user;
    } expected[] = {
        {"ZEQ_BLAS_PINNED", "(unset)"},      {"OMP_NUM_THREADS", ""},
        {"OPENBLAS_NUM_THREADS", "(unset)"}, {"QT_QPA_PLATFORM", "wayland"},
        {"QT_IM_MODULE", "(unset)"},
    };
    // The numeric libraries loaded with the program's thread counts and Qt
    // started on xcb; the process itself holds the user's values since.
    EXPECT_EQ(r.started("ZEQ_BLAS_PINNED"), "1") << r.dump();
    EXPECT_EQ(r.started("OMP_NUM_THREADS"), "1") << r.dump();
    EXPECT_EQ(r.started("OPENBLAS_NUM_THREADS"), "1") << r.dump();
    EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
    for (const auto& e : expected) {
        EXPECT_EQ(r.env(e.name), e.user) << r.dump();
        EXPECT_EQ(r.linesStartingWith(QStringLiteral("user %1=").arg(e.name)),
                  QStringList{QStringLiteral("user %1=%2").arg(e.name, e.user)})
            << r.dump();
    }
    EXPECT_EQ(r.line("user records"), "0") << r.dump();
}

// Started as AppRun starts it, the program gives its process back to the
// user's values: a plain start with the process's own environment after the
// application object gets them byte for byte, Latin-1 folder names
// included, in the values AppRun changed and in its records.
TEST_F(StartupProbe, AChildStartedWithTheProcessEnvironmentGetsTheUsersValues) {
    AppRunStart start;
    start.appDir = path("mnt").toStdString();
    start.userPath = "/home/caf\xe9/bin:" + qEnvironmentVariable("PATH").toStdString();
    auto env = start.env();
    env["ZEQ_KEEP_DISPLAY"] = "1";
    const QString childEnviron = path("child.environ");
    const ProbeRun r = run(ZELORA_STARTUP_PROBE, env, {"--child-environ", childEnviron});
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    ASSERT_EQ(r.line("child"), "ran") << r.dump();
    // Qt had the program's platform all the same.
    EXPECT_EQ(r.line("platform"), "offscreen") << r.dump();
    const Environ started = readEnviron(childEnviron);
    start.expectTheUsersIn(started);
    EXPECT_EQ(valueIn(started, "QT_QPA_PLATFORM"), "offscreen");
}

// Without a session bus address (ssh -X, a bare X session) a connection to
// the session bus makes libdbus start dbus-launch, which starts a bus daemon;
// both outlive the program. They must get the user's environment, nothing
// that leads into the image.
TEST_F(StartupProbe, TheSessionBusStartedOnABareServerGetsTheUsersEnvironment) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty())
        GTEST_SKIP() << "no dbus-launch (dbus-x11)";
    qttestutil::coreApp();  // the server's output is read through the event loop
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    AppRunStart start;
    start.appDir = path("mnt").toStdString();
    start.userPath = qEnvironmentVariable("PATH").toStdString();
    const std::string mark = path("bus-mark").toStdString();
    auto env = withoutASessionBus(start.env(), mark, display);
    env["QT_QPA_PLATFORM"] = "xcb";
    const ProbeRun r = run(ZELORA_STARTUP_PROBE, env, {"--session-bus"});

    const BusProcesses bus = busOnceUp(mark);
    for (const auto& [pid, process] : bus) {
        SCOPED_TRACE(process.first);
        start.expectTheUsersIn(process.second);
        EXPECT_EQ(valueIn(process.second, "QT_QPA_PLATFORM"), "xcb");
    }
    endBus(bus, mark);
    xvfb.kill();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(r.line("session-bus"), "connected=1") << r.dump();
    EXPECT_EQ(namesOf(bus), (std::set<std::string>{"dbus-daemon", "dbus-launch"}));
}

// fcitx's input-method plug-in asks for the session bus while the
// application object is made: without a bus address (ssh -X, a bare X
// session, with XMODIFIERS=@im=fcitx as Chinese desktops set it) libdbus
// starts one then, which outlives the program. It gets the user's
// environment but for the platform and input method the program chose for
// Qt, and no plug-in folders: no records, nothing that leads into the image.
TEST_F(StartupProbe, TheSessionBusAnInputMethodStartsWhileQtStartsGetsTheUsersEnvironment) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty())
        GTEST_SKIP() << "no dbus-launch (dbus-x11)";
    // The system's Qt, which the probe runs on, finds it in its own plug-in
    // folder, as the bundled one finds its copy through qt.conf.
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                           "/platforminputcontexts/libfcitx5platforminputcontextplugin.so";
    ASSERT_TRUE(QFileInfo(plugin).isFile()) << plugin.toStdString() << " (scripts/install-deps.sh)";
    qttestutil::coreApp();  // the server's output is read through the event loop
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    AppRunStart start;
    start.appDir = path("mnt").toStdString();
    start.userPath = qEnvironmentVariable("PATH").toStdString();
    const std::string mark = path("bus-mark").toStdString();
    auto env = withoutASessionBus(start.env(), mark, display);
    // A platform the program has no plug-in for: the start-up chooses xcb
    // for Qt.
    env["QT_QPA_PLATFORM"] = "wayland";
    env["XMODIFIERS"] = "@im=fcitx";
    const ProbeRun r = run(ZELORA_STARTUP_PROBE, env);

    const BusProcesses bus = busOnceUp(mark);
    for (const auto& [pid, process] : bus) {
        SCOPED_TRACE(process.first);
        start.expectTheUsersWhileQtStartsIn(process.second);
        EXPECT_EQ(valueIn(process.second, "XMODIFIERS"), "@im=fcitx");
        EXPECT_EQ(valueIn(process.second, "QT_IM_MODULE"), "fcitx");
        EXPECT_EQ(valueIn(process.second, "QT_QPA_PLATFORM"), "xcb");
    }
    endBus(bus, mark);
    xvfb.kill();
    xvfb.waitForFinished(5000);
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(r.line("platform"), "xcb") << r.dump();
    // Once the application object is made the process holds the user's.
    EXPECT_EQ(r.env("QT_IM_MODULE"), "(unset)") << r.dump();
    EXPECT_EQ(r.env("QT_QPA_PLATFORM"), "wayland") << r.dump();
    EXPECT_EQ(namesOf(bus), (std::set<std::string>{"dbus-daemon", "dbus-launch"}));
}

// Only the integer 1 in ZEQ_SKIP_BLAS_PIN, the user's setting, or in the
// program's own mark ZEQ_BLAS_PINNED with its record leaves the process
// alone; anything else pins the thread counts and re-executes once,
// keeping thread counts already given. Either way the process keeps its
// name, and what it starts gets the user's thread counts. An older copy set
// the counts to 1 only where they were unset or empty, beside its mark
// without a record: such a count of 1 was not the user's, any other was.
TEST_F(StartupProbe, NumericThreadPinningReExecutesOnceUnlessAlreadyPinned) {
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        Env env;
        int images;
        const char* pinned;
        const char* omp;
        const char* openblas;
        // What a program started from the program gets.
        const char* givenOmp;
        const char* givenOpenblas;
    };
    const Case cases[] = {
        {"pinned 1", {{"ZEQ_BLAS_PINNED", "1"}, {"ZEQ_USER_ZEQ_BLAS_PINNED", "unset"}}, 1, "1", "(unset)", "(unset)",
         "(unset)", "(unset)"},
        {"pinned 0x1 parses as 1", {{"ZEQ_BLAS_PINNED", "0x1"}, {"ZEQ_USER_ZEQ_BLAS_PINNED", "unset"}}, 1, "0x1",
         "(unset)", "(unset)", "(unset)", "(unset)"},
        // An older copy's updater passed on its settings without records:
        // they are its, and pinning happens again.
        {"an older copy's pinned 1", {{"ZEQ_BLAS_PINNED", "1"}}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"an older copy's thread counts",
         {{"ZEQ_BLAS_PINNED", "1"}, {"OMP_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "1"}}, 2, "1", "1", "1",
         "(unset)", "(unset)"},
        // Beside the mark without its record, counts the older copy did not
        // set: the user's, as a user who sets the mark by hand has them.
        {"the user's counts beside a mark without its record",
         {{"ZEQ_BLAS_PINNED", "1"}, {"OMP_NUM_THREADS", "4"}, {"OPENBLAS_NUM_THREADS", "4"}}, 2, "1", "4", "4",
         "4", "4"},
        {"an older copy's count of 1 beside the user's",
         {{"ZEQ_BLAS_PINNED", "1"}, {"OMP_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "6"}}, 2, "1", "1", "6",
         "(unset)", "6"},
        {"an older copy left no count empty", {{"ZEQ_BLAS_PINNED", "1"}, {"OMP_NUM_THREADS", ""}}, 2, "1", "1", "1",
         "", "(unset)"},
        {"skip 1", {{"ZEQ_SKIP_BLAS_PIN", "1"}}, 1, "(unset)", "(unset)", "(unset)", "(unset)", "(unset)"},
        {"skip 1 with the user's counts",
         {{"ZEQ_SKIP_BLAS_PIN", "1"}, {"OMP_NUM_THREADS", "4"}, {"OPENBLAS_NUM_THREADS", "2"}}, 1, "(unset)", "4",
         "2", "4", "2"},
        {"nothing set", {}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"pinned 2", {{"ZEQ_BLAS_PINNED", "2"}}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"pinned a word", {{"ZEQ_BLAS_PINNED", "yes"}}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"pinned empty", {{"ZEQ_BLAS_PINNED", ""}}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"skip 2", {{"ZEQ_SKIP_BLAS_PIN", "2"}}, 2, "1", "1", "1", "(unset)", "(unset)"},
        {"omp 4 kept", {{"OMP_NUM_THREADS", "4"}}, 2, "1", "4", "1", "4", "(unset)"},
        {"omp empty counts as unset", {{"OMP_NUM_THREADS", ""}, {"OPENBLAS_NUM_THREADS", "3"}}, 2, "1", "1", "3", "",
         "3"},
    };
    const QString childEnviron = path("child.environ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["ZEQ_KEEP_DISPLAY"] = "1";
        QFile::remove(childEnviron);
        const ProbeRun r = run(ZELORA_STARTUP_PROBE, env, {"--child-environ", childEnviron});
        ASSERT_EQ(r.exitCode, 0) << r.dump();
        const QStringList images = r.linesStartingWith("image ");
        EXPECT_EQ(images.size(), c.images) << r.dump();
        if (images.size() == 2) EXPECT_EQ(images[0], images[1]) << "a re-execution keeps the process";
        // Known by its file's name, not by the "exe" of the path it was
        // re-executed through.
        EXPECT_EQ(r.line("comm").toStdString(),
                  QFileInfo(ZELORA_STARTUP_PROBE).fileName().left(15).toStdString())
            << r.dump();
        EXPECT_EQ(r.started("ZEQ_BLAS_PINNED"), c.pinned);
        EXPECT_EQ(r.started("OMP_NUM_THREADS"), c.omp);
        EXPECT_EQ(r.started("OPENBLAS_NUM_THREADS"), c.openblas);
        ASSERT_EQ(r.line("child"), "ran") << r.dump();
        const Environ given = readEnviron(childEnviron);
        EXPECT_EQ(valueIn(given, "OMP_NUM_THREADS").value_or("(unset)"), c.givenOmp);
        EXPECT_EQ(valueIn(given, "OPENBLAS_NUM_THREADS").value_or("(unset)"), c.givenOpenblas);
        EXPECT_EQ(programsOwn(given), std::vector<std::string>{});
    }
}

// The display refresh script: looked up only beside the executable itself
// (never beside the program path as typed), run once with python3, ended
// when it runs too long, and not at all when ZEQ_KEEP_DISPLAY is set.
class RefreshScript : public StartupProbe {
protected:
    static constexpr const char* kScript = "prefer_high_refresh.py";

    void SetUp() override {
        StartupProbe::SetUp();
        ASSERT_TRUE(QDir(tmp_.path()).mkpath("real/bin"));
        ASSERT_TRUE(QDir(tmp_.path()).mkpath("link"));
        ASSERT_TRUE(QDir(tmp_.path()).mkpath("fakebin"));
        ASSERT_TRUE(QFile::copy(ZELORA_STARTUP_PROBE, path("real/bin/startup_probe")));
        ASSERT_TRUE(QFile::link(path("real/bin/startup_probe"), path("link/startup_probe")));
        // Records its argument, on request its environment, and, on
        // request, the pid of a sleeping child it waits for; ending the
        // script must end that child too.
        QFile python(path("fakebin/python3"));
        ASSERT_TRUE(python.open(QIODevice::WriteOnly));
        python.write("#!/bin/sh\n"
                     "echo \"$1\" >> \"$FAKE_PYTHON_LOG\"\n"
                     "if [ -n \"$FAKE_PYTHON_ENV\" ]; then env -0 > \"$FAKE_PYTHON_ENV\"; fi\n"
                     "if [ -n \"$FAKE_PYTHON_SLEEP\" ]; then\n"
                     "  sleep \"$FAKE_PYTHON_SLEEP\" &\n"
                     "  echo \"child $!\" >> \"$FAKE_PYTHON_LOG\"\n"
                     "  wait\n"
                     "fi\n");
        python.close();
        ASSERT_TRUE(python.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    void placeScript(const QString& folder) {
        ASSERT_TRUE(QDir(tmp_.path()).mkpath(folder));
        QFile script(path(folder + "/" + kScript));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("print('stand-in')\n");
    }

    std::map<std::string, std::optional<std::string>> env(const char* sleepS = nullptr) const {
        std::map<std::string, std::optional<std::string>> e = {
            {"PATH", (path("fakebin") + ":" + qEnvironmentVariable("PATH")).toStdString()},
            {"FAKE_PYTHON_LOG", path("python.log").toStdString()},
        };
        if (sleepS) e["FAKE_PYTHON_SLEEP"] = sleepS;
        return e;
    }

    // The script paths python3 was given, in order.
    QStringList scriptsRun() const {
        QStringList runs;
        for (const QString& l : readAll(path("python.log")).split('\n', Qt::SkipEmptyParts)) {
            if (!l.startsWith("child ")) runs << l;
        }
        return runs;
    }
    std::optional<pid_t> sleepingChild() const {
        for (const QString& l : readAll(path("python.log")).split('\n', Qt::SkipEmptyParts)) {
            if (l.startsWith("child ")) return static_cast<pid_t>(l.mid(6).toInt());
        }
        return std::nullopt;
    }
};

bool processEnded(pid_t pid) {
    // Gone, or a zombie nobody reaped yet (no init reaping in a container).
    const QString stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty()) return true;
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) == "Z";
}

TEST_F(RefreshScript, BesideTheExecutableRunsOnceAndIsEndedAfterFiveSeconds) {
    placeScript("real/bin/tools");
    // No pinning variables: the re-executed image must not run it again.
    // The script outlasts the probe's limit: a start-up that waited for it
    // to its end would not quit by itself.
    const ProbeRun r = run(path("real/bin/startup_probe"), env("600"));
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(scriptsRun(), QStringList{path("real/bin/tools/prefer_high_refresh.py")});
    EXPECT_EQ(r.linesStartingWith("shown").size(), 1) << "start-up goes on after the script";
    EXPECT_GE(r.seconds, 5.0);
    const auto child = sleepingChild();
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(processEnded(*child)) << "what the script started outlived it";
}

TEST_F(RefreshScript, LookUpFollowsTheExecutableNotTheProgramPath) {
    struct Case {
        const char* name;
        QStringList scriptFolders;
        const char* program;
        QStringList expected;
        bool keepDisplayEmpty;
    };
    const Case cases[] = {
        {"one folder up from the executable", {"real/tools"}, "real/bin/startup_probe",
         {path("real/bin/../tools/prefer_high_refresh.py")}, false},
        {"only beside the program path", {"link/tools"}, "link/startup_probe", {}, false},
        {"beside both: the executable's", {"link/tools", "real/bin/tools"}, "link/startup_probe",
         {path("real/bin/tools/prefer_high_refresh.py")}, false},
        {"closest candidate first", {"real/tools", "real/bin/tools"}, "real/bin/startup_probe",
         {path("real/bin/tools/prefer_high_refresh.py")}, false},
        {"ZEQ_KEEP_DISPLAY empty", {"real/bin/tools"}, "real/bin/startup_probe", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"real/tools", "real/bin/tools", "link/tools"}) QDir(path(folder)).removeRecursively();
        QFile::remove(path("python.log"));
        for (const QString& folder : c.scriptFolders) placeScript(folder);
        auto e = env();
        e["ZEQ_BLAS_PINNED"] = "1";
        if (c.keepDisplayEmpty) e["ZEQ_KEEP_DISPLAY"] = "";
        const ProbeRun r = run(path(c.program), e);
        ASSERT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_EQ(scriptsRun(), c.expected);
    }
}

// The script runs before the application object, while the process still
// holds Qt's values for the program: it gets the user's environment all the
// same, the platform the program changed and the records included.
TEST_F(RefreshScript, RunsWithTheUsersEnvironment) {
    placeScript("real/bin/tools");
    AppRunStart start;
    start.appDir = path("mnt").toStdString();
    start.userPath = env().at("PATH").value();
    auto e = start.env();
    e["FAKE_PYTHON_LOG"] = path("python.log").toStdString();
    e["FAKE_PYTHON_ENV"] = path("python.environ").toStdString();
    // As a platform the start-up changed for the program leaves it.
    e["QT_QPA_PLATFORM"] = "offscreen";
    e["ZEQ_USER_QT_QPA_PLATFORM"] = "set:wayland";
    const ProbeRun r = run(path("real/bin/startup_probe"), e);
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_EQ(scriptsRun(), QStringList{path("real/bin/tools/prefer_high_refresh.py")});
    const Environ script = readEnviron(path("python.environ"));
    start.expectTheUsersIn(script);
    EXPECT_EQ(valueIn(script, "QT_QPA_PLATFORM"), "wayland");
}

// Chinese labels on the fonts a system has, the package's layout around the
// program (usr/bin beside usr/share/fonts): a fontconfig that knows a Latin
// font only, as on a bare or Western desktop, draws them with the font the
// package carries, and in boxes without it; a system with a Chinese font of
// its own keeps drawing with that one.
TEST_F(StartupProbe, ChineseLabelsDrawWithTheSystemsFontOrTheBundledOne) {
    ASSERT_TRUE(QFileInfo(ZELORA_CJK_FONT_FILE).isFile())
        << ZELORA_CJK_FONT_FILE << " (scripts/install-deps.sh)";
    ASSERT_TRUE(QDir(path("app/usr/bin")).mkpath("."));
    ASSERT_TRUE(QFile::copy(ZELORA_STARTUP_PROBE, path("app/usr/bin/startup_probe")));
    const QString kBundledFamily = QStringLiteral("Droid Sans Fallback");
    const QString bundled =
        path("app/usr/share/fonts/") + QFileInfo(ZELORA_CJK_FONT_FILE).fileName();
    const struct {
        const char* name;
        QStringList fontFolders;
        bool bundledFont;  // beside the program
        bool added;        // among the application's fonts
        QString families;  // a prefix of each glyph run's family
        bool drawn;
    } cases[] = {
        {"Latin fonts only", {ZELORA_LATIN_FONT_DIR}, true, true, kBundledFamily, true},
        {"Latin fonts only, nothing bundled",
         {ZELORA_LATIN_FONT_DIR},
         false,
         false,
         "DejaVu",
         false},
        {"a Chinese font on the system",
         {ZELORA_LATIN_FONT_DIR, ZELORA_SYSTEM_CJK_FONT_DIR},
         true,
         false,
         "Noto Sans CJK",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("app/usr/share")).removeRecursively();
        if (c.bundledFont) {
            ASSERT_TRUE(QDir(path("app/usr/share/fonts")).mkpath("."));
            ASSERT_TRUE(QFile::copy(ZELORA_CJK_FONT_FILE, bundled));
        }
        QByteArray config =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
        for (const QString& folder : c.fontFolders)
            config += "  <dir>" + folder.toUtf8() + "</dir>\n";
        config +=
            "  <cachedir>" + path("fontconfig-cache").toUtf8() + "</cachedir>\n</fontconfig>\n";
        QFile file(path("fonts.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(config), config.size());
        file.close();

        const ProbeRun r =
            run(path("app/usr/bin/startup_probe"),
                {{"ZEQ_KEEP_DISPLAY", "1"}, {"FONTCONFIG_FILE", path("fonts.conf").toStdString()}});
        ASSERT_EQ(r.exitCode, 0) << r.dump();
        const QString line = r.line("chinese");
        const QRegularExpression pattern(
            QStringLiteral("^families=(.*) boxes=(\\d+) distinct=(\\d+) of (\\d+)$"));
        const QRegularExpressionMatch m = pattern.match(line);
        ASSERT_TRUE(m.hasMatch()) << r.dump();
        for (const QString& family : m.captured(1).split(QLatin1Char(','))) {
            EXPECT_TRUE(family.startsWith(c.families)) << line.toStdString();
        }
        EXPECT_EQ(r.line("chinese-fonts").split(',').contains(kBundledFamily), c.added)
            << r.line("chinese-fonts").toStdString();
        if (c.drawn) {
            EXPECT_EQ(m.captured(2), "0") << line.toStdString();
            EXPECT_EQ(m.captured(3), m.captured(4))
                << "characters that look alike are boxes: " << line.toStdString();
        } else {
            EXPECT_NE(m.captured(2), "0") << line.toStdString();
            EXPECT_EQ(m.captured(3), "1") << line.toStdString();
        }
    }
}

}  // namespace
