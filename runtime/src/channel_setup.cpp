/*
 * Brings the runtime into a fresh state and fills its channels from calibration files. Both set-up
 * methods call sharedReset first, then load and configure channel by channel, and succeed once at
 * least one channel has loaded. A loader reports failure by throwing, which costs only that
 * channel. configureChannel reads the hand and sample rate that sharedReset stored, so the order
 * matters. Progress and error texts go to optional lists supplied by the caller.
 */
#include <zelora_magsensor/calib_loading.h>
#include "runtime_impl.h"

#include <algorithm>
#include <exception>

namespace zelora_magsensor {
namespace {

constexpr const char* kChannelNames[kChannelCount] = {"thumb", "index", "middle",
                                                      "ring",  "little", "wrist"};

// Callers may pass a null list, in which case the text is dropped.
void report(std::vector<std::string>* list, std::string text) {
    if (list) list->push_back(std::move(text));
}

// channel indexes kChannelNames unchecked, so it has to lie within 0 to kChannelCount - 1.
std::string channelLine(int channel, const char* source, bool imu, int mappedSection) {
    return "Ch" + std::to_string(channel) + "(" + kChannelNames[channel] + ") loaded [" + source +
           "]" + (imu ? " IMU" : " mag-only") + " mapped_calib_ch=" + std::to_string(mappedSection);
}

}  // namespace

// Clears all slots, so channels from an earlier set-up are gone even if the following load fails.
// The attitude bank is reset in place and must already exist, while the decoder is built anew.
void Runtime::Impl::sharedReset(std::int32_t newHand, double rateHz) {
    hand = newHand;
    isLeftHand = newHand != 1;
    // Zero, negative and NaN rates all fail the comparison and become 100 Hz.
    sampleRateHz = rateHz > 0.0 ? rateHz : 100.0;
    decoder = std::make_unique<StreamDecoder>();
    outputSequence = 0;
    attitudeBank->reset();
    relativeAttitudes.fill(RelativeAttitude{});
    for (auto& slot : slots) slot = ChannelSlot{};
    for (auto& az : rxAutoZero) az = GyroAutoZero{};
    txAutoZero = GyroAutoZero{};
    rxGyroBias.fill({});
    rxGyroBiasDone.fill(0);
    txGyroBias = {};
    txGyroBiasDone = 0;
    rxRate.fill({});
    rxRateValid.fill(0);
    txRate = {};
    txRateValid = 0;
    resetCalibrationState();
    predictor.reset();
    mlpTried = false;
    mlpLoadedDirectory.clear();
    mlpStatusText.clear();
    anchors.fill(TrustedAnchor{});
    for (auto& samples : rigidSamples) samples.clear();
    rawHistory.fill(RawHistory{});
    spikeRun.fill(0);
    quietRun.fill(0);
    spikeFlag.fill(0);
    vqfMismatchRun.fill(0);
    vqfMatchRun.fill(0);
    vqfFlag.fill(0);
    vqfHoldOff.fill(0);
}

void Runtime::Impl::resetCalibrationState() {
    calibCollecting = false;
    calibState = 0;
    calibTargetFrames = kFingertipCalibFrames;
    calibCollected = 0;
    calibParticipates.fill(0);
    calibSum.fill(Quat::Zero());
    fingertipOffset.fill(Quat::Zero());
    fingertipCalibrated.fill(0);
    calibMessage.clear();
    frameAttitude.fill(kIdentityQuat);
    frameAttitudeValid.fill(0);
}

bool Runtime::Impl::setupFromParamFiles(const std::vector<std::string>& paths, std::int32_t newHand,
                                        std::vector<std::string>* info,
                                        std::vector<std::string>* errors, double rateHz) {
    // paths[0] is the transmitter, so four paths mean three receivers, and paths beyond
    // kChannelCount are ignored. An empty list gives -1 and returns before sharedReset, leaving
    // the current state untouched.
    const int receivers = std::min(static_cast<int>(paths.size()) - 1, kChannelCount);
    if (receivers <= 0) {
        report(errors, "No finger paths provided.");
        return false;
    }
    sharedReset(newHand, rateHz);
    report(info, "TX gold: " + paths[0]);
    int loaded = 0;
    for (int i = 0; i < receivers; ++i) {
        const std::string& rxPath = paths[i + 1];
        // An empty path skips its channel without an error and without shifting the others:
        // paths[3] still belongs to channel 2.
        if (rxPath.empty()) continue;
        try {
            // The loader runs before configureChannel is entered, so when it throws the slot stays
            // as sharedReset left it.
            configureChannel(i, loadDecoupledCalibParams(paths[0], rxPath));
            ++loaded;
            report(info, channelLine(i, "decoupled", slots[i].imuReady != 0, i));
        } catch (const std::exception& e) {
            report(errors, "Ch" + std::to_string(i) + " load fail: " + e.what());
        }
    }
    if (loaded == 0) {
        report(errors, "No fingers loaded.");
        return false;
    }
    report(info, "Init " + std::to_string(loaded) + " fingers from " + std::to_string(paths.size()) +
                     " param files");
    initialised = true;
    setupMlp(nullptr, nullptr);
    return true;
}

// Section i feeds channel i. An unreadable bundle looks like one with no sections, so it shows up
// only as the single error after the loop.
bool Runtime::Impl::setupFromJointBundle(const std::string& path, std::int32_t newHand,
                                         std::vector<std::string>* info,
                                         std::vector<std::string>* errors, double rateHz) {
    sharedReset(newHand, rateHz);
    int loaded = 0;
    for (int i = 0; i < kChannelCount; ++i) {
        try {
            configureChannel(i, loadJointBundleChannel(path, i));
            ++loaded;
            report(info, channelLine(i, "joint-bundle", slots[i].imuReady != 0, i));
        } catch (const std::exception&) {
            // A bundle need not hold every channel; missing sections are silent.
        }
    }
    if (loaded == 0) {
        report(errors, "No channels loaded from joint bundle.");
        return false;
    }
    report(info, "Init " + std::to_string(loaded) + " channels from joint bundle " + path);
    initialised = true;
    setupMlp(nullptr, nullptr);
    return true;
}

void Runtime::Impl::configureChannel(int channel, const CalibParams& params) {
    ChannelSlot& slot = slots[channel];
    // Starting from a new slot drops warm-up frames, held poses and guard state that belonged to
    // the previous parameters.
    slot = ChannelSlot{};
    slot.params = params;
    slot.configured = 1;
    slot.solver.configure(params, sampleRateHz);
    // Without a valid IMU mounting the tracker is not configured and imuReady stays 0, which the
    // set-up log shows as mag-only.
    if (params.imu_R_ic_valid == 1) {
        ChannelTrackerSettings s;
        s.zuptEnabled = zuptEnabled ? 1 : 0;
        s.autoReacquire = 1;
        s.reacquireCooldownFrames = 120;
        s.solveInterval = 25;
        s.decimateSolves = 1;
        // The channel number doubles as the rule for warmupMirrors: 0 is the thumb, 1 to 4 are the
        // fingers, and the wrist at 5 matches no rule and is not mirrored.
        s.hemisphereRule = channel;
        s.mirrorSide = hand != 1 ? 1 : 0;
        slot.settings = s;
        slot.tracker.configure(params, s);
        slot.imuReady = 1;
        slot.tracker.setMagInterfOptions(trackerInterfOptions(interferenceOptions));
    }
    ChannelExtrinsic extrinsic{params.imu_R_ic, params.Ric_tx, params.R_att_rigid, 0};
    const bool finite = params.imu_R_ic.allFinite() && params.Ric_tx.allFinite() &&
                        params.R_att_rigid.allFinite();
    // Mag-only channels are handed to the bank as well, but marked invalid, as are those with a
    // non-finite matrix. This replaces any extrinsic from an earlier configuration.
    extrinsic.valid = params.imu_R_ic_valid == 1 && finite ? 1 : 0;
    attitudeBank->setChannelExtrinsic(channel, extrinsic);
}

}  // namespace zelora_magsensor
