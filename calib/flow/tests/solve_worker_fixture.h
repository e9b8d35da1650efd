/*
 * Runs the worker on a second thread and lets a test steer it from its own. Runs go over as queued
 * calls, and the worker's signals come back as queued events that append to two lists. Those lists
 * fill only while the test thread pumps events, so a test waits through the wait helpers and then
 * reads the recorded arguments. Folder, profile, worker and thread are new for each test, while
 * the captures are built once and shared.
 */
#pragma once

// A solve worker in its own thread and one set of synthetic captures, for
// the solve worker tests.

#include <zeq/calib_solve_worker.h>

#include <zeq/calibration_files.h>
#include <zeq/calibration_text.h>

#include <calibsim/calibsim.h>
#include <qttestutil/event_loop.h>
#include <zq_calib/zq_calib.h>
#include <zq_ik/zq_ik.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace solvetest {

using qttestutil::pumpUntil;
using zeq::CalibSolveWorker;

// Four minutes, for one wait and not for a whole test.
inline constexpr int kSolveTimeoutMs = 240000;

// A file that can't be opened and an empty one both give an empty array; a test that must tell
// them apart asks QFile::exists.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// WriteOnly truncates, so no tail of a longer earlier file remains; a short write counts as
// failure.
inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// One set of synthetic captures for the whole suite, under a folder whose
// name is not ASCII (the library gets the local 8-bit path).
struct CaptureSet {
    QTemporaryDir root;
    QString dir;
    QString open, fist, repeated, thumb;
    QString pinch[4];
    // Three frames each: the pinch stage runs through them in a fraction of
    // the time, for tests about what happens around it.
    QString shortPinch[4];
    // The file exists and has the right suffix, so a stage given it fails on the content, not on a
    // missing path.
    QString garbage;

    CaptureSet() {
        dir = root.filePath(QStringLiteral("标定数据"));
        QDir().mkpath(dir);
        // Every capture is made from this one truth, so the stages of a run are fed the same hand.
        calibsim::HandTruth truth;
        const auto write = [&](calibsim::Gesture g, double seconds, const char* name) {
            calibsim::GestureOptions o;
            o.duration_s = seconds;
            const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".npz");
            QString error;
            // EXPECT, since ASSERT's bare return doesn't compile in a lambda that returns a path.
            EXPECT_TRUE(calibsim::writeCapture(path, truth, g, o, &error)) << error.toStdString();
            return path;
        };
        open = write(calibsim::Gesture::OpenStatic, 2.0, "open_static");
        fist = write(calibsim::Gesture::FistStatic, 2.0, "fist_static");
        repeated = write(calibsim::Gesture::RepeatedFist, 5.0, "repeated_fist");
        thumb = write(calibsim::Gesture::ThumbMotion, 5.0, "thumb_motion");
        pinch[0] = write(calibsim::Gesture::PinchIndex, 2.0, "pinch_thumb_index");
        pinch[1] = write(calibsim::Gesture::PinchMiddle, 2.0, "pinch_thumb_middle");
        pinch[2] = write(calibsim::Gesture::PinchRing, 2.0, "pinch_thumb_ring");
        pinch[3] = write(calibsim::Gesture::PinchLittle, 2.0, "pinch_thumb_pinky");
        shortPinch[0] = write(calibsim::Gesture::PinchIndex, 0.025, "short_pinch_thumb_index");
        shortPinch[1] = write(calibsim::Gesture::PinchMiddle, 0.025, "short_pinch_thumb_middle");
        shortPinch[2] = write(calibsim::Gesture::PinchRing, 0.025, "short_pinch_thumb_ring");
        shortPinch[3] = write(calibsim::Gesture::PinchLittle, 0.025, "short_pinch_thumb_pinky");
        garbage = dir + QStringLiteral("/garbage.npz");
        writeAll(garbage, QByteArray("not a capture"));
    }
};

inline CaptureSet& captures() {
    // Built on the first call, so a failed write is reported in whichever test asks first. Later
    // tests get the same files and must leave them unchanged.
    static CaptureSet set;  // removed with its folder at exit
    return set;
}

class SolveWorker : public ::testing::Test {
protected:
    void SetUp() override {
        qttestutil::coreApp();
        ASSERT_TRUE(tmp.isValid());
        folder = tmp.filePath(QStringLiteral("用户"));
        QDir().mkpath(folder);
        profile = folder + QStringLiteral("/hand_profile_right.bin");
        worker = new CalibSolveWorker;
        worker->moveToThread(&thread);
        // This connection is what frees the worker: the deferred delete runs as the thread ends,
        // before wait() returns.
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        // Noted in this thread as the test pumps its events: a QSignalSpy
        // connects directly, so it would append from the worker's thread
        // while the test reads the list.
        QObject::connect(
            worker, &CalibSolveWorker::finished, &receiver,
            [this](bool ok, const QString& text, bool written) { finished->append({ok, text, written}); },
            Qt::QueuedConnection);
        QObject::connect(
            worker, &CalibSolveWorker::progress, &receiver,
            [this](const QString& line) { progress->append({line}); }, Qt::QueuedConnection);
    }
    // The cancel is a direct call, because a queued one would sit behind a run that still occupies
    // the worker's event loop. quit() also takes effect only once that loop has control again, so
    // a run left over by a failed assertion is asked to stop first.
    void TearDown() override {
        worker->requestCancel();
        thread.quit();
        thread.wait();
    }

    // One recorded report is enough, so a test that starts a second run clears the list first, or
    // the old report would end the wait.
    bool waitFinished(int ms = kSolveTimeoutMs) {
        return pumpUntil([&] { return finished->count() > 0; }, ms);
    }
    // Searches everything recorded so far for an exact match, so a line that arrived before the
    // call counts too.
    bool waitProgress(const QString& line) {
        return pumpUntil([&] {
            for (const auto& args : *progress) {
                if (args.at(0).toString() == line) return true;
            }
            return false;
        }, kSolveTimeoutMs);
    }
    QString message() const { return finished->at(0).at(1).toString(); }
    void expectFailed(const QString& text) {
        // Guards the at(0) reads below; it leaves only this helper, and the calling test goes on.
        ASSERT_EQ(finished->count(), 1);
        EXPECT_FALSE(finished->at(0).at(0).toBool());
        EXPECT_EQ(message(), text);
        EXPECT_FALSE(finished->at(0).at(2).toBool());
    }
    void invokeRunLive() {
        // The slot is looked up by name and argument types at run time. True means the call was
        // queued, not that the run has begun.
        ASSERT_TRUE(QMetaObject::invokeMethod(worker, "runLive", Qt::QueuedConnection, Q_ARG(int, 1),
                                              Q_ARG(QString, profile)));
    }
    void invokeRunPinch(const QString& profilePath, const QString pinch[4]) {
        ASSERT_TRUE(QMetaObject::invokeMethod(worker, "runPinch", Qt::QueuedConnection, Q_ARG(int, 1),
                                              Q_ARG(QString, profilePath), Q_ARG(QString, pinch[0]),
                                              Q_ARG(QString, pinch[1]), Q_ARG(QString, pinch[2]),
                                              Q_ARG(QString, pinch[3]), Q_ARG(double, 0.0)));
    }
    // `run` with the ten leading arguments and, when given, the four pinches.
    void invokeRun(const QString& open, const QString& fist, const QString& repeated, const QString& thumb,
                   const QString* pinch = nullptr) {
        const QString none;
        // A lambda, because run takes 15 arguments and the by-name form in Qt 5 stops at ten. It
        // holds copies of the paths, as it executes after this function has returned.
        ASSERT_TRUE(QMetaObject::invokeMethod(
            worker,
            [w = worker, out = profile, open, fist, repeated, thumb, p0 = pinch ? pinch[0] : none,
             p1 = pinch ? pinch[1] : none, p2 = pinch ? pinch[2] : none, p3 = pinch ? pinch[3] : none] {
                w->run(1, open, fist, repeated, thumb, out, 0, 0, 0, 0, p0, p1, p2, p3, 0.0);
            },
            Qt::QueuedConnection));
    }

    QTemporaryDir tmp;
    QString folder;
    QString profile;
    QThread thread;
    // Dangling once TearDown has waited for the thread.
    CalibSolveWorker* worker = nullptr;
    // Each emission's arguments, in the order the worker emitted them.
    using Emitted = QList<QList<QVariant>>;
    std::unique_ptr<Emitted> finished = std::make_unique<Emitted>();
    std::unique_ptr<Emitted> progress = std::make_unique<Emitted>();
    // Lives in the test's thread, which is where the queued lambdas therefore run. Declared last
    // and so destroyed first, it takes undelivered events with it before the lists go.
    QObject receiver;
};

}  // namespace solvetest
