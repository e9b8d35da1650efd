// The runtime's fingertip-predictor set-up and per-frame step, against the
// stand-in inference library that sits next to this test program.

#include <zelora_magsensor/runtime.h>

#include "predictor_test_support.h"
#include "runtime_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace runtime_mlp_test {
namespace {

namespace zm = zelora_magsensor;
using predictor_test::TempDir;
using predictor_test::writeText;

// The whole sentence is compared with the error list, the status text and the log file, so a
// change of wording in the runtime must be repeated here.
const std::string kNotFound =
    "MLP model directory not found. Deploy mlp/*.tflite next to the host executable (scaler JSON is "
    "embedded in the lib) or call setMlpModelDirectory() before processBytes().";
// Tail of the success line when ringModelIn filled the folder. Ring is absent from the list
// because its network is the one that loads.
const std::string kRingOnlySkipped =
    "; skipped: thumb(missing tflite); index(missing tflite); middle(missing tflite); little(missing tflite)";
// Serves both as the finger number in the model and scaler files and as the index into
// impl.anchors and impl.slots.
constexpr int kRing = 3;

// The ring network with its scaler (the built-in text knows the thumb only).
std::string ringModelIn(const std::string& dir) {
    const std::string path = predictor_test::modelFile(dir, true, kRing);
    writeText(path, predictor_test::affineModel(20, 3, {}, {1.0f, 2.0f, 3.0f}));
    writeText(predictor_test::scalerFile(dir, true), predictor_test::identityScalerJson({kRing}));
    return path;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison with the expected line.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaceRoot(std::string text, const std::string& root) {
    // The search goes on behind the inserted root, so inserted text is not scanned again. With
    // root /tmp/x, "{root}/models" becomes "/tmp/x/models".
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at + root.size())) {
        text.replace(at, 6, root);
    }
    return text;
}

// Runs each test in a fresh working folder, where the runtime log lands and
// where the default model folders are looked for.
class InWorkingFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        // The working folder belongs to the whole process, so it is kept before a test moves away.
        // TearDown goes back to it before root is destroyed.
        previous = std::filesystem::current_path();
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    void enter(const std::string& sub) {
        const std::string dir = root.path() + "/" + sub;
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    // The name is relative, so this reads the log of whichever folder the test is in at the time
    // of the call.
    std::string log() const { return readFile("zelora_runtime.log"); }

    TempDir root;
    std::filesystem::path previous;
};

TEST_F(InWorkingFolder, ModelFolderSetUpReportsAndLogsOneLine) {
    if (!predictor_test::FakeLibraryProbe().ok()) GTEST_SKIP() << "stand-in inference library not built";
    // Ends where the folder name starts, because the folder is reported as it was given or found:
    // absolute for a given one, relative ("mlp", "../../mlp") for a default one.
    const char* enabledRing = "MLP predictor loaded: MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, "
                              "disk scaler): ";
    const struct {
        const char* name;
        std::vector<std::string> ringModelFolders;  // below the root
        std::vector<std::string> otherFiles;
        // Below the case's root; an empty string means the root itself.
        const char* workingFolder;
        const char* given;  // folder passed to setMlpModelDirectory
        bool ok;
        std::string line;
    } cases[] = {
        {"given folder with the ring network", {"models"}, {}, "", "{root}/models", true,
         enabledRing + std::string("{root}/models") + kRingOnlySkipped},
        {"given folder without networks", {}, {"empty/readme.txt"}, "", "{root}/empty", false,
         "MLP predictor disabled: MLP disabled: .tflite models not found in: {root}/empty"},
        {"nothing given, nothing found", {"elsewhere/mlp"}, {}, "", "", false, kNotFound},
        {"nothing given, mlp in the working folder", {"mlp"}, {}, "", "", true,
         enabledRing + std::string("mlp") + kRingOnlySkipped},
        {"nothing given, mlp two levels up", {"mlp"}, {}, "a/b", "", true,
         enabledRing + std::string("../../mlp") + kRingOnlySkipped},
        {"nothing given, a scaler file alone qualifies the folder", {}, {"mlp/left_scaler_params.json"}, "", "",
         false, "MLP predictor disabled: MLP disabled: .tflite models not found in: mlp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps the log and the mlp folder of one case out of the next,
        // which the exact one-line log check relies on.
        TempDir caseRoot;
        const std::string r = caseRoot.path();
        for (const auto& folder : c.ringModelFolders) ringModelIn(r + "/" + folder);
        for (const auto& file : c.otherFiles) writeText(r + "/" + file, "{}");
        std::filesystem::create_directories(r + "/" + c.workingFolder);
        // Must come before the set-up call, since the log and the default folders are relative to
        // it. From a/b, "../../mlp" leads back to mlp in the root.
        std::filesystem::current_path(r + "/" + c.workingFolder);

        zm::Runtime rt;
        // Both lists start with an old entry: the checks below pass only if the call empties both
        // and then writes its line to one of them, info on success and errors on failure.
        std::vector<std::string> info{"stale"}, errors{"stale"};
        EXPECT_EQ(rt.setMlpModelDirectory(replaceRoot(c.given, r), &info, &errors), c.ok);
        const std::string line = replaceRoot(c.line, r);
        EXPECT_EQ(c.ok ? info : errors, std::vector<std::string>{line});
        EXPECT_TRUE((c.ok ? errors : info).empty());
        EXPECT_EQ(log(), line + "\n");
        // Leaves caseRoot before it is destroyed at the end of this pass.
        std::filesystem::current_path(previous);
    }
}

// A missing model folder is said once per set-up, not once per frame.
TEST_F(InWorkingFolder, NotFoundIsSaidOncePerSetUp) {
    enter("run");
    zm::Runtime::Impl impl;
    impl.sharedReset(0, 120.0);
    // Twenty frames may add just one line, so the failed search has to be remembered from frame to
    // frame until sharedReset allows another.
    for (int i = 0; i < 20; ++i) impl.prepareFrameImu(zm::GloveFrame{});
    EXPECT_EQ(log(), kNotFound + "\n");
    EXPECT_EQ(impl.mlpStatusText, kNotFound);
    EXPECT_FALSE(impl.predictor.isEnabled());

    impl.sharedReset(0, 120.0);
    for (int i = 0; i < 20; ++i) impl.prepareFrameImu(zm::GloveFrame{});
    // Two copies are expected because the second set-up appends to the log and does not replace
    // it.
    EXPECT_EQ(log(), kNotFound + "\n" + kNotFound + "\n");
}

// Predictor loaded for the left ring finger; the step is driven directly.
class MlpStep : public InWorkingFolder {
protected:
    void SetUp() override {
        InWorkingFolder::SetUp();
        // Skipping here also skips the test body, so the tests below need no check of their own;
        // TearDown still runs and restores the working folder.
        if (!predictor_test::FakeLibraryProbe().ok()) GTEST_SKIP() << "stand-in inference library not built";
        enter("run");
        impl.sharedReset(0, 120.0);
        impl.mlpModelDirectory = root.path() + "/models";
        ringModelIn(impl.mlpModelDirectory);
        // The folder name and the model files must be in place before this call, as it is the one
        // that loads them.
        ASSERT_TRUE(impl.setupMlp(nullptr, nullptr));
        // A second set-up call does nothing and logs nothing.
        const std::string logged = log();
        EXPECT_TRUE(impl.setupMlp(nullptr, nullptr));
        EXPECT_EQ(log(), logged);
        attitude.valid = 1;
    }

    zm::Runtime::Impl impl;
    zm::RelativeAttitude attitude;
};

// Each row builds on the anchor left by the row before, so their order matters. Velocity is the
// position change over the stamp change in seconds: 5 mm in 100 ms gives 50 mm/s.
TEST_F(MlpStep, TrustedPositionAndVelocityFollowTheObservedPosition) {
    const struct {
        const char* name;
        std::uint32_t stamp;
        zm::Vec3 magPosition;
        // Where velocity is kept, the position and stamp still move on. The 250 ms row would
        // otherwise give 5 / 0.25 = 20 mm/s. The last row counts from stamp 1340 and z = 31, so 1
        // mm in 1 ms gives 1000 mm/s.
        zm::Vec3 position, velocity;
    } steps[] = {
        {"first sample: no velocity yet", 1000, {10, 20, 30}, {10, 20, 30}, {0, 0, 0}},
        {"100 ms later, 5 mm along x", 1100, {15, 20, 30}, {15, 20, 30}, {50, 0, 0}},
        {"250 ms later: velocity kept", 1350, {20, 20, 30}, {20, 20, 30}, {50, 0, 0}},
        {"same stamp: velocity kept", 1350, {25, 20, 30}, {25, 20, 30}, {50, 0, 0}},
        {"earlier stamp: velocity kept", 1340, {25, 20, 31}, {25, 20, 31}, {50, 0, 0}},
        {"1 ms later", 1341, {25, 20, 32}, {25, 20, 32}, {0, 0, 1000}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        impl.anchors[kRing].magPosition = s.magPosition;
        impl.mlpStep(kRing, s.stamp, attitude);
        const zm::TrustedAnchor& a = impl.anchors[kRing];
        EXPECT_EQ(a.valid, 1);
        EXPECT_EQ(a.stamp, s.stamp);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(a.position[k], s.position[k], 1e-9);
            EXPECT_NEAR(a.velocity[k], s.velocity[k], 1e-9);
        }
    }
}

TEST_F(MlpStep, RefusedChannelsKeepTheirTrustedPosition) {
    impl.anchors[kRing].magPosition = {10, 20, 30};
    impl.mlpStep(kRing, 1000, attitude);
    // A copy, not a reference, so later steps cannot change what they are compared with.
    const zm::TrustedAnchor before = impl.anchors[kRing];

    zm::RelativeAttitude invalid = attitude;
    invalid.valid = 0;
    zm::RelativeAttitude nonFinite = attitude;
    // Only one component is bad and the valid flag stays set, so the step has to check the numbers
    // as well as the flag.
    nonFinite.y = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        int channel;
        bool suppressed;
        zm::RelativeAttitude attitude;
    } cases[] = {
        {"attitude not valid", kRing, false, invalid},
        {"attitude not finite", kRing, false, nonFinite},
        {"predictor suppressed", kRing, true, attitude},
        {"finger without a network", 1, false, attitude},
        {"forearm", 5, false, attitude},
        {"out of range", 6, false, attitude},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A step wrongly accepted would now move the ring anchor from {10, 20, 30} to 99s and its
        // stamp from 1000 to 1050.
        for (auto& a : impl.anchors) a.magPosition = {99, 99, 99};
        // Written for each case, so that suppression does not carry over to the next one.
        impl.slots[kRing].predictorSuppressed = c.suppressed ? 1 : 0;
        impl.mlpStep(c.channel, 1050, c.attitude);
        EXPECT_EQ(impl.anchors[kRing].position, before.position);
        EXPECT_EQ(impl.anchors[kRing].stamp, before.stamp);
        // The ring anchor is left out because the first step already made it valid, and channel 6
        // because it lies past the end of the array.
        if (c.channel >= 0 && c.channel < zm::kChannelCount && c.channel != kRing) {
            EXPECT_EQ(impl.anchors[c.channel].valid, 0);
        }
    }
}

TEST_F(MlpStep, DisturbedFingerHoldsThePredictionAtTheLastTrustedPosition) {
    impl.anchors[kRing].magPosition = {10, 20, 30};
    impl.mlpStep(kRing, 1000, attitude);
    impl.slots[kRing].disturbed = 1;
    impl.anchors[kRing].magPosition = {500, 500, 500};  // not trusted while disturbed
    // Nine steps, stamps 1008 to 1072. The stamp follows the frames while position and velocity
    // stay as the undisturbed step at 1000 left them.
    for (std::uint32_t stamp = 1008; stamp < 1080; stamp += 8) {
        impl.mlpStep(kRing, stamp, attitude);
        EXPECT_EQ(impl.anchors[kRing].position, (zm::Vec3{10, 20, 30}));
        EXPECT_EQ(impl.anchors[kRing].stamp, stamp);
        EXPECT_EQ(impl.anchors[kRing].velocity, (zm::Vec3{0, 0, 0}));
    }
}

}  // namespace
}  // namespace runtime_mlp_test
