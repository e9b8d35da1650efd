// Cost of the coil pose solver: one tracking step (the per-frame path, six
// channels per glove frame at 120 Hz) and one cold acquisition.

#include <zelora_magsensor/coil_pose_solver.h>

#include <glovesim/coupling_generator.h>
#include <glovesim/invented_params.h>

#include <benchutil/alloc_counter.h>
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace solver_bench {
namespace {

using zelora_magsensor::CalibParams;
using zelora_magsensor::CoilPoseSolver;
using zelora_magsensor::Coupling;
using zelora_magsensor::Quat;

constexpr double kRateHz = 120.0;

// Ten seconds of quantised hand-like motion, 60..126 mm from the transmitter.
std::vector<Coupling> trajectory(const CalibParams& params) {
    glovesim::CouplingGenerator gen(params, {0.0, glovesim::WireFormat::Int16Scaled, 1});
    std::vector<Coupling> frames;
    // 1200 frames in time order, each a small step from the one before, as tracking needs.
    for (int f = 0; f < 10 * static_cast<int>(kRateHz); ++f) {
        const double t = f / kRateHz;
        // Each axis swings at its own rate, so the path does not just run back and forth along a
        // line. The ranges are -35 to 55, -35 to 35 and -110 to -60 mm.
        const Eigen::Vector3d rigid(45.0 * std::sin(t) + 10.0, 35.0 * std::sin(1.6 * t + 0.3),
                                    -85.0 + 25.0 * std::sin(1.2 * t + 1.0));
        // The right-hand factor acts first: a tilt of up to 0.5 rad about X, then a turn of up to
        // 0.6 rad about Z.
        const Eigen::Quaterniond q =
            Eigen::AngleAxisd(0.6 * std::sin(0.9 * t), Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(0.5 * std::sin(0.7 * t + 0.5), Eigen::Vector3d::UnitX());
        // The components are passed x, y, z, w, whereas Eigen's own four-scalar constructor takes
        // w first.
        frames.push_back(gen.measure(glovesim::CoilPose{
            glovesim::txPositionFromRigidMm(params, rigid), Quat(q.x(), q.y(), q.z(), q.w())}));
    }
    return frames;
}

// The solver keeps its state from one iteration to the next, so the frames must be fed in order.
void BM_TrackingStep(benchmark::State& state) {
    const CalibParams params = glovesim::inventCalibParams(1);
    const std::vector<Coupling> frames = trajectory(params);
    CoilPoseSolver solver;
    solver.configure(params, kRateHz);
    // The first solve has no previous pose to follow; doing it here keeps its cost and allocations
    // out of the loop.
    solver.solve(frames[0]);
    std::size_t f = 1;
    long failures = 0;
    const long allocationsBefore = benchutil::allocationCount();
    for (auto _ : state) {
        const auto r = solver.solve(frames[f]);
        // Adds one for each status other than 5. A non-zero total means the average time includes
        // steps that did not track.
        failures += r.status != 5;
        benchmark::DoNotOptimize(r);
        // Wrapping back to the first frame would be a jump; restart there.
        if (++f == frames.size()) f = 1;
    }
    state.counters["allocs_per_step"] = benchmark::Counter(
        static_cast<double>(benchutil::allocationCount() - allocationsBefore),
        benchmark::Counter::kAvgIterations);
    state.counters["failed_steps"] = static_cast<double>(failures);
}
BENCHMARK(BM_TrackingStep);

// The reset makes every solve start afresh, and its own small cost is part of the measured time.
void BM_ColdAcquisition(benchmark::State& state) {
    const CalibParams params = glovesim::inventCalibParams(1);
    const std::vector<Coupling> frames = trajectory(params);
    CoilPoseSolver solver;
    solver.configure(params, kRateHz);
    std::size_t f = 0;
    for (auto _ : state) {
        solver.reset();
        benchmark::DoNotOptimize(solver.solve(frames[f]));
        // 97 shares no factor with 1200, so all frames are visited before one repeats: 0, 97, and
        // so on to 1164, then 61.
        f = (f + 97) % frames.size();
    }
}
BENCHMARK(BM_ColdAcquisition);

// Times acquirePose alone, without a solver object, over the same spread of frames as the cold
// acquisition.
void BM_SeedAcquirePose(benchmark::State& state) {
    const CalibParams params = glovesim::inventCalibParams(1);
    const std::vector<Coupling> frames = trajectory(params);
    const zelora_magsensor::AcquireLimits limits{0.0, -1000.0, 30.0, 220.0, 18};
    std::size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zelora_magsensor::acquirePose(frames[f], params, limits));
        f = (f + 97) % frames.size();
    }
}
BENCHMARK(BM_SeedAcquirePose)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace solver_bench
