// The gloves of a try-out, started as the run scripts start them
// (zelora_glovesim --hand left --hand right), streamed through the
// application's hand workers: every solve of the hand IK must find the hand
// that wears the glove, its fingertips where the true tips are and each
// joint turned as far as the true one. The truth is the glove's looping hand
// through the simulated hand's own kinematics, which share nothing with the
// IK's model.

#include <calibsim/hand_fk.h>
#include <calibsim/hand_loop.h>
#include <calibsim/ik_truth.h>

#include <glovesim/simulated_hand.h>

#include <qttestutil/event_loop.h>
#include <qttestutil/live_hand_worker.h>

#include <zeq/hand_worker.h>

#include <QProcess>
#include <QThread>

#include <Eigen/Geometry>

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
// Solves judged at least, per hand.
constexpr int kMinSolves = 10;
// A sanitizer build on a loaded machine streams far slower than real time.
constexpr int kRunTimeoutMs = 600000;
constexpr int kStartMs = 60000;

struct Row {
    std::int32_t frameCounter;
    std::array<std::array<float, 3>, zeq::kKeypointCount> pos;
    std::array<std::array<float, 4>, zeq::kKeypointCount> quat;
    std::array<std::array<float, 3>, zeq::kFingerSlotCount> measuredPos;  // runtime frame, metres
    bool measured;  // every finger coil decoded
    std::array<float, zeq::kFingerSlotCount> coilFitMm;   // model coil from measured coil
    std::array<float, zeq::kFingerSlotCount> coilFitDeg;  // the same, turn
    std::int32_t ikStatus;
    bool ikValid;
    bool track;
};

// A row that came with its own solve: a row of a read that decoded too
// slowly carries the solve before it unchanged.
bool freshSolve(const Row& row, const Row* before) {
    return row.ikValid && (!before || row.pos != before->pos || row.quat != before->quat);
}

struct HandLog {
    std::mutex mutex;
    std::vector<Row> rows;
    int judgedSolves = 0;  // fresh solves after the settling rows
    QStringList status;
    bool failed = false;

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return rows.size();
    }
};

// A solve that leaves a coil further than this from its measurement has
// not settled on the frame.
constexpr double kConvergedFitMm = 1.5;
constexpr double kConvergedFitDeg = 4.0;
// The runtime reports the glove's coils within this of where the glove put
// them; a worse match means the rows are not lined up with the loop.
constexpr double kAlignedMm = 3.0;

// A keypoint as the right-hand model has it: a left hand's outputs come
// mirrored, x of a position, y and z of a quaternion.
calibsim::HandFk::Pose modelPose(const Row& row, int k, bool left) {
    const double m = left ? -1.0 : 1.0;
    calibsim::HandFk::Pose p;
    p.pos = Eigen::Vector3d(m * row.pos[k][0], row.pos[k][1], row.pos[k][2]);
    p.rot = Eigen::Quaterniond(row.quat[k][0], row.quat[k][1], m * row.quat[k][2], m * row.quat[k][3])
                .normalized()
                .toRotationMatrix();
    return p;
}

double turnDeg(const Eigen::Matrix3d& r) { return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI; }

// The glove program's loop, frame by frame: its hand, the reported coil
// positions of one pass and the shift from a row's frame counter to the
// glove's frame index.
class LoopTruth {
public:
    LoopTruth(const std::string& hand, std::uint32_t seed)
        : player_(calibsim::seedHandTruth(hand), glovesim::inventHandParams(seed)), fk_(player_.truth()) {
        // After the first blend into the loop every pass is the same.
        for (int m = 0; m < kLoopFrames; ++m) {
            const glovesim::ReportedFrame f = player_.frameAt(static_cast<std::uint32_t>(kLoopFrames + m));
            for (int c = 0; c < zeq::kFingerSlotCount; ++c) coilsMm_[m][c] = f.coilMm[c];
        }
    }

    // The shift that puts the measured coils of the rows on the reported
    // ones; returns the median distance left (mm).
    double align(const std::vector<Row>& rows) {
        std::vector<const Row*> sample;
        for (const Row& r : rows)
            if (r.measured) sample.push_back(&r);
        const std::size_t stride = std::max<std::size_t>(1, sample.size() / 150);
        double best = 1e9;
        for (int shift = 0; shift < kLoopFrames; ++shift) {
            std::vector<double> gaps;
            for (std::size_t i = 0; i < sample.size(); i += stride) {
                const auto& coils = coilsMm_[phase(sample[i]->frameCounter, shift)];
                double gap = 0.0;
                for (int c = 0; c < zeq::kFingerSlotCount; ++c) {
                    const Eigen::Vector3d measured(sample[i]->measuredPos[c][0], sample[i]->measuredPos[c][1],
                                                   sample[i]->measuredPos[c][2]);
                    gap = std::max(gap, (measured * 1000.0 - coils[c]).norm());
                }
                gaps.push_back(gap);
            }
            const double median = calibsim::IkTruthTally::median(gaps);
            if (median < best) {
                best = median;
                shift_ = shift;
            }
        }
        return best;
    }

    Eigen::VectorXd joints(std::int32_t frameCounter) const {
        return player_.loopJoints(phase(frameCounter, shift_) / double(kRateHz));
    }
    const calibsim::HandFk& fk() const { return fk_; }

private:
    static constexpr int kLoopFrames = static_cast<int>(calibsim::HandLoopPlayer::kLoopS * kRateHz);
    static int phase(std::int32_t frameCounter, int shift) {
        return static_cast<int>((static_cast<std::int64_t>(frameCounter) + shift) % kLoopFrames);
    }

    calibsim::HandLoopPlayer player_;
    calibsim::HandFk fk_;
    std::vector<std::array<Eigen::Vector3d, zeq::kFingerSlotCount>> coilsMm_ =
        std::vector<std::array<Eigen::Vector3d, zeq::kFingerSlotCount>>(kLoopFrames);
    int shift_ = 0;
};

class GloveProgramHands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setting_.valid()); }
    void TearDown() override {
        for (int h = 0; h < 2; ++h) qttestutil::stopHandWorker(threads_[h], workers_[h]);
        if (gloves_.state() != QProcess::NotRunning) {
            gloves_.terminate();
            gloves_.waitForFinished(10000);
        }
    }

    void startWorker(int h, const QString& port) {
        HandLog* log = &logs_[h];
        qttestutil::HandWorkerHooks hooks;
        hooks.status = [log](const QString& s) {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->status << s;
        };
        hooks.finished = [log] {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->failed = true;
        };
        hooks.frame = [log](const zeq::HandFrameSnapshot& s) {
            Row row{};
            row.frameCounter = s.frameCounter;
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                for (int c = 0; c < 3; ++c) row.pos[k][c] = s.jointPos[k][c];
                for (int c = 0; c < 4; ++c) row.quat[k][c] = s.jointQuat[k][c];
            }
            row.measured = true;
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
                row.measured = row.measured && s.tipValid[f];
                for (int c = 0; c < 3; ++c) row.measuredPos[f][c] = s.tipPos[f][c];
            }
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
                double d2 = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double d = double(s.modelTrackPos[f][c]) - s.measuredTrackPos[f][c];
                    d2 += d * d;
                }
                row.coilFitMm[f] = static_cast<float>(std::sqrt(d2) * 1000.0);
                const Eigen::Quaternionf model(s.modelTrackQuat[f][0], s.modelTrackQuat[f][1], s.modelTrackQuat[f][2],
                                               s.modelTrackQuat[f][3]);
                const Eigen::Quaternionf measured(s.measuredTrackQuat[f][0], s.measuredTrackQuat[f][1],
                                                  s.measuredTrackQuat[f][2], s.measuredTrackQuat[f][3]);
                row.coilFitDeg[f] = static_cast<float>(model.normalized().angularDistance(measured.normalized()) * 180.0 / M_PI);
            }
            row.ikStatus = s.ikStatus;
            row.ikValid = s.ikValid != 0;
            row.track = s.trackPointsValid != 0;
            std::lock_guard<std::mutex> lock(log->mutex);
            if (log->rows.size() >= std::size_t{kSettleRows} && row.track &&
                freshSolve(row, log->rows.empty() ? nullptr : &log->rows.back()))
                ++log->judgedSolves;
            log->rows.push_back(row);
        };
        workers_[h] = qttestutil::startHandWorker(threads_[h], h == 0 ? zeq::LeftHand : zeq::RightHand, port,
                                                  hooks, [](zeq::HandWorker& w) { w.setTrackPointsEnabled(true); });
    }

    qttestutil::LiveHandSetting setting_;
    QProcess gloves_;
    QThread threads_[2];
    zeq::HandWorker* workers_[2] = {nullptr, nullptr};
    HandLog logs_[2];
};

TEST_F(GloveProgramHands, EverySolveFindsTheTrueHands) {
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
            // fast enough for a solve: it waits for a few in the judged rows.
            for (HandLog& log : logs_) {
                std::lock_guard<std::mutex> lock(log.mutex);
                if (log.rows.size() < wanted || log.judgedSolves < kMinSolves) return false;
            }
            return true;
        },
        kRunTimeoutMs))
        << "rows: " << logs_[0].size() << " left, " << logs_[1].size() << " right";

    for (int h = 0; h < 2; ++h) {
        const bool left = h == 0;
        SCOPED_TRACE(left ? "left hand" : "right hand");
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> lock(logs_[h].mutex);
            ASSERT_FALSE(logs_[h].failed) << logs_[h].status.join('\n').toStdString();
            const std::size_t end = kEveryFrameSolved ? wanted : logs_[h].rows.size();
            rows.assign(logs_[h].rows.begin() + kSettleRows, logs_[h].rows.begin() + end);
        }
        // The program gives its gloves the seeds 1, 2, ... in the order of
        // their switches.
        LoopTruth truth(left ? "left" : "right", left ? 1 : 2);
        const double alignedMm = truth.align(rows);
        ASSERT_LT(alignedMm, kAlignedMm) << "the rows match no point of the loop";

        // Only the row a solve came with is judged.
        calibsim::IkTruthTally tally;
        std::array<int, zeq::kFingerSlotCount> unsettled{};
        int solves = 0;
        std::map<int, int> statuses;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            ++statuses[row.ikStatus];
            if (kEveryFrameSolved) ASSERT_TRUE(row.ikValid) << "row " << i;
            if (i == 0 || !freshSolve(row, &rows[i - 1])) continue;
            ++solves;
            const calibsim::HandFk::Posed posed = truth.fk().pose(truth.joints(row.frameCounter));
            std::array<Eigen::Vector3d, calibsim::HandFk::kKeypointCount> solved;
            for (int k = 0; k < calibsim::HandFk::kKeypointCount; ++k) solved[k] = modelPose(row, k, left).pos;
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
                // Solves far apart start from a hand long gone and may stop
                // short of the coils; those say nothing of the model.
                if (!kEveryFrameSolved &&
                    (!row.track || row.coilFitMm[f] > kConvergedFitMm || row.coilFitDeg[f] > kConvergedFitDeg)) {
                    ++unsettled[f];
                    continue;
                }
                const int tip = 4 + 4 * f;
                // Each joint frame's turn from the one before it is the turn
                // of the joint (or the two joints) between them.
                double angle = 0.0;
                for (int k = 1 + 4 * f; k < tip; ++k) {
                    const int before = k == 1 + 4 * f ? 0 : k - 1;
                    const Eigen::Matrix3d mine = modelPose(row, before, left).rot.transpose() * modelPose(row, k, left).rot;
                    const Eigen::Matrix3d real = posed.keypoint[before].rot.transpose() * posed.keypoint[k].rot;
                    angle = std::max(angle, turnDeg(mine.transpose() * real));
                }
                tally.add(f, (solved[tip] - posed.keypoint[tip].pos).norm() * 1000.0,
                          calibsim::IkTruthTally::worstJointMm(f, solved, posed), angle);
            }
        }
        std::printf("%s hand: %d solves of %zu rows against the true hand (rows lined up within %.2f mm):\n%s",
                    left ? "left" : "right", solves, rows.size(), alignedMm, tally.report().c_str());
        for (const auto& [status, count] : statuses) std::printf("  IK status %d on %d rows\n", status, count);
        if (!kEveryFrameSolved)
            std::printf("  solves left short of the coils: %d %d %d %d %d\n", unsettled[0], unsettled[1],
                        unsettled[2], unsettled[3], unsettled[4]);
        ASSERT_GE(solves, kMinSolves);
        // Far apart, a finger's solves may all stop short; the others judge.
        int judged = 0;
        for (int f = 0; f < zeq::kFingerSlotCount; ++f) judged += tally.frames(f);
        ASSERT_GT(judged, 0) << "no solve settled on its frame";
        // An optimised build solves the newest frame of every read.
        if (kEveryFrameSolved) EXPECT_GE(solves, static_cast<int>(rows.size() / 2));
        if (!kEveryFrameSolved) {
            // Solves far apart may settle on another pose of a finger that
            // puts its coil where it is measured, with other angles (a finger
            // has more joints than its coil can tell apart): a few of them
            // are judged together, over every finger.
            const calibsim::IkTruthTally::Figures g = tally.pooled();
            EXPECT_LT(g.tipMedianMm, calibsim::IkTruthBounds::kTipMedianMm);
            EXPECT_LT(g.jointMedianMm, calibsim::IkTruthBounds::kJointMedianMm);
            continue;
        }
        for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
            SCOPED_TRACE("finger " + std::to_string(f));
            const calibsim::IkTruthTally::Figures g = tally.figures(f);
            EXPECT_LT(g.tipMedianMm, calibsim::IkTruthBounds::kTipMedianMm);
            EXPECT_LT(g.tipWorstMm, calibsim::IkTruthBounds::kTipWorstMm);
            EXPECT_LT(g.jointMedianMm, calibsim::IkTruthBounds::kJointMedianMm);
            EXPECT_LT(g.jointWorstMm, calibsim::IkTruthBounds::kJointWorstMm);
            EXPECT_LT(g.angleMedianDeg, calibsim::IkTruthBounds::kAngleMedianDeg);
            EXPECT_LT(g.angleWorstDeg, calibsim::IkTruthBounds::kAngleWorstDeg);
        }
    }
}

}  // namespace
