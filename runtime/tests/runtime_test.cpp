#include <zelora_magsensor/runtime.h>

#include <glovesim/invented_params.h>
#include <glovesim/stream_session.h>

#include "runtime_impl.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

TEST(Runtime, HandleBeforeSetUp) {
    zm::Runtime rt;
    const Bytes junk(300, 0xAA);
    std::vector<zm::FrameOutput> out(3);
    EXPECT_EQ(rt.processBytes(junk.data(), junk.size(), &out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rt.fingertipCalibrationText(), "模块→指尖标定: 未标定");
    EXPECT_EQ(rt.fingertipCalibrationState(), 0);

    const struct {
        std::vector<std::string> paths;
        const char* error;
    } cases[] = {
        {{}, "No param paths provided."},
        {{"/nonexistent/one.txt"},
         "Single param is not a joint bundle. Decoupled loading needs TX + at least 1 RX."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> info{"stale"}, errors{"stale"};
        EXPECT_FALSE(rt.initialize(c.paths, 0, &info, &errors, 120.0));
        EXPECT_TRUE(info.empty());
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

// Six magnetic-only channels set up from invented calibrations, each with
// its own rigid output transform.
class MagneticGlove : public ::testing::Test {
protected:
    void SetUp() override {
        impl.sharedReset(0, 120.0);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            zm::CalibParams p = glovesim::inventCalibParams(100 + c);
            p.T_pos_rigid.topLeftCorner<3, 3>() =
                Eigen::AngleAxisd(0.1 * c, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            p.T_pos_rigid.topRightCorner<3, 1>() << 3.0 * c, 5.0, -2.0;
            p.imu_R_ic.setZero();  // magnetic-only: the files carry no imu_R_ic
            p.imu_R_ic_valid = 0;
            params[c] = p;
            impl.configureChannel(c, p);
        }
        impl.initialised = true;
    }

    // Where each channel really is, in its output frame (mm), at frame i.
    static Eigen::Vector3d truthMm(int c, int i) {
        static const Eigen::Vector3d base[zm::kChannelCount] = {
            {50, 70, -20}, {-20, 110, -10}, {0, 120, -10}, {20, 115, -10}, {40, 100, -10}, {0, -120, -10}};
        return base[c] + Eigen::Vector3d(5.0 * std::sin(2 * M_PI * i / 1200.0), 0, 0);
    }

    zm::Runtime::Impl impl;
    std::array<zm::CalibParams, zm::kChannelCount> params;
};

TEST_F(MagneticGlove, DamagedStreamInRandomReadsGivesOneRecordPerRead) {
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
    for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
    glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6, {0.0, glovesim::WireFormat::Exact, 7});
    glove.setSequence(65000);  // the device sequence wraps during the run

    std::mt19937 rng(99);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Good {
        std::size_t end;
        std::uint32_t counter;
        int index;
    };
    std::vector<Good> good;
    Bytes stream;
    std::array<zm::ImuRaw, zm::kImuModuleCount> imu{};
    for (int m = 0; m < zm::kImuModuleCount; ++m) imu[m] = {100, 200, 4000, 10, -20, 30, 7};
    std::optional<std::uint16_t> firstSeq;
    std::uint32_t unwrapped = 0;
    std::uint16_t lastSeq = 0;
    for (int i = 0; i < 1200; ++i) {
        glovesim::HandCoilPoses poses;
        for (int c = 0; c < zm::kChannelCount; ++c) {
            poses[c].positionM = glovesim::txPositionFromRigidMm(params[c], truthMm(c, i));
            const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3 + 0.1 * c, Eigen::Vector3d(1, 2, 2).normalized()));
            poses[c].q = zm::Quat(q.x(), q.y(), q.z(), q.w());
        }
        const auto frame = glove.next(poses, imu, 3500, uniform(0, 19) == 0 ? uniform(1, 3) : 0);
        Bytes bytes = glovesim::encodeFrame(frame);
        bool intact = true;
        switch (uniform(0, 11)) {
            case 0: bytes[uniform(2, static_cast<int>(bytes.size()) - 1)] ^= 0x10; intact = false; break;
            case 1: bytes.resize(uniform(1, static_cast<int>(bytes.size()) - 1)); intact = false; break;
            case 2: bytes[5] = 0x03; intact = false; break;
            case 3: {
                Bytes junk(uniform(1, 30));
                for (auto& b : junk) b = uniform(0, 1) ? 0xAA : static_cast<std::uint8_t>(uniform(0, 255));
                stream.insert(stream.end(), junk.begin(), junk.end());
                break;
            }
            default: break;
        }
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        if (!intact) continue;
        if (firstSeq) unwrapped += static_cast<std::uint16_t>(frame.sequence - lastSeq);
        firstSeq = firstSeq.value_or(frame.sequence);
        lastSeq = frame.sequence;
        good.push_back({stream.size(), unwrapped, i});
    }

    std::vector<zm::FrameOutput> out;
    std::size_t at = 0, nextGood = 0, records = 0;
    std::uint32_t sequence = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min<std::size_t>(uniform(1, 2400), stream.size() - at);
        out.clear();
        const int got = impl.processFrames(stream.data() + at, n, &out);
        at += n;
        int completed = 0;
        while (nextGood < good.size() && good[nextGood].end <= at) ++nextGood, ++completed;
        ASSERT_EQ(got, completed ? 1 : 0) << "read ending at " << at;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(got));
        if (!got) continue;
        ++records;
        const zm::FrameOutput& r = out[0];
        const Good& newest = good[nextGood - 1];
        EXPECT_EQ(r.outputSequence, ++sequence);
        EXPECT_EQ(r.skippedFrames, completed - 1);
        EXPECT_EQ(r.deviceCounter, newest.counter);
        EXPECT_FLOAT_EQ(r.batteryPercent, 50.0f);
        EXPECT_NEAR(r.imu[0].acc[0], -200 * 2.44e-4, 1e-12);
        EXPECT_NEAR(r.imu[0].acc[1], -100 * 2.44e-4, 1e-12);
        EXPECT_NEAR(r.imu[6].acc[0], 100 * 2.44e-4, 1e-12);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const auto& b = r.channels[c];
            ASSERT_TRUE(b.valid) << "channel " << c << " record " << records;
            const Eigen::Vector3d want = truthMm(c, newest.index);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(b.position[k], want[k], 0.5) << "channel " << c << " axis " << k;
            }
            EXPECT_EQ(b.held, 0);
        }
    }
    EXPECT_EQ(nextGood, good.size());
    EXPECT_GT(records, 100u);
}

TEST(RuntimeLog, AppendsWholeLinesToTheWorkingDirectory) {
    const std::string dir = ::testing::TempDir() + "zelora_log_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    zm::writeRuntimeLogLine("first");
    zm::writeRuntimeLogLine("second");
    std::filesystem::current_path(previous);
    std::ifstream in(dir + "/zelora_runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nsecond\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
