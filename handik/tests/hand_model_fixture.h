#pragma once

// Shared helpers for the hand model tests: the left seed calibration and
// small edits of the built-in description.

#include <zq_ik/hand_calibration.h>
#include <zq_ik/urdf.h>

#include <gtest/gtest.h>

#include <string>

namespace zq_ik_test {

inline const zq_ik::HandCalibration& leftSeed() {
    static const zq_ik::HandCalibration seed =
        zq_ik::parse_hand_calibration_toml(zq_ik::kSeedCalibrationLeftToml);
    return seed;
}

// The built-in description with every occurrence of `from` replaced by `to`;
// `from` must occur.
inline std::string editedUrdf(const std::string& from, const std::string& to) {
    std::string text(zq_ik::kBuiltinHandUrdf);
    const auto first = text.find(from);
    EXPECT_NE(first, std::string::npos) << from;
    for (auto at = first; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace zq_ik_test
