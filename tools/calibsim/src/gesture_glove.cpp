/*
 * Plays hand gestures as a stream of reported glove frames, with the hand model and sensor
 * readings coming from the simulator. A caller asks for a gesture by value or by key, which only
 * stores the request; frameAt picks it up on the next frame, blends from the last pose shown and
 * turns the resulting capture record into a ReportedFrame. One mutex guards the request and the
 * playing state, as requests and frames may come from different threads. startGestureGlove ties a
 * player to a pseudo-terminal glove that pulls its frames from it.
 */
#include <calibsim/gesture_glove.h>

#include <zq_calib/stage12.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace calibsim {

namespace {

namespace zm = zelora_magsensor;

// The slot after the five fingers' 0 to 4, so the per-finger loop in reportOf leaves it alone.
constexpr int kForearm = 5;
// The forearm module rests behind the transmitter, where the runtime looks
// for it, level and still.
const Eigen::Vector3d kForearmMm(0.0, -110.0, -30.0);

struct KeyedGesture {
    const char* key;
    Gesture gesture;
};
// The guided steps name the pinches after both fingers.
constexpr KeyedGesture kStepKeys[] = {
    {"pinch_thumb_index", Gesture::PinchIndex},
    {"pinch_thumb_middle", Gesture::PinchMiddle},
    {"pinch_thumb_ring", Gesture::PinchRing},
    {"pinch_thumb_pinky", Gesture::PinchLittle},
};
// gestureForKey matches plain gesture names against this list only; a gesture left out cannot be
// asked for by its name.
constexpr Gesture kAllGestures[] = {
    Gesture::OpenStatic, Gesture::FistStatic,  Gesture::RepeatedFist, Gesture::ThumbMotion,
    Gesture::PinchIndex, Gesture::PinchMiddle, Gesture::PinchRing,    Gesture::PinchLittle,
};

// Has zero slope at both ends, so a blend starts and stops without a jump in speed. Input outside
// 0 to 1 is clamped; 0.25 gives 0.0625 * 2.5 = 0.15625.
double smoothstep(double x) {
    const double s = std::clamp(x, 0.0, 1.0);
    return s * s * (3.0 - 2.0 * s);
}

glovesim::ReportedFrame reportOf(const zeq::CalibCaptureRecord& rec) {
    glovesim::ReportedFrame f;
    for (int c = 0; c < kFingers; ++c) {
        f.coilMm[c] = Eigen::Vector3d(rec.coil_pos_mm[c][0], rec.coil_pos_mm[c][1], rec.coil_pos_mm[c][2]);
        f.coilQuat[c] = glovesim::QuatXyzw(rec.coil_quat_xyzw[c][0], rec.coil_quat_xyzw[c][1],
                                           rec.coil_quat_xyzw[c][2], rec.coil_quat_xyzw[c][3]);
        f.accG[c] = Eigen::Vector3d(rec.imu_acc_g[c][0], rec.imu_acc_g[c][1], rec.imu_acc_g[c][2]);
        f.gyroDps[c] = Eigen::Vector3d(rec.imu_gyro_dps[c][0], rec.imu_gyro_dps[c][1], rec.imu_gyro_dps[c][2]);
    }
    // Only the position is set here; the module's other readings keep what ReportedFrame starts
    // with.
    f.coilMm[kForearm] = kForearmMm;
    f.txAttitude = glovesim::QuatXyzw(rec.tx_ahrs_quat_xyzw[0], rec.tx_ahrs_quat_xyzw[1], rec.tx_ahrs_quat_xyzw[2],
                                      rec.tx_ahrs_quat_xyzw[3]);
    return f;
}

}  // namespace

GestureOptions guidedGestureOptions(const Simulator& sim) {
    zq_calib::HandCalibration record;
    record.hand = sim.truth().hand;
    const Eigen::VectorXd reference = zq_calib::fist_reference_q(record);
    // The reference fist lists the calibration model's chains (index,
    // little, middle, ring, thumb, each from the palm outwards); the
    // generator's model may order its joints differently, the names are
    // shared.
    std::vector<std::string> joints;
    for (const char* finger : {"index", "little", "middle", "ring"})
        for (const char* role : {"abduction", "proximal", "roll", "middle", "distal"})
            joints.push_back(std::string(finger) + "_" + role + "_joint");
    for (const char* role : {"abduction", "proximal", "roll", "middle", "middle_roll", "distal"})
        joints.push_back(std::string("thumb_") + role + "_joint");
    // Four fingers of five joints and a thumb of six make 26. This catches a changed count, but
    // not a changed order.
    if (static_cast<Eigen::Index>(joints.size()) != reference.size())
        throw std::logic_error("calibsim: the reference fist has another joint count");
    GestureOptions options;
    options.fist_q = Eigen::VectorXd::Zero(sim.nq());
    for (std::size_t k = 0; k < joints.size(); ++k)
        options.fist_q[sim.q_index(joints[k])] = reference[static_cast<Eigen::Index>(k)];
    return options;
}

// options_ is worked out from sim_, so sim_ must stay declared before it in the class.
GesturePlayer::GesturePlayer(const HandTruth& truth, const glovesim::HandParams& params, double rateHz)
    : sim_(truth), params_(params), rateHz_(rateHz), options_(guidedGestureOptions(sim_)) {
    from_ = Eigen::VectorXd::Zero(sim_.nq());
    last_ = from_;
}

void GesturePlayer::play(Gesture gesture) {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = gesture;
}

// Takes no lock itself: play(Gesture) locks the mutex, and locking it twice on one thread is not
// allowed.
bool GesturePlayer::play(const std::string& key) {
    Gesture gesture;
    if (!gestureForKey(key, &gesture)) return false;
    play(gesture);
    return true;
}

// Step keys are tried first, then gesture names. On an unknown key *gesture is left untouched.
bool GesturePlayer::gestureForKey(const std::string& key, Gesture* gesture) {
    for (const KeyedGesture& k : kStepKeys) {
        if (key == k.key) {
            *gesture = k.gesture;
            return true;
        }
    }
    for (const Gesture g : kAllGestures) {
        if (key == gestureName(g)) {
            *gesture = g;
            return true;
        }
    }
    return false;
}

// At or before time zero the weight is 0 and the result is from_; from kGestureBlendS on it is the
// gesture's own pose.
Eigen::VectorXd GesturePlayer::jointsAt(double gestureTimeS) const {
    const Eigen::VectorXd target = sim_.gestureQ(playing_, options_, gestureTimeS);
    return from_ + smoothstep(gestureTimeS / kGestureBlendS) * (target - from_);
}

glovesim::ReportedFrame GesturePlayer::frameAt(std::uint32_t frameIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Asking again for the gesture already playing does not restart it, and of several requests
    // between two frames only the last counts.
    if (requested_ != playing_) {
        playing_ = requested_;
        startFrame_ = frameIndex;
        from_ = last_;
    }
    // The subtraction is unsigned, so it survives a wrap of the frame counter, but an index before
    // startFrame_ would give a huge time.
    const double t = static_cast<double>(frameIndex - startFrame_) / rateHz_;
    // Rates from the poses a tenth of a frame around this one.
    const double half = 0.1 / rateHz_;
    const Eigen::VectorXd q = jointsAt(t);
    const zeq::CalibCaptureRecord rec = sim_.recordForJoints(jointsAt(t - half), q, jointsAt(t + half), half, 0);
    last_ = q;
    return reportOf(rec);
}

// The lambda holds its own shared_ptr, so the player lives as long as the stream source does.
glovesim::StreamSource GesturePlayer::streamSource(std::shared_ptr<GesturePlayer> player) {
    return glovesim::reportedFrameSource(player->params_, [player](std::uint32_t frameIndex) {
        return player->frameAt(frameIndex);
    });
}

GestureGlove startGestureGlove(const std::string& hand, std::uint32_t seed) {
    HandTruth truth;
    truth.hand = hand;
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    GestureGlove g;
    g.player = std::make_shared<GesturePlayer>(truth, params);
    g.glove = std::make_unique<glovesim::PtyGlove>(
        glovesim::simulatedGloveParams(params, hand == "left" ? 0 : 1, seed));
    g.glove->setStreamSource(GesturePlayer::streamSource(g.player));
    // A failed start leaves glove null while player stays set, so callers must check glove.
    if (!g.glove->start()) g.glove.reset();
    return g;
}

}  // namespace calibsim
