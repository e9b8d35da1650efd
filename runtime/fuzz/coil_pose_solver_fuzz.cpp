// Arbitrary coupling values (any bit pattern, NaN and infinities included)
// frame after frame: the solver must never crash, and a solved frame must
// carry a finite pose.

#include <zelora_magsensor/coil_pose_solver.h>

#include <Eigen/LU>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A fixed, well-conditioned calibration, so that only the coupling values are arbitrary. The small
// off-diagonal, offset and higher-order entries keep those terms from all being zero.
zelora_magsensor::CalibParams fuzzParams() {
    zelora_magsensor::CalibParams p;
    p.M_tx = 0.14 * Eigen::Matrix3d::Identity();
    p.M_tx(0, 1) = 0.003;
    p.K_rx = 0.14 * Eigen::Matrix3d::Identity();
    // Must be computed after K_rx is set, so that the two stay consistent.
    p.K_rx_inv = p.K_rx.inverse();
    p.K_avg = 0.14;
    p.d_ry = Eigen::Vector3d(0.0015, 0.0, 0.0);
    p.d_rz = Eigen::Vector3d(0.003, 0.0, 0.0);
    p.Q_quad[1](0, 0) = 1e-5;
    p.Q_quad[1](1, 1) = -1e-5;
    p.O3[3] = 5e-7;
    p.bias = Eigen::Vector3d(0.1, -0.2, 0.05);
    return p;
}

}  // namespace

// The solver is new for each input, so a failure can be reproduced from its bytes alone; frames
// within one input share its state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const zelora_magsensor::CalibParams params = fuzzParams();
    zelora_magsensor::CoilPoseSolver solver;
    solver.configure(params, 120.0);
    constexpr std::size_t kFrameBytes = 9 * sizeof(double);
    // Takes at most eight whole 72-byte frames and ignores any remainder: 200 bytes give two.
    for (std::size_t off = 0; off + kFrameBytes <= size && off < 8 * kFrameBytes;
         off += kFrameBytes) {
        zelora_magsensor::Coupling m;
        // memcpy accepts any alignment and keeps every bit pattern.
        std::memcpy(m.data(), data + off, kFrameBytes);
        const zelora_magsensor::CoilSolveResult r = solver.solve(m);
        if (r.status == 5) {
            if (!r.position.allFinite() || !r.orientation.allFinite() || !std::isfinite(r.cost)) {
                std::abort();
            }
        } else if (r.valid != 0) {
            // A frame that was not solved must not be marked valid either.
            std::abort();
        }
    }
    return 0;
}
