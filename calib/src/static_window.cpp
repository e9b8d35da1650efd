/*
 * Finds the stretch of a capture in which the five coils move least and averages it into an anchor
 * pose. The search first fixes a start by comparing the shortest long-enough windows, then tries
 * longer ends for that start, and uses the position variance as its score in both steps. The
 * anchor takes its mean positions from the window found and averages the quaternions over the same
 * frames. A separate helper copies a take into matrices with one row per frame.
 */
#include <zq_calib/static_window.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zq_calib {

namespace {

constexpr int kCoords = 15;  // five coils x, y, z
constexpr double kTinyNorm = 1e-12;

bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

}  // namespace

// Both ends are inclusive. The result is the mean of the 15 per-coordinate variances, so the
// number of frames does not scale it: two frames that differ by 2 in one coordinate give 2 / (2 *
// 15), about 0.067. An empty range gives infinity and so loses any comparison.
double window_position_variance(const double* positions, int first, int last) {
    const int count = last - first + 1;
    if (count <= 0) return std::numeric_limits<double>::infinity();
    double mean[kCoords] = {};
    for (int i = first; i <= last; ++i)
        for (int c = 0; c < kCoords; ++c) mean[c] += positions[static_cast<std::size_t>(i) * kCoords + c];
    for (double& m : mean) m /= count;
    double sum = 0.0;
    for (int i = first; i <= last; ++i) {
        for (int c = 0; c < kCoords; ++c) {
            const double d = positions[static_cast<std::size_t>(i) * kCoords + c] - mean[c];
            sum += d * d;
        }
    }
    return sum / (static_cast<double>(count) * kCoords);
}

bool find_static_window(const std::int64_t* times_ns, int n, const double* positions, StaticWindow* out,
                        std::string* error, double duration_s, double max_var) {
    if (!times_ns || !positions || !out || n <= 0) return fail(error, "static window: bad args");
    // Written as a negated comparison so that NaN is refused too.
    if (!(duration_s > 0) || !(max_var > 0)) return fail(error, "static window: non-positive window/threshold");
    const std::int64_t span = std::llround(duration_s * 1e9);
    const auto longEnough = [&](int first, int last) { return times_ns[last] - times_ns[first] >= span; };

    // Every start paired with the first end that makes it long enough; the
    // strictly lowest variance wins, so the earliest start keeps a tie.
    double best = std::numeric_limits<double>::infinity();
    int bestStart = -1;
    // Neither index moves back, which relies on timestamps that do not decrease. When i reaches n,
    // the remaining starts have no window that is long enough.
    for (int j = 0, i = 0; i < n && j < n;) {
        if (!longEnough(j, i)) {
            ++i;
            continue;
        }
        const double v = window_position_variance(positions, j, i);
        if (v < best) best = v, bestStart = j;
        ++j;
        // Matters when span rounds to 0: a single frame is then long enough, and j can step past
        // i.
        if (i < j) i = j;
    }
    if (bestStart < 0) return fail(error, "static window: no window of required duration");

    // That start may do better with a longer window.
    int end = bestStart;
    while (!longEnough(bestStart, end)) ++end;
    double bestGrown = std::numeric_limits<double>::infinity();
    int bestEnd = end;
    // Tries each end up to the last frame, with the start fixed. On a tie the shorter window
    // stays.
    for (int l = end; l < n; ++l) {
        const double v = window_position_variance(positions, bestStart, l);
        if (v < bestGrown) bestGrown = v, bestEnd = l;
    }
    // The threshold applies to the grown window, and out is written only once it is met.
    if (bestGrown > max_var) return fail(error, "static window: variance above threshold");

    out->first = bestStart;
    out->last = bestEnd;
    const int count = bestEnd - bestStart + 1;
    double mean[kCoords] = {};
    for (int i = bestStart; i <= bestEnd; ++i)
        for (int c = 0; c < kCoords; ++c) mean[c] += positions[static_cast<std::size_t>(i) * kCoords + c];
    // Coordinate c belongs to coil c / 3 and axis c % 3, so 7 is y of coil 2.
    for (int c = 0; c < kCoords; ++c) out->mean_coil_pos[c / 3][c % 3] = mean[c] / count;
    return true;
}

// Either output may be null and is then skipped.
void take_to_matrices(const CalibSession& take, Eigen::MatrixXd* positions, Eigen::MatrixXd* quaternions) {
    const int n = take.frame_count;
    if (positions) {
        positions->resize(n, kCoords);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < kCoords; ++c) (*positions)(i, c) = take.coil_pos_m[static_cast<std::size_t>(i) * kCoords + c];
    }
    if (quaternions) {
        quaternions->resize(n, 20);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 20; ++c) (*quaternions)(i, c) = take.coil_quat_wxyz[static_cast<std::size_t>(i) * 20 + c];
    }
}

// On failure the anchor arrays stay untouched and error holds the text of the window search.
bool static_anchor(const CalibSession& take, const CalibIkConfig& config, double anchor_pos[15],
                   double anchor_quat[20], std::string* error) {
    StaticWindow window;
    if (!find_static_window(take.monotonic_ns.data(), take.frame_count, take.coil_pos_m.data(), &window, error,
                            config.static_.duration_s, config.static_.max_pos_var_m2))
        return false;
    std::memcpy(anchor_pos, window.mean_coil_pos, sizeof window.mean_coil_pos);
    for (int k = 0; k < kFingerCount; ++k) {
        double sum[4] = {};
        for (int i = window.first; i <= window.last; ++i) {
            const double* q = &take.coil_quat_wxyz[(static_cast<std::size_t>(i) * kFingerCount + k) * 4];
            // q and -q are one orientation: align on w before summing.
            const double sign = q[0] < 0 ? -1.0 : 1.0;
            for (int c = 0; c < 4; ++c) sum[c] += sign * q[c];
        }
        const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2] + sum[3] * sum[3]);
        double* out = anchor_quat + 4 * k;
        // A sum this short has no usable direction, so the anchor becomes the identity rotation.
        if (norm < kTinyNorm) {
            out[0] = 1, out[1] = 0, out[2] = 0, out[3] = 0;
        } else {
            for (int c = 0; c < 4; ++c) out[c] = sum[c] / norm;
        }
    }
    return true;
}

}  // namespace zq_calib
