#include <glovesim/coupling_generator.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace glovesim {

using zelora_magsensor::CalibParams;
using zelora_magsensor::Coupling;

std::int16_t toWireCount(double value) {
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    const double counts = std::round(value / kWireCountScale);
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

Coupling CouplingGenerator::ideal(const CoilPose& pose) const {
    // The residual against a zero measurement is the model's prediction; the
    // switches are those of the parameter-record evaluation path.
    std::array<std::uint8_t, 3> codes{};
    std::array<bool, 3> quadOn{};
    std::array<bool, 3> octOn{};
    for (int i = 0; i < 3; ++i) {
        const auto a = static_cast<std::size_t>(i);
        codes[a] = zelora_magsensor::falloffCodeFor(params_.n_exp[i]);
        quadOn[a] = params_.Q_quad[a].cwiseAbs().maxCoeff() >= 1e-12;
        double octMax = 0.0;
        for (int k = 0; k < 7; ++k) octMax = std::max(octMax, std::fabs(params_.O3[7 * i + k]));
        octOn[a] = octMax > 1e-15;
    }
    Coupling predicted;
    zelora_magsensor::residualAndJacobian(params_, codes, quadOn, octOn, Coupling::Zero(),
                                          pose.positionM, pose.q, predicted, nullptr);
    Coupling raw;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            raw[3 * i + j] = predicted[3 * i + j] + params_.bias[j] + params_.C_elec(j, i);
        }
    }
    return raw;
}

Coupling CouplingGenerator::measure(const CoilPose& pose) {
    Coupling raw = ideal(pose);
    for (int k = 0; k < 9; ++k) {
        if (options_.noiseStd > 0.0) raw[k] += options_.noiseStd * noise_(rng_);
        raw[k] = throughWire(raw[k], options_.format);
    }
    return raw;
}

}  // namespace glovesim
