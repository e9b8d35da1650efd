/*
 * Reads a recorded calibration capture from an npz archive into a CalibSession, and refuses one
 * that is incomplete or in the wrong units. Both load functions share one routine: it checks
 * schema, keys and shapes, converts coil data through an axis map, and runs check_staged_session
 * before handing the result over. trim_session_prefix later shortens a loaded session. Per-frame
 * data lies in flat arrays with a fixed number of values per frame, and frame_count has to agree
 * with all of them.
 */
#include <zq_calib/calib_session.h>

#include <zq_calib/axis_map.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>

namespace zq_calib {
namespace {

constexpr double kMinTxAhrsShare = 0.05;
// Accelerations in g sit near 1; raw converter counts are in the thousands.
constexpr double kMaxMedianAccG = 20.0;

// Returns false so that a caller can report and leave in one statement; a null error pointer drops
// the message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// A depth of 0 stands for a two-dimensional array of n by width.
bool hasShape(const NpyArray& a, std::uint64_t n, std::uint64_t width, std::uint64_t depth) {
    if (a.itemsize != 8) return false;
    if (depth == 0) return a.shape == std::vector<std::uint64_t>{n, width};
    return a.shape == std::vector<std::uint64_t>{n, width, depth};
}

// Lower-cases and trims the end, so "Right " becomes "right"; leading blanks stay and fail the
// later comparison. The casts matter because tolower and isspace are undefined for negative char
// values.
std::string processedHand(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// True for an empty vector, so callers that need data must test for emptiness themselves.
bool allFinite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Fills a local session that is moved to out at the very end, so a failed load leaves the caller's
// session unchanged. The version is checked before the other keys, so an older capture is reported
// by its version rather than by a missing key.
bool loadFromArchive(const NpzArchive& a, const std::string& mvqt_json_path, CalibSession* out, std::string* error) {
    if (!require_key(a, "schema_version", error)) return false;
    const NpyArray& sv = a.at("schema_version");
    if (sv.itemsize != 8 && sv.itemsize != 4) return fail(error, "bad schema_version dtype");
    // Ensures at least one whole element, which the v[0] below depends on.
    if (sv.data.size() < static_cast<std::size_t>(sv.itemsize)) return fail(error, "schema_version is empty");
    std::int64_t schema = 0;
    if (sv.itemsize == 8) {
        std::vector<std::int64_t> v;
        sv.copy_i64(v, nullptr, "schema_version");
        schema = v[0];
    } else {
        std::vector<std::int32_t> v;
        sv.copy_i32(v, nullptr);
        schema = v[0];
    }
    if (schema != 2) return fail(error, "schema_version==2 required, got " + std::to_string(schema));

    // The a.at() calls further down rely on these keys being present. The optional obs_frame and
    // mvqt_json are looked up with find instead.
    for (const char* key : {"hand", "seq", "monotonic_ns", "phase_id", "coil_pos_mm", "coil_quat_xyzw", "coil_valid",
                            "imu_acc_g", "imu_gyro_dps", "imu_valid", "tx_ahrs_quat_xyzw", "tx_ahrs_valid"}) {
        if (!require_key(a, key, error)) return false;
    }
    const auto obs = a.find("obs_frame");
    // A capture without obs_frame is accepted; one that names a different frame is refused.
    if (obs != a.end() && obs->second.as_text() != kObsFrame) {
        return fail(error, "obs_frame '" + obs->second.as_text() + "' != " + kObsFrame);
    }

    CalibSession s;
    s.schema_version = 2;
    s.hand = processedHand(a.at("hand").as_text());
    if (s.hand != "left" && s.hand != "right") return fail(error, "hand must be left|right, got '" + s.hand + "'");

    if (!a.at("seq").copy_i64(s.seq, error, "seq")) return false;
    if (!a.at("monotonic_ns").copy_i64(s.monotonic_ns, error, "monotonic_ns")) return false;
    const NpyArray& phase = a.at("phase_id");
    if (phase.itemsize == 4) {
        if (!phase.copy_i32(s.phase_id, error)) return false;
    } else if (phase.itemsize == 8) {
        std::vector<std::int64_t> wide;
        if (!phase.copy_i64(wide, error, "phase_id")) return false;
        s.phase_id.resize(wide.size());
        for (std::size_t i = 0; i < wide.size(); ++i) {
            // Keeps the low 32 bits rather than refusing wide values: 4294967297 becomes 1, and -1
            // stays -1.
            s.phase_id[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide[i]));
        }
    } else {
        return fail(error, "phase_id: bad dtype");
    }

    // The length of seq defines the number of frames, and every other array is measured against
    // it.
    const std::size_t n = s.seq.size();
    if (n == 0) return fail(error, "empty session");
    if (s.monotonic_ns.size() != n || s.phase_id.size() != n) return fail(error, "seq/mono/phase length mismatch");
    // frame_count is a 32-bit integer, so n has to fit before the cast below.
    if (n > static_cast<std::size_t>(INT32_MAX)) return fail(error, "seq/mono/phase length mismatch");

    const struct {
        const char* key;
        std::uint64_t width, depth;
    } shapes[] = {{"coil_pos_mm", 5, 3}, {"coil_quat_xyzw", 5, 4}, {"imu_acc_g", 5, 3}, {"imu_gyro_dps", 5, 3},
                  {"tx_ahrs_quat_xyzw", 4, 0}};
    // The conversion loop below indexes the raw arrays by frame without bounds checks and depends
    // on these shapes.
    for (const auto& sh : shapes) {
        if (!hasShape(a.at(sh.key), n, sh.width, sh.depth)) return fail(error, std::string(sh.key) + " shape/dtype");
    }

    if (!a.at("coil_valid").to_flags(s.coil_valid, n * 5, error, "coil_valid")) return false;
    if (!a.at("imu_valid").to_flags(s.imu_valid, n * 5, error, "imu_valid")) return false;
    if (!a.at("tx_ahrs_valid").to_flags(s.tx_ahrs_valid, n, error, "tx_ahrs_valid")) return false;
    const auto txSet = std::count(s.tx_ahrs_valid.begin(), s.tx_ahrs_valid.end(), 1);
    // Of 100 frames at least 5 must carry the flag; with 4 the capture is refused.
    if (static_cast<double>(n) * kMinTxAhrsShare > static_cast<double>(txSet)) {
        return fail(error, "tx_ahrs_valid too sparse");
    }

    if (!a.at("imu_acc_g").copy_f64(s.imu_acc_g, error, "imu_acc_g")) return false;
    if (!a.at("imu_gyro_dps").copy_f64(s.imu_gyro_dps, error, "imu_gyro_dps")) return false;

    AxisMap map;
    // A path given by the caller wins over the map stored in the capture. axis_source then holds
    // that path, otherwise the JSON text itself.
    if (mvqt_json_path.empty()) {
        const auto own = a.find("mvqt_json");
        if (own == a.end()) return fail(error, "mvqt_json_path empty and npz has no mvqt_json metadata");
        // Capture content never names a file to open.
        s.axis_source = own->second.as_text();
        if (!AxisMap::from_json_text(s.axis_source, &map, error)) return false;
    } else {
        s.axis_source = mvqt_json_path;
        if (!AxisMap::from_json(s.axis_source, &map, error)) return false;
    }

    std::vector<double> posMm, quatXyzw, txXyzw;
    a.at("coil_pos_mm").copy_f64(posMm, nullptr, "coil_pos_mm");
    a.at("coil_quat_xyzw").copy_f64(quatXyzw, nullptr, "coil_quat_xyzw");
    a.at("tx_ahrs_quat_xyzw").copy_f64(txXyzw, nullptr, "tx_ahrs_quat_xyzw");
    // Five coils with 3 position values make 15 per frame, and with 4 quaternion values 20.
    s.coil_pos_m.resize(n * 15);
    s.coil_quat_wxyz.resize(n * 20);
    s.tx_ahrs_quat_wxyz.resize(n * 4);
    for (std::size_t f = 0; f < n; ++f) {
        // Converts one frame of five coils, from millimetres and xyzw order to metres and wxyz
        // order.
        map.apply_raw(&posMm[f * 15], &quatXyzw[f * 20], &s.coil_pos_m[f * 15], &s.coil_quat_wxyz[f * 20]);
        const double* q = &txXyzw[f * 4];
        double* o = &s.tx_ahrs_quat_wxyz[f * 4];
        // Moves w to the front, so an identity stored as (0, 0, 0, 1) becomes (1, 0, 0, 0). This
        // quaternion does not pass through the axis map.
        o[0] = q[3], o[1] = q[0], o[2] = q[1], o[3] = q[2];
    }
    // Tested after mapping, so this catches bad input as well as values that became non-finite in
    // the conversion.
    if (!allFinite(s.coil_pos_m)) return fail(error, "non-finite coil_pos_m after axis map");
    if (!allFinite(s.coil_quat_wxyz)) return fail(error, "non-finite coil_quat_wxyz after axis map");

    // Must be set before the check below, which loops over frame_count frames.
    s.frame_count = static_cast<std::int32_t>(n);
    if (!check_staged_session(s, error)) return false;
    *out = std::move(s);
    return true;
}

// Cuts an array that has exactly n * width values and leaves any other size alone, so an empty
// array stays empty. With n = 100, keep = 40 and width 15, 1500 values become 600.
template <typename T>
void cutFrames(std::vector<T>& v, std::size_t n, std::size_t keep, std::size_t width) {
    if (v.size() == n * width) v.resize(keep * width);
}

}  // namespace

bool require_key(const NpzArchive& archive, const std::string& key, std::string* error) {
    if (archive.count(key)) return true;
    return fail(error, "calib session v2: missing key '" + key + "'");
}

bool load_calib_session_bytes(const std::vector<std::uint8_t>& bytes, const std::string& mvqt_json_path,
                              CalibSession* out, std::string* error) {
    if (!out) return fail(error, "null out");
    NpzArchive archive;
    if (!read_npz_bytes(bytes, &archive, error)) return false;
    return loadFromArchive(archive, mvqt_json_path, out, error);
}

bool load_calib_session(const std::string& path, const std::string& mvqt_json_path, CalibSession* out,
                        std::string* error) {
    if (!out) return fail(error, "null out");
    NpzArchive archive;
    if (!read_npz(path, &archive, error)) return false;
    return loadFromArchive(archive, mvqt_json_path, out, error);
}

// Can be called on a session from any source, so it does not trust array sizes: a frame whose
// flags lie beyond the end of an array counts as incomplete. One incomplete frame is enough to
// refuse the session.
bool check_staged_session(const CalibSession& s, std::string* error) {
    if (s.schema_version < 2) return fail(error, "staged calib requires schema v2");
    const std::size_t n = s.frame_count > 0 ? static_cast<std::size_t>(s.frame_count) : 0;
    std::size_t incomplete = 0;
    for (std::size_t f = 0; f < n; ++f) {
        bool complete = f < s.tx_ahrs_valid.size() && s.tx_ahrs_valid[f];
        for (std::size_t c = 0; c < 5 && complete; ++c) {
            // Flags are stored frame by frame, so coil 3 of frame 2 is at 13.
            const std::size_t i = f * 5 + c;
            complete = i < s.coil_valid.size() && i < s.imu_valid.size() && s.coil_valid[i] && s.imu_valid[i];
        }
        if (!complete) ++incomplete;
    }
    if (incomplete > 0) {
        return fail(error, std::to_string(incomplete) + "/" + std::to_string(n) +
                               " frames lack 5x coil_valid + 5x imu_valid + tx_ahrs_valid");
    }
    // Has to come before the median, because a NaN would break the ordering nth_element needs.
    if (!allFinite(s.imu_acc_g) || !allFinite(s.imu_gyro_dps)) return fail(error, "non-finite imu_acc_g / imu_gyro_dps");
    std::vector<double> magnitudes;
    magnitudes.reserve(s.imu_acc_g.size() / 3);
    for (std::size_t i = 0; i + 3 <= s.imu_acc_g.size(); i += 3) {
        const double* a = &s.imu_acc_g[i];
        magnitudes.push_back(std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
    }
    if (magnitudes.empty()) return fail(error, "empty imu_acc_g");
    const std::size_t mid = magnitudes.size() / 2;
    // Places just the middle element, which is cheaper than a full sort; for an even count it is
    // the upper of the two middle values. The median keeps a few hard shakes from failing a good
    // capture.
    std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(mid), magnitudes.end());
    const double median = magnitudes[mid];
    if (median > kMaxMedianAccG) {
        char text[400];  // "%f" of the largest double
        const std::to_chars_result end =
            std::to_chars(text, text + sizeof text, median, std::chars_format::fixed, 6);
        return fail(error, "imu_acc_g median |a|=" + std::string(text, end.ptr) +
                               " looks like ADC, expected physical g (~1)");
    }
    return true;
}

bool trim_session_prefix(CalibSession* s, int min_frames, std::string* error, double prefix_seconds) {
    if (!s) return fail(error, "null session");
    // Written as a negation so that a NaN prefix also means no trimming.
    if (!(prefix_seconds > 0) || s->frame_count <= 0) return true;
    const std::size_t n = static_cast<std::size_t>(s->frame_count);
    if (s->monotonic_ns.empty()) return true;
    const double prefixNs = std::trunc(prefix_seconds * 1e9);
    const std::int64_t first = s->monotonic_ns[0];
    // Saturate instead of wrapping: a huge prefix keeps every frame.
    const std::int64_t headroom = INT64_MAX - std::max<std::int64_t>(first, 0);
    // The headroom is measured from at least 0, since subtracting a negative first timestamp from
    // INT64_MAX would overflow.
    const std::int64_t limit = prefixNs >= static_cast<double>(headroom) ? INT64_MAX
                                                                          : first + static_cast<std::int64_t>(prefixNs);
    // Counts frames up to and including the limit and stops at the first later one. With a frame
    // every 10 ms, a prefix of 1 s keeps 101 frames.
    std::size_t k = 0;
    while (k < n && k < s->monotonic_ns.size() && s->monotonic_ns[k] <= limit) ++k;
    // min_frames can extend the cut beyond the prefix but not beyond the session: 60 frames in the
    // prefix, a minimum of 100 and 80 recorded keep all 80.
    const std::size_t floor = std::min(static_cast<std::size_t>(std::max(min_frames, 0)), n);
    const std::size_t keep = std::min(std::max(k, floor), n);
    // Each width must equal the values per frame used at loading, otherwise cutFrames skips that
    // array and it no longer matches frame_count. A new per-frame field needs a line here too.
    cutFrames(s->seq, n, keep, 1);
    cutFrames(s->monotonic_ns, n, keep, 1);
    cutFrames(s->phase_id, n, keep, 1);
    cutFrames(s->tx_ahrs_valid, n, keep, 1);
    cutFrames(s->tx_ahrs_quat_wxyz, n, keep, 4);
    cutFrames(s->coil_valid, n, keep, 5);
    cutFrames(s->imu_valid, n, keep, 5);
    cutFrames(s->coil_pos_m, n, keep, 15);
    cutFrames(s->imu_acc_g, n, keep, 15);
    cutFrames(s->imu_gyro_dps, n, keep, 15);
    cutFrames(s->coil_quat_wxyz, n, keep, 20);
    s->frame_count = static_cast<std::int32_t>(keep);
    return true;
}

}  // namespace zq_calib
