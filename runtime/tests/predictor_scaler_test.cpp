#include "predictor_scaler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelora_magsensor::FingerScaler;
using zelora_magsensor::MlpPredictor;
using zelora_magsensor::parseScalerJson;

// A scaler JSON whose finger entries are given verbatim (text after the key).
std::string scalerJson(const std::string& thumbBody, bool withLittle = true) {
    const std::string normal =
        R"({"scaler_X": {"mean": [0.1, 0.2, 0.3, 0.4], "scale": [1, 2, 3, 4]},
            "scaler_Y": {"mean": [10, 20, 30], "scale": [5, 6, 7]}})";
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
    std::string errors = "stale";
    const std::string fiveNumbers =
        R"({"scaler_X": {"mean": [1, 2, 3, 4, 99], "scale": [5, 6, 7, 8]},
            "scaler_Y": {"mean": [9, 10, 11], "scale": [12, 13, 14, 99]}})";
    ASSERT_TRUE(parseScalerJson(scalerJson(fiveNumbers), out, &errors)) << errors;
    EXPECT_EQ(out[0].meanX[3], 4.0);
    EXPECT_EQ(out[0].scaleX[0], 5.0);
    EXPECT_EQ(out[0].meanY[2], 11.0);
    EXPECT_EQ(out[0].scaleY[2], 14.0);
    EXPECT_EQ(out[4].meanX[0], 0.1);
    EXPECT_EQ(out[4].scaleY[2], 7.0);
}

TEST(PredictorScaler, RefusesWithTheFirstProblem) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // exact, or a prefix when it ends in "*"
    };
    const Case cases[] = {
        {"empty", "", "Empty scaler JSON"},
        {"not json", "{\"thumb\": ", "Invalid scaler JSON: *"},
        {"number beyond double", scalerJson(R"({"scaler_X": {"mean": [1e999]}})"),
         "Invalid scaler JSON: *"},
        {"missing little", scalerJson(kGoodThumb, false), "Missing finger node: little"},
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
        std::string errors;
        EXPECT_FALSE(parseScalerJson(c.text, out, &errors)) << c.name;
        if (!c.message.empty() && c.message.back() == '*') {
            const std::string prefix = c.message.substr(0, c.message.size() - 1);
            EXPECT_EQ(errors.substr(0, prefix.size()), prefix) << c.name << ": " << errors;
        } else {
            EXPECT_EQ(errors, c.message) << c.name;
        }
        EXPECT_EQ(out[0].meanX[0], 42.0) << c.name << ": records untouched on failure";
        EXPECT_FALSE(parseScalerJson(c.text, out, nullptr)) << c.name << " without errors";
    }
}

TEST(PredictorScaler, BuiltInTextsParseAndDifferByHand) {
    for (const bool isLeft : {true, false}) {
        FingerScaler out[MlpPredictor::kFingerCount];
        std::string errors;
        ASSERT_TRUE(parseScalerJson(zelora_magsensor::embeddedScalerJson(isLeft), out, &errors))
            << errors;
        // The hands mirror each other: the thumb's mean x position changes sign.
        if (isLeft) {
            EXPECT_EQ(out[0].meanX[0], 0.06679721880589425);
            EXPECT_GT(out[0].meanY[0], 0.0);
        } else {
            EXPECT_EQ(out[0].meanX[0], -0.1080523139521243);
            EXPECT_LT(out[0].meanY[0], 0.0);
        }
    }
}

}  // namespace
