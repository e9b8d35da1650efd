#pragma once

#include <zelora_magsensor/decoder.h>
#include "attitude_bank.h"

#include <array>
#include <cstdint>

namespace zelora_magsensor {

constexpr double kAccGPerCount = 2.44e-4;
constexpr double kGyroDpsPerCount = 0.14;

// IMU values of the current frame.
struct FrameImu {
    std::array<ImuRaw, kChannelCount> rxRaw{};
    std::array<ImuReading, kChannelCount> rx{};
    std::array<std::uint8_t, kChannelCount> rxValid{};
    ImuRaw txRaw{};
    ImuReading tx{};
    std::uint8_t txValid = 0;
};

// Acceleration (g) and angular rate (deg/s) of the first six raw values.
ImuReading scaleImuRaw(const ImuRaw& raw);
// A module that sent all zeros is absent, not at rest in free fall.
bool imuRawNonZero(const ImuRaw& raw);
void decodeFrameImu(const GloveFrame& frame, FrameImu& imu);

struct ModuleSample {
    ImuReading sample;
    bool valid;
};
ModuleSample frameImuSample(const FrameImu& imu, int module);

}  // namespace zelora_magsensor
