#pragma once

// Synthetic glove frames for the hand IK: a model built from a hand's seed
// calibration is posed along a joint trajectory q(t), and its coil frame
// poses are turned back into what the glove would report (transmitter frame,
// model axes, before the calibration's corrections and the left-hand mirror).
// Shared by the tests and the benchmarks.

#include <zq_ik/hand_calibration.h>
#include <zq_ik/hand_model.h>
#include <zq_ik/urdf.h>
#include <zq_ik/zq_ik.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zq_ik_test {

inline const char* seedText(std::uint8_t hand) {
    return hand == ZQ_IK_HAND_LEFT ? zq_ik::kSeedCalibrationLeftToml
                                   : zq_ik::kSeedCalibrationRightToml;
}

// Quarter turn about z that the thumb's coil carries against its model frame.
inline Eigen::Matrix3d thumbTurn() {
    return Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

class GloveSynth {
public:
    explicit GloveSynth(std::uint8_t hand)
        : hand_(hand),
          calibration_(zq_ik::parse_hand_calibration_toml(seedText(hand))),
          model_(zq_ik::kBuiltinHandUrdf, calibration_) {}

    zq_ik::HandModel& model() { return model_; }
    const zq_ik::HandCalibration& calibration() const { return calibration_; }

    // The glove's report of the model's coil frames at q. The forearm entry is
    // valid at a fixed pose.
    zq_ik_frame frameAt(const Eigen::VectorXd& q, std::int32_t frame_id) {
        model_.update(q);
        zq_ik_frame frame{};
        frame.kind = ZQ_IK_KIND_FRAME;
        frame.hand = hand_;
        frame.frame_id = frame_id;
        frame.timestamp_ns = static_cast<std::int64_t>(frame_id) * 8333333;
        for (int f = 0; f < 5; ++f) {
            const auto& pose = model_.data().framePoses[model_.coil_frame_ids()[f]];
            setCoil(frame.coils[f], rawPose(f, pose.translation, pose.rotation));
        }
        zq_ik_coil& forearm = frame.coils[ZQ_IK_COIL_FOREARM];
        forearm.pos[0] = 0.01f;
        forearm.pos[1] = -0.02f;
        forearm.pos[2] = -0.15f;
        forearm.quat[0] = 1.0f;
        forearm.valid = 1;
        return frame;
    }

    // Undoes the library's conditioning of finger f: from a pose in model
    // axes back to the glove's report.
    std::pair<Eigen::Vector3d, Eigen::Matrix3d> rawPose(int f, const Eigen::Vector3d& p_model,
                                                        const Eigen::Matrix3d& r_model) const {
        Eigen::Matrix3d r = r_model;
        if (f == 0) r = r * thumbTurn().transpose();
        const zq_ik::Se3& offset = calibration_.coil_offsets[f];
        Eigen::Vector3d p = p_model + r * offset.translation;
        r = r * offset.rotation;
        if (hand_ == ZQ_IK_HAND_LEFT) {
            const Eigen::DiagonalMatrix<double, 3> s(-1.0, 1.0, 1.0);
            p.x() = -p.x();
            r = s * r * s;
        }
        const zq_ik::Se3& base = calibration_.base;
        r = base.rotation.transpose() * r;
        p = base.rotation.transpose() * (p - base.translation);
        p -= calibration_.coil_tx_bias[f];
        return {p, r};
    }

    static void setCoil(zq_ik_coil& coil, const std::pair<Eigen::Vector3d, Eigen::Matrix3d>& pose) {
        const Eigen::Quaterniond q(pose.second);
        for (int k = 0; k < 3; ++k) coil.pos[k] = static_cast<float>(pose.first[k]);
        coil.quat[0] = static_cast<float>(q.w());
        coil.quat[1] = static_cast<float>(q.x());
        coil.quat[2] = static_cast<float>(q.y());
        coil.quat[3] = static_cast<float>(q.z());
        coil.valid = 1;
    }

private:
    std::uint8_t hand_;
    zq_ik::HandCalibration calibration_;
    zq_ik::HandModel model_;
};

enum class Motion { Free, Fist, PinchApproach };

// Joint angles at time t seconds, well inside the joint limits and below the
// flexion where the fist prior starts (except for Fist, which closes there).
inline Eigen::VectorXd trajectory(const zq_ik::HandModel& model, Motion motion, double t) {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(ZQ_IK_NQ);
    auto set = [&](const std::string& joint, double value) { q[model.q_index(joint)] = value; };
    const double kTwoPi = 2.0 * M_PI;
    const char* kLong[] = {"index", "middle", "ring", "little"};
    switch (motion) {
        case Motion::Free:
            for (int l = 0; l < 4; ++l) {
                const std::string w = kLong[l];
                const double phase = 0.7 * l;
                const double flex = 0.5 + 0.35 * std::sin(kTwoPi * 0.8 * t + phase);
                set(w + "_proximal_joint", flex);
                set(w + "_middle_joint", 0.6 + 0.4 * std::sin(kTwoPi * 0.8 * t + phase + 0.3));
                set(w + "_distal_joint", 0.35 + 0.25 * std::sin(kTwoPi * 0.8 * t + phase + 0.6));
                set(w + "_abduction_joint", 0.12 * std::sin(kTwoPi * 0.5 * t + phase));
            }
            set("thumb_abduction_joint", 0.3 + 0.2 * std::sin(kTwoPi * 0.6 * t));
            set("thumb_proximal_joint", 0.2 + 0.15 * std::sin(kTwoPi * 0.6 * t + 0.5));
            set("thumb_middle_joint", 0.5 + 0.3 * std::sin(kTwoPi * 0.6 * t + 1.0));
            set("thumb_distal_joint", 0.4 + 0.3 * std::sin(kTwoPi * 0.6 * t + 1.5));
            break;
        case Motion::Fist: {
            // Open to closed and back over two seconds.
            const double close = 0.5 - 0.5 * std::cos(kTwoPi * 0.5 * t);
            for (const char* w : kLong) {
                set(std::string(w) + "_proximal_joint", 0.1 + 1.3 * close);
                set(std::string(w) + "_middle_joint", 0.1 + 1.5 * close);
                set(std::string(w) + "_distal_joint", 0.1 + 0.9 * close);
            }
            set("thumb_abduction_joint", 0.2 + 0.5 * close);
            set("thumb_middle_joint", 0.2 + 0.8 * close);
            set("thumb_distal_joint", 0.2 + 0.6 * close);
            break;
        }
        case Motion::PinchApproach: {
            // Thumb and index close towards each other and open again.
            const double close = 0.5 - 0.5 * std::cos(kTwoPi * 0.4 * t);
            set("thumb_abduction_joint", 0.2 + 0.75 * close);
            set("thumb_proximal_joint", 0.1 + 0.4 * close);
            set("thumb_middle_joint", 0.2 + 0.5 * close);
            set("thumb_distal_joint", 0.2 + 0.4 * close);
            set("index_proximal_joint", 0.2 + 0.7 * close);
            set("index_middle_joint", 0.2 + 0.7 * close);
            set("index_distal_joint", 0.1 + 0.4 * close);
            for (const char* w : {"middle", "ring", "little"}) {
                set(std::string(w) + "_proximal_joint", 0.3);
                set(std::string(w) + "_middle_joint", 0.4);
                set(std::string(w) + "_distal_joint", 0.3);
            }
            break;
        }
    }
    return q;
}

// Mean distance in millimetres between the model's coil frames at q and the
// synthesiser's coil frames at q_true (both in model axes).
inline double meanCoilErrorMm(zq_ik::HandModel& solved, const Eigen::VectorXd& q,
                              zq_ik::HandModel& truth, const Eigen::VectorXd& q_true) {
    solved.update(q);
    truth.update(q_true);
    double sum = 0.0;
    for (int f = 0; f < 5; ++f) {
        const auto& a = solved.data().framePoses[solved.coil_frame_ids()[f]].translation;
        const auto& b = truth.data().framePoses[truth.coil_frame_ids()[f]].translation;
        sum += (a - b).norm() * 1000.0;
    }
    return sum / 5.0;
}

}  // namespace zq_ik_test
