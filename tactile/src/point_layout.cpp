/*
 * Turns the region table into one drawable position per point and traces the hand outline behind
 * them. The points are built region by region, row by row, in the order of kRegions, and the
 * position formula is chosen by region number. The table's order, the formulas and the outline
 * therefore have to change together. Both results are built on first use and then shared by
 * reference.
 */
#include <tactile/point_layout.h>

#include <cmath>

namespace tactile {

// Each first is the sum of the sizes before it: 49 + 4 × 7 = 77 for the third entry, and 525 + 30
// × 20 = 1125 for the end of the palm.
const std::array<Region, kRegionCount> kRegions = {{
    {"拇指上部", 7, 7, 0},
    {"拇指下部", 4, 7, 49},
    {"小指上部", 8, 7, 77},
    {"小指中部", 4, 7, 133},
    {"小指下部", 4, 7, 161},
    {"无名指上部", 8, 7, 189},
    {"无名指中部", 4, 7, 245},
    {"无名指下部", 4, 7, 273},
    {"中指上部", 8, 7, 301},
    {"中指中部", 4, 7, 357},
    {"中指下部", 4, 7, 385},
    {"食指上部", 8, 7, 413},
    {"食指中部", 4, 7, 469},
    {"食指下部", 4, 7, 497},
    {"掌心", 30, 20, 525},
}};

namespace {

// The thumb strip is tilted 38° towards the palm.
constexpr double kThumbCos = 0.788010753606722;
constexpr double kThumbSin = 0.6156614753256582;
constexpr double kPitch = 5.5;  // finger and thumb row pitch, layout units

// Little, ring, middle, index: column centre, top of the upper part and
// distance between the parts (layout units).
constexpr double kFingerX[4] = {401, 331, 258, 184};
constexpr double kFingerY[4] = {183, 90, 51, 92};
constexpr double kFingerPartStep[4] = {60, 89, 107, 89};

QPointF positionOf(int region, int row, int column) {
    if (region <= 1) {
        // Column 3 is the middle of seven, so u runs across the thumb and v along it before both
        // are rotated. Region 0, row 0, column 3 gives u = 0, v = 12 and lands near (69.4, 354.5).
        const double u = (column - 3) * 5.2;
        const double v = row * kPitch + (region == 0 ? 12 : 72);
        return {62 + u * kThumbCos + v * kThumbSin, 345 - u * kThumbSin + v * kThumbCos};
    }
    if (region < kPalmRegion) {
        // Regions 2 to 13 are four fingers of three parts: region 7 gives finger 1, part 2, the
        // lower part of the ring finger.
        const int finger = (region - 2) / 3;
        const int part = (region - 2) % 3;
        return {kFingerX[finger] + (column - 3) * kPitch,
                15 + kFingerY[finger] + part * kFingerPartStep[finger] + row * kPitch};
    }
    return {180 + column * 9.0, 374 + row * 7.4};
}

std::vector<TactilePoint> buildLayout() {
    std::vector<TactilePoint> points;
    points.reserve(kPointCount);
    for (int region = 0; region < kRegionCount; ++region) {
        const Region& r = kRegions[static_cast<std::size_t>(region)];
        for (int row = 0; row < r.rows; ++row) {
            for (int column = 0; column < r.columns; ++column) {
                const QPointF at = positionOf(region, row, column);
                points.push_back({at.x(), at.y(), region, row, column,
                                  r.first + std::int64_t{row} * r.columns + column});
            }
        }
    }
    return points;
}

// Runs from the wrist's left corner up around the thumb, across the four fingertips and down the
// outer edge.
QPainterPath buildSilhouette() {
    QPainterPath p;
    p.moveTo(176, 668);
    p.lineTo(160, 584);
    p.cubicTo(145, 540, 93, 449, 47, 379);
    p.cubicTo(14, 334, 59, 296, 90, 337);
    p.lineTo(154, 408);
    p.lineTo(154, 117);
    p.cubicTo(154, 65, 213, 65, 215, 117);
    p.lineTo(222, 310);
    p.lineTo(229, 73);
    p.cubicTo(230, 25, 285, 25, 287, 73);
    p.lineTo(295, 310);
    p.lineTo(302, 113);
    p.cubicTo(303, 66, 357, 66, 359, 115);
    p.lineTo(367, 344);
    p.lineTo(373, 212);
    p.cubicTo(375, 164, 426, 164, 430, 211);
    p.lineTo(423, 438);
    p.cubicTo(421, 512, 397, 552, 374, 605);
    p.lineTo(370, 668);
    p.closeSubpath();
    return p;
}

}  // namespace

const std::vector<TactilePoint>& pointLayout() {
    static const std::vector<TactilePoint> layout = buildLayout();
    return layout;
}

const QPainterPath& handSilhouette() {
    static const QPainterPath path = buildSilhouette();
    return path;
}

}  // namespace tactile
