// The C interface of the hand IK: texts, context life, settings, the solve's
// status codes, conditioning of the measured poses and the read-outs.

#include "ik_trace.h"

#include <zq_ik/zq_ik.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

namespace zq_ik_api_test {
namespace {

using testing::HasSubstr;
using zq_ik_test::GloveSynth;

// Owning the context through a unique_ptr releases it even when a failed ASSERT leaves the test
// early.
struct ContextDeleter {
    void operator()(zq_ik_context* c) const { zq_ik_destroy(c); }
};
using ContextPtr = std::unique_ptr<zq_ik_context, ContextDeleter>;

// Replaces the first occurrence only. When the pattern is absent the text comes back unchanged and
// a failure is recorded, so a seed whose wording has changed shows up here and not as a puzzling
// result later. EXPECT is used because ASSERT cannot return from a function with a result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The right seed with the identity base: its coil offsets and biases are
// already zero, so the conditioning only turns the thumb.
std::string identityRightText() {
    std::string text = zq_ik::kSeedCalibrationRightToml;
    // The numbers are matched as literal text, so digits and spacing must stay identical to the
    // seed's.
    text = replaced(text, "[8.098, 5.700, 6.985]", "[0.0, 0.0, 0.0]");
    return replaced(text, "[-0.00103, 0.02715, 0.07000]", "[0.0, 0.0, 0.0]");
}

// Value initialisation leaves every coil invalid at the origin; tests set valid themselves for the
// coils they want used. The quaternion is stored w first, so setting element 0 to 1 gives the
// identity.
zq_ik_frame emptyFrame(std::uint8_t hand, std::int32_t id) {
    zq_ik_frame frame{};
    frame.kind = ZQ_IK_KIND_FRAME;
    frame.hand = hand;
    frame.frame_id = id;
    for (zq_ik_coil& coil : frame.coils) coil.quat[0] = 1.0f;
    return frame;
}

TEST(BuiltInTexts, VersionSeedsAndAxisMap) {
    EXPECT_STREQ(zq_ik_version(), "1.1.4");
    EXPECT_STREQ(zq_ik_build_time(), "2026-10-13 13:32:33");
    // The newlines on both sides make this match a whole line, not a fragment of a longer key or
    // value.
    EXPECT_THAT(zq_ik_default_calibration_toml(0), HasSubstr("\nhand = \"left\"\n"));
    EXPECT_THAT(zq_ik_default_calibration_toml(1), HasSubstr("\nhand = \"right\"\n"));
    EXPECT_EQ(zq_ik_default_calibration_toml(2), nullptr);

    const std::string map = zq_ik_default_axis_map_json();
    const auto comment = map.find("\n  \"comment\": ");
    const auto port = map.find("\n  \"udp_port\": 15001,\n");
    // The matrix sends (x, y, z) to (-x, z, y), so (1, 2, 3) becomes (-1, 3, 2). The coil matrix
    // below has the same values, which is why each search includes its key.
    const auto source = map.find(
        "\n  \"R_source_hw_to_urdf\": [\n    [-1.0, 0.0, 0.0],\n"
        "    [0.0, 0.0, 1.0],\n    [0.0, 1.0, 0.0]\n  ],\n");
    const auto coil = map.find(
        "\n  \"R_coil_body_hw_to_urdf\": [\n    [-1.0, 0.0, 0.0],\n"
        "    [0.0, 0.0, 1.0],\n    [0.0, 1.0, 0.0]\n  ]\n}");
    // These must come before the order checks: npos is the largest size value, so a missing later
    // key would pass EXPECT_LT.
    ASSERT_NE(comment, std::string::npos);
    ASSERT_NE(port, std::string::npos);
    ASSERT_NE(source, std::string::npos);
    ASSERT_NE(coil, std::string::npos);
    EXPECT_LT(comment, port);
    EXPECT_LT(port, source);
    EXPECT_LT(source, coil);
}

TEST(ContextLife, CreateRefusesBadInputAndWrongHand) {
    // Kept in a named string because the table below stores its c_str pointer, which has to stay
    // valid through the loop.
    const std::string no_hand = replaced(zq_ik::kSeedCalibrationLeftToml, "hand = \"left\"\n", "");
    // A hand key in the text must agree with the requested hand, while a text without the key
    // builds for either one. Null, empty and malformed texts, and a hand other than 0 or 1, yield
    // a null context.
    const struct {
        const char* what;
        const char* text;
        std::uint8_t hand;
        bool builds;
    } cases[] = {
        {"hand 2", zq_ik::kSeedCalibrationLeftToml, 2, false},
        {"null text", nullptr, 0, false},
        {"empty text", "", 0, false},
        {"not toml", "[base_calibration\nrot_rpy = ", 0, false},
        {"left seed for the right hand", zq_ik::kSeedCalibrationLeftToml, 1, false},
        {"left seed", zq_ik::kSeedCalibrationLeftToml, 0, true},
        {"right seed", zq_ik::kSeedCalibrationRightToml, 1, true},
        {"no hand key, left", no_hand.c_str(), 0, true},
        {"no hand key, right", no_hand.c_str(), 1, true},
    };
    for (const auto& c : cases) {
        ContextPtr ctx(zq_ik_create(c.text, c.hand));
        EXPECT_EQ(ctx != nullptr, c.builds) << c.what;
    }
    // Destroying null has to be a harmless no-op; the check is simply that the test gets past this
    // call.
    zq_ik_destroy(nullptr);
}

TEST(ContextLife, CreateFromProfile) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/zq_ik_api_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const std::string profile = (dir / "hand_profile_right.bin").string();
    const std::string plain = (dir / "plain.toml").string();
    ASSERT_EQ(zq_ik_profile_save(profile.c_str(), zq_ik::kSeedCalibrationRightToml), 0);
    {
        // The same calibration as bare TOML. Loading it as a profile is expected to fail below, so
        // the profile reader must tell its own format from plain text.
        std::FILE* f = std::fopen(plain.c_str(), "w");
        std::fputs(zq_ik::kSeedCalibrationRightToml, f);
        std::fclose(f);
    }

    // The temporary ContextPtr frees the context at the end of the statement, so the comparison
    // leaks nothing.
    EXPECT_NE(ContextPtr(zq_ik_create_from_profile(profile.c_str(), 1)), nullptr);
    EXPECT_EQ(ContextPtr(zq_ik_create_from_profile(profile.c_str(), 0)), nullptr);
    EXPECT_EQ(ContextPtr(zq_ik_create_from_profile(plain.c_str(), 1)), nullptr);
    EXPECT_EQ(ContextPtr(zq_ik_create_from_profile("", 1)), nullptr);
    EXPECT_EQ(ContextPtr(zq_ik_create_from_profile(nullptr, 1)), nullptr);
    std::filesystem::remove_all(dir);
}

// Each test gets a newly created context, so the last solved frame id, trims and disturbance flags
// never carry over from one test to another.
class RightContext : public testing::Test {
protected:
    RightContext() : ctx_(zq_ik_create(zq_ik::kSeedCalibrationRightToml, ZQ_IK_HAND_RIGHT)) {}
    ContextPtr ctx_;
};

TEST_F(RightContext, SettingsStoreClampAndRefuse) {
    // Out-of-range trims are clamped to 15 degrees either way and still report success. NaN comes
    // right after -15 on purpose of the order: reading 0 back shows that it resets the trim and
    // does not keep the previous value.
    const struct {
        double set;
        double stored;
    } trims[] = {{40.0, 15.0}, {-40.0, -15.0}, {std::nan(""), 0.0}, {3.5, 3.5}};
    for (const auto& t : trims) {
        EXPECT_EQ(zq_ik_set_heading_trim_deg(ctx_.get(), t.set), 0);
        // The start value lies outside the clamped range, so a getter that reports success without
        // writing is caught.
        double out = -99.0;
        EXPECT_EQ(zq_ik_get_heading_trim_deg(ctx_.get(), &out), 0);
        EXPECT_EQ(out, t.stored) << t.set;
    }
    // Finger indices run from 0 to 4, and the neighbours on both sides are refused. The flag is
    // not limited to 0 and 1, since 7 is accepted.
    EXPECT_EQ(zq_ik_set_mag_disturbed(ctx_.get(), 5, 1), ZQ_IK_ERR_REJECTED);
    EXPECT_EQ(zq_ik_set_mag_disturbed(ctx_.get(), -1, 1), ZQ_IK_ERR_REJECTED);
    EXPECT_EQ(zq_ik_set_mag_disturbed(ctx_.get(), 4, 7), ZQ_IK_OK);

    // Nothing here sets the gates, so these are the values the context holds by itself.
    zq_ik_disturb_gates gates{};
    ASSERT_EQ(zq_ik_get_disturb_gates(ctx_.get(), &gates), 0);
    EXPECT_FLOAT_EQ(gates.immediate_enter_below, 0.2f);
    EXPECT_FLOAT_EQ(gates.accumulated_enter_below, 0.6f);
    EXPECT_EQ(gates.accumulated_enter_frames, 5);
    EXPECT_FLOAT_EQ(gates.exit_above, 0.85f);
    EXPECT_EQ(gates.enter_ms, 40);
    EXPECT_EQ(gates.enter_abort_ms, 500);
    EXPECT_EQ(gates.exit_hold_ms, 1000);

    EXPECT_EQ(zq_ik_set_pinch_enabled(ctx_.get(), 1), 0);
    EXPECT_EQ(zq_ik_set_pinch_enabled(ctx_.get(), 0), 0);
}

TEST(NullContext, EveryFunctionReturnsMinusOne) {
    zq_ik_frame frame = emptyFrame(1, 1);
    zq_ik_solve_result result{};
    // The 42 here and the 9 in valid are markers that no call should overwrite; they are checked
    // after the solve and the forearm query.
    result.status = 42;
    // One scratch array stands in for all double arguments, inputs and outputs alike. It has room
    // for five quaternions, and the float array for 21.
    double d[20] = {};
    float fl[84] = {};
    std::uint8_t valid = 9;
    zq_ik_disturb_gates gates{};
    EXPECT_EQ(zq_ik_set_heading_trim_deg(nullptr, 1.0), -1);
    EXPECT_EQ(zq_ik_get_heading_trim_deg(nullptr, d), -1);
    EXPECT_EQ(zq_ik_set_mag_disturbed(nullptr, 0, 1), -1);
    EXPECT_EQ(zq_ik_get_disturb_gates(nullptr, &gates), -1);
    EXPECT_EQ(zq_ik_set_pinch_enabled(nullptr, 1), -1);
    EXPECT_EQ(zq_ik_solve(nullptr, &frame, &result), -1);
    EXPECT_EQ(result.status, 42);  // nothing written
    EXPECT_EQ(zq_ik_measured_coil_poses(nullptr, &frame, d, d), -1);
    EXPECT_EQ(zq_ik_forearm_pose(nullptr, &frame, d, d, &valid), -1);
    EXPECT_EQ(valid, 9);
    EXPECT_EQ(zq_ik_get_keypoints(nullptr, fl, fl), -1);
    EXPECT_EQ(zq_ik_poses_in_wrist_frame(nullptr, 1, d, d, fl, fl), -1);
    EXPECT_EQ(zq_ik_get_coil_fit(nullptr, d, d, d, d, d, d, d, d), -1);
}

TEST_F(RightContext, SolveStatusCodesAndStoredResult) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    zq_ik_solve_result r{};

    zq_ik_frame wrong_kind = emptyFrame(1, 3);
    wrong_kind.kind = 2;
    // The return value and the result's status differ here. The call reports the bad argument,
    // while the result receives what the context has stored, which before any solve is the
    // no-model status, frame id 0 and a zero pose.
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &wrong_kind, &r), ZQ_IK_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.kind, ZQ_IK_KIND_SOLVE_RESULT);
    EXPECT_EQ(r.status, ZQ_IK_ERR_NO_MODEL);
    EXPECT_EQ(r.frame_id, 0);
    for (float v : r.q) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(zq_ik_solve(ctx_.get(), nullptr, &r), ZQ_IK_ERR_NULL);
    // With no result to fill, the wrong kind is still the error reported.
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &wrong_kind, nullptr), ZQ_IK_ERR_INVALID_ARGUMENT);

    const Eigen::VectorXd q = zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::Free, 0.2);
    zq_ik_frame frame = synth.frameAt(q, 10);
    ASSERT_EQ(zq_ik_solve(ctx_.get(), &frame, &r), ZQ_IK_OK);
    EXPECT_EQ(r.status, ZQ_IK_OK);
    EXPECT_EQ(r.frame_id, 10);
    EXPECT_GT(r.solve_ns, 0);
    // A copy is needed because r is overwritten by every following call, and the held pose is
    // compared with this one.
    const zq_ik_solve_result first = r;

    // Repeating id 10 does not solve again: the stored pose comes back unchanged, with a solve
    // time of 0 and its own status.
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &frame, &r), ZQ_IK_ALREADY_SOLVED);
    EXPECT_EQ(r.status, ZQ_IK_ALREADY_SOLVED);
    EXPECT_EQ(r.frame_id, 10);
    EXPECT_EQ(r.solve_ns, 0);
    for (int k = 0; k < ZQ_IK_NQ; ++k) EXPECT_EQ(r.q[k], first.q[k]);

    // A frame for the other hand is refused without touching the stored result, so the id stays at
    // 10 although this frame carries 11.
    zq_ik_frame left = synth.frameAt(q, 11);
    left.hand = 0;
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &left, &r), ZQ_IK_ERR_REJECTED);
    EXPECT_EQ(r.frame_id, 10);

    // A frame without usable coils still counts as processed: the id moves on to 12 while the pose
    // keeps its last value. That is why sending it a second time reports an already solved frame.
    zq_ik_frame empty = emptyFrame(1, 12);
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &empty, &r), ZQ_IK_NO_VALID_COIL);
    EXPECT_EQ(r.frame_id, 12);
    for (int k = 0; k < ZQ_IK_NQ; ++k) EXPECT_EQ(r.q[k], first.q[k]);
    EXPECT_EQ(zq_ik_solve(ctx_.get(), &empty, &r), ZQ_IK_ALREADY_SOLVED);
}

TEST_F(RightContext, DegenerateInputKeepsTheContextUsable) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Eigen::VectorXd q = zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::Free, 0.0);
    // The edits are lambdas without captures so that they convert to plain function pointers; NaN
    // is passed in as an argument for that reason. Losing some fingers still gives a normal solve,
    // and only losing all five changes the status.
    const struct {
        const char* what;
        void (*edit)(zq_ik_frame&, float);
        int status;
    } cases[] = {
        {"one finger NaN position", [](zq_ik_frame& f, float n) { f.coils[2].pos[1] = n; },
         ZQ_IK_OK},
        {"one finger NaN quaternion", [](zq_ik_frame& f, float n) { f.coils[0].quat[3] = n; },
         ZQ_IK_OK},
        {"every finger NaN",
         [](zq_ik_frame& f, float n) {
             for (int c = 0; c < 5; ++c) f.coils[c].pos[0] = n;
         },
         ZQ_IK_NO_VALID_COIL},
        {"two fingers missing",
         [](zq_ik_frame& f, float) { f.coils[1].valid = f.coils[4].valid = 0; }, ZQ_IK_OK},
        {"coils 100 m away",
         [](zq_ik_frame& f, float) {
             for (int c = 0; c < 5; ++c) f.coils[c].pos[2] += 100.0f;
         },
         ZQ_IK_OK},
        {"zero quaternions",
         [](zq_ik_frame& f, float) {
             // A quaternion of all zeros is read as the identity orientation, so these coils
             // remain usable.
             for (int c = 0; c < 5; ++c) std::fill(f.coils[c].quat, f.coils[c].quat + 4, 0.0f);
         },
         ZQ_IK_OK},
    };
    // One counter serves all cases because they share the context, and a reused id would return
    // the already solved status. The first case takes 101 for the damaged frame and 102 to 109 for
    // the clean ones, so the second starts at 110.
    std::int32_t id = 100;
    for (const auto& c : cases) {
        zq_ik_frame frame = synth.frameAt(q, ++id);
        c.edit(frame, nan);
        zq_ik_solve_result r{};
        EXPECT_EQ(zq_ik_solve(ctx_.get(), &frame, &r), c.status) << c.what;
        // The pose must be finite even when the solve reports no valid coil, since the result is
        // filled in that case too.
        for (float v : r.q) ASSERT_TRUE(std::isfinite(v)) << c.what;

        // A clean frame afterwards is solved again, close to the truth.
        zq_ik_solve_result clean{};
        // Eight clean frames of the same pose give the solver time to come back from wherever the
        // damaged frame led it; only the last result is measured.
        for (int settle = 0; settle < 8; ++settle) {
            const zq_ik_frame good = synth.frameAt(q, ++id);
            ASSERT_EQ(zq_ik_solve(ctx_.get(), &good, &clean), ZQ_IK_OK) << c.what;
        }
        // The solved angles are judged with a separate model that uses the synthesiser's
        // calibration, so the check does not depend on state inside the context.
        zq_ik::HandModel solved(zq_ik::kBuiltinHandUrdf, synth.calibration());
        Eigen::VectorXd got(ZQ_IK_NQ);
        for (int k = 0; k < ZQ_IK_NQ; ++k) got[k] = clean.q[k];
        // The limit applies to the error at the coils in millimetres, not to the individual joint
        // angles.
        EXPECT_LT(zq_ik_test::meanCoilErrorMm(solved, got, synth.model(), q), 2.0) << c.what;
    }
}

TEST_F(RightContext, DisturbedFingerWithAWrongCoilStaysNearItsLastPose) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const Eigen::VectorXd q = zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::Free, 0.0);
    std::int32_t id = 0;
    zq_ik_solve_result r{};
    // The undisturbed frames settle the pose first, so that the reference angle taken below is a
    // converged one.
    for (int i = 0; i < 6; ++i) {
        const zq_ik_frame frame = synth.frameAt(q, ++id);
        ASSERT_EQ(zq_ik_solve(ctx_.get(), &frame, &r), ZQ_IK_OK);
    }
    const int middle = synth.model().q_index("middle_middle_joint");
    const float before = r.q[middle];
    // The flag has to be set before the displaced frames arrive. Index 2 selects the same finger
    // as coils[2] in the loop below.
    ASSERT_EQ(zq_ik_set_mag_disturbed(ctx_.get(), 2, 1), 0);
    for (int i = 0; i < 6; ++i) {
        zq_ik_frame frame = synth.frameAt(q, ++id);
        frame.coils[2].pos[1] += 0.03f;  // the middle coil pulled 30 mm away
        ASSERT_EQ(zq_ik_solve(ctx_.get(), &frame, &r), ZQ_IK_OK);
    }
    // The tolerance is 0.1 rad, about 5.7 degrees, after six frames with the coil 30 mm off. Those
    // solves still return OK, so the disturbance shows only in how little the finger follows.
    EXPECT_NEAR(r.q[middle], before, 0.1);
}

TEST(Conditioning, IdentityCalibrationTurnsOnlyTheThumbAndMirrorsTheLeftHand) {
    const std::string right_text = identityRightText();
    // Both hands share one calibration apart from the hand key, which creation insists on
    // matching. Differences between the two runs therefore come from the mirror alone.
    const std::string left_text = replaced(right_text, "hand = \"right\"", "hand = \"left\"");
    for (std::uint8_t hand : {std::uint8_t{0}, std::uint8_t{1}}) {
        ContextPtr ctx(zq_ik_create((hand ? right_text : left_text).c_str(), hand));
        ASSERT_TRUE(ctx);
        zq_ik_frame frame = emptyFrame(hand, 5);
        // The tilted axis gives x, y and z parts that are all non-zero, about 0.066, 0.132 and
        // 0.132, so a missing sign change in the mirror would be visible.
        const Eigen::Quaterniond turn(
            Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 2).normalized()));
        for (int f = 0; f < 5; ++f) {
            zq_ik_coil& c = frame.coils[f];
            // Each finger gets its own x, from 0.01 to 0.05, so results written to the wrong
            // finger are noticed. On the left hand finger 2 should come back at -0.03.
            c.pos[0] = 0.01f * (f + 1);
            c.pos[1] = 0.02f;
            c.pos[2] = 0.08f;
            c.quat[0] = static_cast<float>(turn.w());
            c.quat[1] = static_cast<float>(turn.x());
            c.quat[2] = static_cast<float>(turn.y());
            c.quat[3] = static_cast<float>(turn.z());
            c.valid = 1;
        }
        double pos[15], quat[20];
        ASSERT_EQ(zq_ik_measured_coil_poses(ctx.get(), &frame, pos, quat), 0);
        const double sx = hand ? 1.0 : -1.0;  // the mirror: x, and quaternion y and z
        for (int f = 0; f < 5; ++f) {
            EXPECT_NEAR(pos[3 * f], sx * 0.01 * (f + 1), 1e-7);
            EXPECT_NEAR(pos[3 * f + 1], 0.02, 1e-7);
            // Mirroring x reverses the sense of turns about y and z but keeps turns about x, hence
            // the sign on those two components only.
            Eigen::Quaterniond expected(turn.w(), turn.x(), sx * turn.y(), sx * turn.z());
            // Multiplying on the right turns the thumb coil about its own z axis, after the mirror
            // and by the same angle for both hands.
            if (f == 0)
                expected = expected * Eigen::Quaterniond(
                                          Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
            const Eigen::Quaterniond got(quat[4 * f], quat[4 * f + 1], quat[4 * f + 2],
                                         quat[4 * f + 3]);
            // A quaternion and its negative describe the same rotation, so the sign of the dot
            // product is dropped. A tolerance of 1e-6 on the dot product allows roughly 0.16
            // degrees.
            EXPECT_NEAR(std::abs(got.dot(expected.cast<double>())), 1.0, 1e-6) << int(hand) << f;
        }
        // An all-zero quaternion is the identity orientation.
        std::fill(frame.coils[3].quat, frame.coils[3].quat + 4, 0.0f);
        // The id is still 5, yet the edited quaternion must take effect: no solve has run on this
        // context, so there are no cached poses for that id. Element 12 is the w of coil 3.
        ASSERT_EQ(zq_ik_measured_coil_poses(ctx.get(), &frame, pos, quat), 0);
        EXPECT_NEAR(quat[12], 1.0, 1e-12);
    }
}

TEST_F(RightContext, FrameQueriesUseTheirCachesByFrameId) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    const Eigen::VectorXd q = zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::Free, 0.1);
    const zq_ik_frame solved = synth.frameAt(q, 1);
    zq_ik_solve_result r{};
    // The solve is what ties the cached poses to id 1; the queries that follow are measured
    // against them.
    ASSERT_EQ(zq_ik_solve(ctx_.get(), &solved, &r), 0);
    double cached_pos[15], cached_quat[20];
    ASSERT_EQ(zq_ik_measured_coil_poses(ctx_.get(), &solved, cached_pos, cached_quat), 0);

    // Another frame is conditioned on the spot and leaves the cache alone.
    zq_ik_frame other = solved;
    other.frame_id = 2;
    for (int f = 0; f < 5; ++f) other.coils[f].pos[0] += 0.01f;
    double pos[15], quat[20];
    ASSERT_EQ(zq_ik_measured_coil_poses(ctx_.get(), &other, pos, quat), 0);
    // The 10 mm shift must show in the answer, which proves that this frame was conditioned and
    // not served from the cache.
    EXPECT_NE(pos[0], cached_pos[0]);
    // A frame carrying the solved id is answered from the cache, whatever it holds.
    other.frame_id = 1;
    // The frame still holds the shifted positions, so getting the old values back shows that the
    // id alone decides whether the cache answers.
    ASSERT_EQ(zq_ik_measured_coil_poses(ctx_.get(), &other, pos, quat), 0);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(pos[k], cached_pos[k]);

    // The model's own coil poses fit with zero error; a zero quaternion gives 0 degrees.
    double tip_p[15], tip_q[20], coil_p[15], coil_q[20], err_mm[5], err_deg[5];
    ASSERT_EQ(zq_ik_get_coil_fit(ctx_.get(), cached_pos, cached_quat, tip_p, tip_q, coil_p, coil_q,
                                 err_mm, err_deg),
              0);
    for (int f = 0; f < 5; ++f) {
        const Eigen::Map<const Eigen::Vector3d> a(coil_p + 3 * f), b(cached_pos + 3 * f);
        // The position error is the distance between the model's coil and the measured one, in
        // metres times 1000.
        EXPECT_NEAR(err_mm[f], (a - b).norm() * 1000.0, 1e-9) << f;
        EXPECT_LT(err_mm[f], 10.0) << f;  // one solve from the open hand
    }
    // Elements 4 to 7 are the quaternion of finger 1, which makes that finger the case with no
    // usable orientation.
    std::fill(coil_q + 4, coil_q + 8, 0.0);
    double own_mm[5], own_deg[5];
    // coil_p and coil_q are passed both as the measured poses and as output, so the errors must
    // come out right even though the arrays overlap.
    ASSERT_EQ(zq_ik_get_coil_fit(ctx_.get(), coil_p, coil_q, tip_p, tip_q, coil_p, coil_q, own_mm,
                                 own_deg),
              0);
    for (int f = 0; f < 5; ++f) {
        EXPECT_NEAR(own_mm[f], 0.0, 1e-9);
        EXPECT_NEAR(own_deg[f], 0.0, 1e-3);
    }

    // Palm-relative transform of the measured poses, within bounds only.
    float out_p[63], out_q[84];
    // The pose count must be from 1 to 21, matching outputs of 63 and 84 floats. A count of 22 has
    // to be refused before any copying, as the inputs here hold just five poses.
    EXPECT_EQ(zq_ik_poses_in_wrist_frame(ctx_.get(), 0, pos, quat, out_p, out_q), -2);
    EXPECT_EQ(zq_ik_poses_in_wrist_frame(ctx_.get(), 22, pos, quat, out_p, out_q), -2);
    EXPECT_EQ(zq_ik_poses_in_wrist_frame(ctx_.get(), 5, pos, quat, out_p, out_q), 0);
}

TEST(ForearmPose, OnlyMirroredAndIdentityWhenInvalid) {
    for (std::uint8_t hand : {std::uint8_t{0}, std::uint8_t{1}}) {
        ContextPtr ctx(zq_ik_create(zq_ik_test::seedText(hand), hand));
        zq_ik_frame frame = emptyFrame(hand, 7);
        // The pose is filled in while valid stays 0 from emptyFrame, so the first query shows that
        // the flag, not the data, decides the answer.
        zq_ik_coil& forearm = frame.coils[ZQ_IK_COIL_FOREARM];
        forearm.pos[0] = 0.1f;
        forearm.pos[1] = 0.2f;
        forearm.pos[2] = 0.3f;
        forearm.quat[0] = 0.5f;
        forearm.quat[1] = 0.5f;
        forearm.quat[2] = 0.5f;
        forearm.quat[3] = 0.5f;
        double p[3], q[4];
        // Starting from 9 shows that the call writes the flag also when the answer is "not valid".
        std::uint8_t valid = 9;
        ASSERT_EQ(zq_ik_forearm_pose(ctx.get(), &frame, p, q, &valid), 0);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(p[0], 0.0);
        EXPECT_EQ(q[0], 1.0);

        frame.frame_id = 8;
        forearm.valid = 1;
        ASSERT_EQ(zq_ik_forearm_pose(ctx.get(), &frame, p, q, &valid), 0);
        // The seed's base transform does not enter this pose. For the left hand x becomes -0.1 and
        // the quaternion's y and z become -0.5, and everything else passes through.
        const double s = hand ? 1.0 : -1.0;
        EXPECT_EQ(valid, 1);
        EXPECT_NEAR(p[0], s * 0.1, 1e-7);
        EXPECT_NEAR(p[1], 0.2, 1e-7);
        EXPECT_NEAR(q[2], s * 0.5, 1e-7);
        EXPECT_NEAR(q[3], s * 0.5, 1e-7);
    }
}

TEST_F(RightContext, KeypointsAtCreationAndPalmRelativePoses) {
    float pos[63], quat[84];
    // No solve has run, so the keypoints must already be filled at creation. Point 0 is the origin
    // of their frame, hence the exact zeros and the unit quaternion.
    ASSERT_EQ(zq_ik_get_keypoints(ctx_.get(), pos, quat), 0);
    EXPECT_EQ(pos[0], 0.0f);
    EXPECT_EQ(pos[1], 0.0f);
    EXPECT_EQ(pos[2], 0.0f);
    EXPECT_FLOAT_EQ(quat[0], 1.0f);
    // Fingertips lie ahead of the palm (+z) and differ from each other.
    for (int f = 0; f < 5; ++f) EXPECT_GT(pos[3 * (4 + 4 * f) + 2], 0.0f) << f;
    // Points 8 and 12 are the tips of fingers 1 and 2 by the same 4 + 4 * f rule; their x values
    // must differ.
    EXPECT_NE(pos[3 * 8], pos[3 * 12]);

    const double palm_p[3] = {0.0, 0.0, 0.0};
    const double palm_q[4] = {1.0, 0.0, 0.0, 0.0};
    float out_p[3], out_q[4];
    // The identity pose has to come back unchanged, so the input poses and the wrist frame share
    // the same origin and axes.
    ASSERT_EQ(zq_ik_poses_in_wrist_frame(ctx_.get(), 1, palm_p, palm_q, out_p, out_q), 0);
    EXPECT_EQ(out_p[0], 0.0f);
    EXPECT_FLOAT_EQ(out_q[0], 1.0f);
}

// The forearm in the keypoints' frame goes through the same base transform
// and mirror as a finger coil. The finger chosen has no mounting offset or
// thumb turn in the seed, and its bias is taken off its input.
TEST(ForearmInWristFrame, MatchesAFingerCoilAtTheSamePose) {
    // The bias is in metres and in the raw coordinates of the input, before the mirror.
    struct Case {
        std::uint8_t hand;
        int finger;
        float bias[3];
    };
    const Case cases[] = {{ZQ_IK_HAND_RIGHT, 1, {0.0f, 0.0f, 0.0f}},
                          {ZQ_IK_HAND_LEFT, 4, {-0.00034f, 0.00129f, 0.0f}}};
    const float pos[3] = {0.05f, -0.02f, 0.11f};
    const Eigen::Quaternionf turn = Eigen::Quaternionf(0.9f, 0.1f, 0.2f, -0.3f).normalized();
    const float quat[4] = {turn.w(), turn.x(), turn.y(), turn.z()};
    for (const Case& c : cases) {
        ContextPtr ctx(zq_ik_create(zq_ik_default_calibration_toml(c.hand), c.hand));
        ASSERT_TRUE(ctx);
        zq_ik_frame frame = emptyFrame(c.hand, 3);
        zq_ik_coil& finger = frame.coils[c.finger];
        zq_ik_coil& forearm = frame.coils[ZQ_IK_COIL_FOREARM];
        for (int k = 0; k < 3; ++k) {
            forearm.pos[k] = pos[k];
            // Taking the bias off cancels the one the conditioning adds. For the left hand the
            // finger is given x = 0.05 + 0.00034 = 0.05034 and y = -0.02 - 0.00129 = -0.02129,
            // which end up at the forearm's 0.05 and -0.02.
            finger.pos[k] = pos[k] - c.bias[k];
        }
        for (int k = 0; k < 4; ++k) forearm.quat[k] = finger.quat[k] = quat[k];
        forearm.valid = finger.valid = 1;

        double measured_p[15], measured_q[20];
        ASSERT_EQ(zq_ik_measured_coil_poses(ctx.get(), &frame, measured_p, measured_q), 0);
        float expected_p[3], expected_q[4];
        // The offsets pick a single pose out of the packed arrays: finger 4 starts at element 12
        // of the positions and 16 of the quaternions.
        ASSERT_EQ(zq_ik_poses_in_wrist_frame(ctx.get(), 1, measured_p + 3 * c.finger,
                                             measured_q + 4 * c.finger, expected_p, expected_q),
                  0);
        float p[3], q[4];
        std::uint8_t valid = 0;
        ASSERT_EQ(zq_ik_forearm_pose_in_wrist_frame(ctx.get(), &frame, p, q, &valid), 0);
        EXPECT_EQ(valid, 1);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], expected_p[k], 1e-6f) << int(c.hand) << k;
        // The two paths may return opposite signs for the same rotation, so one is flipped to
        // agree before the components are compared.
        const float sign = q[0] * expected_q[0] < 0 ? -1.0f : 1.0f;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(sign * q[k], expected_q[k], 1e-6f) << int(c.hand) << k;

        // The raw (only mirrored) forearm pose is off by the base transform.
        double raw_p[3], raw_q[4];
        ASSERT_EQ(zq_ik_forearm_pose(ctx.get(), &frame, raw_p, raw_q, &valid), 0);
        float raw_rel_p[3], raw_rel_q[4];
        ASSERT_EQ(zq_ik_poses_in_wrist_frame(ctx.get(), 1, raw_p, raw_q, raw_rel_p, raw_rel_q), 0);
        // Guards against an empty test: if the base transform were close to the identity, the
        // match above would hold even without applying it. More than 10 mm of combined y and z
        // difference is required.
        EXPECT_GT(std::abs(raw_rel_p[1] - p[1]) + std::abs(raw_rel_p[2] - p[2]), 0.01f);

        forearm.valid = 0;
        // The id is unchanged, so the answer has to follow the cleared flag and not repeat the
        // earlier pose.
        ASSERT_EQ(zq_ik_forearm_pose_in_wrist_frame(ctx.get(), &frame, p, q, &valid), 0);
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(p[0], 0.0f);
        EXPECT_EQ(q[0], 1.0f);
        EXPECT_EQ(zq_ik_forearm_pose_in_wrist_frame(ctx.get(), nullptr, p, q, &valid), ZQ_IK_ERR_NULL);
    }
}

TEST(PinchDiagnostics, PrintOnlyWhenSwitchedOnAtCreation) {
    GloveSynth synth(ZQ_IK_HAND_RIGHT);
    for (const char* value : {"1", "0"}) {
        // The variable is removed again before any solve, so the printing seen below can only
        // follow from what was read at creation. The value "0" counts as off, although the
        // variable is set.
        setenv("ZQ_IK_PINCH_DIAG", value, 1);
        ContextPtr ctx(zq_ik_create(zq_ik::kSeedCalibrationRightToml, 1));
        unsetenv("ZQ_IK_PINCH_DIAG");
        ASSERT_TRUE(ctx);
        // Capturing starts after creation, so only output from the solves is examined.
        testing::internal::CaptureStderr();
        zq_ik_solve_result r{};
        // Thumb and fingers held at their closest.
        const Eigen::VectorXd q =
            zq_ik_test::trajectory(synth.model(), zq_ik_test::Motion::PinchApproach, 1.25);
        for (int i = 1; i <= 3; ++i) {
            const zq_ik_frame frame = synth.frameAt(q, i);
            // The status is ignored because this test is about the printed text; the ids 1 to 3
            // make each frame a new one for the context.
            zq_ik_solve(ctx.get(), &frame, &r);
        }
        // This also ends the capture. It has to happen in each round, since googletest allows only
        // one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        if (value[0] == '1')
            EXPECT_THAT(err, HasSubstr("[PinchStop] thumb-"));
        else
            EXPECT_EQ(err, "");
    }
}

}  // namespace
}  // namespace zq_ik_api_test
