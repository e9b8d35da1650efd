/*
 * Measures how far a solved hand pose lies from the known one and sums the errors up per finger.
 * worstAngleDeg and worstJointMm each reduce one frame to its largest error, in the units add
 * stores; add grows a finger's three sample lists together. figures and pooled condense the lists
 * to medians and maxima, for one finger or for all five, and beyondBounds and report turn these
 * into text.
 */
#include <calibsim/ik_truth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace calibsim {

namespace {

// Indexed by finger number. The words also start the joint names passed to q_index, so a changed
// spelling alters the lookup as well as the printed table.
const char* const kWords[kFingers] = {"thumb", "index", "middle", "ring", "little"};

}  // namespace

void IkTruthTally::add(int f, double tipMm, double jointMm, double angleDeg) {
    tipMm_[f].push_back(tipMm);
    jointMm_[f].push_back(jointMm);
    angleDeg_[f].push_back(angleDeg);
}

std::array<double, kFingers> IkTruthTally::worstAngleDeg(const HandFk& fk, const Eigen::VectorXd& solved,
                                                         const Eigen::VectorXd& truth) {
    std::array<double, kFingers> out{};
    for (int f = 0; f < kFingers; ++f) {
        const std::string word(kWords[f]);
        for (const char* role : {"abduction", "proximal", "roll", "middle", "middle_roll", "distal"}) {
            // Finger 0 is the thumb. The others skip this joint before q_index is asked for it, so
            // they compare five joints to the thumb's six.
            if (f != 0 && std::string(role) == "middle_roll") continue;
            const int i = fk.q_index(word + "_" + role + "_joint");
            out[f] = std::max(out[f], std::fabs(solved[i] - truth[i]) * 180.0 / M_PI);
        }
    }
    return out;
}

double IkTruthTally::worstJointMm(int f, const std::array<Eigen::Vector3d, HandFk::kKeypointCount>& solved,
                                  const HandFk::Posed& truth) {
    double out = 0.0;
    // Each finger owns four keypoints after index 0, and its last is left out: finger 1 checks 5,
    // 6 and 7, not 8.
    for (int k = 1 + 4 * f; k < 4 + 4 * f; ++k) out = std::max(out, (solved[k] - truth.keypoint[k].pos).norm());
    return out * 1000.0;
}

// Takes a copy because nth_element reorders its input. An even count yields the upper middle
// value, so 1, 2, 3, 4 gives 3; an empty list gives 0.
double IkTruthTally::median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double IkTruthTally::worst(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

IkTruthTally::Figures IkTruthTally::figures(int f) const {
    return {median(tipMm_[f]),   worst(tipMm_[f]),   median(jointMm_[f]),
            worst(jointMm_[f]), median(angleDeg_[f]), worst(angleDeg_[f])};
}

// Medians come from the joined samples, not from the fingers' medians, so a finger with more
// samples weighs more.
IkTruthTally::Figures IkTruthTally::pooled() const {
    std::vector<double> tip, joint, angle;
    for (int f = 0; f < kFingers; ++f) {
        tip.insert(tip.end(), tipMm_[f].begin(), tipMm_[f].end());
        joint.insert(joint.end(), jointMm_[f].begin(), jointMm_[f].end());
        angle.insert(angle.end(), angleDeg_[f].begin(), angleDeg_[f].end());
    }
    return {median(tip), worst(tip), median(joint), worst(joint), median(angle), worst(angle)};
}

std::string IkTruthTally::beyondBounds(int f) const {
    const Figures g = figures(f);
    const struct {
        const char* name;
        double value, bound;
    } checks[] = {
        {"tip median mm", g.tipMedianMm, IkTruthBounds::kTipMedianMm},
        {"tip worst mm", g.tipWorstMm, IkTruthBounds::kTipWorstMm},
        {"joint median mm", g.jointMedianMm, IkTruthBounds::kJointMedianMm},
        {"joint worst mm", g.jointWorstMm, IkTruthBounds::kJointWorstMm},
        {"angle median deg", g.angleMedianDeg, IkTruthBounds::kAngleMedianDeg},
        {"angle worst deg", g.angleWorstDeg, IkTruthBounds::kAngleWorstDeg},
    };
    std::string out;
    char line[96];
    for (const auto& c : checks) {
        // A value equal to its bound is already reported; an empty result means that all six lie
        // below.
        if (c.value < c.bound) continue;
        std::snprintf(line, sizeof line, "%s%s %.2f, bound %.2f", out.empty() ? "" : "; ", c.name,
                      c.value, c.bound);
        out += line;
    }
    return out;
}

std::string IkTruthTally::report() const {
    std::string out = "  finger  frames  tip mm (median, worst)  joint mm (median, worst)  angle deg (median, worst)\n";
    char line[160];
    for (int f = 0; f < kFingers; ++f) {
        const Figures g = figures(f);
        std::snprintf(line, sizeof line, "  %-6s  %6d  %6.2f %6.2f            %6.2f %6.2f              %6.2f %6.2f\n",
                      kWords[f], frames(f), g.tipMedianMm, g.tipWorstMm, g.jointMedianMm, g.jointWorstMm, g.angleMedianDeg,
                      g.angleWorstDeg);
        out += line;
    }
    const Figures g = pooled();
    // The count adds up samples over the fingers: 100 frames with all five fingers print as 500.
    std::snprintf(line, sizeof line, "  all     %6d  %6.2f %6.2f            %6.2f %6.2f              %6.2f %6.2f\n",
                  static_cast<int>(tipMm_[0].size() + tipMm_[1].size() + tipMm_[2].size() + tipMm_[3].size() +
                                   tipMm_[4].size()),
                  g.tipMedianMm, g.tipWorstMm, g.jointMedianMm, g.jointWorstMm, g.angleMedianDeg, g.angleWorstDeg);
    out += line;
    return out;
}

}  // namespace calibsim
