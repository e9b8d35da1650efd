/*
 * Turns the poses of five coils from hardware axes into URDF axes, using two row-major 3x3
 * matrices read from JSON. Loading scans the text for the two keys rather than parsing the whole
 * document, and the caller's map changes only when both matrices were read. A position is rotated
 * by the source matrix alone, while an orientation becomes source * measured * coil, computed with
 * matrices and turned back into a w-first quaternion. Raw input takes the same path after a change
 * of units and component order.
 */
#include <zq_calib/axis_map.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zq_calib {

// Both matrices send (x, y, z) to (-x, z, y) and are their own inverse. An identity measurement
// therefore stays the identity, because source * I * coil multiplies out to I.
const char kDefaultAxisMapJson[] =
    "{\n"
    "  \"comment\": \"p_urdf=R_source@p; R_urdf=R_source@R_meas@R_coil。位置只左乘 R_source。R_coil "
    "是线圈体轴→URDF coil_frame 体轴（右乘）；录音 axis_map_hash=ad082a0dc83bf933 对应本文件。勿设成 I：离线 IK "
    "残差会从 ~12° 涨到 ~47°。\",\n"
    "  \"udp_port\": 15001,\n"
    "  \"R_source_hw_to_urdf\": [\n"
    "    [-1.0, 0.0, 0.0],\n"
    "    [0.0, 0.0, 1.0],\n"
    "    [0.0, 1.0, 0.0]\n"
    "  ],\n"
    "  \"R_coil_body_hw_to_urdf\": [\n"
    "    [-1.0, 0.0, 0.0],\n"
    "    [0.0, 0.0, 1.0],\n"
    "    [0.0, 1.0, 0.0]\n"
    "  ]\n"
    "}\n";

namespace {

// Shared lower bound that keeps both quaternion conversions from dividing by zero.
constexpr double kTinyNorm = 1e-12;

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Decides between text and path by the first non-blank character. Empty or blank input counts as a
// path.
bool isJsonText(const std::string& source) {
    const std::size_t first = source.find_first_not_of(" \t\n\r");
    return first != std::string::npos && source[first] == '{';
}

// Fills a local map first, so a bad second matrix cannot leave the caller with a new first one.
bool readMatrices(const std::string& text, AxisMap* out, std::string* error) {
    AxisMap m;
    if (!read_json_matrix3(text, "R_source_hw_to_urdf", m.R_source_hw_to_urdf, error)) return false;
    if (!read_json_matrix3(text, "R_coil_body_hw_to_urdf", m.R_coil_body_hw_to_urdf, error)) return false;
    *out = m;
    return true;
}

// out must not overlap a or b, since its entries are written while the inputs are still being
// read.
void mul3(const double a[9], const double b[9], double out[9]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

void quatToMatrix(const double q[4], double r[9]) {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero quaternion carries no rotation; NaN stays NaN for the loader to refuse.
    if (n < kTinyNorm) {
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(r, identity, sizeof identity);
        return;
    }
    // Dividing by the norm makes scaled input harmless: (2, 0, 0, 0) gives the identity, just as
    // (1, 0, 0, 0) does.
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    r[0] = 1 - 2 * (y * y + z * z);
    r[1] = 2 * (x * y - w * z);
    r[2] = 2 * (x * z + w * y);
    r[3] = 2 * (x * y + w * z);
    r[4] = 1 - 2 * (x * x + z * z);
    r[5] = 2 * (y * z - w * x);
    r[6] = 2 * (x * z - w * y);
    r[7] = 2 * (y * z + w * x);
    r[8] = 1 - 2 * (x * x + y * y);
}

// Takes the root for a component that is large enough to divide by, then gets the others from sums
// and differences of opposite entries. For diag(1, -1, -1) the trace is -1 and m[0] is largest, so
// s = 2 * sqrt(4) = 4 and the result is (0, 1, 0, 0). The component taken from the root is
// positive, so the sign may differ from the input quaternion; both signs mean the same rotation.
void matrixToQuat(const double m[9], double q[4]) {
    const double t = m[0] + m[4] + m[8];
    double w, x, y, z;
    if (t > 0) {
        const double s = 2 * std::sqrt(t + 1);
        w = s / 4, x = (m[7] - m[5]) / s, y = (m[2] - m[6]) / s, z = (m[3] - m[1]) / s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = 2 * std::sqrt(1 + m[0] - m[4] - m[8]);
        w = (m[7] - m[5]) / s, x = s / 4, y = (m[1] + m[3]) / s, z = (m[2] + m[6]) / s;
    } else if (m[4] > m[8]) {
        const double s = 2 * std::sqrt(1 + m[4] - m[0] - m[8]);
        w = (m[2] - m[6]) / s, x = (m[1] + m[3]) / s, y = s / 4, z = (m[5] + m[7]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + m[8] - m[0] - m[4]);
        w = (m[3] - m[1]) / s, x = (m[2] + m[6]) / s, y = (m[5] + m[7]) / s, z = s / 4;
    }
    // Removes the length error left by rounding or by a matrix that is not exactly orthonormal.
    double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (n < kTinyNorm) n = kTinyNorm;
    q[0] = w / n, q[1] = x / n, q[2] = y / n, q[3] = z / n;
}

}  // namespace

// Uses the first quoted occurrence of the key and reads nine numbers in row order. Brackets,
// commas and blanks are all skipped alike, so a flat list of nine reads the same as three rows.
// out is written only after the ninth number.
bool read_json_matrix3(const std::string& text, const std::string& key, double out[9], std::string* error) {
    const std::size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return fail(error, "mvqt JSON missing key " + key);
    const std::string bad = "mvqt JSON: bad 3x3 for " + key;
    std::size_t i = at + key.size() + 2;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != ':') return fail(error, "mvqt JSON: expected ':' after " + key);
    ++i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '[') return fail(error, bad);
    int count = 0;
    double values[9];
    while (count < 9 && i < text.size()) {
        const char c = text[i];
        if (c == '[' || c == ']' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '+' || c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
            // from_chars reads "." whatever the process locale; it takes no
            // leading '+', which JSON has not either but a hand-edited map may.
            const char* start = text.c_str() + i;
            const char* end = text.c_str() + text.size();
            const char* digits = (c == '+' && start + 1 < end && start[1] != '-' && start[1] != '+')
                                     ? start + 1
                                     : start;
            double v = 0.0;
            const std::from_chars_result read = std::from_chars(digits, end, v);
            if (read.ec != std::errc()) return fail(error, bad);
            values[count++] = v;
            // Counted from start, not digits, so a skipped '+' is included: "+1.5" advances by
            // four.
            i += static_cast<std::size_t>(read.ptr - start);
        } else {
            // A matrix with too few numbers usually ends here, when the scan runs into the next
            // key's quote or the closing brace.
            return fail(error, bad);
        }
    }
    if (count < 9) return fail(error, bad);
    std::memcpy(out, values, sizeof values);
    return true;
}

bool AxisMap::from_json(const std::string& source, AxisMap* out, std::string* error) {
    if (!out) return fail(error, "AxisMap::from_json: null out");
    if (isJsonText(source)) return readMatrices(source, out, error);
    std::ifstream in(source, std::ios::binary);
    if (!in.is_open()) return fail(error, "cannot open mvqt JSON: " + source);
    std::ostringstream text;
    text << in.rdbuf();
    return readMatrices(text.str(), out, error);
}

// Unlike from_json, refuses anything that does not look like JSON instead of trying to open it as
// a file.
bool AxisMap::from_json_text(const std::string& text, AxisMap* out, std::string* error) {
    if (!out) return fail(error, "AxisMap::from_json: null out");
    if (!isJsonText(text)) return fail(error, "mvqt JSON: capture axis map is not JSON text");
    return readMatrices(text, out, error);
}

void AxisMap::apply_raw(const double raw_pos_mm[15], const double raw_quat_xyzw[20], double pos_m[15],
                        double quat_wxyz[20]) const {
    double p[15];
    double q[20];
    for (int i = 0; i < 15; ++i) p[i] = raw_pos_mm[i] / 1000.0;
    for (int c = 0; c < 5; ++c) {
        const double* in = raw_quat_xyzw + 4 * c;
        double* o = q + 4 * c;
        // Moves w from last to first: the identity (0, 0, 0, 1) becomes (1, 0, 0, 0).
        o[0] = in[3], o[1] = in[0], o[2] = in[1], o[3] = in[2];
    }
    apply(p, q, pos_m, quat_wxyz);
}

void AxisMap::apply(const double pos_m[15], const double quat_wxyz[20], double out_pos_m[15],
                    double out_quat_wxyz[20]) const {
    const double* rs = R_source_hw_to_urdf;
    for (int c = 0; c < 5; ++c) {
        const double* p = pos_m + 3 * c;
        double* o = out_pos_m + 3 * c;
        // Copied before writing, so the output array may be the input array. With the default map
        // (1, 2, 3) becomes (-1, 3, 2).
        const double px = p[0], py = p[1], pz = p[2];
        for (int i = 0; i < 3; ++i) o[i] = rs[3 * i] * px + rs[3 * i + 1] * py + rs[3 * i + 2] * pz;
        double r[9], sr[9], m[9];
        quatToMatrix(quat_wxyz + 4 * c, r);
        // The order matters: the source matrix changes the reference axes from the left, the coil
        // matrix the coil's own axes from the right.
        mul3(rs, r, sr);
        mul3(sr, R_coil_body_hw_to_urdf, m);
        matrixToQuat(m, out_quat_wxyz + 4 * c);
    }
}

}  // namespace zq_calib
