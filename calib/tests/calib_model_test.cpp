// The hand-model cache, the solver geometry state and the calibrated model
// with its layout, checked against the built-in description's numbers and
// against the hand IK's own coil frames for the same calibration.

#include <zq_calib/calib_model.h>

#include <zq_ik/hand_calibration.h>
#include <zq_ik/hand_model.h>
#include <zq_ik/urdf.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <unistd.h>

#include <barrier>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using zq_calib::HandCalibState;
using zq_calib::kFingerCount;

constexpr double kPi = 3.141592653589793;

// Returns a new copy each time, so a test may edit bone lengths freely. Lengths in the seed are in
// millimetres, while the models hold metres.
zq_calib::HandCalibration leftSeed() {
    zq_calib::HandCalibration seed;
    std::string error;
    EXPECT_TRUE(zq_calib::load_seed_from_text(zq_ik::kSeedCalibrationLeftToml, &seed, &error)) << error;
    return seed;
}

// A state whose segments equal the seed's bones.
HandCalibState stateOf(const zq_calib::HandCalibration& seed) {
    // A StagedCalib made from a seed starts with the seed's own lengths, so every finger scale
    // comes out as 1.
    return zq_calib::make_hand_calib_state(zq_calib::StagedCalib(seed));
}

// A scratch folder under the test's temporary directory.
class ScratchDir {
public:
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor.
    ScratchDir() {
        std::string templ = ::testing::TempDir() + "calib_model_XXXXXX";
        EXPECT_NE(mkdtemp(templ.data()), nullptr);
        path_ = templ;
    }
    // Running in the destructor, the removal also happens when an ASSERT leaves the test early.
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    // Builds the path and does not create the file. The cache test counts on this for its first,
    // failing request.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TEST(ModelCache, BuiltInKeysShareOneModel) {
    // The addresses are compared, since two separate models with equal content would not prove
    // sharing. The 26 coordinates are four fingers of 5 joints and a thumb of 6.
    const kinematics::Model& a = zq_calib::cached_hand_model("");
    const kinematics::Model& b = zq_calib::cached_hand_model("embedded://zelora.urdf");
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.nq(), 26);
}

TEST(ModelCache, FileKeyBuildsOnceForTwoThreadsAndRetriesAfterAFailure) {
    ScratchDir dir;
    const std::string path = dir.file("hand.urdf");
    // The failure must leave no entry behind. If it were remembered, the same path would fail
    // again below, once the file exists.
    EXPECT_ANY_THROW(zq_calib::cached_hand_model(path));  // not there yet: nothing stored
    std::ofstream(path) << zq_ik::kBuiltinHandUrdf;
    const kinematics::Model* seen[2] = {};
    // Both threads wait here until the other has arrived, so their requests reach the cache at
    // nearly the same moment and a double build has a chance to show.
    std::barrier sync(2);
    auto ask = [&](int i) {
        sync.arrive_and_wait();
        // Each thread writes its own element, and the main thread reads them after both joins, so
        // the array needs no lock.
        seen[i] = &zq_calib::cached_hand_model(path);
    };
    std::thread t0(ask, 0), t1(ask, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(seen[0], seen[1]);
    // Once built, the file is no longer read.
    std::filesystem::remove(path);
    // With the file gone, a lookup that went back to the disk would throw. Getting the same
    // address shows that the entry is served from memory.
    EXPECT_EQ(&zq_calib::cached_hand_model(path), seen[0]);
    // The key is the path and not the content: the file held the built-in text, yet it has a model
    // of its own.
    EXPECT_NE(seen[0], &zq_calib::cached_hand_model(""));
}

TEST(LoadCalibModel, BonesAndKnuckles) {
    zq_calib::HandCalibration calib = leftSeed();
    const kinematics::Model& ref = zq_calib::cached_hand_model("");
    // Index lengths in millimetres, from the knuckle outwards. Each one places the next joint
    // along z in metres: 39.622 puts the middle joint at 0.039622, 26.415 places the distal joint,
    // and 22.012 places the tip frames.
    const double index[3] = {39.622, 26.415, 22.012};
    std::copy(index, index + 3, calib.bone_lengths[1]);
    // A zero bone is accepted when a model is loaded. The middle finger's distal joint then sits
    // exactly on its parent, which is why that check below compares without a tolerance.
    calib.bone_lengths[2][1] = 0.0;
    const kinematics::Model m = zq_calib::load_calib_model("", calib);
    // Both helpers return copies and dereference the lookup directly, so the name passed in must
    // exist in the model.
    auto joint = [&](const char* n) { return m.jointPlacement(*m.findJoint(n)); };
    auto frame = [&](const char* n) { return m.frame(*m.findFrame(n)).placement; };
    EXPECT_TRUE(joint("index_middle_joint").translation.isApprox(Eigen::Vector3d(0, 0, 0.039622), 1e-12));
    EXPECT_TRUE(joint("index_distal_joint").translation.isApprox(Eigen::Vector3d(0, 0, 0.026415), 1e-12));
    EXPECT_TRUE(frame("index_tip_joint").translation.isApprox(Eigen::Vector3d(0, 0, 0.022012), 1e-12));
    EXPECT_TRUE(frame("index_tip_link").translation.isApprox(Eigen::Vector3d(0, 0, 0.022012), 1e-12));
    EXPECT_EQ(joint("middle_distal_joint").translation, Eigen::Vector3d::Zero());
    // The thumb knuckle moves; its 0.624 rad pitch stays.
    const auto& thumb = joint("thumb_abduction_joint");
    // This position comes from the calibration's palm data. Just the translation is replaced, and
    // the next two checks hold the rotation to the built-in one.
    EXPECT_TRUE(thumb.translation.isApprox(Eigen::Vector3d(0.025225, -0.004, 0.008), 1e-12));
    EXPECT_TRUE(thumb.rotation.isApprox(ref.jointPlacement(*ref.findJoint("thumb_abduction_joint")).rotation));
    // In a rotation with pitch p, the entry in row 2, column 0 is -sin(p), so the arcsine of its
    // negative gives the pitch back.
    EXPECT_NEAR(std::asin(-thumb.rotation(2, 0)), 0.624, 1e-12);
    // Pads keep their built-in placements.
    EXPECT_TRUE(frame("index_pad_joint").isApprox(ref.frame(*ref.findFrame("index_pad_joint")).placement));

    // Without palm data the five knuckles fall back to their built-in placements, although the
    // changed bone lengths are still in calib.
    calib.has_palm_mcp = false;
    const kinematics::Model bare = zq_calib::load_calib_model("", calib);
    for (const char* f : {"thumb", "index", "middle", "ring", "little"}) {
        const std::string n = std::string(f) + "_abduction_joint";
        EXPECT_TRUE(bare.jointPlacement(*bare.findJoint(n)).isApprox(ref.jointPlacement(*ref.findJoint(n)))) << f;
    }
}

TEST(HandCalibState, FromStagedCalib) {
    zq_calib::StagedCalib staged(leftSeed());
    const HandCalibState same = zq_calib::make_hand_calib_state(staged);
    for (int f = 0; f < kFingerCount; ++f) {
        const double* b = staged.seed.bone_lengths[f];
        // The ratios are taken against the distal bone: r_pp is first over third and r_mp is
        // second over third. The thumb gets 0 for r_mp, a value that effective_segments does not
        // read for it.
        EXPECT_DOUBLE_EQ(same.finger_scale[f], 1.0) << f;
        EXPECT_DOUBLE_EQ(same.r_pp[f], b[0] / b[2]) << f;
        EXPECT_DOUBLE_EQ(same.r_mp[f], f == 0 ? 0.0 : b[1] / b[2]) << f;
        EXPECT_FALSE(same.finger_flags[f]);
    }
    EXPECT_TRUE(same.round_log.empty());

    // Different kinds of change are made in one go, since each lands in fields of its own. The
    // base position has to arrive twice, in base_pos and in the copy inside calib.
    staged.base_pos[0] = 0.5;
    staged.coil_offset_pos[2][1] = 0.001;
    // A distal length of zero would make the ratios a division by zero. Default ratios step in
    // instead: 1.4 for the thumb, and 2.2 with 1.3 for the ring finger.
    staged.bone_lengths[0][2] = 0.0;
    staged.bone_lengths[3][2] = 0.0;
    const HandCalibState moved = zq_calib::make_hand_calib_state(staged);
    EXPECT_EQ(moved.base_pos[0], 0.5);
    EXPECT_EQ(moved.calib.base_position[0], 0.5);
    EXPECT_EQ(moved.calib.coil_offset_pos[2][1], 0.001);
    EXPECT_EQ(moved.r_pp[0], 1.4);
    EXPECT_EQ(moved.r_pp[3], 2.2);
    EXPECT_EQ(moved.r_mp[3], 1.3);
    const double* ring = staged.seed.bone_lengths[3];
    // The scale is the staged total over the seed total. The staged distal bone is zero here, so
    // the numerator has two terms while the seed's keeps three.
    EXPECT_DOUBLE_EQ(moved.finger_scale[3],
                     (staged.bone_lengths[3][0] + staged.bone_lengths[3][1]) / (ring[0] + ring[1] + ring[2]));

    // The seed total is the divisor of the scale, so a seed without length must be refused and not
    // give an infinite scale.
    staged.seed.bone_lengths[0][0] = staged.seed.bone_lengths[0][1] = staged.seed.bone_lengths[0][2] = 0.0;
    try {
        zq_calib::make_hand_calib_state(staged);
        // FAIL returns from the test, so reaching it means that the call did not throw. STREQ is
        // needed below because what() gives a character pointer, which EXPECT_EQ would compare by
        // address.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "seed bone total must be positive");
    }
}

TEST(EffectiveSegments, RatiosAndRefusals) {
    HandCalibState s;
    // The thumb's r_mp may stay 0, as its middle segment does not come from a ratio.
    const double r_pp[5] = {1.4, 2.2, 2.2, 2.2, 1.9}, r_mp[5] = {0, 1.3, 1.4, 1.4, 1.15};
    for (int f = 0; f < kFingerCount; ++f) {
        s.calib.bone_lengths[f][0] = 40, s.calib.bone_lengths[f][1] = 26, s.calib.bone_lengths[f][2] = 22;
        s.r_pp[f] = r_pp[f];
        s.r_mp[f] = r_mp[f];
    }
    // The seed total of 40 + 26 + 22 = 88 mm is shared out by the index ratios 2.2 : 1.3 : 1,
    // which add up to 4.5. One part is 19.56 mm, so the segments are 43.02, 25.42 and 19.56. The
    // seed's own split does not matter for this finger, just its total.
    const double d = 88.0 / 4.5;
    zq_calib::SegmentTable seg = zq_calib::effective_segments(s);
    EXPECT_NEAR(seg[1][0], 2.2 * d, 1e-12);
    EXPECT_NEAR(seg[1][1], 1.3 * d, 1e-12);
    EXPECT_NEAR(seg[1][2], d, 1e-12);
    // The thumb works differently: its middle bone keeps the seed's 26 mm, and the other 62 mm are
    // split by r_pp. A ratio of 1 gives 31 and 31, and the scale of 1.1 then stretches all three
    // to 34.1, 28.6 and 34.1.
    s.r_pp[0] = 1.0;
    s.finger_scale[0] = 1.1;
    seg = zq_calib::effective_segments(s);
    EXPECT_NEAR(seg[0][0], 31 * 1.1, 1e-12);
    EXPECT_NEAR(seg[0][1], 26 * 1.1, 1e-12);
    EXPECT_NEAR(seg[0][2], 31 * 1.1, 1e-12);

    // Each case spoils one thing in a valid state. A null error marks a change that must be
    // accepted.
    struct Case {
        std::function<void(HandCalibState&)> change;
        const char* error;
    };
    const Case cases[] = {
        {[](HandCalibState& c) { c.r_mp[2] = 0; }, "r_pp and r_mp must be positive"},
        {[](HandCalibState& c) { c.r_pp[4] = -1; }, "r_pp and r_mp must be positive"},
        {[](HandCalibState& c) { c.r_pp[0] = 0; }, "thumb r_pp must be positive"},
        {[](HandCalibState& c) { c.calib.bone_lengths[3][0] = c.calib.bone_lengths[3][1] = c.calib.bone_lengths[3][2] = 0; },
         "seed bone total must be positive"},
        // The thumb's r_mp is never read.
        {[](HandCalibState& c) { c.r_mp[0] = -5; }, nullptr},
    };
    for (const Case& c : cases) {
        // A copy for each case keeps the changes from piling up, so each message belongs to its
        // own change.
        HandCalibState t = s;
        c.change(t);
        if (!c.error) {
            EXPECT_NO_THROW(zq_calib::effective_segments(t));
            continue;
        }
        try {
            zq_calib::effective_segments(t);
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A zero vector has no direction to keep, so the length is laid along z. The next check scales
    // (3, 0, 4), whose length is 5, down to 1.
    EXPECT_EQ(zq_calib::set_length_keep_direction(Eigen::Vector3d::Zero(), 0.02), Eigen::Vector3d(0, 0, 0.02));
    EXPECT_TRUE(zq_calib::set_length_keep_direction(Eigen::Vector3d(3, 0, 4), 1.0).isApprox(Eigen::Vector3d(0.6, 0, 0.8)));
}

// SetUp runs again for each test, so a test may edit state_ and model_ without affecting the
// others. seed_ is left alone by the tests and serves as the reference for expected lengths. If
// the build fails, the ASSERT in SetUp keeps the test body from running.
class CalibModel : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = leftSeed();
        state_ = stateOf(seed_);
        std::string error;
        ASSERT_TRUE(zq_calib::build_calib_model("", state_, &model_, &layout_, &error)) << error;
    }
    zq_calib::HandCalibration seed_;
    HandCalibState state_;
    zq_calib::CalibHandModel model_;
    zq_calib::CalibModelLayout layout_;
};

TEST_F(CalibModel, LayoutFollowsTheDescription) {
    EXPECT_EQ(layout_.nq, 26);
    // q order is that of the description's depth-first walk: index, little,
    // middle, ring, thumb.
    const int fourFingerOrder[4] = {0, 2, 3, 1};  // index, middle, ring, little -> block
    for (int k = 0; k < 4; ++k) {
        // Layout arrays run index, middle, ring, little, while q runs in blocks of five in the
        // description's order. For the ring finger k is 2 and its block is 3, so its coordinates
        // are 15 to 19, which fits the distal joint at 19 checked below.
        const int base = 5 * fourFingerOrder[k];
        EXPECT_EQ(layout_.abduction_q[k], base);
        EXPECT_EQ(layout_.proximal_q[k], base + 1);
        EXPECT_EQ(layout_.roll_q[k], base + 2);
        EXPECT_EQ(layout_.middle_q[k], base + 3);
        EXPECT_EQ(layout_.distal_q[k], base + 4);
    }
    for (int r = 0; r < 6; ++r) EXPECT_EQ(layout_.thumb_q[r], 20 + r);
    for (int f = 0; f < kFingerCount; ++f) {
        EXPECT_TRUE(layout_.has_tip_joint_frame[f] && layout_.has_tip_link_frame[f]);
        // The coil must hang on the distal joint, so that bending any joint of the finger carries
        // the coil along.
        EXPECT_EQ(model_.frame(layout_.coil_frame_id[f]).parentJoint,
                  static_cast<kinematics::JointIndex>(layout_.distal_joint_id[f]));
    }
    EXPECT_EQ(zq_calib::finger_q_indices(layout_, "thumb"), std::vector<int>({20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(zq_calib::finger_q_indices(layout_, "little"), std::vector<int>({5, 6, 7, 8, 9}));
    EXPECT_EQ(zq_calib::joint_q_index(model_, "ring_distal_joint"), 19);
    // Limits are in radians. Coordinate 20 is the thumb's first joint, and 3 is the index finger's
    // middle joint.
    EXPECT_NEAR(layout_.q_lower[20], -30 * kPi / 180, 1e-12);
    EXPECT_NEAR(layout_.q_upper[3], 120 * kPi / 180, 1e-12);
    EXPECT_EQ(zq_calib::neutral_q(model_), Eigen::VectorXd::Zero(26));
}

TEST_F(CalibModel, FingerNames) {
    // The name "pinky" is an alias for finger 4 here and in update_hand_geometry, but
    // finger_q_indices refuses it. Matching is case-sensitive, so "Thumb" is unknown.
    EXPECT_EQ(zq_calib::require_finger_index("pinky"), 4);
    EXPECT_EQ(zq_calib::require_finger_index("little"), 4);
    EXPECT_EQ(zq_calib::require_finger_index("thumb"), 0);
    for (const auto& [call, text] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { zq_calib::finger_q_indices(layout_, "pinky"); }, "not a four-finger: pinky"},
             {[&] { zq_calib::require_finger_index("Thumb"); }, "unknown finger: Thumb"},
             {[&] { zq_calib::update_hand_geometry(model_, layout_, state_, model_, {"toe"}); },
              "unknown finger: toe"},
         }) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST_F(CalibModel, CoilFramesMatchTheHandIkPlusCoilOffsets) {
    // The hand IK places no coil offset position; give each finger one here.
    for (int f = 0; f < kFingerCount; ++f) {
        // The offsets differ from finger to finger, so a mix-up between fingers shows. Finger 4
        // gets (0.004, -0.0005, 0.0008) metres.
        state_.calib.coil_offset_pos[f][0] = 0.001 * f;
        state_.calib.coil_offset_pos[f][1] = -0.0005;
        state_.calib.coil_offset_pos[f][2] = 0.0002 * f;
    }
    // SetUp built the model before these offsets were set, so it has to be built again to take
    // them in.
    ASSERT_TRUE(zq_calib::build_calib_model("", state_, &model_, &layout_, nullptr));
    const zq_ik::HandCalibration ik = zq_ik::parse_hand_calibration_toml(zq_ik::kSeedCalibrationLeftToml);
    zq_ik::HandModel handik(zq_ik::kBuiltinHandUrdf, ik);
    kinematics::Data data(model_);
    Eigen::VectorXd q(26);
    // Eigen's Random draws from std::rand, so the fixed seed gives the same poses in each run.
    std::srand(7);
    for (int trial = 0; trial < 3; ++trial) {
        // The first trial is the neutral pose. The others draw each joint from -0.5 to 0.5 rad,
        // which brings the rotations into play.
        q = trial == 0 ? Eigen::VectorXd::Zero(26) : Eigen::VectorXd(Eigen::VectorXd::Random(26) * 0.5);
        handik.update(q);
        double positions[15];
        // With an identity base the coils stay in the hand's own frame, where the hand IK reports
        // its poses. The null last argument asks for positions alone.
        zq_calib::model_coil_poses(model_, data, layout_, q, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
                                   positions, nullptr);
        for (int f = 0; f < kFingerCount; ++f) {
            const kinematics::Placement& pose = handik.data().framePoses[handik.coil_frame_ids()[f]];
            const Eigen::Vector3d o(state_.calib.coil_offset_pos[f][0], state_.calib.coil_offset_pos[f][1],
                                    state_.calib.coil_offset_pos[f][2]);
            // The hand IK's pose has no offset, so the offset is applied in the coil's own frame,
            // turned by the pose before it is added.
            const Eigen::Vector3d expected = pose.act(o);
            // Positions are stored by coordinate: five x values, then five y, then five z. Finger
            // 2 is therefore at 2, 7 and 12.
            const Eigen::Vector3d got(positions[f], positions[f + 5], positions[f + 10]);
            EXPECT_LT((got - expected).norm(), 1e-9) << "finger " << f << " trial " << trial;
        }
    }
}

TEST_F(CalibModel, PoseHelpersAgree) {
    kinematics::Data data(model_);
    const Eigen::VectorXd q = Eigen::VectorXd::Random(26) * 0.4;
    Eigen::Matrix3d rot[5];
    Eigen::Vector3d pos[5];
    // This is a second way to the coil positions: take the distal link poses and add the coil's
    // place on the bone by hand. It shares no coil frame with model_coil_poses, so the two results
    // check each other.
    zq_calib::distal_link_poses(model_, data, q, rot, pos);
    double along[5], dorsal[5], length[5];
    for (int f = 0; f < kFingerCount; ++f) {
        // The seed is in millimetres and the helper works in metres, as do the link poses.
        along[f] = seed_.coil_along_bone_mm[f] / 1000;
        dorsal[f] = seed_.coil_dorsal_offset_mm[f] / 1000;
        length[f] = seed_.bone_lengths[f][2] / 1000;
    }
    const auto fromDistal = zq_calib::coil_positions_from_distal(rot, pos, along, dorsal, length, nullptr);
    // An outer transform moves every coil the same way.
    const Eigen::Matrix3d rb = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // The rotation axis above is oblique and the shift differs in each direction, so swapped axes
    // or a shift applied before the rotation would show.
    const Eigen::Vector3d tb(0.01, -0.02, 0.03);
    double positions[15], quats[20];
    zq_calib::model_coil_poses(model_, data, layout_, q, rb, tb, positions, quats);
    for (int f = 0; f < kFingerCount; ++f) {
        const Eigen::Vector3d p(positions[f], positions[f + 5], positions[f + 10]);
        EXPECT_LT((p - (rb * fromDistal.row(f).transpose() + tb)).norm(), 1e-12) << f;
        Eigen::Matrix3d r;
        const Eigen::Vector3d one = zq_calib::model_coil_position(model_, data, layout_, q, rb, tb, f, &r);
        // The one-finger call must agree with the whole-hand call almost to the last bit, which is
        // much tighter than the comparison with the distal route.
        EXPECT_LT((one - p).norm(), 1e-15);
        // Quaternions are stored by component too, in the order w, x, y, z, which is also the
        // order of Eigen's constructor.
        const Eigen::Quaterniond quat(quats[f], quats[f + 5], quats[f + 10], quats[f + 15]);
        EXPECT_NEAR(quat.norm(), 1.0, 1e-12);
        EXPECT_TRUE(quat.toRotationMatrix().isApprox(r, 1e-12));
        EXPECT_TRUE(r.isApprox(rb * rot[f], 1e-12));  // the coil frame is not rotated on its bone
    }
}

TEST_F(CalibModel, UpdatesReapplyGeometryWithoutDrift) {
    const zq_calib::CalibHandModel before = model_;
    const kinematics::Model& ref = zq_calib::cached_hand_model("");
    // Finger numbers run from 0 to 4, so 5 names no single finger. As state_ is the state that the
    // model was built from, the call must leave the geometry as it was.
    zq_calib::update_finger_geometry(model_, layout_, state_, 5, ref, true);
    // Compares placements with a tolerance of 1e-15, which leaves room for rounding in the last
    // bits and for nothing more.
    auto same = [](const kinematics::Model& a, const kinematics::Model& b) {
        for (std::size_t j = 1; j < a.jointCount(); ++j)
            if (!a.jointPlacement(j).isApprox(b.jointPlacement(j), 1e-15)) return false;
        for (std::size_t f = 0; f < a.frameCount(); ++f)
            if (!a.frame(f).placement.isApprox(b.frame(f).placement, 1e-15)) return false;
        return true;
    };
    EXPECT_TRUE(same(model_, before));

    // The changes go into a copy, so that state_ can restore the original geometry at the end.
    HandCalibState grown = state_;
    grown.finger_scale[2] = 1.2;
    grown.coil_pos_delta[2][2] = 0.002;
    // Repeating the update must give the same result as doing it once. If it scaled the placements
    // already in the model, three rounds of 1.2 would stretch the bone by 1.728.
    for (int round = 0; round < 3; ++round) zq_calib::update_finger_geometry(model_, layout_, grown, 2, ref, false);
    const auto mid = static_cast<kinematics::JointIndex>(layout_.middle_joint_id[2]);
    EXPECT_NEAR(model_.jointPlacement(mid).translation.norm(), 1.2 * seed_.bone_lengths[2][0] / 1000, 1e-12);
    const auto coil = static_cast<kinematics::FrameIndex>(layout_.coil_frame_id[2]);
    // The scale lengthens the distal bone, but the coil's distance from the tip is not scaled. The
    // coil therefore sits at the scaled length less that distance, and the 2 mm correction is
    // added afterwards.
    EXPECT_NEAR(model_.frame(coil).placement.translation.z(),
                (1.2 * seed_.bone_lengths[2][2] - seed_.coil_along_bone_mm[2]) / 1000 + 0.002, 1e-12);
    // Back to the original state through the whole-hand update, by the name "pinky" too.
    zq_calib::update_hand_geometry(model_, layout_, state_, ref, {"middle", "pinky"});
    // The whole model is compared, so this also shows that the updates of the middle finger left
    // the other fingers alone.
    EXPECT_TRUE(same(model_, before));
}

TEST(CalibModelBuild, RefusalsAndCoincidentLimits) {
    HandCalibState state = stateOf(leftSeed());
    zq_calib::CalibModelLayout layout;
    std::string error;
    // A null argument gives false and a message. Bad ratios, at the end of this test, throw
    // instead, so a caller has to handle both.
    EXPECT_FALSE(zq_calib::build_calib_model("", state, nullptr, &layout, &error));
    EXPECT_EQ(error, "null model/layout");

    // A description whose index roll joint cannot move.
    std::string urdf(zq_ik::kBuiltinHandUrdf);
    // The joint is found first and its limit from there on, because other joints may carry the
    // same limit text. If the joint were not found, the second search would start at npos and fail
    // as well, so one ASSERT covers both.
    const std::size_t at = urdf.find("<joint name=\"index_roll_joint\"");
    const std::size_t lim = urdf.find("<limit lower=\"-1.5707963267948966\" upper=\"1.5707963267948966\"", at);
    ASSERT_NE(lim, std::string::npos);
    urdf.replace(lim, std::string("<limit lower=\"-1.5707963267948966\" upper=\"1.5707963267948966\"").size(),
                 "<limit lower=\"0.25\" upper=\"0.25\"");
    ScratchDir dir;
    const std::string path = dir.file("locked.urdf");
    std::ofstream(path) << urdf;
    zq_calib::CalibHandModel model;
    ASSERT_TRUE(zq_calib::build_calib_model(path, state, &model, &layout, &error)) << error;
    // Equal limits of 0.25 leave no range, and the layout then opens the joint to a full turn,
    // from -pi to pi. Coordinate 2 is the index roll; its neighbour, coordinate 1, keeps its own
    // limit.
    EXPECT_EQ(layout.q_lower[2], -kPi);
    EXPECT_EQ(layout.q_upper[2], kPi);
    EXPECT_NEAR(layout.q_lower[1], -45 * kPi / 180, 1e-12);

    state.r_mp[1] = 0;
    // The refusal by effective_segments passes through the build as an exception and is not turned
    // into an error text.
    EXPECT_THROW(zq_calib::build_calib_model("", state, &model, &layout, &error), std::runtime_error);
}

}  // namespace
