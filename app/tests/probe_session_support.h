#pragma once

// What the close probes share: the session they bring up before they are
// closed, two gloves recording CSV rows into the test's folder.

#include <zeq/app_controller.h>

#include <QString>

namespace apptest {

// Logged in, both hands on their own ports, rows written as CSV under
// `storage`; the session is started, its gloves still setting up.
inline void startTwoGloveSession(zeq::AppController& controller, const QString& leftPort,
                                 const QString& rightPort, const QString& storage) {
    controller.login(QStringLiteral("probe"), nullptr);
    zeq::OutputSettings settings = controller.outputSettings();
    settings.storageDirectory = storage;
    settings.recordFileFormat = 0;
    controller.applyOutputSettings(settings);
    controller.setHandTopology(1);
    controller.setLeftPort(leftPort);
    controller.setRightPort(rightPort);
    controller.setBaudRate(921600);
    controller.startSession();
}

// Both hands' buffers are filling.
inline bool bothHandsStream(const zeq::AppController& controller) {
    return controller.frameBuffers()[0].sequence.load() > 5 &&
           controller.frameBuffers()[1].sequence.load() > 5;
}

}  // namespace apptest
