// IMU preparation of the frame pipeline: the one-time gyro auto-zero of the
// transmitter and receiver modules.
#include "glove_files_support.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>

namespace {

namespace zm = zelora_magsensor;

constexpr zm::ImuRaw kStill{0, 0, 4098, 5, -2, 3, 0};    // 1 g up, a small gyro offset
constexpr zm::ImuRaw kStillLater{0, 0, 4098, -4, 6, 1, 0};
constexpr zm::ImuRaw kMoved{0, 0, 4098, 25, 0, 0, 0};    // 3.5 deg/s: not at rest
constexpr double kDpsPerCount = 0.14;

struct AutoZeroCase {
    const char* name;
    int module;  // receiver channel 0..5, or 6 for the transmitter
    friend void PrintTo(const AutoZeroCase& c, std::ostream* os) { *os << c.name; }
};

class GyroAutoZero : public ::testing::TestWithParam<AutoZeroCase> {
protected:
    void SetUp() override {
        impl.sharedReset(0, 120.0);
        params = glovesim::inventCalibParams(3);
        params.imu_gyro_bias = {0.1, -0.2, 0.05};  // deg/s, removed before the auto-zero
        impl.configureChannel(0, params);
        ASSERT_TRUE(impl.slots[0].imuReady);
        impl.initialised = true;
    }

    // One frame in which only the module under test sends a sample.
    void feed(const zm::ImuRaw& sample) {
        glovesim::StreamFrame f;
        f.sequence = ++sequence;
        f.stampMs = 8u * sequence;
        f.imu[GetParam().module] = sample;
        const auto bytes = glovesim::encodeFrame(f);
        out.clear();
        ASSERT_EQ(impl.processFrames(bytes.data(), bytes.size(), &out), 1);
    }

    bool done() const {
        const int m = GetParam().module;
        return m == zm::kImuModuleCount - 1 ? impl.txGyroBiasDone != 0 : impl.rxGyroBiasDone[m] != 0;
    }
    zm::Vec3 bias() const {
        const int m = GetParam().module;
        return m == zm::kImuModuleCount - 1 ? impl.txGyroBias : impl.rxGyroBias[m];
    }
    // The rate the module reports at rest, after the file's static bias for a receiver.
    zm::Vec3 stillRate(const zm::ImuRaw& raw) const {
        zm::Vec3 r;
        const bool receiver = GetParam().module < zm::kChannelCount;
        for (int k = 0; k < 3; ++k) r[k] = raw[3 + k] * kDpsPerCount - (receiver ? params.imu_gyro_bias[k] : 0.0);
        return r;
    }

    zm::Runtime::Impl impl;
    zm::CalibParams params;
    std::uint16_t sequence = 0;
    std::vector<zm::FrameOutput> out;
};

// 199 samples at rest, one moving, then 200 at rest: the estimate needs 200
// consecutive ones, so it lands with the very last frame, and never again.
TEST_P(GyroAutoZero, NeedsTwoHundredConsecutiveStillSamplesAndRunsOnce) {
    constexpr int kWindowFill = zm::GyroAutoZero::kWindow - 1;  // frames before the detector can decide
    for (int i = 0; i < kWindowFill + 199; ++i) feed(kStill);
    EXPECT_FALSE(done());
    feed(kMoved);
    for (int i = 0; i < 199; ++i) feed(kStill);
    EXPECT_FALSE(done()) << "after 199 still samples";
    feed(kStill);
    ASSERT_TRUE(done());
    const zm::Vec3 want = stillRate(kStill);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(bias()[k], want[k], 1e-9) << k;

    for (int i = 0; i < 400; ++i) feed(kStillLater);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(bias()[k], want[k], 1e-9) << "estimated again, axis " << k;

    // The record carries the sample as sent; the pipeline's own rate has the bias removed.
    const int m = GetParam().module;
    const zm::Vec3 later = stillRate(kStillLater);
    const zm::Vec3& rate = m == zm::kImuModuleCount - 1 ? impl.txRate : impl.rxRate[m];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rate[k], later[k] - want[k], 1e-9) << k;
    if (m == zm::kImuModuleCount - 1) {
        EXPECT_NEAR(out[0].imu[m].gyro[0], kStillLater[3] * kDpsPerCount, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, GyroAutoZero,
                         ::testing::Values(AutoZeroCase{"transmitter", zm::kImuModuleCount - 1},
                                           AutoZeroCase{"thumb", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
