/*
 * Checks how raw glove and tracker payloads turn into the values the library works with, and that
 * its checksum agrees with the glove link's. The glove cases start from one neutral frame, change
 * a few fields and compare what a decoder returns. The tracker case writes floats into a zeroed
 * payload, has an Impl decode it, and reads the joints stored in that Impl. The checksum case
 * compares two implementations, so it needs no table of expected values.
 */
#include "armfuse_crc.h"
#include "armfuse_impl.h"
#include "glove_controls.h"
#include "glove_kinematics.h"

#include <zelora_magsensor/crc32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using qvx::protocol::Glove2DataPayload;

// The neutral frame: both stick axes rest at 1650, the centre, and button words of 1 leave their
// bits clear. All other fields, node statuses included, are zero.
Glove2DataPayload gloveFrame() {
    Glove2DataPayload g;
    std::memset(&g, 0, sizeof g);
    g.buttons[0] = g.buttons[1] = g.buttons[2] = 1;
    g.stick_x = g.stick_y = 1650;
    return g;
}

// The expected values follow (raw - 1650) / 1650, so 2475 gives 0.5 and 0 gives -1; y then takes
// the opposite sign.
TEST(GloveControls, StickDeadZoneAndInvertedY) {
    struct Case {
        std::int16_t raw;
        float x;
        float y;
    };
    const Case cases[] = {
        {1650, 0.0f, 0.0f}, {1980, 0.0f, 0.0f},  // v = 0.2 lies in the dead zone
        {0, -1.0f, 1.0f},   {3300, 1.0f, -1.0f}, {2475, 0.5f, -0.5f},
    };
    for (const Case& c : cases) {
        Glove2DataPayload g = gloveFrame();
        g.stick_x = g.stick_y = c.raw;
        const qvx::velunt::GloveControls out = qvx::mocap::decodeGloveControls(g);
        EXPECT_NEAR(out.stick_x, c.x, 1e-6) << c.raw;
        EXPECT_NEAR(out.stick_y, c.y, 1e-6) << c.raw;
    }
}

// A word of 0 sets its bit: word 0 gives 0x02, word 1 gives 0x08 and word 2 gives 0x04. Bit 0x01
// is set whatever the words hold, so a neutral frame decodes to 0x01, not 0.
TEST(GloveControls, ButtonBitsWithCrossedWords) {
    struct Case {
        std::int16_t w0, w1, w2;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {1, 1, 1, 0x01}, {0, 0, 0, 0x0F}, {0, 1, 1, 0x03}, {1, 0, 1, 0x09}, {1, 1, 0, 0x05},
    };
    for (const Case& c : cases) {
        Glove2DataPayload g = gloveFrame();
        g.buttons[0] = c.w0;
        g.buttons[1] = c.w1;
        g.buttons[2] = c.w2;
        EXPECT_EQ(qvx::mocap::decodeGloveControls(g).buttons, c.bits) << c.w0 << c.w1 << c.w2;
    }
}

// The hundreds digit carries hold and the tens digit fine hold, with the sign ignored: -1110 has
// both, 1100 only the first. A digit counts only when it is exactly 1, so -32768, with 7 and 6
// there, gives neither.
TEST(GloveHoldHint, DigitsOfTheForearmStatus) {
    struct Case {
        std::int16_t status;
        bool fine;
        bool hold;
    };
    const Case cases[] = {{-1110, true, true}, {1100, false, true}, {1010, true, false},
                          {1000, false, false}, {-32768, false, false}, {32767, false, false}};
    for (const Case& c : cases) {
        Glove2DataPayload g = gloveFrame();
        g.nodes[15].status = c.status;
        const qvx::velunt::GloveHoldHint h = qvx::mocap::decodeHoldHint(g);
        EXPECT_EQ(h.fine_hold, c.fine) << c.status;
        EXPECT_EQ(h.hold, c.hold) << c.status;
        EXPECT_FALSE(h.fresh);
    }
}

TEST(GloveNode, ValidStatusRange) {
    EXPECT_TRUE(qvx::mocap::gloveNodeValid(1000));
    EXPECT_TRUE(qvx::mocap::gloveNodeValid(1999));
    EXPECT_FALSE(qvx::mocap::gloveNodeValid(999));
    EXPECT_FALSE(qvx::mocap::gloveNodeValid(2000));
    EXPECT_FALSE(qvx::mocap::gloveNodeValid(-32768));
    EXPECT_FALSE(qvx::mocap::gloveNodeValid(32767));
}

TEST(TrackerDecoding, MirrorInYAndExactValidFlags) {
    qvx::mocap::ArmfuseApi::Impl impl;
    qvx::protocol::TrackerPayload p;
    std::memset(&p, 0, sizeof p);
    const float pos[3] = {1.0f, 2.0f, 3.0f};
    const float rot[4] = {0.1f, 0.2f, 0.3f, 0.9f};
    std::memcpy(p.entries[20].position, pos, sizeof pos);
    std::memcpy(p.entries[20].rotation, rot, sizeof rot);
    // Entries from 24 on are the motion trackers, so entry 27 is tracker 3. Its flags stay zero,
    // yet its pose is still decoded.
    std::memcpy(p.entries[27].position, pos, sizeof pos);
    std::memcpy(p.entries[27].rotation, rot, sizeof rot);
    // Both flags must equal 1.0 exactly: 0.999 in one of them or NaN in both makes the tracker
    // invalid.
    p.entries[24].valid_flags[0] = 1.0f;
    p.entries[24].valid_flags[1] = 0.999f;
    p.entries[25].valid_flags[0] = p.entries[25].valid_flags[1] = 1.0f;
    p.entries[26].valid_flags[0] = p.entries[26].valid_flags[1] = std::nanf("");
    impl.decodeTrackers(p);

    const qvx::velunt::BodyJoint& j = impl.body_joints[20];
    const double wantRot[4] = {-0.1f, 0.2f, -0.3f, 0.9f};
    for (int a = 0; a < 4; ++a) EXPECT_EQ(j.rotation[a], wantRot[a]);
    EXPECT_EQ(j.position[0], 1.0);
    EXPECT_EQ(j.position[1], -2.0);
    EXPECT_EQ(j.position[2], 3.0);
    EXPECT_EQ(j.slot, 9);  // written by the reset, not by decoding
    // Motion trackers keep their rotation; only the position is mirrored.
    const qvx::velunt::TrackerJoint& t = impl.motion_trackers[3];
    EXPECT_EQ(t.rotation[0], double(0.1f));
    EXPECT_EQ(t.rotation[2], double(0.3f));
    EXPECT_EQ(t.position[1], -2.0);

    EXPECT_FALSE(impl.motion_trackers[0].valid);
    EXPECT_TRUE(impl.motion_trackers[1].valid);
    EXPECT_FALSE(impl.motion_trackers[2].valid);
}

TEST(Crc, AgreesWithTheGloveLinkCrc) {
    // The fixed seed repeats the same bytes on each run, and size 0 covers the empty buffer.
    std::mt19937 rng(29);
    for (std::size_t size : {0u, 1u, 6u, 255u, 1856u}) {
        std::vector<std::uint8_t> data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        for (std::uint32_t initial : {0u, 1u, 0xFFFFFFFFu}) {
            EXPECT_EQ(qvx::mocap::crc32(data.data(), size, initial),
                      zelora_magsensor::crc32(data.data(), size, initial))
                << size << " " << initial;
        }
    }
}

}  // namespace
