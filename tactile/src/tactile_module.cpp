/*
 * One timer tick does the module's work: it reads each hand's session snapshot, or makes a demo
 * frame instead, turns that into the hand's display and passes it to the labels, buttons and
 * canvases. Demo and serial ports exclude each other, so switching the demo on stops both
 * sessions, and opening a port leaves the demo first. Whatever starts a source must also start the
 * timer, because a tick that finds neither a demo nor a running session stops it.
 */
#include "tactile_module_impl.h"

#include "tactile_canvas.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <cmath>

namespace tactile {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kTickMs = 33;
constexpr auto kStaleAfter = std::chrono::milliseconds(1500);
// Compared with greater-than, so a window closes on the first tick at least 1000 ms after the last
// one. The rate divides by the time that really passed: 30 frames over 1023 ms read as about 29.3.
constexpr qint64 kRateWindowMs = 999;

// The demo's right hand runs this far ahead so the two hands differ.
constexpr double kDemoHandLagS = 1.7;
// Must stay below kWireFrameBytes, since the second piece's length is an unsigned difference.
constexpr std::size_t kDemoFirstPieceBytes = 173;

bool isRunning(SerialSession::State state) {
    return state == SerialSession::Connecting || state == SerialSession::Open;
}

// The same device under two spellings: letter case (as the ports were once
// named on other systems) or a link such as /dev/serial/by-id/….
bool samePort(const QString& a, const QString& b) {
    if (a.compare(b, Qt::CaseInsensitive) == 0) return true;
    // Resolves links, and is empty for a path that does not exist, so two different missing
    // devices are not taken for the same one.
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

std::array<std::uint8_t, kWireFrameBytes> wireFrame(const Frame& values) {
    std::array<std::uint8_t, kWireFrameBytes> wire{};
    wire[0] = 0xAA;
    wire[1] = 0x55;
    std::copy(values.begin(), values.end(), wire.begin() + 2);
    wire[kWireFrameBytes - 2] = 0x55;
    wire[kWireFrameBytes - 1] = 0xAA;
    return wire;
}

}  // namespace

TactileModule::Impl::Impl(TactileModule* owner) : q(owner) {}

TactileModule::TactileModule(QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this)) {
    // elapsed() is undefined on a clock that was never started, and creating a page ticks before
    // the timer first runs.
    impl_->clock.start();
    impl_->timer = new QTimer(this);
    impl_->timer->setInterval(kTickMs);
    connect(impl_->timer, &QTimer::timeout, this, [this] { impl_->tick(); });
}

TactileModule::~TactileModule() = default;

void TactileModule::setDemoMode(bool on) {
    Impl& d = *impl_;
    // Also keeps toggleConnection() from wiping the other hand's display and rate when the demo is
    // already off.
    if (on == d.demo) return;
    if (on) {
        d.sessions[0].stop();
        d.sessions[1].stop();
    }
    d.demo = on;
    d.hands = {};
    d.prevFrames = {};
    // Opens a new rate window, so the first rate is not spread over the time before the switch.
    d.lastFpsMs = d.clock.elapsed();
    d.demoDecoders = {};
    for (const QPointer<QCheckBox>& check : d.demoChecks) {
        if (check) {
            // Keeps the boxes of all panels in step without their toggled signal, which would call
            // this method again.
            const QSignalBlocker quiet(check);
            check->setChecked(on);
        }
    }
    if (on) {
        d.timer->start();
        d.tick();
        emit viewRequested();
    } else {
        d.tick();
    }
}

void TactileModule::Impl::toggleConnection(int hand) {
    SerialSession& session = sessions[static_cast<std::size_t>(hand)];
    if (isRunning(session.snapshot().state)) {
        session.stop();
        tick();
        return;
    }
    QLabel* status = statusLabels[static_cast<std::size_t>(hand)];
    const QComboBox* combo = portCombos[static_cast<std::size_t>(hand)];
    const QString port = combo ? combo->currentText().trimmed() : QString();
    if (port.isEmpty()) {
        if (status) status->setText(QStringLiteral("请选择串口"));
        return;
    }
    // An idle or failed session does not claim its port, so this hand may take the port the other
    // last used.
    const SerialSession::Snapshot other = sessions[static_cast<std::size_t>(1 - hand)].snapshot();
    if (isRunning(other.state) && samePort(other.port, port)) {
        if (status) status->setText(QStringLiteral("该串口已分配给另一只手"));
        return;
    }
    q->setDemoMode(false);
    prevFrames[static_cast<std::size_t>(hand)] = 0;
    session.start(port);
    // Leaving the demo ticks with perhaps no session running, which stops the timer, so it is
    // started after that. The tick below stops it again unless a session reports Connecting or
    // Open.
    timer->start();
    tick();
    emit q->viewRequested();
}

void TactileModule::Impl::synthesiseDemoFrame(int hand, double ms) {
    const double t = ms / 1000 + kDemoHandLagS * hand;
    const double cx = 260 + 74 * std::sin(t);
    const double cy = 410 + 100 * std::cos(0.7 * t);
    // Upper middle and index finger pads press in a slow rhythm.
    const double pulse = 170 * std::pow(0.5 + 0.5 * std::sin(1.8 * t), 3);
    Frame values{};
    for (const TactilePoint& p : pointLayout()) {
        const double dx = (p.x - cx) / 58;
        const double dy = (p.y - cy) / 72;
        // A bump that falls off with distance from the drifting centre: 220 in the middle, about
        // 81 at 58 units to the side.
        double v = 220 * std::exp(-(dx * dx + dy * dy));
        if (p.region == 8 || p.region == 11) v += pulse;
        // The bump and the pulse together can reach 220 + 170 = 390, so the sum is clamped before
        // it is narrowed to a byte.
        values[static_cast<std::size_t>(p.index)] =
            static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v));
    }
    // Through the decoder, in two pieces, exactly as a port's bytes would go.
    const auto wire = wireFrame(values);
    HandDisplay& shown = hands[static_cast<std::size_t>(hand)];
    const auto take = [&shown](const Frame& frame) {
        shown.values = frame;
        ++shown.frames;
    };
    FrameDecoder& decoder = demoDecoders[static_cast<std::size_t>(hand)];
    // The first 173 bytes cannot complete a frame, so the decoder must hold them until the second
    // call, where take runs.
    decoder.feed(wire.data(), kDemoFirstPieceBytes, take);
    decoder.feed(wire.data() + kDemoFirstPieceBytes, kWireFrameBytes - kDemoFirstPieceBytes, take);
    shown.live = true;
    shown.status = QStringLiteral("演示中");
    shown.detail = QStringLiteral("模拟触觉 · 非设备测量");
}

void TactileModule::Impl::tick() {
    const auto now = SteadyClock::now();
    const qint64 ms = clock.elapsed();
    const bool rateDue = ms - lastFpsMs > kRateWindowMs;
    bool keep = demo;
    for (int hand = 0; hand < 2; ++hand) {
        const std::size_t h = static_cast<std::size_t>(hand);
        HandDisplay& d = hands[h];
        const SerialSession::Snapshot s = sessions[h].snapshot();
        if (demo) {
            synthesiseDemoFrame(hand, static_cast<double>(ms));
        } else {
            d.frames = s.frames;
            const bool fresh = s.frames > 0 && now - s.lastFrame < kStaleAfter;
            if (fresh && s.state == SerialSession::Open) {
                d.values = s.values;
                d.live = true;
            } else {
                // Old pressure is cleared rather than left on screen. For an open but silent port
                // the rate is not reset here; it falls to 0 once a whole window passes without
                // frames.
                d.values.fill(0);
                d.live = false;
            }
            d.detail = s.port.isEmpty() ? QStringLiteral("在扩展中连接触觉串口")
                                        : s.port + QStringLiteral(" · 1500000 / 8N1");
            switch (s.state) {
            case SerialSession::Idle:
                d.status = QStringLiteral("未连接");
                d.fps = 0;
                break;
            case SerialSession::Connecting:
                d.status = QStringLiteral("正在连接");
                keep = true;
                break;
            case SerialSession::Open:
                d.status = fresh           ? QStringLiteral("实时数据")
                           : s.frames == 0 ? QStringLiteral("已连接 · 等待数据")
                                           : QStringLiteral("数据中断");
                keep = true;
                break;
            case SerialSession::Error:
                d.status = QStringLiteral("连接异常");
                d.fps = 0;
                break;
            }
        }
        // A hand without an open or opening session has no rate, even when
        // the window closes on the very tick that finds the session gone:
        // its last window's frames belong to the connection that was lost.
        const bool counting = demo || isRunning(s.state);
        if (rateDue && counting) {
            // The subtraction is unsigned, so a count that restarted below the stored one would
            // wrap to a huge rate; that window reads 0 instead.
            d.fps = d.frames >= prevFrames[h] ? static_cast<double>(d.frames - prevFrames[h]) * 1000.0 /
                                                    static_cast<double>(ms - lastFpsMs)
                                              : 0;
        }
        if (rateDue) prevFrames[h] = d.frames;
        if (QPushButton* button = connectButtons[h]) {
            button->setText(isRunning(s.state) ? QStringLiteral("关闭") : QStringLiteral("打开"));
            if (QComboBox* combo = portCombos[h]) combo->setEnabled(!isRunning(s.state));
        }
        if (QLabel* label = statusLabels[h]) {
            const QString text = s.state == SerialSession::Error
                                     ? s.error
                                     : QStringLiteral("%1 · %2 帧").arg(d.status).arg(d.frames);
            if (label->text() != text) label->setText(text);
            label->setToolTip(QStringLiteral("接收 %1 字节；帧尾错误 %2；重同步丢弃 %3 字节")
                                  .arg(s.bytes)
                                  .arg(s.trailerErrors)
                                  .arg(s.droppedBytes));
        }
    }
    // Moved after the loop because both hands share the window; moved earlier, the right hand
    // would divide by zero.
    if (rateDue) lastFpsMs = ms;
    for (const QPointer<TactileCanvas>& canvas : canvases) {
        if (!canvas) continue;
        canvas->displays = hands;
        canvas->threshold = threshold;
        if (canvas->isVisible()) canvas->update();
    }
    // The widgets already hold the final state at this point, so they stay correct once the ticks
    // end.
    if (!keep) timer->stop();
}

}  // namespace tactile
