/*
 * Reads a hand's seed calibration from TOML and writes calibrations back to disk. Both loaders
 * hand a parse step to one shared routine, which turns parse errors into a message and passes the
 * root table to a section-by-section reader. That reader fills a local record and moves it to the
 * caller only when the whole document has passed, so a failed load leaves the caller's record as
 * it was. Errors travel as false plus an optional text. The writer goes through a temporary file
 * and a rename, so that other processes see either the old file or the finished new one.
 */
#include <zq_calib/hand_calibration.h>

#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zq_calib {
namespace {

// The position in this list is the finger number that indexes the per-finger arrays, and loops
// that start at 1 rely on the thumb being 0.
const char* const kFingerNames[kFingerCount] = {"thumb", "index", "middle", "ring", "little"};
// Without a pad entry the pad sits under the coil, 7 mm to the palm side.
constexpr double kDefaultPadPalmOffsetMm = 7.0;
constexpr double kKnuckleYLimitM = 0.003;
constexpr std::size_t kCwdBytes = 4096;

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

std::string trimSpacesTabs(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// TOML keeps integers and floats as separate types, so both are tried: 12 and 12.0 give the same
// double. Other types are refused, and *out then stays unwritten.
bool numberOf(const toml::node* node, double* out) {
    if (!node) return false;
    if (const auto* f = node->as_floating_point()) {
        *out = f->get();
        return true;
    }
    if (const auto* i = node->as_integer()) {
        *out = static_cast<double>(i->get());
        return true;
    }
    return false;
}

// Clears *ok on failure but never sets it, so the caller starts with true and has to stop at the
// first false; a further failing call would replace the first message.
double seedNumber(const toml::table& table, const std::string& key, const std::string& section, bool* ok,
                  std::string* error) {
    const toml::node* node = table.get(key);
    double v = 0.0;
    if (!node) {
        *ok = fail(error, "missing " + section + "." + key);
        return 0.0;
    }
    if (!numberOf(node, &v)) {
        *ok = fail(error, "expected number in " + section + "." + key);
        return 0.0;
    }
    return v;
}

bool seedVec3(const toml::array& array, double out[3], const std::string& name, std::string* error) {
    if (array.size() < 3) return fail(error, name + ": need 3 numbers");
    for (std::size_t i = 0; i < 3; ++i) {
        if (!numberOf(array.get(i), &out[i])) return fail(error, "expected number in " + name);
    }
    return true;
}

// Finger entries in ascending byte order of their keys, so that of two keys
// naming one finger the later one wins whatever order the text used.
std::vector<std::pair<std::string, const toml::node*>> sortedEntries(const toml::table& table) {
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(std::string(key.str()), &node);
    // Byte order puts capitals before small letters and little before pinky, so with both of those
    // present the values under pinky stay.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

// Visits the table entries of one finger section; `read` gets the finger and
// its sub-table. Non-table entries are skipped; an unknown finger fails.
template <typename Read>
bool forEachFinger(const toml::table& section, std::string* error, Read read) {
    for (const auto& [key, node] : sortedEntries(section)) {
        const toml::table* entry = node->as_table();
        if (!entry) continue;
        const int f = finger_index(key);
        if (f < 0) return fail(error, "unknown finger " + key);
        if (!read(f, *entry)) return false;
    }
    return true;
}

// The sections base_calibration, bone_lengths and coil_geometry are required, the last two with an
// entry for each finger. The other sections may be absent, and the record then keeps its initial
// values or, for the pad, gets derived ones.
bool readSeedTable(const toml::table& root, HandCalibration* out, std::string* error) {
    HandCalibration k;
    bool ok = true;
    // A missing or non-string hand keeps the record's initial value. The text is trimmed and
    // lowercased but not checked; fist_reference_q does that.
    if (const auto* hand = root.get_as<std::string>("hand")) {
        std::string h = trimSpacesTabs(hand->get());
        for (char& c : h)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        k.hand = h;
    }

    const toml::table* base = root.get_as<toml::table>("base_calibration");
    if (!base) return fail(error, "missing [base_calibration]");
    const toml::array* rot = base->get_as<toml::array>("rot_rpy");
    const toml::array* pos = base->get_as<toml::array>("pos_xyz");
    if (!rot || !pos) return fail(error, "base_calibration needs rot_rpy and pos_xyz arrays");
    double rpy[3];
    if (!seedVec3(*rot, rpy, "base_calibration.rot_rpy", error)) return false;
    if (!seedVec3(*pos, k.base_position, "base_calibration.pos_xyz", error)) return false;
    rotation_from_rpy_deg(rpy[0], rpy[1], rpy[2], k.base_rotation);

    bool hasBones[kFingerCount] = {}, hasCoil[kFingerCount] = {}, hasPad[kFingerCount] = {};
    const toml::table* bones = root.get_as<toml::table>("bone_lengths");
    if (!bones) return fail(error, "missing [bone_lengths]");
    if (!forEachFinger(*bones, error, [&](int f, const toml::table& e) {
            const std::string section = std::string("bone_lengths.") + kFingerNames[f];
            const char* keys[3] = {"mcp_to_pip", "pip_to_dip", "dip_to_tip"};
            for (int i = 0; i < 3 && ok; ++i) k.bone_lengths[f][i] = seedNumber(e, keys[i], section, &ok, error);
            hasBones[f] = true;
            return ok;
        }))
        return false;

    const toml::table* coil = root.get_as<toml::table>("coil_geometry");
    if (!coil) return fail(error, "missing [coil_geometry]");
    if (!forEachFinger(*coil, error, [&](int f, const toml::table& e) {
            const std::string section = std::string("coil_geometry.") + kFingerNames[f];
            k.coil_along_bone_mm[f] = seedNumber(e, "along_bone_mm", section, &ok, error);
            if (ok) k.coil_dorsal_offset_mm[f] = seedNumber(e, "dorsal_offset_mm", section, &ok, error);
            hasCoil[f] = true;
            return ok;
        }))
        return false;

    if (const toml::table* pad = root.get_as<toml::table>("pad_geometry")) {
        if (!forEachFinger(*pad, error, [&](int f, const toml::table& e) {
                const std::string section = std::string("pad_geometry.") + kFingerNames[f];
                k.pad_along_bone_mm[f] = seedNumber(e, "along_bone_mm", section, &ok, error);
                if (ok) k.pad_palm_offset_mm[f] = seedNumber(e, "palm_offset_mm", section, &ok, error);
                hasPad[f] = true;
                return ok;
            }))
            return false;
    }

    if (const toml::table* offsets = root.get_as<toml::table>("coil_offsets")) {
        if (!forEachFinger(*offsets, error, [&](int f, const toml::table& e) {
                const std::string section = std::string("coil_offsets.") + kFingerNames[f];
                const toml::array* r = e.get_as<toml::array>("rot_rpy");
                const toml::array* p = e.get_as<toml::array>("pos_xyz");
                if (!r || !p) return fail(error, section + " needs rot_rpy and pos_xyz");
                return seedVec3(*r, k.coil_offset_rpy[f], section + ".rot_rpy", error) &&
                       seedVec3(*p, k.coil_offset_pos[f], section + ".pos_xyz", error);
            }))
            return false;
    }

    if (const toml::table* bias = root.get_as<toml::table>("coil_tx_bias")) {
        if (!forEachFinger(*bias, error, [&](int f, const toml::table& e) {
                const std::string section = std::string("coil_tx_bias.") + kFingerNames[f];
                const toml::array* p = e.get_as<toml::array>("pos_xyz");
                if (!p) return fail(error, section + " needs pos_xyz");
                return seedVec3(*p, k.coil_tx_bias[f], section + ".pos_xyz", error);
            }))
            return false;
    }

    for (int f = 0; f < kFingerCount; ++f) {
        if (!hasBones[f] || !hasCoil[f]) return fail(error, std::string("seed toml missing finger ") + kFingerNames[f]);
        // Runs after both geometry sections because the coil value is the source: a coil 12 mm
        // along the bone with no pad entry gives a pad 12 mm along and 7 mm to the palm side.
        if (!hasPad[f]) {
            k.pad_along_bone_mm[f] = k.coil_along_bone_mm[f];
            k.pad_palm_offset_mm[f] = kDefaultPadPalmOffsetMm;
        }
    }

    const toml::table* palm = root.get_as<toml::table>("palm_mcp");
    // Stricter than the other finger sections: an entry that is not a table is an error here and
    // not skipped. An empty section counts as absent.
    if (palm && !palm->empty()) {
        for (const auto& [key, node] : sortedEntries(*palm)) {
            const toml::table* entry = node->as_table();
            if (!entry) return fail(error, "palm_mcp." + key + " must be a table");
            const int f = finger_index(key);
            if (f < 0) return fail(error, "unknown finger " + key);
            const std::string section = std::string("palm_mcp.") + kFingerNames[f];
            const toml::array* xyz = entry->get_as<toml::array>("xyz_mm");
            if (!xyz) return fail(error, section + " needs xyz_mm (polar is display-only)");
            double mm[3];
            if (!seedVec3(*xyz, mm, section + ".xyz_mm", error)) return false;
            for (int i = 0; i < 3; ++i) {
                // TOML can spell inf and nan as floats, so numberOf lets them through and they
                // have to be caught here.
                if (!std::isfinite(mm[i])) return fail(error, section + ": non-finite xyz");
                k.palm_mcp[f][i] = mm[i] / 1000.0;
            }
            k.has_palm_mcp = true;
        }
        if (k.has_palm_mcp) {
            // Starts at 1 so that the thumb keeps its given y. For the other fingers, 5 mm in the
            // text becomes 0.005 m and is held to 0.003 m.
            for (int f = 1; f < kFingerCount; ++f) {
                k.palm_mcp[f][1] = std::clamp(k.palm_mcp[f][1], -kKnuckleYLimitM, kKnuckleYLimitM);
            }
        }
    }

    *out = std::move(k);
    return true;
}

// Takes the parse step as a callable so that it runs inside the try block and text and file input
// share one error path. Clearing the error first means that a message found afterwards belongs to
// this load.
template <typename Parse>
bool loadSeed(HandCalibration* out, std::string* error, Parse parse) {
    if (error) error->clear();
    if (!out) return fail(error, "out is null");
    toml::table root;
    try {
        root = parse();
    } catch (const toml::parse_error& e) {
        return fail(error, "TOML parse error: " + std::string(e.description()));
    }
    return readSeedTable(root, out, error);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string normalize_key(const std::string& key) {
    std::string k = trimSpacesTabs(key);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}

// Accepts pinky as a second name for little, so two different keys can reach index 4. An unknown
// name gives -1, which callers must test before indexing.
int finger_index(const std::string& key) {
    const std::string k = normalize_key(key);
    if (k == "pinky") return 4;
    for (int f = 0; f < kFingerCount; ++f)
        if (k == kFingerNames[f]) return f;
    return -1;
}

bool load_seed_from_text(const std::string& text, HandCalibration* out, std::string* error) {
    return loadSeed(out, error, [&] { return toml::parse(std::string_view(text)); });
}

bool load_seed_from_file(const std::string& path, HandCalibration* out, std::string* error) {
    return loadSeed(out, error, [&] { return toml::parse_file(path); });
}

bool write_calibration_toml_file(const std::string& path, const HandCalibration& calib, std::string* error) {
    if (error) error->clear();
    // The name calib becomes calib.toml, and a relative path is then made absolute so that the
    // seed check below also sees the directories above it. If getcwd fails, the relative path is
    // kept.
    std::string target = endsWith(path, ".toml") ? path : path + ".toml";
    if (!target.empty() && target[0] != '/') {
        char cwd[kCwdBytes];
        if (getcwd(cwd, sizeof cwd)) target = std::string(cwd) + "/" + target;
    }

    const std::size_t slash = target.find_last_of("/\\");
    const std::string fileName = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string forward = target;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    // Refuses a file whose name starts with hand_seed_ and also one below a directory so named:
    // /data/hand_seed_a/x.toml is caught by the second test.
    if (fileName.rfind("hand_seed_", 0) == 0 || forward.find("/hand_seed_") != std::string::npos) {
        return fail(error, "refusing to overwrite frozen seed " + target + "; write out/*_staged.toml instead");
    }

    std::string text;
    format_calibration_toml(calib, &text, nullptr);

    // The temporary file goes into the target's own directory because rename can replace a file in
    // one step only within a single file system.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string temp = dir + "/.hand_calib_XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return fail(error, "mkstemp failed for " + target);
    temp = name.data();
    // On success the stream owns the descriptor, so later paths close only the stream; on failure
    // the descriptor still has to be closed by hand.
    std::FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        return fail(error, "fdopen failed for temp " + temp);
    }
    const auto abandon = [&](const std::string& message) {
        std::fclose(file);
        unlink(temp.c_str());
        return fail(error, message + temp);
    };
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return abandon("write failed for temp ");
    if (std::fflush(file) != 0) return abandon("fflush failed for temp ");
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file. The flush comes first because fsync does not see bytes still in the stdio
    // buffer.
    if (fsync(fileno(file)) != 0) return abandon("fsync failed for temp ");
    // fclose ends the stream even when it reports an error, so this branch must not use abandon,
    // which would close it again.
    if (std::fclose(file) != 0) {
        unlink(temp.c_str());
        return fail(error, "write failed for temp " + temp);
    }
    // The target takes over the temporary file's 0600 mode, so afterwards only its owner can read
    // it.
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return fail(error, "rename failed to " + target);
    }
    return true;
}

}  // namespace zq_calib
