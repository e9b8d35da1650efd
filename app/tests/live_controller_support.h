#pragma once

// A controller with the built-in stand-ins, its log collected, and
// simulated gloves on pseudo-terminals for live sessions.

#include "controller_test_support.h"

#include <glovesim/pty_glove.h>
#include <glovesim/simulated_hand.h>

#include <memory>

namespace apptest {

// Setting up a glove takes about 1.5 s by design; far more under sanitizers.
inline constexpr int kGloveStreamWaitMs = 30000;

inline std::unique_ptr<glovesim::PtyGlove> makePtyGlove(std::uint8_t hand, std::uint32_t seed) {
    const glovesim::HandParams params = glovesim::inventHandParams(seed);
    auto glove = std::make_unique<glovesim::PtyGlove>(glovesim::simulatedGloveParams(params, hand, seed));
    glove->setStreamSource(glovesim::handMotionSource(params));
    EXPECT_TRUE(glove->start());
    return glove;
}

inline QString portOf(const glovesim::PtyGlove& glove) { return QString::fromStdString(glove.portPath()); }

// Logged in (a session needs a user), one glove on port 1, streaming, its
// buffer filling.
inline bool startOneGlove(zeq::AppController& c, const glovesim::PtyGlove& glove, zeq::HandId hand) {
    if (c.currentUser().isEmpty() && !c.login(QStringLiteral("tester"), nullptr)) return false;
    c.setHandTopology(0);
    c.setLeftPort(portOf(glove));
    c.startSession();
    const int buffer = hand == zeq::LeftHand ? 0 : 1;
    return pumpUntil(
        [&] { return c.isHandActive(hand) && c.frameBuffers()[buffer].sequence.load() > 5; }, kGloveStreamWaitMs);
}

}  // namespace apptest
