// View state, frame intake, filters and the orbit camera: everything of the
// renderer that needs no GL context.

#include <zeq/hand_scene_renderer.h>

#include <zeq/data_paths.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zeq {

namespace {

// Applied with opposite signs to the two hands, which puts them 0.30 apart when both are live.
constexpr float kSideOffsetM = 0.15f;
// Beyond this gap a filter restarts instead of smoothing across it.
constexpr float kMaxFilterStepS = 0.12f;
// Placement of a finger-node housing relative to its coil.
const QVector3D kNodeOffsetM(0.04419f, 0.00692f, -0.021f);

bool finite(const QQuaternion& q) {
    return std::isfinite(q.scalar()) && std::isfinite(q.x()) && std::isfinite(q.y()) && std::isfinite(q.z());
}

// q v q^-1 for any non-zero q; a degenerate q leaves v alone.
QVector3D rotate(const QQuaternion& q, const QVector3D& v) {
    // The comparison is negated so that NaN, for which every comparison is false, also returns v
    // unchanged.
    const float n2 = q.lengthSquared();
    if (!(n2 > 1e-12f) || !std::isfinite(n2)) return v;
    return q.normalized().rotatedVector(v);
}

// Matches exact lower-case names. Anything else, the empty string included, becomes "none", so the
// setters that use this store one of five values.
QString normaliseFilterName(const QString& name) {
    static const QString kKept[] = {QStringLiteral("weak"), QStringLiteral("medium"), QStringLiteral("strong"),
                                    QStringLiteral("very_strong")};
    for (const QString& k : kKept)
        if (name == k) return k;
    return QStringLiteral("none");
}

int handIndex(char hand) { return hand == 'L' || hand == 'l' ? 0 : 1; }

}  // namespace

// p[0] is the wrist and is read before the loop, so p must hold at least one point even when count
// is 0. Each input is read before its output is written, so out may be the same array as p.
void mapHandToView(const QVector3D* p, int count, const HandTransform& t, QVector3D* out) {
    const QVector3D r = p[0];
    const bool rotating = t.useRotation && t.rotation.lengthSquared() >= 1e-12f;
    const QQuaternion rn = rotating ? t.rotation.normalized() : QQuaternion();
    for (int i = 0; i < count; ++i) {
        // Hand frame to view space is (-x, z, y), here relative to the wrist.
        const QVector3D v(r.x() - p[i].x(), p[i].z() - r.z(), p[i].y() - r.y());
        if (rotating) {
            // v is relative to the wrist, so the turn pivots there. With an anchor the wrist lands
            // exactly on it; without one it goes to its own mapped place. A wrist at (0.1, 0.2,
            // 0.3) with side offset 0.15 maps to (-0.25, 0.3, 0.2).
            const QVector3D v2 = rn.rotatedVector(v);
            out[i] = t.useAnchor ? v2 + t.anchor : v2 + QVector3D(-(r.x() + t.sideOffset), r.z(), r.y());
        } else if (t.useAnchor) {
            out[i] = v + t.anchor;
        } else {
            out[i] = QVector3D(-(p[i].x() + t.sideOffset), p[i].z(), p[i].y());
        }
    }
}

// A supplied clock_ replaces the system one. The fallback is a steady clock, so values are good
// for differences but are not a time of day.
std::int64_t HandSceneRenderer::nowMs() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns a copy made under the lock, so the caller can use all its fields together while
// setAhrsOrientation writes a new one.
AhrsOrientation HandSceneRenderer::ahrs(int hand) const {
    std::lock_guard lock(ahrsMutex_);
    return ahrs_[hand];
}

// Drops trails, poses and filter state but leaves the view settings and the camera alone.
void HandSceneRenderer::clear() {
    for (int h = 0; h < 2; ++h) {
        for (int t = 0; t < kTipSlotCount; ++t) {
            trails_[h][t].head = trails_[h][t].count = 0;
            tipVisible_[h][t] = false;
            tipPositions_[h][t] = QVector3D();
            // All zeros, unlike the identity, has no length and so stands for no rotation at all.
            tipRotations_[h][t] = QQuaternion(0.0f, 0.0f, 0.0f, 0.0f);
        }
        liveData_[h] = ikSeen_[h] = false;
    }
    {
        std::lock_guard lock(ahrsMutex_);
        ahrs_[0] = ahrs_[1] = AhrsOrientation{};
    }
    resetTrajectoryFilter(0);
    resetTrajectoryFilter(1);
    resetForearmFilter(0);
    resetForearmFilter(1);
    forearmPoses_[0] = forearmPoses_[1] = ForearmPose{};
    body_.valid = false;
}

// Unknown style and light names fall back to "trackball" and "lit".
void HandSceneRenderer::applyViewConfig(const QString& page, bool showAxes, bool showGrid, bool showTrajectory,
                                        const QString& rawStyle, double fitStrength, const QString& handStyle,
                                        const QString& light, const QString& trajectoryFilter,
                                        bool showTrackPoints) {
    page_ = page;
    rawStyle_ = rawStyle == QLatin1String("sensor") ? QStringLiteral("sensor") : QStringLiteral("trackball");
    showAxes_ = showAxes;
    showGrid_ = showGrid;
    showTrajectory_ = showTrajectory;
    showTrackPoints_ = showTrackPoints;
    light_ = light == QLatin1String("flat") ? QStringLiteral("flat") : QStringLiteral("lit");
    if (fitStrength > 0.0 && fitStrength < 1.0)
        fitStrength_ = static_cast<float>(fitStrength);
    else
        fitStrength_ = fitStrength >= 1.0 ? 1.0f : 0.0f;  // NaN compares false: 0
    handStyle_ = normalizeHandStyle(handStyle);
    // Filter state is dropped only when the name really changes. Applying the same configuration
    // again must not interrupt the smoothing.
    if (trajectoryFilter != trajectoryFilter_) {
        trajectoryFilter_ = trajectoryFilter;
        resetTrajectoryFilter(0);
        resetTrajectoryFilter(1);
    }
}

void HandSceneRenderer::setWristRotation(bool on) {
    wristRotation_ = on;
    if (!on) {
        resetForearmFilter(0);
        resetForearmFilter(1);
    }
}

void HandSceneRenderer::setCapsuleThickness(int finger, float scale) {
    if (finger < 0 || finger > 4) return;
    // Zero, negative, NaN and infinite scales mean the normal thickness, while other values are
    // clamped: -1 gives 1.0 but 0.5 gives 0.7. The test is negated so that NaN is caught here,
    // before std::clamp.
    if (!(scale > 0.0f) || !std::isfinite(scale))
        capsuleThickness_[finger] = 1.0f;
    else
        capsuleThickness_[finger] = std::clamp(scale, 0.7f, 1.3f);
}

void HandSceneRenderer::setForearmFilter(const QString& name) {
    const QString n = normaliseFilterName(name);
    // Compared after normalising, so an unknown name given while the filter is "none" changes
    // nothing.
    if (n == forearmFilter_) return;
    forearmFilter_ = n;
    resetForearmFilter(0);
    resetForearmFilter(1);
}

void HandSceneRenderer::setBodyFilter(const QString& name) {
    const QString n = normaliseFilterName(name);
    if (n == bodyFilter_) return;
    bodyFilter_ = n;
    bodyFilters_.clear();
    lastBodyUpdateMs_ = 0;
}

void HandSceneRenderer::setForearmPose(char hand, bool spatialLocating, bool valid, const QVector3D& position,
                                       const QQuaternion& rotation, const QVector3D& markerA,
                                       const QVector3D& markerB, bool showMarkers) {
    // Aggregate initialisation goes by position: this order must follow the member order of
    // ForearmPose, where showMarkers comes before the vectors.
    forearmPoses_[handIndex(hand)] = {spatialLocating, valid, showMarkers, position, rotation, markerA, markerB};
}

void HandSceneRenderer::setAhrsOrientation(char hand, bool active, bool zeroed, const QQuaternion& rotation) {
    std::lock_guard lock(ahrsMutex_);
    ahrs_[handIndex(hand)] = {active, zeroed, rotation};
}

// Stores the joints raw, or smoothed with one filter per index. Joints must therefore keep their
// order between calls, or a filter would blend two different joints.
void HandSceneRenderer::setBodyJoints(bool valid, const std::vector<QVector3D>& positions,
                                      const std::vector<int>& parents, const std::vector<QString>& names,
                                      const std::vector<QQuaternion>& rotations) {
    if (!valid || positions.empty()) {
        body_.valid = false;
        bodyFilters_.clear();
        lastBodyUpdateMs_ = 0;
        return;
    }
    if (bodyFilter_ == QLatin1String("none")) {
        body_ = {true, positions, parents, names, rotations};
        return;
    }
    const std::int64_t now = nowMs();
    const std::int64_t last = lastBodyUpdateMs_;
    // A last time of 0 means there is no earlier sample. From 1000 to 1016 ms dt is 0.016 and the
    // filters step; from 1000 to 1200 ms it is 0.2, over the limit, so they are cleared and dt
    // becomes 0.
    float dt = last >= 1 && now > last ? 0.001f * static_cast<float>(now - last) : 0.0f;
    if (dt <= 0.0f || dt > kMaxFilterStepS) {
        bodyFilters_.clear();
        dt = 0.0f;
    }
    lastBodyUpdateMs_ = now;
    const size_t n = positions.size();
    // After a clear or a change in joint count, every joint starts with a fresh filter.
    if (bodyFilters_.size() != n) bodyFilters_.assign(n, BodyJointFilter{});
    std::vector<QVector3D> filteredPos(n);
    std::vector<QQuaternion> filteredRot(n);
    for (size_t i = 0; i < n; ++i) {
        filteredPos[i] = filterBodyPosition(bodyFilters_[i].position, positions[i], dt);
        // A rotation list shorter than the positions is allowed; the joints beyond its end get the
        // identity.
        filteredRot[i] = i < rotations.size() ? filterBodyRotation(bodyFilters_[i].rotation, rotations[i], dt)
                                              : QQuaternion();
    }
    body_.positions = std::move(filteredPos);
    body_.parents = parents;
    body_.names = names;
    body_.rotations = std::move(filteredRot);
    body_.valid = true;
}

// With dt at 0 the input passes through without touching the filter, so after a restart the first
// sample is shown raw and the second is the first one the filter sees.
QVector3D HandSceneRenderer::filterBodyPosition(OneEuroVec3& f, const QVector3D& p, float dt) const {
    if (bodyFilter_ == QLatin1String("none") || dt <= 0.0f) return p;
    return f.step(p, dt, oneEuroParams(bodyFilter_));
}

QQuaternion HandSceneRenderer::filterBodyRotation(OneEuroQuat& f, const QQuaternion& q, float dt) const {
    if (bodyFilter_ == QLatin1String("none") || dt <= 0.0f) return q;
    return f.step(q, dt, oneEuroParams(bodyFilter_));
}

// Clears the time along with the filters, because a time kept without its state would let the next
// frame compute a step against nothing.
void HandSceneRenderer::resetTrajectoryFilter(int hand) {
    if (hand != 0 && hand != 1) return;
    for (OneEuroVec3& f : trailFilters_[hand]) f = OneEuroVec3{};
    lastTrailUpdateMs_[hand] = 0;
}

void HandSceneRenderer::resetForearmFilter(int hand) { forearmFilters_[hand] = ForearmAttitudeFilter{}; }

QVector3D HandSceneRenderer::filterTrajectoryPoint(int hand, int tip, const QVector3D& p, float dt) {
    if (trajectoryFilter_ == QLatin1String("none") || dt <= 0.0f) return p;
    return trailFilters_[hand][tip].step(p, dt, oneEuroParams(trajectoryFilter_));
}

// Timed by the sample's own nanosecond stamp, not by nowMs. Disabled, it returns the identity;
// with "none", it returns q. Both also reset the state, so switching back on starts from the next
// sample.
QQuaternion HandSceneRenderer::filterForearmAttitude(int hand, bool enabled, const QQuaternion& q,
                                                     std::int64_t timeNs) {
    ForearmAttitudeFilter& f = forearmFilters_[hand];
    if (!enabled) {
        resetForearmFilter(hand);
        return QQuaternion();
    }
    if (forearmFilter_ == QLatin1String("none")) {
        resetForearmFilter(hand);
        return q;
    }
    if (!f.quat.initialized) {
        f.quat.restart(q);
        f.lastNs = timeNs;
        return q;
    }
    // The same stamp means the same sample asked for again, so the last result is returned and the
    // filter does not advance twice.
    if (timeNs == f.lastNs) return f.quat.output;
    // q and -q are the same rotation. Taking the sign nearer to the last output keeps the filter
    // from blending the long way round.
    const QQuaternion aligned = QQuaternion::dotProduct(q, f.quat.output) < 0.0f ? -q : q;
    const std::int64_t last = f.lastNs;
    // The difference is taken in integers before scaling, which keeps its precision: 16,000,000 ns
    // gives 0.016 s. A backward stamp or a gap above the limit gives no usable step, and the
    // filter restarts at this sample.
    const double dt = last > 0 && timeNs > last ? static_cast<double>(timeNs - last) * 1e-9 : 0.0;
    f.lastNs = timeNs;
    if (dt > 0.0 && dt <= kMaxFilterStepS)
        return f.quat.step(aligned, static_cast<float>(dt), oneEuroParams(forearmFilter_));
    f.quat.restart(aligned);
    return aligned;
}

// Acts only on the "raw" page. Each tip is shifted sideways, filtered, and then turned by the
// forearm or AHRS rotation, so a rotation reaches the display without the trajectory filter's lag.
void HandSceneRenderer::updateFrame(const HandFrameSnapshot& s) {
    if (page_ != QLatin1String("raw")) return;
    const int h = s.hand == 0 ? 0 : 1;
    const std::int64_t now = nowMs();
    float dt = 0.0f;
    if (trajectoryFilter_ != QLatin1String("none")) {
        const std::int64_t last = lastTrailUpdateMs_[h];
        if (last > 0 && now > last) dt = 0.001f * static_cast<float>(now - last);
        if (dt <= 0.0f || dt > kMaxFilterStepS) {
            resetTrajectoryFilter(h);
            dt = 0.0f;
        }
    }
    // Must follow the reset above, which sets this time to 0. It is written even with the filter
    // off, so a filter switched on later starts clean through its own reset.
    lastTrailUpdateMs_[h] = now;
    liveData_[h] = true;

    const ForearmPose& fp = forearmPoses_[h];
    const bool forearmMode = fp.spatialLocating && fp.valid;
    float ox = 0.0f;
    bool ahrsMode = false;
    // Starts as the identity, so the product qf * qTip below still holds when neither mode
    // applies.
    QQuaternion qf;
    if (forearmMode) {
        qf = fp.rotation;
    } else {
        // The hands are moved apart only once both have delivered data. A hand on its own stays
        // centred and jumps aside when the other one first appears.
        if (liveData_[0] && liveData_[1]) ox = h == 0 ? -kSideOffsetM : kSideOffsetM;
        const AhrsOrientation a = ahrs(h);
        if (a.active && a.zeroed && finite(a.rotation)) {
            ahrsMode = true;
            qf = a.rotation;
        }
    }
    const QVector3D shift(ox, 0.0f, 0.0f);
    // The pivot for forearm mode: the forearm tip when it is valid, otherwise a fixed point 0.09
    // up. It carries the same shift as the tips, so the shift cancels in p - origin.
    const QVector3D origin = s.tipValid[kForearmSlot]
                                 ? QVector3D(s.tipPos[kForearmSlot][0], s.tipPos[kForearmSlot][1],
                                             s.tipPos[kForearmSlot][2]) + shift
                                 : QVector3D(ox, 0.09f, 0.0f);
    const bool sensorStyle = rawStyle_ == QLatin1String("sensor");

    for (int i = 0; i < kTipSlotCount; ++i) {
        TrajectoryRing& ring = trails_[h][i];
        if (!s.tipValid[i]) {
            tipVisible_[h][i] = false;
            // Emptying the ring when a tip is lost keeps the trail from joining the points on
            // either side of the gap.
            ring.head = ring.count = 0;
            continue;
        }
        const QVector3D raw(s.tipPos[i][0], s.tipPos[i][1], s.tipPos[i][2]);
        QVector3D p = filterTrajectoryPoint(h, i, raw + shift, dt);
        if (forearmMode)
            p = rotate(qf, p - origin) + fp.position;
        else if (ahrsMode)
            p = rotate(qf, p - shift) + shift;
        const QQuaternion qTip(s.tipQuat[i][0], s.tipQuat[i][1], s.tipQuat[i][2], s.tipQuat[i][3]);
        tipPositions_[h][i] = p;
        // This is the tip's own rotation without qf, although the position next to it already
        // includes it.
        tipRotations_[h][i] = qTip;
        tipVisible_[h][i] = true;
        if (!showTrajectory_) continue;
        QVector3D t = p;
        const SensorMeshSet& model = sensorMeshes_[i == 0 ? 2 : 1];
        // In sensor style the trail follows the centre of the housing, not the coil. The matrix
        // acts on the centre from the last call backwards: node offset, 90 degrees about X,
        // orientation, then the move to p.
        if (sensorStyle && model.isLoaded()) {
            QMatrix4x4 m;
            m.translate(p);
            const QQuaternion o = qf * qTip;
            if (o.lengthSquared() > 1e-12f) m.rotate(o.normalized());
            m.rotate(90.0f, 1.0f, 0.0f, 0.0f);
            m.translate(kNodeOffsetM);
            t = m.map(QVector3D(model.centre()[0], model.centre()[1], model.centre()[2]));
        }
        // head is the next slot to write, so the newest point sits just before it. Once count
        // reaches kTrailCapacity it stays there and each write replaces the oldest point.
        ring.points[ring.head] = t;
        ring.timesMs[ring.head] = now;
        ring.head = (ring.head + 1) % kTrailCapacity;
        ring.count = std::min(ring.count + 1, kTrailCapacity);
    }
}

void HandSceneRenderer::setOrbit(float yaw, float pitch, float zoom) {
    yaw_ = yaw;
    pitch_ = pitch;
    zoom_ = zoom;
}

void HandSceneRenderer::resetCamera() {
    yaw_ = pitch_ = 0.0f;
    zoom_ = 1.0f;
    targetOffset_ = QVector3D();
}

// Each page has a box to keep in view, w by hgt, centred at height ty. The distance is the larger
// of the two needed for width and height, times a margin of 1.55. On the raw page with one hand
// and aspect 1.6 the height decides: 1.55 * 0.3 / 0.828 is about 0.56. At aspect 0.5 the width
// decides and gives about 1.12.
void HandSceneRenderer::cameraFrame(float aspect, QVector3D& target, QVector3D& direction, float& distance) const {
    const bool bothIk = ikSeen_[0] && ikSeen_[1];
    // Height of the 45 degree view at unit distance: 2 tan 22.5 degrees.
    constexpr float k = 0.82842714f;
    const float a = std::max(aspect, 0.25f);  // NaN keeps 0.25 too
    float w, hgt, ty;
    if (page_ == QLatin1String("body")) {
        w = 1.1f;
        hgt = 1.85f;
        ty = 0.9f;
    } else if (page_ == QLatin1String("raw")) {
        w = bothIk ? 0.48f : 0.3f;
        hgt = 0.3f;
        ty = 0.06f;
    } else {
        w = bothIk ? 0.48f : 0.26f;
        hgt = 0.32f;
        ty = 0.09f;
    }
    const float base = 1.55f * std::max(w / (a * k), hgt / k);
    // setOrbit stores zoom and pitch as given; their limits are applied here.
    distance = base * std::clamp(zoom_, 0.2f, 5.0f);
    target = targetOffset_ + QVector3D(0.0f, ty, 0.0f);
    const float y = yaw_ + static_cast<float>(M_PI);
    const float p = pitch_ + 0.09966865f;  // a fixed downward look of atan 0.1
    float sp, cp;
    // The constants are the sine and cosine of 1.4. Stopping there keeps the direction off the
    // vertical, where the cross product in pan would vanish.
    if (p < -1.4f) {
        sp = -0.98544973f;
        cp = 0.16996716f;
    } else if (p > 1.4f) {
        sp = 0.98544973f;
        cp = 0.16996716f;
    } else {
        sp = std::sin(p);
        cp = std::cos(p);
    }
    // A unit vector. With yaw and pitch at 0 it is about (0, 0.0995, -0.995).
    direction = QVector3D(cp * std::sin(y), sp, cp * std::cos(y));
}

// Moves the target in the view plane. At distance 0.56 and height 600 a pixel is about 0.00077 m,
// so a drag of 100 pixels moves it about 0.077 m. The offset adds up over calls until resetCamera
// clears it.
void HandSceneRenderer::pan(int width, int height, float dx, float dy) {
    if (width <= 0 || height <= 0) return;
    QVector3D target, direction;
    float distance = 0.0f;
    cameraFrame(static_cast<float>(width) / static_cast<float>(height), target, direction, distance);
    QVector3D right = QVector3D::crossProduct(QVector3D(0.0f, 1.0f, 0.0f), direction).normalized();
    if (right.lengthSquared() < 1e-10f) right = QVector3D(1.0f, 0.0f, 0.0f);
    const QVector3D up = QVector3D::crossProduct(direction, right).normalized();
    const float scale = 2.0f * 0.41421357f * distance / static_cast<float>(height);  // metres per pixel
    targetOffset_ = targetOffset_ - right * (dx * scale) + up * (dy * scale);
}

}  // namespace zeq
