#pragma once

// The module's private part: both gloves' sessions, what each hand's panel
// shows, the widgets it updates and the one timer that drives it all.

#include <tactile/frame_decoder.h>
#include <tactile/point_layout.h>
#include <tactile/serial_session.h>
#include <tactile/tactile_module.h>

#include <QElapsedTimer>
#include <QPointer>

#include <array>
#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace tactile {

class TactileCanvas;

struct TactileModule::Impl {
    explicit Impl(TactileModule* owner);

    void tick();
    void toggleConnection(int hand);
    void refreshPorts();
    void synthesiseDemoFrame(int hand, double ms);

    TactileModule* q;
    std::array<SerialSession, 2> sessions;
    std::array<HandDisplay, 2> hands;
    std::array<FrameDecoder, 2> demoDecoders;
    std::array<std::uint64_t, 2> prevFrames{};
    std::array<QPointer<QComboBox>, 2> portCombos;
    std::array<QPointer<QPushButton>, 2> connectButtons;
    std::array<QPointer<QLabel>, 2> statusLabels;
    std::vector<QPointer<TactileCanvas>> canvases;
    std::vector<QPointer<QCheckBox>> demoChecks;
    QTimer* timer = nullptr;
    QElapsedTimer clock;
    qint64 lastFpsMs = 0;
    bool demo = false;
    int threshold = 5;
};

struct TactileModuleAccess {
    static TactileModule::Impl& impl(TactileModule& module) { return *module.impl_; }
};

}  // namespace tactile
