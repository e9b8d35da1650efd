#include <calibsim/gesture_glove.h>
#include <calibsim/hand_fk.h>
#include <calibsim/hand_loop.h>

#include <zq_calib/axis_map.h>
#include <zq_ik/hand_calibration.h>

#include <toml++/toml.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

namespace calibsim {

namespace {

namespace zm = zelora_magsensor;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRadToDeg = 57.29577951308232;
constexpr int kForearm = 5;
constexpr const char* kFourFingers[] = {"index", "middle", "ring", "little"};

// Where the loop's parts begin and how long they last, seconds.
constexpr double kOpenS = 2.0;
constexpr double kFistS = 3.0;
constexpr double kWavesS = 3.0;
constexpr double kTouchS = 1.5;  // per fingertip
constexpr double kWristS = 3.0;
constexpr double kFistAt = kOpenS;
constexpr double kWavesAt = kFistAt + kFistS;
constexpr double kTouchAt = kWavesAt + kWavesS;
constexpr double kWristAt = kTouchAt + 4 * kTouchS;
static_assert(kWristAt + kWristS == HandLoopPlayer::kLoopS);

// The forearm module as the gesture glove places it: behind the transmitter,
// where the runtime looks for it (reported output frame, mm).
const Eigen::Vector3d kForearmMm(0.0, -110.0, -30.0);

double smoothstep(double x) {
    const double s = std::clamp(x, 0.0, 1.0);
    return s * s * (3.0 - 2.0 * s);
}

// 0 at both ends of [0, length], 1 in the middle, smooth.
double bump(double t, double length) { return 0.5 * (1.0 - std::cos(kTwoPi * t / length)); }

Eigen::Matrix3d rowMajor(const double m[9]) {
    Eigen::Matrix3d r;
    r << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    return r;
}

Eigen::Vector3d rateOf(const Eigen::Matrix3d& before, const Eigen::Matrix3d& after, double halfStepS) {
    const Eigen::AngleAxisd turn(after * before.transpose());
    return turn.axis() * turn.angle() / (2.0 * halfStepS);
}

glovesim::QuatXyzw xyzwOf(const Eigen::Matrix3d& r) {
    const Eigen::Quaterniond q(r);
    return glovesim::QuatXyzw(q.x(), q.y(), q.z(), q.w());
}

// The seed's numbers are read straight from its text, not through the hand
// IK's reader, so a fault there cannot reshape the true hand.
const toml::table& fingerTable(const toml::table& root, const char* section, int finger) {
    static const char* const kKeys[kFingers][2] = {
        {"thumb", "thumb"}, {"index", "index"}, {"middle", "middle"}, {"ring", "ring"}, {"little", "pinky"}};
    for (const char* key : kKeys[finger])
        if (const toml::table* t = root[section][key].as_table()) return *t;
    throw std::runtime_error(std::string("calibsim: seed calibration lacks [") + section + "." + kKeys[finger][0] + "]");
}

double number(const toml::node_view<const toml::node>& node, const char* what) {
    const std::optional<double> v = node.value<double>();
    if (!v) throw std::runtime_error(std::string("calibsim: seed calibration lacks ") + what);
    return *v;
}

void triple(const toml::node_view<const toml::node>& node, const char* what, double out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = number(node[static_cast<std::size_t>(k)], what);
}

}  // namespace

HandTruth seedHandTruth(const std::string& hand) {
    if (hand != "left" && hand != "right") throw std::invalid_argument("calibsim: hand must be left or right");
    const toml::table root =
        toml::parse(hand == "left" ? zq_ik::kSeedCalibrationLeftToml : zq_ik::kSeedCalibrationRightToml);
    HandTruth t;
    t.hand = hand;
    const toml::node_view<const toml::node> base = root["base_calibration"];
    triple(base["rot_rpy"], "base rot_rpy", t.base_rpy_deg);
    triple(base["pos_xyz"], "base pos_xyz", t.base_pos_m);
    t.has_palm_mcp = true;
    for (int f = 0; f < kFingers; ++f) {
        const toml::table& bones = fingerTable(root, "bone_lengths", f);
        t.bone_lengths_mm[f][0] = number(bones["mcp_to_pip"], "mcp_to_pip");
        t.bone_lengths_mm[f][1] = number(bones["pip_to_dip"], "pip_to_dip");
        t.bone_lengths_mm[f][2] = number(bones["dip_to_tip"], "dip_to_tip");
        const toml::table& coil = fingerTable(root, "coil_geometry", f);
        t.coil_along_bone_mm[f] = number(coil["along_bone_mm"], "along_bone_mm");
        t.coil_dorsal_offset_mm[f] = number(coil["dorsal_offset_mm"], "dorsal_offset_mm");
        const toml::table& offset = fingerTable(root, "coil_offsets", f);
        triple(offset["rot_rpy"], "coil rot_rpy", t.coil_offset_rpy_deg[f]);
        triple(offset["pos_xyz"], "coil pos_xyz", t.coil_offset_pos_m[f]);
        triple(fingerTable(root, "coil_tx_bias", f)["pos_xyz"], "coil_tx_bias", t.coil_tx_bias_m[f]);
        double knuckleMm[3];
        triple(fingerTable(root, "palm_mcp", f)["xyz_mm"], "palm_mcp xyz_mm", knuckleMm);
        for (int k = 0; k < 3; ++k) t.palm_mcp_m[f][k] = knuckleMm[k] / 1000.0;
    }
    return t;
}

// What the player works out once: axes, limits, the rest attitude of the
// transmitter, the forearm at rest and the thumb poses of the fingertip
// touches.
struct HandLoopPlayer::Fixed {
    Eigen::Matrix3d sourceMap;  // hardware source axes -> model axes
    Eigen::Matrix3d coilMap;    // coil body hardware axes -> model coil axes
    Eigen::Matrix3d base;
    Eigen::Vector3d basePos;
    std::array<Eigen::Vector3d, kFingers> bias;
    Eigen::Vector3d upAtRest;      // hand frame
    Eigen::Matrix3d handToWorld;   // hand frame at rest -> z-up world
    Eigen::Matrix3d txAtRest;      // transmitter sensor -> world
    Eigen::Vector3d forearmPos;    // hand frame at rest, metres
    Eigen::Matrix3d forearmRot;    // hand frame at rest
    Eigen::VectorXd lower, upper;  // joint limits
    std::array<Eigen::VectorXd, 4> touch;  // thumb on index .. little
    std::array<int, 6> thumbQ{};
    std::array<std::array<int, 5>, 4> fingerQ{};  // abduction, proximal, roll, middle, distal
    Eigen::Matrix3d mirror;  // the left hand's turns are the right hand's mirrored
    GestureOptions guided;   // the gestures as the guide asks for them
};

HandLoopPlayer::HandLoopPlayer(const HandTruth& truth, const glovesim::HandParams& params, double rateHz)
    : sim_(truth), params_(params), rateHz_(rateHz), fixed_(std::make_unique<Fixed>()) {
    Fixed& f = *fixed_;
    zq_calib::AxisMap map;
    std::string error;
    if (!zq_calib::AxisMap::from_json_text(zq_calib::kDefaultAxisMapJson, &map, &error))
        throw std::runtime_error("calibsim: built-in axis map: " + error);
    f.sourceMap = rowMajor(map.R_source_hw_to_urdf);
    f.coilMap = rowMajor(map.R_coil_body_hw_to_urdf);
    const Eigen::AngleAxisd roll(truth.base_rpy_deg[0] * M_PI / 180.0, Eigen::Vector3d::UnitX());
    const Eigen::AngleAxisd pitch(truth.base_rpy_deg[1] * M_PI / 180.0, Eigen::Vector3d::UnitY());
    const Eigen::AngleAxisd yaw(truth.base_rpy_deg[2] * M_PI / 180.0, Eigen::Vector3d::UnitZ());
    f.base = (yaw * pitch * roll).toRotationMatrix();
    f.basePos = Eigen::Vector3d(truth.base_pos_m[0], truth.base_pos_m[1], truth.base_pos_m[2]);
    for (int k = 0; k < kFingers; ++k)
        f.bias[k] = Eigen::Vector3d(truth.coil_tx_bias_m[k][0], truth.coil_tx_bias_m[k][1], truth.coil_tx_bias_m[k][2]);
    f.upAtRest = Eigen::Vector3d(truth.up_hand[0], truth.up_hand[1], truth.up_hand[2]).normalized();
    f.handToWorld = Eigen::Quaterniond::FromTwoVectors(f.upAtRest, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    f.mirror = Eigen::Vector3d(truth.hand == "left" ? -1.0 : 1.0, 1.0, 1.0).asDiagonal();
    f.guided = guidedGestureOptions(sim_);

    // The generator's own record at rest gives the transmitter attitude.
    const Eigen::VectorXd open = Eigen::VectorXd::Zero(sim_.nq());
    const zeq::CalibCaptureRecord rest = sim_.recordForJoints(open, open, open, 1.0, 0);
    const double* txq = rest.tx_ahrs_quat_xyzw;
    f.txAtRest = Eigen::Quaterniond(txq[3], txq[0], txq[1], txq[2]).normalized().toRotationMatrix();

    // The forearm module reports kForearmMm and the identity at rest.
    f.forearmPos = f.base * (f.sourceMap * kForearmMm / 1000.0) + f.basePos;
    f.forearmRot = f.base * f.sourceMap * f.coilMap;

    f.lower = sim_.handFk().lower();
    f.upper = sim_.handFk().upper();

    const char* roles[6] = {"abduction", "proximal", "roll", "middle", "middle_roll", "distal"};
    for (int k = 0; k < 6; ++k) f.thumbQ[k] = sim_.q_index(std::string("thumb_") + roles[k] + "_joint");
    const char* fingerRoles[5] = {"abduction", "proximal", "roll", "middle", "distal"};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 5; ++k)
            f.fingerQ[i][k] = sim_.q_index(std::string(kFourFingers[i]) + "_" + fingerRoles[k] + "_joint");

    // The touches: the partner curls towards the thumb, the thumb reaches
    // its tip from an opposed start.
    for (int i = 0; i < 4; ++i) {
        Eigen::VectorXd q = open;
        q[f.fingerQ[i][1]] = 0.9;
        q[f.fingerQ[i][3]] = 1.1;
        q[f.fingerQ[i][4]] = 0.67 * 1.1;
        const double opposed[6] = {0.8, 0.4, 0.1, 0.6, 0.1, 0.15};
        for (int k = 0; k < 6; ++k) q[f.thumbQ[k]] = opposed[k];
        sim_.solvePinchThumb(i + 1, &q);
        f.touch[static_cast<std::size_t>(i)] = q;
    }

    from_ = {open, Eigen::Matrix3d::Identity()};
    last_ = from_;
}

HandLoopPlayer::~HandLoopPlayer() = default;

Eigen::VectorXd HandLoopPlayer::loopJoints(double loopTimeS) const {
    const Fixed& f = *fixed_;
    const double t = std::fmod(std::fmod(loopTimeS, kLoopS) + kLoopS, kLoopS);
    Eigen::VectorXd q = Eigen::VectorXd::Zero(sim_.nq());
    if (t < kFistAt) {
        // Open hand: the fingers spread apart and back.
        for (int i = 0; i < 4; ++i) q[f.fingerQ[i][0]] = (i < 2 ? -0.12 : 0.12) * bump(t, kOpenS);
        q[f.thumbQ[0]] = 0.25 * bump(t, kOpenS);
    } else if (t < kWavesAt) {
        q = sim_.plainFistQ(0.95 * bump(t - kFistAt, kFistS));
    } else if (t < kTouchAt) {
        // Finger waves: each finger curls half a beat after its neighbour,
        // the whole wave fading in and out.
        const double u = t - kWavesAt;
        const double envelope = bump(u, kWavesS);
        for (int i = 0; i < 4; ++i) {
            const double curl = envelope * 0.5 * (1.0 - std::cos(kTwoPi * (u / 1.0 - 0.2 * (i + 1))));
            q[f.fingerQ[i][1]] = 1.2 * curl;
            q[f.fingerQ[i][3]] = 1.3 * curl;
            q[f.fingerQ[i][4]] = 0.67 * 1.3 * curl;
        }
        const double thumbCurl = envelope * 0.5 * (1.0 - std::cos(kTwoPi * u / 1.0));
        q[f.thumbQ[3]] = 0.9 * thumbCurl;
        q[f.thumbQ[5]] = 0.6 * thumbCurl;
    } else if (t < kWristAt) {
        const double u = t - kTouchAt;
        const int i = std::min(3, static_cast<int>(u / kTouchS));
        q = f.touch[static_cast<std::size_t>(i)] * bump(u - i * kTouchS, kTouchS);
    } else {
        // The wrist turns with the fingers loosely curled.
        const double curl = 0.35 * bump(t - kWristAt, kWristS);
        for (int i = 0; i < 4; ++i) {
            q[f.fingerQ[i][1]] = 0.8 * curl;
            q[f.fingerQ[i][3]] = 1.0 * curl;
            q[f.fingerQ[i][4]] = 0.6 * curl;
        }
        q[f.thumbQ[3]] = 0.6 * curl;
    }
    // Fingers are never quite still: a slow, small breathing of every
    // finger, each on its own beat, periodic with the loop.
    for (int i = 0; i < 4; ++i) {
        const double b = 0.04 * (1.0 - std::cos(kTwoPi * (12.0 * t / kLoopS + 0.23 * i)));
        q[f.fingerQ[i][1]] += b;
        q[f.fingerQ[i][3]] += b;
    }
    q[f.thumbQ[3]] += 0.04 * (1.0 - std::cos(kTwoPi * (10.0 * t / kLoopS + 0.6)));
    return q.cwiseMax(f.lower).cwiseMin(f.upper);
}

Eigen::Matrix3d HandLoopPlayer::loopWrist(double loopTimeS) const {
    const double t = std::fmod(std::fmod(loopTimeS, kLoopS) + kLoopS, kLoopS);
    if (t < kWristAt) return Eigen::Matrix3d::Identity();
    // Turning the forearm (about the hand's long axis, model z) and bending
    // the wrist up and down (about the model x axis), back to rest at the end.
    const double u = (t - kWristAt) / kWristS;
    const double turn = 0.6 * std::sin(kTwoPi * u);
    const double bend = 0.35 * std::sin(2.0 * kTwoPi * u) * std::sin(M_PI * u);
    const Eigen::Matrix3d w = (Eigen::AngleAxisd(turn, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(bend, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    return fixed_->mirror * w * fixed_->mirror;
}

bool HandLoopPlayer::perform(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key == "loop") {
        requestedLoop_ = true;
        changed_ = true;
        return true;
    }
    Gesture gesture;
    if (!GesturePlayer::gestureForKey(key, &gesture)) return false;
    // Asking again for what the hand already does changes nothing.
    if (requestedLoop_ || requested_ != gesture) changed_ = true;
    requestedLoop_ = false;
    requested_ = gesture;
    return true;
}

HandLoopPlayer::Motion HandLoopPlayer::motionAt(double timeS) const {
    Motion target;
    if (looping_) {
        target = {loopJoints(timeS), loopWrist(timeS)};
    } else {
        target = {sim_.gestureQ(playing_, fixed_->guided, timeS), Eigen::Matrix3d::Identity()};
    }
    const double s = smoothstep(timeS / kGestureBlendS);
    if (s >= 1.0) return target;
    const Eigen::Quaterniond a(from_.wrist), b(target.wrist);
    return {from_.q + s * (target.q - from_.q), a.slerp(s, b).toRotationMatrix()};
}

glovesim::ReportedFrame HandLoopPlayer::report(const Motion& before, const Motion& now, const Motion& after,
                                               double halfStepS) const {
    const Fixed& f = *fixed_;
    // A hand that holds still reads exactly zero rate, not rounding noise.
    const bool still = before.q == after.q && before.wrist == after.wrist;
    const Simulator::CoilPoses poseBefore = sim_.handFramePoses(before.q);
    const Simulator::CoilPoses poseAfter = sim_.handFramePoses(after.q);
    const Simulator::CoilPoses pose = sim_.handFramePoses(now.q);
    const Eigen::Matrix3d baseT = f.base.transpose();
    const Eigen::Matrix3d toSourceHw = f.sourceMap.transpose() * baseT;  // hand frame -> hardware axes
    // Gravity in the hand frame as it is turned now.
    const Eigen::Vector3d up = now.wrist.transpose() * f.upAtRest;

    glovesim::ReportedFrame out;
    for (int c = 0; c < kFingers; ++c) {
        const Eigen::Vector3d sourcePos = baseT * (pose.pos[c] - f.basePos) - f.bias[c];
        const Eigen::Matrix3d measured = toSourceHw * pose.rot[c] * f.coilMap.transpose();
        // The coil's turn in the world (the hand frame at rest), told in the
        // hand frame of now.
        const Eigen::Vector3d rate =
            still ? Eigen::Vector3d::Zero()
                  : Eigen::Vector3d(now.wrist.transpose() * rateOf(before.wrist * poseBefore.rot[c],
                                                                   after.wrist * poseAfter.rot[c], halfStepS));
        const Eigen::Matrix3d toBody = measured.transpose() * toSourceHw;
        out.coilMm[c] = f.sourceMap.transpose() * sourcePos * 1000.0;
        out.coilQuat[c] = xyzwOf(measured);
        out.accG[c] = toBody * up;
        out.gyroDps[c] = toBody * rate * kRadToDeg;
    }
    // The forearm stays where it is in the world while the hand turns about
    // the wrist (the hand frame's origin).
    const Eigen::Vector3d forearmPos = now.wrist.transpose() * f.forearmPos;
    const Eigen::Matrix3d forearmRot = now.wrist.transpose() * f.forearmRot;
    const Eigen::Matrix3d forearmMeasured = toSourceHw * forearmRot * f.coilMap.transpose();
    out.coilMm[kForearm] = f.sourceMap.transpose() * (baseT * (forearmPos - f.basePos)) * 1000.0;
    out.coilQuat[kForearm] = xyzwOf(forearmMeasured);
    out.accG[kForearm] = forearmMeasured.transpose() * toSourceHw * up;
    out.gyroDps[kForearm].setZero();
    // The transmitter rides on the back of the hand.
    out.txAttitude = xyzwOf(f.handToWorld * now.wrist * f.handToWorld.transpose() * f.txAtRest);
    return out;
}

glovesim::ReportedFrame HandLoopPlayer::frameAt(std::uint32_t frameIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changed_) {
        changed_ = false;
        looping_ = requestedLoop_;
        playing_ = requested_;
        startFrame_ = frameIndex;
        from_ = last_;
    }
    const double t = static_cast<double>(frameIndex - startFrame_) / rateHz_;
    // Rates from the poses a tenth of a frame around this one.
    const double half = 0.1 / rateHz_;
    const Motion now = motionAt(t);
    const glovesim::ReportedFrame frame = report(motionAt(t - half), now, motionAt(t + half), half);
    last_ = now;
    return frame;
}

glovesim::StreamSource HandLoopPlayer::streamSource(std::shared_ptr<HandLoopPlayer> player) {
    return glovesim::reportedFrameSource(player->params_, [player](std::uint32_t frameIndex) {
        return player->frameAt(frameIndex);
    });
}

HandLoopGlove startHandLoopGlove(const std::string& hand, std::uint32_t seed) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    HandLoopGlove g;
    g.player = std::make_shared<HandLoopPlayer>(seedHandTruth(hand), params);
    g.glove = std::make_unique<glovesim::PtyGlove>(
        glovesim::simulatedGloveParams(params, hand == "left" ? 0 : 1, seed));
    g.glove->setStreamSource(HandLoopPlayer::streamSource(g.player));
    if (!g.glove->start()) g.glove.reset();
    return g;
}

}  // namespace calibsim
