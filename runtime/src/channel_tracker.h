#pragma once

// Stand-in for the channel tracker (warm-up acquisition, per-frame solve,
// IMU fusion and disturbance detection), which is not built yet. It keeps
// the settings and switches the runtime hands it; tracked channels report no
// pose until the real tracker replaces this file.

#include <zelora_magsensor/calib_params.h>
#include <zelora_magsensor/output_record.h>

#include <array>
#include <cstdint>
#include <limits>

namespace zelora_magsensor {

struct ChannelTrackerSettings {
    std::uint8_t useTxImu = 1;
    std::uint8_t zuptEnabled = 1;
    std::uint8_t autoReacquire = 0;
    std::int32_t reacquireAfterFrames = 60;
    std::int32_t reacquireCooldownFrames = 0;
    std::int32_t solveInterval = 0;
    std::uint8_t decimateSolves = 0;
    std::int32_t warmupAverageFrames = 10;
    std::uint8_t polarityDetection = 1;
    double acquireZMax = 20.0;  // mm
    double acquireXMin = -std::numeric_limits<double>::infinity();  // mm
    std::int32_t seedCount = 18;
    std::int32_t hemisphereRule = -1;
    std::uint8_t mirrorSide = 1;
};

// Bytes 0..4 of the interference switches: the criteria the tracker evaluates.
using TrackerInterfOptions = std::array<std::uint8_t, 5>;

class ChannelTracker {
public:
    void configure(const CalibParams& model, const ChannelTrackerSettings& settings) {
        model_ = model;
        settings_ = settings;
        configured_ = true;
    }
    void setEnableZupt(bool on) { settings_.zuptEnabled = on ? 1 : 0; }
    void setMagInterfOptions(const TrackerInterfOptions& options) { interfOptions_ = options; }
    void setGyroBias(const Vec3& rx, bool useRx, const Vec3& tx, bool useTx) {
        rxBias_ = rx;
        txBias_ = tx;
        rxBiasValid_ = useRx;
        txBiasValid_ = useTx;
    }

    const ChannelTrackerSettings& settings() const { return settings_; }
    const TrackerInterfOptions& magInterfOptions() const { return interfOptions_; }
    bool configured() const { return configured_; }

    std::uint8_t reacquireAllowed = 1;
    std::uint8_t reacquireAttempted = 0;

private:
    CalibParams model_;
    ChannelTrackerSettings settings_;
    TrackerInterfOptions interfOptions_{1, 1, 1, 1, 1};
    Vec3 rxBias_{};
    Vec3 txBias_{};
    bool rxBiasValid_ = false;
    bool txBiasValid_ = false;
    bool configured_ = false;
};

}  // namespace zelora_magsensor
