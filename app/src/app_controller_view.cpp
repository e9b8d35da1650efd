// The 3-D view's configuration and display switches, and the AHRS follow,
// zero and offsets. GUI thread.

#include <zeq/app_controller.h>

#include <zeq/data_paths.h>
#include <zeq/hand_viz_sink.h>
#include <zeq/hand_worker.h>
#include <zeq/i_viz_frame_publisher.h>

#include <QSettings>

#include <algorithm>

namespace zeq {

namespace {

// Every accepted name of a display choice and what anything else becomes.
struct NameSet {
    // An initializer_list only refers to its array. For the constants below that array lives as
    // long as they do; a NameSet filled inside a function and copied out would be left pointing at
    // a dead one.
    std::initializer_list<const char*> kept;
    // The fallback is a valid choice too. It need not be in kept, since looking it up gives the
    // same name back.
    const char* otherwise;
};

const NameSet kPageNames{{"raw"}, "glb"};  // "body" only while the body view is on
const NameSet kRawStyleNames{{"sensor"}, "trackball"};
const NameSet kBodyHandStyleNames{{"mesh"}, "debug"};
const NameSet kLightNames{{"flat"}, "lit"};
const NameSet kTrajectoryFilterNames{{"weak", "medium", "strong", "very_strong"}, "none"};
const NameSet kForearmFilterNames{{"weak", "medium", "strong", "very_strong"}, "none"};

// The comparison is exact and case-sensitive: with kPageNames "raw" stays "raw", while "Raw", an
// empty string and "glb" all give "glb". The result is therefore always one of the set's own
// names.
QString mapped(const QString& value, const NameSet& names) {
    for (const char* k : names.kept) {
        if (value == QLatin1String(k)) return value;
    }
    return QString::fromLatin1(names.otherwise);
}

// Turns a percentage of change into a factor around 1: -30 gives 0.7, 0 gives 1.0 and 30 gives
// 1.3.
float capsuleScale(int percent) { return static_cast<float>(percent) * 0.01f + 1.0f; }

}  // namespace

// --- Attaching and the configuration ----------------------------------------------------

void AppController::refreshViewConfig() {
    // Without a view the setters still change the state; attachVizSink sends the configuration
    // once a view is there.
    HandVizSink* sink = vizSink();
    if (sink == nullptr) return;
    // The body page has a hand style of its own, so the style sent depends on the page. A setter
    // must update viewPage before it calls refreshViewConfig, or the view gets the style of the
    // page being left.
    const bool bodyPage = state_.viewPage == QLatin1String("body");
    sink->applyViewConfig(state_.viewPage, true, true, state_.showTrajectory, state_.rawStyle, 0.8,
                          bodyPage ? state_.bodyHandStyle : state_.handStyle, state_.light,
                          state_.trajectoryFilter, state_.showTrackPoints);
}

void AppController::attachVizSink(HandVizSink* sink) {
    // Stored before refreshViewConfig below, which fetches the sink again through vizSink(). A
    // null sink detaches the view: it is stored and passed to the publisher, and nothing is
    // configured.
    vizSink_.store(sink);
    vizPublisher_->attach(buffers_, sink, viewThread_);
    if (sink == nullptr) return;
    refreshViewConfig();
    // The interface cannot tell whether a view overrides these; calling a
    // default that does nothing comes to the same.
    sink->setShowSourceAxes(state_.showCoilRootPose);
    sink->setWristRotation(state_.wristRotationEnabled);
    sink->setForearmFilter(state_.forearmFilter);
    sink->setBodyFilter(state_.bodyFilter);
    for (int finger = 0; finger < 5; ++finger) {
        sink->setCapsuleThickness(finger, capsuleScale(state_.capsuleThicknessPercent[finger]));
    }
}

// --- Switches ----------------------------------------------------------------------------

void AppController::setViewPage(const QString& page) {
    // "body" passes only while the body view is active; otherwise it goes through the name set
    // like any unknown name and becomes "glb".
    const QString next = page == QLatin1String("body") && bodyViewActive_ ? page : mapped(page, kPageNames);
    // Choosing the current page again still sends the configuration to the view, but stores and
    // announces nothing. Several setters below do the same.
    if (next == state_.viewPage) {
        refreshViewConfig();
        return;
    }
    state_.viewPage = next;
    // The body page depends on the body view being active, so it is not stored; the setting keeps
    // the last page that can be shown without it.
    if (next != QLatin1String("body")) QSettings().setValue(QStringLiteral("view/page"), next);
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setRawStyle(const QString& style) {
    // Choosing a raw style also switches to the raw page, which would leave the body page, so the
    // request is refused before anything changes.
    if (bodyViewActive_) {
        emit logMessage(QStringLiteral("全身点线模式中，仅点线手可用"));
        return;
    }
    const QString next = mapped(style, kRawStyleNames);
    // Both parts must match: picking the style already set while on another page still has to
    // bring up the raw page.
    if (next == state_.rawStyle && state_.viewPage == QLatin1String("raw")) {
        refreshViewConfig();
        return;
    }
    state_.rawStyle = next;
    state_.viewPage = QStringLiteral("raw");
    QSettings settings;
    settings.setValue(QStringLiteral("view/raw_style"), next);
    settings.setValue(QStringLiteral("view/page"), state_.viewPage);
    refreshViewConfig();
    emitStateChanged();
    emit logMessage(QStringLiteral("传感器页面 → %1").arg(next));
}

void AppController::setHandStyle(const QString& style) {
    const QString next = normalizeHandStyle(style);
    // Compared after normalizing, so a different spelling of the current style counts as no
    // change. As with the raw style, the page must match too, because choosing a hand style also
    // opens the "glb" page.
    if (next == state_.handStyle && state_.viewPage == QLatin1String("glb")) {
        refreshViewConfig();
        return;
    }
    state_.handStyle = next;
    state_.viewPage = QStringLiteral("glb");
    QSettings settings;
    settings.setValue(QStringLiteral("view/hand_style"), next);
    settings.setValue(QStringLiteral("view/page"), state_.viewPage);
    refreshViewConfig();
    emitStateChanged();
    emit logMessage(QStringLiteral("手型 → %1").arg(next));
}

void AppController::setBodyHandStyle(const QString& style) {
    const QString next = mapped(style, kBodyHandStyleNames);
    // While the body view is active, picking the current style from another page goes on, to bring
    // the body page up. While it is not, there is no page to switch to and only a new style
    // counts.
    if (next == state_.bodyHandStyle &&
        (state_.viewPage == QLatin1String("body") || !bodyViewActive_)) {
        refreshViewConfig();
        return;
    }
    state_.bodyHandStyle = next;
    // With the body view off the style is just kept in the state, and refreshViewConfig uses it
    // once the page is "body".
    if (bodyViewActive_) state_.viewPage = QStringLiteral("body");
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setLight(const QString& light) {
    const QString next = mapped(light, kLightNames);
    if (next == state_.light) {
        refreshViewConfig();
        return;
    }
    state_.light = next;
    QSettings().setValue(QStringLiteral("view/light"), next);
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setShowTrajectory(bool show) {
    if (show == state_.showTrajectory) {
        refreshViewConfig();
        return;
    }
    state_.showTrajectory = show;
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setShowTrackPoints(bool show) {
    if (show == state_.showTrackPoints) {
        refreshViewConfig();
        return;
    }
    state_.showTrackPoints = show;
    // Atomic switches the hand threads read at their next frame.
    for (HandId hand : {LeftHand, RightHand}) {
        if (HandWorker* worker = handWorker(hand)) worker->setTrackPointsEnabled(show);
    }
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setShowCoilRootPose(bool show) {
    if (show == state_.showCoilRootPose) return;
    state_.showCoilRootPose = show;
    // The source axes are not part of applyViewConfig, so the view is told by a call of its own,
    // here and in attachVizSink.
    if (HandVizSink* sink = vizSink()) sink->setShowSourceAxes(show);
    for (HandId hand : {LeftHand, RightHand}) {
        if (HandWorker* worker = handWorker(hand)) worker->setCoilRootEnabled(show);
    }
}

void AppController::setTrajectoryFilter(const QString& level) {
    // The old one-euro choice is the medium level now.
    const QString next = level == QLatin1String("oneeuro") ? QStringLiteral("medium")
                                                           : mapped(level, kTrajectoryFilterNames);
    if (next == state_.trajectoryFilter) {
        refreshViewConfig();
        return;
    }
    state_.trajectoryFilter = next;
    refreshViewConfig();
    emitStateChanged();
}

void AppController::setForearmFilter(const QString& level) {
    // The sink gets the level on both paths below, so a repeated choice applies it again; only a
    // new level is stored and announced.
    const QString next = mapped(level, kForearmFilterNames);
    HandVizSink* sink = vizSink();
    if (next != state_.forearmFilter) {
        state_.forearmFilter = next;
        QSettings().setValue(QStringLiteral("view/forearm_filter"), next);
        if (sink) sink->setForearmFilter(next);
        emitStateChanged();
        return;
    }
    if (sink) sink->setForearmFilter(next);
}

void AppController::setBodyFilter(const QString& level) {
    // The body filter accepts the same levels as the forearm filter and shares its name set; a
    // level added there becomes valid for both.
    const QString next = mapped(level, kForearmFilterNames);
    HandVizSink* sink = vizSink();
    if (next != state_.bodyFilter) {
        state_.bodyFilter = next;
        QSettings().setValue(QStringLiteral("view/body_filter"), next);
        if (sink) sink->setBodyFilter(next);
        emitStateChanged();
        return;
    }
    if (sink) sink->setBodyFilter(next);
}

void AppController::setCapsuleThicknessPercent(int finger, int percent) {
    // The finger is an index into a five-element range, 0 to 4; anything else is dropped before it
    // reaches the array.
    if (finger < 0 || finger > 4) return;
    // Keeps the factor between 0.7 and 1.3: a request for 50 becomes 30 and is sent as 1.3. The
    // change test uses the limited value, so 50 after 30 announces nothing.
    const int next = std::clamp(percent, -30, 30);
    const bool changed = next != state_.capsuleThicknessPercent[finger];
    state_.capsuleThicknessPercent[finger] = next;
    if (HandVizSink* sink = vizSink()) sink->setCapsuleThickness(finger, capsuleScale(next));
    if (changed) emitStateChanged();
}

void AppController::setWristRotationEnabled(bool enabled) {
    if (enabled != state_.wristRotationEnabled) {
        // Set before setAhrsFollow is called, because that call announces the state and listeners
        // should find the new value. The two setters call each other only when switching on, and
        // only to switch the other off, so the calls end after one step.
        state_.wristRotationEnabled = enabled;
        // The wrist rotation and the AHRS follow turn the same hand; one at a time.
        if (enabled && state_.ahrsFollow) setAhrsFollow(false);
        if (HandVizSink* sink = vizSink()) sink->setWristRotation(enabled);
        emitStateChanged();
        return;
    }
    if (HandVizSink* sink = vizSink()) sink->setWristRotation(enabled);
}

// --- AHRS --------------------------------------------------------------------------------

void AppController::setAhrsFollow(bool on) {
    if (on == state_.ahrsFollow) {
        // No change of mode, but both hands are published again.
        republishAhrs(0);
        republishAhrs(1);
        return;
    }
    state_.ahrsFollow = on;
    QSettings().setValue(QStringLiteral("ahrs/follow"), on);
    // The publisher learns the new mode before the two republish calls, so they already go out
    // under it.
    vizPublisher_->setAhrsFollow(on);
    republishAhrs(0);
    republishAhrs(1);
    if (on) {
        if (state_.wristRotationEnabled) setWristRotationEnabled(false);
        emit logMessage(QStringLiteral("AHRS 姿态跟随已启用，当前姿态自动归零"));
    } else {
        emit logMessage(QStringLiteral("AHRS 姿态跟随已关闭"));
    }
    emitStateChanged();
}

void AppController::zeroAhrs() {
    // Zeroing comes before the loop, so what is published again already uses the new zero. A hand
    // without AHRS data is skipped, and the failure message appears only if neither hand has any.
    vizPublisher_->zeroAhrs();
    bool any = false;
    for (int hand = 0; hand < 2; ++hand) {
        if (!vizPublisher_->hasAhrs(hand)) continue;
        any = true;
        republishAhrs(hand);
    }
    emit logMessage(any ? QStringLiteral("AHRS 当前姿态已归零")
                        : QStringLiteral("AHRS 归零失败：尚未收到有效 TX IMU 姿态"));
}

void AppController::setAhrsOffsets(int rollDeg, int pitchDeg, int yawDeg) {
    const int roll = std::clamp(rollDeg, -180, 180);
    const int pitch = std::clamp(pitchDeg, -180, 180);
    const int yaw = std::clamp(yawDeg, -180, 180);
    // Compared after clamping: a roll of 200 becomes 180, and if 180 is already set and the other
    // two match, nothing happens.
    if (roll == state_.ahrsRollOffsetDeg && pitch == state_.ahrsPitchOffsetDeg &&
        yaw == state_.ahrsYawOffsetDeg) {
        return;
    }
    state_.ahrsRollOffsetDeg = roll;
    state_.ahrsPitchOffsetDeg = pitch;
    state_.ahrsYawOffsetDeg = yaw;
    QSettings settings;
    settings.setValue(QStringLiteral("ahrs/roll_offset_deg"), roll);
    settings.setValue(QStringLiteral("ahrs/pitch_offset_deg"), pitch);
    settings.setValue(QStringLiteral("ahrs/yaw_offset_deg"), yaw);
    vizPublisher_->setAhrsOffsets(roll, pitch, yaw);
    // The publisher has the offsets in either case; publishing both hands again at once is done
    // only while the follow is on.
    if (state_.ahrsFollow) {
        republishAhrs(0);
        republishAhrs(1);
    }
    emitStateChanged();
}

void AppController::republishAhrs(int hand, int frameSeq) { vizPublisher_->republishAhrs(hand, frameSeq); }

void AppController::resetAhrs() { vizPublisher_->resetAhrs(); }

}  // namespace zeq
