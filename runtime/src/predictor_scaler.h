#pragma once

#include "mlp_predictor.h"

#include <string>

namespace zelora_magsensor {

// Built-in scaler JSON of one hand, used when the model folder has no
// scaler file. It holds only the fingers whose trained values are known.
std::string embeddedScalerJson(bool isLeft);

// Reads the finger scalers (thumb, index, middle, ring, little) from a
// scaler JSON text. Each finger member holds "scaler_X" and "scaler_Y", each
// with "mean" and "scale" arrays (4 and 3 numbers; extra numbers are
// ignored). A finger without a member is not known: `known[k]` is cleared
// and its record left as it is, so that it is never predicted. On failure
// `out` and `known` are untouched and `errors`, when given, names the first
// problem.
bool parseScalerJson(const std::string& text, FingerScaler out[MlpPredictor::kFingerCount],
                     bool known[MlpPredictor::kFingerCount], std::string* errors);

}  // namespace zelora_magsensor
