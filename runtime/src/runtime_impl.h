#pragma once

#include <zelora_magsensor/decoder.h>
#include <zelora_magsensor/runtime.h>
#include <zelora_magsensor/stationarity.h>

#include "attitude_bank.h"
#include "blind_calib.h"
#include "channel_slot.h"
#include "fingertip_calib.h"
#include "frame_imu.h"
#include "mlp_predictor.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace zelora_magsensor {

struct PendingFrame {
    GloveFrame frame;
    std::array<RelativeAttitude, kChannelCount> relativeAttitudes;
};

// One-time gyro bias estimate of an IMU module from consecutive still samples.
struct GyroAutoZero {
    static constexpr int kWindow = 10;
    static constexpr int kSamples = 200;  // consecutive stationary samples for an estimate

    ZuptDetector detector;
    Vec3 sum{};
    std::int32_t count = 0;

    GyroAutoZero() { detector.reset(kWindow); }
};

// Position the interference substitution anchors to, per channel: the
// reported position of a good frame, or the fingertip prediction while the
// finger is disturbed.
struct TrustedAnchor {
    Vec3 position{};     // mm
    Vec3 velocity{};     // mm/s
    Vec3 magPosition{};  // mm, last reported magnetic position
    std::uint8_t valid = 0;
    std::uint32_t stamp = 0;  // device ms of position
};

// Bytes 0..4 of the switches, the criteria the trackers evaluate.
TrackerInterfOptions trackerInterfOptions(const MagInterfOptions& options);

struct Runtime::Impl {
    Impl();

    // Frame pipeline.
    std::int32_t processFrames(const std::uint8_t* data, std::size_t length,
                               std::vector<FrameOutput>* out);
    void prepareFrameImu(const GloveFrame& frame);
    void emitOlderFrame(const PendingFrame& pending, std::vector<FrameOutput>& out);
    void emitFrame(const GloveFrame& frame, std::int32_t skippedFrames,
                   std::vector<FrameOutput>& out);

    // Set-up.
    bool setupFromParamFiles(const std::vector<std::string>& paths, std::int32_t hand,
                             std::vector<std::string>* info, std::vector<std::string>* errors,
                             double sampleRateHz);
    bool setupFromJointBundle(const std::string& path, std::int32_t hand,
                              std::vector<std::string>* info, std::vector<std::string>* errors,
                              double sampleRateHz);
    void configureChannel(int channel, const CalibParams& params);
    void sharedReset(std::int32_t newHand, double rateHz);
    void resetCalibrationState();

    // Steps the pipeline calls.
    void beginRecord(FrameOutput& record, const GloveFrame& frame, std::int32_t skippedFrames);
    void solveMagneticOnly(int channel, const GloveFrame& frame, ChannelOutput& block);
    void fallbackHold(int channel, ChannelOutput& block, std::uint32_t stamp);
    void finishRecord(FrameOutput& record, std::vector<FrameOutput>& out);
    void pushGyroBiases();
    bool autoZeroStep(GyroAutoZero& state, const ImuReading& sample, Vec3& bias);
    ImuReading calibratedRxSample(int channel) const;

    // Fingertip predictor: loaded once per set-up or model folder, fed or
    // asked once per frame and channel.
    bool setupMlp(std::vector<std::string>* info, std::vector<std::string>* errors);
    void mlpStep(int channel, std::uint32_t stamp, const RelativeAttitude& attitude);

    // Per-channel update of a tracked channel: tracker step, pose choice,
    // holds and the step limit.
    void updateChannel(int channel, const GloveFrame& frame, ChannelOutput& block);
    // Reports a held finger at its trusted position; false (nothing changed)
    // when there is none, when not held, for the forearm and in pure-magnetic mode.
    bool substituteTrustedPosition(int channel, ChannelOutput& block, std::uint32_t stamp,
                                   bool markHeld);
    // sampling: whether the rigid-segment step may collect samples and
    // evaluate them at a segment end (off when re-emitting an older frame).
    bool holdOrientationStep(int channel, ChannelOutput& block,
                             const std::array<RelativeAttitude, kChannelCount>& attitudes, bool sampling);

    // Module-to-fingertip calibration: sampled once per newest-frame record
    // while collecting; the forearm's offset is applied to every record.
    bool startFingertipCalibration();
    void sampleFingertipCalibration();
    void finishFingertipCalibration();
    void failFingertipCalibration(const std::string& reason);
    void applyForearmFingertipOffset(ChannelOutput& forearm) const;

    // Rigid-body heading calibration of held channels.
    void rigidSegmentStep(int channel, ChannelSlot& slot, const RelativeAttitude& attitude, bool sampling);
    void collectRigidSample(int channel);
    void rigidBlindCalibrate(int channel);
    // A channel back on an undisturbed path: evaluate what was collected, then forget it.
    void endRigidSampling(int channel);
    std::array<RigidSampleList, kChannelCount> rigidSamples{};

    // Per-channel update of tracked channels (channel_update.cpp), pure
    // magnetic output (hemisphere.cpp), heading anchoring (heading_anchor.cpp).
    struct RawHistory {
        std::array<CoilBlock, 3> values{};
        std::int32_t count = 0;  // 0..3
        std::int32_t next = 0;   // write index 0..2
    };
    void selectPose(int channel, ChannelSlot& slot, ChannelSolveResult& result, std::uint32_t stamp,
                    ChannelOutput& out);
    void outputPureMagnetic(int channel, ChannelSlot& slot, const ChannelSolveResult& result,
                            bool flipped, std::uint32_t stamp, ChannelOutput& out);
    void storeFrameAttitude(int channel, const Quat& q);
    void recordTrusted(int channel, const Vec3& positionMm, std::uint32_t stamp);
    void evaluateInterference(int channel, ChannelSolveResult& result);
    // The runtime's own interference criteria and the attitude guard
    // (interference.cpp); either criterion may set the result's flag.
    void evaluateCoilSpike(int channel, ChannelSolveResult& result);
    void evaluateVqfAttitude(int channel, ChannelSolveResult& result);
    void attitudeGuardStep(int channel, ChannelSlot& slot, const Quat& qMag, bool magOk, const Quat& imuAttitude,
                           double rho, bool imuOk, bool interference);
    std::array<std::int32_t, kChannelCount> spikeRun{};
    std::array<std::int32_t, kChannelCount> quietRun{};
    std::array<std::uint8_t, kChannelCount> spikeFlag{};
    std::array<std::int32_t, kChannelCount> vqfMismatchRun{};
    std::array<std::int32_t, kChannelCount> vqfMatchRun{};
    std::array<std::uint8_t, kChannelCount> vqfFlag{};
    std::array<std::int32_t, kChannelCount> vqfHoldOff{};
    void heldOrientation(int channel, ChannelOutput& out);
    void headingStep(int channel, ChannelSlot& slot, const ChannelSolveResult& result);
    void setOrientationFromImu(int channel, ChannelOutput& out);
    ImuPair channelImuPair(int channel) const;
    std::array<RawHistory, kChannelCount> rawHistory{};
    ChannelSolveResult channelResult;  // the result of the channel being updated

    MlpPredictor predictor;
    bool mlpTried = false;
    std::string mlpLoadedDirectory;
    std::string mlpModelDirectory;
    std::string mlpStatusText;
    std::array<TrustedAnchor, kChannelCount> anchors{};

    std::unique_ptr<StreamDecoder> decoder;
    GloveFrame currentFrame{};
    std::vector<PendingFrame> pendingFrames;
    FrameImu frameImu{};
    std::int32_t warmupInitBudget = 1;
    std::unique_ptr<AttitudeBank> attitudeBank;
    std::array<RelativeAttitude, kChannelCount> relativeAttitudes{};
    std::array<ChannelSlot, kChannelCount> slots;

    std::array<GyroAutoZero, kChannelCount> rxAutoZero;
    GyroAutoZero txAutoZero;
    std::array<Vec3, kChannelCount> rxGyroBias{};  // deg/s
    std::array<std::uint8_t, kChannelCount> rxGyroBiasDone{};
    Vec3 txGyroBias{};
    std::uint8_t txGyroBiasDone = 0;
    std::array<Vec3, kChannelCount> rxRate{};  // deg/s, bias-corrected
    std::array<std::uint8_t, kChannelCount> rxRateValid{};
    Vec3 txRate{};
    std::uint8_t txRateValid = 0;
    std::array<std::uint8_t, kChannelCount> rxFastPrevious{};
    std::uint8_t txFastPrevious = 0;

    double sampleRateHz = 100.0;
    std::uint32_t outputSequence = 0;
    bool isLeftHand = true;
    std::int32_t hand = 0;
    bool initialised = false;
    bool zuptEnabled = true;
    bool pureMagnetic = false;
    MagInterfOptions interferenceOptions;

    // Module-to-fingertip calibration: offsets live until the next set-up.
    static constexpr std::int32_t kFingertipCalibFrames = 120;  // 1 s of hand-flat samples
    bool calibCollecting = false;
    std::int32_t calibState = 0;  // 0 idle, 1 collecting, 2 done, 3 failed
    std::int32_t calibTargetFrames = kFingertipCalibFrames;
    std::int32_t calibCollected = 0;
    std::array<std::uint8_t, kChannelCount> calibParticipates{};
    std::array<Quat, kChannelCount> calibSum = filledQuats<kChannelCount>(Quat::Zero());
    std::array<Quat, kChannelCount> fingertipOffset = filledQuats<kChannelCount>(Quat::Zero());
    std::array<std::uint8_t, kChannelCount> fingertipCalibrated{};
    std::string calibMessage;

    std::array<Quat, kImuModuleCount> frameAttitude = filledQuats<kImuModuleCount>(kIdentityQuat);
    std::array<std::uint8_t, kImuModuleCount> frameAttitudeValid{};
};

}  // namespace zelora_magsensor
