#pragma once

// Synthetic calibration captures from a known hand: the hand's own forward
// kinematics (HandFk) pose it through a gesture, and each coil pose is
// carried backwards through everything the calibration later undoes (coil
// offsets, left-hand mirror, base transform with the transmitter-origin bias,
// the built-in axis map), so a loaded capture reproduces the truth exactly
// when the noise is off.
// Test code, not product.

#include <zeq/calib_capture_buffer.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace calibsim {

class HandFk;

constexpr int kFingers = 5;  // thumb, index, middle, ring, little

// The built-in reference bone lengths of the calibration, millimetres.
extern const double kReferenceBonesMm[kFingers][3];

// Everything the calibration is meant to recover, in the units of a
// calibration file.
struct HandTruth {
    std::string hand = "right";
    double base_rpy_deg[3] = {8.0, 5.7, 7.0};           // roll, pitch, yaw
    double base_pos_m[3] = {-0.001, 0.027, 0.07};       // as stored (x of the left hand negated)
    double bone_lengths_mm[kFingers][3] = {};           // set to the reference table by default
    double coil_along_bone_mm[kFingers] = {16, 13, 13, 13, 13};
    double coil_dorsal_offset_mm[kFingers] = {10, 10, 10, 10, 10};
    double coil_offset_rpy_deg[kFingers][3] = {};
    double coil_offset_pos_m[kFingers][3] = {};         // in the coil frame's axes
    double coil_tx_bias_m[kFingers][3] = {};
    bool has_palm_mcp = false;                          // false: the model's own knuckles
    double palm_mcp_m[kFingers][3] = {};
    double gyro_bias_dps[kFingers][3] = {};
    // Direction the accelerometers feel at rest (+1 g), in the hand frame
    // (after the base transform, before the left-hand mirror).
    double up_hand[3] = {0.0, 1.0, 0.0};

    // Noise standard deviations; all zero gives exact captures.
    double pos_noise_m = 0.0;
    double rot_noise_rad = 0.0;
    double gyro_noise_dps = 0.0;
    double acc_noise_g = 0.0;
    std::uint32_t noise_seed = 1;

    HandTruth();
};

// Bone lengths from a reference table, a whole-finger scale and segment
// ratios, as the calibration's scale-and-ratio form reads them: four-fingers
// split total*scale into r_pp : r_mp : 1; the thumb keeps its middle bone and
// splits proximal + distal by r_pp : 1 (r_mp unused).
void bonesFromScaleAndRatios(const double reference_mm[3], bool thumb, double scale, double r_pp,
                             double r_mp, double out_mm[3]);

enum class Gesture {
    OpenStatic,
    FistStatic,
    RepeatedFist,
    ThumbMotion,
    PinchIndex,
    PinchMiddle,
    PinchRing,
    PinchLittle,
};

// "open_static", "fist_static", "repeated_fist", "thumb_motion",
// "pinch_index", ... as the guided steps name their captures.
std::string gestureName(Gesture gesture);

struct GestureOptions {
    double duration_s = 2.0;
    double rate_hz = 120.0;
    // Frames per serial read, cycled: the hand thread stamps every frame of
    // one read with the time after decoding it. Empty: one frame per read.
    std::vector<int> stamp_batches;
    std::int64_t start_ns = 5'000'000'000;
    std::int32_t phase_id = 0;
    // Held fist and the fist the repeated clenching reaches; empty: the plain
    // fist (no abduction or roll, DIP = 0.67 PIP).
    Eigen::VectorXd fist_q;
    double fist_curl = 1.0;       // plain fist: fraction of the full curl
    double clench_hz = 1.0;       // repeated fist and thumb motion: cycles per second
    double clench_depth = 1.0;    // repeated fist: fraction of the fist reached
};

class Simulator {
public:
    explicit Simulator(const HandTruth& truth);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const HandTruth& truth() const { return truth_; }
    int nq() const;
    int q_index(const std::string& joint) const;
    // The hand's kinematics: joint order, limits and every frame.
    const HandFk& handFk() const;
    // The plain fist: every four-finger flexed at MCP and PIP, DIP = 0.67
    // PIP, no abduction or roll; the thumb tucked.
    Eigen::VectorXd plainFistQ(double curl = 1.0) const;

    // Coil poses in the hand frame (what the calibration sees after its base
    // transform and before mirroring), offsets applied.
    struct CoilPoses {
        std::array<Eigen::Vector3d, kFingers> pos;
        std::array<Eigen::Matrix3d, kFingers> rot;
    };
    CoilPoses handFramePoses(const Eigen::VectorXd& q) const;
    // Fingertip (tip link) positions in the model frame.
    std::array<Eigen::Vector3d, kFingers> tipPositions(const Eigen::VectorXd& q) const;

    // The joint vector of a gesture at time t (seconds from the start).
    Eigen::VectorXd gestureQ(Gesture gesture, const GestureOptions& options, double t) const;
    // Thumb joints that bring the thumb tip onto the partner's tip, the
    // partner posed as in `q`; returns the remaining tip distance (m).
    double solvePinchThumb(int partner, Eigen::VectorXd* q) const;

    // One capture record for the joint vector at time t (angular velocity by
    // central differences of the gesture).
    zeq::CalibCaptureRecord record(Gesture gesture, const GestureOptions& options, double t) const;
    // The record of the hand posed at q, its coils turning as in a motion
    // that passes qBefore and qAfter halfStepS seconds around q (identical
    // neighbours give exactly zero rates); seq and time stamp left 0.
    zeq::CalibCaptureRecord recordForJoints(const Eigen::VectorXd& qBefore, const Eigen::VectorXd& q,
                                            const Eigen::VectorXd& qAfter, double halfStepS,
                                            std::int32_t phaseId) const;
    std::vector<zeq::CalibCaptureRecord> capture(Gesture gesture, const GestureOptions& options) const;

private:
    struct Impl;
    HandTruth truth_;
    std::unique_ptr<Impl> impl_;
};

// Writes the capture through the application's NPZ writer.
bool writeCapture(const QString& path, const HandTruth& truth, Gesture gesture, const GestureOptions& options,
                  QString* error);

}  // namespace calibsim
