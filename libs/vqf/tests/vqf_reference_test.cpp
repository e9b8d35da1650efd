// Sample-by-sample comparison with outputs of the published reference
// implementation (double precision). Each CSV row holds one gyro and acc
// input and the quaternions, bias and rest flag the reference reported after
// that update. See tests/data/README.md for what each file exercises.

#include <vqf/vqf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Replays recorded inputs through the filter and compares its outputs with the reference after
// each update, then checks the internal state against stored snapshots. A table of cases pairs a
// data file with a sampling time, a parameter set and an optional event between rows. Each case
// loads its rows, builds a filter and feeds the rows in order, because every output depends on the
// inputs before it. The snapshot test feeds one recording into a single filter and pauses at each
// recorded sample count to compare fields by name.
constexpr double kTs120 = 1.0 / 120.0;
constexpr double kTsNative = 0.0035;  // the recording's own rate
constexpr double kTolerance = 1e-9;   // absolute, on quaternions and bias (rad/s)

// One parsed CSV line in column order, without its first column. The quaternions use the filter's
// own (w, x, y, z) order, so they can be compared element by element.
struct Row {
    double gyr[3];
    double acc[3];
    double quat6D[4];
    double gyrQuat[4];
    double accQuat[4];
    double bias[3];
    bool rest;
};

std::string dataPath(const std::string& name) { return std::string(ZELORA_TEST_DATA_DIR) + "/" + name; }

// Values are parsed with strtod exactly as the reference was fed.
std::vector<Row> loadRows(const std::string& name) {
    std::ifstream in(dataPath(name));
    std::vector<Row> rows;
    // A file that cannot be opened gives no rows, which the callers turn into a test failure
    // through their check for emptiness.
    if (!in) return rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<double> v;
        const char* p = line.c_str();
        while (*p != '\0') {
            char* end = nullptr;
            v.push_back(std::strtod(p, &end));
            p = end;
            if (*p == ',') ++p;
        }
        // One leading column that is not used, 3 gyro, 3 acc, three quaternions of 4, 3 bias and 1
        // rest flag make 1 + 3 + 3 + 12 + 3 + 1 = 23. The fixed offsets below rely on this count.
        if (v.size() != 23) {
            ADD_FAILURE() << name << ": malformed row: " << line;
            // Returning no rows at all keeps a damaged file from being tested on its intact part
            // only.
            return {};
        }
        Row r{};
        std::copy(v.begin() + 1, v.begin() + 4, r.gyr);
        std::copy(v.begin() + 4, v.begin() + 7, r.acc);
        std::copy(v.begin() + 7, v.begin() + 11, r.quat6D);
        std::copy(v.begin() + 11, v.begin() + 15, r.gyrQuat);
        std::copy(v.begin() + 15, v.begin() + 19, r.accQuat);
        std::copy(v.begin() + 19, v.begin() + 22, r.bias);
        r.rest = v[22] != 0.0;
        rows.push_back(r);
    }
    return rows;
}

// Names the settings a data file was produced with; a case must pair each file with the matching
// set, or the outputs differ.
enum class ParamSet { Defaults, System, Custom, MotionOnly, NoBias, BeyondClip, RestOnly };

VQFParams makeParams(ParamSet set) {
    VQFParams p;
    if (set == ParamSet::Defaults) return p;
    if (set == ParamSet::Custom) {
        p.tauAcc = 1.0;
        p.biasSigmaInit = 1.0;
        p.biasForgettingTime = 50.0;
        p.biasClip = 3.0;
        p.biasSigmaMotion = 0.2;
        p.biasVerticalForgettingFactor = 0.001;
        p.biasSigmaRest = 0.05;
        p.restMinT = 1.0;
        p.restFilterTau = 0.3;
        p.restThGyr = 3.0;
        p.restThAcc = 0.6;
        // Rest bias estimation stays on in this set, so the gyro half of rest detection still runs
        // with this flag off.
        p.magDistRejectionEnabled = false;
        return p;
    }
    // The attitude bank's settings, written out although they equal the defaults.
    p.tauAcc = 3.0;
    p.restThGyr = 2.0;
    p.restThAcc = 0.5;
    p.restMinT = 1.5;
    p.biasClip = 2.0;
    p.motionBiasEstEnabled = true;
    p.restBiasEstEnabled = true;
    p.magDistRejectionEnabled = false;
    switch (set) {
    case ParamSet::MotionOnly:
        // With magDistRejectionEnabled also false, neither half of rest detection runs, so restT
        // stays 0 and rest is never declared.
        p.restBiasEstEnabled = false;
        break;
    case ParamSet::NoBias:
        p.restBiasEstEnabled = false;
        // With both estimators off the bias update is never called, so the bias stays zero and the
        // gyro is integrated as given.
        p.motionBiasEstEnabled = false;
        break;
    case ParamSet::BeyondClip:
        p.biasClip = 1.0;
        // The initial variance becomes (2.0 * 100)^2 = 40000 in units of (0.01 deg/s)^2, against
        // 2500 for the default, so early measurements move the bias strongly towards the 1 deg/s
        // limit.
        p.biasSigmaInit = 2.0;
        break;
    case ParamSet::RestOnly:
        p.motionBiasEstEnabled = false;
        break;
    default:
        break;
    }
    return p;
}

// What happens to the filter between rows.
enum class Event {
    None,
    // The state moves into a fresh filter before rows 200 and 700.
    HandOver,
    // Before row 480 the heading is turned by +30 deg through the state.
    HeadingTurn,
};

// One row of the test table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct Case {
    const char* name;
    const char* file;
    double ts;
    ParamSet params;
    Event event;
};

const Case kCases[] = {
    // core path: strapdown, start-up averaging, inclination correction
    {"CorePath", "real120_nobias.csv", kTs120, ParamSet::NoBias, Event::None},
    // bias estimation and rest detection
    {"RestBias", "synth_rest_bias.csv", kTs120, ParamSet::System, Event::None},
    {"BiasBeyondClip", "synth_bias_beyond_clip.csv", kTs120, ParamSet::BeyondClip, Event::None},
    {"RestOnly", "synth_rest_motion_rest_restonly.csv", kTs120, ParamSet::RestOnly, Event::None},
    {"MotionOnly", "real120_motiononly.csv", kTs120, ParamSet::MotionOnly, Event::None},
    // full filter at both sampling times; the bank's settings equal the defaults
    {"FullDefaults120", "real120_system.csv", kTs120, ParamSet::Defaults, Event::None},
    {"FullSystem120", "real120_system.csv", kTs120, ParamSet::System, Event::None},
    {"FullStartedMoving", "real120_tail_system.csv", kTs120, ParamSet::System, Event::None},
    {"FullNativeRate", "real_native_defaults.csv", kTsNative, ParamSet::Defaults, Event::None},
    // every 6D parameter changed
    {"CustomParams", "real120_custom.csv", kTs120, ParamSet::Custom, Event::None},
    // fast rotation and edge cases (zero vectors, upside down, > pi per sample)
    {"FastRotation", "synth_fast_rotation.csv", kTs120, ParamSet::System, Event::None},
    {"EdgeCases", "synth_edge.csv", kTs120, ParamSet::System, Event::None},
    // state transfer
    {"StateHandOver", "real120_system.csv", kTs120, ParamSet::System, Event::HandOver},
    {"HeadingTurn", "real120_heading.csv", kTs120, ParamSet::System, Event::HeadingTurn},
};

// Gravity direction seen in the sensor frame: the third row of R(q).
void upInSensorFrame(const double q[4], double out[3]) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    out[0] = 2.0 * (x * z - w * y);
    out[1] = 2.0 * (y * z + w * x);
    out[2] = 1.0 - 2.0 * x * x - 2.0 * y * y;
}

// The bank's heading turn: p = Rz(θ) ⊗ q6, then gyrQuat := accQuat* ⊗ p.
void turnHeading(VQF& filter, double angleDeg) {
    const double theta = angleDeg * 3.141592653589793 / 180.0;
    // For 30 degrees this is about (0.966, 0, 0, 0.259), the cosine and sine of 15 degrees, since
    // a quaternion carries half the rotation angle.
    double r[4] = {std::cos(theta / 2.0), 0.0, 0.0, std::sin(theta / 2.0)};
    VQF::normalize(r, 4);
    double q6[4];
    filter.getQuat6D(q6);
    double p[4];
    VQF::quatMultiply(r, q6, p);
    VQF::normalize(p, 4);

    // The state is only readable by const reference, so the change is made on a copy and written
    // back whole. accQuat, bias and the low-pass histories keep their values.
    VQFState state = filter.getState();
    double accConj[4];
    VQF::quatConjugate(state.accQuat, accConj);
    // The filter reports accQuat * gyrQuat, so putting conj(accQuat) * p into gyrQuat makes the
    // product p again. This holds because accQuat has unit length, which makes its conjugate its
    // inverse.
    VQF::quatMultiply(accConj, p, state.gyrQuat);
    VQF::normalize(state.gyrQuat, 4);
    filter.setState(state);

    double after[4];
    filter.getQuat6D(after);
    double upBefore[3], upAfter[3];
    upInSensorFrame(q6, upBefore);
    upInSensorFrame(after, upAfter);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(after[i], p[i], 1e-12) << "attitude after the turn";
    // A turn about the vertical, applied from the left, mixes only the first two rows of the
    // rotation matrix. The third row, which is the tilt, must come out unchanged.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(upAfter[i], upBefore[i], 1e-12) << "tilt kept by the turn";
}

// Empty when the filter matches the row, else a description of the first difference.
std::string compareRow(const VQF& filter, const Row& row) {
    std::ostringstream why;
    // 17 significant digits identify a double uniquely, so even a difference near the tolerance is
    // visible in the message.
    why.precision(17);
    const auto check = [&](const char* what, const double* mine, const double* ref, int n) {
        for (int i = 0; i < n; ++i) {
            // The negated form also reports NaN, for which a plain greater-than test would be
            // false. Signs matter too: q and -q describe the same attitude but count as a mismatch
            // here.
            if (!(std::fabs(mine[i] - ref[i]) <= kTolerance)) {
                why << what << "[" << i << "] = " << mine[i] << ", expected " << ref[i] << "; ";
            }
        }
    };
    double q6[4];
    filter.getQuat6D(q6);
    const VQFState& s = filter.getState();
    check("gyrQuat", s.gyrQuat, row.gyrQuat, 4);
    check("accQuat", s.accQuat, row.accQuat, 4);
    check("bias", s.bias, row.bias, 3);
    check("quat6D", q6, row.quat6D, 4);
    if (s.restDetected != row.rest) why << "restDetected = " << s.restDetected << "; ";
    return why.str();
}

class VqfReference : public ::testing::TestWithParam<Case> {};

TEST_P(VqfReference, ReproducesEveryRow) {
    const Case& c = GetParam();
    const std::vector<Row> rows = loadRows(c.file);
    ASSERT_FALSE(rows.empty()) << "cannot read " << dataPath(c.file);

    const VQFParams params = makeParams(c.params);
    // The magnetometer time of -1 falls back to the gyro time.
    auto filter = std::make_unique<VQF>(params, c.ts, c.ts, -1.0);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // The check comes before the update, so at k = 200 the filter has consumed exactly rows 0
        // to 199.
        if (c.event == Event::HandOver && (k == 200 || k == 700)) {
            // The new filter derives its coefficients from the same parameters and times, and only
            // the state is carried over. Any history kept outside the state record would make the
            // following rows differ.
            auto fresh = std::make_unique<VQF>(params, c.ts, c.ts, -1.0);
            fresh->setState(filter->getState());
            filter = std::move(fresh);
        }
        if (c.event == Event::HeadingTurn && k == 480) turnHeading(*filter, 30.0);

        filter->update(rows[k].gyr, rows[k].acc);
        const std::string diff = compareRow(*filter, rows[k]);
        if (!diff.empty()) {
            // Stops at the first bad row, since an error in the state carries into later rows and
            // would bury the cause.
            FAIL() << c.file << " row " << k << ": " << diff;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFiles, VqfReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// ---- State record at the hand-over points ----------------------------------

using Snapshot = std::map<std::string, std::vector<double>>;

// Reads "# state after N samples" blocks of "field v0 v1 ..." lines.
std::map<int, Snapshot> loadSnapshots() {
    std::ifstream in(dataPath("state_snapshots.txt"));
    std::map<int, Snapshot> out;
    std::string line;
    int current = -1;
    while (std::getline(in, line)) {
        const std::string marker = "# state after ";
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind(marker, 0) == 0) {
            // atoi stops at the first character after the digits, so "200 samples" gives 200.
            current = std::atoi(line.c_str() + marker.size());
            continue;
        }
        // Skips other comment lines and anything that comes before the first marker, when there is
        // no block to put it in.
        if (line.empty() || line[0] == '#' || current < 0) continue;
        std::istringstream fields(line);
        // Values are read as text and converted with strtod, which accepts "nan"; extracting a
        // double directly from a stream does not do so reliably.
        std::string name, token;
        fields >> name;
        std::vector<double> values;
        while (fields >> token) values.push_back(std::strtod(token.c_str(), nullptr));
        out[current][name] = values;
    }
    return out;
}

// Maps a field name in the snapshot file to the filter's values, with flags and single numbers as
// one-element vectors. A new name in the file needs a line here: an unknown one records a failure
// and returns an empty vector, which the caller's size check then catches as well.
std::vector<double> stateField(const VQFState& s, const std::string& name) {
    const auto span = [](const double* p, std::size_t n) { return std::vector<double>(p, p + n); };
    if (name == "gyrQuat") return span(s.gyrQuat, 4);
    if (name == "accQuat") return span(s.accQuat, 4);
    if (name == "restDetected") return {s.restDetected ? 1.0 : 0.0};
    if (name == "lastAccLp") return span(s.lastAccLp, 3);
    if (name == "accLpState") return span(s.accLpState, 6);
    if (name == "lastAccCorrAngularRate") return {s.lastAccCorrAngularRate};
    if (name == "bias") return span(s.bias, 3);
    if (name == "biasP") return span(s.biasP, 9);
    if (name == "motionBiasEstRLpState") return span(s.motionBiasEstRLpState, 18);
    if (name == "motionBiasEstBiasLpState") return span(s.motionBiasEstBiasLpState, 4);
    if (name == "restLastSquaredDeviations") return span(s.restLastSquaredDeviations, 2);
    if (name == "restT") return {s.restT};
    if (name == "restLastGyrLp") return span(s.restLastGyrLp, 3);
    if (name == "restGyrLpState") return span(s.restGyrLpState, 6);
    if (name == "restLastAccLp") return span(s.restLastAccLp, 3);
    if (name == "restAccLpState") return span(s.restAccLpState, 6);
    ADD_FAILURE() << "unknown state field " << name;
    return {};
}

TEST(VqfState, MatchesReferenceSnapshots) {
    const std::map<int, Snapshot> snapshots = loadSnapshots();
    // A missing snapshot file gives an empty map and fails here, instead of passing with nothing
    // compared.
    ASSERT_EQ(snapshots.size(), 3u) << "expected snapshots after 200, 480 and 700 samples";
    // The heading case feeds the same first 480 inputs as the full recording.
    const std::vector<Row> rows = loadRows("real120_system.csv");
    ASSERT_FALSE(rows.empty());

    VQF filter(makeParams(ParamSet::System), kTs120, kTs120, -1.0);
    // Counts the samples fed across all snapshots. The map iterates in ascending order, so one
    // filter serves them all: 200 samples first, then 280 more to reach 480, then 220 more to
    // reach 700.
    std::size_t fed = 0;
    for (const auto& [samples, fields] : snapshots) {
        while (fed < static_cast<std::size_t>(samples)) {
            filter.update(rows[fed].gyr, rows[fed].acc);
            ++fed;
        }
        for (const auto& [name, expected] : fields) {
            const std::vector<double> mine = stateField(filter.getState(), name);
            ASSERT_EQ(mine.size(), expected.size()) << name << " after " << samples;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                // NaN is a meaningful value here, marking a low-pass that is still averaging.
                // After 200 samples (1.67 s) the 3 s accelerometer low-pass has not finished, so
                // slots 0 and 5 of accLpState are NaN. NaN never compares equal, hence the
                // separate branch.
                if (std::isnan(expected[i])) {
                    EXPECT_TRUE(std::isnan(mine[i])) << name << "[" << i << "] after " << samples;
                } else {
                    // biasP is in (0.01 deg/s)^2 and reaches hundreds: relative there.
                    const double tol = kTolerance * std::max(1.0, std::fabs(expected[i]));
                    // An expected 300 allows a difference of 3e-7, while values of magnitude 1 or
                    // less keep the absolute 1e-9.
                    EXPECT_NEAR(mine[i], expected[i], tol) << name << "[" << i << "] after " << samples;
                }
            }
        }
    }
}

}  // namespace
