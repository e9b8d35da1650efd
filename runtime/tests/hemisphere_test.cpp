#include "hemisphere.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace zm = zelora_magsensor;

TEST(Hemisphere, ClassifiesEachChannelsRegion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int channel;
        zm::Vec3 p;
        bool left;
        int region;
    } cases[] = {
        {1, {0, -80, -5}, true, 2},  {2, {0, 5, 3}, true, 1},    {3, {0, 20, 50}, true, 0},
        {4, {0, 20, -50}, false, 0}, {0, {20, 0, 30}, false, 3}, {0, {20, 0, 30}, true, 0},
        {0, {-20, 0, 30}, true, 3},  {0, {0, -71, 0}, true, 2},  {5, {0, 0, 0}, true, 1},
        {5, {0, -1, 0}, true, 0},    {1, {nan, 0, 0}, true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zm::classifyRegion(c.channel, c.p, c.left), c.region)
            << "channel " << c.channel << " at " << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

TEST(Hemisphere, ThumbSide) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        zm::Vec3 p;
        bool left;
        bool ok;
    } cases[] = {
        {{0, -70.5, 0}, true, false}, {{0, -70, 0}, true, true},  {{-5, 0, 30}, true, false},
        {{5, 0, 30}, true, true},     {{5, 0, 30}, false, false}, {{-5, 0, 30}, false, true},
        {{inf, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zm::thumbSideOk(c.p, c.left), c.ok) << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

}  // namespace
