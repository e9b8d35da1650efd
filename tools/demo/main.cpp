// Stand-in for the application until it exists: shows what the build holds.
// A simulated glove streams two seconds of a hand opening and closing; the
// pose runtime, set up from parameter files like a real glove's, decodes the
// stream from serial-sized reads and solves every coil, and the table
// compares the solved positions with where the coils really were.
#include <zelora_magsensor/runtime.h>
#include <zelora_magsensor/version.h>

#include <glovesim/hand_motion.h>
#include <glovesim/param_text.h>
#include <glovesim/stream.h>
#include <glovesim/stream_session.h>

#include <Eigen/Core>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace zm = zelora_magsensor;
using Bytes = std::vector<std::uint8_t>;

constexpr double kFrameRateHz = 120.0;
constexpr int kFrames = static_cast<int>(2.0 * kFrameRateHz);  // two seconds
constexpr int kMaxReadBytes = 1024;  // a USB serial read at 921600 baud is rarely larger
constexpr const char* kChannelNames[zm::kChannelCount] = {"thumb", "index", "middle",
                                                          "ring",  "little", "forearm"};

struct Glove {
    std::array<zm::CalibParams, 6> params;
    Bytes stream;
    std::vector<std::array<Eigen::Vector3d, zm::kChannelCount>> truthMm;  // per frame counter
};

Glove simulateGlove() {
    Glove g;
    g.params = glovesim::inventGloveCalibParams(2024);
    for (auto& p : g.params) {  // no IMU extrinsic: every channel is solved magnetically
        p.imu_R_ic.setZero();
        p.imu_R_ic_valid = 0;
    }
    std::array<std::optional<zm::CalibParams>, zm::kChannelCount> opt;
    for (int c = 0; c < zm::kChannelCount; ++c) opt[c] = g.params[c];
    // A little coupling noise, then the glove's own 16-bit rounding.
    glovesim::GloveStreamSession glove(opt, zm::kFrameIdShort6, {0.02, glovesim::WireFormat::Exact, 5});
    std::array<zm::ImuRaw, zm::kImuModuleCount> imu{};
    for (auto& m : imu) m = {0, 0, 4098, 0, 0, 0, 0};
    for (int i = 0; i < kFrames; ++i) {
        const auto motion = glovesim::handMotionAt(g.params, i / kFrameRateHz);
        const Bytes frame = glovesim::encodeFrame(glove.next(motion.poses, imu, 3900));
        g.stream.insert(g.stream.end(), frame.begin(), frame.end());
        g.truthMm.push_back(motion.rigidMm);
    }
    return g;
}

struct ChannelError {
    double sumMm = 0.0;
    double maxMm = 0.0;
    int poses = 0;
};

}  // namespace

int main() {
    std::printf("zelora pose runtime %s: simulated glove, %d frames (%.0f s at %.0f Hz)\n\n",
                zm::version(), kFrames, kFrames / kFrameRateHz, kFrameRateHz);
    const Glove glove = simulateGlove();

    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(ec) / ("zelora_demo_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create a scratch folder: %s\n", ec.message().c_str());
        return 1;
    }
    const auto paths = glovesim::writeDecoupledParamFiles(dir.string(), glove.params);

    zm::Runtime runtime;
    std::vector<std::string> info, errors;
    const bool ok = runtime.initialize(paths, 0, &info, &errors, kFrameRateHz);
    std::filesystem::remove_all(dir, ec);
    for (const auto& line : info) std::printf("  %s\n", line.c_str());
    for (const auto& line : errors) std::printf("  error: %s\n", line.c_str());
    if (!ok) return 1;

    std::array<ChannelError, zm::kChannelCount> error{};
    std::vector<zm::FrameOutput> out;
    std::mt19937 rng(1);
    std::size_t reads = 0, records = 0, decoded = 0;
    double busyUs = 0.0, worstReadUs = 0.0;
    for (std::size_t at = 0; at < glove.stream.size();) {
        const std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<int>(1, kMaxReadBytes)(rng),
                                                    glove.stream.size() - at);
        const auto start = std::chrono::steady_clock::now();
        runtime.processBytes(glove.stream.data() + at, n, &out);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        busyUs += us;
        worstReadUs = std::max(worstReadUs, us);
        at += n;
        ++reads;
        for (const zm::FrameOutput& r : out) {
            ++records;
            decoded += 1 + static_cast<std::size_t>(r.skippedFrames);
            if (r.deviceCounter >= glove.truthMm.size()) continue;
            for (int c = 0; c < zm::kChannelCount; ++c) {
                const auto& b = r.channels[c];
                if (!b.valid) continue;
                const Eigen::Vector3d got(b.position[0], b.position[1], b.position[2]);
                const double e = (got - glove.truthMm[r.deviceCounter][c]).norm();
                error[c].sumMm += e;
                error[c].maxMm = std::max(error[c].maxMm, e);
                ++error[c].poses;
            }
        }
    }

    std::printf("\n  %-8s %6s %14s %13s\n", "channel", "poses", "mean err (mm)", "max err (mm)");
    for (int c = 0; c < zm::kChannelCount; ++c) {
        const ChannelError& e = error[c];
        std::printf("  %-8s %6d %14.3f %13.3f\n", kChannelNames[c], e.poses,
                    e.poses ? e.sumMm / e.poses : 0.0, e.maxMm);
    }
    std::printf("\n  frames decoded  %zu of %d (%zu records from %zu reads)\n", decoded, kFrames, records,
                reads);
    std::printf("  time per read   %.1f us mean, %.1f us worst; %.1f us per decoded frame\n",
                reads ? busyUs / reads : 0.0, worstReadUs, decoded ? busyUs / decoded : 0.0);
    return 0;
}
