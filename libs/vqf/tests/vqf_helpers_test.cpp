// Quaternion helpers and construction rules not reached by the reference
// vectors (vectors below epsilon, bad sampling times, pass-through low-pass).

#include <vqf/vqf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Checks the static vector and quaternion helpers of the filter, the values its constructor
// derives from the sampling times and parameters, and the reset of its state. The helper tests
// call the static functions directly, while the others build a filter and read its coefficients or
// state back. Table rows carry input and expected output side by side.
struct NormalizeCase {
    const char* name;
    double in[4];
    std::size_t n;
    double expected[4];
};

// The 3-vector row has norm 5, so it becomes 0.6, 0, 0.8, while the fourth element 9 lies beyond n
// and must stay untouched.
TEST(VqfHelpers, NormalizeScalesOrLeavesTinyVectorsAlone) {
    const double tiny = 1e-17;  // norm below machine epsilon
    const NormalizeCase cases[] = {
        {"quaternion", {2.0, 0.0, 0.0, 0.0}, 4, {1.0, 0.0, 0.0, 0.0}},
        {"3-vector", {3.0, 0.0, 4.0, 9.0}, 3, {0.6, 0.0, 0.8, 9.0}},
        {"zero stays zero", {0.0, 0.0, 0.0, 0.0}, 4, {0.0, 0.0, 0.0, 0.0}},
        {"below epsilon unchanged", {tiny, -tiny, 0.0, tiny}, 4, {tiny, -tiny, 0.0, tiny}},
    };
    for (const auto& c : cases) {
        double v[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        VQF::normalize(v, c.n);
        // Compares all four elements whatever n is, so that a write past the end of a shorter
        // vector shows up.
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[i], c.expected[i]) << c.name << " [" << i << "]";
    }
}

TEST(VqfHelpers, HamiltonProductConjugateAndRotation) {
    const double i[4] = {0, 1, 0, 0}, j[4] = {0, 0, 1, 0};
    double out[4];
    VQF::quatMultiply(i, j, out);  // i j = k
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[3], 1.0);
    VQF::quatMultiply(j, i, out);  // j i = -k
    EXPECT_EQ(out[3], -1.0);

    const double h = std::sqrt(0.5);
    const double qz90[4] = {h, 0.0, 0.0, h};
    double conj[4];
    VQF::quatConjugate(qz90, conj);
    VQF::quatMultiply(qz90, conj, out);
    EXPECT_NEAR(out[0], 1.0, 1e-15);
    for (int k = 1; k < 4; ++k) EXPECT_NEAR(out[k], 0.0, 1e-15);

    // A quarter turn about z takes x onto y.
    double v[3] = {1.0, 0.0, 0.0};
    // Input and output are the same array on purpose, since the helper promises to work when they
    // alias.
    VQF::quatRotate(qz90, v, v);
    EXPECT_NEAR(v[0], 0.0, 1e-15);
    EXPECT_NEAR(v[1], 1.0, 1e-15);
    EXPECT_NEAR(v[2], 0.0, 1e-15);
}

TEST(VqfConstruction, SamplingTimes) {
    struct Case {
        double gyrTs, accTs, magTs;
        bool throws;
        double expectedAccTs, expectedMagTs;
    };
    // NaN compares false with everything, so only a check written as not greater than zero rejects
    // it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0.01, -1.0, -1.0, false, 0.01, 0.01},  // -1: same as the gyro
        {0.01, 0.02, 0.0, false, 0.02, 0.01},
        {0.0, 0.01, 0.01, true, 0, 0},
        {-0.01, 0.01, 0.01, true, 0, 0},
        {nan, 0.01, 0.01, true, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.throws) {
            EXPECT_THROW(VQF(VQFParams{}, c.gyrTs, c.accTs, c.magTs), std::invalid_argument) << c.gyrTs;
            continue;
        }
        VQF filter(VQFParams{}, c.gyrTs, c.accTs, c.magTs);
        EXPECT_EQ(filter.getCoeffs().accTs, c.expectedAccTs);
        EXPECT_EQ(filter.getCoeffs().magTs, c.expectedMagTs);
    }
}

TEST(VqfConstruction, TimeConstantBelowHalfSamplePassesThrough) {
    VQFParams params;
    // Half the sample period is 0.005 s, so 0.001 s falls below it and the coefficients become 1,
    // 0, 0 and 0, 0.
    params.tauAcc = 0.001;
    VQF filter(params, 0.01);
    const VQFCoefficients& k = filter.getCoeffs();
    EXPECT_EQ(k.accLpB[0], 1.0);
    EXPECT_EQ(k.accLpB[1], 0.0);
    EXPECT_EQ(k.accLpB[2], 0.0);
    EXPECT_EQ(k.accLpA[0], 0.0);
    EXPECT_EQ(k.accLpA[1], 0.0);
    // The default time constant is a real low-pass with unit gain at DC (the
    // denominator is a small difference, hence the loose tolerance).
    VQF slow(VQFParams{}, 0.01);
    const VQFCoefficients& s = slow.getCoeffs();
    EXPECT_NEAR((s.accLpB[0] + s.accLpB[1] + s.accLpB[2]) / (1.0 + s.accLpA[0] + s.accLpA[1]), 1.0,
                1e-9);
}

TEST(VqfState, ResetRestoresTheInitialState) {
    VQF filter(VQFParams{}, 1.0 / 120.0);
    const double gyr[3] = {0.3, -0.2, 0.1}, acc[3] = {0.5, 0.2, 9.7};
    // 50 samples last about 0.42 s, less than the 3 s time constant, so the accelerometer low-pass
    // is still averaging: slot 0 is NaN and slot 1 holds the count 50. Only the NaN in slot 1
    // therefore proves the reset.
    for (int k = 0; k < 50; ++k) filter.update(gyr, acc);
    filter.resetState();
    const VQFState& s = filter.getState();
    double q6[4];
    filter.getQuat6D(q6);
    EXPECT_EQ(q6[0], 1.0);
    EXPECT_EQ(s.bias[0], 0.0);
    EXPECT_EQ(s.restT, 0.0);
    EXPECT_EQ(s.biasP[0], filter.getCoeffs().biasP0);
    EXPECT_TRUE(std::isnan(s.accLpState[0]));
    EXPECT_TRUE(std::isnan(s.accLpState[1]));
}

}  // namespace
