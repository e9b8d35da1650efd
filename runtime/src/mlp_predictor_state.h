#pragma once

#include "mlp_predictor.h"
#include "tflite_api.h"

#include <string>

namespace zelora_magsensor {

struct FingerPredictionState {
    double history[MlpPredictor::kHistoryLength][4];  // unit quaternions x, y, z, w, oldest first
    int historyCount = 0;
    int callsSinceInference = 0;  // predict() calls since the last inference point
    int callsSinceTarget = 0;     // predict() calls since the target last changed
    double fromPosition[3] = {0.0, 0.0, 0.0};  // mm, start of the current glide
    double toPosition[3] = {0.0, 0.0, 0.0};    // mm, current target
    bool hasOutput = false;
    double lastAttitude[4] = {0.0, 0.0, 0.0, 1.0};
    bool lastAttitudeSet = false;

    FingerPredictionState() {
        for (auto& q : history) {
            q[0] = q[1] = q[2] = 0.0;
            q[3] = 1.0;
        }
    }
};

// Everything the predictor owns, including the bound inference library.
struct MlpPredictor::State {
    static constexpr int kSlots = 6;  // indexed by channel; the forearm (5) never has a model

    bool enabled = false;
    std::string status = "MLP disabled";
    bool hasModel[kSlots] = {};
    FingerScaler scalers[kFingerCount];
    FingerPredictionState fingers[kSlots];
    double lastPosition[kSlots][3] = {};
    bool hasLastPosition[kSlots] = {};

    void* library = nullptr;  // dlopen handle
    tflite::Api api;
    tflite::InterpreterOptions* options = nullptr;
    tflite::Model* models[kFingerCount] = {};
    tflite::Interpreter* interpreters[kFingerCount] = {};

    // Deletes interpreters, models and options, then closes the library.
    void unload();
};

}  // namespace zelora_magsensor
