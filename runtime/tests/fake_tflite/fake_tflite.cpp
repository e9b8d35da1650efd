// Stand-in for the TensorFlow Lite C runtime, for tests only. It exports the
// C entry points the fingertip predictor binds, with a model format of its
// own: a text file
//
//     FAKE-TFLITE <inputs> <outputs>
//     <outputs x inputs weights, row by row> <outputs biases>
//
// describing the affine map output = W input + b on float32 tensors.
//
// FAKE_TFLITE_FAIL names one step that fails: options, model, interpreter,
// allocate, invoke, input, output or data. Built with
// FAKE_TFLITE_WITHOUT_BYTE_SIZE the library lacks TfLiteTensorByteSize.

#include "tflite_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// weights is row-major, one row of inputs values for each output, so it holds inputs * outputs
// entries; bias holds one entry per output. TfLiteModelCreateFromFile returns a model only once
// both are filled to that length, and Invoke indexes them on that promise.
struct TfLiteModel {
    int inputs = 0;
    int outputs = 0;
    std::vector<float> weights;
    std::vector<float> bias;
};

struct TfLiteInterpreterOptions {
    // -1 means no thread count was ever set on these options.
    std::int32_t threads = -1;
};

// data stays empty until AllocateTensors sizes it, which is how TfLiteTensorData tells that no
// buffer exists yet.
struct TfLiteTensor {
    std::vector<float> data;
};

struct TfLiteInterpreter {
    // Borrowed, not owned: deleting the interpreter leaves the model alone, and AllocateTensors
    // and Invoke read through this pointer, so the model must outlive the interpreter.
    const TfLiteModel* model = nullptr;
    TfLiteTensor input;
    TfLiteTensor output;
};

namespace {

int gInvokeCount = 0;
// One count shared by models, options and interpreters. Each successful create adds one and each
// delete of a non-null pointer takes one off, so it is back at 0 when the caller has released
// everything.
int gLiveObjects = 0;
std::int32_t gLastThreads = -1;

// The variable is read again on each call, so a test can change the failing step between two
// calls. The name must match in full; an unset variable fails nothing.
bool failing(const char* step) {
    const char* which = std::getenv("FAKE_TFLITE_FAIL");
    return which != nullptr && std::strcmp(which, step) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) TfLiteModel* TfLiteModelCreateFromFile(const char* path) {
    if (failing("model")) return nullptr;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return nullptr;
    auto* model = new TfLiteModel;
    // The && chain checks the sizes only after both were read. The bound of 1000 also keeps inputs
    // * outputs at no more than 999 * 999 = 998001, well inside int for the loop below.
    bool ok = std::fscanf(f, "FAKE-TFLITE %d %d", &model->inputs, &model->outputs) == 2 &&
              model->inputs > 0 && model->outputs > 0 && model->inputs < 1000 && model->outputs < 1000;
    for (int i = 0; ok && i < model->inputs * model->outputs; ++i) {
        float w = 0.0f;
        // A missing or malformed number ends the loop through ok. The 0 pushed for it does no
        // harm, because the whole model is then deleted.
        ok = std::fscanf(f, "%f", &w) == 1;
        model->weights.push_back(w);
    }
    for (int i = 0; ok && i < model->outputs; ++i) {
        float b = 0.0f;
        ok = std::fscanf(f, "%f", &b) == 1;
        model->bias.push_back(b);
    }
    std::fclose(f);
    if (!ok) {
        delete model;
        return nullptr;
    }
    // Counted only after a full parse, so a failed load leaves the live count as it was.
    ++gLiveObjects;
    return model;
}

__attribute__((visibility("default"))) void TfLiteModelDelete(TfLiteModel* model) {
    if (model != nullptr) --gLiveObjects;
    delete model;
}

__attribute__((visibility("default"))) TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate() {
    if (failing("options")) return nullptr;
    ++gLiveObjects;
    return new TfLiteInterpreterOptions;
}

__attribute__((visibility("default"))) void TfLiteInterpreterOptionsDelete(
    TfLiteInterpreterOptions* options) {
    if (options != nullptr) --gLiveObjects;
    delete options;
}

__attribute__((visibility("default"))) void TfLiteInterpreterOptionsSetNumThreads(
    TfLiteInterpreterOptions* options, std::int32_t threads) {
    // Kept twice: in the options, and in a global that still answers after the options are
    // deleted.
    options->threads = threads;
    gLastThreads = threads;
}

__attribute__((visibility("default"))) TfLiteInterpreter* TfLiteInterpreterCreate(
    const TfLiteModel* model, const TfLiteInterpreterOptions* /*options*/) {
    if (failing("interpreter") || model == nullptr) return nullptr;
    auto* interpreter = new TfLiteInterpreter;
    interpreter->model = model;
    ++gLiveObjects;
    return interpreter;
}

__attribute__((visibility("default"))) void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) {
    if (interpreter != nullptr) --gLiveObjects;
    delete interpreter;
}

__attribute__((visibility("default"))) TfLiteStatus TfLiteInterpreterAllocateTensors(
    TfLiteInterpreter* interpreter) {
    if (failing("allocate")) return kTfLiteError;
    // Must run before Invoke, which indexes both buffers without a size check. A repeated call
    // sets all values back to zero.
    interpreter->input.data.assign(static_cast<std::size_t>(interpreter->model->inputs), 0.0f);
    interpreter->output.data.assign(static_cast<std::size_t>(interpreter->model->outputs), 0.0f);
    return kTfLiteOk;
}

__attribute__((visibility("default"))) TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
    if (failing("invoke")) return kTfLiteError;
    // Placed after the failure check, so a refused invoke is not counted.
    ++gInvokeCount;
    const TfLiteModel& m = *interpreter->model;
    for (int o = 0; o < m.outputs; ++o) {
        float sum = m.bias[static_cast<std::size_t>(o)];
        for (int i = 0; i < m.inputs; ++i) {
            // With 2 inputs, weights {1, 2, 3, 4}, bias {10, 20} and input {5, 6}, output 1 starts
            // at 20 and adds weights[2] * 5 + weights[3] * 6, giving 59.
            sum += m.weights[static_cast<std::size_t>(o * m.inputs + i)] *
                   interpreter->input.data[static_cast<std::size_t>(i)];
        }
        interpreter->output.data[static_cast<std::size_t>(o)] = sum;
    }
    return kTfLiteOk;
}

__attribute__((visibility("default"))) TfLiteTensor* TfLiteInterpreterGetInputTensor(
    const TfLiteInterpreter* interpreter, std::int32_t index) {
    if (failing("input") || index != 0) return nullptr;
    // The tensor is a member of the interpreter, so the pointer is valid only while the
    // interpreter lives. The cast gives the caller a writable input from a const handle.
    return const_cast<TfLiteTensor*>(&interpreter->input);
}

__attribute__((visibility("default"))) const TfLiteTensor* TfLiteInterpreterGetOutputTensor(
    const TfLiteInterpreter* interpreter, std::int32_t index) {
    if (failing("output") || index != 0) return nullptr;
    return &interpreter->output;
}

__attribute__((visibility("default"))) void* TfLiteTensorData(const TfLiteTensor* tensor) {
    if (failing("data") || tensor->data.empty()) return nullptr;
    return const_cast<float*>(tensor->data.data());
}

#ifndef FAKE_TFLITE_WITHOUT_BYTE_SIZE
__attribute__((visibility("default"))) std::size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) {
    return tensor->data.size() * sizeof(float);
}
#endif

// Test probes, not part of the real library.
__attribute__((visibility("default"))) int FakeTfliteInvokeCount() { return gInvokeCount; }
__attribute__((visibility("default"))) int FakeTfliteLiveObjects() { return gLiveObjects; }
__attribute__((visibility("default"))) int FakeTfliteLastThreads() { return gLastThreads; }

}  // extern "C"
