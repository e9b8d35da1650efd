#pragma once

// The few TensorFlow Lite C entry points the fingertip predictor uses. The
// library is opened at run time and never linked, so only the signatures are
// declared here; the handle types stay opaque.

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The C library's handle types, opaque, under their own names: a call
// through a pointer of another type would be undefined.
struct TfLiteModel;
struct TfLiteInterpreterOptions;
struct TfLiteInterpreter;
struct TfLiteTensor;
// Status of the C calls; the loader only tests for success.
enum TfLiteStatus { kTfLiteOk = 0, kTfLiteError = 1 };

namespace zelora_magsensor::tflite {

using Model = ::TfLiteModel;
using InterpreterOptions = ::TfLiteInterpreterOptions;
using Interpreter = ::TfLiteInterpreter;
using Tensor = ::TfLiteTensor;
using Status = ::TfLiteStatus;

struct Api {
    Model* (*modelCreateFromFile)(const char* path) = nullptr;
    void (*modelDelete)(Model* model) = nullptr;
    InterpreterOptions* (*interpreterOptionsCreate)() = nullptr;
    void (*interpreterOptionsDelete)(InterpreterOptions* options) = nullptr;
    void (*interpreterOptionsSetNumThreads)(InterpreterOptions* options, std::int32_t threads) =
        nullptr;
    Interpreter* (*interpreterCreate)(const Model* model, const InterpreterOptions* options) =
        nullptr;
    void (*interpreterDelete)(Interpreter* interpreter) = nullptr;
    Status (*interpreterAllocateTensors)(Interpreter* interpreter) = nullptr;
    Status (*interpreterInvoke)(Interpreter* interpreter) = nullptr;
    Tensor* (*interpreterGetInputTensor)(const Interpreter* interpreter, std::int32_t index) =
        nullptr;
    const Tensor* (*interpreterGetOutputTensor)(const Interpreter* interpreter,
                                                std::int32_t index) = nullptr;
    void* (*tensorData)(const Tensor* tensor) = nullptr;
    // Lets the loader refuse a model whose tensors do not fit the network
    // contract before anything is written into them.
    std::size_t (*tensorByteSize)(const Tensor* tensor) = nullptr;
};

// Exported names, in the order they are resolved (the order of Api's fields).
inline constexpr const char* kSymbolNames[] = {
    "TfLiteModelCreateFromFile",
    "TfLiteModelDelete",
    "TfLiteInterpreterOptionsCreate",
    "TfLiteInterpreterOptionsDelete",
    "TfLiteInterpreterOptionsSetNumThreads",
    "TfLiteInterpreterCreate",
    "TfLiteInterpreterDelete",
    "TfLiteInterpreterAllocateTensors",
    "TfLiteInterpreterInvoke",
    "TfLiteInterpreterGetInputTensor",
    "TfLiteInterpreterGetOutputTensor",
    "TfLiteTensorData",
    "TfLiteTensorByteSize",
};

// Resolves the entry points with `lookup(name)` (returning an address or
// null) in the fixed order. Returns the first missing name and leaves `api`
// untouched, or returns nullptr with every slot of `api` filled.
template <typename Lookup>
const char* bindApi(Api& api, Lookup lookup) {
    Api bound;
    std::size_t next = 0;
    const char* missing = nullptr;
    const auto bind = [&](auto& slot) {
        if (missing != nullptr) return;
        const char* name = kSymbolNames[next++];
        void* address = lookup(name);
        if (address == nullptr) {
            missing = name;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    bind(bound.modelCreateFromFile);
    bind(bound.modelDelete);
    bind(bound.interpreterOptionsCreate);
    bind(bound.interpreterOptionsDelete);
    bind(bound.interpreterOptionsSetNumThreads);
    bind(bound.interpreterCreate);
    bind(bound.interpreterDelete);
    bind(bound.interpreterAllocateTensors);
    bind(bound.interpreterInvoke);
    bind(bound.interpreterGetInputTensor);
    bind(bound.interpreterGetOutputTensor);
    bind(bound.tensorData);
    bind(bound.tensorByteSize);
    if (missing == nullptr) api = bound;
    return missing;
}

}  // namespace zelora_magsensor::tflite
