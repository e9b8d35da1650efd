// The generated coils of a synthetic take against the calibration model at
// the generating hand's geometry.

#include "calib_context.h"
#include "stage3_truth.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using stage3_truth::fingerTruth;
using stage3_truth::kTruthScale;
using stage3_truth::Ratios;
using stage3_truth::truthRatio;

// The hand frame coils of a generated take, with the open and the held fist
// stacked in front, against the calibration model at the truth's geometry.
// Without the inner IK's priors the chained keyframe solve must land on the
// generating joints: any difference of geometry, coil placement or gesture
// start between generator and model shows here.
TEST(Stage3Generated, ChainedSolveAtTheTruthFitsExactly) {
    const calibsim::HandTruth truth = fingerTruth("right", Ratios::Grid);
    const calibsim::Simulator sim(truth);
    zq_calib::HandCalibration seed;
    ASSERT_TRUE(zq_calib::load_seed_from_text(zq_calib_default_seed_toml("right"), &seed, nullptr));
    std::memcpy(seed.bone_lengths, zq_calib::kReferenceBoneLengthsMm, sizeof seed.bone_lengths);
    zq_calib::HandCalibState state = zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
    for (int k = 0; k < 4; ++k) {
        state.finger_scale[k + 1] = kTruthScale[k];
        state.r_pp[k + 1] = truthRatio(k, Ratios::Grid, false);
        state.r_mp[k + 1] = truthRatio(k, Ratios::Grid, true);
    }

    constexpr int kMotion = 120;  // one clench at 120 Hz
    const calibsim::GestureOptions options;
    std::vector<Eigen::VectorXd> q;
    q.push_back(sim.gestureQ(calibsim::Gesture::OpenStatic, options, 0.0));
    q.push_back(sim.gestureQ(calibsim::Gesture::FistStatic, options, 0.0));
    std::vector<std::int64_t> stamps;
    for (int i = 0; i < kMotion; ++i) {
        q.push_back(sim.gestureQ(calibsim::Gesture::RepeatedFist, options, i / 120.0));
        stamps.push_back(std::llround(i * 1e9 / 120.0));
    }
    Eigen::MatrixXd P(kMotion + 2, 15), Q(kMotion + 2, 20);
    for (int r = 0; r < kMotion + 2; ++r) {
        const auto poses = sim.handFramePoses(q[static_cast<std::size_t>(r)]);
        for (int c = 0; c < 5; ++c) {
            P.row(r).segment<3>(3 * c) = poses.pos[c].transpose();
            const Eigen::Quaterniond w(poses.rot[c]);
            Q.row(r).segment<4>(4 * c) << w.w(), w.x(), w.y(), w.z();
        }
    }

    zq_calib::CalibIkConfig config;
    config.inner_ik.w_reg = 0.0;
    config.inner_ik.w_reg_smooth = 0.0;
    config.stage3.duration_s = 1.0;
    zq_calib::CalibHandModel model;
    zq_calib::CalibModelLayout layout;
    std::string error;
    ASSERT_TRUE(zq_calib::build_calib_model("", state, &model, &layout, &error)) << error;
    kinematics::Data data(model);
    const auto plan = zq_calib::plan_stage3_keyframes(state, P, config, 2, stamps.data(), kMotion, model);
    ASSERT_EQ(plan.frames.size(), static_cast<std::size_t>(kMotion + 2));
    zq_calib::KeyframeProblemCache cache;
    const std::vector<std::string> four = {"index", "middle", "ring", "little"};
    const Eigen::MatrixXd rows = zq_calib::batch_solve_keyframes(nullptr, P, Q, plan.frames, config, 12, &plan.q_init,
                                                                 true, four, true, 2, &model, &data, &layout, cache,
                                                                 true);
    std::unordered_map<std::string, double> finger_rmse;
    zq_calib::keyframe_coil_fit_error(model, data, layout, rows, plan.frames, P, Q, four, nullptr, nullptr,
                                      &finger_rmse);
    for (const std::string& f : four) {
        EXPECT_LT(finger_rmse[f], 1e-6) << f;
        for (std::size_t k = 0; k < plan.frames.size(); ++k) {
            for (int j : zq_calib::finger_q_indices(layout, f)) {
                ASSERT_NEAR(rows(static_cast<Eigen::Index>(k), j), q[static_cast<std::size_t>(plan.frames[k])][j],
                            1e-4)
                    << f << " frame " << plan.frames[k];
            }
        }
    }
}

}  // namespace
