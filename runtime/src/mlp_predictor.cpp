/*
 * Supplies finger positions from attitude alone while no measured position is at hand. observe
 * records a measured sample and pins the output to it; predict adds an attitude to the same
 * history, picks a new target from the network at every tenth call and returns a point on the
 * straight line towards it. Both work on the per-finger records in State, so the output continues
 * from the last sample when calls switch from observe to predict. Unusable input is refused before
 * those records change.
 */
#include "mlp_predictor.h"

#include "mlp_predictor_state.h"

#include <dlfcn.h>

#include <cmath>

namespace zelora_magsensor {
namespace {

constexpr int kInferenceInterval = 10;  // predict() calls between network runs
// Equal to the inference interval, so a glide arrives on the very call that may set the next
// target.
constexpr int kGlideCalls = 10;         // calls to reach a new target
// Below this turn between inference points the network result cannot have
// moved meaningfully, so the target is held instead of re-running it.
constexpr double kMinTurnDeg = 0.2;
constexpr double kTinyScale = 1e-12;
constexpr double kRadToDeg = 180.0 / 3.141592653589793;

bool allFinite(const double* v, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

void normalizedAttitude(const double q[4], double out[4]) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A norm too small to divide by yields the identity; the negated test covers NaN as well.
    if (!(n >= 1e-9)) {
        out[0] = out[1] = out[2] = 0.0;
        out[3] = 1.0;
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = q[i] / n;
}

void copy3(const double* from, double* to) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

void pushHistory(FingerPredictionState& f, const double q[4]) {
    // The history fills from the front, then shifts down by one per call, so index 0 stays the
    // oldest.
    if (f.historyCount < MlpPredictor::kHistoryLength) {
        for (int i = 0; i < 4; ++i) f.history[f.historyCount][i] = q[i];
        ++f.historyCount;
        return;
    }
    for (int k = 0; k + 1 < MlpPredictor::kHistoryLength; ++k) {
        for (int i = 0; i < 4; ++i) f.history[k][i] = f.history[k + 1][i];
    }
    for (int i = 0; i < 4; ++i) f.history[MlpPredictor::kHistoryLength - 1][i] = q[i];
}

// Runs finger's network on its full history; the tensors were checked at
// load time to hold exactly the contract's 20 inputs and 3 outputs.
bool infer(MlpPredictor::State& s, int finger, double position[3]) {
    tflite::Interpreter* interpreter = s.interpreters[finger];
    if (interpreter == nullptr) return false;
    const FingerScaler& scaler = s.scalers[finger];
    const FingerPredictionState& f = s.fingers[finger];

    tflite::Tensor* input = s.api.interpreterGetInputTensor(interpreter, 0);
    void* inputData = input != nullptr ? s.api.tensorData(input) : nullptr;
    if (inputData == nullptr) return false;
    float* in = static_cast<float*>(inputData);
    // Feature-major: the five w (oldest first), then the five x, y and z.
    // History holds x, y, z, w; scaler component c is w, x, y, z.
    constexpr int kHistoryIndexOf[4] = {3, 0, 1, 2};
    for (int c = 0; c < 4; ++c) {
        double scale = scaler.scaleX[c];
        // A scaler component that hardly varied would blow up the quotient, so it is only centred
        // on its mean.
        if (std::fabs(scale) <= kTinyScale) scale = 1.0;
        for (int k = 0; k < MlpPredictor::kHistoryLength; ++k) {
            const double value = f.history[k][kHistoryIndexOf[c]];
            // With a history of five, the newest x has c = 1 and k = 4: it is read from
            // history[4][0] and written to input 9.
            in[c * MlpPredictor::kHistoryLength + k] =
                static_cast<float>((value - scaler.meanX[c]) / scale);
        }
    }

    if (s.api.interpreterInvoke(interpreter) != 0) return false;

    const tflite::Tensor* output = s.api.interpreterGetOutputTensor(interpreter, 0);
    const void* outputData = output != nullptr ? s.api.tensorData(output) : nullptr;
    if (outputData == nullptr) return false;
    const float* out = static_cast<const float*>(outputData);
    double result[3];
    for (int i = 0; i < 3; ++i) {
        // Undoes the output scaling: a raw 2 with scale 10 and mean 5 becomes 25.
        result[i] = static_cast<double>(out[i]) * scaler.scaleY[i] + scaler.meanY[i];
    }
    // The caller's position is written only once the whole result is finite, so a failed run
    // leaves it untouched.
    if (!allFinite(result, 3)) return false;
    copy3(result, position);
    return true;
}

// The glide restarts from the current target and stays there.
void holdTarget(FingerPredictionState& f) {
    copy3(f.toPosition, f.fromPosition);
    f.callsSinceTarget = 0;
    f.hasOutput = true;
}

}  // namespace

void MlpPredictor::State::unload() {
    // Interpreters go before the models they were built on, and the library closes last because
    // the delete functions live in it.
    for (int k = 0; k < kFingerCount; ++k) {
        if (interpreters[k] != nullptr && api.interpreterDelete != nullptr) {
            api.interpreterDelete(interpreters[k]);
        }
        if (models[k] != nullptr && api.modelDelete != nullptr) api.modelDelete(models[k]);
        interpreters[k] = nullptr;
        models[k] = nullptr;
    }
    if (options != nullptr && api.interpreterOptionsDelete != nullptr) {
        api.interpreterOptionsDelete(options);
    }
    options = nullptr;
    if (library != nullptr) dlclose(library);
    library = nullptr;
    // The function pointers would dangle after dlclose. With handles and table cleared, a second
    // unload does nothing.
    api = tflite::Api{};
}

MlpPredictor::MlpPredictor() : state_(std::make_unique<State>()) {}

// State holds raw handles, so they must be released here before the unique_ptr destroys it.
MlpPredictor::~MlpPredictor() { state_->unload(); }

bool MlpPredictor::isEnabled() const { return state_->enabled; }

bool MlpPredictor::hasFingerModel(int finger) const {
    return finger >= 0 && finger < State::kSlots && state_->hasModel[finger];
}

std::string MlpPredictor::statusText() const { return state_->status; }

void MlpPredictor::reset() {
    State& s = *state_;
    // Only motion history and positions are cleared; models, scalers and the enabled flag survive.
    for (auto& f : s.fingers) f = FingerPredictionState{};
    for (int k = 0; k < State::kSlots; ++k) {
        s.lastPosition[k][0] = s.lastPosition[k][1] = s.lastPosition[k][2] = 0.0;
        s.hasLastPosition[k] = false;
    }
}

bool MlpPredictor::observe(int finger, const double position[3], const double attitude[4],
                           double out[3]) {
    State& s = *state_;
    // Checked before anything is stored, since one NaN would sit in the history until enough later
    // samples pushed it out.
    if (finger < 0 || finger >= kFingerCount || position == nullptr || attitude == nullptr ||
        !allFinite(attitude, 4) || !allFinite(position, 3) || !s.enabled || !s.hasModel[finger]) {
        return false;
    }
    FingerPredictionState& f = s.fingers[finger];
    double q[4];
    normalizedAttitude(attitude, q);
    pushHistory(f, q);
    // Also the reference for the next stillness test in predict.
    for (int i = 0; i < 4; ++i) f.lastAttitude[i] = q[i];
    f.lastAttitudeSet = true;

    // A trusted sample ends any glide: from = to = the sample.
    copy3(position, f.fromPosition);
    copy3(position, f.toPosition);
    if (f.hasOutput) {
        // Marks the glide as finished. Since both ends are equal, the count in the other branch
        // has no effect on the position either.
        f.callsSinceTarget = kGlideCalls;
    } else {
        f.callsSinceTarget = 0;
        f.hasOutput = true;
    }

    copy3(position, s.lastPosition[finger]);
    s.hasLastPosition[finger] = true;
    if (out != nullptr) copy3(position, out);
    return true;
}

bool MlpPredictor::predict(int finger, const double attitude[4], double out[3], bool freeze) {
    State& s = *state_;
    if (out == nullptr || finger < 0 || finger >= kFingerCount || attitude == nullptr ||
        !allFinite(attitude, 4) || !s.enabled || !s.hasModel[finger]) {
        return false;
    }
    FingerPredictionState& f = s.fingers[finger];
    double q[4];
    normalizedAttitude(attitude, q);
    pushHistory(f, q);
    // Counted for predict calls only; observe does not shift the rhythm of the network runs.
    ++f.callsSinceInference;
    ++f.callsSinceTarget;

    if (f.callsSinceInference >= kInferenceInterval) {
        f.callsSinceInference = 0;
        // The network needs a full history. Until then an existing target is kept, and without one
        // the call fails.
        if (f.historyCount < kHistoryLength) {
            if (!f.hasOutput) return false;
            for (int i = 0; i < 4; ++i) f.lastAttitude[i] = q[i];
        } else {
            if (freeze) {
                holdTarget(f);
            } else {
                bool stillEnough = false;
                if (f.lastAttitudeSet && f.hasOutput) {
                    double dot = 0.0;
                    for (int i = 0; i < 4; ++i) dot += f.lastAttitude[i] * q[i];
                    // q and -q are the same attitude, so the sign of the dot product is dropped.
                    dot = std::fabs(dot);
                    // Rounding can push the dot product past 1, where acos gives NaN, so that case
                    // is settled first. A dot of 0.999999 is about 0.16 degrees and counts as
                    // still.
                    stillEnough = dot >= 1.0 || 2.0 * std::acos(dot) * kRadToDeg < kMinTurnDeg;
                }
                double result[3];
                if (stillEnough) {
                    holdTarget(f);
                } else if (infer(s, finger, result)) {
                    // The new glide starts at the old target, which the previous one has just
                    // reached, so the output does not jump. This call returns that start, the next
                    // one a tenth of the way, and so on. A first result fills both ends, as there
                    // is nothing to glide from.
                    if (f.hasOutput) {
                        copy3(f.toPosition, f.fromPosition);
                        copy3(result, f.toPosition);
                    } else {
                        copy3(result, f.fromPosition);
                        copy3(result, f.toPosition);
                        f.hasOutput = true;
                    }
                    f.callsSinceTarget = 0;
                }
            }
            // The reference moves on even when the target was held or the run failed, so the test
            // measures the turn since the last inference point or observed sample, not a running
            // total.
            for (int i = 0; i < 4; ++i) f.lastAttitude[i] = q[i];
        }
        f.lastAttitudeSet = true;
        if (!f.hasOutput) return false;
    } else if (!f.hasOutput) {
        return false;
    }

    // After a failed run the count goes on past the glide length; the factor then stays at 1 and
    // the old target is repeated.
    const double factor =
        f.callsSinceTarget <= kGlideCalls ? static_cast<double>(f.callsSinceTarget) / kGlideCalls : 1.0;
    double position[3];
    for (int i = 0; i < 3; ++i) {
        position[i] = f.fromPosition[i] + (f.toPosition[i] - f.fromPosition[i]) * factor;
    }
    if (!allFinite(position, 3)) return false;
    copy3(position, s.lastPosition[finger]);
    s.hasLastPosition[finger] = true;
    copy3(position, out);
    return true;
}

bool MlpPredictor::lastObservedPosition(int finger, double out[3]) const {
    const State& s = *state_;
    // predict stores its results in lastPosition too, so the value returned may be a predicted
    // position and not a measured one.
    if (out == nullptr || finger < 0 || finger >= kFingerCount || !s.hasLastPosition[finger]) {
        return false;
    }
    copy3(s.lastPosition[finger], out);
    return allFinite(out, 3);
}

}  // namespace zelora_magsensor
