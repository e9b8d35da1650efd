/*
 * Places the base relative to the hand model, given the orientation from stage 1. The mean coil
 * positions of the two still windows are rotated, mirrored for a left hand, and compared with
 * where the model has its coils in a neutral and a fist pose; the averaged difference is the base
 * position. With a config, the joint poses are then solved from the measured coils and the
 * comparison is repeated. Knuckles must be placed before the model is loaded, since loading reads
 * the working record. Coil matrices with four rows leave out the thumb, so row k is finger k+1.
 */
#include <zq_calib/stage12.h>

#include "c_locale.h"
#include "stage_rotations.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zq_calib {

namespace {

constexpr double kDefaultDurationS = 1.5;
constexpr double kDefaultMaxVarM2 = 1.0e-6;
// The knuckle span across the palm is this much wider than the fist's index
// to little coil distance, and the knuckles sit at +77, +24, -24 and -68
// hundred-forty-fifths of it.
constexpr double kSpanPerCoilGap = 1.25;
constexpr double kIndexOfSpan = 77.0 / 145.0;
constexpr double kMiddleBehindIndex = 53.0 / 145.0;
constexpr double kRingBehindIndex = 101.0 / 145.0;
// The three gaps are 53, 48 and 44 parts in 145 of the span, so these limits together accept an
// index to little coil distance of about 26.4 to 83.2 mm.
constexpr double kMinKnuckleSpacingMm = 10.0;
constexpr double kMaxKnuckleSpacingMm = 38.0;
// The transmitter sits on the back of the glove: this high above the model.
constexpr double kMinBaseHeightM = 0.05;
constexpr double kMaxBaseHeightM = 0.09;
// Scale and segment ratios (r_pp, r_mp) the refinement fits poses with.
constexpr double kRefineRatios[kFingerCount][2] = {{1.4, 0}, {2.2, 1.3}, {2.2, 1.4}, {2.2, 1.4}, {1.9, 1.15}};

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Uses the orientations of the window's first frame, not a mean. A frame takes 20 numbers, 4 for
// each of 5 fingers; if the recording holds too few, the quaternions are all zero.
void firstFrameQuats(const CalibSession& take, const StaticWindow& w, double out[kFingerCount][4]) {
    const std::size_t at = static_cast<std::size_t>(w.first) * kFingerCount * 4;
    for (int f = 0; f < kFingerCount; ++f)
        for (int c = 0; c < 4; ++c)
            out[f][c] = take.coil_quat_wxyz.size() >= at + 20 ? take.coil_quat_wxyz[at + f * 4 + c] : 0.0;
}

}  // namespace

// Both hands share one pose, because left-hand measurements are mirrored before they are compared
// with the model; the hand is only validated, and other text throws. The vector fits only a model
// with this joint order.
Eigen::VectorXd fist_reference_q(const HandCalibration& record) {
    const std::string hand = lower(record.hand);
    if (hand != "left" && hand != "right") throw std::runtime_error("hand must be left|right, got " + record.hand);
    // The built-in model's joint order: the index, little, middle, ring and
    // thumb chains, each from the palm outwards.
    Eigen::VectorXd q(26);
    q << -0.0929350033402443, 1.4283270835876465, 0, 1.5707963705062866, 1.2255722284317017,  // index
        0.2759124338626862, 1.3314512968063354, 0, 1.4459221363067627, 1.076357364654541,     // little
        0.0486233159899712, 1.5685569047927856, 0, 1.5507947206497192, 1.187803864479065,     // middle
        0.1834199279546738, 1.5244860649108887, 0, 1.5486440658569336, 1.0997955799102783,    // ring
        0.1723495274782181, -0.2322934567928314, 0.3313663303852081, 1.1230214834213257, 0,
        0.2158835828304291;  // thumb
    return q;
}

// A row is one frame, with three position or four quaternion columns per finger. Both matrices are
// changed in place: positions become R p + t, while orientations are only turned by R, as a shift
// does not affect them.
void transform_coil_poses(Eigen::MatrixXd& positions, Eigen::MatrixXd& quaternions, const Eigen::Matrix3d& R,
                          const Eigen::Vector3d& t) {
    for (Eigen::Index i = 0; i < positions.rows(); ++i)
        for (int j = 0; j < kFingerCount; ++j)
            positions.row(i).segment<3>(3 * j) = (R * positions.row(i).segment<3>(3 * j).transpose() + t).transpose();
    for (Eigen::Index i = 0; i < quaternions.rows(); ++i) {
        for (int j = 0; j < kFingerCount; ++j) {
            const Eigen::Matrix3d rq = rot::quat_to_matrix(quaternions(i, 4 * j), quaternions(i, 4 * j + 1),
                                                           quaternions(i, 4 * j + 2), quaternions(i, 4 * j + 3));
            quaternions.row(i).segment<4>(4 * j) = rot::matrix_to_quat(R * rq).transpose();
        }
    }
}

// The offset is treated as a turn in the coil's own frame, measured = bone times a, so multiplying
// by the transpose on the right undoes it; on the left it would act about the base axes instead.
// The thumb's quarter turn has to follow, in the frame that this leaves.
void remove_coil_rot_offsets(Eigen::MatrixXd& quaternions, const double rot_rpy_deg[kFingerCount][3]) {
    Eigen::Matrix3d quarterTurn;  // Rz(+90 degrees): the thumb coil's frame lies turned about its bone
    quarterTurn << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    for (Eigen::Index i = 0; i < quaternions.rows(); ++i) {
        for (int j = 0; j < kFingerCount; ++j) {
            const Eigen::Matrix3d a = rot::from_rpy_deg(rot_rpy_deg[j][0], rot_rpy_deg[j][1], rot_rpy_deg[j][2]);
            const Eigen::Matrix3d rq = rot::quat_to_matrix(quaternions(i, 4 * j), quaternions(i, 4 * j + 1),
                                                           quaternions(i, 4 * j + 2), quaternions(i, 4 * j + 3));
            Eigen::Matrix3d m = rq * a.transpose();
            if (j == 0) m = m * quarterTurn;
            quaternions.row(i).segment<4>(4 * j) = rot::matrix_to_quat(m).transpose();
        }
    }
}

// The call overwrites data, which serves as scratch space. Coil geometry and bone lengths go from
// millimetres to metres here, but coil_offset_pos is passed on unscaled.
Eigen::Matrix<double, 4, 3> model_coil_positions(const kinematics::Model& model, kinematics::Data& data,
                                                 const HandCalibration& record, const Eigen::VectorXd& q) {
    Eigen::Matrix3d rotations[kFingerCount];
    Eigen::Vector3d positions[kFingerCount];
    distal_link_poses(model, data, q, rotations, positions);
    double along[kFingerCount], dorsal[kFingerCount], distal[kFingerCount];
    for (int f = 0; f < kFingerCount; ++f) {
        along[f] = record.coil_along_bone_mm[f] / 1000.0;
        dorsal[f] = record.coil_dorsal_offset_mm[f] / 1000.0;
        distal[f] = record.bone_lengths[f][2] / 1000.0;
    }
    const Eigen::Matrix<double, kFingerCount, 3> coils =
        coil_positions_from_distal(rotations, positions, along, dorsal, distal, record.coil_offset_pos);
    return coils.bottomRows<4>();
}

// Writes only x, and only after the three gaps have passed, so a failure leaves working unchanged;
// y, z and the thumb keep their values. A coil distance of 60 mm gives a span of 75 mm and
// knuckles at 39.8, 12.4, -12.4 and -35.2 mm.
bool place_knuckles_from_fist(const Eigen::Matrix3d& R, const double fist_means[kFingerCount][3], bool left,
                              HandCalibration& working, std::string* error) {
    const Eigen::Matrix<double, 4, 3> coils = rotate_finger_coils(R, fist_means, left);
    const double span = kSpanPerCoilGap * std::abs(coils(0, 0) - coils(3, 0));
    if (!std::isfinite(span) || !(span > 0)) return fail(error, "Stage2 MCP span from fist index/little coils is not a width");
    const double index = kIndexOfSpan * span;
    const double x[4] = {index, index - kMiddleBehindIndex * span, index - kRingBehindIndex * span, index - span};
    for (int k = 0; k < 3; ++k) {
        const double spacingMm = std::abs((x[k + 1] - x[k]) * 1000.0);
        if (!(spacingMm >= kMinKnuckleSpacingMm && spacingMm <= kMaxKnuckleSpacingMm))
            return fail(error, "Stage2 knuckle spacing (mm) outside 10-38 mm");
    }
    for (int k = 0; k < 4; ++k) working.palm_mcp[k + 1][0] = x[k];
    return true;
}

// Mirroring comes after the rotation because x runs across the palm only in the rotated frame. It
// gives a left hand the coordinates of a right one, in which the comparison with the model is
// made.
Eigen::Matrix<double, 4, 3> rotate_finger_coils(const Eigen::Matrix3d& R, const double means[kFingerCount][3],
                                                bool left) {
    Eigen::Matrix<double, 4, 3> out;
    for (int k = 0; k < 4; ++k) {
        Eigen::Vector3d p = R * Eigen::Vector3d(means[k + 1][0], means[k + 1][1], means[k + 1][2]);
        if (left) p.x() = -p.x();
        out.row(k) = p.transpose();
    }
    return out;
}

// The measurements are rotated but not shifted, so model minus measurement is the shift itself. It
// is averaged over four fingers per axis, and both poses count equally: 68 mm open and 72 mm fist
// give 70 mm.
Eigen::Vector3d estimate_base_position(const Eigen::Matrix3d& R, const double open_means[kFingerCount][3],
                                       const double fist_means[kFingerCount][3],
                                       const Eigen::Matrix<double, 4, 3>& model_open,
                                       const Eigen::Matrix<double, 4, 3>& model_fist, const std::string& hand,
                                       bool check) {
    const bool left = lower(hand) == "left";
    const Eigen::Matrix<double, 4, 3> open = rotate_finger_coils(R, open_means, left);
    const Eigen::Matrix<double, 4, 3> fist = rotate_finger_coils(R, fist_means, left);
    Eigen::Vector3d t;
    for (int c = 0; c < 3; ++c) {
        const double openOffset = (model_open.col(c) - open.col(c)).mean();
        const double fistOffset = (model_fist.col(c) - fist.col(c)).mean();
        t[c] = 0.5 * (openOffset + fistOffset);
    }
    if (check && (t.z() < kMinBaseHeightM || t.z() > kMaxBaseHeightM)) {
        char text[160];
        // snprintf takes its decimal sign from the current locale, so the scope object has to be
        // alive while it runs.
        const CLocaleScope cLocale;
        std::snprintf(text, sizeof text,
                      "base t_z=%.1f mm outside %.0f\u2013%.0f mm: the transmitter is not sitting on the back of this "
                      "glove",
                      t.z() * 1000.0, kMinBaseHeightM * 1000.0, kMaxBaseHeightM * 1000.0);
        throw std::runtime_error(text);
    }
    // The estimate was made in mirrored coordinates, so x is flipped back for callers that shift
    // unmirrored poses, as solve_window_pose does.
    if (left) t.x() = -t.x();
    return t;
}

// The order of the steps matters. The bias is added in the transmitter's frame, before the
// rotation; mirroring follows the shift, because t is in unmirrored coordinates; the coil rotation
// offsets come off last, so they apply to the mirrored pose.
Eigen::VectorXd solve_window_pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const HandCalibration& working,
                                  const std::string& hand, KeyframeIkProblem& problem, int max_iterations,
                                  const double means[kFingerCount][3], const double quats[kFingerCount][4],
                                  const Eigen::VectorXd& seed) {
    Eigen::MatrixXd p(1, 15), q(1, 20);
    for (int f = 0; f < kFingerCount; ++f) {
        for (int k = 0; k < 3; ++k) p(0, 3 * f + k) = means[f][k] + working.coil_tx_bias[f][k];
        for (int k = 0; k < 4; ++k) q(0, 4 * f + k) = quats[f][k];
    }
    transform_coil_poses(p, q, R, t);
    // A mirror across the x = 0 plane keeps a quaternion's w and x and negates y and z: a turn
    // about x looks the same, while one about y or z runs the other way.
    if (lower(hand) == "left") {
        for (int f = 0; f < kFingerCount; ++f) {
            p(0, 3 * f) = -p(0, 3 * f);
            q(0, 4 * f + 2) = -q(0, 4 * f + 2);
            q(0, 4 * f + 3) = -q(0, 4 * f + 3);
        }
    }
    remove_coil_rot_offsets(q, working.coil_offset_rpy);
    Eigen::Matrix<double, kFingerCount, 3> positions;
    Eigen::Matrix<double, kFingerCount, 4> orientations;
    for (int f = 0; f < kFingerCount; ++f) {
        positions.row(f) = p.block<1, 3>(0, 3 * f);
        orientations.row(f) = q.block<1, 4>(0, 4 * f);
    }
    return solve_keyframe_ik(problem, positions, orientations, seed, nullptr, max_iterations);
}

// Gives back t unchanged when the model cannot be built or a step throws a standard exception, so
// such a failure costs accuracy but does not fail the stage.
Eigen::Vector3d refine_base_position(const std::string& model_path, const HandCalibration& working,
                                     const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                                     const double open_means[kFingerCount][3], const double open_quats[kFingerCount][4],
                                     const double fist_means[kFingerCount][3], const double fist_quats[kFingerCount][4],
                                     const CalibIkConfig& config, const kinematics::Model& model,
                                     kinematics::Data& data) {
    try {
        const Eigen::VectorXd qNeutral = neutral_q(model);
        const Eigen::VectorXd qFist = fist_reference_q(working);

        HandCalibState state;
        state.calib = working;
        rot::from_eigen(R, state.base_rot);
        for (int k = 0; k < 3; ++k) state.base_pos[k] = t[k];
        for (int f = 0; f < kFingerCount; ++f) {
            state.finger_scale[f] = 1.0;
            state.r_pp[f] = kRefineRatios[f][0];
            state.r_mp[f] = kRefineRatios[f][1];
        }
        CalibHandModel ikModel;
        CalibModelLayout layout;
        if (!build_calib_model(model_path, state, &ikModel, &layout, nullptr)) return t;
        kinematics::Data ikData(ikModel);
        // A copy, so that the rotation weight can be dropped without changing the caller's config;
        // the base estimate compares positions alone.
        CalibIkConfig positionsOnly = config;
        positionsOnly.inner_ik.w_rot = 0.0;
        std::unique_ptr<KeyframeIkProblem> problem;
        build_keyframe_ik(problem, ikModel, ikData, layout, positionsOnly, {"index", "middle", "ring", "little"},
                          false, nullptr, false, false);
        const int cap = std::max(config.inner_ik.max_iters, config.inner_ik.warmup_max_iters);

        const std::string& hand = working.hand;
        const Eigen::VectorXd qOpen =
            solve_window_pose(R, t, working, hand, *problem, cap, open_means, open_quats, qNeutral);
        const Eigen::VectorXd qFist2 =
            solve_window_pose(R, t, working, hand, *problem, cap, fist_means, fist_quats, qFist);
        // The poses were solved on ikModel but are read here by model, so the two have to agree in
        // joint order and count.
        const Eigen::Matrix<double, 4, 3> modelOpen = model_coil_positions(model, data, working, qOpen);
        const Eigen::Matrix<double, 4, 3> modelFist = model_coil_positions(model, data, working, qFist2);
        // With the check on, a height outside the range throws and is caught below, so the first
        // estimate stays.
        return estimate_base_position(R, open_means, fist_means, modelOpen, modelFist, hand, true);
    } catch (const std::exception&) {
        return t;
    }
}

bool run_stage2(const CalibSession& open_take, const CalibSession& fist_take, const HandCalibration& seed,
                const std::string& model_path, const Stage1Result& stage1, const CalibIkConfig* config,
                Stage2Result* out, std::string* error) {
    if (!out) return fail(error, "calib: null out");
    const double duration = config ? config->static_.duration_s : kDefaultDurationS;
    const double maxVar = config ? config->static_.max_pos_var_m2 : kDefaultMaxVarM2;
    // Changes go to a copy, since the seed belongs to the caller. Stage 1's coil rotations replace
    // the seed's, while the seed's bias, bone lengths and coil positions stay in use.
    HandCalibration working = seed;
    std::memcpy(working.base_rotation, stage1.base_rotation, sizeof working.base_rotation);
    std::memcpy(working.coil_offset_rpy, stage1.coil_rot_rpy_deg, sizeof working.coil_offset_rpy);
    const Eigen::Matrix3d R = rot::to_eigen(stage1.base_rotation);

    StaticWindow open, fist;
    if (!find_static_window(open_take.monotonic_ns.data(), open_take.frame_count, open_take.coil_pos_m.data(), &open,
                            error, duration, maxVar))
        return false;
    if (!find_static_window(fist_take.monotonic_ns.data(), fist_take.frame_count, fist_take.coil_pos_m.data(), &fist,
                            error, duration, maxVar))
        return false;
    const bool left = lower(working.hand) == "left";
    if (working.has_palm_mcp && !place_knuckles_from_fist(R, fist.mean_coil_pos, left, working, error)) return false;

    kinematics::Model model = load_calib_model(model_path, working);
    kinematics::Data data(model);
    const Eigen::Matrix<double, 4, 3> modelOpen = model_coil_positions(model, data, working, neutral_q(model));
    const Eigen::Matrix<double, 4, 3> modelFist =
        model_coil_positions(model, data, working, fist_reference_q(working));

    Eigen::Vector3d t;
    try {
        t = estimate_base_position(R, open.mean_coil_pos, fist.mean_coil_pos, modelOpen, modelFist, working.hand, true);
        // Without a config the first estimate is final. With one, it has already passed the height
        // check, so it can stand when the refinement gives up.
        if (config) {
            double openQuats[kFingerCount][4], fistQuats[kFingerCount][4];
            firstFrameQuats(open_take, open, openQuats);
            firstFrameQuats(fist_take, fist, fistQuats);
            t = refine_base_position(model_path, working, R, t, open.mean_coil_pos, openQuats, fist.mean_coil_pos,
                                     fistQuats, *config, model, data);
        }
    } catch (const std::exception& e) {
        return fail(error, e.what());
    }

    // Nothing is written to out before this point, so a false return leaves it as it was. The
    // knuckles are copied even when the seed had none, so readers must test palm_mcp_present.
    std::memcpy(out->base_rotation, stage1.base_rotation, sizeof out->base_rotation);
    for (int k = 0; k < 3; ++k) out->base_pos_m[k] = t[k];
    std::memcpy(out->bone_lengths_mm, working.bone_lengths, sizeof out->bone_lengths_mm);
    std::memcpy(out->coil_rot_rpy_deg, stage1.coil_rot_rpy_deg, sizeof out->coil_rot_rpy_deg);
    out->palm_mcp_present = working.has_palm_mcp;
    std::memcpy(out->palm_mcp_m, working.palm_mcp, sizeof out->palm_mcp_m);
    return true;
}

}  // namespace zq_calib
