// BVH sessions: the files a recording leaves, read back by a small BVH
// reader of the test's own whose forward kinematics must land every joint
// where the hand was; and the recorder's reports.

#include "record_test_support.h"

#include <qttestutil/event_loop.h>
#include <qttestutil/hang_guard.h>
#include <zeq/bvh_session.h>
#include <zeq/output_coordinator.h>
#include <zeq/output_frame.h>
#include <zeq/record_service.h>
#include <qttestutil/event_loop.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace rectest;
using qttestutil::coreApp;
using qttestutil::pumpUntil;
using zeq::HandFrameSnapshot;

// A BVH file as a reader sees it: joints in file order with parents and
// offsets, and the channel values of every frame.
struct Bvh {
    QStringList names;
    std::vector<int> parents;
    std::vector<std::array<double, 3>> offsets;
    int endSites = 0;
    int frames = -1;
    double frameTime = 0;
    std::vector<std::vector<double>> motion;

    static Bvh parse(const QString& path) {
        Bvh b;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return b;
        QTextStream in(&f);
        std::vector<int> stack;
        bool inEndSite = false;
        while (!in.atEnd()) {
            const QStringList t = in.readLine().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (t.isEmpty()) continue;
            if (t[0] == QLatin1String("ROOT") || t[0] == QLatin1String("JOINT")) {
                b.names << t[1];
                b.parents.push_back(stack.empty() ? -1 : stack.back());
                b.offsets.push_back({});
                stack.push_back(static_cast<int>(b.names.size()) - 1);
            } else if (t[0] == QLatin1String("End")) {
                ++b.endSites;
                inEndSite = true;
            } else if (t[0] == QLatin1String("OFFSET") && !inEndSite) {
                b.offsets[stack.back()] = {t[1].toDouble(), t[2].toDouble(), t[3].toDouble()};
            } else if (t[0] == QLatin1String("}")) {
                if (inEndSite) {
                    inEndSite = false;
                } else if (!stack.empty()) {
                    stack.pop_back();
                }
            } else if (t[0] == QLatin1String("Frames:")) {
                b.frames = t[1].toInt();
            } else if (t[0] == QLatin1String("Frame") && t.size() == 3) {
                b.frameTime = t[2].toDouble();
            } else if (b.frames >= 0) {
                std::vector<double> values;
                for (const QString& v : t) values.push_back(v.toDouble());
                b.motion.push_back(values);
            }
        }
        return b;
    }

    // Joint positions (cm) of one frame: channels Xpos Ypos Zpos for the
    // root, then Z, Y, X rotations per joint, applied as Rz·Ry·Rx.
    std::vector<std::array<double, 3>> forwardKinematics(int frame) const {
        const auto& m = motion[frame];
        std::vector<std::array<double, 9>> global(names.size());
        std::vector<std::array<double, 3>> pos(names.size());
        for (std::size_t j = 0; j < parents.size(); ++j) {
            const double* a = &m[3 + 3 * j];
            const double z = a[0] * M_PI / 180, y = a[1] * M_PI / 180, x = a[2] * M_PI / 180;
            const double rz[9] = {std::cos(z), -std::sin(z), 0, std::sin(z), std::cos(z), 0, 0, 0, 1};
            const double ry[9] = {std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
            const double rx[9] = {1, 0, 0, 0, std::cos(x), -std::sin(x), 0, std::sin(x), std::cos(x)};
            const auto local = mul(mul(rz, ry).data(), rx);
            if (parents[j] < 0) {
                global[j] = local;
                pos[j] = {m[0] + offsets[j][0], m[1] + offsets[j][1], m[2] + offsets[j][2]};
                continue;
            }
            const auto& g = global[parents[j]];
            global[j] = mul(g.data(), local.data());
            for (int r = 0; r < 3; ++r)
                pos[j][r] = pos[parents[j]][r] + g[r * 3] * offsets[j][0] + g[r * 3 + 1] * offsets[j][1] +
                            g[r * 3 + 2] * offsets[j][2];
        }
        return pos;
    }

    static std::array<double, 9> mul(const double* a, const double* b) {
        std::array<double, 9> out{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) out[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
        return out;
    }
};

class BvhRecording : public ::testing::Test {
protected:
    void SetUp() override {
        coreApp();
        ASSERT_TRUE(tmp_.isValid());
        QObject::connect(&c_, &zeq::OutputCoordinator::statusMessage, [this](const QString& s) { status_ << s; });
        QObject::connect(c_.bvhRecorder(), &zeq::RecordService::recordingFinished,
                         [this](int n, const QString& d) { finished_ = n, dir_ = d; });
        c_.setStorageDirectory(tmp_.path());
        c_.setRecordFileFormat(1);
    }

    void record(const std::vector<HandFrameSnapshot>& frames) {
        c_.setRecording(true);
        ASSERT_TRUE(pumpUntil([&] { return c_.isRecording(); }, qttestutil::kHangMs));
        EXPECT_FALSE(c_.csvRecorder()->isRecording());
        for (const auto& f : frames) c_.feedRecorders(f);
        c_.setRecording(false);
        ASSERT_TRUE(pumpUntil([&] { return finished_ >= 0; }, 20000));
    }

    QTemporaryDir tmp_;
    zeq::OutputCoordinator c_;
    QStringList status_;
    int finished_ = -1;
    QString dir_;
};

TEST_F(BvhRecording, ForwardKinematicsFindsTheRecordedJoints) {
    std::vector<HandFrameSnapshot> frames;
    for (int n = 0; n < 120; ++n) {
        frames.push_back(syntheticHand(0, n));
        frames.push_back(syntheticHand(1, n));
    }
    record(frames);
    EXPECT_TRUE(status_.contains(QStringLiteral("BVH 录制已开始: %1").arg(dir_)));
    EXPECT_EQ(status_.last(), QStringLiteral("BVH 录制结束 frames=240 drops=0 dir=%1").arg(dir_));
    const QJsonObject info =
        QJsonDocument::fromJson(readAll(QDir(dir_).filePath(QStringLiteral("session.json")))).object();
    EXPECT_EQ(info.value(QStringLiteral("files")).toArray(),
              (QJsonArray{QStringLiteral("left_hand.bvh"), QStringLiteral("right_hand.bvh")}));
    EXPECT_EQ(info.value(QStringLiteral("format_version")).toString(), QStringLiteral("1"));
    EXPECT_EQ(QDir(dir_).entryList(QDir::Files | QDir::Hidden).size(), 3);  // no scratch left

    for (int hand = 0; hand < 2; ++hand) {
        SCOPED_TRACE(hand);
        const Bvh b = Bvh::parse(QDir(dir_).filePath(hand ? QStringLiteral("right_hand.bvh") : QStringLiteral("left_hand.bvh")));
        QStringList want{QStringLiteral("Wrist")};
        for (const char* finger : {"Thumb", "Index", "Middle", "Ring", "Pinky"})
            for (int i = 1; i <= 4; ++i) want << QStringLiteral("%1%2").arg(QLatin1String(finger)).arg(i);
        EXPECT_EQ(b.names, want);
        EXPECT_EQ(b.endSites, 5);
        EXPECT_EQ(b.frames, 120);
        EXPECT_DOUBLE_EQ(b.frameTime, 0.008333);
        ASSERT_EQ(b.motion.size(), 120u);
        for (int n = 0; n < 120; ++n) {
            ASSERT_EQ(b.motion[n].size(), 66u);
            const auto pos = b.forwardKinematics(n);
            const HandFrameSnapshot s = syntheticHand(hand, n);
            for (int k = 0; k < 21; ++k) {
                float rel[3], mapped[3];
                for (int c = 0; c < 3; ++c) rel[c] = s.jointPos[k][c] - s.jointPos[0][c];
                zeq::exportPosition(hand, rel, mapped);
                for (int c = 0; c < 3; ++c) ASSERT_NEAR(pos[k][c], mapped[c] * 100.0, 0.001) << "frame " << n << " joint " << k;
            }
        }
    }
}

TEST_F(BvhRecording, JointTurningPastHalfATurnKeepsCounting) {
    // In the glove's own axes the spin is about z, the channel that is free
    // to run past a half turn.
    c_.setExportCoordFrame(0);
    std::vector<HandFrameSnapshot> frames;
    for (int n = 0; n < 100; ++n) frames.push_back(syntheticHand(0, 0, true, 0.06f * n));  // 3.4° a frame
    record(frames);
    const Bvh b = Bvh::parse(QDir(dir_).filePath(QStringLiteral("left_hand.bvh")));
    ASSERT_EQ(b.motion.size(), 100u);
    EXPECT_FALSE(QFileInfo::exists(QDir(dir_).filePath(QStringLiteral("right_hand.bvh"))));
    const int thumb1Z = 6;  // after the wrist position and rotation
    for (int n = 1; n < 100; ++n) EXPECT_LT(std::abs(b.motion[n][thumb1Z] - b.motion[n - 1][thumb1Z]), 10.0) << n;
    EXPECT_GT(b.motion[99][thumb1Z], 300.0);
    const QJsonObject info =
        QJsonDocument::fromJson(readAll(QDir(dir_).filePath(QStringLiteral("session.json")))).object();
    EXPECT_EQ(info.value(QStringLiteral("files")).toArray(), QJsonArray{QStringLiteral("left_hand.bvh")});
}

TEST_F(BvhRecording, NoValidFrameIsAFailedSession) {
    record({syntheticHand(0, 0, false), syntheticHand(1, 0, false)});
    EXPECT_EQ(finished_, 0);
    const QStringList tail = status_.mid(status_.size() - 2);
    EXPECT_EQ(tail, (QStringList{QStringLiteral("BVH 录制失败: 没有可用骨架帧"),
                                 QStringLiteral("BVH 录制结束 frames=0 drops=0 dir=")}));
}

TEST(BvhRecorder, RefusalAndDestructionMidWrite) {
    coreApp();
    zeq::BvhRecordService blank;
    QStringList status;
    QObject::connect(&blank, &zeq::RecordService::statusMessage, [&](const QString& s) { status << s; });
    EXPECT_FALSE(blank.startRecording());
    EXPECT_EQ(status, QStringList{QStringLiteral("BVH 录制失败：存储目录未设置")});

    QTemporaryDir tmp;
    QString dir;
    {
        zeq::BvhRecordService rec;
        QObject::connect(&rec, &zeq::RecordService::recordingStarted, [&](const QString& d) { dir = d; });
        rec.setStorageDirectory(tmp.path());
        ASSERT_TRUE(rec.startRecording());
        ASSERT_TRUE(pumpUntil([&] { return !dir.isEmpty(); }, qttestutil::kHangMs));
        for (int n = 0; n < 2000; ++n) rec.onWorkerFrame(syntheticHand(n % 2, n / 2));
        rec.requestStop();
    }  // the destructor waits for the files
    for (const char* name : {"left_hand.bvh", "right_hand.bvh"}) {
        const Bvh b = Bvh::parse(QDir(dir).filePath(QLatin1String(name)));
        EXPECT_EQ(b.frames, 1000) << name;
        EXPECT_EQ(b.motion.size(), 1000u) << name;
    }
}

// The process's time zone, set for one scope and put back after it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz)
        : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ")) {
        set(tz);
    }
    ~ScopedTimeZone() {
        if (had_) {
            qputenv("TZ", old_);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    static void set(const char* tz) {
        qputenv("TZ", tz);
        tzset();
    }

private:
    bool had_;
    QByteArray old_;
};

// The description's start time is the wall-clock time the session opened
// at, whatever the clock or the time zone says by the time it finishes.
// Opened in UTC and finished over a second later nine hours east (POSIX
// zone strings, no zone files needed), it must still read the UTC opening.
TEST(BvhSessionWriter, StartTimeIsTheOpeningsWallClock) {
    const QString format = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ScopedTimeZone zone("UTC0");
    zeq::BvhSessionWriter writer;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(writer.open(tmp.path())) << writer.errorText().toStdString();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(writer.addSnapshot(syntheticHand(0, 0), 1));
    ScopedTimeZone::set("JST-9");
    // Past the next whole second, so the clock itself reads another second.
    const qint64 waitMs = 1000 - after.time().msec() + 50;
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    ASSERT_TRUE(writer.finish()) << writer.errorText().toStdString();
    const QJsonObject info =
        QJsonDocument::fromJson(
            readAll(QDir(writer.sessionDir()).filePath(QStringLiteral("session.json"))))
            .object();
    const QString started = info.value(QStringLiteral("started_wall_local")).toString();
    // Formatted the same way, so the strings order as the times do.
    EXPECT_GE(started.toStdString(), before.toString(format).toStdString());
    EXPECT_LE(started.toStdString(), after.toString(format).toStdString());
}

// A session the process's exit finishes: a static object's destructor runs
// it after Qt's own global data, made later, has gone, and the local time
// can no longer be formatted then. The object checks the description's
// start time against the session folder's name, with no Qt left to ask,
// and ends the process with what it found: 0 when they agree.
class FinishedAtExit {
public:
    ~FinishedAtExit() {
        if (!writer.finish()) std::_Exit(2);
        std::ifstream json(session + "/session.json");
        const std::string text((std::istreambuf_iterator<char>(json)),
                               std::istreambuf_iterator<char>());
        const std::string key = "\"started_wall_local\": \"";
        const std::size_t at = text.find(key);
        const std::string started =
            at == std::string::npos
                ? std::string()
                : text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
        // yyyyMMdd_HHmmss, the folder's name, as yyyy-MM-ddTHH:mm:ss.
        const std::string stamp = std::filesystem::path(session).filename().string().substr(0, 15);
        const std::string expected = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" +
                                     stamp.substr(6, 2) + "T" + stamp.substr(9, 2) + ":" +
                                     stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
        std::error_code ignored;
        std::filesystem::remove_all(storage, ignored);
        if (started != expected) {
            std::fprintf(stderr, "started_wall_local \"%s\", folder %s\n", started.c_str(),
                         stamp.c_str());
            std::_Exit(1);
        }
        std::_Exit(0);
    }

    zeq::BvhSessionWriter writer;
    std::string storage;
    std::string session;
};

int recordAndExit() {
    // Made before anything of Qt's that formats a time, so destroyed after it.
    static FinishedAtExit finished;
    std::string storage = (std::filesystem::temp_directory_path() / "bvh_exit_XXXXXX").string();
    if (mkdtemp(storage.data()) == nullptr) return 3;
    finished.storage = storage;
    if (!finished.writer.open(QString::fromStdString(storage))) return 4;
    finished.session = finished.writer.sessionDir().toStdString();
    if (!finished.writer.addSnapshot(syntheticHand(0, 0), 1)) return 5;
    std::exit(6);  // the destructor's status, or this one if it never ran
}

TEST(BvhSessionWriter, StartTimeSurvivesAFinishInTheProcesssExit) {
    // A fresh process, whose first formatted time is the session's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(recordAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(BvhFrame, GimbalLockPutsTheTurnIntoX) {
    HandFrameSnapshot s = syntheticHand(0, 0);
    // Thumb1 pitched by 90° about y relative to the wrist.
    s.jointQuat[1][0] = std::cos(M_PI / 4);
    s.jointQuat[1][1] = 0;
    s.jointQuat[1][2] = std::sin(M_PI / 4);
    s.jointQuat[1][3] = 0;
    const zeq::BvhFrame f = zeq::bvhFrameFromSnapshot(s, 0);
    EXPECT_EQ(f.euler[1][2], 0.0);
    EXPECT_NEAR(std::abs(f.euler[1][1]), 90.0, 1e-3);
    const std::string line = zeq::bvhMotionLine(f);
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 65);
}

}  // namespace
