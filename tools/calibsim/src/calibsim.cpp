/*
 * Generates calibration captures by posing a known hand and working out what its sensors would
 * report. A gesture and a time give a joint vector, the forward kinematics and coil offsets turn
 * it into coil poses in the hand frame, and recordForJoints carries those back into hardware axes
 * and derives the inertial readings. The capture method repeats this at the frame rate, adding
 * time stamps and noise, and writeCapture passes the result to the NPZ writer. A Simulator is
 * fixed by its HandTruth: the matrices derived from it are built once, in the constructor, and
 * later calls only read them.
 */
#include <calibsim/calibsim.h>
#include <calibsim/hand_fk.h>

#include <zeq/capture_npz_writer.h>
#include <zq_calib/axis_map.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace calibsim {

// Rows follow the finger order thumb to little, columns run proximal, middle, distal. HandTruth
// copies the table byte for byte, so both arrays must keep the same shape and element type.
const double kReferenceBonesMm[kFingers][3] = {
    {45.99272222222222, 39.422333333333334, 32.85194444444445},
    {45.76977777777778, 27.04577777777778, 20.804444444444446},
    {48.66495652173913, 30.96860869565217, 22.120434782608694},
    {47.641478260869576, 30.317304347826088, 21.65521739130435},
    {36.91160493827161, 22.341234567901235, 19.427160493827163},
};

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
// The transmitter's attitude estimate sits 5 degrees off the base roll.
constexpr double kTxRollOffsetDeg = 5.0;
// Half step of the central difference that gives the coil angular rates.
constexpr double kRateStepS = 1e-5;
constexpr const char* kFourFingers[] = {"index", "middle", "ring", "little"};

Eigen::Matrix3d rx(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }
Eigen::Matrix3d ry(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix(); }
Eigen::Matrix3d rz(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

// Turns a vector by roll about X first, then pitch about Y, then yaw about Z, all about fixed
// axes; another order gives a different rotation once two angles are non-zero.
Eigen::Matrix3d rpyDeg(const double rpy[3]) {
    return rz(rpy[2] * kDegToRad) * ry(rpy[1] * kDegToRad) * rx(rpy[0] * kDegToRad);
}

// Eigen's comma initialiser fills row by row whatever the matrix's storage order, so the nine
// values must come in row by row too.
Eigen::Matrix3d rowMajor(const double m[9]) {
    Eigen::Matrix3d r;
    r << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
    return r;
}

// The array ends with w, whereas Eigen's four-number quaternion constructor takes w first; code
// that rebuilds a quaternion from the array has to reorder it, as capture does.
void storeXyzw(const Eigen::Matrix3d& r, double out[4]) {
    const Eigen::Quaterniond q(r);
    out[0] = q.x(), out[1] = q.y(), out[2] = q.z(), out[3] = q.w();
}

}  // namespace

HandTruth::HandTruth() { std::memcpy(bone_lengths_mm, kReferenceBonesMm, sizeof bone_lengths_mm); }

// With scale 1, the index row (total 93.62) and ratios 2.2 and 1.3 give a distal bone of 93.62 /
// 4.5 = 20.80, a middle of 27.05 and a proximal of 45.77, which is the table row again. For the
// thumb, 45.99 + 32.85 = 78.84 split at r_pp 1.4 gives 45.99 and 32.85. The divisor must not be
// zero.
void bonesFromScaleAndRatios(const double reference_mm[3], bool thumb, double scale, double r_pp, double r_mp,
                             double out_mm[3]) {
    if (thumb) {
        const double outer = reference_mm[0] + reference_mm[2];
        out_mm[0] = r_pp * outer * scale / (1.0 + r_pp);
        out_mm[1] = reference_mm[1] * scale;
        out_mm[2] = outer * scale / (1.0 + r_pp);
        return;
    }
    const double distal = (reference_mm[0] + reference_mm[1] + reference_mm[2]) * scale / (1.0 + r_pp + r_mp);
    out_mm[0] = r_pp * distal;
    out_mm[1] = r_mp * distal;
    out_mm[2] = distal;
}

std::string gestureName(Gesture gesture) {
    switch (gesture) {
    case Gesture::OpenStatic: return "open_static";
    case Gesture::FistStatic: return "fist_static";
    case Gesture::RepeatedFist: return "repeated_fist";
    case Gesture::ThumbMotion: return "thumb_motion";
    case Gesture::PinchIndex: return "pinch_index";
    case Gesture::PinchMiddle: return "pinch_middle";
    case Gesture::PinchRing: return "pinch_ring";
    case Gesture::PinchLittle: return "pinch_little";
    }
    return "unknown";
}

struct Simulator::Impl {
    // The hand's own kinematics, not the hand IK's model: a fault in that
    // model must not move the simulated coils with it.
    HandFk fk;
    Eigen::Matrix3d sourceMap;  // hardware source axes -> model axes
    Eigen::Matrix3d coilMap;    // coil body hardware axes -> model coil axes
    Eigen::Matrix3d base;
    std::array<Eigen::Matrix3d, kFingers> offsetRot;
    std::array<int, 6> thumbQ{};

    // Throws std::runtime_error when the built-in axis map does not parse, so a Simulator cannot
    // exist without its maps.
    explicit Impl(const HandTruth& truth) : fk(truth) {
        zq_calib::AxisMap map;
        std::string error;
        if (!zq_calib::AxisMap::from_json_text(zq_calib::kDefaultAxisMapJson, &map, &error))
            throw std::runtime_error("calibsim: built-in axis map: " + error);
        sourceMap = rowMajor(map.R_source_hw_to_urdf);
        coilMap = rowMajor(map.R_coil_body_hw_to_urdf);
        base = rpyDeg(truth.base_rpy_deg);
        for (int f = 0; f < kFingers; ++f) {
            // For the thumb the quarter turn is multiplied on the left, so the configured offset
            // angles act in the already turned coil frame.
            offsetRot[f] = rpyDeg(truth.coil_offset_rpy_deg[f]);
            // The thumb coil's frame is turned a quarter about its bone.
            if (f == 0) offsetRot[f] = rz(-90.0 * kDegToRad) * offsetRot[f];
        }
        // This order is the one in which the six-number thumb arrays in plainFistQ and gestureQ
        // are written; changing it here alone would send their angles to the wrong joints.
        const char* roles[6] = {"abduction", "proximal", "roll", "middle", "middle_roll", "distal"};
        for (int k = 0; k < 6; ++k) thumbQ[k] = fk.q_index(std::string("thumb_") + roles[k] + "_joint");
    }
};

// The side is checked here once, so the rest of the class can treat a hand that is not "left" as
// right. The check runs after Impl is built, so a failure in there is thrown first.
Simulator::Simulator(const HandTruth& truth) : truth_(truth), impl_(std::make_unique<Impl>(truth)) {
    if (truth.hand != "left" && truth.hand != "right")
        throw std::invalid_argument("calibsim: hand must be left or right");
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Simulator::~Simulator() = default;

int Simulator::nq() const { return HandFk::kJointCount; }

int Simulator::q_index(const std::string& joint) const { return impl_->fk.q_index(joint); }

const HandFk& Simulator::handFk() const { return impl_->fk; }

// Scales every angle linearly with curl: at 0.5 the proximal joints stand at 0.725 rad, the middle
// at 0.775 and the distal at about 0.52. The angles are not clamped to the joint limits.
Eigen::VectorXd Simulator::plainFistQ(double curl) const {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(nq());
    for (const char* word : kFourFingers) {
        const std::string w(word);
        q[q_index(w + "_proximal_joint")] = 1.45 * curl;
        q[q_index(w + "_middle_joint")] = 1.55 * curl;
        q[q_index(w + "_distal_joint")] = 0.67 * 1.55 * curl;
    }
    const double thumb[6] = {0.17, -0.23, 0.33, 1.12, 0.0, 0.22};
    for (int k = 0; k < 6; ++k) q[impl_->thumbQ[k]] = thumb[k] * curl;
    return q;
}

Simulator::CoilPoses Simulator::handFramePoses(const Eigen::VectorXd& q) const {
    const HandFk::Posed posed = impl_->fk.pose(q);
    CoilPoses poses;
    const bool left = truth_.hand == "left";
    const Eigen::Matrix3d mirror = Eigen::Vector3d(-1, 1, 1).asDiagonal();
    for (int f = 0; f < kFingers; ++f) {
        const HandFk::Pose& frame = posed.coil[f];
        const Eigen::Vector3d offset(truth_.coil_offset_pos_m[f][0], truth_.coil_offset_pos_m[f][1],
                                     truth_.coil_offset_pos_m[f][2]);
        // The position offset is taken along the coil frame's axes before the rotation offset is
        // applied, so changing the offset angles turns the coil but does not move it.
        Eigen::Vector3d p = frame.pos + frame.rot * offset;
        Eigen::Matrix3d r = frame.rot * impl_->offsetRot[f];
        // The kinematics and offsets are worked out as a right hand and reflected last. The
        // rotation is multiplied by the mirror on both sides: once would leave a determinant of
        // -1, which no quaternion can represent, while twice gives a proper rotation again.
        if (left) {
            p = mirror * p;
            r = mirror * r * mirror;
        }
        poses.pos[f] = p;
        poses.rot[f] = r;
    }
    return poses;
}

// Tips stay in the right-hand model frame even for a left hand. Distances between tips are the
// same in both, which is all the pinch solve needs.
std::array<Eigen::Vector3d, kFingers> Simulator::tipPositions(const Eigen::VectorXd& q) const {
    const HandFk::Posed posed = impl_->fk.pose(q);
    std::array<Eigen::Vector3d, kFingers> tips;
    for (int f = 0; f < kFingers; ++f) tips[f] = posed.tip[f].pos;
    return tips;
}

// The partner is a finger number from 1 (index) to 4 (little). Only the thumb joints of q change,
// and their values on entry are the starting point. The target may lie out of reach, so the
// returned distance is what tells whether the tips met.
double Simulator::solvePinchThumb(int partner, Eigen::VectorXd* q) const {
    // Damped Gauss-Newton on the six thumb joints, numerical Jacobian, joints
    // kept inside their limits.
    constexpr int kMaxIters = 60;
    constexpr double kStep = 1e-7;
    constexpr double kDamping = 1e-6;
    const auto& lo = impl_->fk.lower();
    const auto& hi = impl_->fk.upper();
    auto gap = [&](const Eigen::VectorXd& x) {
        const auto tips = tipPositions(x);
        return Eigen::Vector3d(tips[0] - tips[partner]);
    };
    Eigen::Vector3d r = gap(*q);
    for (int it = 0; it < kMaxIters && r.norm() > 1e-9; ++it) {
        Eigen::Matrix<double, 3, 6> jac;
        for (int k = 0; k < 6; ++k) {
            Eigen::VectorXd x = *q;
            // A forward difference: one joint is nudged by 1e-7 rad and the change of the gap
            // divided by that. The nudged copy is not held to the limits.
            x[impl_->thumbQ[k]] += kStep;
            jac.col(k) = (gap(x) - r) / kStep;
        }
        // Three gap coordinates against six joints leave the Jacobian product with rank 3 at most,
        // so it cannot be inverted by itself. The damping makes the system solvable and favours
        // small joint steps.
        const Eigen::Matrix<double, 6, 6> h =
            jac.transpose() * jac + kDamping * Eigen::Matrix<double, 6, 6>::Identity();
        const Eigen::Matrix<double, 6, 1> step = -h.ldlt().solve(jac.transpose() * r);
        for (int k = 0; k < 6; ++k) {
            const int i = impl_->thumbQ[k];
            (*q)[i] = std::clamp((*q)[i] + step[k], lo[i], hi[i]);
        }
        const Eigen::Vector3d next = gap(*q);
        // The gap has stopped changing, for instance because joints sit at their limits, so
        // further iterations would gain nothing.
        if ((r - next).norm() < 1e-12) {
            r = next;
            break;
        }
        r = next;
    }
    return r.norm();
}

// Depends only on its arguments, with no state kept between calls, so it can be sampled at any
// time in any order. That includes slightly negative times, which record asks for at t = 0.
Eigen::VectorXd Simulator::gestureQ(Gesture gesture, const GestureOptions& options, double t) const {
    constexpr double kTwoPi = 6.283185307179586;
    // A fist_q whose size is not the joint count, such as the empty default, falls back to the
    // plain fist; only then does fist_curl count.
    const Eigen::VectorXd fist = options.fist_q.size() == nq() ? options.fist_q : plainFistQ(options.fist_curl);
    switch (gesture) {
    case Gesture::OpenStatic: return Eigen::VectorXd::Zero(nq());
    case Gesture::FistStatic: return fist;
    case Gesture::RepeatedFist: {
        // The guide has the user hold the fist of the step before until the
        // capture starts, so the clenching opens from the fist first.
        const double s = options.clench_depth * 0.5 * (1.0 + std::cos(kTwoPi * options.clench_hz * t));
        // At 1 Hz and full depth, s is 1 at t = 0, 0.5 at 0.25 s and 0 at 0.5 s, where the hand is
        // open.
        return s * fist;
    }
    case Gesture::ThumbMotion: {
        Eigen::VectorXd q = Eigen::VectorXd::Zero(nq());
        const double w = kTwoPi * options.clench_hz * t;
        // The joints swing at different multiples of the base frequency, so the whole thumb pose
        // repeats only after ten cycles and a capture of a few seconds covers many joint
        // combinations.
        const double thumb[6] = {0.3 + 0.35 * std::sin(w),       0.15 * std::sin(0.7 * w),
                                 0.25 * std::sin(0.5 * w),       0.7 + 0.5 * std::sin(w + 0.4),
                                 0.1 * std::sin(1.3 * w),        0.5 + 0.4 * std::sin(w + 0.9)};
        for (int k = 0; k < 6; ++k) q[impl_->thumbQ[k]] = thumb[k];
        return q;
    }
    case Gesture::PinchIndex:
    case Gesture::PinchMiddle:
    case Gesture::PinchRing:
    case Gesture::PinchLittle: {
        // Relies on the pinch values standing together in the enum in finger order. PinchRing
        // gives 1 + 6 - 4 = 3, and kFourFingers[2] is "ring".
        const int partner = 1 + static_cast<int>(gesture) - static_cast<int>(Gesture::PinchIndex);
        const std::string word = kFourFingers[partner - 1];
        // The partner bends far enough for the thumb to reach it, and
        // breathes slowly so the pinch is not one single pose.
        const double bend = 1.0 + 0.05 * std::sin(kTwoPi * 0.5 * t);
        Eigen::VectorXd q = Eigen::VectorXd::Zero(nq());
        q[q_index(word + "_proximal_joint")] = 0.9 * bend;
        q[q_index(word + "_middle_joint")] = 1.1 * bend;
        q[q_index(word + "_distal_joint")] = 0.67 * 1.1 * bend;
        // The thumb has more joints than the tip has coordinates: every solve
        // starts from the same opposed thumb so the pose moves smoothly in t.
        const double opposed[6] = {0.8, 0.4, 0.1, 0.6, 0.1, 0.15};
        for (int k = 0; k < 6; ++k) q[impl_->thumbQ[k]] = opposed[k];
        solvePinchThumb(partner, &q);
        return q;
    }
    }
    return Eigen::VectorXd::Zero(nq());
}

// Evaluates the gesture 10 microseconds either side of t so that recordForJoints can difference
// the poses; for a pinch this means three separate thumb solves.
zeq::CalibCaptureRecord Simulator::record(Gesture gesture, const GestureOptions& options, double t) const {
    return recordForJoints(gestureQ(gesture, options, t - kRateStepS), gestureQ(gesture, options, t),
                           gestureQ(gesture, options, t + kRateStepS), kRateStepS, options.phase_id);
}

zeq::CalibCaptureRecord Simulator::recordForJoints(const Eigen::VectorXd& qBefore, const Eigen::VectorXd& q,
                                                   const Eigen::VectorXd& qAfter, double halfStepS,
                                                   std::int32_t phaseId) const {
    // A hand that holds still reads exactly zero rate, not rounding noise.
    const bool still = qBefore == qAfter;
    const CoilPoses before = handFramePoses(qBefore);
    const CoilPoses after = handFramePoses(qAfter);
    const CoilPoses now = handFramePoses(q);
    const Impl& m = *impl_;
    const Eigen::Matrix3d baseT = m.base.transpose();
    const Eigen::Vector3d basePos(truth_.base_pos_m[0], truth_.base_pos_m[1], truth_.base_pos_m[2]);
    const Eigen::Vector3d up(truth_.up_hand[0], truth_.up_hand[1], truth_.up_hand[2]);

    zeq::CalibCaptureRecord rec;
    rec.phase_id = phaseId;
    for (int f = 0; f < kFingers; ++f) {
        const Eigen::Vector3d bias(truth_.coil_tx_bias_m[f][0], truth_.coil_tx_bias_m[f][1],
                                   truth_.coil_tx_bias_m[f][2]);
        // The calibration maps p -> R (p + bias) + t; undo it, then the axis map.
        const Eigen::Vector3d sourcePos = baseT * (now.pos[f] - basePos) - bias;
        // Converts metres to millimetres. The transpose stands in for the inverse of the axis map,
        // which holds only while the map is orthonormal.
        const Eigen::Vector3d hwPosMm = m.sourceMap.transpose() * sourcePos * 1000.0;
        // The left factors undo the source map and base rotation, the right one changes the coil's
        // own axes, so the result turns coil body hardware axes into source hardware axes.
        const Eigen::Matrix3d measured = m.sourceMap.transpose() * baseT * now.rot[f] * m.coilMap.transpose();
        const Eigen::AngleAxisd turn(after.rot[f] * before.rot[f].transpose());
        // The turn from the earlier to the later pose, in hand-frame axes, is divided by the whole
        // interval: 2e-5 rad over 2e-5 s is 1 rad/s, about 57.3 degrees per second. The angle
        // comes out between 0 and pi, so the interval must be short enough for less than half a
        // turn.
        const Eigen::Vector3d rateHand =
            still ? Eigen::Vector3d::Zero() : Eigen::Vector3d(turn.axis() * turn.angle() / (2.0 * halfStepS));
        // Hand-frame vectors into the coil body's hardware axes.
        const Eigen::Matrix3d toBody = measured.transpose() * m.sourceMap.transpose() * baseT;
        // Inside toBody the base rotation and source map cancel, leaving the coil map times the
        // inverse coil rotation, so the inertial readings do not depend on the base transform.
        const Eigen::Vector3d gyro = toBody * rateHand * kRadToDeg;
        const Eigen::Vector3d acc = toBody * up.normalized();
        for (int k = 0; k < 3; ++k) {
            rec.coil_pos_mm[f][k] = hwPosMm[k];
            rec.imu_gyro_dps[f][k] = gyro[k] + truth_.gyro_bias_dps[f][k];
            rec.imu_acc_g[f][k] = acc[k];
        }
        storeXyzw(measured, rec.coil_quat_xyzw[f]);
        rec.coil_valid[f] = 1;
        rec.imu_valid[f] = 1;
    }
    // Depends on the truth alone, so it is the same in every record. The default roll of 8 and yaw
    // of 7 give -13 degrees about X, then 7 about Y; pitch does not enter.
    const Eigen::Matrix3d tx =
        ry(truth_.base_rpy_deg[2] * kDegToRad) * rx(-(truth_.base_rpy_deg[0] + kTxRollOffsetDeg) * kDegToRad);
    storeXyzw(tx, rec.tx_ahrs_quat_xyzw);
    rec.tx_ahrs_valid = 1;
    return rec;
}

std::vector<zeq::CalibCaptureRecord> Simulator::capture(Gesture gesture, const GestureOptions& options) const {
    const int n = std::max(1, static_cast<int>(std::llround(options.duration_s * options.rate_hz)));
    // A read batch is stamped once, after its last frame was decoded.
    std::vector<int> batchEnds(static_cast<std::size_t>(n));
    // With stamp_batches {2, 3}, frames 0 and 1 get end index 1, frames 2 to 4 get 4, and the
    // sizes then start over. Sizes below 1 count as 1 so the loop advances, and the last batch is
    // cut at the final frame.
    for (int first = 0, b = 0; first < n; ++b) {
        const int size = options.stamp_batches.empty()
                             ? 1
                             : std::max(1, options.stamp_batches[static_cast<std::size_t>(b) % options.stamp_batches.size()]);
        const int last = std::min(n - 1, first + size - 1);
        for (int i = first; i <= last; ++i) batchEnds[static_cast<std::size_t>(i)] = last;
        first = last + 1;
    }
    std::vector<zeq::CalibCaptureRecord> records;
    records.reserve(static_cast<std::size_t>(n));
    // Reseeded for each capture, so the same truth, gesture and options give the same noise again.
    std::mt19937 rng(truth_.noise_seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < n; ++i) {
        zeq::CalibCaptureRecord rec = record(gesture, options, i / options.rate_hz);
        rec.seq = i;
        // The stamp follows the batch end while the pose follows the frame's own time. In a batch
        // of three at 120 Hz, frame 0 is posed at 0 s but stamped 2 / 120 s after the start, at
        // 5,016,666,667 ns by default.
        rec.monotonic_ns = options.start_ns + std::llround(batchEnds[static_cast<std::size_t>(i)] / options.rate_hz * 1e9);
        for (int f = 0; f < kFingers; ++f) {
            // Skipped when off, which keeps the exact quaternion free of a round trip through a
            // matrix. Switching it on draws three extra numbers per finger and so shifts the
            // random sequence for the noise that follows.
            if (truth_.rot_noise_rad > 0) {
                const Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
                const Eigen::Quaterniond q(rec.coil_quat_xyzw[f][3], rec.coil_quat_xyzw[f][0],
                                           rec.coil_quat_xyzw[f][1], rec.coil_quat_xyzw[f][2]);
                // The random turn is multiplied on the right, so it acts about the coil's own
                // axes.
                const Eigen::Matrix3d noisy =
                    q.toRotationMatrix() * Eigen::AngleAxisd(truth_.rot_noise_rad * v.norm(), v.normalized()).toRotationMatrix();
                storeXyzw(noisy, rec.coil_quat_xyzw[f]);
            }
            for (int k = 0; k < 3; ++k) {
                // These draws happen even at zero deviation, so changing one of the three levels
                // leaves the random numbers behind the other two as they were.
                rec.coil_pos_mm[f][k] += truth_.pos_noise_m * 1000.0 * normal(rng);
                rec.imu_gyro_dps[f][k] += truth_.gyro_noise_dps * normal(rng);
                rec.imu_acc_g[f][k] += truth_.acc_noise_g * normal(rng);
            }
        }
        records.push_back(rec);
    }
    return records;
}

// A hand other than "left" or "right" surfaces as an exception from the Simulator constructor, not
// through error.
bool writeCapture(const QString& path, const HandTruth& truth, Gesture gesture, const GestureOptions& options,
                  QString* error) {
    const Simulator sim(truth);
    return zeq::writeCaptureNpz(path, QString::fromStdString(truth.hand),
                                QString::fromStdString(gestureName(gesture)), sim.capture(gesture, options), error);
}

}  // namespace calibsim
