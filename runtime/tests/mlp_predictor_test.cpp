// Observation, inference points and the glide of the fingertip predictor,
// running the stand-in inference library with an affine model whose result
// is known: position = (1 + 100 w, 2 + 100 x, 3 + 100 y) of the newest
// attitude, with identity scalers.

#include "mlp_predictor.h"
#include "predictor_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {

using zelora_magsensor::MlpPredictor;
using namespace predictor_test;
using Vec3 = std::array<double, 3>;
using Quat = std::array<double, 4>;  // x, y, z, w

constexpr int kFinger = 2;  // middle

// Gives all five fingers the same scaler. The input arrays hold one entry per attitude component
// in the order w, x, y, z, and the output scaler is the identity, so the network's result reaches
// the caller unscaled.
std::string scalerText(const std::string& xMean, const std::string& xScale) {
    const std::string finger = R"({"scaler_X": {"mean": )" + xMean + R"(, "scale": )" + xScale +
                               R"(}, "scaler_Y": {"mean": [0, 0, 0], "scale": [1, 1, 1]}})";
    std::string text = "{";
    for (int k = 0; k < 5; ++k) text += std::string(k ? ", " : "") + "\"" + kFingerNames[k] + "\": " + finger;
    return text + "}";
}

// Newest w, x and y sit at inputs 4, 9 and 14 (feature-major, oldest first).
std::string newestAttitudeModel() {
    // Three output rows of 20 inputs, stored row after row. The inputs are five samples of four
    // components: w in 0 to 4, x in 5 to 9, y in 10 to 14, z in 15 to 19. With weight on the
    // newest sample alone, older history cannot affect the result.
    std::vector<float> weights(60, 0.0f);
    weights[0 * 20 + 4] = 100.0f;
    weights[1 * 20 + 9] = 100.0f;
    weights[2 * 20 + 14] = 100.0f;
    return affineModel(20, 3, weights, {1.0f, 2.0f, 3.0f});
}

// Turn by `deg` about a fixed oblique axis, so that x, y and w all change.
Quat turned(double deg) {
    // Half the angle in radians, as a quaternion needs. For 10 degrees w is cos 5° = 0.99619 and
    // x, y and z are 0.08716 / sqrt(3) = 0.05032 each.
    const double half = deg * 3.141592653589793 / 360.0;
    const double s = std::sin(half) / std::sqrt(3.0);
    return {s, s, s, std::cos(half)};
}

// The stand-in's result for an attitude, computed the same way in float.
Vec3 networkResult(const Quat& q, double meanW = 0.0, double scaleW = 1.0) {
    // Standardise in double first, then narrow to float, and keep the sums in float. Near 100 a
    // float is good to several millionths only, so a sum in double would miss the 1e-9 tolerance
    // of expectNear. For turned(10) the result is about (100.62, 7.03, 8.03).
    const float w = static_cast<float>((q[3] - meanW) / scaleW);
    return {1.0f + 100.0f * w, 2.0f + 100.0f * static_cast<float>(q[0]),
            3.0f + 100.0f * static_cast<float>(q[1])};
}

Vec3 lerp(const Vec3& a, const Vec3& b, double t) {
    return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

class MlpPredictorTest : public ::testing::Test {
protected:
    // Installs a left-hand network for the middle finger alone, so the other fingers stay without
    // a model. A failing ASSERT leaves this helper but not the calling test.
    void load(const std::string& scaler = scalerText("[0, 0, 0, 0]", "[1, 1, 1, 1]")) {
        writeText(modelFile(dir_.path(), true, kFinger), newestAttitudeModel());
        writeText(dir_.path() + "/left_scaler_params.json", scaler);
        std::string errors;
        ASSERT_TRUE(predictor_.loadModels(dir_.path(), true, &errors)) << errors;
    }

    bool predict(const Quat& q, Vec3& out, bool freeze = false) {
        return predictor_.predict(kFinger, q.data(), out.data(), freeze);
    }

    static void expectNear(const Vec3& got, const Vec3& want, const std::string& what) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " [" << i << "]";
    }

    // Members are destroyed in reverse order, so the predictor goes first, while the probe and the
    // folder still exist.
    TempDir dir_;
    FakeLibraryProbe probe_;
    MlpPredictor predictor_;
};

TEST_F(MlpPredictorTest, GlidesFromTrustedPositionToNetworkResultInTenCalls) {
    load();
    const Vec3 p = {10.0, 20.0, 30.0};
    Vec3 out{};
    ASSERT_TRUE(predictor_.observe(kFinger, p.data(), turned(0).data(), out.data()));
    expectNear(out, p, "observe echoes the position");

    // Counts are compared with a value taken here, so that earlier invocations do not matter.
    const int before = probe_.invokeCount();
    // Until the tenth call the trusted position holds exactly.
    for (int call = 1; call < 10; ++call) {
        ASSERT_TRUE(predict(turned(call), out)) << call;
        EXPECT_EQ(out, p) << "call " << call;
    }
    EXPECT_EQ(probe_.invokeCount(), before);

    // The tenth call runs the network (Q) and starts the glide at P; each
    // further call moves a tenth of the way; the next inference point (call
    // 20) arrives exactly at Q.
    const Vec3 q = networkResult(turned(10));
    for (int call = 10; call <= 20; ++call) {
        ASSERT_TRUE(predict(turned(call), out)) << call;
        // Halfway, at call 15, the expected position is about (55.31, 13.52, 19.02), between P =
        // (10, 20, 30) and Q. Call 20 runs the network again, but its new result is only the next
        // target; the output at that call is still the old Q.
        const Vec3 want = call < 20 ? lerp(p, q, (call - 10) / 10.0) : q;
        expectNear(out, want, "call " + std::to_string(call));
    }
    EXPECT_EQ(probe_.invokeCount(), before + 2);

    Vec3 last{};
    ASSERT_TRUE(predictor_.lastObservedPosition(kFinger, last.data()));
    EXPECT_EQ(last, out) << "the last predicted position counts as observed";
}

TEST_F(MlpPredictorTest, FirstOutputComesFromTheFirstInference) {
    load();
    Vec3 out{};
    for (int call = 1; call < 10; ++call) EXPECT_FALSE(predict(turned(call), out)) << call;
    // A refused prediction must not count as an observed position either.
    EXPECT_FALSE(predictor_.lastObservedPosition(kFinger, out.data()));
    ASSERT_TRUE(predict(turned(10), out));
    expectNear(out, networkResult(turned(10)), "no glide without an earlier position");
}

// The network runs at an inference point only when the attitude turned by at
// least 0.2 deg since the last one and nothing freezes it; otherwise the
// target holds.
TEST_F(MlpPredictorTest, HoldsWhenStillOrFrozen) {
    struct Case {
        const char* name;
        double degPerCall;
        bool freeze;
        bool runsNetwork;
    };
    // The third row turns 0.25 deg between points and runs. The second turns 0.15 deg, and
    // although its total reaches 0.30 deg by call 20 and 0.45 by call 30, it must not run: the
    // turn is measured from the previous inference point, not from the start.
    const Case cases[] = {
        {"attitude still", 0.0, false, false},
        {"turning 0.15 deg per inference interval", 0.015, false, false},
        {"turning 0.25 deg per inference interval", 0.025, false, true},
        {"frozen while turning", 3.0, true, false},
    };
    load();
    for (const Case& c : cases) {
        // Drops the position reached in the previous row but keeps the models, since predictions
        // go on without another load().
        predictor_.reset();
        const Vec3 p = {-5.0, 7.0, 1.5};
        ASSERT_TRUE(predictor_.observe(kFinger, p.data(), turned(0).data()));
        const int before = probe_.invokeCount();
        for (int call = 1; call <= 35; ++call) {
            Vec3 out{};
            ASSERT_TRUE(predict(turned(call * c.degPerCall), out, c.freeze)) << c.name << " " << call;
            if (!c.runsNetwork) {
                EXPECT_EQ(out, p) << c.name << " call " << call;
            }
        }
        // In 35 calls the inference points are calls 10, 20 and 30, which makes three runs.
        EXPECT_EQ(probe_.invokeCount(), before + (c.runsNetwork ? 3 : 0)) << c.name;
    }
}

TEST_F(MlpPredictorTest, InferencePointCountsPredictCallsOnly) {
    struct Case {
        const char* name;
        int observeAfterCall;  // 0: none
        bool nanAfterCall5;
    };
    const Case cases[] = {
        {"plain", 0, false},
        {"observe in between", 5, false},
        {"non-finite attitude in between", 0, true},
    };
    load();
    for (const Case& c : cases) {
        MlpPredictor& pr = predictor_;
        ASSERT_TRUE(pr.loadModels(dir_.path(), true));  // fresh counters
        const int before = probe_.invokeCount();
        const Vec3 p = {1.0, 1.0, 1.0};
        for (int call = 1; call <= 10; ++call) {
            Vec3 out{};
            // The result is ignored on purpose: without an observed position the first nine calls
            // return false.
            predict(turned(call), out);
            // If this observation counted as a call, the network would run at predict call 9
            // instead of 10.
            if (call == c.observeAfterCall) pr.observe(kFinger, p.data(), turned(call).data());
            if (call == 5 && c.nanAfterCall5) {
                // Refused, and not counted either: the tenth call with a finite attitude is still
                // the one that runs the network.
                const Quat bad = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 1.0};
                EXPECT_FALSE(predict(bad, out)) << c.name;
            }
            EXPECT_EQ(probe_.invokeCount(), before + (call == 10 ? 1 : 0)) << c.name << " call " << call;
        }
    }
}

TEST_F(MlpPredictorTest, FailedInferenceKeepsTheGlide) {
    load();
    // Observed once, before the loop; the position must hold through all four failing steps, 40
    // calls in all, with predict still returning true.
    const Vec3 p = {3.0, 2.0, 1.0};
    ASSERT_TRUE(predictor_.observe(kFinger, p.data(), turned(0).data()));
    for (const char* step : {"invoke", "input", "output", "data"}) {
        FailStep fail(step);
        for (int call = 1; call <= 10; ++call) {
            Vec3 out{};
            ASSERT_TRUE(predict(turned(call), out)) << step;
            EXPECT_EQ(out, p) << step << " call " << call;
        }
    }
}

TEST_F(MlpPredictorTest, TinyInputScaleDividesByOne) {
    // The scale of w is 0, which cannot be divided by, while its mean of 0.5 still has to be
    // subtracted.
    load(scalerText("[0.5, 0, 0, 0]", "[0, 1, 1, 1]"));
    Vec3 out{};
    for (int call = 1; call <= 10; ++call) predict(turned(call), out);
    // For 10 degrees w becomes 0.99619 - 0.5 = 0.49619, so the first coordinate is about 50.62.
    expectNear(out, networkResult(turned(10), 0.5, 1.0), "w standardised with scale 1");
}

TEST_F(MlpPredictorTest, RefusesBadCalls) {
    const Vec3 p = {1.0, 2.0, 3.0};
    const Quat q = turned(1);
    Vec3 out{};
    // Before any load the predictor is disabled.
    EXPECT_FALSE(predictor_.observe(kFinger, p.data(), q.data()));
    EXPECT_FALSE(predict(q, out));

    load();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vec3 badP = {1.0, nan, 3.0};
    const Quat badQ = {0.0, 0.0, std::numeric_limits<double>::infinity(), 1.0};
    struct Case {
        const char* name;
        int finger;
        const double* position;
        const double* attitude;
    };
    const Case cases[] = {
        {"finger without network", 1, p.data(), q.data()},
        {"forearm", 5, p.data(), q.data()},
        {"beyond the channels", 6, p.data(), q.data()},
        {"negative", -1, p.data(), q.data()},
        {"non-finite position", kFinger, badP.data(), q.data()},
        {"non-finite attitude", kFinger, p.data(), badQ.data()},
    };
    for (const Case& c : cases) {
        // The refused call must leave no trace. In the last row the position itself is valid, yet
        // it must not be stored because the attitude is not finite.
        EXPECT_FALSE(predictor_.observe(c.finger, c.position, c.attitude, out.data())) << c.name;
        EXPECT_FALSE(predictor_.lastObservedPosition(c.finger, out.data())) << c.name;
    }
    EXPECT_FALSE(predictor_.predict(kFinger, q.data(), nullptr, false)) << "no output buffer";
    EXPECT_FALSE(predictor_.hasFingerModel(5));
    EXPECT_FALSE(predictor_.hasFingerModel(6));
    EXPECT_TRUE(predictor_.hasFingerModel(kFinger));
}

TEST(MlpPredictorLifetime, StartsDisabledAndDestructionUnloads) {
    FakeLibraryProbe probe;
    ASSERT_TRUE(probe.ok());
    TempDir dir;
    writeText(modelFile(dir.path(), false, 0), newestAttitudeModel());
    writeText(scalerFile(dir.path(), false), identityScalerJson({0}));
    {
        // The inner scope ends the predictor's life before the live objects are counted again, so
        // the final zero is the work of its destructor.
        MlpPredictor predictor;
        EXPECT_FALSE(predictor.isEnabled());
        EXPECT_EQ(predictor.statusText(), "MLP disabled");
        ASSERT_TRUE(predictor.loadModels(dir.path(), false));
        EXPECT_GT(probe.liveObjects(), 0);
    }
    EXPECT_EQ(probe.liveObjects(), 0);
}

}  // namespace
