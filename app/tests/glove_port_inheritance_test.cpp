// While two simulated gloves stream through the controller, their ports are
// close-on-exec: a program started then (as the updater is, detached) holds
// neither port.

#include "live_controller_support.h"

#include <zeq/app_controller.h>

#include <qttestutil/inherited_descriptors.h>

#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace {

using apptest::LogCollector;
using apptest::makePtyGlove;
using apptest::portOf;
using apptest::pumpUntil;
using apptest::ScopedAppEnvironment;
using qttestutil::descriptorsOf;
using zeq::AppController;

// Streams two simulated gloves through one controller and examines its serial ports in two ways:
// by the flag on the descriptor it holds for each port, and by what a freshly started child
// reports as inherited. The simulators run first, so their own descriptors on the same ports are
// recorded before the controller adds its own and can be told apart from them.
constexpr int kWaitMs = 30000;

TEST(GlovePorts, StreamingPortsAreCloseOnExecAndAStartedProgramHoldsNone) {
    ScopedAppEnvironment env;
    qunsetenv("ZEQ_SKIP_IK");
    auto left = makePtyGlove(0, 71);
    auto right = makePtyGlove(1, 72);
    const QString ports[2] = {portOf(*left), portOf(*right)};
    // The simulators' own ends of their lines.
    const std::vector<int> simulators[2] = {descriptorsOf(ports[0]), descriptorsOf(ports[1])};

    AppController controller;
    LogCollector log(controller);
    ASSERT_TRUE(controller.login(QStringLiteral("tester"), nullptr));
    controller.setHandTopology(1);
    controller.setLeftPort(ports[0]);
    controller.setRightPort(ports[1]);
    controller.startSession();
    // More than five frames in both buffers proves that both ports are open and being read, so
    // neither check below can pass on an unopened port.
    ASSERT_TRUE(pumpUntil(
        [&] { return controller.frameBuffers()[0].sequence.load() > 5 && controller.frameBuffers()[1].sequence.load() > 5; },
        kWaitMs))
        << log.lines().join('\n').toStdString();

    QStringList portLines;
    for (int p = 0; p < 2; ++p) {
        QString line;
        ASSERT_TRUE(qttestutil::oneCloseOnExecDescriptor(ports[p], simulators[p], line));
        portLines << line;
    }

    // The child has to start before stopSession, while the ports are still in use; otherwise there
    // might be nothing left to inherit.
    qttestutil::DescriptorListingChild child;
    ASSERT_TRUE(child.start());
    ASSERT_TRUE(child.waitListed());
    const QStringList held = child.held();
    for (const QString& line : portLines) EXPECT_FALSE(held.contains(line)) << held.join('|').toStdString();

    controller.stopSession();
}

}  // namespace
