// The automatic run from the environment: the program's start-up (with the
// console status window) against simulated gloves in this process, judged by
// its log lines, their times and its exit code; the refusals and the run-time parsing in process.

#include "live_controller_support.h"

#include <zeq/app_shell.h>
#include <zeq/auto_run.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>

namespace {

using apptest::ScopedAppEnvironment;

// AutoEnv and AutoRunProgram::run both walk this list to clear the automatic-run variables, so a
// value from the surrounding shell cannot reach a case. A variable left out of the list is neither
// set by AutoEnv nor removed from the child's environment.
const char* const kAutoVariables[] = {"ZEQ_AUTO_LEFT",   "ZEQ_AUTO_RIGHT", "ZEQ_AUTO_COM",
                                      "ZEQ_AUTO_SECONDS", "ZEQ_AUTO_RECORD", "ZEQ_AUTO_STORAGE",
                                      "ZEQ_AUTO_USER"};

// Sets the automatic-run variables for one scope (null: unset).
class AutoEnv {
public:
    // The loop goes over kAutoVariables, not over the map, so a name that the map lacks is unset
    // just like one mapped to null, and a key outside the list is ignored. An empty QByteArray
    // still sets the variable, which the run-time cases tell apart from an absent one.
    explicit AutoEnv(const std::map<std::string, std::optional<QByteArray>>& values) {
        for (const char* name : kAutoVariables) {
            const auto it = values.find(name);
            if (it != values.end() && it->second) {
                qputenv(name, *it->second);
            } else {
                qunsetenv(name);
            }
        }
    }
    ~AutoEnv() {
        // Earlier values are not put back: after the scope all the listed variables are unset.
        for (const char* name : kAutoVariables) qunsetenv(name);
    }
};

TEST(AutoRunSeconds, TheRunTimeIsReadSafely) {
    // An absent variable gives 12, while text that is no number, an empty value or a negative one
    // gives 0. The upper limit is (2147483647 - 1500) / 1000 = 2147482, the largest number of
    // seconds for which seconds * 1000 + 1500 still fits an int (2147483500).
    const struct {
        std::optional<QByteArray> value;
        int seconds;
    } cases[] = {
        {std::nullopt, 12}, {QByteArray(""), 0},  {QByteArray("soon"), 0},
        {QByteArray("-5"), 0}, {QByteArray("4"), 4}, {QByteArray(" 7 "), 7},
        {QByteArray("99999999999"), (INT_MAX - 1500) / 1000},
    };
    for (const auto& tc : cases) {
        AutoEnv env({{"ZEQ_AUTO_SECONDS", tc.value}});
        EXPECT_EQ(zeq::autoRunSeconds(), tc.seconds) << (tc.value ? tc.value->constData() : "(absent)");
    }
}

// In process: the hook with the variables of a case, and what it changed.
class AutoRunHook : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body makes its AppShell and destroyed after
    // that shell is gone.
    ScopedAppEnvironment env_;
};

TEST_F(AutoRunHook, WithoutAPortNothingIsChangedOrScheduled) {
    AutoEnv env({{"ZEQ_AUTO_SECONDS", QByteArray("0")}, {"ZEQ_AUTO_USER", QByteArray("someone")}});
    zeq::AppShell shell;
    // The collector is attached before the hook is called, so lines the hook logs at once are
    // caught as well.
    apptest::LogCollector log(shell.controller);
    const zeq::AppState before = shell.controller.state();
    zeq::scheduleAutoRun(shell);
    // The seconds are 0 here, and the limit in the run-time test leaves 1500 ms on top of the
    // seconds, so 1800 ms of event loop would let a wrongly scheduled stop show itself.
    apptest::pumpFor(1800);
    EXPECT_TRUE(shell.controller.currentUser().isEmpty());
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
    EXPECT_EQ(shell.controller.state().leftPort, before.leftPort);
    // The port must be missing from the stored settings too, not only unchanged in the
    // controller's state.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("connection/left_port")));
}

TEST_F(AutoRunHook, AnInvalidUserIsReportedAndNothingScheduled) {
    // A port is given, so the hook gets past the check of the test above and it is the user name
    // that ends it.
    AutoEnv env({{"ZEQ_AUTO_COM", QByteArray("/dev/ttyUSB7")},
                 {"ZEQ_AUTO_SECONDS", QByteArray("0")},
                 {"ZEQ_AUTO_USER", QByteArray("../escape")}});
    // A message handler is a plain function pointer, so the lambda may capture nothing and needs a
    // static list. The list outlives the test, hence the clear for a repeated run in one process.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    zeq::AppShell shell;
    apptest::LogCollector log(shell.controller);
    zeq::scheduleAutoRun(shell);
    apptest::pumpFor(1800);
    // Restored ahead of the assertions, because a failing ASSERT_EQ returns at once and would
    // leave the handler installed for later tests.
    qInstallMessageHandler(previous);
    // The handler was installed before the shell was built, so a warning from its construction
    // would also raise this count.
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("ZEQ_AUTO login failed: "))) << warnings[0].toStdString();
    // Some reason has to follow the prefix; its wording is left open.
    EXPECT_GT(warnings[0].size(), QStringLiteral("ZEQ_AUTO login failed: ").size());
    EXPECT_TRUE(shell.controller.currentUser().isEmpty());
    EXPECT_TRUE(shell.controller.state().leftPort.isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("stopSession()")));
}

// The program's output lines with the time each arrived, from its start.
struct TimedRun {
    struct Line {
        QString text;
        qint64 atMs;
    };
    // Kept in order of arrival, which is why firstAt can stop at its first match.
    std::vector<Line> lines;
    int exitCode = -1;
    bool exitedNormally = false;
    qint64 exitedAtMs = -1;

    // Gives -1 when no line matches. Callers check for >= 0 before they compare times, since -1
    // would pass as "earlier than" any real time.
    qint64 firstAt(const std::function<bool(const QString&)>& match) const {
        for (const Line& l : lines) {
            if (match(l.text)) return l.atMs;
        }
        return -1;
    }
    qint64 at(const QString& prefix) const {
        return firstAt([&](const QString& t) { return t.startsWith(prefix); });
    }
    std::string dump() const {
        QStringList all;
        for (const Line& l : lines) all << QStringLiteral("%1 %2").arg(l.atMs).arg(l.text);
        return all.join('\n').toStdString();
    }
};

class AutoRunProgram : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::coreApp();
        // A failed ASSERT in SetUp keeps the test body from running, so no program is started
        // without its private directories.
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(QDir(tmp_.path()).mkpath(QStringLiteral("config")));
        ASSERT_TRUE(QDir(tmp_.path()).mkpath(QStringLiteral("data")));
    }

    // Runs the console program as a child and pumps this thread's event loop until it ends or
    // limitMs is over. The loop has to turn meanwhile, because the output arrives through
    // readyRead.
    TimedRun run(const std::map<QString, QString>& autoVars, int limitMs = 6 * qttestutil::kHangMs) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited automatic-run variables go first and the case's own are inserted last, so the
        // child sees just those named in autoVars.
        for (const char* name : kAutoVariables) env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ZEQ_KEEP_DISPLAY"), QStringLiteral("1"));
        // Settings and data land below tmp_, which lasts for the whole test: a second run() in the
        // same test starts with what the first one stored.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("ZELORA_DATA_ROOT"), tmp_.filePath(QStringLiteral("data")));
        for (const auto& [name, value] : autoVars) env.insert(name, value);

        TimedRun result;
        QProcess process;
        process.setProcessEnvironment(env);
        // With both channels merged, standard output and standard error arrive as one stream, and
        // the one handler below sees both.
        process.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        // Holds the bytes after the last newline until the rest of the line comes: "ab\ncd" yields
        // the line "ab" and keeps "cd". Cutting at the newline byte before decoding also keeps a
        // UTF-8 character whole when it is split between two reads.
        QByteArray pending;
        QObject::connect(&process, &QProcess::readyRead, [&] {
            pending += process.readAll();
            for (int nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
                result.lines.push_back({QString::fromUtf8(pending.left(nl)), clock.elapsed()});
                pending.remove(0, nl + 1);
            }
        });
        clock.start();
        process.start(QStringLiteral(ZELORA_CONSOLE_APP_PATH), QStringList());
        // ASSERT cannot be used in a function that returns a value; with EXPECT a timeout is
        // recorded and the child is still ended below.
        EXPECT_TRUE(apptest::pumpUntil([&] { return process.state() == QProcess::NotRunning; }, limitMs))
            << result.dump();
        if (process.state() != QProcess::NotRunning) {
            // A killed child does not count as a normal exit, so the callers' check of
            // exitedNormally stops the test after a timeout.
            process.kill();
            process.waitForFinished(5000);
        }
        result.exitedAtMs = clock.elapsed();
        // Output still waiting is delivered to the handler here. The exit time was taken before,
        // so these 50 ms do not count in it.
        apptest::pumpFor(50);
        result.exitedNormally = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
        return result;
    }

    // QSettings can be neither copied nor moved; returning the unnamed temporary works because
    // C++17 builds it directly in the caller.
    QSettings storedSettings() const {
        return QSettings(tmp_.filePath(QStringLiteral("config/Korvane/new_zelora.conf")), QSettings::IniFormat);
    }

    QTemporaryDir tmp_;
};

TEST_F(AutoRunProgram, ATimedRecordedRunOnOneGloveStartsStopsAndQuits) {
    auto glove = apptest::makePtyGlove(1, 81);
    QTemporaryDir storage;
    ASSERT_TRUE(storage.isValid());
    const TimedRun r = run({{QStringLiteral("ZEQ_AUTO_COM"), apptest::portOf(*glove)},
                            {QStringLiteral("ZEQ_AUTO_SECONDS"), QStringLiteral("4")},
                            {QStringLiteral("ZEQ_AUTO_RECORD"), QStringLiteral("1")},
                            {QStringLiteral("ZEQ_AUTO_STORAGE"), storage.path()}});
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 0) << r.dump();

    // The storage setting is applied when the hook runs.
    const qint64 hook = r.firstAt([&](const QString& t) {
        return t.startsWith(QStringLiteral("出口设置: ")) && t.endsWith(QStringLiteral("fmt=CSV dir=%1").arg(storage.path()));
    });
    ASSERT_GE(hook, 0) << r.dump();
    const qint64 opened = r.at(QStringLiteral("[L] 已打开 %1 @921600").arg(apptest::portOf(*glove)));
    const qint64 recordOn = r.at(QStringLiteral("运输栏录制: 开"));
    const qint64 recordOff = r.at(QStringLiteral("运输栏录制: 关"));
    const qint64 stopped = r.at(QStringLiteral("stopSession()"));
    ASSERT_GE(opened, 0) << r.dump();
    ASSERT_GE(recordOn, 0) << r.dump();
    ASSERT_GE(recordOff, 0) << r.dump();
    ASSERT_GE(stopped, 0) << r.dump();
    // Each step in its order and not before its time after the hook. A line
    // is read no earlier than it is written, and the times count from before
    // the program started, so before the hook ran: a busy machine can only
    // make them larger. (A difference of two reading times is no such bound:
    // a late reading of the earlier line shrinks it.) The stop's timer is a
    // coarse one, which may fire 5 % early.
    EXPECT_LT(opened, recordOn) << r.dump();
    EXPECT_LT(recordOn, recordOff) << r.dump();
    // Equality is allowed because both lines can be read in the same millisecond.
    EXPECT_LE(recordOff, stopped) << r.dump();
    EXPECT_GE(opened, 1400) << r.dump();
    EXPECT_GE(recordOn, 3800) << r.dump();
    // Four seconds plus 1500 ms make 5500 ms; 5 % early is 5225 ms, just above this bound.
    EXPECT_GE(stopped, 5200) << r.dump();
    // The program must stay up for a while after the stop instead of quitting along with it.
    EXPECT_GE(r.exitedAtMs, 5200 + 1200) << r.dump();

    // The connection the run set stays stored.
    QSettings s = storedSettings();
    EXPECT_EQ(s.value(QStringLiteral("connection/hand_topology")).toInt(), 0);
    EXPECT_EQ(s.value(QStringLiteral("connection/left_port")).toString(), apptest::portOf(*glove));
    EXPECT_EQ(s.value(QStringLiteral("connection/baud_rate")).toInt(), 921600);
}

struct PortCase {
    const char* label;
    bool left, right, com;
    // The expected stored hand_topology: 0 for one glove, 1 for two.
    int topology;
};

TEST_F(AutoRunProgram, ThePortVariablesChooseOneOrTwoGloves) {
    const PortCase cases[] = {
        {"only right", false, true, false, 0},
        {"all three", true, true, true, 1},
    };
    for (const PortCase& tc : cases) {
        SCOPED_TRACE(tc.label);
        auto leftGlove = apptest::makePtyGlove(0, 82);
        auto rightGlove = apptest::makePtyGlove(1, 83);
        std::map<QString, QString> vars = {{QStringLiteral("ZEQ_AUTO_SECONDS"), QStringLiteral("2")}};
        if (tc.left) vars[QStringLiteral("ZEQ_AUTO_LEFT")] = apptest::portOf(*leftGlove);
        if (tc.right) vars[QStringLiteral("ZEQ_AUTO_RIGHT")] = apptest::portOf(*rightGlove);
        // No glove stands behind this path. With left and right both given it must be ignored, so
        // its name may not turn up in the output.
        if (tc.com) vars[QStringLiteral("ZEQ_AUTO_COM")] = QStringLiteral("/dev/ttyNOTUSED");
        const TimedRun r = run(vars);
        ASSERT_TRUE(r.exitedNormally) << r.dump();
        EXPECT_EQ(r.exitCode, 0);
        // The second case finds the settings of the first, where the topology was 0, so reading 1
        // shows that the run itself wrote it.
        QSettings s = storedSettings();
        EXPECT_EQ(s.value(QStringLiteral("connection/hand_topology")).toInt(), tc.topology);
        if (tc.topology == 0) {
            // A lone glove takes the left port and the [L] channel even when it was named by the
            // right variable.
            EXPECT_EQ(s.value(QStringLiteral("connection/left_port")).toString(), apptest::portOf(*rightGlove));
            EXPECT_GE(r.at(QStringLiteral("[L] 已打开 %1").arg(apptest::portOf(*rightGlove))), 0) << r.dump();
        } else {
            EXPECT_EQ(s.value(QStringLiteral("connection/left_port")).toString(), apptest::portOf(*leftGlove));
            EXPECT_EQ(s.value(QStringLiteral("connection/right_port")).toString(), apptest::portOf(*rightGlove));
            EXPECT_GE(r.at(QStringLiteral("[L] 已打开 %1").arg(apptest::portOf(*leftGlove))), 0) << r.dump();
            EXPECT_GE(r.at(QStringLiteral("[R] 已打开 %1").arg(apptest::portOf(*rightGlove))), 0) << r.dump();
            EXPECT_LT(r.firstAt([](const QString& t) { return t.contains(QStringLiteral("ttyNOTUSED")); }), 0);
        }
    }
}

}  // namespace
