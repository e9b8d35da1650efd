/*
 * Tests the parser that turns scaler JSON into one record and one known flag per finger, covering
 * what it accepts, what it refuses and what it leaves alone. Texts come from a shared builder or
 * are written inline, and the last test reads the built-in ones. Output arrays are often loaded
 * with marker values before the call, because a refusal has to leave both arrays as they were,
 * while a success rewrites the flags and skips the records of absent fingers.
 */
#include "predictor_scaler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelora_magsensor::FingerScaler;
using zelora_magsensor::MlpPredictor;
using zelora_magsensor::parseScalerJson;

// A scaler JSON whose finger entries are given verbatim (text after the key).
std::string scalerJson(const std::string& thumbBody, bool withLittle = true) {
    // Shared by the four fingers after the thumb and complete in itself, so a refusal can only
    // come from the thumb's body. Its numbers differ from the thumb bodies used here, which makes
    // a record filled from the wrong finger show up.
    const std::string normal =
        R"({"scaler_X": {"mean": [0.1, 0.2, 0.3, 0.4], "scale": [1, 2, 3, 4]},
            "scaler_Y": {"mean": [10, 20, 30], "scale": [5, 6, 7]}})";
    // The thumb body goes in unescaped, so it must be a whole JSON value unless the case wants the
    // text as such to be unreadable.
    std::string text = "{\"thumb\": " + thumbBody + ", \"index\": " + normal +
                       ", \"middle\": " + normal + ", \"ring\": " + normal;
    if (withLittle) text += ", \"little\": " + normal;
    return text + "}";
}

const char* const kGoodThumb =
    R"({"scaler_X": {"mean": [1, 2, 3, 4], "scale": [5, 6, 7, 8]},
        "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14]}})";

TEST(PredictorScaler, ParsesEveryFingerAndIgnoresExtraNumbers) {
    FingerScaler out[MlpPredictor::kFingerCount];
    bool known[MlpPredictor::kFingerCount] = {};
    // Text already in the error string must not turn a good parse into a failure.
    std::string errors = "stale";
    // The two 99s sit just past the four input means and the three output scales. Arrays may be
    // too long but not too short.
    const std::string fiveNumbers =
        R"({"scaler_X": {"mean": [1, 2, 3, 4, 99], "scale": [5, 6, 7, 8]},
            "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14, 99]}})";
    ASSERT_TRUE(parseScalerJson(scalerJson(fiveNumbers), out, known, &errors)) << errors;
    for (int k = 0; k < MlpPredictor::kFingerCount; ++k) EXPECT_TRUE(known[k]) << k;
    // Index 3 is the last input slot: 4 is kept and the 99 after it is dropped.
    EXPECT_EQ(out[0].meanX[3], 4.0);
    EXPECT_EQ(out[0].scaleX[0], 5.0);
    EXPECT_EQ(out[0].meanY[2], 11.0);
    EXPECT_EQ(out[0].scaleY[2], 14.0);
    // Record 4 is the little finger, filled from the shared body.
    EXPECT_EQ(out[4].meanX[0], 0.1);
    EXPECT_EQ(out[4].scaleY[2], 7.0);
}

TEST(PredictorScaler, RefusesWithTheFirstProblem) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // exact, or a prefix when it ends in "*"
    };
    // The cases run from unreadable text down to single array elements. 1e999 exceeds the largest
    // double, about 1.8e308, and is reported as invalid JSON although that body also lacks its
    // other arrays, so reading the text comes before checking its structure. A top-level array is
    // refused, unlike the empty object in the next test.
    const Case cases[] = {
        {"empty", "", "Empty scaler JSON"},
        {"not json", "{\"thumb\": ", "Invalid scaler JSON: *"},
        {"number beyond double", scalerJson(R"({"scaler_X": {"mean": [1e999]}})"),
         "Invalid scaler JSON: *"},
        {"not an object", "[1, 2]", "Missing finger node: thumb"},
        {"finger not an object", scalerJson("[1, 2]"), "Missing finger node: thumb"},
        {"missing scaler_Y",
         scalerJson(R"({"scaler_X": {"mean": [1, 2, 3, 4], "scale": [5, 6, 7, 8]}})"),
         "Missing scaler_X or scaler_Y for: thumb"},
        // A key found only inside another finger does not count for this one.
        {"key of a later finger",
         scalerJson(R"({"scaler_X": {"mean": [1, 2, 3, 4]}, "scaler_Y": {"mean": [9, 10, 11], "scale": [1, 1, 1]}})"),
         "Missing mean/scale arrays for: thumb"},
        {"short array",
         scalerJson(R"({"scaler_X": {"mean": [1, 2, 3], "scale": [5, 6, 7, 8]},
                        "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14]}})"),
         "Failed to parse scaler arrays for: thumb"},
        {"text in array",
         scalerJson(R"({"scaler_X": {"mean": [1, "2", 3, 4], "scale": [5, 6, 7, 8]},
                        "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14]}})"),
         "Failed to parse scaler arrays for: thumb"},
        {"not an array",
         scalerJson(R"({"scaler_X": {"mean": 1, "scale": [5, 6, 7, 8]},
                        "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14]}})"),
         "Failed to parse scaler arrays for: thumb"},
    };
    for (const Case& c : cases) {
        FingerScaler out[MlpPredictor::kFingerCount];
        out[0].meanX[0] = 42.0;
        // All flags start true so that a parser clearing them before it finds the problem is
        // caught.
        bool known[MlpPredictor::kFingerCount] = {true, true, true, true, true};
        std::string errors;
        EXPECT_FALSE(parseScalerJson(c.text, out, known, &errors)) << c.name;
        // The empty check must come first, since back() on an empty string is undefined.
        if (!c.message.empty() && c.message.back() == '*') {
            const std::string prefix = c.message.substr(0, c.message.size() - 1);
            // substr stops at the end of a shorter message, so a wrong or empty one fails the
            // comparison instead of throwing.
            EXPECT_EQ(errors.substr(0, prefix.size()), prefix) << c.name << ": " << errors;
        } else {
            EXPECT_EQ(errors, c.message) << c.name;
        }
        EXPECT_EQ(out[0].meanX[0], 42.0) << c.name << ": records untouched on failure";
        EXPECT_TRUE(known[0]) << c.name << ": knowledge untouched on failure";
        // Callers may pass no error string; the refusal must then show in the return value alone.
        EXPECT_FALSE(parseScalerJson(c.text, out, known, nullptr)) << c.name << " without errors";
    }
}

// A finger the text does not name has no scaler: it must not be predicted
// with whatever its record holds.
TEST(PredictorScaler, FingersWithoutAMemberAreNotKnown) {
    const struct {
        const char* name;
        std::string text;
        std::vector<bool> known;
    } cases[] = {
        {"little left out", scalerJson(kGoodThumb, false), {true, true, true, true, false}},
        {"no finger at all", "{}", {false, false, false, false, false}},
        {"index alone",
         R"({"index": {"scaler_X": {"mean": [1, 2, 3, 4], "scale": [5, 6, 7, 8]},
                       "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14]}}})",
         {false, true, false, false, false}},
    };
    for (const auto& c : cases) {
        FingerScaler out[MlpPredictor::kFingerCount];
        out[4].meanX[0] = 42.0;
        // Starting from true proves that a successful parse clears the flag of an absent finger
        // instead of only setting those it finds.
        bool known[MlpPredictor::kFingerCount] = {true, true, true, true, true};
        std::string errors;
        ASSERT_TRUE(parseScalerJson(c.text, out, known, &errors)) << c.name << ": " << errors;
        for (int k = 0; k < MlpPredictor::kFingerCount; ++k) EXPECT_EQ(known[k], c.known[k]) << c.name << " " << k;
        // The absent finger's record keeps its 42, so the flag alone tells whether a record may be
        // used.
        if (!c.known[4]) EXPECT_EQ(out[4].meanX[0], 42.0) << c.name;
    }
}

// Only the left thumb's trained values are known in full; the right hand's
// text names no finger (its thumb's scales are unknown).
TEST(PredictorScaler, BuiltInTextsHoldOnlyTheLeftThumb) {
    for (const bool isLeft : {true, false}) {
        FingerScaler out[MlpPredictor::kFingerCount];
        bool known[MlpPredictor::kFingerCount] = {};
        std::string errors;
        ASSERT_TRUE(parseScalerJson(zelora_magsensor::embeddedScalerJson(isLeft), out, known, &errors))
            << errors;
        for (int k = 0; k < MlpPredictor::kFingerCount; ++k) {
            // The right hand's text must still parse, with every flag false.
            EXPECT_EQ(known[k], isLeft && k == 0) << (isLeft ? "left " : "right ") << k;
        }
    }
    FingerScaler out[MlpPredictor::kFingerCount];
    bool known[MlpPredictor::kFingerCount] = {};
    ASSERT_TRUE(parseScalerJson(zelora_magsensor::embeddedScalerJson(true), out, known, nullptr));
    // Exact comparison is meant: one element from each of the four arrays, so a rounded or swapped
    // number in the built-in text fails here.
    EXPECT_EQ(out[0].meanX[0], 0.06679721880589425);
    EXPECT_EQ(out[0].scaleX[3], 0.15539267020116465);
    EXPECT_EQ(out[0].meanY[0], 66.91602333567641);
    EXPECT_EQ(out[0].scaleY[2], 14.242008238580251);
}

}  // namespace
