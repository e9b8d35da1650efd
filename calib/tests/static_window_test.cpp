/*
 * Checks the search for a still stretch of a take, the averaging built on it, and the flattening
 * of a take into matrices. Most window cases feed find_static_window hand-made positions half a
 * second apart, so the expected frame numbers can be worked out on paper. The anchor and matrix
 * tests use takes from the shared helpers instead, overwriting a few entries whose place in the
 * result is known.
 */
#include <zq_calib/static_window.h>

#include "synthetic_takes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace static_window_test {
namespace {

// n frames half a second apart; every coordinate of frame i is value(i).
struct Positions {
    std::vector<std::int64_t> times;
    // Flat, 15 doubles to a frame: coil c, axis k of frame i sits at i * 15 + c * 3 + k.
    std::vector<double> pos;
    // The value function is a template parameter so that each case can pass its own lambda.
    template <typename F>
    Positions(int n, F value) {
        // n frames span only (n - 1) * 0.5 s, so four frames are the fewest that cover 1.5 s.
        for (int i = 0; i < n; ++i) {
            times.push_back(static_cast<std::int64_t>(i) * 500'000'000);
            for (int c = 0; c < 15; ++c) pos.push_back(value(i));
        }
    }
};

// Runs the search with the limits the cases share: 1.5 s and a variance of 1e-6, the square of 1
// mm. The verdict goes to ok, and the window comes back even after a refusal, so look at ok before
// using it.
zq_calib::StaticWindow find(const Positions& p, bool* ok, std::string* error, double duration_s = 1.5,
                            double max_var = 1e-6) {
    zq_calib::StaticWindow w;
    *ok = zq_calib::find_static_window(p.times.data(), static_cast<int>(p.times.size()), p.pos.data(), &w, error,
                                       duration_s, max_var);
    return w;
}

TEST(StaticWindow, WindowTable) {
    struct Case {
        const char* name;
        Positions positions;
        // Both ends are inclusive: 0 to 3 means four frames.
        int first;
        int last;
    };
    // The jolt of 0.01 in one of four frames gives a variance of 1.875e-5, above the 1e-6 limit,
    // so no four-frame window may hold frame 2. For the alternating case, four frames have mean 0
    // and variance a², while five have mean a/5 in size and variance 0.96 a². Seven would give
    // about 0.98 a², so five wins.
    const Case cases[] = {
        // Every window still: the earliest start with its first long-enough end.
        {"ties", Positions(10, [](int) { return 0.1; }), 0, 3},
        // First to last stamp exactly 1.5 s: the whole take.
        {"exactly D", Positions(4, [](int) { return 0.2; }), 0, 3},
        // A jolt early on: the first still stretch after it.
        {"after a jolt", Positions(10, [](int i) { return i == 2 ? 0.01 : 0.0; }), 3, 6},
        // Alternating +-a: odd-length windows are stiller, so the best start
        // grows to five frames.
        {"grows", Positions(10, [](int i) { return i % 2 ? 1e-4 : -1e-4; }), 0, 4},
    };
    for (const Case& c : cases) {
        bool ok = false;
        std::string error;
        const zq_calib::StaticWindow w = find(c.positions, &ok, &error);
        ASSERT_TRUE(ok) << c.name << ": " << error;
        EXPECT_EQ(w.first, c.first) << c.name;
        EXPECT_EQ(w.last, c.last) << c.name;
        double sum = 0.0;
        // Summing the first coordinate is enough, as the 15 coordinates of a frame are equal. The
        // check below reads the last one, the little coil's z, so a mean that stopped short of the
        // end would show.
        for (int i = c.first; i <= c.last; ++i) sum += c.positions.pos[static_cast<std::size_t>(i) * 15];
        EXPECT_DOUBLE_EQ(w.mean_coil_pos[4][2], sum / (c.last - c.first + 1))
            << c.name;
    }
}

TEST(StaticWindow, VarianceLimitIsInclusive) {
    const Positions p(4, [](int i) { return i % 2 ? 3e-4 : -3e-4; });
    // Four samples of +-3e-4 have mean 0, so the variance is (3e-4)² = 9e-8. That fixes two
    // conventions: the divisor is the frame count (one less would give 1.2e-7), and the 15
    // coordinates are not summed (that would give 1.35e-6).
    const double v = zq_calib::window_position_variance(p.pos.data(), 0, 3);
    EXPECT_NEAR(v, 9e-8, 1e-20);
    bool ok = false;
    std::string error;
    find(p, &ok, &error, 1.5, v);
    EXPECT_TRUE(ok);
    // nextafter gives the closest double below v, so the two calls differ by the smallest possible
    // step in the limit. The limit is the computed v and not 9e-8, because rounding may part the
    // two.
    find(p, &ok, &error, 1.5, std::nextafter(v, 0.0));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "static window: variance above threshold");
}

TEST(StaticWindow, Refusals) {
    const Positions still(4, [](int) { return 0.0; });
    // Three frames span 1.0 s, short of the 1.5 s asked for.
    const Positions shortTake(3, [](int) { return 0.0; });
    struct Case {
        const Positions* p;
        double duration;
        double maxVar;
        const char* text;
    };
    // The still take has variance 0, which would meet an inclusive limit of 0. The last refusal
    // therefore has to come from the argument check, not from the search.
    const Case cases[] = {
        {&shortTake, 1.5, 1e-6, "static window: no window of required duration"},
        {&still, 0.0, 1e-6, "static window: non-positive window/threshold"},
        {&still, 1.5, 0.0, "static window: non-positive window/threshold"},
    };
    for (const Case& c : cases) {
        // Starts as true so that the false expected below must have been written by the call.
        bool ok = true;
        std::string error;
        find(*c.p, &ok, &error, c.duration, c.maxVar);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.text);
    }
    zq_calib::StaticWindow w;
    std::string error;
    EXPECT_FALSE(zq_calib::find_static_window(still.times.data(), 0, still.pos.data(), &w, &error, 1.5, 1e-6));
    EXPECT_EQ(error, "static window: bad args");
    EXPECT_FALSE(zq_calib::find_static_window(still.times.data(), 4, still.pos.data(), nullptr, &error, 1.5, 1e-6));
    // A window whose first frame lies after its last is empty. Infinity keeps it from passing a
    // finite limit, where 0 would make it look perfectly still.
    EXPECT_TRUE(std::isinf(zq_calib::window_position_variance(still.pos.data(), 2, 1)));
}

// The 240 frames span about 1.99 s, enough for the default window. The quaternions change from
// frame to frame while the positions stay put, so the averaging is tested on a take that still
// counts as static.
TEST(StaticAnchor, AveragesSignAlignedQuaternionsAndFallsBackToIdentity) {
    zq_calib::CalibSession take = synthetic::stillTake(240);
    synthetic::setCoil(take, 2, 0.01, 0.02, 0.03);
    // Thumb: q and -q alternate; index: all zero.
    for (int i = 0; i < take.frame_count; ++i) {
        // Twenty doubles to a frame, w first: the thumb has 0 to 3, the index finger 4 to 7.
        double* thumb = &take.coil_quat_wxyz[static_cast<std::size_t>(i) * 20];
        // q and -q are the same rotation, but a plain sum over an even number of frames would
        // cancel to zero. Only an average that aligns signs first returns 0.6 and 0.8.
        const double s = i % 2 ? -1.0 : 1.0;
        thumb[0] = s * 0.6, thumb[1] = s * 0.8, thumb[2] = 0, thumb[3] = 0;
        for (int c = 4; c < 8; ++c) thumb[c] = 0.0;
    }
    double pos[15], quat[20];
    std::string error;
    ASSERT_TRUE(zq_calib::static_anchor(take, zq_calib::CalibIkConfig{}, pos, quat, &error)) << error;
    EXPECT_DOUBLE_EQ(pos[6], 0.01);
    EXPECT_DOUBLE_EQ(pos[8], 0.03);
    EXPECT_NEAR(quat[0], 0.6, 1e-15);
    EXPECT_NEAR(quat[1], 0.8, 1e-15);
    // An all-zero quaternion has no direction to normalise, so the expected answer is identity: w
    // 1, the rest 0.
    EXPECT_EQ(quat[4], 1.0);
    EXPECT_EQ(quat[5], 0.0);
    EXPECT_EQ(quat[7], 0.0);

    // 100 frames span 99 * 8.33 ms, about 0.82 s, which is too short for the default window.
    zq_calib::CalibSession shortTake = synthetic::stillTake(100);
    EXPECT_FALSE(zq_calib::static_anchor(shortTake, zq_calib::CalibIkConfig{}, pos, quat, &error));
    EXPECT_EQ(error, "static window: no window of required duration");
}

TEST(TakeToMatrices, RowsAreFrames) {
    zq_calib::CalibSession take = synthetic::stillTake(3);
    // Frame 1, column 7 is the y of coil 2; in the next line, frame 2, column 19 is the z of the
    // last coil's quaternion. Off-diagonal entries like these would land elsewhere if rows and
    // columns were swapped, since Eigen stores matrices by column by default.
    take.coil_pos_m[15 + 7] = 0.5;
    take.coil_quat_wxyz[40 + 19] = 0.25;
    Eigen::MatrixXd p, q;
    zq_calib::take_to_matrices(take, &p, &q);
    ASSERT_EQ(p.rows(), 3);
    ASSERT_EQ(p.cols(), 15);
    ASSERT_EQ(q.cols(), 20);
    EXPECT_EQ(p(1, 7), 0.5);
    EXPECT_EQ(q(2, 19), 0.25);
    EXPECT_EQ(q(0, 0), 1.0);
}

}  // namespace
}  // namespace static_window_test
