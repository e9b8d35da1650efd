// The keyframe helpers of the finger stages: rows, scoring subset, value
// grids, capture rate and coil error; the batch solve's start and smoothing
// rules and the coil fit error; the axis-bin planner.

#include <zq_calib/keyframe_batch.h>
#include <zq_calib/stage3.h>

#include <zq_ik/zq_ik.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace {

using zq_calib::FrameList;

TEST(ScoringSubset, KeepsHeavyAndSpreadsLightEntries) {
    struct Case {
        const char* name;
        int light;
        int heavy;
        double heavy_weight;
        std::vector<int> light_positions;  // positions among the light entries that survive
    };
    const Case cases[] = {
        {"25 light, 2 heavy", 25, 2, 8.0, {0, 2, 5, 8, 10, 13, 16, 18, 21, 24}},
        {"10 light taken whole", 10, 0, 8.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"threshold weight counts as light", 12, 1, 1.000000001, {0, 1, 2, 4, 5, 6, 8, 9, 10, 12}},
    };
    for (const Case& c : cases) {
        // Heavy entries first, then the light ones, frames numbered by position.
        FrameList frames;
        std::vector<double> weights;
        for (int i = 0; i < c.heavy; ++i) frames.push_back(100 + i), weights.push_back(c.heavy_weight);
        for (int i = 0; i < c.light; ++i) frames.push_back(i), weights.push_back(1.0);
        FrameList out;
        std::vector<double> w;
        zq_calib::scoring_subset(frames, weights, &out, &w);
        FrameList expected;
        const bool heavy = c.heavy_weight > 1.000000001;
        if (heavy) {
            for (int i = 0; i < c.heavy; ++i) expected.push_back(100 + i);
            for (int p : c.light_positions) expected.push_back(p);
        } else {
            // The threshold entry is one of 13 light ones at list position 0.
            for (int p : c.light_positions) expected.push_back(frames[static_cast<std::size_t>(p)]);
        }
        EXPECT_EQ(out, expected) << c.name;
        ASSERT_EQ(w.size(), out.size()) << c.name;
    }
    // Mismatched lengths are handed back as they are.
    FrameList out;
    std::vector<double> w;
    zq_calib::scoring_subset({1, 2, 3}, {1.0}, &out, &w);
    EXPECT_EQ(out, (FrameList{1, 2, 3}));
    EXPECT_EQ(w, std::vector<double>{1.0});
}

TEST(ValueGrid, FollowsTheGridRule) {
    const auto g = zq_calib::value_grid(0.7, 1.3, 0.05);
    ASSERT_EQ(g.size(), 13u);
    EXPECT_EQ(g.back(), 12 * 0.05 + 0.7);
    EXPECT_EQ(zq_calib::value_grid(1.3, 0.7, 0.05), g);
    const auto tail = zq_calib::value_grid(0, 0.12, 0.05);
    ASSERT_EQ(tail.size(), 4u);
    EXPECT_DOUBLE_EQ(tail[2], 0.1);
    EXPECT_EQ(tail[3], 0.12);
    EXPECT_EQ(zq_calib::value_grid(0, 1e-6 * 3, 0).size(), 4u);  // a zero step counts as 1e-6
    EXPECT_EQ(zq_calib::value_grid(2, 2, 0.1), std::vector<double>{2.0});
}

TEST(CaptureRate, MedianStepOr120) {
    std::vector<std::int64_t> t;
    for (int i = 0; i < 50; ++i) t.push_back(std::llround(i * 1e9 / 120.0));
    EXPECT_NEAR(zq_calib::capture_rate_hz(t.data(), 50), 120.0, 0.01);
    const std::int64_t one[] = {5}, same[] = {7, 7};
    EXPECT_EQ(zq_calib::capture_rate_hz(one, 1), 120.0);
    EXPECT_EQ(zq_calib::capture_rate_hz(same, 2), 120.0);
    EXPECT_EQ(zq_calib::capture_rate_hz(nullptr, 0), 120.0);
    // Even step count: the upper of the two middle steps.
    const std::int64_t uneven[] = {0, 10'000'000, 30'000'000};
    EXPECT_DOUBLE_EQ(zq_calib::capture_rate_hz(uneven, 3), 50.0);
}

// Stamps as the hand thread gives them to a 120 Hz glove's frames: each read
// holds the next frames of a repeating pattern of read sizes and stamps them
// all with its time, the arrival of its last frame plus a latency of up to
// `jitterMs`. The capture begins `skipped` frames into the first read. From
// frame `holdAt` on, for `holdMs`, either the glove sends nothing (its later
// frames come that much later) or the reader is held up (the frames that
// arrived meanwhile come in one read at its end).
enum class Hold { None, GlovePauses, ReaderStalls };

struct ReadPattern {
    const char* name;
    std::vector<int> reads;
    int skipped;
    double jitterMs;
    Hold hold = Hold::None;
    int holdAt = 0;
    double holdMs = 0.0;
};

std::vector<std::int64_t> batchStamps(const ReadPattern& p, int frames) {
    std::uint32_t state = 12345;
    const auto unit = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    const double periodMs = 1000.0 / 120.0;
    const auto arrivalMs = [&](int frame) {
        const bool late = p.hold == Hold::GlovePauses && frame >= p.holdAt;
        return frame * periodMs + (late ? p.holdMs : 0.0);
    };
    const double stallFromMs = p.holdAt * periodMs, stallToMs = stallFromMs + p.holdMs;
    std::vector<std::int64_t> t;
    for (int first = 0, r = 0; static_cast<int>(t.size()) < frames + p.skipped; ++r) {
        int last = first + p.reads[static_cast<std::size_t>(r) % p.reads.size()] - 1;
        double readMs = arrivalMs(last);
        if (p.hold == Hold::ReaderStalls && readMs >= stallFromMs && arrivalMs(first) < stallToMs) {
            while (arrivalMs(last + 1) < stallToMs) ++last;
            readMs = stallToMs;
        }
        const auto stamp = std::llround((readMs + p.jitterMs * unit()) * 1e6);
        for (int k = first; k <= last; ++k) t.push_back(stamp);
        first = last + 1;
    }
    t.erase(t.begin(), t.begin() + p.skipped);
    t.resize(static_cast<std::size_t>(frames));
    return t;
}

TEST(CaptureRate, GloveRateWhateverFramesEachReadHolds) {
    const ReadPattern cases[] = {
        {"one frame a read", {1}, 0, 0.0},
        {"two a read, aligned", {2}, 0, 0.0},
        {"two a read, from the second", {2}, 1, 0.0},
        {"three a read, from the third", {3}, 2, 0.0},
        {"four a read, from the second", {4}, 1, 0.0},
        {"one to four, mixed", {1, 3, 2, 4, 1, 2}, 3, 0.0},
        {"one a read, jittered", {1}, 0, 3.0},
        {"two a read, jittered", {2}, 1, 3.0},
        {"four a read, jittered", {4}, 3, 3.0},
        {"mixed, jittered", {2, 1, 4, 3}, 1, 4.0},
        {"glove pauses", {1}, 0, 1.0, Hold::GlovePauses, 60, 400.0},
        {"reader stalls, two a read", {2}, 1, 1.0, Hold::ReaderStalls, 60, 400.0},
        {"reader stalls, one a read", {1}, 0, 1.0, Hold::ReaderStalls, 60, 400.0},
    };
    for (const ReadPattern& c : cases) {
        for (const int frames : {120, 1200}) {
            const std::vector<std::int64_t> t = batchStamps(c, frames);
            EXPECT_NEAR(zq_calib::capture_rate_hz(t.data(), frames), 120.0, 0.5) << c.name << ", " << frames;
        }
    }
    // A capture at another rate reads as that rate.
    std::vector<std::int64_t> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(std::llround((i / 2) * 2 * 1e9 / 60.0));
    EXPECT_NEAR(zq_calib::capture_rate_hz(slow.data(), 200), 60.0, 0.01);
}

TEST(QRows, LooksUpFramesThroughTheMap) {
    const FrameList inner = {0, 1, 5, 9};
    const auto map = zq_calib::frame_row_index(inner);
    Eigen::MatrixXd Q(4, 2);
    Q << 0, 0, 1, 1, 5, 5, 9, 9;
    const Eigen::MatrixXd rows = zq_calib::q_rows_for_frames(map, Q, {9, 0, 5});
    EXPECT_EQ(rows(0, 0), 9);
    EXPECT_EQ(rows(1, 1), 0);
    EXPECT_EQ(rows(2, 0), 5);
    EXPECT_EQ(zq_calib::q_rows_for_frames(map, Q, {}).rows(), 0);
    EXPECT_EQ(zq_calib::q_rows_for_frames(map, Q, {}).cols(), 2);
    try {
        zq_calib::q_rows_for_frames(map, Q, {3});
        ADD_FAILURE() << "missing frame accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "q_rows_for_frames: frame not in inner set");
    }
    try {
        zq_calib::fill_q_rows_for_frames(map, Q, {0}, nullptr);
        ADD_FAILURE() << "null output accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fill_q_rows_for_frames: null out");
    }
    Eigen::MatrixXd out;
    zq_calib::fill_q_rows_for_frames(map, Q, {1, 1}, &out);
    EXPECT_EQ(out.rows(), 2);
    EXPECT_EQ(out(1, 0), 1);
    // A frame listed twice maps to its last position.
    EXPECT_EQ(zq_calib::frame_row_index({4, 7, 4}).at(4), 2);
}

// The built-in right hand at reference geometry, with measurements made
// from the model itself.
class KeyframeModel : public ::testing::Test {
protected:
    void SetUp() override {
        zq_calib::HandCalibration seed;
        ASSERT_TRUE(zq_calib::load_seed_from_text(zq_ik_default_calibration_toml(ZQ_IK_HAND_RIGHT), &seed, nullptr));
        state_ = zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
        std::string error;
        ASSERT_TRUE(zq_calib::build_calib_model("", state_, &model_, &layout_, &error)) << error;
        data_ = std::make_unique<kinematics::Data>(model_);
    }

    // A pose bent by `curl` (0 open, 1 well bent), inside the joint limits.
    Eigen::VectorXd pose(double curl) const {
        Eigen::VectorXd q = zq_calib::neutral_q(model_);
        for (int k = 0; k < 4; ++k) {
            q[layout_.proximal_q[k]] = 0.9 * curl;
            q[layout_.middle_q[k]] = 1.1 * curl;
            q[layout_.distal_q[k]] = 0.67 * 1.1 * curl;
        }
        return q;
    }

    // Rows of measured coil positions and quaternions for the poses.
    void measure(const std::vector<Eigen::VectorXd>& poses, Eigen::MatrixXd* P, Eigen::MatrixXd* Q) {
        P->resize(static_cast<Eigen::Index>(poses.size()), 15);
        Q->resize(static_cast<Eigen::Index>(poses.size()), 20);
        double pos[15], quat[20];
        for (std::size_t i = 0; i < poses.size(); ++i) {
            zq_calib::model_coil_poses(model_, *data_, layout_, poses[i], Eigen::Matrix3d::Identity(),
                                       Eigen::Vector3d::Zero(), pos, quat);
            for (int c = 0; c < 5; ++c) {
                for (int k = 0; k < 3; ++k) (*P)(static_cast<Eigen::Index>(i), 3 * c + k) = pos[c + 5 * k];
                for (int k = 0; k < 4; ++k) (*Q)(static_cast<Eigen::Index>(i), 4 * c + k) = quat[c + 5 * k];
            }
        }
    }

    zq_calib::HandCalibState state_;
    zq_calib::CalibHandModel model_;
    zq_calib::CalibModelLayout layout_;
    std::unique_ptr<kinematics::Data> data_;
};

TEST_F(KeyframeModel, FingerPositionRmseWeighsPerCoordinate) {
    Eigen::MatrixXd P, Q;
    measure({pose(0.3)}, &P, &Q);
    const Eigen::MatrixXd rows = pose(0.3).transpose();
    P(0, 3) += 0.003;  // index coil 3 mm off along x
    EXPECT_NEAR(zq_calib::finger_position_rmse(model_, *data_, layout_, rows, {0}, P, 1, {2.0}),
                std::sqrt(2 * 9e-6 / 6), 1e-12);
    EXPECT_EQ(zq_calib::finger_position_rmse(model_, *data_, layout_, rows, {0}, P, 1, {0.0}),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(zq_calib::finger_position_rmse(model_, *data_, layout_, rows.topRows(0), {}, P, 1, {}),
              std::numeric_limits<double>::infinity());
}

TEST_F(KeyframeModel, BatchStartsAndSmoothsByTheSequenceRules) {
    Eigen::MatrixXd P, Q;
    measure({pose(0.1), pose(0.2), pose(0.3), pose(0.4)}, &P, &Q);
    zq_calib::CalibIkConfig config;
    config.inner_ik.warmup_frames = 0;
    // Distinct initial rows, so each row shows where its solve started.
    Eigen::MatrixXd initial(4, layout_.nq);
    for (int r = 0; r < 4; ++r) initial.row(r) = pose(0.05 + 0.2 * r).transpose();
    initial(0, layout_.thumb_q[1]) = 0.4;  // thumb coordinates are cleared when the thumb is not solved

    zq_calib::KeyframeProblemCache cache;
    // No iterations: each row is its starting vector.
    const Eigen::MatrixXd rows = zq_calib::batch_solve_keyframes(nullptr, P, Q, {0, 1, 2, 3}, config, 0, &initial,
                                                                 true, {}, true, 2, &model_, data_.get(), &layout_,
                                                                 cache, true);
    Eigen::VectorXd expect0 = initial.row(0).transpose();
    expect0[layout_.thumb_q[1]] = 0.0;
    EXPECT_TRUE(rows.row(0).transpose().isApprox(expect0));
    EXPECT_TRUE(rows.row(1).isApprox(initial.row(1)));
    EXPECT_TRUE(rows.row(2).isApprox(rows.row(1)));  // chained from keyframe 1, not from its initial row
    EXPECT_TRUE(rows.row(3).isApprox(rows.row(2)));
    EXPECT_EQ(cache.size(), 4u);
    for (int g = 0; g < 5; ++g) {
        for (int j : layout_.thumb_q) EXPECT_EQ(rows(g % 4, j), 0.0);
    }

    // Smoothing: the last keyframe (3) is pulled towards keyframe 2; a list
    // ending at keyframe 2 (= threshold) or 1 is not.
    struct Case {
        FrameList frames;
        bool smoothed;
    };
    for (const Case& c : {Case{{0, 1, 2, 3}, true}, Case{{0, 1, 2}, false}, Case{{0, 1}, false}}) {
        zq_calib::batch_solve_keyframes(nullptr, P, Q, c.frames, config, 0, &initial, true, {}, true, 2, &model_,
                                        data_.get(), &layout_, cache, true);
        EXPECT_EQ(cache.at("index")->smoothing->weight > 0.0, c.smoothed) << c.frames.size();
    }

    // A frame beyond the initial rows falls back to the previous result.
    const Eigen::MatrixXd one = initial.topRows(1);
    const Eigen::MatrixXd fallback = zq_calib::batch_solve_keyframes(
        nullptr, P, Q, {0, 1}, config, 0, &one, true, {}, true, 2, &model_, data_.get(), &layout_, cache, true);
    EXPECT_TRUE(fallback.row(1).isApprox(fallback.row(0)));

    const Eigen::MatrixXd none = zq_calib::batch_solve_keyframes(nullptr, P, Q, {}, config, 5, nullptr, false, {},
                                                                 false, 0, &model_, data_.get(), &layout_, cache,
                                                                 true);
    EXPECT_EQ(none.rows(), 0);
    EXPECT_EQ(none.cols(), layout_.nq);
    EXPECT_EQ(cache.count(zq_calib::kJointProblemKey), 1u);
    EXPECT_THROW(zq_calib::batch_solve_keyframes(nullptr, P, Q, {0}, config, 5, nullptr, true, {}, false, 0, nullptr,
                                                 data_.get(), &layout_, cache, true),
                 std::runtime_error);
}

TEST_F(KeyframeModel, BatchRecoversPosesAndFitErrorReadsThem) {
    Eigen::MatrixXd P, Q;
    const std::vector<Eigen::VectorXd> poses = {pose(0.1), pose(0.3), pose(0.5)};
    measure(poses, &P, &Q);
    zq_calib::KeyframeProblemCache cache;
    const FrameList frames = {0, 1, 2};
    Eigen::MatrixXd start(3, layout_.nq);
    for (int i = 0; i < 3; ++i) start.row(i) = pose(0.2 * i).transpose();
    const Eigen::MatrixXd rows = zq_calib::batch_solve_keyframes(nullptr, P, Q, frames, zq_calib::CalibIkConfig(),
                                                                 12, &start, true, {}, false, 0, &model_,
                                                                 data_.get(), &layout_, cache, false);
    double pos = -1, rot = -1;
    std::unordered_map<std::string, double> per;
    zq_calib::keyframe_coil_fit_error(model_, *data_, layout_, rows, frames, P, Q,
                                      {"index", "middle", "ring", "little"}, &pos, &rot, &per);
    EXPECT_LT(pos, 0.002);
    EXPECT_LT(rot, 0.1);
    EXPECT_EQ(per.size(), 4u);

    // Off by a known amount: one finger's position RMSE is its per-finger value / sqrt(3).
    Eigen::MatrixXd exact(3, layout_.nq);
    for (int i = 0; i < 3; ++i) exact.row(i) = poses[static_cast<std::size_t>(i)].transpose();
    Eigen::MatrixXd shifted = P;
    shifted.col(6).array() += 0.004;
    zq_calib::keyframe_coil_fit_error(model_, *data_, layout_, exact, frames, shifted, Q, {"middle"}, &pos, &rot,
                                      &per);
    EXPECT_NEAR(per.at("middle"), 0.004, 1e-9);
    EXPECT_NEAR(pos, 0.004 / std::sqrt(3.0), 1e-9);
    EXPECT_NEAR(rot, 0.0, 1e-6);
    try {
        zq_calib::keyframe_coil_fit_error(model_, *data_, layout_, exact, frames, P, Q, {"toe"}, &pos, &rot, &per);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown finger: toe");
    }
}

TEST(AxisBins, BinsPicksAndWeights) {
    // Constant column: everything in bin 0 at the end-bin weight.
    Eigen::MatrixXd flat = Eigen::MatrixXd::Zero(20, 15);
    auto plan = zq_calib::plan_axis_bins(flat, 2, 5, 3, {"index"}, 6.0, 8.0, 2, true, std::nullopt, std::nullopt);
    EXPECT_EQ(plan.finger_keyframes.at("index"), (FrameList{0, 1, 2, 10, 19}));
    EXPECT_EQ(plan.finger_weights.at("index"), (std::vector<double>{8, 8, 6, 6, 6}));
    EXPECT_EQ(plan.frames, (FrameList{0, 1, 2, 10, 19}));

    // z falling linearly with frame; flip on: t = frame/(M-1); t = 1 in the last bin.
    Eigen::MatrixXd ramp = Eigen::MatrixXd::Zero(11, 15);
    for (int r = 0; r < 11; ++r) ramp(r, 5) = -0.01 * r;
    plan = zq_calib::plan_axis_bins(ramp, 0, 2, 10, {"index"}, 0.0, 0.0, 2, true, std::nullopt, std::nullopt);
    EXPECT_EQ(plan.finger_keyframes.at("index"), (FrameList{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(plan.finger_weights.at("index"), std::vector<double>(11, 1.0));

    // 25 members, 10 per bin.
    Eigen::MatrixXd many = Eigen::MatrixXd::Zero(25, 15);
    for (int r = 0; r < 25; ++r) many(r, 5) = 0.001 * r;
    plan = zq_calib::plan_axis_bins(many, 0, 1, 10, {"index"}, 0.0, 0.0, 2, false, std::nullopt, std::nullopt);
    EXPECT_EQ(plan.finger_keyframes.at("index"), (FrameList{0, 2, 5, 8, 10, 13, 16, 18, 21, 24}));
    // frames_per_bin 0: the first member only.
    plan = zq_calib::plan_axis_bins(many, 0, 1, 0, {"index"}, 0.0, 0.0, 2, false, std::nullopt, std::nullopt);
    EXPECT_EQ(plan.finger_keyframes.at("index"), (FrameList{0}));
    // A pool with anchors, duplicates and out-of-range entries is cleaned.
    plan = zq_calib::plan_axis_bins(many, 2, 1, 10, {"index"}, 0.0, 0.0, 2, false, FrameList{1, 3, 3, 40, 4},
                                    std::nullopt);
    EXPECT_EQ(plan.finger_keyframes.at("index"), (FrameList{0, 1, 3, 4}));

    struct Bad {
        Eigen::MatrixXd pos;
        int axis;
        std::vector<std::string> fingers;
        const char* text;
    };
    const Bad bad[] = {
        {Eigen::MatrixXd::Zero(5, 14), 2, {"index"}, "urdf axis bins want coil_pos (N,15)"},
        {Eigen::MatrixXd::Zero(5, 15), 3, {"index"}, "urdf axis must be 0/1/2"},
        {Eigen::MatrixXd::Zero(5, 15), 2, {"toe"}, "unknown finger: toe"},
    };
    for (const Bad& b : bad) {
        try {
            zq_calib::plan_axis_bins(b.pos, 0, 5, 10, b.fingers, 6, 8, b.axis, true, std::nullopt, std::nullopt);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
}

TEST_F(KeyframeModel, Stage3PlanTakesFiveSecondsOfMotion) {
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(1002, 15);
    for (int r = 0; r < 1002; ++r) P(r, 5) = std::sin(r * 0.05);
    std::vector<std::int64_t> t;
    for (int i = 0; i < 1000; ++i) t.push_back(std::llround(i * 1e9 / 120.0));
    const auto plan = zq_calib::plan_stage3_keyframes(state_, P, zq_calib::CalibIkConfig(), 2, t.data(), 1000, model_);
    EXPECT_EQ(plan.frames.size(), 602u);
    EXPECT_EQ(plan.frames.back(), 601);
    EXPECT_EQ(plan.q_init.rows(), 1002);
    EXPECT_TRUE(plan.q_init.row(0).transpose().isApprox(zq_calib::neutral_q(model_)));
    EXPECT_FALSE(plan.q_init.row(1).transpose().isApprox(zq_calib::neutral_q(model_)));  // the fist
    const FrameList& index = plan.finger_keyframes.at("index");
    ASSERT_LE(index.size(), 52u);
    EXPECT_EQ(plan.finger_weights.at("index")[0], 8.0);

    struct Bad {
        Eigen::MatrixXd pos;
        const char* text;
    };
    const Bad bad[] = {
        {Eigen::MatrixXd::Zero(2, 15), "Stage3 keyframes: need motion frames after static anchors (n - n_anchor <= 0)"},
        {Eigen::MatrixXd::Zero(6, 14), "urdf axis bins want coil_pos (N,15)"},
    };
    for (const Bad& b : bad) {
        try {
            zq_calib::plan_stage3_keyframes(state_, b.pos, zq_calib::CalibIkConfig(), 2, t.data(), 4, model_);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
}

}  // namespace
