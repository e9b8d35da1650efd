/*
 * Forwards the public runtime calls to Impl, and loads and steps the fingertip predictor. Set-up
 * clears the caller's message lists, then picks a loader by the number of parameter files. The
 * predictor is loaded at most once until mlpTried is cleared, so later calls return the earlier
 * outcome. On each step it either learns from a good magnetic position or predicts one for a
 * disturbed finger, and the result becomes the channel's anchor, which the interference
 * substitution reports.
 */
#include <zelora_magsensor/runtime.h>

#include <zelora_magsensor/calib_loading.h>
#include "runtime_impl.h"

#include <cstdio>
#include <filesystem>

namespace zelora_magsensor {
namespace {

// A relative name, so the log lands in the working directory of the host process.
constexpr const char* kLogFileName = "zelora_runtime.log";

// Drops messages of an earlier call, so the lists describe the current call only. Either pointer
// may be null.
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
    // Capacity only: a longer backlog still fits, at the cost of a reallocation.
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
    // Cleared before the paths are checked, so a call rejected below also ends an earlier
    // successful set-up.
    impl_->initialised = false;
    if (paramPaths.empty()) {
        report(errors, "No param paths provided.");
        return false;
    }
    // Two or more paths mean separate transmitter and receiver files; a single path is accepted
    // only as a joint bundle.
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
    // Without this, setupMlp would return the outcome of the previous folder and never look at the
    // new one.
    impl_->mlpTried = false;
    return impl_->setupMlp(info, errors);
}

std::int32_t Runtime::processBytes(const std::uint8_t* data, std::size_t length,
                                   std::vector<FrameOutput>* out) {
    if (out) out->clear();
    if (!impl_) return 0;
    return impl_->processFrames(data, length, out);
}

// The setting is written to every slot, but a tracker is touched only once its IMU side is ready.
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

bool Runtime::startFingertipCalibration() { return impl_ && impl_->startFingertipCalibration(); }

std::int32_t Runtime::fingertipCalibrationState() const { return impl_ ? impl_->calibState : 0; }

std::string Runtime::fingertipCalibrationText() const {
    if (!impl_) return "模块→指尖标定: runtime 未初始化";
    if (!impl_->calibMessage.empty()) return impl_->calibMessage;
    // Index to forearm; a thumb calibration alone does not count.
    for (int c = 1; c < kChannelCount; ++c) {
        if (impl_->fingertipCalibrated[c]) return "模块→指尖标定: 已标定";
    }
    return "模块→指尖标定: 未标定";
}

// The values are passed by position, so their order must match the fields of TrackerInterfOptions.
TrackerInterfOptions trackerInterfOptions(const MagInterfOptions& o) {
    return {o.imuAttitudeMismatch, o.staticResidual, o.sustainedResidual, o.positionJump,
            o.solveFailure};
}

void writeRuntimeLogLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Both hands' runtimes may append; one open-write-close per line keeps lines whole.
    if (std::FILE* f = std::fopen(kLogFileName, "ae")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

namespace {

constexpr const char* kMlpDirectoryNotFound =
    "MLP model directory not found. Deploy mlp/*.tflite next to the host executable (scaler JSON is "
    "embedded in the lib) or call setMlpModelDirectory() before processBytes().";
// Relative to the working directory: a program started from its build or
// install folder finds the models beside it or one or two levels up.
constexpr const char* kDefaultMlpDirectories[] = {"mlp", "../mlp", "../../mlp"};
constexpr std::uint32_t kMinVelocityGapMs = 1;
constexpr std::uint32_t kMaxVelocityGapMs = 200;  // longer gaps say nothing about the current motion

// Looks at the folder's own entries, not at subfolders. The error_code overloads turn a missing or
// unreadable folder into false instead of an exception.
bool holdsModelFiles(const std::string& directory) {
    std::error_code ec;
    if (!std::filesystem::is_directory(directory, ec)) return false;
    std::filesystem::directory_iterator it(directory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tflite") || name.find("scaler_params.json") != std::string::npos) return true;
    }
    return false;
}

// The first folder that holds model files wins, so "mlp" is taken before "../mlp". An empty result
// means none was found.
std::string defaultMlpDirectory() {
    for (const char* candidate : kDefaultMlpDirectories) {
        if (holdsModelFiles(candidate)) return candidate;
    }
    return {};
}

bool finite4(const Quat& q) { return q.allFinite(); }

}  // namespace

bool Runtime::Impl::setupMlp(std::vector<std::string>* info, std::vector<std::string>* errors) {
    if (mlpTried) return predictor.isEnabled();
    // Set before loading, so a failure is also remembered and the disk is not searched again on
    // later calls.
    mlpTried = true;

    // A folder set by the caller goes straight to the loader; only the default folders are checked
    // for model files first.
    const std::string directory = mlpModelDirectory.empty() ? defaultMlpDirectory() : mlpModelDirectory;
    if (directory.empty()) {
        mlpStatusText = kMlpDirectoryNotFound;
        report(errors, mlpStatusText);
        writeRuntimeLogLine(mlpStatusText);
        return false;
    }

    std::string reason;
    if (predictor.loadModels(directory, isLeftHand, &reason)) {
        mlpLoadedDirectory = directory;
        mlpStatusText.clear();
        const std::string line = "MLP predictor loaded: " + predictor.statusText();
        report(info, line);
        writeRuntimeLogLine(line);
        return true;
    }
    mlpStatusText = "MLP predictor disabled: " + reason;
    report(errors, mlpStatusText);
    writeRuntimeLogLine(mlpStatusText);
    return false;
}

// Refreshes the channel's anchor from the predictor. Each early return leaves the anchor as it
// was, so the last trusted position survives a step that gives no usable result.
void Runtime::Impl::mlpStep(int channel, std::uint32_t stamp, const RelativeAttitude& attitude) {
    if (channel < 0 || channel >= kChannelCount) return;
    ChannelSlot& slot = slots[channel];
    TrustedAnchor& anchor = anchors[channel];
    const bool magFinite = isFinite(anchor.magPosition);
    // With no good pose, no anchor and no magnetic position yet, there is nothing to start from.
    if (!slot.lastGood.valid && !anchor.valid && !magFinite) return;
    const Quat relative(attitude.x, attitude.y, attitude.z, attitude.w);
    if (!predictor.isEnabled() || !predictor.hasFingerModel(channel) || slot.predictorSuppressed ||
        !attitude.valid || !finite4(relative)) {
        return;
    }
    // Must run before the attitude is chosen below, which reads the rigid-segment state of the
    // slot.
    if (slot.disturbed) rigidSegmentStep(channel, slot, attitude, true);

    Quat q = normalizedQuat(relative);
    // A rigid segment holds the finger's attitude at the one it had on entry.
    if (slot.rigidSegmentActive && slot.relAttValid && finite4(slot.relAtt)) q = normalizedQuat(slot.relAtt);
    // The guard's correction is multiplied on the left, as setOrientationCorrected does for the
    // reported orientation, so the network sees the same corrected attitude.
    if (slot.guardBlendActive && finite4(slot.guardCorrection)) {
        q = normalizedQuat(quatProduct(slot.guardCorrection, q));
    }

    Vec3 p{};
    bool have = false;
    // A disturbed finger is predicted from attitude alone; its magnetic position is kept away from
    // the predictor. Otherwise a finite magnetic position is handed over as an observation.
    if (slot.disturbed) {
        have = predictor.predict(channel, q.data(), p.data(), slot.stationaryHold != 0);
    } else if (magFinite) {
        have = predictor.observe(channel, anchor.magPosition.data(), q.data(), p.data());
    }
    // With no new result, the last observed position stands in; if there is none either, the
    // anchor stays unchanged.
    if (!have && !predictor.lastObservedPosition(channel, p.data())) return;
    if (!isFinite(p)) return;

    if (anchor.valid) {
        // A stamp that runs backwards counts as a gap of 0, which fails the minimum and keeps the
        // earlier velocity. In range, a move of 2 mm in 10 ms gives 2 / 0.01 = 200 mm/s.
        const std::uint32_t gapMs = stamp >= anchor.stamp ? stamp - anchor.stamp : 0;
        if (gapMs >= kMinVelocityGapMs && gapMs <= kMaxVelocityGapMs) {
            for (int k = 0; k < 3; ++k) anchor.velocity[k] = (p[k] - anchor.position[k]) / (gapMs * 0.001);
        }
    } else {
        anchor.velocity = {};
    }
    // Written after the velocity, which needs the previous position and stamp.
    anchor.position = p;
    anchor.stamp = stamp;
    anchor.valid = 1;
}

}  // namespace zelora_magsensor
