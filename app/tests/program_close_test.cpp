// The program's end as a subprocess, with two simulated gloves recording: a
// hand thread that never comes back to its stop, the stop signals, a second
// signal during the close, a close while a calibration solves or with its
// solve thread stuck, and the
// automatic run's console mode. Judged by
// the exit status, the order of the lines it prints and the recording's files,
// every one of whose rows must be whole and whose description the close must
// have finished.

#include "live_controller_support.h"
#include "own_xvfb.h"
#include "recording_files_check.h"

#include <calibsim/gesture_glove.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// A close that ends the process ends it in seconds; only a hang gets near.
constexpr int kCloseLimitMs = 60000;
constexpr int kRunLimitMs = 6 * qttestutil::kHangMs;

struct ProgramRun {
    QStringList lines;
    int exitCode = -1;
    bool exitedNormally = false;
    bool ended = false;
    qint64 closeMs = -1;  // from the close's cue (the first signal, the probe's close) to the exit

    int indexOf(const QString& part) const {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(part)) return i;
        }
        return -1;
    }
    // The threads the close's line names as not ended in time, and that
    // line's index; under load more of them may be late than the one a
    // test holds.
    QStringList notEnded(int* at = nullptr) const {
        static const QRegularExpression gaveUp(
            QStringLiteral("new_zelora: closing: (.*?) did not end in time"));
        for (int i = 0; i < lines.size(); ++i) {
            const QRegularExpressionMatch match = gaveUp.match(lines[i]);
            if (!match.hasMatch()) continue;
            if (at != nullptr) *at = i;
            return match.captured(1).split(QStringLiteral(", "));
        }
        if (at != nullptr) *at = -1;
        return {};
    }
    std::string dump() const { return lines.join('\n').toStdString(); }
};

class ProgramClose : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::coreApp();
        ASSERT_TRUE(tmp_.isValid());
        for (const char* sub : {"config", "data", "storage"})
            ASSERT_TRUE(QDir(tmp_.path()).mkpath(QLatin1String(sub)));
        left_ = apptest::makePtyGlove(0, 91);
        right_ = apptest::makePtyGlove(1, 92);
    }

    QString storage() const { return tmp_.filePath(QStringLiteral("storage")); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"ZEQ_AUTO_LEFT", "ZEQ_AUTO_RIGHT", "ZEQ_AUTO_COM", "ZEQ_AUTO_SECONDS",
              "ZEQ_AUTO_RECORD", "ZEQ_AUTO_STORAGE", "ZEQ_AUTO_USER"}) {
            env.remove(QLatin1String(name));
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ZEQ_KEEP_DISPLAY"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("ZELORA_DATA_ROOT"), tmp_.filePath(QStringLiteral("data")));
        return env;
    }

    // Runs the program; onLine sees each line as it comes and may signal the
    // process or mark the close's start (returns true for it).
    ProgramRun run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                   const std::function<bool(QProcess&, const QString&)>& onLine,
                   bool closesByItself = false) {
        ProgramRun result;
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer sinceCue;
        QByteArray pending;
        QObject::connect(&process, &QProcess::readyRead, [&] {
            pending += process.readAll();
            for (qsizetype nl = pending.indexOf('\n'); nl >= 0; nl = pending.indexOf('\n')) {
                const QString line = QString::fromUtf8(pending.left(nl));
                pending.remove(0, nl + 1);
                result.lines << line;
                if (closesByItself && !sinceCue.isValid() && line == QLatin1String("recording"))
                    sinceCue.start();
                if (onLine && onLine(process, line) && !sinceCue.isValid()) sinceCue.start();
            }
        });
        process.start(program, args);
        result.ended = apptest::pumpUntil([&] { return process.state() == QProcess::NotRunning; },
                                          kRunLimitMs);
        if (!result.ended) {
            process.kill();
            process.waitForFinished(5000);
        }
        apptest::pumpFor(50);
        result.lines << QString::fromUtf8(pending);
        result.closeMs = sinceCue.isValid() ? sinceCue.elapsed() : -1;
        result.exitedNormally = process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
        std::printf("  the close took %lld ms\n", static_cast<long long>(result.closeMs));
        return result;
    }

    // The probe calibrates the right hand on a glove that plays each gesture
    // the guide asks for; `onSolving` sees the process once the finger
    // lengths are being solved (after the probe's own close with --close).
    ProgramRun runCalibration(const QStringList& extra,
                              const std::function<void(QProcess&)>& onSolving) {
        calibsim::GestureGlove right = calibsim::startGestureGlove("right", 93);
        EXPECT_TRUE(right.glove) << "no pseudo-terminal";
        if (!right.glove) return {};
        const QStringList args = {QStringLiteral("--left"),    apptest::portOf(*left_),
                                  QStringLiteral("--right"),   apptest::portOf(*right.glove),
                                  QStringLiteral("--storage"), storage(),
                                  QStringLiteral("--calibrate")};
        ProgramRun r = run(QStringLiteral(ZELORA_CLOSE_PROBE), args + extra, environment(),
                           [&right, &onSolving](QProcess& p, const QString& line) {
                               if (line.startsWith(QLatin1String("gesture "))) {
                                   right.player->play(line.mid(8).toStdString());
                                   return false;
                               }
                               if (line != QLatin1String("solving")) return false;
                               if (onSolving) onSolving(p);
                               return true;
                           });
        right.glove->stop();
        return r;
    }

    ProgramRun runProbe(const QStringList& extra,
                        const std::function<bool(QProcess&, const QString&)>& onLine = {}) {
        QStringList args = {QStringLiteral("--left"),    apptest::portOf(*left_),
                            QStringLiteral("--right"),   apptest::portOf(*right_),
                            QStringLiteral("--storage"), storage()};
        return run(QStringLiteral(ZELORA_CLOSE_PROBE), args + extra, environment(), onLine,
                   extra.contains(QStringLiteral("--close")));
    }

    void expectWholeRecording(const ProgramRun& r) {
        int rows = 0;
        const QString defects = apptest::csvDefects(storage(), &rows);
        EXPECT_TRUE(defects.isEmpty()) << defects.toStdString() << "\n" << r.dump();
        EXPECT_GT(rows, 0) << r.dump();
        const QString info = apptest::sessionInfoDefects(storage());
        EXPECT_TRUE(info.isEmpty()) << info.toStdString() << "\n" << r.dump();
    }

    static void expectSanitizerQuiet(const ProgramRun& r) {
        for (const char* report :
             {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
            EXPECT_LT(r.indexOf(QLatin1String(report)), 0) << report << "\n" << r.dump();
        }
    }

    QTemporaryDir tmp_;
    std::unique_ptr<glovesim::PtyGlove> left_;
    std::unique_ptr<glovesim::PtyGlove> right_;
};

// The user closes the window while the left hand's thread is stuck: the right
// hand stops at once, the wait ends at its bound with a line on standard
// error, and the process ends there without tearing anything down under the
// stuck thread; the recording is closed on whole rows first.
TEST_F(ProgramClose, AHandStuckInItsStopEndsTheProcessAtTheBoundWithTheRecordingWhole) {
    const ProgramRun r = runProbe({QStringLiteral("--hold-left"), QStringLiteral("--close")});
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
    const int recording = r.indexOf(QStringLiteral("recording"));
    const int otherEnded = r.indexOf(QStringLiteral("right hand ended"));
    const int waiting =
        r.indexOf(QStringLiteral("new_zelora: closing: waiting for hand0 %1 to stop")
                      .arg(apptest::portOf(*left_)));
    int gaveUp = -1;
    const QStringList notEnded = r.notEnded(&gaveUp);
    ASSERT_GE(recording, 0) << r.dump();
    EXPECT_TRUE(notEnded.contains(QStringLiteral("hand0 %1").arg(apptest::portOf(*left_))))
        << r.dump();
    EXPECT_GT(otherEnded, recording) << r.dump();
    EXPECT_GT(waiting, recording) << r.dump();
    EXPECT_GT(gaveUp, otherEnded) << r.dump();
    EXPECT_GT(gaveUp, waiting) << r.dump();
    expectSanitizerQuiet(r);
    expectWholeRecording(r);
}

// A close while the calibration of the right hand solves its finger lengths
// (minutes of work under the sanitizers) ends the solve at once: the process
// ends with 0 and nothing left running, by the window's close, a stop signal,
// or a stop signal after the other glove was lost.
TEST_F(ProgramClose, ACloseDuringTheCalibrationSolveEndsTheSolve) {
    enum class Close { Window, Signal, SignalAfterAGloveLost };
    const struct {
        Close close;
        const char* name;
    } cases[] = {{Close::Window, "window close"},
                 {Close::Signal, "SIGTERM"},
                 {Close::SignalAfterAGloveLost, "left glove lost, then SIGTERM"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A case may hang the left glove up.
        left_ = apptest::makePtyGlove(0, 91);
        const Close close = tc.close;
        glovesim::PtyGlove* left = left_.get();
        const ProgramRun r = runCalibration(
            close == Close::Window ? QStringList{QStringLiteral("--close")} : QStringList{},
            [close, left](QProcess& p) {
                const auto pid = static_cast<pid_t>(p.processId());
                if (close == Close::Signal) ::kill(pid, SIGTERM);
                if (close == Close::SignalAfterAGloveLost) {
                    left->hangUp();
                    // Tied to the process: one that ended within the second
                    // has been waited for, and its pid may be another's.
                    QTimer::singleShot(1000, &p, [&p] {
                        if (p.state() != QProcess::NotRunning)
                            ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    });
                }
            });
        ASSERT_TRUE(r.ended) << r.dump();
        ASSERT_GE(r.indexOf(QStringLiteral("solving")), 0) << r.dump();
        ASSERT_TRUE(r.exitedNormally) << r.dump();
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
        EXPECT_LT(r.indexOf(QStringLiteral("did not end in time")), 0) << r.dump();
        expectSanitizerQuiet(r);
    }
}

// The calibration's solve thread does not come back to its stop: the close
// waits for it only up to its bound, names it, and ends the process there
// without running the controller's destructor, which would wait for the
// thread for good.
TEST_F(ProgramClose, ACalibrationSolveThreadStuckInItsStopEndsTheProcessAtTheBound) {
    const ProgramRun r =
        runCalibration({QStringLiteral("--hold-solve"), QStringLiteral("--close")}, {});
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_GE(r.indexOf(QStringLiteral("solving")), 0) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
    EXPECT_TRUE(
        r.notEnded().contains(QStringLiteral("calibration solve thread (with its stage threads)")))
        << r.dump();
    expectSanitizerQuiet(r);
}

// Each stop signal closes the program as its window's close does: the
// recording ends on whole rows and the exit status is 0.
TEST_F(ProgramClose, AStopSignalClosesAsTheWindowsCloseDoes) {
    const struct {
        int signo;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        QDir(storage()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(storage()));
        const int signo = tc.signo;
        const ProgramRun r = runProbe({}, [signo](QProcess& p, const QString& line) {
            if (line != QLatin1String("recording")) return false;
            ::kill(static_cast<pid_t>(p.processId()), signo);
            return true;
        });
        ASSERT_TRUE(r.ended) << r.dump();
        ASSERT_TRUE(r.exitedNormally) << r.dump();
        EXPECT_EQ(r.exitCode, 0) << r.dump();
        EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
        EXPECT_GE(r.indexOf(QStringLiteral(": closing")), 0) << r.dump();
        expectSanitizerQuiet(r);
        expectWholeRecording(r);
    }
}

// A second signal while the close waits for a stuck hand ends the process at
// once, before the close's own bound would.
TEST_F(ProgramClose, ASecondSignalDuringTheCloseEndsTheProcessAtOnce) {
    const QString waiting = QStringLiteral("closing: waiting for hand0");
    const ProgramRun r =
        runProbe({QStringLiteral("--hold-left")}, [&](QProcess& p, const QString& line) {
            const bool first = line == QLatin1String("recording");
            if (first || line.contains(waiting)) ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
            return first;
        });
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.dump();
    EXPECT_GE(r.indexOf(waiting), 0) << r.dump();
    EXPECT_LT(r.indexOf(QStringLiteral("did not end in time")), 0) << r.dump();
}

// A stop signal the program was started with ignored (nohup) stays ignored.
// With the left hand held the close takes until its bound, so a SIGHUP taken
// as the first stop would make the SIGTERM behind it the second, which ends
// the process at once with 143; ignored, the SIGTERM alone closes, at the
// bound.
TEST_F(ProgramClose, AStopSignalStartedIgnoredStaysIgnored) {
    const QStringList args = {QStringLiteral("-c"),
                              QStringLiteral("trap '' HUP; exec \"$0\" \"$@\""),
                              QStringLiteral(ZELORA_CLOSE_PROBE),
                              QStringLiteral("--left"),
                              apptest::portOf(*left_),
                              QStringLiteral("--right"),
                              apptest::portOf(*right_),
                              QStringLiteral("--storage"),
                              storage(),
                              QStringLiteral("--hold-left")};
    const ProgramRun r =
        run(QStringLiteral("/bin/sh"), args, environment(), [](QProcess& p, const QString& line) {
            if (line != QLatin1String("recording")) return false;
            ::kill(static_cast<pid_t>(p.processId()), SIGHUP);
            ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
            return true;
        });
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    EXPECT_GE(r.indexOf(QStringLiteral("did not end in time")), 0) << r.dump();
}

// The display server goes away while the hands record: Qt calls exit() with
// every thread running. The threads are ended and the recording closed on
// whole rows before the process ends, without destructors under anything:
// no static object made with the window is destroyed first, and from the
// exit's start on nothing reaches the view, which may be gone by then.
TEST_F(ProgramClose, ALostDisplayClosesTheRecordingBeforeTheProcessEnds) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "no Xvfb";
    QProcess xvfb;
    const QString display = apptest::startOwnXvfb(xvfb, QStringLiteral("640x480x24"));
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + display);
    // As for every test on an X server: the keyboard library's strndup reads
    // past what the strict string check allows.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("detect_leaks=1:abort_on_error=1:strict_string_checks=0"));
    const QStringList args = {QStringLiteral("--left"),    apptest::portOf(*left_),
                              QStringLiteral("--right"),   apptest::portOf(*right_),
                              QStringLiteral("--storage"), storage(),
                              QStringLiteral("--watch-exit-path")};
    // Recording, with the view thread in the middle of handing a frame to the
    // view.
    const ProgramRun r =
        run(QStringLiteral(ZELORA_CLOSE_PROBE), args, env, [&](QProcess&, const QString& line) {
            if (line != QLatin1String("view thread held")) return false;
            xvfb.kill();
            return true;
        });
    xvfb.waitForFinished(5000);
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
    EXPECT_GE(r.indexOf(QStringLiteral("made to exit while running")), 0) << r.dump();
    EXPECT_LT(r.indexOf(QStringLiteral("a static made with the window was destroyed")), 0)
        << r.dump();
    EXPECT_LT(r.indexOf(QStringLiteral("frame reached the view during the exit path")), 0)
        << r.dump();
    expectSanitizerQuiet(r);
    expectWholeRecording(r);
}

// The automatic run's console mode, stopped by SIGTERM while it records.
TEST_F(ProgramClose, TheConsoleAutomaticRunClosesOnASignalToo) {
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("ZEQ_AUTO_LEFT"), apptest::portOf(*left_));
    env.insert(QStringLiteral("ZEQ_AUTO_RIGHT"), apptest::portOf(*right_));
    env.insert(QStringLiteral("ZEQ_AUTO_SECONDS"), QStringLiteral("600"));
    env.insert(QStringLiteral("ZEQ_AUTO_RECORD"), QStringLiteral("1"));
    env.insert(QStringLiteral("ZEQ_AUTO_STORAGE"), storage());
    // The console prints each hand's rate every second: a few of those after
    // the recording went on, and rows of both hands are being written.
    constexpr int kRateLinesWhileRecording = 6;
    bool recordingOn = false;
    int rateLines = 0;
    bool signalled = false;
    const ProgramRun r = run(QStringLiteral(ZELORA_CONSOLE_APP_PATH), {}, env,
                             [&](QProcess& p, const QString& line) {
                                 if (line.startsWith(QStringLiteral("运输栏录制: 开")))
                                     recordingOn = true;
                                 if (recordingOn && line.contains(QLatin1String("frames/s")))
                                     ++rateLines;
                                 if (signalled || rateLines < kRateLinesWhileRecording)
                                     return false;
                                 signalled = true;
                                 ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
                                 return true;
                             });
    ASSERT_TRUE(r.ended) << r.dump();
    ASSERT_TRUE(signalled) << r.dump();
    ASSERT_TRUE(r.exitedNormally) << r.dump();
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_LE(r.closeMs, kCloseLimitMs) << r.dump();
    expectSanitizerQuiet(r);
    expectWholeRecording(r);
}

}  // namespace
