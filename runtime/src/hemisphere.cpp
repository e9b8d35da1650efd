#include "hemisphere.h"

namespace zelora_magsensor {
namespace {

constexpr double kBelowPalmMm = -70.0;     // y below this is behind the transmitter
constexpr double kFingerFrontMm = 10.0;    // fingers lie beyond this y when above the palm
constexpr double kThumbLiftMm = 10.0;      // thumb z above this must be on its own side

bool thumbOnOtherSide(double x, bool leftHand) { return leftHand ? x < 0.0 : x > 0.0; }

}  // namespace

int classifyRegion(int channel, const Vec3& p, bool leftHand) {
    if (!isFinite(p)) return 0;
    const double x = p[0], y = p[1], z = p[2];
    if (channel == 5) return y >= 0.0 ? 1 : 0;
    if (channel >= 1 && channel <= 4) {
        if (y < kFingerFrontMm && z > 0.0) return 1;
        if (y < kBelowPalmMm) return 2;
        return 0;
    }
    if (y < kBelowPalmMm) return 2;
    if (z > kThumbLiftMm && thumbOnOtherSide(x, leftHand)) return 3;
    return 0;
}

bool thumbSideOk(const Vec3& p, bool leftHand) {
    if (!isFinite(p)) return false;
    return p[1] >= kBelowPalmMm && (p[2] <= kThumbLiftMm || !thumbOnOtherSide(p[0], leftHand));
}

}  // namespace zelora_magsensor
