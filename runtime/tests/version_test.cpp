/*
 * Pins the version text and checks that repeated calls agree.
 */
#include <zelora_magsensor/version.h>

#include <gtest/gtest.h>

TEST(Version, IsStableText) {
    EXPECT_STREQ(zelora_magsensor::version(), "1.1.4");
    EXPECT_EQ(zelora_magsensor::version(), zelora_magsensor::version());
}
