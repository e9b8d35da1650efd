/*
 * Checks how hexadecimal udev property text becomes an int and what the serial port list looks
 * like. Two enumerations in a row are compared with each other instead of with fixed names, so the
 * test also holds on a machine without ports; it assumes that no port comes or goes between the
 * two calls.
 */
#include "udev_ids.h"

#include <zeq/qextserialenumerator.h>

#include <gtest/gtest.h>

namespace {

TEST(UdevIds, HexPropertiesBecomeNumbersOrZero) {
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"0403", 1027},      // FTDI
        {"ffff", 65535},
        {"", 0},             // property missing
        {"usb", 0},          // not a number
        {"1FFFFFFFF", 0},    // too large for an int
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 0403 is read as hexadecimal: 4 * 256 + 3 = 1027.
        EXPECT_EQ(udevHexId(QString::fromLatin1(c.text)), c.value);
    }
}

TEST(Enumerator, ListsAreStableAndNamesAreFullPaths) {
    const QList<QextPortInfo> first = QextSerialEnumerator::getPorts();
    const QList<QextPortInfo> second = QextSerialEnumerator::getPorts();
    ASSERT_EQ(first.size(), second.size());
    for (qsizetype i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].portName, second[i].portName);
        EXPECT_EQ(first[i].vendorID, second[i].vendorID);
        EXPECT_EQ(first[i].physName, first[i].portName);
        EXPECT_TRUE(first[i].friendName.isEmpty());
        if (!first[i].portName.isEmpty()) {
            EXPECT_TRUE(first[i].portName.startsWith(QLatin1String("/dev/")));
        }
    }
}

}  // namespace
