/*
 * Turns a coil pose into the nine coupling values a receiver would report. The field model comes
 * first, then bias and electrical offsets, then optional Gaussian noise, and last the rounding of
 * the wire format. The noise comes from one seeded engine kept in the object, so a run repeats
 * only with the same order of measure() calls.
 */
#include <glovesim/coupling_generator.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace glovesim {

using zelora_magsensor::CalibParams;

std::int16_t toWireCount(double value) {
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    const double counts = std::round(value / kWireCountScale);
    // std::clamp lets NaN through, and casting NaN to an integer is undefined, so it is caught
    // first.
    if (std::isnan(counts)) return 0;
    return static_cast<std::int16_t>(std::clamp(counts, lo, hi));
}

double throughWire(double value, WireFormat format) {
    switch (format) {
        case WireFormat::Float32:
            return static_cast<double>(static_cast<float>(value));
        case WireFormat::Int16Scaled:
            return toWireCount(value) * kWireCountScale;
        case WireFormat::Exact:
            break;
    }
    return value;
}

CouplingGenerator::CouplingGenerator(const CalibParams& params, MeasurementOptions options)
    : params_(params), options_(options), rng_(options.seed) {}

CouplingValues CouplingGenerator::ideal(const CoilPose& pose) const {
    CouplingValues raw = receiverCouplings(params_, pose.positionM, pose.q);
    for (int i = 0; i < 3; ++i) {
        // For raw[5], i = 1 and j = 2, which adds bias[2] and C_elec(2, 1).
        for (int j = 0; j < 3; ++j) raw[3 * i + j] += params_.bias[j] + params_.C_elec(j, i);
    }
    return raw;
}

CouplingValues CouplingGenerator::measure(const CoilPose& pose) {
    CouplingValues raw = ideal(pose);
    for (int k = 0; k < 9; ++k) {
        if (options_.noiseStd > 0.0) raw[k] += options_.noiseStd * noise_(rng_);
        raw[k] = throughWire(raw[k], options_.format);
    }
    return raw;
}

}  // namespace glovesim
