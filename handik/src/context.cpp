// Building and tearing down a hand's IK context, and the conditioning of the
// measured coil poses into the hand model's axes.

#include "context.h"

#include <zq_ik/hand_profile.h>
#include <zq_ik/urdf.h>

#include <kinematics/algorithms.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zq_ik {

namespace {

constexpr double kTinyNorm = 1e-12;
constexpr int kThumb = 0;
constexpr std::uint8_t kLeftHand = 0;

// The thumb coil sits turned a quarter turn about its own z against the
// thumb's model coil frame.
Eigen::Matrix3d thumb_turn() {
    Eigen::Matrix3d r;
    r << 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
    return r;
}

// Mirror through the model's y-z plane: the left hand seen as a right hand.
Eigen::Matrix3d mirror_rotation(const Eigen::Matrix3d& r) {
    const Eigen::Vector3d s(-1.0, 1.0, 1.0);
    // Flipping on both sides keeps the determinant at +1, so the result is still a rotation; one
    // side alone would give a reflection. A quarter turn about z comes out as a quarter turn the
    // other way.
    return s.asDiagonal() * r * s.asDiagonal();
}

}  // namespace

// The branches keep the divisor s away from zero. For a half turn about z, diag(-1, -1, 1), the
// trace is -1 and the first formula would divide by 0; the last branch gives s = 4 and q = (0, 0,
// 0, 1). Outside the first branch w may be negative, so nearby rotations can come out with
// opposite signs.
Eigen::Vector4d wxyz_from_rotation(const Eigen::Matrix3d& r) {
    Eigen::Vector4d q;
    const double trace = r.trace();
    if (trace > 0.0) {
        const double s = std::sqrt(1.0 + trace) * 2.0;  // 4w
        q << 0.25 * s, (r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s;
    } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
        const double s = std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2)) * 2.0;  // 4x
        q << (r(2, 1) - r(1, 2)) / s, 0.25 * s, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s;
    } else if (r(1, 1) > r(2, 2)) {
        const double s = std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2)) * 2.0;  // 4y
        q << (r(0, 2) - r(2, 0)) / s, (r(0, 1) + r(1, 0)) / s, 0.25 * s, (r(1, 2) + r(2, 1)) / s;
    } else {
        const double s = std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1)) * 2.0;  // 4z
        q << (r(1, 0) - r(0, 1)) / s, (r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, 0.25 * s;
    }
    const double n = q.norm();
    if (n > kTinyNorm) q /= n;
    return q;
}

// The coils' valid flags are not consulted: all five entries are converted, and the caller must
// check the flags itself.
CoilPoses condition_coil_poses(const HandCalibration& calibration, std::uint8_t hand,
                               const zq_ik_frame& frame) {
    CoilPoses out;
    const Se3& base = calibration.base;
    for (int f = 0; f < 5; ++f) {
        const zq_ik_coil& coil = frame.coils[f];
        Eigen::Vector3d p(coil.pos[0], coil.pos[1], coil.pos[2]);
        Eigen::Matrix3d r =
            rotation_from_wxyz(coil.quat[0], coil.quat[1], coil.quat[2], coil.quat[3]);

        p += calibration.coil_tx_bias[f];  // bias is in the transmitter's frame
        r = base.rotation * r;
        p = base.rotation * p + base.translation;
        // The mirror comes after the base and before the mounting offset, so the offsets act in
        // the right-hand model's form for both hands.
        if (hand == kLeftHand) {
            p.x() = -p.x();
            r = mirror_rotation(r);
        }
        const Se3& offset = calibration.coil_offsets[f];
        // Undoes the mounting: the coil pose is the model frame's pose followed by the offset. The
        // rotation must be undone first, because the next line needs the resulting r to turn the
        // offset's translation.
        r = r * offset.rotation.transpose();
        p -= r * offset.translation;
        // Comes after the position is final, since an earlier turn would also swing the thumb's
        // offset translation.
        if (f == kThumb) r = r * thumb_turn();

        const Eigen::Vector4d q = wxyz_from_rotation(r);
        for (int k = 0; k < 3; ++k) out.pos[k][f] = p[k];
        for (int k = 0; k < 4; ++k) out.quat[k][f] = q[k];
    }
    return out;
}

void refresh_forearm_cache(zq_ik_context& context, const zq_ik_frame& frame) {
    auto& cache = context.forearm_cache;
    const zq_ik_coil& forearm = frame.coils[ZQ_IK_COIL_FOREARM];
    // Says that the cache holds this frame, not that the coil was measured; forearm_valid tells
    // that.
    cache.valid = true;
    cache.frame_id = frame.frame_id;
    cache.forearm_valid = forearm.valid != 0;
    if (!cache.forearm_valid) {
        cache.position.setZero();
        cache.quaternion << 1.0, 0.0, 0.0, 0.0;
        return;
    }
    cache.position << forearm.pos[0], forearm.pos[1], forearm.pos[2];
    cache.quaternion << forearm.quat[0], forearm.quat[1], forearm.quat[2], forearm.quat[3];
    if (context.hand == kLeftHand) {
        cache.position.x() = -cache.position.x();
        // In quaternion form this is the same mirror as mirror_rotation: w and x stay, y and z
        // change sign.
        cache.quaternion[2] = -cache.quaternion[2];
        cache.quaternion[3] = -cache.quaternion[3];
    }
}

namespace {

// Every step either completes or throws; a throw frees what was built.
std::unique_ptr<zq_ik_context> build_context(const char* calibration_toml, std::uint8_t hand) {
    auto context = std::make_unique<zq_ik_context>();
    context->hand = hand;
    context->calibration = parse_hand_calibration_toml(calibration_toml);
    const std::string& declared = context->calibration.hand;
    // A calibration that names no hand is accepted for either one; a contradicting name gives
    // null.
    if (!declared.empty() && declared != (hand == kLeftHand ? "left" : "right")) return nullptr;

    context->configuration = parse_ik_config(kBuiltinIkConfigToml);
    context->model = std::make_unique<HandModel>(kBuiltinHandUrdf, context->calibration);
    // The solver is handed a bare pointer to the model, which the context owns. The context
    // declares model before solver, so the solver is destroyed first.
    context->solver = std::make_unique<HandIkSolver>(context->model.get(), context->configuration);
    // With no pinch fingers configured the pointer stays null, so code that uses pinch must test
    // it.
    if (!context->configuration.pinch.fingers.empty())
        context->pinch = std::make_unique<PinchController>(
            pinch_params_from_config(context->configuration.pinch));

    context->q = kinematics::neutralConfiguration(context->model->model());
    // The loop that fills stored.q reads exactly ZQ_IK_NQ angles, so a model of another size must
    // be turned away here.
    if (context->q.size() != ZQ_IK_NQ) return nullptr;
    context->q_before = context->q;

    const kinematics::Model& kin = context->model->model();
    const auto palm = kin.findFrame("palm_link");
    if (!palm) return nullptr;
    context->keypoint_frames[0] = *palm;
    static constexpr std::array<const char*, 4> kSuffixes{"_proximal_joint", "_middle_joint",
                                                          "_distal_joint", "_tip_link"};
    // Slot 0 is the palm and each finger takes four slots, so 1 + 5 * 4 fills all 21; the second
    // finger starts at slot 5.
    std::size_t next = 1;
    for (std::string_view word : kFingerWords) {
        for (const char* suffix : kSuffixes) {
            const auto frame = kin.findFrame(std::string(word) + suffix);
            if (!frame) return nullptr;
            context->keypoint_frames[next++] = *frame;
        }
    }

    // Brings the model's frames in line with the neutral angles, so the flag below is true before
    // any solve.
    context->model->update(context->q);
    context->kinematics_current = true;

    const char* diag = std::getenv("ZQ_IK_PINCH_DIAG");
    // Read once per context and only by its first character: "1" turns it on, "true" does not.
    context->pinch_diagnostics = diag != nullptr && diag[0] == '1';

    context->stored.kind = ZQ_IK_KIND_SOLVE_RESULT;
    context->stored.status = ZQ_IK_ERR_NO_MODEL;
    context->stored.frame_id = 0;
    context->stored.solve_ns = 0;
    // The stored record starts with the neutral angles, matching q, though its status says that
    // nothing has been solved.
    for (int k = 0; k < ZQ_IK_NQ; ++k) context->stored.q[k] = static_cast<float>(context->q[k]);
    return context;
}

}  // namespace

}  // namespace zq_ik

extern "C" zq_ik_context* zq_ik_create(const char* calibration_toml, uint8_t hand) {
    if (hand > 1 || calibration_toml == nullptr || calibration_toml[0] == '\0') return nullptr;
    try {
        // Ownership passes to the caller only once building has succeeded, and ends with
        // zq_ik_destroy; a null result passes through as null.
        return zq_ik::build_context(calibration_toml, hand).release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" zq_ik_context* zq_ik_create_from_profile(const char* path, uint8_t hand) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    try {
        std::string text;
        if (!zq_ik::read_hand_profile(path, zq_ik::profile_key_from_environment(), &text, nullptr))
            return nullptr;
        // The hand is checked in this call, so a bad value is only refused after the profile has
        // been read.
        return zq_ik_create(text.c_str(), hand);
    } catch (...) {
        return nullptr;
    }
}

extern "C" void zq_ik_destroy(zq_ik_context* context) {
    delete context;
}
