#pragma once

// Fingertip position from attitude alone, for fingers whose magnetic solution
// is disturbed: one small TensorFlow Lite network per finger maps the last
// five coil attitudes (relative to the transmitter) to the coil position.
// The inference library is optional and found at run time; without it the
// predictor stays disabled and every call refuses cheaply.

#include <memory>
#include <string>

namespace zelora_magsensor {

// Standard scaler of one finger network: input per quaternion component in
// the order w, x, y, z; output per position component x, y, z (mm).
struct FingerScaler {
    double meanX[4] = {0.0, 0.0, 0.0, 0.0};
    double scaleX[4] = {0.0, 0.0, 0.0, 0.0};
    double meanY[3] = {0.0, 0.0, 0.0};
    double scaleY[3] = {0.0, 0.0, 0.0};
};

class MlpPredictor {
public:
    static constexpr int kFingerCount = 5;    // thumb .. little finger; the forearm has none
    static constexpr int kHistoryLength = 5;  // attitudes per network input
    static constexpr int kInputCount = 4 * kHistoryLength;
    static constexpr int kOutputCount = 3;

    MlpPredictor();
    ~MlpPredictor();
    MlpPredictor(const MlpPredictor&) = delete;
    MlpPredictor& operator=(const MlpPredictor&) = delete;

    // Resets, then loads the networks and scalers of one hand from modelDir
    // and binds the inference library; true when at least one finger is ready.
    // On failure `errors` (when given) holds the reason; on success it is
    // cleared. statusText() describes the outcome in one line.
    bool loadModels(const std::string& modelDir, bool isLeft, std::string* errors = nullptr);
    // The same, with the inference library searched in `applicationDir`
    // instead of the running program's folder (the system's library paths
    // are searched in both cases).
    bool loadModels(const std::string& modelDir, bool isLeft, std::string* errors,
                    const std::string& applicationDir);

    bool isEnabled() const;
    bool hasFingerModel(int finger) const;
    std::string statusText() const;

    // Clears every finger's history and output; models and scalers stay.
    void reset();

    // Records a trusted position (mm) with the attitude (x, y, z, w) it was
    // seen at; `out`, when given, receives the position.
    bool observe(int finger, const double position[3], const double attitude[4],
                 double out[3] = nullptr);
    // A position for a disturbed frame: glides from the last trusted or
    // predicted position to the newest network result over ten calls. With
    // `freeze` set the network is not consulted and the target holds.
    bool predict(int finger, const double attitude[4], double out[3], bool freeze);
    // The last position observe() recorded or predict() gave.
    bool lastObservedPosition(int finger, double out[3]) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zelora_magsensor
