#pragma once

// Synthetic coupling measurements: the nine values a receiver at a known
// pose reports, through the simulator's own field model (coil_field.h), with
// the calibration's offsets added back and optional noise and wire
// quantisation.

#include <glovesim/coil_field.h>

#include <zelora_magsensor/calib_params.h>

#include <Eigen/Core>

#include <cstdint>
#include <random>

namespace glovesim {

struct CoilPose {
    Eigen::Vector3d positionM = Eigen::Vector3d::Zero();  // TX frame, metres
    QuatXyzw q{0.0, 0.0, 0.0, 1.0};                       // body to TX, x y z w
};

enum class WireFormat {
    Exact,        // double precision, no rounding
    Float32,      // float32 coil values
    Int16Scaled,  // signed 16-bit counts of 0.05, saturating
};

inline constexpr double kWireCountScale = 0.05;  // coupling units per 16-bit count

struct MeasurementOptions {
    double noiseStd = 0.0;  // Gaussian noise per value, coupling units
    WireFormat format = WireFormat::Exact;
    std::uint32_t seed = 1;
};

// The 16-bit count the glove would send for a value (rounded, saturated).
std::int16_t toWireCount(double value);
// A value as it arrives after passing through the wire format.
double throughWire(double value, WireFormat format);

class CouplingGenerator {
public:
    explicit CouplingGenerator(const zelora_magsensor::CalibParams& params,
                               MeasurementOptions options = {});

    // Raw values (model prediction plus bias and C_elec), no noise, no rounding.
    CouplingValues ideal(const CoilPose& pose) const;
    // Raw values as the decoder would deliver them.
    CouplingValues measure(const CoilPose& pose);

    const zelora_magsensor::CalibParams& params() const { return params_; }

private:
    zelora_magsensor::CalibParams params_;
    MeasurementOptions options_;
    std::mt19937 rng_;
    std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace glovesim
