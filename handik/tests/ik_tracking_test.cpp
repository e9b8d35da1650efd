// The hand IK end to end: coil poses of a model posed along a known joint
// trajectory go through zq_ik_solve frame by frame, for both hands.

#include "ik_trace.h"

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using zq_ik_test::GloveSynth;
using zq_ik_test::Motion;

// At 120 frames a second the 48 frames of each case cover a short stretch of the trajectory: the
// last frame, i = 47, is sampled at 47 / 120, about 0.39 s.
constexpr double kFrameS = 1.0 / 120.0;

// Lets the smart pointer release the context on each way out of the test, including the early
// return a failed ASSERT makes in the middle of the loop.
struct ContextDeleter {
    void operator()(zq_ik_context* c) const { zq_ik_destroy(c); }
};
using ContextPtr = std::unique_ptr<zq_ik_context, ContextDeleter>;

struct TrackingCase {
    const char* name;
    std::uint8_t hand;
    Motion motion;
    int frames;
    double max_error_mm_after_settle;  // mean coil error once settled
    // The limit is absolute and covers the worst joint: 0.15 rad is about 8.6 degrees, and the
    // 0.25 rad granted to the fist about 14.3.
    double max_joint_error_rad;        // largest joint deviation from q(t) after settling
};

void PrintTo(const TrackingCase& c, std::ostream* os) {
    *os << c.name;
}

class Tracking : public testing::TestWithParam<TrackingCase> {};

TEST_P(Tracking, CoilErrorFallsBelowAMillimetreAndAnglesFollow) {
    const TrackingCase& c = GetParam();
    GloveSynth synth(c.hand);
    ContextPtr ctx(zq_ik_create(zq_ik_test::seedText(c.hand), c.hand));
    ASSERT_TRUE(ctx);
    // Built from the synthesiser's own calibration, so a coil error measured between the two
    // models comes from the joint angles and not from differing calibrations.
    zq_ik::HandModel solved(zq_ik::kBuiltinHandUrdf, synth.calibration());
    zq_ik::HandModel& truth = synth.model();

    constexpr int kSettleFrames = 8;
    double worst_error_mm = 0.0;
    double worst_joint_rad = 0.0;
    for (int i = 0; i < c.frames; ++i) {
        const Eigen::VectorXd q_true = zq_ik_test::trajectory(truth, c.motion, i * kFrameS);
        const zq_ik_frame frame = synth.frameAt(q_true, i + 1);
        zq_ik_solve_result result{};
        ASSERT_EQ(zq_ik_solve(ctx.get(), &frame, &result), ZQ_IK_OK) << "frame " << i;
        Eigen::VectorXd q(ZQ_IK_NQ);
        for (int k = 0; k < ZQ_IK_NQ; ++k) q[k] = result.q[k];
        const double error_mm = zq_ik_test::meanCoilErrorMm(solved, q, truth, q_true);
        // The skip comes after the solve, so frames 0 to 7 still pass through the context and must
        // return ZQ_IK_OK. They are only left out of the worst values, which the other 40 of 48
        // frames decide.
        if (i < kSettleFrames) continue;
        worst_error_mm = std::max(worst_error_mm, error_mm);
        // Takes the maximum over joints and frames, so a single joint astray in a single settled
        // frame is enough to fail the case.
        worst_joint_rad = std::max(worst_joint_rad, (q - q_true).cwiseAbs().maxCoeff());
    }
    RecordProperty("worst_error_mm", std::to_string(worst_error_mm));
    RecordProperty("worst_joint_rad", std::to_string(worst_joint_rad));
    EXPECT_LT(worst_error_mm, c.max_error_mm_after_settle);
    EXPECT_LT(worst_joint_rad, c.max_joint_error_rad);
}

INSTANTIATE_TEST_SUITE_P(
    BothHands, Tracking,
    testing::Values(TrackingCase{"right_free", ZQ_IK_HAND_RIGHT, Motion::Free, 48, 1.0, 0.15},
                    TrackingCase{"left_free", ZQ_IK_HAND_LEFT, Motion::Free, 48, 1.0, 0.15},
                    TrackingCase{"left_fist", ZQ_IK_HAND_LEFT, Motion::Fist, 48, 1.0, 0.25},
                    TrackingCase{"right_pinch", ZQ_IK_HAND_RIGHT, Motion::PinchApproach, 48, 1.0,
                                 0.15}),
    [](const testing::TestParamInfo<TrackingCase>& info) { return info.param.name; });

}  // namespace
