/*
 * Turns a URDF hand into a model whose knuckles, bone lengths and coil frames follow a calibration
 * state, and reads distal link and coil poses back from such models. A URDF is parsed once per key
 * and kept as the reference; build_calib_model copies it, records joint and frame ids in a layout,
 * adds one coil frame per finger and places the fingers. Later updates rewrite placements through
 * that layout, so model, layout and reference must belong together. Bone lengths and segment
 * tables are in millimetres, model placements in metres.
 */
#include <zq_calib/calib_model.h>

#include <zq_ik/urdf.h>

#include <kinematics/urdf.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace zq_calib {

namespace {

// The position in this list is the finger index of the per-finger arrays, and the text is the
// prefix of the URDF joint and frame names. Reordering it would attach calibration values to the
// wrong fingers.
constexpr const char* kFingerNames[kFingerCount] = {"thumb", "index", "middle", "ring", "little"};
// A marker rather than a path: cached_hand_model compares the key with it and then parses the
// built-in URDF text instead of opening a file.
constexpr char kBuiltinKey[] = "embedded://zelora.urdf";
constexpr int kThumb = 0;
// A segment total or ratio at or below this cannot shape a finger.
constexpr double kMinPositive = 1e-12;
// Below this length a placement has no direction to keep.
constexpr double kMinDirectionM = 1e-9;
// Joints whose URDF limits coincide are left free over a full turn.
constexpr double kEqualLimitsRad = 1e-10;
constexpr double kPi = 3.141592653589793;
constexpr double kMmPerM = 1000.0;

std::string name(int finger, const char* suffix) { return std::string(kFingerNames[finger]) + suffix; }

// Index 0 is refused just like an unknown name. build_calib_model matches the start of this
// message to turn the exception into a false return, so rewording it changes how callers see the
// error.
kinematics::JointIndex requireJoint(const kinematics::Model& model, const std::string& joint) {
    const auto id = model.findJoint(joint);
    if (!id || *id == 0) throw std::runtime_error("URDF missing joint: " + joint);
    return *id;
}

// Coil frame translation in the distal bone's axes: the coil sits along_bone
// back from the tip end of the effective distal segment, dorsal_offset off
// the bone, then moved by the calibrated offset and the solver's correction.
Eigen::Vector3d coilTranslation(const HandCalibState& state, double distalMm, int finger) {
    const HandCalibration& c = state.calib;
    const double d = c.coil_dorsal_offset_mm[finger] / kMmPerM;
    // A 25 mm distal segment with the coil 10 mm back from the tip gives z = 0.015 m.
    const double z = distalMm / kMmPerM - c.coil_along_bone_mm[finger] / kMmPerM;
    // The dorsal direction is x for the thumb and y for the other fingers.
    // coil_positions_from_distal uses the same convention, and the two have to stay in step.
    const Eigen::Vector3d base = finger == kThumb ? Eigen::Vector3d(d, 0, z) : Eigen::Vector3d(0, d, z);
    // Offset and correction are added without a unit conversion, so both are in metres, unlike the
    // millimetre fields above.
    const Eigen::Vector3d offset(c.coil_offset_pos[finger][0] + state.coil_pos_delta[finger][0],
                                 c.coil_offset_pos[finger][1] + state.coil_pos_delta[finger][1],
                                 c.coil_offset_pos[finger][2] + state.coil_pos_delta[finger][2]);
    return base + offset;  // identity rotation: R * o == o
}

// Positions are in metres and replace the translation alone, so the joint keeps its rotation. With
// has_palm_mcp unset, the model keeps whatever knuckle translations it already holds.
void writeKnuckles(CalibHandModel& model, const CalibModelLayout& layout, const HandCalibState& state) {
    if (!state.calib.has_palm_mcp) return;
    for (int f = 0; f < kFingerCount; ++f) {
        const auto& p = state.calib.palm_mcp[f];
        model.jointPlacement(static_cast<kinematics::JointIndex>(layout.abduction_joint_id[f])).translation =
            Eigen::Vector3d(p[0], p[1], p[2]);
    }
}

// Picks the branch by the largest component that can be recovered reliably, so the divisor s stays
// well away from zero; s is four times that component. A half turn about x has diagonal (1, -1,
// -1) and trace -1: the second branch gets s = 4 and x = 1, with the rest 0. The sign is not
// normalised, so w can come out negative outside the first branch.
Eigen::Vector4d quaternionWxyz(const Eigen::Matrix3d& r) {
    Eigen::Vector4d q;
    const double trace = r.trace();
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        q << 0.25 * s, (r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s;
    } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
        q << (r(2, 1) - r(1, 2)) / s, 0.25 * s, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s;
    } else if (r(1, 1) > r(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
        q << (r(0, 2) - r(2, 0)) / s, (r(0, 1) + r(1, 0)) / s, 0.25 * s, (r(1, 2) + r(2, 1)) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
        q << (r(1, 0) - r(0, 1)) / s, (r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, 0.25 * s;
    }
    // Takes out the scale error left by a matrix that is not exactly orthonormal; a norm near zero
    // is left undivided.
    const double n = q.norm();
    if (n > 1e-12) q /= n;
    return q;
}

// Frame poses follow from joint poses, hence this order. The functions here that read
// data.framePoses come through this helper, while forward_kinematics runs the first step alone.
void poseFrames(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q) {
    kinematics::forwardKinematics(model, data, q);
    kinematics::updateFramePlacements(model, data);
}

}  // namespace

// ---- model cache ---------------------------------------------------------

const kinematics::Model& cached_hand_model(const std::string& urdf_key) {
    static std::mutex mutex;
    // Models sit behind unique_ptr and are not erased, so the references handed out stay valid
    // when the map grows and rehashes.
    static std::unordered_map<std::string, std::unique_ptr<const kinematics::Model>> cache;
    // An empty key and the built-in key share one entry.
    const std::string key = urdf_key.empty() ? std::string(kBuiltinKey) : urdf_key;
    // Held through the build: a second caller waits rather than builds again.
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(key); it != cache.end()) return *it->second;
    // The entry is inserted after the build has succeeded. If parsing throws, the cache is
    // unchanged and the next call tries again.
    auto model = std::make_unique<const kinematics::Model>(
        key == kBuiltinKey ? kinematics::buildModelFromUrdf(zq_ik::kBuiltinHandUrdf)
                           : kinematics::buildModelFromUrdfFile(key));
    // Entries are keyed by the text of the path, so a URDF file that changes on disk is not read
    // again under the same key.
    return *cache.emplace(key, std::move(model)).first->second;
}

// Works on its own copy, which leaves the cached model untouched. Bone lengths are taken directly
// from the calibration, without the scale and ratios that build_calib_model applies, and no coil
// frames are added.
kinematics::Model load_calib_model(const std::string& urdf_key, const HandCalibration& calibration) {
    kinematics::Model model = cached_hand_model(urdf_key);
    if (calibration.has_palm_mcp) {
        for (int f = 0; f < kFingerCount; ++f) {
            const auto joint = model.findJoint(name(f, "_abduction_joint"));
            // A hand without this joint keeps its URDF knuckle, whereas a missing middle or distal
            // joint below throws.
            if (!joint || *joint == 0) continue;
            const auto& p = calibration.palm_mcp[f];
            model.jointPlacement(*joint).translation = Eigen::Vector3d(p[0], p[1], p[2]);
        }
    }
    for (int f = 0; f < kFingerCount; ++f) {
        const double* bones = calibration.bone_lengths[f];
        // A bone's length is carried by the placement at its far end: bones[0] goes to the middle
        // joint, bones[1] to the distal joint and bones[2] to the tip frames.
        auto& middle = model.jointPlacement(requireJoint(model, name(f, "_middle_joint"))).translation;
        middle = set_length_keep_direction(middle, bones[0] / kMmPerM);
        auto& distal = model.jointPlacement(requireJoint(model, name(f, "_distal_joint"))).translation;
        distal = set_length_keep_direction(distal, bones[1] / kMmPerM);
        // A URDF may have either tip frame, both or neither; those found get the same distal
        // length.
        for (const char* suffix : {"_tip_joint", "_tip_link"}) {
            if (const auto frame = model.findFrame(name(f, suffix))) {
                auto& t = model.framePlacement(*frame).translation;
                t = set_length_keep_direction(t, bones[2] / kMmPerM);
            }
        }
    }
    return model;
}

// ---- solver geometry state -----------------------------------------------

ScaleRatio scale_ratio_from_bones(const double bones[3], const double reference[3], bool thumb) {
    // Expresses three bone lengths as one overall scale against the reference plus proportions
    // relative to the distal bone. Bones of 44, 27.5 and 22 mm against 40, 25 and 20 mm give scale
    // 93.5 / 85 = 1.1, r_pp = 2 and r_mp = 1.25.
    const double refTotal = reference[0] + reference[1] + reference[2];
    if (refTotal <= kMinPositive) throw std::runtime_error("seed bone total must be positive");
    ScaleRatio out;
    out.scale = (bones[0] + bones[1] + bones[2]) / refTotal;
    // Without a distal bone there is nothing to take proportions against:
    // typical proportions of an adult hand stand in.
    const bool noDistal = bones[2] <= kMinPositive;
    if (thumb) {
        out.r_pp = noDistal ? 1.4 : bones[0] / bones[2];
        // effective_segments scales the thumb's middle bone directly and does not read its r_mp.
        out.r_mp = 0.0;
    } else {
        out.r_pp = noDistal ? 2.2 : bones[0] / bones[2];
        out.r_mp = noDistal ? 1.3 : bones[1] / bones[2];
    }
    return out;
}

// The seed's bone lengths stay in s.calib as the reference, and the staged lengths enter as scale
// and ratios. With positive bones, effective_segments gives the staged lengths back for the four
// fingers; for the thumb it keeps their total, while the middle bone is the seed's one scaled.
HandCalibState make_hand_calib_state(const StagedCalib& staged) {
    HandCalibState s;
    s.calib = staged.seed;
    // Each copy takes its size from the destination, so source and destination arrays must keep
    // the same element type and extent. The base pose is stored both in calib and in the state
    // itself, and the two start out equal.
    std::memcpy(s.calib.base_rotation, staged.base_rot, sizeof s.calib.base_rotation);
    std::memcpy(s.calib.base_position, staged.base_pos, sizeof s.calib.base_position);
    std::memcpy(s.base_rot, staged.base_rot, sizeof s.base_rot);
    std::memcpy(s.base_pos, staged.base_pos, sizeof s.base_pos);
    std::memcpy(s.calib.coil_offset_rpy, staged.coil_offset_rot_rpy, sizeof s.calib.coil_offset_rpy);
    std::memcpy(s.calib.coil_offset_pos, staged.coil_offset_pos, sizeof s.calib.coil_offset_pos);
    for (int f = 0; f < kFingerCount; ++f) {
        // The second argument is the seed's length, not the staged one. Swapping them would invert
        // the scale.
        const ScaleRatio sr = scale_ratio_from_bones(staged.bone_lengths[f], s.calib.bone_lengths[f], f == kThumb);
        s.finger_scale[f] = sr.scale;
        s.r_pp[f] = sr.r_pp;
        s.r_mp[f] = sr.r_mp;
    }
    return s;
}

// ---- calibrated model and layout -----------------------------------------

SegmentTable effective_segments(const HandCalibState& state) {
    // Entries are proximal, middle and distal length in millimetres. Each finger's total is its
    // seed total times finger_scale; the ratios merely share it out.
    SegmentTable seg{};
    for (int f = 0; f < kFingerCount; ++f) {
        const double* b = state.calib.bone_lengths[f];
        const double s = state.finger_scale[f];
        const double p = state.r_pp[f];
        if (b[0] + b[1] + b[2] <= kMinPositive) throw std::runtime_error("seed bone total must be positive");
        if (f == kThumb) {
            // The thumb's middle bone keeps its length; proximal and distal
            // share their sum by the ratio.
            if (p <= kMinPositive) throw std::runtime_error("thumb r_pp must be positive");
            // The middle bone still follows the scale, it just takes no part in the ratio. A seed
            // of 40, 30 and 25 mm with scale 1 and r_pp 1.6 gives outer = 65, so distal 65 / 2.6 =
            // 25 and proximal 40.
            const double outer = (b[0] + b[2]) * s;
            seg[f] = {p * outer / (1.0 + p), b[1] * s, outer / (1.0 + p)};
        } else {
            const double m = state.r_mp[f];
            if (p <= kMinPositive || m <= kMinPositive) throw std::runtime_error("r_pp and r_mp must be positive");
            // The total is split into 1 + p + m parts of one distal length each. A seed of 40, 25
            // and 20 mm with scale 1.1, p = 2 and m = 1.25 gives d = 93.5 / 4.25 = 22, hence 44,
            // 27.5 and 22 mm.
            const double d = (b[0] + b[1] + b[2]) * s / (1.0 + p + m);
            seg[f] = {p * d, m * d, d};
        }
    }
    return seg;
}

// Scales v to the given length, so (0, 3, 4) at length 10 becomes (0, 6, 8). A vector too short to
// have a direction becomes one along +z. A length of zero discards the direction, which is one
// more reason to start from the reference rather than from an earlier result.
Eigen::Vector3d set_length_keep_direction(const Eigen::Vector3d& v, double length) {
    const double n = v.norm();
    return n > kMinDirectionM ? Eigen::Vector3d(v / n * length) : Eigen::Vector3d(0, 0, length);
}

// The layout is assigned at the very end, so a failure leaves the caller's layout as it was. The
// model is overwritten early and may be partly built after a false return, so it must not be used
// then.
bool build_calib_model(const std::string& urdf_key, const HandCalibState& state, CalibHandModel* model,
                       CalibModelLayout* layout, std::string* error) {
    auto fail = [error](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (!model || !layout) return fail("null model/layout");
    // Runs before the model is touched and outside the try block, so an unusable bone total or
    // ratio reaches the caller as an exception, not as a false return.
    const SegmentTable seg = effective_segments(state);
    const kinematics::Model& reference = cached_hand_model(urdf_key);
    *model = reference;
    CalibModelLayout out;
    try {
        // Ids are resolved in the fresh copy before any coil frame is added, so the same id names
        // the same joint or frame in the reference. place_finger relies on this.
        for (int f = 0; f < kFingerCount; ++f) {
            out.abduction_joint_id[f] = static_cast<std::int64_t>(requireJoint(*model, name(f, "_abduction_joint")));
            out.middle_joint_id[f] = static_cast<std::int64_t>(requireJoint(*model, name(f, "_middle_joint")));
            out.distal_joint_id[f] = static_cast<std::int64_t>(requireJoint(*model, name(f, "_distal_joint")));
            // Pass 0 handles the tip joint frame and pass 1 the tip link frame. A missing one is
            // no error: its flag stays false and its id is a placeholder 0, so the flag must be
            // tested before the id is used.
            for (int tip = 0; tip < 2; ++tip) {
                const auto frame = model->findFrame(name(f, tip == 0 ? "_tip_joint" : "_tip_link"));
                (tip == 0 ? out.has_tip_joint_frame : out.has_tip_link_frame)[f] = frame.has_value();
                (tip == 0 ? out.tip_joint_frame_id : out.tip_link_frame_id)[f] =
                    frame ? static_cast<std::int64_t>(*frame) : 0;
            }
        }
        // Needs the abduction joint ids collected by the loop above.
        writeKnuckles(*model, out, state);
        for (int f = 0; f < kFingerCount; ++f) {
            const auto distalLink = model->findFrame(name(f, "_distal_link"));
            if (!distalLink) return fail("URDF missing frame: " + name(f, "_distal_link"));
            // The coil frame hangs on the distal joint, so its placement is relative to that
            // joint. Identity is a starting value that place_finger replaces.
            kinematics::Frame coil{name(f, "_coil_frame"),
                                   static_cast<kinematics::JointIndex>(out.distal_joint_id[f]), *distalLink,
                                   kinematics::Placement::identity(), kinematics::FrameType::Operational};
            // The id has to be stored before place_finger runs, because that function finds the
            // coil frame through the layout.
            out.coil_frame_id[f] = static_cast<std::int32_t>(model->addFrame(coil));
            place_finger(*model, out, reference, state, seg, f);
        }
        out.nq = model->nq();
        // The layout holds a single q index per joint, which fits a model where each joint has one
        // position and one velocity entry.
        if (model->nq() != model->nv()) return fail("hand URDF nq!=nv; calib IK assumes all-revolute");
        // This order fixes the meaning of thumb_q and of what finger_q_indices returns for the
        // thumb. The thumb has six joints here, the other fingers five.
        static constexpr const char* kThumbRoles[6] = {"abduction", "proximal", "roll",
                                                       "middle",    "middle_roll", "distal"};
        for (int r = 0; r < 6; ++r) {
            out.thumb_q[r] = joint_q_index(*model, std::string("thumb_") + kThumbRoles[r] + "_joint");
        }
        // The four-finger arrays leave out the thumb, so finger f is stored at f - 1: index at 0,
        // little at 3.
        for (int f = 1; f < kFingerCount; ++f) {
            out.abduction_q[f - 1] = joint_q_index(*model, name(f, "_abduction_joint"));
            out.proximal_q[f - 1] = joint_q_index(*model, name(f, "_proximal_joint"));
            out.roll_q[f - 1] = joint_q_index(*model, name(f, "_roll_joint"));
            out.middle_q[f - 1] = joint_q_index(*model, name(f, "_middle_joint"));
            out.distal_q[f - 1] = joint_q_index(*model, name(f, "_distal_joint"));
        }
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // rfind with position 0 tests whether the text starts with the prefix. Missing joints
        // become a false return with a message; other runtime errors pass through.
        if (text.rfind("URDF missing", 0) != 0) throw;  // segment errors go to the caller
        return fail(text);
    }
    out.q_lower = model->lowerPositionLimit();
    out.q_upper = model->upperPositionLimit();
    // Widens the layout's copy of the limits alone; the model keeps its own. Limits of 0 and 0
    // become -pi and pi.
    for (Eigen::Index k = 0; k < out.q_lower.size(); ++k) {
        if (std::abs(out.q_upper[k] - out.q_lower[k]) < kEqualLimitsRad) {
            out.q_lower[k] = -kPi;
            out.q_upper[k] = kPi;
        }
    }
    *layout = std::move(out);
    return true;
}

// Writes absolute placements from the reference and the segment table, so calling it twice with
// the same state gives the same model. The finger index is not checked here; callers supply one
// from 0 to 4.
void place_finger(CalibHandModel& model, const CalibModelLayout& layout, const kinematics::Model& reference,
                  const HandCalibState& state, const SegmentTable& segments, int finger) {
    const auto middle = static_cast<kinematics::JointIndex>(layout.middle_joint_id[finger]);
    const auto distal = static_cast<kinematics::JointIndex>(layout.distal_joint_id[finger]);
    // Directions always from the untouched reference, so repeated updates
    // never accumulate rounding or drift.
    model.jointPlacement(middle) = reference.jointPlacement(middle);
    // The whole placement was restored just before, so the joint's rotation comes from the
    // reference and the length alone is calibrated.
    model.jointPlacement(middle).translation =
        set_length_keep_direction(reference.jointPlacement(middle).translation, segments[finger][0] / kMmPerM);
    model.jointPlacement(distal) = reference.jointPlacement(distal);
    model.jointPlacement(distal).translation =
        set_length_keep_direction(reference.jointPlacement(distal).translation, segments[finger][1] / kMmPerM);
    for (int tip = 0; tip < 2; ++tip) {
        // Without this test the placeholder id 0 would make the code overwrite frame 0.
        if (!(tip == 0 ? layout.has_tip_joint_frame : layout.has_tip_link_frame)[finger]) continue;
        const auto frame =
            static_cast<kinematics::FrameIndex>((tip == 0 ? layout.tip_joint_frame_id : layout.tip_link_frame_id)[finger]);
        const kinematics::Placement& ref = reference.frame(frame).placement;
        model.framePlacement(frame) = ref;
        model.framePlacement(frame).translation =
            set_length_keep_direction(ref.translation, segments[finger][2] / kMmPerM);
    }
    kinematics::Placement& coil = model.framePlacement(static_cast<kinematics::FrameIndex>(layout.coil_frame_id[finger]));
    // Coil axes stay those of the distal joint, and calibration moves the coil's origin alone.
    coil = kinematics::Placement::identity();
    coil.translation = coilTranslation(state, segments[finger][2], finger);
}

// Refreshes one finger after a change of state; an index out of range is ignored without an error.
// With knuckles set, the knuckles of all five fingers are written, not just this one's.
void update_finger_geometry(CalibHandModel& model, const CalibModelLayout& layout, const HandCalibState& state,
                            int finger, const kinematics::Model& reference, bool knuckles) {
    if (finger < 0 || finger >= kFingerCount) return;
    // Computes and validates all five fingers before anything is written, so a bad ratio on
    // another finger also throws here and leaves the model unchanged.
    const SegmentTable seg = effective_segments(state);
    if (knuckles) writeKnuckles(model, layout, state);
    place_finger(model, layout, reference, state, seg, finger);
}

// Knuckles are written for the whole hand whichever fingers are listed. An empty list means every
// finger.
void update_hand_geometry(CalibHandModel& model, const CalibModelLayout& layout, const HandCalibState& state,
                          const kinematics::Model& reference, const std::vector<std::string>& fingers) {
    const SegmentTable seg = effective_segments(state);
    writeKnuckles(model, layout, state);
    if (fingers.empty()) {
        for (int f = 0; f < kFingerCount; ++f) place_finger(model, layout, reference, state, seg, f);
        return;
    }
    // Names are resolved one by one, so an unknown name throws after the fingers before it have
    // been placed.
    for (const std::string& finger : fingers) {
        place_finger(model, layout, reference, state, seg, require_finger_index(finger));
    }
}

int require_finger_index(const std::string& finger) {
    for (int f = 0; f < kFingerCount; ++f) {
        if (finger == kFingerNames[f]) return f;
    }
    // The calibration text calls this finger pinky while the URDF names use little; both mean
    // index 4.
    if (finger == "pinky") return 4;
    throw std::runtime_error("unknown finger: " + finger);
}

std::vector<int> finger_q_indices(const CalibModelLayout& layout, const std::string& finger) {
    // The two pointers select the vector's range constructor, which copies the six thumb entries.
    if (finger == "thumb") return {layout.thumb_q, layout.thumb_q + 6};
    // Matches the spelling in kFingerNames exactly. Indices come back from the knuckle outwards:
    // abduction, proximal, roll, middle, distal.
    for (int f = 1; f < kFingerCount; ++f) {
        if (finger != kFingerNames[f]) continue;
        const int k = f - 1;
        return {layout.abduction_q[k], layout.proximal_q[k], layout.roll_q[k], layout.middle_q[k],
                layout.distal_q[k]};
    }
    throw std::runtime_error("not a four-finger: " + finger);
}

// Returns the joint's position in the configuration vector, which is not its joint index. Throws
// if the joint is missing.
int joint_q_index(const kinematics::Model& model, const std::string& joint_name) {
    return model.jointQIndex(requireJoint(model, joint_name));
}

Eigen::VectorXd neutral_q(const kinematics::Model& model) { return kinematics::neutralConfiguration(model); }

void forward_kinematics(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q) {
    kinematics::forwardKinematics(model, data, q);
}

// Finds the frames by name, so it needs no layout and also works on a model from load_calib_model.
// The poses in data are overwritten.
void distal_link_poses(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q,
                       Eigen::Matrix3d rotations[kFingerCount], Eigen::Vector3d positions[kFingerCount]) {
    poseFrames(model, data, q);
    for (int f = 0; f < kFingerCount; ++f) {
        const auto frame = model.findFrame(name(f, "_distal_link"));
        if (!frame) throw std::runtime_error("URDF missing frame: " + name(f, "_distal_link"));
        rotations[f] = data.framePoses[*frame].rotation;
        positions[f] = data.framePoses[*frame].translation;
    }
}

// Repeats the coil geometry of coilTranslation from distal poses already known, without running
// kinematics. Nothing is converted, so positions, lengths, offsets and bias must share one unit.
Eigen::Matrix<double, kFingerCount, 3> coil_positions_from_distal(
    const Eigen::Matrix3d rotations[kFingerCount], const Eigen::Vector3d positions[kFingerCount],
    const double along[kFingerCount], const double dorsal[kFingerCount], const double distal_length[kFingerCount],
    const double (*bias)[3]) {
    Eigen::Matrix<double, kFingerCount, 3> out;
    for (int f = 0; f < kFingerCount; ++f) {
        const double z = distal_length[f] - along[f];
        const Eigen::Vector3d t = f == kThumb ? Eigen::Vector3d(dorsal[f], 0, z) : Eigen::Vector3d(0, dorsal[f], z);
        const Eigen::Vector3d b = bias ? Eigen::Vector3d(bias[f][0], bias[f][1], bias[f][2]) : Eigen::Vector3d::Zero();
        // The bias is rotated together with the coil offset, so it is given in the distal link's
        // axes. A null bias counts as zero.
        out.row(f) = (positions[f] + rotations[f] * (b + t)).transpose();
    }
    return out;
}

void model_coil_poses(const kinematics::Model& model, kinematics::Data& data, const CalibModelLayout& layout,
                      const Eigen::VectorXd& q, const Eigen::Matrix3d& outer_rotation,
                      const Eigen::Vector3d& outer_translation, double* positions, double* quaternions) {
    // One kinematics pass serves all five coils, and either output may be null to skip it.
    poseFrames(model, data, q);
    for (int f = 0; f < kFingerCount; ++f) {
        const kinematics::Placement& pose = data.framePoses[static_cast<std::size_t>(layout.coil_frame_id[f])];
        if (positions) {
            const Eigen::Vector3d p = outer_rotation * pose.translation + outer_translation;
            // Output is column-major with one row per finger: the index finger's y is at 1 + 5 * 1
            // = 6. The buffer needs 15 values.
            for (int a = 0; a < 3; ++a) positions[f + kFingerCount * a] = p[a];
        }
        if (quaternions) {
            const Eigen::Vector4d wxyz = quaternionWxyz(outer_rotation * pose.rotation);
            // Same layout with w in the first column, so this buffer needs 20 values.
            for (int c = 0; c < 4; ++c) quaternions[f + kFingerCount * c] = wxyz[c];
        }
    }
}

Eigen::Vector3d model_coil_position(const kinematics::Model& model, kinematics::Data& data,
                                    const CalibModelLayout& layout, const Eigen::VectorXd& q,
                                    const Eigen::Matrix3d& outer_rotation,
                                    const Eigen::Vector3d& outer_translation, int finger,
                                    Eigen::Matrix3d* rotation) {
    // Still poses the whole hand for one finger, so model_coil_poses is cheaper when several coils
    // are wanted at the same q. The finger index is not checked.
    poseFrames(model, data, q);
    const kinematics::Placement& pose = data.framePoses[static_cast<std::size_t>(layout.coil_frame_id[finger])];
    if (rotation) *rotation = outer_rotation * pose.rotation;
    return outer_rotation * pose.translation + outer_translation;
}

}  // namespace zq_calib
