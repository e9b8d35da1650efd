// What a freshly made hand worker starts with, before any setting reaches it.

#include "test_support.h"

#include <zeq/hand_worker.h>

#include <gtest/gtest.h>

namespace {

// Builds a left-hand worker that is never started, reads its interference options and compares
// seven switches with their expected defaults, four on and three off.
TEST(HandWorkerDefaults, InterferenceSwitchesStartInTheRuntimeTypesFieldOrder) {
    devtest::coreApp();
    const zeq::HandWorker worker(zeq::LeftHand);
    const zelora_magsensor::MagInterfOptions& o = worker.magInterfOptions();
    struct Switch {
        const char* name;
        bool value;
        bool expected;
    };
    const Switch switches[] = {
        {"imuAttitudeMismatch", o.imuAttitudeMismatch, true},
        {"staticResidual", o.staticResidual, true},
        {"sustainedResidual", o.sustainedResidual, true},
        {"positionJump", o.positionJump, false},
        {"solveFailure", o.solveFailure, true},
        {"vqfAttitudeMismatch", o.vqfAttitudeMismatch, false},
        {"motorSpike", o.motorSpike, false},
    };
    // EXPECT_EQ does not end the test on a mismatch, so one run reports every wrong default, and
    // the streamed name tells which switch it was.
    for (const Switch& s : switches) EXPECT_EQ(s.value, s.expected) << s.name;
}

}  // namespace
