/*
 * Loads the finger networks of one hand and leaves the predictor either enabled with at least one
 * of them or disabled with a status saying why. Loading goes from cheap checks to costly ones:
 * model files, scalers, inference library, its functions, then one interpreter per finger. Trouble
 * with a shared item ends the load, while trouble with a single finger only skips that finger. The
 * outcome lives in the shared state object, which is cleared before anything new is loaded.
 */
#include "mlp_predictor.h"

#include "mlp_predictor_state.h"
#include "predictor_scaler.h"
#include "tflite_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace zelora_magsensor {
namespace {

constexpr const char* kFingerNames[MlpPredictor::kFingerCount] = {"thumb", "index", "middle",
                                                                  "ring", "little"};
// With 4-byte floats, 20 inputs make 80 bytes and 3 outputs make 12.
constexpr std::size_t kInputBytes = MlpPredictor::kInputCount * sizeof(float);
constexpr std::size_t kOutputBytes = MlpPredictor::kOutputCount * sizeof(float);

bool canOpen(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// Needs no read permission on the file itself, unlike canOpen, so an unreadable file still counts
// as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The whole file, or false when it cannot be opened or read (a folder of
// that name, for instance).
bool readWholeFile(const std::string& path, std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    text.clear();
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and a
    // partly read text is discarded.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) text.clear();
    return ok;
}

// For folder "m", the left hand and finger 0 this gives "m/mlp_left_thumb_model_float32.tflite".
std::string modelPath(const std::string& dir, bool isLeft, int finger) {
    return dir + "/" + (isLeft ? "mlp_left_" : "mlp_right_") + kFingerNames[finger] +
           "_model_float32.tflite";
}

// The hand's scaler file, or for the left hand the older shared name; empty
// when there is none. A file that exists but cannot be read is still found,
// so that the user learns about it instead of silently getting the built-in.
std::string findScalerFile(const std::string& dir, bool isLeft) {
    const std::string own = dir + (isLeft ? "/left_scaler_params.json" : "/right_scaler_params.json");
    if (exists(own)) return own;
    // The shared name is tried for the left hand only, so a right hand never picks up left-hand
    // values.
    if (isLeft && exists(dir + "/scaler_params.json")) return dir + "/scaler_params.json";
    return {};
}

void setError(std::string* errors, const std::string& text) {
    if (errors != nullptr) *errors = text;
}

}  // namespace

bool MlpPredictor::loadModels(const std::string& modelDir, bool isLeft, std::string* errors) {
    return loadModels(modelDir, isLeft, errors, tflite::programDirectory());
}

bool MlpPredictor::loadModels(const std::string& modelDir, bool isLeft, std::string* errors,
                              const std::string& applicationDir) {
    State& s = *state_;
    // The old state is dropped before the first check, so a failed load cannot leave earlier
    // networks running. The library search below also depends on s.library being null at this
    // point.
    reset();
    s.enabled = false;
    for (bool& has : s.hasModel) has = false;
    s.unload();

    // 1. At least one network of this hand must be there.
    bool anyModel = false;
    // One file that opens is enough here; the rest are checked finger by finger in step 4.
    for (int k = 0; k < kFingerCount && !anyModel; ++k) anyModel = canOpen(modelPath(modelDir, isLeft, k));
    if (!anyModel) {
        s.status = "MLP disabled: .tflite models not found in: " + modelDir;
        setError(errors, s.status);
        return false;
    }

    // 2. Scalers: the folder's file, else the built-in text of the hand. A
    // finger whose scaler neither gives is left out below.
    const std::string scalerFile = findScalerFile(modelDir, isLeft);
    std::string scalerText;
    std::string scalerError;
    bool scalerKnown[kFingerCount] = {};
    bool scalerOk = false;
    if (scalerFile.empty()) {
        // The built-in text knows only the left thumb. Without a scaler file a left hand can thus
        // reach at most 1 of 5 fingers, and a right hand parses fine but ends with none ready.
        scalerOk = parseScalerJson(embeddedScalerJson(isLeft), s.scalers, scalerKnown, &scalerError);
    } else if (!readWholeFile(scalerFile, scalerText)) {
        // An unreadable scaler file stops the load instead of falling back to the built-in text.
        scalerError = "Cannot open file: " + scalerFile;
    } else {
        scalerOk = parseScalerJson(scalerText, s.scalers, scalerKnown, &scalerError);
    }
    if (!scalerOk) {
        setError(errors, scalerError);
        s.status = errors != nullptr ? scalerError : "MLP disabled: scaler parse failed";
        return false;
    }

    // 3. The inference library: the application's folder first, then the
    // system's library paths through the dynamic loader.
    const tflite::LibraryCandidates candidates = tflite::libraryCandidates(applicationDir);
    // Clears any earlier loader error, so that the message read after a failed dlopen belongs to
    // that call.
    dlerror();
    for (const std::string& path : candidates.inApplicationDir) {
        // Absent candidates are passed over, but the first one that opens is decisive: if it does
        // not load, the method fails without trying later candidates or the system names.
        if (!canOpen(path)) continue;
        s.library = dlopen(path.c_str(), RTLD_NOW);
        if (s.library == nullptr) {
            // Reading dlerror also clears it, so the text is fetched once and kept for both the
            // test and the message.
            const char* why = dlerror();
            s.status = "MLP disabled: failed to load TFLite SO: " + path;
            if (why != nullptr && why[0] != '\0') s.status += std::string(" (") + why + ")";
            setError(errors, s.status);
            return false;
        }
        break;
    }
    // Runs only when the application folder supplied nothing. A name that fails just leads to the
    // next one, and the loop ends at the first success.
    for (std::size_t i = 0; s.library == nullptr && i < candidates.systemNames.size(); ++i) {
        s.library = dlopen(candidates.systemNames[i].c_str(), RTLD_NOW);
    }
    if (s.library == nullptr) {
        dlerror();
        s.status = "MLP disabled: tensorflowlite_c shared library not found";
        setError(errors, s.status);
        return false;
    }

    void* library = s.library;
    // bindApi looks up each function through the callback; a non-null result is the name of one
    // that was not found.
    if (const char* missing =
            tflite::bindApi(s.api, [library](const char* name) { return dlsym(library, name); })) {
        const std::string text = std::string("TFLite missing symbol: ") + missing;
        setError(errors, text);
        // A status left from an earlier successful load would claim the
        // predictor is enabled.
        s.status = "MLP disabled: " + text;
        s.unload();
        return false;
    }

    // One options object serves all the interpreters created below, so the single-thread setting
    // applies to each of them.
    s.options = s.api.interpreterOptionsCreate();
    if (s.options == nullptr) {
        s.status = "MLP disabled: TFLite options create failed";
        setError(errors, s.status);
        s.unload();
        return false;
    }
    s.api.interpreterOptionsSetNumThreads(s.options, 1);

    // 4. One interpreter per finger network.
    int ready = 0;
    std::string skipped;
    for (int k = 0; k < kFingerCount; ++k) {
        // Returns an empty string on success or the reason for skipping the finger. Each failing
        // path frees what it has created so far.
        const std::string reason = [&]() -> std::string {
            const std::string path = modelPath(modelDir, isLeft, k);
            if (!canOpen(path)) return "missing tflite";
            if (!scalerKnown[k]) return "missing scaler";
            tflite::Model* model = s.api.modelCreateFromFile(path.c_str());
            if (model == nullptr) return "model load failed";
            tflite::Interpreter* interpreter = s.api.interpreterCreate(model, s.options);
            if (interpreter == nullptr) {
                s.api.modelDelete(model);
                return "interpreter init failed";
            }
            const auto discard = [&]() {
                s.api.interpreterDelete(interpreter);
                s.api.modelDelete(model);
            };
            // Tensors are allocated before their sizes are read, and the interpreter goes away
            // before its model on failure.
            if (s.api.interpreterAllocateTensors(interpreter) != 0) {
                discard();
                return "interpreter init failed";
            }
            // The predictor writes 20 floats and reads 3: a network with other
            // tensor sizes would be written or read out of bounds.
            const tflite::Tensor* input = s.api.interpreterGetInputTensor(interpreter, 0);
            const tflite::Tensor* output = s.api.interpreterGetOutputTensor(interpreter, 0);
            // A missing tensor counts as 0 bytes and so fails the same size comparison.
            const std::size_t inBytes = input != nullptr ? s.api.tensorByteSize(input) : 0;
            const std::size_t outBytes = output != nullptr ? s.api.tensorByteSize(output) : 0;
            if (inBytes != kInputBytes || outBytes != kOutputBytes) {
                discard();
                return "interpreter init failed: tensors of " + std::to_string(inBytes) + " and " +
                       std::to_string(outBytes) + " bytes, expected " + std::to_string(kInputBytes) +
                       " and " + std::to_string(kOutputBytes);
            }
            // The pair is stored only after the size check, so prediction never meets a network
            // with other tensor sizes.
            s.models[k] = model;
            s.interpreters[k] = interpreter;
            return {};
        }();
        if (reason.empty()) {
            s.hasModel[k] = true;
            ++ready;
            continue;
        }
        s.hasModel[k] = false;
        // Builds a list such as "middle(missing tflite); ring(missing scaler)".
        if (!skipped.empty()) skipped += "; ";
        skipped += std::string(kFingerNames[k]) + "(" + reason + ")";
    }

    // Library and options are of no use without a network, so they are released again.
    if (ready == 0) {
        s.status = "MLP disabled: no finger models loaded";
        if (!skipped.empty()) s.status += ": " + skipped;
        setError(errors, s.status);
        s.unload();
        return false;
    }

    s.enabled = true;
    const char* source = findScalerFile(modelDir, isLeft).empty() ? "embedded scaler" : "disk scaler";
    s.status = std::string("MLP TFLite enabled (attitude-only, ") + (isLeft ? "left" : "right") +
               " hand, " + std::to_string(ready) + "/" + std::to_string(kFingerCount) +
               " fingers, " + source + "): " + modelDir;
    if (!skipped.empty()) s.status += "; skipped: " + skipped;
    // Success empties the caller's error text even when fingers were skipped; those are named only
    // in the status.
    setError(errors, std::string());
    return true;
}

}  // namespace zelora_magsensor
