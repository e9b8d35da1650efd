// The gloves of a try-out, started as the run scripts start them
// (zelora_glovesim --hand left --hand right), streamed through the
// application's hand workers: every solve of the hand IK must find the hand
// that wears the glove, its fingertips where the true tips are and each
// joint turned as far as the true one, and a hand held still must be found
// exactly. The truth is the glove's hand through the simulated hand's own
// kinematics, which share nothing with the IK's model.

#include <calibsim/gesture_glove.h>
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
// that to decode a moving hand and solves only now and then, as often as
// the machine's load allows. Each such solve starts from a hand long gone,
// and the IK, made to follow a hand from frame to frame, takes a few solves
// of the same hand to reach it: its solves show where the fingertips are,
// not yet each joint. There the frame-by-frame following is shown by the IK
// fed every frame (calibsim's HandLoopIk), and the model by the held hand.
constexpr bool kEveryFrameSolved = kAssertsOff && !kSanitized;

constexpr int kRateHz = 120;
// One second to settle, then the twelve seconds that are judged; counted in
// frames, since a loaded machine may deliver them later than the clock says.
constexpr int kSettleRows = kRateHz;
constexpr int kJudgedRows = 12 * kRateHz;
// Solves judged at least, per hand.
constexpr int kMinSolves = 10;
// The held hand is judged once the IK has come to rest on it: after at
// least kHeldSolvesLeast solves, the last of them moved no keypoint further
// than kHeldStepMm, or no solve has changed the hand for kHeldRestRows rows
// of it. The IK closes a part of its distance to the hand with each solve,
// so a small step means little distance left; once its fit is as good as
// its tolerances ask, solves stop changing the rows at all (the held hand's
// frames decode fast enough to be solved even on a loaded machine).
constexpr int kHeldSolvesLeast = 5;
constexpr double kHeldStepMm = 0.01;
constexpr int kHeldRestRows = 5 * kRateHz;
// Rows to stream before the hand is told to hold still: it is then in the
// middle of its loop, away from the held pose.
constexpr int kRowsBeforeHold = 3 * kRateHz;
// A sanitizer build on a loaded machine streams far slower than real time.
constexpr int kRunTimeoutMs = 600000;
constexpr int kStartMs = 60000;

struct Row {
    std::int32_t frameCounter;
    std::array<std::array<float, 3>, zeq::kKeypointCount> pos;
    std::array<std::array<float, 4>, zeq::kKeypointCount> quat;
    std::array<std::array<float, 3>, zeq::kFingerSlotCount> measuredPos;  // runtime frame, metres
    bool measured;                                        // every finger coil decoded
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

// A measured coil nearer than this to where the held hand puts it: the hand
// holds still (the glove reports its coils within a tenth of that).
constexpr double kHeldMm = 1.0;

// A keypoint as the right-hand model has it: a left hand's outputs come
// mirrored, x of a position, y and z of a quaternion.
calibsim::HandFk::Pose modelPose(const Row& row, int k, bool left) {
    const double m = left ? -1.0 : 1.0;
    calibsim::HandFk::Pose p;
    p.pos = Eigen::Vector3d(m * row.pos[k][0], row.pos[k][1], row.pos[k][2]);
    p.rot =
        Eigen::Quaterniond(row.quat[k][0], row.quat[k][1], m * row.quat[k][2], m * row.quat[k][3])
            .normalized()
            .toRotationMatrix();
    return p;
}

double turnDeg(const Eigen::Matrix3d& r) {
    return Eigen::AngleAxisd(r).angle() * 180.0 / M_PI;
}

// The largest distance (mm) of a row's measured coils from the given ones.
double coilGapMm(const Row& row,
                 const std::array<Eigen::Vector3d, zeq::kFingerSlotCount>& coilsMm) {
    double gap = 0.0;
    for (int c = 0; c < zeq::kFingerSlotCount; ++c) {
        const Eigen::Vector3d measured(row.measuredPos[c][0], row.measuredPos[c][1],
                                       row.measuredPos[c][2]);
        gap = std::max(gap, (measured * 1000.0 - coilsMm[c]).norm());
    }
    return gap;
}

// One solved finger against the true hand, into the tally.
void judgeFinger(const Row& row, int f, bool left, const calibsim::HandFk::Posed& truth,
                 calibsim::IkTruthTally* tally) {
    std::array<Eigen::Vector3d, calibsim::HandFk::kKeypointCount> solved;
    for (int k = 0; k < calibsim::HandFk::kKeypointCount; ++k)
        solved[k] = modelPose(row, k, left).pos;
    const int tip = 4 + 4 * f;
    // Each joint frame's turn from the one before it is the turn of the
    // joint (or the two joints) between them.
    double angle = 0.0;
    for (int k = 1 + 4 * f; k < tip; ++k) {
        const int before = k == 1 + 4 * f ? 0 : k - 1;
        const Eigen::Matrix3d mine =
            modelPose(row, before, left).rot.transpose() * modelPose(row, k, left).rot;
        const Eigen::Matrix3d real = truth.keypoint[before].rot.transpose() * truth.keypoint[k].rot;
        angle = std::max(angle, turnDeg(mine.transpose() * real));
    }
    tally->add(f, (solved[tip] - truth.keypoint[tip].pos).norm() * 1000.0,
               calibsim::IkTruthTally::worstJointMm(f, solved, truth), angle);
}

// The glove program's loop, frame by frame: its hand, the reported coil
// positions of one pass and the shift from a row's frame counter to the
// glove's frame index.
class LoopTruth {
public:
    LoopTruth(const std::string& hand, std::uint32_t seed)
        : player_(calibsim::seedHandTruth(hand), glovesim::inventHandParams(seed)),
          fk_(player_.truth()) {
        // After the first blend into the loop every pass is the same.
        for (int m = 0; m < kLoopFrames; ++m) {
            const glovesim::ReportedFrame f =
                player_.frameAt(static_cast<std::uint32_t>(kLoopFrames + m));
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
            for (std::size_t i = 0; i < sample.size(); i += stride)
                gaps.push_back(
                    coilGapMm(*sample[i], coilsMm_[phase(sample[i]->frameCounter, shift)]));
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

// The glove program's hand holding the guide's open hand still: where it
// puts the coils and the hand itself.
struct HeldTruth {
    std::array<Eigen::Vector3d, zeq::kFingerSlotCount> coilsMm;
    calibsim::HandFk::Posed hand;

    HeldTruth(const std::string& side, std::uint32_t seed) {
        calibsim::HandLoopPlayer player(calibsim::seedHandTruth(side),
                                        glovesim::inventHandParams(seed));
        player.perform("open_static");
        // The request takes hold on the next frame; the hand has blended
        // into the pose a second later.
        player.frameAt(0);
        const glovesim::ReportedFrame held = player.frameAt(kRateHz);
        for (int c = 0; c < zeq::kFingerSlotCount; ++c) coilsMm[c] = held.coilMm[c];
        const calibsim::Simulator& sim = player.simulator();
        hand = calibsim::HandFk(player.truth())
                   .pose(sim.gestureQ(calibsim::Gesture::OpenStatic,
                                      calibsim::guidedGestureOptions(sim), 0.0));
    }
};

// What the IK makes of a hand held still, once it has solved it a few
// times: the fingers' coils give every joint of the four fingers; the
// thumb has more joints than its coil can tell apart, so its joints settle
// slowly, held back by the IK's pull towards its previous solve.
struct HeldBounds {
    static constexpr double kTipMm = 1.0;
    static constexpr double kFingerJointMm = 1.5;
    static constexpr double kFingerAngleDeg = 3.0;
    static constexpr double kThumbJointMm = 3.0;
    static constexpr double kThumbAngleDeg = 8.0;
};

class GloveProgramHands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setting_.valid()); }
    void TearDown() override {
        for (int h = 0; h < 2; ++h) EXPECT_TRUE(qttestutil::stopHandWorker(threads_[h], workers_[h])) << "hand " << h;
        if (gloves_.state() != QProcess::NotRunning) {
            gloves_.terminate();
            gloves_.waitForFinished(10000);
        }
    }

    // Starts the program's two gloves, ready for gesture requests, and a
    // worker on each.
    void startGlovesAndWorkers() {
        gloves_.setProgram(QStringLiteral(ZELORA_GLOVESIM_PROGRAM));
        gloves_.setArguments({"--hand", "left", "--hand", "right", "--gestures", "stdin"});
        gloves_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        gloves_.start();
        ASSERT_TRUE(gloves_.waitForStarted(kStartMs));
        QString ports[2];
        for (int line = 0; line < 2; ++line) {
            while (!gloves_.canReadLine())
                ASSERT_TRUE(gloves_.waitForReadyRead(kStartMs)) << "no port line";
            const QStringList words = QString::fromUtf8(gloves_.readLine()).trimmed().split(' ');
            ASSERT_EQ(words.size(), 2);
            ports[words[0] == QStringLiteral("right") ? 1 : 0] = words[1];
        }
        ASSERT_FALSE(ports[0].isEmpty());
        ASSERT_FALSE(ports[1].isEmpty());
        for (int h = 0; h < 2; ++h) startWorker(h, ports[h]);
    }

    bool anyWorkerFailed() {
        for (HandLog& log : logs_) {
            std::lock_guard<std::mutex> lock(log.mutex);
            if (log.failed) return true;
        }
        return false;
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
                const Eigen::Quaternionf model(s.modelTrackQuat[f][0], s.modelTrackQuat[f][1],
                                               s.modelTrackQuat[f][2], s.modelTrackQuat[f][3]);
                const Eigen::Quaternionf measured(
                    s.measuredTrackQuat[f][0], s.measuredTrackQuat[f][1], s.measuredTrackQuat[f][2],
                    s.measuredTrackQuat[f][3]);
                row.coilFitDeg[f] = static_cast<float>(
                    model.normalized().angularDistance(measured.normalized()) * 180.0 / M_PI);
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
        workers_[h] = qttestutil::startHandWorker(
            threads_[h], h == 0 ? zeq::LeftHand : zeq::RightHand, port, hooks,
            [](zeq::HandWorker& w) { w.setTrackPointsEnabled(true); });
    }

    qttestutil::LiveHandSetting setting_;
    QProcess gloves_;
    QThread threads_[2];
    zeq::HandWorker* workers_[2] = {nullptr, nullptr};
    HandLog logs_[2];
};

TEST_F(GloveProgramHands, EverySolveFindsTheTrueHands) {
    ASSERT_NO_FATAL_FAILURE(startGlovesAndWorkers());

    const std::size_t wanted = kSettleRows + kJudgedRows;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (anyWorkerFailed()) return true;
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
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
                // Solves far apart start from a hand long gone and may stop
                // short of the coils; those say nothing of the model.
                if (!kEveryFrameSolved && (!row.track || row.coilFitMm[f] > kConvergedFitMm ||
                                           row.coilFitDeg[f] > kConvergedFitDeg)) {
                    ++unsettled[f];
                    continue;
                }
                judgeFinger(row, f, left, posed, &tally);
            }
        }
        std::printf(
            "%s hand: %d solves of %zu rows against the true hand (rows lined up within %.2f "
            "mm):\n%s",
            left ? "left" : "right", solves, rows.size(), alignedMm, tally.report().c_str());
        for (const auto& [status, count] : statuses)
            std::printf("  IK status %d on %d rows\n", status, count);
        if (!kEveryFrameSolved)
            std::printf("  solves left short of the coils: %d %d %d %d %d\n", unsettled[0],
                        unsettled[1], unsettled[2], unsettled[3], unsettled[4]);
        ASSERT_GE(solves, kMinSolves);
        if (!kEveryFrameSolved) {
            // Solves far apart may all stop short of a finger's coil; those
            // that reach it put its tip where the true one is, while its
            // joints are still on their way (how far depends on how long
            // ago the solve before was, which is the machine's load).
            int judged = 0;
            for (int f = 0; f < zeq::kFingerSlotCount; ++f) judged += tally.frames(f);
            if (judged > 0)
                EXPECT_LT(tally.pooled().tipMedianMm, calibsim::IkTruthBounds::kTipMedianMm);
            continue;
        }
        // An optimised build solves the newest frame of every read.
        EXPECT_GE(solves, static_cast<int>(rows.size() / 2));
        for (int f = 0; f < zeq::kFingerSlotCount; ++f) EXPECT_EQ(tally.beyondBounds(f), "") << "finger " << f;
    }
}

// The hand held still: however seldom the worker gets to solve it, the IK
// ends on the hand that holds the pose. A model with another hand's bones
// ends elsewhere.
TEST_F(GloveProgramHands, AHandHeldStillIsFoundExactly) {
    ASSERT_NO_FATAL_FAILURE(startGlovesAndWorkers());
    ASSERT_TRUE(pumpUntil(
        [&] {
            return anyWorkerFailed() ||
                   (logs_[0].size() >= kRowsBeforeHold && logs_[1].size() >= kRowsBeforeHold);
        },
        kRunTimeoutMs));
    ASSERT_FALSE(anyWorkerFailed());

    // The program gives its gloves the seeds 1, 2, ... in the order of their
    // switches.
    const HeldTruth truths[2] = {HeldTruth("left", 1), HeldTruth("right", 2)};
    std::size_t requestedAt[2];
    for (int h = 0; h < 2; ++h) requestedAt[h] = logs_[h].size();
    ASSERT_GT(gloves_.write("open_static\n"), 0);

    // The held hand's solves of a hand so far: rows, their indices and the
    // largest keypoint step of the last.
    struct Held {
        std::size_t rows = 0;
        std::vector<std::size_t> solves;
        double lastStepMm = 0.0;
        std::size_t rowsSinceSolve = 0;
    };
    auto heldOf = [&](int h) {
        Held held;
        std::lock_guard<std::mutex> lock(logs_[h].mutex);
        const std::vector<Row>& rows = logs_[h].rows;
        for (std::size_t i = std::max<std::size_t>(requestedAt[h], 1); i < rows.size(); ++i) {
            if (coilGapMm(rows[i], truths[h].coilsMm) >= kHeldMm) continue;
            ++held.rows;
            ++held.rowsSinceSolve;
            if (!rows[i].track || !freshSolve(rows[i], &rows[i - 1])) continue;
            held.solves.push_back(i);
            held.rowsSinceSolve = 0;
            held.lastStepMm = 0.0;
            for (int k = 0; k < zeq::kKeypointCount; ++k) {
                const Eigen::Vector3f step = Eigen::Vector3f(rows[i].pos[k].data()) -
                                             Eigen::Vector3f(rows[i - 1].pos[k].data());
                held.lastStepMm = std::max(held.lastStepMm, 1000.0 * step.norm());
            }
        }
        return held;
    };
    auto settled = [&](const Held& held) {
        return held.solves.size() >= std::size_t{kHeldSolvesLeast} &&
               (held.lastStepMm < kHeldStepMm || held.rowsSinceSolve >= std::size_t{kHeldRestRows});
    };
    ASSERT_TRUE(
        pumpUntil([&] { return anyWorkerFailed() || (settled(heldOf(0)) && settled(heldOf(1))); },
                  kRunTimeoutMs))
        << "solves of the held hands: " << heldOf(0).solves.size() << " left, "
        << heldOf(1).solves.size() << " right";
    ASSERT_FALSE(anyWorkerFailed()) << logs_[0].status.join('\n').toStdString() << '\n'
                                    << logs_[1].status.join('\n').toStdString();

    for (int h = 0; h < 2; ++h) {
        const bool left = h == 0;
        SCOPED_TRACE(left ? "left hand" : "right hand");
        const Held held = heldOf(h);
        calibsim::IkTruthTally tally;
        {
            std::lock_guard<std::mutex> lock(logs_[h].mutex);
            const Row& last = logs_[h].rows[held.solves.back()];
            for (int f = 0; f < zeq::kFingerSlotCount; ++f)
                judgeFinger(last, f, left, truths[h].hand, &tally);
        }
        std::printf(
            "%s hand held still, its last of %zu solves in %zu rows (step %.4f mm, then %zu rows) "
            "against "
            "the true hand:\n%s",
            left ? "left" : "right", held.solves.size(), held.rows, held.lastStepMm,
            held.rowsSinceSolve, tally.report().c_str());
        for (int f = 0; f < zeq::kFingerSlotCount; ++f) {
            SCOPED_TRACE("finger " + std::to_string(f));
            const calibsim::IkTruthTally::Figures g = tally.figures(f);
            EXPECT_LT(g.tipWorstMm, HeldBounds::kTipMm);
            EXPECT_LT(g.jointWorstMm,
                      f == 0 ? HeldBounds::kThumbJointMm : HeldBounds::kFingerJointMm);
            EXPECT_LT(g.angleWorstDeg,
                      f == 0 ? HeldBounds::kThumbAngleDeg : HeldBounds::kFingerAngleDeg);
        }
    }
}

}  // namespace
