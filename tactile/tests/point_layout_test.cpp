/*
 * Checks the point table and the hand outline against each other and against fixed values. Points
 * must stand in index order, regions must follow one another without gaps, chosen points must have
 * known positions, and all points must lie inside the outline.
 */
#include <tactile/point_layout.h>

#include <gtest/gtest.h>

namespace {

using tactile::kRegions;
using tactile::pointLayout;

TEST(PointLayout, EveryPointOnceInIndexOrder) {
    const auto& layout = pointLayout();
    ASSERT_EQ(layout.size(), tactile::kPointCount);
    for (std::size_t k = 0; k < layout.size(); ++k) {
        ASSERT_EQ(layout[k].index, static_cast<std::int64_t>(k));
    }
    // The same table is returned on each call, not a fresh copy.
    EXPECT_EQ(&layout, &pointLayout());
}

TEST(PointLayout, RegionsStartAtTheirFirstIndex) {
    const auto& layout = pointLayout();
    // Running sum of the region sizes: each region must begin where the one before ended.
    std::int64_t next = 0;
    for (int region = 0; region < tactile::kRegionCount; ++region) {
        const tactile::Region& r = kRegions[static_cast<std::size_t>(region)];
        EXPECT_EQ(r.first, next) << r.name;
        const tactile::TactilePoint& p = layout[static_cast<std::size_t>(r.first)];
        EXPECT_EQ(p.region, region);
        EXPECT_EQ(p.row, 0);
        EXPECT_EQ(p.column, 0);
        next += r.rows * r.columns;
    }
    EXPECT_EQ(next, 1125);
}

struct KnownPoint {
    std::size_t index;
    int region;
    int row;
    int column;
    double x;
    double y;
};

// Points run row by row within a region. The palm starts at 525 with 20 columns, so row 29, column
// 19 is 525 + 29 * 20 + 19 = 1124.
TEST(PointLayout, KnownPositions) {
    const KnownPoint known[] = {
        // palm's last point
        {1124, 14, 29, 19, 351, 588.6},
        {525, 14, 0, 0, 180, 374},
        // little finger upper part, middle column
        {77 + 3, 2, 0, 3, 401, 198},
        // index finger lower part, last row, first column
        {497 + 27 - 6, 13, 3, 0, 184 - 16.5, 15 + 92 + 2 * 89 + 16.5},
        // thumb tip, middle column: u = 0, v = 12
        {3, 0, 0, 3, 62 + 12 * 0.6156614753256582, 345 + 12 * 0.788010753606722},
    };
    for (const KnownPoint& k : known) {
        const tactile::TactilePoint& p = pointLayout()[k.index];
        EXPECT_EQ(p.region, k.region) << k.index;
        EXPECT_EQ(p.row, k.row) << k.index;
        EXPECT_EQ(p.column, k.column) << k.index;
        // The positions are computed in floating point, so they are compared with a small
        // tolerance.
        EXPECT_NEAR(p.x, k.x, 1e-9) << k.index;
        EXPECT_NEAR(p.y, k.y, 1e-9) << k.index;
    }
}

TEST(PointLayout, EveryPointLiesInsideTheHand) {
    const QPainterPath& hand = tactile::handSilhouette();
    for (const tactile::TactilePoint& p : pointLayout()) {
        EXPECT_TRUE(hand.contains(QPointF(p.x, p.y))) << "point " << p.index;
    }
    // A point outside must fail, or an outline that contains everything would pass the loop above.
    EXPECT_FALSE(hand.contains(QPointF(20, 20)));
}

}  // namespace
