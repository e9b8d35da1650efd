/*
 * Feeds raw bytes to the decoder, advances the IMU state once for each decoded frame and then
 * emits outputs for the read. processFrames passes each popped frame to prepareFrameImu, which
 * leaves bias-corrected rates and relativeAttitudes behind for the emit calls. The biases come
 * from autoZeroStep, which averages gyro samples taken at rest; once one is found it is subtracted
 * from later samples and handed to the trackers by pushGyroBiases.
 */
#include "runtime_impl.h"

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr double kMinAccG = 1e-6;          // below this the module sent no usable sample
constexpr double kGravityMps2 = 9.81;
constexpr double kRadPerDeg = M_PI / 180.0;
constexpr double kFastRateDps = 300.0;     // rates at or above this are treated as unknown
constexpr double kAccScaleMin = 1e-12;

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool usable(const ImuReading& s) {
    return isFinite(s.acc) && isFinite(s.gyro) && norm(s.acc) > kMinAccG;
}

// A previous rate that is known and slow; anything else counts as fast.
bool wasSlow(std::uint8_t valid, const Vec3& rate) {
    return valid && isFinite(rate) && norm(rate) < kFastRateDps;
}

}  // namespace

std::int32_t Runtime::Impl::processFrames(const std::uint8_t* data, std::size_t length,
                                          std::vector<FrameOutput>* out) {
    if (!initialised || data == nullptr || length == 0 || out == nullptr) return 0;
    // Reads beyond the i32 range of the decoder go in pieces.
    for (std::size_t at = 0; at < length;) {
        // 1 << 30 fits a signed 32-bit length, so the cast below cannot turn negative; a read of
        // 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const std::size_t piece = std::min<std::size_t>(length - at, 1u << 30);
        decoder->feed(data + at, static_cast<std::int32_t>(piece));
        at += piece;
    }
    pendingFrames.clear();

    // Batch mode catches up every frame of a read while a finger is held
    // under interference, so none of its substitutes are lost.
    bool batch = false;
    if (!pureMagnetic) {
        // Decided once, before the new frames are popped, from the state earlier reads left in the
        // slots. The last channel is left out, so its disturbance alone does not start batch mode.
        for (int c = 0; c < kChannelCount - 1; ++c) {
            const ChannelSlot& s = slots[c];
            batch = batch || (s.configured && s.imuReady && s.disturbed);
        }
    }

    std::int32_t frames = 0;
    while (decoder->pop(currentFrame)) {
        prepareFrameImu(currentFrame);
        ++frames;
        // The attitudes are stored with their frame because the next prepareFrameImu call
        // overwrites relativeAttitudes.
        if (batch) pendingFrames.push_back({currentFrame, relativeAttitudes});
    }
    if (frames == 0) return 0;

    const std::size_t before = out->size();
    if (batch && pendingFrames.size() >= 2) {
        for (std::size_t i = 0; i + 1 < pendingFrames.size(); ++i) {
            emitOlderFrame(pendingFrames[i], *out);
        }
        emitFrame(pendingFrames.back().frame, 0, *out);
    } else {
        // Only the newest frame is emitted here, but the earlier ones have already advanced the
        // IMU state. Their number goes along: 4 decoded frames pass 3.
        emitFrame(currentFrame, frames - 1, *out);
    }
    // Counts the outputs appended to out, not the frames decoded; entries the caller already had
    // are not included.
    return static_cast<std::int32_t>(out->size() - before);
}

// Needs kSamples stationary samples in a row, since one moving sample discards the sum. The
// detector gets m/s^2 and rad/s, while sum and bias stay in deg/s. bias is written only on the
// call that returns true.
bool Runtime::Impl::autoZeroStep(GyroAutoZero& state, const ImuReading& s, Vec3& bias) {
    const auto accNorm = static_cast<float>(norm(s.acc) * kGravityMps2);
    const auto gyroNorm = static_cast<float>(norm(s.gyro) * kRadPerDeg);
    if (!state.detector.update(accNorm, gyroNorm, ZuptThresholds::strict())) {
        state.sum = {};
        state.count = 0;
        return false;
    }
    for (int k = 0; k < 3; ++k) state.sum[k] += s.gyro[k];
    if (++state.count < GyroAutoZero::kSamples) return false;
    for (int k = 0; k < 3; ++k) bias[k] = state.sum[k] / state.count;
    state.sum = {};
    state.count = 0;
    return true;
}

ImuReading Runtime::Impl::calibratedRxSample(int c) const {
    ImuReading s = frameImuSample(frameImu, c).sample;
    const CalibParams& p = slots[c].params;
    if (isFinite(s.acc)) {
        for (int k = 0; k < 3; ++k) {
            // A scale near zero, or NaN, fails the comparison and becomes 1. Example: reading
            // 1.03, bias 0.01 and scale 1.02 give 1.0.
            const double scale = std::fabs(p.imu_acc_scale[k]) > kAccScaleMin ? p.imu_acc_scale[k] : 1.0;
            s.acc[k] = (s.acc[k] - p.imu_acc_bias[k]) / scale;
        }
    }
    // Removes the configured bias only. rxGyroBias is measured on the result, so it is the
    // remainder and has to be subtracted in addition to this one.
    if (isFinite(s.gyro) && p.imu_gyro_bias.allFinite()) {
        for (int k = 0; k < 3; ++k) s.gyro[k] -= p.imu_gyro_bias[k];
    }
    return s;
}

void Runtime::Impl::prepareFrameImu(const GloveFrame& frame) {
    if (!mlpTried) setupMlp(nullptr, nullptr);
    decodeFrameImu(frame, frameImu);

    ImuReading tx;
    if (frameImu.txValid) tx = frameImu.tx;
    // Measured on the uncorrected sample and only until done; the frame that completes the bias
    // already has it subtracted below.
    if (!txGyroBiasDone && usable(tx) && autoZeroStep(txAutoZero, tx, txGyroBias)) {
        txGyroBiasDone = 1;
        pushGyroBiases();
    }

    for (int c = 0; c < kChannelCount; ++c) {
        if (!slots[c].configured || !slots[c].imuReady || rxGyroBiasDone[c]) continue;
        const ImuReading s = calibratedRxSample(c);
        if (usable(s) && autoZeroStep(rxAutoZero[c], s, rxGyroBias[c])) {
            rxGyroBiasDone[c] = 1;
            pushGyroBiases();
        }
    }

    if (txGyroBiasDone && isFinite(tx.gyro) && isFinite(txGyroBias)) {
        for (int k = 0; k < 3; ++k) tx.gyro[k] -= txGyroBias[k];
    }
    // Judges the previous frame's rate, so it must run before txRate is replaced.
    txFastPrevious = wasSlow(txRateValid, txRate) ? 0 : 1;
    txRateValid = usable(tx) ? 1 : 0;
    txRate = txRateValid ? tx.gyro : Vec3{};
    attitudeBank->updateTx(tx);

    for (int c = 0; c < kChannelCount; ++c) {
        rxFastPrevious[c] = wasSlow(rxRateValid[c], rxRate[c]) ? 0 : 1;
        // Cleared before the skip below, so a channel that drops out keeps no old rate and counts
        // as fast on the next frame.
        rxRateValid[c] = 0;
        rxRate[c] = {};
        if (!slots[c].configured || !slots[c].imuReady) {
            relativeAttitudes[c] = RelativeAttitude{};
            continue;
        }
        ImuReading s = calibratedRxSample(c);
        if (rxGyroBiasDone[c] && isFinite(s.gyro) && isFinite(rxGyroBias[c])) {
            for (int k = 0; k < 3; ++k) s.gyro[k] -= rxGyroBias[c][k];
        }
        if (usable(s)) {
            rxRate[c] = s.gyro;
            rxRateValid[c] = 1;
        }
        ChannelAttitudeSample sample;
        sample.imu = s;
        // -1 marks an unknown rate; a norm is never negative, so the two cannot be confused.
        sample.channelRateDps = rxRateValid[c] ? norm(rxRate[c]) : -1.0;
        sample.txRateDps = txRateValid ? norm(txRate) : -1.0;
        relativeAttitudes[c] = attitudeBank->updateChannel(c, sample);
        mlpStep(c, frame.stampMs, relativeAttitudes[c]);
    }
}

void Runtime::Impl::pushGyroBiases() {
    for (int c = 0; c < kChannelCount; ++c) {
        ChannelSlot& s = slots[c];
        if (s.configured && s.imuReady) {
            // The flags travel with the values because one bias can be complete while the other is
            // still being measured.
            s.tracker.setGyroBias(rxGyroBias[c], rxGyroBiasDone[c] != 0, txGyroBias, txGyroBiasDone != 0);
        }
    }
}

}  // namespace zelora_magsensor
