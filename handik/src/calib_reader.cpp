/*
 * Turns the text of a hand's calibration TOML into a HandCalibration. The text is parsed into a
 * table, and one reader per section then copies its values into a single calibration object,
 * folding finger keys to canonical words, scaling millimetre lengths to metres and turning angles
 * in degrees into rotation matrices. The section readers let a finger be absent, so a completeness
 * check has to follow them. Problems found in the text are thrown as std::runtime_error, so the
 * caller gets a finished calibration or none. The heading trim can be changed later, because the
 * untrimmed angles are kept beside the base transform built from them.
 */
#include "calib_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace zq_ik {
namespace {

constexpr double kPi = 3.141592653589793;
// Largest trim in either direction: a request for 40 is held at 15, one for -40 at -15.
constexpr double kHeadingTrimLimitDeg = 15.0;
// Knuckles of the four fingers sit on the palm's dorsal surface; their height
// is held within this band so a calibration cannot tilt the palm.
constexpr double kKnuckleHeightLimitM = 0.003;
constexpr double kMmPerM = 1000.0;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Only A to Z are changed, by arithmetic and not through the locale, so the result is the same on
// every machine and the bytes of non-ASCII UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

double clamp_trim(double trim_deg) {
    // This test must come before the clamp: std::clamp hands NaN back unchanged, and it would then
    // spread through the sines and cosines into the base rotation. Infinity also becomes 0 here,
    // not the limit.
    if (!std::isfinite(trim_deg)) return 0.0;
    return std::clamp(trim_deg, -kHeadingTrimLimitDeg, kHeadingTrimLimitDeg);
}

// A float or an integer as a double, or nothing.
std::optional<double> number_of(const toml::node* node) {
    // Null is accepted so that callers can pass the result of a table or array lookup straight in.
    if (node == nullptr) return std::nullopt;
    if (const auto* f = node->as_floating_point()) return f->get();
    // Integers count as numbers, so 25 and 25.0 read alike; strings and booleans give nothing.
    if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
    return std::nullopt;
}

double se3_number(const toml::node* node) {
    const auto value = number_of(node);
    if (!value) fail("expected number in SE3 table");
    return *value;
}

double calib_number_at(const toml::node* node, const std::string& path) {
    const auto value = number_of(node);
    if (!value) fail("expected number in " + path);
    return *value;
}

double calib_required_number(const toml::table& table, std::string_view key,
                             const std::string& path) {
    const toml::node* node = table.get(key);
    // A missing key and a value of the wrong type get different messages; path serves only to name
    // the place.
    if (node == nullptr) fail("hand calibration missing " + path + "." + std::string(key));
    const auto value = number_of(node);
    if (!value) fail("hand calibration bad number " + path + "." + std::string(key));
    return *value;
}

const toml::table& calib_required_table(const toml::table& root, std::string_view key) {
    // get_as gives null both for an absent key and for a key that holds something other than a
    // table, so both end in the same message.
    const toml::table* table = root.get_as<toml::table>(key);
    if (table == nullptr) fail("hand calibration missing [" + std::string(key) + "]");
    return *table;
}

// The first three elements of an array as numbers; longer arrays are allowed.
Eigen::Vector3d se3_vector(const toml::array& array) {
    return {se3_number(array.get(0)), se3_number(array.get(1)), se3_number(array.get(2))};
}

// rot_rpy and pos_xyz of a base or coil-offset table; `where` names the table
// in messages.
struct RpyPos {
    Eigen::Vector3d rpy_deg;
    Eigen::Vector3d pos;
};

RpyPos read_rpy_pos(const toml::table& table, const std::string& where) {
    const toml::node* rpy = table.get("rot_rpy");
    const toml::node* pos = table.get("pos_xyz");
    if (rpy == nullptr || pos == nullptr) {
        fail("hand calibration missing rot_rpy/pos_xyz in " + where);
    }
    const toml::array* rpy_array = rpy->as_array();
    const toml::array* pos_array = pos->as_array();
    // The null tests stand first so that size() is reached only through real arrays. The length
    // test is what lets se3_vector read elements 0 to 2.
    if (rpy_array == nullptr || pos_array == nullptr || rpy_array->size() < 3 ||
        pos_array->size() < 3) {
        fail("hand calibration bad rot_rpy/pos_xyz in " + where);
    }
    return {se3_vector(*rpy_array), se3_vector(*pos_array)};
}

// Calls `read(finger, table)` for every table-valued entry in key order; later
// keys naming the same finger overwrite earlier ones.
template <typename Fn>
void for_each_finger_table(const toml::table& section, Fn&& read) {
    for (const auto& [key, node] : section) {
        const toml::table* table = node.as_table();
        // A plain value placed directly in the section is passed over without its key being
        // checked, whereas a table under an unknown finger name throws in canonical_finger_name.
        // With both "little" and "pinky" present, "pinky" sorts later and its values win.
        if (table == nullptr) continue;
        read(canonical_finger_name(key.str()), *table);
    }
}

void read_hand(const toml::table& root, HandCalibration& calib) {
    const toml::node* node = root.get("hand");
    // The key is optional: without it calib.hand stays as constructed. Case is folded, so "Right"
    // is accepted, but blanks are not trimmed, so " right" is refused.
    if (node == nullptr) return;
    const auto* text = node->as_string();
    if (text == nullptr) fail("hand calibration hand= must be a string");
    std::string hand = lower_ascii(text->get());
    if (hand != "left" && hand != "right") fail("hand calibration hand= must be left|right");
    calib.hand = std::move(hand);
}

void read_base(const toml::table& root, HandCalibration& calib) {
    const toml::table& base = calib_required_table(root, "base_calibration");
    const RpyPos rp = read_rpy_pos(base, "base_calibration");
    // The angles are stored as written, without the trim, so that set_heading_trim can start from
    // them again and trims do not add up.
    calib.rot_rpy = rp.rpy_deg;
    double trim = 0.0;
    // The trim is optional and counts as 0 when absent. TOML allows nan and inf as numbers;
    // clamp_trim turns those into 0.
    if (const toml::node* node = base.get("heading_trim_deg")) trim = se3_number(node);
    calib.heading_trim_deg = clamp_trim(trim);
    // The trim is added to the pitch alone. With a pitch of 10 and a trim of 20 in the text, the
    // trim is held at 15 and the base is built with a pitch of 25.
    calib.base = se3_from_rpy_deg(rp.pos, rp.rpy_deg.x(), rp.rpy_deg.y() + calib.heading_trim_deg,
                                  rp.rpy_deg.z());
}

void read_bone_lengths(const toml::table& root, HandCalibration& calib) {
    // Lengths come in millimetres and are kept in metres, so 45 becomes 0.045. All three are
    // required for a finger that has a table; a finger with no table is only noticed in
    // check_complete.
    for_each_finger_table(calib_required_table(root, "bone_lengths"),
                          [&](const std::string& finger, const toml::table& table) {
                              const std::string path = "bone_lengths." + finger;
                              FingerBones bones;
                              bones.mcp_to_pip =
                                  calib_required_number(table, "mcp_to_pip", path) / kMmPerM;
                              bones.pip_to_dip =
                                  calib_required_number(table, "pip_to_dip", path) / kMmPerM;
                              bones.dip_to_tip =
                                  calib_required_number(table, "dip_to_tip", path) / kMmPerM;
                              calib.bone_lengths[finger] = bones;
                          });
}

void read_coil_offsets(const toml::table& root, HandCalibration& calib,
                       std::array<bool, 5>& present) {
    for_each_finger_table(calib_required_table(root, "coil_offsets"),
                          [&](const std::string& finger, const toml::table& table) {
                              const RpyPos rp = read_rpy_pos(table, "coil_offsets." + finger);
                              const int i = finger_index(finger);
                              calib.coil_offsets[i] = se3_from_rpy_deg(
                                  rp.pos, rp.rpy_deg.x(), rp.rpy_deg.y(), rp.rpy_deg.z());
                              // The slot in coil_offsets looks the same to a reader whether or not
                              // it was filled, so this flag is what tells check_complete that the
                              // finger was given.
                              present[i] = true;
                          });
}

void read_coil_tx_bias(const toml::table& root, HandCalibration& calib) {
    // Zeroed before anything is read, because the section and each finger in it are optional. A
    // finger without an entry then has nothing added to its position in condition_coil_poses.
    calib.coil_tx_bias.fill(Eigen::Vector3d::Zero());
    const toml::table* section = root.get_as<toml::table>("coil_tx_bias");
    if (section == nullptr) return;
    for_each_finger_table(*section, [&](const std::string& finger, const toml::table& table) {
        const toml::array* pos = table.get_as<toml::array>("pos_xyz");
        if (pos == nullptr) fail("coil_tx_bias." + finger + " needs pos_xyz array");
        if (pos->size() < 3) fail("coil_tx_bias." + finger + " pos_xyz needs 3 numbers");
        Eigen::Vector3d bias;
        for (int k = 0; k < 3; ++k) {
            const auto value = number_of(pos->get(static_cast<std::size_t>(k)));
            if (!value) fail("coil_tx_bias pos_xyz expected number");
            bias[k] = *value;
        }
        // The bias is stored as written, with no millimetre scaling, unlike the bone lengths and
        // geometry.
        calib.coil_tx_bias[finger_index(finger)] = bias;
    });
}

// Reads a coil or pad geometry section; `Geometry` has the along-bone distance
// and one offset, named by `offset_key` in the text.
template <typename Geometry, double Geometry::*Offset>
void read_geometry_table(const toml::table& root, std::string_view section,
                         std::string_view offset_key,
                         std::unordered_map<std::string, Geometry>& out) {
    for_each_finger_table(calib_required_table(root, section),
                          [&](const std::string& finger, const toml::table& table) {
                              const std::string path = std::string(section) + "." + finger;
                              Geometry geometry;
                              geometry.along_bone =
                                  calib_required_number(table, "along_bone_mm", path) / kMmPerM;
                              // Offset is a pointer to member fixed at compile time, so this one
                              // body fills dorsal_offset for coils and palm_offset for pads.
                              geometry.*Offset =
                                  calib_required_number(table, offset_key, path) / kMmPerM;
                              out[finger] = geometry;
                          });
}

// Goes finger by finger in kFingerWords order and stops at the first gap, so one run reports one
// missing table. coil_tx_bias and palm_mcp are left out because they are optional.
void check_complete(const HandCalibration& calib, const std::array<bool, 5>& offsets_present) {
    for (std::size_t i = 0; i < kFingerWords.size(); ++i) {
        const std::string finger(kFingerWords[i]);
        if (!calib.bone_lengths.contains(finger)) {
            fail("hand calibration missing [bone_lengths." + finger + "]");
        }
        if (!calib.coil_geometry.contains(finger)) {
            fail("hand calibration missing [coil_geometry." + finger + "]");
        }
        if (!calib.pad_geometry.contains(finger)) {
            fail("hand calibration missing [pad_geometry." + finger + "]");
        }
        if (!offsets_present[i]) fail("hand calibration missing [coil_offsets." + finger + "]");
    }
}

void read_palm_mcp(const toml::table& root, HandCalibration& calib) {
    const toml::table* section = root.get_as<toml::table>("palm_mcp");
    // Without the section the map gets no entries from here, and a finger left out of it simply
    // has none.
    if (section == nullptr) return;
    for (const auto& [key, node] : *section) {
        const toml::table* table = node.as_table();
        // Stricter than for_each_finger_table: an entry that is not a table is an error here and
        // is not skipped.
        if (table == nullptr) fail("palm_mcp." + std::string(key.str()) + " must be a table");
        const std::string finger = canonical_finger_name(key.str());
        const std::string path = "palm_mcp." + finger;
        const toml::node* xyz_node = table->get("xyz_mm");
        if (xyz_node == nullptr) fail(path + " needs xyz_mm (polar is display-only)");
        const toml::array* xyz = xyz_node->as_array();
        if (xyz == nullptr || xyz->size() < 3) fail(path + " bad xyz_mm");
        const double z = calib_number_at(xyz->get(2), path + ".xyz_mm[2]") / kMmPerM;
        const double y = calib_number_at(xyz->get(1), path + ".xyz_mm[1]") / kMmPerM;
        const double x = calib_number_at(xyz->get(0), path + ".xyz_mm[0]") / kMmPerM;
        // Checked before the height is held: the clamp would otherwise turn an infinite y into a
        // plausible 0.003.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
            fail(path + ": non-finite xyz");
        }
        // y is the height. An index knuckle at 8 mm is held at 0.003 and one at -5 mm at -0.003,
        // while a thumb at 8 mm keeps 0.008.
        const double y_held =
            finger == "thumb" ? y : std::clamp(y, -kKnuckleHeightLimitM, kKnuckleHeightLimitM);
        calib.palm_mcp[finger] = Eigen::Vector3d(x, y_held, z);
    }
}

}  // namespace

// Replaces the earlier trim: the pitch is taken from rot_rpy, not from the current base. The
// translation is carried over unchanged, and poses conditioned after this call use the new base.
void HandCalibration::set_heading_trim(double trim_deg) {
    heading_trim_deg = clamp_trim(trim_deg);
    base = se3_from_rpy_deg(base.translation, rot_rpy.x(), rot_rpy.y() + heading_trim_deg,
                            rot_rpy.z());
}

// The rotation is yaw about z times pitch about y times roll about x, so roll acts on a vector
// first and yaw last. A yaw of 90 with the other angles 0 gives first row (0, -1, 0) and second
// row (1, 0, 0), which turns x into y.
Se3 se3_from_rpy_deg(const Eigen::Vector3d& translation, double roll_deg, double pitch_deg,
                     double yaw_deg) {
    const double r = roll_deg * kPi / 180.0;
    const double p = pitch_deg * kPi / 180.0;
    const double y = yaw_deg * kPi / 180.0;
    const double cr = std::cos(r), sr = std::sin(r);
    const double cp = std::cos(p), sp = std::sin(p);
    const double cy = std::cos(y), sy = std::sin(y);
    Se3 out;
    out.rotation << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
        sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,              //
        -sp, cp * sr, cp * cr;
    out.translation = translation;
    return out;
}

std::string canonical_finger_name(std::string_view name) {
    std::string word = lower_ascii(name);
    const auto first = word.find_first_not_of(" \t");
    const auto last = word.find_last_not_of(" \t");
    // A blank or empty name has no first character to keep, and substr would throw out_of_range on
    // npos; it becomes an empty word for the lookup below instead.
    word = first == std::string::npos ? std::string() : word.substr(first, last - first + 1);
    // The alias is applied after folding and trimming, so " Pinky " also becomes "little".
    if (word == "pinky") word = "little";
    if (std::find(kFingerWords.begin(), kFingerWords.end(), word) == kFingerWords.end()) {
        fail("Unknown finger name in calibration: " + std::string(name));
    }
    return word;
}

// Matches exactly, without folding, so names from a text must go through canonical_finger_name
// first. The index also selects the finger's coil in a frame, since condition_coil_poses uses one
// index for both; reordering kFingerWords would pair offsets with the wrong coils.
int finger_index(std::string_view word) {
    const auto it = std::find(kFingerWords.begin(), kFingerWords.end(), word);
    if (it == kFingerWords.end()) fail("unknown finger " + std::string(word));
    return static_cast<int>(it - kFingerWords.begin());
}

HandCalibration hand_calibration_from_table(const toml::table& root) {
    HandCalibration calib;
    std::array<bool, 5> offsets_present{};
    read_hand(root, calib);
    read_base(root, calib);
    read_bone_lengths(root, calib);
    read_coil_offsets(root, calib, offsets_present);
    read_coil_tx_bias(root, calib);
    read_geometry_table<CoilGeometry, &CoilGeometry::dorsal_offset>(
        root, "coil_geometry", "dorsal_offset_mm", calib.coil_geometry);
    read_geometry_table<PadGeometry, &PadGeometry::palm_offset>(root, "pad_geometry",
                                                                "palm_offset_mm", calib.pad_geometry);
    // Has to follow the readers of the required sections, whose results it inspects. As it
    // precedes read_palm_mcp, a missing finger is reported before a bad palm position.
    check_complete(calib, offsets_present);
    read_palm_mcp(root, calib);
    return calib;
}

HandCalibration parse_hand_calibration_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors are rethrown with a calibration prefix, so they read like the errors of
        // the section readers.
        fail("hand calibration TOML parse error: " + std::string(e.description()));
    }
    return hand_calibration_from_table(root);
}

}  // namespace zq_ik
