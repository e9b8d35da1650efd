/*
 * Sends generated serial streams, damaged and cut into reads of random size, through the sensor
 * runtime and compares the records with the poses the streams were made from. The fixture writes
 * one parameter set to files, a runtime loads those files, and the same set then generates the
 * stream and the expected poses. For each read the tests count the intact frames whose last byte
 * has arrived and derive from that how many records must come out. One test goes through the
 * public handle; the two that force a finger into the disturbed state work on the implementation
 * object instead. Smaller tests cover a handle that was never set up and the log file.
 */
#include <zelora_magsensor/runtime.h>

#include "glove_files_support.h"
#include "runtime_impl.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

// A handle without parameters takes bytes, returns 0 and still empties the caller's vector: three
// default records go in, none remain. Old records therefore cannot be mistaken for new ones.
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
        // Both lists start with a stale entry to prove that a failing initialize replaces their
        // content rather than appending. Comparing the whole error list also pins that exactly one
        // message is given.
        std::vector<std::string> info{"stale"}, errors{"stale"};
        EXPECT_FALSE(rt.initialize(c.paths, 0, &info, &errors, 120.0));
        EXPECT_TRUE(info.empty());
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

// The glove's wire quaternion of a coil attitude: the rigid attitude
// transform applied, then the output convention (x, y, z, w) -> (y, -x, w, -z).
Eigen::Quaterniond reportedAttitude(const zm::CalibParams& p, const Eigen::Quaterniond& coil) {
    const Eigen::Quaterniond q(p.R_att_rigid * coil.toRotationMatrix());
    // Eigen's constructor takes w first, so the convention's (y, -x, w, -z) is written here as -z,
    // y, -x, w. An identity q becomes x=0, y=0, z=1, w=0.
    return Eigen::Quaterniond(-q.z(), q.y(), -q.x(), q.w());
}

class MagneticGlove : public glovetest::GloveFiles {
protected:
    void SetUp() override {
        GloveFiles::SetUp();
        params = glovetest::magneticOnlyGlove();
        paths = writeDecoupled(params);
    }

    // A glove whose thumb carries an IMU: a finger that batch mode can hold.
    void setUpWithImuThumb(zm::Runtime::Impl& impl) {
        // The files are written again after the swap, because params and paths must describe the
        // same glove: streams and expected poses come from params, the runtime reads the files.
        params[0] = glovesim::inventGloveCalibParams(100)[0];
        paths = writeDecoupled(params);
        std::vector<std::string> info, errors;
        // A failing ASSERT in a helper returns from the helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The thumb's line is info[1] because info[0] names the
        // transmitter file.
        ASSERT_TRUE(impl.setupFromParamFiles(paths, 0, &info, &errors, 120.0));
        ASSERT_EQ(info[1], "Ch0(thumb) loaded [decoupled] IMU mapped_calib_ch=0");
    }

    glovetest::GloveParams params;
    std::vector<std::string> paths;
};

// The whole road from parameter files and serial bytes to output records,
// through the public handle only.
TEST_F(MagneticGlove, DamagedStreamInRandomReadsGivesOneRecordPerRead) {
    zm::Runtime rt;
    std::vector<std::string> info, errors;
    ASSERT_TRUE(rt.initialize(paths, 0, &info, &errors, 120.0));
    // Order is checked as well: transmitter first, channels 0 to 5 next, the total last. Six
    // channel files and one transmitter file make the 7.
    EXPECT_EQ(info, (std::vector<std::string>{
                        "TX gold: " + paths[0],
                        "Ch0(thumb) loaded [decoupled] mag-only mapped_calib_ch=0",
                        "Ch1(index) loaded [decoupled] mag-only mapped_calib_ch=1",
                        "Ch2(middle) loaded [decoupled] mag-only mapped_calib_ch=2",
                        "Ch3(ring) loaded [decoupled] mag-only mapped_calib_ch=3",
                        "Ch4(little) loaded [decoupled] mag-only mapped_calib_ch=4",
                        "Ch5(wrist) loaded [decoupled] mag-only mapped_calib_ch=5",
                        "Init 6 fingers from 7 param files",
                    }));
    EXPECT_TRUE(errors.empty());

    // stream.good lists the intact frames in stream order, each with the byte offset where it
    // ends, its device counter and the index that gives its true pose.
    const auto stream = glovetest::damagedStream(params, 1200, 7);
    std::vector<zm::FrameOutput> out;
    // nextGood is the first intact frame not yet complete. It lives outside the callback because a
    // frame may begin in one read and end in a later one.
    std::size_t nextGood = 0, records = 0;
    std::uint32_t sequence = 0;
    glovetest::inRandomReads(stream.bytes, 99, 2400, [&](const std::uint8_t* data, std::size_t n,
                                                         std::size_t end) {
        // ASSERT leaves just the lambda, so without this check the later reads would go on failing
        // against a count that is already out of step.
        if (HasFatalFailure()) return;  // one broken read is enough to show
        // out is deliberately not cleared between reads: the size check below holds only if the
        // call drops the record of the read before.
        const int got = rt.processBytes(data, n, &out);
        // Counts the frames finished by this read. If three finish together, one record is due,
        // for the third, with skippedFrames 2; if none finishes, no record is due and the sequence
        // number stays.
        int completed = 0;
        while (nextGood < stream.good.size() && stream.good[nextGood].end <= end) ++nextGood, ++completed;
        ASSERT_EQ(got, completed ? 1 : 0) << "read ending at " << end;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(got));
        if (!got) return;
        ++records;
        const zm::FrameOutput& r = out[0];
        // The index cannot underflow: got is nonzero here, so the assertion above has established
        // that at least one frame was completed.
        const auto& newest = stream.good[nextGood - 1];
        EXPECT_EQ(r.outputSequence, ++sequence);
        EXPECT_EQ(r.skippedFrames, completed - 1);
        EXPECT_EQ(r.deviceCounter, newest.counter);
        EXPECT_FLOAT_EQ(r.batteryPercent, 50.0f);
        // Receiver samples in the output convention (-y, -x, -z); the transmitter's as sent.
        EXPECT_NEAR(r.imu[0].acc[0], -200 * 2.44e-4, 1e-12);
        EXPECT_NEAR(r.imu[0].acc[1], -100 * 2.44e-4, 1e-12);
        EXPECT_NEAR(r.imu[0].gyro[2], -30 * 0.14, 1e-12);
        // Index 6 follows the six receivers and is the transmitter. Its x count of 100 keeps place
        // and sign, whereas a receiver's x count of 100 turns up negated on y.
        EXPECT_NEAR(r.imu[6].acc[0], 100 * 2.44e-4, 1e-12);
        EXPECT_NEAR(r.imu[6].gyro[1], -20 * 0.14, 1e-12);
        for (int c = 0; c < zm::kChannelCount; ++c) {
            const auto& b = r.channels[c];
            ASSERT_TRUE(b.valid) << "channel " << c << " record " << records;
            EXPECT_EQ(b.held, 0);
            const Eigen::Vector3d want = glovetest::truthMm(c, newest.index);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(b.position[k], want[k], 0.5) << "channel " << c << " axis " << k;
            }
            const Eigen::Quaterniond wantQ = reportedAttitude(params[c], glovetest::truthAttitude(c));
            // Records store x, y, z, w, hence index 3 goes first into Eigen's constructor.
            const Eigen::Quaterniond gotQ(b.orientation[3], b.orientation[0], b.orientation[1],
                                          b.orientation[2]);
            // q and -q are the same rotation, hence fabs. The dot product is the cosine of half
            // the angle between the attitudes, so a bound of cos(0.5°) allows an error of 1°.
            EXPECT_GT(std::fabs(gotQ.dot(wantQ)), std::cos(0.5 * M_PI / 180.0)) << "channel " << c;
        }
    });
    EXPECT_EQ(nextGood, stream.good.size());
    // Guards against a run in which a few large reads swallow the stream and hardly any record is
    // compared.
    EXPECT_GT(records, 100u);
}

// While a finger is held under interference every frame of a read gets its
// own record, so the held finger's substitutes are never skipped.
TEST_F(MagneticGlove, BatchModeGivesOneRecordPerFrame) {
    zm::Runtime::Impl impl;
    ASSERT_NO_FATAL_FAILURE(setUpWithImuThumb(impl));

    const auto stream = glovetest::damagedStream(params, 600, 11);
    std::vector<zm::FrameOutput> out;
    std::size_t nextGood = 0;
    std::uint32_t sequence = 0;
    // Holds the last record of the latest read that completed a frame. If the next read completes
    // three frames, the first two must repeat its positions and the third must be newly solved.
    std::optional<zm::FrameOutput> previousNewest;
    glovetest::inRandomReads(stream.bytes, 5, 2400, [&](const std::uint8_t* data, std::size_t n,
                                                        std::size_t end) {
        if (HasFatalFailure()) return;
        // Set again before each read, so the result does not depend on what the previous read did
        // to the flag.
        impl.slots[0].disturbed = 1;  // batch mode is decided per read from this flag
        out.clear();
        const int got = impl.processFrames(data, n, &out);
        // Record k of this read belongs to frame firstGood + k, which ties the output order to the
        // stream order.
        const std::size_t firstGood = nextGood;
        while (nextGood < stream.good.size() && stream.good[nextGood].end <= end) ++nextGood;
        ASSERT_EQ(static_cast<std::size_t>(got), nextGood - firstGood) << "read ending at " << end;
        ASSERT_EQ(out.size(), static_cast<std::size_t>(got));
        for (std::size_t k = 0; k < out.size(); ++k) {
            const zm::FrameOutput& r = out[k];
            const auto& frame = stream.good[firstGood + k];
            EXPECT_EQ(r.outputSequence, ++sequence);
            EXPECT_EQ(r.deviceCounter, frame.counter);
            EXPECT_EQ(r.skippedFrames, 0);
            const bool newest = k + 1 == out.size();
            // Magnetic-only channels: the newest frame is solved, the older
            // ones re-emit the pose last solved, unmarked.
            for (int c = 1; c < zm::kChannelCount; ++c) {
                const auto& b = r.channels[c];
                if (newest) {
                    ASSERT_TRUE(b.valid) << "channel " << c;
                    const Eigen::Vector3d want = glovetest::truthMm(c, frame.index);
                    for (int a = 0; a < 3; ++a) EXPECT_NEAR(b.position[a], want[a], 0.5) << c;
                } else if (previousNewest) {
                    // Positions are compared exactly, without a tolerance, since a repeated pose
                    // is a copy and not a new solution.
                    ASSERT_TRUE(b.valid) << "channel " << c;
                    EXPECT_EQ(b.held, 0);
                    EXPECT_EQ(b.position, previousNewest->channels[c].position) << "channel " << c;
                } else {
                    EXPECT_FALSE(b.valid) << "channel " << c << ": nothing solved yet";
                }
            }
        }
        // Updated after the loop, because the older frames of this read are measured against the
        // previous read. A read without frames leaves it alone.
        if (!out.empty()) previousNewest = out.back();
    });
    EXPECT_EQ(nextGood, stream.good.size());
    EXPECT_EQ(sequence, stream.good.size());
}

// Pure-magnetic output reports only fresh magnetic solutions: a held finger
// switches no batch on, and each read still gives one record.
TEST_F(MagneticGlove, PureMagneticModeNeverBatches) {
    zm::Runtime::Impl impl;
    ASSERT_NO_FATAL_FAILURE(setUpWithImuThumb(impl));
    // The thumb is marked disturbed just as in the batch test, so this switch is what makes the
    // difference: three completed frames give one record with two skipped, not three records.
    impl.pureMagnetic = true;
    const auto stream = glovetest::damagedStream(params, 240, 13);
    std::vector<zm::FrameOutput> out;
    std::size_t nextGood = 0;
    glovetest::inRandomReads(stream.bytes, 8, 2400, [&](const std::uint8_t* data, std::size_t n,
                                                        std::size_t end) {
        if (HasFatalFailure()) return;
        impl.slots[0].disturbed = 1;
        out.clear();
        const int got = impl.processFrames(data, n, &out);
        int completed = 0;
        while (nextGood < stream.good.size() && stream.good[nextGood].end <= end) ++nextGood, ++completed;
        ASSERT_EQ(got, completed ? 1 : 0) << "read ending at " << end;
        if (got) {
            EXPECT_EQ(out[0].skippedFrames, completed - 1);
        }
    });
    EXPECT_EQ(nextGood, stream.good.size());
}

TEST(RuntimeLog, AppendsWholeLinesToTheWorkingDirectory) {
    const std::string dir = ::testing::TempDir() + "zelora_log_test";
    // The log is appended to, so a file left by an aborted run would add lines to the text
    // compared below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    zm::writeRuntimeLogLine("first");
    zm::writeRuntimeLogLine("second");
    // The working directory belongs to the whole process. It is put back before the check and
    // before the folder is removed, so later tests do not run inside a deleted directory.
    std::filesystem::current_path(previous);
    std::ifstream in(dir + "/zelora_runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nsecond\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
