// A glove starts and streams whether or not its program folder holds the
// fingertip predictor: the predictor only helps disturbed fingers, so its
// absence is said once and tracking goes on.

#include "test_support.h"

#include <zeq/hand_worker.h>

#include <glovesim/simulated_hand.h>
#include <qttestutil/live_hand_worker.h>


#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

namespace hand_worker_mlp_test {
namespace {

using zeq::HandWorker;

// The start sequence sleeps about 1.5 s by design; a sanitizer build solves
// only a few frames a second.
constexpr int kStartMs = 30000;
constexpr int kFramesToSee = 5;

// Whether the predictor could find an inference library at all: beside this
// test program or on the system's library path.
bool inferenceLibraryReachable() {
    for (const char* name : {"libtensorflowlite_c.so.2.17.1", "libtensorflowlite_c.so"}) {
        if (QFileInfo::exists(
                QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(name)))) {
            return true;
        }
        if (void* h = dlopen(name, RTLD_NOW)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

class WorkerWithoutPredictor : public ::testing::Test {
protected:
    void SetUp() override {
        devtest::coreApp();
        qRegisterMetaType<zeq::HandFrameSnapshot>("zeq::HandFrameSnapshot");
        ASSERT_TRUE(setting_.valid());
        ASSERT_TRUE(programFolder_.isValid());
    }
    void TearDown() override { EXPECT_TRUE(qttestutil::stopHandWorker(thread_, worker_)) << "the hand thread did not end"; }

    // Runs a right-hand worker from the program folder until it has sent a
    // few frames or finished.
    void runWorker() {
        const glovesim::HandParams params = glovesim::inventHandParams(21);
        glove_ =
            std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, 1, 21));
        glove_->setStreamSource(glovesim::handMotionSource(params));
        ASSERT_TRUE(glove_->start());

        worker_ = new HandWorker(zeq::RightHand);
        worker_->setProgramFolder(programFolder_.path());
        worker_->moveToThread(&thread_);
        QObject::connect(worker_, &HandWorker::statusMessage, &context_,
                         [this](QString s) { events_ << "status:" + s; });
        QObject::connect(worker_, &HandWorker::streamingStarted, &context_,
                         [this] { events_ << "streaming"; });
        QObject::connect(worker_, &HandWorker::failed, &context_,
                         [this](QString s) { events_ << "failed:" + s; });
        QObject::connect(worker_, &HandWorker::finished, &context_,
                         [this] { events_ << "finished"; });
        QObject::connect(worker_, &HandWorker::frameReady, &context_,
                         [this](zeq::HandFrameSnapshot) { ++frames_; });
        QObject::connect(
            &thread_, &QThread::finished, worker_,
            [w = worker_] { w->moveToThread(QCoreApplication::instance()->thread()); },
            Qt::DirectConnection);
        const QString port = QString::fromStdString(glove_->portPath());
        QObject::connect(
            &thread_, &QThread::started, worker_, [w = worker_, port] { w->start(port, 921600); },
            Qt::QueuedConnection);
        thread_.start();
        ASSERT_TRUE(devtest::pumpUntil(
            [this] {
                return frames_ >= kFramesToSee || events_.contains(QStringLiteral("finished"));
            },
            kStartMs))
            << events_.join('\n').toStdString();
    }

    QString mlpFolder() const {
        return QDir(programFolder_.path()).filePath(QStringLiteral("mlp"));
    }
    QStringList linesStartingWith(const QString& prefix) const {
        QStringList out;
        for (const QString& e : events_) {
            if (e.startsWith(prefix)) out << e;
        }
        return out;
    }
    QString log() const { return events_.join('\n'); }

    qttestutil::LiveHandSetting setting_;
    QTemporaryDir programFolder_;
    std::unique_ptr<glovesim::PtyGlove> glove_;
    QThread thread_;
    HandWorker* worker_ = nullptr;
    QObject context_;
    QStringList events_;
    int frames_ = 0;
};

// Networks beside the program, no inference library: the start goes on and
// says once why the predictor is off.
TEST_F(WorkerWithoutPredictor, NetworksWithoutTheInferenceLibraryStillStream) {
    ASSERT_TRUE(QDir().mkpath(mlpFolder()));
    const QString standIn = QStringLiteral(ZELORA_TEST_DATA_DIR "/stand_in_finger_model.tflite");
    for (const char* finger : {"thumb", "index", "middle", "ring", "little"}) {
        const QString name =
            QStringLiteral("mlp_right_%1_model_float32.tflite").arg(QLatin1String(finger));
        ASSERT_TRUE(QFile::copy(standIn, QDir(mlpFolder()).filePath(name))) << name.toStdString();
    }
    runWorker();

    EXPECT_FALSE(events_.contains(QStringLiteral("finished"))) << log().toStdString();
    EXPECT_TRUE(linesStartingWith(QStringLiteral("failed:")).isEmpty()) << log().toStdString();
    EXPECT_GE(frames_, kFramesToSee);
    const QStringList unavailable = linesStartingWith(QStringLiteral("status:[R] MLP 不可用: "));
    ASSERT_EQ(unavailable.size(), 1) << log().toStdString();
    EXPECT_LT(events_.indexOf(unavailable.front()), events_.indexOf(QStringLiteral("streaming")));
    if (!inferenceLibraryReachable()) {
        EXPECT_EQ(unavailable.front(),
                  QStringLiteral("status:[R] MLP 不可用: MLP predictor disabled: MLP "
                                 "disabled: tensorflowlite_c shared library not found"));
    }
    EXPECT_TRUE(linesStartingWith(QStringLiteral("status:MLP 模型目录: ")).isEmpty())
        << log().toStdString();
    EXPECT_TRUE(linesStartingWith(QStringLiteral("status:[R] mlp 模型目录不存在")).isEmpty());
}

// No "mlp" folder at all: a warning, then frames, and no second word on the
// predictor.
TEST_F(WorkerWithoutPredictor, MissingModelFolderIsAWarning) {
    runWorker();

    EXPECT_FALSE(events_.contains(QStringLiteral("finished"))) << log().toStdString();
    EXPECT_TRUE(linesStartingWith(QStringLiteral("failed:")).isEmpty()) << log().toStdString();
    EXPECT_GE(frames_, kFramesToSee);
    const QString warning = QStringLiteral("status:[R] mlp 模型目录不存在: ") + mlpFolder();
    EXPECT_EQ(events_.count(warning), 1) << log().toStdString();
    EXPECT_LT(events_.indexOf(warning), events_.indexOf(QStringLiteral("streaming")));
    EXPECT_TRUE(linesStartingWith(QStringLiteral("status:[R] MLP 不可用")).isEmpty())
        << log().toStdString();
    EXPECT_TRUE(linesStartingWith(QStringLiteral("status:MLP ")).isEmpty()) << log().toStdString();
}

}  // namespace
}  // namespace hand_worker_mlp_test
