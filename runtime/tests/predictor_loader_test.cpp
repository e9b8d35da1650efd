// Loading finger networks, scalers and the inference library, against the
// stand-in library built next to this test program.

#include "mlp_predictor.h"
#include "predictor_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using zelora_magsensor::MlpPredictor;
using namespace predictor_test;

const std::string kIdentityScaler = identityScalerJson();

// All weights are left out, since the tests here load networks but do not call predict. Only the
// shape matters: 20 inputs and 3 outputs.
std::string goodModel() { return affineModel(20, 3, {}, {1.0f, 2.0f, 3.0f}); }

// Replaces "{d}" with the model folder and "{app}" with the application folder.
std::string expand(std::string text, const std::string& d, const std::string& app) {
    for (const auto& [key, value] : {std::pair{std::string("{d}"), d}, std::pair{std::string("{app}"), app}}) {
        // The search resumes behind the inserted text, so a value that happened to contain its own
        // key could not cause an endless loop.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

bool systemHasInferenceLibrary() {
    for (const char* name : {"libtensorflowlite_c.so.2.17.1", "libtensorflowlite_c.so"}) {
        // A bare file name makes dlopen search the system's library folders. Where it finds a real
        // library, the tests that expect none would fail, so they skip themselves.
        if (void* h = dlopen(name, RTLD_NOW)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

// The model folder sits three levels down, so that every relative place of
// the older library search lies inside the temporary folder.
struct Layout {
    TempDir root;
    // Initialised from root, which must therefore stay declared first. Three steps up from here,
    // as in "{d}/../../../third_party", end in root itself.
    std::string models = root.path() + "/a/b/mlp";
    // Stands for an application folder that holds no inference library.
    std::string emptyApp = root.path() + "/empty_app";
    Layout() {
        std::filesystem::create_directories(models);
        std::filesystem::create_directories(emptyApp);
    }
};

TEST(PredictorLoader, SuccessfulLoadsDescribeHandFingersAndScalerSource) {
    struct Case {
        const char* name;
        bool isLeft;
        std::vector<int> fingers;
        std::vector<std::pair<const char*, std::string>> scalerFiles;
        const char* status;
    };
    // Skipped fingers are listed in the order thumb to little, each with its reason; with 5/5
    // fingers the list disappears. The first row has no scaler file, so it can only work with the
    // built-in text, which knows the left thumb.
    const Case cases[] = {
        {"left thumb only, built-in scaler", true, {0}, {},
         "MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, embedded scaler): {d}; "
         "skipped: index(missing tflite); middle(missing tflite); ring(missing tflite); "
         "little(missing tflite)"},
        {"left ring only, own scaler", true, {3}, {{"left_scaler_params.json", kIdentityScaler}},
         "MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, disk scaler): {d}; "
         "skipped: thumb(missing tflite); index(missing tflite); middle(missing tflite); "
         "little(missing tflite)"},
        {"right hand, all fingers, own scaler", false, {0, 1, 2, 3, 4},
         {{"right_scaler_params.json", kIdentityScaler}},
         "MLP TFLite enabled (attitude-only, right hand, 5/5 fingers, disk scaler): {d}"},
        {"left hand falls back to the shared scaler name", true, {0, 1, 2, 3, 4},
         {{"scaler_params.json", kIdentityScaler}},
         "MLP TFLite enabled (attitude-only, left hand, 5/5 fingers, disk scaler): {d}"},
    };
    FakeLibraryProbe probe;
    ASSERT_TRUE(probe.ok()) << fakeLibraryPath();
    for (const Case& c : cases) {
        Layout layout;
        for (int f : c.fingers) writeText(modelFile(layout.models, c.isLeft, f), goodModel());
        for (const auto& [name, text] : c.scalerFiles) writeText(layout.models + "/" + name, text);

        MlpPredictor predictor;
        // A successful load must clear the caller's string, which would go unnoticed if it began
        // empty.
        std::string errors = "stale";
        // The production search: the running program's folder holds the stand-in.
        ASSERT_TRUE(predictor.loadModels(layout.models, c.isLeft, &errors)) << c.name << ": " << errors;
        const std::string expected = expand(c.status, layout.models, "");
        EXPECT_EQ(predictor.statusText(), expected) << c.name;
        EXPECT_EQ(errors, "") << c.name;
        EXPECT_TRUE(predictor.isEnabled()) << c.name;
        // Runs past both ends of the five fingers, so that -1, 5 and 6 must answer false.
        for (int f = -1; f <= 6; ++f) {
            const bool want = std::find(c.fingers.begin(), c.fingers.end(), f) != c.fingers.end();
            EXPECT_EQ(predictor.hasFingerModel(f), want) << c.name << " finger " << f;
        }
        EXPECT_EQ(probe.lastThreads(), 1) << c.name << ": one interpreter thread";

        // Loading again starts from scratch and says the same.
        ASSERT_TRUE(predictor.loadModels(layout.models, c.isLeft, &errors)) << c.name;
        EXPECT_EQ(predictor.statusText(), expected) << c.name << " (second load)";
    }
    // Checked after the loop, when each row's predictor has been destroyed, including the objects
    // of its second load.
    EXPECT_EQ(probe.liveObjects(), 0) << "every model, interpreter and options object deleted";
}

enum class Library { Fake, MissingSymbol, None, NotALibrary };

TEST(PredictorLoader, FailuresLeaveThePredictorDisabledWithTheirMessage) {
    struct Case {
        const char* name;
        std::vector<int> fingers;  // left-hand networks present
        // 16 inputs of four bytes make 64 bytes where 20 inputs, 80 bytes, are expected; three
        // outputs make the 12.
        int modelInputs;
        std::vector<std::pair<const char*, std::string>> scalerFiles;  // "" text: a folder
        Library library;
        const char* failStep;
        // A trailing '*' means that only the text before it is compared, because the rest is
        // detail from the JSON parser or the system's loader.
        const char* status;
        const char* errors;  // nullptr: same as status
    };
    // Rows that should reach the model or interpreter step bring a scaler file, because without
    // one just the left thumb has a scaler and the others would stop at "missing scaler". The
    // library and options rows have none on purpose: the index finger lacks a scaler there, yet
    // the library's message is the one reported, so these steps come before the check of single
    // fingers.
    const Case cases[] = {
        {"no networks", {}, 20, {}, Library::Fake, "",
         "MLP disabled: .tflite models not found in: {d}", nullptr},
        {"networks of the other hand only", {}, 20, {{"mlp_right_thumb_model_float32.tflite", "x"}},
         Library::Fake, "", "MLP disabled: .tflite models not found in: {d}", nullptr},
        {"scaler finger not an object", {1}, 20, {{"left_scaler_params.json", R"({"thumb": 1})"}},
         Library::Fake, "", "Missing finger node: thumb", nullptr},
        {"empty scaler file", {1}, 20, {{"left_scaler_params.json", " "}}, Library::Fake, "",
         "Invalid scaler JSON: *", nullptr},
        {"unreadable scaler file", {1}, 20, {{"left_scaler_params.json", ""}}, Library::Fake, "",
         "Cannot open file: {d}/left_scaler_params.json", nullptr},
        {"library absent", {1}, 20, {}, Library::None, "",
         "MLP disabled: tensorflowlite_c shared library not found", nullptr},
        {"library does not load", {1}, 20, {}, Library::NotALibrary, "",
         "MLP disabled: failed to load TFLite SO: {app}/libtensorflowlite_c.so.2.17.1 (*", nullptr},
        {"entry point missing", {1}, 20, {}, Library::MissingSymbol, "",
         "MLP disabled: TFLite missing symbol: TfLiteTensorByteSize",
         "TFLite missing symbol: TfLiteTensorByteSize"},
        {"options", {1}, 20, {}, Library::Fake, "options",
         "MLP disabled: TFLite options create failed", nullptr},
        {"model", {0, 3}, 20, {{"left_scaler_params.json", kIdentityScaler}}, Library::Fake, "model",
         "MLP disabled: no finger models loaded: thumb(model load failed); index(missing tflite); "
         "middle(missing tflite); ring(model load failed); little(missing tflite)",
         nullptr},
        {"interpreter", {4}, 20, {{"left_scaler_params.json", kIdentityScaler}}, Library::Fake, "interpreter",
         "MLP disabled: no finger models loaded: thumb(missing tflite); index(missing tflite); "
         "middle(missing tflite); ring(missing tflite); little(interpreter init failed)",
         nullptr},
        {"allocation", {4}, 20, {{"left_scaler_params.json", kIdentityScaler}}, Library::Fake, "allocate",
         "MLP disabled: no finger models loaded: thumb(missing tflite); index(missing tflite); "
         "middle(missing tflite); ring(missing tflite); little(interpreter init failed)",
         nullptr},
        {"input tensor of 16 values", {2}, 16, {{"left_scaler_params.json", kIdentityScaler}}, Library::Fake, "",
         "MLP disabled: no finger models loaded: thumb(missing tflite); index(missing tflite); "
         "middle(interpreter init failed: tensors of 64 and 12 bytes, expected 80 and 12); "
         "ring(missing tflite); little(missing tflite)",
         nullptr},
    };
    if (systemHasInferenceLibrary()) GTEST_SKIP() << "a real inference library is installed";
    FakeLibraryProbe probe;
    ASSERT_TRUE(probe.ok());
    for (const Case& c : cases) {
        Layout layout;
        // The networks are always written for the left hand, the hand loaded below.
        for (int f : c.fingers) writeText(modelFile(layout.models, true, f), affineModel(c.modelInputs, 3, {}, {}));
        // Despite the field's name any file can be placed this way. The row for the other hand
        // uses it to put a right-hand network in the folder, which a left-hand load must not
        // count.
        for (const auto& [name, text] : c.scalerFiles) {
            if (text.empty()) {
                // A folder under the scaler's name exists but cannot be used as a file, which
                // gives the "Cannot open file" status. A file without content would end in a
                // different message, which ZeroLengthScalerFileIsRefused covers.
                std::filesystem::create_directories(layout.models + "/" + name);
            } else {
                writeText(layout.models + "/" + name, text);
            }
        }
        // Stays the empty folder for Library::None, so the search finds nothing.
        std::string app = layout.emptyApp;
        if (c.library == Library::Fake) app = FAKE_TFLITE_DIR;
        if (c.library == Library::MissingSymbol) app = FAKE_TFLITE_MISSING_SYMBOL_DIR;
        if (c.library == Library::NotALibrary) {
            writeText(app + "/libtensorflowlite_c.so.2.17.1", "this is not a shared object");
        }
        FailStep fail(c.failStep);

        MlpPredictor predictor;
        std::string errors = "stale";
        EXPECT_FALSE(predictor.loadModels(layout.models, true, &errors, app)) << c.name;
        std::string status = expand(c.status, layout.models, app);
        // Usually the caller's string equals the status. The missing entry point is the exception:
        // its status carries the "MLP disabled: " prefix and the string does not.
        const std::string wantErrors = c.errors != nullptr ? expand(c.errors, layout.models, app) : status;
        if (status.back() == '*') {
            // Drops the marker before comparing. wantErrors still ends in '*', so this branch
            // compares the error string with the predictor's own status instead.
            status.pop_back();
            EXPECT_EQ(predictor.statusText().substr(0, status.size()), status) << c.name;
            EXPECT_EQ(errors, predictor.statusText()) << c.name;
        } else {
            EXPECT_EQ(predictor.statusText(), status) << c.name;
            EXPECT_EQ(errors, wantErrors) << c.name;
        }
        EXPECT_FALSE(predictor.isEnabled()) << c.name;
        for (int f = 0; f < 5; ++f) EXPECT_FALSE(predictor.hasFingerModel(f)) << c.name;
        // The predictor is still alive here, so a failed load must free its objects itself and not
        // leave them to the destructor.
        EXPECT_EQ(probe.liveObjects(), 0) << c.name << ": nothing left allocated";
    }
}

// A finger runs only with a known scaler: the folder's scaler file when
// there is one (it replaces the built-in text, never mixes with it), else
// the built-in text, which knows the left thumb alone.
TEST(PredictorLoader, OnlyFingersWithAKnownScalerRun) {
    const std::vector<int> all = {0, 1, 2, 3, 4};
    // Has scalers for all fingers but the little one, whose network is present in the row that
    // uses this text.
    const std::string littleMissing = identityScalerJson({0, 1, 2, 3});
    // A finger without a network is reported as "missing tflite" even when its scaler is missing
    // too, as with the index finger in the second row. In the fifth row the thumb has a network
    // and a built-in scaler, yet it is skipped: the file lists only the middle finger, and nothing
    // is filled in from the built-in text.
    const struct {
        const char* name;
        bool isLeft;
        std::vector<int> networks;
        std::vector<std::pair<const char*, std::string>> scalerFiles;
        bool ok;
        const char* status;
        std::vector<int> enabled;
    } cases[] = {
        {"right hand without a scaler file", false, all, {}, false,
         "MLP disabled: no finger models loaded: thumb(missing scaler); index(missing scaler); "
         "middle(missing scaler); ring(missing scaler); little(missing scaler)",
         {}},
        {"right hand ignores the shared scaler name", false, {0, 4}, {{"scaler_params.json", kIdentityScaler}},
         false,
         "MLP disabled: no finger models loaded: thumb(missing scaler); index(missing tflite); "
         "middle(missing tflite); ring(missing tflite); little(missing scaler)",
         {}},
        {"right scaler file for the index finger", false, all, {{"right_scaler_params.json", identityScalerJson({1})}},
         true,
         "MLP TFLite enabled (attitude-only, right hand, 1/5 fingers, disk scaler): {d}; skipped: "
         "thumb(missing scaler); middle(missing scaler); ring(missing scaler); little(missing scaler)",
         {1}},
        {"left built-in text: the thumb alone", true, all, {}, true,
         "MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, embedded scaler): {d}; skipped: "
         "index(missing scaler); middle(missing scaler); ring(missing scaler); little(missing scaler)",
         {0}},
        {"left scaler file replaces the built-in thumb", true, {0, 2},
         {{"left_scaler_params.json", identityScalerJson({2})}}, true,
         "MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, disk scaler): {d}; skipped: "
         "thumb(missing scaler); index(missing tflite); ring(missing tflite); little(missing tflite)",
         {2}},
        {"left scaler file without little", true, {1, 4}, {{"left_scaler_params.json", littleMissing}}, true,
         "MLP TFLite enabled (attitude-only, left hand, 1/5 fingers, disk scaler): {d}; skipped: "
         "thumb(missing tflite); middle(missing tflite); ring(missing tflite); little(missing scaler)",
         {1}},
    };
    FakeLibraryProbe probe;
    ASSERT_TRUE(probe.ok());
    for (const auto& c : cases) {
        Layout layout;
        for (int f : c.networks) writeText(modelFile(layout.models, c.isLeft, f), goodModel());
        for (const auto& [name, text] : c.scalerFiles) writeText(layout.models + "/" + name, text);

        MlpPredictor predictor;
        std::string errors = "stale";
        EXPECT_EQ(predictor.loadModels(layout.models, c.isLeft, &errors, FAKE_TFLITE_DIR), c.ok) << c.name;
        const std::string status = expand(c.status, layout.models, "");
        EXPECT_EQ(predictor.statusText(), status) << c.name;
        // Skipped fingers are no error: as long as one finger runs, the string is cleared and the
        // skipped ones appear in the status alone. When none runs, both carry the same text.
        EXPECT_EQ(errors, c.ok ? "" : status) << c.name;
        EXPECT_EQ(predictor.isEnabled(), c.ok) << c.name;
        for (int f = 0; f < 5; ++f) {
            const bool want = std::find(c.enabled.begin(), c.enabled.end(), f) != c.enabled.end();
            EXPECT_EQ(predictor.hasFingerModel(f), want) << c.name << " finger " << f;
        }
    }
    EXPECT_EQ(probe.liveObjects(), 0) << "every model, interpreter and options object deleted";
}

TEST(PredictorLoader, ZeroLengthScalerFileIsRefused) {
    Layout layout;
    writeText(modelFile(layout.models, true, 0), goodModel());
    // Really zero bytes long, unlike the single blank in the failure table, which is reported as
    // invalid JSON.
    writeText(layout.models + "/left_scaler_params.json", "");
    // The status depends on whether the caller passed a string: with one it repeats the parser's
    // message, without one it falls back to a general text.
    for (const bool withErrors : {true, false}) {
        MlpPredictor predictor;
        std::string errors;
        EXPECT_FALSE(predictor.loadModels(layout.models, true, withErrors ? &errors : nullptr, FAKE_TFLITE_DIR));
        EXPECT_EQ(predictor.statusText(), withErrors ? "Empty scaler JSON" : "MLP disabled: scaler parse failed");
        if (withErrors) {
            EXPECT_EQ(errors, "Empty scaler JSON");
        }
    }
}

// A library beside the models, in a folder relative to them or in the
// working directory is data, not the application's code: it is never loaded,
// whether the folders are given absolute or relative.
TEST(PredictorLoader, IgnoresLibrariesOutsideTheApplicationAndSystemFolders) {
    if (systemHasInferenceLibrary()) GTEST_SKIP() << "a real inference library is installed";
    // Includes a subfolder of the application folder and the working directory. "{d}" places are
    // tried next to the models and one, two and three levels above them.
    const char* places[] = {
        "{d}",
        "{d}/../third_party/tflite_c",
        "{d}/../../third_party/tflite_c/linux_x86",
        "{d}/../../../third_party/tflite_c",
        "{app}/mlp",
        "{cwd}",
    };
    // The working directory belongs to the whole process, so it is remembered here and put back in
    // each round.
    const auto previous = std::filesystem::current_path();
    for (const std::string place : places) {
        Layout layout;
        writeText(modelFile(layout.models, true, 1), goodModel());
        // Lies directly below root, so "../a/b/mlp" leads from here to the same model folder as
        // the absolute path.
        const std::string cwd = layout.root.path() + "/work";
        std::filesystem::create_directories(cwd);
        // expand() knows only {d} and {app}, so the working directory is handled separately.
        const std::string folder = place == "{cwd}" ? cwd : expand(place, layout.models, layout.emptyApp);
        std::filesystem::create_directories(folder);
        for (const char* name : {"libtensorflowlite_c.so.2.17.1", "libtensorflowlite_c.so"}) {
            std::filesystem::copy_file(fakeLibraryPath(), folder + "/" + name);
        }

        MlpPredictor predictor;
        std::string absoluteErrors, relativeErrors;
        std::filesystem::current_path(cwd);
        const bool absolute = predictor.loadModels(layout.models, true, &absoluteErrors, layout.emptyApp);
        // Both folders are relative now, and "." is the working directory. In the "{cwd}" round
        // the library lies in exactly that folder and must still not be found, so a relative
        // application folder is not searched.
        const bool relative = predictor.loadModels("../a/b/mlp", true, &relativeErrors, ".");
        // Restored before the checks and before layout is destroyed, because the working directory
        // lies inside the temporary folder.
        std::filesystem::current_path(previous);

        EXPECT_FALSE(absolute) << place;
        EXPECT_FALSE(relative) << place;
        // The text matters as much as the false result. The only network is for the index finger,
        // which has no built-in scaler, so the load would return false even with a library loaded,
        // but with the message "no finger models loaded".
        EXPECT_EQ(absoluteErrors, "MLP disabled: tensorflowlite_c shared library not found") << place;
        EXPECT_EQ(relativeErrors, "MLP disabled: tensorflowlite_c shared library not found") << place;
    }
}

TEST(PredictorLoader, MissingEntryPointAfterASuccessfulLoadDoesNotClaimEnabled) {
    Layout layout;
    writeText(modelFile(layout.models, true, 0), goodModel());
    MlpPredictor predictor;
    std::string errors;
    ASSERT_TRUE(predictor.loadModels(layout.models, true, &errors, FAKE_TFLITE_DIR)) << errors;
    // The same predictor loads again, this time from a folder whose library lacks an entry point.
    // The networks of the first load must not stay enabled.
    EXPECT_FALSE(predictor.loadModels(layout.models, true, &errors, FAKE_TFLITE_MISSING_SYMBOL_DIR));
    EXPECT_EQ(errors, "TFLite missing symbol: TfLiteTensorByteSize");
    EXPECT_FALSE(predictor.isEnabled());
    // rfind with position 0 can match only at the start, so this tests the prefix. The full status
    // is not compared, just that it no longer reports the earlier success.
    EXPECT_EQ(predictor.statusText().rfind("MLP disabled", 0), 0u) << predictor.statusText();
}

}  // namespace
