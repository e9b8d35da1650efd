#include <zelora_magsensor/runtime.h>

#include <zelora_magsensor/calib_loading.h>
#include "runtime_impl.h"

#include <cstdio>

namespace zelora_magsensor {
namespace {

constexpr const char* kLogFileName = "zelora_runtime.log";

void startLists(std::vector<std::string>* info, std::vector<std::string>* errors) {
    if (info) info->clear();
    if (errors) errors->clear();
}

void report(std::vector<std::string>* list, std::string text) {
    if (list) list->push_back(std::move(text));
}

}  // namespace

Runtime::Impl::Impl()
    : decoder(std::make_unique<StreamDecoder>()),
      attitudeBank(std::make_unique<AttitudeBank>(1.0 / 120.0)) {
    pendingFrames.reserve(32);
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Runtime::~Runtime() = default;

bool Runtime::initialize(const std::vector<std::string>& paramPaths, std::int32_t hand,
                         std::vector<std::string>* info, std::vector<std::string>* errors,
                         double sampleRateHz) {
    startLists(info, errors);
    if (!impl_) {
        report(errors, "Internal error.");
        return false;
    }
    impl_->initialised = false;
    if (paramPaths.empty()) {
        report(errors, "No param paths provided.");
        return false;
    }
    if (paramPaths.size() >= 2) {
        return impl_->setupFromParamFiles(paramPaths, hand, info, errors, sampleRateHz);
    }
    if (isJointBundle(paramPaths.front())) {
        return impl_->setupFromJointBundle(paramPaths.front(), hand, info, errors, sampleRateHz);
    }
    report(errors, "Single param is not a joint bundle. Decoupled loading needs TX + at least 1 RX.");
    return false;
}

bool Runtime::setMlpModelDirectory(const std::string& directory, std::vector<std::string>* info,
                                   std::vector<std::string>* errors) {
    startLists(info, errors);
    if (!impl_) {
        report(errors, "Internal error.");
        return false;
    }
    impl_->mlpModelDirectory = directory;
    impl_->mlpStatusText.clear();
    impl_->mlpTried = false;
    return impl_->setupMlp(info, errors);
}

std::int32_t Runtime::processBytes(const std::uint8_t* data, std::size_t length,
                                   std::vector<FrameOutput>* out) {
    if (out) out->clear();
    if (!impl_) return 0;
    return impl_->processFrames(data, length, out);
}

void Runtime::setEnableZupt(bool on) {
    if (!impl_) return;
    impl_->zuptEnabled = on;
    for (auto& slot : impl_->slots) {
        slot.settings.zuptEnabled = on ? 1 : 0;
        if (slot.imuReady) slot.tracker.setEnableZupt(on);
    }
}

void Runtime::setEnablePureMag(bool on) {
    if (impl_) impl_->pureMagnetic = on;
}

void Runtime::setMagInterfOptions(const MagInterfOptions& options) {
    if (!impl_) return;
    impl_->interferenceOptions = options;
    for (auto& slot : impl_->slots) {
        if (slot.imuReady) slot.tracker.setMagInterfOptions(trackerInterfOptions(options));
    }
}

bool Runtime::startFingertipCalibration() {
    // The module-to-fingertip calibration is not built yet; it never starts.
    return false;
}

std::int32_t Runtime::fingertipCalibrationState() const { return impl_ ? impl_->calibState : 0; }

std::string Runtime::fingertipCalibrationText() const {
    if (!impl_) return "模块→指尖标定: runtime 未初始化";
    if (!impl_->calibMessage.empty()) return impl_->calibMessage;
    // Index to forearm; a thumb calibration alone does not count.
    for (int c = 1; c < kChannelCount; ++c) {
        if (impl_->calibrated[c]) return "模块→指尖标定: 已标定";
    }
    return "模块→指尖标定: 未标定";
}

TrackerInterfOptions trackerInterfOptions(const MagInterfOptions& o) {
    return {o.imuAttitudeMismatch, o.staticResidual, o.sustainedResidual, o.positionJump,
            o.solveFailure};
}

void writeRuntimeLogLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Both hands' runtimes may append; one open-write-close per line keeps lines whole.
    if (std::FILE* f = std::fopen(kLogFileName, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool Runtime::Impl::setupMlp(std::vector<std::string>*, std::vector<std::string>*) {
    mlpTried = true;
    return predictor.isEnabled();
}

void Runtime::Impl::mlpStep(int, std::uint32_t, const RelativeAttitude&) {}

}  // namespace zelora_magsensor
