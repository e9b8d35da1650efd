#pragma once

// The synthetic hand of the Stage 3 tests: four finger scales, ratios at the
// anatomical centres or on the ratio grid, the seed's knuckles.

#include <zq_calib/hand_calibration.h>
#include <zq_calib/stage3.h>
#include <zq_calib/zq_calib.h>

#include <calibsim/calibsim.h>

#include <gtest/gtest.h>

namespace stage3_truth {

constexpr double kTruthScale[4] = {0.9, 1.0, 1.1, 0.95};

// Ratios (r_pp, r_mp) per finger index..little: the anatomical centres, or
// a point of the ratio grid away from them (r_pp grid value 3, r_mp grid
// value 1 of 0..4).
enum class Ratios { Centres, Grid };

inline double truthRatio(int k, Ratios ratios, bool mp) {
    const zq_calib::RatioRange& r = zq_calib::kRatioRanges[k + 1];
    if (ratios == Ratios::Centres) return mp ? r.r_mp_centre : r.r_pp_centre;
    return mp ? r.r_mp_low + 0.25 * (r.r_mp_high - r.r_mp_low) : r.r_pp_low + 0.75 * (r.r_pp_high - r.r_pp_low);
}

// A hand with the four finger scales above and the seed's knuckles: the
// knuckles are where the calibration starts from (Stage 2 moves them across
// the palm only, the probe along it in 5 mm steps), not the hand model's own.
inline calibsim::HandTruth fingerTruth(const char* hand, Ratios ratios) {
    calibsim::HandTruth truth;
    truth.hand = hand;
    truth.base_rpy_deg[0] = 5.0, truth.base_rpy_deg[1] = -2.5, truth.base_rpy_deg[2] = 8.0;
    for (int k = 0; k < 4; ++k) {
        calibsim::bonesFromScaleAndRatios(calibsim::kReferenceBonesMm[k + 1], false, kTruthScale[k],
                                          truthRatio(k, ratios, false), truthRatio(k, ratios, true),
                                          truth.bone_lengths_mm[k + 1]);
    }
    zq_calib::HandCalibration seed;
    EXPECT_TRUE(zq_calib::load_seed_from_text(zq_calib_default_seed_toml(hand), &seed, nullptr));
    truth.has_palm_mcp = true;
    for (int f = 0; f < 5; ++f) {
        for (int k = 0; k < 3; ++k) truth.palm_mcp_m[f][k] = seed.palm_mcp[f][k];
    }
    return truth;
}

}  // namespace stage3_truth
