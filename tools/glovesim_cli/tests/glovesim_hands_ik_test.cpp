// The gloves of a try-out, started as the run scripts start them
// (zelora_glovesim --hand left --hand right), streamed through the
// application's hand workers: the hand IK must follow both hands frame by
// frame, without jumps, through the whole range of their motion, and fit the
// coils the runtime reports.

#include <zeq/hand_profile_library.h>
#include <zeq/hand_worker.h>

#include <qttestutil/event_loop.h>

#include <zq_ik/zq_ik.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using qttestutil::coreApp;
using qttestutil::pumpUntil;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
#ifdef NDEBUG
constexpr bool kAssertsOff = true;
#else
constexpr bool kAssertsOff = false;
#endif
// The worker solves only reads decoded within 4 ms; the frames of a slower
// read carry the last solve. An optimised build decodes a frame well within
// that, so its IK runs on every frame. A sanitizer build takes longer than
// that to decode and solves only now and then: there the frame-by-frame
// following is shown by the IK fed every frame (calibsim's HandLoopIk), and
// this test judges what its occasional solves show.
constexpr bool kEveryFrameSolved = kAssertsOff && !kSanitized;

constexpr int kRateHz = 120;
// One second to settle, then the twelve seconds that are judged; counted in
// frames, since a loaded machine may deliver them later than the clock says.
constexpr int kSettleRows = kRateHz;
constexpr int kJudgedRows = 12 * kRateHz;
// A sanitizer build on a loaded machine streams far slower than real time.
constexpr int kRunTimeoutMs = 600000;
constexpr int kStartMs = 60000;

struct Row {
    std::array<std::array<float, 4>, zeq::kKeypointCount> quat;
    std::array<float, zeq::kFingerSlotCount> coilFitMm;
    std::int32_t ikStatus;
    bool ikValid;
    bool track;
};

struct HandLog {
    std::mutex mutex;
    std::vector<Row> rows;
    QStringList status;
    bool failed = false;

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return rows.size();
    }
};

double angleDeg(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (int k = 0; k < 4; ++k) {
        dot += double(a[k]) * b[k];
        na += double(a[k]) * a[k];
        nb += double(b[k]) * b[k];
    }
    if (na < 1e-12 || nb < 1e-12) return 0.0;
    return 2.0 * std::acos(std::min(1.0, std::fabs(dot) / std::sqrt(na * nb))) * 180.0 / M_PI;
}

const char* const kFingerNames[] = {"thumb", "index", "middle", "ring", "little"};
const char* kSeed(int hand) { return zq_ik_default_calibration_toml(static_cast<std::uint8_t>(hand)); }
int kLoad(const char* path, char* buffer, std::int32_t capacity) { return zq_ik_profile_load(path, buffer, capacity); }

class GloveProgramHands : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        ASSERT_TRUE(dataRoot_.isValid());
        qputenv("ZELORA_DATA_ROOT", dataRoot_.path().toUtf8());
        qunsetenv("ZEQ_SKIP_IK");
        library_.defaultCalibrationToml = &kSeed;
        library_.profileSave = &zq_ik_profile_save;
        library_.profileLoad = &kLoad;
        zeq::setHandProfileLibrary(&library_);
    }
    void TearDown() override {
        for (int h = 0; h < 2; ++h) {
            if (!workers_[h]) continue;
            workers_[h]->requestStop();
            QMetaObject::invokeMethod(workers_[h], "stop", Qt::QueuedConnection);
            threads_[h].wait(20000);
            QCoreApplication::processEvents();
            delete workers_[h];
        }
        if (gloves_.state() != QProcess::NotRunning) {
            gloves_.terminate();
            gloves_.waitForFinished(10000);
        }
        zeq::setHandProfileLibrary(nullptr);
        qunsetenv("ZELORA_DATA_ROOT");
    }

    void startWorker(int h, const QString& port) {
        auto* worker = new zeq::HandWorker(h == 0 ? zeq::LeftHand : zeq::RightHand);
        workers_[h] = worker;
        worker->setTrackPointsEnabled(true);
        worker->moveToThread(&threads_[h]);
        QObject::connect(&threads_[h], &QThread::finished, worker,
                         [worker] { worker->moveToThread(QCoreApplication::instance()->thread()); },
                         Qt::DirectConnection);
        HandLog* log = &logs_[h];
        QObject::connect(worker, &zeq::HandWorker::statusMessage, worker, [log](const QString& s) {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->status << s;
        }, Qt::DirectConnection);
        QObject::connect(worker, &zeq::HandWorker::finished, worker, [log] {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->failed = true;
        }, Qt::DirectConnection);
        QObject::connect(worker, &zeq::HandWorker::frameReady, worker, [log](const zeq::HandFrameSnapshot& s) {
            Row row{};
            for (int k = 0; k < zeq::kKeypointCount; ++k)
                for (int c = 0; c < 4; ++c) row.quat[k][c] = s.jointQuat[k][c];
            row.ikStatus = s.ikStatus;
            row.ikValid = s.ikValid != 0;
            row.track = s.trackPointsValid != 0;
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
                double d2 = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double d = double(s.modelTrackPos[f][c]) - s.measuredTrackPos[f][c];
                    d2 += d * d;
                }
                row.coilFitMm[f] = static_cast<float>(std::sqrt(d2) * 1000.0);
            }
            std::lock_guard<std::mutex> lock(log->mutex);
            log->rows.push_back(row);
        }, Qt::DirectConnection);
        QObject::connect(&threads_[h], &QThread::started, worker, [worker, port] { worker->start(port, 921600); },
                         Qt::QueuedConnection);
        threads_[h].start();
    }

    QTemporaryDir dataRoot_;
    zeq::HandProfileLibrary library_;
    QProcess gloves_;
    QThread threads_[2];
    zeq::HandWorker* workers_[2] = {nullptr, nullptr};
    HandLog logs_[2];
};

TEST_F(GloveProgramHands, HandIkFollowsBothHandsFrameByFrame) {
    gloves_.setProgram(QStringLiteral(ZELORA_GLOVESIM_PROGRAM));
    gloves_.setArguments({"--hand", "left", "--hand", "right"});
    gloves_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gloves_.start();
    ASSERT_TRUE(gloves_.waitForStarted(kStartMs));
    QString ports[2];
    for (int line = 0; line < 2; ++line) {
        while (!gloves_.canReadLine()) ASSERT_TRUE(gloves_.waitForReadyRead(kStartMs)) << "no port line";
        const QStringList words = QString::fromUtf8(gloves_.readLine()).trimmed().split(' ');
        ASSERT_EQ(words.size(), 2);
        ports[words[0] == QStringLiteral("right") ? 1 : 0] = words[1];
    }
    ASSERT_FALSE(ports[0].isEmpty());
    ASSERT_FALSE(ports[1].isEmpty());
    for (int h = 0; h < 2; ++h) startWorker(h, ports[h]);

    const std::size_t wanted = kSettleRows + kJudgedRows;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (HandLog& log : logs_) {
                std::lock_guard<std::mutex> lock(log.mutex);
                if (log.failed) return true;
            }
            // A sanitizer build may need many reads before one decodes
            // fast enough for a solve: it waits for one in the judged rows.
            for (HandLog& log : logs_) {
                std::lock_guard<std::mutex> lock(log.mutex);
                if (log.rows.size() < wanted || !log.rows.back().track) return false;
            }
            return true;
        },
        kRunTimeoutMs))
        << "rows: " << logs_[0].size() << " left, " << logs_[1].size() << " right";

    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h == 0 ? "left hand" : "right hand");
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> lock(logs_[h].mutex);
            ASSERT_FALSE(logs_[h].failed) << logs_[h].status.join('\n').toStdString();
            const std::size_t end = kEveryFrameSolved ? wanted : logs_[h].rows.size();
            rows.assign(logs_[h].rows.begin() + kSettleRows, logs_[h].rows.begin() + end);
        }
        int changed = 0;
        std::map<int, int> statuses;
        double largestTurn = 0.0;
        std::vector<float> fits;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ++statuses[rows[i].ikStatus];
            if (kEveryFrameSolved) ASSERT_TRUE(rows[i].ikValid) << "row " << i;
            if (rows[i].track) fits.insert(fits.end(), rows[i].coilFitMm.begin(), rows[i].coilFitMm.end());
            if (i == 0) continue;
            double turn = 0.0;
            for (int k = 0; k < zeq::kKeypointCount; ++k)
                turn = std::max(turn, angleDeg(rows[i].quat[k], rows[i - 1].quat[k]));
            largestTurn = std::max(largestTurn, turn);
            if (turn > 0.01) ++changed;
        }
        const double changedShare = double(changed) / double(rows.size() - 1);
        ASSERT_FALSE(fits.empty()) << "the IK never solved";
        std::nth_element(fits.begin(), fits.begin() + fits.size() / 2, fits.end());
        const double medianFit = fits[fits.size() / 2];
        std::printf("%s hand: joints changed on %.1f %% of %zu row pairs, largest turn %.1f deg, "
                    "median coil fit %.2f mm\n",
                    h == 0 ? "left" : "right", 100.0 * changedShare, rows.size() - 1, largestTurn, medianFit);
        for (const auto& [status, count] : statuses) std::printf("  IK status %d on %d rows\n", status, count);
        EXPECT_LT(medianFit, 5.0);
        if (!kEveryFrameSolved) continue;
        EXPECT_GE(changedShare, 0.9);
        EXPECT_LE(largestTurn, 45.0);

        // A finger's bend shows in its middle joint frame, which turns with
        // the joint before it too.
        for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
            const int k = 2 + 4 * f;
            double range = 0.0;
            for (std::size_t i = 0; i < rows.size(); i += 4)
                for (std::size_t j = i + 4; j < rows.size(); j += 4)
                    range = std::max(range, angleDeg(rows[i].quat[k], rows[j].quat[k]));
            std::printf("  %s bends through %.0f deg\n", kFingerNames[f], range);
            EXPECT_GE(range, 30.0) << kFingerNames[f];
        }
    }
}

}  // namespace
