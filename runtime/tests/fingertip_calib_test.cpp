/*
 * Exercises the calibration that finds, for each finger except the thumb and for the forearm, the
 * fixed rotation from sensor module to fingertip. StillHand writes parameter files, encodes
 * simulated frames and feeds them to a Runtime or straight to its Impl. A start needs an
 * initialised runtime and a record with valid attitudes; 120 further samples then end the
 * collection. The state reads 0 before calibration, 1 while collecting, 2 on success and 3 on
 * failure. RecordedAttitudes skips the byte stream and writes the attitudes into the Impl itself,
 * to reach sign flips, dropouts and NaN.
 */
#include <zelora_magsensor/runtime.h>

#include "attitude_bank.h"
#include "fingertip_calib.h"
#include "glove_files_support.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

// Prefix shared by the failure messages; each test appends the reason it expects.
const std::string kFailed = "模块→指尖标定失败：";
// Channel indices: 0 is the thumb, 1 to 4 are the other fingers and 5 is the forearm.
constexpr int kForearm = 5;
constexpr int kRing = 3;

zm::Quat quatOf(const Eigen::Quaterniond& q) {
    // Reorders by name, since Quat is laid out x, y, z, w.
    return {q.x(), q.y(), q.z(), q.w()};
}

// Same rotation: q and -q both count.
double rotationGap(const zm::Quat& a, const zm::Quat& b) {
    // This is 1 - |cos(angle / 2)|, which shrinks with the square of the angle: the 1e-12 used
    // below still admits about 2.8e-6 rad.
    return 1.0 - std::fabs(a.normalized().dot(b.normalized()));
}

// A still hand held flat in front of the transmitter, every receiver
// magnetic-only so that each record carries the modules' magnetic attitudes.
class StillHand : public glovetest::GloveFiles {
protected:
    void SetUp() override {
        GloveFiles::SetUp();
        params = glovetest::magneticOnlyGlove();
        paths = writeDecoupled(params);
    }

    // One frame per read, each giving its own record.
    Bytes nextFrame() {
        // Created on first use and then kept, so each call advances the same stream. Resetting the
        // session makes the next call start again from the first frame.
        if (!session) {
            std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
            for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = params[c];
            session.emplace(opt, zm::kFrameIdShort6,
                            glovesim::MeasurementOptions{0.0, glovesim::WireFormat::Exact, 3});
        }
        return glovesim::encodeFrame(session->next(
            glovetest::posesAt(params, 0), glovetest::restingImu(), glovetest::kHalfBatteryMv));
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a missing
    // record therefore yields a default FrameOutput.
    zm::FrameOutput feed(zm::Runtime& rt) {
        const Bytes bytes = nextFrame();
        std::vector<zm::FrameOutput> out;
        EXPECT_EQ(rt.processBytes(bytes.data(), bytes.size(), &out), 1);
        return out.empty() ? zm::FrameOutput{} : out.back();
    }

    // A failing ASSERT leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void feed(zm::Runtime::Impl& impl) {
        const Bytes bytes = nextFrame();
        std::vector<zm::FrameOutput> out;
        ASSERT_EQ(impl.processFrames(bytes.data(), bytes.size(), &out), 1);
    }

    glovetest::GloveParams params;
    std::vector<std::string> paths;
    std::optional<glovesim::GloveStreamSession> session;
};

// The whole calibration through the public handle: refused before any
// record, collected over 120 records, then the forearm reads the target
// attitude while the fingers' reported attitudes stay as they were.
TEST_F(StillHand, CalibratesOnTheLiveStream) {
    const struct {
        const char* name;
        // The thumb has a file but is no target, so 6 receivers give 5 successes and 5 receivers
        // give 4.
        int receivers;  // channels given files, thumb first
        const char* targets;
        int successes;
    } cases[] = {
        {"fingers and forearm", 6, "食指, 中指, 无名指, 小指, 小臂", 5},
        {"fingers only", 5, "食指, 中指, 无名指, 小指", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        // paths starts with one file that belongs to no receiver, hence the extra 1: six receivers
        // take seven paths.
        const std::vector<std::string> given(paths.begin(), paths.begin() + 1 + c.receivers);
        zm::Runtime rt;
        std::vector<std::string> info, errors;
        ASSERT_TRUE(rt.initialize(given, 0, &info, &errors, 120.0));

        EXPECT_FALSE(rt.startFingertipCalibration());
        EXPECT_EQ(rt.fingertipCalibrationState(), 3);
        EXPECT_EQ(rt.fingertipCalibrationText(), kFailed + "暂无有效帧。");

        // Serves twice: it is the record that lets the start succeed, and the baseline for the
        // comparisons after calibration. It does not count as one of the 120 samples.
        const zm::FrameOutput before = feed(rt);
        ASSERT_TRUE(rt.startFingertipCalibration());
        EXPECT_EQ(rt.fingertipCalibrationState(), 1);
        EXPECT_EQ(rt.fingertipCalibrationText(),
                  std::string(
                      "模块→指尖标定开始：手平放，目标相对姿(0,0,180°)，采 120 帧磁姿态，目标=[") +
                      c.targets + "]。");
        EXPECT_FALSE(rt.startFingertipCalibration()) << "a second start while collecting";
        EXPECT_EQ(rt.fingertipCalibrationState(), 1);

        // Runs 119 times, one short of the end, to show that the state does not change early.
        for (int i = 1; i < 120; ++i) feed(rt);
        EXPECT_EQ(rt.fingertipCalibrationState(), 1);
        EXPECT_EQ(rt.fingertipCalibrationText(), "模块→指尖标定: 采集中 119/120");

        const zm::FrameOutput last = feed(rt);
        EXPECT_EQ(rt.fingertipCalibrationState(), 2);
        EXPECT_EQ(rt.fingertipCalibrationText(), "模块→指尖标定结束：成功 " +
                                                     std::to_string(c.successes) +
                                                     " 指，采样 120 帧。RX绝对欧拉角不受影响。");

        const zm::FrameOutput after = feed(rt);
        for (int ch = 0; ch < 5; ++ch) {
            // Exact equality: the fingers' offsets are stored but must not alter the attitude
            // reported for them.
            EXPECT_EQ(after.channels[ch].orientation, before.channels[ch].orientation)
                << "finger " << ch;
            EXPECT_EQ(after.channels[ch].euler, before.channels[ch].euler) << "finger " << ch;
        }
        if (c.receivers == 6) {
            // Module ⊗ offset is the half turn about z, which the output
            // convention reports as the identity.
            // The record whose sample ends the calibration already carries the offset.
            for (const zm::FrameOutput* r : {&last, &after}) {
                const zm::ChannelOutput& b = r->channels[kForearm];
                EXPECT_LT(rotationGap(b.orientation, zm::kIdentityQuat), 1e-12);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.euler[k], 0.0, 1e-5);
                // The offset is a pure rotation of the forearm's attitude, so its position must
                // not move at all.
                EXPECT_EQ(b.position, before.channels[kForearm].position);
            }
        } else {
            EXPECT_FALSE(after.channels[kForearm].valid);
        }

        // A new set-up forgets the offsets.
        ASSERT_TRUE(rt.initialize(given, 0, &info, &errors, 120.0));
        EXPECT_EQ(rt.fingertipCalibrationState(), 0);
        EXPECT_EQ(rt.fingertipCalibrationText(), "模块→指尖标定: 未标定");
        // Restarts the stream so that the next frame is the same as the one behind `before`; only
        // then can the attitudes be compared exactly.
        session.reset();
        EXPECT_EQ(feed(rt).channels[kForearm].orientation, before.channels[kForearm].orientation);
    }
}

// Works on the Impl, since the tests have to clear a channel's validity flag by hand. Each refusal
// must set state 3, leave collecting off and name the cause.
TEST_F(StillHand, RefusedStarts) {
    const struct {
        const char* name;
        int receivers;       // 0: never initialised
        int invalidChannel;  // -1: every configured channel has an attitude
        const char* reason;
    } cases[] = {
        {"not initialised", 0, -1, "runtime 未初始化。"},
        {"thumb only", 1, -1, "无启用的食/中/无名/小指/小臂。"},
        {"middle finger without attitude", 6, 2, "中指 磁相对姿态无效。"},
        {"forearm without attitude", 6, kForearm, "小臂 磁相对姿态无效。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.reset();
        zm::Runtime::Impl impl;
        if (c.receivers > 0) {
            const std::vector<std::string> given(paths.begin(), paths.begin() + 1 + c.receivers);
            std::vector<std::string> info, errors;
            ASSERT_TRUE(impl.setupFromParamFiles(given, 0, &info, &errors, 120.0));
            ASSERT_NO_FATAL_FAILURE(feed(impl));
        }
        // Done after the feed, because processing a record fills these flags.
        if (c.invalidChannel >= 0) impl.frameAttitudeValid[c.invalidChannel] = 0;
        EXPECT_FALSE(impl.startFingertipCalibration());
        EXPECT_EQ(impl.calibState, 3);
        EXPECT_FALSE(impl.calibCollecting);
        EXPECT_EQ(impl.calibMessage, kFailed + c.reason);
    }
}

// Collection driven by recorded attitudes, one sampling step per record.
class RecordedAttitudes : public StillHand {
protected:
    void SetUp() override {
        StillHand::SetUp();
        std::vector<std::string> info, errors;
        ASSERT_TRUE(impl.setupFromParamFiles(paths, 0, &info, &errors, 120.0));
        ASSERT_TRUE(impl.initialised);
        // One real record satisfies the precondition of the start; from here on the tests
        // overwrite its attitudes.
        ASSERT_NO_FATAL_FAILURE(feed(impl));
    }

    // Channel c reads `attitude(c, i)` in sample i unless `dropped(c, i)`.
    template <class Attitude, class Dropped>
    void collect(Attitude&& attitude, Dropped&& dropped) {
        // Ends at 120 samples or as soon as the collection stops itself, so no sample is taken
        // after a failure. The thumb, channel 0, is left untouched.
        for (int i = 0; i < 120 && impl.calibCollecting; ++i) {
            for (int c = 1; c < zm::kChannelCount; ++c) {
                impl.frameAttitude[c] = attitude(c, i);
                impl.frameAttitudeValid[c] = dropped(c, i) ? 0 : 1;
            }
            impl.sampleFingertipCalibration();
        }
    }
    template <class Attitude>
    void collect(Attitude&& attitude) {
        collect(attitude, [](int, int) { return false; });
    }

    static zm::Quat moduleAttitude(int c) {
        // Each channel gets its own angle, from 0.7 rad for channel 1 to 1.9 rad for channel 5, so
        // offsets stored under the wrong channel would show up.
        return quatOf(Eigen::Quaterniond(
            Eigen::AngleAxisd(0.4 + 0.3 * c, Eigen::Vector3d(1, -2, 3).normalized())));
    }

    zm::Runtime::Impl impl;
};

TEST_F(RecordedAttitudes, OppositeSignsOfOneAttitudeSumCoherently) {
    const struct {
        const char* name;
        bool alternate;
    } cases[] = {{"constant", false}, {"alternating sign", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(impl.startFingertipCalibration());
        collect([&](int c, int i) {
            const zm::Quat q = moduleAttitude(c);
            // q and -q are the same rotation, but 60 of each add up to zero. The sampling must
            // bring them to one sign before summing. The cast gives both branches of the
            // conditional one type.
            return k.alternate && i % 2 ? zm::Quat(-q) : q;
        });
        ASSERT_EQ(impl.calibState, 2);
        for (int c = 1; c < zm::kChannelCount; ++c) {
            ASSERT_TRUE(impl.fingertipCalibrated[c]);
            // The offset is judged by its effect: applied to the module's attitude it must give
            // the target attitude, whichever sign came out.
            const zm::Quat tip =
                zm::applyFingertipOffset(moduleAttitude(c), impl.fingertipOffset[c]);
            EXPECT_LT(rotationGap(tip, zm::kFingertipTargetAttitude), 1e-12) << "channel " << c;
        }
        EXPECT_FALSE(impl.fingertipCalibrated[0]) << "the thumb never takes part";
    }
}

TEST_F(RecordedAttitudes, FailuresKeepEarlierOffsets) {
    ASSERT_TRUE(impl.startFingertipCalibration());
    collect([](int c, int) { return moduleAttitude(c); });
    ASSERT_EQ(impl.calibState, 2);
    // A copy, so that later runs cannot change what they are compared with.
    const auto stored = impl.fingertipOffset;

    const struct {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        zm::Quat (*attitude)(int, int);
        int droppedChannel;  // -1: none
        const char* text;
    } cases[] = {
        {"ring finger drops out in the 37th sample", [](int c, int) { return moduleAttitude(c); },
         kRing, "采集中断：无名指 磁相对姿态无效（已采 36/120 帧）。"},
        {"no finite mean", [](int, int) { return zm::Quat(zm::Quat::Constant(std::nan(""))); }, -1,
         "没有手指写出有效外参。"},
    };
    // All cases share one Impl, so the second also shows that a start is accepted after a failed
    // run.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        impl.frameAttitudeValid.fill(1);  // the record before the start had every attitude
        ASSERT_TRUE(impl.startFingertipCalibration());
        // i counts from 0, so 36 is the 37th sample; the 36 before it were complete, which is the
        // 36/120 in the message.
        collect(k.attitude, [&](int c, int i) { return c == k.droppedChannel && i == 36; });
        EXPECT_EQ(impl.calibState, 3);
        EXPECT_FALSE(impl.calibCollecting);
        EXPECT_EQ(impl.calibMessage, kFailed + k.text);
        for (int c = 1; c < zm::kChannelCount; ++c) {
            EXPECT_TRUE(impl.fingertipCalibrated[c]);
            // New offsets may replace old ones only when a run succeeds; an aborted or non-finite
            // run must leave each stored value exactly as it was.
            EXPECT_EQ(impl.fingertipOffset[c], stored[c]) << "channel " << c;
        }
    }
}

}  // namespace
