// Scaler JSON comes from a file beside the models: any bytes must give a
// clean refusal or finite scalers for every finger it calls known, never a
// crash.

#include "predictor_scaler.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    zelora_magsensor::FingerScaler scalers[zelora_magsensor::MlpPredictor::kFingerCount];
    bool known[zelora_magsensor::MlpPredictor::kFingerCount] = {};
    std::string errors;
    if (zelora_magsensor::parseScalerJson(text, scalers, known, &errors)) {
        for (int k = 0; k < zelora_magsensor::MlpPredictor::kFingerCount; ++k) {
            if (!known[k]) continue;
            const auto& s = scalers[k];
            for (double v : s.meanX) {
                if (!std::isfinite(v)) std::abort();
            }
            for (double v : s.scaleY) {
                if (!std::isfinite(v)) std::abort();
            }
        }
    } else if (errors.empty()) {
        std::abort();  // every refusal names its reason
    }
    return 0;
}
