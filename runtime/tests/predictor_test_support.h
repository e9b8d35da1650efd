#pragma once

// Shared helpers of the predictor tests: temporary model folders, model files
// for the stand-in inference library and probes into that library.

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace predictor_test {

// The stand-in library next to the test program, as the loader finds it.
inline std::string fakeLibraryPath() { return std::string(FAKE_TFLITE_DIR) + "/libtensorflowlite_c.so"; }

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelora_mlp_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Model text of the stand-in library: output = W input + bias.
inline std::string affineModel(int inputs, int outputs, const std::vector<float>& weights,
                               const std::vector<float>& bias) {
    std::string text = "FAKE-TFLITE " + std::to_string(inputs) + " " + std::to_string(outputs) + "\n";
    for (int i = 0; i < inputs * outputs; ++i) {
        text += std::to_string(i < static_cast<int>(weights.size()) ? weights[i] : 0.0f) + " ";
    }
    for (int o = 0; o < outputs; ++o) {
        text += std::to_string(o < static_cast<int>(bias.size()) ? bias[o] : 0.0f) + " ";
    }
    return text + "\n";
}

inline const char* const kFingerNames[] = {"thumb", "index", "middle", "ring", "little"};

// Scaler JSON with identity scalers for the named fingers only; the others
// have no scaler and so never run.
inline std::string identityScalerJson(const std::vector<int>& fingers = {0, 1, 2, 3, 4}) {
    const std::string finger =
        R"({"scaler_X": {"mean": [0, 0, 0, 0], "scale": [1, 1, 1, 1]},
            "scaler_Y": {"mean": [0, 0, 0], "scale": [1, 1, 1]}})";
    std::string text = "{";
    for (int k : fingers) {
        text += std::string(text.size() > 1 ? ", " : "") + "\"" + kFingerNames[k] + "\": " + finger;
    }
    return text + "}";
}

inline std::string scalerFile(const std::string& dir, bool isLeft) {
    return dir + (isLeft ? "/left_scaler_params.json" : "/right_scaler_params.json");
}

inline std::string modelFile(const std::string& dir, bool isLeft, int finger) {
    return dir + "/" + (isLeft ? "mlp_left_" : "mlp_right_") + kFingerNames[finger] +
           "_model_float32.tflite";
}

// Keeps the stand-in library loaded and reads its counters.
class FakeLibraryProbe {
public:
    FakeLibraryProbe() : handle_(dlopen(fakeLibraryPath().c_str(), RTLD_NOW)) {}
    ~FakeLibraryProbe() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    FakeLibraryProbe(const FakeLibraryProbe&) = delete;
    FakeLibraryProbe& operator=(const FakeLibraryProbe&) = delete;
    bool ok() const { return handle_ != nullptr; }
    int invokeCount() const { return call("FakeTfliteInvokeCount"); }
    int liveObjects() const { return call("FakeTfliteLiveObjects"); }
    int lastThreads() const { return call("FakeTfliteLastThreads"); }

private:
    int call(const char* name) const {
        auto* fn = reinterpret_cast<int (*)()>(dlsym(handle_, name));
        return fn != nullptr ? fn() : -12345;
    }
    void* handle_;
};

// Makes one step of the stand-in library fail while in scope.
class FailStep {
public:
    explicit FailStep(const char* step) {
        if (step != nullptr && step[0] != '\0') {
            setenv("FAKE_TFLITE_FAIL", step, 1);
            set_ = true;
        }
    }
    ~FailStep() {
        if (set_) unsetenv("FAKE_TFLITE_FAIL");
    }
    FailStep(const FailStep&) = delete;
    FailStep& operator=(const FailStep&) = delete;

private:
    bool set_ = false;
};

}  // namespace predictor_test
