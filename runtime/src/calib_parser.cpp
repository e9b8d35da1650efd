/*
 * Turns comma-separated calibration text into a CalibParams record. Each line is a key followed by
 * numbers; parseCalibLines tokenizes it, looks the key up in a table and writes the numbers
 * straight into the record or into a temporary array. Lines may come in any order, and a repeated
 * key works on top of the earlier one. Values that depend on several lines are built in finish,
 * which has to run after the last line. Unknown keys and unreadable numbers are skipped without an
 * error.
 */
#include "calib_text.h"

#include <locale.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zelora_magsensor {
namespace {

// The files always use '.' as the decimal point, whatever locale the host
// application switched to (Qt sets the user's locale at start-up).
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

std::string_view trimField(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Longest numeric prefix as strtod reads it; nothing for a field without one
// or whose value does not fit a double.
bool readNumber(std::string_view field, double& out) {
    const std::string z(field);  // strtod needs a terminated string
    char* end = nullptr;
    // strtod reports a range error through errno but does not clear it on success, so a stale
    // ERANGE would reject a good number.
    errno = 0;
    const double v = strtod_l(z.c_str(), &end, cLocale());
    // "12mm" reads as 12, while "mm" has no numeric prefix and "1e999" overflows, so both fail.
    // "nan" and "inf" do read as numbers and reach the record.
    if (end == z.c_str() || errno == ERANGE) return false;
    out = v;
    return true;
}

// Values collected across lines and written into the record after the last.
struct ParseState {
    CalibParams p;
    std::array<double, 3> cy{};
    std::array<double, 3> cz{};
    std::array<double, 15> q{};
};

enum class Rule {
    Prefix,      // the numbers given are set, the rest keep their values
    WholeOrZero  // a short line zeroes the whole matrix
};

// One row per key. target returns the first of at least `used` consecutive doubles, because
// applyLine fills or copies through that pointer without a further bound.
struct KeyRule {
    std::string_view key;
    Rule rule;
    int used;
    double* (*target)(ParseState&);
};

// The size has to match the number of rows. A larger one would add rows with an empty key and a
// null target.
constexpr std::array<KeyRule, 26> kKeyTable{{
    {"M_tx", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.M_tx.data(); }},
    {"n_exp", Rule::Prefix, 3, [](ParseState& s) { return s.p.n_exp.data(); }},
    {"c_y", Rule::Prefix, 3, [](ParseState& s) { return s.cy.data(); }},
    {"c_z", Rule::Prefix, 3, [](ParseState& s) { return s.cz.data(); }},
    {"O3", Rule::Prefix, 21, [](ParseState& s) { return s.p.O3.data(); }},
    {"d_ry", Rule::Prefix, 3, [](ParseState& s) { return s.p.d_ry.data(); }},
    {"d_rz", Rule::Prefix, 3, [](ParseState& s) { return s.p.d_rz.data(); }},
    {"bias", Rule::Prefix, 3, [](ParseState& s) { return s.p.bias.data(); }},
    {"C_elec", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.C_elec.data(); }},
    {"K_rx", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.K_rx.data(); }},
    {"Q_quad", Rule::Prefix, 15, [](ParseState& s) { return s.q.data(); }},
    {"T_pos_rigid", Rule::WholeOrZero, 16, [](ParseState& s) { return s.p.T_pos_rigid.data(); }},
    {"dT_frame", Rule::WholeOrZero, 16, [](ParseState& s) { return s.p.dT_frame.data(); }},
    {"R_att_rigid", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.R_att_rigid.data(); }},
    {"dR_frame", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.dR_frame.data(); }},
    {"R_ortho", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.R_ortho.data(); }},
    {"t_coil", Rule::Prefix, 3, [](ParseState& s) { return s.p.t_coil.data(); }},
    {"imu_rate_hz", Rule::Prefix, 1, [](ParseState& s) { return &s.p.imu_rate_hz; }},
    {"imu_gyro_bias", Rule::Prefix, 3, [](ParseState& s) { return s.p.imu_gyro_bias.data(); }},
    {"imu_acc_scale", Rule::Prefix, 3, [](ParseState& s) { return s.p.imu_acc_scale.data(); }},
    {"imu_acc_bias", Rule::Prefix, 3, [](ParseState& s) { return s.p.imu_acc_bias.data(); }},
    {"imu_R_ic", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.imu_R_ic.data(); }},
    {"imu_ghat_tx", Rule::Prefix, 3, [](ParseState& s) { return s.p.imu_ghat_tx.data(); }},
    {"imu_lever_mm", Rule::Prefix, 3, [](ParseState& s) { return s.p.imu_lever_mm.data(); }},
    {"imu_ric_rms_deg", Rule::Prefix, 1, [](ParseState& s) { return &s.p.imu_ric_rms_deg; }},
    {"Ric_tx", Rule::WholeOrZero, 9, [](ParseState& s) { return s.p.Ric_tx.data(); }},
}};

// Adjugate over determinant. A singular gain matrix has no inverse; zero
// makes every corrected coupling zero, so the solve fails visibly instead of
// running on infinities.
Eigen::Matrix3d invertGain(const Eigen::Matrix3d& k) {
    Eigen::Matrix3d adj;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices carry the cofactor sign, so no separate (-1)^(r+c) is needed.
            // adj(0,1) becomes k(2,1)*k(0,2) - k(2,2)*k(0,1), already negated and transposed.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3;
            const int c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            adj(r, c) = k(r1, c1) * k(r2, c2) - k(r1, c2) * k(r2, c1);
        }
    }
    // Row 0 times the first adjugate column is the cofactor expansion of the determinant, so the
    // minors are reused.
    const double det = k.row(0).dot(adj.col(0));
    if (det == 0.0 || !std::isfinite(det)) return Eigen::Matrix3d::Zero();
    return adj / det;
}

bool normAboveFloor(const Eigen::Matrix3d& m) {
    constexpr double kNormFloor = 1e-6;
    return m.norm() > kNormFloor;
}

double angleBetweenDeg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    constexpr double kDegPerRad = 57.29577951308232;
    // For rotations the element-wise product sums to 1 + 2 cos(angle): a sum of 2 gives 0.5 and so
    // 60 degrees. Rounding can push the cosine slightly past 1, where acos would return NaN, hence
    // the clamp.
    const double c = std::clamp((a.cwiseProduct(b).sum() - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * kDegPerRad;
}

// A stored rotation further than this from its nominal mounting is taken as
// a failed calibration and replaced by the nominal one.
constexpr double kMaxMountingErrorDeg = 10.0;

void applyLine(ParseState& s, const CalibLine& line) {
    const auto rule = std::find_if(kKeyTable.begin(), kKeyTable.end(),
                                   [&](const KeyRule& r) { return r.key == line.key; });
    if (rule == kKeyTable.end()) return;
    double* dst = rule->target(s);
    const int given = static_cast<int>(line.values.size());
    // Eight numbers for M_tx clear all nine elements, so a matrix is not left half old and half
    // new.
    if (rule->rule == Rule::WholeOrZero && given < rule->used) {
        std::fill(dst, dst + rule->used, 0.0);
    } else {
        // Two numbers for bias leave its third element as it was, and numbers beyond `used` are
        // dropped.
        const int n = std::min(given, rule->used);
        std::copy(line.values.begin(), line.values.begin() + n, dst);
    }
    // Derived here so that the inverse follows the latest K_rx line. A short line gives a zero
    // matrix and therefore a zero inverse.
    if (rule->key == "K_rx") {
        s.p.K_rx_inv = invertGain(s.p.K_rx);
    } else if (rule->key == "imu_R_ic") {
        // A short line has zeroed the matrix and so clears the flag; a NaN element does too, since
        // the comparison with the floor is then false.
        s.p.imu_R_ic_valid = normAboveFloor(s.p.imu_R_ic) ? 1 : 0;
    }
}

void finish(ParseState& s) {
    CalibParams& p = s.p;
    p.coil_centre.col(0).setZero();  // the x coil is the origin
    p.coil_centre.col(1) = Eigen::Vector3d(s.cy[0], s.cy[1], s.cy[2]);
    p.coil_centre.col(2) = Eigen::Vector3d(s.cz[0], s.cz[1], s.cz[2]);

    for (int axis = 0; axis < 3; ++axis) {
        // Five numbers describe one axis, so axis 1 reads q[5] to q[9]: two diagonal terms, then
        // the xy, xz and yz terms.
        const double* q = &s.q[5 * axis];
        Eigen::Matrix3d m;
        m << q[0], q[2], q[3],         //
            q[2], q[1], q[4],          //
            q[3], q[4], -q[0] - q[1];  // traceless, as a free-space field gradient
        p.Q_quad[axis] = m;
    }

    // Root mean square gain per axis: a diagonal of 3, 3, 3 has squared norm 27, and sqrt(27 / 3)
    // gives 3.
    p.K_avg = std::sqrt(p.K_rx.squaredNorm() / 3.0);

    // An all-zero matrix would measure as 120 degrees from any rotation and be replaced by the
    // nominal one. This test keeps it zero, so it still reads as absent.
    const auto usable = [](const Eigen::Matrix3d& m) { return m.allFinite() && normAboveFloor(m); };
    Eigen::Matrix3d imuMount;
    // Nominal mounting: x and y swapped and z negated, which has determinant +1 and is a proper
    // rotation.
    imuMount << 0, 1, 0,  //
        1, 0, 0,          //
        0, 0, -1;
    if (p.imu_R_ic_valid == 1 && usable(p.imu_R_ic) &&
        angleBetweenDeg(p.imu_R_ic, imuMount) > kMaxMountingErrorDeg) {
        p.imu_R_ic = imuMount;
    }
    if (usable(p.Ric_tx) &&
        angleBetweenDeg(p.Ric_tx, Eigen::Matrix3d::Identity()) > kMaxMountingErrorDeg) {
        p.Ric_tx = Eigen::Matrix3d::Identity();
    }
}

}  // namespace

// The first non-empty field is the key, and later fields that are empty or not numeric are left
// out without a gap: "bias,1,,x,2" yields the values 1 and 2.
CalibLine tokenizeCalibLine(std::string_view line) {
    CalibLine out;
    bool haveKey = false;
    std::size_t start = 0;
    // Equality is allowed so that an empty field at the very end is still visited; start then
    // becomes size + 1 and ends the loop.
    while (start <= line.size()) {
        auto comma = line.find(',', start);
        if (comma == std::string_view::npos) comma = line.size();
        const auto field = trimField(line.substr(start, comma - start));
        start = comma + 1;
        if (field.empty()) continue;
        if (!haveKey) {
            out.key = std::string(field);
            haveKey = true;
            continue;
        }
        double v = 0.0;
        if (readNumber(field, v)) out.values.push_back(v);
    }
    return out;
}

std::vector<std::string> splitCalibText(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\n\nb" yields "a", an empty line and "b". Without a final LF, lf is set to the size and
    // start moves past the end.
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        const bool last = lf == std::string_view::npos;
        if (last) lf = text.size();
        std::string_view line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = lf + 1;
    }
    return lines;
}

CalibParams parseCalibLines(const std::vector<std::string>& lines) {
    ParseState s;
    for (const auto& text : lines) {
        if (text.empty()) continue;
        const CalibLine line = tokenizeCalibLine(text);
        // A key without any readable number changes nothing, so even a whole-or-zero matrix keeps
        // its value instead of being cleared.
        if (line.values.empty()) continue;
        applyLine(s, line);
    }
    finish(s);
    return s.p;
}

}  // namespace zelora_magsensor
