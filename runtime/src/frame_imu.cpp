/*
 * Converts the raw IMU counts of a glove frame into scaled readings for the modules and the
 * transmitter, each with a flag that is set when at least one of its first six counts is non-zero.
 */
#include "frame_imu.h"

namespace zelora_magsensor {

ImuReading scaleImuRaw(const ImuRaw& raw) {
    ImuReading r;
    for (int k = 0; k < 3; ++k) {
        r.acc[k] = raw[k] * kAccGPerCount;
        r.gyro[k] = raw[3 + k] * kGyroDpsPerCount;
    }
    return r;
}

bool imuRawNonZero(const ImuRaw& raw) {
    for (int k = 0; k < 6; ++k) {
        if (raw[k] != 0) return true;
    }
    return false;
}

void decodeFrameImu(const GloveFrame& frame, FrameImu& imu) {
    // Clears everything first, so a module that this frame does not carry cannot keep its previous
    // reading.
    imu = FrameImu{};
    auto fill = [](const ImuRaw& raw, ImuRaw& rawOut, ImuReading& scaled, std::uint8_t& valid) {
        rawOut = raw;
        scaled = scaleImuRaw(raw);
        valid = imuRawNonZero(raw) ? 1 : 0;
    };
    if (frame.hasImuBlock) {
        for (int m = 0; m < kChannelCount; ++m) {
            fill(frame.imuBlock[m], imu.rxRaw[m], imu.rx[m], imu.rxValid[m]);
        }
        // The entry after the last channel is the transmitter's.
        fill(frame.imuBlock[kChannelCount], imu.txRaw, imu.tx, imu.txValid);
        return;
    }
    // Five-channel frames carry one sample (without its seventh value), the thumb module's.
    ImuRaw raw{};
    for (int k = 0; k < 6; ++k) {
        // Low byte first: 0x34, 0x12 gives 0x1234. The cast restores the sign, so 0xFF, 0xFF gives
        // -1.
        raw[k] = static_cast<std::int16_t>(frame.rawImuHead[2 * k] | (frame.rawImuHead[2 * k + 1] << 8));
    }
    fill(raw, imu.rxRaw[0], imu.rx[0], imu.rxValid[0]);
}

ModuleSample frameImuSample(const FrameImu& imu, int module) {
    return {imu.rx[module], imu.rxValid[module] != 0};
}

}  // namespace zelora_magsensor
