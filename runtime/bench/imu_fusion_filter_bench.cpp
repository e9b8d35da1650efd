// One frame's worth of filter work: a propagation and the three 3-D
// measurement updates a frame can bring (magnetic attitude, transmitter zero
// rate, gravity). Six channels at 120 Hz share one core with the rest of the
// pipeline, so this should stay in the low microseconds.
#include "imu_fusion_filter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace zelora_magsensor;

void BM_FusionPropagateAndThreeUpdates(benchmark::State& state) {
    TrackerConfig cfg;
    cfg.imuToCoil << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    cfg.sampleRateHz = 120.0;
    ImuFusionFilter f;
    f.configure(cfg);

    Eigen::Matrix<double, 3, 9> attitudeH = Eigen::Matrix<double, 3, 9>::Zero();
    attitudeH.leftCols<3>().setIdentity();
    Eigen::Matrix<double, 3, 9> zeroRateH = Eigen::Matrix<double, 3, 9>::Zero();
    zeroRateH.rightCols<3>().setIdentity();
    const Eigen::Matrix3d noise = 1e-4 * Eigen::Matrix3d::Identity();
    int frame = 0;
    for (auto _ : state) {
        const double t = frame++ / 120.0;
        const Eigen::Vector3d rxGyro(30 * std::sin(t), 20 * std::cos(t), 5.0);
        const Eigen::Vector3d txGyro(0.2, -0.1, 0.05);
        const auto w = f.propagate(rxGyro, txGyro, true);
        f.kalmanUpdate<3>(Eigen::Vector3d(1e-3, -2e-3, 5e-4), attitudeH, noise);
        f.kalmanUpdate<3>(-w.tx, zeroRateH, noise);
        Eigen::Matrix<double, 3, 9> gravityH = Eigen::Matrix<double, 3, 9>::Zero();
        gravityH.leftCols<3>() = skewMatrix(f.R.transpose() * Eigen::Vector3d::UnitZ());
        f.kalmanUpdate<3>(Eigen::Vector3d(1e-3, 0, 0), gravityH, noise);
        benchmark::DoNotOptimize(f.R);
    }
}
BENCHMARK(BM_FusionPropagateAndThreeUpdates);

void BM_NearestRotation(benchmark::State& state) {
    Eigen::Matrix3d m;
    m << 0.99, -0.12, 0.01, 0.12, 0.99, 0.02, -0.01, -0.02, 1.01;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(nearestRotation(m));
    }
}
BENCHMARK(BM_NearestRotation);

}  // namespace
