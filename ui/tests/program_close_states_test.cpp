// Closing the main window ends the program promptly whatever it is doing:
// the real start-up and main window as a subprocess on the X server, two
// simulated gloves, brought into one state per case, then closed from
// outside as a window manager's close button does. A close that hangs fails
// the case; the time each close took is printed. And the display server lost
// under the window in the states where the close has files to finish.

#include "own_xvfb.h"
#include "recording_files_check.h"

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <qttestutil/hang_guard.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#if defined(ZELORA_CLOSE_STATES_PROBE) && defined(ZELORA_WMCLOSE)

namespace {

// A close ends the process in seconds; only a hang comes near this.
constexpr int kCloseLimitMs = 60000;
// Start-up, the gloves' parameter downloads and the state's own steps.
constexpr int kReadyLimitMs = 6 * qttestutil::kHangMs;

std::unique_ptr<glovesim::PtyGlove> makeGlove(std::uint8_t hand, std::uint32_t seed) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    auto glove =
        std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
    glove->setStreamSource(glovesim::handMotionSource(params));
    EXPECT_TRUE(glove->start());
    return glove;
}

bool pumpUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The program on the X server, its settings and data in `tmp`, under the
// window tests' sanitizer options whatever this test was started with: the
// leak checker on, the strict string check off for the keyboard library.
QProcessEnvironment probeEnvironment(const QTemporaryDir& tmp) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("detect_leaks=1:abort_on_error=1:strict_string_checks=0:"
                              "intercept_tls_get_addr=0"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("ZEQ_KEEP_DISPLAY"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZEQ_UPDATE_DISABLE"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("ZELORA_DATA_ROOT"), tmp.filePath(QStringLiteral("data")));
    return env;
}

// A case's own settings, data and recordings folders in `tmp`.
void makeCaseFolders(const QTemporaryDir& tmp) {
    ASSERT_TRUE(tmp.isValid());
    for (const char* sub : {"config", "data", "storage"})
        ASSERT_TRUE(QDir(tmp.path()).mkpath(QLatin1String(sub)));
}

// The probe brought into `state` on the two gloves, recording under `storage`.
QStringList probeArguments(const char* state, const glovesim::PtyGlove& left,
                           const glovesim::PtyGlove& right, const QString& storage) {
    return {QStringLiteral("--state"),   QLatin1String(state),
            QStringLiteral("--left"),    QString::fromStdString(left.portPath()),
            QStringLiteral("--right"),   QString::fromStdString(right.portPath()),
            QStringLiteral("--storage"), storage};
}

// Adds each line the program prints to `output` and hands it to `onLine` as
// it comes; what follows the last line end waits in `pending`.
void collectLines(QProcess& program, QStringList& output, QByteArray& pending,
                  std::function<void(const QString&)> onLine) {
    QObject::connect(
        &program, &QProcess::readyRead, [&program, &output, &pending, onLine = std::move(onLine)] {
            pending += program.readAll();
            for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
                const QString line = QString::fromUtf8(pending.left(nl));
                pending.remove(0, nl + 1);
                output << line;
                onLine(line);
            }
        });
}

TEST(ProgramCloseStates, ClosingTheWindowEndsTheProgramInEveryState) {
    const char* const states[] = {"glove-lost", "streaming",   "recording",        "playback",
                                  "about",      "file-dialog", "calibration-guide"};
    for (const char* state : states) {
        SCOPED_TRACE(state);
        QTemporaryDir tmp;
        ASSERT_NO_FATAL_FAILURE(makeCaseFolders(tmp));
        auto left = makeGlove(0, 61);
        auto right = makeGlove(1, 62);

        QProcess program;
        // A close that leaves a leak ends with the leak checker's status.
        program.setProcessEnvironment(probeEnvironment(tmp));
        program.setProcessChannelMode(QProcess::MergedChannels);
        QStringList output;
        QString window;
        QByteArray pending;
        collectLines(program, output, pending, [&](const QString& line) {
            if (line == QLatin1String("streaming") && qstrcmp(state, "glove-lost") == 0)
                right->hangUp();
            if (line.startsWith(QLatin1String("ready "))) window = line.mid(6);
        });
        const auto dump = [&] { return output.join('\n').toStdString(); };
        program.start(QStringLiteral(ZELORA_CLOSE_STATES_PROBE),
                      probeArguments(state, *left, *right, tmp.filePath(QStringLiteral("storage"))));
        const bool ready =
            pumpUntil([&] { return !window.isEmpty() || program.state() == QProcess::NotRunning; },
                      kReadyLimitMs);
        if (!ready || window.isEmpty()) {
            program.kill();
            program.waitForFinished(5000);
            ADD_FAILURE() << "never reached the state\n" << dump();
            continue;
        }

        QElapsedTimer close;
        close.start();
        EXPECT_EQ(QProcess::execute(QStringLiteral(ZELORA_WMCLOSE), {window}), 0);
        const bool ended =
            pumpUntil([&] { return program.state() == QProcess::NotRunning; }, kCloseLimitMs);
        std::printf("  %s: the close took %lld ms\n", state,
                    static_cast<long long>(close.elapsed()));
        if (!ended) {
            program.kill();
            program.waitForFinished(5000);
        }
        EXPECT_TRUE(ended) << dump();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << dump();
        EXPECT_EQ(program.exitCode(), 0) << dump();
    }
}

// The display server goes away under the window while the program records
// and calibrates, or dumps the raw stream: Qt calls exit() with every thread
// running and much of its own state already torn down. The process ends with
// 1 and no sanitizer's report, the recording closed on whole rows and its
// description finished; what the controller says as it stops (the
// calibration's cancel, the raw dump's end) reaches nothing.
TEST(ProgramCloseStates, ALostDisplayEndsTheProgramWithTheRecordingFinished) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    const char* const states[] = {"recording", "calibration-guide", "raw-dump"};
    for (const char* state : states) {
        SCOPED_TRACE(state);
        QTemporaryDir tmp;
        ASSERT_NO_FATAL_FAILURE(makeCaseFolders(tmp));
        const QString storage = tmp.filePath(QStringLiteral("storage"));
        auto left = makeGlove(0, 71);
        auto right = makeGlove(1, 72);

        // A server of the case's own: the test run's shared one must live on.
        QProcess xvfb;
        const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("1280x800x24"));
        ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

        QProcessEnvironment env = probeEnvironment(tmp);
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + display);
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QStringList output;
        QByteArray pending;
        bool ready = false;
        collectLines(program, output, pending, [&](const QString& line) {
            if (line.startsWith(QLatin1String("ready "))) ready = true;
        });
        const auto dump = [&] { return output.join('\n').toStdString(); };
        program.start(QStringLiteral(ZELORA_CLOSE_STATES_PROBE),
                      probeArguments(state, *left, *right, storage)
                          << QStringLiteral("--recording") << QStringLiteral("--watch-exit-path"));
        pumpUntil([&] { return ready || program.state() == QProcess::NotRunning; }, kReadyLimitMs);
        if (!ready) {
            program.kill();
            program.waitForFinished(5000);
            ADD_FAILURE() << "never reached the state\n" << dump();
            continue;
        }

        xvfb.kill();
        xvfb.waitForFinished(5000);
        const bool ended =
            pumpUntil([&] { return program.state() == QProcess::NotRunning; }, kCloseLimitMs);
        if (!ended) {
            program.kill();
            program.waitForFinished(5000);
        }
        output << QString::fromUtf8(pending + program.readAll());
        EXPECT_TRUE(ended) << dump();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << dump();
        EXPECT_EQ(program.exitCode(), 1) << dump();
        const QString said = output.join('\n');
        EXPECT_TRUE(said.contains(QLatin1String("made to exit while running"))) << dump();
        EXPECT_FALSE(said.contains(QLatin1String("the controller spoke during the exit path")))
            << dump();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_FALSE(said.contains(QLatin1String(report))) << report << "\n" << dump();
        int rows = 0;
        const QString rowDefects = apptest::csvDefects(storage, &rows);
        EXPECT_TRUE(rowDefects.isEmpty()) << rowDefects.toStdString() << "\n" << dump();
        EXPECT_GT(rows, 0) << dump();
        const QString infoDefects = apptest::sessionInfoDefects(storage);
        EXPECT_TRUE(infoDefects.isEmpty()) << infoDefects.toStdString() << "\n" << dump();
    }
}

}  // namespace

#endif
