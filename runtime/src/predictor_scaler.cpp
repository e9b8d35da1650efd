/*
 * Parses the scaler JSON of a hand into per-finger mean and scale values. The work happens on
 * local copies: each finger present is checked from its object down to its numbers, and the
 * caller's arrays are written only after the whole text has passed. An absent finger is accepted
 * and marked unknown, whereas a malformed one rejects the entire text.
 */
#include "predictor_scaler.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr const char* kFingerNames[MlpPredictor::kFingerCount] = {"thumb", "index", "middle",
                                                                  "ring", "little"};

void report(std::string* errors, const std::string& text) {
    if (errors != nullptr) *errors = text;
}

// The first n values of a JSON array of numbers; a short array, a value that
// is not a number or not finite fails.
bool readNumbers(const nlohmann::json& array, int n, double* out) {
    // Extra values pass: an array of 5 is accepted where 4 are needed, and the fifth is never
    // read.
    if (!array.is_array() || array.size() < static_cast<std::size_t>(n)) return false;
    for (int i = 0; i < n; ++i) {
        const nlohmann::json& v = array[static_cast<std::size_t>(i)];
        // Integers count as numbers and are converted to double. A failure partway leaves earlier
        // values in out, so callers must not use it after false.
        if (!v.is_number()) return false;
        out[i] = v.get<double>();
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

// The pointer refers into the given object and is valid only while that JSON tree lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool parseScalerJson(const std::string& text, FingerScaler out[MlpPredictor::kFingerCount],
                     bool known[MlpPredictor::kFingerCount], std::string* errors) {
    if (text.empty()) {
        report(errors, "Empty scaler JSON");
        return false;
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors and numbers beyond the double range.
        report(errors, std::string("Invalid scaler JSON: ") + e.what());
        return false;
    }

    // Valid JSON that is no object, such as an array, is reported under the first finger's name.
    if (!root.is_object()) {
        report(errors, std::string("Missing finger node: ") + kFingerNames[0]);
        return false;
    }
    FingerScaler parsed[MlpPredictor::kFingerCount];
    bool present[MlpPredictor::kFingerCount] = {};
    for (int k = 0; k < MlpPredictor::kFingerCount; ++k) {
        const std::string finger = kFingerNames[k];
        const nlohmann::json* node = member(root, kFingerNames[k]);
        // Absent and null differ: a text without "ring" skips that finger, but "ring": null is
        // found, is no object and fails the parse.
        if (node == nullptr) continue;
        if (!node->is_object()) {
            report(errors, "Missing finger node: " + finger);
            return false;
        }
        const nlohmann::json* x = member(*node, "scaler_X");
        const nlohmann::json* y = member(*node, "scaler_Y");
        if (x == nullptr || y == nullptr || !x->is_object() || !y->is_object()) {
            report(errors, "Missing scaler_X or scaler_Y for: " + finger);
            return false;
        }
        const nlohmann::json* xMean = member(*x, "mean");
        const nlohmann::json* xScale = member(*x, "scale");
        const nlohmann::json* yMean = member(*y, "mean");
        const nlohmann::json* yScale = member(*y, "scale");
        if (xMean == nullptr || xScale == nullptr || yMean == nullptr || yScale == nullptr) {
            report(errors, "Missing mean/scale arrays for: " + finger);
            return false;
        }
        FingerScaler& s = parsed[k];
        if (!readNumbers(*xMean, 4, s.meanX) || !readNumbers(*xScale, 4, s.scaleX) ||
            !readNumbers(*yMean, 3, s.meanY) || !readNumbers(*yScale, 3, s.scaleY)) {
            report(errors, "Failed to parse scaler arrays for: " + finger);
            return false;
        }
        present[k] = true;
    }
    // Reached only when every finger present was read in full, so a bad little finger cannot leave
    // a new thumb scaler behind. Unknown fingers keep their old record but lose their known flag.
    for (int k = 0; k < MlpPredictor::kFingerCount; ++k) {
        known[k] = present[k];
        if (present[k]) out[k] = parsed[k];
    }
    return true;
}

}  // namespace zelora_magsensor
